// What one decode run feeds and keeps: from the gapless stretch, a start and
// a duration on the output's time line, and the seek (exact with pre-roll, or
// through the Xing table of contents), the frames to feed and the decoded
// samples that reach the output. Shared by the plug-in graph and the engine
// path of zelk-decode, so that both cut a stream alike.
//
// A pure function of the stream analysis; called on the caller's thread;
// never fails (an empty plan keeps nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/demux/stream_summary.h"

namespace zelk::demux {

struct OutputRequest {
    bool gapless = true;
    double startSeconds = 0;
    double durationSeconds = -1;  // below 0: to the end
    bool fastSeek = false;
    // Decoded samples the pre-roll must cover beyond what the decoder's own
    // state needs (the plug-in's fade-in after a flush).
    uint32_t settleSamples = 0;
};

struct OutputPlan {
    std::vector<Span> keep;         // decoded samples that reach the output, in order
    std::size_t fromFrame = 0;      // first frame to feed, pre-roll included
    std::size_t untilFrame = 0;     // one past the last frame to feed
    // An exact seek's frame holding the first kept sample; the pre-roll must
    // leave the decoder's state before it as a decode from the start does
    // (0: decoding starts at the first frame, nothing to settle).
    std::size_t targetFrame = 0;
    uint64_t expectedSamples = 0;   // the sum of keep
    uint64_t outputSamples = 0;     // what a whole decode keeps
    // Decoded position of the first kept sample minus the one asked for: 0
    // for an exact seek, the table's error for a fast one.
    int64_t seekErrorSamples = 0;
    bool startPastEnd = false;      // the start lies at or beyond the output's end
    // --fast-seek could not use the table of contents and seeked exactly;
    // fallbackReason says why.
    bool fastSeekFellBack = false;
    const char* fallbackReason = "";
};

OutputPlan planOutput(const StreamAnalysis& stream, const OutputRequest& request);

}  // namespace zelk::demux
