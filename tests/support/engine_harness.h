// Test support: an engine instance wired the way a real caller wires it (output
// descriptor and statistics registered, addresses stable for its life), and a
// whole-stream decode through the decode slot in chunks of a chosen size, as
// zelk-decode and the plug-in feed it. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zelk/mpadec.h"

namespace zelk::test {

class Engine {
public:
    explicit Engine(uint32_t capacity = 65536, bool withStatistics = true) : buffer_(capacity)
    {
        d = MpaDec_create();
        if (d == nullptr) return;
        op = MpaDec_slots(d);
        descriptor.data = buffer_.data();
        descriptor.length = 0;
        op->control(d, 0, MPADEC_CMD_SET_OUTPUT, &descriptor, sizeof descriptor);
        if (withStatistics) {
            std::memset(&config, 0, sizeof config);
            config.statistics = &stats;
            op->control(d, 0, MPADEC_CMD_SET_STATISTICS, &config, sizeof config);
        }
    }
    ~Engine()
    {
        if (d != nullptr) op->destroy(d);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // One decode call with a full-capacity buffer; what it writes is appended to pcm.
    int32_t decode(const uint8_t* data, std::size_t length)
    {
        descriptor.length = static_cast<uint32_t>(buffer_.size());
        const int32_t n = op->decode(d, data, static_cast<uint32_t>(length));
        lastWritten = descriptor.length;
        pcm.insert(pcm.end(), buffer_.begin(), buffer_.begin() + descriptor.length);
        return n;
    }
    int32_t decode(const std::vector<uint8_t>& bytes) { return decode(bytes.data(), bytes.size()); }
    int32_t flush() { return decode(nullptr, 0); }

    uint32_t takeStatus() { return static_cast<uint32_t>(op->control(d, 0, MPADEC_CMD_TAKE_STATUS, nullptr, 0)); }
    uint32_t status() { return static_cast<uint32_t>(op->control(d, 0, MPADEC_CMD_GET_STATUS, nullptr, 0)); }

    // Feeds bytes in chunks of `chunk`, presenting again what a call did not take,
    // then flushes until nothing is pending. Returns false if a call made no progress.
    bool feed(const uint8_t* data, std::size_t size, std::size_t chunk)
    {
        std::size_t at = 0;
        while (at < size) {
            const std::size_t end = std::min(size, at + chunk);
            while (at < end) {
                const int32_t n = decode(data + at, end - at);
                statusSeen |= takeStatus();
                if (n < 0 || (n == 0 && lastWritten == 0)) return false;
                at += static_cast<std::size_t>(n);
            }
        }
        for (int guard = 0; guard < 1000 && flush() > 0; ++guard) {
        }
        return true;
    }
    bool feed(const std::vector<uint8_t>& bytes, std::size_t chunk) { return feed(bytes.data(), bytes.size(), chunk); }

    std::vector<int16_t> samples() const
    {
        std::vector<int16_t> out(pcm.size() / 2);
        if (!out.empty()) std::memcpy(out.data(), pcm.data(), out.size() * 2);
        return out;
    }

    DecoderInstance* d = nullptr;
    const MpaDecSlots* op = nullptr;
    PcmBufferDescriptor descriptor{};
    ConfigBlock config{};
    DecodeStatistics stats{};
    std::vector<uint8_t> pcm;
    uint32_t lastWritten = 0;
    uint32_t statusSeen = 0;

private:
    std::vector<uint8_t> buffer_;
};

// The PCM of a whole stream fed in chunks of `chunk` bytes.
inline std::vector<int16_t> decodeStream(const std::vector<uint8_t>& stream, std::size_t chunk,
                                         DecodeStatistics* statsOut = nullptr)
{
    Engine e;
    EXPECT_NE(e.d, nullptr);
    if (e.d == nullptr) return {};
    EXPECT_TRUE(e.feed(stream, chunk)) << "a decode call made no progress";
    if (statsOut != nullptr) *statsOut = e.stats;
    return e.samples();
}

}  // namespace zelk::test
