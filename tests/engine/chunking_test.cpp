// Chunk boundaries must not matter: the same stream fed whole, in 4096-byte, in
// 7-byte and in 1-byte chunks gives the same PCM and the same statistics.
#include <gtest/gtest.h>

#include "support/engine_harness.h"
#include "support/vectors.h"

using namespace zelk::test;

namespace {

// Decodes the stream in one piece as the reference, then once per chunk size. At least one frame
// must decode, or two empty outputs would pass as equal.
void expectSameForChunks(const std::vector<uint8_t>& stream, std::initializer_list<std::size_t> chunks)
{
    DecodeStatistics wholeStats{};
    const std::vector<int16_t> whole = decodeStream(stream, stream.size(), &wholeStats);
    ASSERT_GT(wholeStats.framesDecoded, 0u);
    for (std::size_t chunk : chunks) {
        DecodeStatistics stats{};
        const std::vector<int16_t> pcm = decodeStream(stream, chunk, &stats);
        // Compared as a bool so that a failure prints the two lengths instead of every sample.
        EXPECT_TRUE(pcm == whole) << "chunk " << chunk << ": " << pcm.size() << " vs " << whole.size();
        EXPECT_EQ(stats.framesDecoded, wholeStats.framesDecoded) << "chunk " << chunk;
        EXPECT_EQ(stats.framesBroken, wholeStats.framesBroken) << "chunk " << chunk;
        EXPECT_EQ(stats.skippedBytes, wholeStats.skippedBytes) << "chunk " << chunk;
        EXPECT_EQ(stats.frameBytes, wholeStats.frameBytes) << "chunk " << chunk;
    }
}

}  // namespace

TEST(Chunking, JointStereoWithLeadingGarbageAndBrokenFrames)
{
    ZELK_LOAD_VECTOR_OR_SKIP(stream, "iso/l3-sin1k0db.bit");
    // Keeps the 1-byte pass to 60000 chunks. The cut need not fall on a frame border, so an
    // incomplete last frame must be treated alike too.
    stream.resize(60000);
    expectSameForChunks(stream, {4096, 7, 1});
}

TEST(Chunking, LsfVariableBitrate)
{
    ZELK_LOAD_VECTOR_OR_SKIP(stream, "iso/M2L3_bitrate_22_all.bit");
    expectSameForChunks(stream, {4096, 7});
}

TEST(Chunking, TagsAndCorruptSideInfo)
{
    ZELK_LOAD_VECTOR_OR_SKIP(tagged, "robustness/l3-nonstandard-id3v2.bit");
    expectSameForChunks(tagged, {4096, 7, 1});
    // Damaged side information must lead to the same broken-frame and skipped-byte counts wherever
    // the chunks split it.
    ZELK_LOAD_VECTOR_OR_SKIP(corrupt, "robustness/l3-nonstandard-compl-sideinfo-size.bit");
    expectSameForChunks(corrupt, {4096, 7});
}
