// Fuzz target: the component's frame probe, scanner and findFrame hook on any
// bytes. Every position is probed and compared with the header rules written
// out here field by field (tables, frame length formula, duration); the scan
// must return exactly the first position those rules accept (never one whose
// header lies in the last four bytes), findFrame must agree with the scan, and
// a null out pointer must make findFrame answer null. The bytes sit in a heap
// block of exactly their size, so AddressSanitizer sees any read past them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "component/frame_probe.h"
#include "component/zelk_mp3_decode.h"

namespace {

[[noreturn]] void fail(const char* what, size_t at)
{
    std::fprintf(stderr, "frame probe contract broken at byte %zu: %s\n", at, what);
    std::abort();
}

void check(bool ok, const char* what, size_t at)
{
    if (!ok) fail(what, at);
}

struct Expected {
    int32_t sampleRate, channels, stereoFlag, frameLength, frameDurationMs, samples;
};

// The header rules, independent of component/frame_probe.cpp.
bool expectedHeader(const uint8_t* b, size_t available, Expected* e)
{
    if (available < 4) return false;
    const uint32_t word = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    const uint32_t version = (word >> 19) & 3;  // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
    const uint32_t layerCode = (word >> 17) & 3; // 1 Layer III, 2 Layer II, 3 Layer I
    const uint32_t bitrateIndex = (word >> 12) & 15;
    const uint32_t rateIndex = (word >> 10) & 3;
    const uint32_t padding = (word >> 9) & 1;
    const uint32_t mode = (word >> 6) & 3;
    if ((word >> 21) != 0x7FF || version == 1 || layerCode == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3) {
        return false;
    }
    static const int32_t kMpeg1[3][15] = {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},   // Layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},  // Layer II
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // Layer I
    };
    static const int32_t kLsfLayer1[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256};
    static const int32_t kLsfLayer23[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const int32_t kHz[4][3] = {{11025, 12000, 8000}, {}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const int layer = 4 - static_cast<int>(layerCode);  // 1, 2 or 3
    const int32_t kbps = version == 3 ? kMpeg1[layerCode - 1][bitrateIndex]
                                      : (layer == 1 ? kLsfLayer1 : kLsfLayer23)[bitrateIndex];
    const int32_t hz = kHz[version][rateIndex];
    const int32_t samples = layer == 1 ? 384 : (layer == 2 || version == 3) ? 1152 : 576;
    e->sampleRate = hz;
    e->channels = mode == 3 ? 1 : 2;
    e->stereoFlag = mode <= 1 ? 1 : 0;
    e->frameLength = layer == 1 ? (12 * kbps * 1000 / hz + static_cast<int32_t>(padding)) * 4
                                : samples / 8 * kbps * 1000 / hz + static_cast<int32_t>(padding);
    e->frameDurationMs = samples * 1000 / hz;
    e->samples = samples;
    return true;
}

KRT::ZelkMP3Decode& component()
{
    // findFrame keeps no state, so one component serves every input; it lives
    // until the process ends, and is destroyed then, as a host would, so that a
    // leak check sees every block freed.
    class NoHost final : public KRT::PluginHost {
    public:
        void destroySelf(unsigned) override {}
        void pluginDestroying(KRT::Plugin*) override {}
        void pluginDestroyed(void*) override {}
    };
    struct Held {
        KRT::ZelkMP3Decode* decoder;
        ~Held() { decoder->destroySelf(KRT::kDestroyFreeMemory); }
    };
    static NoHost host;
    static Held held{new (::operator new(sizeof(KRT::ZelkMP3Decode))) KRT::ZelkMP3Decode(&host)};
    return *held.decoder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    auto copy = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
    if (size != 0) std::memcpy(copy.get(), data, size);
    const uint8_t* bytes = copy.get();
    const uint32_t length = static_cast<uint32_t>(size);

    const uint8_t* first = nullptr;
    for (size_t p = 0; p <= size; ++p) {
        Expected e{};
        const bool expected = expectedHeader(bytes + p, size - p, &e);
        int32_t v[5] = {-7, -7, -7, -7, -7};
        const bool accepted =
            KRT::probeHeader(bytes + p, static_cast<uint32_t>(size - p), &v[0], &v[1], &v[2], &v[3], &v[4]);
        check(accepted == expected, "probeHeader disagrees with the header rules", p);
        if (!accepted) {
            for (int32_t x : v) check(x == -7, "a rejected header wrote a value", p);
            continue;
        }
        check(v[0] == e.sampleRate && v[1] == e.channels && v[2] == e.stereoFlag, "stream parameters", p);
        check(v[3] == e.frameLength, "frame length", p);
        check(v[3] >= 24 && v[3] <= 2881, "frame length outside 24..2881", p);
        check(v[4] == e.frameDurationMs, "frame duration", p);
        check(KRT::probeHeader(bytes + p, static_cast<uint32_t>(size - p), nullptr, nullptr, nullptr, nullptr,
                               nullptr),
              "the result depends on the out pointers", p);
        uint32_t pcm16 = 0, pcm32 = 0;
        check(KRT::pcmBytesPerFrame(bytes + p, 2, &pcm16) && KRT::pcmBytesPerFrame(bytes + p, 4, &pcm32),
              "pcmBytesPerFrame refused an accepted header", p);
        check(pcm16 == static_cast<uint32_t>(e.samples * e.channels * 2) && pcm32 == 2 * pcm16,
              "PCM size", p);
        // The scan looks at positions up to length - 5 only.
        if (first == nullptr && p + 5 <= size) first = bytes + p;
    }

    int32_t v[5] = {};
    const uint8_t* scanned = KRT::scanForHeader(bytes, length, &v[0], &v[1], &v[2], &v[3], &v[4]);
    check(scanned == first, "scanForHeader did not return the first acceptable header", 0);
    if (scanned != nullptr) {
        check(scanned >= bytes && scanned + 5 <= bytes + size, "scan result outside the range", 0);
        Expected e{};
        expectedHeader(scanned, static_cast<size_t>(bytes + size - scanned), &e);
        check(v[0] == e.sampleRate && v[3] == e.frameLength && v[4] == e.frameDurationMs, "scan values", 0);
    }

    // findFrame over a fuzzer-chosen sub-range, and with each out pointer null.
    const uint32_t skip = size > 0 ? bytes[0] % (length + 1) : 0;
    int32_t w[5] = {};
    const uint8_t* found = component().findFrame(bytes + skip, length - skip, &w[0], &w[1], &w[2], &w[3], &w[4]);
    check(found == KRT::scanForHeader(bytes + skip, length - skip, nullptr, nullptr, nullptr, nullptr, nullptr),
          "findFrame disagrees with the scan", skip);
    check(found == nullptr || (found >= bytes + skip && found + 5 <= bytes + size), "findFrame result outside the range",
          skip);
    if (found != nullptr) {
        for (int hole = 0; hole < 5; ++hole) {
            int32_t* out[5] = {&w[0], &w[1], &w[2], &w[3], &w[4]};
            out[hole] = nullptr;
            check(component().findFrame(bytes + skip, length - skip, out[0], out[1], out[2], out[3], out[4]) ==
                      nullptr,
                  "findFrame with a null out pointer found a frame", skip);
        }
        check(component().findFrame(nullptr, length, &w[0], &w[1], &w[2], &w[3], &w[4]) == nullptr,
              "findFrame on null data", skip);
    }
    return 0;
}
