// Constant Layer III tables shared by several stages. Read-only, so any thread
// of any instance reads them.
#pragma once

#include <cstdint>

// Scale-factor band table, row = 3 * ID + sampling_frequency (rows 0-2 LSF 22.05,
// 24, 16 kHz; rows 3-5 MPEG-1 44.1, 48, 32 kHz). Each row: sfb_long[0..22] (first
// line of long bands 0..21, then 576) directly followed by sfb_short[0..13] (first
// line of short bands 0..12 within one window, then 192). An index into sfb_long
// beyond 22 deliberately lands in sfb_short of the same row.
extern const int32_t kSfbTable[6][37];

inline const int32_t* L3_sfbLong(int32_t row) { return kSfbTable[row]; }
inline const int32_t* L3_sfbShort(int32_t row) { return kSfbTable[row] + 23; }
inline int32_t L3_sfbRow(int32_t ID, int32_t sampling_frequency) { return 3 * ID + sampling_frequency; }

// Pre-emphasis of long bands 0..21.
extern const int32_t kPretab[22];
