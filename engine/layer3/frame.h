// Layer III frame decoder: side information and CRC check, main data into the
// bit reservoir, then per granule and channel scale factors, Huffman decoding,
// requantisation, stereo, hybrid filterbank, synthesis and PCM conversion.
// The orchestrator of one frame: called by the stream driver on the instance's
// decoding thread, it hands each stage its own part of the instance.
// Abandoning a frame sets instance->frameError; nothing is returned.
#pragma once

#include <cstdint>

#include "engine/records.h"

struct DecoderInstance;

void L3_decodeFrame(DecoderInstance* instance);

// Main-data bytes the frame carries (may be <= 0 for impossible headers).
int32_t L3_mainDataLength(const FrameHeader* header);
