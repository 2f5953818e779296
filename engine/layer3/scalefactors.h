// Layer III scale factors, read from the bit reservoir for one granule and
// channel: MPEG-1 with scfsi reuse, LSF through the ISO/IEC 13818-3 partitions
// (recording each value's limit for LSF intensity stereo). Called by the frame
// decoder on the instance's decoding thread, into the instance's arrays it
// passes. Cannot fail.
#pragma once

#include <cstdint>

#include "engine/records.h"

void L3_readScaleFactors(MainDataReservoir* reservoir, ScaleFactors scalefactors[2],
                         const SideInfo* sideInfo, int32_t granule, int32_t channel);

// May set the granule's preflag (LSF has no preflag field).
void L3_readScaleFactorsLsf(int32_t granule, int32_t channel, int32_t lsf_scalefac[54],
                            ScaleFactors scalefactors[2], SideInfo* sideInfo,
                            const FrameHeader* header, int32_t lsf_scalefac_max[54],
                            MainDataReservoir* reservoir);
