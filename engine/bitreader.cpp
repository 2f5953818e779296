/*
 * Points a bit reader at a frame with nothing buffered.
 */
#include "engine/bitreader.h"

void BitReader_reset(BitReader* reader, const uint8_t* frameStart)
{
    reader->cursor = frameStart;
    reader->accumulator = 0;
    reader->available = 0;
    reader->consumed = 0;
}
