// Command line of zelk-decode. Parsing only: no files are touched here. Called
// once from main; on a bad command line parseOptions returns false with a
// one-line message in error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "framework/sample_format.h"
#include "pcm_writer.h"

// Exact: the engine under the host's demuxer (the default). Plugin: through
// the plug-in in the host's graph (fade-in at the start and after seeks).
// Engine: the whole input fed to the engine unparsed (conformance checks).
enum class DecodePath { Exact, Plugin, Engine };

struct Options {
    DecodePath path = DecodePath::Exact;
    const WriterKind* writer = &writerKinds().front();  // --format
    std::size_t chunkBytes = 4096;
    bool verbose = false;
    bool help = false;
    bool version = false;
    bool info = false;         // print each input's summary, decode nothing
    std::string output = "-";  // "-" is standard output
    std::string outputDir;     // several inputs: DIR/<name><the writer's extension>
    std::vector<std::string> inputs;  // "-" is standard input
    unsigned jobs = 0;         // parallel decodes; 0: one per core
    // Plug-in path only.
    std::string plugin;        // empty: the plug-in beside the executable
    std::string logFile;       // empty: the plug-in's logging stays off
    // Exact and plug-in paths.
    KRT::SampleFormat sample = KRT::kSamplePcm16;  // --float: KRT::kSampleFloat32
    bool gapless = true;       // trim encoder delay and padding (LAME tag)
    double startSeconds = 0;
    double durationSeconds = -1;  // below 0: to the end
    bool fastSeek = false;
    // Exact path: threads decoding one input (0: one per core) and the frames
    // of each of its segments (0: chosen from the length).
    unsigned threads = 1;
    bool threadsGiven = false;
    std::size_t segmentFrames = 0;
};

// The threads each input is decoded with: --threads for one input; with
// several, what the cores leave each of the jobs that run at once (so jobs
// times threads stays within the cores, however both are set).
unsigned threadsPerInput(const Options& options, unsigned cores);

bool parseOptions(int argc, char** argv, Options& options, std::string& error);

// "90", "1.5", "1:30", "01:02:03.250" -> seconds; false for anything else.
bool parseTime(const char* text, double& seconds);

// The --help text.
const char* usageText();
