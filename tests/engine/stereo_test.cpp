/*
 * Drives the stereo stage on hand-built spectra and compares both output channels, line by line
 * and for exact equality, with gains computed here. A test sets up a Scene, changes the header,
 * block type, intensity positions or limits, places nonzero lines in the right channel and then
 * calls run(). Where those nonzero lines end decides which bands are expected plain (copied or
 * middle/side) and which are rebuilt from channel 0 by intensity gains. The Scene's header ID
 * selects the MPEG-1 or the LSF entry point, and the two differ in gain formula and in what counts
 * as an illegal position.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/layer3/stereo.h"
#include "engine/layer3/tables.h"
#include "support/cpu_levels.h"

using zelk::test::processDsp;

namespace {

// Kept to these digits because results are compared for equality: a more exact root of two would
// change the low bits of the expected quotients.
constexpr double kRoot2 = 1.41421356;

// Expected outcome of one run of lines.
enum class Kind { Plain, Intensity };

// One call's inputs and outputs. Everything but lr starts at zero, so a fresh scene has a silent
// right channel and intensity position 0 in each band; positions are read from sf[1], the right
// channel's scale factors.
struct Scene {
    DspTable dsp = processDsp();
    FrameHeader header{};
    GranuleInfo g0{};
    GranuleInfo g1{};
    ScaleFactors sf[2]{};
    // LSF only: the illegal position of each band, indexed by band for long blocks and by 3 * band
    // + window for short ones.
    int32_t limits[54]{};
    double xr[2][576]{};
    double lr[2][576];

    // Joint stereo with intensity and middle/side, long block, MPEG-1 44.1 kHz.
    explicit Scene(int32_t ID = 1, int32_t mode_extension = 3)
    {
        header.ID = ID;
        header.sampling_frequency = 0;
        header.mode = 1;
        header.mode_extension = mode_extension;
        header.channels = 2;
        // Nonzero and different on each line, so a line scaled by the wrong band's gain or taken
        // from the wrong index shows. Quarter steps are exact in a double.
        for (int32_t i = 0; i < 576; ++i) xr[0][i] = 1.0 + 0.25 * i;
        // LSF limits that never match a small position unless a case says so.
        for (int32_t& v : limits) v = 31;
    }
    const int32_t* sfbLong() const { return L3_sfbLong(L3_sfbRow(header.ID, header.sampling_frequency)); }
    const int32_t* sfbShort() const { return L3_sfbShort(L3_sfbRow(header.ID, header.sampling_frequency)); }
    void shortBlock(bool mixed)
    {
        g0.window_switching_flag = 1;
        g0.block_type = 2;
        g0.mixed_block_flag = mixed ? 1 : 0;
    }
    void run()
    {
        // A sentinel that no expected result equals, so a line the stage fails to write is caught
        // and not mistaken for a zero.
        for (auto& ch : lr)
            for (double& v : ch) v = -777.0;
        if (header.ID == 1)
            L3_stereo(&dsp, xr, lr, sf, &g0, &header);
        else
            L3_stereoLsf(&dsp, xr, lr, sf, &g0, &g1, &header, limits);
    }

    // The extension bits count only in joint stereo: mode 0 with mode_extension 3 must still be a
    // plain copy.
    bool ms() const { return header.mode == 1 && (header.mode_extension & 2); }

    // Expects the lines of a range to carry no intensity. With middle/side on, that means sum and
    // difference over kRoot2, which is also what a band with an illegal position falls back to.
    void expectPlain(int32_t start, int32_t count) const
    {
        for (int32_t i = start; i < start + count; ++i) {
            const double a = xr[0][i], b = xr[1][i];
            ASSERT_EQ(lr[0][i], ms() ? (a + b) / kRoot2 : a) << "line " << i;
            ASSERT_EQ(lr[1][i], ms() ? (a - b) / kRoot2 : b) << "line " << i;
        }
    }
    // Both outputs come from channel 0 alone, and the gains apply without the kRoot2 division even
    // when middle/side is on.
    void expectIntensity(int32_t start, int32_t count, double left, double right) const
    {
        for (int32_t i = start; i < start + count; ++i) {
            ASSERT_EQ(lr[0][i], left * xr[0][i]) << "line " << i;
            ASSERT_EQ(lr[1][i], right * xr[0][i]) << "line " << i;
        }
    }
};

// Tangent of p steps of 15 degrees. At p = 6 the rounded angle stays just short of 90 degrees, so
// the result is huge but finite and the gains below come out near 1 and 0.
double tanOf(int32_t p) { return std::tan(p * 0.2617993877991492); }
// The left and right gains add up to 1: position 0 gives 0 and 1, position 3 about one half each,
// position 6 nearly 1 and 0.
double mpeg1Left(int32_t p) { return tanOf(p) / (1 + tanOf(p)); }
double mpeg1Right(int32_t p) { return 1 / (1 + tanOf(p)); }

// ---- No intensity --------------------------------------------------------------------

TEST(Stereo, ModesWithoutIntensity)
{
    struct Case {
        const char* what;
        int32_t mode, mode_extension;
    };
    const Case cases[] = {
        {"stereo copies, whatever mode_extension says", 0, 3},
        {"dual channel copies", 2, 3},
        {"joint, neither tool", 1, 0},
        {"joint, middle/side only", 1, 2},
    };
    for (const int32_t ID : {1, 0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (ID ? " (MPEG-1)" : " (LSF)"));
            Scene s(ID);
            s.header.mode = c.mode;
            s.header.mode_extension = c.mode_extension;
            for (int32_t i = 0; i < 576; ++i) s.xr[1][i] = (i % 5) - 2.0;
            s.run();
            s.expectPlain(0, 576);
        }
    }
    // Equal inputs of 1.0 worked by hand, independent of expectPlain: the sum 2 is divided by the
    // root, and the difference cancels to exactly 0.
    Scene s(1, 2);
    s.xr[0][7] = 1.0;
    s.xr[1][7] = 1.0;
    s.run();
    EXPECT_EQ(s.lr[0][7], 2 / 1.41421356);
    EXPECT_EQ(s.lr[1][7], 0.0);
}

TEST(Stereo, MonoCopiesChannelZero)
{
    for (const int32_t ID : {1, 0}) {
        Scene s(ID);
        s.header.mode = 3;
        s.header.channels = 1;
        s.xr[1][3] = 5.0;  // stale data must not leak out
        s.run();
        for (int32_t i = 0; i < 576; ++i) {
            ASSERT_EQ(s.lr[0][i], s.xr[0][i]);
            ASSERT_EQ(s.lr[1][i], 0.0);
        }
    }
}

// ---- MPEG-1 long blocks ----------------------------------------------------------------

// Positions p(b) = b % 7 (all legal), unless a case overrides band 20. The right
// channel has a single nonzero line; that decides where intensity starts.
TEST(StereoMpeg1, LongBlockIntensityRegion)
{
    struct Case {
        const char* what;
        int32_t lastLine;  // -1: right channel all zero
        int32_t b0;        // first intensity band expected
        int32_t band20;    // position of band 20
        int32_t band21;    // position band 21 uses; -1 = plain
    };
    const Case cases[] = {
        {"right channel zero: everything intensity", -1, 0, 6, 6},
        {"nonzero at line 0: band 0 plain", 0, 1, 6, 6},
        {"first line of band 5: band 5 plain", 20, 6, 6, 6},
        {"last line of band 5", 23, 6, 6, 6},
        {"inside band 20: band 21 gets position 0", 400, 21, 6, 0},
        {"inside band 21: no intensity", 500, 22, 6, -1},
        {"band 20 illegal: bands 20 and 21 plain", 20, 6, 7, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        // Band 20 gets 20 % 7 = 6 here, which is why most cases list 6 for it; the next line
        // overrides it with 7 for the illegal case.
        for (int32_t b = 0; b < 21; ++b) s.sf[1].l[b] = b % 7;
        s.sf[1].l[20] = c.band20;
        s.sf[1].l[21] = 5;  // must be ignored: band 21 borrows
        if (c.lastLine >= 0) s.xr[1][c.lastLine] = -3.0;
        const int32_t* sfb = s.sfbLong();
        s.run();
        s.expectPlain(0, sfb[c.b0]);
        // Stops before band 21, which has no position of its own and is checked separately below.
        // With b0 = 22 the loop does not run, as the whole spectrum was already expected plain.
        for (int32_t b = c.b0; b < 21; ++b) {
            SCOPED_TRACE("band " + std::to_string(b));
            const int32_t p = s.sf[1].l[b];
            if (p == 7)
                s.expectPlain(sfb[b], sfb[b + 1] - sfb[b]);
            else
                s.expectIntensity(sfb[b], sfb[b + 1] - sfb[b], mpeg1Left(p), mpeg1Right(p));
        }
        if (c.band21 >= 0)
            s.expectIntensity(sfb[21], 576 - sfb[21], mpeg1Left(c.band21), mpeg1Right(c.band21));
        else
            s.expectPlain(sfb[21], 576 - sfb[21]);
        EXPECT_EQ(s.sf[1].l[21], 5) << "MPEG-1 leaves the scale factors alone";
    }
}

TEST(StereoMpeg1, ZeroRightChannelWithPositionZeroMovesLeftToRight)
{
    // Intensity without middle/side. The zeroed scale factors mean position 0 throughout, so the
    // left gain is 0 and the right gain is 1.
    Scene s(1, 1);
    s.run();
    for (int32_t i = 0; i < 576; ++i) {
        ASSERT_EQ(s.lr[0][i], 0.0);
        ASSERT_EQ(s.lr[1][i], s.xr[0][i]);
    }
}

// ---- Short and mixed blocks --------------------------------------------------------------

// Right-channel lines set per window; expected first intensity band per window.
struct WindowCase {
    const char* what;
    bool mixed;
    int32_t nonzero[3];  // band holding the right channel's nonzero line per window, -1 none
    // 13 means the window has no intensity at all; 12 means only band 12 has it, and then with
    // position 0.
    int32_t bw[3];       // expected first intensity short band per window
    bool longPlain;      // mixed: whole long part plain
};

// Checks each window against its own start band c.bw[w]. Reads only mixed and bw from the case, so
// callers may leave the other fields as fillers.
void checkShortWindows(const Scene& s, const WindowCase& c)
{
    const int32_t* ss = s.sfbShort();
    for (int32_t w = 0; w < 3; ++w) {
        SCOPED_TRACE("window " + std::to_string(w));
        for (int32_t b = c.mixed ? 3 : 0; b < 13; ++b) {
            SCOPED_TRACE("band " + std::to_string(b));
            const int32_t width = ss[b + 1] - ss[b];
            // Within a band the three windows lie one after another, each width lines long, so
            // window w starts w * width lines into the band.
            const int32_t start = 3 * ss[b] + w * width;
            // Band 12 borrows band 11's position only if intensity already covers band 11 in this
            // window. With bw = 12, band 11 is plain and band 12 takes position 0.
            int32_t p = b < 12 ? s.sf[1].s[w][b] : (c.bw[w] <= 11 ? s.sf[1].s[w][11] : 0);
            if (b < c.bw[w] || p == 7)
                s.expectPlain(start, width);
            else
                s.expectIntensity(start, width, mpeg1Left(p), mpeg1Right(p));
        }
    }
}

TEST(StereoMpeg1, ShortAndMixedWindows)
{
    const WindowCase cases[] = {
        {"short: windows searched apart", false, {-1, 5, 0}, {0, 6, 1}, false},
        {"short: band 12 nonzero leaves a window plain", false, {12, 11, -1}, {13, 12, 0}, false},
        {"mixed, right channel above line 36: long part plain, bands from 3", true, {4, -1, 12}, {5, 3, 13}, true},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        s.shortBlock(c.mixed);
        for (int32_t w = 0; w < 3; ++w)
            for (int32_t b = 0; b < 12; ++b) s.sf[1].s[w][b] = (b + w) % 7;
        // Bands 10 and 11 of the same window must still be intensity coded: an illegal position
        // makes only its own band plain, except that band 12 follows band 11.
        s.sf[1].s[1][9] = 7;  // an illegal position inside the intensity region
        const int32_t* ss = s.sfbShort();
        for (int32_t w = 0; w < 3; ++w) {
            const int32_t b = c.nonzero[w];
            if (b < 0) continue;
            const int32_t width = ss[b + 1] - ss[b];
            // Using the last line checks that the search covers the window's full width; the
            // expected start is then the band after, b + 1.
            s.xr[1][3 * ss[b] + w * width + width - 1] = 0.5;  // last line of the band's window
        }
        s.run();
        if (c.longPlain) s.expectPlain(0, 36);
        checkShortWindows(s, c);
    }
}

// Mixed block whose right channel ends below line 36: the long part behaves like a
// long block, and every window's short bands 3..12 are intensity coded.
TEST(StereoMpeg1, MixedBlockWithRightChannelInTheLongPart)
{
    for (const int32_t lastLine : {-1, 20, 35}) {
        SCOPED_TRACE("last nonzero line " + std::to_string(lastLine));
        Scene s;
        s.shortBlock(true);
        for (int32_t b = 0; b < 8; ++b) s.sf[1].l[b] = (b + 2) % 7;
        for (int32_t w = 0; w < 3; ++w)
            for (int32_t b = 0; b < 12; ++b) s.sf[1].s[w][b] = (b + w) % 7;
        if (lastLine >= 0) s.xr[1][lastLine] = 2.0;
        s.run();
        const int32_t* sl = s.sfbLong();
        int32_t b0 = 0;
        while (sl[b0] <= lastLine) ++b0;  // 0, 6 (band 5 is plain) or 8
        s.expectPlain(0, sl[b0]);
        for (int32_t b = b0; b < 8; ++b) {
            const int32_t p = s.sf[1].l[b];
            s.expectIntensity(sl[b], sl[b + 1] - sl[b], mpeg1Left(p), mpeg1Right(p));
        }
        checkShortWindows(s, {"", true, {-1, -1, -1}, {3, 3, 3}, false});
    }
}

// ---- LSF --------------------------------------------------------------------------------

TEST(StereoLsf, GainsFromPositions)
{
    const double odd = 0.707106781188, even = 0.840896415256;
    struct Case {
        int32_t scalefac_compress;
        int32_t position;
        double left, right;
    };
    // An odd position p lowers the left gain to base^((p + 1) / 2), an even one the right gain to
    // base^(p / 2). The base is 0.707 for scalefac_compress 1 and 0.841 for 0: position 5 with 1
    // gives 0.707^3 on the left.
    const Case cases[] = {
        {1, 0, 1.0, 1.0},
        {1, 1, odd, 1.0},
        {1, 2, 1.0, odd},
        {1, 5, std::pow(odd, 3), 1.0},
        {0, 3, std::pow(even, 2), 1.0},
        {0, 4, 1.0, std::pow(even, 2)},
        {0, 1, even, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("position " + std::to_string(c.position) + ", scalefac_compress " +
                     std::to_string(c.scalefac_compress));
        Scene s(0, 1);
        // The ratio is selected by the right channel's granule, g1; g0 keeps 0 in each case.
        s.g1.scalefac_compress = c.scalefac_compress;
        for (int32_t b = 0; b < 21; ++b) s.sf[1].l[b] = c.position;
        s.run();
        s.expectIntensity(0, 576, c.left, c.right);
    }
}

// A position equal to its limit is illegal; band 21 and short band 12 borrow the
// position and the limit of the band below, or take position 0 with limit 1.
TEST(StereoLsf, LimitsAndBorrowing)
{
    {
        SCOPED_TRACE("long: band 20 at its limit, band 3 width 0");
        Scene s(0, 1);
        for (int32_t b = 0; b < 21; ++b) s.sf[1].l[b] = 2;
        s.limits[20] = 2;
        // Position 0 with limit 0 is at its limit, so the band is illegal and stays plain,
        // although position 0 is legal elsewhere.
        s.sf[1].l[3] = 0;
        s.limits[3] = 0;
        s.run();
        const int32_t* sl = s.sfbLong();
        s.expectIntensity(0, sl[3], 1.0, 0.840896415256);
        s.expectPlain(sl[3], sl[4] - sl[3]);
        s.expectIntensity(sl[4], sl[20] - sl[4], 1.0, 0.840896415256);
        // Runs to the end of the spectrum because band 21 borrows band 20's position 2 together
        // with its limit 2, and so is illegal as well.
        s.expectPlain(sl[20], 576 - sl[20]);
    }
    {
        SCOPED_TRACE("long: last nonzero in band 20, band 21 gets position 0, limit 1");
        Scene s(0, 1);
        s.limits[21] = 0;  // stale: band 21 must not use it
        const int32_t* sl = s.sfbLong();
        s.xr[1][sl[20]] = 1.0;
        s.run();
        s.expectPlain(0, sl[21]);
        // Gains of 1 and 1 copy channel 0 to both sides. The right output tells this from a plain
        // band, where it would be 0.
        s.expectIntensity(sl[21], 576 - sl[21], 1.0, 1.0);
    }
    {
        SCOPED_TRACE("short: band 12 borrows band 11's limit per window");
        Scene s(0, 1);
        s.shortBlock(false);
        for (int32_t w = 0; w < 3; ++w)
            for (int32_t b = 0; b < 12; ++b) s.sf[1].s[w][b] = 1;
        s.limits[3 * 11 + 1] = 1;  // window 1, band 11 illegal, so band 12 too
        s.run();
        const int32_t* ss = s.sfbShort();
        for (int32_t w = 0; w < 3; ++w) {
            for (int32_t b = 11; b < 13; ++b) {
                const int32_t width = ss[b + 1] - ss[b];
                if (w == 1)
                    s.expectPlain(3 * ss[b] + w * width, width);
                else
                    s.expectIntensity(3 * ss[b] + w * width, width, 0.840896415256, 1.0);
            }
        }
    }
}

// ---- Corrupt positions -----------------------------------------------------------------

// Any position a damaged stream or record can hold gives some gains, never an index.
TEST(Stereo, ExtremePositionsStayInBounds)
{
    const int32_t positions[] = {INT_MAX, INT_MIN, -1, 15, 255, 1 << 20};
    for (const int32_t ID : {1, 0}) {
        for (const int32_t kind : {0, 1, 2}) {
            for (const int32_t p : positions) {
                Scene s(ID);
                if (kind > 0) s.shortBlock(kind == 2);
                for (int32_t& v : s.sf[1].l) v = p;
                for (auto& w : s.sf[1].s)
                    for (int32_t& v : w) v = p;
                // Sets most positions above their limit without being equal to it, so a test for
                // equality alone does not stop them. INT_MIN is the exception: it meets its limit
                // exactly. Only the LSF path receives these limits.
                for (int32_t& v : s.limits) v = p == INT_MAX ? 0 : INT_MIN;
                s.xr[1][100] = 1.0;
                s.run();
                // No particular gain is expected for such positions; the check is only that each
                // line of both channels was written.
                for (int32_t c = 0; c < 2; ++c)
                    for (int32_t i = 0; i < 576; ++i) ASSERT_NE(s.lr[c][i], -777.0) << "line " << i;
            }
        }
    }
}

}  // namespace
