// The x86 kernels and their entry into the DSP table: Dsp_initX86 overwrites the
// entries the CPU flags allow, level by level. Each kernel keeps the contract of
// its portable version (declared beside the stage that calls it). Internal to
// engine/x86/ and dsp.cpp; defined only where cpu.h defines ZELK_ARCH_X86.
#pragma once

#include <cstdint>

#include "engine/dsp.h"

void Dsp_initX86(DspTable* dsp, uint32_t cpuFlags);

// SSE2
void Synth_window_sse2(const double* ring, int32_t q, double out[32]);
void Synth_window2_sse2(const double* ring, int32_t q, double older[32], double newer[32]);
void Synth_dct32x4_sse2(const double* in, double* const slots[4]);
uint32_t Pcm_convert_sse2(const double* left, const double* right, int32_t n, int16_t* dst);
void L3_hybridLong4_sse2(const double* const in[4], double* const overlap[4], double* const out[4],
                         const double window[36], int32_t count, uint32_t invert);

// AVX2
void Synth_window_avx2(const double* ring, int32_t q, double out[32]);
void Synth_window2_avx2(const double* ring, int32_t q, double older[32], double newer[32]);
void Synth_dct32x4_avx2(const double* in, double* const slots[4]);
uint32_t Pcm_convert_avx2(const double* left, const double* right, int32_t n, int16_t* dst);
void L3_requantRun_avx2(const int32_t* q, int32_t n, double A, double* out);
void L3_butterflies_avx2(const double cs[8], const double ca[8], double x[576], int32_t borders);
void L3_hybridLong4_avx2(const double* const in[4], double* const overlap[4], double* const out[4],
                         const double window[36], int32_t count, uint32_t invert);
void L3_hybridShort4_avx2(const double* const in[4], double* const overlap[4], double* const out[4],
                          const double window[36], int32_t count, uint32_t invert);

// AVX2 with fused multiply-add, where the reciprocal it multiplies by is close
// enough for the exact quotient (L3_midSideFmaFaithful).
void L3_midSide_fma(const double xr[2][576], double lr[2][576], int32_t start, int32_t count);
bool L3_midSideFmaFaithful();
