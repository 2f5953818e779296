// The decode paths of zelk-decode. Each reads the already opened input in chunks
// of options.chunkBytes (never the whole file), writes every decoded block through
// the writer, and fills the report. Returns false with a one-line message in error
// when reading or writing fails; broken frames are counted, not failures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "options.h"
#include "pcm_writer.h"

struct DecodeReport {
    std::uint64_t framesDecoded = 0;
    std::uint64_t framesBroken = 0;
    std::uint64_t bytesSkipped = 0;
    std::uint64_t samplesClipped = 0;
};

// Feeds the engine (include/zelk/mpadec.h) directly.
bool decodeWithEngine(const Options& options, std::FILE* input, const std::string& inputName,
                      PcmWriter& writer, DecodeReport& report, std::string& error);

// Loads the plug-in and runs it in the host's graph (host/graph.h), the input
// cut into buffers of options.chunkBytes; writes what the sink receives.
// Fails also when the plug-in cannot be loaded, lacks _getPlugin, negotiates
// no format, or breaks the host contract.
bool decodeWithPlugin(const Options& options, std::FILE* input, const std::string& inputName,
                      PcmWriter& writer, DecodeReport& report, std::string& error);
