// Test support: other MP3 decoders (ffmpeg, mpg123) run as black boxes on a
// stream made in the test, and the small pieces of Huffman coding such streams
// are written with. Used by the tests that compare this engine with decoders it
// shares no code with. Runs the tools through std::system and exchanges files in
// the temporary directory; a missing tool or a failed run gives no result, never
// a test failure by itself. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/bit_writer.h"
#include "support/vectors.h"
#include "support/temp_path.h"

namespace zelk::test {

// Why no reference decoder runs in this build, or null where they can. On
// Windows std::system is cmd.exe (under wine), where the Linux tools and the
// POSIX redirections are missing, and parallel tests opening "/dev/null" even
// make a failed probe look like success ("Sharing violation").
inline const char* referenceToolsUnavailable()
{
#if defined(_WIN32)
    return "ffmpeg and mpg123 are Linux tools run through the POSIX shell: not in the Windows build";
#else
    return nullptr;
#endif
}

inline bool haveTool(const std::string& tool)
{
    if (referenceToolsUnavailable() != nullptr) return false;
    return std::system((tool + " -version >/dev/null 2>&1 || " + tool + " --version >/dev/null 2>&1").c_str()) == 0;
}

// The 16-bit PCM that `tool` ("ffmpeg" or "mpg123") makes of `stream`, from the
// first frame on (mpg123 without gapless trimming). `name` keeps the temporary
// files of different callers apart.
inline std::optional<std::vector<int16_t>> referenceDecode(const std::string& tool, const std::vector<uint8_t>& stream,
                                                           const std::string& name)
{
    namespace fs = std::filesystem;
    const fs::path base = uniqueTempPath("zelk-" + name + "-" + tool);
    const fs::path in = base.string() + ".mp3";
    const fs::path out = base.string() + ".pcm";
    {
        std::FILE* f = std::fopen(in.string().c_str(), "wb");
        if (f == nullptr) return std::nullopt;
        std::fwrite(stream.data(), 1, stream.size(), f);
        std::fclose(f);
    }
    const std::string command =
        tool == "ffmpeg"
            ? "ffmpeg -v error -y -i \"" + in.string() + "\" -f s16le -acodec pcm_s16le \"" + out.string() + "\""
            : "mpg123 -q --no-gapless -s \"" + in.string() + "\" >\"" + out.string() + "\" 2>/dev/null";
    const int status = std::system(command.c_str());
    auto bytes = loadFile(out);
    std::error_code ec;
    fs::remove(in, ec);
    fs::remove(out, ec);
    if (status != 0 || !bytes) return std::nullopt;
    return toSamples(*bytes);
}

// Checks `ours` against what `tool` makes of `stream`: as many samples, none more
// than 1 LSB apart; a failed run of the tool is a fatal failure (callers wrap the
// call in ASSERT_NO_FATAL_FAILURE). Prints one line per comparison, with `peak`
// where the caller has it.
inline void expectWithinOneLsbOf(const std::string& tool, const std::vector<uint8_t>& stream,
                                 const std::vector<int16_t>& ours, const std::string& name,
                                 const std::string& tempName, std::optional<int> peak = std::nullopt)
{
    const auto theirs = referenceDecode(tool, stream, tempName);
    ASSERT_TRUE(theirs) << tool << " failed";
    const Comparison cmp = compareToReference(ours, *theirs);
    const std::string peakText = peak ? " peak " + std::to_string(*peak) : std::string();
    std::printf("%-24s %-7s samples %6zu%s identical %7.3f %% max diff %d\n", name.c_str(), tool.c_str(),
                ours.size(), peakText.c_str(), cmp.identicalPercent(), cmp.maxDiff);
    EXPECT_EQ(ours.size(), theirs->size()) << tool;
    EXPECT_LE(cmp.maxDiff, 1) << tool;
}

// One big_values pair of Huffman table 1 (ISO/IEC 11172-3 Table 3-B.7), values
// -1..1, then the signs of the nonzero ones.
inline void putTable1Pair(BitWriter& w, int x, int y)
{
    static const char* const codes[2][2] = {{"1", "001"}, {"01", "000"}};
    for (const char* c = codes[x != 0][y != 0]; *c != '\0'; ++c) w.put(*c == '1' ? 1 : 0, 1);
    if (x != 0) w.put(x < 0 ? 1 : 0, 1);
    if (y != 0) w.put(y < 0 ? 1 : 0, 1);
}

// All bits written to `from`, appended to `to`.
inline void appendBits(BitWriter& to, const BitWriter& from)
{
    for (std::size_t i = 0; i < from.bits(); ++i) to.put((from.bytes()[i / 8] >> (7 - i % 8)) & 1, 1);
}

// A granule's scale factors and Huffman bits appended to the frame's main data,
// with part2_3_length set to their sum.
inline void appendGranule(BitWriter& main, GranuleFields& g, const BitWriter& part2, const BitWriter& huff)
{
    g.part2_3_length = static_cast<int>(part2.bits() + huff.bits());
    appendBits(main, part2);
    appendBits(main, huff);
}

// The frame of `f` with `main` as its main data appended to `stream`; the main
// data must fit in the frame.
inline void appendFrame(std::vector<uint8_t>& stream, FrameFields& f, const BitWriter& main)
{
    f.mainData = main.bytes();
    EXPECT_LE(static_cast<int>(f.mainData.size()), mainDataLength(f));
    append(stream, buildFrame(f));
}

}  // namespace zelk::test
