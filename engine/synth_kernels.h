// Kernels of the polyphase synthesis: the DCT-32 of four time slots at once into
// their ring slots, the windowing of one or two time slots from a channel's ring,
// and the conversion of a granule's output to 16-bit PCM. Called by the synthesis
// (one decoder thread per instance); cannot fail. Every variant forms each value
// by the same operations in the same order (windowing: 16 products summed in
// order from 0.0), so all give identical doubles and samples.
//
// A ring slot (kSynthSlotDoubles) holds one time slot's DCT outputs y[0..31]:
//   [0..15]  y[16..31]           rows of even age: V[j] = y[16 + j], V[32 - j] = -y[16 + j]
//   [16..31] y[16], y[15..1]     rows of odd age: V[32 + j] = V[64 - j] = -y[16 - j]
//   [32..35] 0, y[17], y[18], y[19]   the even row's first four mirrored lanes (V[16] = 0)
//   [36..39] y[0], y[15], y[14], y[13] the odd row's first four mirrored lanes (V[48] = -y[0])
// so that outputs j and 32 - j take the same loaded values (the windowing at even
// age never reads y[0..15], at odd age never y[17..31]), with the signs folded
// into the window: D * (-y) and (-D) * y are the same double.
#pragma once

#include <cstdint>

#include "engine/synth.h"

// The slot layout above from 32 DCT outputs.
void Synth_storeSlot(double* slot, const double y[32]);

// ring: a channel's kSynthRingSlots slots; q: the newest slot. Row i (age i) of
// the window reads slot (q + i) mod kSynthRingSlots.
using SynthWindowFn = void (*)(const double* ring, int32_t q, double out[32]);

void Synth_window_c(const double* ring, int32_t q, double out[32]);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ZELK_SYNTH_X86 1
void Synth_window_sse2(const double* ring, int32_t q, double out[32]);
void Synth_window_avx2(const double* ring, int32_t q, double out[32]);
#endif

// Two consecutive time slots: newer as SynthWindowFn at q, older at q + 1. One
// load of each window value serves both (for an even q, as in the decoder, whose
// granules start at slot 0 and take 18 slots).
using SynthWindow2Fn = void (*)(const double* ring, int32_t q, double older[32], double newer[32]);

void Synth_window2_c(const double* ring, int32_t q, double older[32], double newer[32]);
#ifdef ZELK_SYNTH_X86
void Synth_window2_sse2(const double* ring, int32_t q, double older[32], double newer[32]);
void Synth_window2_avx2(const double* ring, int32_t q, double older[32], double newer[32]);
#endif

// DCT-32 (Synth_dct32) of four time slots side by side: slot l's input is
// in[18 * k + l], k = 0..31 (a granule's subbands), and its outputs are stored
// (Synth_storeSlot) at slots[l].
using SynthDct4Fn = void (*)(const double* in, double* const slots[4]);

void Synth_dct32x4_c(const double* in, double* const slots[4]);
#ifdef ZELK_SYNTH_X86
void Synth_dct32x4_sse2(const double* in, double* const slots[4]);
void Synth_dct32x4_avx2(const double* in, double* const slots[4]);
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

// Whether this processor runs the variant ("c", "sse2", "avx2", "fma": AVX2 with
// fused multiply-add).
bool Synth_windowSupported(const char* variant);

// The fastest variants this processor runs; chosen once per process, read-only after.
extern const SynthWindowFn Synth_window;
extern const SynthWindow2Fn Synth_window2;
extern const SynthDct4Fn Synth_dct32x4;
extern const PcmConvertFn Pcm_convertSamples;
