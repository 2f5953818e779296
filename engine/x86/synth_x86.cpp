// The synthesis kernels for SSE2 and AVX2 (synth_kernels.h has their contract
// and the ring slot layout they read), written against the lanes of lanes.h.
#include <cstdint>

#include "engine/synth_dct.h"
#include "engine/hot_path.h"
#include "engine/synth_kernels.h"
#include "engine/x86/dsp_x86.h"
#include "engine/x86/lanes.h"

using namespace lanes;

namespace {

// The DCT-32 of the lanes of T, one slot each, starting at in.
template <typename T>
ZELK_LANES_INLINE void dct32Lanes(const double* in, T r[32])
{
    T x[32];
    // Unrolled, so that the inputs are loaded at fixed offsets as the first stage
    // uses them rather than copied to the stack first.
#pragma GCC unroll 32
    for (int k = 0; k < 32; ++k) load(&x[k], in + 18 * k);
    synth_dct::dct2<32>(x, r);
}

// One row of groups g0 .. g0 + n - 1 of L outputs (f: outputs L g .. L g + L - 1;
// m: the mirrored lanes, see SynthMirroredWindow) of the slot s: outputs j and 32 - j
// multiply the same loaded values; only the first mirrored group reads the slot's
// separate four (0 or y[0] in lane 0).
template <typename T, int g0, int n, bool odd>
ZELK_LANES_INLINE void windowRow(const double* s, const double* w, T f[n], T m[n])
{
    constexpr int L = sizeof(T) / sizeof(double);
    const double* y = s + (odd ? 16 : 0);
#pragma GCC unroll 8
    for (int g = 0; g < n; ++g) {
        const int k = L * (g0 + g);
        T v, x, wf, wm;
        load(&v, y + k);
        load(&wf, w + k);
        load(&wm, w + 16 + k);
        if (k == 0) {
            load(&x, s + (odd ? 36 : 32));
        } else {
            x = v;
        }
        mulAdd(&f[g], v, wf);
        mulAdd(&m[g], x, wm);
    }
}

// The 16 rows of the slot whose rows start at ring slot q, two per step. The
// step loop stays rolled: unrolled, the compiler hoists products far ahead of
// their sums and spills them.
template <typename T, int g0, int n>
ZELK_LANES_INLINE void windowGroups(const double* ring, int32_t q, T f[n], T m[n])
{
#pragma GCC unroll 8
    for (int g = 0; g < n; ++g) f[g] = m[g] = T{};
#pragma GCC unroll 1
    for (int i = 0; i < 16; i += 2) {
        windowRow<T, g0, n, false>(Synth_slotAt(ring, q, i), kSynthMirrored.w[i], f, m);
        windowRow<T, g0, n, true>(Synth_slotAt(ring, q, i + 1), kSynthMirrored.w[i + 1], f, m);
    }
}

// As windowRow for two slots at once (newer sn, older so): one load of each
// window value serves both.
template <typename T, int g0, int n, bool odd>
ZELK_LANES_INLINE void windowRow2(const double* sn, const double* so, const double* w, T fo[n], T mo[n],
                                  T fn[n], T mn[n])
{
    constexpr int L = sizeof(T) / sizeof(double);
    const int off = odd ? 16 : 0;
    const int xoff = odd ? 36 : 32;
#pragma GCC unroll 8
    for (int g = 0; g < n; ++g) {
        const int k = L * (g0 + g);
        T wf, wm, vn, vo, xn, xo;
        load(&wf, w + k);
        load(&wm, w + 16 + k);
        // Held in registers: left to itself GCC folds each window load into both
        // products, loading it twice. (Clang keeps them without being asked, and
        // rejects the constraint for vectors wider than the function's target.)
#if defined(__GNUC__) && !defined(__clang__)
        asm("" : "+x"(wf), "+x"(wm));
#endif
        load(&vn, sn + off + k);
        load(&vo, so + off + k);
        mulAdd(&fn[g], vn, wf);
        mulAdd(&fo[g], vo, wf);
        if (k == 0) {
            load(&xn, sn + xoff);
            load(&xo, so + xoff);
        } else {
            xn = vn;
            xo = vo;
        }
        mulAdd(&mn[g], xn, wm);
        mulAdd(&mo[g], xo, wm);
    }
}

// As windowGroups for two slots at once, newer at q and older at q + 1 (so the
// older's row i is the newer's row i + 1). With q even (and the slot count even)
// a step's first two slots are adjacent; only the third can wrap.
template <typename T, int g0, int n>
ZELK_LANES_INLINE void windowGroups2(const double* ring, int32_t q, T fo[n], T mo[n], T fn[n], T mn[n])
{
    static_assert(kSynthRingSlots % 2 == 0);
#pragma GCC unroll 8
    for (int g = 0; g < n; ++g) fo[g] = mo[g] = fn[g] = mn[g] = T{};
    const double* const end = ring + kSynthSlotDoubles * kSynthRingSlots;
    const double* s0 = ring + kSynthSlotDoubles * q;
    const double* const rowsEnd = &kSynthMirrored.w[0][0] + 16 * 32;
#pragma GCC unroll 1
    for (const double* w = &kSynthMirrored.w[0][0]; w != rowsEnd; w += 64) {
        const double* s1 = s0 + kSynthSlotDoubles;
        const double* s2 = s1 + kSynthSlotDoubles;
        s2 = s2 == end ? ring : s2;
        windowRow2<T, g0, n, false>(s0, s1, w, fo, mo, fn, mn);
        windowRow2<T, g0, n, true>(s1, s2, w + 32, fo, mo, fn, mn);
        s0 = s2;
    }
}

// Output store of groups g0 .. g0 + n - 1: f in place, m reversed (lane l of group
// g is output 32 - 4 g - l; lane 0 of group 0 is output 16).
template <int g0, int n>
ZELK_LANES_AVX2 void storeGroups(const F64x4 f[n], const F64x4 m[n], double out[32])
{
#pragma GCC unroll 8
    for (int g = 0; g < n; ++g) {
        const int k = 4 * (g0 + g);
        store4(out + k, f[g]);
        const F64x4 r = reverse(m[g]);  // outputs 29 - k .. 32 - k
        if (k != 0) {
            store4(out + 29 - k, r);
        } else {
            store2(out + 29, lowHalf(r));
            const F64x2 high = highHalf(r);
            storeLow(out + 31, high);
            storeHigh(out + 16, high);
        }
    }
}

template <int g0, int n>
ZELK_LANES_SSE2 void storeGroups(const F64x2 f[n], const F64x2 m[n], double out[32])
{
#pragma GCC unroll 8
    for (int g = 0; g < n; ++g) {
        const int k = 2 * (g0 + g);
        store2(out + k, f[g]);
        if (k != 0) {
            store2(out + 31 - k, reverse(m[g]));  // outputs 31 - k, 32 - k
        } else {
            storeLow(out + 16, m[g]);
            storeHigh(out + 31, m[g]);
        }
    }
}

// (a[l], b[l], c[l], d[l]) at slots[l] + offset, l = 0..3.
ZELK_LANES_AVX2 void storeTransposed(F64x4 a, F64x4 b, F64x4 c, F64x4 d, double* const slots[4], int offset)
{
    F64x4 t[4];
    transpose4(a, b, c, d, t);
    for (int l = 0; l < 4; ++l) store4(slots[l] + offset, t[l]);
}

}  // namespace

// Lane pairs transposed into slot-major order, then stored as slots.
ZELK_TARGET_SSE2 void Synth_dct32x4_sse2(const double* in, double* const slots[4])
{
    for (int pair = 0; pair < 2; ++pair) {
        F64x2 r[32];
        dct32Lanes(in + 2 * pair, r);
        double y[64];
        for (int m = 0; m < 32; m += 2) {
            store2(y + m, interleaveLow(r[m], r[m + 1]));
            store2(y + 32 + m, interleaveHigh(r[m], r[m + 1]));
        }
        Synth_storeSlot(slots[2 * pair], y);
        Synth_storeSlot(slots[2 * pair + 1], y + 32);
    }
}

// The slot layout straight from the lanes, by 4 x 4 transposes.
ZELK_HOT_PATH ZELK_TARGET_AVX2 void Synth_dct32x4_avx2(const double* in, double* const slots[4])
{
    F64x4 r[32];
    dct32Lanes(in, r);
    for (int k = 0; k < 16; k += 4) {
        storeTransposed(r[16 + k], r[17 + k], r[18 + k], r[19 + k], slots, k);
        storeTransposed(r[16 - k], r[15 - k], r[14 - k], r[13 - k], slots, 16 + k);
    }
    storeTransposed(zero4(), r[17], r[18], r[19], slots, 32);
    storeTransposed(r[0], r[15], r[14], r[13], slots, 36);
}

// Two halves of 16 outputs, eight two-lane sums each: the 16 SSE registers.
ZELK_TARGET_SSE2 void Synth_window_sse2(const double* ring, int32_t q, double out[32])
{
    F64x2 f[4];
    F64x2 m[4];
    windowGroups<F64x2, 0, 4>(ring, q, f, m);
    storeGroups<0, 4>(f, m, out);
    windowGroups<F64x2, 4, 4>(ring, q, f, m);
    storeGroups<4, 4>(f, m, out);
}

ZELK_TARGET_SSE2 void Synth_window2_sse2(const double* ring, int32_t q, double older[32],
                                         double newer[32])
{
    Synth_window_sse2(ring, Synth_slotIndex(q, 1), older);
    Synth_window_sse2(ring, q, newer);
}

ZELK_TARGET_AVX2 void Synth_window_avx2(const double* ring, int32_t q, double out[32])
{
    F64x4 f[4];
    F64x4 m[4];
    windowGroups<F64x4, 0, 4>(ring, q, f, m);
    storeGroups<0, 4>(f, m, out);
}

// Two halves of 16 outputs for both slots: eight four-lane sums each.
ZELK_HOT_PATH ZELK_TARGET_AVX2 void Synth_window2_avx2(const double* ring, int32_t q, double older[32],
                                         double newer[32])
{
    if ((q & 1) != 0) {
        Synth_window_avx2(ring, Synth_slotIndex(q, 1), older);
        Synth_window_avx2(ring, q, newer);
        return;
    }
    F64x4 fo[2];
    F64x4 mo[2];
    F64x4 fn[2];
    F64x4 mn[2];
    windowGroups2<F64x4, 0, 2>(ring, q, fo, mo, fn, mn);
    storeGroups<0, 2>(fo, mo, older);
    storeGroups<0, 2>(fn, mn, newer);
    windowGroups2<F64x4, 2, 2>(ring, q, fo, mo, fn, mn);
    storeGroups<2, 2>(fo, mo, older);
    storeGroups<2, 2>(fn, mn, newer);
}

namespace {

// convertOne on two lanes; the truncated values in the low two 32-bit lanes.
ZELK_TARGET_SSE2 inline __m128i convertTwo(__m128d x, uint32_t* clips)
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

// x * 32768 plus 0.5 with the sign of x: the same sum as convertOne's for every x
// but zero, whose -0.5 and +0.5 both truncate to 0 (NaN stays NaN).
ZELK_TARGET_AVX2 inline __m256d roundedFour(__m256d x)
{
    const __m256d half = _mm256_blendv_pd(_mm256_set1_pd(0.5), _mm256_set1_pd(-0.5), x);  // by the sign bit
    return _mm256_add_pd(_mm256_mul_pd(x, _mm256_set1_pd(32768.0)), half);
}

// convertOne on four lanes, before the clip count: the truncated values, clamped
// above to 32768 so that they stay in the 32-bit range; below the range, and for
// NaN (MINPD returns its second operand then), the conversion gives the
// integer-indefinite value. Saturating to 16 bits then gives every clipped value,
// and a sample clipped exactly when saturation changed it.
ZELK_TARGET_AVX2 inline __m128i convertFour(__m256d x)
{
    return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_set1_pd(32768.0), roundedFour(x)));
}

// convertOne on four lanes for samples that do not clip: the truncated values,
// with t + 32768 ORed into any, whose high half is zero only while every t is in
// the 16-bit range (a value past the 32-bit range or NaN converts to -2^31).
ZELK_TARGET_AVX2 inline __m128i convertFourUnclipped(__m256d x, __m128i* any)
{
    const __m128i t = _mm256_cvttpd_epi32(roundedFour(x));
    *any = _mm_or_si128(*any, _mm_add_epi32(t, _mm_set1_epi32(32768)));
    return t;
}

// Eight 32-bit values (low, high) to 16 bits with saturation; each lane that
// saturation left unchanged adds one to its count in kept.
ZELK_TARGET_AVX2 inline __m128i packCounted(__m128i low, __m128i high, __m256i* kept)
{
    const __m128i pcm = _mm_packs_epi32(low, high);
    const __m256i wide = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    *kept = _mm256_sub_epi32(*kept, _mm256_cmpeq_epi32(_mm256_cvtepi16_epi32(pcm), wide));
    return pcm;
}

// Samples i0 .. i1 - 1 of each channel with the clip count, four of each channel
// per step (i1 - i0 a multiple of 8).
ZELK_TARGET_AVX2 uint32_t convertCounted(const double* left, const double* right, int32_t i0,
                                         int32_t i1, int16_t* dst)
{
    __m256i kept = _mm256_setzero_si256();
    if (right != nullptr) {
        for (int32_t i = i0; i < i1; i += 4) {
            const __m128i l = convertFour(_mm256_loadu_pd(left + i));
            const __m128i r = convertFour(_mm256_loadu_pd(right + i));
            const __m128i pcm = packCounted(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r), &kept);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), pcm);
        }
    } else {
        for (int32_t i = i0; i < i1; i += 8) {
            const __m128i a = convertFour(_mm256_loadu_pd(left + i));
            const __m128i b = convertFour(_mm256_loadu_pd(left + i + 4));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packCounted(a, b, &kept));
        }
    }
    int32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), kept);
    int32_t total = 0;
    for (const int32_t k : lanes) total += k;
    const int32_t converted = (i1 - i0) * (right != nullptr ? 2 : 1);
    return static_cast<uint32_t>(converted - total);
}

}  // namespace

// Two samples of each channel per step.
ZELK_TARGET_SSE2 uint32_t Pcm_convert_sse2(const double* left, const double* right, int32_t n,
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

// Blocks of 32 samples per channel (or the last 8 .. 24) without clipping first;
// a block that turns out to clip is converted again with the count.
ZELK_HOT_PATH ZELK_TARGET_AVX2 uint32_t Pcm_convert_avx2(const double* left, const double* right, int32_t n,
                                           int16_t* dst)
{
    uint32_t clips = 0;
    for (int32_t i0 = 0; i0 < n; i0 += 32) {
        const int32_t i1 = n - i0 < 32 ? n : i0 + 32;
        __m128i any = _mm_setzero_si128();
        if (right != nullptr) {
            for (int32_t i = i0; i < i1; i += 4) {
                const __m128i l = convertFourUnclipped(_mm256_loadu_pd(left + i), &any);
                const __m128i r = convertFourUnclipped(_mm256_loadu_pd(right + i), &any);
                const __m128i pcm = _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), pcm);
            }
        } else {
            for (int32_t i = i0; i < i1; i += 8) {
                const __m128i a = convertFourUnclipped(_mm256_loadu_pd(left + i), &any);
                const __m128i b = convertFourUnclipped(_mm256_loadu_pd(left + i + 4), &any);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(a, b));
            }
        }
        if (!_mm_testz_si128(any, _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u)))) {
            clips += convertCounted(left, right, i0, i1, dst);
        }
    }
    return clips;
}

