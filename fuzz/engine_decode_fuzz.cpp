// Fuzz target: the engine driven through its slots as a caller would, with the
// input split into a script of operations and the stream bytes.
//
// The first byte picks one of two runs:
//  - differential: the stream is decoded once in a single call into a large
//    buffer, and once in fuzzer-chosen chunks with flushes and small, odd buffer
//    capacities (re-presenting what each call did not take). The PCM bytes and
//    the statistics must be identical: chunking and buffer size never change
//    what is decoded.
//  - chaos: decode calls, flushes, MPADEC_CMD_RESET with header scans, new
//    buffers and statistics switched on and off, in any order, with the basic
//    contract checked after every call.
// Each buffer handed to the engine is a heap block of exactly its capacity, so
// AddressSanitizer sees any write past it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "zelk/mpadec.h"

namespace {

// One frame's PCM at most: 1152 samples x 2 channels x 2 bytes.
constexpr uint32_t kMaxFramePcm = 4608;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "engine contract broken: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what)
{
    if (!ok) fail(what);
}

class Harness {
public:
    Harness() : d_(MpaDec_create())
    {
        check(d_ != nullptr, "MpaDec_create returned null");
        op_ = MpaDec_slots(d_);
        std::memset(&config_, 0, sizeof config_);
    }
    ~Harness() { op_->destroy(d_); }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    void setOutput(uint32_t capacity)
    {
        capacity_ = capacity;
        buffer_ = std::make_unique<uint8_t[]>(capacity);
        descriptor_.data = buffer_.get();
        descriptor_.length = 0;
        check(op_->control(d_, 0, MPADEC_CMD_SET_OUTPUT, &descriptor_, sizeof descriptor_) == 0,
              "MPADEC_CMD_SET_OUTPUT refused a valid descriptor");
        scanning_ = false;
    }

    void setStatistics(bool on)
    {
        config_.statistics = on ? &stats_ : nullptr;
        stats_.framesDecoded = 0xDEADBEEF;
        check(op_->control(d_, 0, MPADEC_CMD_SET_STATISTICS, &config_, sizeof config_) == 0,
              "MPADEC_CMD_SET_STATISTICS refused a valid block");
        if (on) {
            check(stats_.framesDecoded == 0 && stats_.skippedBytes == 0, "statistics not zeroed");
            takenSinceStats_ = 0;
            deliveredSinceStats_ = 0;
        }
        statsOn_ = on;
    }

    void reset()
    {
        check(op_->control(d_, 0, MPADEC_CMD_RESET, nullptr, 0) == 0, "MPADEC_CMD_RESET failed");
        scanning_ = true;
    }

    // One decode call; data null is a flush. Returns the engine's count.
    int32_t decode(const uint8_t* data, uint32_t length)
    {
        // The header scan forgot the descriptor: it must not be written.
        constexpr uint32_t kUntouched = 0xA5A5A5A5u;
        descriptor_.length = scanning_ ? kUntouched : capacity_;
        const int32_t n = op_->decode(d_, data, length);
        const uint32_t status = static_cast<uint32_t>(op_->control(d_, 0, MPADEC_CMD_GET_STATUS, nullptr, 0));
        check((status & ~3u) == 0, "status word has bits other than SYNC and ERROR");
        check(static_cast<uint32_t>(op_->control(d_, 0, MPADEC_CMD_TAKE_STATUS, nullptr, 0)) == status,
              "TAKE_STATUS differs from GET_STATUS");
        check(op_->control(d_, 0, MPADEC_CMD_GET_STATUS, nullptr, 0) == 0, "TAKE_STATUS did not clear");

        if (scanning_) {
            check(descriptor_.length == kUntouched, "header scan wrote through a forgotten descriptor");
            const StreamInfo* info = nullptr;
            check(op_->control(d_, 0, MPADEC_CMD_GET_STREAM_INFO, &info, sizeof info) == 0 && info != nullptr,
                  "MPADEC_CMD_GET_STREAM_INFO failed");
            if (status & MPADEC_STATUS_SYNC)
                check(info->syncword == 0xFFF && info->layer_number == 3 && info->sample_rate >= 16000 &&
                          info->bitrate >= 8000 && (info->channels == 1 || info->channels == 2),
                      "header scan reported an impossible header");
            return n;
        }

        lastWritten_ = descriptor_.length;
        check(descriptor_.length <= capacity_, "descriptor length above the capacity");
        if (data != nullptr) {
            check(n >= 0 && static_cast<uint32_t>(n) <= length, "decode took more bytes than offered");
        } else {
            check(n >= 0 && static_cast<uint32_t>(n) <= kMaxFramePcm, "flush reports impossible pending count");
        }
        pcm_.insert(pcm_.end(), buffer_.get(), buffer_.get() + descriptor_.length);
        if (statsOn_) {
            if (data != nullptr) takenSinceStats_ += static_cast<uint64_t>(n);
            deliveredSinceStats_ += descriptor_.length;
            // Bytes staged before registration (at most 5000) may be counted after it.
            check(uint64_t{stats_.frameBytes} + stats_.skippedBytes <= takenSinceStats_ + 5000,
                  "statistics count more bytes than were taken");
            // PCM pending at registration is at most one frame.
            check(deliveredSinceStats_ <= (uint64_t{stats_.framesDecoded} + 1) * kMaxFramePcm,
                  "more PCM delivered than the decoded frames hold");
            if (stats_.lastFrameValid) {
                check(stats_.lastBytesPerSample == 2 && (stats_.lastChannels == 1 || stats_.lastChannels == 2) &&
                          (stats_.lastSamplesPerChannel == 1152 || stats_.lastSamplesPerChannel == 576),
                      "impossible last-frame statistics");
            }
        }
        return n;
    }

    // Feeds a chunk as a caller must: what a call did not take is presented again,
    // joined by the next chunk. With room in the buffer, a call may take nothing
    // and write nothing (1-3 bytes after a frame wait for more), but presenting
    // the same bytes again then makes progress.
    void feed(const uint8_t* data, std::size_t size)
    {
        carry_.insert(carry_.end(), data, data + size);
        std::size_t at = 0;
        bool stalled = false;
        while (at < carry_.size()) {
            const uint32_t length = static_cast<uint32_t>(carry_.size() - at);
            const int32_t n = decode(carry_.data() + at, length);
            if (scanning_) {
                at = carry_.size();
                break;
            }
            if (n == 0 && lastWritten_ == 0) {
                if (capacity_ == 0) break;
                check(!stalled, "decode made no progress twice on the same bytes");
                stalled = true;
                continue;
            }
            stalled = false;
            at += static_cast<std::size_t>(n);
            // Fewer than length with an unfilled buffer: 1-3 trailing bytes wait for more.
            if (static_cast<uint32_t>(n) < length && lastWritten_ < capacity_) {
                check(length - static_cast<uint32_t>(n) <= 3, "decode left more than 3 bytes untaken");
                break;
            }
        }
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // Flushes until nothing is pending (buffer with room only).
    void drain()
    {
        if (scanning_ || capacity_ == 0) return;
        for (int guard = 0; decode(nullptr, 0) > 0; ++guard) check(guard < 5000, "flush never drains");
    }

    const std::vector<uint8_t>& pcm() const { return pcm_; }
    const DecodeStatistics& stats() const { return stats_; }

private:
    DecoderInstance* d_;
    const MpaDecSlots* op_ = nullptr;
    PcmBufferDescriptor descriptor_{};
    ConfigBlock config_;
    DecodeStatistics stats_{};
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t capacity_ = 0;
    uint32_t lastWritten_ = 0;
    bool scanning_ = false;
    bool statsOn_ = false;
    uint64_t takenSinceStats_ = 0;
    uint64_t deliveredSinceStats_ = 0;
    std::vector<uint8_t> carry_;
    std::vector<uint8_t> pcm_;
};

uint32_t pickCapacity(FuzzedDataProvider& in, bool allowZero)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeIntegralInRange<uint32_t>(allowZero ? 0 : 1, 7);  // tiny, odd
    case 1: return in.ConsumeIntegralInRange<uint32_t>(1, kMaxFramePcm + 1);
    case 2: return 1152;                                                       // zelk-decode's size
    default: return 65536;
    }
}

void differential(FuzzedDataProvider& in)
{
    // The script first: sizes for the chunked run, drawn before the stream.
    const uint32_t capacity = pickCapacity(in, false);
    struct Step {
        uint16_t chunk;
        bool flushFirst;
    };
    std::vector<Step> steps(in.ConsumeIntegralInRange<std::size_t>(1, 32));
    for (Step& step : steps) {
        step.chunk = in.ConsumeIntegralInRange<uint16_t>(1, 3000);
        step.flushFirst = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    }
    const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();

    Harness whole;
    whole.setOutput(1u << 20);
    whole.setStatistics(true);
    whole.feed(stream.data(), stream.size());
    whole.drain();

    Harness chunked;
    chunked.setOutput(capacity);
    chunked.setStatistics(true);
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const Step& step = steps[i % steps.size()];
        if (step.flushFirst) chunked.decode(nullptr, 0);  // a flush mid-stream decodes nothing new
        const std::size_t n = std::min<std::size_t>(step.chunk, stream.size() - at);
        chunked.feed(stream.data() + at, n);
        at += n;
    }
    chunked.drain();

    check(whole.pcm() == chunked.pcm(), "chunked decoding gave different PCM");
    const DecodeStatistics& a = whole.stats();
    const DecodeStatistics& b = chunked.stats();
    check(a.framesDecoded == b.framesDecoded && a.framesBroken == b.framesBroken &&
              a.frameBytes == b.frameBytes && a.skippedBytes == b.skippedBytes,
          "chunked decoding gave different statistics");
}

void chaos(FuzzedDataProvider& in)
{
    Harness h;
    h.setOutput(pickCapacity(in, true));
    h.setStatistics(in.ConsumeBool());
    while (in.remaining_bytes() > 0) {
        const int op = in.ConsumeIntegralInRange<int>(0, 15);
        if (op < 10) {
            const std::vector<uint8_t> chunk = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<uint16_t>(1, 2500));
            h.feed(chunk.data(), chunk.size());
        } else if (op == 10) {
            h.decode(nullptr, 0);
        } else if (op == 11) {
            h.reset();
        } else if (op == 12 || op == 13) {
            h.setOutput(pickCapacity(in, true));
        } else if (op == 14) {
            h.setStatistics(in.ConsumeBool());
        } else {
            h.drain();
        }
    }
    h.drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    FuzzedDataProvider in(data + 1, size - 1);
    if (data[0] & 1)
        chaos(in);
    else
        differential(in);
    return 0;
}
