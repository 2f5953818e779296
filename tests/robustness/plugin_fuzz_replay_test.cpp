// The plug-in fuzz targets outside libFuzzer: every kept input under
// fuzz/regressions/plugin_*/ replays through its target (a target aborts with a
// message on a broken contract), and the host target runs over the plug-in
// fixtures with scripts of fixed random bytes, so its checks run in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "support/fuzz_replay.h"
#include "support/vectors.h"

#if ZELK_HAVE_FUZZ_TARGETS
extern "C" int zelkFuzz_plugin_probe(const uint8_t* data, size_t size);
extern "C" int zelkFuzz_plugin_host(const uint8_t* data, size_t size);
#endif

using namespace zelk::test;
namespace fs = std::filesystem;

#if ZELK_HAVE_FUZZ_TARGETS
TEST(PluginFuzzReplay, KeptInputs)
{
    ASSERT_NO_FATAL_FAILURE(replayKeptInputs({
        {"plugin_probe", zelkFuzz_plugin_probe},
        {"plugin_host", zelkFuzz_plugin_host},
    }));
}

TEST(PluginFuzzReplay, FixturesWithRandomScripts)
{
    std::mt19937 rng(7);
    for (const char* name : {"tone-44k-joint.mp3", "tone-22k-mono.mp3", "tone-44k-crc.mp3", "silence-44k.mp3"}) {
        SCOPED_TRACE(name);
        const auto stream = loadFile(fs::path(ZELK_SOURCE_DIR) / "tests/plugin/data" / name);
        ASSERT_TRUE(stream);
        for (int run = 0; run < 25; ++run) {
            std::vector<uint8_t> input(*stream);
            const std::size_t script = 16 + rng() % 200;
            for (std::size_t i = 0; i < script; ++i) input.push_back(static_cast<uint8_t>(rng()));
            zelkFuzz_plugin_host(input.data(), input.size());
            zelkFuzz_plugin_probe(stream->data() + run * 40, std::min<std::size_t>(stream->size() - run * 40, 1500));
        }
    }
}
#else
TEST(PluginFuzzReplay, KeptInputs)
{
    GTEST_SKIP() << "fuzzer/FuzzedDataProvider.h not found: the fuzz targets are not built in";
}
#endif
