#include "component/logger.h"

#include <atomic>
#include <cstdarg>
#include <new>
#include <thread>

namespace KRT {

namespace {

std::atomic<Logger*> gLogger{nullptr};
// Held while the logger is made. Not std::call_once: with MinGW's winpthreads
// pthread_once takes a heap block and crashes when it is refused, and an
// exception thrown through it leaves the once flag locked.
std::atomic_flag gLoggerCreating = ATOMIC_FLAG_INIT;

// Any address inside this module names the plug-in's own file.
const int gModuleAnchor = 0;

}  // namespace

LoggerImpl::~LoggerImpl() {
    configure = nullptr;
    isEnabled = nullptr;
    write = nullptr;
    if (module) zelk::platform::unloadLibrary(module);
    module = nullptr;
}

void LoggerImpl::destroySelf(unsigned flags) {
    this->~LoggerImpl();
    if (flags & kDestroyFreeMemory) ::operator delete(this);
}

bool LoggerImpl::load() {
    // Beside the plug-in, never by bare name: the system search order would
    // let a library planted in the current directory run inside the host.
    const std::filesystem::path directory = zelk::platform::moduleDirectory(&gModuleAnchor);
    if (directory.empty()) return false;
    module = zelk::platform::loadLibrary(directory / zelk::platform::sharedLibraryName("KRT_Logging"));
    if (!module) return false;

    configure = reinterpret_cast<KRTLog_configure_fn>(zelk::platform::findSymbol(module, "KRTLog_configure"));
    if (configure) close = reinterpret_cast<KRTLog_close_fn>(zelk::platform::findSymbol(module, "KRTLog_close"));
    if (close) {
        isEnabled = reinterpret_cast<KRTLog_isEnabled_fn>(zelk::platform::findSymbol(module, "KRTLog_isEnabled"));
    }
    if (isEnabled) write = reinterpret_cast<KRTLog_write_fn>(zelk::platform::findSymbol(module, "KRTLog_write"));
    if (write) return true;

    zelk::platform::unloadLibrary(module);
    module = nullptr;
    configure = nullptr;
    close = nullptr;
    isEnabled = nullptr;
    return false;
}

Logger::Logger() {
    impl = new (std::nothrow) LoggerImpl();
    if (!impl) return;
    bool bound = false;
    try {
        bound = impl->load();
    } catch (const std::bad_alloc&) {
        // Only the path text can fail to allocate, before anything is loaded.
    }
    if (!bound) {
        impl->destroySelf(kDestroyFreeMemory);
        impl = nullptr;
    }
}

Logger::~Logger() {
    if (impl) {
        impl->close();
        impl->destroySelf(kDestroyFreeMemory);
        impl = nullptr;
    }
}

void Logger::destroySelf(unsigned flags) {
    this->~Logger();
    if (flags & kDestroyFreeMemory) ::operator delete(this);
}

Logger* Logger::instance() {
    if (Logger* existing = gLogger.load(std::memory_order_acquire)) return existing;
    while (gLoggerCreating.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    Logger* logger = gLogger.load(std::memory_order_relaxed);
    if (logger == nullptr) {
        // A failed allocation leaves the pointer null; the next caller tries again.
        try {
            logger = new Logger();
            gLogger.store(logger, std::memory_order_release);
        } catch (...) {
            logger = nullptr;
        }
    }
    gLoggerCreating.clear(std::memory_order_release);
    return logger;
}

void Logger::log(const char* category, const char* function, int32_t line, const char* format, ...) {
    if (!impl) return;
    if ((impl->isEnabled() & 0xFF) == 0) return;
    va_list args;
    va_start(args, format);
    impl->write(category, function, line, format, &args);
    va_end(args);
}

}  // namespace KRT
