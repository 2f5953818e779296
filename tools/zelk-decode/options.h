// Command line of zelk-decode. Parsing only: no files are touched here. Called
// once from main; on a bad command line parseOptions returns false with a
// one-line message in error.
#pragma once

#include <cstddef>
#include <string>

enum class DecodePath { Engine, Plugin };
enum class OutputFormat { Wav, Raw };

struct Options {
    DecodePath path = DecodePath::Plugin;
    OutputFormat format = OutputFormat::Wav;
    std::size_t chunkBytes = 4096;
    bool verbose = false;
    bool help = false;
    std::string output = "-";  // "-" is standard output
    std::string input;         // "-" is standard input
    // Plug-in path only.
    std::string plugin;        // empty: the plug-in beside the executable
    bool floatOutput = false;  // 32-bit IEEE float instead of 16-bit PCM
    std::string logFile;       // empty: the plug-in's logging stays off
};

bool parseOptions(int argc, char** argv, Options& options, std::string& error);

// The --help text.
const char* usageText();
