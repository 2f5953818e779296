// The host engine running the real plug-in: conformance streams end to end in
// 16-bit and float against the engine's own output with the fade-in applied,
// at several input buffer sizes; flushing mid-stream; allocator failures;
// setup errors; the robustness streams. Every run must leave the host's books
// balanced: each buffer released exactly once, every output buffer's duration
// and timestamp consistent with its size and the accepted format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/graph.h"
#include "host/plugin_library.h"
#include "platform/library.h"
#include "support/engine_harness.h"
#include "support/temp_path.h"
#include "support/vectors.h"

namespace fs = std::filesystem;
using namespace zelk::host;

namespace {

const fs::path kPlugin = fs::path(ZELK_BUILD_DIR) / pluginFileName();

struct GraphRun {
    GraphReport report;
    std::vector<uint8_t> bytes;
};

GraphRun decode(const fs::path& input, uint32_t bufferBytes, int32_t outputFormat,
           const std::vector<FlushPoint>& flushes = {}) {
    GraphRun run;
    GraphOptions options;
    options.plugin = kPlugin;
    options.input = input;
    options.bufferBytes = bufferBytes;
    options.outputFormat = outputFormat;
    options.flushes = flushes;
    options.consumer = [&run](const uint8_t* bytes, uint32_t size, const PcmFormat&) {
        run.bytes.insert(run.bytes.end(), bytes, bytes + size);
        return true;
    };
    run.report = runGraph(options);
    return run;
}

template <typename T>
std::vector<T> as(const std::vector<uint8_t>& bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

float toFloat(int16_t s) { return static_cast<float>((s + 0.5) / 32767.5); }

// The fade-in as the plug-in defines it: T sample values (100 ms), the gain
// ((T - R) / T)^4 in single precision evaluated at the first value of each
// buffer and again wherever (T / R) / 100 changes, R counting down per value.
template <typename T, typename Apply>
void fadeIn(std::vector<T>& values, const std::vector<OutputRecord>& buffers, uint32_t sampleBytes, uint32_t rampLength,
            Apply apply) {
    uint32_t remaining = rampLength;
    size_t at = 0;
    for (const OutputRecord& buffer : buffers) {
        if (remaining == 0) break;
        const uint32_t count = buffer.size / sampleBytes;
        const uint32_t n = std::min(count, remaining);
        float gain = 1.0f;
        uint32_t previous = UINT32_MAX;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t step = (rampLength / remaining) / 100;
            if (step != previous) {
                const float q = static_cast<float>(rampLength - remaining) / static_cast<float>(rampLength);
                gain = static_cast<float>(std::pow(static_cast<double>(q), 4.0));
                previous = step;
            }
            values[at + i] = apply(values[at + i], gain);
            --remaining;
        }
        at += count;
    }
}

std::vector<int16_t> expected16(std::vector<int16_t> engine, const GraphReport& report) {
    const uint32_t ramp = static_cast<uint32_t>(report.format.channels * report.format.sampleRate) / 10;
    fadeIn(engine, report.outputs, 2, ramp, [](int16_t s, float gain) {
        return static_cast<int16_t>(static_cast<int32_t>(static_cast<float>(s) * gain));
    });
    return engine;
}

std::vector<float> expectedFloat(const std::vector<int16_t>& engine, const GraphReport& report) {
    std::vector<float> values(engine.size());
    for (size_t i = 0; i < engine.size(); ++i) values[i] = toFloat(engine[i]);
    const uint32_t ramp = static_cast<uint32_t>(report.format.channels * report.format.sampleRate) / 10;
    fadeIn(values, report.outputs, 4, ramp, [](float v, float gain) { return v * gain; });
    return values;
}

// First index where the two differ, or -1.
template <typename T>
long firstDifference(const std::vector<T>& a, const std::vector<T>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<long>(i);
    }
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

void expectClean(const GraphReport& report, const std::string& what) {
    EXPECT_TRUE(report.ok) << what << ": " << report.error;
    for (const std::string& violation : report.violations) ADD_FAILURE() << what << ": " << violation;
    EXPECT_EQ(report.unexpectedRestarts, 0u) << what;
}

class Graph : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kPlugin)) GTEST_SKIP() << "the plug-in is not built: " << kPlugin;
    }
};

}  // namespace

// For every conformance stream: after the first 100 ms the plug-in's 16-bit
// output is the engine's, sample for sample, and its float output is
// (s + 0.5) / 32767.5 of it; within them the fade-in is exact. The input
// buffer size changes nothing, also when a frame spans a hundred buffers and
// more (the queue then wraps and grows with entries in it).
TEST_F(Graph, ConformanceStreamsMatchTheEngineAfterTheFadeIn) {
    const std::vector<std::string> streams = zelk::test::isoStreams();
    if (streams.empty()) GTEST_SKIP() << "no conformance streams under " << zelk::test::vectorsDir();
    const uint32_t sizes[] = {7, 100, 417, 1000, 4096, 65536};

    std::printf("%-22s %6s %10s %9s %12s %12s\n", "stream", "rate", "samples", "buffers", "16-bit", "float");
    for (const std::string& name : streams) {
        SCOPED_TRACE(name);
        const fs::path input = zelk::test::vectorsDir() / "iso" / (name + ".bit");
        const auto stream = zelk::test::loadFile(input);
        ASSERT_TRUE(stream);
        const std::vector<int16_t> engine = zelk::test::decodeStream(*stream, 4096);
        ASSERT_FALSE(engine.empty());

        bool all16 = true, allFloat = true;
        size_t outputs = 0;
        int32_t rate = 0;
        for (uint32_t size : sizes) {
            const std::string what = name + " in " + std::to_string(size) + "-byte buffers";
            const GraphRun pcm = decode(input, size, KRT_FORMAT_PCM16);
            expectClean(pcm.report, what);
            const std::vector<int16_t> got16 = as<int16_t>(pcm.bytes);
            const long d16 = firstDifference(got16, expected16(engine, pcm.report));
            EXPECT_EQ(d16, -1) << what << ", 16-bit: first difference at sample " << d16;
            all16 = all16 && d16 == -1;

            const GraphRun flt = decode(input, size, KRT_FORMAT_FLOAT32);
            expectClean(flt.report, what + ", float");
            const long df = firstDifference(as<float>(flt.bytes), expectedFloat(engine, flt.report));
            EXPECT_EQ(df, -1) << what << ", float: first difference at sample " << df;
            allFloat = allFloat && df == -1;
            EXPECT_EQ(flt.bytes.size(), 2 * pcm.bytes.size()) << what;

            outputs = pcm.report.outputs.size();
            rate = pcm.report.format.sampleRate;
        }
        std::printf("%-22s %6d %10zu %9zu %12s %12s\n", name.c_str(), rate, engine.size(), outputs,
                    all16 ? "identical" : "DIFFERENT", allFloat ? "identical" : "DIFFERENT");
    }
}

// CONTROL_FLUSH mid-stream: the queue is dropped, the fade-in starts again
// (its first buffer is silent) and the timestamps restart from the input's
// clock: at 0 after a seek back to the start.
TEST_F(Graph, FlushRestartsTheFadeInAndTheTimestamps) {
    const fs::path input = zelk::test::vectorsDir() / "iso" / "l3-sin1k0db.bit";
    if (!fs::exists(input)) GTEST_SKIP() << input << " not found";
    const GraphRun plain = decode(input, 1000, KRT_FORMAT_PCM16);
    expectClean(plain.report, "without flush");

    struct Case {
        const char* what;
        int64_t seekTo;
    } cases[] = {{"flush and read on", -1}, {"flush and seek to the start", 0}};
    for (const Case& c : cases) {
        for (int32_t format : {KRT_FORMAT_PCM16, KRT_FORMAT_FLOAT32}) {
            SCOPED_TRACE(std::string(c.what) + (format == KRT_FORMAT_FLOAT32 ? ", float" : ", 16-bit"));
            const GraphRun run = decode(input, 1000, format, {{40, c.seekTo}});
            expectClean(run.report, c.what);
            const std::vector<OutputRecord>& out = run.report.outputs;
            ASSERT_GT(out.size(), 41u);

            size_t offset = 0;
            for (size_t i = 0; i < 40; ++i) offset += out[i].size;
            // Up to the flush the output is that of a run without one.
            ASSERT_GE(plain.bytes.size(), offset);
            if (format == KRT_FORMAT_PCM16) {
                EXPECT_EQ(std::memcmp(run.bytes.data(), plain.bytes.data(), offset), 0);
            }
            // The first buffer after it is multiplied by gain 0 (-0.0 for negative floats).
            const size_t sampleBytes = format == KRT_FORMAT_FLOAT32 ? 4 : 2;
            for (size_t i = offset; i < offset + out[40].size; i += sampleBytes) {
                const double value = format == KRT_FORMAT_FLOAT32 ? as<float>({run.bytes.begin() + i, run.bytes.begin() + i + 4})[0]
                                                               : as<int16_t>({run.bytes.begin() + i, run.bytes.begin() + i + 2})[0];
                ASSERT_EQ(value, 0.0) << "byte " << i - offset << " of the first buffer after the flush";
            }
            EXPECT_GT(out[40].timestamp + 1, 0u);
            if (c.seekTo == 0) {
                // Back at the first frames' own times (those the decoder could
                // not decode at the start still take theirs).
                EXPECT_LE(out[40].timestamp, out[0].timestamp);
                EXPECT_GE(out.size(), 40 + plain.report.outputs.size());
            } else {
                EXPECT_GT(out[40].timestamp, out[39].timestamp);
                EXPECT_LT(out.size(), plain.report.outputs.size());
            }
        }
    }
}

// An allocator that fails now and then costs exactly those frames and leaks nothing.
TEST_F(Graph, AllocatorFailuresDropFramesAndLeakNothing) {
    const fs::path input = zelk::test::vectorsDir() / "iso" / "l3-compl.bit";
    if (!fs::exists(input)) GTEST_SKIP() << input << " not found";
    const GraphRun plain = decode(input, 4096, KRT_FORMAT_PCM16);
    expectClean(plain.report, "without failures");

    GraphOptions options;
    options.plugin = kPlugin;
    options.input = input;
    options.allocatorFails = [](uint64_t call) { return call == 1 || call % 7 == 0; };
    const GraphReport report = runGraph(options);
    expectClean(report, "with failures");
    // One allocation per decoded frame, failed or not.
    const size_t frames = plain.report.outputs.size();
    EXPECT_EQ(report.outputs.size(), frames - (1 + frames / 7));
}

TEST_F(Graph, SetupErrorsAreOneLineAndLeakNothing) {
    const fs::path dir = zelk::test::uniqueTempPath("zelk-graph-errors");
    fs::create_directories(dir);
    const fs::path silence = dir / "zeros.bin";
    {
        std::ofstream out(silence, std::ios::binary);
        const std::vector<char> zeros(20000, 0);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    const fs::path stream = zelk::test::vectorsDir() / "iso" / "l3-si.bit";
    const fs::path noPlugin = fs::path(ZELK_BUILD_DIR) / zelk::platform::sharedLibraryName("KRT_Logging");

    struct Case {
        const char* what;
        fs::path plugin;
        fs::path input;
        uint32_t bufferBytes;
        uint32_t refuseOffers;
        const char* says;
    } cases[] = {
        {"missing plug-in", dir / "missing.so", stream, 4096, 0, "cannot load the plug-in"},
        {"library without _getPlugin", noPlugin, stream, 4096, 0, "has no _getPlugin export"},
        {"input without MPEG audio", kPlugin, silence, 4096, 0, "no audio format was negotiated"},
        {"sink refuses every offer", kPlugin, stream, 4096, 1000000, "the sink refused the format"},
        {"buffers of 0 bytes", kPlugin, stream, 0, 0, "input buffers of 0 bytes hold nothing"},
        {"missing input", kPlugin, dir / "missing.mp3", 4096, 0, "cannot open"},
    };
    for (const Case& c : cases) {
        if (c.input == stream && !fs::exists(stream)) continue;
        GraphOptions options;
        options.plugin = c.plugin;
        options.input = c.input;
        options.bufferBytes = c.bufferBytes;
        options.refuseOffers = c.refuseOffers;
        const GraphReport report = runGraph(options);
        EXPECT_FALSE(report.ok) << c.what;
        EXPECT_NE(report.error.find(c.says), std::string::npos) << c.what << ": " << report.error;
        EXPECT_EQ(report.error.find('\n'), std::string::npos) << c.what;
        EXPECT_TRUE(report.violations.empty()) << c.what << ": " << report.violations.front();
    }
    fs::remove_all(dir);
}

// A refused offer is asked again on the next NOTIFY_PREPARE; the stream then
// decodes as usual.
TEST_F(Graph, RefusedOfferIsRenegotiated) {
    const fs::path input = zelk::test::vectorsDir() / "iso" / "l3-si.bit";
    if (!fs::exists(input)) GTEST_SKIP() << input << " not found";
    const GraphRun plain = decode(input, 4096, KRT_FORMAT_PCM16);
    GraphOptions options;
    options.plugin = kPlugin;
    options.input = input;
    options.refuseOffers = 3;
    std::vector<uint8_t> bytes;
    options.consumer = [&bytes](const uint8_t* data, uint32_t size, const PcmFormat&) {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    };
    const GraphReport report = runGraph(options);
    expectClean(report, "after three refusals");
    EXPECT_EQ(report.offers, 4u);
    EXPECT_EQ(bytes, plain.bytes);
}

// Broken and awkward streams: any outcome but a breach of the contract.
TEST_F(Graph, RobustnessStreamsKeepTheContract) {
    const fs::path dir = zelk::test::vectorsDir() / "robustness";
    if (!fs::exists(dir)) GTEST_SKIP() << dir << " not found";
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".md") continue;
        for (uint32_t size : {64u, 4096u}) {
            for (int32_t format : {KRT_FORMAT_PCM16, KRT_FORMAT_FLOAT32}) {
                const GraphRun run = decode(entry.path(), size, format);
                const std::string what = entry.path().filename().string() + " in " + std::to_string(size) + "-byte buffers";
                for (const std::string& violation : run.report.violations) ADD_FAILURE() << what << ": " << violation;
                if (!run.report.ok) {
                    EXPECT_FALSE(run.report.error.empty()) << what;
                }
            }
        }
    }
}
