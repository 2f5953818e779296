// Fuzz target: the whole plug-in, linked in, driven the way a host drives it.
// The front of the input is the compressed stream; the back is the script
// (FuzzedDataProvider takes integers from the end): output format value, the
// input clock's start (near 2^32 to wrap), then operations in any order: queue
// an input buffer of any size (empty ones too) whose timestamp follows on,
// jumps, repeats or wraps; REQUEST_BUFFER on the Output port; NOTIFY_PREPARE
// and CONTROL_FLUSH on either port; failing the host allocator, refusing the
// downstream offer, or an upstream with nothing to give. Then the output is
// drained and the component torn down as a host would.
//
// The host's ledger (host/buffers.h) owns every buffer, so a buffer released
// twice or never, left locked, or an input buffer whose fields the plug-in
// changed is caught. Every output buffer must come from the allocator with one
// reference, hold one whole frame of the negotiated sample width, and carry
// duration = size x 1000 / bytes per second and a timestamp that either
// follows on from the previous outputs (no earlier than the end of the last
// one: a lost frame leaves a gap, never an overlap) or restarts within the
// span of a queued input buffer. A format may be offered again only after a
// flush, and only a different one. Any breach aborts with a message.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "framework/sample_format.h"
#include "framework/string.h"
#include "host/buffers.h"
#include "host/plugin_calls.h"

extern "C" int32_t _getPlugin(KRT::PluginHost* host, KRT::Plugin** out);

namespace {

using zelk::host::BufferLedger;
using zelk::host::BufferOrigin;
using zelk::host::HostAllocator;
using zelk::host::HostBuffer;
using zelk::host::objectValue;
using zelk::host::query;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "plug-in contract broken: %s\n", what.c_str());
    std::abort();
}

// The most frames a restart's first output may stand behind: lost frames in a
// row after a discontinuity, which the checks below still place exactly.
constexpr uint32_t kMaxLostAtRestart = 64;
// Of those, the most frames of another format (whose time passes too, at
// their own rate), of any one kind the input holds.
constexpr uint32_t kMaxOtherAtRestart = 8;
constexpr std::size_t kMaxFrameKinds = 4;

// Samples per channel and rate of a Layer III header at b, or {0, 0}.
std::pair<uint32_t, uint32_t> layer3Kind(const uint8_t* b)
{
    static const uint32_t kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const uint32_t version = (b[1] >> 3) & 3, rate = (b[2] >> 2) & 3, bitrate = b[2] >> 4;
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0 || ((b[1] >> 1) & 3) != 1 || version == 1 || rate == 3 ||
        bitrate == 0 || bitrate == 15)
        return {0, 0};
    return {version == 3 ? 1152u : 576u, kRates[version][rate]};
}

void check(bool ok, const char* what)
{
    if (!ok) fail(what);
}

class Host final : public KRT::PluginHost {
public:
    void destroySelf(unsigned) override { fail("PluginHost slot 0 called"); }
    void pluginDestroying(KRT::Plugin* plugin) override
    {
        check(plugin == component && destroying == 0 && destroyed == 0, "unexpected pluginDestroying");
        ++destroying;
    }
    void pluginDestroyed(void* address) override
    {
        check(address == static_cast<void*>(component) && destroying == 1 && destroyed == 0,
              "pluginDestroyed out of order");
        ++destroyed;
    }
    KRT::Plugin* component = nullptr;
    int destroying = 0;
    int destroyed = 0;
};

// The upstream neighbour: hands out the queued buffers one per request.
class Upstream final : public KRT::PortInterface {
public:
    void destroySelf(unsigned) override { fail("upstream slot 0 called"); }
    bool notify(uint32_t, uintptr_t) override { return true; }
    bool control(uint32_t, KRT::PropertyValue*) override { return true; }
    bool request(uint32_t code, KRT::PropertyValue* value) override
    {
        check(code == KRT::REQUEST_BUFFER, "upstream asked for something other than a buffer");
        if (refusals > 0) {
            // Alternately "no" and "yes, but nothing".
            value->setPointer(nullptr);
            return (refusals--) % 2 == 0;
        }
        if (queued.empty()) return false;
        value->setPointer(static_cast<KRT::MediaBuffer*>(queued.front()));
        queued.pop_front();
        return true;
    }
    bool offer(uint32_t, KRT::PropertyValue*) override { return false; }

    std::deque<HostBuffer*> queued;
    uint32_t refusals = 0;
};

// The downstream neighbour: takes or refuses the format offer.
class Downstream final : public KRT::PortInterface {
public:
    void destroySelf(unsigned) override { fail("downstream slot 0 called"); }
    bool notify(uint32_t, uintptr_t) override { return true; }
    bool control(uint32_t, KRT::PropertyValue*) override { return true; }
    bool request(uint32_t code, KRT::PropertyValue* value) override
    {
        if (code != KRT::REQUEST_PEER_HINT) return false;
        value->setInt32(7);
        return true;
    }
    bool offer(uint32_t code, KRT::PropertyValue* value) override
    {
        check(code == KRT::OFFER_AUDIO_PROPERTIES && value->tag == KRT::TagObject && value->pointer() != nullptr,
              "malformed offer");
        const auto* p = static_cast<const KRT::AudioProperties*>(value->pointer());
        check(!accepted || (flushed && (static_cast<uint32_t>(p->sampleRate) != sampleRate ||
                                        static_cast<uint32_t>(p->channels) != channels)),
              "a format offered again without a flush, or the same one");
        check(p->bitsPerSample == 16 && (p->channels == 1 || p->channels == 2) && p->sampleRate > 0,
              "offered properties");
        if (refusals > 0) {
            --refusals;
            accepted = false;
            return false;
        }
        accepted = true;
        flushed = false;
        ++formats;
        sampleRate = static_cast<uint32_t>(p->sampleRate);
        channels = static_cast<uint32_t>(p->channels);
        return true;
    }

    uint32_t refusals = 0;
    bool accepted = false;
    bool flushed = false; // since the format was accepted
    uint64_t formats = 0; // accepted so far
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
};

class Run {
public:
    explicit Run(FuzzedDataProvider& in) : in_(in) {}
    void go();

private:
    void pushInput();
    void request();
    void checkOutput(HostBuffer* buffer);

    FuzzedDataProvider& in_;
    BufferLedger ledger_;
    HostAllocator allocator_{ledger_};
    Host host_;
    Upstream upstream_;
    Downstream downstream_;
    KRT::PortInterface* input_ = nullptr;
    KRT::PortInterface* output_ = nullptr;
    uint32_t sampleBytes_ = 2;  // of the format the output is delivered in
    uint32_t clock_ = 0;        // the next input buffer's timestamp
    uint32_t kbps_ = 128;       // what the input clock assumes
    uint64_t allocatorFailures_ = 0;
    // Each input buffer's timestamp and duration.
    std::vector<std::pair<uint32_t, uint32_t>> inputSpans_;
    // The kinds of Layer III frame headers in the input: samples per channel and rate.
    std::vector<std::pair<uint32_t, uint32_t>> frameKinds_;
    // Where output timestamps may stand: (baseTimestamp, the least byte count
    // since then that the outputs so far allow).
    std::vector<std::pair<uint32_t, uint64_t>> clocks_;
    uint64_t clockFormat_ = 0; // the accepted format the clocks count in
    uint64_t outputs_ = 0;
};

void Run::pushInput()
{
    const uint32_t wanted = in_.ConsumeIntegralInRange<uint32_t>(0, 3000);
    const std::vector<uint8_t> bytes = in_.ConsumeBytes<uint8_t>(wanted);
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    HostBuffer* buffer = ledger_.create(size, BufferOrigin::Source);
    if (size != 0) std::memcpy(buffer->bytes(), bytes.data(), size);
    switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
    case 6: clock_ += in_.ConsumeIntegralInRange<uint32_t>(2, 400); break;     // a gap
    case 7: clock_ = in_.ConsumeIntegral<uint32_t>(); break;                   // a jump anywhere
    case 8: clock_ -= in_.ConsumeIntegralInRange<uint32_t>(0, 60); break;     // back in time
    case 9: clock_ = 0xFFFFFFFFu - in_.ConsumeIntegralInRange<uint32_t>(0, 100); break; // about to wrap
    default: break;  // contiguous
    }
    buffer->size = size;
    buffer->timestamp = clock_;
    buffer->duration = static_cast<uint32_t>(uint64_t{size} * 8 / kbps_);
    buffer->sealFields();
    inputSpans_.emplace_back(clock_, buffer->duration);
    for (uint32_t i = 0; i + 4 <= size && frameKinds_.size() < kMaxFrameKinds; ++i) {
        const auto kind = layer3Kind(bytes.data() + i);
        if (kind.first != 0 && std::find(frameKinds_.begin(), frameKinds_.end(), kind) == frameKinds_.end())
            frameKinds_.push_back(kind);
    }
    clock_ += buffer->duration;
    upstream_.queued.push_back(buffer);
}

void Run::checkOutput(HostBuffer* buffer)
{
    check(downstream_.accepted, "an output buffer before the format was accepted");
    check(buffer->origin() == BufferOrigin::Allocator, "an output buffer not made by the allocator");
    check(buffer->alive() && buffer->lockDepth() == 0, "an output buffer released or left locked");
    const uint32_t size = buffer->size;
    check(size <= buffer->capacity(), "output size beyond the buffer's capacity");
    const uint32_t values = size / sampleBytes_;
    // One frame of the header that findFrame cut at: 384, 576 or 1152 samples
    // per channel. A Layer I or II header also yields PCM when its bytes
    // complete a Layer III frame staged in the engine.
    if (size % sampleBytes_ != 0 || (values != 384 && values != 576 && values != 768 && values != 1152 &&
                                     values != 2304)) {
        fail("an output of " + std::to_string(size) + " bytes is not one frame of " + std::to_string(sampleBytes_) +
             "-byte samples");
    }
    const uint64_t bytesPerSecond = uint64_t{downstream_.sampleRate} * downstream_.channels * sampleBytes_;
    check(buffer->duration == uint64_t{size} * 1000 / bytesPerSecond, "duration does not match the size");

    // The timestamp follows on from one of the clocks (frames lost between
    // outputs move it on by their length), or restarts within an input buffer.
    if (clockFormat_ != downstream_.formats) {
        clocks_.clear();
        clockFormat_ = downstream_.formats;
    }
    std::vector<std::pair<uint32_t, uint64_t>> next;
    for (const auto& [base, least] : clocks_) {
        const uint32_t elapsed = buffer->timestamp - base;
        if (elapsed >= 0x80000000u || elapsed < least * 1000 / bytesPerSecond) continue;
        // The fewest bytes that reach elapsed.
        const uint64_t reach = (uint64_t{elapsed} * bytesPerSecond + 999) / 1000;
        next.emplace_back(base, std::max(least, reach) + size);
    }
    // A restart takes the first frame's time within its input buffer; frames
    // lost right behind it (abandoned, with no buffer, or of another format,
    // whose length the plug-in counts in samples of the locked rate) move the
    // first output on by their length.
    const uint64_t perChannel = values / downstream_.channels;
    const uint64_t frameBytes = uint64_t{downstream_.channels} * sampleBytes_;
    const auto restartAt = [&](uint64_t lostBytes) {
        const uint32_t at = buffer->timestamp - static_cast<uint32_t>(lostBytes * 1000 / bytesPerSecond);
        for (const auto& [start, length] : inputSpans_) {
            if (at - start <= length) {
                next.emplace_back(at, lostBytes + size);
                return true;
            }
        }
        return false;
    };
    restartAt(0);
    for (uint32_t lost = 0; lost <= kMaxLostAtRestart && next.empty(); ++lost) {
        const uint64_t lostBytes = uint64_t{lost} * perChannel * frameBytes;
        if (lost > 0 && restartAt(lostBytes)) break;
        for (const auto& [samples, rate] : frameKinds_) {
            if (rate == downstream_.sampleRate) continue;
            const uint64_t other = (uint64_t{samples} * downstream_.sampleRate + rate / 2) / rate * frameBytes;
            for (uint32_t n = 1; n <= kMaxOtherAtRestart && lost + n <= kMaxLostAtRestart; ++n) {
                if (restartAt(lostBytes + n * other)) break;
            }
            if (!next.empty()) break;
        }
    }
    if (next.empty()) {
        fail("output timestamp " + std::to_string(buffer->timestamp) + " neither follows on nor restarts (output " +
             std::to_string(outputs_) + ")");
    }
    if (next.size() > 4) next.erase(next.begin(), next.end() - 4);
    clocks_ = std::move(next);
    ++outputs_;
}

void Run::request()
{
    KRT::PropertyValue value;
    const bool ready = downstream_.accepted;
    if (!output_->request(KRT::REQUEST_BUFFER, &value)) return;
    check(ready, "REQUEST_BUFFER answered before the format was accepted");
    auto* media = static_cast<KRT::MediaBuffer*>(value.pointer());
    HostBuffer* buffer = ledger_.find(media);
    if (buffer == nullptr) fail("REQUEST_BUFFER answered true with a buffer the host never made");
    checkOutput(buffer);
    buffer->release();
}

void Run::go()
{
    static const int32_t kFormats[] = {1, 3, 0, 2, -1, 4};
    KRT::FormatRecord outputFormat{kFormats[in_.ConsumeIntegralInRange<size_t>(0, 5)]};
    KRT::FormatRecord inputFormat{0};
    sampleBytes_ = KRT::deliveredSampleFormat(outputFormat.formatValue).bytes;
    clock_ = in_.ConsumeBool() ? 0 : 0xFFFFFFFFu - in_.ConsumeIntegralInRange<uint32_t>(0, 2000);
    kbps_ = in_.ConsumeIntegralInRange<uint32_t>(8, 320);
    allocator_.setFailure([this](uint64_t) {
        if (allocatorFailures_ == 0) return false;
        --allocatorFailures_;
        return true;
    });

    KRT::Plugin* plugin = nullptr;
    check(_getPlugin(&host_, &plugin) == 0 && plugin != nullptr, "_getPlugin made no component");
    host_.component = plugin;
    check(plugin->refCount() == 1, "a new component does not hold one reference");
    auto* component = query<KRT::ComponentInterface>(plugin, KRT::kIdInterfaceComponentText);
    auto* transform = query<KRT::TransformInterface>(plugin, KRT::kIdInterfaceTransformText);
    check(component != nullptr && transform != nullptr, "the component is not a transform");
    check(component->create(&host_), "create refused");
    input_ = static_cast<KRT::OutputInterface*>(transform)->attachOutput(2, &inputFormat, 0);
    output_ = static_cast<KRT::InputInterface*>(transform)->attachInput(2, &outputFormat, 0);
    check(input_ != nullptr && output_ != nullptr, "attach refused");
    KRT::PropertyValue up = objectValue(static_cast<KRT::PortInterface*>(&upstream_));
    KRT::PropertyValue down = objectValue(static_cast<KRT::PortInterface*>(&downstream_));
    KRT::PropertyValue alloc = objectValue(static_cast<KRT::BufferAllocator*>(&allocator_));
    check(input_->control(KRT::CONTROL_CONNECT, &up) && output_->control(KRT::CONTROL_CONNECT, &down) &&
              input_->control(KRT::CONTROL_SET_ALLOCATOR, &alloc),
          "connect refused");

    for (int step = 0; step < 4000 && in_.remaining_bytes() > 0; ++step) {
        switch (in_.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: case 1: case 2: case 3: case 4:
            pushInput();
            break;
        case 5: case 6: case 7: case 8: case 9: case 10:
            for (int n = in_.ConsumeIntegralInRange<int>(1, 8); n > 0; --n) request();
            break;
        case 11: {
            KRT::PortInterface* port = in_.ConsumeBool() ? input_ : output_;
            check(port->notify(KRT::NOTIFY_PREPARE, 0) == downstream_.accepted,
                  "NOTIFY_PREPARE disagrees with the offer");
            break;
        }
        case 12: {
            KRT::PortInterface* port = in_.ConsumeBool() ? input_ : output_;
            KRT::PropertyValue none;
            check(port->control(KRT::CONTROL_FLUSH, &none), "CONTROL_FLUSH answered false");
            downstream_.flushed = true;
            break;
        }
        case 13: allocatorFailures_ = in_.ConsumeIntegralInRange<uint64_t>(1, 4); break;
        case 14: downstream_.refusals = in_.ConsumeIntegralInRange<uint32_t>(1, 3); break;
        case 15: upstream_.refusals = in_.ConsumeIntegralInRange<uint32_t>(1, 4); break;
        }
    }

    // Drain as a host does: prepare until the input is used up, then pull
    // until requests change nothing.
    allocatorFailures_ = 0;
    downstream_.refusals = 0;
    upstream_.refusals = 0;
    for (int extra = 0; !downstream_.accepted && extra < 64; extra += upstream_.queued.empty() ? 1 : 0) {
        input_->notify(KRT::NOTIFY_PREPARE, 0);
    }
    if (downstream_.accepted) {
        uint64_t idle = 0;
        while (idle < 4) {
            const uint64_t before = outputs_ + ledger_.released(BufferOrigin::Source) + upstream_.queued.size();
            request();
            idle = outputs_ + ledger_.released(BufferOrigin::Source) + upstream_.queued.size() == before ? idle + 1 : 0;
        }
    }

    check(component->destroy(), "destroy refused");
    check(static_cast<KRT::InputInterface*>(transform)->detachInput(output_), "detachInput refused");
    check(static_cast<KRT::OutputInterface*>(transform)->detachOutput(input_), "detachOutput refused");
    check(plugin->release() == 0, "the last release left references");
    check(host_.destroying == 1 && host_.destroyed == 1, "the host was not told of the destruction");
    for (HostBuffer* buffer : upstream_.queued) buffer->release();
    ledger_.audit();
    const std::vector<std::string> violations = ledger_.violations();
    if (!violations.empty()) fail(violations.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Run run(in);
    run.go();
    return 0;
}
