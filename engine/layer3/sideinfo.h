// Layer III side information reader. Takes the whole side information out of the
// reader (rejected or not) and feeds the CRC accumulator with the 16 header bits
// after protection_bit and every side-information bit; a null crc reads the same
// fields without it (frames with no CRC word). Called by the
// frame decoder on the instance's decoding thread; fails by its result only.
#pragma once

#include <cstdint>

#include "engine/records.h"

// 0, or 7 for rejected side information (big_values > 288, or window switching
// with block_type 0).
int32_t L3_readSideInfo(BitReader* reader, SideInfo* sideInfo, const FrameHeader* header,
                        uint32_t* crc);
