/*
 * Feeds hand-written scale-factor bits to the MPEG-1 and LSF readers and compares every value they
 * store with what was written. Each test sets up side information, writes the expected values with
 * a BitWriter in stream order, loads them through reservoirWith, runs one reader and then checks
 * both the output and the bit position. Outputs start as kMarker, so an entry the reader must
 * leave alone can be told from one it must set to zero. The expected values have to be written in
 * exactly the order the reader takes them, because a swap shows up as shifted values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/layer3/reservoir.h"
#include "engine/layer3/scalefactors.h"
#include "support/bit_writer.h"

namespace {

using zelk::test::BitWriter;

// A reservoir holding the writer's bytes from stream byte 0, reader at the first bit.
std::unique_ptr<MainDataReservoir> reservoirWith(const BitWriter& w)
{
    auto r = std::make_unique<MainDataReservoir>();
    *r = MainDataReservoir{};
    r->bits_left = 8;
    const std::vector<uint8_t>& bytes = w.bytes();
    // The copy starts at ring index 0 and does not wrap, so the writer's bytes must fit in the
    // ring.
    for (size_t i = 0; i < bytes.size(); ++i) r->ring[i] = bytes[i];
    r->write_count = static_cast<int32_t>(bytes.size());
    return r;
}

// The reader after bits read from the start: all three fields as the same reads
// through Reservoir_readBits leave them (untouched when nothing is read).
void expectReadBits(const MainDataReservoir& r, const BitWriter& w, int32_t bits)
{
    auto want = reservoirWith(w);
    // Replays the same number of bits in steps of at most 5 instead of computing the fields, so
    // the check follows whatever Reservoir_readBits does at byte boundaries. For 74 bits that is
    // fourteen reads of 5 and one of 4; for 0 bits the loop does not run and the start state is
    // expected.
    for (int32_t done = 0; done < bits; done += 5) Reservoir_readBits(want.get(), bits - done < 5 ? bits - done : 5);
    EXPECT_EQ(r.bit_position, bits);
    EXPECT_EQ(r.byte_index, want->byte_index);
    EXPECT_EQ(r.bits_left, want->bits_left);
}

// Every value set to a marker, so untouched entries are visible.
ScaleFactors filled(int32_t marker)
{
    ScaleFactors sf;
    for (int32_t& v : sf.l) v = marker;
    for (auto& window : sf.s)
        for (int32_t& v : window) v = marker;
    return sf;
}

// A value that fits `width` bits and differs between neighbouring positions.
int32_t pattern(int32_t k, int32_t width) { return width == 0 ? 0 : (5 * k + 3) & ((1 << width) - 1); }

// Must lie outside the range of real data: the widest field here is 5 bits, so values and limits
// end at 31 and 99 cannot be mistaken for either.
constexpr int32_t kMarker = 99;

// ---- MPEG-1 -------------------------------------------------------------------------

// Long blocks: which scfsi groups are read in which granule, with slen1 (bands 0-10)
// and slen2 (bands 11-20).
TEST(ScaleFactorsMpeg1, LongBlockGroupsAndReuse)
{
    // w1 and w2 are the widths that scalefac_compress must select. They are spelled out here so
    // that the expected bits do not depend on the engine's own table.
    struct Case {
        const char* what;
        int32_t scalefac_compress, w1, w2;
        int32_t granule;
        int32_t scfsi[4];
    };
    const Case cases[] = {
        {"granule 0 reads all, scfsi ignored", 15, 4, 3, 0, {1, 1, 1, 1}},
        {"granule 1, all groups reused: nothing read", 15, 4, 3, 1, {1, 1, 1, 1}},
        {"granule 1, groups 0 and 2 reused", 15, 4, 3, 1, {1, 0, 1, 0}},
        {"granule 1, groups 1 and 3 reused", 11, 3, 1, 1, {0, 1, 0, 1}},
        {"compress 0: widths 0 and 0, nothing read", 0, 0, 0, 0, {0, 0, 0, 0}},
        {"compress 4: slen2 0 gives zeros above band 10", 4, 3, 0, 0, {0, 0, 0, 0}},
        {"compress 3: slen1 0 gives zeros below band 11", 3, 0, 3, 1, {0, 0, 0, 0}},
    };
    // The four scfsi groups cover 6, 5, 5 and 5 bands. With groups 1 and 3 reused and widths 3 and
    // 1, granule 1 therefore reads 6 * 3 + 5 * 1 = 23 bits.
    const int32_t groupOf[21] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SideInfo si{};
        si.ch[1].gr[c.granule].scalefac_compress = c.scalefac_compress;
        for (int32_t i = 0; i < 4; ++i) si.ch[1].scfsi[i] = c.scfsi[i];

        BitWriter w;
        int32_t expected[23];
        for (int32_t b = 0; b < 21; ++b) {
            // Reuse means that the values already in sf stay as they are, so the marker plays the
            // part of granule 0's values. Granule 0 has nothing to reuse and reads all bands
            // whatever scfsi says.
            const bool reused = c.granule == 1 && c.scfsi[groupOf[b]] != 0;
            const int32_t width = b < 11 ? c.w1 : c.w2;
            expected[b] = reused ? kMarker : pattern(b, width);
            if (!reused) w.put(static_cast<uint32_t>(expected[b]), width);
        }
        // Bands 21 and 22 have no bits in the stream, yet the reader must clear them, even when
        // all four groups are reused and nothing is read.
        expected[21] = expected[22] = 0;
        w.put(0xAB, 8);  // what follows must stay unread
        auto r = reservoirWith(w);
        ScaleFactors sf[2] = {filled(kMarker), filled(kMarker)};

        L3_readScaleFactors(r.get(), sf, &si, c.granule, 1);

        // The guard byte is taken off the count, so reading even one bit too many fails here.
        expectReadBits(*r, w, static_cast<int32_t>(w.bits()) - 8);
        for (int32_t b = 0; b < 23; ++b) EXPECT_EQ(sf[1].l[b], expected[b]) << "band " << b;
        for (const auto& window : sf[1].s)
            for (int32_t v : window) EXPECT_EQ(v, kMarker) << "a long read touched s";
        EXPECT_EQ(sf[0].l[0], kMarker) << "channel 0 touched";
    }
}

// Short and mixed blocks: band-major, window-minor; scfsi has no say.
TEST(ScaleFactorsMpeg1, ShortAndMixedLayout)
{
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "mixed" : "short");
        SideInfo si{};
        GranuleInfo& g = si.ch[0].gr[1];
        g.scalefac_compress = 15;  // slen1 4, slen2 3
        g.window_switching_flag = 1;
        g.block_type = 2;
        g.mixed_block_flag = mixed ? 1 : 0;
        // Set in granule 1, where a long block would reuse all its groups; a reader that heeded
        // scfsi here would leave markers behind.
        for (int32_t& f : si.ch[0].scfsi) f = 1;

        ScaleFactors expected = filled(kMarker);
        BitWriter w;
        int32_t k = 0;
        if (mixed) {
            for (int32_t b = 0; b < 8; ++b) {
                expected.l[b] = pattern(k++, 4);
                w.put(static_cast<uint32_t>(expected.l[b]), 4);
            }
        }
        // A mixed block's long bands replace short bands 0 to 2, so s[win][0..2] keep the marker
        // there. The width changes at short band 6 in both kinds, and k runs on from the long
        // values so that the pattern follows stream order.
        for (int32_t b = mixed ? 3 : 0; b < 12; ++b) {
            const int32_t width = b < 6 ? 4 : 3;
            for (int32_t win = 0; win < 3; ++win) {
                expected.s[win][b] = pattern(k++, width);
                w.put(static_cast<uint32_t>(expected.s[win][b]), width);
            }
        }
        // Short band 12 is not sent but must come back as 0 in each window.
        for (int32_t win = 0; win < 3; ++win) expected.s[win][12] = 0;
        auto r = reservoirWith(w);
        ScaleFactors sf[2] = {filled(kMarker), filled(kMarker)};

        L3_readScaleFactors(r.get(), sf, &si, 1, 0);

        // Mixed: 32 + 36 + 54 = 122 bits. Short: 72 + 54 = 126 bits.
        expectReadBits(*r, w, mixed ? 8 * 4 + 9 * 4 + 18 * 3 : 18 * 4 + 18 * 3);
        for (int32_t b = 0; b < 23; ++b) EXPECT_EQ(sf[0].l[b], expected.l[b]) << "l " << b;
        for (int32_t win = 0; win < 3; ++win)
            for (int32_t b = 0; b < 13; ++b)
                EXPECT_EQ(sf[0].s[win][b], expected.s[win][b]) << "s " << win << " " << b;
    }
}

// ---- LSF ----------------------------------------------------------------------------

struct LsfCase {
    const char* what;
    int32_t channel, mode_extension, scalefac_compress;
    int32_t blockNumber;  // 0 long, 1 short, 2 mixed
    // Mostly the opposite of the expected preflag, so that setting or clearing it is visible. The
    // two cases with v 255 start from 1 and from 0 to show that it is left alone.
    int32_t preflagBefore;
    // Expected: widths and value counts of the four partitions, and preflag.
    int32_t slen[4];
    // Counts add up to 21 for long blocks, 36 for short and 33 for mixed. A partition of width 0
    // still takes up its count of positions, filled with zeros.
    int32_t count[4];
    int32_t preflag;
};

struct LsfResult {
    int32_t bits;
    int32_t preflag;
};

// Writes the partitions as the case describes, runs the reader, and checks
// lsf_scalefac, its limits and the bits consumed; leaves the rest to the caller.
LsfResult runLsf(const LsfCase& c, ScaleFactors sf[2], int32_t lsf_scalefac[54],
                 int32_t lsf_scalefac_max[54], int32_t expectedValue[54], int32_t expectedMax[54])
{
    SideInfo si{};
    // A reference into si, because the reader changes preflag there and the return statement picks
    // up the result.
    GranuleInfo& g = si.ch[c.channel].gr[0];
    g.scalefac_compress = c.scalefac_compress;
    g.preflag = c.preflagBefore;
    if (c.blockNumber != 0) {
        g.window_switching_flag = 1;
        g.block_type = 2;
        g.mixed_block_flag = c.blockNumber == 2 ? 1 : 0;
    }
    FrameHeader h{};
    h.ID = 0;
    h.mode = 1;
    // The intensity widths apply only when bit 0 is set and the channel is 1, which is why the
    // cases vary both.
    h.mode_extension = c.mode_extension;
    h.channels = 2;

    BitWriter w;
    int32_t k = 0;
    for (int32_t p = 0; p < 4; ++p) {
        for (int32_t n = 0; n < c.count[p]; ++n, ++k) {
            expectedValue[k] = pattern(k, c.slen[p]);
            // The largest value the width can hold: 4 bits give 15, and width 0 gives 0.
            expectedMax[k] = (1 << c.slen[p]) - 1;
            w.put(static_cast<uint32_t>(expectedValue[k]), c.slen[p]);
        }
    }
    // Past the last coded value the reader must zero both arrays up to index 44 and leave 45 to 53
    // untouched. A long block has 21 values, so 21 to 44 are expected to be 0.
    for (; k < 54; ++k) expectedValue[k] = expectedMax[k] = k < 45 ? 0 : kMarker;
    const int32_t bits = static_cast<int32_t>(w.bits());
    w.put(0xAB, 8);
    auto r = reservoirWith(w);
    for (int32_t i = 0; i < 54; ++i) lsf_scalefac[i] = lsf_scalefac_max[i] = kMarker;

    L3_readScaleFactorsLsf(0, c.channel, lsf_scalefac, sf, &si, &h, lsf_scalefac_max, r.get());

    expectReadBits(*r, w, bits);
    // The values stay in stream order for all block kinds. Limits are compared by the callers,
    // since a mixed block stores its short limits in other places.
    for (int32_t i = 0; i < 54; ++i) EXPECT_EQ(lsf_scalefac[i], expectedValue[i]) << "value " << i;
    return {bits, g.preflag};
}

// Widths, partition table row and preflag from scalefac_compress, ordinary and
// intensity variants, on long blocks.
TEST(ScaleFactorsLsf, PartitionsAndPreflag)
{
    // In the intensity cases v is scalefac_compress halved with the low bit dropped: 359 gives
    // 179, and both 510 and 511 give 255. The ordinary cases sit at the ends of the ranges: 399 is
    // the last q of row 0, 499 the last of row 1, and 500 the first of row 2.
    const LsfCase cases[] = {
        {"q 0: nothing read", 0, 0, 0, 0, 1, {0, 0, 0, 0}, {6, 5, 5, 5}, 0},
        {"q 399: row 0", 0, 0, 399, 0, 1, {4, 4, 3, 3}, {6, 5, 5, 5}, 0},
        {"q 499: row 1", 0, 0, 499, 0, 1, {4, 4, 3, 0}, {6, 5, 7, 3}, 0},
        {"q 511: row 2 sets preflag", 0, 0, 511, 0, 0, {3, 2, 0, 0}, {11, 10, 0, 0}, 1},
        {"q 500: row 2, nothing read, preflag", 0, 0, 500, 0, 0, {0, 0, 0, 0}, {11, 10, 0, 0}, 1},
        {"channel 0 ignores the intensity bit", 0, 3, 511, 0, 0, {3, 2, 0, 0}, {11, 10, 0, 0}, 1},
        {"channel 1 without intensity bit", 1, 2, 511, 0, 0, {3, 2, 0, 0}, {11, 10, 0, 0}, 1},
        {"intensity v 179: row 3", 1, 1, 359, 0, 1, {4, 5, 5, 0}, {7, 7, 7, 0}, 0},
        {"intensity v 243: row 4", 1, 3, 487, 0, 1, {3, 3, 3, 0}, {6, 6, 6, 3}, 0},
        {"intensity v 254: row 5 clears preflag", 1, 1, 509, 0, 1, {3, 1, 0, 0}, {8, 8, 5, 0}, 0},
        {"intensity v 250: row 5", 1, 1, 500, 0, 1, {2, 0, 0, 0}, {8, 8, 5, 0}, 0},
        {"intensity v 255: nothing read, preflag 1 kept", 1, 1, 511, 0, 1, {0, 0, 0, 0}, {6, 5, 5, 5}, 1},
        {"intensity v 255: nothing read, preflag 0 kept", 1, 1, 510, 0, 0, {0, 0, 0, 0}, {6, 5, 5, 5}, 0},
    };
    for (const LsfCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScaleFactors sf[2] = {filled(kMarker), filled(kMarker)};
        int32_t values[54], maxima[54], expectedValue[54], expectedMax[54];
        const LsfResult res = runLsf(c, sf, values, maxima, expectedValue, expectedMax);
        EXPECT_EQ(res.preflag, c.preflag);
        for (int32_t i = 0; i < 54; ++i) EXPECT_EQ(maxima[i], expectedMax[i]) << "limit " << i;
        for (int32_t b = 0; b < 21; ++b) EXPECT_EQ(sf[c.channel].l[b], expectedValue[b]) << "l " << b;
        EXPECT_EQ(sf[c.channel].l[21], 0);
        EXPECT_EQ(sf[c.channel].l[22], 0);
        EXPECT_EQ(sf[1 - c.channel].l[0], kMarker) << "other channel touched";
    }
}

// Short blocks map stream position 3 * band + window; mixed blocks put six long
// values first and move the short limits up by three so both kinds index them alike.
TEST(ScaleFactorsLsf, ShortAndMixedLayoutAndLimits)
{
    // q 231: slen (2, 4, 1, 3), limits 3, 15, 1, 7.
    const LsfCase cases[] = {
        {"short row 0", 0, 0, 231, 1, 0, {2, 4, 1, 3}, {9, 9, 9, 9}, 0},
        {"mixed row 0", 0, 0, 231, 2, 0, {2, 4, 1, 3}, {6, 9, 9, 9}, 0},
        {"mixed row 3 (intensity)", 1, 1, 100, 2, 0, {1, 2, 2, 0}, {6, 15, 12, 0}, 0},
    };
    for (const LsfCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScaleFactors sf[2] = {filled(kMarker), filled(kMarker)};
        int32_t values[54], maxima[54], expectedValue[54], expectedMax[54];
        runLsf(c, sf, values, maxima, expectedValue, expectedMax);
        const ScaleFactors& got = sf[c.channel];
        const bool mixed = c.blockNumber == 2;

        for (int32_t b = 0; b < 23; ++b) {
            // A short block leaves l alone entirely, and a mixed one writes only its six long
            // bands; unlike after a long block, l[21] and l[22] are not cleared.
            const int32_t want = mixed && b < 6 ? expectedValue[b] : kMarker;
            EXPECT_EQ(got.l[b], want) << "l " << b;
        }
        for (int32_t win = 0; win < 3; ++win) {
            for (int32_t b = 0; b < 12; ++b) {
                if (mixed && b < 3) {
                    EXPECT_EQ(got.s[win][b], kMarker) << "s " << win << " " << b;
                    continue;
                }
                // In a mixed block band 3, window 0 is position 6, right after the long values,
                // and band 11, window 2 is position 32, the last of 33.
                const int32_t pos = mixed ? 6 + 3 * (b - 3) + win : 3 * b + win;
                EXPECT_EQ(got.s[win][b], expectedValue[pos]) << "s " << win << " " << b;
                // The limit index is 3 * b + win for both kinds, which for mixed blocks is pos +
                // 3. In mixed row 0, band 6, window 0 has its value at position 15 and its limit
                // of 1 at index 18.
                EXPECT_EQ(maxima[3 * b + win], expectedMax[pos]) << "limit of s " << win << " " << b;
            }
            EXPECT_EQ(got.s[win][12], 0);
        }
        if (mixed) {
            // Entries 0 to 5 are the limits of the long values. Entries 6 to 8 keep the limits of
            // the first short band, which also appear moved up at 9 to 11.
            for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(maxima[i], expectedMax[i]) << "limit " << i;
        }
    }
}

}  // namespace
