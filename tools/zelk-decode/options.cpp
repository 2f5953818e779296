#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool parseChunk(const char* text, std::size_t& out)
{
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || value > (1ull << 30)) return false;
    out = static_cast<std::size_t>(value);
    return true;
}

}  // namespace

const char* usageText()
{
    return "usage: zelk-decode [--path plugin|engine] [--format wav|raw] [--chunk N]\n"
           "                   [--plugin PATH] [--float] [--log FILE] [--verbose]\n"
           "                   [-o OUTPUT] INPUT\n"
           "\n"
           "Decodes an MPEG-1 or MPEG-2 LSF Layer III stream to 16-bit PCM.\n"
           "\n"
           "  --path plugin     decode through the plug-in, driven by the built-in host\n"
           "                    (default); its output fades in over the first 100 ms\n"
           "  --path engine     decode with the engine directly\n"
           "  --plugin PATH     the plug-in library to load (default: the one beside\n"
           "                    zelk-decode)\n"
           "  --float           ask the plug-in for 32-bit float samples and write a\n"
           "                    float WAV (or raw little-endian floats)\n"
           "  --log FILE        switch on the plug-in's logging library and append its\n"
           "                    records to FILE ('-' is standard error)\n"
           "  --format wav|raw  RIFF/WAVE (default), or the PCM exactly as decoded:\n"
           "                    little-endian 16-bit, channels interleaved, each frame\n"
           "                    with its own channel count\n"
           "  --chunk N         feed the input to the decoder N bytes at a time (4096;\n"
           "                    the plug-in path's input buffers: at least 64)\n"
           "  --verbose         report frames decoded and broken, bytes skipped and\n"
           "                    samples clipped on standard error\n"
           "  -o OUTPUT         output file; '-' (default) is standard output\n"
           "  INPUT             the stream; '-' is standard input\n"
           "\n"
           "A WAV file has one format. If the stream's channel count changes, later\n"
           "frames are converted to the first frame's count (mono copied to both\n"
           "channels, stereo averaged); if its sample rate changes, later frames are\n"
           "written unchanged and play at the first rate. Either is reported once.\n"
           "Use --format raw to keep every frame as decoded.\n"
           "\n"
           "Exit status: 0 when anything was decoded (broken frames are skipped),\n"
           "1 when the input cannot be read or holds nothing decodable or the output\n"
           "cannot be written, 2 for a bad command line.\n";
}

bool parseOptions(int argc, char** argv, Options& options, std::string& error)
{
    bool haveInput = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                error = std::string(name) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            options.help = true;
            return true;
        } else if (std::strcmp(arg, "--verbose") == 0 || std::strcmp(arg, "-v") == 0) {
            options.verbose = true;
        } else if (std::strcmp(arg, "--path") == 0) {
            const char* v = value(arg);
            if (v == nullptr) return false;
            if (std::strcmp(v, "engine") == 0) {
                options.path = DecodePath::Engine;
            } else if (std::strcmp(v, "plugin") == 0) {
                options.path = DecodePath::Plugin;
            } else {
                error = std::string("unknown --path '") + v + "' (engine or plugin)";
                return false;
            }
        } else if (std::strcmp(arg, "--format") == 0) {
            const char* v = value(arg);
            if (v == nullptr) return false;
            if (std::strcmp(v, "wav") == 0) {
                options.format = OutputFormat::Wav;
            } else if (std::strcmp(v, "raw") == 0) {
                options.format = OutputFormat::Raw;
            } else {
                error = std::string("unknown --format '") + v + "' (wav or raw)";
                return false;
            }
        } else if (std::strcmp(arg, "--chunk") == 0) {
            const char* v = value(arg);
            if (v == nullptr) return false;
            if (!parseChunk(v, options.chunkBytes)) {
                error = std::string("--chunk needs a byte count from 1 to 1073741824, not '") + v + "'";
                return false;
            }
        } else if (std::strcmp(arg, "--plugin") == 0) {
            const char* v = value(arg);
            if (v == nullptr) return false;
            if (*v == '\0') {
                error = "--plugin needs a path";
                return false;
            }
            options.plugin = v;
        } else if (std::strcmp(arg, "--float") == 0) {
            options.floatOutput = true;
        } else if (std::strcmp(arg, "--log") == 0) {
            const char* v = value(arg);
            if (v == nullptr) return false;
            if (*v == '\0') {
                error = "--log needs a file";
                return false;
            }
            options.logFile = v;
        } else if (std::strcmp(arg, "-o") == 0 || std::strcmp(arg, "--output") == 0) {
            const char* v = value(arg);
            if (v == nullptr) return false;
            options.output = v;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            error = std::string("unknown option '") + arg + "'";
            return false;
        } else {
            if (haveInput) {
                error = std::string("more than one input ('") + options.input + "', '" + arg + "')";
                return false;
            }
            options.input = arg;
            haveInput = true;
        }
    }
    if (!haveInput) {
        error = "no input file given";
        return false;
    }
    if (options.path == DecodePath::Engine &&
        (!options.plugin.empty() || options.floatOutput || !options.logFile.empty())) {
        error = "--plugin, --float and --log need --path plugin";
        return false;
    }
    return true;
}
