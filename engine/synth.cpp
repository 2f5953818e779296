#include "engine/synth.h"

#include <cstring>

#include "engine/hot_path.h"
#include "engine/synth_dct.h"
#include "engine/synth_kernels.h"

void Synth_dct32(const double x[32], double y[32]) { synth_dct::dct2<32>(x, y); }

namespace {

// The channel's newest ring slot; any value outside the ring (the 64 set by
// Synth_init) counts as slot 0.
int32_t newestSlot(const SynthState* synth, int32_t channel)
{
    const int32_t q = synth->ringPos[channel];
    return q >= 0 && q < kSynthRingSlots ? q : 0;
}

}  // namespace

void Synth_init(SynthState* synth) {
    std::memset(synth->ring, 0, sizeof synth->ring);
    // A position of 64 counts as slot 0, so the first time slot lands in the
    // ring's last slot.
    synth->ringPos[0] = 64;
    synth->ringPos[1] = 64;
}

ZELK_HOT_PATH void Synth_filter(const DspTable* dsp, SynthState* synth, const double x[32], int32_t channel,
                                double out[32]) {
    double y[32];
    Synth_dct32(x, y);
    double* ring = synth->ring[channel];
    const int32_t q0 = newestSlot(synth, channel);
    const int32_t q = q0 == 0 ? kSynthRingSlots - 1 : q0 - 1;
    Synth_storeSlot(ring + kSynthSlotDoubles * q, y);
    dsp->synthWindow(ring, q, out);
    synth->ringPos[channel] = q;
}

ZELK_HOT_PATH void Synth_granule(const DspTable* dsp, SynthState* synth, const double subbands[576],
                                 int32_t channel, double out[576]) {
    const SynthDct4Fn dct32x4 = dsp->synthDct32x4;
    const SynthWindow2Fn window2 = dsp->synthWindow2;
    double* ring = synth->ring[channel];
    const int32_t q0 = newestSlot(synth, channel);
    // Slot s of the granule goes one ring slot below slot s - 1.
    const auto slotOf = [q0](int32_t s) {
        const int32_t q = q0 - 1 - s;
        return q < 0 ? q + kSynthRingSlots : q;
    };
    // The DCTs of four slots at a time, the last four being slots 14..17 (14 and
    // 15 stored again, unchanged); each pair windowed once both are stored.
    for (int32_t s0 = 0; s0 < 18; s0 += 4) {
        const int32_t first = s0 <= 14 ? s0 : 14;
        double* const slots[4] = {ring + kSynthSlotDoubles * slotOf(first), ring + kSynthSlotDoubles * slotOf(first + 1),
                                  ring + kSynthSlotDoubles * slotOf(first + 2),
                                  ring + kSynthSlotDoubles * slotOf(first + 3)};
        dct32x4(subbands + first, slots);
        for (int32_t s = s0; s < first + 4; s += 2) {
            window2(ring, slotOf(s + 1), out + 32 * s, out + 32 * (s + 1));
        }
    }
    synth->ringPos[channel] = slotOf(17);
}

ZELK_HOT_PATH void Pcm_convert(const DspTable* dsp, PcmFrame* pcm, const double synthOutput[2][576],
                               int32_t channels, int32_t slots) {
    if (channels < 1 || channels > 2 || slots < 0) {
        return;
    }
    // Never write past the frame buffer, whatever the caller's bookkeeping.
    const int32_t room = static_cast<int32_t>(sizeof(pcm->samples) / sizeof(pcm->samples[0])) - pcm->writePos;
    if (pcm->writePos < 0 || room < 0) {
        return;
    }
    if (slots > 18) {
        slots = 18;
    }
    if (slots * 32 * channels > room) {
        slots = room / (32 * channels);
    }

    const uint32_t clips = dsp->pcmConvert(synthOutput[0], channels == 2 ? synthOutput[1] : nullptr, slots * 32,
                                           pcm->samples + pcm->writePos);
    // The count wraps at 16 bits either way.
    pcm->clipCount = static_cast<uint16_t>(pcm->clipCount + clips);
    pcm->writePos += slots * 32 * channels;
}
