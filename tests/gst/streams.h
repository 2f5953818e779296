// Test support for the GStreamer element: the lame-made streams of the
// gapless table (CBR, VBR, LSF, mono), made once per test program in a
// temporary directory, and removed at exit. Without lame the list is empty.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/lame_streams.h"
#include "support/temp_path.h"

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

}  // namespace zelk::test
