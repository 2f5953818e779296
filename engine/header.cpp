#include "engine/header.h"

#include "engine/bitreader.h"
#include "engine/hot_path.h"
#include "engine/mpeg_fields.h"

ZELK_HOT_PATH bool Header_isAcceptable(const uint8_t* b)
{
    const MpegFields f = Mpeg_fields(b);
    // MPEG-1 or MPEG-2 (not 2.5), Layer III; the tables leave free format,
    // bitrate_index 15 and sampling_frequency 3 at 0.
    return f.sync == 0x7FF && (f.version == kMpegVersion1 || f.version == kMpegVersion2) &&
           f.layer == kMpegLayerIII && Mpeg_bitrateKbps(f.version, f.layer, f.bitrateIndex) > 0 &&
           Mpeg_sampleRateHz(f.version, f.rateIndex) > 0 && f.emphasis != 2;
}

ZELK_HOT_PATH void Header_read(BitReader* reader, FrameHeader* h)
{
    const uint32_t high = BitReader_read(reader, 16);
    const MpegFields f = Mpeg_fields((high << 16) | BitReader_read(reader, 16));
    // The record keeps the 12-bit syncword and the 1-bit ID: the version
    // code's high bit extends the sync, its low bit is the ID.
    h->syncword = static_cast<int32_t>((f.sync << 1) | (f.version >> 1));
    h->ID = static_cast<int32_t>(f.version & 1);
    h->layer = static_cast<int32_t>(f.layer);
    h->protection_bit = static_cast<int32_t>(f.protection);
    h->bitrate_index = static_cast<int32_t>(f.bitrateIndex);
    h->sampling_frequency = static_cast<int32_t>(f.rateIndex);
    h->padding_bit = static_cast<int32_t>(f.padding);
    h->private_bit = static_cast<int32_t>(f.privateBit);
    h->mode = static_cast<int32_t>(f.mode);
    h->mode_extension = static_cast<int32_t>(f.modeExtension);
    h->copyright_flag = static_cast<int32_t>(f.copyright);
    h->original_home = static_cast<int32_t>(f.original);
    h->emphasis = static_cast<int32_t>(f.emphasis);
}

ZELK_HOT_PATH void Header_derive(FrameHeader* h)
{
    h->channels = h->mode == 3 ? 1 : 2;
    h->layer_number = 4 - h->layer;
    h->crc_present = h->protection_bit == 0 ? 1 : 0;
    // Headers that fail the validity test never get here from the stream driver;
    // the zeros only keep a direct caller from indexing past the tables.
    const bool known = h->ID >= 0 && h->ID <= 1 && h->bitrate_index >= 0 && h->bitrate_index <= 14 &&
                       h->sampling_frequency >= 0 && h->sampling_frequency <= 2;
    if (!known) {
        h->sample_rate = 0;
        h->bitrate = 0;
        return;
    }
    h->sample_rate = Header_sampleRateHz(h);
    h->bitrate = Header_bitrateKbps(h) * 1000;
}

ZELK_HOT_PATH int32_t Header_frameLength(const FrameHeader* h)
{
    return Mpeg_frameBytes(kMpegVersion2 + static_cast<uint32_t>(h->ID), kMpegLayerIII,
                           static_cast<uint32_t>(h->bitrate_index), static_cast<uint32_t>(h->sampling_frequency),
                           static_cast<uint32_t>(h->padding_bit));
}

int32_t Header_bitrateKbps(const FrameHeader* h)
{
    return Mpeg_bitrateKbps(kMpegVersion2 + static_cast<uint32_t>(h->ID), kMpegLayerIII,
                            static_cast<uint32_t>(h->bitrate_index));
}

int32_t Header_sampleRateHz(const FrameHeader* h)
{
    return Mpeg_sampleRateHz(kMpegVersion2 + static_cast<uint32_t>(h->ID),
                             static_cast<uint32_t>(h->sampling_frequency));
}
