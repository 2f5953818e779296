/*
 * The logging library the plug-in binds when it is present, as a contract for
 * whoever supplies it: the host may ship its own in place of ours. Nothing
 * here is linked; the plug-in looks the four exports up by name.
 *
 * Where: the file ZELK_KRT_LOGGING_FILE_NAME in the plug-in's own directory,
 * never through the system's search order. When: once per process, at the
 * first record (the first create or destroy of any component); the outcome
 * holds for the life of the process. The library is used only when it exports
 * all four names below, unmangled and caller-cleans (KRT_CDECL); otherwise it
 * is unloaded again and every record is dropped without a word.
 *
 * Calls, on whichever thread runs the component's create or destroy; records
 * of several components may arrive at once, so the library serialises them:
 *   KRTLog_isEnabled before every record; only its low byte is tested.
 *   KRTLog_write once per record while enabled; its result is not read.
 *   KRTLog_close only if the plug-in's logger were destroyed, which it is
 *     not before the process ends; KRTLog_configure never: it is the host's.
 *
 * The records (category, function, line, format; no further arguments):
 *   "Transform", "KRT::AudioTransform<class KRT::ZelkMP3Decode>::create", 172, "Audio Transform Creation"
 *   "Transform", "KRT::AudioTransform<class KRT::ZelkMP3Decode>::destroy", 185, "Audio Transform Destruction"
 *
 * The argument list. KRTLog_write's last parameter is a pointer to the
 * va_list of the plug-in's own variadic call (format, ...), made with va_start
 * and valid only during the call. Pass *args to vprintf-style functions (after
 * va_copy if it is read twice). A pointer is passed, not the va_list itself,
 * because va_list is an array on some platforms and would decay: so the call
 * is five arguments on every platform, the last pointer-sized. What it points
 * to is the platform C ABI's va_list, the same for every compiler there:
 *   32-bit x86 (Windows, Linux), 64-bit Windows: char *, the first variadic
 *     argument's place on the stack;
 *   x86-64 Linux: __va_list_tag[1], 24 bytes (register save area and overflow);
 *   AArch64 Linux: a 32-byte record of stack and register-area pointers.
 * The records above have no conversions in format, so their list is empty.
 * Every text is NUL-terminated and valid during the call only.
 */
#ifndef ZELK_KRT_LOGGING_H
#define ZELK_KRT_LOGGING_H

#include <stdarg.h>
#include <stdint.h>

#include "zelk/krt_abi.h"

#if defined(_WIN32)
#  define ZELK_KRT_LOGGING_FILE_NAME "KRT_Logging.dll"
#elif defined(__APPLE__)
#  define ZELK_KRT_LOGGING_FILE_NAME "libKRT_Logging.dylib"
#else
#  define ZELK_KRT_LOGGING_FILE_NAME "libKRT_Logging.so"
#endif

#ifdef __cplusplus
extern "C" {
#endif
KRT_ABI_BEGIN_

/* The host's: the plug-in only checks that it exists. Ours takes a
 * destination (a file path, "-" for stderr, null for off) and answers 1 when
 * logging is on afterwards. */
typedef uint8_t(KRT_CDECL *KRTLog_configure_fn)(const char *destination);
/* Flushes and closes; the result is not read. */
typedef int32_t(KRT_CDECL *KRTLog_close_fn)(void);
/* Nonzero low byte: records are wanted. */
typedef uint8_t(KRT_CDECL *KRTLog_isEnabled_fn)(void);
/* One record: format expanded with *args (printf rules). The plug-in never
 * passes a null args; ours takes null as an empty list. The result is not read. */
typedef int32_t(KRT_CDECL *KRTLog_write_fn)(const char *category, const char *function, int32_t line,
                                             const char *format, va_list *args);

KRT_ABI_END_
#ifdef __cplusplus
}
#endif

#endif
