// Polyphase synthesis filterbank of ISO/IEC 11172-3 and the PCM conversion of a
// granule, in double precision. Called by the frame decoder (layer3/frame.cpp)
// on the instance's decoding thread. The synthesis works on a SynthState, the
// conversion on a PcmFrame, both the caller's, with the caller's kernel table
// (dsp.h); neither writes anything else. Cannot fail.
#pragma once

#include <cstdint>

#include "engine/dsp.h"

// A channel's synthesis ring: kSynthRingSlots slots of kSynthSlotDoubles, one per
// time slot, each holding that slot's 32 DCT outputs in the orders the windowing
// reads them (synth_kernels.h). 19 slots are live at once in Synth_granule (a
// pair being windowed reaches 16 slots back while the DCT of four slots has
// already written two ahead).
constexpr int32_t kSynthRingSlots = 20;
constexpr int32_t kSynthSlotDoubles = 40;

// The synthesis memory per channel: the DCT outputs of the latest time slots,
// and the ring slot of the newest (outside 0..kSynthRingSlots-1, as the 64 set
// by Synth_init, it counts as 0).
// 64-byte aligned, so that a ring slot (five cache lines) never splits a
// window load across two lines.
struct alignas(64) SynthState {
    double ring[2][kSynthRingSlots * kSynthSlotDoubles];
    int32_t ringPos[2];
};

// The PCM of the current frame, channels interleaved, as Pcm_convert appends it
// granule by granule.
struct PcmFrame {
    int16_t samples[2304];  // 1152 samples x 2 channels
    int32_t writePos;       // next sample index in samples
    uint16_t clipCount;     // samples clipped since the frame began, wrapping at 16 bits
};

// The synthesis window D[0..511] (Table 3-B.3 values).
extern const double kSynthWindow[512];

// The state of a new stream: a silent ring whose first slot goes to the last
// ring slot.
void Synth_init(SynthState* synth);

// One time slot of one channel: 32 subband samples in, 32 output samples out.
void Synth_filter(const DspTable* dsp, SynthState* synth, const double x[32], int32_t channel,
                  double out[32]);

// The 18 time slots of one channel's granule, as Synth_filter on each slot in
// turn: slot s takes subbands[18 * sb + s], sb = 0..31, and fills out[32 * s ..].
void Synth_granule(const DspTable* dsp, SynthState* synth, const double subbands[576], int32_t channel,
                   double out[576]);

// Unnormalised DCT-II: y[m] = sum_k x[k] cos(m (2k + 1) pi / 64).
void Synth_dct32(const double x[32], double y[32]);

// Rows 0..slots-1 of the synthesis output of each of `channels` (1 or 2; other
// counts write nothing) to 16-bit PCM at the frame's write position, counting
// the clipped samples. Writes no further than the frame's 2304 samples.
void Pcm_convert(const DspTable* dsp, PcmFrame* pcm, const double synthOutput[2][576], int32_t channels,
                 int32_t slots);
