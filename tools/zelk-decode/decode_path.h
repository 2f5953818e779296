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
    // Plug-in path.
    std::uint64_t framesKept = 0;    // sample frames written
    int sampleRate = 0;
    int channels = 0;
    bool gaplessApplied = false;
    std::int64_t seekErrorSamples = 0;
};

// Called after each output block: sample frames written so far, the number
// expected in all, and the stream's sample rate.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t expected, int sampleRate)>;

// Feeds the engine (include/zelk/mpadec.h) directly.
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
