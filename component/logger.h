// The logging facade: one process-wide Logger that binds the optional logging
// library KRT_Logging at its first use and passes records to it.
//
// Callers: ZelkMP3Decode's lifecycleEvent (from AudioTransform's create and
// destroy), on whichever thread runs them.
// instance() is safe to call from several threads at once; log() takes no lock
// and may run on any thread. Nothing here fails loudly: without the library,
// without one of its four exports, or while it reports logging off, log() does
// nothing. instance() returns null only when the Logger cannot be allocated;
// the next call tries again.
//
// The library is looked for once per process, in the directory of the module
// that contains this code (the plug-in), never through the system search order.
#pragma once

#include <cstdint>

#include "framework/interfaces.h"
#include "logging/krt_logging.h"
#include "platform/library.h"

namespace KRT {

// Binds KRT_Logging: either all five fields are set or none.
class LoggerImpl final {
public:
    LoggerImpl() = default;
    LoggerImpl(const LoggerImpl&) = delete;
    LoggerImpl& operator=(const LoggerImpl&) = delete;

    // Slot 0, the framework's one-slot deleting destructor: runs the
    // destructor, then frees the memory when flags has kDestroyFreeMemory.
    virtual void destroySelf(unsigned flags);

    // Loads the library and looks up configure, close, isEnabled and write in
    // that order; at the first missing name unloads it, clears every field and
    // returns false.
    bool load();

    zelk::platform::LibraryHandle module = nullptr;
    KRTLog_configure_fn configure = nullptr;
    KRTLog_close_fn close = nullptr;
    KRTLog_isEnabled_fn isEnabled = nullptr;
    KRTLog_write_fn write = nullptr;

private:
    ~LoggerImpl();
};

class Logger final {
public:
    static Logger* instance();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Slot 0: calls the library's close when bound, then unbinds; frees the
    // memory when flags has kDestroyFreeMemory.
    virtual void destroySelf(unsigned flags);

    // Writes one record while the library is bound and reports logging on;
    // the arguments after format are those format calls for.
    void log(const char* category, const char* function, int32_t line, const char* format, ...);

private:
    Logger();
    ~Logger();

    LoggerImpl* impl = nullptr;
};

}  // namespace KRT
