/*
 * Advances a CRC register, whole bytes through a table built at compile time and leftover bits
 * singly.
 */
#include "engine/crc.h"

#include <array>

namespace {

// The register after eight zero bits from (i << 8): whole bytes in one step.
constexpr std::array<uint16_t, 256> makeByteTable()
{
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 8;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) != 0 ? (c << 1) ^ 0x8005 : c << 1;
        table[i] = static_cast<uint16_t>(c);
    }
    return table;
}

constexpr std::array<uint16_t, 256> kByteTable = makeByteTable();

}  // namespace

void Crc_update(uint32_t* crc, uint32_t value, int32_t n)
{
    uint32_t c = *crc & 0xFFFF;
    if (n > 32) n = 32;
    // With n = 12, the upper eight bits use the table and the last four the loop below.
    for (; n >= 8; n -= 8) {
        const uint32_t byte = (value >> (n - 8)) & 0xFF;
        c = ((c << 8) ^ kByteTable[((c >> 8) ^ byte) & 0xFF]) & 0xFFFF;
    }
    for (int32_t bit = n - 1; bit >= 0; --bit) {
        const uint32_t top = (c >> 15) & 1;
        const uint32_t in = (value >> bit) & 1;
        c <<= 1;
        // The polynomial applies only when the outgoing and incoming bits differ.
        if (in != top) c ^= 0x8005;
    }
    *crc = c & 0xFFFF;
}
