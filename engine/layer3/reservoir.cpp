#include "engine/layer3/reservoir.h"
#include "engine/hot_path.h"

ZELK_HOT_PATH uint32_t Reservoir_readBits(MainDataReservoir* r, int32_t n)
{
    if (n <= 0) return 0;
    r->bit_position += n;
    // Stream bit of the next unread bit, then the five bytes from its byte on: a
    // 40-bit window that holds any 32 bits starting inside the first byte.
    const int32_t bit = 8 * r->byte_index + 8 - r->bits_left;
    const int32_t first = bit >> 3;
    uint64_t window = 0;
    for (int32_t k = 0; k < 5; ++k) {
        window = (window << 8) | (static_cast<uint32_t>(r->ring[Reservoir_slot(first + k)]) & 0xFF);
    }
    const uint32_t value =
        static_cast<uint32_t>((window << (24 + (bit & 7))) >> (64 - n));
    // As the bit loop leaves it: on the byte holding the last bit read.
    const int32_t last = bit + n - 1;
    r->byte_index = last >> 3;
    r->bits_left = 8 * r->byte_index + 7 - last;
    return value;
}
