// The element under load and on messy input: eight pipelines in eight
// threads at once give identical output; damaged, truncated, junk-filled and
// joined files reach the end of the stream; a stream the plug-in refuses, a
// plug-in that is not there, and dropped frames beyond max-errors end with an
// error message that names why.
#include <thread>

#include "gst/gst_support.h"
#include "gst/streams.h"
#include "support/vectors.h"

namespace zelk::test {
namespace {

const LameFile* lameFile(const std::string& name)
{
    for (const LameFile& f : lameFiles()) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

TEST(GstRobustness, EightPipelinesInEightThreadsGiveIdenticalOutput)
{
    gstInit();
    const LameFile* f = lameFile("vbr");
    if (!f) GTEST_SKIP() << "lame is not installed";
    const PipelineRun alone = runPipeline(decodePipeline(f->path, "zelkmp3dec"));
    ASSERT_TRUE(alone.eos) << alone.error;
    std::vector<PipelineRun> runs(8);
    std::vector<std::thread> threads;
    for (PipelineRun& r : runs) threads.emplace_back([&r, f] { r = runPipeline(decodePipeline(f->path, "zelkmp3dec")); });
    for (std::thread& t : threads) t.join();
    for (const PipelineRun& r : runs) {
        EXPECT_TRUE(r.eos) << r.error;
        EXPECT_TRUE(r.bytes == alone.bytes);
    }
}

// A mono file followed by a stereo one at the same rate: both play, the caps
// follow the channel count, and nothing of the stereo part is lost.
TEST(GstRobustness, MonoThenStereoPlaysBoth)
{
    gstInit();
    const LameFile* mono = lameFile("mono");
    const LameFile* cbr = lameFile("cbr");
    if (!mono || !cbr) GTEST_SKIP() << "lame is not installed";
    std::vector<uint8_t> joined = *loadFile(mono->path);
    const std::vector<uint8_t> b = *loadFile(cbr->path);
    joined.insert(joined.end(), b.begin(), b.end());
    const std::filesystem::path path = writeStream("mono-then-stereo", joined);
    const PipelineRun run = runPipeline(decodePipeline(path, "zelkmp3dec gapless=false", "S16LE"), 30);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    EXPECT_TRUE(run.eos) << run.error;
    std::vector<int> channels;
    for (const std::string& caps : run.caps) {
        GstCaps* parsed = gst_caps_from_string(caps.c_str());
        int n = 0;
        gst_structure_get_int(gst_caps_get_structure(parsed, 0), "channels", &n);
        gst_caps_unref(parsed);
        if (channels.empty() || channels.back() != n) channels.push_back(n);
    }
    EXPECT_EQ(channels, (std::vector<int>{1, 2}));
    // 16-bit bytes of both encoders' inputs, one channel then two.
    EXPECT_GE(run.bytes.size(), 2 * (mono->sourceFrames + 2 * cbr->sourceFrames));
}

TEST(GstRobustness, MessyFilesReachTheEndOfTheStream)
{
    gstInit();
    const LameFile* cbr = lameFile("cbr");
    const LameFile* lsf = lameFile("lsf");
    if (!cbr || !lsf) GTEST_SKIP() << "lame is not installed";
    const std::vector<uint8_t> a = *loadFile(cbr->path);
    const std::vector<uint8_t> b = *loadFile(lsf->path);

    const std::vector<MessyStream> cases = messyStreams(a, b);
    for (const MessyStream& c : cases) {
        const std::filesystem::path path = writeStream(c.name, c.bytes);
        const PipelineRun run = runPipeline(decodePipeline(path, "zelkmp3dec", "S16LE"), 30);
        std::error_code ec;
        std::filesystem::remove(path, ec);
        EXPECT_TRUE(run.eos) << c.name << ": " << run.error;
        EXPECT_GT(run.frames(), 0u) << c.name;
        std::vector<int> rates;
        for (const std::string& caps : run.caps) {
            GstCaps* parsed = gst_caps_from_string(caps.c_str());
            int rate = 0;
            gst_structure_get_int(gst_caps_get_structure(parsed, 0), "rate", &rate);
            gst_caps_unref(parsed);
            if (rates.empty() || rates.back() != rate) rates.push_back(rate);
        }
        EXPECT_EQ(rates, c.rates) << c.name;
        if (c.name == "broken-frames") {
            // A dropped frame (and the ones after it that needed its bit
            // reservoir) leaves a gap in time, never a jump back, so the rest
            // stays on the stream's clock up to its end.
            const PipelineRun whole = runPipeline(decodePipeline(cbr->path, "zelkmp3dec", "S16LE"));
            ASSERT_FALSE(run.chunks.empty());
            GstClockTime previousEnd = 0;
            std::size_t gaps = 0;
            for (const Chunk& k : run.chunks) {
                EXPECT_GE(k.pts + 1, previousEnd);
                if (k.pts > previousEnd + GST_MSECOND) ++gaps;
                previousEnd = k.pts + k.duration;
            }
            const GstClockTime wholeEnd = whole.chunks.back().pts + whole.chunks.back().duration;
            EXPECT_LE(previousEnd, wholeEnd);
            EXPECT_GT(previousEnd + 100 * GST_MSECOND, wholeEnd);
            EXPECT_GT(gaps, 10u);
            EXPECT_LT(run.frames(), whole.frames() * 9 / 10);
        }
    }
}

TEST(GstRobustness, RefusalsNameTheirReason)
{
    gstInit();
    struct Case {
        std::string name;
        std::string pipeline;
        std::string reason;  // in the error's text or debug text
    };
    std::vector<Case> cases;
    const std::filesystem::path vectors = vectorsDir() / "robustness";
    if (std::filesystem::exists(vectors / "l3-he_free.bit")) {
        // Free format: the plug-in's probe finds no frame header it accepts.
        cases.push_back({"free format", decodePipeline(vectors / "l3-he_free.bit", "zelkmp3dec"),
                         "no two consecutive frame headers"});
    }
    std::filesystem::path flippedPath;
    if (const LameFile* f = lameFile("cbr")) {
        cases.push_back({"no plug-in", decodePipeline(f->path, "zelkmp3dec plugin=/nonexistent/libzelkmp3.so"),
                         "cannot load the plug-in '/nonexistent/libzelkmp3.so'"});
        // Dropped frames count against the decoder's max-errors (unlimited by default).
        flippedPath = writeStream("broken", withBrokenFrames(*loadFile(f->path)));
        cases.push_back({"max-errors 0", decodePipeline(flippedPath, "zelkmp3dec max-errors=0"),
                         "the plug-in dropped input frame"});
    }
    if (cases.empty()) GTEST_SKIP() << "no test streams (../shared/vectors, lame)";
    for (const Case& c : cases) {
        const PipelineRun run = runPipeline(c.pipeline, 30);
        EXPECT_FALSE(run.eos) << c.name;
        EXPECT_NE(run.error.find(c.reason), std::string::npos) << c.name << ": " << run.error;
    }
    std::error_code ec;
    if (!flippedPath.empty()) std::filesystem::remove(flippedPath, ec);
}

// Zeros over a header hide its frame, and the parser skips them. The frames
// after the gap whose main data lay in the lost ones are dropped, not decoded
// from main data the plug-in stored before the gap, which came out as noise
// at full scale (32,768 against a clean peak near 11,000 on this stream).
TEST(GstRobustness, DamagedBytesGiveNoNoise)
{
    gstInit();
    const LameFile* cbr = lameFile("cbr");
    if (!cbr) GTEST_SKIP() << "lame is not installed";
    const auto peak = [](const std::vector<uint8_t>& bytes) {
        int largest = 0;
        for (const int16_t v : samples16(bytes)) largest = std::max(largest, std::abs(int{v}));
        return largest;
    };
    std::vector<uint8_t> damaged = *loadFile(cbr->path);
    ASSERT_GT(damaged.size(), 7000u);
    std::fill(damaged.begin() + 5900, damaged.begin() + 6800, uint8_t{0});
    const std::filesystem::path path = writeStream("damaged", damaged);
    const PipelineRun run = runPipeline(decodePipeline(path, "zelkmp3dec", "S16LE"), 30);
    const PipelineRun clean = runPipeline(decodePipeline(cbr->path, "zelkmp3dec", "S16LE"), 30);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    ASSERT_TRUE(run.eos) << run.error;
    ASSERT_TRUE(clean.eos) << clean.error;
    EXPECT_LT(run.frames(), clean.frames());
    EXPECT_LT(peak(run.bytes), 2 * peak(clean.bytes));
}

// A stream of one frame (here before an ID3v1 tag) is no refusal: the plug-in
// takes a lone frame at the end of the input, and it plays.
TEST(GstRobustness, OneFrameStreamPlays)
{
    gstInit();
    const std::filesystem::path file = vectorsDir() / "robustness" / "l3-nonstandard-id3v1.bit";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "no " << file;
    const PipelineRun run = runPipeline(decodePipeline(file, "zelkmp3dec"), 30);
    EXPECT_TRUE(run.eos) << run.error;
    EXPECT_EQ(run.frames(), 1152u);
}

}  // namespace
}  // namespace zelk::test
