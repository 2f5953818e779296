// The downstream end of a graph: the port the plug-in's Output port feeds.
//
// It answers REQUEST_PEER_HINT, accepts OFFER_AUDIO_PROPERTIES for 16-bit
// PCM descriptions (one or two channels, 8 to 48 kHz; another format only
// after a flush, as the plug-in offers one then), and pulls decoded
// buffers from the plug-in with pull(). Every buffer is checked against the
// accepted format before its bytes go to the consumer: whole sample frames,
// duration = size x 1000 / byte rate (truncated), timestamp = the run's base
// + bytes delivered since it x 1000 / byte rate. A timestamp off that line
// starts a new run; after a flush that is expected, otherwise it is counted
// in unexpectedRestarts(). Breaches go to the ledger. Streaming thread.
//
// An output window trims what reaches the consumer (gapless playback, seeks):
// every buffer is placed at the sink's sample position, which advances by the
// buffer's sample frames, and only the parts inside the window's spans are
// passed on. A buffer stamped later than the run's bytes reach means frames
// were lost on the way (abandoned by the decoder, or of another format): the
// sink puts silence of their length in their place, in whole buffers of the
// size that follows, so the output keeps the stream's length and timing.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "framework/interfaces.h"
#include "framework/sample_format.h"
#include "host/buffers.h"
#include "host/demux/stream_summary.h"

namespace zelk::host {

struct PcmFormat {
    int32_t sampleRate = 0;
    int32_t channels = 0;
    KRT::SampleFormat sample = KRT::kSamplePcm16;  // what the host asked the plug-in for
    uint32_t frameBytes() const { return static_cast<uint32_t>(channels) * sample.bytes; }
    uint32_t bytesPerSecond() const { return static_cast<uint32_t>(sampleRate) * frameBytes(); }
};

// What each output buffer said about itself.
struct OutputRecord {
    uint32_t size;
    uint32_t timestamp;
    uint32_t duration;
};

// Receives the bytes of one output buffer (interleaved samples in host order);
// false stops the graph.
using PcmConsumer = std::function<bool(const uint8_t* bytes, uint32_t size, const PcmFormat& format)>;

class PcmSink final : public KRT::PortInterface {
public:
    // sample: the format the host asked the plug-in for.
    PcmSink(BufferLedger& ledger, const KRT::SampleFormat& sample, PcmConsumer consumer);
    PcmSink(const PcmSink&) = delete;
    PcmSink& operator=(const PcmSink&) = delete;
    ~PcmSink() = default;

    void destroySelf(unsigned flags) override;
    bool notify(uint32_t code, uintptr_t reserved) override;
    // CONTROL_CONNECT keeps the peer (the plug-in's Output port) to pull from.
    bool control(uint32_t code, KRT::PropertyValue* value) override;
    // REQUEST_PEER_HINT: true with the hint word.
    bool request(uint32_t code, KRT::PropertyValue* value) override;
    // OFFER_AUDIO_PROPERTIES: true when the description is acceptable.
    bool offer(uint32_t code, KRT::PropertyValue* value) override;

    // Asks the peer for one buffer; true when one arrived and was delivered.
    bool pull();
    // The next buffer may start a new timestamp run (after CONTROL_FLUSH).
    void expectRestart() { restartExpected_ = true; }
    // The next run's first frame plays at `ms`: frames lost before the run's
    // first buffer become silence too.
    void expectRunAt(uint32_t ms) {
        announced_ = true;
        runStart_ = ms;
    }
    // The next buffer's first sample frame is `position` (per channel); only
    // frames inside `keep` (in increasing order) go to the consumer. Default:
    // keep all.
    void setWindow(uint64_t position, std::vector<demux::Span> keep);
    uint64_t position() const { return position_; }
    bool windowPassed() const { return keep_.empty() || position_ >= keep_.back().to; }
    uint64_t framesKept() const { return kept_; }
    // The run ended: frames lost at its end, up to `position`, become
    // silence (nothing without an accepted format).
    void padTo(uint64_t position);
    // Sample frames of silence put in place of lost frames.
    uint64_t silenceFrames() const { return silence_; }
    // Fault injection: refuse the next n offers.
    void refuseOffers(uint32_t n) { refusals_ = n; }

    bool formatAccepted() const { return accepted_; }
    const PcmFormat& format() const { return format_; }
    const KRT::AudioProperties& lastOffer() const { return lastOffer_; }
    uint32_t offers() const { return offers_; }
    uint32_t hintRequests() const { return hintRequests_; }
    bool consumerStopped() const { return stopped_; }
    uint64_t bytesReceived() const { return bytes_; }
    uint64_t unexpectedRestarts() const { return unexpectedRestarts_; }
    const std::vector<OutputRecord>& outputs() const { return outputs_; }
    // Output buffers delivered, recorded or not.
    uint64_t outputCount() const { return outputCount_; }
    // Whether deliveries are recorded in outputs() (the default); call before the first.
    void recordOutputs(bool record) { recording_ = record; }
    // Room for n records made at once: a vector grown by doubling touches
    // twice the pages, fresh ones each time, and copies what it holds.
    void expectOutputs(std::size_t n) {
        if (recording_) outputs_.reserve(n);
    }
    // The records, handed over at the end of a run.
    std::vector<OutputRecord> takeOutputs() { return std::move(outputs_); }

    static constexpr int32_t kPeerHint = 1;

private:
    void deliver(KRT::MediaBuffer* buffer);
    // The breaches of a buffer's size, duration or timing (one per breach).
    ZELK_BREACH_PATH void reportShape(const HostBuffer& own);
    // Places `frames` sample frames at the sink's position and hands the
    // parts inside the window to the consumer; bytes null means silence.
    void place(const uint8_t* bytes, uint64_t frames, uint32_t frameBytes);

    BufferLedger& ledger_;
    PcmConsumer consumer_;
    KRT::PortInterface* peer_ = nullptr;
    bool accepted_ = false;
    PcmFormat format_;
    KRT::AudioProperties lastOffer_;
    uint32_t offers_ = 0;
    uint32_t refusals_ = 0;
    uint32_t hintRequests_ = 0;
    bool stopped_ = false;
    bool restartExpected_ = true;
    bool announced_ = false;
    uint32_t runStart_ = 0;
    uint32_t runBase_ = 0;
    uint64_t runBytes_ = 0;
    uint64_t bytes_ = 0;
    uint64_t unexpectedRestarts_ = 0;
    std::vector<OutputRecord> outputs_;
    bool recording_ = true;
    uint64_t outputCount_ = 0;
    uint64_t position_ = 0;
    std::vector<demux::Span> keep_{{0, UINT64_MAX}};
    uint64_t kept_ = 0;
    uint64_t silence_ = 0;
    std::vector<uint8_t> zeros_;
};

}  // namespace zelk::host
