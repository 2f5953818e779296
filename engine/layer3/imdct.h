// The IMDCTs of the hybrid filterbank as templates over a scalar double or a
// vector of doubles (engine/x86/lanes.h): every lane goes through the same
// additions and products in the same order, so the portable and the vector
// kernels give identical doubles. Internal to hybrid.cpp and engine/x86/.
#pragma once

#include <cstdint>

namespace imdct {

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
#define ZELK_IMDCT_INLINE [[gnu::always_inline]] inline
#else
#define ZELK_IMDCT_INLINE inline
#endif

// z[j] = sum_p w[p] cos(10 deg (2j + 1) p), j, p = 0..8. Outputs j and 8 - j
// share the products; they differ in the sign of the odd-p terms.
template <typename T>
ZELK_IMDCT_INLINE void dct3_9(const T w[9], T z[9]) {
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
ZELK_IMDCT_INLINE void dct4_18(const T in[18], T c[18]) {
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
ZELK_IMDCT_INLINE void imdct36(const T in[18], T out[36]) {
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
ZELK_IMDCT_INLINE void dct4_6(const T in[6], T c[6]) {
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

// Frequency inversion of one subband's output: its odd slots negated.
inline void invertOddSlots(double out[18]) {
    for (int i = 1; i < 18; i += 2) out[i] = -out[i];
}


}  // namespace imdct
