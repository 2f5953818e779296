#include "component/zelk_mp3_decode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "component/frame_probe.h"
#include "component/logger.h"
#include "engine/mpeg_fields.h"

namespace KRT {

namespace {

constexpr char kNameText[] = "Zelk MP3 Audio Decoder";
constexpr uint32_t kPaddingBit = 1u << 9;  // of a header's four bytes read big-endian
constexpr char kTypeText[] = "Audio|Decoder|MP3";

// The cast below is unchecked, so C must be the character type the constructor stored under that
// name: unsigned short for Name, char for Type. A missing entry or a null payload is skipped.
template <typename C>
void releasePropertyString(std::map<const char*, PropertyValue, PropertyNameLess>& map, const char* name)
{
    const auto found = map.find(name);
    if (found == map.end()) {
        return;
    }
    auto* text = static_cast<String<C>*>(found->second.pointer());
    if (text != nullptr) {
        text->clear();
        delete text;
        found->second.setPointer(nullptr);
    }
}

// The records keep the function names and lines they have always carried, as
// hosts' log filters match on them.
constexpr char kCreateFunction[] = "KRT::AudioTransform<class KRT::ZelkMP3Decode>::create";
constexpr int32_t kCreateLine = 172;
constexpr char kDestroyFunction[] = "KRT::AudioTransform<class KRT::ZelkMP3Decode>::destroy";
constexpr int32_t kDestroyLine = 185;

}  // namespace

ZelkMP3Decode::ZelkMP3Decode(PluginHost* host) : AudioTransform<ZelkMP3Decode>(host)
{
    // Everything that can throw comes first, so that nothing built here is
    // left behind when it does; a String that cannot be allocated leaves a
    // null payload.
    PropertyValue& name = propertyMap["Name"];
    PropertyValue& type = propertyMap["Type"];
    unsigned short wideName[sizeof kNameText];
    // The bound includes the terminating zero, which sizeof counts.
    for (std::size_t i = 0; i < sizeof kNameText; ++i) {
        wideName[i] = static_cast<unsigned char>(kNameText[i]);
    }
    // Each string stays owned here until both exist, so an exception while building the second
    // cannot leak the first.
    std::unique_ptr<String<unsigned short>> nameText(
        new (std::nothrow) String<unsigned short>(wideName, StandardAllocator<unsigned short>::shared()));
    std::unique_ptr<String<char>> typeText(
        new (std::nothrow) String<char>(kTypeText, StandardAllocator<char>::shared()));
    name.tag = TagWideString;
    name.setPointer(nameText.release());
    type.tag = TagString;
    type.setPointer(typeText.release());

    // May be null; engineControl then answers -1, and the hooks that decode test the pointer
    // themselves.
    engine = MpaDec_create();
    // The engine keeps this address; registering it now lets a flush before
    // the first decode find a valid (empty) descriptor.
    engineControl(MPADEC_CMD_SET_OUTPUT, &outputDescriptor, sizeof outputDescriptor);
    // Only prepares the block: the engine receives it, and zeroes the counters, when detectFormat
    // or flush sends SET_STATISTICS.
    configBlock.statistics = &statistics;
}

ZelkMP3Decode::~ZelkMP3Decode()
{
    // The engine goes first, since it holds the addresses of members and, through
    // outputDescriptor, possibly that of pcmScratch's memory.
    if (engine != nullptr) {
        MpaDec_slots(engine)->destroy(engine);
        engine = nullptr;
    }
    pcmScratch.release();
    releasePropertyString<unsigned short>(propertyMap, "Name");
    releasePropertyString<char>(propertyMap, "Type");
}

void ZelkMP3Decode::lifecycleEvent(TransformEvent event)
{
    Logger* logger = Logger::instance();
    if (logger == nullptr) {
        return;
    }
    if (event == TransformEvent::Created) {
        logger->log("Transform", kCreateFunction, kCreateLine, "Audio Transform Creation");
    } else {
        logger->log("Transform", kDestroyFunction, kDestroyLine, "Audio Transform Destruction");
    }
}

void ZelkMP3Decode::destroySelf(unsigned flags)
{
    this->~ZelkMP3Decode();
    if ((flags & kDestroyFreeMemory) != 0) {
        ::operator delete(static_cast<void*>(this));
    }
}

int32_t ZelkMP3Decode::queryInterface(const String<char>* id, void** out)
{
    if (out == nullptr) {
        return kInterfaceNotFound;
    }
    *out = nullptr;
    return AudioTransform<ZelkMP3Decode>::queryInterface(id, out) == kInterfaceFound ? kInterfaceFound
                                                                                   : kInterfaceNotFound;
}

int32_t ZelkMP3Decode::engineControl(int32_t command, void* argument, uint32_t size)
{
    if (engine == nullptr) {
        return -1;
    }
    return MpaDec_slots(engine)->control(engine, 0, command, argument, size);
}

// The slot is read anew on each call because control commands replace it. There is no null test
// here, so callers must have checked engine.
int32_t ZelkMP3Decode::engineDecode(const uint8_t* data, uint32_t length)
{
    return MpaDec_slots(engine)->decode(engine, data, length);
}

// Copies pointer and capacity as they stand, so it must follow any grow of the target.
void ZelkMP3Decode::setEngineOutput(ByteBuffer& target)
{
    outputDescriptor.data = target.data;
    outputDescriptor.length = target.capacity;
}

const uint8_t* ZelkMP3Decode::findFrame(const uint8_t* data, uint32_t length, int32_t* sampleRate,
                                        int32_t* channels, int32_t* stereoFlag, int32_t* frameLength,
                                        int32_t* frameDurationMs)
{
    if (data == nullptr || sampleRate == nullptr || channels == nullptr || stereoFlag == nullptr ||
        frameLength == nullptr || frameDurationMs == nullptr) {
        return nullptr;
    }
    // The scan examines a header only with five bytes from it on; so does the memo.
    if (length >= 5 && data[0] == 0xFF) {
        const uint32_t word = Mpeg_headerWord(data);
        if ((word & ~kPaddingBit) == headerMemo.key) {
            *sampleRate = headerMemo.sampleRate;
            *channels = headerMemo.channels;
            *stereoFlag = headerMemo.stereoFlag;
            *frameLength = headerMemo.unpaddedLength + ((word & kPaddingBit) != 0 ? headerMemo.paddingBytes : 0);
            *frameDurationMs = headerMemo.frameDurationMs;
            return data;
        }
    }
    const uint8_t* header = scanForHeader(data, length, sampleRate, channels, stereoFlag, frameLength, frameDurationMs);
    if (header != nullptr) {
        const uint32_t word = Mpeg_headerWord(header);
        const MpegFields f = Mpeg_fields(word);
        const int32_t paddingBytes = f.layer == kMpegLayerI ? 4 : 1;
        headerMemo = {word & ~kPaddingBit, *sampleRate, *channels, *stereoFlag,
                      *frameLength - (f.padding != 0 ? paddingBytes : 0), paddingBytes, *frameDurationMs};
    }
    return header;
}

uint32_t ZelkMP3Decode::peekQueued(uint64_t position, uint8_t* out, uint32_t count)
{
    uint32_t have = 0;
    for (std::size_t k = 0; k < queue.size() && have < count; ++k) {
        QueueEntry& entry = queue[k];
        const uint32_t unread = entry.size > entry.consumed ? entry.size - entry.consumed : 0;
        if (position >= unread) {
            position -= unread;
            continue;
        }
        entry.data = entry.buffer->lock();
        if (entry.data != nullptr) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(unread - position, count - have));
            std::memcpy(out + have, entry.data + entry.consumed + position, n);
            have += n;
        }
        entry.data = nullptr;
        entry.buffer->unlock();
        position = 0;
    }
    return have;
}

uint64_t ZelkMP3Decode::queuedBytes() const
{
    uint64_t total = 0;
    for (const QueueEntry& entry : queue) {
        total += entry.size > entry.consumed ? entry.size - entry.consumed : 0;
    }
    return total;
}

ZelkMP3Decode::FirstHeader ZelkMP3Decode::findFirstHeader(uint64_t& position, int32_t* sampleRate,
                                                          int32_t* channels, int32_t* stereoFlag,
                                                          int32_t* frameLength, int32_t* frameDurationMs)
{
    QueueEntry& front = queue.front();
    front.data = front.buffer->lock();
    const uint32_t count = front.size > front.consumed ? front.size - front.consumed : 0;
    const uint8_t* unread = front.data != nullptr ? front.data + front.consumed : nullptr;
    const uint8_t* from = unread;
    const uint8_t* header = nullptr;
    while (from != nullptr && header == nullptr) {
        const uint32_t left = count - static_cast<uint32_t>(from - unread);
        header = scanForHeader(from, left, sampleRate, channels, stereoFlag, frameLength, frameDurationMs);
        if (header == nullptr) {
            break;
        }
        if (!isDecodableHeader(header)) {
            from = header + 1;
            header = nullptr;
        }
    }
    front.data = nullptr;
    front.buffer->unlock();
    if (header != nullptr) {
        position = static_cast<uint64_t>(header - unread);
        return FirstHeader::Found;
    }
    // The scan leaves out the last four bytes: a header starting there has
    // its other bytes in the buffers behind.
    for (uint32_t at = count > 4 ? count - 4 : 0; at < count; ++at) {
        uint8_t bytes[4];
        const uint32_t have = peekQueued(at, bytes, 4);
        if (bytes[0] != 0xFF) {
            continue;
        }
        if (have < 4) {
            return FirstHeader::Wait;
        }
        if (isDecodableHeader(bytes)) {
            probeHeader(bytes, 4, sampleRate, channels, stereoFlag, frameLength, frameDurationMs);
            position = at;
            return FirstHeader::Found;
        }
    }
    return FirstHeader::None;
}

bool ZelkMP3Decode::detectFormat(int32_t* sampleRate, int32_t* channels, int32_t* stereoFlag,
                                 int32_t* frameDurationMs, uint32_t)
{
    if (engine == nullptr || sampleRate == nullptr || channels == nullptr || stereoFlag == nullptr ||
        frameDurationMs == nullptr) {
        return false;
    }
    for (;;) {
        if (queue.empty()) {
            return false;
        }
        uint64_t position = 0;
        int32_t frameLength = 0;
        const FirstHeader first =
            findFirstHeader(position, sampleRate, channels, stereoFlag, &frameLength, frameDurationMs);
        if (first == FirstHeader::Wait) {
            return false;
        }
        if (first == FirstHeader::None) {
            // Nothing in this buffer can start a stream we decode: it is dropped.
            queue.front().buffer->release();
            queue.pop_front();
            continue;
        }

        // The second header, frameLength bytes on through the queued bytes.
        uint8_t header[4];
        uint8_t second[4];
        peekQueued(position, header, 4);
        const uint64_t next = position + static_cast<uint32_t>(frameLength);
        const uint32_t have = peekQueued(next, second, 4);
        if (have < 4) {
            // Not queued yet, unless the input has ended right where this
            // frame ends: a lone last frame stands by itself.
            if (!(upstreamDry && have == 0 && queuedBytes() == next)) {
                return false;
            }
        } else if (!confirmsHeader(header, second)) {
            // A false candidate: the next attempt starts one byte past it.
            queue.front().consumed += static_cast<uint32_t>(position) + 1;
            continue;
        }

        if (engineControl(MPADEC_CMD_SET_STATISTICS, &configBlock, sizeof configBlock) != 0) {
            return false;
        }
        // A stream detected again after a flush in the format already
        // negotiated needs no new offer.
        if (formatReady && audioProperties.sampleRate == *sampleRate && audioProperties.channels == *channels) {
            return true;
        }
        audioProperties.sampleRate = *sampleRate;
        audioProperties.channels = *channels;
        audioProperties.bitsPerSample = 16;
        if (downstreamPeer == nullptr) {
            formatReady = false;
            return false;
        }
        PropertyValue offer;
        offer.tag = TagObject;
        offer.setPointer(&audioProperties);
        formatReady = downstreamPeer->offer(OFFER_AUDIO_PROPERTIES, &offer);
        return formatReady;
    }
}

void ZelkMP3Decode::mainDataInterrupted()
{
    if (engine != nullptr) {
        engineControl(MPADEC_CMD_RESET, nullptr, 0);
    }
}

uint32_t ZelkMP3Decode::pcmBytesOf(const ByteBuffer& frame, uint32_t outputSampleBytes)
{
    if (frame.data == nullptr || frame.used < 4 || !hasDecodableLayer(frame.data)) {
        return 0;
    }
    uint32_t bytes = 0;
    return pcmBytesPerFrame(frame.data, sampleFormatOfWidth(outputSampleBytes).bytes, &bytes) ? bytes : 0;
}

bool ZelkMP3Decode::decodeBuffer(int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t outputSampleBytes,
                                 ByteBuffer* frameIn, ByteBuffer* pcmOut)
{
    const SampleFormat& outputSample = sampleFormatOfWidth(outputSampleBytes);
    if (engine == nullptr || frameIn == nullptr || pcmOut == nullptr) {
        return false;
    }
    // A frame the engine does not decode (Layer II of the negotiated rate and
    // channels) never reaches it: the engine would take its bytes for a gap and
    // forget the main data that the Layer III frames after it continue. The
    // frame matched the locked format, so its version and layer are all that
    // can be wrong: no full probe of the header.
    if (frameIn->data != nullptr && frameIn->used >= 4 && !hasDecodableLayer(frameIn->data)) {
        return false;
    }
    // The engine writes 16-bit PCM; float output is converted from it.
    uint32_t size16 = 0;
    if (frameIn->data != nullptr && frameIn->used >= 4) {
        pcmBytesPerFrame(frameIn->data, kSamplePcm16.bytes, &size16);
    }
    const bool toFloat = outputSample.isFloat;
    ByteBuffer& target = toFloat ? pcmScratch : *pcmOut;
    target.grow(size16);
    const uint32_t before = statistics.frameBytes;

    setEngineOutput(target);
    if (engineControl(MPADEC_CMD_SET_OUTPUT, &outputDescriptor, sizeof outputDescriptor) == 0) {
        uint32_t remaining = frameIn->used;
        while (remaining != 0) {
            const int32_t taken = engineDecode(frameIn->data + (frameIn->used - remaining), remaining);
            const int32_t status = engineControl(MPADEC_CMD_TAKE_STATUS, nullptr, 0);
            if ((status & MPADEC_STATUS_ERROR) != 0) {
                return false;
            }
            // Taking nothing would loop for ever; more than offered is impossible.
            if (taken <= 0 || static_cast<uint32_t>(taken) > remaining) {
                return false;
            }
            remaining -= static_cast<uint32_t>(taken);
        }
    }
    if (statistics.frameBytes == before) {
        return false;
    }
    // Collects PCM the frame left pending; with the target sized to one frame
    // nothing is, and this only zeroes the descriptor's length.
    engineDecode(nullptr, 0);
    // One frame's PCM; a target that could not grow delivered nothing.
    target.size = target.capacity >= size16 ? size16 : 0;
    target.used = 0;
    if (!toFloat) {
        return true;
    }
    if (pcmScratch.size < size16) {
        return false;
    }

    uint32_t size32 = 0;
    pcmBytesPerFrame(frameIn->data, outputSample.bytes, &size32);
    std::unique_ptr<float, decltype(&std::free)> converted(
        static_cast<float*>(std::calloc(size32 / outputSample.bytes, outputSample.bytes)), &std::free);
    if (converted == nullptr && size32 != 0) {
        return false;
    }
    const uint32_t samples = std::min(pcmScratch.size / kSamplePcm16.bytes, size32 / outputSample.bytes);
    for (uint32_t i = 0; i < samples; ++i) {
        int16_t s;
        std::memcpy(&s, pcmScratch.data + kSamplePcm16.bytes * static_cast<std::size_t>(i), sizeof s);
        converted.get()[i] = floatFromPcm16(s);
    }
    if (!pcmOut->grow(size32)) {
        return false;
    }
    if (size32 != 0) {
        std::memcpy(pcmOut->data, converted.get(), size32);
    }
    pcmOut->size = size32;
    return true;
}

bool ZelkMP3Decode::flush()
{
    if (engine == nullptr || !formatReady) {
        return true;
    }
    engineDecode(nullptr, 0);
    engineControl(MPADEC_CMD_TAKE_STATUS, nullptr, 0);
    // What follows a flush is another place in the stream, or another stream:
    // bytes staged and held for the bit reservoir belong to the old one. The
    // reset also drops the output registration, given again at once (an empty
    // one until the next frame) so that the engine decodes again.
    engineControl(MPADEC_CMD_RESET, nullptr, 0);
    outputDescriptor = {};
    engineControl(MPADEC_CMD_SET_OUTPUT, &outputDescriptor, sizeof outputDescriptor);
    return engineControl(MPADEC_CMD_SET_STATISTICS, &configBlock, sizeof configBlock) == 0;
}

}  // namespace KRT
