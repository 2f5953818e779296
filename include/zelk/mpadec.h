/*
 * Zelk MP3 decoder engine: the public, C-compatible interface.
 *
 * One DecoderInstance per stream. It is created by MpaDec_create and driven
 * only through the three operation slots at its start (MpaDec_slots). The
 * engine is not synchronised: one thread at a time per instance; separate
 * instances share no mutable state. Nothing is allocated after creation.
 *
 * Results are signed 32-bit: control commands return 0 on success and -1 for
 * a bad argument or a null instance; decode returns a byte count. Decoding
 * failures are never returned: an abandoned frame raises MPADEC_STATUS_ERROR,
 * which the caller polls with MPADEC_CMD_TAKE_STATUS after each call.
 *
 * Usage:
 *     DecoderInstance *d = MpaDec_create();
 *     const MpaDecSlots *op = MpaDec_slots(d);
 *     PcmBufferDescriptor out = { pcm, 0 };
 *     op->control(d, 0, MPADEC_CMD_SET_OUTPUT, &out, sizeof out);
 *     for each chunk:                        // any size, even one byte
 *         while (chunk not used up) {
 *             out.length = capacity;         // the engine overwrites it
 *             n = op->decode(d, data, size); // bytes taken for good
 *             write out.length bytes of pcm; // interleaved int16, host order
 *             status = op->control(d, 0, MPADEC_CMD_TAKE_STATUS, 0, 0);
 *             data += n; size -= n;          // present the rest again
 *         }
 *     do { out.length = capacity; left = op->decode(d, 0, 0); write; } while (left);
 *     op->destroy(d);
 *
 * Decoding (the decode slot after MPADEC_CMD_SET_OUTPUT):
 *  - With data: returns the bytes of the chunk taken for good. It is the whole
 *    chunk except when the PCM buffer filled (the count then ends with the last
 *    decoded frame) or 1-3 bytes follow the last frame decoded (they are not
 *    taken); the caller presents the bytes from data + count onward again.
 *  - A header found by searching (at the start, after MPADEC_CMD_RESET, after
 *    bytes that held no frame or after an abandoned frame) counts only when the
 *    header one frame length behind it continues the stream (same version and
 *    sampling frequency) or a tag begins there (ID3v1, ID3v2, APE, Lyrics3).
 *    Until those bytes arrive the frame waits; a chunk that
 *    is exactly that frame (and at most 3 bytes more) is decoded at once, as
 *    from a caller that found the frame itself. Frames that follow a good frame
 *    are decoded as soon as they are complete.
 *  - With data null (flush): delivers pending PCM and returns the bytes still
 *    pending. When none are, a complete frame that waits only for the header
 *    behind it is decoded. Everything else stays: a caller may flush and go on
 *    with the same stream.
 *
 * MPADEC_CMD_RESET starts a new stream: staged input, pending PCM, the
 * registered buffer and the bit reservoir are forgotten (a frame whose main
 * data lies before the reset is abandoned), and decode only scans for the next
 * header, filling StreamInfo and writing no PCM, until MPADEC_CMD_SET_OUTPUT
 * returns to decoding with nothing staged.
 */
#ifndef ZELK_MPADEC_H
#define ZELK_MPADEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DecoderInstance DecoderInstance;

/* decode(instance, data, length): bytes of data taken; data null flushes (see above). */
typedef int32_t (*MpaDecDecodeFn)(DecoderInstance *instance, const uint8_t *data, uint32_t length);
/* control(instance, reserved (pass 0), command, argument, size of argument in bytes). */
typedef int32_t (*MpaDecControlFn)(DecoderInstance *instance, int32_t reserved, int32_t command,
                                   void *argument, uint32_t size);
/* destroy(instance): releases it; null is ignored. */
typedef void (*MpaDecDestroyFn)(DecoderInstance *instance);

/* The operation slots every DecoderInstance begins with, in this order. */
typedef struct MpaDecSlots {
    MpaDecDecodeFn decode;
    MpaDecControlFn control;
    MpaDecDestroyFn destroy;
} MpaDecSlots;

/* A new instance in full-decoding mode, or null when memory is short. */
DecoderInstance *MpaDec_create(void);

/* Size of the instance block in bytes (for diagnostics and tests). */
size_t MpaDec_instanceSize(void);

/* The instance's operation slots. A null instance gets slots that keep the
 * null-instance promises (decode returns 0, control -1, destroy does nothing),
 * so the result can always be called through; it is never null. */
const MpaDecSlots *MpaDec_slots(const DecoderInstance *instance);

/* Control commands. */
enum {
    MPADEC_CMD_SET_STATISTICS = 0x10000, /* ConfigBlock*, size 3072 */
    MPADEC_CMD_SET_OUTPUT = 0x10001,     /* PcmBufferDescriptor*, size sizeof(PcmBufferDescriptor) */
    MPADEC_CMD_GET_STATUS = 0x10003,     /* result: the status word */
    MPADEC_CMD_GET_STREAM_INFO = 0x10006, /* const StreamInfo** */
    MPADEC_CMD_TAKE_STATUS = 0x10010,    /* result: the status word, which is then cleared */
    MPADEC_CMD_RESET = 0x10FFF           /* a new stream; header-scan mode until SET_OUTPUT */
};

/* The most PCM one frame yields: 1152 samples x 2 channels x 2 bytes. A buffer
 * of any capacity works; what does not fit is delivered by the next calls. */
enum { MPADEC_MAX_FRAME_PCM_BYTES = 4608 };

/* Status word bits. */
enum {
    MPADEC_STATUS_SYNC = 1,  /* the last header search found a header, or the PCM buffer filled */
    MPADEC_STATUS_ERROR = 2  /* a frame was abandoned during this call */
};

/* Caller-owned; the engine keeps its address from MPADEC_CMD_SET_OUTPUT until the next
 * MPADEC_CMD_SET_OUTPUT or MPADEC_CMD_RESET. length: capacity on entry to every decode
 * call, bytes written (from the start of data) on return. Eight bytes on 32-bit targets. */
typedef struct PcmBufferDescriptor {
    uint8_t *data;
    uint32_t length;
} PcmBufferDescriptor;

/* Caller-owned, 764 words; zeroed when registered, updated after every frame. */
typedef struct DecodeStatistics {
    uint32_t framesDecoded;    /* +1 per frame decoded without error */
    uint32_t framesBroken;     /* +1 per abandoned frame */
    uint32_t frameBytes;       /* bytes taken by frames, decoded or abandoned */
    uint32_t skippedBytes;     /* bytes discarded while searching for a header */
    uint32_t reserved0[248];
    uint32_t lastFrameValid;   /* words 252..258: the last frame; all 0 after an abandoned one */
    uint32_t lastChannels;
    uint32_t lastBytesPerSample;
    uint32_t lastSampleRate;
    uint32_t lastSamplesPerChannel;
    uint32_t lastBitrate;
    uint32_t lastClippedSamples;
    uint32_t reserved1[505];
} DecodeStatistics;

/* Caller-owned, 3072 bytes; the engine reads only the statistics pointer at byte 1024. */
typedef struct ConfigBlock {
    uint8_t reserved0[1024];
    DecodeStatistics *statistics;
    uint8_t reserved1[3072 - 1024 - sizeof(DecodeStatistics *)];
} ConfigBlock;

/* Filled by the header-scan mode each time it finds a header; 261 words. */
typedef struct StreamInfo {
    int32_t syncword, ID, layer, protection_bit, bitrate_index, sampling_frequency, padding_bit,
        private_bit, mode, mode_extension, copyright_flag, original_home, emphasis;
    int32_t reserved[243];
    int32_t layer_number, channels, sample_rate, bitrate, crc_present;
} StreamInfo;

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(DecodeStatistics) == 3056, "DecodeStatistics is 764 words");
static_assert(sizeof(ConfigBlock) == 3072, "ConfigBlock is 3072 bytes");
static_assert(offsetof(ConfigBlock, statistics) == 1024, "statistics pointer at byte 1024");
static_assert(sizeof(StreamInfo) == 261 * 4, "StreamInfo is 261 words");
static_assert(offsetof(DecodeStatistics, lastFrameValid) == 1008, "word 252");
#endif

#endif /* ZELK_MPADEC_H */
