#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>

#include "engine/layer3/requantize.h"
#include "engine/layer3/tables.h"
#include "support/cpu_levels.h"

using zelk::test::processDsp;

namespace {

TEST(Pow43Table, MatchesItsDefinition)
{
    EXPECT_EQ(POW43_TABLE[0], 0.0);
    EXPECT_EQ(POW43_TABLE[1], 1.0);
    EXPECT_EQ(POW43_TABLE[2], 2.519842);
    EXPECT_EQ(POW43_TABLE[8], 16.0);
    EXPECT_EQ(POW43_TABLE[8206], 165516.775412);
    // The generated data equals the formula it was made from, on this platform.
    for (int32_t k = 0; k < 8208; ++k) {
        const double want = std::round(std::pow(k, 4.0 / 3.0) * 1e6) / 1e6;
        ASSERT_EQ(POW43_TABLE[k], want) << "entry " << k;
    }
}

// The band table's shape, which the band tracking below relies on.
TEST(SfbTable, BoundariesIncreaseAndMixedBlocksSwitchAtLine36)
{
    for (int32_t row = 0; row < 6; ++row) {
        const int32_t* l = L3_sfbLong(row);
        const int32_t* s = L3_sfbShort(row);
        EXPECT_EQ(l[0], 0);
        EXPECT_EQ(l[22], 576);
        EXPECT_EQ(s[0], 0);
        EXPECT_EQ(s[13], 192);
        for (int32_t b = 0; b < 22; ++b) EXPECT_LT(l[b], l[b + 1]) << "row " << row;
        for (int32_t b = 0; b < 13; ++b) EXPECT_LT(s[b], s[b + 1]) << "row " << row;
        EXPECT_EQ(l[row < 3 ? 6 : 8], 36) << "row " << row;
        EXPECT_EQ(3 * s[3], 36) << "row " << row;
    }
}

struct Granule {
    DspTable dsp = processDsp();
    FrameHeader header{};
    GranuleInfo granule{};
    ScaleFactors sf[2]{};
    int32_t q[576];
    double out[576];

    Granule(int32_t ID, int32_t sampling_frequency)
    {
        header.ID = ID;
        header.sampling_frequency = sampling_frequency;
        granule.global_gain = 210;
        for (int32_t& v : q) v = 1;
    }
    void blockType(bool shortBlock, bool mixed)
    {
        granule.window_switching_flag = shortBlock ? 1 : 0;
        granule.block_type = shortBlock ? 2 : 0;
        granule.mixed_block_flag = mixed ? 1 : 0;
    }
    void run(int32_t channel = 0)
    {
        for (double& v : out) v = -12345.0;
        L3_requantize(&dsp, channel, q, out, sf, &granule, &header);
    }
};

// Long block, the gain factors one at a time. Every expected value is a power of
// two times a table entry, so equality is exact.
TEST(Requantize, LongBlockGains)
{
    struct Case {
        const char* what;
        int32_t global_gain, scalefac_scale, preflag;
        int32_t band, scalefac;  // l[band] = scalefac, all others 0
        int32_t q;
        double want;  // at the first line of `band`
    };
    const Case cases[] = {
        {"identity, q 1", 210, 0, 0, 0, 0, 1, 1.0},
        {"identity, q -8", 210, 0, 0, 0, 0, -8, -16.0},
        {"identity, q 2", 210, 0, 0, 0, 0, 2, 2.519842},
        {"identity, q 0", 210, 0, 0, 0, 0, 0, 0.0},
        {"identity, largest Huffman value", 210, 0, 0, 0, 0, -8206, -165516.775412},
        {"global gain +4 doubles", 214, 0, 0, 3, 0, 1, 2.0},
        {"global gain -8 quarters", 202, 0, 0, 3, 0, -1, -0.25},
        {"scale factor 2, step 2^-0.5", 210, 0, 0, 5, 2, 1, 0.5},
        {"scale factor 2, scalefac_scale: step 2^-1", 210, 1, 0, 5, 2, 1, 0.25},
        {"preflag adds pretab 2 in band 15", 210, 0, 1, 15, 0, 1, 0.5},
        {"preflag with scalefac_scale", 210, 1, 1, 17, 1, 1, 1.0 / 16},  // l 1 + pretab 3
        {"preflag, band 10 has pretab 0", 210, 0, 1, 10, 0, 1, 1.0},
        {"no preflag, no pretab in band 15", 210, 0, 0, 15, 0, 1, 1.0},
        {"band 21 gets the plain gain", 218, 0, 1, 21, 0, 1, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Granule s(1, 0);
        s.blockType(false, false);
        s.granule.global_gain = c.global_gain;
        s.granule.scalefac_scale = c.scalefac_scale;
        s.granule.preflag = c.preflag;
        s.sf[1].l[c.band] = c.scalefac;
        const int32_t line = L3_sfbLong(3)[c.band];
        s.q[line] = c.q;
        s.run(1);
        EXPECT_EQ(s.out[line], c.want);
    }
}

// Every gain a stream can code, against the per-band pow calls the factors stand
// for: global gain 0..255, both scale steps, scale factors of up to 5 bits with
// and without pretab, sub-block gains 0..7. Equality is exact.
TEST(Requantize, EveryCodedGainEqualsItsPowCall)
{
    Granule s(1, 0);
    for (int32_t gg = 0; gg < 256; ++gg) {
        for (int32_t sfs = 0; sfs < 2; ++sfs) {
            s.blockType(false, false);
            s.granule.global_gain = gg;
            s.granule.scalefac_scale = sfs;
            s.granule.preflag = 1;
            for (int32_t b = 0; b < 21; ++b) s.sf[0].l[b] = (gg + 7 * b) % 32;
            s.run();
            const double G = std::pow(2.0, (gg - 210) * 0.25);
            for (int32_t b = 0; b < 21; ++b) {
                const double A = G * std::pow(2.0, -0.5 * (1 + sfs) * (s.sf[0].l[b] + kPretab[b]));
                ASSERT_EQ(s.out[L3_sfbLong(3)[b]], A) << "gain " << gg << " sfs " << sfs << " band " << b;
            }
            s.blockType(true, false);
            for (int32_t w = 0; w < 3; ++w) {
                s.granule.subblock_gain[w] = (gg + w) % 8;
                for (int32_t b = 0; b < 12; ++b) s.sf[0].s[w][b] = (gg + 5 * b + w) % 32;
            }
            s.run();
            for (int32_t w = 0; w < 3; ++w) {
                for (int32_t b = 0; b < 12; ++b) {
                    const int32_t* ss = L3_sfbShort(3);
                    const double A = G * std::pow(2.0, -2 * s.granule.subblock_gain[w]) *
                                     std::pow(2.0, -0.5 * (1 + sfs) * s.sf[0].s[w][b]);
                    ASSERT_EQ(s.out[3 * ss[b] + w * (ss[b + 1] - ss[b])], A)
                        << "gain " << gg << " sfs " << sfs << " window " << w << " band " << b;
                }
            }
        }
    }
}

// Reference factor of line i by direct search of the band table: exponent of two
// (all cases below keep it an integer) for the line's band and window.
int32_t expectedExponent(const Granule& s, int32_t i)
{
    const int32_t row = L3_sfbRow(s.header.ID, s.header.sampling_frequency);
    const int32_t* sl = L3_sfbLong(row);
    const int32_t* ss = L3_sfbShort(row);
    const GranuleInfo& g = s.granule;
    const int32_t gain = (g.global_gain - 210) / 4;
    const bool switched = g.window_switching_flag && g.block_type == 2;
    if (!switched || (g.mixed_block_flag && i < 36)) {
        int32_t b = 0;
        while (sl[b + 1] <= i) ++b;
        return gain - (1 + g.scalefac_scale) * (s.sf[0].l[b] + g.preflag * kPretab[b]) / 2;
    }
    int32_t b = 0;
    while (3 * ss[b + 1] <= i) ++b;
    const int32_t w = (i - 3 * ss[b]) / (ss[b + 1] - ss[b]);
    return gain - 2 * g.subblock_gain[w] - (1 + g.scalefac_scale) * s.sf[0].s[w][b] / 2;
}

// Short and mixed blocks: every line's band and window, sub-block gains, and
// preflag reaching long lines only; at an MPEG-1 and an LSF rate.
TEST(Requantize, ShortAndMixedBandsAndWindows)
{
    struct Case {
        const char* what;
        int32_t ID, sampling_frequency;
        bool mixed;
    };
    const Case cases[] = {
        {"MPEG-1 44.1 kHz short", 1, 0, false},
        {"MPEG-1 32 kHz short", 1, 2, false},
        {"MPEG-1 48 kHz mixed", 1, 1, true},
        {"LSF 22.05 kHz short", 0, 0, false},
        {"LSF 24 kHz mixed", 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Granule s(c.ID, c.sampling_frequency);
        s.blockType(true, c.mixed);
        s.granule.global_gain = 226;
        s.granule.preflag = 1;
        s.granule.subblock_gain[0] = 0;
        s.granule.subblock_gain[1] = 1;
        s.granule.subblock_gain[2] = 3;
        // Even scale factors keep every exponent an integer; each band and window differs.
        for (int32_t b = 0; b < 23; ++b) s.sf[0].l[b] = 2 * (b % 3);
        for (int32_t w = 0; w < 3; ++w)
            for (int32_t b = 0; b < 12; ++b) s.sf[0].s[w][b] = 2 * ((b + 2 * w) % 5);
        // A mixed block's long part has no pretab (bands 0..7), so show preflag on
        // the short part, where it must have no effect either.
        for (int32_t i = 0; i < 576; ++i) s.q[i] = (i % 3 == 0) ? -1 : 1;
        s.run();
        for (int32_t i = 0; i < 576; ++i) {
            const double want = std::ldexp(s.q[i] < 0 ? -1.0 : 1.0, expectedExponent(s, i));
            ASSERT_EQ(s.out[i], want) << "line " << i;
        }
    }
}

// A value outside the Huffman range must not index past the table.
TEST(Requantize, OutOfRangeValuesStayInTheTable)
{
    Granule s(1, 0);
    s.q[0] = INT_MIN;
    s.q[1] = INT_MAX;
    s.q[2] = 8208;
    s.run();
    EXPECT_EQ(s.out[0], -POW43_TABLE[8207]);
    EXPECT_EQ(s.out[1], POW43_TABLE[8207]);
    EXPECT_EQ(s.out[2], POW43_TABLE[8207]);
}

}  // namespace
