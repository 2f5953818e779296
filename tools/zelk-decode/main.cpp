// zelk-decode: decodes an MPEG audio stream to WAV or raw PCM. Option parsing is
// in options.*, output files in pcm_writer.*, the decode paths in *_path.cpp.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "decode_path.h"
#include "options.h"
#include "pcm_writer.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

int fail(const std::string& message)
{
    std::fprintf(stderr, "zelk-decode: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "zelk-decode: %s\n%s", error.c_str(), usageText());
        return 2;
    }
    if (options.help) {
        std::fputs(usageText(), stdout);
        return 0;
    }

#ifdef _WIN32
    // Standard input starts in text mode there, which would mangle the stream.
    if (options.input == "-") _setmode(_fileno(stdin), _O_BINARY);
#endif
    std::FILE* input = options.input == "-" ? stdin : std::fopen(options.input.c_str(), "rb");
    if (input == nullptr) return fail("cannot open '" + options.input + "': " + std::strerror(errno));
    const std::string inputName = options.input == "-" ? "standard input" : options.input;

    std::unique_ptr<PcmWriter> writer = openPcmWriter(options.format, options.output, error);
    if (!writer) {
        if (input != stdin) std::fclose(input);
        return fail(error);
    }

    DecodeReport report;
    const bool decoded = options.path == DecodePath::Plugin
                             ? decodeWithPlugin(options, input, inputName, *writer, report, error)
                             : decodeWithEngine(options, input, inputName, *writer, report, error);
    if (input != stdin) std::fclose(input);

    if (options.verbose) {
        std::fprintf(stderr,
                     "frames decoded: %llu\nframes broken: %llu\nbytes skipped: %llu\n"
                     "samples clipped: %llu\n",
                     static_cast<unsigned long long>(report.framesDecoded),
                     static_cast<unsigned long long>(report.framesBroken),
                     static_cast<unsigned long long>(report.bytesSkipped),
                     static_cast<unsigned long long>(report.samplesClipped));
    }
    if (!decoded) {
        writer->discard();
        return fail(error);
    }
    if (report.framesDecoded == 0) {
        writer->discard();
        return fail("no decodable MPEG audio in '" + inputName + "'");
    }
    if (!writer->finish()) return fail(writer->error());
    return 0;
}
