/*
 * Pulls decoded buffers from the connected port, checks each against the accepted format and hands
 * on the sample frames the window keeps. The port has to be connected before pull() can succeed,
 * and an offer has to be accepted before sizes and times mean anything, because rate and channel
 * count start at zero. From there pull() passes a buffer to deliver(), which compares its
 * timestamp with the run's byte count, fills gaps with silence and calls place(). Two clocks run
 * side by side: the run's milliseconds find lost frames, while the sample position decides what is
 * kept.
 */
#include "host/pcm_sink.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace zelk::host {

PcmSink::PcmSink(BufferLedger& ledger, const KRT::SampleFormat& sample, PcmConsumer consumer)
    : ledger_(ledger), consumer_(std::move(consumer)) {
    format_.sample = sample;
}

// The call is recorded as a breach and nothing is destroyed, so the sink stays usable.
void PcmSink::destroySelf(unsigned) { ledger_.violation("sink: slot 0 called by the plug-in"); }

bool PcmSink::notify(uint32_t, uintptr_t) { return true; }

bool PcmSink::control(uint32_t code, KRT::PropertyValue* value) {
    if (code == KRT::CONTROL_CONNECT && value && value->tag == KRT::TagObject) {
        peer_ = static_cast<KRT::PortInterface*>(value->pointer());
    }
    return true;
}

bool PcmSink::request(uint32_t code, KRT::PropertyValue* value) {
    if (code != KRT::REQUEST_PEER_HINT || !value) return false;
    ++hintRequests_;
    value->setInt32(kPeerHint);
    return true;
}

bool PcmSink::offer(uint32_t code, KRT::PropertyValue* value) {
    if (code != KRT::OFFER_AUDIO_PROPERTIES || !value || value->tag != KRT::TagObject || !value->pointer()) {
        return false;
    }
    ++offers_;
    // The offer is counted and copied before any decision, so offers() and lastOffer() cover
    // refused offers too; malformed ones have already returned.
    const auto* properties = static_cast<const KRT::AudioProperties*>(value->pointer());
    lastOffer_.sampleRate = properties->sampleRate;
    lastOffer_.channels = properties->channels;
    lastOffer_.bitsPerSample = properties->bitsPerSample;
    lastOffer_.reserved = properties->reserved;
    if (refusals_ > 0) {
        --refusals_;
        return false;
    }
    // The 16-bit test is on the description alone. The sample format set in the constructor is
    // left as it is, and frame sizes come from that.
    const bool acceptable = properties->bitsPerSample == 16 &&
                            (properties->channels == 1 || properties->channels == 2) &&
                            properties->sampleRate >= 8000 && properties->sampleRate <= 48000;
    if (!acceptable) return false;
    // After a flush the plug-in detects the format afresh and may offer
    // another (a seek into frames of another format): only without one is a
    // second format a breach.
    if (accepted_ && !restartExpected_ &&
        (format_.sampleRate != properties->sampleRate || format_.channels != properties->channels)) {
        // The breach is only noted: the new format still replaces the old one and the offer is
        // accepted.
        ledger_.violation("sink: a second, different format was offered after one was accepted");
    }
    accepted_ = true;
    format_.sampleRate = properties->sampleRate;
    format_.channels = properties->channels;
    return true;
}

// Only the position and the spans change; the kept and silence totals run on across seeks. An
// empty list keeps nothing, and windowPassed() is then true at once.
void PcmSink::setWindow(uint64_t position, std::vector<demux::Span> keep) {
    position_ = position;
    keep_ = std::move(keep);
}

bool PcmSink::pull() {
    if (!peer_ || stopped_) return false;
    KRT::PropertyValue value;
    if (!peer_->request(KRT::REQUEST_BUFFER, &value)) return false;
    auto* buffer = static_cast<KRT::MediaBuffer*>(value.pointer());
    if (!buffer) {
        ledger_.violation("sink: REQUEST_BUFFER answered true without a buffer");
        return false;
    }
    deliver(buffer);
    return true;
}

// deliver() makes the same tests without text and calls this only when one fails, so the two sets
// of conditions must stay in step.
void PcmSink::reportShape(const HostBuffer& own) {
    const std::string name = "output buffer #" + std::to_string(own.id());
    const uint32_t size = own.size;
    const uint32_t frameBytes = format_.frameBytes();
    const uint32_t rate = format_.bytesPerSecond();
    if (!accepted_) ledger_.violation(name + ": delivered before a format was accepted");
    if (size > own.capacity()) {
        ledger_.violation(name + ": size " + std::to_string(size) + " exceeds its capacity " +
                          std::to_string(own.capacity()));
    } else if (frameBytes == 0 || size % frameBytes != 0) {
        ledger_.violation(name + ": size " + std::to_string(size) + " is not a whole number of sample frames");
    }
    if (rate != 0) {
        // Widened to 64 bits because size x 1000 can overflow 32. For 4608 bytes at 176400 bytes
        // per second the result is 26 ms, truncated from 26.12.
        const uint32_t duration = static_cast<uint32_t>(uint64_t{size} * 1000 / rate);
        if (own.duration != duration) {
            ledger_.violation(name + ": duration " + std::to_string(own.duration) + " ms, expected " +
                              std::to_string(duration) + " ms for " + std::to_string(size) + " bytes");
        }
    }
}

void PcmSink::deliver(KRT::MediaBuffer* buffer) {
    HostBuffer* own = ledger_.find(buffer);
    // A rejected buffer is neither released nor counted, and the position does not move, although
    // pull() still returns true.
    if (!own || own->origin() != BufferOrigin::Allocator || !own->alive()) {
        ledger_.breach([] { return std::string("sink: the plug-in delivered a buffer that is not a live allocator buffer"); });
        return;
    }
    const uint32_t size = own->size;
    const uint32_t frameBytes = format_.frameBytes();
    const uint32_t rate = format_.bytesPerSecond();
    const bool wholeFrames = size <= own->capacity() && frameBytes != 0 && size % frameBytes == 0;
    const bool timed = rate == 0 || own->duration == static_cast<uint32_t>(uint64_t{size} * 1000 / rate);
    if (!accepted_ || !wholeFrames || !timed) reportShape(*own);
    if (rate != 0) {
        // A new run starts where it was announced (the first frame fed), so
        // that frames lost before its first buffer count too, else at the
        // buffer's own time.
        if (restartExpected_) {
            restartExpected_ = false;
            runBase_ = announced_ && own->timestamp >= runStart_ ? runStart_ : own->timestamp;
            runBytes_ = 0;
            announced_ = false;
        }
        // Computed from the run's total bytes so that truncation does not add up: ten buffers of
        // 4608 bytes at 176400 bytes per second give 261 ms, where ten durations of 26 ms would
        // give 260.
        uint32_t expected = runBase_ + static_cast<uint32_t>(runBytes_ * 1000 / rate);
        // Lost frames: whole buffers of silence, as many as the gap holds. A
        // jump of more than a minute is no loss but a new run.
        if (own->timestamp > expected + 1 && own->timestamp - expected <= 60000 && size > 0 && frameBytes != 0 &&
            size % frameBytes == 0 && size <= own->capacity()) {
            // With 4608-byte buffers of 1152 frames at 176400 bytes per second, a 52 ms gap is
            // 1.99 buffers, rounded to 2, so 2304 frames. A 10 ms gap rounds to 0 and is left to
            // the restart check below.
            const double buffers = (own->timestamp - expected) * (rate / 1000.0) / size;
            const uint64_t lost = static_cast<uint64_t>(std::llround(buffers)) * (size / frameBytes);
            if (lost > 0) {
                place(nullptr, lost, frameBytes);
                silence_ += lost;
                runBytes_ += lost * frameBytes;
                expected = runBase_ + static_cast<uint32_t>(runBytes_ * 1000 / rate);
            }
        }
        // Timestamps are whole milliseconds of a run that may have begun
        // between two: one more is still on its line.
        if (own->timestamp != expected && own->timestamp != expected + 1) {
            ++unexpectedRestarts_;
            runBase_ = own->timestamp;
            runBytes_ = 0;
        }
        runBytes_ += size;
    }
    if (recording_) outputs_.push_back({size, own->timestamp, own->duration});
    ++outputCount_;
    bytes_ += size;

    const uint64_t frames = frameBytes == 0 ? 0 : size / frameBytes;
    if (size <= own->capacity() && frames > 0) {
        // The host's own buffer, live: read directly, not through the
        // plug-in's lock and unlock.
        if (const uint8_t* bytes = own->bytes()) place(bytes, frames, frameBytes);
        else position_ += frames;
    } else {
        // An oversized buffer is not read, but its claimed frames still advance the position.
        position_ += frames;
    }
    // Released last, since place() reads straight from the buffer's memory.
    own->release();
}

void PcmSink::padTo(uint64_t position) {
    const uint32_t frameBytes = format_.frameBytes();
    if (!accepted_ || frameBytes == 0 || position <= position_) return;
    const uint64_t lost = position - position_;
    place(nullptr, lost, frameBytes);
    silence_ += lost;
}

void PcmSink::place(const uint8_t* bytes, uint64_t frames, uint32_t frameBytes) {
    const uint64_t begin = position_;
    // Advanced before any span is looked at, so the position stays right even when the consumer
    // stops partway.
    position_ += frames;
    for (const demux::Span& span : keep_) {
        // Spans are half-open. With 1152 frames placed at 1000 and a span from 1105, the first 105
        // frames are skipped and 1047 are passed on.
        const uint64_t first = std::max(begin, span.from);
        const uint64_t last = std::min(position_, span.to);
        if (first >= last) continue;
        if (stopped_) return;
        kept_ += last - first;
        const uint32_t n = static_cast<uint32_t>((last - first) * frameBytes);
        const uint8_t* piece = bytes ? bytes + (first - begin) * frameBytes : nullptr;
        if (!piece) {
            // The block of zeros only grows and is reused for later gaps.
            if (zeros_.size() < n) zeros_.assign(n, 0);
            piece = zeros_.data();
        }
        if (consumer_ && !consumer_(piece, n, format_)) stopped_ = true;
    }
}

}  // namespace zelk::host
