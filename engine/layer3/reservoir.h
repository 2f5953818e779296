// Reader over the Layer III bit reservoir (a 4096-byte ring). Never checks the
// read position against what was written: past the stored bytes it returns
// whatever the slots hold, and every index is taken modulo the ring.
#pragma once

#include <cstdint>

#include "engine/records.h"

// Next n bits (0..32), most significant first; n = 0 returns 0.
uint32_t Reservoir_readBits(MainDataReservoir* reservoir, int32_t n);

// Slot of a stream byte index; safe for negative indices.
inline int32_t Reservoir_slot(int32_t index) { return index & (kReservoirSize - 1); }
