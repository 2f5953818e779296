/*
 * Decodes an audio stream by running a plug-in inside a host graph and passing the PCM it produces
 * to a writer. The plug-in path comes from the options or from a search relative to the
 * executable. The graph then calls back into local lambdas that hand samples to the writer and
 * forward progress. Once the run ends, its result is copied into the report before success or
 * failure is decided.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "decode_path.h"
#include "host/graph.h"
#include "host/logging_control.h"
#include "host/plugin_library.h"
#include "platform/library.h"

namespace {

// Any address inside the executable locates its directory.
const int gAnchor = 0;

// Beside the executable (a build tree), else the installed plug-in directory.
std::filesystem::path defaultPlugin() {
    const std::filesystem::path dir = zelk::platform::moduleDirectory(&gAnchor);
    const std::filesystem::path beside = dir / zelk::host::pluginFileName();
    // With an error code, exists does not throw; a path that cannot be queried counts as not
    // found.
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) {
        return beside;
    }
#ifdef ZELK_PLUGIN_RELDIR
    const std::filesystem::path installed = dir / ZELK_PLUGIN_RELDIR / zelk::host::pluginFileName();
    if (std::filesystem::exists(installed, ec)) {
        // Normalizing is purely textual: bin/../lib/x becomes lib/x without the file system being
        // consulted.
        return installed.lexically_normal();
    }
#endif
    // Reached when no candidate was found, so a returned path does not prove that the file exists.
    return beside;
}

// The size bytes of a host buffer as samples. The plug-in copied samples into
// the buffer, which gives them their type; only a misaligned buffer needs a copy.
template <typename T>
const T* samplesIn(const uint8_t* bytes, uint32_t size, std::vector<T>& copy) {
    // The result points into either the host buffer or copy, so it is valid only until that
    // storage changes.
    if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(T) == 0) return reinterpret_cast<const T*>(bytes);
    // Division drops a trailing partial sample: 10 bytes read as float give 2 samples.
    copy.resize(size / sizeof(T));
    std::memcpy(copy.data(), bytes, copy.size() * sizeof(T));
    return copy.data();
}

}  // namespace

std::filesystem::path pluginPath(const Options& options) {
    return options.plugin.empty() ? defaultPlugin() : std::filesystem::path(options.plugin);
}

bool decodeWithPlugin(const Options& options, std::FILE* stream, const std::string& inputName,
                      PcmWriter& writer, DecodeReport& report, std::string& error, const ProgressFn& progress) {
    namespace host = zelk::host;
    const std::filesystem::path plugin = pluginPath(options);
    // Must precede the narrowing cast to bufferBytes, where 4294967296 would wrap to 0.
    if (options.chunkBytes > UINT32_MAX) {
        error = "--chunk " + std::to_string(options.chunkBytes) + " is too large for an input buffer";
        return false;
    }

    // Declared outside the consumer so that their capacity is reused from one buffer to the next.
    std::vector<int16_t> pcm16;
    std::vector<float> pcm32;
    host::GraphOptions graph;
    graph.plugin = plugin;
    graph.input = inputName;
    graph.inputStream = stream;
    graph.demux = true;
    graph.gapless = options.gapless;
    graph.startSeconds = options.startSeconds;
    graph.durationSeconds = options.durationSeconds;
    graph.fastSeek = options.fastSeek;
    graph.recordOutputs = false;
    // Shared by both lambdas through reference capture: the consumer sets it and progress reads
    // it, so progress reports a rate of 0 until the first output arrives.
    int rate = 0;
    if (progress) {
        graph.progress = [&](uint64_t kept, uint64_t expected) { progress(kept, expected, rate); };
    }
    graph.bufferBytes = static_cast<uint32_t>(options.chunkBytes);
    graph.outputFormat = options.sample.formatValue;
    // The bytes are samples in host order.
    graph.consumer = [&](const uint8_t* bytes, uint32_t size, const host::PcmFormat& format) {
        rate = format.sampleRate;
        // Counts samples across all channels, not frames: 4096 bytes of 16-bit stereo are 2048
        // samples, or 1024 frames.
        const uint32_t count = size / format.sample.bytes;
        if (format.sample.isFloat) {
            return writer.writeFloat(samplesIn(bytes, size, pcm32), count, format.channels, format.sampleRate);
        }
        // Everything that is not float is read as int16_t, so another sample type would need its
        // own branch.
        return writer.write(samplesIn(bytes, size, pcm16), count, format.channels, format.sampleRate);
    };

    const host::GraphReport result = host::runGraph(graph);
    // Filled before any check, so the caller gets the counts even when this function returns
    // false.
    report.framesDecoded = result.outputCount;
    report.framesKept = result.framesKept;
    report.sampleRate = result.format.sampleRate;
    report.channels = result.format.channels;
    report.gaplessApplied = result.gaplessApplied;
    report.seekErrorSamples = result.seekErrorSamples;
    report.silenceFrames = result.silenceFrames;
    report.startPastEnd = result.startPastEnd;
    report.outputSamples = result.outputSamples;
    report.fastSeekFallback = result.fastSeekFellBack ? result.fastSeekFallbackReason : "";
    report.framesOfOtherFormat = result.framesOfOtherFormat;
    report.framesUndecodable = result.framesUndecodable;
    report.damagedBytes = result.damagedBytes;
    report.damagedStretches = result.damagedStretches;
    report.otherFormat = result.otherFormat;
    // Returns true without consulting ok or the violations, so callers must look at
    // report.undecodable before treating true as decoded audio.
    if (!result.undecodable.empty()) {
        report.undecodable = result.undecodable;
        return true;
    }

    // Printed ahead of the failure checks, so a failed run still shows its statistics.
    if (options.verbose) {
        std::fprintf(stderr,
                     "plug-in: %s\nformat: %d Hz, %d channel(s), %s\n"
                     "input buffers: %llu (%llu bytes)\noutput buffers: %llu (%llu bytes)\n"
                     "sample frames written: %llu%s\n",
                     plugin.string().c_str(), result.format.sampleRate, result.format.channels,
                     result.format.sample.name,
                     static_cast<unsigned long long>(result.inputBuffers),
                     static_cast<unsigned long long>(result.inputBytes),
                     static_cast<unsigned long long>(result.outputCount),
                     static_cast<unsigned long long>(result.outputBytes),
                     static_cast<unsigned long long>(result.framesKept),
                     result.gaplessApplied ? " (gapless: encoder delay, decoder delay and padding cut)" : "");
    }
    if (!result.ok) {
        // The writer's message takes precedence; the graph's is used only when the writer has
        // none.
        error = writer.error().empty() ? result.error : writer.error();
        return false;
    }
    // Violations fail a run that otherwise succeeded, although samples may already have reached
    // the writer. Three violations give the first one's text plus "(and 2 more)".
    if (!result.violations.empty()) {
        error = "the plug-in broke the host contract: " + result.violations.front();
        if (result.violations.size() > 1) {
            error += " (and " + std::to_string(result.violations.size() - 1) + " more)";
        }
        return false;
    }
    return true;
}
