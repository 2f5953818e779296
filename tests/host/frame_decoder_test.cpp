// The exact path's frame decoder: a run of frames from a seek's pre-roll gives
// the samples of a whole decode, frame for frame; a frame the engine abandons
// or cannot decode comes out as silence of its own length.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "host/demux/stream_summary.h"
#include "host/frame_decoder.h"
#include "support/vectors.h"

using namespace zelk;

namespace {

struct FrameRun {
    std::vector<std::vector<int16_t>> frames;  // by index in the frame index; empty when not decoded
    std::vector<bool> silence;
    host::FrameRunReport report;
    bool ok = false;
};

FrameRun decode(demux::ByteSource& source, const demux::FrameIndex& index, std::size_t from, std::size_t until)
{
    FrameRun r;
    r.frames.resize(index.frames.size());
    r.silence.resize(index.frames.size());
    std::string error;
    uint64_t next = index.frames[from].sample;
    r.ok = host::decodeFrames(source, index, from, until,
                              [&](const host::DecodedFrame& f) {
                                  EXPECT_EQ(f.sample, next);
                                  next += f.samples;
                                  r.frames[f.frame].assign(f.pcm, f.pcm + f.samples * static_cast<uint32_t>(f.channels));
                                  r.silence[f.frame] = f.silence;
                                  return true;
                              },
                              r.report, error);
    EXPECT_TRUE(r.ok) << error;
    return r;
}

}  // namespace

TEST(FrameDecoder, RunsFromAPreRollMatchAWholeDecode)
{
    for (const char* name : {"iso/l3-compl.bit", "iso/M2L3_compl24.bit", "iso/l3-he_48khz.bit"}) {
        SCOPED_TRACE(name);
        ZELK_LOAD_VECTOR_OR_SKIP(bytes, name);
        demux::MemorySource source(bytes);
        const demux::StreamAnalysis s = demux::analyseStream(source);
        const std::size_t n = s.index.frames.size();
        ASSERT_GT(n, 40u);
        const FrameRun whole = decode(source, s.index, 0, n);
        EXPECT_EQ(whole.report.framesDecoded, n);
        for (std::size_t target : {std::size_t{3}, n / 3, n / 2 + 1, n - 1}) {
            const auto plan = demux::planSeek(s.index, s.index.frames[target].sample);
            ASSERT_TRUE(plan);
            const std::size_t until = std::min(n, target + 5);
            const FrameRun part = decode(source, s.index, plan->prerollFrame, until);
            for (std::size_t k = target; k < until; ++k) EXPECT_EQ(part.frames[k], whole.frames[k]) << "frame " << k;
        }
    }
}

TEST(FrameDecoder, DroppedFramesBecomeSilenceOfTheirLength)
{
    // The sine stream holds two frames the engine abandons.
    ZELK_LOAD_VECTOR_OR_SKIP(sine, "iso/l3-sin1k0db.bit");
    demux::MemorySource source(sine);
    const demux::StreamAnalysis s = demux::analyseStream(source);
    const FrameRun r = decode(source, s.index, 0, s.index.frames.size());
    EXPECT_EQ(r.report.framesAbandoned, 2u);
    EXPECT_EQ(r.report.framesDecoded + 2, s.index.frames.size());
    std::size_t silent = 0;
    for (std::size_t k = 0; k < r.frames.size(); ++k) {
        EXPECT_EQ(r.frames[k].size(), 1152u * 2) << "frame " << k;
        if (!r.silence[k]) continue;
        ++silent;
        EXPECT_EQ(std::count(r.frames[k].begin(), r.frames[k].end(), 0), 2304) << "frame " << k;
    }
    EXPECT_EQ(silent, 2u);

    // Layer II frames are indexed but not decoded: silence, counted apart.
    ZELK_LOAD_VECTOR_OR_SKIP(layer2, "robustness/l2-fl10.bit");
    demux::MemorySource source2(layer2);
    const demux::StreamAnalysis s2 = demux::analyseStream(source2);
    ASSERT_FALSE(s2.index.frames.empty());
    const FrameRun r2 = decode(source2, s2.index, 0, s2.index.frames.size());
    EXPECT_EQ(r2.report.framesUndecodable, s2.index.frames.size());
    EXPECT_EQ(r2.report.framesDecoded, 0u);
    EXPECT_EQ(demux::undecodableReason(source2, s2), "Layer II is not supported");
}
