// Test support: a bit writer and a Layer III frame builder, so tests can make
// exactly the frame that shows a fault. Header-only; everything here is written
// independently of the engine (own tables, own CRC over whole bytes) so that a
// fault in the engine cannot hide behind the same fault in the fixture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::test {

// Packs bits into bytes and, on top of that, builds a whole MPEG audio Layer III frame from plain
// field values. A caller fills a frame struct; buildFrame writes header and side information with
// two separate writers, joins them with an optional CRC word between, and fits the main data to
// the length that bitrate and sample rate give. Field values are not validated, and one too wide
// for its place is cut to its low bits. part2_3_length and main_data_begin are written as given,
// so the caller must keep them in step with the main data.
class BitWriter {
public:
    // The low n bits of value, most significant first.
    void put(uint32_t value, int n)
    {
        // n may be 0, which writes nothing, and must not exceed 32, the width of value. A zero
        // byte is opened only at a byte boundary, so the unused low bits of the last byte stay 0:
        // put(5, 3) on an empty writer leaves 0xA0.
        for (int bit = n - 1; bit >= 0; --bit) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            if ((value >> bit) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
            ++bits_;
        }
    }
    void align()
    {
        while (bits_ % 8 != 0) put(0, 1);
    }
    // After 9 bits bytes() holds two bytes, so code that joins writers needs this count to leave
    // the padding out.
    std::size_t bits() const { return bits_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    std::size_t bits_ = 0;
};

// CRC-16 of ISO/IEC 11172-3 over whole bytes (polynomial 0x8005, start 0xFFFF).
inline uint16_t crc16(const uint8_t* p, std::size_t n, uint16_t crc = 0xFFFF)
{
    for (std::size_t i = 0; i < n; ++i) {
        // Bits are taken most significant first, so each byte enters at the top of the register.
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    // No final inversion: the result can be passed back as crc to continue over a second block.
    return crc;
}

// window_switching_flag selects which of these reach the frame: when set, the block fields, two
// table_select entries and subblock_gain; when clear, three table_select entries and the region
// counts.
struct GranuleFields {
    int part2_3_length = 0;
    int big_values = 0;
    int global_gain = 0;
    int scalefac_compress = 0;
    int window_switching_flag = 0;
    int block_type = 0;
    int mixed_block_flag = 0;
    int table_select[3] = {0, 0, 0};
    int subblock_gain[3] = {0, 0, 0};
    int region0_count = 0;
    int region1_count = 0;
    int preflag = 0;
    int scalefac_scale = 0;
    int count1table_select = 0;
};

struct FrameFields {
    // Header: MPEG-1, no CRC, 128 kbit/s, 44.1 kHz, mono by default (417 bytes).
    int ID = 1;
    int protection_bit = 1;
    // Needs 1 to 14 to build a frame: 0 gives a length without room for the header, and 15 lies
    // past the table.
    int bitrate_index = 9;
    int sampling_frequency = 0;
    int padding_bit = 0;
    int private_bit = 0;
    int mode = 3;
    int mode_extension = 0;
    int copyright = 0;
    int original = 0;
    int emphasis = 0;
    // Side information.
    int main_data_begin = 0;
    int private_bits = 0;
    int scfsi[2][4] = {};
    // With ID 0 only granule 0 is written, and in mono only channel 0.
    GranuleFields gr[2][2];  // [granule][channel]
    // Main data, zero-padded (or cut) to the frame's main-data length.
    std::vector<uint8_t> mainData;
    // XORed into the correct CRC word of a protected frame.
    uint16_t crcFlip = 0;
};

inline int bitrateKbps(int ID, int index)
{
    static const int table[2][15] = {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    };
    return table[ID][index];
}

inline int sampleRateHz(int ID, int index)
{
    static const int table[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    return table[ID][index];
}

inline int frameLength(const FrameFields& f)
{
    // 144000 is 1152 samples / 8 bits * 1000 for kbit/s; ID 0 has 576 samples. The division rounds
    // down: 144000 * 128 / 44100 gives 417.
    const int slots = (f.ID == 1 ? 144000 : 72000) * bitrateKbps(f.ID, f.bitrate_index);
    return slots / sampleRateHz(f.ID, f.sampling_frequency) + f.padding_bit;
}

inline int sideInfoBytes(const FrameFields& f)
{
    const bool mono = f.mode == 3;
    // These must equal what buildFrame writes: for MPEG-1 mono 9 + 5 + 4 bits and two granules of
    // 59, 136 bits or 17 bytes.
    if (f.ID == 1) return mono ? 17 : 32;
    return mono ? 9 : 17;
}

inline int mainDataLength(const FrameFields& f)
{
    return frameLength(f) - 4 - (f.protection_bit == 0 ? 2 : 0) - sideInfoBytes(f);
}

inline std::vector<uint8_t> buildFrame(const FrameFields& f)
{
    BitWriter h;
    h.put(0xFFF, 12);
    h.put(static_cast<uint32_t>(f.ID), 1);
    h.put(1, 2);  // Layer III
    h.put(static_cast<uint32_t>(f.protection_bit), 1);
    h.put(static_cast<uint32_t>(f.bitrate_index), 4);
    h.put(static_cast<uint32_t>(f.sampling_frequency), 2);
    h.put(static_cast<uint32_t>(f.padding_bit), 1);
    h.put(static_cast<uint32_t>(f.private_bit), 1);
    h.put(static_cast<uint32_t>(f.mode), 2);
    h.put(static_cast<uint32_t>(f.mode_extension), 2);
    h.put(static_cast<uint32_t>(f.copyright), 1);
    h.put(static_cast<uint32_t>(f.original), 1);
    h.put(static_cast<uint32_t>(f.emphasis), 2);

    const bool mpeg1 = f.ID == 1;
    const int nch = f.mode == 3 ? 1 : 2;
    BitWriter s;
    s.put(static_cast<uint32_t>(f.main_data_begin), mpeg1 ? 9 : 8);
    s.put(static_cast<uint32_t>(f.private_bits), mpeg1 ? (nch == 1 ? 5 : 3) : (nch == 1 ? 1 : 2));
    if (mpeg1)
        for (int ch = 0; ch < nch; ++ch)
            for (int i = 0; i < 4; ++i) s.put(static_cast<uint32_t>(f.scfsi[ch][i]), 1);
    for (int gr = 0; gr < (mpeg1 ? 2 : 1); ++gr) {
        for (int ch = 0; ch < nch; ++ch) {
            const GranuleFields& g = f.gr[gr][ch];
            s.put(static_cast<uint32_t>(g.part2_3_length), 12);
            s.put(static_cast<uint32_t>(g.big_values), 9);
            s.put(static_cast<uint32_t>(g.global_gain), 8);
            s.put(static_cast<uint32_t>(g.scalefac_compress), mpeg1 ? 4 : 9);
            s.put(static_cast<uint32_t>(g.window_switching_flag), 1);
            // Both branches write 22 bits, which keeps the side information's size fixed.
            if (g.window_switching_flag) {
                s.put(static_cast<uint32_t>(g.block_type), 2);
                s.put(static_cast<uint32_t>(g.mixed_block_flag), 1);
                for (int i = 0; i < 2; ++i) s.put(static_cast<uint32_t>(g.table_select[i]), 5);
                for (int i = 0; i < 3; ++i) s.put(static_cast<uint32_t>(g.subblock_gain[i]), 3);
            } else {
                for (int i = 0; i < 3; ++i) s.put(static_cast<uint32_t>(g.table_select[i]), 5);
                s.put(static_cast<uint32_t>(g.region0_count), 4);
                s.put(static_cast<uint32_t>(g.region1_count), 3);
            }
            if (mpeg1) s.put(static_cast<uint32_t>(g.preflag), 1);
            s.put(static_cast<uint32_t>(g.scalefac_scale), 1);
            s.put(static_cast<uint32_t>(g.count1table_select), 1);
        }
    }

    std::vector<uint8_t> frame = h.bytes();
    if (f.protection_bit == 0) {
        // The CRC skips the first two header bytes, then runs on over the side information, which
        // always fills whole bytes.
        uint16_t crc = crc16(frame.data() + 2, 2);
        crc = crc16(s.bytes().data(), s.bytes().size(), crc);
        crc = static_cast<uint16_t>(crc ^ f.crcFlip);
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        frame.push_back(static_cast<uint8_t>(crc));
    }
    frame.insert(frame.end(), s.bytes().begin(), s.bytes().end());
    std::vector<uint8_t> main = f.mainData;
    main.resize(static_cast<std::size_t>(mainDataLength(f)), 0);
    frame.insert(frame.end(), main.begin(), main.end());
    return frame;
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace zelk::test
