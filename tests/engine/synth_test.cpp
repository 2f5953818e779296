// Polyphase synthesis and PCM conversion: the window table's known entries and
// properties, the fast DCT and the ring against the textbook filterbank, and
// the rounding and clipping rules of the 16-bit conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>

#include "engine/synth.h"
#include "support/cpu_levels.h"

namespace {

constexpr double kPi = std::numbers::pi;

// The synthesis as a new instance starts it.
std::unique_ptr<SynthState> makeSynth() {
    auto synth = std::make_unique<SynthState>();
    Synth_init(synth.get());
    return synth;
}

// The kernels of this process's level.
const DspTable* processKernels() {
    static const DspTable dsp = zelk::test::processDsp();
    return &dsp;
}

// One granule of synthesis output for each channel, and the frame's PCM, all zero.
struct PcmFixture {
    double synthOutput[2][576] = {};
    PcmFrame pcm = {};

    void convert(int32_t channels, int32_t slots) {
        Pcm_convert(processKernels(), &pcm, synthOutput, channels, slots);
    }
};

// V[i] = sum_k cos((16 + i)(2k + 1) pi / 64) x[k], i = 0..63, in long double.
void matrix(const double x[32], double v[64]) {
    for (int i = 0; i < 64; ++i) {
        long double sum = 0;
        for (int k = 0; k < 32; ++k) {
            sum += std::cos(static_cast<long double>(kPi) * (16 + i) * (2 * k + 1) / 64) * x[k];
        }
        v[i] = static_cast<double>(sum);
    }
}

TEST(SynthWindow, KnownEntriesAndSymmetry) {
    // Entries as printed in the standard's table.
    const struct {
        int index;
        double value;
    } known[] = {
        {0, 0.0},           {1, -0.000015259},  {7, -0.000030518},  {32, -0.000442505},
        {63, -0.003173828}, {64, 0.003250122},  {96, -0.007003784}, {128, 0.031082153},
        {224, -0.572036743}, {255, -1.144287109}, {256, 1.144989014}, {257, 1.144287109},
        {511, 0.000015259},
    };
    for (const auto& k : known) {
        EXPECT_EQ(kSynthWindow[k.index], k.value) << "D[" << k.index << "]";
    }
    // The prototype is symmetric about 256; the table flips the sign of every
    // other 64-entry block, so mirrored entries differ in sign except at
    // multiples of 64.
    for (int i = 1; i < 256; ++i) {
        const double mirrored = i % 64 == 0 ? kSynthWindow[i] : -kSynthWindow[i];
        EXPECT_EQ(kSynthWindow[512 - i], mirrored) << i;
    }
    // Every entry is a multiple of 2^-16 to the table's nine decimals.
    for (int i = 0; i < 512; ++i) {
        const double units = kSynthWindow[i] * 65536.0;
        EXPECT_NEAR(units, std::round(units), 65536.0 * 0.5e-9 + 1e-9) << i;
    }
}

// Typing slips in the table show up as kinks in the sign-corrected prototype
// h[i] or as leakage into its stop band.
TEST(SynthWindow, PrototypeIsSmoothLowPassWithBandEdgeAtHalfASubband) {
    double h[512];
    for (int i = 0; i < 512; ++i) {
        h[i] = kSynthWindow[i] * 65536.0 * ((i / 64) % 2 == 0 ? 1 : -1);
    }
    double worstThirdDifference = 0;
    for (int i = 0; i + 3 < 512; ++i) {
        worstThirdDifference =
            std::max(worstThirdDifference, std::fabs(h[i + 3] - 3 * h[i + 2] + 3 * h[i + 1] - h[i]));
    }
    EXPECT_LE(worstThirdDifference, 8.0);  // rounding to integers alone gives up to 4

    auto magnitude = [&](double f) {  // f in cycles per sample
        double re = 0;
        double im = 0;
        for (int i = 0; i < 512; ++i) {
            re += h[i] * std::cos(2 * kPi * f * i);
            im += h[i] * std::sin(2 * kPi * f * i);
        }
        return std::hypot(re, im);
    };
    const double dc = magnitude(0);
    EXPECT_NEAR(20 * std::log10(magnitude(1.0 / 128) / dc), -3.01, 0.01);
    double stopBand = 0;
    for (double f = 1.25 / 64; f <= 0.5; f += 1.0 / 4096) {
        stopBand = std::max(stopBand, magnitude(f));
    }
    EXPECT_LT(20 * std::log10(stopBand / dc), -100.0);
}

TEST(SynthDct32, EqualsTheDefiningSum) {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    double worst = 0;
    for (int trial = 0; trial < 232; ++trial) {
        double x[32] = {};
        if (trial < 32) {
            x[trial] = 1.0;
        } else {
            for (double& v : x) {
                v = value(rng) * std::pow(10.0, trial % 7 - 3);
            }
        }
        double y[32];
        Synth_dct32(x, y);
        double scale = 0;
        for (const double v : x) {
            scale += std::fabs(v);
        }
        for (int m = 0; m < 32; ++m) {
            long double want = 0;
            for (int k = 0; k < 32; ++k) {
                want += x[k] * std::cos(static_cast<long double>(kPi) * m * (2 * k + 1) / 64);
            }
            worst = std::max(worst, std::fabs(y[m] - static_cast<double>(want)) / scale);
        }
    }
    EXPECT_LT(worst, 1e-14);
}

TEST(SynthFilter, SilenceStaysSilentAndImpulseIsWindowTimesFirstVector) {
    auto synth = makeSynth();
    const double zeros[32] = {};
    double out[32];
    for (int slot = 0; slot < 20; ++slot) {
        Synth_filter(processKernels(), synth.get(), zeros, 0, out);
        for (const double v : out) {
            ASSERT_EQ(v, 0.0);
        }
    }

    synth = makeSynth();
    double impulse[32] = {};
    impulse[0] = 1.0;
    Synth_filter(processKernels(), synth.get(), impulse, 0, out);
    // The 64 at the start counts as slot 0; the first vector lands just below it.
    ASSERT_EQ(synth->ringPos[0], kSynthRingSlots - 1);
    double v[64];
    matrix(impulse, v);
    for (int j = 0; j < 32; ++j) {
        EXPECT_NEAR(out[j], kSynthWindow[j] * v[j], 1e-16) << j;
    }
    // The slot holds the two halves of the matrixed vector the windowing reads,
    // in the orders of its layout.
    const double* slot = synth->ring[0] + kSynthSlotDoubles * (kSynthRingSlots - 1);
    const double want[8] = {v[16], v[1], v[2], v[3], -v[48], -v[33], -v[34], -v[35]};
    for (int k = 0; k < 16; ++k) {
        EXPECT_NEAR(slot[k], v[k], 1e-15) << k;
        EXPECT_NEAR(slot[16 + k], -v[32 + k], 1e-15) << k;
    }
    for (int k = 0; k < 8; ++k) {
        EXPECT_NEAR(slot[32 + k], want[k], 1e-15) << k;
    }
    for (const double x : synth->ring[1]) {
        ASSERT_EQ(x, 0.0) << "channel 1 touched";
    }
}

// The ring and its o(i) offsets against the filterbank as the standard draws it:
// a 1024-value shift register, U from alternate halves of V, 16 partial sums.
TEST(SynthFilter, MatchesTheShiftRegisterFilterbankOverManySlots) {
    const auto synth = makeSynth();
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    double shift[1024] = {};
    double worst = 0;
    for (int slot = 0; slot < 50; ++slot) {  // wraps the ring twice
        double x[32];
        for (double& s : x) {
            s = value(rng);
        }
        double out[32];
        Synth_filter(processKernels(), synth.get(), x, 1, out);
        EXPECT_EQ(synth->ringPos[1], ((-1 - slot) % kSynthRingSlots + kSynthRingSlots) % kSynthRingSlots);

        std::memmove(shift + 64, shift, sizeof(double) * 960);
        matrix(x, shift);
        double u[512];
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 32; ++j) {
                u[64 * i + j] = shift[128 * i + j];
                u[64 * i + 32 + j] = shift[128 * i + 96 + j];
            }
        }
        for (int j = 0; j < 32; ++j) {
            double want = 0;
            for (int i = 0; i < 16; ++i) {
                want += u[j + 32 * i] * kSynthWindow[j + 32 * i];
            }
            worst = std::max(worst, std::fabs(out[j] - want));
        }
    }
    EXPECT_LT(worst, 1e-13);
}

TEST(PcmConvert, RoundsHalfAwayFromZeroAndClipsOutsideTheRange) {
    const struct {
        double x;
        int16_t pcm;
        int clips;
    } cases[] = {
        {1.0, 32767, 1},
        {-1.0, -32768, 0},
        {-1.00003, -32768, 1},
        {32767.0 / 32768, 32767, 0},
        {32767.5 / 32768, 32767, 1},
        {0.5 / 32768, 1, 0},
        {-0.5 / 32768, -1, 0},
        {0.4999 / 32768, 0, 0},
        {-0.4999 / 32768, 0, 0},
        {0.0, 0, 0},
        {1.5 / 32768, 2, 0},
        {-2.5 / 32768, -3, 0},
        {1e300, 32767, 1},
        {-1e300, -32768, 1},
        {std::nan(""), -32768, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        PcmFixture f;
        f.synthOutput[0][0] = c.x;
        f.convert(1, 1);
        EXPECT_EQ(f.pcm.samples[0], c.pcm);
        EXPECT_EQ(f.pcm.clipCount, c.clips);
        EXPECT_EQ(f.pcm.writePos, 32);
    }
}

TEST(PcmConvert, InterleavesChannelsAndAppendsGranules) {
    PcmFixture f;
    for (int i = 0; i < 576; ++i) {
        f.synthOutput[0][i] = i / 32768.0;
        f.synthOutput[1][i] = -i / 32768.0;
    }
    f.convert(2, 18);
    EXPECT_EQ(f.pcm.writePos, 1152);
    f.convert(2, 18);
    EXPECT_EQ(f.pcm.writePos, 2304);
    for (int granule = 0; granule < 2; ++granule) {
        for (int i = 0; i < 576; ++i) {
            EXPECT_EQ(f.pcm.samples[1152 * granule + 2 * i], i);
            EXPECT_EQ(f.pcm.samples[1152 * granule + 2 * i + 1], -i);
        }
    }
    // A third granule has no room in the frame buffer and writes nothing.
    f.convert(2, 18);
    EXPECT_EQ(f.pcm.writePos, 2304);
}

TEST(PcmConvert, ClipCountWrapsAt16Bits) {
    PcmFixture f;
    f.pcm.clipCount = 65534;
    f.synthOutput[0][0] = 2.0;
    f.synthOutput[0][1] = -2.0;
    f.synthOutput[0][2] = 2.0;
    f.convert(1, 1);
    EXPECT_EQ(f.pcm.clipCount, 1);
    EXPECT_EQ(f.pcm.samples[0], 32767);
    EXPECT_EQ(f.pcm.samples[1], -32768);
}

}  // namespace
