// decodeExactParallel driven directly: the bytes it leaves in a file are the
// single-thread writer's, whether the threads write their segments in place
// or one thread writes them in order; and when a worker's segment comes out
// wrong (here its source lies about one frame) the segment decoded again on
// the calling thread replaces it, in place as in order. Runs on every leg,
// Windows too, where the threads write through WriteFile at offsets. The
// workers read no more of a stream than their segments and pre-rolls span.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/demux/byte_source.h"
#include "host/demux/output_plan.h"
#include "host/demux/stream_summary.h"
#include "host/frame_decoder.h"
#include "support/temp_path.h"
#include "support/vectors.h"
#include "tools/zelk-decode/kept_pieces.h"
#include "tools/zelk-decode/parallel_exact.h"
#include "tools/zelk-decode/pcm_writer.h"

using namespace zelk::test;
namespace demux = zelk::demux;
namespace fs = std::filesystem;

namespace {

// The stream, but a read that starts a few frames before `frame` sees the
// main data of that frame and the two before it spoilt: the worker whose
// pre-roll begins there decodes its compared frames and its segment wrong,
// while the worker before it and the calling thread (whose reads begin
// further back) read them as they are.
class LyingSource final : public demux::ByteSource {
public:
    LyingSource(std::span<const uint8_t> bytes, const std::vector<demux::FrameEntry>& frames, std::size_t frame)
        : bytes_(bytes), frames_(frames), frame_(frame) {}
    uint64_t size() const override { return bytes_.size(); }
    std::size_t read(uint64_t offset, uint8_t* out, std::size_t count) override
    {
        const std::size_t n = bytes_.read(offset, out, count);
        if (offset < frames_[frame_ - 6].offset || offset > frames_[frame_].offset) return n;
        for (std::size_t f = frame_ - 2; f <= frame_; ++f) {
            // Past the header and the side information.
            for (uint64_t at = frames_[f].offset + 40; at < frames_[f + 1].offset; ++at) {
                if (at >= offset && at < offset + n) out[at - offset] ^= 0xA5;
            }
        }
        return n;
    }

private:
    demux::MemorySource bytes_;
    const std::vector<demux::FrameEntry>& frames_;
    std::size_t frame_;
};

// The stream, counting the bytes read through it.
class CountingSource final : public demux::ByteSource {
public:
    CountingSource(std::span<const uint8_t> bytes, std::atomic<uint64_t>& count) : bytes_(bytes), count_(count) {}
    uint64_t size() const override { return bytes_.size(); }
    std::size_t read(uint64_t offset, uint8_t* out, std::size_t n) override
    {
        const std::size_t got = bytes_.read(offset, out, n);
        count_ += got;
        return got;
    }

private:
    demux::MemorySource bytes_;
    std::atomic<uint64_t>& count_;
};

// Takes blocks in order, as a pipe would, and keeps their bytes.
class InOrder final : public PcmWriter {
public:
    InOrder() : PcmWriter(std::tmpfile(), "in order") {}
    bool write(const int16_t* samples, std::size_t count, int, int) override
    {
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(samples),
                     reinterpret_cast<const uint8_t*>(samples + count));
        return true;
    }
    bool writeFloat(const float* samples, std::size_t count, int, int) override
    {
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(samples),
                     reinterpret_cast<const uint8_t*>(samples + count));
        return true;
    }
    std::vector<uint8_t> bytes;
};

class ParallelExact : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto bytes = loadFile(fs::path(ZELK_SOURCE_DIR) / "samples" / "sample.mp3");
        ASSERT_TRUE(bytes) << "samples/sample.mp3";
        use(*bytes);
        dir_ = uniqueTempPath("parallel-exact");
        fs::create_directories(dir_);
    }
    // The stream decoded from here on, whole.
    void use(const std::vector<uint8_t>& bytes)
    {
        stream_ = bytes;
        demux::MemorySource source(stream_);
        analysis_ = demux::analyseStream(source);
        plan_ = demux::planOutput(analysis_, demux::OutputRequest{});
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        if (!memory_.empty()) fs::remove_all(memory_, ec);
    }

    // Where the file is written in place: the temporary directory, and tmpfs
    // (where the threads write through a mapping) on a system that has one.
    std::vector<fs::path> places()
    {
        if (memory_.empty() && fs::is_directory("/dev/shm")) {
            memory_ = fs::path("/dev/shm") / dir_.filename();
            fs::create_directories(memory_);
        }
        if (memory_.empty()) return {dir_};
        return {dir_, memory_};
    }

    // What one thread writes: the kept pieces of every frame, in order.
    std::vector<uint8_t> single(const WriterKind& format, bool isFloat)
    {
        const fs::path path = dir_ / "one.out";
        std::string error;
        std::unique_ptr<PcmWriter> writer = openPcmWriter(format, path.string(), error);
        EXPECT_TRUE(writer) << error;
        demux::MemorySource source(stream_);
        std::size_t span = 0;
        std::vector<float> floats;
        const auto consume = [&](const zelk::host::DecodedFrame& f) {
            return forKeptPieces(plan_.keep, span, f.sample, f.samples, [&](uint64_t a, uint64_t b) {
                const int16_t* pcm = f.pcm + (a - f.sample) * static_cast<uint64_t>(f.channels);
                const std::size_t count = static_cast<std::size_t>(b - a) * static_cast<std::size_t>(f.channels);
                if (!isFloat) return writer->write(pcm, count, f.channels, f.sampleRate);
                floats.resize(count);
                for (std::size_t i = 0; i < count; ++i) floats[i] = f.silence ? 0.0f : KRT::floatFromPcm16(pcm[i]);
                return writer->writeFloat(floats.data(), count, f.channels, f.sampleRate);
            });
        };
        zelk::host::FrameRunReport run;
        EXPECT_TRUE(zelk::host::decodeFrames(source, analysis_.index, plan_.fromFrame, plan_.untilFrame, consume,
                                             run, error)) << error;
        EXPECT_TRUE(writer->finish()) << writer->error();
        return *loadFile(path);
    }

    // Opens a source over the stream for each thread, lying about `frame` (when not 0).
    SourceOpener opener(std::size_t frame)
    {
        return [this, frame](std::string&) -> std::unique_ptr<demux::ByteSource> {
            if (frame == 0) return std::make_unique<demux::MemorySource>(stream_);
            return std::make_unique<LyingSource>(stream_, analysis_.index.frames, frame);
        };
    }

    std::vector<uint8_t> stream_;
    demux::StreamAnalysis analysis_;
    demux::OutputPlan plan_;
    fs::path dir_;
    fs::path memory_;
};

TEST_F(ParallelExact, AWrongSegmentIsReplacedInPlaceAndInOrder)
{
    ASSERT_GT(analysis_.index.frames.size(), 100u);
    // Segments of four frames: the one that starts 40 frames in compares the
    // frame before it (the lie) with the segment before, and takes its overlap.
    const std::size_t segmentStart = plan_.fromFrame + 40;
    const WriterKind& raw = *findWriterKind("raw");
    const WriterKind& wav = *findWriterKind("wav");
    struct Case {
        const WriterKind& format;
        bool isFloat;
        bool inPlace;
        std::size_t lie;  // the frame a worker reads wrong, or 0
    };
    const Case cases[] = {
        {raw, false, true, 0},
        {raw, false, true, segmentStart - 1},
        {wav, false, true, segmentStart - 1},
        {wav, true, true, segmentStart - 1},
        {raw, false, false, segmentStart - 1},
        {raw, true, false, segmentStart - 1},
    };
    for (const fs::path& place : places()) {
        for (const Case& c : cases) {
            if (!c.inPlace && place != dir_) continue;  // no file
            SCOPED_TRACE(testing::Message() << place << " format " << c.format.name
                                            << (c.isFloat ? " float" : "") << (c.inPlace ? " in place" : " in order")
                                            << " lie " << c.lie);
            const std::vector<uint8_t> one = single(c.inPlace ? c.format : raw, c.isFloat);
            const fs::path path = place / "many.out";
            std::string error;
            std::unique_ptr<PcmWriter> file = openPcmWriter(c.format, path.string(), error);
            ASSERT_TRUE(file) << error;
            InOrder pipe;
            PcmWriter& writer = c.inPlace ? *file : static_cast<PcmWriter&>(pipe);
            DecodeReport report;
            zelk::host::FrameRunReport counts;
            const ParallelRun run{3, 4, c.isFloat};
            ASSERT_TRUE(decodeExactParallel(run, opener(c.lie), analysis_.index, plan_, writer, report, counts, error, {}))
                << error;
            EXPECT_EQ(report.writtenInPlace, c.inPlace);
            if (c.lie != 0) EXPECT_GE(report.segmentsDecodedAgain, 1u);
            else EXPECT_EQ(report.segmentsDecodedAgain, 0u);
            ASSERT_TRUE(file->finish()) << file->error();
            const std::vector<uint8_t> many = c.inPlace ? *loadFile(path) : pipe.bytes;
            EXPECT_EQ(one.size(), many.size());
            EXPECT_TRUE(one == many);
        }
    }
}

TEST_F(ParallelExact, PreRollsReachBackOnlyAsFarAsTheStateNeeds)
{
    // Mono streams: no second channel whose state would lie further back.
    // MPEG-1, and LSF whose low bitrates reach back through many frames.
    const char* const names[] = {"l3-he_44khz", "M2L3_bitrate_16_all"};
    for (const char* name : names) {
        const auto bytes = loadFile(vectorsDir() / "iso" / (std::string(name) + ".bit"));
        if (!bytes) GTEST_SKIP() << "no " << name << " under " << vectorsDir() / "iso";
        SCOPED_TRACE(name);
        use(*bytes);
        ASSERT_EQ(analysis_.index.first.channels, 1);
        const std::vector<uint8_t> one = single(*findWriterKind("raw"), false);
        // The first source opened reads headers for the plan; the others decode.
        std::atomic<uint64_t> decoded{0}, headers{0};
        std::atomic<int> opened{0};
        const SourceOpener open = [&](std::string&) -> std::unique_ptr<demux::ByteSource> {
            return std::make_unique<CountingSource>(stream_, opened++ == 0 ? headers : decoded);
        };
        InOrder pipe;
        DecodeReport report;
        zelk::host::FrameRunReport counts;
        std::string error;
        ASSERT_TRUE(decodeExactParallel(ParallelRun{3, 4, false}, open, analysis_.index, plan_, pipe, report, counts,
                                        error, {}))
            << error;
        EXPECT_EQ(report.segmentsDecodedAgain, 0u);
        EXPECT_TRUE(one == pipe.bytes);
        // Segments of four frames, each with a pre-roll of a few frames and
        // up to 511 bytes of main data: a few times the stream, not a decode
        // from the start for every segment.
        EXPECT_LT(decoded.load(), 4 * stream_.size()) << stream_.size() << " bytes in the stream";
    }
}

}  // namespace
