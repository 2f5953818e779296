// Stream driver: what the decode slot runs. Stages input in the instance's 5000
// bytes, searches for headers, decodes each complete frame, delivers PCM into the
// caller's registered buffer and keeps what does not fit. Keeps the status word
// and the registered statistics. The orchestrator of the stream: installed in
// the slots by instance.cpp and called by the caller's one thread at a time per
// instance; it hands each frame to layer3/frame.h. Never fails; broken frames
// are counted.
#pragma once

#include <cstdint>

struct DecoderInstance;
struct StagingBuffer;

// Full decoding (installed by creation and MPADEC_CMD_SET_OUTPUT). With data: the
// bytes of the chunk taken for good; null data flushes pending PCM, then decodes
// a complete frame that waits only for the header behind it to confirm it, and
// returns the bytes still pending. A header found by a search is confirmed by
// the next one (or by a call that holds just its frame, see zelk/mpadec.h); one
// right after a good frame needs nothing more. Before any MPADEC_CMD_SET_OUTPUT
// it takes nothing and returns 0; a registered descriptor with null data acts as
// a buffer of no room.
int32_t Stream_decode(DecoderInstance* instance, const uint8_t* data, uint32_t length);

// Header scan (installed by MPADEC_CMD_RESET): finds the next header and reports
// it in StreamInfo; decodes nothing.
int32_t Stream_scanHeaders(DecoderInstance* instance, const uint8_t* data, uint32_t length);

// What Stream_findSync found in the staged bytes.
constexpr int32_t kSyncNeedData = -4;  // fewer than 4 bytes staged
constexpr int32_t kSyncFound = -5;     // a header at syncOffset
constexpr int32_t kSyncNone = -6;      // no header; the last 3 bytes are held

uint32_t Stream_fill(StagingBuffer* staging);
int32_t Stream_findSync(StagingBuffer* staging);
void Stream_decodeFrame(DecoderInstance* instance);
void Stream_countFrame(DecoderInstance* instance);
int32_t Stream_deliverPcm(DecoderInstance* instance);
