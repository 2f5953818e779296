// k^(4/3) for k = 0..8206 (and the clamp's last entry), the table requantisation
// reads; internal to requantize.cpp and its vector kernel (engine/x86/).
#pragma once

#include <cstdint>

inline constexpr int32_t kPow43Size = 8208;

// Generated data, so every build and platform requantises with the same doubles.
inline constexpr double kPow43[kPow43Size] = {
#include "engine/layer3/pow43_table.inc"
};
