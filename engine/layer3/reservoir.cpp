#include "engine/layer3/reservoir.h"

uint32_t Reservoir_readBits(MainDataReservoir* r, int32_t n)
{
    uint32_t value = 0;
    r->bit_position += n;
    while (n > 0) {
        if (r->bits_left == 0) {
            r->byte_index += 1;
            r->bits_left = 8;
        }
        const int32_t take = n < r->bits_left ? n : r->bits_left;
        const uint32_t byte = static_cast<uint32_t>(r->ring[Reservoir_slot(r->byte_index)]) & 0xFF;
        const uint32_t bits = (byte >> (r->bits_left - take)) & ((1u << take) - 1);
        value = (value << take) | bits;
        r->bits_left -= take;
        n -= take;
    }
    return value;
}
