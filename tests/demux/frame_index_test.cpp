#include <gtest/gtest.h>

#include "host/demux/stream_summary.h"
#include "support/engine_harness.h"
#include "support/vectors.h"
#include "demux/demux_support.h"

namespace zelk::test {
namespace {

demux::FrameIndex indexOf(const Bytes& file)
{
    demux::MemorySource source(file);
    return demux::analyseStream(source).index;
}

// The engine finds frames by its own sync: its count of frames taken (good or
// abandoned) is the independent count the header walk must match.
TEST(FrameIndex, IsoStreamsMatchTheEnginesFrameCount)
{
    const auto names = isoStreams();
    if (names.empty()) GTEST_SKIP() << "no ISO streams under " << vectorsDir().string();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ZELK_LOAD_VECTOR_OR_SKIP(file, "iso/" + name + ".bit");
        const demux::FrameIndex index = indexOf(file);
        DecodeStatistics stats{};
        const std::vector<int16_t> pcm = decodeStream(file, 4096, &stats);
        EXPECT_EQ(index.frames.size(), stats.framesDecoded + stats.framesBroken);
        // Frames back to back; only fill before the first (l3-sin1k0db) and
        // a cut last frame or fill after the last are left over.
        ASSERT_FALSE(index.frames.empty());
        for (std::size_t i = 1; i < index.frames.size(); ++i)
            ASSERT_EQ(index.frames[i].offset, index.frames[i - 1].offset + index.frames[i - 1].bytes);
        EXPECT_EQ(index.skippedBytes,
                  index.frames[0].offset + file.size() - index.frames.back().offset - index.frames.back().bytes);
        EXPECT_FALSE(index.formatChanges);
        uint64_t decodedSamples = 0;
        for (std::size_t i = stats.framesBroken; i < index.frames.size(); ++i)
            decodedSamples += index.frames[i].samples;
        EXPECT_EQ(pcm.size(), decodedSamples * uint64_t(index.first.channels));
    }
}

// Decoding from the planned pre-roll frame must give, from the target frame
// on, exactly the samples of a decode from the start.
TEST(FrameIndex, SeekPreRollReproducesAWholeDecode)
{
    const std::vector<std::string> names = {"l3-he_44khz", "l3-si_block", "M2L3_bitrate_16_all", "M2L3_compl24", "l3-sin1k0db"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ZELK_LOAD_VECTOR_OR_SKIP(file, "iso/" + name + ".bit");
        const demux::FrameIndex index = indexOf(file);
        const int channels = index.first.channels;
        DecodeStatistics stats{};
        const std::vector<int16_t> whole = decodeStream(file, 4096, &stats);
        // Frames the whole decode abandons (main data before the stream) are all at its start.
        const std::size_t firstGood = stats.framesBroken;
        for (double where : {0.0, 0.1, 0.37, 0.5, 0.83, 0.999}) {
            const uint64_t target = uint64_t(where * double(index.totalSamples));
            const auto plan = demux::planSeek(index, target);
            ASSERT_TRUE(plan);
            const demux::FrameEntry& t = index.frames[plan->targetFrame];
            ASSERT_LE(t.sample, target);
            ASSERT_LT(target, t.sample + t.samples);
            EXPECT_EQ(plan->skipSamples, target - t.sample);
            ASSERT_LE(plan->prerollFrame, plan->targetFrame);

            const uint64_t from = index.frames[plan->prerollFrame].offset;
            const Bytes rest(file.begin() + long(from), file.end());
            const std::vector<int16_t> tail = decodeStream(rest, 4096);
            // Frames from the target on are compared, aligned at the end.
            const uint64_t fromSample = index.frames[std::max(plan->targetFrame, firstGood)].sample;
            const std::size_t n = std::size_t(index.totalSamples - fromSample) * std::size_t(channels);
            ASSERT_GE(tail.size(), n);
            ASSERT_GE(whole.size(), n);
            EXPECT_TRUE(std::equal(tail.end() - long(n), tail.end(), whole.end() - long(n)))
                << "target " << target << " pre-roll " << plan->targetFrame - plan->prerollFrame << " frames";
        }
    }
}

TEST(FrameIndex, SeekEdges)
{
    const Bytes file = cbrFrames(4);
    const demux::FrameIndex index = indexOf(file);
    ASSERT_EQ(index.totalSamples, 4u * 1152u);
    struct Case {
        uint64_t target;
        std::size_t frame;
        uint32_t skip;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{1151, 0, 1151}, Case{1152, 1, 0}, Case{4607, 3, 1151}}) {
        const auto plan = demux::planSeek(index, c.target);
        ASSERT_TRUE(plan) << c.target;
        EXPECT_EQ(plan->targetFrame, c.frame);
        EXPECT_EQ(plan->skipSamples, c.skip);
        EXPECT_EQ(plan->prerollFrame, 0u);  // 128 kbit/s frames hold 385 bytes of main data each
    }
    EXPECT_FALSE(demux::planSeek(index, 4608));
    EXPECT_FALSE(demux::planSeek(demux::FrameIndex{}, 0));
}

TEST(FrameIndex, AwkwardStreams)
{
    struct Case {
        const char* file;
        std::size_t frames;
        int layer;
        bool formatChanges;
    };
    const std::vector<Case> cases = {
        {"l3-nonstandard-small.bit", 0, 0, false},
        {"l3-he_free.bit", 0, 0, false},
        {"l2-fl10.bit", 0, 2, false},
        {"l3-compl-cut.mp3", 0, 3, false},
        {"l3-nonstandard-he_44_48khz.bit", 0, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ZELK_LOAD_VECTOR_OR_SKIP(file, std::string("robustness/") + c.file);
        demux::MemorySource source(file);
        const demux::StreamAnalysis s = demux::analyseStream(source);
        if (c.layer == 0) {
            EXPECT_TRUE(s.index.frames.empty());
            continue;
        }
        ASSERT_FALSE(s.index.frames.empty());
        EXPECT_EQ(s.index.first.layer, c.layer);
        EXPECT_EQ(s.index.formatChanges, c.formatChanges);
        uint64_t covered = s.index.skippedBytes;
        for (const auto& f : s.index.frames) covered += f.bytes;
        EXPECT_EQ(covered, s.range.audioEnd - s.range.audioStart);
    }
}

// Free-format frames give the frame walk no length to follow, so the only
// frames it can find are false headers inside their payload. Those must not
// decide the refusal: the stream is free format, not Layer I.
TEST(FrameIndex, FalseLayerIHeadersInAFreeFormatStreamDoNotHideIt)
{
    Bytes stream;
    for (int i = 0; i < 12; ++i) {
        Bytes f(1045, 0);  // MPEG-1 Layer III, free format, 44.1 kHz, joint stereo
        f[0] = 0xFF, f[1] = 0xFB, f[2] = 0x00, f[3] = 0x64;
        append(stream, f);
    }
    // Three chained Layer I headers (32 kbit/s, 44.1 kHz: 32 bytes apart) in
    // the payload of the fourth frame.
    for (std::size_t at = 3 * 1045 + 100, k = 0; k < 3; ++k, at += 32)
        stream[at] = 0xFF, stream[at + 1] = 0xFF, stream[at + 2] = 0x10, stream[at + 3] = 0xC0;
    demux::MemorySource source(stream);
    const demux::StreamAnalysis s = demux::analyseStream(source);
    ASSERT_FALSE(s.index.frames.empty()) << "the false headers are what this stream is about";
    EXPECT_EQ(s.index.first.layer, 1);
    const std::string reason = demux::undecodableReason(source, s);
    EXPECT_EQ(reason, "free-format streams are not supported");
    // The summary describes no false frame either.
    const std::string text = demux::describeStream(s, reason);
    EXPECT_NE(text.find("Format: free format\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Layer I,"), std::string::npos) << text;
    EXPECT_NE(text.find("Decodable: no, free-format streams are not supported\n"), std::string::npos) << text;

    // A real Layer I stream is still called one.
    Bytes layer1;
    for (int i = 0; i < 20; ++i) {
        Bytes f(32, 0);
        f[0] = 0xFF, f[1] = 0xFF, f[2] = 0x10, f[3] = 0xC0;
        append(layer1, f);
    }
    demux::MemorySource source1(layer1);
    const demux::StreamAnalysis s1 = demux::analyseStream(source1);
    EXPECT_EQ(demux::undecodableReason(source1, s1), "Layer I is not supported");
    const std::string text1 = demux::describeStream(s1, demux::undecodableReason(source1, s1));
    EXPECT_NE(text1.find("Format: MPEG-1 Layer I, 44100 Hz"), std::string::npos) << text1;
    EXPECT_NE(text1.find("Decodable: no, Layer I is not supported\n"), std::string::npos) << text1;
}

}  // namespace
}  // namespace zelk::test
