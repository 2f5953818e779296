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

SynthDct4Fn pickDct()
{
#ifdef ZELK_SYNTH_X86
    if (Synth_windowSupported("avx2")) return Synth_dct32x4_avx2;
    if (Synth_windowSupported("sse2")) return Synth_dct32x4_sse2;
#endif
    return Synth_dct32x4_c;
}

}  // namespace

// Set during static initialisation, before any thread can create an instance.
const SynthWindowFn Synth_window = pickWindow();
const SynthDct4Fn Synth_dct32x4 = pickDct();
