// zelk-decode --threads: the output of a decode on several threads is the
// single-thread output byte for byte, on a table of streams made in the test
// (low bitrates whose main data reaches back through many frames, VBR, LSF,
// mono and stereo frames joined, rates and MPEG versions joined (converted in
// a WAV or FLAC as on one thread), frames broken by a CRC that no longer fits,
// a stream shorter than the thread count) and the shared conformance and
// robustness streams, at several thread counts, with one frame per segment
// (every frame a seam), and for every output kind and cut; written in place
// by the threads (a file on disk or in memory, through a link) and in order
// (a pipe, standard output, FLAC, a stream whose format changes), and a write
// that fails on the threads as on one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "support/command.h"
#include "support/lame_streams.h"
#include "support/temp_path.h"
#include "support/vectors.h"


using namespace zelk::test;
namespace fs = std::filesystem;

namespace {

struct Stream {
    const char* name;
    int sampleRate;
    int channels;
    const char* lameOptions;
    double seconds;
};

// Encoded from the test signal; "joined" and "broken" are made from these.
const Stream kStreams[] = {
    {"cbr32", 44100, 2, "-b 32", 4},                     // main data reaching back up to eight frames
    {"lsf8", 24000, 1, "-b 8 --resample 24", 6},         // LSF at 8 kbit/s: twenty frames and more
    {"vbr", 44100, 2, "-V 2", 3},
    {"lsf64", 22050, 2, "-b 64", 3},
    {"mono22", 22050, 1, "-b 32", 2},                    // joined between stereo halves
    {"crc", 44100, 2, "-b 128 -p", 3},                   // broken later
    {"tiny", 44100, 2, "-b 128 -t", 0.02},               // three frames, no information frame
};

class ZelkDecodeThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        tool_ = fs::path(ZELK_BUILD_DIR) / "zelk-decode";
#ifdef _WIN32
        GTEST_SKIP() << "lame and the shell are Linux tools: not on Windows";
#endif
        if (!fs::exists(tool_) || !haveProgram("lame")) GTEST_SKIP() << "needs lame and zelk-decode at " << tool_;
        const char* test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = uniqueTempPath(std::string("zelk-decode-threads-") + test);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        if (!memory_.empty()) fs::remove_all(memory_, ec);
    }
    // The tool's exit status; what it wrote to standard error stays in err_.
    int run(const std::string& args) { return shell(q(tool_) + " " + args); }
    // The exit status of a shell command, which may name the tool as $ZD.
    int shell(const std::string& command)
    {
        err_.clear();
#ifdef _WIN32
        (void)command;
        return -1;
#else
        zelk::test::CommandResult result =
            zelk::test::runCommand("ZD=" + q(tool_) + "; { " + command + "; } 2>&1 >/dev/null");
        err_ = std::move(result.output);
        return result.status;
#endif
    }
    const std::string& err() const { return err_; }
    static std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

    fs::path make(const Stream& s)
    {
        const LameCase c{s.name, s.sampleRate, s.channels, s.lameOptions};
        EXPECT_TRUE(makeLameStream(dir_, c, static_cast<std::size_t>(s.seconds * s.sampleRate)));
        return dir_ / (std::string(s.name) + ".mp3");
    }
    // The streams of kStreams named in parts (made already), one after another.
    fs::path join(const std::string& name, std::initializer_list<const char*> parts)
    {
        const fs::path joined = dir_ / (name + ".mp3");
        std::ofstream out(joined, std::ios::binary);
        for (const char* part : parts) {
            const std::vector<uint8_t> b = readBytes(dir_ / (std::string(part) + ".mp3"));
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        }
        return joined;
    }

    // Where the decode on several threads writes: a file in the test's
    // directory, a file in memory (tmpfs, where the threads map the file),
    // a named pipe (/dev/stdout into cat) or standard output.
    enum class To { File, Memory, Pipe, Stdout };
    fs::path memoryDir()
    {
        if (memory_.empty() && fs::is_directory("/dev/shm")) {
            memory_ = fs::path("/dev/shm") / dir_.filename();
            fs::create_directories(memory_);
        }
        return memory_.empty() ? dir_ : memory_;
    }

    // The output of `args` on `input` with --threads N (and --segment S when
    // S > 0) written `to` equals the single-thread output; returns that one's
    // size. The report of the decode stays in report_.
    std::size_t expectSame(const fs::path& input, const std::string& args, int threads, int segment,
                           bool wellFormed, To to = To::File)
    {
        const fs::path one = dir_ / "one.out";
        const fs::path many = (to == To::Memory ? memoryDir() : dir_) / "many.out";
        // Both the same way: a WAV header keeps its unknown sizes in a pipe.
        const auto decode = [&](const std::string& options, const fs::path& out) {
            const std::string tool = "$ZD " + options + " ";
            if (to == To::Pipe) return shell(tool + "-o /dev/stdout " + q(input) + " | cat > " + q(out));
            if (to == To::Stdout) return shell(tool + "-o - " + q(input) + " > " + q(out));
            return shell(tool + "-o " + q(out) + " " + q(input));
        };
        EXPECT_EQ(decode(args, one), 0) << err();
        std::string parallel = args + " --threads " + std::to_string(threads);
        if (segment > 0) parallel += " --segment " + std::to_string(segment);
        EXPECT_EQ(decode(parallel + " -v", many), 0) << err();
        const std::string report = report_ = err();
        const std::vector<uint8_t> a = readBytes(one), b = readBytes(many);
        EXPECT_EQ(a.size(), b.size()) << input.filename() << " " << parallel;
        EXPECT_TRUE(a == b) << input.filename() << " " << parallel;
        // On a sound stream the pre-roll alone rebuilds the state: nothing is decoded twice.
        if (wellFormed) {
            EXPECT_NE(report.find(", decoded again: 0"), std::string::npos) << parallel << "\n" << report;
        }
        return a.size();
    }

    fs::path tool_;
    fs::path dir_;
    fs::path memory_;
    std::string err_;
    std::string report_;
};

TEST_F(ZelkDecodeThreads, EveryThreadCountGivesTheSingleThreadBytes)
{
    std::vector<fs::path> files;
    for (const Stream& s : kStreams) files.push_back(make(s));
    // Stereo, mono and stereo again at one rate: the second channel's state
    // after the mono stretch is the one the first stereo half left.
    files.push_back(join("joined", {"lsf64", "mono22", "lsf64"}));
    for (const fs::path& f : files) {
        const bool tiny = f.stem() == "tiny";
        for (const int threads : {2, 3, 8}) expectSame(f, "--format raw", threads, 1, true);
        expectSame(f, "--format raw", 3, 5, true);
        // More threads than segments, and (tiny) than frames.
        EXPECT_GT(expectSame(f, "--format raw", 64, 0, true), tiny ? 0u : 10000u);
    }
}

TEST_F(ZelkDecodeThreads, BrokenFramesAreSilenceAtTheSamePlaces)
{
    // CRC-protected frames with bytes of their side information flipped: the
    // single-thread decode drops them, so the parallel one must, at every seam.
    const fs::path crc = make(kStreams[5]);
    std::vector<uint8_t> b = readBytes(crc);
    std::size_t broken = 0;
    for (std::size_t i = 4000; i + 40 < b.size() && broken < 12; i += 2900) {
        // The next frame header at or after i: flip a side-information byte.
        std::size_t h = i;
        while (h + 8 < b.size() && !(b[h] == 0xFF && (b[h + 1] & 0xE0) == 0xE0)) ++h;
        if (h + 12 >= b.size()) break;
        b[h + 9] ^= 0x5A;
        ++broken;
    }
    ASSERT_GT(broken, 5u);
    const fs::path damaged = dir_ / "damaged.mp3";
    {
        std::ofstream out(damaged, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    ASSERT_EQ(run("-v --format raw -o " + q(dir_ / "x.raw") + " " + q(damaged)), 0) << err();
    ASSERT_NE(err().find("frames broken: "), std::string::npos);
    EXPECT_EQ(err().find("frames broken: 0\n"), std::string::npos) << "the flipped bytes broke no frame";
    const std::string single = err().substr(0, err().find("silence"));
    // A lost frame's silence is 0.0 in a float output.
    expectSame(damaged, "--float", 8, 2, false);
    for (const int segment : {1, 2, 7}) {
        expectSame(damaged, "--format raw", 8, segment, false);
        // The counts are the single-thread ones too.
        EXPECT_EQ(err().substr(0, err().find("silence")), single);
        // Only the seams next to a broken frame are decoded again, each once:
        // after one, the workers' segments take over again.
        const std::size_t at = err().find("decoded again: ");
        ASSERT_NE(at, std::string::npos) << err();
        EXPECT_LE(std::stoul(err().substr(at + 15)), 3 * broken) << "segments of " << segment << " frame(s)";
    }
    // The segments decoded again overwrite the places the workers wrote, in
    // a file on disk and in memory; a pipe takes them in order.
    for (const To to : {To::File, To::Memory, To::Pipe}) {
        for (const char* args : {"--format raw", ""}) {
            expectSame(damaged, args, 8, 2, false, to);
            EXPECT_EQ(report_.find(", decoded again: 0,"), std::string::npos) << report_;
            EXPECT_NE(report_.find(to == To::Pipe ? "written in order" : "written in place"), std::string::npos)
                << args << "\n" << report_;
        }
    }
}

TEST_F(ZelkDecodeThreads, OutputKindsAndCutsMatch)
{
    const fs::path vbr = make(kStreams[2]);
    const fs::path cbr32 = make(kStreams[0]);
    for (const fs::path& f : {vbr, cbr32}) {
        for (const char* args : {"", "--float", "--format raw --float", "--no-gapless --format raw",
                                 "--start 0.7 --duration 1.3", "--start 1.05 --format raw --float",
                                 "--start 1 --fast-seek --format raw"}) {
            expectSame(f, args, 3, 4, true);
        }
        expectSame(f, "--start 99", 3, 4, false);  // nothing to decode: an empty WAV
    }
    // Standard input is read whole first; the threads share those bytes.
    ASSERT_EQ(run("--format raw -o " + q(dir_ / "one.raw") + " " + q(vbr)), 0) << err();
    ASSERT_EQ(run("--threads 3 --segment 4 --format raw -o " + q(dir_ / "pipe.raw") + " - < " + q(vbr)), 0) << err();
    EXPECT_EQ(readBytes(dir_ / "one.raw"), readBytes(dir_ / "pipe.raw"));
    if (run("--format flac -o " + q(dir_ / "x.flac") + " " + q(vbr)) == 1 &&
        err().find("built without libsndfile") != std::string::npos) {
        GTEST_SKIP() << err();
    }
    expectSame(vbr, "--format flac", 4, 3, true);
}

TEST_F(ZelkDecodeThreads, EachThreadWritesItsSegmentInPlaceWhereTheFileSeeks)
{
    for (const Stream& s : kStreams) make(s);
    const fs::path vbr = dir_ / "vbr.mp3", cbr32 = dir_ / "cbr32.mp3";
    // Frames of two sizes: no segment's place is known before the ones before it are decoded.
    const fs::path changes = join("changes", {"cbr32", "mono22", "cbr32"});
    struct Case {
        fs::path input;
        const char* args;
        To to;
        const char* written;
    };
    const Case cases[] = {
        {vbr, "--format raw", To::File, "in place"},
        {vbr, "", To::Memory, "in place"},
        {cbr32, "--float --start 0.7 --duration 1.3", To::Memory, "in place"},
        {cbr32, "--format raw --float --no-gapless", To::File, "in place"},
        {vbr, "", To::Pipe, "in order"},
        {vbr, "--format raw", To::Stdout, "in order"},
        {changes, "", To::Memory, "in order"},
        {changes, "--format raw --float", To::File, "in order"},
    };
    for (const Case& c : cases) {
        for (const int segment : {4, 7}) expectSame(c.input, c.args, 3, segment, true, c.to);
        EXPECT_NE(report_.find(std::string("written ") + c.written), std::string::npos)
            << c.input.filename() << " " << c.args << "\n" << report_;
    }
    // Through a symbolic link the threads write the file it names, and it stays a link.
    const fs::path target = dir_ / "target.wav", link = dir_ / "link.wav";
    std::ofstream(target) << "old";
    fs::create_symlink(target, link);
    ASSERT_EQ(run("--threads 3 --segment 2 -v -o " + q(link) + " " + q(vbr)), 0) << err();
    EXPECT_NE(err().find("written in place"), std::string::npos) << err();
    ASSERT_EQ(run("-o " + q(dir_ / "one.wav") + " " + q(vbr)), 0) << err();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readBytes(target), readBytes(dir_ / "one.wav"));
    if (run("--format flac -o " + q(dir_ / "x.flac") + " " + q(vbr)) == 1 &&
        err().find("built without libsndfile") != std::string::npos) {
        GTEST_SKIP() << err();
    }
    expectSame(vbr, "--format flac", 3, 2, true, To::Memory);
    EXPECT_NE(report_.find("written in order"), std::string::npos) << report_;
}

TEST_F(ZelkDecodeThreads, AWriteThatFailsOnTheThreadsLeavesTheOutputAsItWas)
{
    for (const Stream& s : kStreams) make(s);
    const fs::path vbr = dir_ / "vbr.mp3";
    const fs::path changes = join("changes", {"cbr32", "mono22", "cbr32"});
    // A file size limit (with its signal ignored) fails the writes past it,
    // in place and in order; the output named keeps its bytes, and no
    // temporary file is left beside it.
    for (const fs::path& where : {dir_ / "keep", memoryDir() / "keep"}) {
        fs::create_directories(where);
        const fs::path keep = where / "out";
        std::ofstream(keep) << "precious";
        for (const auto& [input, args] : {std::pair{vbr, "--format raw"}, std::pair{vbr, ""},
                                          std::pair{vbr, "--float"}, std::pair{changes, ""}}) {
            const std::string decode = "$ZD --threads 4 --segment 3 " + std::string(args) + " -o " + q(keep) + " " + q(input);
            EXPECT_EQ(shell("trap '' XFSZ; ulimit -f 100; " + decode), 1) << args << "\n" << err();
            EXPECT_NE(err().find("cannot write '" + keep.string() + "': "), std::string::npos) << err();
            EXPECT_EQ(std::count(err().begin(), err().end(), '\n'), 1) << err();
            EXPECT_EQ(readBytes(keep), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
            EXPECT_EQ(std::distance(fs::directory_iterator(where), fs::directory_iterator()), 1) << where;
        }
    }
}

TEST_F(ZelkDecodeThreads, FormatChangesAreConvertedAsOnOneThread)
{
    for (const Stream& s : kStreams) make(s);
    // A WAV or FLAC keeps the first frame's format: later channel counts are
    // converted, a later rate is written unchanged, each reported once. The
    // seams fall inside and at the edges of every stretch.
    const fs::path channels = join("channels", {"cbr32", "mono22", "cbr32"});  // rate and channels
    const fs::path rates = join("rates", {"cbr32", "lsf64", "cbr32"});         // rate and MPEG version
    const fs::path mono = join("mono", {"mono22", "lsf64"});                   // stereo after mono
    bool flac = true;
    for (const fs::path& f : {channels, rates, mono}) {
        for (const char* args : {"", "--float", "--format raw"}) {
            expectSame(f, args, 4, 1, true);
            expectSame(f, args, 3, 7, true);
        }
        // The messages about the change are the single-thread ones, once (the
        // same output name, which they give).
        ASSERT_EQ(run("-o " + q(dir_ / "x.wav") + " " + q(f)), 0) << err();
        const std::string single = err();
        EXPECT_NE(single.find("changes from"), std::string::npos) << f.filename() << ": " << single;
        ASSERT_EQ(run("--threads 4 --segment 1 -o " + q(dir_ / "x.wav") + " " + q(f)), 0) << err();
        EXPECT_EQ(err(), single) << f.filename();
        flac = flac && !(run("--format flac -o " + q(dir_ / "x.flac") + " " + q(f)) == 1 &&
                         err().find("built without libsndfile") != std::string::npos);
        if (flac) expectSame(f, "--format flac", 4, 2, true);
    }
    if (!flac) GTEST_SKIP() << "FLAC not compared: built without libsndfile";
}

TEST_F(ZelkDecodeThreads, SharedStreamsMatch)
{
    std::vector<fs::path> files;
    for (const std::string& name : isoStreams()) files.push_back(vectorsDir() / "iso" / (name + ".bit"));
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(vectorsDir() / "robustness", ec)) files.push_back(e.path());
    if (files.empty()) GTEST_SKIP() << "no shared streams under " << vectorsDir();
    for (const fs::path& f : files) {
        const fs::path one = dir_ / "one.out", many = dir_ / "many.out";
        const int status = run("--format raw -o " + q(one) + " " + q(f));
        if (status != 0) continue;  // nothing decodable: no output to compare
        expectSame(f, "--format raw", 8, 2, false);
    }
}

TEST_F(ZelkDecodeThreads, JobsAndThreadsShareTheCores)
{
    const fs::path a = make(kStreams[0]), b = make(kStreams[2]), c = make(kStreams[3]);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::string inputs = " " + q(a) + " " + q(b) + " " + q(c);
    ASSERT_EQ(run("--format raw -d " + q(dir_ / "one") + inputs), 0) << err();
    // Three jobs asking for a thread per core each get a third of the cores.
    ASSERT_EQ(run("-v --format raw -j 3 --threads 0 -d " + q(dir_ / "many") + inputs), 0) << err();
    const std::string report = err();
    const std::regex line("threads: ([0-9]+),");
    int reports = 0;
    for (auto m = std::sregex_iterator(report.begin(), report.end(), line); m != std::sregex_iterator(); ++m, ++reports) {
        EXPECT_LE(std::stoul((*m)[1]), std::max(1u, cores / 3)) << report;
    }
    EXPECT_EQ(reports, cores >= 6 ? 3 : reports) << report;
    for (const char* name : {"cbr32", "vbr", "lsf64"}) {
        const std::string raw = std::string(name) + ".pcm";
        EXPECT_EQ(readBytes(dir_ / "one" / raw), readBytes(dir_ / "many" / raw)) << name;
    }
    // Without --threads a batch decodes each input on one thread.
    ASSERT_EQ(run("-v --format raw -j 3 -d " + q(dir_ / "many") + inputs), 0) << err();
    EXPECT_EQ(err().find("threads: "), std::string::npos) << err();
}

TEST_F(ZelkDecodeThreads, ThreadsNeedTheExactPath)
{
    const fs::path vbr = make(kStreams[2]);
    EXPECT_EQ(run("--path plugin --threads 4 -o - " + q(vbr)), 2);
    EXPECT_NE(err().find("--threads and --segment need --path exact"), std::string::npos) << err();
    EXPECT_EQ(run("--threads -1 -o - " + q(vbr)), 2);
    EXPECT_EQ(run("--segment 0 -o - " + q(vbr)), 2);
    // --threads 0: one per core.
    EXPECT_EQ(run("--threads 0 -v -o " + q(dir_ / "a.wav") + " " + q(vbr)), 0) << err();
    EXPECT_NE(err().find("threads: "), std::string::npos) << err();
}

}  // namespace
