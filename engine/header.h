// Frame header: the validity test the sync search applies to every candidate
// position, reading the 32-bit header into FrameHeader fields, the values derived
// from them, and the frame length. Pure functions over caller-owned records,
// called by the stream driver and the frame decoder; any thread. They cannot
// fail: Header_isAcceptable is the one check, and on a header it would refuse
// the derived rates and the frame length are 0.
#pragma once

#include <cstdint>

#include "engine/records.h"

// The validity test on four consecutive bytes, over the shared fields and
// tables (engine/mpeg_fields.h): sync 0xFFF (MPEG-1 or MPEG-2, not 2.5), Layer
// III, a bitrate and a sampling frequency the tables define (not free format,
// not bitrate_index 15, not sampling_frequency 3), emphasis not 2.
bool Header_isAcceptable(const uint8_t* b);

// Reads the 13 raw fields through the reader (32 bits). Validates nothing.
void Header_read(BitReader* reader, FrameHeader* header);

// Fills channels, sample_rate, bitrate, layer_number and crc_present.
void Header_derive(FrameHeader* header);

// Frame length in bytes, header included: the shared formula (Mpeg_frameBytes)
// on ID, bitrate_index, sampling_frequency and padding_bit; 0 where the tables
// define no bitrate or frequency (free format too).
int32_t Header_frameLength(const FrameHeader* header);

// Layer III bitrate in kbit/s and sampling frequency in Hz of the header's ID
// (MPEG-1 or LSF), bitrate_index and sampling_frequency, from the shared
// tables (engine/mpeg_fields.h); also used by the main-data length. The
// caller has checked the three fields are in range.
int32_t Header_bitrateKbps(const FrameHeader* header);
int32_t Header_sampleRateHz(const FrameHeader* header);
