// Export attribute and calling convention of the library's entry points: the
// only place that knows how a symbol leaves a shared library on each platform.
#pragma once

#if defined(_WIN32)
#define ZELK_EXPORT __declspec(dllexport)
#define ZELK_CDECL __cdecl
#else
#define ZELK_EXPORT __attribute__((visibility("default")))
#define ZELK_CDECL
#endif
