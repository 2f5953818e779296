#include "engine/layer3/requantize.h"

#include <cmath>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "engine/layer3/tables.h"
#include "engine/synth_kernels.h"

namespace {

constexpr int32_t kPow43Size = 8208;
// Scale factors of up to 5 bits plus pretab 3, doubled by scalefac_scale.
constexpr int32_t kScaleSteps = 2 * (31 + 3) + 1;

// Generated data, so every build and platform requantises with the same doubles.
constexpr double kPow43[kPow43Size] = {
#include "engine/layer3/pow43_table.inc"
};

// The powers of two requantisation multiplies by, each made by the very pow call
// a per-band evaluation would make, so a lookup gives the same double.
struct GainTables {
    double global[256];         // 2^((global_gain - 210) / 4)
    double subblock[8];         // 2^(-2 subblock_gain)
    double scale[kScaleSteps];  // 2^(-m / 2), m = (1 + scalefac_scale) (scalefac + preflag pretab)
};

GainTables buildGainTables()
{
    // Exponents through a volatile, so the compiler cannot evaluate a call while
    // building (possibly rounded differently from the run-time library).
    GainTables t{};
    volatile double e = 0.0;
    for (int32_t g = 0; g < 256; ++g) {
        e = (g - 210) * 0.25;
        t.global[g] = std::pow(2.0, e);
    }
    for (int32_t w = 0; w < 8; ++w) {
        e = -2 * w;
        t.subblock[w] = std::pow(2.0, e);
    }
    for (int32_t m = 0; m < kScaleSteps; ++m) {
        e = -0.5 * m;
        t.scale[m] = std::pow(2.0, e);
    }
    return t;
}

// Set during static initialisation, read-only after.
const GainTables kGains = buildGainTables();

// 2^(-0.5 (1 + sfs) factor): -0.5 (1 + sfs) is -0.5 or -1 exactly, so the
// argument is -m / 2 exactly for m = (1 + sfs) factor. Values outside the table
// (never written by a valid stream) take the pow call itself.
inline double scaleGain(int32_t sfs, int32_t factor)
{
    const int64_t m = (1 + static_cast<int64_t>(sfs)) * factor;
    if (m >= 0 && m < kScaleSteps) return kGains.scale[m];
    return std::pow(2.0, -0.5 * (1 + sfs) * factor);
}

}  // namespace

const double* const POW43_TABLE = kPow43;

void L3_requantRun_c(const int32_t* q, int32_t n, double A, double* out)
{
    for (int32_t i = 0; i < n; ++i) {
        // Huffman values stop at 8206; the clamp keeps a stray value inside the table.
        int64_t magnitude = q[i] < 0 ? -static_cast<int64_t>(q[i]) : q[i];
        if (magnitude >= kPow43Size) magnitude = kPow43Size - 1;
        const double value = POW43_TABLE[magnitude] * A;
        out[i] = q[i] < 0 ? -value : value;
    }
}

#ifdef ZELK_SYNTH_X86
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
__attribute__((target("avx2"))) void L3_requantRun_avx2(const int32_t* q, int32_t n, double A, double* out)
{
    const double* table = kSignedPow43.v + (kPow43Size - 1);
    const __m128d factor = _mm_set1_pd(A);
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
        const __m128d lo = _mm_loadh_pd(_mm_load_sd(table + static_cast<int32_t>(low)), table + (low >> 32));
        const __m128d hi = _mm_loadh_pd(_mm_load_sd(table + static_cast<int32_t>(high)), table + (high >> 32));
#else
        alignas(16) int32_t at[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
        const __m128d lo = _mm_loadh_pd(_mm_load_sd(table + at[0]), table + at[1]);
        const __m128d hi = _mm_loadh_pd(_mm_load_sd(table + at[2]), table + at[3]);
#endif
        _mm_storeu_pd(out + i, _mm_mul_pd(lo, factor));
        _mm_storeu_pd(out + i + 2, _mm_mul_pd(hi, factor));
    }
    for (; i < n; ++i) {
        int32_t v = q[i];
        v = v < -(kPow43Size - 1) ? -(kPow43Size - 1) : v;
        v = v > kPow43Size - 1 ? kPow43Size - 1 : v;
        out[i] = table[v] * A;
    }
}
#endif

namespace {

RequantRunFn pickRequantRun()
{
#ifdef ZELK_SYNTH_X86
    if (Synth_windowSupported("avx2")) return L3_requantRun_avx2;
#endif
    return L3_requantRun_c;
}

}  // namespace

// Set during static initialisation, before any thread can create an instance.
const RequantRunFn L3_requantRun = pickRequantRun();

int32_t L3_requantize(int32_t channel, const int32_t quantised[576], double out[576],
                      const ScaleFactors scalefactors[2], const GranuleInfo* granule,
                      const FrameHeader* header, int32_t lines)
{
    const ScaleFactors* sf = &scalefactors[channel];
    const int32_t row = L3_sfbRow(header->ID, header->sampling_frequency);
    const int32_t* sfbLong = L3_sfbLong(row);
    const int32_t* sfbShort = L3_sfbShort(row);
    const bool switched = granule->window_switching_flag && granule->block_type == 2;
    const bool mixed = switched && granule->mixed_block_flag;
    // Line 36, where a mixed block changes from long to short bands.
    const int32_t mixedSwitch = sfbLong[header->ID == 1 ? 8 : 6];
    const int32_t sfs = granule->scalefac_scale;
    const double G = granule->global_gain >= 0 && granule->global_gain < 256
                         ? kGains.global[granule->global_gain]
                         : std::pow(2.0, (granule->global_gain - 210) * 0.25);

    // Lines past the last nonzero value come out +0.0 whatever their band's
    // factor (0 x finite A), so their factors are never formed.
    int32_t limit = lines < 0 ? 0 : lines > 576 ? 576 : lines;
    while (limit > 0 && quantised[limit - 1] == 0) --limit;

    // One run of lines sharing the factor A, with exactly the powers and product
    // order of a per-line evaluation.
    auto run = [&](int32_t from, int32_t to, double A) {
        if (to > limit) to = limit;
        if (to > from) L3_requantRun(quantised + from, to - from, A, out + from);
    };

    // Long bands up to line 36 in a mixed block, else through the granule.
    const int32_t longEnd = !switched ? 576 : mixed ? mixedSwitch : 0;
    for (int32_t b = 0; sfbLong[b] < longEnd && sfbLong[b] < limit; ++b) {
        const double A = G * scaleGain(sfs, sf->l[b] + granule->preflag * kPretab[b]);
        run(sfbLong[b], sfbLong[b + 1] < longEnd ? sfbLong[b + 1] : longEnd, A);
    }
    if (switched) {
        // Short bands from 0, or from 3 after a mixed block's long part; each band
        // holds its three windows one after another.
        for (int32_t b = mixed ? 3 : 0; b < 13 && 3 * sfbShort[b] < limit; ++b) {
            const int32_t width = sfbShort[b + 1] - sfbShort[b];
            for (int32_t w = 0; w < 3; ++w) {
                const int32_t from = 3 * sfbShort[b] + w * width;
                if (from >= limit) break;
                const int32_t gain = granule->subblock_gain[w];
                const double subblock =
                    gain >= 0 && gain < 8 ? kGains.subblock[gain] : std::pow(2.0, -2 * gain);
                const double A = G * subblock * scaleGain(sfs, sf->s[w][b]);
                run(from, from + width, A);
            }
        }
    }
    for (int32_t i = limit; i < 576; ++i) out[i] = 0.0;
    return limit;
}
