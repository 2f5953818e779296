// Layer III requantisation of one granule and channel: |q|^(4/3) with global gain,
// sub-block gains and scale factors, in double precision. Cannot fail.
#pragma once

#include <cstdint>

#include "engine/records.h"

// k^(4/3) rounded to six decimals, k = 0..8207.
extern const double* const POW43_TABLE;

void L3_requantize(int32_t channel, const int32_t quantised[576], double out[576],
                   const ScaleFactors scalefactors[2], const GranuleInfo* granule,
                   const FrameHeader* header);
