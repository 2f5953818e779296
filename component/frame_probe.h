// MPEG audio frame probing without the engine: one header probe, a scanner
// over a byte range and the PCM size of a frame. Accepts MPEG-1, MPEG-2 and
// MPEG-2.5, Layers I, II and III (the engine itself decodes only MPEG-1 and
// MPEG-2 Layer III). Free format (bitrate index 0) is rejected.
//
// Callers: ZelkMP3Decode's findFrame and detectFormat under the component's
// lock, and tests; the functions keep no state and may run on any thread.
// Rejections are results, never errors. The five out pointers are optional and
// written only when a header is accepted.
#pragma once

#include <cstdint>

namespace KRT {

// Accepts the header at bytes when at least 4 bytes are available; reports the
// stream parameters and the frame's length in bytes, header included.
bool probeHeader(const uint8_t* bytes, uint32_t available, int32_t* sampleRate, int32_t* channels,
                 int32_t* stereoFlag, int32_t* frameLength, int32_t* frameDurationMs);

// The first accepted header in [start, start + length), or null. A header in
// the last four bytes of the range is not examined.
const uint8_t* scanForHeader(const uint8_t* start, uint32_t length, int32_t* sampleRate, int32_t* channels,
                             int32_t* stereoFlag, int32_t* frameLength, int32_t* frameDurationMs);

// Whether the engine decodes the frame of a header probeHeader accepts: MPEG-1
// or MPEG-2 (LSF) Layer III. Layers I and II and MPEG-2.5 pass the probe but
// yield no audio.
bool isDecodableHeader(const uint8_t* header);
// The same from the version and layer bits alone, for a header already
// accepted (one that matched the stream's locked format).
bool hasDecodableLayer(const uint8_t* header);

// Whether second, the header one frame after first, confirms first as the
// start of a stream the engine decodes: both decodable, with the same version,
// layer and sampling frequency, and the same channel count and stereo flag.
bool confirmsHeader(const uint8_t* first, const uint8_t* second);

// Samples per frame x channels x bytesPerSample for a header probeHeader
// accepted; false (result untouched) for a null frame pointer.
bool pcmBytesPerFrame(const uint8_t* frame, uint32_t bytesPerSample, uint32_t* result);

}  // namespace KRT
