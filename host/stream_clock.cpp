/*
 * Turns byte positions into playing times by dividing by the bitrate of the first header that
 * passes the check; the divisor is never zero, because a zero from the check means no match.
 */
#include "host/stream_clock.h"

namespace zelk::host {

namespace {

// kbit/s by [MPEG-1 ? 0 : 1][layer 1..3 - 1][bitrate_index]
constexpr uint16_t kBitrates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};

}  // namespace

uint32_t headerBitrate(const uint8_t* header) {
    if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0) return 0;
    const int version = (header[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layerCode = (header[1] >> 1) & 3;
    const int bitrateIndex = header[2] >> 4;
    const int sampleRateIndex = (header[2] >> 2) & 3;
    if (version == 1 || layerCode == 0 || bitrateIndex == 15 || sampleRateIndex == 3) return 0;
    const int layer = 4 - layerCode;
    // Free format has index 0 and lands on the table's zero column. Bytes FF FB 90 give version 3,
    // layer 3, index 9, hence 128 * 1000.
    return kBitrates[version == 3 ? 0 : 1][layer - 1][bitrateIndex] * 1000u;
}

void StreamClock::calibrate(const uint8_t* bytes, size_t length) {
    // A repeated call must not keep the rate of an earlier stream.
    bitrate_ = kDefaultBitrate;
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (const uint32_t rate = headerBitrate(bytes + i)) {
            bitrate_ = rate;
            return;
        }
    }
}

uint32_t StreamClock::millisecondAt(uint64_t position) const {
    // Multiplying first keeps precision, then the division rounds down: byte 417 at 128000 bit/s
    // gives 3336000 / 128000 = 26 ms.
    return static_cast<uint32_t>(position * 8000 / bitrate_);
}

}  // namespace zelk::host
