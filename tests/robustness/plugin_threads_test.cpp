// Eight graphs at once, one per thread, each with its own component from the
// same loaded plug-in library, decoding eight different streams (16-bit and
// float alternately): every graph's PCM, output records and format equal those
// of the same graph run alone, and the host's books balance. The concurrent
// runs come first, so the components' first log calls (the logger's creation)
// race too. Meant for the ThreadSanitizer build (scripts/tsan.sh), which
// reports any unsynchronised shared access; elsewhere it checks the results.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/graph.h"
#include "host/plugin_library.h"
#include "support/vectors.h"

namespace fs = std::filesystem;
using namespace zelk::host;

namespace {

struct Result {
    GraphReport report;
    std::vector<uint8_t> pcm;
};

Result decode(const fs::path& input, int32_t outputFormat)
{
    Result r;
    GraphOptions options;
    options.plugin = fs::path(ZELK_BUILD_DIR) / pluginFileName();
    options.input = input;
    options.bufferBytes = 1000;
    options.outputFormat = outputFormat;
    options.consumer = [&r](const uint8_t* bytes, uint32_t size, const PcmFormat&) {
        r.pcm.insert(r.pcm.end(), bytes, bytes + size);
        return true;
    };
    r.report = runGraph(options);
    return r;
}

// Eight streams: the plug-in fixtures and sample, topped up with conformance streams.
std::vector<fs::path> eightStreams()
{
    std::vector<fs::path> streams;
    const fs::path source(ZELK_SOURCE_DIR);
    for (const char* name : {"silence-44k.mp3", "tone-22k-mono.mp3", "tone-44k-crc.mp3", "tone-44k-joint.mp3",
                             "tone-48k-joint.mp3"}) {
        streams.push_back(source / "tests/plugin/data" / name);
    }
    streams.push_back(source / "samples/sample.mp3");
    for (const std::string& name : zelk::test::isoStreams()) {
        if (streams.size() == 8) break;
        streams.push_back(zelk::test::vectorsDir() / "iso" / (name + ".bit"));
    }
    while (streams.size() < 8) streams.push_back(streams[streams.size() - 6]);  // a repeat still races
    return streams;
}

}  // namespace

TEST(PluginThreads, EightComponentsAtOnceMatchOneAtATime)
{
    const std::vector<fs::path> streams = eightStreams();
    std::vector<Result> together(streams.size());
    std::barrier start(static_cast<std::ptrdiff_t>(streams.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            together[i] = decode(streams[i], i % 2 == 0 ? KRT_FORMAT_PCM16 : KRT_FORMAT_FLOAT32);
        });
    }
    for (std::thread& t : threads) t.join();

    for (std::size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(streams[i].filename().string());
        const Result alone = decode(streams[i], i % 2 == 0 ? KRT_FORMAT_PCM16 : KRT_FORMAT_FLOAT32);
        ASSERT_TRUE(alone.report.ok) << alone.report.error;
        EXPECT_TRUE(together[i].report.ok) << together[i].report.error;
        EXPECT_TRUE(together[i].report.violations.empty()) << together[i].report.violations.front();
        EXPECT_GT(alone.pcm.size(), 0u);
        EXPECT_TRUE(together[i].pcm == alone.pcm) << "PCM differs";
        ASSERT_EQ(together[i].report.outputs.size(), alone.report.outputs.size());
        for (std::size_t k = 0; k < alone.report.outputs.size(); ++k) {
            EXPECT_EQ(together[i].report.outputs[k].size, alone.report.outputs[k].size);
            EXPECT_EQ(together[i].report.outputs[k].timestamp, alone.report.outputs[k].timestamp);
            EXPECT_EQ(together[i].report.outputs[k].duration, alone.report.outputs[k].duration);
        }
    }
}
