#include "engine/synth.h"

#include "engine/hot_path.h"
#include "engine/instance.h"
#include "engine/synth_dct.h"
#include "engine/synth_kernels.h"

void Synth_dct32(const double x[32], double y[32]) { synth_dct::dct2<32>(x, y); }

namespace {

// The channel's newest ring slot; any value outside the ring (the 64 set at
// creation) counts as slot 0.
int32_t newestSlot(const DecoderInstance* instance, int32_t channel)
{
    const int32_t q = instance->synthRingPos[channel];
    return q >= 0 && q < kSynthRingSlots ? q : 0;
}

}  // namespace

ZELK_HOT_PATH void Synth_filter(DecoderInstance* instance, const double x[32], int32_t channel, double out[32]) {
    double y[32];
    Synth_dct32(x, y);
    double* ring = instance->synthRing[channel];
    const int32_t q0 = newestSlot(instance, channel);
    const int32_t q = q0 == 0 ? kSynthRingSlots - 1 : q0 - 1;
    Synth_storeSlot(ring + kSynthSlotDoubles * q, y);
    instance->dsp.synthWindow(ring, q, out);
    instance->synthRingPos[channel] = q;
}

ZELK_HOT_PATH void Synth_granule(DecoderInstance* instance, const double subbands[576], int32_t channel,
                   double out[576]) {
    const SynthDct4Fn dct32x4 = instance->dsp.synthDct32x4;
    const SynthWindow2Fn window2 = instance->dsp.synthWindow2;
    double* ring = instance->synthRing[channel];
    const int32_t q0 = newestSlot(instance, channel);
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
    instance->synthRingPos[channel] = slotOf(17);
}

ZELK_HOT_PATH void Pcm_convert(DecoderInstance* instance, int32_t slots) {
    int32_t channels = instance->outputChannels;
    if (channels < 1 || channels > 2 || slots < 0) {
        return;
    }
    // Never write past the frame buffer, whatever the caller's bookkeeping.
    const int32_t room = static_cast<int32_t>(sizeof(instance->pcm) / sizeof(instance->pcm[0])) -
                         instance->pcmWritePos;
    if (instance->pcmWritePos < 0 || room < 0) {
        return;
    }
    if (slots > 18) {
        slots = 18;
    }
    if (slots * 32 * channels > room) {
        slots = room / (32 * channels);
    }

    const uint32_t clips = instance->dsp.pcmConvert(instance->synthOutput[0],
                                              channels == 2 ? instance->synthOutput[1] : nullptr, slots * 32,
                                              instance->pcm + instance->pcmWritePos);
    // The count wraps at 16 bits either way.
    instance->clipCount = static_cast<uint16_t>(instance->clipCount + clips);
    instance->pcmWritePos += slots * 32 * channels;
}
