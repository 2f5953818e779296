#include "engine/layer3/sideinfo.h"

#include <cstdint>
#include <cstring>

#include "engine/bitreader.h"
#include "engine/crc.h"
#include "engine/hot_path.h"

namespace {

// The side information is 9 to 32 bytes: taken out of the reader a byte at a
// time, it is read field by field at bit positions in a padded copy, so each
// field costs a load and two shifts and the code stays small enough to leave
// the instruction cache to the stages after it.
constexpr int32_t kSideInfoMaxBytes = 32;

// n (1..12) bits at bit position pos of bytes, which has three bytes to spare.
inline int32_t field(const uint8_t* bytes, int32_t& pos, int32_t n)
{
    const uint8_t* p = bytes + (pos >> 3);
    const uint32_t word = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    const uint32_t value = (word << (pos & 7)) >> (32 - n);
    pos += n;
    return static_cast<int32_t>(value);
}

int32_t readFields(const uint8_t* bytes, SideInfo* si, const FrameHeader* h)
{
    const bool mpeg1 = h->ID == 1;
    const int32_t nch = h->mode == 3 ? 1 : 2;
    const int32_t ngr = mpeg1 ? 2 : 1;
    int32_t pos = 0;
    const auto read = [bytes, &pos](int32_t n) { return field(bytes, pos, n); };

    si->main_data_begin = read(mpeg1 ? 9 : 8);
    if (mpeg1)
        si->private_bits = read(nch == 1 ? 5 : 3);
    else
        si->private_bits = read(nch == 1 ? 1 : 2);

    if (mpeg1) {
        for (int32_t ch = 0; ch < nch; ++ch)
            for (int32_t band = 0; band < 4; ++band) si->ch[ch].scfsi[band] = read(1);
    }

    for (int32_t gr = 0; gr < ngr; ++gr) {
        for (int32_t ch = 0; ch < nch; ++ch) {
            GranuleInfo* g = &si->ch[ch].gr[gr];
            g->part2_3_length = read(12);
            g->big_values = read(9);
            if (g->big_values > 288) return 7;  // more pairs than the 576 lines hold
            g->global_gain = read(8);
            g->scalefac_compress = read(mpeg1 ? 4 : 9);
            g->window_switching_flag = read(1);
            if (g->window_switching_flag) {
                g->block_type = read(2);
                g->mixed_block_flag = read(1);
                g->table_select[0] = read(5);
                g->table_select[1] = read(5);
                g->subblock_gain[0] = read(3);
                g->subblock_gain[1] = read(3);
                g->subblock_gain[2] = read(3);
                if (g->block_type == 0) return 7;  // window switching needs a non-normal block
                // Region sizes are implicit: region 1 begins at 36 lines, region 2
                // covers the rest.
                g->region0_count = g->block_type == 2 && g->mixed_block_flag == 0 ? 8 : 7;
                g->region1_count = 20 - g->region0_count;
            } else {
                g->table_select[0] = read(5);
                g->table_select[1] = read(5);
                g->table_select[2] = read(5);
                g->region0_count = read(4);
                g->region1_count = read(3);
                g->block_type = 0;
            }
            if (mpeg1) g->preflag = read(1);
            g->scalefac_scale = read(1);
            g->count1table_select = read(1);
        }
    }
    return 0;
}

}  // namespace

ZELK_HOT_PATH int32_t L3_readSideInfo(BitReader* reader, SideInfo* si, const FrameHeader* h, uint32_t* crc)
{
    const bool mono = h->mode == 3;
    const int32_t length = h->ID == 1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    uint8_t bytes[kSideInfoMaxBytes + 3] = {};
    if (reader->available == 0) {
        // On a byte boundary (always, after the header): straight from the
        // staged bytes, leaving the reader as the byte loop does.
        std::memcpy(bytes, reader->cursor, static_cast<size_t>(length));
        BitReader_skipBytes(reader, length);
    } else {
        for (int32_t k = 0; k < length; ++k) bytes[k] = static_cast<uint8_t>(BitReader_read(reader, 8));
    }
    if (crc != nullptr) {
        *crc = 0xFFFF;
        Crc_update(crc, static_cast<uint32_t>(h->bitrate_index), 4);
        Crc_update(crc, static_cast<uint32_t>(h->sampling_frequency), 2);
        Crc_update(crc, static_cast<uint32_t>(h->padding_bit), 1);
        Crc_update(crc, static_cast<uint32_t>(h->private_bit), 1);
        Crc_update(crc, static_cast<uint32_t>(h->mode), 2);
        Crc_update(crc, static_cast<uint32_t>(h->mode_extension), 2);
        Crc_update(crc, static_cast<uint32_t>(h->copyright_flag), 1);
        Crc_update(crc, static_cast<uint32_t>(h->original_home), 1);
        Crc_update(crc, static_cast<uint32_t>(h->emphasis), 2);
        for (int32_t k = 0; k < length; ++k) Crc_update(crc, bytes[k], 8);
    }
    return readFields(bytes, si, h);
}
