/*
 * Decodes a four-byte MPEG audio header into the figures a demuxer needs, above all the frame
 * length that leads to the next header. parseMpegHeader rejects unusable bit patterns first, then
 * derives version, layer, rates and sizes in that order, since later values depend on earlier
 * ones. sameStream compares two parsed headers, and the name functions turn the enums into text.
 */
#include "host/demux/mpeg_header.h"

namespace zelk::demux {
namespace {

// kbit/s by [row][bitrate_index]; rows: MPEG-1 layers I, II, III, then the
// LSF (MPEG-2 and 2.5) layer I and layers II/III.
constexpr int32_t kBitrates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
constexpr int32_t kMpeg1Rates[3] = {44100, 48000, 32000};

}  // namespace

bool parseMpegHeader(const uint8_t* b, MpegHeader& h)
{
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return false;
    const int versionBits = (b[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    const int layerBits = (b[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const int bitrateIndex = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 3;
    // Bitrate index 15 and rate index 3 would run past the tables. All rejections come before the
    // first write, so h is unchanged on false.
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3 || (b[3] & 3) == 2)
        return false;

    h.version = versionBits == 3 ? MpegVersion::Mpeg1 : versionBits == 2 ? MpegVersion::Mpeg2 : MpegVersion::Mpeg25;
    const bool lsf = h.version != MpegVersion::Mpeg1;
    h.layer = 4 - layerBits;
    h.bitrate_index = bitrateIndex;
    // The bytes FF FB 90 00 mean MPEG-1 Layer III, so row 2 and index 9 give 128 kbit/s.
    h.bitrateKbps = kBitrates[lsf ? (h.layer == 1 ? 3 : 4) : h.layer - 1][bitrateIndex];
    // MPEG-2 halves and MPEG-2.5 quarters the MPEG-1 rate: 44100, 22050, 11025.
    h.sampleRate = kMpeg1Rates[rateIndex] >> (h.version == MpegVersion::Mpeg1 ? 0 : h.version == MpegVersion::Mpeg2 ? 1 : 2);
    h.padding_bit = (b[2] >> 1) & 1;
    h.mode = static_cast<ChannelMode>(b[3] >> 6);
    h.mode_extension = (b[3] >> 4) & 3;
    h.crcPresent = (b[1] & 1) == 0;
    h.channels = h.mode == ChannelMode::Mono ? 1 : 2;

    const int32_t bitsPerSecond = h.bitrateKbps * 1000;
    if (h.layer == 1) {
        h.samplesPerFrame = 384;
        h.frameBytes = (12 * bitsPerSecond / h.sampleRate + h.padding_bit) * 4;
    } else if (h.layer == 2 || !lsf) {
        h.samplesPerFrame = 1152;
        // 128 kbit/s at 44100 Hz gives 417 bytes, or 418 with padding.
        h.frameBytes = 144 * bitsPerSecond / h.sampleRate + h.padding_bit;
    } else {
        h.samplesPerFrame = 576;
        h.frameBytes = 72 * bitsPerSecond / h.sampleRate + h.padding_bit;
    }
    const int32_t sideInfo = lsf ? (h.channels == 1 ? 9 : 17) : (h.channels == 1 ? 17 : 32);
    // MPEG-1 stereo without CRC gives 36, LSF mono with CRC 15.
    h.sideInfoEnd = h.layer == 3 ? 4 + (h.crcPresent ? 2 : 0) + sideInfo : 4;
    return true;
}

bool sameStream(const MpegHeader& a, const MpegHeader& b)
{
    return a.version == b.version && a.layer == b.layer && a.sampleRate == b.sampleRate;
}

const char* versionName(MpegVersion version)
{
    switch (version) {
    case MpegVersion::Mpeg1: return "MPEG-1";
    case MpegVersion::Mpeg2: return "MPEG-2";
    case MpegVersion::Mpeg25: return "MPEG-2.5";
    }
    return "?";
}

const char* modeName(ChannelMode mode)
{
    switch (mode) {
    case ChannelMode::Stereo: return "stereo";
    case ChannelMode::JointStereo: return "joint stereo";
    case ChannelMode::DualChannel: return "dual channel";
    case ChannelMode::Mono: return "mono";
    }
    return "?";
}

}  // namespace zelk::demux
