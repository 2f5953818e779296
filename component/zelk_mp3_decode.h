// ZelkMP3Decode: the MPEG audio decoder component. It completes
// AudioTransform with the four hooks (frame detection and cutting, decoding
// through the engine, flushing), carries the "Name" and "Type" properties and
// owns one DecoderInstance together with every record whose address it gives
// the engine (configBlock, statistics, outputDescriptor), for its whole life.
//
// Created only by _getPlugin, with one reference for the caller; destroyed by
// the last release (slot 0). The hooks run under the AudioTransform lock;
// construction and destruction run on the host's thread with no streaming.
// A missing engine (MpaDec_create failed) leaves a component that never
// negotiates a format.
//
// Negotiation accepts only what the engine decodes (MPEG-1 or LSF Layer III),
// confirmed by the next header or standing alone at the end of the input. A
// stream without it is refused for good: each NOTIFY_PREPARE releases the
// buffers that hold no such header, no format is offered, and once the
// upstream has no more input the answer stays false ("never"), whereas a
// refusal while input is still coming means "not yet".
#pragma once

#include <cstdint>

#include "framework/audio_transform.h"
#include "zelk/mpadec.h"

namespace KRT {

class ZelkMP3Decode final : public AudioTransform<ZelkMP3Decode> {
public:
    // Constructs into memory from ::operator new; may throw std::bad_alloc.
    explicit ZelkMP3Decode(PluginHost* host);

    void destroySelf(unsigned flags) override;
    int32_t queryInterface(const String<char>* id, void** out) override;

    bool detectFormat(int32_t* sampleRate, int32_t* channels, int32_t* stereoFlag, int32_t* frameDurationMs,
                      uint32_t outputSampleBytes) override;
    bool flush() override;
    bool decodeBuffer(int32_t sampleRate, int32_t channels, int32_t stereoFlag, int32_t frameLength,
                      int32_t frameDurationMs, uint32_t outputSampleBytes, ByteBuffer* frameIn,
                      ByteBuffer* pcmOut) override;
    const uint8_t* findFrame(const uint8_t* data, uint32_t length, int32_t* sampleRate, int32_t* channels,
                             int32_t* stereoFlag, int32_t* frameLength, int32_t* frameDurationMs) override;
    // Writes the creation and destruction records through the Logger.
    void lifecycleEvent(TransformEvent event);
    // Makes the engine forget its stored main data (overlap and synthesis
    // memory stay); the next decodeBuffer sets the output again.
    void mainDataInterrupted();
    // The PCM bytes decodeBuffer makes of a gathered frame of MPEG-1 or
    // MPEG-2 Layer III at that width (what it grows pcmOut to); 0 for any
    // other frame, which decodeBuffer turns down without PCM.
    uint32_t pcmBytesOf(const ByteBuffer& frame, uint32_t outputSampleBytes);

    DecoderInstance* engine = nullptr;
    ConfigBlock configBlock;                    // only the statistics pointer is written
    DecodeStatistics statistics;                // zeroed by the engine when configBlock is registered
    ByteBuffer pcmScratch = {};                 // the engine's 16-bit PCM when the output is float
    PcmBufferDescriptor outputDescriptor = {};  // registered with the engine, which writes through it later

private:
    ~ZelkMP3Decode();

    // Sends a control command to the engine through its slots.
    int32_t engineControl(int32_t command, void* argument, uint32_t size);
    int32_t engineDecode(const uint8_t* data, uint32_t length);
    void setEngineOutput(ByteBuffer& target);

    // Copies up to count queued unread bytes, from position counted from the
    // front entry's first unread byte; the number copied.
    uint32_t peekQueued(uint64_t position, uint8_t* out, uint32_t count);
    uint64_t queuedBytes() const;

    // The fields of the last header findFrame accepted. A stream's frames
    // mostly repeat their header but for the padding bit, so the next frame
    // costs one compare instead of a probe.
    struct HeaderMemo {
        uint32_t key = 0;  // the header's four bytes without the padding bit; 0: none yet
        int32_t sampleRate = 0;
        int32_t channels = 0;
        int32_t stereoFlag = 0;
        int32_t unpaddedLength = 0;
        int32_t paddingBytes = 0;  // what the padding bit adds: 4 for Layer I, else 1
        int32_t frameDurationMs = 0;
    };
    HeaderMemo headerMemo;

    enum class FirstHeader { Found, None, Wait };
    // The first decodable header that starts in the front entry's unread
    // bytes, also one whose last bytes lie in the entries behind; Wait when
    // those bytes are not queued yet.
    FirstHeader findFirstHeader(uint64_t& position, int32_t* sampleRate, int32_t* channels, int32_t* stereoFlag,
                                int32_t* frameLength, int32_t* frameDurationMs);
};

}  // namespace KRT
