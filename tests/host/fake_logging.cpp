// A stand-in for KRT_Logging that records what the plug-in's logging facade
// does with it. Every event becomes one line appended to the file named by
// ZELK_FAKE_LOG_EVENTS: "load" and "unload" when the library is mapped and
// unmapped, then one line per export called. Compiled in three variants:
// FAKE_LACKS_CONFIGURE (only KRTLog_isEnabled and KRTLog_write exported) and
// FAKE_ENABLED_RESULT, the raw word KRTLog_isEnabled returns.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/export.h"

namespace {

std::mutex gMutex;

void event(const std::string& text) {
    const char* path = std::getenv("ZELK_FAKE_LOG_EVENTS");
    if (!path) return;
    std::lock_guard<std::mutex> lock(gMutex);
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", text.c_str());
        std::fclose(file);
    }
}

struct Lifetime {
    Lifetime() { event("load"); }
    ~Lifetime() { event("unload"); }
} gLifetime;

}  // namespace

extern "C" {

#ifndef FAKE_LACKS_CONFIGURE
ZELK_EXPORT uint8_t ZELK_CDECL KRTLog_configure(const char*) {
    event("configure");
    return 1;
}

ZELK_EXPORT int32_t ZELK_CDECL KRTLog_close(void) {
    event("close");
    return 0;
}
#endif

// Declared wider than the facade's byte boolean on purpose: the facade must
// look at the low byte only, so 0x100 means "off".
ZELK_EXPORT uint32_t ZELK_CDECL KRTLog_isEnabled(void) {
    event("isEnabled");
    return FAKE_ENABLED_RESULT;
}

ZELK_EXPORT int32_t ZELK_CDECL KRTLog_write(const char* category, const char* function, int32_t line,
                                            const char* format, va_list* args) {
    char message[256] = "<no argument list>";
    if (args) {
        va_list copy;
        va_copy(copy, *args);
        std::vsnprintf(message, sizeof message, format, copy);
        va_end(copy);
    }
    // snprintf, not std::to_string: that would give the library a unique
    // symbol, and the loader then never unmaps it, hiding the unload.
    char number[16];
    std::snprintf(number, sizeof number, "%d", static_cast<int>(line));
    event(std::string("write|") + category + "|" + function + "|" + number + "|" + message);
    return 0;
}

}  // extern "C"
