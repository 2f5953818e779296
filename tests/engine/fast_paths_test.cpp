// The fast paths against the plain ones they replace, bit for bit: every
// windowing kernel this processor runs on the same random rings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "engine/synth_kernels.h"

namespace {

TEST(FastPaths, SynthWindowVariantsMatchPlainC)
{
    struct Variant {
        const char* name;
        SynthWindowFn fn;
    };
    const Variant variants[] = {
#ifdef ZELK_SYNTH_X86
        {"sse2", Synth_window_sse2},
        {"avx2", Synth_window_avx2},
#endif
        {"selected", Synth_window},
    };
    std::mt19937_64 rng(7);
    // Wide exponents so any change of summation order would show in the last bit.
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 10);
    alignas(32) double ring[1024 + 1];
    bool ran = false;
    for (const Variant& v : variants) {
        if (std::strcmp(v.name, "selected") != 0 && !Synth_windowSupported(v.name)) continue;
        ran = true;
        for (int round = 0; round < 50; ++round) {
            // Misaligned on odd rounds: the kernels must not assume aligned rings.
            double* r = ring + (round & 1);
            for (int i = 0; i < 1024; ++i) r[i] = std::ldexp(mantissa(rng), exponent(rng));
            for (int32_t p = 0; p < 1024; p += 64) {
                double want[32];
                double got[32];
                Synth_window_c(r, p, want);
                v.fn(r, p, got);
                ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << v.name << " p=" << p;
            }
        }
    }
    EXPECT_TRUE(ran);
}

}  // namespace
