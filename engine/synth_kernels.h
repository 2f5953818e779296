// Windowing kernels of the polyphase synthesis: the 32 outputs of one time slot
// from the 16 newest matrixed vectors in a channel's ring. Called by Synth_filter
// (one decoder thread per instance); cannot fail. Every variant sums each
// output's 16 products in the same order from 0.0, so all give identical doubles.
#pragma once

#include <cstdint>

// ring: a channel's 1024-double synthesis ring; p: the newest vector's position,
// a multiple of 64.
using SynthWindowFn = void (*)(const double* ring, int32_t p, double out[32]);

void Synth_window_c(const double* ring, int32_t p, double out[32]);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ZELK_SYNTH_X86 1
void Synth_window_sse2(const double* ring, int32_t p, double out[32]);
void Synth_window_avx2(const double* ring, int32_t p, double out[32]);
#endif

// Whether this processor runs the variant ("c", "sse2", "avx2").
bool Synth_windowSupported(const char* variant);

// The fastest variant this processor runs; chosen once per process, read-only after.
extern const SynthWindowFn Synth_window;
