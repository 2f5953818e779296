// Fuzz target: the engine driven through its slots as a caller would, with the
// input split into a script of operations and the stream bytes.
//
// The first byte picks one of three runs:
//  - differential: the stream is decoded once in a single call into a large
//    buffer, and once in fuzzer-chosen chunks with small, odd buffer capacities
//    (re-presenting what each call did not take). The PCM bytes and the
//    statistics must be identical: chunking and buffer size never change what is
//    decoded. The chunks are shorter than any frame or longer than any frame and
//    the header behind it: a call that holds exactly one frame is taken as one
//    (as from a caller that found the frame itself), and a flush decodes a frame
//    that waits for the header behind it, so neither may fall mid-stream here.
//  - damage: one frame, inside a run of frames decoded good, gets side
//    information that is rejected. The frames from two after it on (three for
//    LSF) must decode exactly as in the unchanged stream, and those before it too.
//  - chaos: decode calls, flushes, MPADEC_CMD_RESET with header scans, new
//    buffers and statistics switched on and off, in any order, with the basic
//    contract checked after every call.
// Each buffer handed to the engine is a heap block of exactly its capacity, so
// AddressSanitizer sees any write past it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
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
    // Frames are 24 to 1441 bytes.
    const uint32_t capacity = pickCapacity(in, false);
    std::vector<uint16_t> steps(in.ConsumeIntegralInRange<std::size_t>(1, 32));
    for (uint16_t& step : steps)
        step = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(1, 20) : in.ConsumeIntegralInRange<uint16_t>(1445, 3000);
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
        const std::size_t n = std::min<std::size_t>(steps[i % steps.size()], stream.size() - at);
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

// The good frames of a stream, fed one byte a call into a buffer that one frame
// fills, so that each call decodes at most one good frame: where it ends (every
// byte before it was taken by a frame or skipped) and its PCM.
struct GoodFrame {
    uint64_t end;
    std::vector<uint8_t> pcm;
    bool operator==(const GoodFrame&) const = default;
};

std::vector<GoodFrame> goodFrames(const std::vector<uint8_t>& stream)
{
    Harness h;
    h.setOutput(1152);  // the PCM of the smallest frame
    h.setStatistics(true);
    std::vector<GoodFrame> frames;
    std::size_t delivered = 0, left = 0;
    uint32_t seen = 0;
    // A call first finishes the last frame's PCM, then starts the new frame's.
    auto collect = [&] {
        const auto out = h.pcm().begin() + static_cast<std::ptrdiff_t>(delivered);
        const std::size_t produced = h.pcm().size() - delivered, older = std::min(produced, left);
        if (older > 0) frames.back().pcm.insert(frames.back().pcm.end(), out, out + static_cast<std::ptrdiff_t>(older));
        left -= older;
        if (h.stats().framesDecoded != seen) {
            seen = h.stats().framesDecoded;
            frames.push_back({uint64_t{h.stats().frameBytes} + h.stats().skippedBytes, {}});
            left = 2u * h.stats().lastSamplesPerChannel * h.stats().lastChannels;
            const std::size_t newer = std::min(produced - older, left);
            frames.back().pcm.insert(frames.back().pcm.end(), out + static_cast<std::ptrdiff_t>(older),
                                     out + static_cast<std::ptrdiff_t>(older + newer));
            left -= newer;
        }
        delivered = h.pcm().size();
    };
    for (std::size_t i = 0; i < stream.size(); ++i) {
        h.feed(&stream[i], 1);
        collect();
    }
    for (int guard = 0;; ++guard) {
        check(guard < 5000, "flush never drains");
        const int32_t left = h.decode(nullptr, 0);
        collect();
        if (left <= 0) break;
    }
    return frames;
}

// Length of the frame whose header is at b, or 0 when there is no acceptable header.
std::size_t frameLength(const std::vector<uint8_t>& s, uint64_t at)
{
    static const int kKbps[2][16] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
                                     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};
    static const int kHz[2][4] = {{22050, 24000, 16000, 0}, {44100, 48000, 32000, 0}};
    if (at + 4 > s.size()) return 0;
    const uint8_t* b = &s[at];
    if (b[0] != 0xFF || (b[1] & 0xF6) != 0xF2 || (b[3] & 3) == 2) return 0;
    const int mpeg1 = (b[1] >> 3) & 1;
    const int kbps = kKbps[mpeg1][b[2] >> 4], hz = kHz[mpeg1][(b[2] >> 2) & 3];
    if (kbps == 0 || hz == 0) return 0;
    return static_cast<std::size_t>((mpeg1 ? 144 : 72) * kbps * 1000 / hz + ((b[2] >> 1) & 1));
}

// Whether the headers at a and b have one version and sampling frequency.
bool sameFormat(const std::vector<uint8_t>& s, uint64_t a, uint64_t b)
{
    return frameLength(s, a) != 0 && frameLength(s, b) != 0 && ((s[a + 1] ^ s[b + 1]) & 0x08) == 0 &&
           ((s[a + 2] ^ s[b + 2]) & 0x0C) == 0;
}

// Frame k-1 good; frames k .. settle good, back to back, of one version and
// sampling frequency, and followed by one more header of it or by the end.
// After the rejected frame the decoder is out of step: each frame takes the
// header behind it to confirm it, as any frame does after damage.
std::size_t settleOf(const std::vector<uint8_t>& stream, const std::vector<GoodFrame>& original, std::size_t k)
{
    if (k + 1 >= original.size()) return 0;
    // An MPEG-1 frame's second granule rebuilds the overlap and then the
    // synthesis memory, so from k+2 on all agree; one LSF granule leaves the
    // synthesis memory to k+2 still.
    const std::size_t settle = k + ((stream[original[k].end + 1] >> 3) & 1 ? 2 : 3);
    if (settle >= original.size()) return 0;
    const uint64_t first = original[k - 1].end;
    for (std::size_t j = k; j <= settle; ++j) {
        const uint64_t at = original[j - 1].end;
        if (frameLength(stream, at) != original[j].end - at || !sameFormat(stream, first, at)) return 0;
    }
    const uint64_t after = original[settle].end;
    return after == stream.size() || sameFormat(stream, first, after) ? settle : 0;
}

void damage(FuzzedDataProvider& in)
{
    const std::size_t pick = in.ConsumeIntegral<uint16_t>();
    const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();
    const std::vector<GoodFrame> original = goodFrames(stream);
    std::vector<std::size_t> runs;
    for (std::size_t k = 1; k < original.size(); ++k) {
        if (settleOf(stream, original, k) != 0) runs.push_back(k);
    }
    if (runs.empty()) return;
    const std::size_t k = runs[pick % runs.size()];

    // big_values of granule 0, channel 0 set to 511: past main_data_begin,
    // private_bits, scfsi and part2_3_length.
    std::vector<uint8_t> damaged = stream;
    const uint64_t start = original[k - 1].end;
    const uint8_t* h = &stream[start];
    const bool mpeg1 = (h[1] >> 3) & 1, crc = (h[1] & 1) == 0, mono = (h[3] >> 6) == 3;
    const uint64_t bit = 8 * (start + 4 + (crc ? 2 : 0)) +
                         (mpeg1 ? (mono ? 30 : 32) : (mono ? 21 : 22));
    for (uint64_t b = bit; b < bit + 9; ++b) damaged[b / 8] |= static_cast<uint8_t>(0x80u >> (b % 8));
    const std::vector<GoodFrame> after = goodFrames(damaged);

    // Frame k is gone; k+1 differs (its overlap is that of k-1); from settle on all agree.
    const std::size_t settle = settleOf(stream, original, k);
    const auto from = [](const std::vector<GoodFrame>& f, uint64_t end) {
        std::size_t i = 0;
        while (i < f.size() && f[i].end < end) ++i;
        return i;
    };
    const std::size_t a = from(original, original[settle].end), b = from(after, original[settle].end);
    check(original.size() - a == after.size() - b && std::equal(original.begin() + static_cast<std::ptrdiff_t>(a),
                                                                original.end(), after.begin() + static_cast<std::ptrdiff_t>(b)),
          "frames settled after a rejected one differ from the unchanged stream");
    check(b >= k && std::equal(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(k), after.begin()),
          "frames before a rejected one differ from the unchanged stream");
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
    else if (data[0] & 2)
        damage(in);
    else
        differential(in);
    return 0;
}
