// zelk-decode's everyday features on lame streams made in the test: standard
// input and output, a pipe named as the input, batch decoding with several
// jobs, --info, FLAC read back, start/duration on the command line, and the
// exit codes of bad usage; then
// the edges: unreadable inputs, outputs that survive a failure, refusals,
// seeks and their fallbacks, format changes, and tiny plug-in input buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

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

// A pipe named as the input (a FIFO, a process substitution) can be neither
// sized nor seeked: it is read whole, as standard input is, and gives the
// file's result on each path, with a start and on threads, and for --info.
TEST_F(ZelkDecodeFeatures, APipeNamedAsTheInputIsReadWhole)
{
    if (!haveProgram("mkfifo")) GTEST_SKIP() << "mkfifo is not installed";
    const fs::path fifo = dir_ / "pipe.mp3";
    ASSERT_EQ(std::system(("mkfifo " + q(fifo)).c_str()), 0);
    // The writer waits in the background until zelk-decode opens the pipe.
    const std::string feed = "cat " + q(mp3("vbr")) + " > " + q(fifo) + " &";
    for (const char* options : {"--path exact --start 0.25", "--path plugin", "--threads 2", "--info"}) {
        SCOPED_TRACE(options);
        const std::string to = std::string(options) == "--info" ? " > " : " --format raw -o ";
        ASSERT_EQ(run(options + to + q(dir_ / "file.out") + " " + q(mp3("vbr"))), 0) << err();
        ASSERT_EQ(std::system(feed.c_str()), 0);
        ASSERT_EQ(run(options + to + q(dir_ / "pipe.out") + " " + q(fifo)), 0) << err();
        EXPECT_GT(fs::file_size(dir_ / "file.out"), 0u);
        EXPECT_EQ(readBytes(dir_ / "pipe.out"), readBytes(dir_ / "file.out"));
    }
}

// Frames no path decodes (MPEG-2.5 here) become silence, and the run says
// so on the default and the plug-in path: no audio goes missing unnoticed.
TEST_F(ZelkDecodeFeatures, FramesNotDecodedAreNamed)
{
    std::vector<uint8_t> bytes = readBytes(mp3("cbr"));
    ASSERT_FALSE(bytes.empty());
    // Six silent MPEG-2.5 Layer III frames, 8 kbit/s at 8 kHz (72 bytes each).
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> frame(72, 0);
        frame[0] = 0xFF, frame[1] = 0xE3, frame[2] = 0x18, frame[3] = 0xC4;
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    const fs::path joined = dir_ / "joined.mp3";
    std::ofstream(joined, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    for (const char* path : {"exact", "plugin"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(run(std::string("--path ") + path + " --format raw -o " + q(dir_ / "x.raw") + " " + q(joined)), 0)
            << err();
        EXPECT_NE(err().find("6 frame(s) not MPEG-1/2 Layer III became silence"), std::string::npos) << err();
    }
}

// Zeros over a header hide its frame: both demuxing paths say so, and the
// frames whose main data lay in the lost ones become silence, not noise from
// main data stored before the damage. The tags of two files joined are no damage.
TEST_F(ZelkDecodeFeatures, DamageBetweenFramesIsNamedTagsAreNot)
{
    const auto peak = [](const std::vector<int16_t>& pcm) {
        int largest = 0;
        for (const int16_t v : pcm) largest = std::max(largest, std::abs(int{v}));
        return largest;
    };
    const std::vector<uint8_t> clean = readBytes(mp3("cbr"));
    ASSERT_GT(clean.size(), 4000u);
    std::vector<uint8_t> damaged = clean;
    for (std::size_t i = 5900; i < 6800 && i < damaged.size(); ++i) damaged[i] = 0;
    std::vector<uint8_t> joined = clean;
    std::vector<uint8_t> tags(128, 0);
    tags[0] = 'T', tags[1] = 'A', tags[2] = 'G';
    const uint8_t id3[] = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
    tags.insert(tags.end(), std::begin(id3), std::end(id3));
    tags.resize(tags.size() + 20, 0);
    joined.insert(joined.end(), tags.begin(), tags.end());
    joined.insert(joined.end(), clean.begin(), clean.end());
    for (const char* path : {"exact", "plugin"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(run(std::string("--path ") + path + " --format raw -o " + q(dir_ / "clean.raw") + " " + q(mp3("cbr"))), 0);
        const int cleanPeak = peak(readRaw16(dir_ / "clean.raw"));
        for (const auto& [name, bytes, named] : {std::tuple{"damaged.mp3", damaged, true}, {"joined.mp3", joined, false}}) {
            SCOPED_TRACE(name);
            const fs::path file = dir_ / name;
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
            ASSERT_EQ(run(std::string("--path ") + path + " --format raw -o " + q(dir_ / "x.raw") + " " + q(file)), 0)
                << err();
            EXPECT_EQ(err().find("damaged byte(s) between frames") != std::string::npos, named) << err();
            // Decoded from main data stored before the damage, the frames after
            // it peaked at 2.8 times the clean decode; the partly zeroed frame
            // and the one after the silence still go somewhat over.
            EXPECT_LT(peak(readRaw16(dir_ / "x.raw")), 2 * cleanPeak);
        }
    }
    // The bare engine tells no tags from damage, but says what it skipped.
    ASSERT_EQ(run("--path engine --format raw -o " + q(dir_ / "x.raw") + " " + q(dir_ / "damaged.mp3")), 0) << err();
    EXPECT_NE(err().find("byte(s) held no frame the engine decodes"), std::string::npos) << err();
    ASSERT_EQ(run("--info " + q(dir_ / "damaged.mp3") + " > " + q(dir_ / "info.txt")), 0) << err();
    const std::vector<uint8_t> info = readBytes(dir_ / "info.txt");
    EXPECT_NE(std::string(info.begin(), info.end()).find("Damage: "), std::string::npos);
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
        const int flac = run("--format flac -o " + q(dir_ / "x.flac") + " " + q(mp3(name)));
        // A build without the target's libsndfile (the 32-bit Linux leg) says so and writes nothing.
        if (flac == 1 && err().find("built without libsndfile") != std::string::npos) GTEST_SKIP() << err();
        ASSERT_EQ(flac, 0) << err();
        ASSERT_EQ(run("--format raw -o " + q(dir_ / "x.raw") + " " + q(mp3(name))), 0) << err();
        ASSERT_EQ(std::system(("sox " + q(dir_ / "x.flac") + " -t raw -e signed -b 16 -L " + q(dir_ / "back.raw")).c_str()), 0);
        const std::vector<uint8_t> raw = readBytes(dir_ / "x.raw");
        EXPECT_GT(raw.size(), 0u);
        EXPECT_EQ(readBytes(dir_ / "back.raw"), raw);
    }
    // Without samples (a start past the end) still a FLAC file, of no samples.
    for (const char* path : {"exact", "plugin"}) {
        ASSERT_EQ(run(std::string("--path ") + path + " --format flac --start 30 -o " + q(dir_ / "late.flac") + " " +
                      q(mp3("cbr"))),
                  0)
            << err();
        ASSERT_EQ(std::system(("sox " + q(dir_ / "late.flac") + " -t raw -e signed -b 16 -L " + q(dir_ / "late.raw")).c_str()), 0)
            << path;
        EXPECT_EQ(fs::file_size(dir_ / "late.raw"), 0u) << path;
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

namespace {

class ZelkDecodeEdges : public ZelkDecodeFeatures {};

long lineCount(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

std::string slurp(const fs::path& p)
{
    const std::vector<uint8_t> b = readBytes(p);
    return std::string(b.begin(), b.end());
}

TEST_F(ZelkDecodeEdges, UnreadableInputsFailAtOnceAndOutputsSurviveFailures)
{
    // A directory as INPUT: one line and exit 1, alone, in a batch, with --info, on every path.
    for (const char* path : {"exact", "plugin", "engine"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run(std::string("--path ") + path + " -o " + q(dir_ / "d.wav") + " " + q(dir_)), 1);
        EXPECT_NE(err().find("it is a directory"), std::string::npos) << err();
        EXPECT_EQ(lineCount(err()), 1) << err();
    }
    EXPECT_EQ(run("-d " + q(dir_ / "batch") + " " + q(dir_) + " " + q(mp3("cbr"))), 1);
    EXPECT_NE(err().find("it is a directory"), std::string::npos) << err();
    EXPECT_TRUE(fs::exists(dir_ / "batch" / "cbr.wav"));
    EXPECT_EQ(run("--info " + q(dir_) + " " + q(mp3("cbr")) + " >" + q(dir_ / "info.txt")), 1);
    EXPECT_NE(err().find("it is a directory"), std::string::npos) << err();
    EXPECT_NE(slurp(dir_ / "info.txt").find("44100"), std::string::npos);

    // A failed decode leaves an existing output as it was, and no temporary file beside it.
    const fs::path keep = dir_ / "keep" / "out.wav";
    fs::create_directories(keep.parent_path());
    std::ofstream(keep) << "precious";
    const fs::path zeros = dir_ / "zeros.mp3";
    std::ofstream(zeros, std::ios::binary) << std::string(5000, '\0');
    for (const char* path : {"exact", "plugin", "engine"}) {
        EXPECT_EQ(run(std::string("--path ") + path + " -o " + q(keep) + " " + q(zeros)), 1);
        EXPECT_EQ(slurp(keep), "precious") << path;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(keep.parent_path()), fs::directory_iterator()), 1);
    // A good one replaces it.
    ASSERT_EQ(run("-o " + q(keep) + " " + q(mp3("cbr"))), 0) << err();
    EXPECT_GT(fs::file_size(keep), 44u);
}

TEST_F(ZelkDecodeEdges, RefusalsSayWhy)
{
    if (!haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    // Layer II from ffmpeg, MPEG-2.5 from lame at 8 kHz.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + q(dir_ / "cbr.wav") + " -c:a mp2 -b:a 128k " + q(dir_ / "l2.mp2")).c_str()), 0);
    ASSERT_EQ(std::system(("lame --quiet -b 16 --resample 8 " + q(dir_ / "mono.wav") + " " + q(dir_ / "mpeg25.mp3")).c_str()), 0);
    std::ofstream(dir_ / "text.mp3") << std::string(3000, 'x');
    struct Case {
        fs::path file;
        const char* says;
    } cases[] = {
        {dir_ / "l2.mp2", "Layer II is not supported"},
        {dir_ / "mpeg25.mp3", "MPEG-2.5 is not supported"},
        {fs::path(ZELK_VECTORS_DIR) / "robustness" / "l3-he_free.bit", "free-format streams are not supported"},
        {dir_ / "text.mp3", "no MPEG audio in '"},
    };
    for (const Case& c : cases) {
        if (!fs::exists(c.file)) continue;
        for (const char* path : {"exact", "plugin", "engine"}) {
            SCOPED_TRACE(c.file.filename().string() + " " + path);
            EXPECT_EQ(run(std::string("--path ") + path + " -o " + q(dir_ / "x.wav") + " " + q(c.file)), 1);
            EXPECT_NE(err().find(c.says), std::string::npos) << err();
            EXPECT_EQ(lineCount(err()), 1) << err();
            EXPECT_FALSE(fs::exists(dir_ / "x.wav"));
        }
    }
}

TEST_F(ZelkDecodeEdges, SeeksOnTheDefaultPathAreExactAndSayWhatTheyDid)
{
    for (const char* name : {"cbr", "vbr", "lsf", "mono"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run("--format raw -o " + q(dir_ / "all.raw") + " " + q(mp3(name))), 0) << err();
        const std::vector<uint8_t> all = readBytes(dir_ / "all.raw");
        const std::size_t frameBytes = std::string(name) == "mono" ? 2 : 4;
        const int rate = std::string(name) == "lsf" ? 22050 : 44100;
        for (double start : {0.0, 0.3, 0.71}) {
            const std::string at = std::to_string(start);
            ASSERT_EQ(run("--format raw --start " + at + " --duration 0.2 -o " + q(dir_ / "part.raw") + " " + q(mp3(name))), 0);
            const std::size_t from = static_cast<std::size_t>(std::llround(start * rate)) * frameBytes;
            const std::size_t n = static_cast<std::size_t>(std::llround(0.2 * rate)) * frameBytes;
            const std::vector<uint8_t> part = readBytes(dir_ / "part.raw");
            ASSERT_EQ(part.size(), n) << "start " << start;
            EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + static_cast<long>(from))) << "start " << start;
        }
    }
    // --fast-seek without a table of contents: an exact seek, said with --verbose.
    const std::vector<uint8_t> cbr = readBytes(mp3("cbr"));
    std::ofstream(dir_ / "bare.mp3", std::ios::binary)
        .write(reinterpret_cast<const char*>(cbr.data() + 417), static_cast<std::streamsize>(cbr.size() - 417));
    ASSERT_EQ(run("--verbose --fast-seek --start 0.5 --format raw -o " + q(dir_ / "fast.raw") + " " + q(dir_ / "bare.mp3")), 0);
    EXPECT_NE(err().find("fast seek: the stream has no table of contents; seeking exactly instead"), std::string::npos) << err();
    ASSERT_EQ(run("--start 0.5 --format raw -o " + q(dir_ / "exact.raw") + " " + q(dir_ / "bare.mp3")), 0);
    EXPECT_GT(fs::file_size(dir_ / "fast.raw"), 0u);
    EXPECT_EQ(readBytes(dir_ / "fast.raw"), readBytes(dir_ / "exact.raw"));
    // A table made for more bytes than the file holds: exact, not an empty output.
    std::ofstream(dir_ / "cut.mp3", std::ios::binary)
        .write(reinterpret_cast<const char*>(cbr.data()), static_cast<std::streamsize>(cbr.size() / 3));
    ASSERT_EQ(run("--verbose --fast-seek --start 0.3 --format raw -o " + q(dir_ / "fast.raw") + " " + q(dir_ / "cut.mp3")), 0);
    EXPECT_NE(err().find("seeking exactly instead"), std::string::npos) << err();
    EXPECT_GT(fs::file_size(dir_ / "fast.raw"), 0u);
    // A start past the end says so, with the stream's length (1.02 s).
    for (const char* path : {"exact", "plugin"}) {
        EXPECT_EQ(run(std::string("--path ") + path + " --start 30 -o " + q(dir_ / "late.wav") + " " + q(mp3("cbr"))), 0);
        EXPECT_NE(err().find("--start lies beyond the end of '" + mp3("cbr").string() + "' (0:01.0)"), std::string::npos)
            << path << ": " << err();
        EXPECT_EQ(fs::file_size(dir_ / "late.wav"), 44u);
    }
}

// A seek into or just after damage: frames the engine abandons leave its
// overlap and synthesis history alone, and a frame whose side information
// passes may read past the stored main data and push the reader ahead, so the
// output after the damage depends on frames well before it. A seek must still
// give the stretch of the full decode, on every path (the plug-in's after its
// fade-in).
TEST_F(ZelkDecodeEdges, SeeksIntoDamageAreExact)
{
    std::vector<uint8_t> bytes = readBytes(mp3("cbr"));
    static const int kbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    std::vector<std::size_t> at;  // frame offsets, the Info frame first
    for (std::size_t o = 0; o + 4 <= bytes.size() && bytes[o] == 0xFF;) {
        at.push_back(o);
        o += static_cast<std::size_t>(144000 * kbps[bytes[o + 2] >> 4] / 44100 + ((bytes[o + 2] >> 1) & 1));
    }
    ASSERT_GT(at.size(), 36u);
    // A CRC word announced where the encoder computed none: abandoned.
    for (std::size_t k : {18, 19, 20, 21, 22, 24, 25}) bytes[at[k] + 1] &= 0xFE;
    // Every granule's part2_3_length at 4095 (bits 20, 79, 138 and 197 of the
    // side information): decoded, reading far past the frame's main data.
    for (int field : {20, 79, 138, 197})
        for (int b = field; b < field + 12; ++b) bytes[at[23] + 4 + static_cast<std::size_t>(b / 8)] |= 0x80 >> (b % 8);
    std::ofstream(dir_ / "damaged.mp3", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const fs::path in = dir_ / "damaged.mp3";

    for (const char* gapless : {"", "--no-gapless "}) {
        ASSERT_EQ(run(std::string("--verbose --format raw ") + gapless + "-o " + q(dir_ / "all.raw") + " " + q(in)), 0);
        ASSERT_EQ(err().find("frames broken: 0\n"), std::string::npos) << err();
        const std::vector<uint8_t> all = readBytes(dir_ / "all.raw");
        for (int frame = 15; frame < 31; ++frame) {
            const long first = frame * 1152L + 37;
            char start[32];
            std::snprintf(start, sizeof start, "%.9f", static_cast<double>(first) / 44100);
            const std::size_t from = static_cast<std::size_t>(first) * 4;
            const std::size_t n = std::min<std::size_t>(13230 * 4, all.size() - from);
            const std::vector<uint8_t> want(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(from + n));
            for (const char* path : {"", "--threads 3 ", "--path plugin "}) {
                SCOPED_TRACE(std::string(gapless) + path + "--start " + start);
                ASSERT_EQ(run(std::string("--format raw --duration 0.3 ") + gapless + path + "--start " + start + " -o " +
                              q(dir_ / "part.raw") + " " + q(in)),
                          0)
                    << err();
                const std::vector<uint8_t> part = readBytes(dir_ / "part.raw");
                ASSERT_EQ(part.size(), want.size());
                const std::size_t fade = std::string(path) == "--path plugin " ? 4410 * 4 : 0;
                EXPECT_TRUE(std::equal(part.begin() + static_cast<long>(fade), part.end(), want.begin() + static_cast<long>(fade)));
            }
        }
    }
}

TEST_F(ZelkDecodeEdges, InfoTellsTheTruth)
{
    // 32 kbit/s audio behind a 128 kbit/s Info frame: the bitrate is the audio's.
    ASSERT_EQ(std::system(("lame --quiet -b 32 --resample 44.1 " + q(dir_ / "cbr.wav") + " " + q(dir_ / "c32.mp3")).c_str()), 0);
    const std::vector<uint8_t> c32 = readBytes(dir_ / "c32.mp3"), c128 = readBytes(mp3("cbr"));
    std::size_t second = 100;  // lame's own Info frame at 32 kbit/s is 104 bytes long
    while (second + 1 < c32.size() && !(c32[second] == 0xFF && (c32[second + 1] & 0xE0) == 0xE0)) ++second;
    std::vector<uint8_t> low(c128.begin(), c128.begin() + 417);
    low.insert(low.end(), c32.begin() + static_cast<long>(second), c32.end());
    std::ofstream(dir_ / "low.mp3", std::ios::binary)
        .write(reinterpret_cast<const char*>(low.data()), static_cast<std::streamsize>(low.size()));
    ASSERT_EQ(run("--info " + q(dir_ / "low.mp3") + " >" + q(dir_ / "info.txt")), 0);
    std::string info = slurp(dir_ / "info.txt");
    EXPECT_NE(info.find("Bitrate: 32 kbit/s (constant)"), std::string::npos) << info;
    // A channel change is named like a rate change.
    const std::vector<uint8_t> mono = readBytes(mp3("mono")), stereo = readBytes(mp3("cbr"));
    std::vector<uint8_t> joined(mono);
    joined.insert(joined.end(), stereo.begin() + 417, stereo.end());
    std::ofstream(dir_ / "joined.mp3", std::ios::binary)
        .write(reinterpret_cast<const char*>(joined.data()), static_cast<std::streamsize>(joined.size()));
    ASSERT_EQ(run("--info " + q(dir_ / "joined.mp3") + " >" + q(dir_ / "info.txt")), 0);
    EXPECT_NE(slurp(dir_ / "info.txt").find("channel count changes mid-stream"), std::string::npos) << slurp(dir_ / "info.txt");
    // A LAME tag whose CRC fails is used, and --info says its CRC failed.
    std::vector<uint8_t> forged(stereo);
    forged[36 + 120 + 34] ^= 0xFF;
    std::ofstream(dir_ / "forged.mp3", std::ios::binary)
        .write(reinterpret_cast<const char*>(forged.data()), static_cast<std::streamsize>(forged.size()));
    ASSERT_EQ(run("--info " + q(dir_ / "forged.mp3") + " >" + q(dir_ / "info.txt")), 0);
    info = slurp(dir_ / "info.txt");
    EXPECT_NE(info.find("CRC failed"), std::string::npos) << info;
    EXPECT_NE(info.find("Gapless: encoder delay 576"), std::string::npos) << info;
    ASSERT_EQ(run("-o " + q(dir_ / "forged.wav") + " " + q(dir_ / "forged.mp3")), 0);
    EXPECT_EQ(fs::file_size(dir_ / "forged.wav"), 44u + (44100 + 999) * 4) << "gapless: the source WAV's length";
}

TEST_F(ZelkDecodeEdges, FormatChangesKeepEveryFrame)
{
    const std::vector<uint8_t> mono = readBytes(mp3("mono")), stereo = readBytes(mp3("cbr"));
    std::vector<uint8_t> joined(mono);
    joined.insert(joined.end(), stereo.begin(), stereo.end());
    std::ofstream(dir_ / "joined.mp3", std::ios::binary)
        .write(reinterpret_cast<const char*>(joined.data()), static_cast<std::streamsize>(joined.size()));
    ASSERT_EQ(run("--no-gapless --format raw -o " + q(dir_ / "joined.raw") + " " + q(dir_ / "joined.mp3")), 0) << err();
    ASSERT_EQ(run("--no-gapless --format raw -o " + q(dir_ / "m.raw") + " " + q(mp3("mono"))), 0);
    ASSERT_EQ(run("--no-gapless --format raw -o " + q(dir_ / "s.raw") + " " + q(mp3("cbr"))), 0);
    // The stereo file's Info frame decodes as one frame of silence.
    EXPECT_EQ(fs::file_size(dir_ / "joined.raw"), fs::file_size(dir_ / "m.raw") + fs::file_size(dir_ / "s.raw") + 4608);
    ASSERT_EQ(run("--no-gapless -o " + q(dir_ / "joined.wav") + " " + q(dir_ / "joined.mp3")), 0);
    EXPECT_NE(err().find("channel count changes from 1 to 2; the WAV keeps 1"), std::string::npos) << err();
    const uintmax_t frames = (fs::file_size(dir_ / "m.raw") + (fs::file_size(dir_ / "s.raw") + 4608) / 2) / 2;
    EXPECT_EQ(fs::file_size(dir_ / "joined.wav"), 44 + frames * 2);
    // The plug-in plays the first format only: it says what it skipped, and exits 1.
    EXPECT_EQ(run("--path plugin --no-gapless -o " + q(dir_ / "p.wav") + " " + q(dir_ / "joined.mp3")), 1);
    EXPECT_NE(err().find("the plug-in skipped 42 frame(s)"), std::string::npos) << err();  // the Info frame and 41
    EXPECT_NE(err().find("(44100 Hz, 2 channel(s))"), std::string::npos) << err();
}

// Input buffers of 1 to 8 bytes through the plug-in: the same samples.
TEST_F(ZelkDecodeEdges, PluginTakesBuffersOfAnySize)
{
    ASSERT_EQ(run("--path plugin --format raw -o " + q(dir_ / "big.raw") + " " + q(mp3("lsf"))), 0) << err();
    for (int chunk = 1; chunk <= 8; ++chunk) {
        SCOPED_TRACE(chunk);
        ASSERT_EQ(run("--path plugin --chunk " + std::to_string(chunk) + " --format raw -o " + q(dir_ / "small.raw") + " " +
                      q(mp3("lsf"))),
                  0)
            << err();
        EXPECT_EQ(readBytes(dir_ / "small.raw"), readBytes(dir_ / "big.raw"));
    }
}

}  // namespace
