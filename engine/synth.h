// Polyphase synthesis filterbank of ISO/IEC 11172-3 and the PCM conversion of a
// granule. Called by the Layer III pipeline; cannot fail; double precision.
#pragma once

#include <cstdint>

struct DecoderInstance;

// A channel's synthesis ring: kSynthRingSlots slots of kSynthSlotDoubles, one per
// time slot, each holding that slot's 32 DCT outputs in the orders the windowing
// reads them (synth_kernels.h). 19 slots are live at once in Synth_granule (a
// pair being windowed reaches 16 slots back while the DCT of four slots has
// already written two ahead).
constexpr int32_t kSynthRingSlots = 20;
constexpr int32_t kSynthSlotDoubles = 40;

// The synthesis window D[0..511] (Table 3-B.3 values).
extern const double kSynthWindow[512];

// One time slot of one channel: 32 subband samples in, 32 output samples out.
void Synth_filter(DecoderInstance* instance, const double x[32], int32_t channel, double out[32]);

// The 18 time slots of one channel's granule, as Synth_filter on each slot in
// turn: slot s takes subbands[18 * sb + s], sb = 0..31, and fills out[32 * s ..].
void Synth_granule(DecoderInstance* instance, const double subbands[576], int32_t channel,
                   double out[576]);

// Unnormalised DCT-II: y[m] = sum_k x[k] cos(m (2k + 1) pi / 64).
void Synth_dct32(const double x[32], double y[32]);

// Rows 0..slots-1 of every channel's synthesis output to interleaved 16-bit PCM at
// the write position; counts clipped samples in clipCount. The kernels are the
// instance's (its DSP table).
void Pcm_convert(DecoderInstance* instance, int32_t slots);
