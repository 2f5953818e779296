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
// LAME (or Lavc/Lavf) tag; otherwise the whole output is kept.
struct Gapless {
    bool known = false;
    uint32_t encoderDelay = 0;
    uint32_t padding = 0;
    uint64_t outputStart = 0;     // encoderDelay + kDecoderDelay
    uint64_t outputSamples = 0;   // frames × samples per frame − delay − padding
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

// The gapless stretch clamped to what the index holds.
Gapless gaplessFor(const InfoFrame& info, uint64_t totalSamples);

// Multi-line "Key: value" text for --info, ending in a newline.
std::string describeStream(const StreamAnalysis& stream);

}  // namespace zelk::demux
