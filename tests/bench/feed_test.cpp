// The benchmarks' stream feeder must hand the engine every byte exactly once in
// order, whatever the chunk size, or their throughput and checksums mean nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/feed.h"

namespace {

std::vector<uint8_t> decodeAll(const std::vector<uint8_t>& stream, size_t chunk, FeedResult* result) {
    std::vector<uint8_t> pcm;
    *result = feedStream(stream, chunk, [&](const uint8_t* p, uint32_t n) { pcm.insert(pcm.end(), p, p + n); });
    return pcm;
}

TEST(FeedStream, ChunkSizeDoesNotChangeThePcm) {
    std::ifstream f(ZELK_SOURCE_DIR "/samples/sample.mp3", std::ios::binary);
    const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(f), {}};
    ASSERT_FALSE(stream.empty());

    FeedResult whole;
    const std::vector<uint8_t> reference = decodeAll(stream, stream.size(), &whole);
    ASSERT_TRUE(whole.created);
    ASSERT_GT(whole.stats.framesDecoded, 0u);
    EXPECT_EQ(reference.size(), size_t{whole.stats.framesDecoded} * 1152 * whole.channels * 2);

    // 1 and 3 leave the engine fewer than 4 bytes to find a header in; 417 is about
    // one 128 kbit/s frame, so chunk edges fall everywhere inside frames.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{417}, size_t{4096}}) {
        SCOPED_TRACE(chunk);
        FeedResult r;
        EXPECT_EQ(decodeAll(stream, chunk, &r), reference);
        EXPECT_EQ(r.stats.framesDecoded, whole.stats.framesDecoded);
        EXPECT_EQ(r.stats.framesBroken, whole.stats.framesBroken);
        EXPECT_EQ(r.stats.skippedBytes, whole.stats.skippedBytes);
    }
}

}  // namespace
