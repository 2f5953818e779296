// Test support: MP3 files made in the test with Debian's lame from WAV files
// the test writes itself (a few tones with a sweep, so every position is
// distinct), in a fresh temporary directory. A missing lame gives no stream;
// the caller skips. Header-only.
#pragma once

#include <cmath>
#include <numbers>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zelk::test {

// Linux tools through the POSIX shell; never on Windows (cmd.exe under wine).
inline bool haveProgram(const std::string& name)
{
#if defined(_WIN32)
    (void)name;
    return false;
#else
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
#endif
}

struct LameCase {
    const char* name;
    int sampleRate;
    int channels;
    const char* lameOptions;
};

// CBR, VBR, LSF and mono: the gapless table.
inline const std::vector<LameCase>& lameCases()
{
    static const std::vector<LameCase> cases = {
        {"cbr", 44100, 2, "-b 128"},
        {"vbr", 44100, 2, "-V 2"},
        {"lsf", 22050, 2, "-b 64"},
        {"mono", 44100, 1, "-b 96"},
    };
    return cases;
}

// Interleaved 16-bit samples, frames sample frames.
inline std::vector<int16_t> testSignal(int sampleRate, int channels, std::size_t frames)
{
    std::vector<int16_t> pcm(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        for (int c = 0; c < channels; ++c) {
            const double f = 300.0 + 200.0 * c + 400.0 * t;  // slow sweep
            pcm[i * channels + c] = static_cast<int16_t>(9000.0 * std::sin(2 * std::numbers::pi * f * t) +
                                                         3000.0 * std::sin(2 * std::numbers::pi * 3100.0 * t));
        }
    }
    return pcm;
}

inline void writeWav(const std::filesystem::path& path, const std::vector<int16_t>& pcm, int sampleRate, int channels)
{
    auto le = [](std::ofstream& o, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) o.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::ofstream o(path, std::ios::binary);
    const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
    o.write("RIFF", 4);
    le(o, 36 + data, 4);
    o.write("WAVEfmt ", 8);
    le(o, 16, 4);
    le(o, 1, 2);
    le(o, static_cast<uint32_t>(channels), 2);
    le(o, static_cast<uint32_t>(sampleRate), 4);
    le(o, static_cast<uint32_t>(sampleRate * channels * 2), 4);
    le(o, static_cast<uint32_t>(channels * 2), 2);
    le(o, 16, 2);
    o.write("data", 4);
    le(o, data, 4);
    o.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(data));
}

inline std::vector<uint8_t> readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<int16_t> readRaw16(const std::filesystem::path& path)
{
    const std::vector<uint8_t> b = readBytes(path);
    std::vector<int16_t> s(b.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return s;
}

// dir/<name>.wav and dir/<name>.mp3 for one case; false without lame.
inline bool makeLameStream(const std::filesystem::path& dir, const LameCase& c, std::size_t frames,
                           std::vector<int16_t>* source = nullptr)
{
    if (!haveProgram("lame")) return false;
    const std::vector<int16_t> pcm = testSignal(c.sampleRate, c.channels, frames);
    const std::filesystem::path wav = dir / (std::string(c.name) + ".wav");
    writeWav(wav, pcm, c.sampleRate, c.channels);
    if (source) *source = pcm;
    const std::string command = std::string("lame --quiet ") + c.lameOptions + " \"" + wav.string() + "\" \"" +
                                (dir / (std::string(c.name) + ".mp3")).string() + "\"";
    return std::system(command.c_str()) == 0;
}

}  // namespace zelk::test
