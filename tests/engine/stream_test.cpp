// The stream driver: counts returned to the caller, bytes held between calls,
// sync search over garbage, PCM delivery into small buffers, flush and the
// statistics it keeps. Frames are hand-built (silent unless said otherwise).
#include <gtest/gtest.h>

#include <cstring>

#include "engine/instance.h"
#include "support/bit_writer.h"
#include "support/engine_harness.h"
#include "support/vectors.h"

using namespace zelk::test;

namespace {

// 144 * 128000 / 44100 is 417.96, cut to 417 without a padding byte. One frame holds 1152 samples
// of 2 bytes.
constexpr int kMono = 417;  // MPEG-1 128 kbit/s 44.1 kHz, 2304 PCM bytes

// Repeats one identical frame back to back, with no gap or tag between copies.
std::vector<uint8_t> frames(int count, const FrameFields& f = FrameFields{})
{
    std::vector<uint8_t> s;
    for (int i = 0; i < count; ++i) append(s, buildFrame(f));
    return s;
}

// The bit rate fixes the frame length, so a stereo frame is also 417 bytes, but it yields 4608 PCM
// bytes instead of 2304.
FrameFields stereo()
{
    FrameFields f;
    f.mode = 0;
    return f;
}

}  // namespace

// A header takes four bytes, so the last three may be the start of one and cannot be dropped yet.
// They count as consumed (3000) but not as skipped (2997), and a caller must not send them again.
TEST(Stream, GarbageIsSkippedAndItsLastThreeBytesAreHeld)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    const std::vector<uint8_t> frame = buildFrame(FrameFields{});
    // The chunk ends with the first three bytes of a header.
    std::vector<uint8_t> garbage(3000, 0x00);
    std::memcpy(garbage.data() + 2997, frame.data(), 3);
    EXPECT_EQ(e.decode(garbage), 3000);
    EXPECT_EQ(e.stats.skippedBytes, 2997u);
    EXPECT_EQ(e.status(), 0u);
    EXPECT_EQ(e.d->staging.held, 3);

    // The remaining 414 bytes complete the held header. The skipped count stays at 2997, which
    // shows that the held bytes became part of a frame.
    std::vector<uint8_t> rest(frame.begin() + 3, frame.end());
    append(rest, frame);
    EXPECT_EQ(e.decode(rest), static_cast<int32_t>(rest.size()));
    EXPECT_EQ(e.stats.framesDecoded, 2u);
    EXPECT_EQ(e.stats.skippedBytes, 2997u);
    EXPECT_EQ(e.stats.frameBytes, 2u * kMono);
    EXPECT_EQ(e.pcm.size(), 2u * 2304u);
}

TEST(Stream, GarbageLongerThanTheStagingBuffer)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    std::vector<uint8_t> s(12000, 0xFF);  // FF FF is Layer I: never acceptable
    append(s, frames(1));
    EXPECT_EQ(e.decode(s), static_cast<int32_t>(s.size()));
    EXPECT_EQ(e.stats.skippedBytes, 12000u);
    // Alone after garbage, the frame waits for a header that would confirm it;
    // the flush says none comes.
    EXPECT_EQ(e.stats.framesDecoded, 0u);
    e.flush();
    EXPECT_EQ(e.stats.framesDecoded, 1u);
}

TEST(Stream, ManyFramesInOneChunkPassThroughTheStagingBuffer)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    const std::vector<uint8_t> s = frames(25);  // 10425 bytes, twice the staging buffer
    EXPECT_EQ(e.decode(s), static_cast<int32_t>(s.size()));
    EXPECT_EQ(e.stats.framesDecoded, 25u);
    EXPECT_EQ(e.pcm.size(), 25u * 2304u);
    EXPECT_EQ(e.status(), static_cast<uint32_t>(MPADEC_STATUS_SYNC));
}

// The trailing 100 bytes are staged and reported as consumed, so the next call starts with byte
// 934 and needs only the other 317 to finish the third frame.
TEST(Stream, PartialFrameIsHeldForTheNextCall)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    const std::vector<uint8_t> s = frames(3);
    EXPECT_EQ(e.decode(s.data(), 2 * kMono + 100), 2 * kMono + 100);
    EXPECT_EQ(e.stats.framesDecoded, 2u);
    EXPECT_EQ(e.status(), static_cast<uint32_t>(MPADEC_STATUS_SYNC));
    EXPECT_EQ(e.d->staging.held, 100);
    EXPECT_EQ(e.decode(s.data() + 2 * kMono + 100, kMono - 100), kMono - 100);
    EXPECT_EQ(e.stats.framesDecoded, 3u);
    EXPECT_EQ(e.stats.frameBytes, 3u * kMono);
}

// The frame is decoded as soon as it is complete, without waiting for a following header to
// confirm it.
TEST(Stream, OneFrameExactly)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    EXPECT_EQ(e.decode(frames(1)), kMono);
    EXPECT_EQ(e.stats.framesDecoded, 1u);
    EXPECT_EQ(e.status(), static_cast<uint32_t>(MPADEC_STATUS_SYNC));
    EXPECT_EQ(e.d->staging.held, 0);
}

// One to three bytes cannot hold a header. After decoded frames they are left out of the returned
// count (834), so the caller has to offer them again; in a call of their own they are taken and
// held, and no sync is reported.
TEST(Stream, StrayBytesAfterTheLastFrameAreNotTaken)
{
    for (int stray : {1, 2, 3}) {
        Engine e;
        ASSERT_NE(e.d, nullptr);
        std::vector<uint8_t> s = frames(2);
        s.insert(s.end(), static_cast<std::size_t>(stray), 0xFF);
        EXPECT_EQ(e.decode(s), 2 * kMono) << stray;
        EXPECT_EQ(e.status(), static_cast<uint32_t>(MPADEC_STATUS_SYNC)) << stray;
        EXPECT_EQ(e.stats.framesDecoded, 2u) << stray;
        // Presented again on their own they are held (fewer than 4 bytes).
        EXPECT_EQ(e.decode(s.data() + 2 * kMono, static_cast<std::size_t>(stray)), stray) << stray;
        EXPECT_EQ(e.d->staging.held, stray) << stray;
        EXPECT_EQ(e.status(), 0u) << stray;
    }
}

// The smallest possible chunks: each call must take its byte, so every header and frame is
// assembled from held data. The stream also changes from 417-byte MPEG-1 frames to a 208-byte LSF
// frame on the way.
TEST(Stream, OneBytePerCall)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    std::vector<uint8_t> s(37, 0x5A);
    append(s, frames(3));
    FrameFields lsf;
    lsf.ID = 0;
    lsf.bitrate_index = 8;
    append(s, buildFrame(lsf));
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(e.decode(s.data() + i, 1), 1) << "byte " << i;
    EXPECT_EQ(e.stats.framesDecoded, 4u);
    EXPECT_EQ(e.stats.skippedBytes, 37u);
    // All that follows the 37 garbage bytes: 3 * 417 + 208 = 1459.
    EXPECT_EQ(e.stats.frameBytes, s.size() - 37);
    EXPECT_EQ(e.pcm.size(), 3u * 2304u + 1152u);
}

// The first frame is decoded once the header behind it confirms it; every later
// one in the call in which its last byte arrives.
TEST(Stream, LsfFrameIsDecodedWhenItsLastByteArrives)
{
    FrameFields lsf;
    lsf.ID = 0;
    lsf.bitrate_index = 8;  // 64 kbit/s at 22.05 kHz: 208 bytes
    std::vector<uint8_t> s = buildFrame(lsf);
    ASSERT_EQ(s.size(), 208u);
    append(s, buildFrame(lsf));
    Engine e;
    ASSERT_NE(e.d, nullptr);
    EXPECT_EQ(e.decode(s.data(), 200), 200);
    EXPECT_EQ(e.decode(s.data() + 200, 11), 11);
    EXPECT_EQ(e.stats.framesDecoded, 0u);
    EXPECT_EQ(e.status(), static_cast<uint32_t>(MPADEC_STATUS_SYNC)) << "the header was found";
    EXPECT_EQ(e.decode(s.data() + 211, 1), 1);
    EXPECT_EQ(e.stats.framesDecoded, 1u);
    EXPECT_EQ(e.decode(s.data() + 212, 203), 203);
    EXPECT_EQ(e.stats.framesDecoded, 1u);
    EXPECT_EQ(e.decode(s.data() + 415, 1), 1);
    EXPECT_EQ(e.stats.framesDecoded, 2u);
    EXPECT_EQ(e.stats.lastSamplesPerChannel, 576u);
    EXPECT_EQ(e.stats.lastSampleRate, 22050u);
    EXPECT_EQ(e.pcm.size(), 2u * 1152u);
}

// A stereo frame makes 4608 bytes but the caller's buffer takes 1000, so 3608 wait. While output
// is pending no new input is accepted.
TEST(Stream, SmallBufferFillsMidFrame)
{
    Engine e(1000);
    ASSERT_NE(e.d, nullptr);
    const int kStereo = 417;
    const std::vector<uint8_t> s = frames(3, stereo());
    EXPECT_EQ(e.decode(s), kStereo) << "the count ends with the frame that filled the buffer";
    EXPECT_EQ(e.lastWritten, 1000u);
    EXPECT_EQ(e.d->output.pending, 3608u);
    EXPECT_EQ(e.status(), static_cast<uint32_t>(MPADEC_STATUS_SYNC));
    std::size_t at = kStereo;
    for (uint32_t pending : {2608u, 1608u, 608u}) {
        // A return of 0 is not an error: the call delivered 1000 bytes and consumed nothing, so
        // the offset stays where it is.
        EXPECT_EQ(e.decode(s.data() + at, s.size() - at), 0);
        EXPECT_EQ(e.lastWritten, 1000u);
        EXPECT_EQ(e.d->output.pending, pending);
    }
    // The last 608 pending bytes go first, then the next frame fills the rest.
    EXPECT_EQ(e.decode(s.data() + at, s.size() - at), kStereo);
    EXPECT_EQ(e.lastWritten, 1000u);
    EXPECT_EQ(e.stats.framesDecoded, 2u);
}

TEST(Stream, SmallBufferDeliversTheSameBytesInOrder)
{
    ZELK_LOAD_VECTOR_OR_SKIP(stream, "iso/l3-sin1k0db.bit");
    // Keeps the run short; 418 is the length of a frame with its padding byte at this rate.
    stream.resize(30 * 418);
    Engine whole;
    Engine small(1000);
    ASSERT_TRUE(whole.feed(stream, 4096));
    ASSERT_TRUE(small.feed(stream, 4096));
    // Without this, two empty outputs would compare equal below.
    ASSERT_GT(whole.pcm.size(), 20u * 4608u);
    EXPECT_TRUE(whole.pcm == small.pcm);
    EXPECT_EQ(whole.stats.framesDecoded, small.stats.framesDecoded);
}

// Flush returns the bytes still waiting after the call, not those it wrote: 3608 pending less 1000
// gives 2608.
TEST(Stream, FlushDeliversPendingButDecodesNothingStaged)
{
    Engine e(1000);
    ASSERT_NE(e.d, nullptr);
    const std::vector<uint8_t> s = frames(2, stereo());
    // The buffer fills during the first frame, so the 300 bytes behind it are not taken.
    EXPECT_EQ(e.decode(s.data(), 417 + 300), 417);
    EXPECT_EQ(e.flush(), 2608);
    EXPECT_EQ(e.lastWritten, 1000u);
    EXPECT_EQ(e.flush(), 1608);
    EXPECT_EQ(e.flush(), 608);
    // Zero here still comes with 608 bytes written. A caller that stops at 0 without looking at
    // the written count loses the end of the sound.
    EXPECT_EQ(e.flush(), 0);
    EXPECT_EQ(e.lastWritten, 608u);
    EXPECT_EQ(e.flush(), 0);
    EXPECT_EQ(e.lastWritten, 0u);
    EXPECT_EQ(e.pcm.size(), 4608u);

    // A frame still waiting for bytes stays undecoded by a flush.
    Engine w;
    ASSERT_NE(w.d, nullptr);
    // With enough output room the same input is consumed completely, and the 300 bytes are staged.
    EXPECT_EQ(w.decode(s.data(), 417 + 300), 417 + 300);
    EXPECT_EQ(w.flush(), 0);
    EXPECT_EQ(w.stats.framesDecoded, 1u);
    EXPECT_EQ(w.pcm.size(), 4608u);
}

TEST(Stream, AbandonedFrameIsCountedAndTakenWhole)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    FrameFields bad;
    bad.protection_bit = 0;
    bad.crcFlip = 1;
    std::vector<uint8_t> s = buildFrame(bad);
    append(s, frames(2));
    EXPECT_EQ(e.decode(s), static_cast<int32_t>(s.size()));
    EXPECT_EQ(e.status(), static_cast<uint32_t>(MPADEC_STATUS_SYNC | MPADEC_STATUS_ERROR));
    EXPECT_EQ(e.stats.framesBroken, 1u);
    EXPECT_EQ(e.stats.framesDecoded, 2u);
    // Its main data went into the reservoir, so nothing of it was searched as garbage.
    EXPECT_EQ(e.stats.frameBytes, 3u * kMono);
    EXPECT_EQ(e.stats.skippedBytes, 0u);
    EXPECT_EQ(e.pcm.size(), 2u * 2304u);
}

TEST(Stream, StatisticsOfTheLastFrame)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    FrameFields bad;
    // big_values counts pairs of lines: 300 pairs would be 600 lines, more than the 576 in a
    // granule, so the frame cannot be decoded.
    bad.gr[1][0].big_values = 300;
    // A good frame goes first, so that zeros found later are not merely the initial state.
    e.decode(frames(1, stereo()));
    EXPECT_EQ(e.stats.lastChannels, 2u);
    e.decode(buildFrame(bad));
    const uint32_t* words = reinterpret_cast<const uint32_t*>(&e.stats);
    // These are fixed 32-bit word positions in the statistics block. Adding or moving a field
    // ahead of them shifts the range without any compile error.
    for (int w = 252; w <= 258; ++w) EXPECT_EQ(words[w], 0u) << "word " << w;
    EXPECT_EQ(e.stats.framesBroken, 1u);
}
