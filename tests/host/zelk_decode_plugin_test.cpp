// zelk-decode's plug-in path as a user runs it: the default path, WAVs that
// sox reads, 16-bit and float output against the engine path, standard input,
// the plug-in's log records with --log, and one clear line for each error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/library.h"
#include "support/command.h"
#include "support/vectors.h"

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using zelk::test::loadFile;

namespace {

// Runs the built zelk-decode as a child process through the shell and judges it by exit code,
// error text and the files it leaves. Each test works in its own temporary directory, which also
// receives the captured standard error. Raw outputs are read back as bytes and reinterpreted as
// samples, so that the plug-in, engine and default paths can be compared with each other. The
// remaining tests check WAV files with sox, the collected log records and the error cases. Tests
// are skipped when the tool or its input vector is absent.
struct ToolRun {
    int exitCode;
    std::string err;
};

std::string quote(const fs::path& p) { return "\"" + p.string() + "\""; }

// On POSIX systems std::system returns a wait status, not the exit code: on Linux an exit code of
// 1 arrives as 256 and is unpacked to 1 here. A child ended by a signal gives -1, which matches no
// expected code.
int exitCodeOf(int status) {
#if defined(_WIN32)
    return status;
#else
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// Standard output of a command, or nothing when it cannot run.
std::string capture(const std::string& command) {
    zelk::test::CommandResult result = zelk::test::runCommand(command);
    // A failing command counts as no output, which is how the sox test notices that soxi is not
    // installed. The trailing line breaks are then stripped so that "44100\n" compares equal to
    // "44100".
    std::string text = result.status == 0 ? std::move(result.output) : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class ZelkDecodePlugin : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        tool = fs::absolute(fs::path(ZELK_BUILD_DIR) / "zelk-decode.exe").make_preferred();
#else
        tool = fs::path(ZELK_BUILD_DIR) / "zelk-decode";
#endif
        if (!fs::exists(tool)) GTEST_SKIP() << "zelk-decode not built at " << tool;
        input = zelk::test::vectorsDir() / "iso" / "l3-sin1k0db.bit";
        if (!fs::exists(input)) GTEST_SKIP() << input << " not found";
        // The process id and the test name keep tests that run at the same time out of each
        // other's files.
        dir = fs::temp_directory_path() / ("zelk-decode-plugin-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can be reused, so a directory left by an interrupted run may already be
        // here.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // dir stays empty when SetUp skipped before choosing it, and TearDown runs even then.
        if (!dir.empty()) fs::remove_all(dir);
    }

    // An empty program means the built tool; the error test passes a copy from another directory.
    // The redirection overwrites stderr.txt on each call, so err holds the text of this run only.
    ToolRun run(const std::string& args, const fs::path& program = {}) {
        const fs::path err = dir / "stderr.txt";
        std::string command = quote(program.empty() ? tool : program) + " " + args + " 2>" + quote(err);
#if defined(_WIN32)
        // cmd.exe drops the first and last quote of a command that has several.
        command = "\"" + command + "\"";
#endif
        const int status = std::system(command.c_str());
        const auto text = loadFile(err);
        return {exitCodeOf(status), text ? std::string(text->begin(), text->end()) : std::string()};
    }

    // A missing file reads as empty, and two missing files would compare equal, so the tests first
    // assert that the run succeeded.
    std::vector<uint8_t> bytes(const char* name) const { return loadFile(dir / name).value_or(std::vector<uint8_t>{}); }

    fs::path tool, input, dir;
};

// Copies with memcpy because a byte buffer need not be aligned for T. The skip is limited to the
// size, so the subtraction cannot wrap, and leftover bytes are dropped: 10 bytes with a skip of 3
// give 7 / 2 = 3 values of int16_t.
template <typename T>
std::vector<T> as(const std::vector<uint8_t>& bytes, size_t skip = 0) {
    std::vector<T> values((bytes.size() - std::min(skip, bytes.size())) / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), bytes.data() + skip, values.size() * sizeof(T));
    return values;
}

}  // namespace

TEST_F(ZelkDecodePlugin, PluginPathDecodesLikeTheEngineAfterTheFadeIn) {
    // A stream without broken frames, where the bare engine path (which
    // leaves broken frames out) and the others (silence) agree on the length.
    input = zelk::test::vectorsDir() / "iso" / "l3-compl.bit";
    ASSERT_EQ(run("--path engine --format raw -o " + quote(dir / "engine.pcm") + " " + quote(input)).exitCode, 0);
    ToolRun r = run("--path plugin --format raw -o " + quote(dir / "plugin.pcm") + " " + quote(input));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A successful run must also be silent on standard error.
    EXPECT_EQ(r.err, "");
    r = run("--path plugin --float --format raw -o " + quote(dir / "float.pcm") + " " + quote(input));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The default path has no fade-in: on a stream without broken frames or
    // tags, the engine's samples from the first on.
    const fs::path clean = input;
    ASSERT_EQ(run("--path engine --format raw -o " + quote(dir / "engine-compl.pcm") + " " + quote(clean)).exitCode, 0);
    // No --path option, so this run takes the default path.
    r = run("--format raw -o " + quote(dir / "exact.pcm") + " " + quote(clean));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(bytes("exact.pcm"), bytes("engine-compl.pcm"));
    r = run("--float --format raw -o " + quote(dir / "exact-float.pcm") + " " + quote(clean));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The dash names standard input, which the shell feeds from the same file, so the result must
    // match the plug-in run byte for byte.
    std::string fromStdin = quote(tool) + " --path plugin --format raw -o " + quote(dir / "stdin.pcm") + " - < " + quote(input);
#if defined(_WIN32)
    fromStdin = "\"" + fromStdin + "\"";
#endif
    ASSERT_EQ(std::system(fromStdin.c_str()), 0);

    const std::vector<int16_t> engine = as<int16_t>(bytes("engine.pcm"));
    const std::vector<int16_t> plugin = as<int16_t>(bytes("plugin.pcm"));
    const std::vector<float> floats = as<float>(bytes("float.pcm"));
    // These are assertions because the loop below indexes all three vectors by the engine's
    // length.
    ASSERT_EQ(plugin.size(), engine.size());
    ASSERT_EQ(floats.size(), engine.size());
    // The samples are interleaved, so at 44100 Hz in stereo a tenth of a second is 44100 * 2 / 10
    // = 8820 values, or 4410 frames. Samples before that point are still being faded in and are
    // not compared with the engine's.
    const size_t ramp = 44100 * 2 / 10;
    for (size_t i = ramp; i < engine.size(); ++i) {
        ASSERT_EQ(plugin[i], engine[i]) << "sample " << i;
        // This scale maps -32768 to exactly -1 and 32767 to exactly 1, while 0 becomes a small
        // positive value. It is worked out in double and rounded once to float, and the test
        // demands exact equality, so another order of rounding could fail.
        ASSERT_EQ(floats[i], static_cast<float>((engine[i] + 0.5) / 32767.5)) << "sample " << i;
    }
    // The fade-in starts from silence.
    EXPECT_EQ(plugin[0], 0);
    EXPECT_EQ(bytes("stdin.pcm"), bytes("plugin.pcm"));
    const std::vector<int16_t> exact = as<int16_t>(bytes("exact.pcm"));
    const std::vector<float> exactFloats = as<float>(bytes("exact-float.pcm"));
    ASSERT_EQ(exactFloats.size(), exact.size());
    for (size_t i = 0; i < exact.size(); ++i) {
        ASSERT_EQ(exactFloats[i], static_cast<float>((exact[i] + 0.5) / 32767.5)) << "sample " << i;
    }
}

TEST_F(ZelkDecodePlugin, WavFilesAreWhatSoxReads) {
#if defined(_WIN32)
    GTEST_SKIP() << "sox is checked on the Linux build";
#endif
    if (capture("command -v soxi").empty()) GTEST_SKIP() << "soxi is not installed";
    ASSERT_EQ(run("--format raw -o " + quote(dir / "x.pcm") + " " + quote(input)).exitCode, 0);
    ASSERT_EQ(run("--float --format raw -o " + quote(dir / "x.f32") + " " + quote(input)).exitCode, 0);
    // A frame is two channels of two bytes each, hence the division by 4.
    const size_t frames = bytes("x.pcm").size() / 4;

    // Each row names the extra options, the WAV to write, the raw file made with the same sample
    // format, the answers expected from soxi and the offset at which the sample data starts.
    struct Case {
        const char* options;
        const char* file;
        const char* raw;
        const char* bits;
        const char* encoding;
        size_t header;
    } cases[] = {
        {"", "x.wav", "x.pcm", "16", "Signed Integer PCM", 44},
        {"--float ", "f.wav", "x.f32", "32", "Floating Point PCM", 58},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ToolRun r = run(std::string(c.options) + "-o " + quote(dir / c.file) + " " + quote(input));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string wav = quote(dir / c.file);
        // sox warns about any header field it finds wanting.
        EXPECT_EQ(capture("sox " + wav + " -n stat 2>&1 | grep -c WARN || true"), "0");
        EXPECT_EQ(capture("soxi -r " + wav), "44100");
        EXPECT_EQ(capture("soxi -c " + wav), "2");
        EXPECT_EQ(capture("soxi -b " + wav), c.bits);
        EXPECT_EQ(capture("soxi -e " + wav), c.encoding);
        // soxi -s counts samples per channel, so the 16-bit frame count holds for the float file
        // too.
        EXPECT_EQ(capture("soxi -s " + wav), std::to_string(frames));
        // The WAV's data is the raw output behind the header.
        const std::vector<uint8_t> file = bytes(c.file);
        const std::vector<uint8_t> raw = bytes(c.raw);
        // The size is asserted first because std::equal reads as many bytes from the WAV as the
        // raw file has.
        ASSERT_EQ(file.size(), raw.size() + c.header);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), file.begin() + static_cast<long>(c.header)));
    }
}

TEST_F(ZelkDecodePlugin, LogOptionCollectsThePluginsTwoRecords) {
    const ToolRun r = run("--path plugin --log " + quote(dir / "records.log") + " -o " + quote(dir / "x.wav") + " " + quote(input));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::ifstream in(dir / "records.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    // The timestamp in front varies from run to run, so only the end of each line is compared,
    // beginning with the space after the time.
    const std::string create =
        " [Transform] KRT::AudioTransform<class KRT::ZelkMP3Decode>::create:172: Audio Transform Creation";
    const std::string destroy =
        " [Transform] KRT::AudioTransform<class KRT::ZelkMP3Decode>::destroy:185: Audio Transform Destruction";
    // The line must be longer than the expected ending. This leaves room for the timestamp and
    // keeps the unsigned subtraction below from wrapping.
    ASSERT_GT(lines[0].size(), create.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - create.size()), create);
    ASSERT_GT(lines[1].size(), destroy.size());
    EXPECT_EQ(lines[1].substr(lines[1].size() - destroy.size()), destroy);
}

TEST_F(ZelkDecodePlugin, ErrorsGiveOneLineAndNoOutput) {
    const fs::path zeros = dir / "zeros.bin";
    {
        // The inner scope closes the stream, so all 10000 zero bytes are written out before the
        // tool opens the file.
        std::ofstream out(zeros, std::ios::binary);
        const std::vector<char> block(10000, 0);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // zelk-decode alone, without a plug-in beside it.
    const fs::path lonely = dir / "alone" / tool.filename();
    fs::create_directories(lonely.parent_path());
    fs::copy_file(tool, lonely);
    // A genuine library that loads but is no plug-in, so the run gets past loading and fails at
    // the export lookup.
    const fs::path logging = fs::path(ZELK_BUILD_DIR) / zelk::platform::sharedLibraryName("KRT_Logging");

    // The rows expect exit code 1 when a file cannot be loaded or written, and 2 when the options
    // do not fit together. says is a fragment that the message must contain.
    struct Case {
        std::string args;
        fs::path program;
        int exitCode;
        const char* says;
    } cases[] = {
        {"--path plugin --plugin " + quote(dir / "missing.so"), {}, 1, "cannot load the plug-in"},
        {"--path plugin --plugin " + quote(logging), {}, 1, "has no _getPlugin export"},
        {"--path plugin", lonely, 1, "cannot load the plug-in"},
        {"--path plugin --log " + quote(dir / "no" / "such" / "dir.log"), {}, 1, "cannot write"},
        {"--path engine --float", {}, 2, "need --path exact or plugin"},
        {"--plugin x.so", {}, 2, "need --path plugin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Removed before each run, so that the check for a leftover output file concerns this case
        // alone.
        fs::remove(dir / "out.wav");
        const ToolRun r = run(c.args + " -o " + quote(dir / "out.wav") + " " + quote(input), c.program);
        EXPECT_EQ(r.exitCode, c.exitCode);
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(r.err.rfind("zelk-decode: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Option errors with exit code 2 are not held to a single line or checked for an output
        // file.
        if (c.exitCode == 1) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(fs::exists(dir / "out.wav"));
        }
    }
    // Input without any audio must be refused in the same way by the plug-in path and the exact
    // path.
    for (const char* path : {"plugin", "exact"}) {
        const ToolRun r = run(std::string("--path ") + path + " -o " + quote(dir / "out.wav") + " " + quote(zeros));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("no MPEG audio in '"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
}
