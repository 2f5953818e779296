/*
 * Recognises MPEG audio frame headers in raw bytes and derives stream properties from them. Each
 * check splits the header through Mpeg_fields and works on the resulting fields. The scan runs the
 * full probe at candidate positions, while the decodable and confirming checks add narrower
 * conditions on top of it. No state is kept between calls.
 */
#include "component/frame_probe.h"

#include "engine/mpeg_fields.h"

namespace KRT {

// Output pointers may be null, and none is written until every check has passed, so a failed probe
// leaves the caller's values untouched.
bool probeHeader(const uint8_t* bytes, uint32_t available, int32_t* sampleRate, int32_t* channels,
                 int32_t* stereoFlag, int32_t* frameLength, int32_t* frameDurationMs)
{
    if (bytes == nullptr || available < 4) {
        return false;
    }
    const MpegFields f = Mpeg_fields(bytes);
    if (f.sync != 0x7FF) {
        return false;
    }
    // Reserved field values must go before the lookups below, since the sample rate later serves
    // as a divisor.
    if (f.version == kMpegVersionReserved || f.layer == 0 || f.bitrateIndex == 15 || f.rateIndex == 3) {
        return false;
    }
    // Free format has no bitrate and so no length to cut the frame by.
    if (Mpeg_bitrateKbps(f.version, f.layer, f.bitrateIndex) <= 0) {
        return false;
    }
    const int32_t rate = Mpeg_sampleRateHz(f.version, f.rateIndex);
    const int32_t samples = Mpeg_samplesPerFrame(f.version, f.layer);
    const int32_t length = Mpeg_frameBytes(f.version, f.layer, f.bitrateIndex, f.rateIndex, f.padding);
    const uint32_t mode = f.mode;
    if (channels != nullptr) {
        *channels = mode == 3 ? 1 : 2;
    }
    // Mode 2 has two channels yet clears this flag; only modes 0 and 1 set it.
    if (stereoFlag != nullptr) {
        *stereoFlag = mode <= 1 ? 1 : 0;
    }
    if (sampleRate != nullptr) {
        *sampleRate = rate;
    }
    if (frameLength != nullptr) {
        *frameLength = length;
    }
    // Integer division drops the fraction: 1152 samples at 44100 Hz give 26 ms.
    if (frameDurationMs != nullptr) {
        *frameDurationMs = samples * 1000 / rate;
    }
    return true;
}

const uint8_t* scanForHeader(const uint8_t* start, uint32_t length, int32_t* sampleRate, int32_t* channels,
                             int32_t* stereoFlag, int32_t* frameLength, int32_t* frameDurationMs)
{
    if (start == nullptr || length <= 4) {
        return nullptr;
    }
    const uint8_t* end = start + length;
    // The last position tried has five bytes left, so a length of 5 allows exactly one probe.
    for (const uint8_t* p = start; p + 5 <= end; ++p) {
        if (p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 &&
            probeHeader(p, static_cast<uint32_t>(end - p), sampleRate, channels, stereoFlag, frameLength,
                        frameDurationMs)) {
            return p;
        }
    }
    return nullptr;
}

bool isDecodableHeader(const uint8_t* header)
{
    // The caller must provide four readable bytes; the probe runs first and rejects null before
    // the layer check reads the header.
    return probeHeader(header, 4, nullptr, nullptr, nullptr, nullptr, nullptr) && hasDecodableLayer(header);
}

bool hasDecodableLayer(const uint8_t* header)
{
    const MpegFields f = Mpeg_fields(header);
    return (f.version == kMpegVersion1 || f.version == kMpegVersion2) && f.layer == kMpegLayerIII;
}

bool confirmsHeader(const uint8_t* first, const uint8_t* second)
{
    if (!isDecodableHeader(first) || !isDecodableHeader(second)) {
        return false;
    }
    // Version, layer and sampling frequency; then the mode's channel count and
    // stereo flag, which the stream's frames must keep.
    const MpegFields a = Mpeg_fields(first);
    const MpegFields b = Mpeg_fields(second);
    // Bitrate and padding may differ between the two, and modes 0 and 1 may alternate.
    return a.version == b.version && a.layer == b.layer && a.rateIndex == b.rateIndex &&
           (a.mode == 3) == (b.mode == 3) && (a.mode <= 1) == (b.mode <= 1);
}

bool pcmBytesPerFrame(const uint8_t* frame, uint32_t bytesPerSample, uint32_t* result)
{
    if (frame == nullptr || result == nullptr) {
        return false;
    }
    const MpegFields f = Mpeg_fields(frame);
    const int32_t samples = Mpeg_samplesPerFrame(f.version, f.layer);
    // With 1152 samples, two channels and 2 bytes per sample the result is 4608.
    const uint32_t channels = f.mode == 3 ? 1 : 2;
    *result = samples > 0 ? static_cast<uint32_t>(samples) * channels * bytesPerSample : 0;
    return true;
}

}  // namespace KRT
