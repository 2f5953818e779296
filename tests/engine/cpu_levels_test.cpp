// Every ISO/IEC 11172-4 and 13818-4 Layer III conformance stream decoded at
// every CPU level this processor has (and ZELK_CPU_MASK allows), through the decode slot as a caller feeds
// it: each level's PCM identical to the portable level's, byte for byte (how
// close that is to the reference, conformance_test.cpp shows). Prints the table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/cpu.h"
#include "support/cpu_levels.h"
#include "support/engine_harness.h"
#include "support/vectors.h"

using namespace zelk::test;

TEST(CpuLevels, IsoStreamsIdenticalAtEveryLevel)
{
    const std::vector<std::string> names = isoStreams();
    if (names.empty()) GTEST_SKIP() << "no conformance streams under " << (vectorsDir() / "iso").string();
    std::vector<const CpuLevel*> levels;
    for (const CpuLevel& level : kCpuLevels) {
        if (levelRuns(level)) levels.push_back(&level);
    }

    std::printf("\n%-22s %9s", "stream", "samples");
    for (const CpuLevel* level : levels) std::printf(" %6s", level->name);
    std::printf("\n");
    for (const std::string& name : names) {
        const auto stream = loadFile(vectorsDir() / "iso" / (name + ".bit"));
        ASSERT_TRUE(stream) << name;
        std::vector<int16_t> portable;
        std::printf("%-22s", name.c_str());
        for (const CpuLevel* level : levels) {
            // The instance takes its kernels from the mask at its creation.
            Cpu_setMask(level->mask);
            const std::vector<int16_t> pcm = decodeStream(*stream, 4096);
            Cpu_setMask(~0u);
            if (level == levels.front()) {
                portable = pcm;
                std::printf(" %9zu", pcm.size());
            }
            const bool same = pcm == portable;
            std::printf(" %6s", same ? "same" : "DIFF");
            EXPECT_TRUE(same) << name << " at level " << level->name;
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}
