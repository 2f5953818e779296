// Engine records shared by several stages. Plain data, no behaviour; every field
// that mirrors a bitstream field keeps its name from the MPEG audio standards.
// Owned by the DecoderInstance that contains them (instance.h); touched by one
// thread at a time.
#pragma once

#include <cstdint>

#include "zelk/mpadec.h"

// ---- Frame header (header.h) -------------------------------------------------
struct FrameHeader {
    // The 13 raw fields, in stream order.
    int32_t syncword;
    int32_t ID;                  // 1 = MPEG-1, 0 = MPEG-2 LSF
    int32_t layer;               // 1 = Layer III
    int32_t protection_bit;      // 0 = a CRC word follows
    int32_t bitrate_index;
    int32_t sampling_frequency;
    int32_t padding_bit;
    int32_t private_bit;
    int32_t mode;                // 0 stereo, 1 joint, 2 dual, 3 single channel
    int32_t mode_extension;
    int32_t copyright_flag;
    int32_t original_home;
    int32_t emphasis;
    // Derived by Header_derive.
    int32_t channels;
    int32_t sample_rate;         // Hz
    int32_t bitrate;             // bit/s
    int32_t layer_number;
    int32_t crc_present;
};

// ---- Bit reader over staged frame bytes (bitreader.h) ------------------------
struct BitReader {
    const uint8_t* cursor;
    uint32_t accumulator;
    int32_t available;
    uint32_t consumed;
};

// ---- Stream driver staging (stream.h) -----------------------------------------
constexpr int32_t kStagingBytes = 5000;
constexpr int32_t kMaxFramePcmBytes = MPADEC_MAX_FRAME_PCM_BYTES;  // 1152 samples x 2 channels x 2 bytes

struct StagingBuffer {
    uint8_t bytes[kStagingBytes];
    const uint8_t* callerCursor;
    uint8_t* frameStart;
    uint32_t callerRemaining;
    uint32_t staged;
    int32_t inputUsedUp;
    int32_t shortOfData;
    int32_t syncOffset;
    int32_t held;
    // 1 while the staged bytes start where the last frame, decoded good, ended:
    // a header there needs no second header to confirm it.
    int32_t inSync;
};

struct OutputStaging {
    int32_t capacity;
    uint32_t pending;
    uint8_t PendingPcm[kMaxFramePcmBytes];
    int32_t pendingReadPos;
    PcmBufferDescriptor* descriptor;
};

// ---- Layer III side information (layer3/sideinfo.h) -------------------------
struct GranuleInfo {
    int32_t part2_3_length;
    int32_t big_values;
    int32_t global_gain;
    int32_t scalefac_compress;
    int32_t window_switching_flag;
    int32_t block_type;
    int32_t mixed_block_flag;
    int32_t table_select[3];
    int32_t subblock_gain[3];
    int32_t region0_count;
    int32_t region1_count;
    int32_t preflag;
    int32_t scalefac_scale;
    int32_t count1table_select;
};

struct ChannelSideInfo {
    int32_t scfsi[4];
    GranuleInfo gr[2];  // granule 0, granule 1 (LSF fills granule 0 only)
};

struct SideInfo {
    int32_t main_data_begin;
    int32_t private_bits;
    ChannelSideInfo ch[2];
};

// ---- Bit reservoir (layer3/reservoir.h) ----------------------------------------
constexpr int32_t kReservoirSize = 4096;

struct MainDataReservoir {
    int32_t write_count;   // bytes ever written; next slot is write_count mod 4096
    int32_t bit_position;  // bits read since creation, less 32768 per rebase
    int32_t byte_index;    // stream index of the byte being read, less 4096 per rebase
    int32_t ring[kReservoirSize];
    int32_t bits_left;     // unread bits of the current byte, 0..8
    int32_t data_end;      // bytes written up to the end of the previous frame's main data
};

// ---- Scale factors (layer3/scalefactors.h) -------------------------------------
struct ScaleFactors {
    int32_t l[23];     // long bands 0..22
    int32_t s[3][13];  // [window][short band 0..12]
};
