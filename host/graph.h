// The host media engine's graph runner: file source -> plug-in -> PCM sink.
//
// runGraph loads the plug-in, creates one component and drives it the way a
// host of this plug-in family does: create, attach both ports (kind 2, the
// output format value of framework/sample_format.h), CONTROL_CONNECT on both,
// CONTROL_SET_ALLOCATOR, NOTIFY_PREPARE until the format is ready, then pulls
// output until the source is used up and no frame is left, optionally with
// CONTROL_FLUSH at chosen points; then destroy, detach, release. It checks the
// plug-in's side of the contract as it goes (see buffers.h and pcm_sink.h) and
// that the last release tells the host twice, in order.
//
// One call runs one graph on the calling thread. A setup failure (no plug-in,
// no _getPlugin, no format) ends the run with a one-line error; contract
// breaches do not stop it but are listed in the report.
//
// With `demux` set the graph reads through DemuxSource (host/demux_source.h):
// no tag or information frame reaches the plug-in, the sink trims the
// encoder delay, the decoder delay and the padding when a LAME tag gives them
// (gapless), and a start, a duration or a seek in the middle of the run are
// sample-exact: the source feeds from a pre-roll frame early enough that both
// the decoder's state and the plug-in's 100 ms fade-in after CONTROL_FLUSH
// have settled before the first kept sample.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/demux_source.h"
#include "host/pcm_sink.h"

namespace zelk::host {

struct FlushPoint {
    uint64_t afterOutputs = 0;  // once this many output buffers have arrived
    int64_t seekTo = -1;        // then continue reading here (bytes), or -1 to read on
};

// A seek in the middle of a run: once this many output buffers have arrived,
// CONTROL_FLUSH and continue at `seconds` (on the output's time line).
struct SeekPoint {
    uint64_t afterOutputs = 0;
    double seconds = 0;
};

struct GraphOptions {
    std::filesystem::path plugin;
    std::filesystem::path input;    // the file to read, named in messages
    std::FILE* inputStream = nullptr; // if set, read this instead of opening input
    uint32_t bufferBytes = 4096;
    // The Output port's format value: KRT_FORMAT_PCM16 or KRT_FORMAT_FLOAT32,
    // or any other, which the plug-in delivers as 16-bit (sample_format.h).
    int32_t outputFormat = KRT::kSamplePcm16.formatValue;
    PcmConsumer consumer;
    std::vector<FlushPoint> flushes;  // in increasing order of afterOutputs
    // Fault injection for the allocator (see HostAllocator::setFailure).
    std::function<bool(uint64_t call)> allocatorFails;
    uint32_t refuseOffers = 0;  // the sink refuses this many offers first

    // Demuxing source (ignores flushes; inputStream is read whole into memory).
    bool demux = false;
    bool gapless = true;            // trim delay and padding when a LAME tag gives them
    double startSeconds = 0;        // first sample kept
    double durationSeconds = -1;    // below 0: to the end
    bool fastSeek = false;          // seek by the Xing TOC (or byte proportion), no pre-roll
    std::vector<SeekPoint> seeks;   // in increasing order of afterOutputs
    // Called after each output buffer with the sample frames kept so far and
    // the number the whole run is expected to keep.
    std::function<void(uint64_t kept, uint64_t expected)> progress;
    // Keep a record of every output buffer in the report (outputs); without,
    // only their number (outputCount). A record a frame is a page of fresh
    // memory every 340 frames.
    bool recordOutputs = true;
};

struct GraphReport {
    bool ok = false;
    std::string error;                // set when !ok
    std::vector<std::string> violations;  // contract breaches seen by the host
    PcmFormat format;
    uint32_t offers = 0;
    uint32_t prepareCalls = 0;        // NOTIFY_PREPARE sent until the format was ready
    uint64_t inputBuffers = 0;
    uint64_t inputBytes = 0;
    uint32_t inputBitrate = 0;        // what the source's clock assumed
    uint64_t outputBytes = 0;
    uint64_t unexpectedRestarts = 0;
    std::vector<OutputRecord> outputs;  // with GraphOptions::recordOutputs
    uint64_t outputCount = 0;           // output buffers delivered

    // Demuxing source only; samples are per channel.
    bool gaplessApplied = false;      // a LAME tag gave delay and padding, and they were trimmed
    int32_t streamSampleRate = 0;
    uint64_t framesKept = 0;          // sample frames that reached the consumer
    uint64_t expectedFrames = 0;      // what the window held at the last seek
    // Decoded-output position of the first kept sample minus the one asked
    // for by the last seek: 0 for exact seeks, the TOC's error for --fast-seek.
    int64_t seekErrorSamples = 0;
    bool startPastEnd = false;        // the start lies at or beyond the output's end
    uint64_t outputSamples = 0;       // what a whole decode keeps (gapless trim applied)
    bool fastSeekFellBack = false;    // no usable table of contents: the seek was exact
    std::string fastSeekFallbackReason;
    uint64_t silenceFrames = 0;       // sample frames of silence in place of lost frames
    // Demuxing source: why no frame of the stream can be decoded ("Layer II
    // is not supported", ...; see demux::undecodableReason), or empty.
    std::string undecodable;
    // Frames fed in another format than the negotiated one: the plug-in
    // plays one format per stream and skips them.
    uint64_t framesOfOtherFormat = 0;
    std::string otherFormat;
    // Frames fed that no format plays (not MPEG-1 or MPEG-2 Layer III).
    uint64_t framesUndecodable = 0;
    // Demuxing source: bytes between frames that are neither frame nor tag.
    uint64_t damagedBytes = 0;
    uint64_t damagedStretches = 0;
};

GraphReport runGraph(const GraphOptions& options);

}  // namespace zelk::host
