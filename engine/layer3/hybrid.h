// Layer III hybrid filterbank of one channel and granule: reorder short blocks,
// alias reduction, IMDCT with windowing and overlap-add, frequency inversion.
// Called by the frame decoder (layer3/frame.cpp) on the instance's decoding
// thread. Works on a HybridState the caller owns, and the caller's kernel table
// (dsp.h) where it calls kernels; writes nothing else. Cannot fail.
#pragma once

#include <cstdint>

#include "engine/dsp.h"
#include "engine/records.h"

// What the filterbank keeps between granules: its constant tables, built once by
// L3_initTables, and per channel and subband the second half of the last IMDCT,
// added to the first half of the next.
// 64-byte aligned, as the instance places it: the 4-lane kernels load the
// overlap and the windows 32 bytes at a time, and a load across a cache line
// costs twice.
struct alignas(64) HybridState {
    double antialias_ca[8];
    double antialias_cs[8];
    double imdct_window[4][36];  // by block_type: normal, start, short, stop
    double overlap[2][32][18];
};

// Fills the tables; leaves the overlap as it is (zero in a new instance).
void L3_initTables(HybridState* state);

void L3_reorder(const FrameHeader* header, const GranuleInfo* granule, const double in[576],
                double out[576]);
// in and out may be the same array; in must be zero from line `lines` on.
// Returns how many subbands from 0 may hold a nonzero line of out; all lines
// past them are zero.
int32_t L3_antialias(const DspTable* dsp, const HybridState* state, const GranuleInfo* granule,
                     const double in[576], double out[576], int32_t lines = 576);
// The alias butterflies of the borders at lines 18, 36, ..., 18 * borders, in
// place: the portable kernel of the table's butterflies.
void L3_butterflies_c(const double cs[8], const double ca[8], double x[576], int32_t borders);
// One subband: 18 alias-reduced lines in, 18 time samples out; updates overlap.
void L3_hybrid(HybridState* state, const GranuleInfo* granule, const double in[18], double out[18],
               int32_t subband, int32_t channel);
// All 32 subbands of one channel's granule, as L3_hybrid on each; subbands with
// data four at a time through the table's hybridLong4 (grouped by window type)
// and hybridShort4. Subbands from `subbands` on must be all zero (as
// L3_antialias reports) and are not scanned. With invertOdd the output is also
// frequency-inverted, as L3_frequencyInversion would leave it.
void L3_hybridGranule(const DspTable* dsp, HybridState* state, const GranuleInfo* granule,
                      const double in[576], double out[576], int32_t channel, int32_t subbands = 32,
                      bool invertOdd = false);

// IMDCT-36, window and overlap-add of count (1..4) distinct long-block subbands,
// each exactly as L3_hybrid computes it; where bit l of invert is set, the odd
// slots of out[l] are negated (frequency inversion). The portable kernel of the
// table's hybridLong4.
void L3_hybridLong4_c(const double* const in[4], double* const overlap[4], double* const out[4],
                      const double window[36], int32_t count, uint32_t invert);

// The same for short-block subbands (the table's hybridShort4): three
// IMDCT-12s each, window being the short-block window (imdct_window[2]).
void L3_hybridShort4_c(const double* const in[4], double* const overlap[4], double* const out[4],
                       const double window[36], int32_t count, uint32_t invert);

void L3_imdct36(const double in[18], double out[36]);
void L3_imdct12(const double in[6], double out[12]);
// Negates odd time slots of odd subbands of the hybrid output (line 18 * sb + slot).
void L3_frequencyInversion(double hybridOut[576]);
