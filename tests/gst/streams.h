// Test support for the GStreamer element: the lame-made streams of the
// gapless table (CBR, VBR, LSF, mono), made once per test program in a
// temporary directory, and removed at exit (without lame the list is empty);
// and messy streams made from them: truncated, damaged, joined.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/lame_streams.h"
#include "support/temp_path.h"
#include "support/vectors.h"

namespace zelk::test {

struct LameFile {
    std::string name;
    std::filesystem::path path;
    std::size_t sourceFrames;  // sample frames of the encoder's input
    int sampleRate;
    int channels;
};

// seconds of each case's test signal.
inline const std::vector<LameFile>& lameFiles(double seconds = 3.0)
{
    struct Dir {
        std::filesystem::path path = uniqueTempPath("zelk-gst-streams");
        Dir() { std::filesystem::create_directories(path); }
        ~Dir()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Dir dir;
    static const std::vector<LameFile> files = [&] {
        std::vector<LameFile> made;
        for (const LameCase& c : lameCases()) {
            const auto frames = static_cast<std::size_t>(seconds * c.sampleRate);
            if (!makeLameStream(dir.path, c, frames)) return std::vector<LameFile>{};
            made.push_back({c.name, dir.path / (std::string(c.name) + ".mp3"), frames, c.sampleRate, c.channels});
        }
        return made;
    }();
    return files;
}

inline std::filesystem::path writeStream(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::filesystem::path path = uniqueTempPath("zelk-gst-" + name).concat(".mp3");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Where the frames of an MPEG-1 Layer III stream without CRC start.
inline std::vector<std::size_t> frameOffsets(const std::vector<uint8_t>& s)
{
    static const int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int rates[4] = {44100, 48000, 32000, 0};
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i + 8 < s.size();) {
        const int rate = rates[(s[i + 2] >> 2) & 3];
        const int bitrate = kbps[s[i + 2] >> 4];
        if (s[i] != 0xFF || s[i + 1] != 0xFB || rate == 0 || bitrate == 0) {
            ++i;
            continue;
        }
        found.push_back(i);
        i += static_cast<std::size_t>(144000 * bitrate / rate + ((s[i + 2] >> 1) & 1));
    }
    return found;
}

// Every fifth frame claims a part2_3_length of 4095 bits for its first
// granule and channel: more than the frame holds, so the plug-in drops it.
inline std::vector<uint8_t> withBrokenFrames(std::vector<uint8_t> s)
{
    const std::vector<std::size_t> frames = frameOffsets(s);
    for (std::size_t k = 4; k < frames.size(); k += 5) {
        s[frames[k] + 6] |= 0x0F;
        s[frames[k] + 7] = 0xFF;
    }
    return s;
}

struct MessyStream {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<int> rates;  // the output caps' rates in order
};

// From a 44.1 kHz CBR stream `a` and a 22.05 kHz stream `b`: cut short,
// damaged in several ways, too short to settle early, and joined; with the
// damaged-side-info vector where ../shared/ has it.
inline std::vector<MessyStream> messyStreams(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    std::vector<MessyStream> cases;
    cases.push_back({"truncated", std::vector<uint8_t>(a.begin(), a.begin() + a.size() * 61 / 100), {44100}});
    std::vector<uint8_t> flipped = a;
    for (std::size_t i = 2000; i < flipped.size(); i += 499) flipped[i] ^= 0x5A;
    cases.push_back({"bit-flips", flipped, {44100}});
    std::vector<uint8_t> junk(a.begin(), a.begin() + a.size() / 2);
    for (int i = 0; i < 3000; ++i) junk.push_back(static_cast<uint8_t>(i * 37 + (i >> 3)));
    junk.insert(junk.end(), a.begin() + a.size() / 2, a.end());
    cases.push_back({"junk-inside", junk, {44100}});
    cases.push_back({"broken-frames", withBrokenFrames(a), {44100}});
    // The Xing frame and two audio frames: the format is settled at the end.
    cases.push_back({"two-frames", std::vector<uint8_t>(a.begin(), a.begin() + frameOffsets(a).at(3)), {44100}});
    std::vector<uint8_t> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    cases.push_back({"joined-44k-22k", joined, {44100, 22050}});
    if (auto damaged = loadFile(vectorsDir() / "robustness" / "l3-nonstandard-compl-sideinfo-bigvalues.bit")) {
        cases.push_back({"damaged-side-info", *damaged, {48000}});
    }
    return cases;
}

}  // namespace zelk::test
