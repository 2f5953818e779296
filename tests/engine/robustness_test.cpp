// Broken and awkward streams: every file of the robustness set decodes without a
// crash, a hang or a call that makes no progress; formats the engine does not
// decode (Layer II, free format, MPEG-2.5) yield no PCM; random damage to a real
// stream is survived in any chunking.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/engine_harness.h"
#include "support/vectors.h"

using namespace zelk::test;

TEST(Robustness, EveryFileOfTheRobustnessSet)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(vectorsDir() / "robustness", ec))
        if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
    if (files.empty()) GTEST_SKIP() << "no robustness streams under " << vectorsDir().string();
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        const auto bytes = loadFile(path);
        ASSERT_TRUE(bytes) << path;
        for (std::size_t chunk : {std::size_t{4096}, std::size_t{13}}) {
            DecodeStatistics stats{};
            const std::vector<int16_t> pcm = decodeStream(*bytes, chunk, &stats);
            EXPECT_LE(stats.frameBytes + stats.skippedBytes, bytes->size()) << path.filename();
            EXPECT_EQ(pcm.size() % 576, 0u) << path.filename();
            if (chunk == 4096)
                std::printf("%-48s decoded %4u broken %3u skipped %6u samples %8zu\n",
                            path.filename().string().c_str(), stats.framesDecoded, stats.framesBroken,
                            stats.skippedBytes, pcm.size());
        }
    }
}

TEST(Robustness, UndecodedFormatsGiveNoPcm)
{
    ZELK_LOAD_VECTOR_OR_SKIP(layer2, "robustness/l2-fl10.bit");
    ZELK_LOAD_VECTOR_OR_SKIP(freeFormat, "robustness/l3-he_free.bit");
    // MPEG-2.5: an LSF stream with every header's ID pattern turned to 0xE.
    ZELK_LOAD_VECTOR_OR_SKIP(mpeg25, "iso/M2L3_compl24.bit");
    std::size_t patched = 0;
    for (std::size_t i = 0; i + 1 < mpeg25.size(); ++i)
        if (mpeg25[i] == 0xFF && (mpeg25[i + 1] & 0xF0) == 0xF0) {
            mpeg25[i + 1] = static_cast<uint8_t>(mpeg25[i + 1] & 0xEF);
            ++patched;
        }
    ASSERT_GT(patched, 200u);
    for (const auto* s : {&layer2, &freeFormat, &mpeg25}) {
        DecodeStatistics stats{};
        EXPECT_TRUE(decodeStream(*s, 4096, &stats).empty());
        EXPECT_EQ(stats.framesDecoded, 0u);
    }
}

TEST(Robustness, RandomDamageToARealStream)
{
    ZELK_LOAD_VECTOR_OR_SKIP(original, "iso/l3-si_block.bit");
    ZELK_LOAD_VECTOR_OR_SKIP(lsf, "iso/M2L3_compl24.bit");
    lsf.resize(20000);
    std::mt19937 rng(20261218);
    for (const auto* base : {&original, &lsf}) {
        for (int round = 0; round < 12; ++round) {
            std::vector<uint8_t> s = *base;
            std::uniform_int_distribution<std::size_t> at(0, s.size() - 1);
            const int hits = 1 + round * 20;
            for (int k = 0; k < hits; ++k) s[at(rng)] = static_cast<uint8_t>(rng());
            DecodeStatistics stats{};
            decodeStream(s, round % 2 ? 4096 : 97, &stats);
            EXPECT_GT(stats.framesDecoded, 0u) << "round " << round;
        }
    }
}
