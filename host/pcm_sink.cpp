#include "host/pcm_sink.h"

#include <algorithm>
#include <string>

namespace zelk::host {

PcmSink::PcmSink(BufferLedger& ledger, int32_t sampleBytes, PcmConsumer consumer)
    : ledger_(ledger), consumer_(std::move(consumer)) {
    format_.sampleBytes = sampleBytes;
}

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
    const auto* properties = static_cast<const KRT::AudioProperties*>(value->pointer());
    lastOffer_.sampleRate = properties->sampleRate;
    lastOffer_.channels = properties->channels;
    lastOffer_.bitsPerSample = properties->bitsPerSample;
    lastOffer_.reserved = properties->reserved;
    if (refusals_ > 0) {
        --refusals_;
        return false;
    }
    const bool acceptable = properties->bitsPerSample == 16 &&
                            (properties->channels == 1 || properties->channels == 2) &&
                            properties->sampleRate >= 8000 && properties->sampleRate <= 48000;
    if (!acceptable) return false;
    if (accepted_ && (format_.sampleRate != properties->sampleRate || format_.channels != properties->channels)) {
        ledger_.violation("sink: a second, different format was offered after one was accepted");
    }
    accepted_ = true;
    format_.sampleRate = properties->sampleRate;
    format_.channels = properties->channels;
    return true;
}

void PcmSink::setWindow(uint64_t position, uint64_t keepFrom, uint64_t keepTo) {
    position_ = position;
    keepFrom_ = keepFrom;
    keepTo_ = keepTo;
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

void PcmSink::deliver(KRT::MediaBuffer* buffer) {
    HostBuffer* own = ledger_.find(buffer);
    if (!own || own->origin() != BufferOrigin::Allocator || !own->alive()) {
        ledger_.violation("sink: the plug-in delivered a buffer that is not a live allocator buffer");
        return;
    }
    // Only a breach needs the name.
    const auto name = [own] { return "output buffer #" + std::to_string(own->id()); };
    if (!accepted_) ledger_.violation(name() + ": delivered before a format was accepted");

    const uint32_t size = own->size;
    const uint32_t frameBytes = static_cast<uint32_t>(format_.channels * format_.sampleBytes);
    const uint32_t rate = format_.bytesPerSecond();
    if (size > own->capacity()) {
        ledger_.violation(name() + ": size " + std::to_string(size) + " exceeds its capacity " +
                          std::to_string(own->capacity()));
    } else if (frameBytes == 0 || size % frameBytes != 0) {
        ledger_.violation(name() + ": size " + std::to_string(size) + " is not a whole number of sample frames");
    }
    if (rate != 0) {
        const uint32_t duration = static_cast<uint32_t>(uint64_t{size} * 1000 / rate);
        if (own->duration != duration) {
            ledger_.violation(name() + ": duration " + std::to_string(own->duration) + " ms, expected " +
                              std::to_string(duration) + " ms for " + std::to_string(size) + " bytes");
        }
        uint32_t expected = runBase_ + static_cast<uint32_t>(runBytes_ * 1000 / rate);
        // Frames the plug-in lost on the way still take their time: the run
        // goes on behind a gap of whole frames of this size. A run whose first
        // frames were lost started between two milliseconds: one more is its.
        for (uint32_t lost = 0; !restartExpected_ && size != 0 && lost <= 64; ++lost) {
            const uint64_t bytes = runBytes_ + uint64_t{lost} * size;
            const uint32_t at = runBase_ + static_cast<uint32_t>(bytes * 1000 / rate);
            if (own->timestamp == at || own->timestamp == at + 1) {
                runBytes_ = bytes;
                expected = own->timestamp;
                break;
            }
        }
        if (restartExpected_ || own->timestamp != expected) {
            if (!restartExpected_) ++unexpectedRestarts_;
            restartExpected_ = false;
            runBase_ = own->timestamp;
            runBytes_ = 0;
        }
        runBytes_ += size;
    }
    outputs_.push_back({size, own->timestamp, own->duration});
    bytes_ += size;

    const uint64_t frames = frameBytes == 0 ? 0 : size / frameBytes;
    const uint64_t first = std::max(position_, keepFrom_);
    const uint64_t last = std::min(position_ + frames, keepTo_);
    position_ += frames;
    if (size <= own->capacity() && !stopped_ && first < last) {
        kept_ += last - first;
        const uint8_t* bytes = own->lock();
        const uint64_t skip = (first - (position_ - frames)) * frameBytes;
        if (bytes && consumer_ &&
            !consumer_(bytes + skip, static_cast<uint32_t>((last - first) * frameBytes), format_)) {
            stopped_ = true;
        }
        own->unlock();
    }
    own->release();
}

}  // namespace zelk::host
