// The MPEG audio frame header as the demuxer sees it: every version (1, 2 and
// 2.5) and layer (I-III), so a summary can name what a file holds even where
// the decoder will not decode it. Free format (bitrate_index 0) has no length
// that a header walk could follow and is rejected like the reserved values.
// Pure functions; no failure beyond the false return.
#pragma once

#include <cstdint>

namespace zelk::demux {

enum class MpegVersion : uint8_t { Mpeg1, Mpeg2, Mpeg25 };
enum class ChannelMode : uint8_t { Stereo, JointStereo, DualChannel, Mono };

struct MpegHeader {
    MpegVersion version = MpegVersion::Mpeg1;
    int32_t layer = 3;             // 1, 2 or 3
    int32_t bitrate_index = 0;
    int32_t bitrateKbps = 0;
    int32_t sampleRate = 0;        // Hz
    int32_t padding_bit = 0;
    ChannelMode mode = ChannelMode::Stereo;
    int32_t mode_extension = 0;
    bool crcPresent = false;       // protection_bit == 0
    int32_t channels = 2;
    int32_t samplesPerFrame = 0;   // per channel
    int32_t frameBytes = 0;        // header included
    // Layer III only: header + CRC + side information, where main data starts.
    int32_t sideInfoEnd = 0;
};

// Parses four bytes; false for no sync or any reserved or free-format field.
bool parseMpegHeader(const uint8_t* bytes, MpegHeader& header);

// Frames of one stream: same version, layer and sample rate. Channel mode and
// bitrate may change from frame to frame.
inline bool sameStream(const MpegHeader& a, const MpegHeader& b)
{
    return a.version == b.version && a.layer == b.layer && a.sampleRate == b.sampleRate;
}

const char* versionName(MpegVersion version);  // "MPEG-1", "MPEG-2", "MPEG-2.5"
const char* modeName(ChannelMode mode);        // "stereo", "joint stereo", ...

}  // namespace zelk::demux
