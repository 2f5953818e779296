#include "engine/layer3/huffman.h"

#include "engine/layer3/reservoir.h"
#include "engine/layer3/tables.h"

namespace {

constexpr int32_t kHop = 250;

bool isQuadrupleTable(const HuffmanTable* table)
{
    const char* n = table->name;
    return n[0] == '3' && (n[1] == '2' || n[1] == '3') && n[2] == '\0';
}

// Follows the tree bit by bit from node 0 to a leaf and returns the leaf value.
int32_t walkTree(const HuffmanTable* table, MainDataReservoir* reservoir)
{
    const uint8_t(*tree)[2] = table->tree;
    int32_t node = 0;
    while (tree[node][0] != 0) {
        const int32_t bit = static_cast<int32_t>(Reservoir_readBits(reservoir, 1));
        int32_t step = tree[node][bit];
        // A distance that does not fit a byte is split: each hop lands on a node
        // whose same-side byte carries the rest of it.
        while (step >= kHop) {
            node += step;
            step = tree[node][bit];
        }
        node += step;
    }
    return tree[node][1];
}

int32_t applySign(int32_t value, MainDataReservoir* reservoir)
{
    if (value != 0 && Reservoir_readBits(reservoir, 1) != 0) {
        return -value;
    }
    return value;
}

}  // namespace

void L3_huffmanCodeword(const HuffmanTable* table, int32_t* x, int32_t* y, int32_t* v, int32_t* w,
                        MainDataReservoir* reservoir)
{
    if (table->tree_length == 0) {
        *x = 0;
        *y = 0;
        if (v != nullptr) *v = 0;
        if (w != nullptr) *w = 0;
        return;
    }
    const int32_t leaf = walkTree(table, reservoir);
    if (isQuadrupleTable(table)) {
        *v = applySign((leaf >> 3) & 1, reservoir);
        *w = applySign((leaf >> 2) & 1, reservoir);
        *x = applySign((leaf >> 1) & 1, reservoir);
        *y = applySign(leaf & 1, reservoir);
        return;
    }
    int32_t a = leaf >> 4;
    int32_t b = leaf & 15;
    if (table->linbits > 0 && a == table->xlen - 1) {
        a += static_cast<int32_t>(Reservoir_readBits(reservoir, table->linbits));
    }
    *x = applySign(a, reservoir);
    if (table->linbits > 0 && b == table->ylen - 1) {
        b += static_cast<int32_t>(Reservoir_readBits(reservoir, table->linbits));
    }
    *y = applySign(b, reservoir);
}

int32_t L3_huffmanDecode(int32_t granule, int32_t channel, const FrameHeader* header,
                         MainDataReservoir* reservoir, int32_t out[576], const SideInfo* sideInfo,
                         int32_t part2_start)
{
    const GranuleInfo& gi = sideInfo->ch[channel].gr[granule];
    const int32_t* sfbLong = L3_sfbLong(L3_sfbRow(header->ID, header->sampling_frequency));
    const int32_t end = part2_start + gi.part2_3_length;

    int32_t region1Start;
    int32_t region2Start;
    if (gi.window_switching_flag != 0 && gi.block_type == 2) {
        region1Start = 36;
        region2Start = 576;
    } else {
        // region0_count + region1_count + 2 can reach 24, past sfb_long's 576 into
        // sfb_short's 0 and 4: everything from region 1 on then uses table_select[2].
        region1Start = sfbLong[gi.region0_count + 1];
        region2Start = sfbLong[gi.region0_count + gi.region1_count + 2];
    }

    // The side information reader rejects more than 288; the bound keeps out[] safe regardless.
    const int32_t bigEnd = 2 * (gi.big_values < 288 ? gi.big_values : 288);
    int32_t i = 0;
    for (; i < bigEnd; i += 2) {
        const int32_t select = i < region1Start   ? gi.table_select[0]
                               : i < region2Start ? gi.table_select[1]
                                                  : gi.table_select[2];
        L3_huffmanCodeword(&kHuffmanTables[select & 31], &out[i], &out[i + 1], nullptr, nullptr,
                           reservoir);
    }

    const HuffmanTable* count1 = &kHuffmanTables[32 + (gi.count1table_select & 1)];
    while (reservoir->bit_position < end && i < 576) {
        int32_t v, w, x, y;
        L3_huffmanCodeword(count1, &x, &y, &v, &w, reservoir);
        out[i] = v;
        out[i + 1] = w;
        if (i <= 573) {
            out[i + 2] = x;
            out[i + 3] = y;
            i += 4;
        } else {
            i = 576;
        }
    }

    if (reservoir->bit_position > end) {
        // The last codeword ran past part2_3_length, so its values cannot be trusted:
        // drop the last four and step the reader back to the end of the granule.
        if (i > 3) i -= 4;
        reservoir->bits_left += reservoir->bit_position - end;
        reservoir->bit_position = end;
        while (reservoir->bits_left >= 8) {
            reservoir->bits_left -= 8;
            reservoir->byte_index -= 1;
        }
    }
    // Stuffing or ancillary bits inside the granule.
    while (reservoir->bit_position < end) {
        const int32_t n = end - reservoir->bit_position;
        Reservoir_readBits(reservoir, n < 32 ? n : 32);
    }

    for (; i < 576; ++i) out[i] = 0;
    return 0;
}
