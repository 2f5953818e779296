// Test support: the shared streams under ZELK_VECTORS_DIR (iso/ conformance pairs,
// robustness/), whole-file loading, and the conformance comparison. Tests that
// need a stream skip with a message when it is absent. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace zelk::test {

inline std::filesystem::path vectorsDir() { return std::filesystem::path(ZELK_VECTORS_DIR); }

inline std::optional<std::vector<uint8_t>> loadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 16-bit little-endian interleaved PCM.
inline std::vector<int16_t> toSamples(const std::vector<uint8_t>& bytes)
{
    std::vector<int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// The ISO conformance streams present, by base name ("l3-compl", ...), sorted.
inline std::vector<std::string> isoStreams()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(vectorsDir() / "iso", ec))
        if (e.path().extension() == ".bit") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Loads vectors/<relative> into var, or skips the test.
#define ZELK_LOAD_VECTOR_OR_SKIP(var, relative)                                              \
    std::vector<uint8_t> var;                                                                 \
    do {                                                                                      \
        auto loaded_ = ::zelk::test::loadFile(::zelk::test::vectorsDir() / (relative));       \
        if (!loaded_) GTEST_SKIP() << "test stream " << (relative) << " not found under "     \
                                   << ::zelk::test::vectorsDir().string();                    \
        var = std::move(*loaded_);                                                            \
    } while (0)

struct Comparison {
    std::size_t compared = 0;
    std::size_t identical = 0;
    // Samples where ours is -32768 and the reference -32767: the references clip
    // negative peaks symmetrically, this decoder to the full int16 range.
    std::size_t negativeClip = 0;
    int maxDiff = 0;
    double identicalPercent() const { return compared ? 100.0 * identical / compared : 0.0; }
    double identicalApartFromClipPercent() const
    {
        return compared ? 100.0 * (identical + negativeClip) / compared : 0.0;
    }
};

// From the first sample over the reference's length (ours may be longer).
inline Comparison compareToReference(const std::vector<int16_t>& ours, const std::vector<int16_t>& ref)
{
    Comparison c;
    c.compared = std::min(ours.size(), ref.size());
    for (std::size_t i = 0; i < c.compared; ++i) {
        const int d = std::abs(ours[i] - ref[i]);
        if (d == 0) ++c.identical;
        if (ours[i] == -32768 && ref[i] == -32767) ++c.negativeClip;
        c.maxDiff = std::max(c.maxDiff, d);
    }
    return c;
}

// Samples (all channels) of one frame, from the first Layer III header in the stream.
inline std::size_t samplesPerFrame(const std::vector<uint8_t>& stream)
{
    for (std::size_t i = 0; i + 4 <= stream.size(); ++i) {
        if (stream[i] == 0xFF && (stream[i + 1] & 0xF6) == 0xF2) {
            const bool mpeg1 = (stream[i + 1] & 0x08) != 0;
            const bool mono = (stream[i + 3] >> 6) == 3;
            return (mpeg1 ? 1152u : 576u) * (mono ? 1u : 2u);
        }
    }
    return 0;
}

}  // namespace zelk::test
