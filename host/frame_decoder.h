// Decodes a run of indexed frames with an engine instance of its own: the
// exact path of zelk-decode, under the host's demuxer, without the plug-in.
//
// decodeFrames feeds frames [from, until) of a frame index (host/demux) to a
// fresh engine, one whole frame per decode call, and hands each frame's PCM to
// the caller in order. A frame the engine abandons (CRC mismatch, bad side
// information, main data that begins before what the decoder holds) or does
// not take (not MPEG-1/2 Layer III) comes out as silence of its length and
// format, so every frame keeps its place on the stream's time line. Runs on
// the calling thread; several runs may go at once on one stream, each with its
// own ByteSource. Fails only when the engine cannot be created or a read
// comes up short (a file that shrank), with a one-line reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "host/demux/byte_source.h"
#include "host/demux/frame_index.h"
#include "host/demux/output_plan.h"

namespace zelk::host {

struct DecodedFrame {
    std::size_t frame = 0;           // in the index
    uint64_t sample = 0;             // its first sample on the stream's time line (per channel)
    const int16_t* pcm = nullptr;    // interleaved, samples × channels
    uint32_t samples = 0;            // per channel
    int32_t channels = 0;
    int32_t sampleRate = 0;
    bool silence = false;            // in place of a frame the engine abandoned or did not take
};

struct FrameRunReport {
    uint64_t framesDecoded = 0;
    uint64_t framesAbandoned = 0;    // abandoned by the engine: silence
    uint64_t framesUndecodable = 0;  // not MPEG-1/2 Layer III: silence
    uint64_t samplesClipped = 0;
};

// false from the consumer stops the run (a write error) without an error text.
using FrameConsumer = std::function<bool(const DecodedFrame& frame)>;

bool decodeFrames(demux::ByteSource& source, const demux::FrameIndex& index, std::size_t from,
                  std::size_t until, const FrameConsumer& consume, FrameRunReport& report, std::string& error);

// A frame the engine abandons leaves its overlap and synthesis history as they
// were, so behind a damaged stretch the next good frame carries the state of
// the last good one before it, however far back that lies. Moves
// plan.fromFrame back, by decoding the frames before plan.targetFrame, until
// the good frames that settle the decoder there (one in MPEG-1, two in LSF)
// decode in the pre-roll as from the start; near damage the pre-roll also
// refills the engine's main-data ring. Fails as decodeFrames does.
bool settleSeek(demux::ByteSource& source, const demux::FrameIndex& index, demux::OutputPlan& plan,
                std::string& error);

}  // namespace zelk::host
