// Layer III hybrid filterbank of one channel and granule: reorder short blocks,
// alias reduction, IMDCT with windowing and overlap-add, frequency inversion.
// Tables are built once per instance by L3_initTables. Cannot fail.
#pragma once

#include <cstdint>

#include "engine/records.h"

struct DecoderInstance;

void L3_initTables(DecoderInstance* instance);

void L3_reorder(const FrameHeader* header, const GranuleInfo* granule, const double in[576],
                double out[576]);
void L3_antialias(const DecoderInstance* tables, const GranuleInfo* granule, const double in[576],
                  double out[576]);
// One subband: 18 alias-reduced lines in, 18 time samples out; updates overlap.
void L3_hybrid(const GranuleInfo* granule, DecoderInstance* tables, const double in[18],
               double out[18], int32_t subband, int32_t channel);
void L3_imdct36(const double in[18], double out[36]);
void L3_imdct12(const double in[6], double out[12]);
// Negates odd time slots of odd subbands of the hybrid output (line 18 * sb + slot).
void L3_frequencyInversion(double hybridOut[576]);
