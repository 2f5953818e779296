#include "engine/layer3/huffman.h"

#include "engine/layer3/reservoir.h"
#include "engine/layer3/tables.h"

namespace {

#if defined(__GNUC__)
#define ZELK_HUFFMAN_INLINE [[gnu::always_inline]] inline
#else
#define ZELK_HUFFMAN_INLINE inline
#endif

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

// ---- Table-driven decoding ---------------------------------------------------
// Each tree is unrolled into lookup levels: the next kBits bits index an entry
// that is either a leaf (value, code bits used at this level) or a link to the
// next level, reached after all of this level's bits. Built once per process
// from the trees by the walk above, so every code decodes to the same leaf.

constexpr int32_t kRootBits = 8;
constexpr int32_t kSubBits = 6;
constexpr uint32_t kLink = 0x80000000u;
// The 34 tables use 18304 entries (72 KB, shared by all instances).
constexpr int32_t kPoolSize = 18304;

struct LookupPool {
    uint32_t entries[kPoolSize];
    int32_t used = 0;
    int32_t root[34];  // first entry of each table's root level; -1 without a tree
    bool overflow = false;
};

int32_t stepNode(const uint8_t (*tree)[2], int32_t node, int32_t bit)
{
    int32_t step = tree[node][bit];
    while (step >= kHop) {
        node += step;
        step = tree[node][bit];
    }
    return node + step;
}

int32_t buildLevel(LookupPool* pool, const uint8_t (*tree)[2], int32_t start, int32_t bits)
{
    const int32_t base = pool->used;
    if (base + (1 << bits) > kPoolSize) {
        pool->overflow = true;
        return base;
    }
    pool->used += 1 << bits;
    for (int32_t pattern = 0; pattern < (1 << bits); ++pattern) {
        int32_t node = start;
        int32_t used = 0;
        while (tree[node][0] != 0 && used < bits) {
            node = stepNode(tree, node, (pattern >> (bits - 1 - used)) & 1);
            ++used;
        }
        uint32_t entry;
        if (tree[node][0] == 0) {
            entry = static_cast<uint32_t>(tree[node][1]) | (static_cast<uint32_t>(used) << 8);
        } else {
            const int32_t next = buildLevel(pool, tree, node, kSubBits);
            entry = kLink | static_cast<uint32_t>(next);
        }
        pool->entries[base + pattern] = entry;
    }
    return base;
}

LookupPool buildPool()
{
    LookupPool pool;
    for (int32_t t = 0; t < 34; ++t) {
        const HuffmanTable& table = kHuffmanTables[t];
        pool.root[t] = -1;
        if (table.tree_length == 0) continue;
        // Tables 16..23 and 24..31 share their trees.
        for (int32_t u = 0; u < t; ++u) {
            if (kHuffmanTables[u].tree == table.tree) pool.root[t] = pool.root[u];
        }
        if (pool.root[t] < 0) pool.root[t] = buildLevel(&pool, table.tree, 0, kRootBits);
    }
    return pool;
}

// Process-wide and read-only after static initialisation.
const LookupPool kLookup = buildPool();

// The count1 tables in one step: a codeword (at most 6 bits) and the sign bits
// of its nonzero values fit the next 10 bits, which index the four signed values
// and the bits they take.
constexpr int32_t kQuadBits = 10;

struct QuadEntry {
    int8_t value[4];  // v, w, x, y
    uint8_t bits;
};

struct QuadLookup {
    QuadEntry entries[2][1 << kQuadBits];
    bool complete = true;
};

QuadLookup buildQuads()
{
    QuadLookup q;
    for (int32_t t = 0; t < 2; ++t) {
        const uint32_t* root = kLookup.entries + kLookup.root[32 + t];
        for (int32_t pattern = 0; pattern < (1 << kQuadBits); ++pattern) {
            const uint32_t e = kLookup.root[32 + t] < 0 ? kLink : root[pattern >> (kQuadBits - kRootBits)];
            QuadEntry& entry = q.entries[t][pattern];
            if ((e & kLink) != 0) {
                q.complete = false;
                entry = QuadEntry{};
                continue;
            }
            const int32_t leaf = static_cast<int32_t>(e & 0xFF);
            int32_t used = static_cast<int32_t>((e >> 8) & 0xFF);
            for (int32_t k = 0; k < 4; ++k) {
                int32_t value = (leaf >> (3 - k)) & 1;
                if (value != 0) {
                    if (((pattern >> (kQuadBits - 1 - used)) & 1) != 0) value = -1;
                    ++used;
                }
                entry.value[k] = static_cast<int8_t>(value);
            }
            entry.bits = static_cast<uint8_t>(used);
        }
    }
    return q;
}

const QuadLookup kQuads = buildQuads();

// The reservoir's reader state held in registers for a run of codewords: `cache`
// holds the next `count` stream bits from its top bit; bytes enter it from the
// ring as it drains. store() puts the reservoir where bit-by-bit reads would.
class FastBits {
public:
    explicit FastBits(MainDataReservoir* r)
        : r_(r), start_(8 * r->byte_index + 8 - r->bits_left), next_(start_ >> 3)
    {
        cache_ = 0;
        count_ = -(start_ & 7);
        refill();
    }

    // The stream bit the cache starts at: each byte taken in adds 8, each bit used
    // takes one off count_.
    int32_t bit() const { return 8 * next_ - count_; }
    // Bit position as the reservoir counts it, and the other way round.
    int32_t position() const { return r_->bit_position + (bit() - start_); }
    int32_t bitAt(int32_t position) const { return position - r_->bit_position + start_; }

    uint32_t peek(int32_t n) const { return static_cast<uint32_t>(cache_ >> (64 - n)); }
    void skip(int32_t n)
    {
        cache_ <<= n;
        count_ -= n;
        if (count_ < 32) refill();
    }
    uint32_t read(int32_t n)
    {
        if (n <= 0) return 0;
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }

    void store() const
    {
        const int32_t bit = this->bit();
        if (bit == start_) return;
        r_->bit_position += bit - start_;
        const int32_t last = bit - 1;
        r_->byte_index = last >> 3;
        r_->bits_left = 8 * r_->byte_index + 7 - last;
    }

private:
    // count_ may start negative: the bits of the first byte before the reader.
    void refill()
    {
        while (count_ <= 56) {
            const uint64_t byte = static_cast<uint32_t>(r_->ring[Reservoir_slot(next_)]) & 0xFF;
            // At most 63: count_ is never below -7.
            cache_ |= byte << (56 - count_);
            count_ += 8;
            ++next_;
        }
    }

    MainDataReservoir* r_;
    int32_t start_;
    int32_t next_;
    uint64_t cache_;
    int32_t count_;
};

// The leaf of the next codeword from a table's root level.
ZELK_HUFFMAN_INLINE int32_t lookupLeaf(const uint32_t* root, FastBits& bits)
{
    uint32_t e = root[bits.peek(kRootBits)];
    if ((e & kLink) != 0) {
        bits.skip(kRootBits);
        e = kLookup.entries[(e & ~kLink) + static_cast<int32_t>(bits.peek(kSubBits))];
        while ((e & kLink) != 0) {
            bits.skip(kSubBits);
            e = kLookup.entries[(e & ~kLink) + static_cast<int32_t>(bits.peek(kSubBits))];
        }
    }
    bits.skip(static_cast<int32_t>((e >> 8) & 0xFF));
    return static_cast<int32_t>(e & 0xFF);
}

ZELK_HUFFMAN_INLINE int32_t fastSign(int32_t value, FastBits& bits)
{
    return value != 0 && bits.read(1) != 0 ? -value : value;
}

// What a big-values region needs of its pair table, read once per region.
struct PairCode {
    const uint32_t* root;  // null: the table has no codes
    int32_t linbits;
    int32_t escapeX, escapeY;  // the value that takes linbits; 16 (never) without
};

inline PairCode pairCode(int32_t t)
{
    const HuffmanTable& table = kHuffmanTables[t];
    PairCode c;
    c.root = kLookup.root[t] < 0 ? nullptr : kLookup.entries + kLookup.root[t];
    c.linbits = table.linbits;
    c.escapeX = table.linbits > 0 ? table.xlen - 1 : 16;
    c.escapeY = table.linbits > 0 ? table.ylen - 1 : 16;
    return c;
}

// One pair (a tree exists): x's escape and sign, then y's. Without an escape the
// one or two sign bits are taken together (the cache holds at least 32 bits).
ZELK_HUFFMAN_INLINE void fastPair(const PairCode& c, FastBits& bits, int32_t* x, int32_t* y)
{
    const int32_t leaf = lookupLeaf(c.root, bits);
    int32_t a = leaf >> 4;
    int32_t b = leaf & 15;
    if (a == c.escapeX || b == c.escapeY) {
        if (a == c.escapeX) a += static_cast<int32_t>(bits.read(c.linbits));
        *x = fastSign(a, bits);
        if (b == c.escapeY) b += static_cast<int32_t>(bits.read(c.linbits));
        *y = fastSign(b, bits);
        return;
    }
    uint32_t signs = bits.peek(2);
    int32_t used = 0;
    if (a != 0) {
        if ((signs & 2) != 0) a = -a;
        signs <<= 1;
        used = 1;
    }
    if (b != 0) {
        if ((signs & 2) != 0) b = -b;
        ++used;
    }
    bits.skip(used);
    *x = a;
    *y = b;
}

// One quadruple of count1 table t (0: A, 1: B) with its signs.
ZELK_HUFFMAN_INLINE void fastQuad(int32_t t, FastBits& bits, int32_t* v, int32_t* w, int32_t* x, int32_t* y)
{
    const QuadEntry& e = kQuads.entries[t][bits.peek(kQuadBits)];
    bits.skip(e.bits);
    *v = e.value[0];
    *w = e.value[1];
    *x = e.value[2];
    *y = e.value[3];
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

bool L3_huffmanLookupComplete() { return !kLookup.overflow && kQuads.complete; }

void L3_huffmanCodewordFast(int32_t table, int32_t* x, int32_t* y, int32_t* v, int32_t* w,
                            MainDataReservoir* reservoir)
{
    FastBits bits(reservoir);
    if (table >= 32) {
        fastQuad(table & 1, bits, v, w, x, y);
    } else {
        const PairCode code = pairCode(table & 31);
        if (code.root != nullptr) {
            fastPair(code, bits, x, y);
        } else {
            // As the walk: v and w are written only by the tables without codes.
            *x = 0;
            *y = 0;
            if (v != nullptr) *v = 0;
            if (w != nullptr) *w = 0;
        }
    }
    bits.store();
}

int32_t L3_huffmanDecode(int32_t granule, int32_t channel, const FrameHeader* header,
                         MainDataReservoir* reservoir, int32_t out[576], const SideInfo* sideInfo,
                         int32_t part2_start, int32_t* zeroFrom)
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
    FastBits bits(reservoir);
    for (int32_t region = 0; region < 3; ++region) {
        const int32_t regionEnd = region == 0 ? region1Start : region == 1 ? region2Start : bigEnd;
        const PairCode code = pairCode(gi.table_select[region] & 31);
        const int32_t stop = regionEnd < bigEnd ? regionEnd : bigEnd;
        if (code.root == nullptr) {
            for (; i < stop; ++i) out[i] = 0;
        } else {
            for (; i < stop; i += 2) fastPair(code, bits, &out[i], &out[i + 1]);
        }
    }

    const int32_t count1 = gi.count1table_select & 1;
    const int32_t endBit = bits.bitAt(end);
    while (bits.bit() < endBit && i < 576) {
        int32_t v, w, x, y;
        fastQuad(count1, bits, &v, &w, &x, &y);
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
    bits.store();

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

    if (zeroFrom != nullptr) *zeroFrom = i;
    for (; i < 576; ++i) out[i] = 0;
    return 0;
}
