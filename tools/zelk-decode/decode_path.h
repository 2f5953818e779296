// The decode paths of zelk-decode. Each reads the already opened input in chunks
// of options.chunkBytes (never the whole file), writes every decoded block through
// the writer, and fills the report. Returns false with a one-line message in error
// when reading or writing fails; broken frames are counted, not failures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "options.h"
#include "pcm_writer.h"

struct DecodeReport {
    std::uint64_t framesDecoded = 0;
    std::uint64_t framesBroken = 0;
    std::uint64_t bytesSkipped = 0;
    std::uint64_t samplesClipped = 0;
    // Exact and plug-in paths.
    std::string undecodable;         // why nothing can be decoded ("Layer II is not supported", ...)
    std::uint64_t framesIndexed = 0;
    std::uint64_t framesUndecodable = 0;  // frames of a kind the engine does not decode
    std::uint64_t damagedBytes = 0;       // between frames, neither frame nor tag
    std::uint64_t damagedStretches = 0;
    std::uint64_t framesKept = 0;    // sample frames written
    std::uint64_t silenceFrames = 0; // sample frames of silence in place of lost frames
    std::uint64_t outputSamples = 0; // what a whole decode keeps
    int sampleRate = 0;
    int channels = 0;
    bool gaplessApplied = false;
    bool startPastEnd = false;
    std::string fastSeekFallback;    // why --fast-seek seeked exactly instead
    std::int64_t seekErrorSamples = 0;
    // Plug-in path: frames of another format than the negotiated one, which
    // the plug-in skips.
    std::uint64_t framesOfOtherFormat = 0;
    std::string otherFormat;         // "48000 Hz, 2 channel(s)"
    // Exact path with --threads: the threads and segments it decoded with,
    // and the segments decoded again from the one before (a pre-roll that did
    // not rebuild the decoder's state).
    unsigned threadsUsed = 1;
    uint64_t segments = 0;
    uint64_t segmentsDecodedAgain = 0;
    bool writtenInPlace = false;  // by the threads at offsets, not in order by one
};

// Called after each output block: sample frames written so far, the number
// expected in all, and the stream's sample rate.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t expected, int sampleRate)>;

// The default, exact path: the host's demuxer (tags and the information
// frame removed, gapless trim, start and duration, seeks) in front of the
// engine, one frame per decode call, silence for frames the engine drops.
// The input is the file at inputName, or `stream` when it is not null (read
// whole first). A stream without a decodable frame is no failure: the report
// says why in `undecodable`.
bool decodeExact(const Options& options, std::FILE* stream, const std::string& inputName, PcmWriter& writer,
                 DecodeReport& report, std::string& error, const ProgressFn& progress = {});

// The whole input fed to the engine (include/zelk/mpadec.h) as it is, unparsed.
bool decodeWithEngine(const Options& options, std::FILE* input, const std::string& inputName,
                      PcmWriter& writer, DecodeReport& report, std::string& error);

// Loads the plug-in and runs it in the host's graph (host/graph.h) with the
// demuxing source: tags and the information frame removed, gapless trim,
// start and duration. The input is the file at inputName, or `stream` when it
// is not null (read whole first). Writes what the sink keeps. Fails also when
// the plug-in cannot be loaded, lacks _getPlugin, negotiates no format, or
// breaks the host contract. Safe to run on several threads at once (each run
// its own graph and component); the plug-in's logging is set up by the caller.
bool decodeWithPlugin(const Options& options, std::FILE* stream, const std::string& inputName,
                      PcmWriter& writer, DecodeReport& report, std::string& error,
                      const ProgressFn& progress = {});

// The plug-in library options name, or the one beside the executable.
std::filesystem::path pluginPath(const Options& options);
