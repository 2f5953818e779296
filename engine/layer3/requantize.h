// Layer III requantisation of one granule and channel: |q|^(4/3) with global gain,
// sub-block gains and scale factors, in double precision. Called by the frame
// decoder on the instance's decoding thread; writes only its output lines.
// Cannot fail.
#pragma once

#include <cstdint>

#include "engine/dsp.h"
#include "engine/records.h"

// k^(4/3) rounded to six decimals, k = 0..8207.
extern const double* const POW43_TABLE;

// quantised must be zero from line `lines` on. Returns the line after the last
// nonzero value: out is +0.0 from there. The kernel is dsp's (the instance's).
int32_t L3_requantize(const DspTable* dsp, int32_t channel, const int32_t quantised[576], double out[576],
                      const ScaleFactors scalefactors[2], const GranuleInfo* granule,
                      const FrameHeader* header, int32_t lines = 576);

// n lines sharing the factor A: out[i] = +-(|q[i]|^(4/3) x A) with the sign of
// q[i], magnitudes past the table clamped to its last entry. The portable
// kernel of the table's requantRun; the vector one gives identical results.
void L3_requantRun_c(const int32_t* q, int32_t n, double A, double* out);
