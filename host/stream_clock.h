// Timestamps for a compressed input stream that the host cuts into buffers.
//
// The host does not parse the stream; it gives each buffer a start time and a
// duration from its byte position and a nominal bitrate taken from the first
// MPEG audio frame header it sees (128 kbit/s when there is none). Times are
// whole milliseconds and contiguous by construction: every buffer's timestamp
// is the previous timestamp plus the previous duration. Pure computation, no
// state beyond the bitrate; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk::host {

class StreamClock {
public:
    static constexpr uint32_t kDefaultBitrate = 128000;

    // Looks for the first plausible MPEG audio header (any version and layer,
    // not free format) in bytes and keeps its bitrate; otherwise the default.
    void calibrate(const uint8_t* bytes, size_t length);

    uint32_t bitrate() const { return bitrate_; }

    // Millisecond at which the byte at position starts playing.
    uint32_t millisecondAt(uint64_t position) const;

private:
    uint32_t bitrate_ = kDefaultBitrate;
};

// Bitrate in bit/s of the MPEG audio header in the four bytes at header, or 0
// when they are not one (reserved fields, free format, bad sync).
uint32_t headerBitrate(const uint8_t* header);

}  // namespace zelk::host
