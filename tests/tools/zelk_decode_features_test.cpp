// zelk-decode's everyday features on lame streams made in the test: standard
// input and output, batch decoding with several jobs, --info, FLAC read back,
// start/duration on the command line, and the exit codes of bad usage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/lame_streams.h"
#include "support/temp_path.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

using namespace zelk::test;
namespace fs = std::filesystem;

namespace {

// Runs the built zelk-decode through the shell and judges it by exit code, error text and the
// bytes of the files it writes. Before each test the fixture makes a fresh directory holding a WAV
// and an MP3 for each lame case; afterwards it deletes the directory. The tests build argument
// strings with the path helpers, pass them to run and read the results back. Expected values come
// from a second route to the same audio, or from sizes worked out from the source signal.
class ZelkDecodeFeatures : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "the streams come from lame, a Linux tool run through the shell: not on Windows";
#endif
        // ZELK_BUILD_DIR must be defined by the build. A skip here also keeps the test body from
        // running.
        tool_ = fs::path(ZELK_BUILD_DIR) / "zelk-decode";
        if (!fs::exists(tool_)) GTEST_SKIP() << "zelk-decode not built at " << tool_;
        dir_ = zelk::test::uniqueTempPath("zelk-decode-features-" +
                                          std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir_);
        for (const LameCase& c : lameCases()) {
            // One second plus 999 sample frames is no whole number of MP3 frames, so a decoder
            // that fails to trim the padding gives a wrong length.
            if (!makeLameStream(dir_, c, static_cast<std::size_t>(c.sampleRate) + 999)) GTEST_SKIP() << "lame is not installed";
        }
    }
    void TearDown() override
    {
        // TearDown runs after a skip too, when dir_ may be empty or partly filled; the error code
        // keeps a failed removal from throwing.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    int run(const std::string& args)
    {
        // args is pasted into the shell line as it is, so it can carry redirections and pipes, and
        // paths in it need q().
        const int status = std::system(("\"" + tool_.string() + "\" " + args + " 2>\"" + (dir_ / "err.txt").string() + "\"").c_str());
#ifdef _WIN32
        return status;
#else
        // std::system returns a wait status, not the exit code. An end by signal becomes -1, which
        // no test expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    }
    std::string err() const
    {
        // Each run overwrites err.txt, so read it before the next one.
        const std::vector<uint8_t> b = readBytes(dir_ / "err.txt");
        return std::string(b.begin(), b.end());
    }
    std::string q(const fs::path& p) const { return "\"" + p.string() + "\""; }
    fs::path mp3(const char* name) const { return dir_ / (std::string(name) + ".mp3"); }

    fs::path tool_;
    fs::path dir_;
};

TEST_F(ZelkDecodeFeatures, StdinAndStdoutGiveTheFileResult)
{
    ASSERT_EQ(run("-o " + q(dir_ / "file.wav") + " " + q(mp3("vbr"))), 0) << err();
    // A pipe cannot seek: the WAV keeps its "unknown size" header, same data.
    ASSERT_EQ(run("-o - - < " + q(mp3("vbr")) + " | cat > " + q(dir_ / "pipe.wav")), 0) << err();
    const std::vector<uint8_t> file = readBytes(dir_ / "file.wav"), pipe = readBytes(dir_ / "pipe.wav");
    // Must stay fatal: the comparison below takes its length from file alone and would read past a
    // shorter pipe.
    ASSERT_EQ(file.size(), pipe.size());
    EXPECT_TRUE(std::equal(file.begin() + 44, file.end(), pipe.begin() + 44));
    // Stereo 16-bit is 4 bytes per sample frame: 45099 * 4 + 44 header bytes = 180440.
    EXPECT_EQ(file.size(), 44u + (44100 + 999) * 4) << "gapless: the source WAV's length";
    // Seeking works on standard input too (it is read into memory).
    ASSERT_EQ(run("--format raw --start 0.5 --duration 0.25 -o " + q(dir_ / "a.raw") + " " + q(mp3("vbr"))), 0);
    ASSERT_EQ(run("--format raw --start 0:00.5 --duration 0.25 -o - - < " + q(mp3("vbr")) + " > " + q(dir_ / "b.raw")), 0);
    const std::vector<uint8_t> a = readBytes(dir_ / "a.raw");
    // A quarter second at 44100 Hz is 11025 sample frames.
    EXPECT_EQ(a.size(), 11025u * 4);
    EXPECT_EQ(a, readBytes(dir_ / "b.raw"));
    // The cut must match the full decode from half a second in, 22050 * 4 = 88200 bytes after the
    // header, so seeking is exact to the sample.
    EXPECT_TRUE(std::equal(a.begin(), a.end(), file.begin() + 44 + 22050 * 4));
}

TEST_F(ZelkDecodeFeatures, BatchWithSeveralJobsEqualsOneByOne)
{
    std::string inputs;
    for (const LameCase& c : lameCases()) inputs += " " + q(mp3(c.name));
    ASSERT_EQ(run("-j 4 -d " + q(dir_ / "four") + inputs), 0) << err();
    ASSERT_EQ(run("-j 1 -d " + q(dir_ / "one") + inputs), 0) << err();
    for (const LameCase& c : lameCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("-o " + q(dir_ / "single.wav") + " " + q(mp3(c.name))), 0);
        const std::vector<uint8_t> single = readBytes(dir_ / "single.wav");
        // readBytes gives an empty vector for a missing file; without this check, outputs that
        // were never written would compare equal.
        EXPECT_GT(single.size(), 44u);
        EXPECT_EQ(readBytes(dir_ / "four" / (std::string(c.name) + ".wav")), single);
        EXPECT_EQ(readBytes(dir_ / "one" / (std::string(c.name) + ".wav")), single);
    }
    // One bad input among good ones: the others are still written, exit 1.
    EXPECT_EQ(run("-d " + q(dir_ / "mixed") + " " + q(dir_ / "missing.mp3") + inputs), 1);
    EXPECT_NE(err().find("cannot open"), std::string::npos) << err();
    // The missing file is first in the list and mono last, so this output shows that the batch
    // went on after the failure.
    EXPECT_TRUE(fs::exists(dir_ / "mixed" / "mono.wav"));
}

TEST_F(ZelkDecodeFeatures, InfoOnCbrAndVbr)
{
    for (const char* name : {"cbr", "vbr"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run("--info " + q(mp3(name)) + " > " + q(dir_ / "info.txt")), 0) << err();
        const std::vector<uint8_t> b = readBytes(dir_ / "info.txt");
        const std::string info(b.begin(), b.end());
        EXPECT_NE(info.find("44100"), std::string::npos) << info;
        // lame names its tag frame "Info" in constant bitrate files and "Xing" in variable ones.
        // The std::string makes this compare text, not pointers.
        EXPECT_NE(info.find(name == std::string("cbr") ? "Info" : "Xing"), std::string::npos) << info;
        EXPECT_NE(info.find("LAME"), std::string::npos) << info;
    }
    EXPECT_EQ(run("--info " + q(dir_ / "cbr.wav") + " > /dev/null"), 1) << "a WAV holds no MPEG frames";
}

TEST_F(ZelkDecodeFeatures, FlacReadsBackAsTheWav)
{
    if (!haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    for (const char* name : {"cbr", "mono", "lsf"}) {
        SCOPED_TRACE(name);
        // The code is kept because 1 may also mean a build without FLAC, which skips the test
        // instead of failing it.
        const int flac = run("--format flac -o " + q(dir_ / "x.flac") + " " + q(mp3(name)));
        // A build without the target's libsndfile (the 32-bit Linux leg) says so and writes nothing.
        if (flac == 1 && err().find("built without libsndfile") != std::string::npos) GTEST_SKIP() << err();
        ASSERT_EQ(flac, 0) << err();
        ASSERT_EQ(run("--format raw -o " + q(dir_ / "x.raw") + " " + q(mp3(name))), 0) << err();
        // sox decodes the FLAC independently; the options ask for headerless signed 16-bit
        // little-endian samples, the layout of x.raw.
        ASSERT_EQ(std::system(("sox " + q(dir_ / "x.flac") + " -t raw -e signed -b 16 -L " + q(dir_ / "back.raw")).c_str()), 0);
        const std::vector<uint8_t> raw = readBytes(dir_ / "x.raw");
        EXPECT_GT(raw.size(), 0u);
        EXPECT_EQ(readBytes(dir_ / "back.raw"), raw);
    }
}

TEST_F(ZelkDecodeFeatures, ExitCodes)
{
    // Code 2 marks a rejected command line. A null says leaves the error text unchecked.
    struct Case {
        std::string args;
        int exitCode;
        const char* says;
    } cases[] = {
        {"--version > /dev/null", 0, nullptr},
        {"--start 1:75 x.mp3", 2, "--start"},
        {"--duration abc x.mp3", 2, "--duration"},
        {"-j 0 -d out a.mp3 b.mp3", 2, "-j"},
        {"-o x.wav -d out a.mp3", 2, "exclude"},
        {"--format flac --float x.mp3", 2, "flac"},
        {"--path engine --start 1 x.mp3", 2, "--path plugin"},
        {"-d out - a.mp3", 2, "standard input"},
        {"--start 99 -o " + q(dir_ / "empty.wav") + " " + q(mp3("cbr")), 0, nullptr},
    };
    // The inputs of the rejected cases are not made here; an unopenable input gives 1, so a 2
    // shows that the arguments were refused first.
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), c.exitCode) << c.args << "\n" << err();
        if (c.says) {
            EXPECT_NE(err().find(c.says), std::string::npos) << c.args << "\n" << err();
        }
    }
    // A start past the end: a valid WAV without samples.
    EXPECT_EQ(readBytes(dir_ / "empty.wav").size(), 44u);
}

}  // namespace
