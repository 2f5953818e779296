#include "engine/synth_kernels.h"

#include <cstring>

#include "engine/synth.h"
#include "engine/synth_dct.h"

#ifdef ZELK_SYNTH_X86
#include <immintrin.h>
#endif

namespace {

// Start of window row i in the ring: for even i the first half of vector i/2
// counted from the newest, for odd i the second half (offset 96 = 64 + 32). With
// p a multiple of 64 a row's 32 values never wrap.
inline int32_t rowStart(int32_t p, int32_t i)
{
    return (p + 128 * (i / 2) + ((i & 1) != 0 ? 96 : 0)) & 1023;
}

}  // namespace

void Synth_window_c(const double* ring, int32_t p, double out[32])
{
    for (int j = 0; j < 32; ++j) {
        double sum = 0.0;
        for (int i = 0; i < 16; ++i) {
            sum += kSynthWindow[j + 32 * i] * ring[(rowStart(p, i) + j) & 1023];
        }
        out[j] = sum;
    }
}

namespace {

// The 64-value matrixed vector V[i] = sum_k cos((16 + i)(2k + 1) pi / 64) x[k],
// built from the 32 DCT outputs by its symmetries.
inline void matrix(double* v, const double y[32])
{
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
}

}  // namespace

void Synth_matrixWindow_c(double* ring, int32_t p, const double y[32], double out[32])
{
    matrix(ring + p, y);
    Synth_window_c(ring, p, out);
}

void Synth_dct32x4_c(const double* in, int32_t stride, double y[128])
{
    for (int l = 0; l < 4; ++l) {
        double x[32];
        double r[32];
        for (int k = 0; k < 32; ++k) x[k] = in[stride * k + l];
        synth_dct::dct2<32>(x, r);
        for (int m = 0; m < 32; ++m) y[32 * l + m] = r[m];
    }
}

namespace {

// One output sample: x scaled to 16 bits, rounded half away from zero, clipped.
inline int16_t convertOne(double x, uint32_t* clips)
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

}  // namespace

uint32_t Pcm_convert_c(const double* left, const double* right, int32_t n, int16_t* dst)
{
    uint32_t clips = 0;
    for (int32_t i = 0; i < n; ++i) {
        *dst++ = convertOne(left[i], &clips);
        if (right != nullptr) *dst++ = convertOne(right[i], &clips);
    }
    return clips;
}

#ifdef ZELK_SYNTH_X86

namespace {

// Lanes of doubles as GCC and Clang vector types; loads and stores go through
// memcpy, so neither side needs alignment.
typedef double Lanes2 __attribute__((vector_size(16)));
typedef double Lanes4 __attribute__((vector_size(32)));

// The DCT-32 of the lanes of T, one slot each, starting at in.
template <typename T>
ZELK_FLATTEN_INLINE void dct32Lanes(const double* in, int32_t stride, T r[32])
{
    T x[32];
    for (int k = 0; k < 32; ++k) std::memcpy(&x[k], in + stride * k, sizeof(T));
    synth_dct::dct2<32>(x, r);
}

}  // namespace

// Lane pairs transposed into slot-major order: y[32 * l + m].
__attribute__((target("sse2"))) void Synth_dct32x4_sse2(const double* in, int32_t stride, double y[128])
{
    for (int pair = 0; pair < 2; ++pair) {
        Lanes2 r[32];
        dct32Lanes(in + 2 * pair, stride, r);
        double* y0 = y + 64 * pair;
        for (int m = 0; m < 32; m += 2) {
            const __m128d a = r[m];
            const __m128d b = r[m + 1];
            _mm_storeu_pd(y0 + m, _mm_unpacklo_pd(a, b));
            _mm_storeu_pd(y0 + 32 + m, _mm_unpackhi_pd(a, b));
        }
    }
}

// 4 x 4 blocks transposed into slot-major order: y[32 * l + m].
__attribute__((target("avx2"))) void Synth_dct32x4_avx2(const double* in, int32_t stride, double y[128])
{
    Lanes4 r[32];
    dct32Lanes(in, stride, r);
    for (int m = 0; m < 32; m += 4) {
        const __m256d t0 = _mm256_unpacklo_pd(r[m], r[m + 1]);      // slot 0: m, m+1 | slot 2
        const __m256d t1 = _mm256_unpackhi_pd(r[m], r[m + 1]);      // slot 1 | slot 3
        const __m256d t2 = _mm256_unpacklo_pd(r[m + 2], r[m + 3]);  // slot 0: m+2, m+3 | slot 2
        const __m256d t3 = _mm256_unpackhi_pd(r[m + 2], r[m + 3]);  // slot 1 | slot 3
        _mm256_storeu_pd(y + m, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(y + 32 + m, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(y + 64 + m, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(y + 96 + m, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
}

// Two halves of 16 outputs, eight two-lane sums each: the 16 SSE registers. The
// loops are unrolled whole so that the sums stay in registers.
__attribute__((target("sse2"))) void Synth_window_sse2(const double* ring, int32_t p, double out[32])
{
    for (int half = 0; half < 32; half += 16) {
        __m128d acc[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) acc[k] = _mm_setzero_pd();
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            const double* r = ring + rowStart(p, i) + half;
            const double* w = kSynthWindow + 32 * i + half;
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                acc[k] = _mm_add_pd(acc[k], _mm_mul_pd(_mm_loadu_pd(r + 2 * k), _mm_loadu_pd(w + 2 * k)));
            }
        }
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) _mm_storeu_pd(out + half + 2 * k, acc[k]);
    }
}

__attribute__((target("avx2"))) void Synth_window_avx2(const double* ring, int32_t p, double out[32])
{
    __m256d acc[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) acc[k] = _mm256_setzero_pd();
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        const double* r = ring + rowStart(p, i);
        const double* w = kSynthWindow + 32 * i;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            acc[k] = _mm256_add_pd(acc[k],
                                   _mm256_mul_pd(_mm256_loadu_pd(r + 4 * k), _mm256_loadu_pd(w + 4 * k)));
        }
    }
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) _mm256_storeu_pd(out + 4 * k, acc[k]);
}

__attribute__((target("sse2"))) void Synth_matrixWindow_sse2(double* ring, int32_t p, const double y[32],
                                                              double out[32])
{
    matrix(ring + p, y);
    Synth_window_sse2(ring, p, out);
}

namespace {

// -y[k + 3], -y[k + 2], -y[k + 1], -y[k].
__attribute__((target("avx2"))) inline __m256d negatedReverse(const double* y)
{
    return _mm256_xor_pd(_mm256_permute4x64_pd(_mm256_loadu_pd(y), 0x1B), _mm256_set1_pd(-0.0));
}

}  // namespace

// The vector as four runs of 16: V[0..15] = y[16..31], V[16..31] = 0, -y[31..17],
// V[32..47] = -y[16..1], V[48..63] = -y[0..15].
__attribute__((target("avx2"))) void Synth_matrixWindow_avx2(double* ring, int32_t p, const double y[32],
                                                              double out[32])
{
    double* v = ring + p;
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (int k = 0; k < 16; k += 4) {
        _mm256_storeu_pd(v + k, _mm256_loadu_pd(y + 16 + k));
        _mm256_storeu_pd(v + 48 + k, _mm256_xor_pd(_mm256_loadu_pd(y + k), sign));
        _mm256_storeu_pd(v + 32 + k, negatedReverse(y + 13 - k));
    }
    // V[16..19] = 0, -y[31], -y[30], -y[29]: the zero blended in after negation.
    const __m256d top = _mm256_xor_pd(_mm256_permute4x64_pd(_mm256_loadu_pd(y + 28), 0x6C), sign);
    _mm256_storeu_pd(v + 16, _mm256_blend_pd(top, _mm256_setzero_pd(), 1));
    for (int k = 4; k < 16; k += 4) _mm256_storeu_pd(v + 16 + k, negatedReverse(y + 29 - k));
    Synth_window_avx2(ring, p, out);
}

namespace {

// convertOne on two lanes; the truncated values in the low two 32-bit lanes.
__attribute__((target("sse2"))) inline __m128i convertTwo(__m128d x, uint32_t* clips)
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

// convertOne on four lanes. Each lane that needs no clipping adds one to its
// count in inRange (subtracting the all-ones mask). The clamps keep every value in the
// 32-bit range, and keep NaN (MINPD and MAXPD return their second operand then)
// so that it converts to the integer-indefinite value and saturates to -32768.
__attribute__((target("avx2"))) inline __m128i convertFour(__m256d x, __m256i* inRange)
{
    const __m256d v = _mm256_mul_pd(x, _mm256_set1_pd(32768.0));
    const __m256d positive = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m256d rounded = _mm256_add_pd(v, _mm256_blendv_pd(_mm256_set1_pd(-0.5), _mm256_set1_pd(0.5), positive));
    const __m256d in = _mm256_and_pd(_mm256_cmp_pd(rounded, _mm256_set1_pd(32768.0), _CMP_LT_OQ),
                                     _mm256_cmp_pd(rounded, _mm256_set1_pd(-32769.0), _CMP_GT_OQ));
    *inRange = _mm256_sub_epi64(*inRange, _mm256_castpd_si256(in));
    const __m256d clamped =
        _mm256_max_pd(_mm256_set1_pd(-32768.0), _mm256_min_pd(_mm256_set1_pd(32767.0), rounded));
    return _mm256_cvttpd_epi32(clamped);
}

}  // namespace

// Two samples of each channel per step.
__attribute__((target("sse2"))) uint32_t Pcm_convert_sse2(const double* left, const double* right, int32_t n,
                                                          int16_t* dst)
{
    uint32_t clips = 0;
    if (right != nullptr) {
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
    return clips;
}

// Four samples of each channel per step; saturating packs give the 16-bit values.
__attribute__((target("avx2"))) uint32_t Pcm_convert_avx2(const double* left, const double* right, int32_t n,
                                                          int16_t* dst)
{
    __m256i inRange = _mm256_setzero_si256();
    if (right != nullptr) {
        for (int32_t i = 0; i < n; i += 4) {
            const __m128i l = convertFour(_mm256_loadu_pd(left + i), &inRange);
            const __m128i r = convertFour(_mm256_loadu_pd(right + i), &inRange);
            const __m128i pcm = _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), pcm);
        }
    } else {
        for (int32_t i = 0; i < n; i += 8) {
            const __m128i a = convertFour(_mm256_loadu_pd(left + i), &inRange);
            const __m128i b = convertFour(_mm256_loadu_pd(left + i + 4), &inRange);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(a, b));
        }
    }
    int64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), inRange);
    const int64_t converted = static_cast<int64_t>(n) * (right != nullptr ? 2 : 1);
    return static_cast<uint32_t>(converted - (lanes[0] + lanes[1] + lanes[2] + lanes[3]));
}

#endif

bool Synth_windowSupported(const char* variant)
{
    if (std::strcmp(variant, "c") == 0) return true;
#ifdef ZELK_SYNTH_X86
    __builtin_cpu_init();
    if (std::strcmp(variant, "sse2") == 0) return __builtin_cpu_supports("sse2");
    if (std::strcmp(variant, "avx2") == 0) return __builtin_cpu_supports("avx2");
#endif
    return false;
}

namespace {

SynthWindowFn pickWindow()
{
#ifdef ZELK_SYNTH_X86
    if (Synth_windowSupported("avx2")) return Synth_window_avx2;
    if (Synth_windowSupported("sse2")) return Synth_window_sse2;
#endif
    return Synth_window_c;
}

SynthMatrixWindowFn pickMatrixWindow()
{
#ifdef ZELK_SYNTH_X86
    if (Synth_windowSupported("avx2")) return Synth_matrixWindow_avx2;
    if (Synth_windowSupported("sse2")) return Synth_matrixWindow_sse2;
#endif
    return Synth_matrixWindow_c;
}

SynthDct4Fn pickDct()
{
#ifdef ZELK_SYNTH_X86
    if (Synth_windowSupported("avx2")) return Synth_dct32x4_avx2;
    if (Synth_windowSupported("sse2")) return Synth_dct32x4_sse2;
#endif
    return Synth_dct32x4_c;
}

PcmConvertFn pickPcm()
{
#ifdef ZELK_SYNTH_X86
    if (Synth_windowSupported("avx2")) return Pcm_convert_avx2;
    if (Synth_windowSupported("sse2")) return Pcm_convert_sse2;
#endif
    return Pcm_convert_c;
}

}  // namespace

// Set during static initialisation, before any thread can create an instance.
const SynthWindowFn Synth_window = pickWindow();
const SynthMatrixWindowFn Synth_matrixWindow = pickMatrixWindow();
const SynthDct4Fn Synth_dct32x4 = pickDct();
const PcmConvertFn Pcm_convertSamples = pickPcm();
