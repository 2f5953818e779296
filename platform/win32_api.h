// <windows.h> as the platform layer includes it: without the min and max
// macros and the rarely used parts. Windows only; included by the platform
// layer's sources, never by a header above it.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
