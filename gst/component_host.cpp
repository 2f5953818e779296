#include "gst/component_host.h"

#include <gst/audio/audio.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "host/demux/info_frame.h"
#include "host/demux/mpeg_header.h"
#include "host/plugin_calls.h"
#include "host/plugin_library.h"
#include "logging/krt_logging.h"
#include "platform/library.h"

GST_DEBUG_CATEGORY_EXTERN(zelkmp3dec_debug);
#define GST_CAT_DEFAULT zelkmp3dec_debug

namespace zelk::gst {

namespace {

// Input frames the plug-in may take without settling on a format before the
// element gives up: about a second of audio, far more than two frames of any
// stream it accepts.
constexpr uint32_t kNegotiationFrames = 48;

// Most frames decoded back to back when upstream is not live, should their
// durations be unknown.
constexpr std::size_t kMaxBatchFrames = 16;

constexpr uint32_t kMagicInput = 0x5A494E42;   // "ZINB"
constexpr uint32_t kMagicOutput = 0x5A4F5554;  // "ZOUT"
constexpr uint32_t kMagicRegion = 0x5A524547;  // "ZREG"
// The serial of an input that is no frame of the decoder's (a gap's mark).
constexpr uint64_t kNoFrame = UINT64_MAX;

// The information frame of an encoder (Xing, Info, VBRI): silence that
// carries the stream's summary, never audio. Every frame is checked (a
// joined stream has one inside), so frames without a marker go first.
bool isInfoFrame(const uint8_t* bytes, std::size_t size)
{
    const std::span<const uint8_t> frame(bytes, size);
    if (!demux::mayHoldInfoMarker(frame)) return false;
    demux::MpegHeader header;
    if (size < 4 || !demux::parseMpegHeader(bytes, header) || header.layer != 3) return false;
    return demux::parseInfoFrame(frame, header).kind != demux::InfoKind::None;
}

}  // namespace

// One input frame as the decoder's frame queue sees it, oldest first.
struct FrameRecord {
    uint64_t serial = 0;
    bool inPlugin = true;     // handed to the plug-in and not yet released by it
    bool skipped = false;     // never handed over (an information frame)
    bool decodeOnly = false;  // decode for the decoder's state, drop the output
    uint64_t clipStart = 0;   // sample frames to cut at the start and end (gapless)
    uint64_t clipEnd = 0;
    GstClockTime pts = GST_CLOCK_TIME_NONE;  // the parser's
};

class ComponentHost::Impl final : public KRT::PluginHost {
public:
    Impl(GstAudioDecoder* decoder, const KRT::SampleFormat& outputFormat, bool gapless)
        : outputFormat_(outputFormat), decoder_(decoder), gapless_(gapless), upstream_(*this), downstream_(*this),
          outputAllocator_(*this)
    {
    }
    ~Impl();

    bool setUp(const std::filesystem::path& plugin, std::string& error);
    GstFlowReturn handleFrame(GstBuffer* buffer);
    void discontinuity();
    GstFlowReturn drain(Drain kind, bool earlierOutput);
    void flush();
    void setAggregation(GstClockTime longest) { aggregateTime_ = longest; }

    // PluginHost: the component tells of its end; nothing is freed here.
    void destroySelf(unsigned) override {}
    void pluginDestroying(KRT::Plugin* plugin) override { destroying_ = plugin == component_; }
    void pluginDestroyed(void* address) override { destroyed_ = address == static_cast<void*>(component_); }

    KRT::SampleFormat outputFormat_;
    int32_t sampleRate_ = 0;
    int32_t channels_ = 0;
    uint64_t outputs_ = 0;

private:
    // What the host lends the plug-in: counted references, and the owner
    // told when the last one goes.
    class Held : public KRT::MediaBuffer {
    public:
        Held(Impl& owner, uint32_t magic) : owner(owner), magic(magic) {}
        void destroySelf(unsigned) override {}
        int32_t addRef() override { return ++references; }
        int32_t release() override
        {
            if (--references > 0) return references;
            owner.released(*this);
            return 0;
        }
        void unlock() override {}

        Impl& owner;
        int32_t references = 1;
        uint32_t magic;

    protected:
        ~Held() = default;
    };

    // A GstBuffer lent to the plug-in, mapped once for its whole life so
    // that lock() gives the same address every time. Made by Impl::wrap;
    // `memory`: the buffer's only memory, mapped by itself.
    class Buffer final : public Held {
    public:
        explicit Buffer(Impl& owner) : Held(owner, 0) {}
        uint8_t* lock() override { return mapped ? map.data : nullptr; }

        // The GstBuffer back, unmapped; the wrapper waits for the next wrap,
        // and a stale pointer to it is no buffer the plug-in was given.
        GstBuffer* take()
        {
            if (mapped && memory) {
                gst_memory_unmap(memory, &map);
            } else if (mapped) {
                gst_buffer_unmap(buffer, &map);
            }
            GstBuffer* b = std::exchange(buffer, nullptr);
            magic = 0;
            owner.spare_.push_back(this);
            return b;
        }
        void discard() { gst_buffer_unref(take()); }

        GstBuffer* buffer = nullptr;
        GstMemory* memory = nullptr;
        GstMapInfo map{};
        bool mapped = false;
        uint64_t serial = 0;
    };

    // The free tail of the aggregate output buffer, lent as one output;
    // one at a time, so one object serves every loan.
    class Region final : public Held {
    public:
        explicit Region(Impl& owner) : Held(owner, kMagicRegion) {}
        uint8_t* lock() override { return data; }
        uint8_t* data = nullptr;
        std::size_t offset = 0;
    };

    // Several frames' output in one GstBuffer while upstream is not live:
    // GStreamer's cost is per buffer (allocation, finish_frame, the push),
    // not per byte. The plug-in writes each frame straight into the tail.
    struct Aggregate {
        GstBuffer* buffer = nullptr;  // mapped for writing while held here
        GstMapInfo map{};
        std::size_t base = 0;         // first byte not yet finished
        std::size_t used = 0;         // end of the bytes delivered
        uint32_t frames = 0;          // input frames behind [base, used)
        bool lent = false;            // a region at `used` is with the plug-in
        GstClockTime pts = GST_CLOCK_TIME_NONE;  // the first frame's
        GstClockTime tolerance = 0;   // the decoder's, read when the first frame came
    };

    // A neighbour of the component: answers what the component does not use.
    class PeerPort : public KRT::PortInterface {
    public:
        explicit PeerPort(Impl& owner) : owner(owner) {}
        void destroySelf(unsigned) override {}
        bool notify(uint32_t, uintptr_t) override { return true; }
        bool control(uint32_t, KRT::PropertyValue*) override { return true; }
        bool request(uint32_t, KRT::PropertyValue*) override { return false; }
        bool offer(uint32_t, KRT::PropertyValue*) override { return false; }
        Impl& owner;
    };

    // Upstream of the plug-in: hands out the frames handleFrame queued.
    class Upstream final : public PeerPort {
    public:
        using PeerPort::PeerPort;
        bool request(uint32_t code, KRT::PropertyValue* value) override
        {
            if (code != KRT::REQUEST_BUFFER || value == nullptr || owner.feed_.empty()) return false;
            Buffer* next = owner.feed_.front();
            owner.feed_.pop_front();
            ++owner.inputMoves_;
            ++owner.inputsHeld_;
            value->setPointer(static_cast<KRT::MediaBuffer*>(next));
            return true;
        }
    };

    // Downstream of the plug-in: the format offer becomes the decoder's output format.
    class Downstream final : public PeerPort {
    public:
        using PeerPort::PeerPort;
        bool request(uint32_t code, KRT::PropertyValue* value) override
        {
            if (code != KRT::REQUEST_PEER_HINT || value == nullptr) return false;
            value->setInt32(1);
            return true;
        }
        bool offer(uint32_t code, KRT::PropertyValue* value) override
        {
            if (code != KRT::OFFER_AUDIO_PROPERTIES || value == nullptr || value->tag != KRT::TagObject) return false;
            const auto* properties = static_cast<const KRT::AudioProperties*>(value->pointer());
            return properties != nullptr && owner.offered(*properties);
        }
    };

    // Output buffers come from the decoder's negotiated allocator.
    class OutputAllocator final : public KRT::BufferAllocator {
    public:
        explicit OutputAllocator(Impl& owner) : owner(owner) {}
        void destroySelf(unsigned) override {}
        int32_t addRef() override { return 1; }
        int32_t release() override { return 1; }
        KRT::MediaBuffer* allocate(uint32_t size, uint32_t, uint32_t) override { return owner.allocate(size); }
        Impl& owner;
    };

    Buffer* wrap(GstBuffer* buffer, GstMapFlags flags, uint32_t magic, uint64_t serial);
    bool offered(const KRT::AudioProperties& properties);
    KRT::MediaBuffer* allocate(uint32_t size);
    void released(Held& held);
    KRT::MediaBuffer* lendRegion(uint32_t size);
    GstFlowReturn deliverRegion(Region& region);
    GstFlowReturn finishOutput(GstBuffer* buffer, uint32_t size);
    GstFlowReturn finish(GstBuffer* buffer);
    GstFlowReturn flushAggregate();
    bool continues(const FrameRecord& frame) const;
    void discardAggregate();
    bool negotiate();
    GstFlowReturn pump();
    GstFlowReturn deliver(KRT::MediaBuffer* output);
    GstFlowReturn finishLost(const FrameRecord& frame);
    GstFlowReturn finishSettled();
    GstFlowReturn failNoFormat(bool ended);
    void stamp(Buffer& input, GstBuffer* buffer);
    // Queues the buffer of one zero byte that tells the plug-in of a gap,
    // timed at the start of the frame it comes before.
    void markGap(const Buffer& before);

    GstAudioDecoder* decoder_;
    bool gapless_;
    const GType clippingApi_ = GST_AUDIO_CLIPPING_META_API_TYPE;  // looked up once, not on every frame
    bool formatChanged_ = false;        // set_output_format since the last negotiation
    GstAllocator* allocator_ = nullptr; // the negotiated one (null: the default)
    GstAllocationParams allocationParams_{};
    Upstream upstream_;
    Downstream downstream_;
    OutputAllocator outputAllocator_;
    KRT::Plugin* component_ = nullptr;
    bool created_ = false;              // create answered true: destroy is owed
    bool destroying_ = false;           // the host calls of the last release
    bool destroyed_ = false;
    KRT::ComponentInterface* componentInterface_ = nullptr;
    KRT::TransformInterface* transform_ = nullptr;
    KRT::PortInterface* inputPort_ = nullptr;
    KRT::PortInterface* outputPort_ = nullptr;
    KRT::FormatRecord inputFormat_{0};
    KRT::FormatRecord outputFormatRecord_{0};

    std::deque<Buffer*> feed_;          // queued for the plug-in, oldest first
    std::vector<Buffer*> spare_;        // wrappers not lent: an allocation less per frame
    std::size_t wrappers_ = 0;          // made so far, spare or lent
    std::deque<FrameRecord> frames_;    // the decoder's unfinished frames, oldest first
    uint64_t nextSerial_ = 0;
    uint64_t inputMoves_ = 0;           // input buffers the plug-in took or gave back
    uint32_t inputsHeld_ = 0;           // taken and not given back yet
    bool ready_ = false;                // the plug-in has negotiated since the last flush
    uint32_t unnegotiatedFrames_ = 0;
    uint32_t offers_ = 0;
    int32_t refusedRate_ = 0;
    int32_t refusedChannels_ = 0;
    uint64_t framesIn_ = 0;             // since start: handed to the plug-in
    bool fedSinceFlush_ = false;        // a frame went to the plug-in since start or the last flush
    bool gapPending_ = false;           // the next frame follows bytes the parser skipped
    uint64_t lost_ = 0;
    // The plug-in's input clock, in whole milliseconds from the first PTS
    // after start or a flush; durations are end minus start in that clock,
    // so contiguous GStreamer buffers are contiguous there too.
    GstClockTime origin_ = GST_CLOCK_TIME_NONE;
    uint32_t nextMs_ = 0;
    Aggregate aggregate_;
    Region region_{*this};
    GstClockTime aggregateTime_ = 0;      // longest aggregate; 0: one frame a buffer
    GstFlowReturn deferred_ = GST_FLOW_OK;  // of a flush inside a plug-in callback
};

ComponentHost::Impl::~Impl()
{
    if (component_) {
        if (created_) componentInterface_->destroy();
        if (transform_) {
            if (outputPort_) static_cast<KRT::InputInterface*>(transform_)->detachInput(outputPort_);
            if (inputPort_) static_cast<KRT::OutputInterface*>(transform_)->detachOutput(inputPort_);
        }
        const int32_t left = component_->release();
        if (left != 0 || !destroying_ || !destroyed_) {
            GST_WARNING_OBJECT(decoder_, "the component's last release left %d references%s", left,
                               destroyed_ ? "" : " and did not tell the host it was destroyed");
        }
    }
    for (Buffer* b : feed_) b->discard();
    discardAggregate();
    if (allocator_) gst_object_unref(allocator_);
    for (Buffer* b : spare_) delete b;
}

bool ComponentHost::Impl::setUp(const std::filesystem::path& plugin, std::string& error)
{
    const host::PluginLibrary* library = host::PluginLibrary::open(plugin, error);
    if (!library) return false;
    component_ = library->createComponent(this);
    if (!component_) {
        error = "the plug-in '" + plugin.string() + "' created no component";
        return false;
    }
    componentInterface_ = host::query<KRT::ComponentInterface>(component_, KRT::kIdInterfaceComponentText);
    transform_ = host::query<KRT::TransformInterface>(component_, KRT::kIdInterfaceTransformText);
    if (!componentInterface_ || !transform_) {
        error = "the plug-in's component is not a transform";
        return false;
    }
    created_ = componentInterface_->create(this);
    if (!created_) {
        error = "the plug-in's component refused create";
        return false;
    }
    outputFormatRecord_.formatValue = outputFormat_.formatValue;
    inputPort_ = static_cast<KRT::OutputInterface*>(transform_)->attachOutput(2, &inputFormat_, 0);
    outputPort_ = static_cast<KRT::InputInterface*>(transform_)->attachInput(2, &outputFormatRecord_, 0);
    if (!inputPort_ || !outputPort_) {
        error = "the plug-in's component refused to attach its ports";
        return false;
    }
    KRT::PropertyValue up = host::objectValue(static_cast<KRT::PortInterface*>(&upstream_));
    KRT::PropertyValue down = host::objectValue(static_cast<KRT::PortInterface*>(&downstream_));
    KRT::PropertyValue alloc = host::objectValue(static_cast<KRT::BufferAllocator*>(&outputAllocator_));
    if (!inputPort_->control(KRT::CONTROL_CONNECT, &up) || !outputPort_->control(KRT::CONTROL_CONNECT, &down) ||
        !inputPort_->control(KRT::CONTROL_SET_ALLOCATOR, &alloc)) {
        error = "the plug-in's ports refused to connect";
        return false;
    }
    return true;
}

// A spare wrapper, or a new one, holding `buffer` mapped with `flags`; the
// caller checks `mapped`.
ComponentHost::Impl::Buffer* ComponentHost::Impl::wrap(GstBuffer* buffer, GstMapFlags flags, uint32_t magic,
                                                        uint64_t serial)
{
    Buffer* b;
    if (spare_.empty()) {
        // Room for every wrapper ever made: take(), called back from the
        // plug-in, then never allocates (nor throws into it).
        spare_.reserve(++wrappers_);
        b = new Buffer(*this);
    } else {
        b = spare_.back();
        spare_.pop_back();
    }
    b->references = 1;
    b->magic = magic;
    b->size = 0;
    b->timestamp = b->duration = 0;
    b->buffer = buffer;
    b->serial = serial;
    // A parsed frame is one memory: mapped by itself, without the reference
    // gst_buffer_map takes and drops on it (a third of its cost). The buffer
    // is not writable while this reference lasts, so the memory stays.
    b->memory = flags == GST_MAP_READ && gst_buffer_n_memory(buffer) == 1 ? gst_buffer_peek_memory(buffer, 0) : nullptr;
    b->mapped = b->memory ? gst_memory_map(b->memory, &b->map, flags) : gst_buffer_map(buffer, &b->map, flags);
    return b;
}

bool ComponentHost::Impl::offered(const KRT::AudioProperties& p)
{
    ++offers_;
    static constexpr int32_t kRates[] = {16000, 22050, 24000, 32000, 44100, 48000};
    const bool known = std::find(std::begin(kRates), std::end(kRates), p.sampleRate) != std::end(kRates);
    if (!known || p.channels < 1 || p.channels > 2 || p.bitsPerSample != 16) {
        refusedRate_ = p.sampleRate;
        refusedChannels_ = p.channels;
        return false;
    }
    if (p.sampleRate == sampleRate_ && p.channels == channels_) return true;
    // Frames of the old format go out under the old caps.
    if (deferred_ == GST_FLOW_OK) deferred_ = flushAggregate();
    GstAudioInfo info;
    gst_audio_info_init(&info);
    gst_audio_info_set_format(&info, audioFormat(outputFormat_), p.sampleRate, p.channels, nullptr);
    if (!gst_audio_decoder_set_output_format(decoder_, &info)) {
        refusedRate_ = p.sampleRate;
        refusedChannels_ = p.channels;
        return false;
    }
    GST_DEBUG_OBJECT(decoder_, "the plug-in offered %d Hz, %d channel(s)", p.sampleRate, p.channels);
    sampleRate_ = p.sampleRate;
    channels_ = p.channels;
    formatChanged_ = true;
    return true;
}

// Straight from the negotiated allocator: the decoder's own helper takes its
// stream lock and checks the format on every frame (a third of this host's
// cost per frame); here only a new format or a reconfigure renegotiates.
KRT::MediaBuffer* ComponentHost::Impl::allocate(uint32_t size)
{
    // The open aggregate was allocated under the current caps.
    if (aggregate_.buffer && !formatChanged_) {
        if (KRT::MediaBuffer* region = lendRegion(size)) return region;
    }
    GstPad* src = GST_AUDIO_DECODER_SRC_PAD(decoder_);
    if (formatChanged_ || gst_pad_check_reconfigure(src)) {
        if (!gst_audio_decoder_negotiate(decoder_)) {
            gst_pad_mark_reconfigure(src);
            return nullptr;
        }
        formatChanged_ = false;
        if (allocator_) gst_object_unref(allocator_);
        gst_audio_decoder_get_allocator(decoder_, &allocator_, &allocationParams_);
    }
    if (KRT::MediaBuffer* region = lendRegion(size)) return region;
    GstBuffer* buffer = gst_buffer_new_allocate(allocator_, size, &allocationParams_);
    if (!buffer) return nullptr;
    Buffer* wrapped = wrap(buffer, GST_MAP_WRITE, kMagicOutput, 0);
    if (!wrapped->mapped) {
        wrapped->discard();
        return nullptr;
    }
    return wrapped;
}

// The aggregate's tail when a whole output fits there; null when this
// output goes in a buffer of its own (no aggregation, or the tail is lent).
KRT::MediaBuffer* ComponentHost::Impl::lendRegion(uint32_t size)
{
    Aggregate& a = aggregate_;
    if (aggregateTime_ == 0 || sampleRate_ == 0 || size == 0) return nullptr;
    if (a.buffer && (a.lent || a.used + size > a.map.size)) return nullptr;
    if (!a.buffer) {
        const uint64_t bpf = static_cast<uint64_t>(channels_) * outputFormat_.bytes;
        const uint64_t outputs = gst_util_uint64_scale(aggregateTime_, sampleRate_, GST_SECOND) * bpf / size;
        if (outputs < 2) return nullptr;
        a.buffer = gst_buffer_new_allocate(allocator_, outputs * size, &allocationParams_);
        if (!a.buffer) return nullptr;
        if (!gst_buffer_map(a.buffer, &a.map, GST_MAP_WRITE)) {
            gst_buffer_unref(a.buffer);
            a = Aggregate{};
            return nullptr;
        }
        a.base = a.used = 0;
        a.frames = 0;
    }
    a.lent = true;
    region_.references = 1;
    region_.size = 0;
    region_.timestamp = region_.duration = 0;
    region_.data = a.map.data + a.used;
    region_.offset = a.used;
    return &region_;
}

// Finishes the frames gathered so far as one buffer. While a region is
// still lent the bytes are copied out and the buffer stays for it.
GstFlowReturn ComponentHost::Impl::flushAggregate()
{
    Aggregate& a = aggregate_;
    if (!a.buffer || a.frames == 0) return GST_FLOW_OK;
    const std::size_t size = a.used - a.base;
    const uint32_t frames = std::exchange(a.frames, 0);
    GstBuffer* out;
    if (a.lent) {
        out = gst_buffer_new_allocate(allocator_, size, &allocationParams_);
        if (!out) {
            a.frames = frames;
            return GST_FLOW_ERROR;
        }
        gst_buffer_fill(out, 0, a.map.data + a.base, size);
        a.base = a.used;
    } else {
        // Mostly the whole buffer: gst_buffer_resize costs even when it changes nothing.
        const bool whole = a.base == 0 && size == a.map.size;
        gst_buffer_unmap(a.buffer, &a.map);
        out = a.buffer;
        if (!whole) gst_buffer_resize(out, static_cast<gssize>(a.base), static_cast<gssize>(size));
        a = Aggregate{};
    }
    GST_LOG_OBJECT(decoder_, "%u frames in one buffer of %zu bytes", frames, size);
    return gst_audio_decoder_finish_frame(decoder_, out, static_cast<gint>(frames));
}

// The frame starts where the aggregate's samples end, within the decoder's
// tolerance: the decoder checks only the first frame of a buffer.
bool ComponentHost::Impl::continues(const FrameRecord& frame) const
{
    const Aggregate& a = aggregate_;
    if (a.frames == 0) return true;
    if (!GST_CLOCK_TIME_IS_VALID(frame.pts) || !GST_CLOCK_TIME_IS_VALID(a.pts)) return true;
    const uint64_t bpf = static_cast<uint64_t>(channels_) * outputFormat_.bytes;
    // The product fits in 64 bits up to 18 GB of samples, so the division
    // floors as gst_util_uint64_scale would, at a fraction of its cost.
    const GstClockTime end = a.pts + (a.used - a.base) * GST_SECOND / (bpf * sampleRate_);
    const GstClockTime tolerance = a.tolerance > 0 ? a.tolerance : 10 * GST_MSECOND;
    return frame.pts + tolerance >= end && frame.pts <= end + tolerance;
}

// Drops what was gathered (a flush); a lent region keeps its memory.
void ComponentHost::Impl::discardAggregate()
{
    Aggregate& a = aggregate_;
    if (!a.buffer) return;
    if (a.lent) {
        a.base = a.used;
        a.frames = 0;
        return;
    }
    gst_buffer_unmap(a.buffer, &a.map);
    gst_buffer_unref(a.buffer);
    a = Aggregate{};
}

void ComponentHost::Impl::released(Held& held)
{
    if (held.magic == kMagicRegion) {
        // An output the plug-in gave up: its bytes are never delivered.
        aggregate_.lent = false;
        return;
    }
    auto& buffer = static_cast<Buffer&>(held);
    if (buffer.magic == kMagicInput) {
        ++inputMoves_;
        --inputsHeld_;
        for (FrameRecord& f : frames_) {
            if (f.serial == buffer.serial) {
                f.inPlugin = false;
                break;
            }
        }
    }
    // An output buffer the plug-in gave up (a flush with output pending).
    buffer.discard();
}

void ComponentHost::Impl::stamp(Buffer& input, GstBuffer* buffer)
{
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(pts) && !GST_CLOCK_TIME_IS_VALID(origin_)) origin_ = pts;
    uint32_t start = nextMs_;
    if (GST_CLOCK_TIME_IS_VALID(pts) && pts >= origin_) start = static_cast<uint32_t>((pts - origin_) / GST_MSECOND);
    uint32_t end = start;
    const GstClockTime duration = GST_BUFFER_DURATION(buffer);
    if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(duration) && pts >= origin_) {
        end = static_cast<uint32_t>((pts + duration - origin_) / GST_MSECOND);
    } else if (sampleRate_ > 0) {
        // No duration from upstream: the frame's own, from its header.
        demux::MpegHeader header;
        if (input.mapped && input.map.size >= 4 && demux::parseMpegHeader(input.map.data, header)) {
            end = start + static_cast<uint32_t>(header.samplesPerFrame * 1000 / header.sampleRate);
        }
    }
    input.timestamp = start;
    input.duration = end - start;
    nextMs_ = end;
}

GstFlowReturn ComponentHost::Impl::handleFrame(GstBuffer* buffer)
{
    FrameRecord frame;
    frame.serial = nextSerial_++;
    frame.decodeOnly = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DECODE_ONLY);
    frame.pts = GST_BUFFER_PTS(buffer);
    if (gapless_) {
        const auto* clip = reinterpret_cast<const GstAudioClippingMeta*>(gst_buffer_get_meta(buffer, clippingApi_));
        if (clip) {
            if (clip->format == GST_FORMAT_DEFAULT) {
                frame.clipStart = clip->start;
                frame.clipEnd = clip->end;
            } else if (clip->format == GST_FORMAT_TIME && sampleRate_ > 0) {
                frame.clipStart = gst_util_uint64_scale_round(clip->start, sampleRate_, GST_SECOND);
                frame.clipEnd = gst_util_uint64_scale_round(clip->end, sampleRate_, GST_SECOND);
            }
        }
    }
    GST_LOG_OBJECT(decoder_, "frame %" G_GUINT64_FORMAT " at %" GST_TIME_FORMAT "%s, clip %" G_GUINT64_FORMAT
                   " + %" G_GUINT64_FORMAT, frame.serial, GST_TIME_ARGS(GST_BUFFER_PTS(buffer)),
                   frame.decodeOnly ? " (decode only)" : "", frame.clipStart, frame.clipEnd);
    Buffer* input = wrap(gst_buffer_ref(buffer), GST_MAP_READ, kMagicInput, frame.serial);
    if (!input->mapped) {
        input->discard();
        GST_ELEMENT_ERROR(decoder_, RESOURCE, READ, (nullptr), ("cannot map an input buffer"));
        return GST_FLOW_ERROR;
    }
    input->size = static_cast<uint32_t>(input->map.size);
    if (isInfoFrame(input->map.data, input->map.size)) {
        // What the parser marks "decode only" here is the encoder's summary:
        // kept from the plug-in, so that it fades in on the first audio frame.
        frame.inPlugin = false;
        frame.skipped = true;
        input->discard();
        frames_.push_back(frame);
        return finishSettled();
    }
    stamp(*input, buffer);
    if (std::exchange(gapPending_, false)) markGap(*input);
    frames_.push_back(frame);
    feed_.push_back(input);
    fedSinceFlush_ = true;
    ++framesIn_;
    if (!ready_ && !negotiate()) {
        if (++unnegotiatedFrames_ >= kNegotiationFrames) return failNoFormat(false);
        return GST_FLOW_OK;
    }
    // Upstream not live: frames are decoded a batch at a time, so that the
    // decoder's code and GStreamer's stay in the instruction cache across a
    // batch instead of evicting each other at every frame. A batch lasts as
    // long as an aggregate, which waits as long anyway.
    if (aggregateTime_ != 0 && feed_.size() < kMaxBatchFrames) {
        GstClockTime queued = 0;
        for (const Buffer* b : feed_) queued += b->duration * GST_MSECOND;
        if (queued < aggregateTime_) return GST_FLOW_OK;
    }
    return pump();
}

// NOTIFY_PREPARE until the plug-in settles on a format; each refusal takes
// one more queued frame, and the last try looks at what it holds already.
bool ComponentHost::Impl::negotiate()
{
    for (;;) {
        const uint64_t before = inputMoves_;
        if (inputPort_->notify(KRT::NOTIFY_PREPARE, 0)) {
            ready_ = true;
            unnegotiatedFrames_ = 0;
            return true;
        }
        if (inputMoves_ == before) return false;
    }
}

GstFlowReturn ComponentHost::Impl::failNoFormat(bool ended)
{
    if (offers_ > 0 && refusedRate_ != 0) {
        GST_ELEMENT_ERROR(decoder_, CORE, NEGOTIATION, ("The Zelk MP3 plug-in offered a format GStreamer cannot take"),
                          ("%d Hz, %d channel(s), 16 bits: refused", refusedRate_, refusedChannels_));
    } else if (ended) {
        GST_ELEMENT_ERROR(decoder_, STREAM, DECODE, ("The Zelk MP3 plug-in found no stream it decodes"),
                          ("the stream ended after %u frame(s) before two consecutive frame headers of one "
                           "MPEG-1 or MPEG-2 Layer III stream",
                           unnegotiatedFrames_));
    } else {
        GST_ELEMENT_ERROR(decoder_, STREAM, DECODE, ("The Zelk MP3 plug-in refused the stream"),
                          ("no format was negotiated from %u frames: no two consecutive frame headers of one "
                           "MPEG-1 or MPEG-2 Layer III stream the plug-in decodes",
                           unnegotiatedFrames_));
    }
    return GST_FLOW_ERROR;
}

// Pulls output until a request neither gives a buffer nor takes input, or
// until such a request is certain: the plug-in keeps nothing back, so with
// no input held and none queued it would answer 0 having pulled nothing.
GstFlowReturn ComponentHost::Impl::pump()
{
    for (;;) {
        const uint64_t before = inputMoves_;
        KRT::PropertyValue value;
        const bool gave = outputPort_->request(KRT::REQUEST_BUFFER, &value);
        if (deferred_ != GST_FLOW_OK) {
            if (gave) static_cast<KRT::MediaBuffer*>(value.pointer())->release();
            return std::exchange(deferred_, GST_FLOW_OK);
        }
        if (gave) {
            const GstFlowReturn ret = deliver(static_cast<KRT::MediaBuffer*>(value.pointer()));
            if (ret != GST_FLOW_OK) return ret;
            if (inputsHeld_ == 0 && feed_.empty()) break;
            continue;
        }
        if (inputMoves_ == before) break;
    }
    return finishSettled();
}

GstFlowReturn ComponentHost::Impl::finishLost(const FrameRecord& frame)
{
    GstFlowReturn ret = GST_FLOW_OK;
    if (!frame.skipped) {
        ++lost_;
        GST_AUDIO_DECODER_ERROR(decoder_, 1, STREAM, DECODE, (nullptr),
                                ("the plug-in dropped input frame %" G_GUINT64_FORMAT " (%" G_GUINT64_FORMAT
                                 " dropped so far)",
                                 frame.serial, lost_),
                                ret);
        if (ret != GST_FLOW_OK) return ret;
    }
    return finish(nullptr);
}

// One frame finished on its own, after the frames gathered before it.
GstFlowReturn ComponentHost::Impl::finish(GstBuffer* buffer)
{
    const GstFlowReturn ret = flushAggregate();
    if (ret != GST_FLOW_OK) {
        if (buffer) gst_buffer_unref(buffer);
        return ret;
    }
    return gst_audio_decoder_finish_frame(decoder_, buffer, 1);
}

// Finishes the skipped frames at the front of the queue; lost frames wait
// for the next output or the drain, which tell them from frames in progress.
GstFlowReturn ComponentHost::Impl::finishSettled()
{
    while (!frames_.empty() && frames_.front().skipped) {
        const FrameRecord frame = frames_.front();
        frames_.pop_front();
        const GstFlowReturn ret = finishLost(frame);
        if (ret != GST_FLOW_OK) return ret;
    }
    return GST_FLOW_OK;
}

GstFlowReturn ComponentHost::Impl::deliver(KRT::MediaBuffer* output)
{
    auto* held = static_cast<Held*>(output);
    if (output == nullptr || (held->magic != kMagicOutput && held->magic != kMagicRegion)) {
        GST_ELEMENT_ERROR(decoder_, LIBRARY, FAILED, (nullptr), ("the plug-in answered with a buffer it was not given"));
        return GST_FLOW_ERROR;
    }
    ++outputs_;
    if (held->magic == kMagicRegion) return deliverRegion(*static_cast<Region*>(held));
    auto* ours = static_cast<Buffer*>(held);
    const uint32_t size = std::min<uint32_t>(ours->size, static_cast<uint32_t>(ours->map.size));
    GST_LOG_OBJECT(decoder_, "output of %u bytes at %u ms for %u ms", size, ours->timestamp, ours->duration);
    return finishOutput(ours->take(), size);
}

// An output in the aggregate stays there when its frame is next in line,
// whole and on the aggregate's timeline; any other (trimmed, decode-only,
// after lost frames, after a jump in the parser's timestamps) is copied out
// and finished on its own, so the decoder resyncs its clock where it would
// with one frame a buffer.
GstFlowReturn ComponentHost::Impl::deliverRegion(Region& region)
{
    Aggregate& a = aggregate_;
    a.lent = false;
    const std::size_t offset = region.offset;
    const auto size = static_cast<uint32_t>(std::min<std::size_t>(region.size, a.map.size - offset));
    GST_LOG_OBJECT(decoder_, "output of %u bytes at %u ms for %u ms", size, region.timestamp, region.duration);
    const bool next = !frames_.empty() && !frames_.front().inPlugin && !frames_.front().skipped &&
                      (frames_.size() == 1 || frames_[1].inPlugin);
    if (next && offset == a.used) {
        const FrameRecord& frame = frames_.front();
        if (!frame.decodeOnly && frame.clipStart == 0 && frame.clipEnd == 0 && continues(frame)) {
            if (a.frames == 0) {
                a.pts = frame.pts;
                a.tolerance = static_cast<GstClockTime>(gst_audio_decoder_get_tolerance(decoder_));
            }
            frames_.pop_front();
            a.used += size;
            ++a.frames;
            if (a.used + size > a.map.size) {
                const GstFlowReturn ret = flushAggregate();
                if (ret != GST_FLOW_OK) return ret;
            }
            return finishSettled();
        }
    }
    GstBuffer* buffer = gst_buffer_new_allocate(allocator_, size, &allocationParams_);
    if (!buffer) return GST_FLOW_ERROR;
    gst_buffer_fill(buffer, 0, a.map.data + offset, size);
    return finishOutput(buffer, size);
}

GstFlowReturn ComponentHost::Impl::finishOutput(GstBuffer* buffer, uint32_t size)
{
    gst_buffer_set_size(buffer, size);

    // The frame behind the output is the last one the plug-in released;
    // those released before it gave nothing.
    std::size_t last = frames_.size();
    for (std::size_t i = 0; i < frames_.size() && !frames_[i].inPlugin; ++i) {
        if (!frames_[i].skipped) last = i;
    }
    if (last == frames_.size()) {
        // Output without a whole input frame behind it: keep the frame queue.
        const GstFlowReturn ret = flushAggregate();
        if (ret != GST_FLOW_OK) {
            gst_buffer_unref(buffer);
            return ret;
        }
        return gst_audio_decoder_finish_subframe(decoder_, buffer);
    }
    for (std::size_t i = 0; i < last; ++i) {
        const FrameRecord frame = frames_.front();
        frames_.pop_front();
        const GstFlowReturn ret = finishLost(frame);
        if (ret != GST_FLOW_OK) {
            gst_buffer_unref(buffer);
            return ret;
        }
    }
    const FrameRecord frame = frames_.front();
    frames_.pop_front();

    const uint64_t bpf = static_cast<uint64_t>(channels_) * outputFormat_.bytes;
    const uint64_t samples = bpf ? size / bpf : 0;
    GstFlowReturn ret;
    if (frame.decodeOnly || frame.clipStart + frame.clipEnd >= samples) {
        gst_buffer_unref(buffer);
        ret = finish(nullptr);
    } else {
        if (frame.clipStart + frame.clipEnd > 0) {
            gst_buffer_resize(buffer, static_cast<gssize>(frame.clipStart * bpf),
                              static_cast<gssize>((samples - frame.clipStart - frame.clipEnd) * bpf));
        }
        ret = finish(buffer);
    }
    if (ret != GST_FLOW_OK) return ret;
    return finishSettled();
}

GstFlowReturn ComponentHost::Impl::drain(Drain kind, bool earlierOutput)
{
    if (!ready_) negotiate();
    GstFlowReturn ret = GST_FLOW_OK;
    if (ready_) {
        ret = pump();
        if (ret != GST_FLOW_OK) return ret;
    }
    ret = flushAggregate();
    if (ret != GST_FLOW_OK) return ret;
    // What the plug-in released without output is lost. What it still holds
    // (a frame cut short, or frames of a format it never settled on) it
    // decodes later, unless this component is about to go.
    while (!frames_.empty() && (!frames_.front().inPlugin || kind == Drain::Teardown)) {
        const FrameRecord frame = frames_.front();
        frames_.pop_front();
        ret = frame.inPlugin ? finish(nullptr) : finishLost(frame);
        if (ret != GST_FLOW_OK) return ret;
    }
    if (kind != Drain::EndOfStream || framesIn_ == 0 || outputs_ > 0 || earlierOutput) return GST_FLOW_OK;
    if (!ready_) return failNoFormat(true);
    GST_ELEMENT_ERROR(decoder_, STREAM, DECODE, ("The Zelk MP3 plug-in decoded nothing of this stream"),
                      ("%" G_GUINT64_FORMAT " frames given, every one dropped", framesIn_));
    return GST_FLOW_ERROR;
}

void ComponentHost::Impl::discontinuity()
{
    // At the start, or right after a flush, the plug-in has stored nothing.
    gapPending_ = fedSinceFlush_;
}

void ComponentHost::Impl::markGap(const Buffer& before)
{
    GstBuffer* zero = gst_buffer_new_allocate(nullptr, 1, nullptr);
    if (!zero) return;
    gst_buffer_memset(zero, 0, 0, 1);
    Buffer* mark = wrap(zero, GST_MAP_READ, kMagicInput, kNoFrame);
    if (!mark->mapped) {
        mark->discard();
        return;
    }
    mark->size = 1;
    mark->timestamp = before.timestamp;
    mark->duration = 0;
    feed_.push_back(mark);
}

void ComponentHost::Impl::flush()
{
    KRT::PropertyValue none;
    if (inputPort_ && !inputPort_->control(KRT::CONTROL_FLUSH, &none)) {
        GST_WARNING_OBJECT(decoder_, "the plug-in answered CONTROL_FLUSH with false");
    }
    for (Buffer* b : feed_) b->discard();
    feed_.clear();
    frames_.clear();
    discardAggregate();
    fedSinceFlush_ = false;
    gapPending_ = false;
    ready_ = false;
    unnegotiatedFrames_ = 0;
    origin_ = GST_CLOCK_TIME_NONE;
    nextMs_ = 0;
}

ComponentHost::ComponentHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ComponentHost::~ComponentHost() = default;

std::unique_ptr<ComponentHost> ComponentHost::create(GstAudioDecoder* decoder, const std::filesystem::path& plugin,
                                                     const KRT::SampleFormat& outputFormat, bool gapless,
                                                     std::string& error)
{
    auto impl = std::make_unique<Impl>(decoder, outputFormat, gapless);
    if (!impl->setUp(plugin, error)) return nullptr;
    return std::unique_ptr<ComponentHost>(new ComponentHost(std::move(impl)));
}

GstFlowReturn ComponentHost::handleFrame(GstBuffer* buffer) { return impl_->handleFrame(buffer); }
void ComponentHost::discontinuity() { impl_->discontinuity(); }
GstFlowReturn ComponentHost::drain(Drain kind, bool earlierOutput) { return impl_->drain(kind, earlierOutput); }
uint64_t ComponentHost::outputs() const { return impl_->outputs_; }
void ComponentHost::flush() { impl_->flush(); }
const KRT::SampleFormat& ComponentHost::outputFormat() const { return impl_->outputFormat_; }
int32_t ComponentHost::sampleRate() const { return impl_->sampleRate_; }
int32_t ComponentHost::channels() const { return impl_->channels_; }
void ComponentHost::setAggregation(GstClockTime longest) { impl_->setAggregation(longest); }

namespace {

std::once_flag gLoggingOnce;
bool gLoggingForwarded = false;

void ZELK_CDECL forwardRecord(void* context, const char* category, const char* function, int32_t line,
                              const char* message)
{
    auto* debug = static_cast<GstDebugCategory*>(context);
    GST_CAT_LEVEL_LOG(debug, GST_LEVEL_INFO, nullptr, "[%s] %s:%d: %s", category, function, static_cast<int>(line),
                      message);
}

}  // namespace

bool forwardPluginLogging(const std::filesystem::path& plugin, GstDebugCategory* category)
{
    std::call_once(gLoggingOnce, [&] {
        const std::filesystem::path path = plugin.parent_path() / platform::sharedLibraryName("KRT_Logging");
        // Stays loaded: the plug-in's logger binds the same module for the process's life.
        platform::LibraryHandle module = platform::loadLibrary(path);
        if (!module) return;
        auto setHandler =
            reinterpret_cast<KRTLog_setHandler_fn>(platform::findSymbol(module, "KRTLog_setHandler"));
        if (!setHandler) {
            platform::unloadLibrary(module);
            return;
        }
        setHandler(forwardRecord, category);
        gLoggingForwarded = true;
    });
    return gLoggingForwarded;
}

}  // namespace zelk::gst
