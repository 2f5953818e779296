// Output files of zelk-decode, one kind a row of writerKinds(): RIFF/WAVE,
// raw little-endian PCM, or FLAC (16-bit, written by libsndfile). A decode
// path hands over interleaved blocks with their channel count and sample
// rate; the writer owns the file from open to finish (or discard), or hands
// raw and WAV samples' places in it to a decode that writes them itself
// (place()). A named
// output that is a regular file (or none yet) is written to a temporary file
// beside it, renamed over the name by finish() and removed by discard(), so a
// failed decode leaves an existing file untouched. Single thread; placed
// samples are written through the placement, on the decode's threads.
// Failures (cannot create, write error) return false and leave a one-line text in
// error(); the caller stops and reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "framework/sample_format.h"
#include "platform/positioned_file.h"

// Where a decode that works out every sample's byte position before decoding
// puts the samples itself, from any of its threads: the output file, the
// offset of the first sample, and the name for messages.
struct SamplePlacement {
    zelk::platform::PositionedFile file;
    std::uint64_t offset = 0;
    std::string name;
};

class PcmWriter {
public:
    virtual ~PcmWriter();

    // count interleaved samples (a whole number of sample frames of `channels`).
    virtual bool write(const int16_t* samples, std::size_t count, int channels, int sampleRate) = 0;
    // The same for 32-bit IEEE float samples (a WAV becomes a float WAV). One
    // file holds one sample type and, for float, one channel count.
    virtual bool writeFloat(const float* samples, std::size_t count, int channels, int sampleRate) = 0;

    // Fixes the format before any sample, so that an output left empty (a
    // start past the end) is still a valid file of that format.
    virtual bool begin(int channels, int sampleRate, const KRT::SampleFormat& sample);

    // Fixes the format and the number of sample frames before any sample and
    // writes the header, when this output can take samples at offsets as
    // they lie in memory: raw or WAV of one format to a named file that
    // seeks, on a little-endian host. The caller then writes all `frames`
    // from placement.offset on, and neither write() nor writeFloat() follows.
    // False otherwise (FLAC, standard output, a pipe), and also, with
    // error() set, when the header cannot be written.
    virtual bool place(int channels, int sampleRate, const KRT::SampleFormat& sample, std::uint64_t frames,
                       SamplePlacement& placement);

    // Completes the file (a WAV writer patches its sizes when the output can
    // seek) and gives it its name.
    bool finish();
    // Closes and removes what was written; an existing output stays as it was.
    void discard();

    const std::string& error() const { return error_; }
    // Sample frames written so far (per channel).
    std::uint64_t framesWritten() const { return framesWritten_; }

    // The file written until finish(): the temporary one, or the output itself.
    void writeThrough(std::string temporary) { temporary_ = std::move(temporary); }

protected:
    PcmWriter(std::FILE* file, std::string path);

    // The block as the file's first format holds it: a channel count changed
    // mid-stream converted (mono copied to both channels, stereo averaged),
    // a changed sample rate reported once and written unchanged. Returns the
    // samples to write and sets count to their number.
    const int16_t* conform(const int16_t* samples, std::size_t& count, int channels, int sampleRate);
    const float* conform(const float* samples, std::size_t& count, int channels, int sampleRate);
    // The file's format, fixed by its first block.
    int channels_ = 0;
    int sampleRate_ = 0;

    bool put(const void* bytes, std::size_t n);
    // The file for place(), once the stream is flushed; false when it takes
    // samples only in order.
    bool positioned(SamplePlacement& placement);
    bool writeLe16(const int16_t* samples, std::size_t count);
    bool writeLeFloat(const float* samples, std::size_t count);
    virtual bool complete() { return true; }
    // "WAV", "FLAC": named in the messages about format changes.
    virtual const char* kind() const { return "output"; }

    std::FILE* file_;
    std::string path_;  // empty for standard output
    // What messages call the output.
    std::string outputName() const { return path_.empty() ? "standard output" : path_; }
    std::string error_;
    std::uint64_t framesWritten_ = 0;

private:
    static constexpr std::size_t kOutputBuffer = 1 << 18;
    template <typename T>
    const T* conformAny(const T* samples, std::size_t& count, int channels, int sampleRate, std::vector<T>& buffer);

    std::unique_ptr<char[]> buffer_;  // the stream's buffer; outlives it (closed first)
    std::string temporary_;           // written instead of path_ until finish()
    bool warnedRate_ = false;
    bool warnedChannels_ = false;
    std::vector<int16_t> converted16_;
    std::vector<float> convertedFloat_;
};

// A kind of output file: the one row that --format, --float, --help, the
// names -d gives and openPcmWriter all read.
struct WriterKind {
    const char* name;       // the --format value
    const char* extension;  // of the outputs -d DIR names
    bool holdsFloat;        // takes --float; else 16-bit samples only
    const char* about;      // --help: what the file is ('\n' between lines)
    // The writer over an open file (path empty for standard output); null
    // where this build has none, and `missing` says why.
    std::unique_ptr<PcmWriter> (*make)(std::FILE* file, std::string path);
    const char* missing;
};

// Every kind, the default (WAV) first.
std::span<const WriterKind> writerKinds();
// The kind called `name`, or null.
const WriterKind* findWriterKind(const char* name);

// path "-" writes standard output. Null with a one-line error when the file
// cannot be created or this build has no writer of that kind.
std::unique_ptr<PcmWriter> openPcmWriter(const WriterKind& kind, const std::string& path, std::string& error);
