// Kernels of the polyphase synthesis: the DCT-32 of four time slots at once, the
// windowing of the 32 outputs of one time slot from the 16 newest matrixed
// vectors in a channel's ring, and the conversion of a granule's output to 16-bit
// PCM. Called by the synthesis (one decoder thread per instance); cannot fail.
// Every variant forms each value by the same operations in the same order
// (windowing: 16 products summed in order from 0.0), so all give identical
// doubles and samples.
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

// One synthesis step after the DCT: writes the 64-value matrixed vector of the
// DCT outputs y at ring + p (p a multiple of 64), then windows as SynthWindowFn.
using SynthMatrixWindowFn = void (*)(double* ring, int32_t p, const double y[32], double out[32]);

void Synth_matrixWindow_c(double* ring, int32_t p, const double y[32], double out[32]);
#ifdef ZELK_SYNTH_X86
void Synth_matrixWindow_sse2(double* ring, int32_t p, const double y[32], double out[32]);
void Synth_matrixWindow_avx2(double* ring, int32_t p, const double y[32], double out[32]);
#endif

// DCT-32 (Synth_dct32) of four time slots side by side: slot l's input is
// in[stride * k + l], k = 0..31, and its output lands in y[32 * l + m].
using SynthDct4Fn = void (*)(const double* in, int32_t stride, double y[128]);

void Synth_dct32x4_c(const double* in, int32_t stride, double y[128]);
#ifdef ZELK_SYNTH_X86
void Synth_dct32x4_sse2(const double* in, int32_t stride, double y[128]);
void Synth_dct32x4_avx2(const double* in, int32_t stride, double y[128]);
#endif

// n samples per channel (a multiple of 8) to PCM, interleaved when right is not
// null: x * 32768 rounded half away from zero, clipped to 16 bits. Returns the
// number of clipped samples (NaN clips to -32768).
using PcmConvertFn = uint32_t (*)(const double* left, const double* right, int32_t n, int16_t* dst);

uint32_t Pcm_convert_c(const double* left, const double* right, int32_t n, int16_t* dst);
#ifdef ZELK_SYNTH_X86
uint32_t Pcm_convert_sse2(const double* left, const double* right, int32_t n, int16_t* dst);
uint32_t Pcm_convert_avx2(const double* left, const double* right, int32_t n, int16_t* dst);
#endif

// Whether this processor runs the variant ("c", "sse2", "avx2").
bool Synth_windowSupported(const char* variant);

// The fastest variants this processor runs; chosen once per process, read-only after.
extern const SynthWindowFn Synth_window;
extern const SynthMatrixWindowFn Synth_matrixWindow;
extern const SynthDct4Fn Synth_dct32x4;
extern const PcmConvertFn Pcm_convertSamples;
