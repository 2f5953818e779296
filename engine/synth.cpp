#include "engine/synth.h"

#include "engine/instance.h"
#include "engine/synth_dct.h"
#include "engine/synth_kernels.h"

// SSE2 is part of x86-64 and of 32-bit builds that ask for it.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define ZELK_PCM_SSE2 1
#include <emmintrin.h>
#endif

namespace {

// One output sample: x scaled to 16 bits, rounded half away from zero, clipped.
[[maybe_unused]] inline int16_t convertOne(double x, uint32_t* clips)
{
    double v = x * 32768.0;
    v = x > 0.0 ? v + 0.5 : v - 0.5;
    // Compare before truncating: trunc(v) >= 32768 exactly when v >= 32768, and
    // trunc(v) < -32768 exactly when v <= -32769. NaN fails both comparisons
    // below and clips to -32768, as the integer-indefinite result of an x86
    // conversion would.
    if (v >= 32768.0) {
        ++*clips;
        return 32767;
    }
    if (v > -32769.0) return static_cast<int16_t>(static_cast<int32_t>(v));
    ++*clips;
    return -32768;
}

#ifdef ZELK_PCM_SSE2
// convertOne on two lanes; the truncated values in the low two 32-bit lanes.
inline __m128i convertTwo(__m128d x, uint32_t* clips)
{
    const __m128d v = _mm_mul_pd(x, _mm_set1_pd(32768.0));
    const __m128d positive = _mm_cmpgt_pd(x, _mm_setzero_pd());
    const __m128d half = _mm_or_pd(_mm_and_pd(positive, _mm_set1_pd(0.5)),
                                   _mm_andnot_pd(positive, _mm_set1_pd(-0.5)));
    // v - 0.5 and v + (-0.5) are the same operation.
    const __m128d rounded = _mm_add_pd(v, half);
    const __m128d high = _mm_cmpge_pd(rounded, _mm_set1_pd(32768.0));
    const __m128d inRange = _mm_cmpgt_pd(rounded, _mm_set1_pd(-32769.0));  // false for NaN
    __m128d clamped = _mm_or_pd(_mm_and_pd(high, _mm_set1_pd(32767.0)), _mm_andnot_pd(high, rounded));
    clamped = _mm_or_pd(_mm_and_pd(inRange, clamped), _mm_andnot_pd(inRange, _mm_set1_pd(-32768.0)));
    const int highMask = _mm_movemask_pd(high);
    const int lowMask = _mm_movemask_pd(inRange) ^ 3;
    *clips += static_cast<uint32_t>((highMask & 1) + (highMask >> 1) + (lowMask & 1) + (lowMask >> 1));
    return _mm_cvttpd_epi32(clamped);
}
#endif

}  // namespace

void Synth_dct32(const double x[32], double y[32]) { synth_dct::dct2<32>(x, y); }

namespace {

// Places the matrixed vector of one slot's DCT outputs in the channel's ring and
// windows it into 32 output samples.
void matrixAndWindow(DecoderInstance* instance, const double y[32], int32_t channel, double out[32])
{
    double* ring = instance->synthRing[channel];
    const int32_t p = (instance->synthRingPos[channel] - 64) & 1023;
    instance->synthRingPos[channel] = p;

    // The 64-value matrixed vector V[i] = sum_k cos((16 + i)(2k + 1) pi / 64) x[k],
    // built from the 32 DCT outputs by its symmetries.
    double* v = ring + p;
    for (int i = 0; i < 16; ++i) {
        v[i] = y[16 + i];
    }
    v[16] = 0.0;
    for (int k = 0; k < 16; ++k) {
        v[32 - k] = -y[16 + k];
    }
    for (int k = 1; k < 16; ++k) {
        v[48 - k] = -y[k];
        v[48 + k] = -y[k];
    }
    v[48] = -y[0];

    Synth_window(ring, p, out);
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

    int16_t* dst = instance->pcm + instance->pcmWritePos;
    const int32_t n = slots * 32;
    const double* left = instance->synthOutput[0];
    const double* right = instance->synthOutput[1];
    uint32_t clips = 0;
#ifdef ZELK_PCM_SSE2
    // Two samples of each channel per step, by the same rules as convertOne.
    if (channels == 2) {
        for (int32_t i = 0; i < n; i += 2) {
            const __m128i l = convertTwo(_mm_loadu_pd(left + i), &clips);
            const __m128i r = convertTwo(_mm_loadu_pd(right + i), &clips);
            const __m128i lr = _mm_unpacklo_epi32(l, r);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_packs_epi32(lr, lr));
        }
    } else {
        for (int32_t i = 0; i < n; i += 4) {
            const __m128i a = convertTwo(_mm_loadu_pd(left + i), &clips);
            const __m128i b = convertTwo(_mm_loadu_pd(left + i + 2), &clips);
            const __m128i ab = _mm_unpacklo_epi64(a, b);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(ab, ab));
        }
    }
#else
    for (int32_t i = 0; i < n; ++i) {
        *dst++ = convertOne(left[i], &clips);
        if (channels == 2) *dst++ = convertOne(right[i], &clips);
    }
#endif
    // The count wraps at 16 bits either way.
    instance->clipCount = static_cast<uint16_t>(instance->clipCount + clips);
    instance->pcmWritePos += slots * 32 * channels;
}
