// Intensity stereo against other decoders run as black boxes. No encoder in reach
// writes intensity stereo, so the streams are made here: channel 0 carries random
// values on all 576 lines, channel 1 a few low lines and random intensity
// positions. Where the right channel ends decides where intensity starts, and is
// varied per granule. Both decoders must agree within 1 LSB.
//
// Two cases are kept out on purpose because this decoder differs from both others
// there by design: a long block whose intensity region starts at band 21 (band 21
// then takes position 0, not band 20's) and a short window whose region starts at
// band 12 (position 0, not band 11's). Mixed blocks are left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "support/bit_writer.h"
#include "support/engine_harness.h"
#include "support/reference_decoders.h"
#include "support/vectors.h"

using namespace zelk::test;

namespace {

struct StreamCase {
    const char* name;
    int ID;              // 1 MPEG-1 44.1 kHz, 0 LSF 22.05 kHz
    bool shortBlocks;
    int mode_extension;  // 1 intensity, 3 intensity and middle/side
    int positions;       // positions drawn from 0..positions-1
    const char* reference;
};

std::vector<uint8_t> makeStream(const StreamCase& c, uint32_t seed)
{
    std::mt19937 rnd(seed);
    auto below = [&rnd](uint32_t n) { return static_cast<int>(rnd() % n); };
    // One past the right channel's last value: often the first line of a band, and
    // all below 3 x sfb_short[11] and sfb_long[20] at both rates.
    const int lastLines[] = {0, 0, 1, 5, 21, 37, 101, 300};

    std::vector<uint8_t> stream;
    for (int frame = 0; frame < 40; ++frame) {
        FrameFields f;
        f.ID = c.ID;
        f.bitrate_index = 14;
        f.mode = 1;
        f.mode_extension = c.mode_extension;
        BitWriter main;
        for (int gr = 0; gr < (c.ID ? 2 : 1); ++gr) {
            const int last = lastLines[below(8)];
            for (int ch = 0; ch < 2; ++ch) {
                GranuleFields& g = f.gr[gr][ch];
                g.table_select[0] = g.table_select[1] = g.table_select[2] = 1;
                if (c.shortBlocks) {
                    g.window_switching_flag = 1;
                    g.block_type = 2;
                    g.subblock_gain[1] = 1;
                } else {
                    g.region0_count = 15;
                    g.region1_count = 7;
                }
                BitWriter part2;
                int values[576] = {};
                if (ch == 0) {
                    g.global_gain = 160;
                    for (int& v : values) v = below(3) - 1;
                    g.big_values = 288;
                } else {
                    g.global_gain = 165;
                    if (c.ID == 1) {
                        g.scalefac_compress = 15;  // slen1 4, slen2 3
                        const int wide = c.shortBlocks ? 18 : 11, narrow = c.shortBlocks ? 18 : 10;
                        for (int i = 0; i < wide; ++i) part2.put(static_cast<uint32_t>(below(c.positions)), 4);
                        for (int i = 0; i < narrow; ++i) part2.put(static_cast<uint32_t>(below(c.positions)), 3);
                    } else {
                        // v = 129: widths (3, 3, 3, 0), partitions of row 3; the low bit
                        // picks the intensity ratio.
                        g.scalefac_compress = 2 * 129 + below(2);
                        const int count = c.shortBlocks ? 36 : 21;
                        for (int i = 0; i < count; ++i) part2.put(static_cast<uint32_t>(below(c.positions)), 3);
                    }
                    for (int i = 0; i < last; ++i) values[i] = below(4) == 0 ? below(3) - 1 : 0;
                    if (last > 0) values[last - 1] = 1;
                    g.big_values = (last + 1) / 2;
                }
                BitWriter huff;
                for (int i = 0; i < 2 * g.big_values; i += 2) putTable1Pair(huff, values[i], values[i + 1]);
                appendGranule(main, g, part2, huff);
            }
        }
        appendFrame(stream, f, main);
    }
    return stream;
}

}  // namespace

TEST(IntensityStereo, AgreesWithOtherDecoders)
{
    if (const char* why = referenceToolsUnavailable()) GTEST_SKIP() << why;
    const StreamCase cases[] = {
        {"mpeg1-long-is", 1, false, 1, 8, "ffmpeg"},
        {"mpeg1-long-is-ms", 1, false, 3, 8, "ffmpeg"},
        {"mpeg1-short-is", 1, true, 1, 8, "ffmpeg"},
        {"mpeg1-short-is-ms", 1, true, 3, 8, "ffmpeg"},
        {"lsf-long-is", 0, false, 1, 7, "ffmpeg"},
        {"lsf-short-is-ms", 0, true, 3, 7, "ffmpeg"},
        // ffmpeg does not treat an LSF position at its limit as illegal; mpg123 does.
        {"lsf-long-is-limit", 0, false, 1, 8, "mpg123"},
        {"lsf-short-is-limit", 0, true, 3, 8, "mpg123"},
    };
    int ran = 0;
    uint32_t seed = 20261218u;
    for (const StreamCase& c : cases) {
        ++seed;
        SCOPED_TRACE(c.name);
        if (!haveTool(c.reference)) {
            std::printf("%-22s skipped: %s is not installed\n", c.name, c.reference);
            continue;
        }
        const std::vector<uint8_t> stream = makeStream(c, seed);
        DecodeStatistics stats{};
        const std::vector<int16_t> ours = decodeStream(stream, 4096, &stats);
        EXPECT_EQ(stats.framesBroken, 0u);
        ASSERT_NO_FATAL_FAILURE(expectWithinOneLsbOf(c.reference, stream, ours, c.name, std::string("is-") + c.name));
        ++ran;
    }
    if (ran == 0) GTEST_SKIP() << "neither ffmpeg nor mpg123 is installed";
}
