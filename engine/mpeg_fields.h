// The MPEG audio frame header's fields and the tables they index: bitrate,
// sampling frequency and samples per frame, for every version (1, 2, 2.5) and
// layer (I-III). The one place these facts are written; the engine, the
// plug-in component, the host's demuxer and its stream clock each keep their
// own acceptance rules on top.
//
// Header-only constexpr functions over caller-owned bytes (the target
// zelk_mpeg_fields), so layers above the engine may use it without linking
// the engine. No state, any thread; a value a table does not define is 0.
#pragma once

#include <cstdint>

// Version and layer codes as the header carries them; version code 1 and
// layer code 0 are reserved.
enum MpegVersionCode : uint32_t { kMpegVersion25 = 0, kMpegVersionReserved = 1, kMpegVersion2 = 2, kMpegVersion1 = 3 };
enum MpegLayerCode : uint32_t { kMpegLayerIII = 1, kMpegLayerII = 2, kMpegLayerI = 3 };

// The 32 header bits split into their fields, unchecked.
struct MpegFields {
    uint32_t sync;          // 11 bits: 0x7FF where a header starts
    uint32_t version;       // kMpegVersion*
    uint32_t layer;         // kMpegLayer*, or 0
    uint32_t protection;    // protection_bit: 0 when a CRC follows
    uint32_t bitrateIndex;  // 0 free format, 15 forbidden
    uint32_t rateIndex;     // sampling_frequency: 3 reserved
    uint32_t padding;
    uint32_t privateBit;
    uint32_t mode;          // 3 = single channel
    uint32_t modeExtension;
    uint32_t copyright;
    uint32_t original;
    uint32_t emphasis;      // 2 reserved
};

constexpr uint32_t Mpeg_headerWord(const uint8_t* bytes)
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

constexpr MpegFields Mpeg_fields(uint32_t word)
{
    return MpegFields{word >> 21,         (word >> 19) & 3, (word >> 17) & 3, (word >> 16) & 1, (word >> 12) & 15,
                      (word >> 10) & 3,   (word >> 9) & 1,  (word >> 8) & 1,  (word >> 6) & 3,  (word >> 4) & 3,
                      (word >> 3) & 1,    (word >> 2) & 1,  word & 3};
}

constexpr MpegFields Mpeg_fields(const uint8_t* bytes) { return Mpeg_fields(Mpeg_headerWord(bytes)); }

namespace mpeg_fields_detail {

// kbit/s by [LSF ? 1 : 0][layer I, II, III][bitrate_index]; MPEG-2 and 2.5
// (the LSF versions) share a row set, and their Layers II and III one row.
constexpr int32_t kBitrateKbps[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};

// Hz by [version code][sampling_frequency].
constexpr int32_t kSampleRateHz[4][3] = {
    {11025, 12000, 8000},   // MPEG-2.5
    {0, 0, 0},              // reserved
    {22050, 24000, 16000},  // MPEG-2
    {44100, 48000, 32000},  // MPEG-1
};

}  // namespace mpeg_fields_detail

// kbit/s; 0 for free format (index 0), index 15, a reserved version or layer.
constexpr int32_t Mpeg_bitrateKbps(uint32_t version, uint32_t layer, uint32_t bitrateIndex)
{
    if (version > 3 || version == kMpegVersionReserved || layer == 0 || layer > 3 || bitrateIndex > 14) return 0;
    return mpeg_fields_detail::kBitrateKbps[version == kMpegVersion1 ? 0 : 1][3 - layer][bitrateIndex];
}

// Hz; 0 for a reserved version or sampling_frequency.
constexpr int32_t Mpeg_sampleRateHz(uint32_t version, uint32_t rateIndex)
{
    if (version > 3 || rateIndex > 2) return 0;
    return mpeg_fields_detail::kSampleRateHz[version][rateIndex];
}

// Samples per channel in one frame; 0 for a reserved version or layer.
constexpr int32_t Mpeg_samplesPerFrame(uint32_t version, uint32_t layer)
{
    if (version > 3 || version == kMpegVersionReserved || layer == 0 || layer > 3) return 0;
    if (layer == kMpegLayerI) return 384;
    return layer == kMpegLayerIII && version != kMpegVersion1 ? 576 : 1152;
}

// Frame length in bytes, header included, from the integer formula: Layer I
// counts 4-byte slots; 0 where the bitrate or sampling frequency is undefined.
constexpr int32_t Mpeg_frameBytes(uint32_t version, uint32_t layer, uint32_t bitrateIndex, uint32_t rateIndex,
                                  uint32_t padding)
{
    const int32_t bitsPerSecond = Mpeg_bitrateKbps(version, layer, bitrateIndex) * 1000;
    const int32_t rate = Mpeg_sampleRateHz(version, rateIndex);
    if (bitsPerSecond <= 0 || rate <= 0) return 0;
    const int32_t pad = static_cast<int32_t>(padding);
    if (layer == kMpegLayerI) return (12 * bitsPerSecond / rate + pad) * 4;
    return (Mpeg_samplesPerFrame(version, layer) / 8) * bitsPerSecond / rate + pad;
}
