// zelk-decode: decodes MPEG audio streams to WAV, raw PCM or FLAC, one input
// or many in parallel. Option parsing is in options.*, output files in
// pcm_writer.*, the decode paths in *_path.cpp.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "decode_path.h"
#include "host/demux/stream_summary.h"
#include "host/demux/byte_source.h"
#include "host/logging_control.h"
#include "options.h"
#include "pcm_writer.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
// One spelling for both platforms, used by main to see whether standard error is a terminal before
// it allows the progress line.
#define ZELK_ISATTY _isatty
#define ZELK_FILENO _fileno
#else
#include <unistd.h>
#define ZELK_ISATTY isatty
#define ZELK_FILENO fileno
#endif

namespace {

// Keeps messages and verbose reports of parallel jobs from mixing. It is not recursive, so
// message() must not be called while it is held. Progress draws without it, which works because
// the progress line is enabled only for a single input.
std::mutex gStderr;

void message(const std::string& text)
{
    std::lock_guard<std::mutex> lock(gStderr);
    std::fprintf(stderr, "zelk-decode: %s\n", text.c_str());
}

// Formats minutes, seconds and tenths, cutting off the rest: 75.38 s becomes 753 tenths and prints
// as 1:15.3. Minutes are not folded into hours, so 3600 s prints as 60:00.0.
std::string clock(double seconds)
{
    const long tenths = static_cast<long>(seconds * 10);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
    return text;
}

// The progress line on a terminal: percent, position and speed, redrawn at
// most five times a second.
class Progress {
public:
    void update(uint64_t done, uint64_t expected, int rate)
    {
        const auto now = std::chrono::steady_clock::now();
        // last_ starts at the creation time, so nothing is drawn in the first 200 ms and a short
        // run shows no line at all. The rate check also guards the divisions below.
        if (now - last_ < std::chrono::milliseconds(200) || rate <= 0) return;
        last_ = now;
        const double elapsed = std::chrono::duration<double>(now - begin_).count();
        const double position = static_cast<double>(done) / rate;
        // Capped at 100 in case more is written than was expected; an expected count of 0 shows 0
        // instead of dividing by it.
        const int percent = expected > 0 ? static_cast<int>(std::min<uint64_t>(100, done * 100 / expected)) : 0;
        std::fprintf(stderr, "\r%3d%%  %s of %s  %.1fx real time ", percent, clock(position).c_str(),
                     clock(static_cast<double>(expected) / rate).c_str(), elapsed > 0 ? position / elapsed : 0.0);
        drawn_ = true;
    }
    void end()
    {
        // Returns to column 0 and erases the line, so that a following message starts on an empty
        // one. If nothing was drawn, no escape sequence is sent.
        if (drawn_) std::fputs("\r\033[K", stderr);
    }

private:
    std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
    // Members are initialised in declaration order, so begin_ has to stay above last_.
    std::chrono::steady_clock::time_point last_ = begin_;
    bool drawn_ = false;
};

// Whether INPUT names a pipe (a FIFO, a process substitution): it can be
// neither sized nor seeked, so it is read whole, as standard input is.
bool isPipe(const std::string& input)
{
    std::error_code ec;
    return std::filesystem::status(input, ec).type() == std::filesystem::file_type::fifo;
}

// Why a file named as INPUT cannot be read, or an empty text. A directory
// opens as a file on some systems; it fails here, before any decoding. A pipe
// is not opened to try: closing it again would leave its writer without a reader.
std::string unreadable(const std::string& input)
{
    std::error_code ec;
    if (std::filesystem::is_directory(input, ec)) return "cannot read '" + input + "': it is a directory";
    if (isPipe(input)) return "";
    std::FILE* file = std::fopen(input.c_str(), "rb");
    if (file == nullptr) return "cannot open '" + input + "': " + std::strerror(errno);
    std::fclose(file);
    return "";
}

// The refusal for an input without any decodable frame.
std::string refusal(const std::string& inputName, const std::string& reason)
{
    if (reason == zelk::demux::kNoMpegAudio) return "no MPEG audio in '" + inputName + "'";
    return "'" + inputName + "': " + reason;
}

void printReport(const Options& options, const DecodeReport& report)
{
    std::lock_guard<std::mutex> lock(gStderr);
    std::fprintf(stderr,
                 "frames decoded: %llu\nframes broken: %llu\nbytes skipped: %llu\n"
                 "samples clipped: %llu\n",
                 static_cast<unsigned long long>(report.framesDecoded),
                 static_cast<unsigned long long>(report.framesBroken),
                 static_cast<unsigned long long>(report.bytesSkipped),
                 static_cast<unsigned long long>(report.samplesClipped));
    if (options.path == DecodePath::Engine) return;
    if (report.framesUndecodable > 0) {
        std::fprintf(stderr, "frames not decodable (not MPEG-1/2 Layer III): %llu\n",
                     static_cast<unsigned long long>(report.framesUndecodable));
    }
    std::fprintf(stderr, "silence for lost frames: %llu samples\nsamples written: %llu (per channel)\n",
                 static_cast<unsigned long long>(report.silenceFrames),
                 static_cast<unsigned long long>(report.framesKept));
    if (report.segments > 0) {
        std::fprintf(stderr, "threads: %u, segments: %llu, decoded again: %llu, written %s\n", report.threadsUsed,
                     static_cast<unsigned long long>(report.segments),
                     static_cast<unsigned long long>(report.segmentsDecodedAgain),
                     report.writtenInPlace ? "in place" : "in order");
    }
    if (options.fastSeek) {
        if (!report.fastSeekFallback.empty()) {
            std::fprintf(stderr, "fast seek: %s; seeking exactly instead\n", report.fastSeekFallback.c_str());
        }
        std::fprintf(stderr, "fast seek error: %lld samples\n", static_cast<long long>(report.seekErrorSamples));
    }
}

bool decodeOne(const Options& options, const std::string& input, const std::string& output, bool showProgress)
{
    const bool fromStdin = input == "-";
    const std::string inputName = fromStdin ? "standard input" : input;
#ifdef _WIN32
    // Standard input starts in text mode there, which would mangle the stream.
    if (fromStdin) _setmode(_fileno(stdin), _O_BINARY);
#endif
    if (!fromStdin) {
        if (const std::string why = unreadable(input); !why.empty()) {
            message(why);
            return false;
        }
    }
    const bool pipe = !fromStdin && isPipe(input);
    std::FILE* file = nullptr;
    if (fromStdin) {
        file = stdin;
    } else if (options.path == DecodePath::Engine || pipe) {
        file = std::fopen(input.c_str(), "rb");
        if (file == nullptr) {
            message("cannot open '" + input + "': " + std::strerror(errno));
            return false;
        }
    }

    std::string error;
    std::unique_ptr<PcmWriter> writer = openPcmWriter(*options.writer, output, error);
    if (!writer) {
        if (file != nullptr && file != stdin) std::fclose(file);
        message(error);
        return false;
    }

    DecodeReport report;
    Progress progress;
    ProgressFn onProgress;
    if (showProgress) onProgress = [&](uint64_t done, uint64_t expected, int rate) { progress.update(done, expected, rate); };
    bool decoded;
    std::FILE* const stream = fromStdin || pipe ? file : nullptr;  // read whole first
    switch (options.path) {
    case DecodePath::Plugin:
        decoded = decodeWithPlugin(options, stream, inputName, *writer, report, error, onProgress);
        break;
    case DecodePath::Engine:
        decoded = decodeWithEngine(options, file, inputName, *writer, report, error);
        break;
    case DecodePath::Exact:
    default:
        decoded = decodeExact(options, stream, inputName, *writer, report, error, onProgress);
        break;
    }
    if (file != nullptr && file != stdin) std::fclose(file);
    progress.end();

    if (options.verbose && report.undecodable.empty()) printReport(options, report);
    if (!decoded) {
        writer->discard();
        message(error);
        return false;
    }
    if (options.path == DecodePath::Engine && report.framesDecoded == 0) {
        // Only a named file can be looked at again for the reason.
        std::string reason = "no decodable MPEG audio";
        zelk::demux::FileByteSource source;
        std::string ignored;
        if (!fromStdin && !pipe && source.open(input, ignored)) {
            const std::string why = zelk::demux::undecodableReason(source, zelk::demux::analyseStream(source));
            if (!why.empty()) reason = why;
        }
        report.undecodable = reason;
    }
    if (!report.undecodable.empty()) {
        writer->discard();
        message(report.undecodable == "no decodable MPEG audio" ? "no decodable MPEG audio in '" + inputName + "'"
                                                                : refusal(inputName, report.undecodable));
        return false;
    }
    if (report.startPastEnd) {
        message("--start lies beyond the end of '" + inputName + "' (" +
                clock(static_cast<double>(report.outputSamples) / std::max(report.sampleRate, 1)) +
                "): no samples written");
    }
    if (report.framesKept == 0 && options.path != DecodePath::Engine &&
        !writer->begin(report.channels, report.sampleRate, options.sample)) {
        writer->discard();
        message(writer->error());
        return false;
    }
    if (!writer->finish()) {
        message(writer->error());
        return false;
    }
    // What became of frames that gave no audio: said, so that none goes missing unnoticed.
    const auto about = [&](const std::string& text) { message("'" + inputName + "': " + text); };
    if (report.framesUndecodable > 0) {
        about(std::to_string(report.framesUndecodable) + " frame(s) not MPEG-1/2 Layer III became silence");
    }
    // A broken frame (a CRC mismatch, damaged side information, main data from
    // before a cut) is silence of its length, or left out on the engine path.
    if (options.path == DecodePath::Plugin) {
        // The plug-in gives no count of its own: the sink's silence stands in
        // for what it dropped, undecodable frames and frames of another format
        // included, which are said on their own.
        if (report.silenceFrames > 0 && report.framesUndecodable == 0 && report.framesOfOtherFormat == 0) {
            about("broken frames became " + std::to_string(report.silenceFrames) + " sample frame(s) of silence");
        }
    } else if (report.framesBroken > 0) {
        about(std::to_string(report.framesBroken) + " broken frame(s) " +
              (options.path == DecodePath::Engine ? "left out" : "became silence"));
    }
    if (options.path == DecodePath::Engine && report.bytesSkipped > 0) {
        // The bare engine cannot tell tags, junk and damaged frames apart.
        about(std::to_string(report.bytesSkipped) + " byte(s) held no frame the engine decodes (tags, other layers, " +
              "damage) and were skipped");
    }
    if (report.damagedBytes > 0) {
        // A damaged header hides its frame: the audio it held is missing.
        about(std::to_string(report.damagedBytes) + " damaged byte(s) between frames, in " +
              std::to_string(report.damagedStretches) + " stretch(es), held no readable frame and were skipped");
    }
    if (report.framesOfOtherFormat > 0) {
        // The output is kept, but audio is missing from it.
        message("the plug-in skipped " + std::to_string(report.framesOfOtherFormat) + " frame(s) of '" + inputName +
                "' in another format (" + report.otherFormat +
                "): it plays one format per stream; the default path keeps every frame");
        return false;
    }
    return true;
}

// --info: the summary of each input, a "File:" line first when there are several.
bool printInfo(const Options& options)
{
    bool allOk = true;
    for (const std::string& input : options.inputs) {
        std::vector<uint8_t> bytes;
        zelk::demux::FileByteSource file;
        std::unique_ptr<zelk::demux::MemorySource> memory;
        zelk::demux::ByteSource* source = &file;
        std::string error;
        if (input == "-" || isPipe(input)) {
#ifdef _WIN32
            if (input == "-") _setmode(_fileno(stdin), _O_BINARY);
#endif
            std::FILE* in = input == "-" ? stdin : std::fopen(input.c_str(), "rb");
            if (in == nullptr) {
                message("cannot open '" + input + "': " + std::strerror(errno));
                allOk = false;
                continue;
            }
            uint8_t block[65536];
            size_t n;
            while ((n = std::fread(block, 1, sizeof block, in)) > 0) bytes.insert(bytes.end(), block, block + n);
            if (in != stdin) std::fclose(in);
            memory = std::make_unique<zelk::demux::MemorySource>(bytes);
            source = memory.get();
        } else if (const std::string why = unreadable(input); !why.empty() || !file.open(input, error)) {
            message(why.empty() ? error : why);
            allOk = false;
            continue;
        }
        const zelk::demux::StreamAnalysis stream = zelk::demux::analyseStream(*source);
        const std::string undecodable = zelk::demux::undecodableReason(*source, stream);
        const std::string text = zelk::demux::describeStream(stream, undecodable);
        if (options.inputs.size() > 1) std::printf("File: %s\n", input.c_str());
        std::fputs(text.c_str(), stdout);
        if (options.inputs.size() > 1) std::fputs("\n", stdout);
        const std::string name = input == "-" ? std::string("standard input") : input;
        if (undecodable == zelk::demux::kFreeFormatUnsupported) {
            message(refusal(name, undecodable));
            allOk = false;
        } else if (stream.index.frames.empty()) {
            message("no MPEG audio frames in '" + name + "'");
            allOk = false;
        }
    }
    return allOk;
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
    if (options.version) {
        std::printf("zelk-decode %s\n", ZELK_VERSION);
        return 0;
    }
    if (options.info) return printInfo(options) ? 0 : 1;

    std::vector<std::string> outputs;
    if (options.outputDir.empty()) {
        outputs.push_back(options.output);
    } else {
        std::set<std::string> names;
        for (const std::string& input : options.inputs) {
            const std::filesystem::path out =
                std::filesystem::path(options.outputDir) /
                (std::filesystem::path(input).stem().string() + options.writer->extension);
            if (!names.insert(out.string()).second) {
                std::fprintf(stderr, "zelk-decode: two inputs would both be written to '%s'\n", out.string().c_str());
                return 2;
            }
            outputs.push_back(out.string());
        }
        std::error_code ec;
        std::filesystem::create_directories(options.outputDir, ec);
        if (ec) {
            message("cannot create the directory '" + options.outputDir + "': " + ec.message());
            return 1;
        }
    }

    // The plug-in's logging library is bound once per process, before any job.
    const bool logging = options.path == DecodePath::Plugin && !options.logFile.empty();
    if (logging) {
        std::error_code ec;
        const std::filesystem::path directory = std::filesystem::absolute(pluginPath(options), ec).parent_path();
        if (!zelk::host::configurePluginLogging(directory, options.logFile, error)) {
            message(error);
            return 1;
        }
    }

    // Each input's threads come out of the cores the jobs leave it.
    Options perInput = options;
    perInput.threads = threadsPerInput(options, std::thread::hardware_concurrency());
    std::atomic<bool> allOk{true};
    if (options.inputs.size() == 1) {
        const bool terminal = ZELK_ISATTY(ZELK_FILENO(stderr)) != 0;
        allOk = decodeOne(perInput, options.inputs[0], outputs[0], terminal && !options.verbose);
    } else {
        // Each job its own graph and plug-in component; the library is loaded once.
        unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
        jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, options.inputs.size()));
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i; (i = next++) < options.inputs.size();) {
                if (!decodeOne(perInput, options.inputs[i], outputs[i], false)) allOk = false;
            }
        };
        std::vector<std::thread> threads;
        for (unsigned j = 1; j < jobs; ++j) threads.emplace_back(work);
        work();
        for (std::thread& t : threads) t.join();
    }
    if (logging) zelk::host::closePluginLogging();
    return allOk ? 0 : 1;
}
