// Test support for the GStreamer element: GStreamer set up on the build
// tree's element (its own registry file, scanned in this process so that a
// sanitizer-built element loads into the instrumented test program), and
// pipelines run to their end into an appsink that keeps every sample with
// its timestamps. Header-only; any thread once gstInit() has run.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_path.h"
#include "support/vectors.h"

namespace zelk::test {

inline std::filesystem::path buildDir() { return std::filesystem::path(ZELK_BUILD_DIR); }

// Once per process, before any pipeline.
inline void gstInit()
{
    static const bool done = [] {
        setenv("GST_PLUGIN_PATH", (buildDir() / "gst").c_str(), 1);
        setenv("GST_REGISTRY", uniqueTempPath("zelk-gst-registry").concat(".bin").c_str(), 1);
        setenv("GST_REGISTRY_FORK", "no", 1);
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)done;
}

inline bool haveElement(const char* name)
{
    GstElementFactory* f = gst_element_factory_find(name);
    if (f) gst_object_unref(f);
    return f != nullptr;
}

// One output buffer as the sink received it.
struct Chunk {
    GstClockTime pts;
    GstClockTime duration;
    std::size_t offset;  // bytes before it in PipelineRun::bytes
};

struct PipelineRun {
    bool eos = false;
    std::string error;         // the first error message, with its debug text
    std::vector<uint8_t> bytes;
    std::vector<Chunk> chunks;
    std::vector<std::string> caps;  // every distinct caps in order
    int rate = 0;
    int channels = 0;
    int sampleBytes = 2;
    std::size_t frames() const { return channels ? bytes.size() / (channels * sampleBytes) : 0; }
};

inline void pullSample(GstAppSink* sink, PipelineRun& run)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return;
    GstCaps* caps = gst_sample_get_caps(sample);
    if (caps) {
        gchar* text = gst_caps_to_string(caps);
        if (run.caps.empty() || run.caps.back() != text) run.caps.emplace_back(text);
        g_free(text);
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(s, "rate", &run.rate);
        gst_structure_get_int(s, "channels", &run.channels);
        const char* format = gst_structure_get_string(s, "format");
        run.sampleBytes = format && std::strcmp(format, "F32LE") == 0 ? 4 : 2;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        run.chunks.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer), run.bytes.size()});
        run.bytes.insert(run.bytes.end(), map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
}

// Waits for EOS or an error on the bus; an error's text lands in run.error.
inline void waitForEnd(GstElement* pipeline, PipelineRun& run, int timeoutSeconds)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeoutSeconds) * G_USEC_PER_SEC;
    for (;;) {
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 50 * GST_MSECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (m) {
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
                GError* e = nullptr;
                gchar* debug = nullptr;
                gst_message_parse_error(m, &e, &debug);
                run.error = std::string(e->message) + " (" + (debug ? debug : "") + ")";
                g_error_free(e);
                g_free(debug);
            } else {
                run.eos = true;
            }
            gst_message_unref(m);
            break;
        }
        if (g_get_monotonic_time() > deadline) {
            run.error = "timed out";
            break;
        }
    }
    gst_object_unref(bus);
}

// Samples are taken on the streaming thread, so waiting on the bus never
// blocks the pipeline.
inline void collectInto(GstElement* appsink, PipelineRun& run)
{
    g_object_set(appsink, "sync", FALSE, "emit-signals", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* s, gpointer data) -> GstFlowReturn {
        pullSample(s, *static_cast<PipelineRun*>(data));
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, &run, nullptr);
}

// Runs `description` (ending in "appsink name=out") to EOS or an error.
inline PipelineRun runPipeline(const std::string& description, int timeoutSeconds = 60)
{
    gstInit();
    PipelineRun run;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error) {
        run.error = error ? error->message : "no pipeline";
        if (error) g_error_free(error);
        if (pipeline) gst_object_unref(pipeline);
        return run;
    }
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    collectInto(out, run);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    waitForEnd(pipeline, run, timeoutSeconds);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    return run;
}

// filesrc ! mpegaudioparse ! <decoder> [! caps] ! appsink for a file.
inline std::string decodePipeline(const std::filesystem::path& file, const std::string& decoder,
                                  const std::string& format = "")
{
    std::string d = "filesrc location=\"" + file.string() + "\" ! mpegaudioparse ! " + decoder;
    if (!format.empty()) d += " ! audio/x-raw,format=" + format;
    return d + " ! appsink name=out";
}

inline std::vector<int16_t> samples16(const std::vector<uint8_t>& bytes)
{
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// The PCM zelk-decode makes through the plug-in path, every sample kept.
inline std::vector<uint8_t> zelkDecodeRaw(const std::filesystem::path& file, bool floatOutput)
{
    const std::filesystem::path out = uniqueTempPath("zelk-gst-ref").concat(".raw");
    const std::string command = "\"" + (buildDir() / "zelk-decode").string() +
                                "\" --path plugin --no-gapless --format raw " + (floatOutput ? "--float " : "") +
                                "-o \"" + out.string() + "\" \"" + file.string() + "\" 2>/dev/null";
    std::vector<uint8_t> bytes;
    if (std::system(command.c_str()) == 0) bytes = loadFile(out).value_or(std::vector<uint8_t>{});
    std::error_code ec;
    std::filesystem::remove(out, ec);
    return bytes;
}

}  // namespace zelk::test
