// Test support for the demuxer: synthetic frames and tags, a WAV writer and
// the lame/mpg123 command-line tools run as black boxes. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace zelk::test {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void append(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// n MPEG-1 Layer III frames, 128 kbit/s, 44.1 kHz, joint stereo, no padding:
// 417 bytes each, body zero.
inline Bytes cbrFrames(int n)
{
    Bytes out;
    for (int i = 0; i < n; ++i) {
        Bytes f(417, 0);
        f[0] = 0xFF, f[1] = 0xFB, f[2] = 0x90, f[3] = 0x64;
        append(out, f);
    }
    return out;
}

inline Bytes syncsafe(uint32_t v)
{
    return {uint8_t(v >> 21 & 0x7F), uint8_t(v >> 14 & 0x7F), uint8_t(v >> 7 & 0x7F), uint8_t(v & 0x7F)};
}

inline void le32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// lame and mpg123 run as Linux commands through the POSIX shell; a Windows
// build (cmd.exe under wine) never has them.
inline bool haveTool(const char* name)
{
#if defined(_WIN32)
    (void)name;
    return false;
#else
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
#endif
}

// Why a test that needs the tool `name` skips, or empty when the tool is there.
inline std::string toolMissing(const char* name)
{
#if defined(_WIN32)
    return std::string(name) + " is a Linux tool, not run by the Windows build";
#else
    return haveTool(name) ? std::string() : std::string(name) + " is not installed";
#endif
}

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A fresh directory under the system's temporary directory, removed on exit.
class TempDir {
public:
    TempDir()
    {
        std::random_device random;
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        for (int tries = 0; tries < 100 && path_.empty() && !ec; ++tries) {
            const auto candidate = base / ("zelk-demux-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// 16-bit PCM WAV with `frames` sample frames of a tone with a little noise.
inline void writeWav(const std::filesystem::path& path, uint32_t frames, uint32_t rate, uint16_t channels)
{
    Bytes w;
    const uint32_t data = frames * channels * 2;
    append(w, std::string("RIFF"));
    le32(w, 36 + data);
    append(w, std::string("WAVEfmt "));
    le32(w, 16);
    w.insert(w.end(), {1, 0, uint8_t(channels), 0});
    le32(w, rate);
    le32(w, rate * channels * 2);
    w.insert(w.end(), {uint8_t(channels * 2), 0, 16, 0});
    append(w, std::string("data"));
    le32(w, data);
    uint32_t noise = 1;
    for (uint32_t i = 0; i < frames; ++i)
        for (uint16_t c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const int v = (int)(8000 * std::sin(i * (0.03 + 0.01 * c))) + int(noise >> 22) - 512;
            w.push_back(uint8_t(v & 0xFF));
            w.push_back(uint8_t((v >> 8) & 0xFF));
        }
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(w.data(), 1, w.size(), f);
    std::fclose(f);
}

}  // namespace zelk::test
