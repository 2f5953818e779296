// Placement of the code that runs for every frame. Owns nothing; included by the
// engine's stage files, which put ZELK_HOT_PATH in front of their per-frame
// functions. It changes where a function lies, never what it computes.
//
// Those functions, together about 40 KiB, sit next to each other in .text.hot
// (GNU ld and lld gather .text.hot.* ahead of the rest of the text), so the
// decode loop shares the 32 KiB instruction cache instead of spreading over
// 90 KiB between the portable kernels, the other levels' kernels and the
// start-up code; link order (engine/CMakeLists.txt) orders them within it.
#pragma once

#if defined(__GNUC__) && defined(__ELF__)
#define ZELK_HOT_PATH __attribute__((section(".text.hot.zelk")))
#else
#define ZELK_HOT_PATH
#endif
