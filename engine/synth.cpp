#include "engine/synth.h"

#include "engine/instance.h"
#include "engine/synth_dct.h"
#include "engine/synth_kernels.h"

void Synth_dct32(const double x[32], double y[32]) { synth_dct::dct2<32>(x, y); }

namespace {

// Places the matrixed vector of one slot's DCT outputs in the channel's ring and
// windows it into 32 output samples.
void matrixAndWindow(DecoderInstance* instance, const double y[32], int32_t channel, double out[32])
{
    double* ring = instance->synthRing[channel];
    const int32_t p = (instance->synthRingPos[channel] - 64) & 1023;
    instance->synthRingPos[channel] = p;

    Synth_matrixWindow(ring, p, y, out);
}

}  // namespace

void Synth_filter(DecoderInstance* instance, const double x[32], int32_t channel, double out[32]) {
    double y[32];
    Synth_dct32(x, y);
    matrixAndWindow(instance, y, channel, out);
}

void Synth_granule(DecoderInstance* instance, const double subbands[576], int32_t channel,
                   double out[576]) {
    // The DCTs of four slots at a time; the last four are slots 14..17, of which
    // only 16 and 17 are new.
    double y[128];
    for (int32_t s0 = 0; s0 < 18; s0 += 4) {
        const int32_t first = s0 <= 14 ? s0 : 14;
        Synth_dct32x4(subbands + first, 18, y);
        for (int32_t s = s0; s < first + 4; ++s) {
            matrixAndWindow(instance, y + 32 * (s - first), channel, out + 32 * s);
        }
    }
}

void Pcm_convert(DecoderInstance* instance, int32_t slots) {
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

    const uint32_t clips = Pcm_convertSamples(instance->synthOutput[0],
                                              channels == 2 ? instance->synthOutput[1] : nullptr, slots * 32,
                                              instance->pcm + instance->pcmWritePos);
    // The count wraps at 16 bits either way.
    instance->clipCount = static_cast<uint16_t>(instance->clipCount + clips);
    instance->pcmWritePos += slots * 32 * channels;
}
