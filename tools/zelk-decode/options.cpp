/*
 * Turns the command line into an Options record, and builds the help text from the table of writer
 * kinds so that both name the same formats. parseOptions reads the arguments from left to right
 * and stops at the first bad one; rules that tie options together are checked after the loop,
 * because options may come in any order. threadsPerInput works on the finished record, once the
 * number of inputs is known. A false result comes with a text in error.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes a whole decimal number from 1 to 1073741824 and leaves out alone on failure. Job, thread
// and segment counts are read through it too, each with its own lower limit on top.
bool parseChunk(const char* text, std::size_t& out)
{
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge value; asking
    // for a digit first shuts both out, and the empty text with them.
    if (text[0] < '0' || text[0] > '9') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || value > (1ull << 30)) return false;
    out = static_cast<std::size_t>(value);
    return true;
}

// The kinds' names with a separator: "wav, raw or flac", ".pcm, .flac"; only
// the kinds `which` takes, and the last joined by `last`.
template <typename Field, typename Which>
std::string joined(Field field, Which which, const char* last)
{
    // The kinds are gathered first because the last separator depends on how many match. Only
    // pointers are kept, so the elements of writerKinds() have to stay in place after the loop.
    std::vector<const WriterKind*> kinds;
    for (const WriterKind& kind : writerKinds()) {
        if (which(kind)) kinds.push_back(&kind);
    }
    std::string text;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // With three names the second gets ", " and the third gets `last`; with two only `last`
        // appears, and a single name has no separator.
        if (i > 0) text += i + 1 == kinds.size() ? last : ", ";
        text += field(*kinds[i]);
    }
    return text;
}

// "wav, raw or flac": what --format takes.
std::string writerNames()
{
    return joined([](const WriterKind& k) { return k.name; }, [](const WriterKind&) { return true; }, " or ");
}

// The -d line of the help: the default kind's extension, then the others'.
std::string directoryHelp()
{
    // The default kind is told from the others by its address, not its name, so writerKinds() must
    // hand out the same objects on each call.
    const WriterKind& first = writerKinds().front();
    const std::string others = joined([](const WriterKind& k) { return k.extension; },
                                      [&](const WriterKind& k) { return &k != &first; }, ", ");
    return std::string("  -d DIR            decode every INPUT into DIR/NAME") + first.extension + " (" + others +
           ")\n";
}

// The --format lines of the help, a row a kind, and the --float line.
std::string formatHelp()
{
    const auto name = [](const WriterKind& k) { return k.name; };
    std::string text = "  --format F        " + writerNames() + " (default " + writerKinds().front().name + "):\n";
    for (const WriterKind& kind : writerKinds()) {
        std::string about = kind.about;
        // Added before the text is split into lines, so the remark ends up on the last line of a
        // description that has several.
        if (!kind.holdsFloat) about += std::string(", ") + KRT::kSamplePcm16.name + " only";
        std::string label = kind.name;
        // Pads the name to a column of six, "raw" getting three spaces. A name longer than six
        // characters would be cut.
        label.resize(6, ' ');
        text += "                      " + label;
        for (std::size_t from = 0;;) {
            const std::size_t end = about.find('\n', from);
            // On the last line end is npos; the count is then far too large, and substr takes just
            // what is left.
            text += about.substr(from, end - from) + "\n";
            if (end == std::string::npos) break;
            from = end + 1;
            text += "                            ";
        }
    }
    return text + "  --float           " + KRT::kSampleFloat32.name + " samples (" +
           joined(name, [](const WriterKind& k) { return k.holdsFloat; }, " and ") + ")\n";
}

}  // namespace

// Reads one to three fields parted by colons, each step multiplying the total by 60: "1:02:03.5"
// gives 1, then 62, then 3723.5. seconds is written only when the whole text is good.
bool parseTime(const char* text, double& seconds)
{
    double total = 0;
    int fields = 0;
    const char* p = text;
    for (;;) {
        // Checked for each field, since strtod by itself would take blanks, a sign, "inf" or
        // "nan". It also refuses an empty field, as in "1::5" or "5:", and a fraction without a
        // leading digit, as in ".5".
        if (*p < '0' || *p > '9') return false;
        char* end = nullptr;
        errno = 0;
        const double value = std::strtod(p, &end);
        if (errno != 0 || end == p) return false;
        ++fields;
        const bool last = *end != ':';
        // Only the last field may have a fraction, and minutes and seconds after a colon stay below 60.
        if (!last && std::memchr(p, '.', static_cast<std::size_t>(end - p)) != nullptr) return false;
        // The first field has no such limit: "90:00" is 5400 seconds, while "1:90" is refused.
        if (fields > 1 && value >= 60) return false;
        total = total * 60 + value;
        if (last) {
            // The number of fields is judged only here, so "1:2:3:4" is read to its end and then
            // refused, as is text after the last number.
            if (*end != '\0' || fields > 3) return false;
            break;
        }
        p = end + 1;
    }
    seconds = total;
    return true;
}

// The text is put together on the first call and kept until the program ends, so the pointer
// returned stays valid and callers must not free it.
const char* usageText()
{
    static const std::string text = "usage: zelk-decode [options] INPUT\n"
           "       zelk-decode [options] -d DIR INPUT...\n"
           "       zelk-decode --info INPUT...\n"
           "\n"
           "Decodes MPEG-1 and MPEG-2 LSF Layer III streams (MP3 files) to PCM.\n"
           "\n"
           "  -o OUTPUT         output file; '-' (default) is standard output\n" + directoryHelp() +
           "  -j N              decode N inputs at a time (default: one per core)\n"
           "  --threads N       decode each input on N threads (0: one per core; default\n"
           "                    1); the output is the same byte for byte. With several\n"
           "                    inputs each job gets at most its share of the cores\n"
           "  --segment N       with --threads, hand the threads N frames at a time\n"
           "                    (default: from the length, 128 to 512)\n" + formatHelp() +
           "  --start TIME      begin at TIME (seconds, or [hh:]mm:ss.xxx), sample-exact\n"
           "  --duration TIME   decode at most TIME\n"
           "  --fast-seek       find --start through the Xing table of contents: no index\n"
           "                    walk for the position, within about a frame, not exact;\n"
           "                    without a usable table the seek is exact (--verbose says so)\n"
           "  --no-gapless      keep every decoded sample; by default the encoder delay,\n"
           "                    the decoder delay and the padding a LAME tag records are\n"
           "                    cut, so the output has the length of the encoder's input\n"
           "  --info            print each input's tags, format, length and gapless\n"
           "                    values; decode nothing\n"
           "  --path exact      (default) the decoder engine behind zelk-decode's own\n"
           "                    demuxer: tags skipped, gapless trim, seeking, every frame\n"
           "                    kept (a broken one as silence of its length), no fade-in\n"
           "  --path plugin     decode through the plug-in, driven by the built-in host;\n"
           "                    the same samples, but faded in over the first 100 ms and\n"
           "                    after each seek, and one format per stream\n"
           "  --path engine     the whole input fed to the engine as it is, unparsed:\n"
           "                    no tags removed, no gapless trim, no seeking\n"
           "  --plugin PATH     the plug-in library to load (default: the one beside\n"
           "                    zelk-decode)\n"
           "  --log FILE        switch on the plug-in's logging library and append its\n"
           "                    records to FILE ('-' is standard error)\n"
           "  --chunk N         feed the input N bytes at a time (4096): the engine\n"
           "                    path's decode calls, the plug-in path's input buffers\n"
           "  --verbose         report what was decoded on standard error\n"
           "  --version         print the version and exit\n"
           "  -h, --help        print this text and exit\n"
           "  INPUT             an MPEG audio file; '-' is standard input, read whole\n"
           "                    into memory first (so seeking works there too), as is\n"
           "                    a named pipe (a FIFO, a process substitution)\n"
           "\n"
           "A progress line appears on standard error when it is a terminal. An output\n"
           "file is written beside its name and renamed only once complete, so a\n"
           "failed decode leaves an existing file as it was.\n"
           "\n"
           "A WAV or FLAC file has one format. If the stream's channel count changes,\n"
           "later frames are converted to the first frame's count (mono copied to both\n"
           "channels, stereo averaged); if its sample rate changes, later frames are\n"
           "written unchanged and play at the first rate. Either is reported once.\n"
           "Use --format raw to keep every frame as decoded. The plug-in path keeps\n"
           "the first format only: it skips frames of another, says how many, and\n"
           "exits 1.\n"
           "\n"
           "Exit status: 0 when every input was decoded (a broken frame becomes\n"
           "silence), 1 when an input cannot be read or holds nothing decodable, audio\n"
           "was dropped, or an output cannot be written, 2 for a bad command line.\n";
    return text.c_str();
}

// Gives the thread count for one input. A single input gets what was asked for, even above the
// number of cores. Several inputs get one thread each unless --threads was given; then 8 cores, 3
// inputs and --threads 0 make 3 jobs with 8 / 3 = 2 threads each.
unsigned threadsPerInput(const Options& options, unsigned cores)
{
    // hardware_concurrency, which main passes in, may return 0 when the count is unknown. At least
    // 1 here also keeps jobs from being 0 in the division below.
    cores = std::max(1u, cores);
    const unsigned asked = options.threads == 0 ? cores : options.threads;
    if (options.inputs.size() <= 1) return asked;
    if (!options.threadsGiven) return 1;
    const std::size_t jobs = std::min<std::size_t>(options.jobs != 0 ? options.jobs : cores, options.inputs.size());
    // With more jobs than cores the share rounds down to 0, as for -j 16 with 16 inputs on 4
    // cores; the outer max makes that 1.
    return std::max(1u, std::min(asked, static_cast<unsigned>(cores / jobs)));
}

// On false, options may be partly filled and should not be used. On true with help or version set,
// the checks after the loop have not run, so the caller has to handle those two before anything
// else.
bool parseOptions(int argc, char** argv, Options& options, std::string& error)
{
    bool outputGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Moves i on to the value, so it may be called only once per option. The next argument is
        // taken whatever it looks like, which lets "-o -" name standard output.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                error = std::string(name) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            // Returns at once: no input is needed, and arguments after this one are not looked at.
            options.help = true;
            return true;
        } else if (std::strcmp(arg, "--version") == 0) {
            options.version = true;
            return true;
        } else if (std::strcmp(arg, "--info") == 0) {
            options.info = true;
        } else if (std::strcmp(arg, "--no-gapless") == 0) {
            options.gapless = false;
        } else if (std::strcmp(arg, "--fast-seek") == 0) {
            options.fastSeek = true;
        } else if (std::strcmp(arg, "--start") == 0 || std::strcmp(arg, "--duration") == 0) {
            const char* v = value(arg);
            if (v == nullptr) return false;
            // Both options share this branch; the third character, 's' or 'd', picks the field
            // that takes the result.
            double seconds = 0;
            if (!parseTime(v, seconds)) {
                error = std::string(arg) + " needs a time in seconds or [hh:]mm:ss.xxx, not '" + v + "'";
                return false;
            }
            (arg[2] == 's' ? options.startSeconds : options.durationSeconds) = seconds;
        } else if (std::strcmp(arg, "-d") == 0) {
            const char* v = value(arg);
            if (v == nullptr) return false;
            // An empty outputDir means that -d was not given, so an empty value has to be refused
            // here or it would pass unnoticed.
            if (*v == '\0') {
                error = "-d needs a directory";
                return false;
            }
            options.outputDir = v;
        } else if (std::strcmp(arg, "-j") == 0 || std::strncmp(arg, "-j", 2) == 0) {
            // Takes "-j4" as well as "-j 4". Whatever starts with "-j" comes here, so "-jx" is
            // reported as a bad job count and not as an unknown option.
            const char* v = arg[2] != '\0' ? arg + 2 : value(arg);
            if (v == nullptr) return false;
            std::size_t jobs = 0;
            if (!parseChunk(v, jobs) || jobs > 1024) {
                error = std::string("-j needs a job count from 1 to 1024, not '") + v + "'";
                return false;
            }
            options.jobs = static_cast<unsigned>(jobs);
        } else if (std::strcmp(arg, "--threads") == 0 || std::strcmp(arg, "--segment") == 0) {
            const char* v = value(arg);
            if (v == nullptr) return false;
            const bool threads = arg[2] == 't';
            std::size_t n = 0;
            // parseChunk refuses zero, so the one spelling "0" is let through ahead of it, for
            // --threads only. A segmentFrames of 0 means that --segment was not given.
            if (threads && std::strcmp(v, "0") == 0) {
                n = 0;
            } else if (!parseChunk(v, n) || n > (threads ? 1024u : 1u << 24)) {
                error = threads ? std::string("--threads needs a thread count from 0 to 1024, not '") + v + "'"
                                : std::string("--segment needs a frame count from 1 to 16777216, not '") + v + "'";
                return false;
            }
            if (threads) {
                options.threads = static_cast<unsigned>(n);
                // Noted apart from the count, because the count alone cannot show whether
                // --threads was given; threadsPerInput and the path check below both need to know.
                options.threadsGiven = true;
            } else {
                options.segmentFrames = n;
            }
        } else if (std::strcmp(arg, "--verbose") == 0 || std::strcmp(arg, "-v") == 0) {
            options.verbose = true;
        } else if (std::strcmp(arg, "--path") == 0) {
            const char* v = value(arg);
            if (v == nullptr) return false;
            if (std::strcmp(v, "exact") == 0) {
                options.path = DecodePath::Exact;
            } else if (std::strcmp(v, "engine") == 0) {
                options.path = DecodePath::Engine;
            } else if (std::strcmp(v, "plugin") == 0) {
                options.path = DecodePath::Plugin;
            } else {
                error = std::string("unknown --path '") + v + "' (exact, plugin or engine)";
                return false;
            }
        } else if (std::strcmp(arg, "--format") == 0) {
            const char* v = value(arg);
            if (v == nullptr) return false;
            // Null after an unknown name. The checks below use the pointer without a test, so this
            // branch must not go on with it.
            options.writer = findWriterKind(v);
            if (options.writer == nullptr) {
                error = std::string("unknown --format '") + v + "' (" + writerNames() + ")";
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
            // As with -d, an empty text stands for "not given" in the check on --path below.
            if (*v == '\0') {
                error = "--plugin needs a path";
                return false;
            }
            options.plugin = v;
        } else if (std::strcmp(arg, "--float") == 0) {
            options.sample = KRT::kSampleFloat32;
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
            // A flag of its own, since options.output may hold the default '-' and could not tell
            // "-o -" from no -o.
            outputGiven = true;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            // Has to stay behind the tests for known options. "--" is refused here as well, so an
            // input whose name starts with a dash needs a path in front, as in ./-name.
            error = std::string("unknown option '") + arg + "'";
            return false;
        } else {
            // A lone '-' gets here too and stands for standard input.
            options.inputs.push_back(arg);
        }
    }
    if (options.inputs.empty()) {
        error = "no input file given";
        return false;
    }
    int fromStdin = 0;
    // Each comparison adds 0 or 1. The limit of one holds for --info as well, as a second read
    // would find the input used up.
    for (const std::string& input : options.inputs) fromStdin += input == "-";
    if (fromStdin > 1) {
        error = "standard input ('-') can be read only once";
        return false;
    }
    // --info writes no audio, so it takes several inputs without -d. The checks after this block
    // still apply to it.
    if (!options.info) {
        if (options.inputs.size() > 1 && options.outputDir.empty()) {
            error = "several inputs need -d DIR for their outputs";
            return false;
        }
        if (!options.outputDir.empty() && outputGiven) {
            error = "-o and -d exclude each other";
            return false;
        }
        if (!options.outputDir.empty() && fromStdin > 0) {
            error = "standard input has no name to decode into -d DIR; use -o";
            return false;
        }
    }
    // Checked only now because --float may stand before --format.
    if (options.sample.isFloat && !options.writer->holdsFloat) {
        error = std::string("--format ") + options.writer->name + " holds " + KRT::kSamplePcm16.name +
                " samples; leave out --float";
        return false;
    }
    // A duration of 0 or more counts as given, so "--duration 0" is refused here, whereas "--start
    // 0" passes because it asks for nothing the engine path lacks.
    if (options.path == DecodePath::Engine && (!options.gapless || options.fastSeek || options.startSeconds > 0 ||
                                               options.durationSeconds >= 0 || options.sample.isFloat)) {
        error = "--start, --duration, --fast-seek, --no-gapless and --float need --path exact or plugin";
        return false;
    }
    // Even "--threads 1" is refused on the other paths, since the flag is tested and not the
    // count.
    if (options.path != DecodePath::Exact && (options.threadsGiven || options.segmentFrames != 0)) {
        error = "--threads and --segment need --path exact";
        return false;
    }
    if (options.path != DecodePath::Plugin && (!options.plugin.empty() || !options.logFile.empty())) {
        error = "--plugin and --log need --path plugin";
        return false;
    }
    return true;
}
