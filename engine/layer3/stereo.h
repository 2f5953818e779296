// Layer III stereo processing of one granule: middle/side and intensity stereo
// (MPEG-1 and LSF variants); mono is a copy. Called by the frame decoder on the
// instance's decoding thread, with the kernel table it holds. Cannot fail.
#pragma once

#include <cstdint>

#include "engine/dsp.h"
#include "engine/records.h"

// Middle/side divides by this. Eight decimals on purpose: output is matched bit
// for bit, and a closer root of 2 changes it.
inline constexpr double kL3MsDivisor = 1.41421356;

// The kernels are dsp's (the instance's table).
void L3_stereo(const DspTable* dsp, const double xr[2][576], double lr[2][576], const ScaleFactors scalefactors[2],
               const GranuleInfo* granule0, const FrameHeader* header);

// Writes borrowed positions into scalefactors[1] and lsf_scalefac_max (as the
// next scale-factor read overwrites them anyway).
void L3_stereoLsf(const DspTable* dsp, const double xr[2][576], double lr[2][576], ScaleFactors scalefactors[2],
                  const GranuleInfo* granule0, const GranuleInfo* granule1,
                  const FrameHeader* header, int32_t lsf_scalefac_max[54]);

// Middle/side over lines start .. start + count - 1 of both channels (xr and lr
// distinct): the sum and the difference, each divided by kL3MsDivisor. The
// portable kernel of the table's midSide; the vector one gives identical
// results for every finite input whose nonzero magnitudes lie within
// 2^-900 .. 2^900 (all the requantiser gives).
void L3_midSide_c(const double xr[2][576], double lr[2][576], int32_t start, int32_t count);
