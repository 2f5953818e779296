// Mixed blocks against other decoders run as black boxes. The conformance streams
// hardly use mixed blocks and no encoder in reach writes them, so the streams are
// made here: random values on all 576 lines, random scale factors, sub-block
// gains, preflag and scalefac_scale, MPEG-1 and LSF, mono and stereo. What this
// catches: the long/short switch of requantisation at line 36, the reorder of
// short bands 3..12, the normal window of subbands 0 and 1, the LSF mixed
// scale-factor partitions, and the alias butterflies between the two long
// subbands (border 18): leaving those out puts these streams 85 to 326 LSB off
// both tools.
//
// ffmpeg is left out of streams where a subband goes to short windows from any
// long window but a start window: a mixed block followed by a short one
// (subbands 0 and 1 go from the normal window to short ones), as well as a long
// or stop block followed by a block of type 2. There ffmpeg differs from mpg123,
// madplay and this decoder by tens to thousands of LSB, while those three agree
// within 1 LSB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <string>

#include "support/bit_writer.h"
#include "support/engine_harness.h"
#include "support/reference_decoders.h"
#include "support/vectors.h"

using namespace zelk::test;

namespace {

enum class Blocks {
    Mixed,           // every granule mixed
    Switching,       // long, start, mixed or short, stop, as an encoder switches
    MixedThenShort,  // the same, and a mixed block may be followed by a short one
};

struct MixedCase {
    const char* name;
    int ID;    // 1 MPEG-1 44.1 kHz, 0 LSF 22.05 kHz
    int mode;  // 3 mono, 0 stereo, 1 joint stereo with middle/side only
    Blocks blocks;
    bool ffmpeg;
    // Region 0 of window-switched granules coded with table 0, so their Huffman
    // data starts at region 1: line 36 in short and mixed granules at both rates,
    // sfb_long[8] in start and stop granules (line 54 at 22.05 kHz).
    bool emptyRegion0 = false;
};

// Kinds of granule: mixed, short, and the long types 0, 1 and 3.
enum Kind { kMixed, kShort, kNormal, kStart, kStop };

// LSF widths and partition row from scalefac_compress, without the intensity
// variant (ISO/IEC 13818-3).
void lsfWidths(int q, int slen[4], int& row)
{
    slen[3] = 0;
    if (q < 400) {
        slen[0] = (q >> 4) / 5;
        slen[1] = (q >> 4) % 5;
        slen[2] = (q & 15) >> 2;
        slen[3] = q & 3;
        row = 0;
    } else if (q < 500) {
        const int u = q - 400;
        slen[0] = (u >> 2) / 5;
        slen[1] = (u >> 2) % 5;
        slen[2] = u & 3;
        row = 1;
    } else {
        const int u = q - 500;
        slen[0] = u / 3;
        slen[1] = u % 3;
        slen[2] = 0;
        row = 2;
    }
}

std::vector<uint8_t> makeStream(const MixedCase& c, uint32_t seed, int frames)
{
    // nr_of_sfb_block[row][long, short, mixed][partition], rows 0..2.
    static const int kPartitions[3][3][4] = {
        {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},
        {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
        {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}},
    };
    static const int kSlen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
    static const int kSlen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};

    std::mt19937 rnd(seed);
    auto below = [&rnd](int n) { return static_cast<int>(rnd() % static_cast<uint32_t>(n)); };
    const int nch = c.mode == 3 ? 1 : 2;
    // Block types in an order an encoder may write them: a block of type 2 only
    // after a start block or another block of type 2, a long one after a stop
    // block; and no short block after a mixed one unless the case allows it.
    Kind previous[2] = {kNormal, kNormal};
    auto next = [&below, &c](Kind k) {
        if (k == kNormal || k == kStop) return below(2) == 0 ? kStart : kNormal;
        if (below(3) == 0) return kStop;
        if (k == kMixed && c.blocks == Blocks::Switching) return kMixed;
        return below(3) == 0 ? kShort : kMixed;
    };

    std::vector<uint8_t> stream;
    for (int frame = 0; frame < frames; ++frame) {
        FrameFields f;
        f.ID = c.ID;
        f.bitrate_index = 14;
        f.mode = c.mode;
        f.mode_extension = c.mode == 1 ? 2 : 0;
        BitWriter main;
        for (int gr = 0; gr < (c.ID ? 2 : 1); ++gr) {
            for (int ch = 0; ch < nch; ++ch) {
                GranuleFields& g = f.gr[gr][ch];
                Kind& kind = previous[ch];
                kind = c.blocks == Blocks::Mixed ? kMixed : next(kind);
                g.table_select[0] = g.table_select[1] = g.table_select[2] = 1;
                if (c.emptyRegion0 && kind != kNormal) g.table_select[0] = 0;
                if (kind == kNormal) {
                    g.region0_count = 15;
                    g.region1_count = 7;
                } else {
                    g.window_switching_flag = 1;
                    g.block_type = kind == kStart ? 1 : kind == kStop ? 3 : 2;
                    g.mixed_block_flag = kind == kMixed;
                    for (int& gain : g.subblock_gain) gain = below(8);
                }
                g.global_gain = 165 + below(16);
                g.scalefac_scale = below(2);

                BitWriter part2;
                auto putRandom = [&](int count, int width) {
                    for (int i = 0; i < count; ++i)
                        if (width > 0) part2.put(static_cast<uint32_t>(below(1 << width)), width);
                };
                if (c.ID == 1) {
                    g.scalefac_compress = below(16);
                    g.preflag = below(2);
                    const int w1 = kSlen1[g.scalefac_compress], w2 = kSlen2[g.scalefac_compress];
                    if (kind == kMixed) {
                        putRandom(8 + 9, w1);  // long bands 0..7, short bands 3..5
                        putRandom(18, w2);
                    } else if (kind == kShort) {
                        putRandom(18, w1);
                        putRandom(18, w2);
                    } else {
                        putRandom(11, w1);  // scfsi is 0: every granule sends all 21 bands
                        putRandom(10, w2);
                    }
                } else {
                    g.scalefac_compress = below(512);
                    int slen[4], row = 0;
                    lsfWidths(g.scalefac_compress, slen, row);
                    const int block = kind == kMixed ? 2 : kind == kShort ? 1 : 0;
                    for (int p = 0; p < 4; ++p) putRandom(kPartitions[row][block][p], slen[p]);
                }

                BitWriter huff;
                g.big_values = 288;
                const int region1 = kind == kMixed || kind == kShort || c.ID == 1 ? 36 : 54;
                for (int i = g.table_select[0] == 0 ? region1 : 0; i < 576; i += 2)
                    putTable1Pair(huff, below(3) - 1, below(3) - 1);
                appendGranule(main, g, part2, huff);
            }
        }
        appendFrame(stream, f, main);
    }
    return stream;
}

}  // namespace

TEST(MixedBlocks, AgreeWithOtherDecoders)
{
    if (const char* why = referenceToolsUnavailable()) GTEST_SKIP() << why;
    const MixedCase cases[] = {
        {"mixed-mpeg1-mono", 1, 3, Blocks::Mixed, true},
        {"mixed-mpeg1-stereo", 1, 0, Blocks::Mixed, true},
        {"mixed-mpeg1-ms", 1, 1, Blocks::Mixed, true},
        {"mixed-mpeg1-switching", 1, 0, Blocks::Switching, true},
        {"mixed-mpeg1-mixed-short", 1, 0, Blocks::MixedThenShort, false},
        {"mixed-lsf-mono", 0, 3, Blocks::Mixed, true},
        {"mixed-lsf-stereo", 0, 0, Blocks::Mixed, true},
        {"mixed-lsf-ms", 0, 1, Blocks::Mixed, true},
        {"mixed-lsf-switching", 0, 0, Blocks::Switching, true},
        {"mixed-lsf-mixed-short", 0, 3, Blocks::MixedThenShort, false},
        {"mixed-mpeg1-region1", 1, 0, Blocks::Switching, true, true},
        {"mixed-lsf-region1", 0, 0, Blocks::Switching, true, true},
    };
    int ran = 0;
    uint32_t seed = 20261219u;
    for (const MixedCase& c : cases) {
        ++seed;
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> stream = makeStream(c, seed, 24);
        DecodeStatistics stats{};
        const std::vector<int16_t> ours = decodeStream(stream, 4096, &stats);
        EXPECT_EQ(stats.framesBroken, 0u);
        int peak = 0;
        for (int16_t s : ours) peak = std::max(peak, std::abs(static_cast<int>(s)));
        for (const std::string tool : {"ffmpeg", "mpg123"}) {
            if (tool == "ffmpeg" && !c.ffmpeg) continue;
            if (!haveTool(tool)) {
                std::printf("%-24s skipped: %s is not installed\n", c.name, tool.c_str());
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(expectWithinOneLsbOf(tool, stream, ours, c.name, c.name, peak));
            ++ran;
        }
    }
    if (ran == 0) GTEST_SKIP() << "neither ffmpeg nor mpg123 is installed";
}
