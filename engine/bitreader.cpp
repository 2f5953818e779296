#include "engine/bitreader.h"

void BitReader_reset(BitReader* reader, const uint8_t* frameStart)
{
    reader->cursor = frameStart;
    reader->accumulator = 0;
    reader->available = 0;
    reader->consumed = 0;
}

uint32_t BitReader_read(BitReader* reader, int32_t n)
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
