// Test support: the DSP tables of the CPU levels this processor runs, for tests
// that repeat a check at every level, and the one of the process's own level, and the random doubles and overlaps the
// kernel checks feed them. Header-only; reaches into the engine's internals (engine/dsp.h).
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/cpu.h"
#include "engine/dsp.h"
#include "engine/layer3/hybrid.h"

namespace zelk::test {

struct LevelTable {
    std::string name;
    DspTable dsp;
};

// Whether the processor has the level and the process's mask (ZELK_CPU_MASK)
// allows it.
inline bool levelRuns(const CpuLevel& level) { return (Cpu_flags() & level.mask) == level.mask; }

// From the portable level up, each level that runs here.
inline std::vector<LevelTable> levelTables()
{
    std::vector<LevelTable> out;
    for (const CpuLevel& level : kCpuLevels) {
        if (!levelRuns(level)) continue;
        DspTable t;
        Dsp_init(&t, level.mask);
        out.push_back({level.name, t});
    }
    return out;
}

// The table of this process's level, as an instance made now would get it
// (ZELK_CPU_MASK lowers it).
inline DspTable processDsp()
{
    DspTable dsp;
    Dsp_init(&dsp, Cpu_flags());
    return dsp;
}

// Random doubles of widely spread exponents: any change in the order of
// operations shows in the last bit.
inline double wideRandom(std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 10);
    return std::ldexp(mantissa(rng), exponent(rng));
}

// The same random overlap of channel 0 in both filterbanks.
inline void sameRandomOverlaps(HybridState* a, HybridState* b, std::mt19937_64& rng)
{
    for (int sb = 0; sb < 32; ++sb) {
        for (int i = 0; i < 18; ++i) a->overlap[0][sb][i] = b->overlap[0][sb][i] = wideRandom(rng);
    }
}

}  // namespace zelk::test
