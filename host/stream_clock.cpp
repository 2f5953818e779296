/*
 * Scans bytes for an MPEG audio header and uses its bitrate to turn byte positions into
 * milliseconds.
 */
#include "host/stream_clock.h"

#include "engine/mpeg_fields.h"

namespace zelk::host {

uint32_t headerBitrate(const uint8_t* header) {
    const MpegFields f = Mpeg_fields(header);
    if (f.sync != 0x7FF) return 0;
    if (f.version == kMpegVersionReserved || f.layer == 0 || f.bitrateIndex == 15 || f.rateIndex == 3) return 0;
    return static_cast<uint32_t>(Mpeg_bitrateKbps(f.version, f.layer, f.bitrateIndex)) * 1000u;
}

void StreamClock::calibrate(const uint8_t* bytes, size_t length) {
    bitrate_ = kDefaultBitrate;
    for (size_t i = 0; i + 4 <= length; ++i) {
        // Zero means no header at this offset and is never stored, so millisecondAt cannot divide
        // by zero.
        if (const uint32_t rate = headerBitrate(bytes + i)) {
            bitrate_ = rate;
            return;
        }
    }
}

uint32_t StreamClock::millisecondAt(uint64_t position) const {
    // At 128000 bit/s, position 16000 gives 1000 ms; fractions are dropped.
    return static_cast<uint32_t>(position * 8000 / bitrate_);
}

}  // namespace zelk::host
