// Lane arithmetic of the x86 kernels: the vector types of two and four doubles
// and the few operations the kernels are written against (load, store,
// broadcast, multiply-add, reverse, interleave, transpose), each instruction set
// named once in the target macros below. Arithmetic on the types is GCC's vector
// +, - and *, so the portable formulas (synth_dct.h, layer3/imdct.h) take them
// as they take a double, with the same operations in the same order. The PCM
// conversion and the requantiser's index clamp also work on 32- and 16-bit
// integers with x86's own conversion results (the integer-indefinite value for
// NaN and overflow), which another architecture would do its own way: those
// steps keep their intrinsics. Header-only; used by engine/x86/ alone, on the
// decoder thread of the instance at hand.
#pragma once

#include <immintrin.h>

#include <cstring>

// A kernel compiled for an instruction set, and a lane operation inlined into it.
#define ZELK_TARGET_SSE2 __attribute__((target("sse2")))
#define ZELK_TARGET_AVX2 __attribute__((target("avx2")))
#define ZELK_TARGET_FMA __attribute__((target("avx2,fma")))
#define ZELK_LANES_INLINE [[gnu::always_inline]] inline
#define ZELK_LANES_SSE2 ZELK_LANES_INLINE ZELK_TARGET_SSE2
#define ZELK_LANES_AVX2 ZELK_LANES_INLINE ZELK_TARGET_AVX2
#define ZELK_LANES_FMA ZELK_LANES_INLINE ZELK_TARGET_FMA

namespace lanes {

// Plain vector types (not the intrinsics' may-alias ones), convertible to
// __m128d and __m256d.
typedef double F64x2 __attribute__((vector_size(16)));
typedef double F64x4 __attribute__((vector_size(32)));

// Any width from memory, aligned or not, through a pointer rather than returned:
// a returned AVX value outside an AVX function would change the ABI.
template <typename T>
ZELK_LANES_INLINE void load(T* v, const double* p)
{
    std::memcpy(v, p, sizeof *v);
}

template <typename T>
ZELK_LANES_INLINE void store(double* p, const T& v)
{
    std::memcpy(p, &v, sizeof v);
}

// *acc + a b, rounded twice (never fused: every level gives the portable bits),
// of any width; by reference for the same reason as load.
template <typename T>
ZELK_LANES_INLINE void mulAdd(T* acc, const T& a, const T& b)
{
    *acc += a * b;
}

ZELK_LANES_AVX2 F64x4 load4(const double* p) { return _mm256_loadu_pd(p); }
ZELK_LANES_SSE2 F64x2 load2(const double* p) { return _mm_loadu_pd(p); }
ZELK_LANES_AVX2 F64x4 broadcast4(const double* p) { return _mm256_broadcast_sd(p); }
ZELK_LANES_AVX2 F64x4 splat4(double x) { return _mm256_set1_pd(x); }
ZELK_LANES_AVX2 F64x4 zero4() { return _mm256_setzero_pd(); }
ZELK_LANES_AVX2 void store4(double* p, F64x4 v) { _mm256_storeu_pd(p, v); }
ZELK_LANES_SSE2 void store2(double* p, F64x2 v) { _mm_storeu_pd(p, v); }
// Two doubles from anywhere as a pair (lane 0 from low, lane 1 from high).
ZELK_LANES_SSE2 F64x2 loadPair(const double* low, const double* high) { return _mm_loadh_pd(_mm_load_sd(low), high); }
// One lane of a pair to memory: lane 0 (low) or lane 1 (high).
ZELK_LANES_SSE2 void storeLow(double* p, F64x2 v) { _mm_storel_pd(p, v); }
ZELK_LANES_SSE2 void storeHigh(double* p, F64x2 v) { _mm_storeh_pd(p, v); }

// The halves of four lanes: lanes 0, 1 and lanes 2, 3.
ZELK_LANES_AVX2 F64x2 lowHalf(F64x4 v) { return _mm256_castpd256_pd128(v); }
ZELK_LANES_AVX2 F64x2 highHalf(F64x4 v) { return _mm256_extractf128_pd(v, 1); }
// Two pairs from memory as the low and high halves of four lanes.
ZELK_LANES_AVX2 F64x4 loadHalves(const double* low, const double* high)
{
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(low)), _mm_loadu_pd(high), 1);
}

// Lanes in reverse order.
ZELK_LANES_SSE2 F64x2 reverse(F64x2 v) { return _mm_shuffle_pd(v, v, 1); }
ZELK_LANES_AVX2 F64x4 reverse(F64x4 v) { return _mm256_permute4x64_pd(v, 0x1B); }

// (a0, b0 | a2, b2) and (a1, b1 | a3, b3): even and odd lanes of a and b paired,
// within each 128-bit half.
ZELK_LANES_SSE2 F64x2 interleaveLow(F64x2 a, F64x2 b) { return _mm_unpacklo_pd(a, b); }
ZELK_LANES_SSE2 F64x2 interleaveHigh(F64x2 a, F64x2 b) { return _mm_unpackhi_pd(a, b); }
ZELK_LANES_AVX2 F64x4 interleaveLow(F64x4 a, F64x4 b) { return _mm256_unpacklo_pd(a, b); }
ZELK_LANES_AVX2 F64x4 interleaveHigh(F64x4 a, F64x4 b) { return _mm256_unpackhi_pd(a, b); }

// Bitwise operations, for signs: x ^ -0.0 is exactly -x, x & -0.0 its sign bit.
ZELK_LANES_SSE2 F64x2 xorBits(F64x2 a, F64x2 b) { return _mm_xor_pd(a, b); }
ZELK_LANES_AVX2 F64x4 xorBits(F64x4 a, F64x4 b) { return _mm256_xor_pd(a, b); }
ZELK_LANES_AVX2 F64x4 orBits(F64x4 a, F64x4 b) { return _mm256_or_pd(a, b); }
ZELK_LANES_AVX2 F64x4 andBits(F64x4 a, F64x4 b) { return _mm256_and_pd(a, b); }
ZELK_LANES_AVX2 F64x4 negate(F64x4 v) { return _mm256_xor_pd(v, _mm256_set1_pd(-0.0)); }

// 4 x 4 transpose: t[j][l] = r[l][j]. Lanes cross by 128-bit inserts and
// extracts, not vperm2f128, which costs eight micro-ops on some AMD cores.
ZELK_LANES_AVX2 void transpose4(F64x4 r0, F64x4 r1, F64x4 r2, F64x4 r3, F64x4 t[4])
{
    const F64x4 a = interleaveLow(r0, r1);  // r0[0] r1[0] | r0[2] r1[2]
    const F64x4 b = interleaveHigh(r0, r1);
    const F64x4 c = interleaveLow(r2, r3);
    const F64x4 d = interleaveHigh(r2, r3);
    t[0] = _mm256_insertf128_pd(a, _mm256_castpd256_pd128(c), 1);
    t[1] = _mm256_insertf128_pd(b, _mm256_castpd256_pd128(d), 1);
    t[2] = _mm256_insertf128_pd(c, _mm256_extractf128_pd(a, 1), 0);
    t[3] = _mm256_insertf128_pd(d, _mm256_extractf128_pd(b, 1), 0);
}

// Fused a b + c and c - a b, rounded once: only for kernels whose result is
// proved equal to the portable one (the middle/side quotient).
ZELK_LANES_FMA F64x4 fusedMulAdd(F64x4 a, F64x4 b, F64x4 c) { return _mm256_fmadd_pd(a, b, c); }
ZELK_LANES_FMA F64x4 fusedNegMulAdd(F64x4 a, F64x4 b, F64x4 c) { return _mm256_fnmadd_pd(a, b, c); }

}  // namespace lanes
