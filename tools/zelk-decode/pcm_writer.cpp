/*
 * Turns blocks of interleaved samples into a WAV, raw PCM or FLAC output. openPcmWriter() opens
 * the stream, on a temporary file when the target is new or regular, and builds the writer its
 * table row names. Blocks then go through write() or writeFloat(), which fix the format on the
 * first block where the kind has one, convert later blocks to it and pass the bytes to the shared
 * stream. Alternatively place() hands out byte positions, and no block follows. finish() lets the
 * kind complete its file, then flushes, closes and renames it, in that order; discard() drops it
 * instead.
 */
#include "pcm_writer.h"

#include <atomic>
#include <bit>
#include <type_traits>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef ZELK_HAVE_SNDFILE
#include <sndfile.h>

#include "platform/library.h"
#endif

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

int processId()
{
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// Keeps the low 16 bits, low byte first, whatever the host's byte order: 0xAC44 is stored as 44
// AC.
void storeLe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void storeLe32(uint8_t* p, uint32_t v)
{
    storeLe16(p, v & 0xFFFF);
    storeLe16(p + 2, v >> 16);
}

// Has no format of its own: blocks go out unconverted, and the channel count serves only to turn
// samples into frames.
class RawWriter final : public PcmWriter {
public:
    RawWriter(std::FILE* file, std::string path) : PcmWriter(file, std::move(path)) {}

    bool write(const int16_t* samples, std::size_t count, int channels, int) override
    {
        if (channels <= 0) return true;
        framesWritten_ += count / static_cast<std::size_t>(channels);
        return writeLe16(samples, count);
    }

    bool writeFloat(const float* samples, std::size_t count, int channels, int) override
    {
        if (channels <= 0) return true;
        framesWritten_ += count / static_cast<std::size_t>(channels);
        return writeLeFloat(samples, count);
    }

    bool place(int channels, int, const KRT::SampleFormat& sample, std::uint64_t frames,
               SamplePlacement& placement) override
    {
        if (!positioned(placement)) return false;
        // No write() follows a placement, so the whole count is entered here for framesWritten()
        // to report.
        framesWritten_ = frames;
        placement.offset = 0;
        // The total size in bytes: 1000 stereo frames of 16-bit samples make 1000 * 2 * 2 = 4000.
        placement.file.prepare(frames * static_cast<std::uint64_t>(channels) * sample.bytes);
        return true;
    }
};

// channels_ == 0 means that no format is fixed and no header written yet. The first of begin(),
// place() or a non-empty block changes that, and the format then holds for the whole file.
class WavWriter final : public PcmWriter {
public:
    WavWriter(std::FILE* file, std::string path) : PcmWriter(file, std::move(path)) {}
    const char* kind() const override { return "WAV"; }

    bool write(const int16_t* samples, std::size_t count, int channels, int sampleRate) override
    {
        if (channels <= 0 || count == 0) return true;
        if (channels_ == 0) {
            channels_ = channels;
            sampleRate_ = sampleRate;
            // The length is not known yet, so the sizes start as 0xFFFFFFFF; complete() overwrites
            // them where the output can seek.
            if (!writeHeader(0xFFFFFFFFu)) return false;
        }
        // Reached when begin() or an earlier writeFloat() made this a float file; 16-bit data
        // would not match its header.
        if (sample_.isFloat) return mixedTypes();
        // Must come before conform(), which changes count to the converted number. A block of 2304
        // stereo samples in a mono file counts 1152 frames here, and conform() then leaves 1152
        // samples, or 2304 bytes, for dataBytes_.
        framesWritten_ += count / static_cast<std::size_t>(channels);
        const int16_t* out = conform(samples, count, channels, sampleRate);
        dataBytes_ += count * sample_.bytes;
        return writeLe16(out, count);
    }

    bool writeFloat(const float* samples, std::size_t count, int channels, int sampleRate) override
    {
        if (channels <= 0 || count == 0) return true;
        if (channels_ == 0) {
            channels_ = channels;
            sampleRate_ = sampleRate;
            // Has to be set before the header is written, since writeHeader() takes the layout and
            // the sample size from it.
            sample_ = KRT::kSampleFloat32;
            if (!writeHeader(0xFFFFFFFFu)) return false;
        }
        if (!sample_.isFloat) return mixedTypes();
        framesWritten_ += count / static_cast<std::size_t>(channels);
        const float* out = conform(samples, count, channels, sampleRate);
        dataBytes_ += count * sample_.bytes;
        return writeLeFloat(out, count);
    }

    bool begin(int channels, int sampleRate, const KRT::SampleFormat& sample) override
    {
        // Once a format is fixed a later call changes nothing and still succeeds. After a first
        // call, write() finds channels_ set and writes no second header.
        if (channels_ != 0 || channels <= 0) return true;
        channels_ = channels;
        sampleRate_ = sampleRate;
        sample_ = sample;
        return writeHeader(0xFFFFFFFFu);
    }

    // complete() patches the sizes as after writes in order.
    bool place(int channels, int sampleRate, const KRT::SampleFormat& sample, std::uint64_t frames,
               SamplePlacement& placement) override
    {
        // positioned() is asked before anything is fixed, so after a refusal the writer is still
        // unused and can take blocks in order. A refusal here leaves error_ alone, while the
        // failures below set it.
        if (channels_ != 0 || channels <= 0 || !positioned(placement)) return false;
        channels_ = channels;
        sampleRate_ = sampleRate;
        sample_ = sample;
        framesWritten_ = frames;
        // The placed samples never pass through write(), so the byte count that complete() puts in
        // the header is worked out here.
        dataBytes_ = frames * static_cast<std::uint64_t>(channels) * sample_.bytes;
        if (!writeHeader(0xFFFFFFFFu)) return false;
        // Pushes the header out of the stream's buffer before samples are written past the stream,
        // and shows a write error before any decoding is done.
        if (std::fflush(file_) != 0) {
            error_ = "cannot write '" + path_ + "': " + std::strerror(errno);
            return false;
        }
        // The samples start right after the header, whose length depends on the sample type; these
        // values must match headerSize in writeHeader().
        placement.offset = sample_.isFloat ? 58 : 44;
        placement.file.prepare(placement.offset + dataBytes_);
        return true;
    }

private:
    bool mixedTypes()
    {
        error_ = std::string("a WAV file holds one sample type: ") + KRT::kSamplePcm16.name + " and " +
                 KRT::kSampleFloat32.name + " samples cannot be mixed";
        return false;
    }

    // Integer PCM: the 44-byte canonical header. Float: a non-PCM format, so
    // the fmt chunk carries cbSize and a fact chunk gives the frame count.
    bool writeHeader(uint32_t dataSize)
    {
        const bool isFloat = sample_.isFloat;
        const uint32_t fmtSize = isFloat ? 18 : 16;
        const uint32_t headerSize = isFloat ? 58 : 44;
        // Bytes in one sample frame: stereo 16-bit gives 2 * 2 = 4, and at 44100 Hz a byte rate of
        // 176400.
        const uint32_t frameBytes = static_cast<uint32_t>(channels_) * sample_.bytes;
        uint8_t h[58];
        uint8_t* p = h;
        std::memcpy(p, "RIFF", 4);
        // The RIFF size leaves out its own 8 bytes of tag and size. The unknown value is passed
        // through as it is, because adding 44 - 8 to 0xFFFFFFFF would wrap round to 35.
        storeLe32(p + 4, dataSize == 0xFFFFFFFFu ? dataSize : dataSize + headerSize - 8);
        std::memcpy(p + 8, "WAVEfmt ", 8);
        storeLe32(p + 16, fmtSize);
        storeLe16(p + 20, isFloat ? 3 : 1);  // WAVE_FORMAT_IEEE_FLOAT or integer PCM
        storeLe16(p + 22, static_cast<uint32_t>(channels_));
        storeLe32(p + 24, static_cast<uint32_t>(sampleRate_));
        storeLe32(p + 28, static_cast<uint32_t>(sampleRate_) * frameBytes);
        storeLe16(p + 32, frameBytes);
        storeLe16(p + 34, sample_.bytes * 8);
        // 12 bytes of RIFF/WAVE, 8 of chunk header and the 16 format bytes both types share. Float
        // adds 2 for cbSize and 12 for the fact chunk, and the 8-byte data header ends the total
        // at 58, or 44 without them.
        p += 36;
        if (isFloat) {
            storeLe16(p, 0);  // cbSize
            std::memcpy(p + 2, "fact", 4);
            storeLe32(p + 6, 4);
            // Sample frames, not bytes: 8000 bytes of stereo float at 8 bytes a frame give 1000.
            storeLe32(p + 10, dataSize == 0xFFFFFFFFu ? dataSize : dataSize / frameBytes);
            p += 14;
        }
        std::memcpy(p, "data", 4);
        storeLe32(p + 4, dataSize);
        return put(h, headerSize);
    }

    bool complete() override
    {
        // No format was ever fixed, so there is no header to patch, and frameBytes below would be
        // zero.
        if (channels_ == 0) return true;
        // A pipe cannot seek; its header keeps the "length unknown" sizes.
        if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) return true;
        // Too long for the RIFF sizes: the most whole sample frames they can
        // say, so that a reader trusting them stops on a frame boundary.
        const uint64_t frameBytes = static_cast<uint64_t>(channels_) * sample_.bytes;
        // The header length is taken off so that the RIFF size fits in 32 bits too. For stereo
        // 16-bit, 4294967295 - 44 = 4294967251, and dropping the remainder 3 gives 4294967248.
        uint64_t limit = 0xFFFFFFFFull - (sample_.isFloat ? 58 : 44);
        limit -= limit % frameBytes;
        const uint32_t size = static_cast<uint32_t>(dataBytes_ < limit ? dataBytes_ : limit);
        return writeHeader(size);
    }

    KRT::SampleFormat sample_ = KRT::kSamplePcm16;  // fixed by the first block or begin()
    // 64 bits wide, so it goes on counting past 4 GiB; only complete() cuts it down to what the
    // header can hold.
    uint64_t dataBytes_ = 0;
};

#ifdef ZELK_HAVE_SNDFILE
// libsndfile, loaded on the first FLAC output: linked, it and the codec
// libraries it brings along (FLAC, Vorbis, Opus, mpg123, LAME) cost every run
// about 3 ms of start-up, and most runs write no FLAC. Loaded once per
// process and kept; a missing library fails only the FLAC output, saying so.
struct Sndfile {
    // The types come from the declarations in sndfile.h, so each call is checked against them
    // although nothing is linked.
    decltype(&sf_open_fd) openFd = nullptr;
    decltype(&sf_writef_short) writefShort = nullptr;
    decltype(&sf_close) close = nullptr;
    decltype(&sf_command) command = nullptr;
    decltype(&sf_strerror) strerror = nullptr;
    decltype(&sf_error_number) errorNumber = nullptr;
    std::string failure;  // why the functions are missing; empty when they are all there
};

// Stores the symbol's address in the pointer, cast to that pointer's own type. On false the
// pointer is null and the caller adds error to its message.
template <typename Function>
bool bindSymbol(zelk::platform::LibraryHandle library, const char* name, Function& function, std::string& error)
{
    function = reinterpret_cast<Function>(zelk::platform::findSymbol(library, name, &error));
    return function != nullptr;
}

const Sndfile& sndfile()
{
    // A function-local static is initialised once even when several threads arrive together. A
    // failed load is kept as well, so later calls report the same failure without trying again.
    static const Sndfile api = [] {
        Sndfile a;
        std::string error;
        const zelk::platform::LibraryHandle library = zelk::platform::loadSystemLibrary(ZELK_SNDFILE_LIBRARY, &error);
        if (library == nullptr) {
            a.failure = "FLAC output needs libsndfile, which cannot be loaded (" + error + ")";
            return a;
        }
        if (!bindSymbol(library, "sf_open_fd", a.openFd, error) ||
            !bindSymbol(library, "sf_writef_short", a.writefShort, error) ||
            !bindSymbol(library, "sf_close", a.close, error) || !bindSymbol(library, "sf_command", a.command, error) ||
            !bindSymbol(library, "sf_strerror", a.strerror, error) ||
            !bindSymbol(library, "sf_error_number", a.errorNumber, error)) {
            // Clears the pointers already found, so that the table is either complete with failure
            // empty or has no functions and a reason. open() tests failure alone.
            a = Sndfile{};
            a.failure = "FLAC output needs libsndfile, and " ZELK_SNDFILE_LIBRARY " lacks a function (" + error + ")";
        }
        return a;
    }();
    return api;
}

// libsndfile writes through the descriptor of the base class's stream, which
// itself never writes; 16-bit FLAC at the first block's format.
class FlacWriter final : public PcmWriter {
public:
    FlacWriter(std::FILE* file, std::string path) : PcmWriter(file, std::move(path)) {}
    const char* kind() const override { return "FLAC"; }
    ~FlacWriter() override
    {
        if (sndfile_ != nullptr) sndfile().close(sndfile_);
    }

    // The sample format is ignored because the file is 16-bit in any case; float samples are
    // turned down later, by writeFloat().
    bool begin(int channels, int sampleRate, const KRT::SampleFormat&) override { return open(channels, sampleRate); }

    bool write(const int16_t* samples, std::size_t count, int channels, int sampleRate) override
    {
        if (channels <= 0 || count == 0) return true;
        // Must precede conform(), which compares the block with the channels_ and sampleRate_ that
        // the first open() sets.
        if (!open(channels, sampleRate)) return false;
        const int16_t* out = conform(samples, count, channels, sampleRate);
        // libsndfile counts frames, not samples. conform() has already set count for the file's
        // own channels, hence channels_ and not channels.
        const auto frames = static_cast<sf_count_t>(count / static_cast<std::size_t>(channels_));
        if (sndfile().writefShort(sndfile_, out, frames) != frames) {
            error_ = "cannot write '" + outputName() + "': " + sndfile().strerror(sndfile_);
            return false;
        }
        framesWritten_ += static_cast<std::uint64_t>(frames);
        return true;
    }

    bool writeFloat(const float*, std::size_t, int, int) override
    {
        error_ = std::string("FLAC output holds ") + KRT::kSamplePcm16.name + " samples, not float";
        return false;
    }

private:
    bool open(int channels, int sampleRate)
    {
        // Later blocks find the file open and keep its first format; conform() deals with any
        // change.
        if (sndfile_ != nullptr) return true;
        const Sndfile& api = sndfile();
        if (!api.failure.empty()) {
            error_ = api.failure;
            return false;
        }
        SF_INFO info{};
        info.samplerate = sampleRate;
        info.channels = channels;
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        // Empties the stream's buffer before libsndfile writes to the same descriptor, as the two
        // do not know of each other's output.
        std::fflush(file_);
        // The final 0 tells libsndfile not to close the descriptor with its handle, because the
        // base class still flushes and closes the stream it belongs to.
        sndfile_ = api.openFd(fileno(file_), SFM_WRITE, &info, 0);
        if (sndfile_ == nullptr) {
            // There is no handle to ask after a failed open; with null, libsndfile gives the error
            // of the last open.
            error_ = "cannot write FLAC to '" + outputName() + "': " + api.strerror(nullptr);
            return false;
        }
        channels_ = channels;
        sampleRate_ = sampleRate;
        return true;
    }

    // Runs before finish() closes the stream, while the descriptor libsndfile writes its last data
    // to is still open.
    bool complete() override
    {
        if (sndfile_ == nullptr) return true;
        // libsndfile writes the FLAC header with the first samples: without
        // any (a start past the end) the file would stay empty, no FLAC at all.
        if (framesWritten_ == 0) sndfile().command(sndfile_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        const int result = sndfile().close(sndfile_);
        // Cleared before the result is looked at, since the handle is gone even after an error and
        // the destructor would close it again. For the same reason the message is made from the
        // error number, not the handle.
        sndfile_ = nullptr;
        if (result != 0) {
            error_ = "cannot complete the FLAC file '" + outputName() + "': " + sndfile().errorNumber(result);
            return false;
        }
        return true;
    }

    SNDFILE* sndfile_ = nullptr;
};
#endif

// Gives every writer class a plain function of one signature, which the table can point to; a
// constructor has no address.
template <typename Writer>
std::unique_ptr<PcmWriter> makeWriter(std::FILE* file, std::string path)
{
    return std::make_unique<Writer>(file, std::move(path));
}

// The first row is the default. Where make is null, missing must hold a reason, since
// openPcmWriter() copies it into a string. The flac row stays in a build without the library, so
// that asking for it gives that reason and not an unknown name.
constexpr WriterKind kWriterKinds[] = {
    {"wav", ".wav", true, "RIFF/WAVE", &makeWriter<WavWriter>, nullptr},
    {"raw", ".pcm", true,
     "the PCM exactly as decoded: little-endian, channels\ninterleaved, each frame with its own channel count",
     &makeWriter<RawWriter>, nullptr},
#ifdef ZELK_HAVE_SNDFILE
    {"flac", ".flac", false, "through libsndfile", &makeWriter<FlacWriter>, nullptr},
#else
    {"flac", ".flac", false, "through libsndfile", nullptr,
     "this zelk-decode was built without libsndfile: no FLAC output"},
#endif
};

}  // namespace

std::span<const WriterKind> writerKinds() { return kWriterKinds; }

// The match is exact, case included, and name must not be null. The result points into the
// constant table, so it stays valid and is not freed.
const WriterKind* findWriterKind(const char* name)
{
    for (const WriterKind& kind : kWriterKinds) {
        if (std::strcmp(kind.name, name) == 0) return &kind;
    }
    return nullptr;
}

bool PcmWriter::begin(int, int, const KRT::SampleFormat&) { return true; }

// False with error() still empty means only that the samples have to come in order through
// write().
bool PcmWriter::place(int, int, const KRT::SampleFormat&, std::uint64_t, SamplePlacement&) { return false; }

bool PcmWriter::positioned(SamplePlacement& placement)
{
    // Standard output keeps its order; a big-endian host swaps bytes on the way out.
    if (path_.empty() || std::endian::native != std::endian::little) return false;
    // The stream is flushed first, so that nothing held in its buffer can later land on top of
    // samples written by position.
    if (std::fflush(file_) != 0 || !placement.file.open(file_)) return false;
    placement.name = path_;
    return true;
}

// Returns the caller's own block, count unchanged, when the channel count fits. Otherwise it
// returns the given buffer, which holds only until the next call that converts the same sample
// type. The conversion knows mono and stereo alone: it reads two input channels for a mono file
// and writes two for any other.
template <typename T>
const T* PcmWriter::conformAny(const T* samples, std::size_t& count, int channels, int sampleRate,
                               std::vector<T>& buffer)
{
    // Compared with the file's first rate and reported once, however often the stream switches.
    // The samples are not resampled, so they play at the file's rate.
    if (sampleRate != sampleRate_ && !warnedRate_) {
        std::fprintf(stderr, "zelk-decode: '%s': sample rate changes from %d to %d Hz; the %s keeps %d Hz\n",
                     outputName().c_str(), sampleRate_, sampleRate, kind(), sampleRate_);
        warnedRate_ = true;
    }
    if (channels == channels_) return samples;
    if (!warnedChannels_) {
        std::fprintf(stderr, "zelk-decode: '%s': channel count changes from %d to %d; the %s keeps %d\n",
                     outputName().c_str(), channels_, channels, kind(), channels_);
        warnedChannels_ = true;
    }
    const std::size_t frames = count / static_cast<std::size_t>(channels);
    buffer.resize(frames * static_cast<std::size_t>(channels_));
    for (std::size_t i = 0; i < frames; ++i) {
        const T* in = samples + i * static_cast<std::size_t>(channels);
        T* out = buffer.data() + i * static_cast<std::size_t>(channels_);
        if (channels_ == 1) {
            if constexpr (std::is_same_v<T, float>) out[0] = (in[0] + in[1]) / 2;
            else out[0] = static_cast<T>((in[0] + in[1]) / 2);
        } else {
            out[0] = in[0];
            out[1] = in[0];
        }
    }
    // Passes the new number of samples back to the caller: 1152 mono samples become 2304 for a
    // stereo file.
    count = buffer.size();
    return buffer.data();
}

const int16_t* PcmWriter::conform(const int16_t* samples, std::size_t& count, int channels, int sampleRate)
{
    return conformAny(samples, count, channels, sampleRate, converted16_);
}

const float* PcmWriter::conform(const float* samples, std::size_t& count, int channels, int sampleRate)
{
    return conformAny(samples, count, channels, sampleRate, convertedFloat_);
}

// setvbuf() has to come before any other use of the stream, so the file must arrive here freshly
// opened.
PcmWriter::PcmWriter(std::FILE* file, std::string path) : file_(file), path_(std::move(path))
{
    // Frames arrive a few KiB at a time; a large buffer turns them into few
    // writes. The C library takes the size only with a buffer to go with it.
    // Standard output stays open after this writer, so it keeps its own.
    if (file_ != stdout) {
        buffer_ = std::make_unique_for_overwrite<char[]>(kOutputBuffer);
        std::setvbuf(file_, buffer_.get(), _IOFBF, kOutputBuffer);
    } else {
        std::setvbuf(file_, nullptr, _IOFBF, kOutputBuffer);
    }
}

// The body runs before the members are destroyed, so fclose() can still flush out of buffer_.
// After finish() or discard() file_ is null and nothing is left to close.
PcmWriter::~PcmWriter()
{
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
}

// The stream is buffered, so true does not mean the bytes have reached the output; a write error
// may show only in a later call or in the flush of finish().
bool PcmWriter::put(const void* bytes, std::size_t n)
{
    if (n == 0 || std::fwrite(bytes, 1, n, file_) == n) return true;
    error_ = std::string("cannot write '") + (path_.empty() ? "standard output" : path_) +
             "': " + std::strerror(errno);
    return false;
}

bool PcmWriter::writeLe16(const int16_t* samples, std::size_t count)
{
    // The samples are already in file order on a little-endian host.
    if constexpr (std::endian::native == std::endian::little) return put(samples, 2 * count);
    uint8_t block[4096];
    while (count > 0) {
        // At most 2048 samples fit the block: 5000 samples go out as 2048, 2048 and 904.
        const std::size_t n = count < sizeof block / 2 ? count : sizeof block / 2;
        for (std::size_t i = 0; i < n; ++i) storeLe16(block + 2 * i, static_cast<uint16_t>(samples[i]));
        if (!put(block, 2 * n)) return false;
        samples += n;
        count -= n;
    }
    return true;
}

bool PcmWriter::writeLeFloat(const float* samples, std::size_t count)
{
    uint8_t block[4096];
    while (count > 0) {
        const std::size_t n = count < sizeof block / 4 ? count : sizeof block / 4;
        for (std::size_t i = 0; i < n; ++i) {
            uint32_t bits;
            // Copies the bit pattern out as an integer, as reading a float through an integer
            // pointer is undefined. Storing it byte by byte then gives little-endian order on any
            // host.
            std::memcpy(&bits, samples + i, sizeof bits);
            storeLe32(block + 4 * i, bits);
        }
        if (!put(block, 4 * n)) return false;
        samples += n;
        count -= n;
    }
    return true;
}

// For a file, file_ is null afterwards whether closing went well or not, so a discard() that
// follows does nothing. Standard output is flushed but left open.
bool PcmWriter::finish()
{
    if (!complete()) {
        discard();
        return false;
    }
    const bool flushed = std::fflush(file_) == 0;
    if (file_ != stdout) {
        // Closing can report a write error that no earlier call saw, so its result counts as much
        // as the flush. The file is renamed only after both succeed, which keeps a partly written
        // one from replacing an existing output.
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!closed && error_.empty()) error_ = "cannot close '" + path_ + "': " + std::strerror(errno);
        if (!closed || !flushed) {
            if (error_.empty()) error_ = "cannot write '" + path_ + "': " + std::strerror(errno);
            if (!temporary_.empty()) std::remove(temporary_.c_str());
            return false;
        }
        if (!temporary_.empty()) {
            std::error_code ec;
            std::filesystem::rename(temporary_, path_, ec);
            if (ec) {
                error_ = "cannot write '" + path_ + "': " + ec.message();
                std::remove(temporary_.c_str());
                return false;
            }
            temporary_.clear();
        }
    }
    if (!flushed) {
        error_ = std::string("cannot write '") + (path_.empty() ? "standard output" : path_) +
                 "': " + std::strerror(errno);
        return false;
    }
    return true;
}

void PcmWriter::discard()
{
    // Output already sent to standard output cannot be taken back, and a file that is already
    // closed has nothing left to drop.
    if (file_ == nullptr || file_ == stdout) return;
    std::fclose(file_);
    file_ = nullptr;
    // Empty when a device, pipe or link was opened directly; that target is closed but not
    // removed.
    if (!temporary_.empty()) std::remove(temporary_.c_str());
    temporary_.clear();
}

std::unique_ptr<PcmWriter> openPcmWriter(const WriterKind& kind, const std::string& path, std::string& error)
{
    if (kind.make == nullptr) {
        error = kind.missing;
        return nullptr;
    }
    std::FILE* file = nullptr;
    std::string name;
    std::string temporary;
    if (path == "-") {
#ifdef _WIN32
        // In text mode Windows would put a carriage return before every 0x0A byte, and sample data
        // is full of such bytes.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        file = stdout;
    } else {
        // A new or regular file is written beside its name first; a device
        // (/dev/null), a pipe, a terminal or a symbolic link (which a rename
        // would replace) is written as it is.
        std::error_code ec;
        // With ec passed, a failed query does not throw. Its type is then neither of the two
        // below, and the path is opened directly.
        const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
        const bool replace = status.type() == std::filesystem::file_type::not_found ||
                             status.type() == std::filesystem::file_type::regular;
        if (replace) {
            const std::filesystem::path target(path);
            // Keeps names apart within one process, as the process id does between processes;
            // atomic, so that writers can be opened on several threads.
            static std::atomic<unsigned> serial{0};
            // For out/a.wav in process 1234 the first name is out/.a.wav.part-1234-0. Being in the
            // target's own directory, it can be renamed without crossing file systems.
            temporary = (target.parent_path() / ("." + target.filename().string() + ".part-" +
                                                 std::to_string(processId()) + "-" + std::to_string(serial++)))
                            .string();
        }
        // The temporary file opens for reading too, which a mapping of it needs.
        file = std::fopen(replace ? temporary.c_str() : path.c_str(), replace ? "w+b" : "wb");
        if (file == nullptr) {
            error = "cannot create '" + path + "': " + std::strerror(errno);
            return nullptr;
        }
        // Left empty for standard output, which is how the writer recognises it in its messages
        // and in positioned().
        name = path;
    }
    std::unique_ptr<PcmWriter> writer = kind.make(file, name);
    // Has to be set before finish() or discard(), which rename or remove this file. It is empty
    // when the output was opened under its own name, and both then skip that step.
    writer->writeThrough(temporary);
    return writer;
}
