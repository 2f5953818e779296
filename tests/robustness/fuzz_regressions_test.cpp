// The fuzz targets outside libFuzzer: every kept input under fuzz/regressions/
// replays through its target (a target aborts with a message on a broken
// contract), the header target sweeps every word that starts with the 12-bit
// sync, and the engine target runs on damaged pieces of the conformance streams
// with fixed seeds, so the targets' checks run in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "support/fuzz_replay.h"
#include "support/vectors.h"

#if ZELK_HAVE_FUZZ_TARGETS
extern "C" int zelkFuzz_engine_decode(const uint8_t* data, size_t size);
extern "C" int zelkFuzz_header(const uint8_t* data, size_t size);
#endif

using namespace zelk::test;
namespace fs = std::filesystem;

TEST(FuzzRegressions, KeptInputsReplay)
{
#if ZELK_HAVE_FUZZ_TARGETS
    ASSERT_NO_FATAL_FAILURE(replayKeptInputs({
        {"engine_decode", zelkFuzz_engine_decode},
        {"header", zelkFuzz_header},
    }));
#else
    GTEST_SKIP() << "fuzzer/FuzzedDataProvider.h not found: the fuzz targets are not built in";
#endif
}

TEST(FuzzRegressions, EveryHeaderWithSync)
{
#if ZELK_HAVE_FUZZ_TARGETS
    for (uint32_t low = 0; low < (1u << 20); ++low) {
        const uint8_t word[4] = {0xFF, static_cast<uint8_t>(0xF0 | (low >> 16)), static_cast<uint8_t>(low >> 8),
                                 static_cast<uint8_t>(low)};
        zelkFuzz_header(word, sizeof word);
    }
#else
    GTEST_SKIP() << "fuzzer/FuzzedDataProvider.h not found: the fuzz targets are not built in";
#endif
}

TEST(FuzzRegressions, DamagedConformancePieces)
{
#if ZELK_HAVE_FUZZ_TARGETS
    const std::vector<std::string> names = isoStreams();
    if (names.empty()) GTEST_SKIP() << "no conformance streams under " << vectorsDir().string();
    std::mt19937 rng(42);
    for (const std::string& name : names) {
        const auto stream = loadFile(vectorsDir() / "iso" / (name + ".bit"));
        ASSERT_TRUE(stream);
        for (int round = 0; round < 6; ++round) {
            const std::size_t start = rng() % (stream->size() / 2);
            const std::size_t length = std::min<std::size_t>(stream->size() - start, 2000 + rng() % 4000);
            // Mode byte (differential, chaos or damage run), a damaged piece, and a script tail.
            std::vector<uint8_t> input = {static_cast<uint8_t>(round % 3)};
            input.insert(input.end(), stream->begin() + static_cast<std::ptrdiff_t>(start),
                         stream->begin() + static_cast<std::ptrdiff_t>(start + length));
            for (int k = 0; k < round * 3; ++k) input[1 + rng() % length] = static_cast<uint8_t>(rng());
            for (int k = 0; k < 64; ++k) input.push_back(static_cast<uint8_t>(rng()));
            SCOPED_TRACE(name + " round " + std::to_string(round));
            zelkFuzz_engine_decode(input.data(), input.size());
        }
    }
#else
    GTEST_SKIP() << "fuzzer/FuzzedDataProvider.h not found: the fuzz targets are not built in";
#endif
}
