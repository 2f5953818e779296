#include "engine/crc.h"

void Crc_update(uint32_t* crc, uint32_t value, int32_t n)
{
    uint32_t c = *crc;
    if (n > 32) n = 32;
    for (int32_t bit = n - 1; bit >= 0; --bit) {
        const uint32_t top = (c >> 15) & 1;
        const uint32_t in = (value >> bit) & 1;
        c <<= 1;
        if (in != top) c ^= 0x8005;
    }
    *crc = c & 0xFFFF;
}
