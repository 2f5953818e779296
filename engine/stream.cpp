#include "engine/stream.h"

#include <cstring>

#include "engine/bitreader.h"
#include "engine/header.h"
#include "engine/hot_path.h"
#include "engine/instance.h"
#include "engine/layer3/frame.h"
#include "engine/layer3/reservoir.h"
#include "engine/mpeg_fields.h"

namespace {

void dropBytes(StagingBuffer* staging, uint32_t k)
{
    if (k > staging->staged) k = staging->staged;
    std::memmove(staging->bytes, staging->bytes + k, staging->staged - k);
    staging->staged -= k;
}

void readHeaderAtFrameStart(DecoderInstance* instance)
{
    BitReader_reset(&instance->reader, instance->staging.frameStart);
    Header_read(&instance->reader, &instance->header);
    Header_derive(&instance->header);
}

void addSkipped(DecoderInstance* instance, uint32_t k)
{
    if (instance->statistics != nullptr) instance->statistics->skippedBytes += k;
}

// Bytes that hold no frame are dropped. What follows them is no longer in sync,
// and its frames do not continue the main data stored so far: frames lost in
// those bytes left a gap that a later main_data_begin would reach across.
void skipBytes(DecoderInstance* instance, uint32_t k)
{
    dropBytes(&instance->staging, k);
    addSkipped(instance, k);
    instance->staging.inSync = 0;
    Reservoir_forget(&instance->reservoir);
}

// What follows the candidate frame at `b` (4 bytes at `next`) confirms it: a
// header that continues its stream (acceptable, with the same version and
// sampling frequency; both are Layer III), or a tag, which ends the audio as the
// end of the data does (ID3v1 "TAG", an appended ID3v2 tag, APE, Lyrics3).
bool confirms(const uint8_t* b, const uint8_t* next)
{
    if (Header_isAcceptable(next)) {
        const MpegFields candidate = Mpeg_fields(b);
        const MpegFields following = Mpeg_fields(next);
        return candidate.version == following.version && candidate.rateIndex == following.rateIndex;
    }
    return std::memcmp(next, "TAG", 3) == 0 || std::memcmp(next, "ID3", 3) == 0 ||
           std::memcmp(next, "APET", 4) == 0 || std::memcmp(next, "LYRI", 4) == 0;
}

// Decodes the complete frame at the start of the staged bytes, counts it and
// delivers its PCM. Returns the bytes it took; *full is set when that filled the
// caller's buffer.
ZELK_HOT_PATH uint32_t decodeStagedFrame(DecoderInstance* instance, bool* full)
{
    StagingBuffer* staging = &instance->staging;
    staging->held = 0;
    Stream_decodeFrame(instance);
    uint32_t taken = instance->reader.consumed;
    if (taken > staging->staged) taken = staging->staged;
    dropBytes(staging, taken);
    if (instance->statistics != nullptr) instance->statistics->frameBytes += taken;
    Stream_countFrame(instance);
    staging->inSync = instance->frameError ? 0 : 1;
    *full = !instance->frameError && Stream_deliverPcm(instance);
    return taken;
}

// A flush says the caller has no more data for now: a complete frame that waits
// only for the header that would confirm it is decoded. The 0-3 bytes after it
// stay held, as counted before.
void decodeWaitingFrame(DecoderInstance* instance)
{
    StagingBuffer* staging = &instance->staging;
    staging->staged = static_cast<uint32_t>(staging->held);
    staging->frameStart = staging->bytes;
    if (staging->inSync || staging->staged < 4 || !Header_isAcceptable(staging->bytes)) return;
    readHeaderAtFrameStart(instance);
    const int32_t frameLength = Header_frameLength(&instance->header);
    BitReader_reset(&instance->reader, staging->frameStart);
    if (frameLength <= 0 || static_cast<uint32_t>(frameLength) > staging->staged) return;
    bool full = false;
    decodeStagedFrame(instance, &full);
    staging->held = static_cast<int32_t>(staging->staged);
    instance->status |= MPADEC_STATUS_SYNC;
}

// The count a decode call returns, held + running. A frame can end inside bytes an
// earlier call already counted as taken (a frame that waited was abandoned early
// and a shorter one followed); the count would then be negative. Those bytes stay
// held instead, so the caller is never asked to present bytes before its data.
// After a full buffer exactly they stay (the count is 0 and the caller presents
// the rest again, as after any full buffer); when the input ran out, all staged
// bytes stay (at most 3), so the call still takes everything it was given.
int32_t takenCount(StagingBuffer* staging, int32_t running, bool bufferFull)
{
    if (staging->held + running < 0)
        staging->held = bufferFull ? -running : static_cast<int32_t>(staging->staged);
    return staging->held + running;
}

}  // namespace

ZELK_HOT_PATH uint32_t Stream_fill(StagingBuffer* staging)
{
    uint32_t n = kStagingBytes - staging->staged;
    if (staging->callerRemaining < n) n = staging->callerRemaining;
    if (n > 0) {
        std::memcpy(staging->bytes + staging->staged, staging->callerCursor, n);
        staging->callerCursor += n;
    }
    staging->staged += n;
    staging->callerRemaining -= n;
    staging->frameStart = staging->bytes;
    staging->shortOfData = staging->staged < 4 ? 1 : 0;
    staging->inputUsedUp = staging->callerRemaining == 0 ? 1 : 0;
    return n;
}

ZELK_HOT_PATH int32_t Stream_findSync(StagingBuffer* staging)
{
    if (staging->staged < 4) {
        staging->held = static_cast<int32_t>(staging->staged);
        return kSyncNeedData;
    }
    for (uint32_t i = 0; i + 4 <= staging->staged; ++i) {
        if (Header_isAcceptable(staging->bytes + i)) {
            staging->syncOffset = static_cast<int32_t>(i);
            return kSyncFound;
        }
    }
    // The last 3 bytes may begin a header that the next chunk completes.
    staging->syncOffset = 0;
    staging->held = 3;
    return kSyncNone;
}

void Stream_decodeFrame(DecoderInstance* instance)
{
    instance->frameError = 0;
    Header_read(&instance->reader, &instance->header);
    Header_derive(&instance->header);
    instance->outputChannels = instance->header.channels;
    if (instance->header.crc_present) instance->crcWord = BitReader_read(&instance->reader, 16);
    instance->samplesPerChannel = instance->header.ID == 1 ? 1152 : 576;
    L3_decodeFrame(instance);
}

ZELK_HOT_PATH void Stream_countFrame(DecoderInstance* instance)
{
    DecodeStatistics* stats = instance->statistics;
    if (instance->frameError) {
        instance->status |= MPADEC_STATUS_ERROR;
        if (stats == nullptr) return;
        stats->framesBroken += 1;
        stats->lastFrameValid = 0;
        stats->lastChannels = 0;
        stats->lastBytesPerSample = 0;
        stats->lastSampleRate = 0;
        stats->lastSamplesPerChannel = 0;
        stats->lastBitrate = 0;
        stats->lastClippedSamples = 0;
        return;
    }
    if (stats == nullptr) return;
    stats->framesDecoded += 1;
    stats->lastFrameValid = 1;
    stats->lastChannels = static_cast<uint32_t>(instance->outputChannels);
    stats->lastBytesPerSample = 2;
    stats->lastSampleRate = static_cast<uint32_t>(instance->header.sample_rate);
    stats->lastSamplesPerChannel = static_cast<uint32_t>(instance->samplesPerChannel);
    stats->lastBitrate = static_cast<uint32_t>(instance->header.bitrate);
    stats->lastClippedSamples = instance->pcm.clipCount;
}

ZELK_HOT_PATH int32_t Stream_deliverPcm(DecoderInstance* instance)
{
    OutputStaging* out = &instance->output;
    PcmBufferDescriptor* descriptor = out->descriptor;
    const int32_t f = instance->samplesPerChannel * instance->outputChannels * 2;
    int32_t room = out->capacity - static_cast<int32_t>(descriptor->length);
    if (room < 0) room = 0;
    int32_t n = f;
    out->pending = 0;
    if (room <= f) {
        n = room;
        out->pending = static_cast<uint32_t>(f - room);
    }
    // What fits goes straight to the caller; only the rest is kept, at its own
    // offset in PendingPcm, where the next calls read it from pendingReadPos.
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(instance->pcm.samples);
    if (n > 0) std::memcpy(descriptor->data + descriptor->length, frame, static_cast<size_t>(n));
    if (f > n) std::memcpy(out->PendingPcm + n, frame + n, static_cast<size_t>(f - n));
    out->pendingReadPos = n;
    descriptor->length += static_cast<uint32_t>(n);
    return out->capacity - static_cast<int32_t>(descriptor->length) <= 0 ? 1 : 0;
}

ZELK_HOT_PATH int32_t Stream_decode(DecoderInstance* instance, const uint8_t* data, uint32_t length)
{
    if (instance == nullptr) return 0;
    instance->status = 0;
    OutputStaging* out = &instance->output;
    PcmBufferDescriptor* descriptor = out->descriptor;
    // Without a registered buffer there is nowhere to write: take nothing, so the
    // caller can present the same bytes once it has registered one.
    if (descriptor == nullptr) return 0;
    // A null buffer behaves as one without room; frames stay pending in full.
    uint32_t capacity = descriptor->data == nullptr ? 0 : descriptor->length;
    if (capacity > 0x7FFFFFFFu) capacity = 0x7FFFFFFFu;
    out->capacity = static_cast<int32_t>(capacity);

    if (out->pending > 0) {
        const uint32_t n = out->pending < capacity ? out->pending : capacity;
        if (n > 0) std::memcpy(descriptor->data, out->PendingPcm + out->pendingReadPos, n);
        out->pendingReadPos += static_cast<int32_t>(n);
        descriptor->length = n;
        out->pending -= n;
        if (out->pending > 0) return data != nullptr ? 0 : static_cast<int32_t>(out->pending);
    } else {
        descriptor->length = 0;
    }
    if (data == nullptr) {
        if (out->pending == 0) decodeWaitingFrame(instance);
        return static_cast<int32_t>(out->pending);
    }

    StagingBuffer* staging = &instance->staging;
    staging->callerCursor = data;
    // The count returned is signed 32-bit; a larger chunk is taken in part.
    staging->callerRemaining = length > 0x7FFFFFFFu ? 0x7FFFFFFFu : length;
    staging->staged = static_cast<uint32_t>(staging->held);
    staging->inputUsedUp = 0;
    staging->shortOfData = 0;
    int32_t running = -staging->held;
    int32_t result = kSyncNeedData;

    while (!(staging->inputUsedUp && staging->shortOfData)) {
        Stream_fill(staging);
        result = Stream_findSync(staging);
        if (result == kSyncNone) {
            const uint32_t k = staging->staged - 3;
            skipBytes(instance, k);
            running += static_cast<int32_t>(k);
            staging->shortOfData = 1;
        } else if (result == kSyncNeedData) {
            staging->shortOfData = 1;
        } else {
            if (staging->syncOffset > 0) {
                const uint32_t k = static_cast<uint32_t>(staging->syncOffset);
                skipBytes(instance, k);
                running += static_cast<int32_t>(k);
                staging->shortOfData = staging->staged < 4 ? 1 : 0;
            }
            readHeaderAtFrameStart(instance);
            const int32_t frameLength = Header_frameLength(&instance->header);
            BitReader_reset(&instance->reader, staging->frameStart);
            if (frameLength <= 0 || static_cast<uint32_t>(frameLength) > staging->staged) {
                // The frame waits for more input; its staged bytes count as taken.
                staging->held = static_cast<int32_t>(staging->staged);
                staging->shortOfData = 1;
                continue;
            }
            if (!staging->inSync) {
                // Found by a search: the frame counts only when what follows it
                // confirms it (see confirms), or when the call's data is this frame (and
                // at most 3 bytes more) and ends there. Otherwise it waits for the
                // bytes that hold the next header; a flush decides in the end.
                const uint32_t next = static_cast<uint32_t>(frameLength);
                if (staging->staged >= next + 4) {
                    if (!confirms(staging->bytes, staging->bytes + next)) {
                        // A false header: the search goes on from the next byte.
                        skipBytes(instance, 1);
                        running += 1;
                        staging->shortOfData = 0;
                        continue;
                    }
                } else if (!(running == 0 && staging->inputUsedUp)) {
                    staging->held = static_cast<int32_t>(staging->staged);
                    staging->shortOfData = 1;
                    continue;
                }
            }
            bool full = false;
            running += static_cast<int32_t>(decodeStagedFrame(instance, &full));
            staging->shortOfData = staging->staged < 4 ? 1 : 0;
            if (full) {
                instance->status |= MPADEC_STATUS_SYNC;
                return takenCount(staging, running, true);
            }
        }
    }
    if (result == kSyncFound) instance->status |= MPADEC_STATUS_SYNC;
    return takenCount(staging, running, false);
}

int32_t Stream_scanHeaders(DecoderInstance* instance, const uint8_t* data, uint32_t length)
{
    if (instance == nullptr) return 0;
    instance->status = 0;
    StagingBuffer* staging = &instance->staging;
    staging->callerCursor = data;
    staging->callerRemaining = data != nullptr ? length : 0;
    staging->staged = 0;
    staging->held = 0;
    staging->inputUsedUp = 0;
    staging->shortOfData = 0;
    int32_t taken = 0;
    int32_t result = kSyncNeedData;

    while (!(staging->inputUsedUp && staging->shortOfData)) {
        taken += static_cast<int32_t>(Stream_fill(staging));
        result = Stream_findSync(staging);
        if (result == kSyncNone) {
            dropBytes(staging, staging->staged - 3);
            staging->shortOfData = 1;
        } else if (result == kSyncNeedData) {
            staging->shortOfData = 1;
        } else {
            dropBytes(staging, static_cast<uint32_t>(staging->syncOffset));
            readHeaderAtFrameStart(instance);
            BitReader_reset(&instance->reader, staging->frameStart);
            const FrameHeader& h = instance->header;
            StreamInfo& info = instance->streamInfo;
            info.syncword = h.syncword;
            info.ID = h.ID;
            info.layer = h.layer;
            info.protection_bit = h.protection_bit;
            info.bitrate_index = h.bitrate_index;
            info.sampling_frequency = h.sampling_frequency;
            info.padding_bit = h.padding_bit;
            info.private_bit = h.private_bit;
            info.mode = h.mode;
            info.mode_extension = h.mode_extension;
            info.copyright_flag = h.copyright_flag;
            info.original_home = h.original_home;
            info.emphasis = h.emphasis;
            info.layer_number = h.layer_number;
            info.channels = h.channels;
            info.sample_rate = h.sample_rate;
            info.bitrate = h.bitrate;
            info.crc_present = h.crc_present;
            staging->inputUsedUp = 1;
            staging->shortOfData = 1;
        }
    }
    if (result == kSyncFound) instance->status |= MPADEC_STATUS_SYNC;
    return taken;
}
