// Frame header: the validity test the sync search applies to every candidate
// position, reading the 32-bit header into FrameHeader fields, the values derived
// from them, and the frame length. Pure functions over caller-owned records.
#pragma once

#include <cstdint>

#include "engine/records.h"

// The validity test on four consecutive bytes: sync 0xFFF, Layer III, bitrate
// index not 0 (free format) nor 15, sampling_frequency not 3, emphasis not 2.
bool Header_isAcceptable(const uint8_t* b);

// Reads the 13 raw fields through the reader (32 bits). Validates nothing.
void Header_read(BitReader* reader, FrameHeader* header);

// Fills channels, sample_rate, bitrate, layer_number and crc_present.
void Header_derive(FrameHeader* header);

// Frame length in bytes, header included.
int32_t Header_frameLength(const FrameHeader* header);

// Layer III bitrate in kbit/s by [ID][bitrate_index], and sampling frequency in
// kHz by [ID][sampling_frequency]; shared with the main-data length.
extern const int32_t kHeaderBitrateKbps[2][15];
extern const double kHeaderSampleRateKhz[2][3];
