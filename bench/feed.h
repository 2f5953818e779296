// Feeds a whole in-memory stream to one engine instance the way a file reader
// does: fixed-size chunks, each presented until the engine has taken it, bytes
// the engine leaves untaken presented again at the start of the next chunk, then
// a flush. Used by the benchmarks; any thread, one instance per thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelk/mpadec.h"

struct FeedResult {
    bool created = false;
    DecodeStatistics stats{};  // as the engine left it after the flush
    uint32_t channels = 0;     // of the last good frame
    uint32_t sampleRate = 0;
};

// sink(const uint8_t* pcm, uint32_t bytes) receives every piece of PCM in order.
template <typename Sink>
FeedResult feedStream(const std::vector<uint8_t>& stream, size_t chunkBytes, Sink&& sink) {
    FeedResult r;
    DecoderInstance* d = MpaDec_create();
    if (d == nullptr) return r;
    r.created = true;
    const MpaDecSlots* op = MpaDec_slots(d);
    std::vector<uint8_t> pcm(16384);
    PcmBufferDescriptor out{pcm.data(), 0};
    ConfigBlock config{};
    config.statistics = &r.stats;
    op->control(d, 0, MPADEC_CMD_SET_OUTPUT, &out, sizeof out);
    op->control(d, 0, MPADEC_CMD_SET_STATISTICS, &config, sizeof config);
    auto take = [&] {
        if (out.length > 0) sink(static_cast<const uint8_t*>(pcm.data()), out.length);
        if (r.stats.lastFrameValid != 0) {
            r.channels = r.stats.lastChannels;
            r.sampleRate = r.stats.lastSampleRate;
        }
    };
    for (size_t at = 0; at < stream.size();) {
        const size_t chunk = std::min(chunkBytes, stream.size() - at);
        const uint8_t* data = stream.data() + at;
        uint32_t left = static_cast<uint32_t>(chunk);
        while (left > 0) {
            out.length = static_cast<uint32_t>(pcm.size());
            const uint32_t n = std::min(left, static_cast<uint32_t>(std::max(0, op->decode(d, data, left))));
            take();
            if (n == 0 && out.length == 0) break;  // the rest waits for more input
            data += n;
            left -= n;
        }
        const size_t taken = chunk - left;
        // Untaken bytes start the next chunk; a chunk the engine took nothing of is
        // passed over so that a stalled engine cannot stall the caller.
        at += (taken > 0 && at + chunk < stream.size()) ? taken : chunk;
    }
    for (int32_t pending = 1; pending > 0;) {
        out.length = static_cast<uint32_t>(pcm.size());
        pending = op->decode(d, nullptr, 0);
        take();
    }
    op->destroy(d);
    return r;
}
