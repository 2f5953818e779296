// The count a decode call returns when a frame ends inside bytes that an earlier
// call already took. A long candidate waits (its first bytes count as taken), is
// then found false when the bytes behind it arrive, and a short frame inside it
// decodes and fills the buffer: the call must still return a count within
// 0..length, and the stream must decode as it does in one piece. Found by the
// engine fuzz target.
#include <gtest/gtest.h>

#include "support/bit_writer.h"
#include "support/engine_harness.h"

using namespace zelk::test;

TEST(HeldBytes, FrameEndingInsideTakenBytesKeepsTheCountInRange)
{
    // B: LSF, 8 kbit/s, 24 kHz, mono, silent: 24 bytes, 1152 PCM bytes.
    FrameFields b;
    b.ID = 0;
    b.bitrate_index = 1;
    b.sampling_frequency = 1;
    const std::vector<uint8_t> frameB = buildFrame(b);
    ASSERT_EQ(frameB.size(), 24u);
    // A: MPEG-1, 320 kbit/s, 32 kHz, mono (1440 bytes); two copies of B sit in its
    // main data, the first confirmed by the second.
    FrameFields a;
    a.bitrate_index = 14;
    a.sampling_frequency = 2;
    a.mainData.assign(static_cast<std::size_t>(mainDataLength(a)), 0);
    constexpr std::size_t kInside = 200;  // B's offset in A
    for (std::size_t k = 0; k < 2; ++k)
        std::copy(frameB.begin(), frameB.end(), a.mainData.begin() + (kInside + 24 * k - 4 - sideInfoBytes(a)));
    std::vector<uint8_t> stream = buildFrame(a);
    ASSERT_EQ(stream.size(), 1440u);
    append(stream, frameB);  // C, right after A: an LSF header, so A is not confirmed

    DecodeStatistics oneCall{};
    const std::vector<int16_t> whole = decodeStream(stream, stream.size(), &oneCall);
    EXPECT_EQ(oneCall.framesDecoded, 3u);
    EXPECT_EQ(oneCall.framesBroken, 0u);

    Engine e(1152);
    ASSERT_NE(e.d, nullptr);
    ASSERT_EQ(e.decode(stream.data(), 714), 714);  // A waits; its 714 bytes count as taken
    std::size_t at = 714;
    for (int guard = 0; at < stream.size(); ++guard) {
        ASSERT_LT(guard, 10);
        const std::size_t length = stream.size() - at;
        const int32_t n = e.decode(stream.data() + at, length);
        ASSERT_GE(n, 0) << "the caller would have to present bytes before its data";
        ASSERT_LE(static_cast<std::size_t>(n), length);
        at += static_cast<std::size_t>(n);
    }
    while (e.flush() > 0) {
    }
    EXPECT_TRUE(e.samples() == whole);
    EXPECT_EQ(e.stats.framesDecoded, oneCall.framesDecoded);
    EXPECT_EQ(e.stats.framesBroken, oneCall.framesBroken);
    EXPECT_EQ(e.stats.frameBytes + e.stats.skippedBytes, oneCall.frameBytes + oneCall.skippedBytes);
}
