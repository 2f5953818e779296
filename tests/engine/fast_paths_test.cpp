// The fast paths of the stages against the plain ones they replace, bit for bit,
// with the kernels of every CPU level this processor has (dsp_test.cpp checks
// the kernels themselves): the whole-granule synthesis and hybrid filterbank
// against their one-by-one forms, requantisation and alias reduction bounded by
// the coded lines against the full scan, the byte-wise CRC and the lookup-table
// Huffman decoder against the bit-by-bit and tree-walk forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "engine/bitreader.h"
#include "engine/cpu.h"
#include "engine/crc.h"
#include "engine/dsp.h"
#include "engine/layer3/huffman.h"
#include "engine/layer3/huffman_tables.h"
#include "engine/layer3/hybrid.h"
#include "engine/layer3/requantize.h"
#include "engine/layer3/sideinfo.h"
#include "engine/layer3/reservoir.h"
#include "engine/layer3/stereo.h"
#include "engine/layer3/tables.h"
#include "engine/synth.h"
#include "support/cpu_levels.h"

using namespace zelk::test;

namespace {

// Side information of one block kind, all other fields zero.
GranuleInfo blockGranule(int32_t switching, int32_t blockType, int32_t mixed)
{
    GranuleInfo g{};
    g.window_switching_flag = switching;
    g.block_type = blockType;
    g.mixed_block_flag = mixed;
    return g;
}

// Synth_granule reorders the work of 18 Synth_filter calls (four DCTs at a time,
// the last group overlapping): same outputs, ring and ring position over granules
// that wrap the ring.
TEST(FastPaths, GranuleSynthesisMatchesSlotBySlotFilter)
{
    for (const auto& [level, dsp] : levelTables()) {
        SCOPED_TRACE(level);
        auto a = std::make_unique<SynthState>();
        auto b = std::make_unique<SynthState>();
        Synth_init(a.get());
        Synth_init(b.get());
        std::mt19937_64 rng(9);
        for (int granule = 0; granule < 3; ++granule) {
            double subbands[576];
            for (double& x : subbands) x = wideRandom(rng);
            double want[576];
            for (int s = 0; s < 18; ++s) {
                double slot[32];
                for (int sb = 0; sb < 32; ++sb) slot[sb] = subbands[18 * sb + s];
                Synth_filter(&dsp, a.get(), slot, 1, want + 32 * s);
            }
            double got[576];
            Synth_granule(&dsp, b.get(), subbands, 1, got);
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << "granule " << granule;
            ASSERT_EQ(std::memcmp(a->ring[1], b->ring[1], sizeof a->ring[1]), 0);
            ASSERT_EQ(a->ringPos[1], b->ringPos[1]);
        }
    }
}

// L3_hybridGranule against L3_hybrid subband by subband (and
// L3_frequencyInversion when it inverts) over every block type, mixed blocks and
// silent subbands (also all -0.0, which the IMDCT would turn into a -0.0
// overlap) among the busy ones: outputs and overlaps.
TEST(FastPaths, HybridGranuleMatchesSubbandBySubband)
{
    for (const auto& [level, dsp] : levelTables()) {
        SCOPED_TRACE(level);
        std::mt19937_64 rng(13);
        auto a = std::make_unique<HybridState>();
        auto b = std::make_unique<HybridState>();
        L3_initTables(a.get());
        L3_initTables(b.get());
        struct Case {
            int32_t switching, blockType, mixed;
        };
        const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {1, 3, 0}, {1, 2, 0}, {1, 2, 1}, {1, 1, 1}};
        for (const Case& c : cases) {
            for (const bool invert : {false, true}) {
                const GranuleInfo g = blockGranule(c.switching, c.blockType, c.mixed);
                double in[576];
                for (int i = 0; i < 576; ++i) in[i] = (i / 18) % 5 == 3 ? 0.0 : wideRandom(rng);
                for (int i = 18 * 9; i < 18 * 10; ++i) in[i] = -0.0;
                sameRandomOverlaps(a.get(), b.get(), rng);
                double want[576];
                double got[576];
                for (int sb = 0; sb < 32; ++sb) L3_hybrid(a.get(), &g, in + 18 * sb, want + 18 * sb, sb, 0);
                if (invert) L3_frequencyInversion(want);
                L3_hybridGranule(&dsp, b.get(), &g, in, got, 0, 32, invert);
                ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << "block type " << c.blockType << " invert " << invert;
                ASSERT_EQ(std::memcmp(a->overlap[0], b->overlap[0], sizeof a->overlap[0]), 0);
            }
        }
    }
}

// L3_antialias in place against its out-of-place form for each block kind, its
// count of subbands bounding the nonzero lines and the filterbank bounded by it.
TEST(FastPaths, AntialiasInPlaceMatchesOutOfPlace)
{
    for (const auto& [level, dsp] : levelTables()) {
        SCOPED_TRACE(level);
        auto tables = std::make_unique<HybridState>();
        L3_initTables(tables.get());
        std::mt19937_64 rng(19);
        struct Case {
            int32_t switching, blockType, mixed, lastNonzero;
        };
        // Last nonzero lines at the borders' reach: line 17 spreads into subband 1,
        // line 9 lies below the first butterfly.
        const Case cases[] = {{0, 0, 0, 575}, {0, 0, 0, 100}, {0, 0, 0, -1}, {0, 0, 0, 0},  {0, 0, 0, 9},
                              {0, 0, 0, 10},  {0, 0, 0, 17},  {0, 0, 0, 18}, {0, 0, 0, 557}, {1, 2, 0, 575},
                              {1, 2, 0, 40},  {1, 2, 1, 575}, {1, 2, 1, 17}, {1, 3, 0, 300}};
        auto hybridA = std::make_unique<HybridState>();
        auto hybridB = std::make_unique<HybridState>();
        L3_initTables(hybridA.get());
        L3_initTables(hybridB.get());
        for (const Case& c : cases) {
            const GranuleInfo g = blockGranule(c.switching, c.blockType, c.mixed);
            double in[576];
            for (int i = 0; i < 576; ++i) in[i] = i <= c.lastNonzero ? wideRandom(rng) : 0.0;
            double want[576];
            L3_antialias(&dsp, tables.get(), &g, in, want);
            const int32_t subbands = L3_antialias(&dsp, tables.get(), &g, in, in);
            ASSERT_EQ(std::memcmp(want, in, sizeof want), 0) << "block type " << c.blockType << " last " << c.lastNonzero;
            // The reported subbands bound the nonzero lines, so the filterbank may skip the rest.
            for (int i = 18 * subbands; i < 576; ++i) ASSERT_EQ(in[i], 0.0) << "last " << c.lastNonzero << " line " << i;
            sameRandomOverlaps(hybridA.get(), hybridB.get(), rng);
            double full[576];
            double bounded[576];
            L3_hybridGranule(&dsp, hybridA.get(), &g, in, full, 0);
            L3_hybridGranule(&dsp, hybridB.get(), &g, in, bounded, 0, subbands);
            ASSERT_EQ(std::memcmp(full, bounded, sizeof full), 0) << "last " << c.lastNonzero;
            ASSERT_EQ(std::memcmp(hybridA->overlap[0], hybridB->overlap[0], sizeof hybridA->overlap[0]), 0);
        }
    }
}

// The CRC by whole bytes against one bit per call, for every width 0..32 from
// random registers, including upper bits that must not carry.
TEST(FastPaths, CrcBytewiseMatchesBitByBit)
{
    std::mt19937_64 rng(31);
    for (int round = 0; round < 200; ++round) {
        const uint32_t value = static_cast<uint32_t>(rng());
        const uint32_t start = static_cast<uint32_t>(rng());
        for (int32_t n = 0; n <= 32; ++n) {
            uint32_t whole = start;
            Crc_update(&whole, value, n);
            uint32_t bitwise = start;
            for (int32_t bit = n - 1; bit >= 0; --bit) Crc_update(&bitwise, (value >> bit) & 1, 1);
            if (n == 0) bitwise &= 0xFFFF;
            ASSERT_EQ(whole, bitwise) << "n=" << n;
        }
    }
}

// Frames without a CRC word read their side information without the accumulator:
// the same fields, result and reader state as with it, for MPEG-1 and LSF, mono
// and stereo, including data that is rejected part way through.
TEST(FastPaths, SideInfoWithoutCrcMatchesWithCrc)
{
    std::mt19937_64 rng(47);
    for (int round = 0; round < 400; ++round) {
        uint8_t bytes[64];
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
        FrameHeader h{};
        h.ID = round & 1;
        h.mode = (round >> 1) & 3;
        BitReader withCrc;
        BitReader_reset(&withCrc, bytes);
        BitReader without = withCrc;
        SideInfo a{};
        SideInfo b{};
        uint32_t crc = 0;
        const int32_t resultA = L3_readSideInfo(&withCrc, &a, &h, &crc);
        const int32_t resultB = L3_readSideInfo(&without, &b, &h, nullptr);
        ASSERT_EQ(resultA, resultB) << "round " << round;
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "round " << round;
        ASSERT_EQ(std::memcmp(&withCrc, &without, sizeof withCrc), 0) << "round " << round;
    }
}

// Requantisation told where the Huffman values end against the scan of all 576
// lines: the same doubles, and the returned end is the line after the last
// nonzero value, for long, short and mixed blocks and tails ending mid-band.
TEST(FastPaths, RequantiseFromCodedEndMatchesFullScan)
{
    struct Case {
        int32_t switching, mixed, lastNonzero;
    };
    const Case cases[] = {{0, 0, 575}, {0, 0, 300}, {0, 0, 0}, {0, 0, -1}, {1, 0, 100}, {1, 1, 37}, {1, 1, 575}};
    std::mt19937_64 rng(37);
    std::uniform_int_distribution<int32_t> value(-40, 40);
    std::uniform_int_distribution<int32_t> scale(0, 15);
    for (const Case& c : cases) {
        FrameHeader header{};
        header.ID = 1;
        header.sampling_frequency = 0;
        GranuleInfo g{};
        g.global_gain = 180;
        g.window_switching_flag = c.switching;
        g.block_type = c.switching != 0 ? 2 : 0;
        g.mixed_block_flag = c.mixed;
        g.subblock_gain[1] = 2;
        ScaleFactors sf[2]{};
        for (int32_t& l : sf[0].l) l = scale(rng);
        for (auto& w : sf[0].s) {
            for (int32_t& b : w) b = scale(rng);
        }
        int32_t q[576];
        for (int32_t i = 0; i < 576; ++i) q[i] = i < c.lastNonzero ? value(rng) : 0;
        if (c.lastNonzero >= 0) q[c.lastNonzero] = 7;
        // The coded region may end past the last nonzero value (zeros in count1).
        const int32_t coded = c.lastNonzero + 1 + (c.lastNonzero < 560 ? 12 : 0);
        double want[576];
        double got[576];
        for (const auto& [level, dsp] : levelTables()) {
            for (int i = 0; i < 576; ++i) want[i] = got[i] = 5.0;
            L3_requantize(&dsp, 0, q, want, sf, &g, &header);
            ASSERT_EQ(L3_requantize(&dsp, 0, q, got, sf, &g, &header, coded), c.lastNonzero + 1) << level;
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << level << " last " << c.lastNonzero;
        }
    }
}

// Random bytes in every slot and the reader at a random bit, sometimes just
// before the ring's wrap; then codewords of one table until well past 4096 bytes'
// worth of reading could wrap, each compared with the walk: the four values and
// all three reader fields.
TEST(FastPaths, HuffmanLookupMatchesTreeWalkForEveryTable)
{
    std::mt19937 rng(11);
    for (int32_t table = 0; table < 34; ++table) {
        SCOPED_TRACE("table " + std::to_string(table));
        for (int32_t round = 0; round < 20; ++round) {
            auto walk = std::make_unique<MainDataReservoir>();
            *walk = MainDataReservoir{};
            for (int32_t& slot : walk->ring) slot = static_cast<int32_t>(rng() & 0xFF);
            walk->byte_index = round % 4 == 0 ? kReservoirSize - 3 : static_cast<int32_t>(rng() % 4096);
            walk->bits_left = static_cast<int32_t>(rng() % 9);
            walk->bit_position = 8 * walk->byte_index + 8 - walk->bits_left;
            auto fast = std::make_unique<MainDataReservoir>(*walk);
            for (int32_t n = 0; n < 300; ++n) {
                int32_t a[4] = {9, 9, 9, 9};
                int32_t b[4] = {9, 9, 9, 9};
                L3_huffmanCodeword(&kHuffmanTables[table], &a[0], &a[1], &a[2], &a[3], walk.get());
                L3_huffmanCodewordFast(table, &b[0], &b[1], &b[2], &b[3], fast.get());
                ASSERT_EQ(std::memcmp(a, b, sizeof a), 0)
                    << "codeword " << n << ": " << a[0] << "," << a[1] << " vs " << b[0] << "," << b[1];
                ASSERT_EQ(fast->bit_position, walk->bit_position) << "codeword " << n;
                ASSERT_EQ(fast->byte_index, walk->byte_index) << "codeword " << n;
                ASSERT_EQ(fast->bits_left, walk->bits_left) << "codeword " << n;
            }
        }
    }
}

// One granule by the tree walk, codeword after codeword, with the decoder's rules
// for regions, line 574, an overrun (drop four values, step back) and stuffing.
int32_t walkBigValues(const GranuleInfo& gi, const FrameHeader& header, MainDataReservoir* r, int32_t out[576])
{
    const int32_t* sfb = L3_sfbLong(L3_sfbRow(header.ID, header.sampling_frequency));
    const bool shortBlocks = gi.window_switching_flag != 0 && gi.block_type == 2;
    const int32_t region1 = shortBlocks ? 36 : sfb[gi.region0_count + 1];
    const int32_t region2 = shortBlocks ? 576 : sfb[gi.region0_count + gi.region1_count + 2];
    int32_t i = 0;
    for (; i < 2 * gi.big_values; i += 2) {
        const int32_t table = gi.table_select[i < region1 ? 0 : i < region2 ? 1 : 2];
        L3_huffmanCodeword(&kHuffmanTables[table], &out[i], &out[i + 1], nullptr, nullptr, r);
    }
    return i;
}

void walkGranule(const GranuleInfo& gi, const FrameHeader& header, MainDataReservoir* r, int32_t out[576],
                 int32_t part2Start, int32_t* zeroFrom)
{
    const int32_t end = part2Start + gi.part2_3_length;
    int32_t i = walkBigValues(gi, header, r, out);
    while (r->bit_position < end && i < 576) {
        int32_t v, w, x, y;
        L3_huffmanCodeword(&kHuffmanTables[32 + gi.count1table_select], &x, &y, &v, &w, r);
        out[i] = v;
        out[i + 1] = w;
        if (i < 574) {
            out[i + 2] = x;
            out[i + 3] = y;
        }
        i = i < 574 ? i + 4 : 576;
    }
    if (r->bit_position > end) {
        if (i > 3) i -= 4;
        r->bits_left += r->bit_position - end;
        r->bit_position = end;
        while (r->bits_left >= 8) {
            r->bits_left -= 8;
            r->byte_index -= 1;
        }
    }
    while (r->bit_position < end) Reservoir_readBits(r, end - r->bit_position < 32 ? end - r->bit_position : 32);
    *zeroFrom = i;
    for (; i < 576; ++i) out[i] = 0;
}

// Whole granules of random bytes against the walk: random tables (escapes and
// zero tables included), region counts, block kinds and big values; granule
// lengths that fit the big values plus some count1 bits, that end inside them
// (a short or a long overrun), or that end inside the scale factors; the reader
// anywhere in the ring, sometimes just before its wrap, with bit_position rebased
// apart from byte_index. Compared: all 576 values, where they end, and the three
// reader fields.
TEST(FastPaths, HuffmanGranuleMatchesTreeWalk)
{
    std::mt19937 rng(23);
    auto pick = [&](int32_t n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    auto base = std::make_unique<MainDataReservoir>();
    auto walk = std::make_unique<MainDataReservoir>();
    auto fast = std::make_unique<MainDataReservoir>();
    for (int32_t round = 0; round < 3000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        FrameHeader header{};
        header.ID = pick(2);
        header.sampling_frequency = pick(3);
        SideInfo side{};
        const int32_t channel = pick(2);
        const int32_t granule = pick(2);
        GranuleInfo& gi = side.ch[channel].gr[granule];
        gi.window_switching_flag = pick(3) == 0;
        gi.block_type = gi.window_switching_flag != 0 ? 1 + pick(3) : 0;
        gi.region0_count = pick(16);
        gi.region1_count = pick(8);
        gi.big_values = pick(4) == 0 ? 288 : pick(289);
        for (int32_t& t : gi.table_select) t = pick(32);
        gi.count1table_select = pick(2);

        *base = MainDataReservoir{};
        for (int32_t& slot : base->ring) slot = static_cast<int32_t>(rng() & 0xFF);
        base->byte_index = pick(8) == 0 ? kReservoirSize - 1 - pick(600) : pick(2 * kReservoirSize);
        base->bits_left = pick(9);
        base->bit_position = 8 * base->byte_index + 8 - base->bits_left - 8 * kReservoirSize * pick(2);
        const int32_t part2Start = base->bit_position;
        const int32_t scaleFactorBits = pick(3) == 0 ? 0 : pick(127);
        for (int32_t done = 0; done < scaleFactorBits; done += 32)
            Reservoir_readBits(base.get(), scaleFactorBits - done < 32 ? scaleFactorBits - done : 32);

        *walk = *base;
        int32_t scratch[576];
        const int32_t bigBits = (walkBigValues(gi, header, walk.get(), scratch), walk->bit_position - part2Start);
        int32_t length;
        switch (pick(4)) {
        case 0: length = pick(scaleFactorBits + 1); break;
        case 1: length = bigBits - 1 - pick(bigBits < 600 ? bigBits + 1 : 600); break;
        default: length = bigBits + pick(400); break;
        }
        gi.part2_3_length = length < 0 ? 0 : length > 4095 ? 4095 : length;

        *walk = *base;
        *fast = *base;
        int32_t want[576];
        int32_t got[576];
        for (int32_t k = 0; k < 576; ++k) want[k] = got[k] = 0x5A5A;
        int32_t wantEnd = -1;
        int32_t gotEnd = -1;
        walkGranule(gi, header, walk.get(), want, part2Start, &wantEnd);
        L3_huffmanDecode(granule, channel, &header, fast.get(), got, &side, part2Start, &gotEnd);
        ASSERT_EQ(std::memcmp(want, got, sizeof want), 0)
            << "big_values " << gi.big_values << " part2_3_length " << gi.part2_3_length;
        ASSERT_EQ(gotEnd, wantEnd);
        ASSERT_EQ(fast->bit_position, walk->bit_position);
        ASSERT_EQ(fast->byte_index, walk->byte_index);
        ASSERT_EQ(fast->bits_left, walk->bits_left);
    }
}

}  // namespace
