// The plug-in's output sample formats, one record each: the format value an
// Output port is attached with (KRT_FORMAT_PCM16 and KRT_FORMAT_FLOAT32 of the
// SDK header, which fixes them for the ABI), the bytes of one sample value,
// integer or float, and the name messages give it; beside them the one
// mapping of a 16-bit sample to float. The framework, the component, the
// host, zelk-decode and the GStreamer element read these facts here and
// write them nowhere else.
//
// Header-only constexpr data and pure functions over values: no state, any
// thread, nothing fails (a format value the plug-in does not know has no
// record, and is delivered as 16-bit).
#pragma once

#include <cstdint>

#include "zelk/krt_plugin.h"

namespace KRT {

struct SampleFormat {
    int32_t formatValue;  // KRT_FORMAT_*, as the Output port's format record carries it
    uint32_t bytes;       // one sample value, in host byte order
    bool isFloat;         // IEEE float; else signed integer PCM
    const char* name;     // "16-bit", "32-bit float"
};

inline constexpr SampleFormat kSamplePcm16{KRT_FORMAT_PCM16, sizeof(int16_t), false, "16-bit"};
inline constexpr SampleFormat kSampleFloat32{KRT_FORMAT_FLOAT32, sizeof(float), true, "32-bit float"};
static_assert(kSampleFloat32.bytes == 4, "the float format is IEEE single precision");

// Every output format, in the order a host prefers them (16-bit first).
inline constexpr const SampleFormat* kOutputSampleFormats[] = {&kSamplePcm16, &kSampleFloat32};

// The record of an output format value, where the plug-in knows it: 0 means
// 16-bit as KRT_FORMAT_PCM16 does. Null for any other value, which gives
// 16-bit PCM without the fade-in.
constexpr const SampleFormat* knownOutputSampleFormat(int32_t formatValue)
{
    if (formatValue == 0 || formatValue == kSamplePcm16.formatValue) return &kSamplePcm16;
    return formatValue == kSampleFloat32.formatValue ? &kSampleFloat32 : nullptr;
}

// What the plug-in delivers for an output format value: float for
// KRT_FORMAT_FLOAT32, 16-bit for every other value.
constexpr const SampleFormat& deliveredSampleFormat(int32_t formatValue)
{
    const SampleFormat* known = knownOutputSampleFormat(formatValue);
    return known != nullptr ? *known : kSamplePcm16;
}

// The output format whose sample values are `bytes` wide: float for its
// width, 16-bit for any other (the hooks' outputSampleBytes, where a caller
// of the slot may give 0 for 16-bit).
constexpr const SampleFormat& sampleFormatOfWidth(uint32_t bytes)
{
    return bytes == kSampleFloat32.bytes ? kSampleFloat32 : kSamplePcm16;
}

// The float value of a 16-bit sample, (s + 0.5) / 32767.5 in double rounded
// once to float: symmetric about zero, so -32768 and 32767 reach -1 and 1 and
// 0 becomes 1/65535. Float outputs of every decode path are this, to the bit.
inline float floatFromPcm16(int16_t s)
{
    return static_cast<float>((static_cast<double>(s) + 0.5) / 32767.5);
}

}  // namespace KRT
