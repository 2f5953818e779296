// Bit reader over the staged bytes of one frame, on the caller's BitReader: the
// stream driver, the header and side-information readers and the frame decoder
// use the instance's, on its decoding thread. Never checks its cursor: the
// stream driver stages a whole frame before anything reads it.
#pragma once

#include <cstdint>

#include "engine/records.h"

void BitReader_reset(BitReader* reader, const uint8_t* frameStart);

// Next n bits (0..16), most significant first; n = 0 returns 0 and loads nothing.
// Inline: the header and side information take a few dozen reads a frame.
inline uint32_t BitReader_read(BitReader* reader, int32_t n)
{
    if (n <= 0) return 0;
    while (reader->available < n) {
        // Bits shifted out of the top are already read.
        reader->accumulator = (reader->accumulator << 8) | *reader->cursor++;
        reader->available += 8;
        reader->consumed += 1;
    }
    reader->available -= n;
    return (reader->accumulator >> reader->available) & ((1u << n) - 1);
}

// Moves a reader on a byte boundary (available 0) past the n bytes at its
// cursor, which the caller has taken directly, leaving it as n reads of 8 bits do.
inline void BitReader_skipBytes(BitReader* reader, int32_t n)
{
    for (int32_t i = n > 4 ? n - 4 : 0; i < n; ++i) reader->accumulator = (reader->accumulator << 8) | reader->cursor[i];
    reader->cursor += n;
    reader->consumed += static_cast<uint32_t>(n);
}
