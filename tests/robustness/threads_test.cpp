// Eight engines on eight threads at once, one stream each, give exactly the PCM
// and statistics of the same streams decoded one after another: instances share
// no mutable state. Meant for the ThreadSanitizer build (scripts/tsan.sh), which
// reports any shared write; in other builds it checks the results alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/engine_harness.h"
#include "support/vectors.h"

using namespace zelk::test;

namespace {

struct Result {
    std::vector<int16_t> pcm;
    DecodeStatistics stats{};
};

Result decodeOne(const std::vector<uint8_t>& stream, std::size_t chunk)
{
    Result r;
    r.pcm = decodeStream(stream, chunk, &r.stats);
    return r;
}

}  // namespace

TEST(Threads, EightEnginesAtOnceMatchOneAtATime)
{
    const std::vector<std::string> names = isoStreams();
    if (names.empty()) GTEST_SKIP() << "no conformance streams under " << vectorsDir().string();
    constexpr std::size_t kThreads = 8;
    std::vector<std::vector<uint8_t>> streams;
    for (std::size_t i = 0; i < kThreads; ++i) {
        auto s = loadFile(vectorsDir() / "iso" / (names[i % names.size()] + ".bit"));
        ASSERT_TRUE(s);
        s->resize(std::min<std::size_t>(s->size(), 48000));  // keeps the sanitizer run short
        streams.push_back(std::move(*s));
    }
    auto chunkFor = [](std::size_t i) { return std::size_t{97} + 613 * i; };

    std::vector<Result> alone;
    for (std::size_t i = 0; i < kThreads; ++i) alone.push_back(decodeOne(streams[i], chunkFor(i)));

    for (int round = 0; round < 2; ++round) {
        std::vector<Result> together(kThreads);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] { together[i] = decodeOne(streams[i], chunkFor(i)); });
        for (auto& t : threads) t.join();
        for (std::size_t i = 0; i < kThreads; ++i) {
            SCOPED_TRACE(names[i % names.size()] + ", round " + std::to_string(round));
            EXPECT_GT(alone[i].stats.framesDecoded, 0u);
            EXPECT_TRUE(together[i].pcm == alone[i].pcm);
            EXPECT_EQ(together[i].stats.framesDecoded, alone[i].stats.framesDecoded);
            EXPECT_EQ(together[i].stats.framesBroken, alone[i].stats.framesBroken);
            EXPECT_EQ(together[i].stats.skippedBytes, alone[i].stats.skippedBytes);
        }
    }
}
