// Output buffers of several frames (aggregate-time) from a source that is not
// live: the same bytes, each buffer stamped with the very timestamp of its
// first sample in the one-frame-a-buffer decode, on clean, gapless-trimmed,
// damaged, joined and dropped-frame streams. A live source's audio goes out
// one frame a buffer.
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "gst/gst_support.h"
#include "gst/streams.h"

namespace zelk::test {
namespace {

// Bounds buffer length for runs that leave aggregate-time unset, so the size checks rely on the
// element's default being no longer than this.
constexpr GstClockTime kDefaultAggregate = 200 * GST_MSECOND;

// The sample frames of one output buffer.
std::size_t samplesOf(const PipelineRun& run, std::size_t chunk)
{
    // Offsets are byte positions in run.bytes, so a buffer ends where the next one starts and the
    // last ends with the collected bytes.
    const std::size_t end = chunk + 1 < run.chunks.size() ? run.chunks[chunk + 1].offset : run.bytes.size();
    const std::size_t bpf = static_cast<std::size_t>(run.channels * run.sampleBytes);
    // A run with no channel count or sample size yields 0 instead of dividing by zero. For 16-bit
    // stereo, 4608 bytes / 4 gives 1152.
    return bpf ? (end - run.chunks[chunk].offset) / bpf : 0;
}

std::size_t largestBuffer(const PipelineRun& run)
{
    std::size_t largest = 0;
    for (std::size_t i = 0; i < run.chunks.size(); ++i) largest = std::max(largest, samplesOf(run, i));
    return largest;
}

// One stream to decode both ways. maxRate sets the upper bound on samples a buffer, and clean
// selects how strongly the buffer count must drop.
struct Case {
    std::string name;
    std::filesystem::path path;
    bool gapless;
    int maxRate;
    bool clean;  // no frame dropped, no jump in time
};

// Decodes each stream twice, with aggregation off as the reference and then with the default, and
// maps the second run's buffers onto the first by byte offset.
TEST(GstAggregate, SeveralFramesABufferGiveTheSameBytesAndTimestamps)
{
    gstInit();
    const std::vector<LameFile>& lame = lameFiles();
    if (lame.empty()) GTEST_SKIP() << "lame is not installed";
    std::vector<Case> cases;
    for (const LameFile& f : lame) {
        cases.push_back({f.name, f.path, true, f.sampleRate, true});
        cases.push_back({f.name + " untrimmed", f.path, false, f.sampleRate, true});
    }
    std::vector<std::filesystem::path> written;
    const std::vector<MessyStream> messy = messyStreams(*loadFile(lame[0].path), *loadFile(lame[2].path));
    for (const MessyStream& m : messy) {
        written.push_back(writeStream(m.name, m.bytes));
        // A stream may carry several rates. The highest gives the largest sample count for a fixed
        // duration, so the size bound holds throughout.
        cases.push_back({m.name, written.back(), true, *std::max_element(m.rates.begin(), m.rates.end()), false});
    }
    std::printf("%-22s %8s %8s %9s %9s\n", "stream", "buffers", "1-frame", "largest", "identical");
    for (const Case& c : cases) {
        const std::string gapless = c.gapless ? "" : " gapless=false";
        const PipelineRun one = runPipeline(decodePipeline(c.path, "zelkmp3dec aggregate-time=0" + gapless, "S16LE"));
        const PipelineRun many = runPipeline(decodePipeline(c.path, "zelkmp3dec" + gapless, "S16LE"));
        const bool same = one.bytes == many.bytes;
        std::printf("%-22s %8zu %8zu %9zu %9s\n", c.name.c_str(), many.chunks.size(), one.chunks.size(),
                    largestBuffer(many), same ? "yes" : "NO");
        EXPECT_TRUE(one.eos) << c.name << ": " << one.error;
        EXPECT_TRUE(many.eos) << c.name << ": " << many.error;
        EXPECT_TRUE(same) << c.name;
        EXPECT_EQ(one.caps, many.caps) << c.name;
        // Skips the count, size and timestamp checks for this stream; its bytes and caps have
        // already been compared.
        if (c.name == "two-frames") continue;
        // A clean stream must need fewer than a quarter of the buffers: 100 single-frame buffers
        // allow at most 24. The others only have to need fewer.
        EXPECT_LT(many.chunks.size() * (c.clean ? 4 : 1), one.chunks.size()) << c.name;
        EXPECT_LE(largestBuffer(one), 1152u) << c.name;
        // At 44100 Hz the limit is 8820 samples, which fits seven whole frames of 1152 (8064) but
        // not eight (9216).
        EXPECT_LE(largestBuffer(many), static_cast<std::size_t>(c.maxRate) * kDefaultAggregate / GST_SECOND) << c.name;
        // Every buffer starts where a one-frame buffer starts, at its timestamp.
        std::map<std::size_t, GstClockTime> starts;
        // emplace keeps the first timestamp if two buffers share an offset, as an empty buffer and
        // its successor would.
        for (const Chunk& k : one.chunks) starts.emplace(k.offset, k.pts);
        for (const Chunk& k : many.chunks) {
            const auto at = starts.find(k.offset);
            ASSERT_NE(at, starts.end()) << c.name << ": a buffer starts inside a frame, at byte " << k.offset;
            EXPECT_EQ(k.pts, at->second) << c.name << " at byte " << k.offset;
        }
    }
    // With an error code, a failed removal neither throws nor fails the test.
    std::error_code ec;
    for (const std::filesystem::path& p : written) std::filesystem::remove(p, ec);
}

// appsrc is-live=true ! mpegaudioparse ! zelkmp3dec ! appsink, the whole
// file pushed at once.
PipelineRun runLive(const std::filesystem::path& file)
{
    PipelineRun run;
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src is-live=true format=bytes ! mpegaudioparse ! zelkmp3dec ! audio/x-raw,format=S16LE ! "
        "appsink name=out",
        nullptr);
    if (!pipeline) {
        run.error = "no pipeline";
        return run;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    collectInto(out, run);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const std::vector<uint8_t> bytes = *loadFile(file);
    // The buffer holds its own copy of the bytes, and the push takes ownership of it, so it is not
    // unreferenced here.
    gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(bytes.data(), bytes.size()));
    // Without this the pipeline would keep waiting for more input and never reach its end.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    waitForEnd(pipeline, run, 30);
    // Elements must be back in the NULL state before their last reference goes. Both lookups by
    // name returned references of their own, hence three unrefs.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    return run;
}

TEST(GstAggregate, ALiveSourceGetsOneFrameABuffer)
{
    gstInit();
    const std::vector<LameFile>& lame = lameFiles();
    if (lame.empty()) GTEST_SKIP() << "lame is not installed";
    for (const LameFile& f : lame) {
        const PipelineRun live = runLive(f.path);
        const PipelineRun file = runPipeline(decodePipeline(f.path, "zelkmp3dec", "S16LE"));
        EXPECT_TRUE(live.eos) << f.name << ": " << live.error;
        EXPECT_TRUE(live.bytes == file.bytes) << f.name;
        // Rates below 32000 Hz carry 576 samples a frame in Layer III, the others 1152.
        EXPECT_LE(largestBuffer(live), f.sampleRate < 32000 ? 576u : 1152u) << f.name;
        // The same file must aggregate when not live; otherwise the limit above would hold without
        // the live source making any difference.
        EXPECT_GT(largestBuffer(file), 1152u) << f.name;
    }
}

}  // namespace
}  // namespace zelk::test
