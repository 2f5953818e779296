/* KRT_Logging: the optional logging library beside the plug-in
 * ("libKRT_Logging.so" here, "KRT_Logging.dll" on Windows).
 *
 * Off until KRTLog_configure names a destination; then KRTLog_write appends
 * one line per record: local time, category, function, line and the message.
 * Callers: the plug-in's logging facade (isEnabled, write, close) and the host
 * (configure, close, and setHandler for a host that forwards the records into
 * its own log). Every export may be called on any thread; writes are
 * serialised inside. A destination that cannot be opened leaves logging off.
 * All exports are unmangled and caller-cleans (cdecl). */
#ifndef KRT_LOGGING_H
#define KRT_LOGGING_H

#include <stdarg.h>
#include <stdint.h>

#include "platform/export.h"
#include "zelk/krt_logging.h"

#ifdef KRT_LOGGING_BUILD
#define KRT_LOGGING_API ZELK_EXPORT
#else
#define KRT_LOGGING_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* destination: a file path (records are appended), "-" for stderr, or null to
 * switch logging off. Returns 1 when logging is on afterwards, else 0. */
KRT_LOGGING_API uint8_t ZELK_CDECL KRTLog_configure(const char* destination);

/* Flushes and closes the destination; logging is off afterwards. Returns 0. */
KRT_LOGGING_API int32_t ZELK_CDECL KRTLog_close(void);

/* 1 while a destination or a handler is configured. */
KRT_LOGGING_API uint8_t ZELK_CDECL KRTLog_isEnabled(void);

/* One record; format is expanded with *args (printf rules). args may be null
 * when format has no conversions. Returns 1 when the line was written. */
KRT_LOGGING_API int32_t ZELK_CDECL KRTLog_write(const char* category, const char* function, int32_t line,
                                                const char* format, va_list* args);

/* A host's receiver of records: category, function, line and the expanded
 * message, called under the library's lock on the writing thread (so it must
 * not log through this library). */
typedef void(ZELK_CDECL* KRTLog_handler_fn)(void* context, const char* category, const char* function,
                                            int32_t line, const char* message);

/* Sends every record to handler as well (null: stop); logging is on while a
 * handler is set, whether or not a destination is configured. */
KRT_LOGGING_API void ZELK_CDECL KRTLog_setHandler(KRTLog_handler_fn handler, void* context);

#ifdef __cplusplus
}
#endif

/* The exports' types, for callers that bind them at run time: the four the
 * plug-in binds are those of <zelk/krt_logging.h> (KRTLog_write_fn and the
 * others), which also gives the contract a replacement library must keep;
 * setHandler is this library's own, for hosts. */
typedef void(ZELK_CDECL* KRTLog_setHandler_fn)(KRTLog_handler_fn, void*);

#endif
