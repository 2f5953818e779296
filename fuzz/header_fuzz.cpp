// Fuzz target: the header validity test and the frame length on any 4-byte word.
// The test is checked against its definition written out here field by field;
// for every accepted header the derived values must come from the standard
// tables, and the frame length must be what the stream driver relies on: at
// most 1441 bytes (so the 5000-byte staging buffer always holds a whole frame),
// equal to the integer formula, and exactly header + CRC + side information +
// main data, the bytes the Layer III decoder reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/bitreader.h"
#include "engine/header.h"
#include "engine/layer3/frame.h"
#include "engine/records.h"

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "header contract broken: %s\n", what);
        std::abort();
    }
}

bool acceptableByDefinition(uint32_t word)
{
    const uint32_t syncword = word >> 20;        // 12 bits, ID included below
    const uint32_t layer = (word >> 17) & 3;     // 1 = Layer III
    const uint32_t bitrate_index = (word >> 12) & 15;
    const uint32_t sampling_frequency = (word >> 10) & 3;
    const uint32_t emphasis = word & 3;
    return syncword == 0xFFF && layer == 1 && bitrate_index != 0 && bitrate_index != 15 &&
           sampling_frequency != 3 && emphasis != 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    uint8_t b[4];
    std::memcpy(b, data, 4);
    const uint32_t word = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    const bool accepted = Header_isAcceptable(b);
    check(accepted == acceptableByDefinition(word), "validity test disagrees with its definition");
    if (!accepted) return 0;

    BitReader reader{};
    FrameHeader h{};
    BitReader_reset(&reader, b);
    Header_read(&reader, &h);
    Header_derive(&h);
    check(reader.consumed == 4, "the header is not 32 bits");
    check(h.syncword == 0xFFF && h.layer_number == 3, "raw fields misread");
    check(h.mode == static_cast<int32_t>((word >> 6) & 3) && h.padding_bit == static_cast<int32_t>((word >> 9) & 1) &&
              h.crc_present == static_cast<int32_t>(((word >> 16) & 1) ^ 1),
          "raw fields misread");

    static const int32_t kKbps[2][15] = {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    };
    static const int32_t kHz[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    check(h.ID == 0 || h.ID == 1, "ID out of range");
    check(h.bitrate == kKbps[h.ID][h.bitrate_index] * 1000, "bitrate not from the table");
    check(h.sample_rate == kHz[h.ID][h.sampling_frequency], "sample rate not from the table");
    check(h.channels == (h.mode == 3 ? 1 : 2), "channel count");

    const int32_t length = Header_frameLength(&h);
    const int32_t expected = (h.ID == 1 ? 144 : 72) * h.bitrate / h.sample_rate + h.padding_bit;
    check(length == expected, "frame length differs from the integer formula");
    check(length >= 24 && length <= 1441, "frame length outside 24..1441");

    const int32_t sideInfo = h.ID == 1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    const int32_t mainData = L3_mainDataLength(&h);
    check(mainData >= 0, "negative main-data length");
    check(4 + 2 * h.crc_present + sideInfo + mainData == length,
          "header, CRC, side information and main data do not add up to the frame length");
    return 0;
}
