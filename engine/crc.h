// CRC-16 of ISO/IEC 11172-3: polynomial 0x8005, MSB first, start 0xFFFF, no
// reflection, no final inversion. Only the low 16 bits carry between updates.
// Updates the caller's register (the side-information reader's) and nothing
// else, so any thread may call; cannot fail.
#pragma once

#include <cstdint>

// Feeds the low n bits of value, most significant first; n = 0 feeds nothing.
void Crc_update(uint32_t* crc, uint32_t value, int32_t n);
