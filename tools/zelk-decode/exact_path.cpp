/*
 * Decodes the chosen part of one stream: the input becomes a seekable source, its frames are
 * indexed, an output plan picks the frames to decode and the samples to keep, and decoded frames
 * pass through that plan to the writer. On one thread the local callback cuts, converts and writes
 * each frame; otherwise decodeExactParallel is handed the plan and the writer. The plan's figures
 * go into the report only after settleSeek has accepted the plan, and the run's counts only after
 * decoding has ended.
 */
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "decode_path.h"
#include "host/demux/output_plan.h"
#include "host/frame_decoder.h"
#include "kept_pieces.h"
#include "parallel_exact.h"

namespace {

void toFloat(const int16_t* in, std::size_t count, std::vector<float>& out)
{
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = KRT::floatFromPcm16(in[i]);
}

}  // namespace

bool decodeExact(const Options& options, std::FILE* stream, const std::string& inputName, PcmWriter& writer,
                 DecodeReport& report, std::string& error, const ProgressFn& progress)
{
    namespace demux = zelk::demux;
    // Declared ahead of source and so destroyed after it: a source that refers to these bytes
    // never outlives them. The opener for several threads builds its sources from the same bytes.
    std::vector<uint8_t> memory;
    std::unique_ptr<demux::ByteSource> source;
    if (stream != nullptr) {
        // Read whole, so that seeking works on standard input too.
        uint8_t block[65536];
        std::size_t n;
        while ((n = std::fread(block, 1, sizeof block, stream)) > 0) memory.insert(memory.end(), block, block + n);
        if (std::ferror(stream)) {
            error = "cannot read '" + inputName + "': " + std::strerror(errno);
            return false;
        }
        source = std::make_unique<demux::MemorySource>(memory);
    } else {
        auto file = std::make_unique<demux::FileByteSource>();
        if (!file->open(inputName, error)) return false;
        source = std::move(file);
    }
    const demux::StreamAnalysis analysis = demux::analyseStream(*source);
    // A stream with nothing to decode is no failure here: the result is true and the reason stands
    // in the report, so the caller has to look at report.undecodable before it finishes the
    // output.
    report.undecodable = demux::undecodableReason(*source, analysis);
    if (!report.undecodable.empty()) return true;

    demux::OutputRequest request;
    request.gapless = options.gapless;
    request.startSeconds = options.startSeconds;
    request.durationSeconds = options.durationSeconds;
    request.fastSeek = options.fastSeek;
    demux::OutputPlan plan = demux::planOutput(analysis, request);
    if (!zelk::host::settleSeek(*source, analysis.index, plan, error)) return false;
    const std::vector<demux::FrameEntry>& frames = analysis.index.frames;
    report.sampleRate = analysis.index.first.sampleRate;
    report.channels = analysis.index.first.channels;
    report.gaplessApplied = options.gapless && analysis.gapless.known;
    report.seekErrorSamples = plan.seekErrorSamples;
    report.startPastEnd = plan.startPastEnd;
    report.outputSamples = plan.outputSamples;
    report.fastSeekFallback = plan.fastSeekFellBack ? plan.fallbackReason : "";

    std::vector<float> floats;
    // Kept from frame to frame: the place in plan.keep only moves forward, so frames must arrive
    // in stream order.
    std::size_t span = 0;
    bool written = true;
    const auto consume = [&](const zelk::host::DecodedFrame& f) {
        const bool all = forKeptPieces(plan.keep, span, f.sample, f.samples, [&](uint64_t first, uint64_t last) {
            // Positions count samples per channel, pcm holds interleaved values. For a stereo
            // frame at sample 1152 and a piece from 1200 to 2304, pcm starts 96 values in and
            // count is 2208.
            const int16_t* pcm = f.pcm + (first - f.sample) * static_cast<uint64_t>(f.channels);
            const std::size_t count = static_cast<std::size_t>(last - first) * static_cast<std::size_t>(f.channels);
            if (options.sample.isFloat) {
                // Silence in place of a lost frame is 0.0, as the host's sink
                // puts it in on the plug-in path; decoded samples map as the
                // plug-in maps them.
                if (f.silence) floats.assign(count, 0.0f);
                else toFloat(pcm, count, floats);
                written = writer.writeFloat(floats.data(), count, f.channels, f.sampleRate);
            } else {
                written = writer.write(pcm, count, f.channels, f.sampleRate);
            }
            if (written) report.framesKept += last - first;
            return written;
        });
        // False comes only from a failed write.
        if (!all) return false;
        if (f.silence) report.silenceFrames += f.samples;
        if (progress) progress(report.framesKept, plan.expectedSamples, f.sampleRate);
        return true;
    };
    zelk::host::FrameRunReport run;
    bool ok;
    if (options.threads != 1) {
        // Each call gives a source of its own, so no two users share a read position.
        const SourceOpener open = [&](std::string& why) -> std::unique_ptr<demux::ByteSource> {
            if (stream != nullptr) return std::make_unique<demux::MemorySource>(memory);
            auto file = std::make_unique<demux::FileByteSource>();
            if (!file->open(inputName, why)) return nullptr;
            return file;
        };
        const ParallelRun parallel{options.threads, options.segmentFrames, options.sample.isFloat};
        ok = decodeExactParallel(parallel, open, analysis.index, plan, writer, report, run, error, progress);
    } else {
        ok = zelk::host::decodeFrames(*source, analysis.index, plan.fromFrame, plan.untilFrame, consume, run, error);
    }
    report.framesDecoded = run.framesDecoded;
    report.framesBroken = run.framesAbandoned;
    report.framesUndecodable = run.framesUndecodable;
    report.samplesClipped = run.samplesClipped;
    report.bytesSkipped = analysis.index.skippedBytes;
    report.damagedBytes = analysis.index.damagedBytes;
    report.damagedStretches = analysis.index.damagedBefore.size();
    report.framesIndexed = frames.size();
    // Only the callback clears this flag, so after a run on several threads ok and error alone
    // carry the result. On one thread the writer's text replaces whatever the stopped run left in
    // error.
    if (!written) {
        error = writer.error();
        return false;
    }
    return ok;
}
