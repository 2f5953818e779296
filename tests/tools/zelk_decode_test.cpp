// zelk-decode as a user runs it: the engine path's raw and WAV output against
// the conformance reference, chunk sizes, format changes, and its exits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/vectors.h"
#include "support/temp_path.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

using namespace zelk::test;
namespace fs = std::filesystem;

namespace {

// Runs the built tool through the shell and checks its exit code, its standard error and the files
// it writes. The fixture gives each test a directory of its own, and run() builds the command
// line, waits for it and hands back a ToolRun. Tests pair run() with out() and quote(), then read
// the output back as bytes, with le16 and le32 picking out WAV header fields. A missing tool or
// test stream skips the test instead of failing it.
struct ToolRun {
    int exitCode;
    std::string err;
};

class ZelkDecode : public ::testing::Test {
protected:
    // The skip returns before dir_ is set, so a test without the tool leaves no directory behind.
    // The directory name carries the test's name.
    void SetUp() override
    {
#ifdef _WIN32
        tool_ = fs::path(ZELK_BUILD_DIR) / "zelk-decode.exe";
#else
        tool_ = fs::path(ZELK_BUILD_DIR) / "zelk-decode";
#endif
        if (!fs::exists(tool_)) GTEST_SKIP() << "zelk-decode not built at " << tool_.string();
        dir_ = zelk::test::uniqueTempPath(std::string("zelk-decode-test-") +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown after a skipped SetUp too, hence the check for an empty dir_.
        // The error_code overload keeps a failed removal from throwing out of the test.
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // The arguments go to the shell as they are, so a caller may add its own redirection of
    // standard output, as the "-o -" and --help runs do. Paths in them must already be quoted.
    ToolRun run(const std::string& args)
    {
        // Every run in a test overwrites this file, so its text is read into the result before the
        // next run.
        const fs::path err = dir_ / "stderr.txt";
        std::string command = "\"" + tool_.string() + "\" " + args + " 2>\"" + err.string() + "\"";
#ifdef _WIN32
        // cmd.exe drops the first and last quote of a command that has several.
        command = "\"" + command + "\"";
#endif
        const int status = std::system(command.c_str());
#ifdef _WIN32
        const int code = status;
#else
        // WEXITSTATUS means something only after a normal exit. Any other ending becomes -1, which
        // matches none of the codes the tests expect (0, 1 and 2).
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
        const auto text = loadFile(err);
        std::string said = text ? std::string(text->begin(), text->end()) : std::string();
#ifdef _WIN32
        // Standard error is a text stream there: every "\n" arrives as "\r\n".
        std::erase(said, '\r');
#endif
        return {code, said};
    }

    // Keeps a path with spaces as one shell argument. Nothing is escaped, so the path itself must
    // hold no double quote.
    static std::string quote(const fs::path& p) { return "\"" + p.string() + "\""; }
    fs::path out(const char* name) const { return dir_ / name; }

    fs::path tool_;
    // Empty until SetUp has passed its skip.
    fs::path dir_;
};

uint32_t le32(const std::vector<uint8_t>& b, std::size_t at)
{
    // The top byte is widened to unsigned before the shift, because as an int a value of 0x80 or
    // more would run into the sign bit. Bytes 44 AC 00 00 give 0xAC44, which is 44100. The caller
    // makes sure that at + 3 is inside the buffer.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint32_t le16(const std::vector<uint8_t>& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

// Counts newlines, so a last line without one is not counted.
int lines(const std::string& s)
{
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

}  // namespace

TEST_F(ZelkDecode, RawOutputMeetsTheConformanceReference)
{
    const fs::path input = vectorsDir() / "iso" / "l3-compl.bit";
    ZELK_LOAD_VECTOR_OR_SKIP(refBytes, "iso/l3-compl.pcm");
    const ToolRun r = run("--path engine --format raw -o " + quote(out("out.pcm")) + " " + quote(input));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto ours = loadFile(out("out.pcm"));
    ASSERT_TRUE(ours);
    const std::vector<int16_t> ref = toSamples(refBytes);
    const std::vector<int16_t> pcm = toSamples(*ours);
    const Comparison c = compareToReference(pcm, ref);
    EXPECT_EQ(pcm.size(), ref.size());
    // No sample may be more than one step from the reference, and 99.5 percent must match exactly
    // once clipping is set aside.
    EXPECT_LE(c.maxDiff, 1);
    EXPECT_GE(c.identicalApartFromClipPercent(), 99.5);

    // Feeding 7 bytes at a time, and writing standard output, changes nothing.
    const ToolRun small = run("--path engine --format raw --chunk 7 -o - " + quote(input) + " >" +
                          quote(out("small.pcm")));
    ASSERT_EQ(small.exitCode, 0) << small.err;
    // ours was asserted to be present above, so a missing small.pcm fails here too.
    EXPECT_TRUE(loadFile(out("small.pcm")) == ours);
}

TEST_F(ZelkDecode, WavFileCarriesTheStreamFormatAndPatchedSizes)
{
    const fs::path input = vectorsDir() / "iso" / "l3-sin1k0db.bit";
    if (!fs::exists(input)) GTEST_SKIP() << input.string() << " not found";
    // The raw decode of the same input supplies the samples the WAV must carry after its header.
    ASSERT_EQ(run("--path engine --format raw -o " + quote(out("x.pcm")) + " " + quote(input)).exitCode, 0);
    const ToolRun r = run("--path engine --verbose -o " + quote(out("x.wav")) + " " + quote(input));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The newline in the pattern ends the number, so 3150 would not pass for 315. The counts
    // belong to this one stream.
    EXPECT_NE(r.err.find("frames decoded: 315\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("frames broken: 2\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bytes skipped: 215\n"), std::string::npos) << r.err;
    // Shows that the line is there at all; without it the next check would also pass on a report
    // that never mentions clipping.
    EXPECT_NE(r.err.find("samples clipped: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("samples clipped: 0\n"), std::string::npos) << "a 0 dB sine clips";

    const auto wav = loadFile(out("x.wav"));
    const auto raw = loadFile(out("x.pcm"));
    ASSERT_TRUE(wav && raw);
    // 44 is 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk header. This must stay
    // an ASSERT: the fixed offsets read below and the comparison from byte 44 rely on this size.
    ASSERT_EQ(wav->size(), 44 + raw->size());
    EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");
    EXPECT_EQ(le32(*wav, 4), wav->size() - 8);
    EXPECT_EQ(std::string(wav->begin() + 8, wav->begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(*wav, 16), 16u);
    EXPECT_EQ(le16(*wav, 20), 1u);
    EXPECT_EQ(le16(*wav, 22), 2u);
    EXPECT_EQ(le32(*wav, 24), 44100u);
    // Bytes per second: 44100 frames of 2 channels at 2 bytes each, 176400.
    EXPECT_EQ(le32(*wav, 28), 44100u * 4);
    EXPECT_EQ(le16(*wav, 32), 4u);
    EXPECT_EQ(le16(*wav, 34), 16u);
    EXPECT_EQ(std::string(wav->begin() + 36, wav->begin() + 40), "data");
    EXPECT_EQ(le32(*wav, 40), raw->size());
    EXPECT_TRUE(std::equal(raw->begin(), raw->end(), wav->begin() + 44));
}

TEST_F(ZelkDecode, SampleRateChangeKeepsTheFirstWavFormatAndSaysSoOnce)
{
    const fs::path input = vectorsDir() / "robustness" / "l3-nonstandard-he_44_48khz.bit";
    if (!fs::exists(input)) GTEST_SKIP() << input.string() << " not found";
    const ToolRun wav = run("--path engine -o " + quote(out("x.wav")) + " " + quote(input));
    ASSERT_EQ(wav.exitCode, 0) << wav.err;
    EXPECT_EQ(lines(wav.err), 1) << wav.err;
    EXPECT_NE(wav.err.find("44100 to 48000"), std::string::npos) << wav.err;
    const ToolRun raw = run("--path engine --format raw -o " + quote(out("x.pcm")) + " " + quote(input));
    ASSERT_EQ(raw.exitCode, 0) << raw.err;
    // Raw output has no header to contradict, so the rate change goes unreported.
    EXPECT_EQ(raw.err, "");
    // The WAV holds as much sample data as the raw file, so nothing after the change was dropped.
    EXPECT_EQ(fs::file_size(out("x.wav")), 44 + fs::file_size(out("x.pcm")));
}

TEST_F(ZelkDecode, Exits)
{
    if (!fs::exists(vectorsDir() / "robustness")) GTEST_SKIP() << "no robustness streams under " << vectorsDir();
    struct Case {
        std::string args;
        int exitCode;
        const char* says;  // expected in the single line on standard error
    } cases[] = {
        {"--path engine -o " + quote(out("a.wav")) + " " + quote(dir_ / "missing.mp3"), 1, "cannot open"},
        // Refused before anything opens it, on every system alike.
        {"--path engine -o " + quote(out("b.wav")) + " " + quote(dir_), 1, "it is a directory"},
        {"--path engine -o " + quote(dir_ / "no" / "such" / "dir.wav") + " " +
             quote(vectorsDir() / "iso" / "l3-si.bit"),
         1, "cannot create"},
        {"--path engine -o " + quote(out("c.wav")) + " " + quote(vectorsDir() / "robustness" / "l2-fl10.bit"), 1,
         "Layer II is not supported"},
        // A broken frame is named on every path; it is no failure.
        {"--path engine -o " + quote(out("d.wav")) + " " +
             quote(vectorsDir() / "robustness" / "l3-nonstandard-compl-sideinfo-bigvalues.bit"),
         0, "1 broken frame(s) left out"},
        {"-o " + quote(out("e.wav")) + " " +
             quote(vectorsDir() / "robustness" / "l3-nonstandard-compl-sideinfo-bigvalues.bit"),
         0, "1 broken frame(s) became silence"},
        {"--path plugin -o " + quote(out("f.wav")) + " " +
             quote(vectorsDir() / "robustness" / "l3-nonstandard-compl-sideinfo-bigvalues.bit"),
         0, "broken frames became 1152 sample frame(s) of silence"},
        {"--bogus x.mp3", 2, "unknown option"},
        {"--chunk 0 x.mp3", 2, "--chunk"},
        {"--format mp4 x.mp3", 2, "--format"},
        {"--path engine", 2, "no input"},
        {"a.mp3 b.mp3", 2, "several inputs need -d"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.err;
        if (c.says == nullptr) {
            EXPECT_EQ(r.err, "") << c.args;
            continue;
        }
        // rfind from position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(r.err.rfind("zelk-decode: ", 0), 0u) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
        // Only failed runs are held to one line; usage errors and successful runs may print more.
        if (c.exitCode == 1) {
            EXPECT_EQ(lines(r.err), 1) << c.args << "\n" << r.err;
        }
    }
    // Looks at what the Layer II case in the table left behind, so it has to follow the loop.
    EXPECT_FALSE(fs::exists(out("c.wav"))) << "nothing decodable leaves no output file";
#ifndef _WIN32
    // A failed run removes its partial output only when that is a regular file:
    // run as root, removing /dev/null would break every later command.
    if (fs::is_character_file("/dev/null")) {
        for (const char* path : {"engine", "plugin", "exact"}) {
            const ToolRun r = run(std::string("--path ") + path + " -o /dev/null " +
                                  quote(vectorsDir() / "robustness" / "l2-fl10.bit"));
            EXPECT_EQ(r.exitCode, 1) << r.err;
            // Checked after each run, so the message names the path that removed the device.
            EXPECT_TRUE(fs::is_character_file("/dev/null")) << "a failed --path " << path << " run removed /dev/null";
        }
    }
#endif
    const ToolRun help = run("--help >" + quote(out("help.txt")));
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_GT(fs::file_size(out("help.txt")), 100u);
}
