/*
 * Checks Layer III frame headers and turns them into stream parameters. Header_isAcceptable works
 * on raw bytes; Header_read then splits the 32 bits into fields, Header_derive computes rates and
 * channel count from them, and Header_frameLength needs those derived values, so the last three
 * run in that order. Both tables are indexed first by ID, 1 for MPEG-1 and 0 for LSF.
 */
#include "engine/header.h"

#include "engine/bitreader.h"

// Index 0 of each row is free format, which never passes Header_isAcceptable.
const int32_t kHeaderBitrateKbps[2][15] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // LSF
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},  // MPEG-1
};

const double kHeaderSampleRateKhz[2][3] = {
    {22.05, 24.0, 16.0},  // LSF
    {44.1, 48.0, 32.0},   // MPEG-1
};

bool Header_isAcceptable(const uint8_t* b)
{
    if (b[0] != 0xFF) return false;
    if ((b[1] & 0xF0) != 0xF0) return false;  // MPEG-2.5 (0xE) and anything else
    if ((b[1] & 0x06) != 0x02) return false;  // layer code 1 = Layer III
    const int32_t bitrate_index = b[2] >> 4;
    if (bitrate_index == 0 || bitrate_index == 15) return false;
    // Sampling code 3 has no column in kHeaderSampleRateKhz.
    if ((b[2] & 0x0C) == 0x0C) return false;
    if ((b[3] & 0x03) == 0x02) return false;
    return true;
}

void Header_read(BitReader* reader, FrameHeader* h)
{
    // The reads follow the bit order of the header, so they cannot be rearranged.
    h->syncword = static_cast<int32_t>(BitReader_read(reader, 12));
    h->ID = static_cast<int32_t>(BitReader_read(reader, 1));
    h->layer = static_cast<int32_t>(BitReader_read(reader, 2));
    h->protection_bit = static_cast<int32_t>(BitReader_read(reader, 1));
    h->bitrate_index = static_cast<int32_t>(BitReader_read(reader, 4));
    h->sampling_frequency = static_cast<int32_t>(BitReader_read(reader, 2));
    h->padding_bit = static_cast<int32_t>(BitReader_read(reader, 1));
    h->private_bit = static_cast<int32_t>(BitReader_read(reader, 1));
    h->mode = static_cast<int32_t>(BitReader_read(reader, 2));
    h->mode_extension = static_cast<int32_t>(BitReader_read(reader, 2));
    h->copyright_flag = static_cast<int32_t>(BitReader_read(reader, 1));
    h->original_home = static_cast<int32_t>(BitReader_read(reader, 1));
    h->emphasis = static_cast<int32_t>(BitReader_read(reader, 2));
}

void Header_derive(FrameHeader* h)
{
    h->channels = h->mode == 3 ? 1 : 2;
    // Layer codes run backwards: code 1 gives 4 - 1 = 3.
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
    h->sample_rate = static_cast<int32_t>(kHeaderSampleRateKhz[h->ID][h->sampling_frequency] * 1000.0);
    h->bitrate = kHeaderBitrateKbps[h->ID][h->bitrate_index] * 1000;
}

int32_t Header_frameLength(const FrameHeader* h)
{
    // Header_derive leaves a rate of 0 for unknown fields; this avoids dividing by it.
    if (h->sample_rate <= 0) return 0;
    // At 128 kbit/s and 44.1 kHz, 144 x 128000 / 44100 = 417.96 is cut to 417, or 418 with
    // padding. The factor is samples per frame over 8 bits: 1152 / 8 for MPEG-1, 576 / 8 for LSF.
    const double slots = (h->ID == 1 ? 144.0 : 72.0) * h->bitrate / h->sample_rate;
    return static_cast<int32_t>(slots) + h->padding_bit;
}
