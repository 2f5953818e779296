/*
 * Formats printf-style records and passes each one to an optional callback and an optional stdio
 * stream. Both sinks are process-wide state behind one mutex, which every export takes. A write
 * builds its message and time first, then under the lock calls the handler and appends the line.
 * Configure and close replace or drop only the stream; the handler stays until it is set again.
 */
#include "logging/krt_logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace {

std::mutex gMutex;
std::FILE* gStream = nullptr;  // null: logging off
bool gOwnsStream = false;       // false for stderr
// A host's own receiver of records (a media framework's debug log), beside
// or instead of the stream.
KRTLog_handler_fn gHandler = nullptr;
void* gHandlerContext = nullptr;

// The caller must hold gMutex, which is not recursive, so no lock is taken here. Clearing both
// fields makes a second close harmless.
void closeLocked() {
    if (gStream) {
        std::fflush(gStream);
        if (gOwnsStream) std::fclose(gStream);
    }
    gStream = nullptr;
    gOwnsStream = false;
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // KRTLog_write calls this before locking, so the conversion fills a local tm instead of the
    // buffer std::localtime shares between threads.
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char result[48];
    // Milliseconds are zero-padded to three digits: 7 gives ".007".
    std::snprintf(result, sizeof result, "%.*s.%03d", static_cast<int>(length), text, static_cast<int>(millis));
    return result;
}

// Measures first, then formats: "ab%d" with 7 measures 3, so the buffer gets 4 bytes for the
// terminator. Each pass consumes its own va_copy, leaving *args unread for the caller.
std::string expand(const char* format, va_list* args) {
    if (!format) return {};
    // Without arguments the format is returned verbatim, so "%%" stays two characters.
    if (!args) return format;
    va_list probe;
    va_copy(probe, *args);
    const int length = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (length < 0) return format;
    std::vector<char> text(static_cast<size_t>(length) + 1);
    va_list copy;
    va_copy(copy, *args);
    std::vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    return std::string(text.data(), static_cast<size_t>(length));
}

}  // namespace

// The exports keep the signatures a replacement library is written against.
static_assert(std::is_same_v<decltype(&KRTLog_configure), KRTLog_configure_fn>);
static_assert(std::is_same_v<decltype(&KRTLog_close), KRTLog_close_fn>);
static_assert(std::is_same_v<decltype(&KRTLog_isEnabled), KRTLog_isEnabled_fn>);
static_assert(std::is_same_v<decltype(&KRTLog_write), KRTLog_write_fn>);

extern "C" {

uint8_t ZELK_CDECL KRTLog_configure(const char* destination) {
    std::lock_guard<std::mutex> lock(gMutex);
    // The old stream goes first, so a failed open leaves none behind.
    closeLocked();
    if (!destination) return 0;
    if (destination[0] == '-' && destination[1] == '\0') {
        gStream = stderr;
        return 1;
    }
    gStream = std::fopen(destination, "a");
    gOwnsStream = gStream != nullptr;
    return gStream ? 1 : 0;
}

int32_t ZELK_CDECL KRTLog_close(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    closeLocked();
    return 0;
}

uint8_t ZELK_CDECL KRTLog_isEnabled(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    return gStream || gHandler ? 1 : 0;
}

int32_t ZELK_CDECL KRTLog_write(const char* category, const char* function, int32_t line, const char* format,
                                va_list* args) {
    // Expand outside the lock: the arguments belong to the caller's thread.
    const std::string message = expand(format, args);
    const std::string time = timestamp();
    std::lock_guard<std::mutex> lock(gMutex);
    // The message pointer is valid only during this call; a handler that keeps the text must copy
    // it.
    if (gHandler) gHandler(gHandlerContext, category ? category : "", function ? function : "", line, message.c_str());
    if (!gStream) return gHandler ? 1 : 0;
    std::fprintf(gStream, "%s [%s] %s:%d: %s\n", time.c_str(), category ? category : "", function ? function : "",
                 static_cast<int>(line), message.c_str());
    std::fflush(gStream);
    return 1;
}

// Taking the lock waits out a record in progress on another thread, so after return the previous
// handler and context are no longer used.
void ZELK_CDECL KRTLog_setHandler(KRTLog_handler_fn handler, void* context) {
    std::lock_guard<std::mutex> lock(gMutex);
    gHandler = handler;
    gHandlerContext = context;
}

}  // extern "C"
