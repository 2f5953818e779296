// The requantisation kernel for AVX2 (layer3/requantize.h has its contract): the
// products by lanes of lanes.h; the table indices are clamped as 32-bit integers.
#include <cstdint>

#include "engine/layer3/pow43.h"
#include "engine/hot_path.h"
#include "engine/x86/dsp_x86.h"
#include "engine/x86/lanes.h"

using namespace lanes;

namespace {

// +-k^(4/3) for k = -8207..8207: a product with -|q|^(4/3) is the negated
// product, so the sign comes with the table read.
struct SignedPow43 {
    double v[2 * kPow43Size - 1];
};

constexpr SignedPow43 buildSignedPow43()
{
    SignedPow43 t{};
    for (int32_t k = 0; k < kPow43Size; ++k) {
        t.v[kPow43Size - 1 + k] = kPow43[k];
        t.v[kPow43Size - 1 - k] = -kPow43[k];
    }
    // -0.0 at k = 0 would give -0.0 products where the plain form gives +0.0.
    t.v[kPow43Size - 1] = 0.0;
    return t;
}

constexpr SignedPow43 kSignedPow43 = buildSignedPow43();

}  // namespace

// Four lines per step: q clamped to the table's range (as the magnitude clamp,
// keeping the sign), then four scalar table reads, which beat a gather on many
// processors, and the products in 128-bit halves.
ZELK_HOT_PATH ZELK_TARGET_AVX2 void L3_requantRun_avx2(const int32_t* q, int32_t n, double A, double* out)
{
    const double* table = kSignedPow43.v + (kPow43Size - 1);
    const F64x2 factor = {A, A};
    const __m128i top = _mm_set1_epi32(kPow43Size - 1);
    const __m128i bottom = _mm_set1_epi32(-(kPow43Size - 1));
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
        const __m128i index = _mm_min_epi32(_mm_max_epi32(v, bottom), top);
#if defined(__x86_64__)
        // Two indices per 64-bit move: a 32-bit extract costs as much as a 64-bit one.
        const int64_t low = _mm_cvtsi128_si64(index);
        const int64_t high = _mm_extract_epi64(index, 1);
        const F64x2 lo = loadPair(table + static_cast<int32_t>(low), table + (low >> 32));
        const F64x2 hi = loadPair(table + static_cast<int32_t>(high), table + (high >> 32));
#else
        alignas(16) int32_t at[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
        const F64x2 lo = loadPair(table + at[0], table + at[1]);
        const F64x2 hi = loadPair(table + at[2], table + at[3]);
#endif
        store2(out + i, lo * factor);
        store2(out + i + 2, hi * factor);
    }
    for (; i < n; ++i) {
        int32_t v = q[i];
        v = v < -(kPow43Size - 1) ? -(kPow43Size - 1) : v;
        v = v > kPow43Size - 1 ? kPow43Size - 1 : v;
        out[i] = table[v] * A;
    }
}
