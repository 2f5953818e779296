/*
 * Checks Layer III Huffman decoding in stages that build on each other: the shape of the code
 * trees, single codewords, then whole granules. Streams are assembled as strings of '0' and '1',
 * with most codewords looked up in the same kHuffmanTables the decoder uses, so the later stages
 * rely on the tree tests to pin those tables down. Each string is packed into a MainDataReservoir,
 * decoded, and judged by the output values and by the exact bit position of the reader. The
 * granule tests share a fixture that holds the reservoir, the side information and the output
 * lines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/layer3/huffman.h"
#include "engine/layer3/huffman_tables.h"
#include "engine/layer3/reservoir.h"

namespace {

bool isQuadruple(int32_t number) { return number >= 32; }

// Every leaf of a tree with the bit sequence that reaches it, following hops
// the way the decoder does. Fails the test on a distance that leaves the tree.
struct Leaf {
    // Pairs are packed as x * 16 + y, so 0x23 is (2, 3); quadruples as v * 8 + w * 4 + x * 2 + y,
    // so (1, 0, 1, 1) is 11.
    int32_t value;
    std::string code;
};

// A fatal assertion leaves only the current call, so callers further up the recursion carry on and
// the list may end up incomplete. A test that depends on the whole list has to check HasFailure()
// afterwards.
void collectLeaves(const HuffmanTable& t, int32_t node, const std::string& code,
                   std::vector<Leaf>* leaves)
{
    ASSERT_GE(node, 0);
    ASSERT_LT(node, t.tree_length) << "table " << t.name << " code " << code;
    ASSERT_LE(code.size(), 19u) << "table " << t.name << ": deeper than any Layer III code";
    // A zero in column 0 marks a leaf, whose value is in column 1. An inner node cannot look like
    // this, because its distances are at least 1.
    if (t.tree[node][0] == 0) {
        leaves->push_back({t.tree[node][1], code});
        return;
    }
    for (int bit = 0; bit < 2; ++bit) {
        int32_t target = node;
        int32_t step = t.tree[node][bit];
        // Entries are relative distances. One of 250 or more is a hop: add it and read the same
        // bit column at the node reached, without using up another bit. From node 0, entries 250,
        // 250 and 2 lead to node 502.
        while (step >= 250) {
            target += step;
            ASSERT_LT(target, t.tree_length) << "table " << t.name << ": hop leaves the tree";
            step = t.tree[target][bit];
        }
        // A positive distance moves each branch to a higher index, so the recursion cannot loop.
        ASSERT_GT(step, 0) << "table " << t.name << ": distances point forward";
        collectLeaves(t, target + step, code + static_cast<char>('0' + bit), leaves);
    }
}

// The table must have a tree. Tables 0, 4 and 14 have length 0, and the range assertion on the
// root would fail for them.
std::vector<Leaf> leavesOf(int32_t number)
{
    std::vector<Leaf> leaves;
    collectLeaves(kHuffmanTables[number], 0, "", &leaves);
    return leaves;
}

// An unknown value records a failure but still returns an empty code, so the calling test goes on
// with a stream that lacks this codeword.
std::string codeOf(int32_t number, int32_t value)
{
    for (const Leaf& leaf : leavesOf(number)) {
        if (leaf.value == value) return leaf.code;
    }
    ADD_FAILURE() << "table " << number << " has no leaf " << value;
    return "";
}

std::string pairCode(int32_t table, int32_t x, int32_t y) { return codeOf(table, x * 16 + y); }
std::string quadCode(int32_t table, int32_t v, int32_t w, int32_t x, int32_t y)
{
    return codeOf(table, v * 8 + w * 4 + x * 2 + y);
}

// Puts the most significant bit first, the order in which linbits are read: bitsOf(5, 4) is
// "0101".
std::string bitsOf(uint32_t value, int32_t n)
{
    std::string s;
    for (int32_t k = n - 1; k >= 0; --k) s += static_cast<char>('0' + ((value >> k) & 1));
    return s;
}

// A reservoir holding the given bit string from stream byte 0, reader at its first bit.
std::unique_ptr<MainDataReservoir> reservoirWith(const std::string& bits)
{
    auto r = std::make_unique<MainDataReservoir>();
    *r = MainDataReservoir{};
    // 8 means that no bit of the current byte has been used; the zero left by the reset would
    // describe a used-up byte.
    r->bits_left = 8;
    const size_t bytes = (bits.size() + 7) / 8;
    for (size_t i = 0; i < bits.size(); ++i) {
        // Stream bits count from the top of each byte, so bit 9 sets 0x40 in ring[1].
        if (bits[i] == '1') r->ring[i / 8] |= 0x80 >> (i % 8);
    }
    r->write_count = static_cast<int32_t>(bytes);
    return r;
}

void expectReaderAt(const MainDataReservoir& r, int32_t position)
{
    EXPECT_EQ(r.bit_position, position);
    // The reader's position is stored in two forms that must agree: at bit 14, byte_index 1 and
    // bits_left 2 give 8 + 8 - 2. A byte boundary can be the old byte with 0 bits left or the next
    // one with 8, and both pass.
    EXPECT_EQ(8 * r.byte_index + 8 - r.bits_left, position) << "byte_index/bits_left disagree";
    EXPECT_GE(r.bits_left, 0);
    EXPECT_LE(r.bits_left, 8);
}

// ---- The trees -----------------------------------------------------------------

TEST(HuffmanTables, EveryTreeIsCompleteAndCodesEachValueOnce)
{
    // For a pair table, three checks together prove that each pair has exactly one code: the leaf
    // count is xlen * ylen, no value repeats, and all values are in range.
    for (int32_t n = 0; n < 34; ++n) {
        SCOPED_TRACE("table " + std::to_string(n));
        const HuffmanTable& t = kHuffmanTables[n];
        EXPECT_EQ(std::string(t.name), std::to_string(n));
        if (n == 0 || n == 4 || n == 14) {
            EXPECT_EQ(t.tree_length, 0);
            EXPECT_EQ(t.xlen * t.ylen, 0);
            continue;
        }
        ASSERT_GT(t.tree_length, 0);
        const std::vector<Leaf> leaves = leavesOf(n);
        // The counts below mean nothing on a partial list. HasFailure() covers the whole test, so
        // a failure on an earlier table also stops the loop here.
        ASSERT_FALSE(HasFailure());
        const size_t expected = isQuadruple(n) ? 16u : static_cast<size_t>(t.xlen * t.ylen);
        EXPECT_EQ(leaves.size(), expected);
        // A full binary tree over these leaves has 2L - 1 nodes; anything more would be
        // unreachable nodes or hop nodes, and these trees need neither.
        EXPECT_EQ(t.tree_length, static_cast<int32_t>(2 * leaves.size() - 1));

        std::set<int32_t> values;
        uint64_t kraft = 0;  // in units of 2^-32
        for (const Leaf& leaf : leaves) {
            EXPECT_TRUE(values.insert(leaf.value).second) << "value " << leaf.value << " twice";
            if (isQuadruple(n)) {
                EXPECT_LT(leaf.value, 16);
            } else {
                EXPECT_LT(leaf.value / 16, t.xlen) << "code " << leaf.code;
                EXPECT_LT(leaf.value % 16, t.ylen) << "code " << leaf.code;
            }
            // A code of n bits takes up 2^-n of the code space, so 1 bit adds 2^31 and 19 bits add
            // 2^13. A sum of exactly 2^32 leaves no bit sequence undecodable, and it needs the
            // 64-bit type.
            kraft += uint64_t{1} << (32 - leaf.code.size());
        }
        EXPECT_EQ(kraft, uint64_t{1} << 32) << "Kraft sum differs from 1";
    }
}

TEST(HuffmanTables, DescriptorsMatchTheStandard)
{
    const int32_t sizes[16] = {0, 2, 3, 3, 0, 4, 4, 6, 6, 6, 8, 8, 8, 16, 0, 16};
    for (int32_t n = 0; n < 16; ++n) {
        EXPECT_EQ(kHuffmanTables[n].xlen, sizes[n]) << n;
        EXPECT_EQ(kHuffmanTables[n].ylen, sizes[n]) << n;
        EXPECT_EQ(kHuffmanTables[n].linbits, 0) << n;
        EXPECT_EQ(kHuffmanTables[n].ref, -1) << n;
    }
    const int32_t linbits[16] = {1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
    for (int32_t n = 16; n < 32; ++n) {
        const HuffmanTable& t = kHuffmanTables[n];
        // Tables 16 to 23 share one tree and 24 to 31 another, with linbits varying inside each
        // group. The first table of a group owns the tree and has ref -1; the others refer to it.
        const int32_t owner = n < 24 ? 16 : 24;
        EXPECT_EQ(t.linbits, linbits[n - 16]) << n;
        EXPECT_EQ(t.linmax, (1 << t.linbits) - 1) << n;
        EXPECT_EQ(t.xlen, 16) << n;
        EXPECT_EQ(t.tree, kHuffmanTables[owner].tree) << n;
        EXPECT_EQ(t.tree_length, kHuffmanTables[owner].tree_length) << n;
        EXPECT_EQ(t.ref, n == owner ? -1 : owner) << n;
    }
    EXPECT_NE(kHuffmanTables[16].tree, kHuffmanTables[24].tree);
    for (int32_t n : {32, 33}) {
        EXPECT_EQ(kHuffmanTables[n].xlen, 1);
        EXPECT_EQ(kHuffmanTables[n].ylen, 16);
        EXPECT_EQ(kHuffmanTables[n].linbits, 0);
    }
}

TEST(HuffmanTables, WellKnownCodewords)
{
    struct Case {
        int32_t table, value;
        const char* code;
    };
    // Values are packed, so 0xFC is the pair (15, 12). These entries tie values to codes: a tree
    // with two leaf values swapped would still pass the completeness test.
    const Case cases[] = {
        {1, 0x00, "1"},
        {1, 0x11, "000"},
        {2, 0x22, "000000"},
        {6, 0x11, "10"},
        {7, 0x55, "0000000000"},
        {13, 0x00, "1"},
        {13, 0xFC, "0000000000000000001"},  // the only 19-bit codes are in table 13
        {15, 0x00, "111"},
        {16, 0x00, "1"},
        {16, 0xFF, "00000011"},
        {24, 0x00, "1111"},
        {24, 0xFF, "0011"},
        {32, 0x0, "1"},     // count1 table A: (0, 0, 0, 0)
        {32, 0xF, "000001"},
        {33, 0x0, "1111"},  // count1 table B: every codeword is 4 bits
        {33, 0xF, "0000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf(c.table, c.value), c.code) << "table " << c.table << " value " << c.value;
    }
}

// ---- One codeword ---------------------------------------------------------------

TEST(HuffmanCodeword, TablesWithoutTreeReadNothing)
{
    for (int32_t n : {0, 4, 14}) {
        auto r = reservoirWith("10110011");
        // Starting at 7 shows that the zeros in x and y were written by the call.
        int32_t x = 7, y = 7, v = 7, w = 7;
        L3_huffmanCodeword(&kHuffmanTables[n], &x, &y, &v, &w, r.get());
        EXPECT_EQ(x, 0);
        EXPECT_EQ(y, 0);
        expectReaderAt(*r, 0);
    }
}

TEST(HuffmanCodeword, EscapesAndSigns)
{
    struct Case {
        const char* what;
        int32_t table, x, y;
        std::string tail;  // bits after the codeword: linbits and sign bits as the decoder reads them
        int32_t wantX, wantY;
    };
    // The tail holds linbits of x, sign of x, linbits of y, sign of y, each only where it applies.
    // In the first case 15 + 5 with sign 1 gives -20, and 3 with sign 0 stays 3. The widest escape
    // is 15 + 8191 = 8206.
    const Case cases[] = {
        {"x = 15 reads linbits, then its sign", 24, 15, 3, bitsOf(5, 4) + "1" + "0", -20, 3},
        {"x = 14 is no escape", 24, 14, 15, "0" + bitsOf(15, 4) + "1", 14, -30},
        {"zero reads no sign", 24, 0, 0, "", 0, 0},
        {"zero x, escaped y", 24, 0, 15, bitsOf(0, 4) + "1", 0, -15},
        {"widest escape", 23, 15, 15, bitsOf(8191, 13) + "0" + bitsOf(8191, 13) + "1", 8206, -8206},
        {"smallest escape", 16, 15, 1, "1" + std::string("1") + "0", -16, 1},
        {"no linbits: 15 is a value", 15, 15, 15, "01", 15, -15},
        {"small table", 1, 1, 0, "1", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bits = pairCode(c.table, c.x, c.y) + c.tail;
        // A surplus read would take these ones as linbits or signs. Where that leaves the values
        // intact, such as a sign read for a zero, the position check still catches it.
        auto r = reservoirWith(bits + "1111111111111111");
        int32_t x = 99, y = 99;
        L3_huffmanCodeword(&kHuffmanTables[c.table], &x, &y, nullptr, nullptr, r.get());
        EXPECT_EQ(x, c.wantX);
        EXPECT_EQ(y, c.wantY);
        expectReaderAt(*r, static_cast<int32_t>(bits.size()));
    }
}

// Signs follow the codeword in the order v, w, x, y, and a zero takes none. For (1, 0, 1, 1) the
// bits 1, 0, 1 therefore belong to v, x and y.
TEST(HuffmanCodeword, QuadruplesTakeOneSignBitPerNonzeroValue)
{
    for (int32_t table : {32, 33}) {
        SCOPED_TRACE("table " + std::to_string(table));
        const std::string bits = quadCode(table, 1, 0, 1, 1) + "1" + "0" + "1";
        auto r = reservoirWith(bits + "11111111");
        int32_t v = 9, w = 9, x = 9, y = 9;
        L3_huffmanCodeword(&kHuffmanTables[table], &x, &y, &v, &w, r.get());
        EXPECT_EQ(v, -1);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(x, 1);
        EXPECT_EQ(y, -1);
        expectReaderAt(*r, static_cast<int32_t>(bits.size()));
    }
}

// Needs a hand-made tree, since the real ones contain no hop nodes. Entries are single bytes, so a
// distance of 502 cannot be stored in one. Nodes left at zero look like leaves of value 0, so a
// wrong landing yields (0, 0) and reads no signs.
TEST(HuffmanCodeword, FollowsHops)
{
    // Node 0 sends bit 1 through two hop nodes (250 and 500) to the leaf at 502.
    static uint8_t tree[503][2] = {};
    tree[0][0] = 1;
    tree[0][1] = 250;
    tree[1][0] = 0;
    tree[1][1] = 0x11;
    tree[250][1] = 250;
    tree[500][1] = 2;
    tree[502][0] = 0;
    tree[502][1] = 0x23;
    const HuffmanTable hopping = {"hop", 16, 16, 0, 0, -1, tree, 503};

    struct Case {
        const char* bits;
        int32_t x, y;
    };
    // Both paths use one code bit and two sign bits, so the reader ends at 3 either way: hops cost
    // no bits.
    for (const Case& c : {Case{"0" "1" "0", -1, 1}, Case{"1" "0" "1", 2, -3}}) {
        auto r = reservoirWith(std::string(c.bits) + "00000");
        int32_t x = 0, y = 0;
        L3_huffmanCodeword(&hopping, &x, &y, nullptr, nullptr, r.get());
        EXPECT_EQ(x, c.x) << c.bits;
        EXPECT_EQ(y, c.y) << c.bits;
        expectReaderAt(*r, 3);
    }
}

// ---- One granule ----------------------------------------------------------------

class HuffmanDecode : public ::testing::Test {
protected:
    // The 0x5A5A marker exposes lines the decoder never wrote, which could otherwise pass as
    // correct zeros.
    void SetUp() override
    {
        header_ = FrameHeader{};
        header_.ID = 1;
        header_.sampling_frequency = 0;  // 44.1 kHz: sfb_long 0, 4, 8, ... 418, 576
        side_ = SideInfo{};
        for (int32_t& value : out_) value = 0x5A5A;
        for (int32_t& value : guard_) value = kGuard;
    }

    // The other granules stay zeroed, so decoding with swapped or wrong indices would find an
    // empty entry here instead of the test's settings.
    GranuleInfo& gi() { return side_.ch[1].gr[1]; }

    // Decodes granule 1, channel 1 from bits: the granule starts part2Start bits in,
    // and its scale factors take the next scaleFactorBits.
    void decode(const std::string& bits, int32_t part2Start, int32_t scaleFactorBits = 0)
    {
        reservoir_ = reservoirWith(bits + std::string(64, '1'));
        if (part2Start + scaleFactorBits > 0) {
            // Brings the reader to the first Huffman bit. part2_3_length still counts from
            // part2Start and so includes the scale factor bits.
            Reservoir_readBits(reservoir_.get(), part2Start + scaleFactorBits);
        }
        EXPECT_EQ(L3_huffmanDecode(1, 1, &header_, reservoir_.get(), out_, &side_, part2Start), 0);
        for (int32_t value : guard_) EXPECT_EQ(value, kGuard) << "written past line 575";
    }

    static constexpr int32_t kGuard = 0x7E57;

    FrameHeader header_;
    SideInfo side_;
    std::unique_ptr<MainDataReservoir> reservoir_;
    // guard_ directly follows out_ (standard layout, same type, no padding).
    int32_t out_[576];
    int32_t guard_[4];
};

TEST_F(HuffmanDecode, RegionBoundaries)
{
    // Region 0 uses table 0 (zeros), region 1 table 1 coding (1, 1), region 2
    // table 2 coding (2, 1); the output shows where each pair was decoded.
    struct Case {
        const char* what;
        int32_t window_switching_flag, block_type, region0_count, region1_count, big_values;
        int32_t region1Start, region2Start;
    };
    // In the index 24 case region 2 would start at 4, before region 1 at 162. Region 0 still
    // covers everything below 162, region 1 is empty and region 2 follows, hence the equal starts.
    // Start and stop blocks get 36 from sfb_long[8] as well; the short block tells the two sources
    // apart, since sfb_long[9] is 44.
    const Case cases[] = {
        {"long, smallest regions", 0, 0, 0, 0, 8, 4, 8},
        {"long, typical", 0, 0, 5, 3, 60, 24, 52},
        {"long, index 24 lands on sfb_short's 4", 0, 0, 15, 7, 90, 162, 162},
        {"long, index 23 lands on sfb_short's 0", 0, 0, 14, 7, 70, 134, 134},
        {"window switching, start block", 1, 1, 7, 13, 30, 36, 576},
        {"window switching, stop block", 1, 3, 7, 13, 40, 36, 576},
        {"short block: 36, not sfb_long[9]", 1, 2, 8, 12, 30, 36, 576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework runs SetUp() once per test, so each case restores the markers itself;
        // otherwise output of the previous case could pass for this one's.
        SetUp();
        gi() = GranuleInfo{};
        gi().window_switching_flag = c.window_switching_flag;
        gi().block_type = c.block_type;
        gi().region0_count = c.region0_count;
        gi().region1_count = c.region1_count;
        gi().big_values = c.big_values;
        gi().table_select[0] = 0;
        gi().table_select[1] = 1;
        gi().table_select[2] = 2;
        std::string bits;
        // Lines below region1Start add no bits, because table 0 decodes (0, 0) without reading.
        // region2Start is compared first so that region 2 wins when both starts are equal.
        for (int32_t i = 0; i < 2 * c.big_values; i += 2) {
            if (i >= c.region2Start) {
                bits += pairCode(2, 2, 1) + "01";
            } else if (i >= c.region1Start) {
                bits += pairCode(1, 1, 1) + "01";
            }
        }
        gi().part2_3_length = static_cast<int32_t>(bits.size());
        decode(bits, 0);
        for (int32_t i = 0; i < 576; i += 2) {
            int32_t x = 0, y = 0;
            if (i < 2 * c.big_values && i >= c.region2Start) {
                x = 2, y = -1;
            } else if (i < 2 * c.big_values && i >= c.region1Start) {
                x = 1, y = -1;
            }
            ASSERT_EQ(out_[i], x) << "line " << i;
            ASSERT_EQ(out_[i + 1], y) << "line " << i + 1;
        }
        expectReaderAt(*reservoir_, gi().part2_3_length);
    }
}

// The scale factors use up the whole length of 11, so no codeword may be read. The reader stays at
// 3 + 11 = 14, in front of the bits 0101.
TEST_F(HuffmanDecode, NoHuffmanBitsGivesSilence)
{
    // big_values 0 and part2_3_length covering only the scale factors.
    gi().part2_3_length = 11;
    decode("101" "10110111010" "0101", 3, 11);
    for (int32_t i = 0; i < 576; ++i) ASSERT_EQ(out_[i], 0) << i;
    expectReaderAt(*reservoir_, 14);
}

TEST_F(HuffmanDecode, Count1RunsToTheEndOfTheGranule)
{
    gi().big_values = 1;
    gi().table_select[0] = 1;
    gi().count1table_select = 0;
    const std::string bits = pairCode(1, 1, 0) + "0" + quadCode(32, 0, 1, 0, 1) + "10" +
                             quadCode(32, 0, 0, 0, 0) + quadCode(32, 1, 1, 1, 1) + "0000";
    gi().part2_3_length = static_cast<int32_t>(bits.size());
    decode("101" + bits, 3);
    const int32_t want[14] = {1, 0, 0, -1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1};
    for (int32_t i = 0; i < 14; ++i) EXPECT_EQ(out_[i], want[i]) << i;
    for (int32_t i = 14; i < 576; ++i) ASSERT_EQ(out_[i], 0) << i;
    expectReaderAt(*reservoir_, 3 + gi().part2_3_length);
}

TEST_F(HuffmanDecode, QuadrupleAtLine574StoresOnlyVAndW)
{
    gi().big_values = 287;
    gi().table_select[0] = gi().table_select[1] = gi().table_select[2] = 0;
    gi().count1table_select = 1;
    // All four values are nonzero, so the x and y signs are still read.
    const std::string bits = quadCode(33, 1, 1, 1, 1) + "1" "0" "1" "1";
    gi().part2_3_length = static_cast<int32_t>(bits.size());
    decode(bits, 0);
    for (int32_t i = 0; i < 574; ++i) ASSERT_EQ(out_[i], 0) << i;
    EXPECT_EQ(out_[574], -1);
    EXPECT_EQ(out_[575], 1);
    expectReaderAt(*reservoir_, gi().part2_3_length);
}

// 288 pairs fill all 576 lines. At 5 bits each they end at bit 1440, and the stuffing extends the
// granule to 1485.
TEST_F(HuffmanDecode, BigValues288FillsEveryLine)
{
    gi().big_values = 288;
    gi().table_select[0] = gi().table_select[1] = gi().table_select[2] = 1;
    gi().region0_count = 3;
    gi().region1_count = 4;
    std::string bits;
    for (int32_t i = 0; i < 288; ++i) bits += pairCode(1, 1, 1) + (i % 2 ? "01" : "10");
    // Stuffing after the last pair: the count1 loop must not run, the bits are skipped.
    const std::string stuffing(45, '0');
    gi().part2_3_length = static_cast<int32_t>(bits.size() + stuffing.size());
    decode(bits + stuffing + "1", 0);
    for (int32_t i = 0; i < 576; i += 2) {
        ASSERT_EQ(out_[i], (i / 2) % 2 ? 1 : -1) << i;
        ASSERT_EQ(out_[i + 1], (i / 2) % 2 ? -1 : 1) << i + 1;
    }
    expectReaderAt(*reservoir_, gi().part2_3_length);
    EXPECT_EQ(Reservoir_readBits(reservoir_.get(), 1), 1u) << "reader not right behind the stuffing";
}

TEST_F(HuffmanDecode, UnderrunSkipsTheRestOfTheGranule)
{
    // part2_3_length may cover bits no codeword uses once all 576 lines are decoded.
    gi().big_values = 286;
    gi().count1table_select = 1;
    const std::string bits = quadCode(33, 0, 0, 0, 0) + std::string(300, '0');
    gi().part2_3_length = static_cast<int32_t>(bits.size());
    decode("1101" + bits + "1", 4);
    for (int32_t i = 0; i < 576; ++i) ASSERT_EQ(out_[i], 0) << i;
    expectReaderAt(*reservoir_, 4 + gi().part2_3_length);
    EXPECT_EQ(Reservoir_readBits(reservoir_.get(), 1), 1u);
}

// Once decoding has passed the granule's end, the last four lines are zeroed and the reader
// returns to that end. In the first case quad2 runs from bit 5 to bit 11, beyond 9, so only the
// four lines of quad1 remain.
TEST_F(HuffmanDecode, OverrunDiscardsTheLastFourValuesAndStepsBack)
{
    struct Case {
        const char* what;
        int32_t big_values;
        std::string data;
        int32_t part2_3_length;
        std::vector<int32_t> kept;  // out[0..] after the decode; the rest is zero
    };
    const std::string quad1 = quadCode(33, 0, 0, 0, 1) + "0";        // (0, 0, 0, 1), 5 bits
    const std::string quad2 = quadCode(33, 1, 1, 0, 0) + "1" + "0";  // (-1, 1, 0, 0), 6 bits
    std::string pairs;
    for (int i = 0; i < 10; ++i) pairs += pairCode(1, 1, 1) + "00";  // 5 bits each
    // All big_values pairs are decoded whatever the length. Ten pairs use 50 bits against a length
    // of 7 and give 20 lines, of which 16 stay, even those read beyond the end. A single pair has
    // fewer than four lines to discard, and both are kept.
    const Case cases[] = {
        {"count1 codeword straddles the end", 0, quad1 + quad2, 9, {0, 0, 0, 1}},
        {"count1 codeword ends one bit late", 0, quad1 + quad2, 10, {0, 0, 0, 1}},
        {"big values alone run past the end", 3, pairs.substr(0, 15), 7, {1, 1}},
        {"big values overrun by several bytes", 10, pairs, 7, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"overrun within the first pair keeps it", 1, pairs.substr(0, 5), 3, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        gi() = GranuleInfo{};
        gi().big_values = c.big_values;
        gi().table_select[0] = gi().table_select[1] = gi().table_select[2] = 1;
        gi().count1table_select = 1;
        gi().part2_3_length = c.part2_3_length;
        const int32_t part2Start = 6;
        const std::string stream = "011010" + c.data + std::string(16, '1');
        decode(stream, part2Start);
        for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(out_[i], c.kept[i]) << i;
        for (size_t i = c.kept.size(); i < 576; ++i) ASSERT_EQ(out_[i], 0) << i;
        const int32_t end = part2Start + c.part2_3_length;
        // With ten pairs the reader has to go back from bit 56 to bit 13, across several bytes.
        expectReaderAt(*reservoir_, end);
        // The next read continues with the first bit after the granule.
        EXPECT_EQ(Reservoir_readBits(reservoir_.get(), 8), std::stoul(stream.substr(end, 8), nullptr, 2));
    }
}

}  // namespace
