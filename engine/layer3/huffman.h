// Layer III Huffman decoding of one granule and channel's quantised values from
// the bit reservoir: big-values pairs, count1 quadruples, zeros. Leaves the
// reservoir reader exactly at part2_start + part2_3_length. Called by the frame
// decoder on the instance's decoding thread with the instance's reservoir; the
// lookup tables are constants built at compile time, shared by all instances.
// Cannot fail.
#pragma once

#include <cstdint>

#include "engine/records.h"

struct HuffmanTable {
    const char* name;      // "0".."33"; 32 and 33 are the count1 quadruple tables
    int32_t xlen, ylen;
    int32_t linbits;
    int32_t linmax;
    int32_t ref;
    const uint8_t (*tree)[2];  // node pairs
    int32_t tree_length;       // 0: codes only (0, 0)
};

// The tables themselves, kHuffmanTables[34], are in huffman_tables.h.

// Always 0. out receives the 576 quantised values in bitstream order; when
// zeroFrom is not null it receives a line from which on all values are zero.
int32_t L3_huffmanDecode(int32_t granule, int32_t channel, const FrameHeader* header,
                         MainDataReservoir* reservoir, int32_t out[576], const SideInfo* sideInfo,
                         int32_t part2_start, int32_t* zeroFrom = nullptr);

// One codeword with escapes and signs: x, y for pair tables; v, w, x, y for the
// quadruple tables (v and w may be null for pair tables).
void L3_huffmanCodeword(const HuffmanTable* table, int32_t* x, int32_t* y, int32_t* v, int32_t* w,
                        MainDataReservoir* reservoir);

// The same codeword by the lookup tables L3_huffmanDecode uses (table 0..33):
// identical values and reader position.
void L3_huffmanCodewordFast(int32_t table, int32_t* x, int32_t* y, int32_t* v, int32_t* w,
                            MainDataReservoir* reservoir);
