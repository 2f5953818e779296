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

// ZELK_HOT_PATH_FIRST marks the block's first function (engine/instance.cpp,
// first in link order) and aligns it to a page: the block then falls on the
// instruction cache's sets the same way in every binary that links the
// engine, whatever code comes before it, so a change elsewhere in the plug-in
// or a tool does not move the decode loop's cache conflicts about.
#if defined(__GNUC__) && defined(__ELF__)
#define ZELK_HOT_PATH __attribute__((section(".text.hot.zelk")))
#define ZELK_HOT_PATH_FIRST __attribute__((section(".text.hot.zelk"), aligned(4096)))
#else
#define ZELK_HOT_PATH
#define ZELK_HOT_PATH_FIRST
#endif
