// Layer III hybrid filterbank: the fast IMDCTs against their defining sums, the
// tables against their formulas, and the granule pipeline (reorder, alias
// reduction, windowing and overlap-add, frequency inversion) on small fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "engine/layer3/hybrid.h"
#include "engine/layer3/tables.h"
#include "support/cpu_levels.h"

namespace {

// Checks each stage that turns 576 spectral lines into 32 subbands of 18 samples, alone and
// chained. L3_hybrid reads and rewrites HybridState's overlap, so a test that depends on earlier
// granules builds its own state with makeHybrid and controls what that overlap holds. longBlock
// and switchedBlock choose the window shape, and runGranule passes a spectrum through the stages
// in order. Comparisons are exact where a value is only moved, negated or added to zero, and take
// a tolerance where a formula is evaluated along a different path.
constexpr double kPi = std::numbers::pi;

// The filterbank as a new instance starts it: tables built, overlap zero.
std::unique_ptr<HybridState> makeHybrid() {
    auto hybrid = std::make_unique<HybridState>();  // value-initialised: all zero
    L3_initTables(hybrid.get());
    return hybrid;
}

// The kernels of this process's level.
const DspTable* processKernels() {
    // The static local runs processDsp once, on the first call, and keeps the returned pointer
    // valid for the rest of the process.
    static const DspTable dsp = zelk::test::processDsp();
    return &dsp;
}

// The transforms' definition, summed in long double.
std::vector<double> directImdct(const double* in, int n) {
    // Here n is the output length, so the input holds n/2 lines: 18 in and 36 out for a long
    // transform, 6 in and 12 out for a short one.
    std::vector<double> out(n);
    for (int i = 0; i < n; ++i) {
        long double sum = 0;
        for (int k = 0; k < n / 2; ++k) {
            // The cast comes first in the product so that the whole angle is evaluated in long
            // double. For n = 36 and k = 0 the angle is pi/72 * (2i + 19), the form that the
            // single-line test further down writes out by hand.
            sum += static_cast<long double>(in[k]) *
                   std::cos(static_cast<long double>(kPi) / (2 * n) * (2 * i + 1 + n / 2) * (2 * k + 1));
        }
        out[i] = static_cast<double>(sum);
    }
    return out;
}

// Types 1 and 3 are long transforms with an asymmetric window, so they need the switching flag as
// well; only type 0 leaves it clear. Value-initialisation keeps mixed_block_flag at 0.
GranuleInfo longBlock(int32_t blockType) {
    GranuleInfo g{};
    g.window_switching_flag = blockType != 0 ? 1 : 0;
    g.block_type = blockType;
    return g;
}

// Unlike longBlock, this can combine the mixed flag with any block type, including 1 and 3, which
// the mixed-window test relies on.
GranuleInfo switchedBlock(int32_t blockType, int32_t mixed) {
    GranuleInfo g{};
    g.window_switching_flag = 1;
    g.block_type = blockType;
    g.mixed_block_flag = mixed;
    return g;
}

// Runs one channel's granule through reorder, alias reduction and the 32
// subband transforms (no frequency inversion).
void runGranule(HybridState* hybrid, const FrameHeader& header, const GranuleInfo& g,
                const double spectrum[576], double hybridOut[576], int32_t channel = 0) {
    // Each stage writes to its own buffer, so the spectrum stays intact and can be passed in
    // again. The order matters: alias reduction works across subband borders and needs the lines
    // already in their final places.
    double reordered[576];
    double reduced[576];
    L3_reorder(&header, &g, spectrum, reordered);
    L3_antialias(processKernels(), hybrid, &g, reordered, reduced);
    for (int sb = 0; sb < 32; ++sb) {
        L3_hybrid(hybrid, &g, reduced + 18 * sb, hybridOut + 18 * sb, sb, channel);
    }
}

// Only the two raw fields that identify 44.1 kHz are filled in. Header_derive is not run, so
// derived values such as sample_rate stay 0 and must not be relied on.
FrameHeader mpeg1At44k() {
    FrameHeader h{};
    h.ID = 1;
    h.sampling_frequency = 0;
    return h;
}

TEST(Imdct, FastTransformsEqualTheDefiningSum) {
    // A fixed seed makes a failing trial repeat on the next run with the same standard library.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (const int n : {36, 12}) {
        double worst = 0;
        // For n = 36 this gives 18 unit impulses and then 218 random vectors; for n = 12 it gives
        // 6 and then 206.
        for (int trial = 0; trial < 200 + n; ++trial) {
            double in[18] = {};
            if (trial < n / 2) {
                in[trial] = 1.0;  // every basis function on its own
            } else {
                for (int k = 0; k < n / 2; ++k) {
                    // The exponent depends on the trial alone, so one vector has one magnitude
                    // between 1e-3 and 1e3: trial 20 gives 20 % 7 - 3 = 3, and trial 21 drops to
                    // -3.
                    in[k] = value(rng) * std::pow(10.0, trial % 7 - 3);
                }
            }
            double out[36];
            if (n == 36) {
                L3_imdct36(in, out);
            } else {
                L3_imdct12(in, out);
            }
            const std::vector<double> want = directImdct(in, n);
            // No cosine exceeds 1, so the sum of absolute inputs bounds every output. Dividing by
            // it keeps the error measure meaningful where an output nearly cancels to zero, which
            // dividing by that output would not.
            double scale = 0;
            for (int k = 0; k < n / 2; ++k) {
                scale += std::fabs(in[k]);
            }
            for (int i = 0; i < n; ++i) {
                worst = std::max(worst, std::fabs(out[i] - want[i]) / scale);
            }
        }
        EXPECT_LT(worst, 1e-14) << "n = " << n;
    }
}

TEST(HybridTables, AntialiasCoefficientsAndWindowsMatchTheirFormulas) {
    const auto hybrid = makeHybrid();
    // Each c gives a rotation with cosine 1 / sqrt(1 + c^2) and sine c / sqrt(1 + c^2). For c =
    // -0.6 these are about 0.8575 and -0.5145, whose squares add up to 0.7353 + 0.2647 = 1.
    const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    for (int i = 0; i < 8; ++i) {
        EXPECT_DOUBLE_EQ(hybrid->antialias_cs[i], 1.0 / std::sqrt(1.0 + c[i] * c[i]));
        EXPECT_DOUBLE_EQ(hybrid->antialias_ca[i], c[i] / std::sqrt(1.0 + c[i] * c[i]));
        EXPECT_NEAR(hybrid->antialias_cs[i] * hybrid->antialias_cs[i] +
                        hybrid->antialias_ca[i] * hybrid->antialias_ca[i],
                    1.0, 1e-15);
    }

    // The windows are built from pi/36 and pi/12 rounded to 16 digits, which puts
    // them a few ulp away from the exact sines.
    auto longRise = [](int i) { return std::sin(kPi / 36 * (i + 0.5)); };
    auto shortRise = [](int i) { return std::sin(kPi / 12 * (i + 0.5)); };
    const auto& w = hybrid->imdct_window;
    for (int i = 0; i < 36; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(w[0][i], longRise(i), 5e-15);
        // The start window rises as a long sine, holds 1 for six samples, falls as the second half
        // of a short sine and ends in six zeros. At i = 24 the fall begins with shortRise(6),
        // about 0.991, and at i = 29 it ends with shortRise(11), about 0.131.
        const double start = i < 18 ? longRise(i) : i < 24 ? 1.0 : i < 30 ? shortRise(i - 18) : 0.0;
        EXPECT_NEAR(w[1][i], start, 5e-15);
        // A short window fills only the first 12 entries of its row; the other 24 must be zero.
        EXPECT_NEAR(w[2][i], i < 12 ? shortRise(i) : 0.0, 5e-15);
        // The stop window is the start window reversed in time: entry 6 is shortRise(0), which
        // equals shortRise(11) at entry 29 of the start window.
        const double stop = i < 6 ? 0.0 : i < 12 ? shortRise(i - 6) : i < 18 ? 1.0 : longRise(i);
        EXPECT_NEAR(w[3][i], stop, 5e-15);
    }
    // Time-domain alias cancellation needs w[i]^2 + w[i + N/2]^2 = 1.
    for (int i = 0; i < 18; ++i) {
        // Half a window later the sine has become the cosine of the same angle, so the squares add
        // up to 1. The start and stop windows cannot satisfy this on their own, because their two
        // halves have different shapes and pair with neighbouring granules.
        EXPECT_NEAR(w[0][i] * w[0][i] + w[0][i + 18] * w[0][i + 18], 1.0, 1e-14);
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(w[2][i] * w[2][i] + w[2][i + 6] * w[2][i + 6], 1.0, 1e-14);
    }
}

TEST(Reorder, ShortBandsInterleaveTheirThreeWindows) {
    FrameHeader header = mpeg1At44k();
    double in[576];
    for (int i = 0; i < 576; ++i) {
        // Each line carries its own index, so an output value names the line it came from.
        in[i] = i;
    }
    double out[576];

    const GranuleInfo shortBlock = switchedBlock(2, 0);
    L3_reorder(&header, &shortBlock, in, out);
    // Band 0 at 44.1 kHz is 4 lines wide: windows a0..a3, b0..b3, c0..c3.
    const double band0[12] = {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(out[i], band0[i]) << i;
    }

    const GranuleInfo mixed = switchedBlock(2, 1);
    L3_reorder(&header, &mixed, in, out);
    // In a mixed block the first two subbands, 36 lines, are long and already in frequency order,
    // so they must pass through unchanged.
    for (int i = 0; i < 36; ++i) {
        EXPECT_EQ(out[i], i);
    }
    // The short part begins at band 3, because bands 0 to 2 are 4 lines wide in three windows and
    // so cover 3 * 12 = 36 lines. The interleaving is that of band 0, shifted by 36.
    const double band3[12] = {36, 40, 44, 37, 41, 45, 38, 42, 46, 39, 43, 47};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(out[36 + i], band3[i]) << i;
    }

    // A start block has the switching flag set yet holds long lines, so reordering must depend on
    // block_type 2 and not on the flag alone.
    const GranuleInfo start = longBlock(1);
    L3_reorder(&header, &start, in, out);
    for (int i = 0; i < 576; ++i) {
        EXPECT_EQ(out[i], i);
    }
}

TEST(Reorder, EveryRowIsAPermutationOfTheGranule) {
    double in[576];
    for (int i = 0; i < 576; ++i) {
        // Values run from 1 to 576, which keeps 0 free as a value that no input line has.
        in[i] = i + 1;
    }
    for (int32_t id = 0; id < 2; ++id) {
        for (int32_t fs = 0; fs < 3; ++fs) {
            for (int32_t mixed = 0; mixed < 2; ++mixed) {
                SCOPED_TRACE(testing::Message() << "ID " << id << " fs " << fs << " mixed " << mixed);
                FrameHeader header{};
                header.ID = id;
                header.sampling_frequency = fs;
                const GranuleInfo g = switchedBlock(2, mixed);
                double out[576];
                L3_reorder(&header, &g, in, out);
                std::vector<int> seen(577, 0);
                for (int i = 0; i < 576; ++i) {
                    // The assertion ends the test before a value below 1 could be used as an index
                    // into seen.
                    ASSERT_GE(out[i], 1);
                    ++seen[static_cast<int>(out[i])];
                }
                // Every source line must turn up exactly once: a count of 0 means a lost line, and
                // 2 a duplicated one.
                for (int v = 1; v <= 576; ++v) {
                    EXPECT_EQ(seen[v], 1) << "line " << v - 1;
                }
            }
        }
    }
}

TEST(Antialias, LongBlocksGetOrthogonalButterfliesMixedOnlyAtTheLongBorder) {
    const auto hybrid = makeHybrid();
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    double in[576];
    for (double& x : in) {
        x = value(rng);
    }

    // These three types all count as long here, so each of the 31 inner borders gets its eight
    // butterflies, whatever the window shape.
    for (const int32_t type : {0, 1, 3}) {
        const GranuleInfo g = longBlock(type);
        double out[576];
        L3_antialias(processKernels(), hybrid.get(), &g, in, out);
        double energyIn = 0;
        double energyOut = 0;
        for (int i = 0; i < 576; ++i) {
            energyIn += in[i] * in[i];
            energyOut += out[i] * out[i];
            const int line = i % 18;
            // Lines 8 and 9 of each subband and the outer edges are outside every butterfly.
            if (line == 8 || line == 9 || i < 8 || i >= 568) {
                EXPECT_EQ(out[i], in[i]) << i;
            }
        }
        // A rotation keeps a^2 + b^2 for its pair, so the energy of the whole granule survives
        // apart from rounding. The tolerance is therefore relative to the input energy.
        EXPECT_NEAR(energyOut, energyIn, 1e-12 * energyIn);
        // The innermost butterfly of border 1 by hand.
        EXPECT_DOUBLE_EQ(out[17], in[17] * hybrid->antialias_cs[0] - in[18] * hybrid->antialias_ca[0]);
        // The two outputs combine the same pair with opposite signs on the ca term, which is what
        // makes the butterfly a rotation. EXPECT_DOUBLE_EQ allows 4 units in the last place for a
        // different rounding order.
        EXPECT_DOUBLE_EQ(out[18], in[18] * hybrid->antialias_cs[0] + in[17] * hybrid->antialias_ca[0]);
    }

    // Short blocks: untouched. Mixed blocks: only the border between the two long
    // subbands, with the same butterflies as a long block.
    double longOut[576];
    const GranuleInfo normal = longBlock(0);
    L3_antialias(processKernels(), hybrid.get(), &normal, in, longOut);
    for (const int32_t mixed : {0, 1}) {
        const GranuleInfo g = switchedBlock(2, mixed);
        double out[576];
        L3_antialias(processKernels(), hybrid.get(), &g, in, out);
        for (int i = 0; i < 576; ++i) {
            const bool firstBorder = mixed == 1 && i >= 10 && i < 26;
            EXPECT_EQ(out[i], firstBorder ? longOut[i] : in[i]) << "mixed " << mixed << " line " << i;
        }
    }
}

TEST(Hybrid, SingleLineOfALongBlockGivesTheWindowedCosine) {
    const auto hybrid = makeHybrid();
    const FrameHeader header = mpeg1At44k();
    const GranuleInfo g = longBlock(0);
    double spectrum[576] = {};
    spectrum[0] = 1.0;
    double out[576];
    runGranule(hybrid.get(), header, g, spectrum, out);
    for (int i = 0; i < 18; ++i) {
        // The fresh overlap adds nothing, so the output is the first half of the windowed
        // transform. At i = 0 that is cos(19 pi/72) * sin(pi/72), about 0.6756 * 0.0436 = 0.0295.
        EXPECT_NEAR(out[i], std::cos(kPi / 72 * (2 * i + 19)) * std::sin(kPi / 36 * (i + 0.5)), 1e-15)
            << i;
    }
    for (int i = 18; i < 576; ++i) {
        EXPECT_EQ(out[i], 0.0) << i;
    }
}

// For every window shape: a silent granule after a loud one returns exactly the
// stored second halves and leaves the overlap at zero.
TEST(Hybrid, SilentGranuleReturnsTheStoredOverlap) {
    struct Case {
        const char* name;
        GranuleInfo granule;
    };
    const Case cases[] = {
        {"normal", longBlock(0)},          {"start", longBlock(1)},
        {"short", switchedBlock(2, 0)},    {"stop", longBlock(3)},
        {"mixed", switchedBlock(2, 1)},
    };
    const FrameHeader header = mpeg1At44k();
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hybrid = makeHybrid();
        double loud[576];
        for (double& x : loud) {
            x = value(rng);
        }
        double out[576];
        // Running on channel 1 lets the loop below also prove that channel 0's overlap is left
        // alone.
        runGranule(hybrid.get(), header, c.granule, loud, out, 1);
        double stored[32][18];
        bool anyNonzero = false;
        for (int sb = 0; sb < 32; ++sb) {
            for (int i = 0; i < 18; ++i) {
                // The copy has to be taken now, because the next granule replaces the overlap.
                stored[sb][i] = hybrid->overlap[1][sb][i];
                anyNonzero |= stored[sb][i] != 0.0;
                EXPECT_EQ(hybrid->overlap[0][sb][i], 0.0) << "channel 0 touched";
            }
        }
        // With an all-zero overlap the comparisons below would hold trivially and prove nothing.
        ASSERT_TRUE(anyNonzero);

        const double silence[576] = {};
        // Zero lines stay zero through every stage, so each output is the stored value plus zero.
        // No rounding can occur, which is why the checks below are exact.
        runGranule(hybrid.get(), header, c.granule, silence, out, 1);
        for (int sb = 0; sb < 32; ++sb) {
            for (int i = 0; i < 18; ++i) {
                EXPECT_EQ(out[18 * sb + i], stored[sb][i]) << sb << "/" << i;
                EXPECT_EQ(hybrid->overlap[1][sb][i], 0.0) << sb << "/" << i;
            }
        }
    }
}

TEST(Hybrid, ShortBlockStartsWithSixSamplesOfOverlapAlone) {
    const auto hybrid = makeHybrid();
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int sb = 0; sb < 32; ++sb) {
        for (int i = 0; i < 18; ++i) {
            hybrid->overlap[0][sb][i] = value(rng);
        }
    }
    double before[32][18];
    // L3_hybrid overwrites the overlap while producing its output, so the expected values need a
    // copy from before the loop. The 576 values are 32 subbands of 18.
    std::copy(&hybrid->overlap[0][0][0], &hybrid->overlap[0][0][0] + 576, &before[0][0]);

    const GranuleInfo g = switchedBlock(2, 0);
    double lines[18];
    for (int sb = 0; sb < 32; ++sb) {
        for (double& x : lines) {
            x = value(rng);
        }
        double out[18];
        L3_hybrid(hybrid.get(), &g, lines, out, sb, 0);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(out[i], before[sb][i]) << sb << "/" << i;
        }
        double z[12];
        const double first[6] = {lines[0], lines[3], lines[6], lines[9], lines[12], lines[15]};
        L3_imdct12(first, z);
        for (int i = 6; i < 12; ++i) {
            // The three short windows start at samples 6, 12 and 18 of the 36-sample span, so only
            // window 0 reaches samples 6 to 11. Sample 8 is the overlap plus z[2] times window
            // entry 2.
            EXPECT_DOUBLE_EQ(out[i], before[sb][i] + z[i - 6] * hybrid->imdct_window[2][i - 6]);
        }
        // The last six samples of the window never overlap into the next granule.
        for (int i = 12; i < 18; ++i) {
            // The last short window covers samples 18 to 29. Samples 30 to 35 stay empty, and they
            // are stored as overlap entries 12 to 17.
            EXPECT_EQ(hybrid->overlap[0][sb][i], 0.0);
        }
    }
}

// The mixed flag picks the normal window for subbands 0 and 1 whatever
// block_type says; from subband 2 on, block_type decides.
TEST(Hybrid, MixedFlagSelectsTheNormalWindowBelowSubband2) {
    struct Case {
        int32_t blockType;
        // Index into imdct_window expected from subband 2 upwards.
        int32_t windowAbove;
    };
    const Case cases[] = {{2, 2}, {1, 1}, {3, 3}};
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    double lines[18];
    for (double& x : lines) {
        x = value(rng);
    }
    double y[36];
    // Every subband and case gets the same lines, so one unwindowed transform serves as the
    // reference for all of them.
    L3_imdct36(lines, y);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockType);
        const auto hybrid = makeHybrid();
        const GranuleInfo g = switchedBlock(c.blockType, 1);
        // Four subbands put two on each side of the switch at subband 2.
        for (int sb = 0; sb < 4; ++sb) {
            double out[18];
            L3_hybrid(hybrid.get(), &g, lines, out, sb, 0);
            const int window = sb < 2 ? 0 : c.windowAbove;
            if (window == 2) {
                // This one sample is enough to tell the shapes apart, since the normal window
                // would give y[0] times a nonzero factor.
                EXPECT_EQ(out[0], 0.0);  // a short window's first six samples are silent
                continue;
            }
            for (int i = 0; i < 18; ++i) {
                // Each subband starts from its own zero overlap, so the sum adds nothing and the
                // product must match exactly.
                EXPECT_EQ(out[i], y[i] * hybrid->imdct_window[window][i]) << sb << "/" << i;
                EXPECT_EQ(hybrid->overlap[0][sb][i], y[18 + i] * hybrid->imdct_window[window][18 + i]);
            }
        }
    }
}

TEST(Hybrid, FrequencyInversionNegatesOddSlotsOfOddSubbands) {
    double lines[576];
    for (int i = 0; i < 576; ++i) {
        // Starting at 1 keeps every value nonzero, so that a changed sign is visible in the
        // comparison.
        lines[i] = i + 1;
    }
    L3_frequencyInversion(lines);
    for (int sb = 0; sb < 32; ++sb) {
        for (int slot = 0; slot < 18; ++slot) {
            const double expected = (sb % 2 == 1 && slot % 2 == 1) ? -(18 * sb + slot + 1) : 18 * sb + slot + 1;
            EXPECT_EQ(lines[18 * sb + slot], expected) << sb << "/" << slot;
        }
    }
}

}  // namespace
