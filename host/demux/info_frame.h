// The information frame some encoders put first: a Layer III frame of silence
// whose main data holds a Xing/Info header (flags, frames, bytes, TOC[100],
// quality) with an optional LAME extension (encoder string, encoder delay and
// padding), or a Fraunhofer VBRI header.
//
// Called by the stream analysis on the first frame of the audio range; a pure
// parse of bytes the caller holds. Every field is read only where it lies
// inside the frame (and inside the bytes given, for a cut file); a field that
// does not fit is reported absent. The frame is an information frame when its
// marker is present, even if every field is absent, so the host never hands
// it to the decoder as audio.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/demux/mpeg_header.h"

namespace zelk::demux {

enum class InfoKind : uint8_t { None, Xing, Info, Vbri };

struct LameExtension {
    std::string encoder;          // the 9-byte version string, e.g. "LAME3.100"
    int32_t tagRevision = 0;
    int32_t vbrMethod = 0;        // 1 and 8: CBR, 2 and 9: ABR, 3-6: VBR
    int32_t lowpassHz = 0;
    int32_t encoderDelay = 0;     // 12 bits: samples the encoder added in front
    int32_t padding = 0;          // 12 bits: samples added at the end
    bool crcValid = false;        // the tag's CRC-16 over the frame before it
};

struct InfoFrame {
    InfoKind kind = InfoKind::None;
    bool hasFrames = false, hasBytes = false, hasToc = false, hasQuality = false;
    uint32_t frames = 0;          // audio frames after this one
    uint32_t bytes = 0;           // Xing: this frame included; VBRI: as written
    uint32_t quality = 0;
    std::array<uint8_t, 100> toc{};  // Xing: byte position / 256 at each percent
    bool hasLame = false;
    LameExtension lame;
    // VBRI only.
    int32_t vbriVersion = 0;
    int32_t vbriDelay = 0;
    uint32_t vbriFramesPerEntry = 0;
    std::vector<uint32_t> vbriToc;  // bytes of each stretch of vbriFramesPerEntry frames
};

// frame: the first frame's bytes from its header on (may be shorter than the
// header's frame length when the file is cut).
InfoFrame parseInfoFrame(std::span<const uint8_t> frame, const MpegHeader& header);

// False when no marker lies at any place parseInfoFrame looks under any
// Layer III header: then the frame is no information frame, whatever its
// header. A few loads, for a host that checks every frame of a stream.
bool mayHoldInfoMarker(std::span<const uint8_t> frame);

const char* infoKindName(InfoKind kind);  // "", "Xing", "Info", "VBRI"

}  // namespace zelk::demux
