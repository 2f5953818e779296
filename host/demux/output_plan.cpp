/*
 * Turns a request in seconds into the range of frames to feed a decoder and the sample spans to
 * keep of what it produces. The stream's output spans are clipped to the request first, and the
 * first span left sets the seek target. A fast seek then takes its first frame from the table of
 * contents; if that fails, the reason is recorded and the exact seek through the frame index runs
 * instead. The end of the frame range follows from the last span kept.
 */
#include "host/demux/output_plan.h"

#include <algorithm>
#include <cmath>

namespace zelk::demux {
namespace {

uint64_t sum(const std::vector<Span>& spans)
{
    uint64_t n = 0;
    for (const Span& s : spans)
        n += s.to - s.from;
    return n;
}

// The frame whose header the table of contents leads to for `target`, or
// null with the reason when the table cannot be trusted for this stream.
const char* tocFrame(const StreamAnalysis& s, uint64_t target, std::size_t& frame)
{
    const std::vector<FrameEntry>& frames = s.index.frames;
    if (!s.info.hasToc || !s.info.hasBytes || s.info.bytes == 0)
        return "the stream has no table of contents";
    const FrameEntry& last = frames.back();
    // The check below leaves a slack of 1/64 plus 4096 bytes: with dataEnd at 6,400,000 the table
    // may reach up to 6,504,096.
    const uint64_t dataEnd = last.offset + last.bytes;
    // A table made for more bytes than the file holds (a cut file) points
    // past the data, or everywhere too far on.
    if (s.infoFrameOffset + s.info.bytes > dataEnd + dataEnd / 64 + 4096)
        return "the table of contents describes more bytes than the stream holds";
    const uint64_t audioBegin = s.hasInfoFrame ? s.infoFrameOffset + s.infoFrameBytes : s.range.audioStart;
    const uint64_t at = approximateOffset(s.info, s.infoFrameOffset, audioBegin, s.range.audioEnd,
                                          s.index.totalSamples, target);
    if (at >= dataEnd)
        return "the table of contents points past the data";
    const auto it = std::lower_bound(frames.begin(), frames.end(), at,
                                     [](const FrameEntry& f, uint64_t p) { return f.offset < p; });
    // Takes the first frame that starts at or after the position. A position inside the last frame
    // finds none, so the last frame itself is used.
    frame = std::min<std::size_t>(static_cast<std::size_t>(it - frames.begin()), frames.size() - 1);
    return nullptr;
}

}  // namespace

OutputPlan planOutput(const StreamAnalysis& s, const OutputRequest& r)
{
    OutputPlan plan;
    const std::vector<FrameEntry>& frames = s.index.frames;
    const std::vector<Span> whole = outputSpans(s, r.gapless);
    plan.outputSamples = sum(whole);
    // An empty frame range, which the early returns below leave in place.
    plan.fromFrame = plan.untilFrame = frames.size();
    const int32_t rate = s.index.first.sampleRate;
    if (frames.empty() || rate <= 0)
        return plan;
    auto toSamples = [rate](double seconds) {
        return seconds > 0 ? static_cast<uint64_t>(std::llround(seconds * rate)) : uint64_t{0};
    };
    const uint64_t start = toSamples(r.startSeconds);
    if (r.startSeconds > 0 && start >= plan.outputSamples) {
        plan.startPastEnd = true;
        return plan;
    }
    // A negative duration means up to the end.
    plan.keep = clipSpans(whole, start, r.durationSeconds >= 0 ? toSamples(r.durationSeconds) : UINT64_MAX);
    if (plan.keep.empty())
        return plan;
    const uint64_t target = plan.keep.front().from;

    bool exact = true;
    if (r.fastSeek) {
        std::size_t from = 0;
        const char* why = tocFrame(s, target, from);
        // Never earlier than the target: for target 50,000, a frame starting at 50,688 gives
        // 50,688 (an error of 688), one starting at 49,536 gives 50,000.
        const uint64_t keepFrom = why ? 0 : std::max(frames[from].sample, target);
        // Also ensures that the trimming below leaves at least one span, which keep.back() further
        // down needs.
        if (!why && keepFrom >= plan.keep.back().to)
            why = "the table of contents leads past the stretch asked for";
        if (why) {
            plan.fastSeekFellBack = true;
            plan.fallbackReason = why;
        } else {
            exact = false;
            plan.fromFrame = from;
            plan.seekErrorSamples = static_cast<int64_t>(keepFrom) - static_cast<int64_t>(target);
            std::vector<Span> kept;
            for (const Span& span : plan.keep)
                if (span.to > keepFrom)
                    kept.push_back({std::max(span.from, keepFrom), span.to});
            plan.keep = kept;
        }
    }
    if (exact) {
        plan.fromFrame = 0;
        if (const auto seek = planSeek(s.index, target)) {
            plan.fromFrame = seek->prerollFrame;
            plan.targetFrame = seek->targetFrame;
            // Goes back further when settleSamples asks for more than the pre-roll: with target
            // 115,200, 1152-sample frames and 4608 samples to settle, frame 98 becomes frame 96.
            while (plan.fromFrame > 0 && frames[plan.fromFrame].sample + r.settleSamples > target)
                --plan.fromFrame;
        }
    }
    // Summed only here, as a fast seek may have shortened the spans.
    plan.expectedSamples = sum(plan.keep);
    // One frame past the one holding the last kept sample, so that a decoder
    // never waits for a header that does not come.
    const uint64_t keepTo = plan.keep.back().to;
    plan.untilFrame = frames.size();
    if (keepTo < s.index.totalSamples) {
        // With 1152-sample frames and keepTo 115,300, the last kept sample is in frame 100; the
        // search gives 101 and untilFrame, which is exclusive, becomes 102.
        const auto last = std::upper_bound(frames.begin(), frames.end(), keepTo,
                                           [](uint64_t t, const FrameEntry& f) { return t < f.sample; });
        plan.untilFrame = std::min(frames.size(), static_cast<std::size_t>(last - frames.begin()) + 1);
    }
    plan.untilFrame = std::max(plan.untilFrame, plan.fromFrame);
    return plan;
}

}  // namespace zelk::demux
