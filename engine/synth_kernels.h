// Kernels of the polyphase synthesis: the DCT-32 of four time slots at once into
// their ring slots, the windowing of one or two time slots from a channel's ring,
// and the conversion of a granule's output to 16-bit PCM; the portable versions
// here, the vector ones in engine/x86/, all reached through the DSP table
// (dsp.h). Called by the synthesis (one decoder thread per instance); cannot
// fail. Every variant forms each value by the same operations in the same order
// (windowing: 16 products summed in order from 0.0), so all give identical
// doubles and samples.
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

#include "engine/dsp.h"
#include "engine/synth.h"

// The slot layout above from 32 DCT outputs.
void Synth_storeSlot(double* slot, const double y[32]);

// Ring slot of row (age) i, for q in 0..kSynthRingSlots-1 and i up to
// kSynthRingSlots.
inline int32_t Synth_slotIndex(int32_t q, int32_t i)
{
    const int32_t s = q + i;
    return s >= kSynthRingSlots ? s - kSynthRingSlots : s;
}

inline const double* Synth_slotAt(const double* ring, int32_t q, int32_t i)
{
    return ring + kSynthSlotDoubles * Synth_slotIndex(q, i);
}

// The window in the order the vector kernels read it, signs folded in: row i's 32
// entries are the weights of outputs 0..15 (D for even i, -D for odd), then of
// the mirrored lanes j = 0..15, output 32 - j (output 16 for j = 0), always -D.
struct SynthMirroredWindow {
    alignas(64) double w[16][32];
};
extern const SynthMirroredWindow kSynthMirrored;

// The portable kernels of the synthesis entries of the DSP table (dsp.h). The
// windowing: ring is a channel's kSynthRingSlots slots, q the newest slot; row i
// (age i) of the window reads slot (q + i) mod kSynthRingSlots.
void Synth_window_c(const double* ring, int32_t q, double out[32]);

// Two consecutive time slots: newer as Synth_window_c at q, older at q + 1. The
// vector versions load each window value once for both (for an even q, as in
// the decoder, whose granules start at slot 0 and take 18 slots).
void Synth_window2_c(const double* ring, int32_t q, double older[32], double newer[32]);

// DCT-32 (Synth_dct32) of four time slots side by side: slot l's input is
// in[18 * k + l], k = 0..31 (a granule's subbands), and its outputs are stored
// (Synth_storeSlot) at slots[l].
void Synth_dct32x4_c(const double* in, double* const slots[4]);

// n samples per channel (a multiple of 8) to PCM, interleaved when right is not
// null: x * 32768 rounded half away from zero, clipped to 16 bits. Returns the
// number of clipped samples (NaN clips to -32768).
uint32_t Pcm_convert_c(const double* left, const double* right, int32_t n, int16_t* dst);
