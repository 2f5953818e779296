// FadeIn: the gain ramp over the first sample values of a stream, which
// AudioTransform arms at negotiation and after every reset and applies to each
// buffer it hands downstream, in either output sample format. Plain state
// owned by the transform and touched only under its lock; nothing here fails.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "framework/sample_format.h"

namespace KRT {

struct FadeIn {
    uint32_t remaining = 0;  // sample values still to scale
    uint32_t length = 0;     // the ramp's length in sample values

    // A new ramp of values sample values, starting now.
    void arm(uint32_t values)
    {
        length = values;
        remaining = values;
    }
    // The same ramp again from its start.
    void restart() { remaining = length; }
    bool active() const { return remaining > 0; }

    // Scales the sample values in bytes (size bytes of the format) by
    // ((T - R) / T)^4, the gain re-evaluated at the first value of each call
    // and wherever T / R crosses a multiple of 100.
    void apply(uint8_t* bytes, uint32_t size, const SampleFormat& format)
    {
        // Copies: the stores below are bytes, which may alias the record.
        const uint32_t width = format.bytes;
        const bool isFloat = format.isFloat;
        const uint32_t total = length;
        const uint32_t count = std::min(size / width, remaining);
        float gain = 1.0f;
        uint32_t previousStep = UINT32_MAX;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t left = remaining;
            const uint32_t step = (total / left) / 100;
            if (step != previousStep) {
                const float totalF = static_cast<float>(total);
                const float fraction = static_cast<float>(total - left) / totalF;
                gain = static_cast<float>(std::pow(static_cast<double>(fraction), 4.0));
                previousStep = step;
            }
            uint8_t* at = bytes + static_cast<std::size_t>(k) * width;
            if (isFloat) {
                float sample;
                std::memcpy(&sample, at, sizeof sample);
                sample = sample * gain;
                std::memcpy(at, &sample, sizeof sample);
            } else {
                int16_t sample;
                std::memcpy(&sample, at, sizeof sample);
                sample = static_cast<int16_t>(static_cast<int32_t>(static_cast<float>(sample) * gain));
                std::memcpy(at, &sample, sizeof sample);
            }
            remaining = left - 1;
        }
    }
};

}  // namespace KRT
