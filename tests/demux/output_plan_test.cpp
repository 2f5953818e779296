// What a run keeps: the gapless stretch by how many of the declared frames
// the stream holds, the spans cut by a start and a duration, and the frames
// a seek feeds, on synthetic frame indexes (no bytes are decoded).
#include <gtest/gtest.h>

#include "host/demux/output_plan.h"

using namespace zelk::demux;

namespace {

// n MPEG-1 frames of 1152 samples and 417 bytes, behind a LAME-tagged
// information frame declaring `declared` frames, delay 576 and padding 1000.
StreamAnalysis stream(std::size_t n, uint32_t declared, bool withToc = false)
{
    StreamAnalysis s;
    s.hasInfoFrame = true;
    s.infoFrameBytes = 417;
    s.info.kind = InfoKind::Info;
    s.info.hasFrames = true;
    s.info.frames = declared;
    s.info.hasLame = true;
    s.info.lame.encoderDelay = 576;
    s.info.lame.padding = 1000;
    if (withToc) {
        s.info.hasToc = s.info.hasBytes = true;
        s.info.bytes = static_cast<uint32_t>(417 * (declared + 1));
        for (int i = 0; i < 100; ++i) s.info.toc[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i * 256 / 100);
    }
    for (std::size_t i = 0; i < n; ++i)
        s.index.frames.push_back({417 * (i + 1), 1152 * i, 417, 381, 1152});
    s.index.totalSamples = 1152 * n;
    s.index.first.sampleRate = 44100;
    s.range.audioEnd = 417 * (n + 1);
    s.gapless = gaplessFor(s.info, s.index);
    return s;
}

std::vector<std::pair<uint64_t, uint64_t>> pairs(const std::vector<Span>& spans)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const Span& s : spans) out.push_back({s.from, s.to});
    return out;
}

}  // namespace

TEST(OutputPlan, GaplessStretchFollowsTheDeclaredFrames)
{
    const uint64_t start = 576 + 529;
    struct Case {
        const char* what;
        std::size_t frames;
        uint32_t declared;
        std::vector<std::pair<uint64_t, uint64_t>> keep;
    } cases[] = {
        {"every declared frame: delay and padding cut", 100, 100, {{start, start + 115200 - 1576}}},
        {"truncated: the last samples stay", 60, 100, {{start, 69120}}},
        {"frames appended: the padding cut where the declared ones end, the rest kept", 120, 100,
         {{start, start + 115200 - 1576}, {115200, 138240}}},
        {"a tag for more samples than there could be: no trim", 1, 0, {{0, 1152}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StreamAnalysis s = stream(c.frames, c.declared);
        EXPECT_EQ(pairs(outputSpans(s, true)), c.keep);
        EXPECT_EQ(pairs(outputSpans(s, false)), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1152 * c.frames}}));
    }
}

TEST(OutputPlan, StartAndDurationCutTheOutputTimeLine)
{
    const StreamAnalysis s = stream(120, 100);
    const std::vector<Span> all = outputSpans(s, true);
    const uint64_t first = all[0].to - all[0].from;
    // Across the cut between the two stretches: the output's own time line.
    EXPECT_EQ(pairs(clipSpans(all, first - 10, 30)), (std::vector<std::pair<uint64_t, uint64_t>>{
                                                          {all[0].to - 10, all[0].to}, {115200, 115220}}));
    EXPECT_TRUE(clipSpans(all, first + 23040, 5).empty());

    OutputRequest r;
    r.startSeconds = 1.0;
    r.durationSeconds = 0.5;
    const OutputPlan p = planOutput(s, r);
    ASSERT_EQ(p.keep.size(), 1u);
    EXPECT_EQ(p.keep[0].from, 1105u + 44100u);
    EXPECT_EQ(p.expectedSamples, 22050u);
    // The pre-roll starts early enough for 511 bytes of main data and the frame before.
    EXPECT_LE(s.index.frames[p.fromFrame].sample + 2 * 1152, p.keep[0].from);
    EXPECT_GT(p.untilFrame, (p.keep[0].to - 1) / 1152);
    r.startSeconds = 10;
    EXPECT_TRUE(planOutput(s, r).startPastEnd);
}

TEST(OutputPlan, FastSeekFallsBackWithoutAUsableTable)
{
    OutputRequest r;
    r.startSeconds = 1.0;
    r.fastSeek = true;
    const OutputPlan toc = planOutput(stream(100, 100, true), r);
    EXPECT_FALSE(toc.fastSeekFellBack);
    EXPECT_LT(std::abs(toc.seekErrorSamples), 2 * 1152);
    const OutputPlan none = planOutput(stream(100, 100, false), r);
    EXPECT_TRUE(none.fastSeekFellBack);
    EXPECT_STREQ(none.fallbackReason, "the stream has no table of contents");
    EXPECT_EQ(none.seekErrorSamples, 0);
    // A cut file whose table still describes the whole: exact, and not empty.
    const OutputPlan cut = planOutput(stream(50, 400, true), r);
    EXPECT_TRUE(cut.fastSeekFellBack);
    EXPECT_GT(cut.expectedSamples, 0u);
}
