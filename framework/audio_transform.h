// AudioTransform<T>: the framework half of an audio transform component. It
// owns the two ports, the links to the neighbours, the property map, the lock,
// the queue of input buffers (frame_queue.h), the fade-in (fade_in.h) and the
// output state; it answers the component, input and output interfaces and the
// port messages, negotiates the format and runs the pull loop. T derives from
// it and supplies the four hooks, and may supply lifecycleEvent to log its
// creation and destruction.
//
// Threads: one boost::recursive_mutex per component. notify (NOTIFY_PREPARE
// while no format is ready), CONTROL_FLUSH, request (REQUEST_BUFFER) and the
// destructor's detaches take it, and it stays held while the component calls
// its neighbours and the allocator, so a neighbour calling back on the same
// thread nests. The hooks therefore always run under it. create, destroy
// (apart from its reset), attach, detach, CONTROL_CONNECT,
// CONTROL_SET_ALLOCATOR and the property reads take no lock: the host must not
// run them concurrently with streaming calls.
//
// Failures: operations answer false or null. No exception leaves a slot: each
// one catches and answers with its failure value (guardedSlot), so a host in C
// or built with another compiler never sees one.
//
// Clock: an output buffer's timestamp is the time of its frame in the stream.
// It restarts from the input's clock (the timestamp of the buffer holding the
// frame's header, interpolated by the header's offset in it) after every
// discontinuity, and otherwise counts every frame taken for decoding, also the
// ones that yield no output (abandoned by the decoder, no buffer from the
// allocator), so a lost frame leaves a gap of its length rather than pulling
// everything after it early.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "framework/byte_buffer.h"
#include "framework/fade_in.h"
#include "framework/frame_queue.h"
#include "framework/identifiers.h"
#include "framework/interfaces.h"
#include "framework/msvc_virtual_bases.h"
#include "framework/sample_format.h"
#include "framework/slot_guard.h"

namespace KRT {

// Orders property names by unsigned byte-wise comparison (a prefix first).
struct PropertyNameLess {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

// The stream parameters every decoded frame must match.
struct LockedFormat {
    int32_t sampleRate;
    int32_t channels;
    int32_t stereoFlag;
    int32_t frameDurationMs;
};

// The moments of a transform's life that a component may want in its log.
enum class TransformEvent { Created, Destroyed };

template <typename T>
class AudioTransform : public Plugin, public TransformComponent {
public:
    // The Input port: the upstream peer feeds it, the allocator is given to it.
    class Input final : public PortInterface {
    public:
        explicit Input(AudioTransform* owner) : owner(owner) {}
        void destroySelf(unsigned flags) override
        {
            this->~Input();
            if ((flags & kDestroyFreeMemory) != 0) {
                ::operator delete(this);
            }
        }
        bool notify(uint32_t code, uintptr_t) override
        {
            return guardedSlot(false, [&] { return owner->prepare(code, true); });
        }
        bool control(uint32_t code, PropertyValue* value) override
        {
            return guardedSlot(false, [&] { return owner->inputControl(code, value); });
        }
        bool request(uint32_t, PropertyValue*) override { return false; }
        bool offer(uint32_t, PropertyValue*) override { return false; }

        AudioTransform* const owner;
    };

    // The Output port: the downstream peer pulls decoded buffers from it.
    class Output final : public PortInterface {
    public:
        explicit Output(AudioTransform* owner) : owner(owner) {}
        void destroySelf(unsigned flags) override
        {
            this->~Output();
            if ((flags & kDestroyFreeMemory) != 0) {
                ::operator delete(this);
            }
        }
        bool notify(uint32_t code, uintptr_t) override
        {
            return guardedSlot(false, [&] { return owner->prepare(code, false); });
        }
        bool control(uint32_t code, PropertyValue* value) override
        {
            return guardedSlot(false, [&] { return owner->outputControl(code, value); });
        }
        bool request(uint32_t code, PropertyValue* value) override
        {
            return guardedSlot(false, [&] { return owner->requestBuffer(code, value); });
        }
        bool offer(uint32_t, PropertyValue*) override { return false; }

        AudioTransform* const owner;
    };

    // Hooks, slots 7 to 10 of the primary interface; declared before any other
    // virtual function of this class so that they keep those slots. Slots 7
    // and 9 take outputSampleBytes, the width of one sample value of the
    // format the output is delivered in (sample_format.h): a plain number in
    // the slot, where a caller may also give 0 for 16-bit.

    // Slot 7, under the lock while formatReady is false: find the stream's
    // format in the queue, leave it in the four values, fill audioProperties,
    // offer it downstream and set formatReady from the answer.
    virtual bool detectFormat(int32_t* sampleRate, int32_t* channels, int32_t* stereoFlag,
                              int32_t* frameDurationMs, uint32_t outputSampleBytes) = 0;
    // Slot 8, under the lock, after reset has emptied the queue.
    virtual bool flush() = 0;
    // Slot 9, under the lock: decode the frame gathered in scratch (used
    // bytes) into pcm (or the host buffer pcmBytesOf sized), setting its
    // size; false when no PCM came out.
    virtual bool decodeBuffer(int32_t sampleRate, int32_t channels, int32_t stereoFlag, int32_t frameLength,
                              int32_t frameDurationMs, uint32_t outputSampleBytes, ByteBuffer* scratch,
                              ByteBuffer* pcm) = 0;
    // Slot 10, any time: the first frame header in the range, or null.
    virtual const uint8_t* findFrame(const uint8_t* data, uint32_t length, int32_t* sampleRate, int32_t* channels,
                                     int32_t* stereoFlag, int32_t* frameLength, int32_t* frameDurationMs) = 0;

    // Not a slot: called on T at create and destroy, so that the component,
    // which owns the logger, writes its records; this default logs nothing.
    void lifecycleEvent(TransformEvent) {}
    // Not a slot: called on T, under the lock, before decoding a frame that a
    // buffer holding no frame (a host's sign of damage, or junk) or a skipped
    // frame of another format came before: no main data stored before it may
    // be read. This default does nothing.
    void mainDataInterrupted() {}
    // Not a slot: called on T, under the lock, with the frame gathered in
    // scratch: the exact size in bytes of the PCM decodeBuffer makes of it at
    // that sample width, or 0 when T cannot tell. With a size, decodeBuffer
    // is handed a host buffer's block of exactly that capacity in place of
    // pcm, which it fills without growing, and the copy out of pcm is saved.
    // This default tells none: every frame goes through pcm.
    uint32_t pcmBytesOf(const ByteBuffer& /*frame*/, uint32_t /*outputSampleBytes*/) { return 0; }

    // Plugin slot 6: ComponentInterface, TransformInterface or TransformComponent.
    int32_t queryInterface(const String<char>* id, void** out) override
    {
        if (out == nullptr) {
            return kInterfaceNotFound;
        }
        *out = nullptr;
        if (identifierEquals(id, kIdInterfaceComponent)) {
            *out = static_cast<ComponentInterface*>(this);
        } else if (identifierEquals(id, kIdInterfaceTransform)) {
            *out = static_cast<TransformInterface*>(this);
        } else if (identifierEquals(id, kIdComponentTransform)) {
#if defined(_WIN32)
            *out = &msvcTransformComponent;  // Windows hosts are built with MSVC
#else
            *out = static_cast<TransformComponent*>(this);
#endif
        } else {
            return kInterfaceNotFound;
        }
        return kInterfaceFound;
    }

    // ComponentInterface.

    bool create(void* context) override
    {
        return guardedSlot(false, [&] {
            static_cast<T*>(this)->lifecycleEvent(TransformEvent::Created);
            if (context == nullptr) {
                return false;
            }
            hostContext = context;
            return true;
        });
    }

    bool destroy() override
    {
        return guardedSlot(false, [&] {
            static_cast<T*>(this)->lifecycleEvent(TransformEvent::Destroyed);
            reset();
            scratch.release();
            pcm.release();
            return true;
        });
    }

    bool getPropertyNames(PropertyNameList* list) override
    {
        if (list == nullptr) {
            return false;
        }
        return guardedSlot(false, [&] {
            for (const auto& entry : propertyMap) {
                list->append(entry.first);
            }
            return true;
        });
    }

    bool getProperty(const char* name, PropertyValue* value) override
    {
        if (name == nullptr || value == nullptr) {
            return false;
        }
        const auto found = propertyMap.find(name);
        if (found == propertyMap.end()) {
            return false;
        }
        *value = found->second;
        return true;
    }

    // InputInterface: the Output port.

    PortInterface* attachInput(int32_t kind, const FormatRecord* format, uintptr_t) override
    {
        if (outputPort != nullptr || kind != 2 || format == nullptr) {
            return nullptr;
        }
        outputPort = new (std::nothrow) Output(this);
        if (outputPort == nullptr) {
            return nullptr;
        }
        outputFormat = format;
        setFormatProperty("OutputFormat", format->formatValue);
        changeOutputFormat(format->formatValue);
        return outputPort;
    }

    bool detachInput(PortInterface* port) override
    {
        if (outputPort == nullptr || port != outputPort) {
            return false;
        }
        delete outputPort;
        outputPort = nullptr;
        outputFormat = nullptr;
        setFormatProperty("OutputFormat", -1);
        return true;
    }

    // OutputInterface: the Input port.

    PortInterface* attachOutput(int32_t kind, const FormatRecord* format, uintptr_t) override
    {
        if (inputPort != nullptr || kind != 2 || format == nullptr) {
            return nullptr;
        }
        inputPort = new (std::nothrow) Input(this);
        if (inputPort == nullptr) {
            return nullptr;
        }
        inputFormat = format;
        setFormatProperty("InputFormat", format->formatValue);
        return inputPort;
    }

    bool detachOutput(PortInterface* port) override
    {
        if (inputPort == nullptr || port != inputPort) {
            return false;
        }
        delete inputPort;
        inputPort = nullptr;
        inputFormat = nullptr;
        setFormatProperty("InputFormat", -1);
        return true;
    }

    // Releases every queued buffer and the pending output, re-arms the fade-in,
    // marks a discontinuity and lets T flush; T's answer is the result. What
    // follows may be another stream: its format is detected again before the
    // next frame is decoded.
    bool reset()
    {
        Guard guard(mutex);
        releaseAll(queue);
        if (pendingOutput != nullptr) {
            pendingOutput->release();
            pendingOutput = nullptr;
        }
        releaseSpareOutput();
        fadeIn.restart();
        discontinuity = true;
        interrupted = false;
        formatCheckPending = formatReady;
        upstreamDry = false;
        return flush();
    }

    // Queues at most one buffer from the upstream peer. upstreamDry records
    // whether it had none to give.
    void pullInput()
    {
        Guard guard(mutex);
        upstreamDry = true;
        if (upstreamPeer == nullptr) {
            return;
        }
        PropertyValue value;
        if (!upstreamPeer->request(REQUEST_BUFFER, &value)) {
            return;
        }
        auto* buffer = static_cast<MediaBuffer*>(value.pointer());
        if (buffer == nullptr) {
            return;
        }
        upstreamDry = false;
        try {
            queue.push_back(QueueEntry{buffer, nullptr, buffer->size, 0, buffer->timestamp, buffer->duration});
        } catch (...) {
            // The reference was handed to us: give it back rather than lose it.
            buffer->release();
        }
    }

    void dropConsumed() { KRT::dropConsumed(queue); }

    // The processing loop: decodes at most one frame into pendingOutput.
    bool produceOutput()
    {
        Guard guard(mutex);
        return produceOutputLocked();
    }

    // The same, for a caller that holds the lock already (request).
    bool produceOutputLocked()
    {
        for (;;) {
            if (queue.empty() || !formatReady) {
                pullInput();
                return false;
            }
            if (formatCheckPending && !checkFormatAgain()) {
                return false;
            }
            Frame frame;
            // The header's entry stays locked from the search through the
            // gather, which reads it in place and unlocks it.
            std::size_t held = 0;
            if (!searchFrame(frame, held)) {
                return noFrame();
            }
            if (interrupted) {
                interrupted = false;
                static_cast<T*>(this)->mainDataInterrupted();
            }
            if (discontinuity) {
                baseTimestamp = frame.timestamp;
                bytesOut = 0;
                discontinuity = false;
            }
            const uint32_t length = static_cast<uint32_t>(frame.frameLength);
            if (!scratch.grow(length)) {
                unlockEntry(queue[held]);
                return noFrame();
            }
            scratch.used = 0;
            if (!frameIsContinuous(queue, length, discontinuity)) {
                unlockEntry(queue[held]);
                return noFrame();
            }
            gather(queue, length, scratch);
            dropConsumed();
            const uint32_t directBytes = static_cast<T*>(this)->pcmBytesOf(scratch, outputSample().bytes);
            if (directBytes != 0) {
                const Decoded decoded = decodeIntoOutput(frame, directBytes);
                if (decoded != Decoded::Nothing) {
                    dropConsumed();
                    return decoded == Decoded::Output;
                }
            } else if (decodeFrame(frame, pcm)) {
                const bool made = wrapOutput();
                dropConsumed();
                return made;
            }
            // No output, but the frame's time passes all the same.
            bytesOut += framePcmBytes(frame);
        }
    }

    // The fade-in on the buffer about to leave (fade_in.h).
    void applyRamp()
    {
        if (pendingOutput == nullptr || !fadesIn()) {
            return;
        }
        uint8_t* bytes = pendingOutput->lock();
        if (bytes == nullptr) {
            return;
        }
        fadeIn.apply(bytes, pendingOutput->size, outputSample());
        pendingOutput->unlock();
    }

    // State. The framework touches it under the lock; T's hooks read and write
    // the parts named in their contracts (queue, audioProperties,
    // downstreamPeer, formatReady, lockedFormat).

    boost::recursive_mutex mutex;
    ByteBuffer scratch = {};             // assembles one frame
    ByteBuffer pcm = {};                 // decoded samples of a frame T gives no pcmBytesOf for
    MediaBuffer* pendingOutput = nullptr; // decoded, not yet handed downstream
    MediaBuffer* spareOutput = nullptr;   // allocated for a frame that gave no PCM, kept for the next
    uint32_t spareOutputBytes = 0;
    Input* inputPort = nullptr;
    PortInterface* upstreamPeer = nullptr;
    Output* outputPort = nullptr;
    BufferAllocator* allocator = nullptr;
    const FormatRecord* inputFormat = nullptr;
    const FormatRecord* outputFormat = nullptr;
    uint32_t peerHint = 0;               // the downstream peer's REQUEST_PEER_HINT answer; kept only
    AudioProperties audioProperties;
    PortInterface* downstreamPeer = nullptr;
    FrameQueue queue;
    bool formatReady = false;
    bool discontinuity = true;           // the next output restarts the timestamp base
    bool interrupted = false;            // a buffer without a frame, or a frame of another format, passed
    bool formatCheckPending = false;     // after a reset: detect the format again before decoding
    bool upstreamDry = false;            // the last pull found nothing upstream
    void* hostContext = nullptr;
    uint64_t bytesPerSecond = 0;
    uint64_t bytesOut = 0;               // output bytes of the frames taken since the last discontinuity
    uint32_t baseTimestamp = 0;          // input time of the frame at the last discontinuity, ms
    LockedFormat lockedFormat = {};
    int32_t outputFormatValue = KRT_FORMAT_NONE; // of the last Output port attached, kept after its detach
    std::map<const char*, PropertyValue, PropertyNameLess> propertyMap;
    FadeIn fadeIn;                       // over the first 100 ms after negotiation and every reset
    MsvcVirtualBases msvcTransformComponent; // the TransformComponent as an MSVC host sees it

    // The format the output is delivered in (sample_format.h), and whether
    // the fade-in applies: only to a format value the plug-in knows.
    const SampleFormat& outputSample() const { return deliveredSampleFormat(outputFormatValue); }
    bool fadesIn() const { return knownOutputSampleFormat(outputFormatValue) != nullptr; }

protected:
    explicit AudioTransform(PluginHost* host) : Plugin(host)
    {
        PropertyValue none;
        none.tag = TagInt32;
        none.setInt32(-1);
        propertyMap["InputFormat"] = none;
        propertyMap["OutputFormat"] = none;
        msvcTransformComponent.describe(static_cast<ComponentInterface*>(this), static_cast<TransformInterface*>(this));
        // Last, as the block is not freed if construction throws; on failure
        // the loop grows it on demand.
        scratch.grow(kScratchStart);
    }

    // Detaches the ports still attached. Buffers still queued or pending and
    // the work buffers are released too, for a host that never called destroy.
    ~AudioTransform()
    {
        // The lock orders this after a call still returning on another thread;
        // should it fail, the ports go all the same.
        guardedSlot([&] {
            Guard guard(mutex);
            detachInput(outputPort);
            detachOutput(inputPort);
        });
        detachInput(outputPort);
        detachOutput(inputPort);
        releaseAll(queue);
        if (pendingOutput != nullptr) {
            pendingOutput->release();
        }
        releaseSpareOutput();
        scratch.release();
        pcm.release();
    }

private:
    using Guard = boost::lock_guard<boost::recursive_mutex>;
    static constexpr uint32_t kScratchStart = 8192;

    // A frame that searchFrame accepted, as findFrame reported it.
    struct Frame {
        int32_t sampleRate = 0;
        int32_t channels = 0;
        int32_t stereoFlag = 0;
        int32_t frameLength = 0;
        int32_t frameDurationMs = 0;
        uint32_t timestamp = 0; // input time of its header, ms
    };

    bool prepare(uint32_t code, bool fromInputPort)
    {
        if (code != NOTIFY_PREPARE || formatReady) {
            return true;
        }
        Guard guard(mutex);
        if (fromInputPort && peerHint == 0 && downstreamPeer != nullptr) {
            PropertyValue hint;
            if (downstreamPeer->request(REQUEST_PEER_HINT, &hint)) {
                peerHint = static_cast<uint32_t>(hint.int32());
            }
        }
        if (!detectAndPull(false)) {
            return false;
        }
        formatCheckPending = false;
        startFormat();
        return true;
    }

    // Runs detectFormat; when it fails, pulls one more buffer, and when the
    // upstream turns out to have none, tries once more: a last frame that
    // stands alone is taken only once the input is known to end behind it.
    bool detectAndPull(bool again)
    {
        if (detectOnce()) {
            return true;
        }
        if (again && !formatReady) {
            return false; // the new format was refused downstream
        }
        pullInput();
        return upstreamDry && !queue.empty() && detectOnce();
    }

    bool detectOnce()
    {
        return detectFormat(&lockedFormat.sampleRate, &lockedFormat.channels, &lockedFormat.stereoFlag,
                            &lockedFormat.frameDurationMs, outputSample().bytes) &&
               formatReady;
    }

    // After a reset the input may be another stream: its format is detected
    // again (T offers it downstream only if it differs). False when the
    // detection needs more input (one more buffer was pulled) or the new
    // format was refused.
    bool checkFormatAgain()
    {
        if (!detectAndPull(true)) {
            dropConsumed();
            return false;
        }
        formatCheckPending = false;
        startFormat();
        return true;
    }

    // A negotiated format: the byte rate, and the fade-in armed over 100 ms.
    void startFormat()
    {
        updateByteRate();
        fadeIn.arm(static_cast<uint32_t>(audioProperties.channels) *
                   static_cast<uint32_t>(audioProperties.sampleRate) / 10);
    }

    void updateByteRate()
    {
        const uint32_t channels = static_cast<uint32_t>(audioProperties.channels);
        const uint32_t rate = static_cast<uint32_t>(audioProperties.sampleRate);
        // The offer says 16 bits also for float output (the SDK's
        // AudioProperties), so float's width comes from the format.
        const uint32_t bits = outputSample().isFloat ? 8 * outputSample().bytes
                                                     : static_cast<uint32_t>(audioProperties.bitsPerSample);
        bytesPerSecond = (bits * channels * rate) >> 3;
    }

    // A new output format on a negotiated stream: the byte rate follows, and
    // the clock keeps its time in the new unit. A decoded buffer still
    // waiting is in the old format and is dropped.
    void changeOutputFormat(int32_t formatValue)
    {
        const uint32_t before = outputSample().bytes;
        outputFormatValue = formatValue;
        if (!formatReady) {
            return;
        }
        bytesOut = bytesOut / before * outputSample().bytes;
        updateByteRate();
        if (pendingOutput != nullptr && before != outputSample().bytes) {
            pendingOutput->release();
            pendingOutput = nullptr;
        }
    }

    void setFormatProperty(const char* name, int32_t formatValue)
    {
        const auto found = propertyMap.find(name);
        if (found != propertyMap.end()) {
            found->second.setInt32(formatValue);
        }
    }

    static bool isObject(const PropertyValue* value)
    {
        return value != nullptr && value->tag == TagObject && value->pointer() != nullptr;
    }

    bool inputControl(uint32_t code, PropertyValue* value)
    {
        switch (code) {
        case CONTROL_CONNECT:
            if (!isObject(value)) {
                return false;
            }
            upstreamPeer = static_cast<PortInterface*>(value->pointer());
            discontinuity = true;
            return true;
        case CONTROL_SET_ALLOCATOR:
            if (!isObject(value)) {
                return false;
            }
            allocator = static_cast<BufferAllocator*>(value->pointer());
            return true;
        case CONTROL_FLUSH:
            discontinuity = true;
            return reset();
        default:
            return true;
        }
    }

    bool outputControl(uint32_t code, PropertyValue* value)
    {
        switch (code) {
        case CONTROL_CONNECT:
            // As on the Input port: a peer is an object, anything else would
            // later be called through as one.
            if (!isObject(value)) {
                return false;
            }
            downstreamPeer = static_cast<PortInterface*>(value->pointer());
            return true;
        case CONTROL_FLUSH:
            return reset();
        default:
            return true;
        }
    }

    bool requestBuffer(uint32_t code, PropertyValue* value)
    {
        if (code != REQUEST_BUFFER || !formatReady || value == nullptr) {
            return false;
        }
        Guard guard(mutex);
        if (pendingOutput == nullptr && !produceOutputLocked()) {
            return false;
        }
        if (pendingOutput == nullptr) {
            return false;
        }
        if (fadeIn.active()) {
            applyRamp();
        }
        value->tag = TagObject;
        value->setPointer(pendingOutput);
        pendingOutput = nullptr;
        return true;
    }

    bool noFrame()
    {
        dropConsumed();
        pullInput();
        return false;
    }

    // Samples per channel of a frame: the one of 384, 576 or 1152 whose
    // truncated duration at the frame's rate is the reported one.
    static uint64_t frameSamples(const Frame& frame)
    {
        const uint64_t rate = static_cast<uint64_t>(frame.sampleRate);
        const uint64_t duration = static_cast<uint64_t>(std::max(frame.frameDurationMs, 0));
        for (const uint64_t candidate : {uint64_t{1152}, uint64_t{576}, uint64_t{384}}) {
            if (candidate * 1000 / rate == duration) {
                return candidate;
            }
        }
        return duration * rate / 1000;
    }

    // Output bytes of a frame that produced none, at the delivered width.
    uint64_t framePcmBytes(const Frame& frame) const
    {
        if (frame.sampleRate <= 0 || frame.channels <= 0) {
            return 0;
        }
        return frameSamples(frame) * static_cast<uint64_t>(frame.channels) * outputSample().bytes;
    }

    // The output bytes the locked format would take for the time of a frame
    // of another rate, to the nearest sample.
    uint64_t otherFormatBytes(const Frame& frame) const
    {
        if (frame.sampleRate <= 0 || lockedFormat.sampleRate <= 0 || lockedFormat.channels <= 0) {
            return 0;
        }
        const uint64_t rate = static_cast<uint64_t>(frame.sampleRate);
        const uint64_t samples = (frameSamples(frame) * static_cast<uint64_t>(lockedFormat.sampleRate) + rate / 2) / rate;
        return samples * static_cast<uint64_t>(lockedFormat.channels) * outputSample().bytes;
    }

    // Whether the header at byte at of the locked entry e begins a whole frame
    // there: another header follows right behind it in the same buffer.
    bool isWholeFrame(const QueueEntry& e, uint32_t at, const Frame& frame)
    {
        const uint64_t next = static_cast<uint64_t>(at) + static_cast<uint32_t>(frame.frameLength);
        if (next + 5 > e.size) {
            return false;
        }
        Frame following;
        return findFrame(e.data + next, 5, &following.sampleRate, &following.channels, &following.stereoFlag,
                         &following.frameLength, &following.frameDurationMs) == e.data + next;
    }

    // Finds the next frame that matches lockedFormat, skipping what cannot be
    // one; its header's entry, number held, is left locked with consumed at
    // the header.
    bool searchFrame(Frame& frame, std::size_t& held)
    {
        std::size_t i = 0;
        while (i < queue.size()) {
            QueueEntry& e = queue[i];
            if (!hasUnread(e)) {
                // An empty buffer, or one used up by an earlier frame.
                ++i;
                continue;
            }
            lockEntry(e);
            if (e.data == nullptr) {
                // A host buffer without bytes to read: pass over it.
                unlockEntry(e);
                e.consumed = e.size;
                discontinuity = true;
                ++i;
                continue;
            }
            const uint8_t* start = e.data + e.consumed;
            const uint32_t tail = e.size - e.consumed;
            const uint8_t* header = findFrame(start, tail, &frame.sampleRate, &frame.channels, &frame.stereoFlag,
                                              &frame.frameLength, &frame.frameDurationMs);
            if (header == nullptr) {
                uint32_t offset = 0;
                const Join join = findAcrossJoin(i, frame, offset);
                if (join == Join::Wait) {
                    unlockEntry(e);
                    return false;
                }
                if (join == Join::None) {
                    e.consumed = e.size;
                    discontinuity = true;
                    interrupted = true;
                    unlockEntry(e);
                    ++i;
                    continue;
                }
                header = start + offset;
            }
            const uint32_t at = static_cast<uint32_t>(header - e.data);
            // A length shorter than a header would gather nothing and never
            // move on; such a header is rejected like one of another format.
            if (frame.frameLength < 4 || !matchesLockedFormat(frame)) {
                // Resume one byte after the rejected header; or after the
                // whole frame, when the next header confirms it as a frame of
                // another format, whose time then passes too.
                e.consumed = at + 1;
                if (frame.frameLength >= 4 && isWholeFrame(e, at, frame)) {
                    e.consumed = at + static_cast<uint32_t>(frame.frameLength);
                    bytesOut += otherFormatBytes(frame);
                    // Its main data never reaches the engine: the frames after
                    // it may not read on from what was stored before.
                    interrupted = true;
                }
                unlockEntry(e);
                if (!hasUnread(e)) {
                    discontinuity = true;
                    ++i;
                }
                continue;
            }
            e.consumed = at;
            frame.timestamp = inputTimeAt(e, at);
            held = i;
            return true;
        }
        return false;
    }

    // A header split across entry i and the ones after it (frame_queue.h).
    Join findAcrossJoin(std::size_t i, Frame& frame, uint32_t& offset)
    {
        return KRT::findAcrossJoin(queue, i, [&](const uint8_t* bytes, uint32_t length) {
            return findFrame(bytes, length, &frame.sampleRate, &frame.channels, &frame.stereoFlag,
                             &frame.frameLength, &frame.frameDurationMs);
        }, offset);
    }

    // The first frame locks the format, provided it has the negotiated rate.
    bool matchesLockedFormat(const Frame& frame)
    {
        if (lockedFormat.sampleRate == 0) {
            if (frame.sampleRate != audioProperties.sampleRate) {
                return false;
            }
            lockedFormat = {frame.sampleRate, frame.channels, frame.stereoFlag, frame.frameDurationMs};
            return true;
        }
        return frame.sampleRate == lockedFormat.sampleRate && frame.channels == lockedFormat.channels &&
               frame.stereoFlag == lockedFormat.stereoFlag && frame.frameDurationMs == lockedFormat.frameDurationMs;
    }

    // The gathered frame through decodeBuffer into target; whether PCM came out.
    bool decodeFrame(const Frame& frame, ByteBuffer& target)
    {
        return decodeBuffer(frame.sampleRate, frame.channels, frame.stereoFlag, frame.frameLength,
                            frame.frameDurationMs, outputSample().bytes, &scratch, &target) &&
               target.size > 0;
    }

    enum class Decoded {
        Output,  // pendingOutput holds the frame
        Lost,    // decoded, but no host buffer took it; its time passed
        Nothing, // the frame gave no PCM
    };

    // Decodes the gathered frame straight into a host buffer of bytes bytes,
    // with the outcome wrapOutput would give after a decode into pcm: the
    // same buffer, fields and clock. The allocator is asked once for every
    // frame that gives PCM, as there: a buffer a frame left unfilled is kept
    // for the next one. Without a buffer the frame is decoded into pcm all
    // the same, so that the engine's state moves on, and lost.
    Decoded decodeIntoOutput(const Frame& frame, uint32_t bytes)
    {
        MediaBuffer* buffer = spareOutput;
        spareOutput = nullptr;
        if (buffer != nullptr && spareOutputBytes != bytes) {
            buffer->release();
            buffer = nullptr;
        }
        if (buffer == nullptr && allocator != nullptr) {
            buffer = allocator->allocate(bytes, 1, 1);
        }
        uint8_t* block = buffer != nullptr ? buffer->lock() : nullptr;
        if (block == nullptr) {
            if (buffer != nullptr) {
                buffer->release();
            }
            if (decodeFrame(frame, pcm)) {
                bytesOut += pcm.size;
                return Decoded::Lost;
            }
            return Decoded::Nothing;
        }
        ByteBuffer target = {block, bytes, 0, 0};
        const bool decoded = decodeFrame(frame, target);
        buffer->unlock();
        if (!decoded) {
            spareOutput = buffer;
            spareOutputBytes = bytes;
            return Decoded::Nothing;
        }
        stampOutput(buffer, target.size);
        return Decoded::Output;
    }

    void releaseSpareOutput()
    {
        if (spareOutput != nullptr) {
            spareOutput->release();
            spareOutput = nullptr;
        }
    }

    // Sets an output buffer's size, duration and timestamp, moves the clock
    // on by its bytes and makes it the pending output.
    void stampOutput(MediaBuffer* buffer, uint32_t size)
    {
        const uint64_t at = bytesOut;
        bytesOut += size;
        buffer->size = size;
        // 64-bit throughout: equal to the 32-bit product for every frame size.
        const uint64_t rate = bytesPerSecond != 0 ? bytesPerSecond : 1;
        buffer->duration = static_cast<uint32_t>((static_cast<uint64_t>(size) * 1000) / rate);
        buffer->timestamp = static_cast<uint32_t>((at * 1000) / rate) + baseTimestamp;
        pendingOutput = buffer;
    }

    // Puts pcm into a new host buffer with its duration and timestamp. The
    // frame's time passes whether or not the allocator gives a buffer.
    bool wrapOutput()
    {
        MediaBuffer* buffer = allocator != nullptr ? allocator->allocate(pcm.size, 1, 1) : nullptr;
        uint8_t* bytes = buffer != nullptr ? buffer->lock() : nullptr;
        if (bytes == nullptr) {
            if (buffer != nullptr) {
                buffer->release();
            }
            bytesOut += pcm.size;
            return false;
        }
        std::memcpy(bytes, pcm.data, pcm.size);
        buffer->unlock();
        stampOutput(buffer, pcm.size);
        return true;
    }
};

}  // namespace KRT
