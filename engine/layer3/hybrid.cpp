#include "engine/layer3/hybrid.h"

#include <cmath>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "engine/instance.h"
#include "engine/layer3/tables.h"
#include "engine/synth_kernels.h"

namespace {

bool isShortOrMixed(const GranuleInfo* granule) {
    return granule->window_switching_flag != 0 && granule->block_type == 2;
}

// cos(d degrees)
constexpr double kCos10 = 0.984807753012208;
constexpr double kCos15 = 0.9659258262890683;
constexpr double kCos20 = 0.9396926207859084;
constexpr double kCos30 = 0.8660254037844387;
constexpr double kCos40 = 0.766044443118978;
constexpr double kCos45 = 0.7071067811865476;
constexpr double kCos50 = 0.6427876096865394;
constexpr double kCos70 = 0.3420201433256688;
constexpr double kCos75 = 0.25881904510252074;
constexpr double kCos80 = 0.17364817766693041;

#if defined(__GNUC__)
#define ZELK_HYBRID_INLINE [[gnu::always_inline]] inline
#else
#define ZELK_HYBRID_INLINE inline
#endif

// z[j] = sum_p w[p] cos(10 deg (2j + 1) p), j, p = 0..8. Outputs j and 8 - j
// share the products; they differ in the sign of the odd-p terms.
template <typename T>
ZELK_HYBRID_INLINE void dct3_9(const T w[9], T z[9]) {
    const T even1 = w[0] + kCos20 * w[2] + kCos40 * w[4] + 0.5 * w[6] + kCos80 * w[8];
    const T even3 = w[0] + 0.5 * w[2] - 0.5 * w[4] - w[6] - 0.5 * w[8];
    const T even5 = w[0] - kCos80 * w[2] - kCos20 * w[4] + 0.5 * w[6] + kCos40 * w[8];
    const T even7 = w[0] - kCos40 * w[2] + kCos80 * w[4] + 0.5 * w[6] - kCos20 * w[8];
    const T odd1 = kCos10 * w[1] + kCos30 * w[3] + kCos50 * w[5] + kCos70 * w[7];
    const T odd3 = kCos30 * (w[1] - w[5] - w[7]);
    const T odd5 = kCos50 * w[1] - kCos30 * w[3] - kCos70 * w[5] + kCos10 * w[7];
    const T odd7 = kCos70 * w[1] - kCos30 * w[3] + kCos10 * w[5] - kCos50 * w[7];
    z[0] = even1 + odd1;
    z[8] = even1 - odd1;
    z[1] = even3 + odd3;
    z[7] = even3 - odd3;
    z[2] = even5 + odd5;
    z[6] = even5 - odd5;
    z[3] = even7 + odd7;
    z[5] = even7 - odd7;
    z[4] = w[0] - w[2] + w[4] - w[6] + w[8];
}

// The 18-point DCT-IV c(j) = sum_k in[k] cos(pi/72 (2j + 1)(2k + 1)), evaluated
// as a DCT-III of the pairwise sums in[k] + in[k - 1], divided by
// 2 cos(pi/72 (2j + 1)); that DCT-III splits into two 9-point DCT-IIIs.
template <typename T>
ZELK_HYBRID_INLINE void dct4_18(const T in[18], T c[18]) {
    // u[m] = in[m] + in[m - 1]; even m feed one 9-point transform, and the odd
    // ones, once more summed in pairs, the other.
    const T even[9] = {in[0],           in[2] + in[1],   in[4] + in[3],
                            in[6] + in[5],   in[8] + in[7],   in[10] + in[9],
                            in[12] + in[11], in[14] + in[13], in[16] + in[15]};
    const T u1 = in[1] + in[0];
    const T u3 = in[3] + in[2];
    const T u5 = in[5] + in[4];
    const T u7 = in[7] + in[6];
    const T u9 = in[9] + in[8];
    const T u11 = in[11] + in[10];
    const T u13 = in[13] + in[12];
    const T u15 = in[15] + in[14];
    const T u17 = in[17] + in[16];
    const T odd[9] = {u1,       u3 + u1,   u5 + u3,   u7 + u5,  u9 + u7,
                           u11 + u9, u13 + u11, u15 + u13, u17 + u15};

    T e[9];
    T o[9];
    dct3_9(even, e);
    dct3_9(odd, o);

    // 1 / (2 cos(pi/36 (2j + 1)))
    o[0] *= 0.5019099187716737;
    o[1] *= 0.5176380902050415;
    o[2] *= 0.5516889594812459;
    o[3] *= 0.610387294380728;
    o[4] *= 0.7071067811865475;
    o[5] *= 0.8717233978105489;
    o[6] *= 1.1831007915762493;
    o[7] *= 1.931851652578135;
    o[8] *= 5.73685662283493;

    // c(j) = (e[j] + o[j]) / (2 cos(pi/72 (2j + 1))), c(17 - j) likewise with e[j] - o[j].
    c[0] = (e[0] + o[0]) * 0.50047634258166;
    c[1] = (e[1] + o[1]) * 0.5043144802900764;
    c[2] = (e[2] + o[2]) * 0.5121397571572546;
    c[3] = (e[3] + o[3]) * 0.5242645625704053;
    c[4] = (e[4] + o[4]) * 0.541196100146197;
    c[5] = (e[5] + o[5]) * 0.5636909734331712;
    c[6] = (e[6] + o[6]) * 0.5928445237170803;
    c[7] = (e[7] + o[7]) * 0.6302362070051322;
    c[8] = (e[8] + o[8]) * 0.6781708524546285;
    c[9] = (e[8] - o[8]) * 0.7400936164611304;
    c[10] = (e[7] - o[7]) * 0.8213398158522908;
    c[11] = (e[6] - o[6]) * 0.9305794983517889;
    c[12] = (e[5] - o[5]) * 1.0828402851001002;
    c[13] = (e[4] - o[4]) * 1.3065629648763764;
    c[14] = (e[3] - o[3]) * 1.662754761711521;
    c[15] = (e[2] - o[2]) * 2.310113157672649;
    c[16] = (e[1] - o[1]) * 3.830648787770197;
    c[17] = (e[0] - o[0]) * 11.462792813026672;
}

// out[i] = sum_k in[k] cos(pi/72 (2i + 19)(2k + 1)): the DCT-IV c shifted by 9
// with its odd symmetry.
template <typename T>
ZELK_HYBRID_INLINE void imdct36(const T in[18], T out[36]) {
    T c[18];
    dct4_18(in, c);
    const T c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3], c4 = c[4], c5 = c[5];
    const T c6 = c[6], c7 = c[7], c8 = c[8], c9 = c[9], c10 = c[10], c11 = c[11];
    const T c12 = c[12], c13 = c[13], c14 = c[14], c15 = c[15], c16 = c[16], c17 = c[17];
    out[0] = c9;
    out[1] = c10;
    out[2] = c11;
    out[3] = c12;
    out[4] = c13;
    out[5] = c14;
    out[6] = c15;
    out[7] = c16;
    out[8] = c17;
    out[9] = -c17;
    out[10] = -c16;
    out[11] = -c15;
    out[12] = -c14;
    out[13] = -c13;
    out[14] = -c12;
    out[15] = -c11;
    out[16] = -c10;
    out[17] = -c9;
    out[18] = -c8;
    out[19] = -c7;
    out[20] = -c6;
    out[21] = -c5;
    out[22] = -c4;
    out[23] = -c3;
    out[24] = -c2;
    out[25] = -c1;
    out[26] = -c0;
    out[27] = -c0;
    out[28] = -c1;
    out[29] = -c2;
    out[30] = -c3;
    out[31] = -c4;
    out[32] = -c5;
    out[33] = -c6;
    out[34] = -c7;
    out[35] = -c8;
}


// The 6-point DCT-IV c(j) = sum_k in[k] cos(pi/24 (2j + 1)(2k + 1)), by the same
// route as the 18-point one: a 6-point DCT-III of the pairwise sums, then the
// divisors. The IMDCT-12 out[i] = sum_k in[k] cos(pi/24 (2i + 7)(2k + 1)) is c
// shifted by 3 with its odd symmetry.
template <typename T>
ZELK_HYBRID_INLINE void dct4_6(const T in[6], T c[6]) {
    const T u0 = in[0];
    const T u1 = in[1] + in[0];
    const T u2 = in[2] + in[1];
    const T u3 = in[3] + in[2];
    const T u4 = in[4] + in[3];
    const T u5 = in[5] + in[4];

    const T even1 = u0 + kCos30 * u2 + 0.5 * u4;
    const T even3 = u0 - u4;
    const T even5 = u0 - kCos30 * u2 + 0.5 * u4;
    const T odd1 = kCos15 * u1 + kCos45 * u3 + kCos75 * u5;
    const T odd3 = kCos45 * (u1 - u3 - u5);
    const T odd5 = kCos75 * u1 - kCos45 * u3 + kCos15 * u5;

    // 1 / (2 cos(pi/24 (2j + 1)))
    c[0] = (even1 + odd1) * 0.5043144802900764;
    c[1] = (even3 + odd3) * 0.541196100146197;
    c[2] = (even5 + odd5) * 0.6302362070051323;
    c[3] = (even5 - odd5) * 0.8213398158522908;
    c[4] = (even3 - odd3) * 1.3065629648763764;
    c[5] = (even1 - odd1) * 3.830648787770191;
}

// The window type of a subband: the mixed flag alone selects the normal window
// for subbands 0 and 1, whatever block_type says.
int32_t windowType(const GranuleInfo* granule, int32_t subband) {
    if (granule->window_switching_flag == 0) return 0;
    return (granule->mixed_block_flag != 0 && subband < 2) ? 0 : (granule->block_type & 3);
}

// Whether every line compares equal to 0.0 (either sign of zero): the bits past
// the sign bit are all clear. One OR over the lines instead of a branch per line,
// whose mispredictions cost more than the loads.
bool allZero(const double in[18]) {
    uint64_t bits = 0;
    for (int i = 0; i < 18; ++i) {
        uint64_t b;
        std::memcpy(&b, in + i, sizeof b);
        bits |= b;
    }
    return (bits << 1) == 0;
}

// Frequency inversion of one subband's output: its odd slots negated.
inline void invertOddSlots(double out[18]) {
    for (int i = 1; i < 18; i += 2) out[i] = -out[i];
}

// An all-zero subband transforms to zeros: the output is the overlap alone,
// inverted in the same pass. One loop of copies and clearing (as separate
// loops, or with the arrays marked restrict, they became a memmove call and a
// slow string store).
inline void silentSubband(double overlap[18], double out[18], bool invert = false) {
#if defined(__GNUC__)
    // Pairs of slots, the odd one's sign bit flipped when inverting: exactly
    // the negation.
    typedef uint64_t Bits2 __attribute__((vector_size(16)));
    const Bits2 oddSign = {0, invert ? UINT64_C(0x8000000000000000) : 0};
    const Bits2 zero = {0, 0};
    Bits2 any = zero;
    for (int i = 0; i < 18; i += 2) {
        Bits2 v;
        std::memcpy(&v, overlap + i, sizeof v);
        any |= v;
        v ^= oddSign;
        std::memcpy(out + i, &v, sizeof v);
    }
    // A subband silent for a while has an overlap of +0.0 already; stores,
    // not loads, limit this loop.
    if ((any[0] | any[1]) == 0) return;
    for (int i = 0; i < 18; i += 2) std::memcpy(overlap + i, &zero, sizeof zero);
#else
    for (int i = 0; i < 18; i += 2) {
        out[i] = overlap[i];
        out[i + 1] = invert ? -overlap[i + 1] : overlap[i + 1];
        overlap[i] = 0.0;
        overlap[i + 1] = 0.0;
    }
#endif
}

// One long-block subband: IMDCT-36, window, overlap-add.
inline void longBlock(const double in[18], double overlap[18], double out[18], const double window[36]) {
    double y[36];
    imdct36(in, y);
    for (int i = 0; i < 36; ++i) {
        y[i] *= window[i];
    }
    for (int i = 0; i < 18; ++i) {
        out[i] = y[i] + overlap[i];
        overlap[i] = y[18 + i];
    }
}

// One short-block subband: three IMDCT-12 windows overlapped at six-line steps.
inline void shortBlock(const double in[18], double overlap[18], double out[18], const double window[36]) {
    double y[36];
    double z[3][12];
    for (int w = 0; w < 3; ++w) {
        const double x[6] = {in[w], in[w + 3], in[w + 6], in[w + 9], in[w + 12], in[w + 15]};
        L3_imdct12(x, z[w]);
        for (int i = 0; i < 12; ++i) {
            z[w][i] *= window[i];
        }
    }
    for (int i = 0; i < 6; ++i) {
        y[i] = 0.0;
        y[6 + i] = z[0][i];
        y[12 + i] = z[0][6 + i] + z[1][i];
        y[18 + i] = z[1][6 + i] + z[2][i];
        y[24 + i] = z[2][6 + i];
        y[30 + i] = 0.0;
    }
    for (int i = 0; i < 18; ++i) {
        out[i] = y[i] + overlap[i];
        overlap[i] = y[18 + i];
    }
}

}  // namespace

void L3_initTables(DecoderInstance* instance) {
    static constexpr double kC[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    for (int i = 0; i < 8; ++i) {
        const double root = std::sqrt(1.0 + kC[i] * kC[i]);
        instance->antialias_cs[i] = 1.0 / root;
        instance->antialias_ca[i] = kC[i] / root;
    }

    const double a = 0.08726646259971639;  // pi / 36
    const double b = 0.2617993877991492;   // pi / 12
    double(*window)[36] = instance->imdct_window;
    for (int i = 0; i < 36; ++i) {
        window[0][i] = std::sin(a * (i + 0.5));
    }
    for (int i = 0; i < 18; ++i) {
        window[1][i] = std::sin(a * (i + 0.5));
    }
    for (int i = 18; i < 24; ++i) {
        window[1][i] = 1.0;
    }
    for (int i = 24; i < 30; ++i) {
        window[1][i] = std::sin(b * (i - 18 + 0.5));
    }
    for (int i = 30; i < 36; ++i) {
        window[1][i] = 0.0;
    }
    for (int i = 0; i < 12; ++i) {
        window[2][i] = std::sin(b * (i + 0.5));
    }
    for (int i = 12; i < 36; ++i) {
        window[2][i] = 0.0;
    }
    for (int i = 0; i < 6; ++i) {
        window[3][i] = 0.0;
    }
    for (int i = 6; i < 12; ++i) {
        window[3][i] = std::sin(b * (i - 6 + 0.5));
    }
    for (int i = 12; i < 18; ++i) {
        window[3][i] = 1.0;
    }
    for (int i = 18; i < 36; ++i) {
        window[3][i] = std::sin(a * (i + 0.5));
    }
}

void L3_reorder(const FrameHeader* header, const GranuleInfo* granule, const double in[576],
                double out[576]) {
    if (!isShortOrMixed(granule)) {
        for (int i = 0; i < 576; ++i) {
            out[i] = in[i];
        }
        return;
    }
    for (int i = 0; i < 576; ++i) {
        out[i] = 0.0;
    }
    const int32_t* sfbShort = L3_sfbShort(L3_sfbRow(header->ID, header->sampling_frequency));
    int firstBand = 0;
    if (granule->mixed_block_flag != 0) {
        // The two long subbands of a mixed block stay in place.
        for (int i = 0; i < 36; ++i) {
            out[i] = in[i];
        }
        firstBand = 3;
    }
    for (int band = firstBand; band < 13; ++band) {
        const int start = sfbShort[band];
        const int width = sfbShort[band + 1] - start;
        const double* src = in + 3 * start;
        double* dst = out + 3 * start;
        for (int window = 0; window < 3; ++window) {
            for (int f = 0; f < width; ++f) {
                dst[3 * f + window] = src[window * width + f];
            }
        }
    }
}

int32_t L3_antialias(const DecoderInstance* tables, const GranuleInfo* granule, const double in[576],
                     double out[576], int32_t lines) {
    if (in != out) {
        for (int i = 0; i < 576; ++i) {
            out[i] = in[i];
        }
    }
    int last = (lines < 0 ? 0 : lines > 576 ? 576 : lines) - 1;
    while (last >= 0 && in[last] == 0.0) --last;
    const int32_t used = (last + 18) / 18;
    // Short blocks get no butterflies; a mixed block only between its two long
    // subbands (the border at line 18), as ISO/IEC 11172-3 reduces aliasing of
    // long-block subbands only.
    int end = 576;
    if (isShortOrMixed(granule)) {
        if (granule->mixed_block_flag == 0) {
            return used;
        }
        end = 19;
    }
    // Butterflies between zero lines give zeros: stop at the last border with a
    // nonzero line among its 16.
    int32_t borders = 0;
    for (int border = 18; border < end && border - 8 <= last; border += 18) ++borders;
    L3_butterflies(tables->antialias_cs, tables->antialias_ca, out, borders);
    // The last border also writes the eight lines below it.
    return borders + 1 > used ? borders + 1 : used;
}

void L3_butterflies_c(const double cs[8], const double ca[8], double x[576], int32_t borders) {
    for (int32_t border = 18; border <= 18 * borders; border += 18) {
        for (int i = 0; i < 8; ++i) {
            const double up = x[border - 1 - i];
            const double down = x[border + i];
            x[border - 1 - i] = up * cs[i] - down * ca[i];
            x[border + i] = down * cs[i] + up * ca[i];
        }
    }
}

void L3_hybrid(const GranuleInfo* granule, DecoderInstance* tables, const double in[18],
               double out[18], int32_t subband, int32_t channel) {
    const int32_t type = windowType(granule, subband);
    double* overlap = tables->overlap[channel][subband];
    if (allZero(in)) {
        silentSubband(overlap, out);
        return;
    }

    if (type != 2) {
        longBlock(in, overlap, out, tables->imdct_window[type]);
        return;
    }
    shortBlock(in, overlap, out, tables->imdct_window[2]);
}

void L3_imdct36(const double in[18], double out[36]) { imdct36(in, out); }

void L3_imdct12(const double in[6], double out[12]) {
    double c[6];
    dct4_6(in, c);
    out[0] = c[3];
    out[1] = c[4];
    out[2] = c[5];
    out[3] = -c[5];
    out[4] = -c[4];
    out[5] = -c[3];
    out[6] = -c[2];
    out[7] = -c[1];
    out[8] = -c[0];
    out[9] = -c[0];
    out[10] = -c[1];
    out[11] = -c[2];
}

void L3_frequencyInversion(double hybridOut[576]) {
    // The nine odd slots written out: a loop over them cost more than the
    // negations.
    for (int sb = 1; sb < 32; sb += 2) {
        double* x = hybridOut + 18 * sb;
        x[1] = -x[1];
        x[3] = -x[3];
        x[5] = -x[5];
        x[7] = -x[7];
        x[9] = -x[9];
        x[11] = -x[11];
        x[13] = -x[13];
        x[15] = -x[15];
        x[17] = -x[17];
    }
}

void L3_hybridLong4_c(const double* const in[4], double* const overlap[4], double* const out[4],
                      const double window[36], int32_t count, uint32_t invert) {
    for (int32_t l = 0; l < count; ++l) {
        longBlock(in[l], overlap[l], out[l], window);
        if ((invert >> l) & 1u) invertOddSlots(out[l]);
    }
}

void L3_hybridShort4_c(const double* const in[4], double* const overlap[4], double* const out[4],
                       const double window[36], int32_t count, uint32_t invert) {
    for (int32_t l = 0; l < count; ++l) {
        shortBlock(in[l], overlap[l], out[l], window);
        if ((invert >> l) & 1u) invertOddSlots(out[l]);
    }
}

#ifdef ZELK_SYNTH_X86

namespace {

__attribute__((target("avx2"))) inline __m256d reversed(__m256d v) { return _mm256_permute4x64_pd(v, 0x1B); }

}  // namespace

// One border per step, its eight lines on each side in two registers: the upper
// lines in memory order (i = 7..0) meet the lower ones reversed, and the other
// way round; the factor tables are reversed to match.
__attribute__((target("avx2"))) void L3_butterflies_avx2(const double cs[8], const double ca[8], double x[576],
                                                          int32_t borders) {
    const __m256d cs0 = _mm256_loadu_pd(cs);
    const __m256d cs1 = _mm256_loadu_pd(cs + 4);
    const __m256d ca0 = _mm256_loadu_pd(ca);
    const __m256d ca1 = _mm256_loadu_pd(ca + 4);
    const __m256d csRev0 = reversed(cs1);  // cs[7..4]
    const __m256d csRev1 = reversed(cs0);  // cs[3..0]
    const __m256d caRev0 = reversed(ca1);
    const __m256d caRev1 = reversed(ca0);
    for (int32_t border = 18; border <= 18 * borders; border += 18) {
        double* b = x + border;
        const __m256d up0 = _mm256_loadu_pd(b - 8);  // lines i = 7..4 above the border
        const __m256d up1 = _mm256_loadu_pd(b - 4);  // i = 3..0
        const __m256d down0 = _mm256_loadu_pd(b);    // i = 0..3 below
        const __m256d down1 = _mm256_loadu_pd(b + 4);
        _mm256_storeu_pd(b - 8, _mm256_sub_pd(_mm256_mul_pd(up0, csRev0), _mm256_mul_pd(reversed(down1), caRev0)));
        _mm256_storeu_pd(b - 4, _mm256_sub_pd(_mm256_mul_pd(up1, csRev1), _mm256_mul_pd(reversed(down0), caRev1)));
        _mm256_storeu_pd(b, _mm256_add_pd(_mm256_mul_pd(down0, cs0), _mm256_mul_pd(reversed(up1), ca0)));
        _mm256_storeu_pd(b + 4, _mm256_add_pd(_mm256_mul_pd(down1, cs1), _mm256_mul_pd(reversed(up0), ca1)));
    }
}

namespace {

typedef double Lanes2 __attribute__((vector_size(16)));

// Long-block IMDCT-36, window and overlap-add of `count` subbands side by side
// in the lanes of T; lanes past count repeat subband 0 and are not stored. All
// loads come before the first store.
template <typename T, int L>
ZELK_HYBRID_INLINE void longBlockLanes(const double* const in[], double* const overlap[],
                                       double* const out[], const double window[36], int32_t count) {
    T x[18];
    T ov[18];
    for (int i = 0; i < 18; ++i) {
        for (int l = 0; l < L; ++l) {
            const int src = l < count ? l : 0;
            x[i][l] = in[src][i];
            ov[i][l] = overlap[src][i];
        }
    }
    T y[36];
    imdct36(x, y);
    for (int i = 0; i < 36; ++i) {
        y[i] *= window[i];
    }
    for (int i = 0; i < 18; ++i) {
        const T o = y[i] + ov[i];
        for (int l = 0; l < L && l < count; ++l) {
            out[l][i] = o[l];
            overlap[l][i] = y[18 + i][l];
        }
    }
}

}  // namespace

__attribute__((target("sse2"))) void L3_hybridLong4_sse2(const double* const in[4], double* const overlap[4],
                                                         double* const out[4], const double window[36],
                                                         int32_t count, uint32_t invert) {
    longBlockLanes<Lanes2, 2>(in, overlap, out, window, count < 2 ? count : 2);
    if (count > 2) longBlockLanes<Lanes2, 2>(in + 2, overlap + 2, out + 2, window, count - 2);
    for (int32_t l = 0; l < count; ++l) {
        if ((invert >> l) & 1u) invertOddSlots(out[l]);
    }
}

namespace {

// 4 x 4 transpose: t[j][l] = r[l][j]. Lanes cross by 128-bit inserts and
// extracts, not vperm2f128, which costs eight micro-ops on some AMD cores.
ZELK_HYBRID_INLINE __attribute__((target("avx2"))) void transpose4(const __m256d r[4], __m256d t[4]) {
    const __m256d a = _mm256_unpacklo_pd(r[0], r[1]);
    const __m256d b = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d c = _mm256_unpacklo_pd(r[2], r[3]);
    const __m256d d = _mm256_unpackhi_pd(r[2], r[3]);
    t[0] = _mm256_insertf128_pd(a, _mm256_castpd256_pd128(c), 1);
    t[1] = _mm256_insertf128_pd(b, _mm256_castpd256_pd128(d), 1);
    t[2] = _mm256_insertf128_pd(c, _mm256_extractf128_pd(a, 1), 0);
    t[3] = _mm256_insertf128_pd(d, _mm256_extractf128_pd(b, 1), 0);
}

// Four subbands' rows in lane form. Lanes past count repeat subband 0 (its
// lines, overlap and output, and whether it is inverted), so every lane is
// computed and stored without a branch: a repeated row gets the same values
// twice. flip[l] holds the sign bits of row l's odd slots when it is inverted.
struct Rows4 {
    const double* in[4];
    double* overlap[4];
    double* out[4];
    __m256d flip[4];
};

ZELK_HYBRID_INLINE __attribute__((target("avx2"))) Rows4 rows4(const double* const in[4], double* const overlap[4],
                                                               double* const out[4], int32_t count,
                                                               uint32_t invert) {
    const int l1 = count > 1 ? 1 : 0;
    const int l2 = count > 2 ? 2 : 0;
    const int l3 = count > 3 ? 3 : 0;
    const int lane[4] = {0, l1, l2, l3};
    const __m256d oddSigns = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
    Rows4 r;
    for (int l = 0; l < 4; ++l) {
        r.in[l] = in[lane[l]];
        r.overlap[l] = overlap[lane[l]];
        r.out[l] = out[lane[l]];
        r.flip[l] = ((invert >> lane[l]) & 1u) != 0 ? oddSigns : _mm256_setzero_pd();
    }
    return r;
}

// The 18 lines of the four rows as lane vectors: x[i][l] = row l's line i.
ZELK_HYBRID_INLINE __attribute__((target("avx2"))) __m256d pairOf(const double* low, const double* high) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(low)), _mm_loadu_pd(high), 1);
}

// The 18 lines of the four rows as lane vectors: x[i][l] = row l's line i. Rows
// 0 and 2 (1 and 3) meet in one register as they are loaded, so one unpack
// per line finishes the transpose.
ZELK_HYBRID_INLINE __attribute__((target("avx2"))) void loadLanes(const Rows4& rows, __m256d x[18]) {
    for (int i = 0; i < 18; i += 2) {
        const __m256d r02 = pairOf(rows.in[0] + i, rows.in[2] + i);
        const __m256d r13 = pairOf(rows.in[1] + i, rows.in[3] + i);
        x[i] = _mm256_unpacklo_pd(r02, r13);
        x[i + 1] = _mm256_unpackhi_pd(r02, r13);
    }
}

// Slots S..S+3 of the four rows from lane vectors: out = y + overlap (inverted
// where flipped), overlap = next. All four rows are read before any is written.
template <int S>
ZELK_HYBRID_INLINE __attribute__((target("avx2"))) void storeRows4(const __m256d y[4], const __m256d next[4],
                                                                   const Rows4& rows) {
    __m256d a[4];
    __m256d b[4];
    transpose4(y, a);
    transpose4(next, b);
    __m256d o[4];
    for (int l = 0; l < 4; ++l) {
        o[l] = _mm256_xor_pd(_mm256_add_pd(a[l], _mm256_loadu_pd(rows.overlap[l] + S)), rows.flip[l]);
    }
    for (int l = 0; l < 4; ++l) _mm256_storeu_pd(rows.out[l] + S, o[l]);
    for (int l = 0; l < 4; ++l) _mm256_storeu_pd(rows.overlap[l] + S, b[l]);
}

// Slots 16 and 17, as storeRows4 with two-line rows.
ZELK_HYBRID_INLINE __attribute__((target("avx2"))) void storeRows2(__m256d y16, __m256d y17, __m256d next16,
                                                                   __m256d next17, const Rows4& rows) {
    const __m256d a02 = _mm256_unpacklo_pd(y16, y17);  // rows 0 and 2
    const __m256d a13 = _mm256_unpackhi_pd(y16, y17);
    const __m256d b02 = _mm256_unpacklo_pd(next16, next17);
    const __m256d b13 = _mm256_unpackhi_pd(next16, next17);
    const __m128d a[4] = {_mm256_castpd256_pd128(a02), _mm256_castpd256_pd128(a13), _mm256_extractf128_pd(a02, 1),
                          _mm256_extractf128_pd(a13, 1)};
    const __m128d b[4] = {_mm256_castpd256_pd128(b02), _mm256_castpd256_pd128(b13), _mm256_extractf128_pd(b02, 1),
                          _mm256_extractf128_pd(b13, 1)};
    __m128d o[4];
    for (int l = 0; l < 4; ++l) {
        o[l] = _mm_xor_pd(_mm_add_pd(a[l], _mm_loadu_pd(rows.overlap[l] + 16)), _mm256_castpd256_pd128(rows.flip[l]));
    }
    for (int l = 0; l < 4; ++l) _mm_storeu_pd(rows.out[l] + 16, o[l]);
    for (int l = 0; l < 4; ++l) _mm_storeu_pd(rows.overlap[l] + 16, b[l]);
}

ZELK_HYBRID_INLINE __attribute__((target("avx2"))) __m256d negated(__m256d v) {
    return _mm256_xor_pd(v, _mm256_set1_pd(-0.0));
}

// Slot s of the windowed IMDCT-36 output: line s, or line 18 + s (the new
// overlap) when Second. Line i is c[9 + i] (i < 9), -c[26 - i] (9..26) or
// -c[i - 27] (27..35); -(c w) is exactly (-c) w.
template <int S, bool Second>
ZELK_HYBRID_INLINE __attribute__((target("avx2"))) __m256d windowed(const __m256d c[18], const double window[36]) {
    constexpr int i = Second ? 18 + S : S;
    const __m256d w = _mm256_broadcast_sd(window + i);
    if constexpr (i < 9) return _mm256_mul_pd(c[9 + i], w);
    return _mm256_mul_pd(negated(i < 27 ? c[26 - i] : c[i - 27]), w);
}

template <int S>
ZELK_HYBRID_INLINE __attribute__((target("avx2"))) void storeLong4(const __m256d c[18], const double window[36],
                                                                   const Rows4& rows) {
    const __m256d y[4] = {windowed<S, false>(c, window), windowed<S + 1, false>(c, window),
                          windowed<S + 2, false>(c, window), windowed<S + 3, false>(c, window)};
    const __m256d next[4] = {windowed<S, true>(c, window), windowed<S + 1, true>(c, window),
                             windowed<S + 2, true>(c, window), windowed<S + 3, true>(c, window)};
    storeRows4<S>(y, next, rows);
}

// Line i of a windowed IMDCT-12 of DCT-IV c: c[3 + i] (i < 3), -c[8 - i] (3..8)
// or -c[i - 9] (9..11), times the window.
template <int I>
ZELK_HYBRID_INLINE __attribute__((target("avx2"))) __m256d windowed12(const __m256d c[6], const double window[36]) {
    const __m256d w = _mm256_broadcast_sd(window + I);
    if constexpr (I < 3) return _mm256_mul_pd(c[3 + I], w);
    return _mm256_mul_pd(negated(I < 9 ? c[8 - I] : c[I - 9]), w);
}

template <int W>
ZELK_HYBRID_INLINE __attribute__((target("avx2"))) void shortWindow(const __m256d x[18], const double window[36],
                                                                    __m256d z[12]) {
    const __m256d in[6] = {x[W], x[W + 3], x[W + 6], x[W + 9], x[W + 12], x[W + 15]};
    __m256d c[6];
    dct4_6(in, c);
    z[0] = windowed12<0>(c, window);
    z[1] = windowed12<1>(c, window);
    z[2] = windowed12<2>(c, window);
    z[3] = windowed12<3>(c, window);
    z[4] = windowed12<4>(c, window);
    z[5] = windowed12<5>(c, window);
    z[6] = windowed12<6>(c, window);
    z[7] = windowed12<7>(c, window);
    z[8] = windowed12<8>(c, window);
    z[9] = windowed12<9>(c, window);
    z[10] = windowed12<10>(c, window);
    z[11] = windowed12<11>(c, window);
}

}  // namespace

// The rows go into lane form by 4 x 4 transposes and come back the same way;
// the IMDCT's outputs are windowed as they are formed from the DCT-IV c,
// without the 36-line intermediate.
__attribute__((target("avx2"))) void L3_hybridLong4_avx2(const double* const in[4], double* const overlap[4],
                                                         double* const out[4], const double window[36],
                                                         int32_t count, uint32_t invert) {
    const Rows4 rows = rows4(in, overlap, out, count, invert);
    __m256d x[18];
    loadLanes(rows, x);
    __m256d c[18];
    dct4_18(x, c);
    storeLong4<0>(c, window, rows);
    storeLong4<4>(c, window, rows);
    storeLong4<8>(c, window, rows);
    storeLong4<12>(c, window, rows);
    storeRows2(windowed<16, false>(c, window), windowed<17, false>(c, window), windowed<16, true>(c, window),
               windowed<17, true>(c, window), rows);
}

// The three IMDCT-12s of four subbands in lanes; the six-line steps of their
// overlap as in shortBlock, including its 0.0 + overlap of the first six slots.
__attribute__((target("avx2"))) void L3_hybridShort4_avx2(const double* const in[4], double* const overlap[4],
                                                          double* const out[4], const double window[36],
                                                          int32_t count, uint32_t invert) {
    const Rows4 rows = rows4(in, overlap, out, count, invert);
    __m256d x[18];
    loadLanes(rows, x);
    __m256d z0[12];
    __m256d z1[12];
    __m256d z2[12];
    shortWindow<0>(x, window, z0);
    shortWindow<1>(x, window, z1);
    shortWindow<2>(x, window, z2);
    const __m256d zero = _mm256_setzero_pd();
    __m256d y[18];
    __m256d next[18];
    for (int i = 0; i < 6; ++i) {
        y[i] = zero;
        y[6 + i] = z0[i];
        y[12 + i] = _mm256_add_pd(z0[6 + i], z1[i]);
        next[i] = _mm256_add_pd(z1[6 + i], z2[i]);
        next[6 + i] = z2[6 + i];
        next[12 + i] = zero;
    }
    storeRows4<0>(y, next, rows);
    storeRows4<4>(y + 4, next + 4, rows);
    storeRows4<8>(y + 8, next + 8, rows);
    storeRows4<12>(y + 12, next + 12, rows);
    storeRows2(y[16], y[17], next[16], next[17], rows);
}

#endif

namespace {

HybridLong4Fn pickLong4() {
#ifdef ZELK_SYNTH_X86
    if (Synth_windowSupported("avx2")) return L3_hybridLong4_avx2;
    if (Synth_windowSupported("sse2")) return L3_hybridLong4_sse2;
#endif
    return L3_hybridLong4_c;
}

HybridShort4Fn pickShort4() {
#ifdef ZELK_SYNTH_X86
    if (Synth_windowSupported("avx2")) return L3_hybridShort4_avx2;
#endif
    return L3_hybridShort4_c;
}

ButterfliesFn pickButterflies() {
#ifdef ZELK_SYNTH_X86
    if (Synth_windowSupported("avx2")) return L3_butterflies_avx2;
#endif
    return L3_butterflies_c;
}

// Up to four subbands of one kind waiting for a lane kernel.
struct LaneQueue {
    const double* in[4];
    double* overlap[4];
    double* out[4];
    int32_t count = 0;
    uint32_t invert = 0;
    const double* window = nullptr;

    void flush(HybridLong4Fn kernel) {
        if (count > 0) kernel(in, overlap, out, window, count, invert);
        count = 0;
        invert = 0;
    }
    // Returns true when the queue is full.
    bool add(const double* x, double* ov, double* y, bool flip) {
        in[count] = x;
        overlap[count] = ov;
        out[count] = y;
        invert |= static_cast<uint32_t>(flip) << count;
        return ++count == 4;
    }
};

}  // namespace

// Set during static initialisation, before any thread can create an instance.
const HybridLong4Fn L3_hybridLong4 = pickLong4();
const HybridShort4Fn L3_hybridShort4 = pickShort4();
const ButterfliesFn L3_butterflies = pickButterflies();

void L3_hybridGranule(const GranuleInfo* granule, DecoderInstance* tables, const double in[576],
                      double out[576], int32_t channel, int32_t subbands, bool invertOdd) {
    // Subbands with data go through the lane kernels four at a time, long
    // blocks grouped by window type; silent subbands one by one. Each subband
    // has its own overlap, so the order of subbands does not matter.
    LaneQueue longs;
    LaneQueue shorts;
    shorts.window = tables->imdct_window[2];
    int32_t longType = -1;
    if (subbands > 32) subbands = 32;
    int32_t sb = 0;
    for (; sb < subbands; ++sb) {
        const double* x = in + 18 * sb;
        double* overlap = tables->overlap[channel][sb];
        double* y = out + 18 * sb;
        const bool flip = invertOdd && (sb & 1) != 0;
        if (allZero(x)) {
            silentSubband(overlap, y, flip);
            continue;
        }
        const int32_t type = windowType(granule, sb);
        if (type == 2) {
            if (shorts.add(x, overlap, y, flip)) shorts.flush(L3_hybridShort4);
            continue;
        }
        if (longs.count > 0 && type != longType) longs.flush(L3_hybridLong4);
        longType = type;
        longs.window = tables->imdct_window[type];
        if (longs.add(x, overlap, y, flip)) longs.flush(L3_hybridLong4);
    }
    longs.flush(L3_hybridLong4);
    shorts.flush(L3_hybridShort4);
    for (; sb < 32; ++sb) {
        silentSubband(tables->overlap[channel][sb], out + 18 * sb, invertOdd && (sb & 1) != 0);
    }
}
