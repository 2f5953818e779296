#include "component/frame_probe.h"

namespace KRT {

namespace {

// Rows are version code x 4 + layer code; version code 1 (reserved) and
// layer code 0 (reserved) are all 0.
constexpr int32_t kBitrateKbps[16][16] = {
    {},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},      // MPEG-2.5 Layer III
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},      // MPEG-2.5 Layer II
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, -1}, // MPEG-2.5 Layer I
    {}, {}, {}, {},
    {},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},      // MPEG-2 Layer III
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},      // MPEG-2 Layer II
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, -1}, // MPEG-2 Layer I
    {},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1},  // MPEG-1 Layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, -1}, // MPEG-1 Layer II
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, -1}, // MPEG-1 Layer I
};

constexpr int32_t kSampleRateHz[4][4] = {
    {11025, 12000, 8000, -1},  // MPEG-2.5
    {-1, -1, -1, -1},          // reserved
    {22050, 24000, 16000, -1}, // MPEG-2
    {44100, 48000, 32000, -1}, // MPEG-1
};

constexpr int32_t kSamplesPerFrame[16] = {
    -1, 576, 1152, 384,  // MPEG-2.5: III, II, I
    -1, -1, -1, -1,      // reserved version
    -1, 576, 1152, 384,  // MPEG-2
    -1, 1152, 1152, 384, // MPEG-1
};

constexpr uint32_t kLayerI = 3;

uint32_t headerWord(const uint8_t* bytes)
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

}  // namespace

bool probeHeader(const uint8_t* bytes, uint32_t available, int32_t* sampleRate, int32_t* channels,
                 int32_t* stereoFlag, int32_t* frameLength, int32_t* frameDurationMs)
{
    if (bytes == nullptr || available < 4) {
        return false;
    }
    const uint32_t word = headerWord(bytes);
    if ((word >> 21) != 0x7FF) {
        return false;
    }
    const uint32_t version = (word >> 19) & 3;
    const uint32_t layer = (word >> 17) & 3;
    const uint32_t bitrateIndex = (word >> 12) & 15;
    const uint32_t rateIndex = (word >> 10) & 3;
    const uint32_t padding = (word >> 9) & 1;
    const uint32_t mode = (word >> 6) & 3;
    if (version == 1 || layer == 0 || bitrateIndex == 15 || rateIndex == 3) {
        return false;
    }
    const uint32_t row = version * 4 + layer;
    const int32_t bitrate = kBitrateKbps[row][bitrateIndex];
    if (bitrate <= 0) {
        return false;
    }
    const int32_t rate = kSampleRateHz[version][rateIndex];
    if (rate <= 0) {
        return false;
    }
    const int32_t samples = kSamplesPerFrame[row];
    const int32_t bitsPerSecond = bitrate * 1000;
    const int32_t length = layer == kLayerI ? (12 * bitsPerSecond / rate + static_cast<int32_t>(padding)) * 4
                                            : (samples / 8) * bitsPerSecond / rate + static_cast<int32_t>(padding);
    if (channels != nullptr) {
        *channels = mode == 3 ? 1 : 2;
    }
    if (stereoFlag != nullptr) {
        *stereoFlag = mode <= 1 ? 1 : 0;
    }
    if (sampleRate != nullptr) {
        *sampleRate = rate;
    }
    if (frameLength != nullptr) {
        *frameLength = length;
    }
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
    if (!probeHeader(header, 4, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        return false;
    }
    const uint32_t word = headerWord(header);
    const uint32_t version = (word >> 19) & 3;
    return (version == 3 || version == 2) && ((word >> 17) & 3) == 1;
}

bool confirmsHeader(const uint8_t* first, const uint8_t* second)
{
    if (!isDecodableHeader(first) || !isDecodableHeader(second)) {
        return false;
    }
    // Version, layer and sampling frequency; then the mode's channel count and
    // stereo flag, which the stream's frames must keep.
    constexpr uint32_t kSameFields = (3u << 19) | (3u << 17) | (3u << 10);
    const uint32_t a = headerWord(first);
    const uint32_t b = headerWord(second);
    const uint32_t modeA = (a >> 6) & 3;
    const uint32_t modeB = (b >> 6) & 3;
    return (a & kSameFields) == (b & kSameFields) && (modeA == 3) == (modeB == 3) && (modeA <= 1) == (modeB <= 1);
}

bool pcmBytesPerFrame(const uint8_t* frame, uint32_t bytesPerSample, uint32_t* result)
{
    if (frame == nullptr || result == nullptr) {
        return false;
    }
    const uint32_t word = headerWord(frame);
    const int32_t samples = kSamplesPerFrame[((word >> 19) & 3) * 4 + ((word >> 17) & 3)];
    const uint32_t channels = ((word >> 6) & 3) == 3 ? 1 : 2;
    *result = samples > 0 ? static_cast<uint32_t>(samples) * channels * bytesPerSample : 0;
    return true;
}

}  // namespace KRT
