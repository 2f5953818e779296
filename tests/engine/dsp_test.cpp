// Every kernel of the DSP table against its portable version, checkasm's way:
// the table of each CPU level this processor has (and ZELK_CPU_MASK allows),
// entry by entry, on the same random input as the portable entry, compared bit
// for bit; each distinct kernel once, named by the lowest level that selects it.
// Then the levels themselves: each one upgrades the table, and an instance gets
// the table of the mask it was created under.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/cpu.h"
#include "engine/dsp.h"
#include "engine/instance.h"
#include "engine/layer3/hybrid.h"
#include "engine/layer3/requantize.h"
#include "engine/layer3/stereo.h"
#include "engine/synth.h"
#include "engine/synth_kernels.h"
#include "support/cpu_levels.h"
#include "zelk/mpadec.h"

using namespace zelk::test;

namespace {

template <typename Fn>
struct Variant {
    std::string name;
    Fn fn;
};

// The distinct kernels of one entry across the levels, each named by the lowest
// level that selects it; the portable one only with withPortable (for kernels
// checked against an independent form rather than against it). Prints the
// entry's line of the table of what was checked.
template <typename Fn>
std::vector<Variant<Fn>> variants(const char* name, Fn DspTable::*entry, bool withPortable = false)
{
    DspTable portable;
    Dsp_init(&portable, 0);
    std::vector<Variant<Fn>> out;
    for (const auto& level : levelTables()) {
        const Fn fn = level.dsp.*entry;
        if (fn == portable.*entry && !withPortable) continue;
        bool seen = false;
        for (const auto& v : out) seen = seen || v.fn == fn;
        if (!seen) out.push_back({level.name, fn});
    }
    std::printf("%-14s checked:", name);
    for (const auto& v : out) std::printf(" %s", v.name.c_str());
    std::printf("%s\n", out.empty() ? " none (only the portable kernel at the levels that run here)" : "");
    std::fflush(stdout);
    return out;
}

// A ring of random DCT outputs stored slot by slot, misaligned by offset doubles.
std::vector<double> randomRing(std::mt19937_64& rng, int offset)
{
    std::vector<double> ring(kSynthRingSlots * kSynthSlotDoubles + offset);
    for (int s = 0; s < kSynthRingSlots; ++s) {
        double y[32];
        for (double& v : y) v = wideRandom(rng);
        Synth_storeSlot(ring.data() + offset + kSynthSlotDoubles * s, y);
    }
    return ring;
}

// One and two slots at every newest-slot position, so the rows wrap the ring at
// every point; the pair kernels against two plain single windows.
TEST(Dsp, SynthWindowMatchesPortable)
{
    const auto single = variants("synthWindow", &DspTable::synthWindow);
    const auto pairs = variants("synthWindow2", &DspTable::synthWindow2, true);
    std::mt19937_64 rng(7);
    for (int round = 0; round < 6; ++round) {
        // Misaligned on odd rounds: the kernels must not assume aligned rings.
        const std::vector<double> storage = randomRing(rng, round & 1);
        const double* ring = storage.data() + (round & 1);
        for (int32_t q = 0; q < kSynthRingSlots; ++q) {
            const int32_t older = (q + 1) % kSynthRingSlots;
            double wantNewer[32];
            double wantOlder[32];
            Synth_window_c(ring, q, wantNewer);
            Synth_window_c(ring, older, wantOlder);
            for (const auto& v : single) {
                double got[32];
                v.fn(ring, q, got);
                ASSERT_EQ(std::memcmp(wantNewer, got, sizeof got), 0) << v.name << " q=" << q;
            }
            for (const auto& v : pairs) {
                double gotNewer[32];
                double gotOlder[32];
                v.fn(ring, q, gotOlder, gotNewer);
                ASSERT_EQ(std::memcmp(wantNewer, gotNewer, sizeof gotNewer), 0) << v.name << " q=" << q;
                ASSERT_EQ(std::memcmp(wantOlder, gotOlder, sizeof gotOlder), 0) << v.name << " q=" << q;
            }
        }
    }
}

// The portable kernel against Synth_dct32 and Synth_storeSlot lane by lane, then
// every vector kernel against the portable one, on inputs laid out as a
// granule's subbands at odd offsets, into scattered slots; nothing else in the
// buffer is touched.
TEST(Dsp, Dct32x4MatchesScalarDct)
{
    const auto kernels = variants("synthDct32x4", &DspTable::synthDct32x4, true);
    std::mt19937_64 rng(5);
    std::vector<double> in(18 * 32 + 8);
    for (const auto& v : kernels) {
        for (int round = 0; round < 40; ++round) {
            for (double& x : in) x = wideRandom(rng);
            const double* base = in.data() + round % 3;
            std::vector<double> want(6 * kSynthSlotDoubles + 1, 7.0);
            std::vector<double> got = want;
            const int order[4] = {3, 0, 5, 1};
            double* slots[4];
            for (int l = 0; l < 4; ++l) {
                double x[32];
                double y[32];
                for (int k = 0; k < 32; ++k) x[k] = base[18 * k + l];
                Synth_dct32(x, y);
                Synth_storeSlot(want.data() + round % 2 + kSynthSlotDoubles * order[l], y);
                slots[l] = got.data() + round % 2 + kSynthSlotDoubles * order[l];
            }
            v.fn(base, slots);
            ASSERT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(double)), 0)
                << v.name << " round " << round;
        }
    }
}

// Mono and stereo granules of values around every rounding and clipping border,
// NaN and infinities among them: same samples and clip count as the portable loop.
TEST(Dsp, PcmConvertMatchesPortable)
{
    const auto kernels = variants("pcmConvert", &DspTable::pcmConvert);
    const double inf = std::numeric_limits<double>::infinity();
    const double special[] = {0.0, -0.0, 1.0, -1.0, -1.00003, 0.5 / 32768, -0.5 / 32768, 0.4999 / 32768,
                              32767.5 / 32768, -32768.5 / 32768, -32768.49 / 32768, 32767.49 / 32768,
                              1e300, -1e300, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                              -std::numeric_limits<double>::quiet_NaN(), 5e-324, -5e-324};
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> near(-1.2, 1.2);
    std::uniform_real_distribution<double> inside(-0.99, 0.99);
    for (const auto& v : kernels) {
        for (int round = 0; round < 20; ++round) {
            // Half the rounds mostly in range with a rare special, so that a run of
            // samples without clipping meets one that clips.
            const bool sparse = round % 4 >= 2;
            const auto sample = [&] {
                if (rng() % (sparse ? 300 : 4) == 0) return special[rng() % std::size(special)];
                return sparse ? inside(rng) : near(rng);
            };
            double left[576];
            double right[576];
            for (int i = 0; i < 576; ++i) {
                left[i] = sample();
                right[i] = sample();
            }
            const double* r = round % 2 == 0 ? right : nullptr;
            const int32_t n = round % 3 == 0 ? 32 : 576;
            int16_t want[1152];
            int16_t got[1152];
            std::memset(want, 0x55, sizeof want);
            std::memset(got, 0x55, sizeof got);
            const uint32_t wantClips = Pcm_convert_c(left, r, n, want);
            const uint32_t gotClips = v.fn(left, r, n, got);
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << v.name << " round " << round;
            ASSERT_EQ(wantClips, gotClips) << v.name << " round " << round;
        }
    }
}

// The long- and short-block kernels against the portable ones on 1..4 random
// distinct subbands of random lines and overlaps, each long window type, each
// subband frequency-inverted or not at random: outputs and overlaps.
TEST(Dsp, HybridKernelsMatchPortable)
{
    std::mt19937_64 rng(13);
    auto a = std::make_unique<HybridState>();
    auto b = std::make_unique<HybridState>();
    L3_initTables(a.get());
    L3_initTables(b.get());
    auto checkKernels = [&](const std::vector<Variant<HybridLong4Fn>>& kernels, HybridLong4Fn plain, bool isShort) {
        for (const auto& v : kernels) {
            for (int round = 0; round < 40; ++round) {
                double in[576];
                for (double& x : in) x = wideRandom(rng);
                sameRandomOverlaps(a.get(), b.get(), rng);
                double want[576] = {};
                double got[576] = {};
                const int32_t count = 1 + round % 4;
                const int32_t first = static_cast<int32_t>(rng() % 29);
                const uint32_t invert = static_cast<uint32_t>(rng() % 16);
                const double* lanesIn[4];
                double* overlapA[4];
                double* overlapB[4];
                double* outA[4];
                double* outB[4];
                for (int32_t l = 0; l < count; ++l) {
                    const int32_t sb = first + l;
                    lanesIn[l] = in + 18 * sb;
                    overlapA[l] = a->overlap[0][sb];
                    overlapB[l] = b->overlap[0][sb];
                    outA[l] = want + 18 * sb;
                    outB[l] = got + 18 * sb;
                }
                const int32_t type = isShort ? 2 : (round / 4) % 4 == 2 ? 0 : (round / 4) % 4;
                const double* window = a->imdct_window[type];
                plain(lanesIn, overlapA, outA, window, count, invert);
                v.fn(lanesIn, overlapB, outB, window, count, invert);
                ASSERT_EQ(std::memcmp(want, got, sizeof want), 0)
                    << v.name << (isShort ? " short" : " long") << " count " << count << " invert " << invert;
                ASSERT_EQ(std::memcmp(a->overlap[0], b->overlap[0], sizeof a->overlap[0]), 0) << v.name;
            }
        }
    };
    checkKernels(variants("hybridLong4", &DspTable::hybridLong4), L3_hybridLong4_c, false);
    checkKernels(variants("hybridShort4", &DspTable::hybridShort4), L3_hybridShort4_c, true);
}


// The butterfly kernels against the portable loop over 0..31 borders.
TEST(Dsp, ButterfliesMatchPortable)
{
    const auto kernels = variants("butterflies", &DspTable::butterflies);
    auto tables = std::make_unique<HybridState>();
    L3_initTables(tables.get());
    std::mt19937_64 rng(19);
    for (const auto& v : kernels) {
        for (int32_t borders = 0; borders < 32; ++borders) {
            double want[576];
            for (double& x : want) x = wideRandom(rng);
            double got[576];
            std::memcpy(got, want, sizeof want);
            L3_butterflies_c(tables->antialias_cs, tables->antialias_ca, want, borders);
            v.fn(tables->antialias_cs, tables->antialias_ca, got, borders);
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << v.name << " borders " << borders;
        }
    }
}


// Random lines, and quotients at and next to the exact ones, the signed zeros
// and the ends of the requantiser's range.
TEST(Dsp, MidSideMatchesPortable)
{
    const auto kernels = variants("midSide", &DspTable::midSide);
    std::mt19937_64 rng(23);
    std::uniform_int_distribution<int64_t> small(1, int64_t{1} << 40);
    for (const auto& v : kernels) {
        // Random lines, with some where one channel is a signed zero and the other
        // a multiple of the divisor or one ulp off it (quotients at and next to
        // the exact ones, where a reciprocal would round the wrong way), and some
        // at the ends of the range the requantiser can give.
        double xr[2][576];
        for (int32_t i = 0; i < 576; ++i) {
            xr[0][i] = wideRandom(rng);
            xr[1][i] = wideRandom(rng);
            if (i % 4 == 1) {
                const double exact = std::ldexp(static_cast<double>(small(rng)) * 1.41421356, -40);
                xr[0][i] = std::nextafter(exact, i % 3 == 0 ? 0.0 : exact * 2) * (i % 8 == 1 ? 1 : -1);
                xr[1][i] = i % 16 == 1 ? -0.0 : 0.0;
            } else if (i % 9 == 2) {
                xr[0][i] = std::ldexp(xr[0][i], i % 2 == 0 ? 850 : -850);
                xr[1][i] = std::ldexp(xr[1][i], i % 2 == 0 ? 850 : -850);
            } else if (i % 13 == 3) {
                xr[0][i] = xr[1][i];  // a zero difference
            } else if (i % 17 == 4) {
                xr[0][i] = -0.0;  // negative zeros: -0 + -0 and -0 - +0
                xr[1][i] = i % 2 == 0 ? -0.0 : 0.0;
            }
        }
        // The whole granule, and runs of odd starts and lengths (bands of intensity
        // granules); lines outside the run stay as they were.
        const int32_t runs[][2] = {{0, 576}, {0, 0}, {3, 1}, {4, 17}, {36, 156}, {571, 5}};
        for (const auto& run : runs) {
            double want[2][576];
            double got[2][576];
            for (int32_t c = 0; c < 2; ++c) {
                for (int32_t i = 0; i < 576; ++i) want[c][i] = got[c][i] = 3.0;
            }
            L3_midSide_c(xr, want, run[0], run[1]);
            v.fn(xr, got, run[0], run[1]);
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << v.name << " from " << run[0];
        }
    }
}

// Runs of every length up to 19 (the four-line steps and the tails), values
// around zero, at and past the table's end and at both int32 limits, under
// factors of wide exponent; compared bit for bit, so a sign flip in place of
// negation or a clamp off by one would show.
TEST(Dsp, RequantRunMatchesPortable)
{
    const auto kernels = variants("requantRun", &DspTable::requantRun);
    const int32_t special[] = {0, 1, -1, 2, -2, 15, -15, 8206, -8206, 8207, -8207, 8208, -8208,
                               std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
    std::mt19937_64 rng(29);
    std::uniform_int_distribution<int32_t> small(-20, 20);
    std::uniform_int_distribution<size_t> pick(0, std::size(special) - 1);
    for (const auto& v : kernels) {
        for (int round = 0; round < 40; ++round) {
            int32_t q[19];
            for (int32_t& x : q) x = (rng() & 1) != 0 ? special[pick(rng)] : small(rng);
            const double A = round == 0 ? 0.0 : std::fabs(wideRandom(rng));
            for (int32_t n = 0; n <= 19; ++n) {
                double want[20];
                double got[20];
                for (int i = 0; i < 20; ++i) want[i] = got[i] = 7.0;
                L3_requantRun_c(q, n, A, want);
                v.fn(q, n, A, got);
                ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << v.name << " n=" << n;
            }
        }
    }
}

bool sameTable(const DspTable& a, const DspTable& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Each level the processor has changes some entry of the level below it (a
// level that changed nothing would leave its kernels untested by the checks
// above), and at the top x86 level every entry has left its portable kernel.
TEST(Dsp, EachLevelUpgradesTheTable)
{
    const auto tables = levelTables();
    ASSERT_FALSE(tables.empty());
    EXPECT_EQ(tables[0].name, "c");
    for (size_t i = 1; i < tables.size(); ++i) {
        EXPECT_FALSE(sameTable(tables[i - 1].dsp, tables[i].dsp)) << tables[i].name << " upgrades nothing";
    }
#ifdef ZELK_ARCH_X86
    if (tables.back().name == "fma") {
        const auto& top = tables.back().dsp;
        const auto& portable = tables.front().dsp;
        const void* const* t = reinterpret_cast<const void* const*>(&top);
        const void* const* p = reinterpret_cast<const void* const*>(&portable);
        for (size_t k = 0; k < sizeof top / sizeof(void*); ++k) EXPECT_NE(t[k], p[k]) << "entry " << k;
    }
#endif
}

// An instance takes the table of the mask in force when it is created, and
// keeps it when the mask changes; a level the processor lacks falls to the ones
// it has.
TEST(Dsp, InstanceKeepsTheTableOfItsCreation)
{
    const uint32_t before = Cpu_flags();
    std::vector<DecoderInstance*> instances;
    for (const CpuLevel& level : kCpuLevels) {
        Cpu_setMask(level.mask);
        ASSERT_EQ(Cpu_flags(), before & level.mask) << level.name;
        instances.push_back(MpaDec_create());
        ASSERT_NE(instances.back(), nullptr);
    }
    Cpu_setMask(~0u);
    EXPECT_EQ(Cpu_flags(), before);
    for (size_t i = 0; i < instances.size(); ++i) {
        DspTable want;
        Dsp_init(&want, before & kCpuLevels[i].mask);
        EXPECT_TRUE(sameTable(instances[i]->dsp, want)) << kCpuLevels[i].name;
        MpaDec_slots(instances[i])->destroy(instances[i]);
    }
}

// ZELK_CPU_MASK's text: hexadecimal with or without 0x; anything else, or a
// value past 32 bits, is no mask.
TEST(Dsp, CpuMaskText)
{
    struct Case {
        const char* text;
        bool valid;
        uint32_t mask;
    };
    const Case cases[] = {{"0", true, 0},         {"1", true, 1},           {"7", true, 7},
                          {"0x3", true, 3},       {"fF", true, 0xFF},       {"ffffffff", true, 0xFFFFFFFF},
                          {"", false, 0},         {"x", false, 0},          {"3 ", false, 0},
                          {"-1", false, 0},       {"100000000", false, 0},  {"0x", false, 0}};
    for (const Case& c : cases) {
        uint32_t mask = 12345;
        EXPECT_EQ(Cpu_parseMask(c.text, &mask), c.valid) << '"' << c.text << '"';
        if (c.valid) {
            EXPECT_EQ(mask, c.mask) << '"' << c.text << '"';
        }
    }
}

}  // namespace
