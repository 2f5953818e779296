// The unnormalised DCT-II of size 32 behind Synth_dct32 and the lane-parallel
// synthesis kernels, written once for a scalar double or a vector of doubles:
// every lane goes through the same additions and products in the same order, so
// all variants give identical doubles. Internal to the synthesis files.
#pragma once

namespace synth_dct {

// 1 / (2 cos(pi (2k + 1) / (2N))) for k = 0..N/2-1, the odd-half scaling of
// each stage of the DCT-II split.
constexpr double kScale32[16] = {
    0.5006029982351963, 0.5054709598975436, 0.5154473099226246, 0.5310425910897841,
    0.5531038960344445, 0.5829349682061339, 0.6225041230356648, 0.6748083414550057,
    0.7445362710022986, 0.8393496454155268, 0.9725682378619608, 1.1694399334328847,
    1.4841646163141662, 2.057781009953411,  3.407608418468719,  10.190008123548033};
constexpr double kScale16[8] = {0.5024192861881557, 0.5224986149396889, 0.5669440348163577,
                                0.6468217833599901, 0.7881546234512502, 1.060677685990347,
                                1.7224470982383342, 5.101148618689155};
constexpr double kScale8[4] = {0.5097955791041592, 0.6013448869350453, 0.8999762231364156,
                               2.5629154477415055};
constexpr double kScale4[2] = {0.541196100146197, 1.3065629648763764};
constexpr double kScale2 = 0.7071067811865475;

template <int N>
constexpr const double* scaleTable() {
    if constexpr (N == 32) {
        return kScale32;
    } else if constexpr (N == 16) {
        return kScale16;
    } else if constexpr (N == 8) {
        return kScale8;
    } else {
        return kScale4;
    }
}

#if defined(__GNUC__)
#define ZELK_FLATTEN_INLINE [[gnu::always_inline]] inline
#else
#define ZELK_FLATTEN_INLINE inline
#endif

// Unnormalised DCT-II of size N by the even/odd split: the even outputs are the
// half-size DCT-II of x[k] + x[N-1-k]; the odd outputs are neighbouring sums of
// the half-size DCT-II of (x[k] - x[N-1-k]) / (2 cos(pi (2k + 1) / (2N))).
// Inlined whole into its caller, which then schedules the stages together
// (always_inline also lets a vector caller with a target attribute take it).
template <int N, typename T>
ZELK_FLATTEN_INLINE void dct2(const T* x, T* y) {
    if constexpr (N == 2) {
        y[0] = x[0] + x[1];
        y[1] = (x[0] - x[1]) * kScale2;
    } else {
        constexpr int H = N / 2;
        const double* scale = scaleTable<N>();
        T sums[H];
        T diffs[H];
        for (int k = 0; k < H; ++k) {
            sums[k] = x[k] + x[N - 1 - k];
            diffs[k] = (x[k] - x[N - 1 - k]) * scale[k];
        }
        T even[H];
        T odd[H];
        dct2<H>(sums, even);
        dct2<H>(diffs, odd);
        for (int r = 0; r < H - 1; ++r) {
            y[2 * r] = even[r];
            y[2 * r + 1] = odd[r] + odd[r + 1];
        }
        y[N - 2] = even[H - 1];
        y[N - 1] = odd[H - 1];
    }
}

}  // namespace synth_dct
