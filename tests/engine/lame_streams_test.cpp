// Streams made by another encoder (Debian's lame, see data/make-fixtures.sh),
// decoded here and by mpg123 run as a black box: both must agree within 1 LSB.
// Covers what the ISO set lacks: stereo LSF, 320 kbit/s at 48 kHz, CRC words.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/engine_harness.h"
#include "support/vectors.h"
#include "support/temp_path.h"

using namespace zelk::test;
namespace fs = std::filesystem;

namespace {

// Decodes a set of MP3 fixtures with this decoder and with the mpg123 command, then compares
// sample counts and values. The tool is probed first through the shell, where a missing program
// gives a non-zero exit status and so a skip instead of a failure. Its PCM passes through a
// temporary file that is read back into memory.
bool haveMpg123()
{
    return std::system("mpg123 --version >/dev/null 2>&1") == 0;
}

// Returns nullopt when the tool fails or its output cannot be read, so the caller can tell this
// from a short decode.
std::optional<std::vector<int16_t>> mpg123Decode(const fs::path& input)
{
    const fs::path out = zelk::test::uniqueTempPath("zelk-mpg123-" + input.stem().string()).string() + ".pcm";
    // With --no-gapless the encoder's delay and padding samples stay in the output; trimming them
    // would break the equal sample counts checked below. -s writes raw samples to standard output,
    // and the quotes keep paths with spaces whole.
    const std::string command =
        "mpg123 -q --no-gapless -s \"" + input.string() + "\" >\"" + out.string() + "\" 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    auto bytes = loadFile(out);
    std::error_code ec;
    // Removal comes before the check of bytes, so a failed read does not leave the file behind.
    // The error_code form does not throw.
    fs::remove(out, ec);
    if (!bytes) return std::nullopt;
    return toSamples(*bytes);
}

}  // namespace

TEST(LameStreams, AgreeWithMpg123)
{
#if defined(_WIN32)
    GTEST_SKIP() << "mpg123 is a Linux tool run through the POSIX shell: not in the Windows build";
#endif
    if (!haveMpg123()) GTEST_SKIP() << "mpg123 is not installed";
    const fs::path data = fs::path(ZELK_SOURCE_DIR) / "tests" / "engine" / "data";
    const char* names[] = {"lame-crc-joint.mp3", "lame-48k-320k-stereo.mp3", "lame-22k-64k-stereo.mp3",
                           "lame-24k-48k-joint.mp3", "lame-16k-32k-mono.mp3"};
    for (const char* name : names) {
        const auto stream = loadFile(data / name);
        ASSERT_TRUE(stream) << name;
        DecodeStatistics stats{};
        const std::vector<int16_t> ours = decodeStream(*stream, 4096, &stats);
        const auto theirs = mpg123Decode(data / name);
        ASSERT_TRUE(theirs) << "mpg123 failed on " << name;
        const Comparison c = compareToReference(ours, *theirs);
        std::printf("%-26s frames %4u samples %7zu identical %7.3f %% max diff %d\n", name,
                    stats.framesDecoded, ours.size(), c.identicalPercent(), c.maxDiff);
        EXPECT_EQ(stats.framesBroken, 0u) << name;
        EXPECT_EQ(ours.size(), theirs->size()) << name;
        EXPECT_LE(c.maxDiff, 1) << name;
        // Rounding may differ by 1 LSB, but in at most 0.5 % of the samples: a constant offset of
        // 1 would pass the check above and fail here.
        EXPECT_GE(c.identicalPercent(), 99.5) << name;
    }
}
