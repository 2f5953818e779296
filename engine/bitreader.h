// Bit reader over the staged bytes of one frame. Never checks its cursor: the
// stream driver stages a whole frame before anything reads it.
#pragma once

#include <cstdint>

#include "engine/records.h"

void BitReader_reset(BitReader* reader, const uint8_t* frameStart);

// Next n bits (0..16), most significant first; n = 0 returns 0 and loads nothing.
uint32_t BitReader_read(BitReader* reader, int32_t n);
