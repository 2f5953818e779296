// Flushing accurate seeks (gst_element_seek_simple, as playbin sends them):
// after each seek the element's samples equal the same span of the whole
// decode once the plug-in's 100 ms fade-in after CONTROL_FLUSH is over, and
// every buffer's timestamp is exactly the position of its first sample.
// mpegaudioparse starts an accurate seek some frames early (its lead-in),
// which fills the bit reservoir and covers the fade-in; GstAudioDecoder cuts
// the output at the segment start.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "gst/gst_support.h"
#include "gst/streams.h"

namespace zelk::test {
namespace {

struct SeekResult {
    PipelineRun run;
    GstClockTime firstInput = GST_CLOCK_TIME_NONE;  // PTS of the first frame the decoder got after the seek
};

// The first buffer after the seek's flush-stop.
struct FirstInput {
    std::atomic<bool> armed{false};
    std::atomic<GstClockTime> pts{GST_CLOCK_TIME_NONE};
};

GstPadProbeReturn firstInputProbe(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* first = static_cast<FirstInput*>(data);
    if ((info->type & GST_PAD_PROBE_TYPE_EVENT_FLUSH) != 0) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) first->armed = true;
    } else if (first->armed.exchange(false)) {
        first->pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    }
    return GST_PAD_PROBE_OK;
}

SeekResult seekAndPlay(const std::filesystem::path& file, GstClockTime position)
{
    SeekResult result;
    GError* error = nullptr;
    GstElement* pipeline =
        gst_parse_launch(decodePipeline(file, "zelkmp3dec name=dec", "S16LE").c_str(), &error);
    if (error) {
        result.run.error = error->message;
        g_error_free(error);
        return result;
    }
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstElement* dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
    GstPad* sink = gst_element_get_static_pad(dec, "sink");
    FirstInput firstInput;
    const gulong probe = gst_pad_add_probe(
        sink, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        firstInputProbe, &firstInput, nullptr);
    if (gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), position)) {
        gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
        collectInto(out, result.run);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        waitForEnd(pipeline, result.run, 30);
    } else {
        result.run.error = "seek refused";
    }
    gst_pad_remove_probe(sink, probe);
    result.firstInput = firstInput.pts;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(dec);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    return result;
}

TEST(GstSeek, AccurateFlushingSeeksMatchTheWholeDecodeAfterTheFadeIn)
{
    gstInit();
    if (lameFiles(6.0).empty()) GTEST_SKIP() << "lame is not installed";
    const double positions[] = {0.5, 1.2345, 2.0, 4.321};
    for (const LameFile& f : lameFiles(6.0)) {
        const PipelineRun whole = runPipeline(decodePipeline(f.path, "zelkmp3dec", "S16LE"));
        ASSERT_TRUE(whole.eos) << f.name << ": " << whole.error;
        const std::vector<int16_t> reference = samples16(whole.bytes);
        const int rate = whole.rate;
        const int channels = whole.channels;
        for (const double seconds : positions) {
            const auto position = static_cast<GstClockTime>(seconds * GST_SECOND);
            const SeekResult seek = seekAndPlay(f.path, position);
            const PipelineRun& run = seek.run;
            ASSERT_TRUE(run.eos) << f.name << " at " << seconds << ": " << run.error;
            ASSERT_FALSE(run.chunks.empty()) << f.name << " at " << seconds;
            const std::vector<int16_t> got = samples16(run.bytes);
            // The first sample is the one at the position, within a sample's rounding.
            const GstClockTime first = run.chunks.front().pts;
            EXPECT_LE(first > position ? first - position : position - first,
                      gst_util_uint64_scale_int(1, GST_SECOND, rate))
                << f.name << " at " << seconds;
            // The fade-in runs from the first frame decoded after the flush,
            // which is the first one in or, where the engine has emptied its
            // bit reservoir, one or two later: where the parser's pre-roll
            // ends it before the position, the very first sample is compared.
            ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(seek.firstInput));
            const GstClockTime settled =
                std::max(position, seek.firstInput + GST_SECOND / 10 + 2 * 36 * GST_MSECOND);
            const uint64_t fadeEnd = gst_util_uint64_scale_int(settled, rate, GST_SECOND);
            std::size_t compared = 0;
            std::size_t differing = 0;
            GstClockTime expectedPts = first;
            for (std::size_t k = 0; k < run.chunks.size(); ++k) {
                const Chunk& c = run.chunks[k];
                // Contiguous: each buffer starts where the last one ended.
                EXPECT_LE(c.pts > expectedPts ? c.pts - expectedPts : expectedPts - c.pts, 1u)
                    << f.name << " at " << seconds << ", buffer " << k;
                expectedPts = c.pts + c.duration;
                const std::size_t end = k + 1 < run.chunks.size() ? run.chunks[k + 1].offset : run.bytes.size();
                const std::size_t count = (end - c.offset) / 2;
                uint64_t index = gst_util_uint64_scale_round(c.pts, rate, GST_SECOND);
                if (k == 0 && run.chunks.size() > 1) {
                    // GstAudioDecoder cuts the first buffer at the segment start
                    // with a truncating division of its rounded timestamp, so it
                    // may keep one sample from before: place it by its end.
                    index = gst_util_uint64_scale_round(run.chunks[1].pts, rate, GST_SECOND) - count / channels;
                    const uint64_t wanted = gst_util_uint64_scale_round(position, rate, GST_SECOND);
                    EXPECT_LE(wanted - std::min(wanted, index), 1u) << f.name << " at " << seconds;
                    EXPECT_LE(index, wanted) << f.name << " at " << seconds;
                }
                for (std::size_t i = 0; i < count; ++i) {
                    const uint64_t at = index + i / channels;
                    if (at < fadeEnd) continue;
                    const std::size_t r = static_cast<std::size_t>(index * channels) + i;
                    if (r >= reference.size()) break;
                    ++compared;
                    if (got[c.offset / 2 + i] != reference[r]) ++differing;
                }
            }
            std::printf("%-5s seek %7.4f s: first input frame at %8.4f s, first sample at %8.4f s, %zu compared, "
                        "%zu differ\n",
                        f.name.c_str(), seconds,
                        GST_CLOCK_TIME_IS_VALID(seek.firstInput) ? static_cast<double>(seek.firstInput) / GST_SECOND
                                                                 : -1.0,
                        static_cast<double>(first) / GST_SECOND, compared, differing);
            EXPECT_EQ(differing, 0u) << f.name << " at " << seconds;
            // Everything from the end of the fade to the end of the stream.
            EXPECT_EQ(compared + (fadeEnd * channels), reference.size()) << f.name << " at " << seconds;
        }
    }
}

}  // namespace
}  // namespace zelk::test
