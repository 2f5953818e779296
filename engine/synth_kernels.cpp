#include "engine/synth_kernels.h"

#include <cstring>

#include "engine/synth.h"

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

#ifdef ZELK_SYNTH_X86

// Two halves of 16 outputs, eight two-lane sums each: the 16 SSE registers.
__attribute__((target("sse2"))) void Synth_window_sse2(const double* ring, int32_t p, double out[32])
{
    for (int half = 0; half < 32; half += 16) {
        __m128d acc[8];
        for (int k = 0; k < 8; ++k) acc[k] = _mm_setzero_pd();
        for (int i = 0; i < 16; ++i) {
            const double* r = ring + rowStart(p, i) + half;
            const double* w = kSynthWindow + 32 * i + half;
            for (int k = 0; k < 8; ++k) {
                acc[k] = _mm_add_pd(acc[k], _mm_mul_pd(_mm_loadu_pd(w + 2 * k), _mm_loadu_pd(r + 2 * k)));
            }
        }
        for (int k = 0; k < 8; ++k) _mm_storeu_pd(out + half + 2 * k, acc[k]);
    }
}

__attribute__((target("avx2"))) void Synth_window_avx2(const double* ring, int32_t p, double out[32])
{
    __m256d acc[8];
    for (int k = 0; k < 8; ++k) acc[k] = _mm256_setzero_pd();
    for (int i = 0; i < 16; ++i) {
        const double* r = ring + rowStart(p, i);
        const double* w = kSynthWindow + 32 * i;
        for (int k = 0; k < 8; ++k) {
            acc[k] = _mm256_add_pd(acc[k],
                                   _mm256_mul_pd(_mm256_loadu_pd(w + 4 * k), _mm256_loadu_pd(r + 4 * k)));
        }
    }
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

}  // namespace

// Set during static initialisation, before any thread can create an instance.
const SynthWindowFn Synth_window = pickWindow();
