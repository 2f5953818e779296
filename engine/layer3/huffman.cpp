#include "engine/layer3/huffman.h"

#include <cstring>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

#include "engine/hot_path.h"
#include "engine/layer3/huffman_tables.h"
#include "engine/layer3/reservoir.h"
#include "engine/layer3/tables.h"

namespace {

#if defined(__GNUC__)
#define ZELK_HUFFMAN_INLINE [[gnu::always_inline]] inline
#define ZELK_HUFFMAN_LIKELY(x) __builtin_expect(!!(x), 1)
#else
#define ZELK_HUFFMAN_INLINE inline
#define ZELK_HUFFMAN_LIKELY(x) (x)
#endif

constexpr int32_t kHop = 250;

constexpr bool isQuadrupleTable(const HuffmanTable* table)
{
    const char* n = table->name;
    return n[0] == '3' && (n[1] == '2' || n[1] == '3') && n[2] == '\0';
}

constexpr int32_t stepNode(const uint8_t (*tree)[2], int32_t node, int32_t bit)
{
    // A distance that does not fit a byte is split: each hop lands on a node
    // whose same-side byte carries the rest of it.
    int32_t step = tree[node][bit];
    while (step >= kHop) {
        node += step;
        step = tree[node][bit];
    }
    return node + step;
}

// Follows the tree bit by bit from node 0 to a leaf and returns the leaf value.
int32_t walkTree(const HuffmanTable* table, MainDataReservoir* reservoir)
{
    const uint8_t(*tree)[2] = table->tree;
    int32_t node = 0;
    while (tree[node][0] != 0) {
        node = stepNode(tree, node, static_cast<int32_t>(Reservoir_readBits(reservoir, 1)));
    }
    return tree[node][1];
}

// ---- Table-driven decoding ---------------------------------------------------
// Each pair tree is unrolled into lookup levels built at compile time from the
// trees by the same steps as the walk, so every code decodes to the same leaf.
// The next `width` bits index an entry that is
//   full:  the codeword and its sign bits lie within these bits; x, y signed,
//          len = codeword + sign bits;
//   leaf:  the codeword lies within them but an escape or a sign bit does not;
//          x, y unsigned, len = codeword bits of this level;
//   link:  len = width, then the next level (offset and width in the entry).
// Most pairs of a real stream are full entries of the first level.

constexpr int32_t kRootBits = 11;
constexpr int32_t kSubBits = 6;
constexpr uint8_t kFull = 0;
constexpr uint8_t kLeaf = 1;
constexpr uint8_t kLinkKind = 2;  // the width in the upper four bits
// The 15 distinct pair trees use 24008 entries (94 KB, shared by all instances).
constexpr int32_t kPoolSize = 24008;

struct PairEntry {
    int8_t x, y;  // a link keeps its level's offset here, low byte first
    uint8_t len;
    uint8_t kind;
};

// A table's code as the pool holds it: the root level as an offset, since a
// value built at compile time cannot point into itself.
struct PairLevels {
    int32_t root = -1;      // -1: the table has no codes
    int32_t width = 1;      // bits indexing the root level
    int32_t linbits = 0;
    int32_t escape = 16;    // the value that takes linbits; 16 (never) without
    int32_t perRefill = 1;  // pairs that always fit 56 cached bits (1..3)
};

struct LookupPool {
    PairEntry entries[kPoolSize] = {};
    int32_t used = 0;
    PairLevels pair[32] = {};
    bool overflow = false;
};

// What the decoder reads: the same with the root level's address.
struct PairCode {
    const PairEntry* root;  // null: the table has no codes
    int32_t width;
    int32_t linbits;
    int32_t escape;
    int32_t perRefill;
};

// Longest code below each node. Distances point forward, so every child has a
// larger index than its parent: one pass from the last node fills the array.
constexpr void depthsOf(const HuffmanTable& table, uint8_t depth[512])
{
    for (int32_t node = table.tree_length - 1; node >= 0; --node) {
        depth[node] = 0;
        if (table.tree[node][0] == 0) continue;
        const int32_t zero = stepNode(table.tree, node, 0);
        const int32_t one = stepNode(table.tree, node, 1);
        const int32_t below = depth[zero] > depth[one] ? depth[zero] : depth[one];
        depth[node] = static_cast<uint8_t>(1 + below);
    }
}

struct LevelBuild {
    LookupPool* pool;
    const uint8_t (*tree)[2];
    const uint8_t* depth;
    int32_t escape;
};

constexpr int32_t buildLevel(const LevelBuild& build, int32_t start, int32_t bits);

// The entries of a level under node, reached by the used bits of prefix: a leaf
// fills the patterns it prefixes, an inner node at the level's width links on.
constexpr void fillLevel(const LevelBuild& build, PairEntry* level, int32_t bits, int32_t node, int32_t used, int32_t prefix)
{
    const uint8_t(*tree)[2] = build.tree;
    if (tree[node][0] != 0 && used < bits) {
        fillLevel(build, level, bits, stepNode(tree, node, 0), used + 1, prefix << 1);
        fillLevel(build, level, bits, stepNode(tree, node, 1), used + 1, (prefix << 1) | 1);
        return;
    }
    const int32_t span = bits - used;
    PairEntry* first = level + (prefix << span);
    if (tree[node][0] != 0) {
        const int32_t depth = build.depth[node] + 2;
        const int32_t width = depth < kSubBits ? depth : kSubBits;
        const int32_t next = buildLevel(build, node, width);
        *first = PairEntry{static_cast<int8_t>(next & 0xFF), static_cast<int8_t>(next >> 8),
                           static_cast<uint8_t>(bits), static_cast<uint8_t>(kLinkKind | (width << 4))};
        return;
    }
    const int32_t a = tree[node][1] >> 4;
    const int32_t b = tree[node][1] & 15;
    const int32_t signs = (a != 0) + (b != 0);
    for (int32_t low = 0; low < (1 << span); ++low) {
        if (a == build.escape || b == build.escape || used + signs > bits) {
            first[low] = PairEntry{static_cast<int8_t>(a), static_cast<int8_t>(b), static_cast<uint8_t>(used), kLeaf};
            continue;
        }
        // The sign bits are the first bits after the codeword.
        int32_t k = span;
        int32_t x = a;
        int32_t y = b;
        if (x != 0 && ((low >> --k) & 1) != 0) x = -x;
        if (y != 0 && ((low >> --k) & 1) != 0) y = -y;
        first[low] = PairEntry{static_cast<int8_t>(x), static_cast<int8_t>(y), static_cast<uint8_t>(used + signs), kFull};
    }
}

constexpr int32_t buildLevel(const LevelBuild& build, int32_t start, int32_t bits)
{
    LookupPool* pool = build.pool;
    const int32_t base = pool->used;
    if (base + (1 << bits) > kPoolSize) {
        pool->overflow = true;
        return 0;
    }
    pool->used += 1 << bits;
    fillLevel(build, pool->entries + base, bits, start, 0, 0);
    return base;
}

constexpr LookupPool buildPool()
{
    LookupPool pool;
    for (int32_t t = 0; t < 32; ++t) {
        const HuffmanTable& table = kHuffmanTables[t];
        PairLevels& c = pool.pair[t];
        c = PairLevels{-1, 1, table.linbits, table.linbits > 0 ? table.xlen - 1 : 16, 1};
        if (table.tree_length == 0) continue;
        uint8_t depths[512] = {};
        depthsOf(table, depths);
        const int32_t depth = depths[0];
        const int32_t maxPairBits = depth + 2 + 2 * table.linbits;
        c.perRefill = 56 / maxPairBits < 3 ? 56 / maxPairBits : 3;
        c.width = depth + 2 < kRootBits ? depth + 2 : kRootBits;
        // Tables 16..23 and 24..31 share their trees (ref names the first of
        // each) and escape value. By number, not address: the tables' addresses
        // are no constants where they may be interposed (a library built with
        // default visibility).
        const int32_t owner = table.ref >= 0 ? table.ref : t;
        for (int32_t u = 0; u < t; ++u) {
            const int32_t other = kHuffmanTables[u].ref >= 0 ? kHuffmanTables[u].ref : u;
            if (other == owner && pool.pair[u].escape == c.escape) c.root = pool.pair[u].root;
        }
        if (c.root < 0) c.root = buildLevel(LevelBuild{&pool, table.tree, depths, c.escape}, 0, c.width);
    }
    return pool;
}

constexpr LookupPool kLookup = buildPool();
static_assert(!kLookup.overflow && kLookup.used == kPoolSize, "the pair trees fill the pool exactly");

constexpr PairCode pairCode(int32_t t)
{
    const PairLevels& c = kLookup.pair[t];
    return PairCode{c.root < 0 ? nullptr : kLookup.entries + c.root, c.width, c.linbits, c.escape, c.perRefill};
}

// Spelt out: built by a loop into a std::array, the decoder's hot loop came
// out with 1.5 % more instructions.
constexpr PairCode kPairCodes[32] = {
    pairCode(0),  pairCode(1),  pairCode(2),  pairCode(3),  pairCode(4),  pairCode(5),  pairCode(6),  pairCode(7),
    pairCode(8),  pairCode(9),  pairCode(10), pairCode(11), pairCode(12), pairCode(13), pairCode(14), pairCode(15),
    pairCode(16), pairCode(17), pairCode(18), pairCode(19), pairCode(20), pairCode(21), pairCode(22), pairCode(23),
    pairCode(24), pairCode(25), pairCode(26), pairCode(27), pairCode(28), pairCode(29), pairCode(30), pairCode(31),
};

// The count1 tables in one step: a codeword (at most 6 bits) and the sign bits
// of its nonzero values fit the next 10 bits, which index the four signed values
// and the bits they take.
constexpr int32_t kQuadBits = 10;

struct QuadLookup {
    int32_t values[2][1 << kQuadBits][4] = {};  // v, w, x, y
    uint8_t bits[2][1 << kQuadBits] = {};
    bool complete = true;
};

constexpr QuadLookup buildQuads()
{
    QuadLookup q;
    for (int32_t t = 0; t < 2; ++t) {
        const uint8_t(*tree)[2] = kHuffmanTables[32 + t].tree;
        for (int32_t pattern = 0; pattern < (1 << kQuadBits); ++pattern) {
            auto bitAt = [&](int32_t k) { return (pattern >> (kQuadBits - 1 - k)) & 1; };
            int32_t node = 0;
            int32_t used = 0;
            while (tree[node][0] != 0 && used < kQuadBits) node = stepNode(tree, node, bitAt(used++));
            if (tree[node][0] != 0) q.complete = false;
            const int32_t leaf = tree[node][1];
            for (int32_t k = 0; k < 4; ++k) {
                int32_t value = (leaf >> (3 - k)) & 1;
                if (value != 0) {
                    if (used == kQuadBits) q.complete = false;
                    if (used < kQuadBits && bitAt(used++) != 0) value = -1;
                }
                q.values[t][pattern][k] = value;
            }
            q.bits[t][pattern] = static_cast<uint8_t>(used);
        }
    }
    return q;
}

constexpr QuadLookup kQuads = buildQuads();
static_assert(kQuads.complete, "every count1 codeword and its signs fit the lookup's bits");

#if defined(__GNUC__)
inline uint64_t loadBigEndian64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}
#else
inline uint64_t loadBigEndian64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int32_t k = 0; k < 8; ++k) v = (v << 8) | p[k];
    return v;
}
#endif

// A granule's bytes copied out of the ring, read through a 64-bit cache refilled
// by one unaligned load: after refill() the cache holds at least 56 bits, and
// the bits under the count are already the stream's, so refills need no loop.
// Refills past the copy are refused (canRefill); the caller then starts over
// with the ring reader.
class BufferBits {
public:
    BufferBits(const uint8_t* buffer, int32_t length, int32_t firstBit)
        : buffer_(buffer), p_(buffer), limit_(buffer + length - 8)
    {
        refill();
        skip(firstBit);
    }

    bool canRefill() const { return p_ <= limit_; }
    void refill()
    {
        cache_ |= loadBigEndian64(p_) >> count_;
        p_ += (63 - count_) >> 3;
        count_ |= 56;
    }
    // Bits from the buffer's first.
    int32_t bit() const { return 8 * static_cast<int32_t>(p_ - buffer_) - count_; }
    int32_t count() const { return count_; }
    // 64 bits wide, so an index from it needs no zero extension before the table read.
    uint64_t peek(int32_t n) const { return cache_ >> (64 - n); }
    void skip(int32_t n)
    {
        cache_ <<= n;
        count_ -= n;
    }

private:
    const uint8_t* buffer_;
    const uint8_t* p_;
    const uint8_t* limit_;
    uint64_t cache_ = 0;
    int32_t count_ = 0;
};

template <class Bits>
ZELK_HUFFMAN_INLINE int32_t signedValue(int32_t value, Bits& bits)
{
    if (value == 0) return 0;
    const bool negative = bits.peek(1) != 0;
    bits.skip(1);
    return negative ? -value : value;
}

// One pair (a tree exists) from a cache refilled before it: full entries end
// here; links, escapes and signs past a level are followed after.
template <class Bits>
ZELK_HUFFMAN_INLINE void decodePair(const PairCode& c, Bits& bits, int32_t* out)
{
    const PairEntry* e = c.root + bits.peek(c.width);
    if (ZELK_HUFFMAN_LIKELY(e->kind == kFull)) {
        bits.skip(e->len);
        out[0] = e->x;
        out[1] = e->y;
        return;
    }
    while ((e->kind & 15) == kLinkKind) {
        const int32_t offset = static_cast<uint8_t>(e->x) | (static_cast<uint8_t>(e->y) << 8);
        bits.skip(e->len);
        e = kLookup.entries + offset + bits.peek(e->kind >> 4);
    }
    bits.skip(e->len);
    if (e->kind == kFull) {
        out[0] = e->x;
        out[1] = e->y;
        return;
    }
    int32_t a = e->x;
    int32_t b = e->y;
    if (a == c.escape) {
        a += static_cast<int32_t>(bits.peek(c.linbits));
        bits.skip(c.linbits);
    }
    out[0] = signedValue(a, bits);
    if (b == c.escape) {
        b += static_cast<int32_t>(bits.peek(c.linbits));
        bits.skip(c.linbits);
    }
    out[1] = signedValue(b, bits);
}

// The pairs of [i, stop) of one region, K of them per refill. False when the
// reader cannot refill (the buffer reader near the end of its copy).
template <int32_t K, class Bits>
ZELK_HUFFMAN_INLINE bool decodePairs(const PairCode& c, Bits& bits, int32_t* out, int32_t& i, int32_t stop)
{
    while (stop - i > 2 * (K - 1)) {
        if (!bits.canRefill()) return false;
        bits.refill();
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 3
#endif
        for (int32_t k = 0; k < K; ++k) decodePair(c, bits, out + i + 2 * k);
        i += 2 * K;
    }
    if (i < stop) {
        if (!bits.canRefill()) return false;
        bits.refill();
        for (; i < stop; i += 2) decodePair(c, bits, out + i);
    }
    return true;
}

// Big values and count1 quadruples of one granule from bits, with endBit the
// granule's end in the reader's bits. Leaves i after the last value written.
// False when the reader ran out (nothing is then final).
template <class Bits>
ZELK_HUFFMAN_INLINE bool decodeValues(const GranuleInfo& gi, int32_t region1Start, int32_t region2Start,
                                      Bits& bits, int32_t endBit, int32_t out[576], int32_t& i)
{
    // The side information reader rejects more than 288; the bound keeps out[] safe regardless.
    const int32_t bigEnd = 2 * (gi.big_values < 288 ? gi.big_values : 288);
    i = 0;
    for (int32_t region = 0; region < 3; ++region) {
        const int32_t regionEnd = region == 0 ? region1Start : region == 1 ? region2Start : bigEnd;
        // A copy: the stores to out[] could otherwise alias the table fields.
        const PairCode code = kPairCodes[gi.table_select[region] & 31];
        const int32_t stop = regionEnd < bigEnd ? regionEnd : bigEnd;
        if (code.root == nullptr) {
            for (; i < stop; ++i) out[i] = 0;
            continue;
        }
        bool more;
        if (code.perRefill >= 3) {
            more = decodePairs<3>(code, bits, out, i, stop);
        } else if (code.perRefill == 2) {
            more = decodePairs<2>(code, bits, out, i, stop);
        } else {
            more = decodePairs<1>(code, bits, out, i, stop);
        }
        if (!more) return false;
    }

    // Count1: each quadruple takes at most 10 bits, five per refill. The reader is
    // before endBit while count() > bit() + count() - endBit.
    const int32_t(*values)[4] = kQuads.values[gi.count1table_select & 1];
    const uint8_t* lengths = kQuads.bits[gi.count1table_select & 1];
    for (;;) {
        if (bits.bit() >= endBit || i >= 576) return true;
        if (!bits.canRefill()) return false;
        bits.refill();
        const int32_t threshold = bits.bit() + bits.count() - endBit;
        for (int32_t k = 0; k < 5; ++k) {
            if (bits.count() <= threshold) return true;
            if (i > 572) {
                // Line 574: only v and w have lines left.
                if (i == 574) {
                    const int32_t index = static_cast<int32_t>(bits.peek(kQuadBits));
                    bits.skip(lengths[index]);
                    out[574] = values[index][0];
                    out[575] = values[index][1];
                    i = 576;
                }
                return true;
            }
            const int32_t index = static_cast<int32_t>(bits.peek(kQuadBits));
            bits.skip(lengths[index]);
            std::memcpy(out + i, values[index], sizeof values[index]);
            i += 4;
        }
    }
}

int32_t applySign(int32_t value, MainDataReservoir* reservoir)
{
    if (value != 0 && Reservoir_readBits(reservoir, 1) != 0) {
        return -value;
    }
    return value;
}

// Bytes copied for one granule: its 4095 bits at most, the byte its first bit
// lies in, and a tail: a refill before the end loads at most 15 bytes past the
// end's byte, so only granules whose big values overrun need the ring.
constexpr int32_t kCopyTail = 16;
constexpr int32_t kCopyMax = 512 + 1 + kCopyTail;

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


void L3_huffmanCodewordFast(int32_t table, int32_t* x, int32_t* y, int32_t* v, int32_t* w,
                            MainDataReservoir* reservoir)
{
    ReservoirBits bits(reservoir);
    if (table >= 32) {
        const int32_t index = static_cast<int32_t>(bits.peek(kQuadBits));
        bits.skip(kQuads.bits[table & 1][index]);
        const int32_t* q = kQuads.values[table & 1][index];
        *v = q[0];
        *w = q[1];
        *x = q[2];
        *y = q[3];
    } else {
        const PairCode& code = kPairCodes[table & 31];
        if (code.root != nullptr) {
            int32_t pair[2];
            decodePair(code, bits, pair);
            *x = pair[0];
            *y = pair[1];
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

ZELK_HOT_PATH int32_t L3_huffmanDecode(int32_t granule, int32_t channel, const FrameHeader* header,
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

    // The stream bit of the reader and of the granule's end.
    const int32_t startBit = 8 * reservoir->byte_index + 8 - reservoir->bits_left;
    const int32_t endBit = startBit + (end - reservoir->bit_position);

    // The granule's bytes out of the ring; a reader running past the copy (only
    // big values overrunning a broken granule by more than the tail) starts over
    // on the ring itself.
    const int32_t firstByte = startBit >> 3;
    const int32_t endRel = endBit - 8 * firstByte;
    int32_t length = (endRel > 0 ? (endRel + 7) >> 3 : 0) + kCopyTail;
    if (length > kCopyMax) length = kCopyMax;
    uint8_t copy[kCopyMax];
    for (int32_t done = 0; done < length;) {
        const int32_t slot = Reservoir_slot(firstByte + done);
        const int32_t run = length - done < kReservoirSize - slot ? length - done : kReservoirSize - slot;
        const int32_t* src = reservoir->ring + slot;
        for (int32_t k = 0; k < run; ++k) copy[done + k] = static_cast<uint8_t>(src[k]);
        done += run;
    }

    int32_t i = 0;
    int32_t finalBit;
    BufferBits fast(copy, length, startBit & 7);
    if (decodeValues(gi, region1Start, region2Start, fast, endRel, out, i)) {
        finalBit = fast.bit() + 8 * firstByte;
    } else {
        ReservoirBits slow(reservoir);
        decodeValues(gi, region1Start, region2Start, slow, endBit, out, i);
        finalBit = slow.bit();
    }

    if (finalBit > endBit) {
        // The last codeword ran past part2_3_length, so its values cannot be trusted:
        // drop the last four.
        if (i > 3) i -= 4;
    }
    // The reader ends at the granule's end (stepped back, or past stuffing and
    // ancillary bits), on the byte holding its last bit as a read leaves it; a
    // granule that reads nothing and ends where it starts leaves it untouched.
    if (finalBit != startBit || endBit != startBit) {
        reservoir->bit_position = end;
        const int32_t last = endBit - 1;
        reservoir->byte_index = last >> 3;
        reservoir->bits_left = 8 * reservoir->byte_index + 7 - last;
    }

    if (zeroFrom != nullptr) *zeroFrom = i;
#if defined(__SSE2__) && defined(__GNUC__)
    // By 16-byte stores: the string store the compiler would make of the loop
    // starts slowly on some processors, a large part of a granule's decoding. The
    // empty asm hides the pattern from that rewrite.
    for (; (i & 3) != 0 && i < 576; ++i) out[i] = 0;
    for (int32_t* p = out + i; p < out + 576; p += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_setzero_si128());
        __asm__("" : "+r"(p));
    }
#else
    for (; i < 576; ++i) out[i] = 0;
#endif
    return 0;
}
