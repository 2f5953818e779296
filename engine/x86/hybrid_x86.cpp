// The hybrid filterbank's kernels for SSE2 and AVX2 (layer3/hybrid.h has their
// contract), written against the lanes of lanes.h and the IMDCT templates the
// portable kernels use.
#include <cstdint>

#include "engine/layer3/imdct.h"
#include "engine/hot_path.h"
#include "engine/x86/dsp_x86.h"
#include "engine/x86/lanes.h"

using namespace imdct;
using namespace lanes;

// One border per step, its eight lines on each side in two registers: the upper
// lines in memory order (i = 7..0) meet the lower ones reversed, and the other
// way round; the factor tables are reversed to match.
ZELK_HOT_PATH ZELK_TARGET_AVX2 void L3_butterflies_avx2(const double cs[8], const double ca[8], double x[576],
                                          int32_t borders) {
    const F64x4 cs0 = load4(cs);
    const F64x4 cs1 = load4(cs + 4);
    const F64x4 ca0 = load4(ca);
    const F64x4 ca1 = load4(ca + 4);
    const F64x4 csRev0 = reverse(cs1);  // cs[7..4]
    const F64x4 csRev1 = reverse(cs0);  // cs[3..0]
    const F64x4 caRev0 = reverse(ca1);
    const F64x4 caRev1 = reverse(ca0);
    for (int32_t border = 18; border <= 18 * borders; border += 18) {
        double* b = x + border;
        const F64x4 up0 = load4(b - 8);  // lines i = 7..4 above the border
        const F64x4 up1 = load4(b - 4);  // i = 3..0
        const F64x4 down0 = load4(b);    // i = 0..3 below
        const F64x4 down1 = load4(b + 4);
        store4(b - 8, up0 * csRev0 - reverse(down1) * caRev0);
        store4(b - 4, up1 * csRev1 - reverse(down0) * caRev1);
        store4(b, down0 * cs0 + reverse(up1) * ca0);
        store4(b + 4, down1 * cs1 + reverse(up0) * ca1);
    }
}

namespace {

// Long-block IMDCT-36, window and overlap-add of `count` subbands side by side
// in the lanes of T; lanes past count repeat subband 0 and are not stored. All
// loads come before the first store.
template <typename T, int L>
ZELK_LANES_INLINE void longBlockLanes(const double* const in[], double* const overlap[],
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

ZELK_TARGET_SSE2 void L3_hybridLong4_sse2(const double* const in[4], double* const overlap[4],
                                          double* const out[4], const double window[36],
                                          int32_t count, uint32_t invert) {
    longBlockLanes<F64x2, 2>(in, overlap, out, window, count < 2 ? count : 2);
    if (count > 2) longBlockLanes<F64x2, 2>(in + 2, overlap + 2, out + 2, window, count - 2);
    for (int32_t l = 0; l < count; ++l) {
        if ((invert >> l) & 1u) invertOddSlots(out[l]);
    }
}

namespace {

// Four subbands' rows in lane form. Lanes past count repeat subband 0 (its
// lines, overlap and output, and whether it is inverted), so every lane is
// computed and stored without a branch: a repeated row gets the same values
// twice. flip[l] holds the sign bits of row l's odd slots when it is inverted.
struct Rows4 {
    const double* in[4];
    double* overlap[4];
    double* out[4];
    F64x4 flip[4];
};

ZELK_LANES_AVX2 Rows4 rows4(const double* const in[4], double* const overlap[4],
                            double* const out[4], int32_t count,
                            uint32_t invert) {
    const int l1 = count > 1 ? 1 : 0;
    const int l2 = count > 2 ? 2 : 0;
    const int l3 = count > 3 ? 3 : 0;
    const int lane[4] = {0, l1, l2, l3};
    const F64x4 oddSigns = {0.0, -0.0, 0.0, -0.0};
    Rows4 r;
    for (int l = 0; l < 4; ++l) {
        r.in[l] = in[lane[l]];
        r.overlap[l] = overlap[lane[l]];
        r.out[l] = out[lane[l]];
        r.flip[l] = ((invert >> lane[l]) & 1u) != 0 ? oddSigns : zero4();
    }
    return r;
}

// The 18 lines of the four rows as lane vectors: x[i][l] = row l's line i. Rows
// 0 and 2 (1 and 3) meet in one register as they are loaded, so one unpack
// per line finishes the transpose.
ZELK_LANES_AVX2 void loadLanes(const Rows4& rows, F64x4 x[18]) {
    for (int i = 0; i < 18; i += 2) {
        const F64x4 r02 = loadHalves(rows.in[0] + i, rows.in[2] + i);
        const F64x4 r13 = loadHalves(rows.in[1] + i, rows.in[3] + i);
        x[i] = interleaveLow(r02, r13);
        x[i + 1] = interleaveHigh(r02, r13);
    }
}

// Slots S..S+3 of the four rows from lane vectors: out = y + overlap (inverted
// where flipped), overlap = next. All four rows are read before any is written.
template <int S>
ZELK_LANES_AVX2 void storeRows4(const F64x4 y[4], const F64x4 next[4],
                                const Rows4& rows) {
    F64x4 a[4];
    F64x4 b[4];
    transpose4(y[0], y[1], y[2], y[3], a);
    transpose4(next[0], next[1], next[2], next[3], b);
    F64x4 o[4];
    for (int l = 0; l < 4; ++l) {
        o[l] = xorBits(a[l] + load4(rows.overlap[l] + S), rows.flip[l]);
    }
    for (int l = 0; l < 4; ++l) store4(rows.out[l] + S, o[l]);
    for (int l = 0; l < 4; ++l) store4(rows.overlap[l] + S, b[l]);
}

// Slots 16 and 17, as storeRows4 with two-line rows.
ZELK_LANES_AVX2 void storeRows2(F64x4 y16, F64x4 y17, F64x4 next16,
                                F64x4 next17, const Rows4& rows) {
    const F64x4 a02 = interleaveLow(y16, y17);  // rows 0 and 2
    const F64x4 a13 = interleaveHigh(y16, y17);
    const F64x4 b02 = interleaveLow(next16, next17);
    const F64x4 b13 = interleaveHigh(next16, next17);
    const F64x2 a[4] = {lowHalf(a02), lowHalf(a13), highHalf(a02), highHalf(a13)};
    const F64x2 b[4] = {lowHalf(b02), lowHalf(b13), highHalf(b02), highHalf(b13)};
    F64x2 o[4];
    for (int l = 0; l < 4; ++l) o[l] = xorBits(a[l] + load2(rows.overlap[l] + 16), lowHalf(rows.flip[l]));
    for (int l = 0; l < 4; ++l) store2(rows.out[l] + 16, o[l]);
    for (int l = 0; l < 4; ++l) store2(rows.overlap[l] + 16, b[l]);
}

// Slot s of the windowed IMDCT-36 output: line s, or line 18 + s (the new
// overlap) when Second. Line i is c[9 + i] (i < 9), -c[26 - i] (9..26) or
// -c[i - 27] (27..35); -(c w) is exactly (-c) w.
template <int S, bool Second>
ZELK_LANES_AVX2 F64x4 windowed(const F64x4 c[18], const double window[36]) {
    constexpr int i = Second ? 18 + S : S;
    const F64x4 w = broadcast4(window + i);
    if constexpr (i < 9) return c[9 + i] * w;
    return negate(i < 27 ? c[26 - i] : c[i - 27]) * w;
}

template <int S>
ZELK_LANES_AVX2 void storeLong4(const F64x4 c[18], const double window[36],
                                const Rows4& rows) {
    const F64x4 y[4] = {windowed<S, false>(c, window), windowed<S + 1, false>(c, window),
                        windowed<S + 2, false>(c, window), windowed<S + 3, false>(c, window)};
    const F64x4 next[4] = {windowed<S, true>(c, window), windowed<S + 1, true>(c, window),
                           windowed<S + 2, true>(c, window), windowed<S + 3, true>(c, window)};
    storeRows4<S>(y, next, rows);
}

// Line i of a windowed IMDCT-12 of DCT-IV c: c[3 + i] (i < 3), -c[8 - i] (3..8)
// or -c[i - 9] (9..11), times the window.
template <int I>
ZELK_LANES_AVX2 F64x4 windowed12(const F64x4 c[6], const double window[36]) {
    const F64x4 w = broadcast4(window + I);
    if constexpr (I < 3) return c[3 + I] * w;
    return negate(I < 9 ? c[8 - I] : c[I - 9]) * w;
}

template <int W>
ZELK_LANES_AVX2 void shortWindow(const F64x4 x[18], const double window[36],
                                 F64x4 z[12]) {
    const F64x4 in[6] = {x[W], x[W + 3], x[W + 6], x[W + 9], x[W + 12], x[W + 15]};
    F64x4 c[6];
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
ZELK_HOT_PATH ZELK_TARGET_AVX2 void L3_hybridLong4_avx2(const double* const in[4], double* const overlap[4],
                                          double* const out[4], const double window[36],
                                          int32_t count, uint32_t invert) {
    const Rows4 rows = rows4(in, overlap, out, count, invert);
    F64x4 x[18];
    loadLanes(rows, x);
    F64x4 c[18];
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
ZELK_HOT_PATH ZELK_TARGET_AVX2 void L3_hybridShort4_avx2(const double* const in[4], double* const overlap[4],
                                           double* const out[4], const double window[36],
                                           int32_t count, uint32_t invert) {
    const Rows4 rows = rows4(in, overlap, out, count, invert);
    F64x4 x[18];
    loadLanes(rows, x);
    F64x4 z0[12];
    F64x4 z1[12];
    F64x4 z2[12];
    shortWindow<0>(x, window, z0);
    shortWindow<1>(x, window, z1);
    shortWindow<2>(x, window, z2);
    const F64x4 zero = zero4();
    F64x4 y[18];
    F64x4 next[18];
    for (int i = 0; i < 6; ++i) {
        y[i] = zero;
        y[6 + i] = z0[i];
        y[12 + i] = z0[6 + i] + z1[i];
        next[i] = z1[6 + i] + z2[i];
        next[6 + i] = z2[6 + i];
        next[12 + i] = zero;
    }
    storeRows4<0>(y, next, rows);
    storeRows4<4>(y + 4, next + 4, rows);
    storeRows4<8>(y + 8, next + 8, rows);
    storeRows4<12>(y + 12, next + 12, rows);
    storeRows2(y[16], y[17], next[16], next[17], rows);
}
