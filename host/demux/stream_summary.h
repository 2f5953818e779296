// A whole file's layout for the host and zelk-decode: tags and audio range,
// the information frame (Xing/Info/LAME or VBRI) if the first frame is one,
// the index of the audio frames after it, the gapless trim, and the summary
// text printed by --info.
//
// analyseStream reads through a borrowed ByteSource on the caller's thread and
// never fails; an input without frames gives an empty index. The information
// frame is not in the index: the host must not hand it to the decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/demux/byte_source.h"
#include "host/demux/frame_index.h"
#include "host/demux/info_frame.h"
#include "host/demux/tags.h"

namespace zelk::demux {

// Samples by which a Layer III decoder's output lags its input: the hybrid
// and polyphase filterbanks (528) plus one.
constexpr uint32_t kDecoderDelay = 529;

// The stretch of decoded output (per channel, counting from the first sample
// of the first audio frame) that holds the encoder's input. Known only from a
// LAME (or Lavc/Lavf) tag; otherwise the whole output is kept. The padding is
// cut only where the stream holds every frame the information frame declares:
// a truncated file keeps its last samples. Frames beyond the declared ones (a
// file appended to it) are kept whole after the cut, as mpg123 plays them.
struct Gapless {
    bool known = false;
    uint32_t encoderDelay = 0;
    uint32_t padding = 0;
    bool complete = false;        // every declared frame is there: the padding is cut
    uint64_t outputStart = 0;     // encoderDelay + kDecoderDelay
    uint64_t outputSamples = 0;   // complete: declared frames × samples per frame − delay − padding
    uint64_t tailFrom = 0;        // when frames follow the declared ones: where they start; else 0
};

// A stretch [from, to) of decoded samples (per channel, counting from the
// first sample of the first audio frame).
struct Span {
    uint64_t from = 0;
    uint64_t to = 0;
};

struct StreamAnalysis {
    AudioRange range;
    bool hasInfoFrame = false;
    uint64_t infoFrameOffset = 0;
    uint32_t infoFrameBytes = 0;
    InfoFrame info;
    FrameIndex index;             // audio frames only
    Gapless gapless;
};

StreamAnalysis analyseStream(ByteSource& source);

// The gapless stretch for the frames the index holds.
Gapless gaplessFor(const InfoFrame& info, const FrameIndex& index);

// What a whole decode keeps, in order: the gapless stretch (and the frames
// after the declared ones) when `gapless` and the stream's tag allow it, else
// every decoded sample.
std::vector<Span> outputSpans(const StreamAnalysis& stream, bool gapless);

// The part of `spans` that plays from output sample `start` on (the output's
// own time line, counting only kept samples) for at most `length` samples.
std::vector<Span> clipSpans(const std::vector<Span>& spans, uint64_t start, uint64_t length);

// Why nothing of the stream can be decoded ("Layer II is not supported",
// "MPEG-2.5 is not supported", "free-format streams are not supported", or
// "no MPEG audio"), or an empty text when some frame is MPEG-1 or MPEG-2
// Layer III. Reads through source for the free-format check.
std::string undecodableReason(ByteSource& source, const StreamAnalysis& stream);
inline constexpr char kFreeFormatUnsupported[] = "free-format streams are not supported";
inline constexpr char kNoMpegAudio[] = "no MPEG audio";

// Multi-line "Key: value" text for --info, ending in a newline. With the
// stream's undecodableReason it ends in a line saying why nothing of it plays;
// for a free-format stream the frames the walk found are false headers inside
// its payload, so it describes none of them.
std::string describeStream(const StreamAnalysis& stream, const std::string& undecodable = {});

}  // namespace zelk::demux
