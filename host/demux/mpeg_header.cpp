/*
 * Turns the four bytes of a frame header into an MpegHeader and gives versions and channel modes
 * their names as text. The raw bit codes are checked first, and the rate, length and sample count
 * are then looked up with those same codes. The caller's struct is written only after every check
 * has passed, so rejected bytes leave it as it was.
 */
#include "host/demux/mpeg_header.h"

#include "engine/mpeg_fields.h"

namespace zelk::demux {

bool parseMpegHeader(const uint8_t* b, MpegHeader& h)
{
    const MpegFields f = Mpeg_fields(b);
    if (f.sync != 0x7FF)
        return false;
    if (f.version == kMpegVersionReserved || f.layer == 0 || f.bitrateIndex == 0 || f.bitrateIndex == 15 ||
        f.rateIndex == 3 || f.emphasis == 2)
        return false;

    h.version = f.version == kMpegVersion1   ? MpegVersion::Mpeg1
                : f.version == kMpegVersion2 ? MpegVersion::Mpeg2
                                             : MpegVersion::Mpeg25;
    const bool lsf = h.version != MpegVersion::Mpeg1;
    h.layer = 4 - static_cast<int32_t>(f.layer);
    h.bitrate_index = static_cast<int32_t>(f.bitrateIndex);
    h.bitrateKbps = Mpeg_bitrateKbps(f.version, f.layer, f.bitrateIndex);
    h.sampleRate = Mpeg_sampleRateHz(f.version, f.rateIndex);
    h.padding_bit = static_cast<int32_t>(f.padding);
    h.mode = static_cast<ChannelMode>(f.mode);
    h.mode_extension = static_cast<int32_t>(f.modeExtension);
    h.crcPresent = f.protection == 0;
    h.channels = h.mode == ChannelMode::Mono ? 1 : 2;
    h.samplesPerFrame = Mpeg_samplesPerFrame(f.version, f.layer);
    h.frameBytes = Mpeg_frameBytes(f.version, f.layer, f.bitrateIndex, f.rateIndex, f.padding);

    const int32_t sideInfo = lsf ? (h.channels == 1 ? 9 : 17) : (h.channels == 1 ? 17 : 32);
    // MPEG-1 stereo with a CRC gives 4 + 2 + 32 = 38, LSF mono without one 4 + 9 = 13.
    h.sideInfoEnd = h.layer == 3 ? 4 + (h.crcPresent ? 2 : 0) + sideInfo : 4;
    return true;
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
