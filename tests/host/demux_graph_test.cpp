// The graph with the demuxing source: gapless length and alignment on lame
// streams against the source WAV and mpg123, tags (and false headers inside
// them) that must not change a sample, and seeks (start, duration, in the
// middle of a run, --fast-seek, into frames of another format) against a
// full decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/demux/stream_summary.h"
#include "host/graph.h"
#include "host/plugin_library.h"
#include "support/lame_streams.h"
#include "support/vectors.h"
#include "support/temp_path.h"

using namespace zelk::host;
using namespace zelk::test;
namespace fs = std::filesystem;

namespace {

const fs::path kPlugin = fs::path(ZELK_BUILD_DIR) / pluginFileName();

struct Decoded {
    GraphReport report;
    std::vector<int16_t> pcm;
    int channels = 0;
};

Decoded decode(GraphOptions options)
{
    Decoded d;
    options.plugin = kPlugin;
    options.consumer = [&](const uint8_t* bytes, uint32_t size, const PcmFormat& format) {
        const std::size_t at = d.pcm.size();
        d.pcm.resize(at + size / 2);
        std::memcpy(d.pcm.data() + at, bytes, size);
        d.channels = format.channels;
        return true;
    };
    d.report = runGraph(options);
    return d;
}

GraphOptions demuxed(const fs::path& input)
{
    GraphOptions o;
    o.input = input;
    o.demux = true;
    return o;
}

class DemuxGraph : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(kPlugin)) GTEST_SKIP() << "plug-in not built at " << kPlugin;
        dir_ = zelk::test::uniqueTempPath("zelk-demux-graph-" +
                                          std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

// Sample frames after the plug-in's 100 ms fade-in (plus a frame of margin).
std::size_t fadeFrames(int rate) { return static_cast<std::size_t>(rate) / 10 + 1152; }

TEST_F(DemuxGraph, GaplessOutputHasTheSourceLengthAndMatchesMpg123)
{
    for (const LameCase& c : lameCases()) {
        SCOPED_TRACE(c.name);
        const std::size_t frames = static_cast<std::size_t>(c.sampleRate) * 2 + 777;  // no whole frame count
        std::vector<int16_t> source;
        if (!makeLameStream(dir_, c, frames, &source)) GTEST_SKIP() << "lame is not installed";
        const fs::path mp3 = dir_ / (std::string(c.name) + ".mp3");
        const Decoded ours = decode(demuxed(mp3));
        ASSERT_TRUE(ours.report.ok) << ours.report.error;
        EXPECT_TRUE(ours.report.violations.empty()) << ours.report.violations.front();
        EXPECT_TRUE(ours.report.gaplessApplied);
        EXPECT_EQ(ours.pcm.size(), source.size()) << "sample count differs from the WAV lame encoded";

        // Aligned with the source: no other lag fits it better.
        const std::size_t ch = static_cast<std::size_t>(c.channels);
        auto error = [&](long lag) {
            double e = 0;
            for (std::size_t i = fadeFrames(c.sampleRate); i + 2000 < frames; i += 7) {
                const long j = static_cast<long>(i) + lag;
                const double d = ours.pcm[i * ch] - source[static_cast<std::size_t>(j) * ch];
                e += d * d;
            }
            return e;
        };
        long best = 0;
        for (long lag = -600; lag <= 600; ++lag) best = error(lag) < error(best) ? lag : best;
        EXPECT_EQ(best, 0) << "output lags the source by " << best << " samples";

        if (!haveProgram("mpg123")) continue;
        const fs::path raw = dir_ / (std::string(c.name) + ".mpg123.raw");
        ASSERT_EQ(std::system(("mpg123 -q -s \"" + mp3.string() + "\" > \"" + raw.string() + "\"").c_str()), 0);
        const std::vector<int16_t> theirs = readRaw16(raw);
        EXPECT_EQ(theirs.size(), ours.pcm.size());
        int maxDiff = 0;
        for (std::size_t i = fadeFrames(c.sampleRate) * ch; i < std::min(theirs.size(), ours.pcm.size()); ++i) {
            maxDiff = std::max(maxDiff, std::abs(theirs[i] - ours.pcm[i]));
        }
        EXPECT_LE(maxDiff, 1);
    }
}

TEST_F(DemuxGraph, NoLameTagOrNoGaplessKeepsEveryDecodedSample)
{
    const LameCase c = lameCases()[0];
    if (!makeLameStream(dir_, c, 44100)) GTEST_SKIP() << "lame is not installed";
    const fs::path mp3 = dir_ / "cbr.mp3";
    GraphOptions all = demuxed(mp3);
    all.gapless = false;
    const Decoded every = decode(all);
    ASSERT_TRUE(every.report.ok) << every.report.error;
    EXPECT_FALSE(every.report.gaplessApplied);

    // The same audio without its Info frame: no tag, so nothing is trimmed,
    // and it is the stream the plain source hands over.
    const std::vector<uint8_t> bytes = readBytes(mp3);
    const std::size_t infoBytes = 417;  // 128 kbit/s, 44.1 kHz, no padding
    const fs::path bare = dir_ / "bare.mp3";
    std::ofstream(bare, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data() + infoBytes), static_cast<std::streamsize>(bytes.size() - infoBytes));
    const Decoded untagged = decode(demuxed(bare));
    ASSERT_TRUE(untagged.report.ok) << untagged.report.error;
    EXPECT_FALSE(untagged.report.gaplessApplied);
    EXPECT_EQ(untagged.pcm, every.pcm);
    GraphOptions plain;
    plain.input = bare;
    EXPECT_EQ(decode(plain).pcm, every.pcm);
}

// The audio bytes of a file without its tags, decoded by the plain source.
Decoded untaggedDecode(const fs::path& file, const fs::path& dir)
{
    const std::vector<uint8_t> bytes = readBytes(file);
    zelk::demux::MemorySource memory(bytes);
    const zelk::demux::AudioRange range = zelk::demux::findAudioRange(memory);
    const fs::path bare = dir / "untagged.bit";
    std::ofstream(bare, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data() + range.audioStart),
               static_cast<std::streamsize>(range.audioEnd - range.audioStart));
    GraphOptions plain;
    plain.input = bare;
    return decode(plain);
}

TEST_F(DemuxGraph, TagsNeverReachThePlugin)
{
    const fs::path robustness = vectorsDir() / "robustness";
    if (!fs::exists(robustness)) GTEST_SKIP() << "no robustness streams under " << robustness;
    for (const char* name : {"l3-nonstandard-id3v1.bit", "l3-nonstandard-id3v2.bit", "l3-nonstandard-apetag.bit",
                             "l3-nonstandard-id3v1-apetag.bit"}) {
        SCOPED_TRACE(name);
        const fs::path file = robustness / name;
        if (!fs::exists(file)) continue;
        GraphOptions o = demuxed(file);
        o.gapless = false;
        // Some of these hold too little audio to negotiate a format; then
        // neither may, with or without their tags.
        const Decoded ours = decode(o);
        const Decoded bare = untaggedDecode(file, dir_);
        EXPECT_EQ(ours.report.ok, bare.report.ok) << ours.report.error << " / " << bare.report.error;
        EXPECT_EQ(ours.pcm, bare.pcm);
    }
}

TEST_F(DemuxGraph, TagsFullOfFalseHeadersChangeNothing)
{
    if (!makeLameStream(dir_, lameCases()[1], 30000)) GTEST_SKIP() << "lame is not installed";
    const std::vector<uint8_t> audio = readBytes(dir_ / "vbr.mp3");
    // ID3v2.3, 200000 bytes of frame data that is one plausible MPEG-1 Layer III
    // header after another (the frame lengths line up, too).
    const uint32_t tagSize = 200000;
    std::vector<uint8_t> tagged = {'I', 'D', '3', 3, 0, 0,
                                   static_cast<uint8_t>((tagSize >> 21) & 0x7F), static_cast<uint8_t>((tagSize >> 14) & 0x7F),
                                   static_cast<uint8_t>((tagSize >> 7) & 0x7F), static_cast<uint8_t>(tagSize & 0x7F)};
    const uint8_t fake[4] = {0xFF, 0xFB, 0x90, 0x64};  // 128 kbit/s, 44.1 kHz: 417 bytes
    for (uint32_t i = 0; i < tagSize; ++i) tagged.push_back(i % 417 < 4 ? fake[i % 417] : static_cast<uint8_t>(i * 7));
    tagged.insert(tagged.end(), audio.begin(), audio.end());
    // An ID3v1 tag at the end whose text is frame headers as well.
    tagged.insert(tagged.end(), {'T', 'A', 'G'});
    for (int i = 0; i < 125; ++i) tagged.push_back(fake[i % 4]);
    const fs::path file = dir_ / "tagged.mp3";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(tagged.data()),
                                                static_cast<std::streamsize>(tagged.size()));
    const Decoded withTag = decode(demuxed(file));
    const Decoded without = decode(demuxed(dir_ / "vbr.mp3"));
    ASSERT_TRUE(withTag.report.ok) << withTag.report.error;
    EXPECT_TRUE(withTag.report.gaplessApplied) << "the LAME tag after the ID3v2 tag was not found";
    EXPECT_EQ(withTag.pcm.size(), 30000u * 2);
    EXPECT_EQ(withTag.pcm, without.pcm);

    // The same between two frames of the stream (files joined with their
    // tags), its payload strewn with headers that lead nowhere: the plug-in
    // is handed the frames only and loses none of them.
    zelk::demux::MemorySource source(audio);
    const zelk::demux::StreamAnalysis s = zelk::demux::analyseStream(source);
    ASSERT_GT(s.index.frames.size(), 20u);
    const std::size_t cut = s.index.frames[15].offset;
    std::vector<uint8_t> middle(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(cut));
    middle.insert(middle.end(), tagged.begin(), tagged.begin() + 10);
    for (uint32_t i = 0; i < tagSize; ++i) middle.push_back(i % 997 < 4 ? fake[i % 997] : static_cast<uint8_t>(i * 13 >> 3));
    middle.insert(middle.end(), audio.begin() + static_cast<std::ptrdiff_t>(cut), audio.end());
    const fs::path joined = dir_ / "joined.mp3";
    std::ofstream(joined, std::ios::binary).write(reinterpret_cast<const char*>(middle.data()),
                                                  static_cast<std::streamsize>(middle.size()));
    const Decoded withMiddleTag = decode(demuxed(joined));
    ASSERT_TRUE(withMiddleTag.report.ok) << withMiddleTag.report.error;
    EXPECT_EQ(withMiddleTag.pcm, without.pcm);
}

TEST_F(DemuxGraph, SeeksMatchTheFullDecodeSampleForSample)
{
    for (const LameCase& c : lameCases()) {
        SCOPED_TRACE(c.name);
        const std::size_t total = static_cast<std::size_t>(c.sampleRate) * 3 + 100;
        if (!makeLameStream(dir_, c, total)) GTEST_SKIP() << "lame is not installed";
        const fs::path mp3 = dir_ / (std::string(c.name) + ".mp3");
        for (const bool gapless : {true, false}) {
            GraphOptions full = demuxed(mp3);
            full.gapless = gapless;
            const Decoded whole = decode(full);
            ASSERT_TRUE(whole.report.ok);
            const std::size_t ch = static_cast<std::size_t>(c.channels);
            const uint64_t length = whole.pcm.size() / ch;
            const uint64_t frame = c.sampleRate < 32000 ? 576 : 1152;
            struct Case {
                uint64_t start;
                int64_t duration;  // -1: to the end
            };
            const Case cases[] = {
                {0, 1000},                  // from the start
                {10, -1},                   // inside the fade-in of a full decode
                {frame * 40 + 333, 5000},   // mid-frame, in the middle
                {frame * 2 + 1, 1},         // one sample, early
                {length - 700, -1},         // the last frame
                {length - 5, 1000},         // duration past the end
                {length, -1},               // at the end
                {length + 5000, 100},       // past the end
            };
            for (const Case& k : cases) {
                SCOPED_TRACE("start " + std::to_string(k.start) + " duration " + std::to_string(k.duration) +
                             (gapless ? " gapless" : ""));
                GraphOptions o = full;
                o.startSeconds = static_cast<double>(k.start) / c.sampleRate;
                o.durationSeconds = k.duration < 0 ? -1 : static_cast<double>(k.duration) / c.sampleRate;
                const Decoded part = decode(o);
                ASSERT_TRUE(part.report.ok) << part.report.error;
                EXPECT_TRUE(part.report.violations.empty()) << part.report.violations.front();
                const uint64_t from = std::min<uint64_t>(k.start, length);
                const uint64_t to = k.duration < 0 ? length : std::min<uint64_t>(length, k.start + k.duration);
                const std::vector<int16_t> expected(whole.pcm.begin() + static_cast<long>(from * ch),
                                                    whole.pcm.begin() + static_cast<long>(std::max(from, to) * ch));
                EXPECT_EQ(part.pcm.size(), expected.size());
                EXPECT_TRUE(part.pcm == expected) << "samples differ from the full decode";
            }
        }
    }
}

TEST_F(DemuxGraph, SeekInTheMiddleOfARunAndFastSeek)
{
    const LameCase c = lameCases()[1];
    if (!makeLameStream(dir_, c, 44100 * 4)) GTEST_SKIP() << "lame is not installed";
    const fs::path mp3 = dir_ / "vbr.mp3";
    const Decoded whole = decode(demuxed(mp3));
    ASSERT_TRUE(whole.report.ok);

    // Flush while streaming, forwards and backwards: the decoder's state
    // carries over, the pre-roll makes it harmless.
    for (const uint64_t target : {100000ull, 20000ull, 5000ull}) {
        SCOPED_TRACE(target);
        std::vector<int16_t> afterSeek;
        GraphOptions o = demuxed(mp3);
        o.seeks = {{30, static_cast<double>(target) / 44100}};
        Decoded run = decode(o);
        ASSERT_TRUE(run.report.ok) << run.report.error;
        EXPECT_TRUE(run.report.violations.empty()) << run.report.violations.front();
        EXPECT_EQ(run.report.unexpectedRestarts, 0u);
        // Whatever came before the seek is the full decode's first part.
        const std::size_t tail = whole.pcm.size() - target * 2;
        ASSERT_GE(run.pcm.size(), tail);
        const std::vector<int16_t> after(run.pcm.end() - static_cast<long>(tail), run.pcm.end());
        EXPECT_TRUE(std::equal(after.begin(), after.end(), whole.pcm.begin() + static_cast<long>(target * 2)));
        EXPECT_TRUE(std::equal(run.pcm.begin(), run.pcm.end() - static_cast<long>(tail), whole.pcm.begin()));
    }

    // The Xing table of contents: first kept sample at or after the target,
    // within one frame.
    for (const double seconds : {0.5, 1.25, 2.0, 3.5}) {
        SCOPED_TRACE(seconds);
        GraphOptions o = demuxed(mp3);
        o.fastSeek = true;
        o.startSeconds = seconds;
        const Decoded fast = decode(o);
        ASSERT_TRUE(fast.report.ok) << fast.report.error;
        EXPECT_GE(fast.report.seekErrorSamples, 0);
        EXPECT_LE(fast.report.seekErrorSamples, 1152);
        EXPECT_EQ(fast.pcm.size() / 2, whole.pcm.size() / 2 - static_cast<uint64_t>(seconds * 44100) -
                                            static_cast<uint64_t>(fast.report.seekErrorSamples));
    }
}

// A start in frames of another format than the first: the plug-in detects
// the format again after the flush and offers it, as the hosting contract
// lets it, and the seek plays like the same stretch of that stream alone.
TEST_F(DemuxGraph, StartInFramesOfAnotherFormat)
{
    const LameCase mono = lameCases()[3];
    const LameCase stereo = lameCases()[0];
    if (!makeLameStream(dir_, mono, 44100 * 2) || !makeLameStream(dir_, stereo, 44100 * 3))
        GTEST_SKIP() << "lame is not installed";
    const fs::path mixed = dir_ / "mono-then-stereo.mp3";
    {
        std::ofstream out(mixed, std::ios::binary);
        for (const char* name : {"mono.mp3", "cbr.mp3"}) {
            const std::vector<uint8_t> bytes = readBytes(dir_ / name);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    // On the mixed stream's time line the stereo part starts after the mono
    // frames and the stereo file's Info frame (kept: only the first file's is
    // an information frame).
    const fs::path monoMp3 = dir_ / "mono.mp3";
    GraphOptions whole = demuxed(monoMp3);
    whole.gapless = false;
    const Decoded monoAlone = decode(whole);
    ASSERT_TRUE(monoAlone.report.ok) << monoAlone.report.error;
    const double stereoFrom = static_cast<double>(monoAlone.pcm.size() + 1152) / 44100;

    GraphOptions alone = demuxed(dir_ / "cbr.mp3");
    alone.gapless = false;
    alone.startSeconds = 1.0;
    alone.durationSeconds = 1.0;
    const Decoded expected = decode(alone);
    ASSERT_TRUE(expected.report.ok) << expected.report.error;

    GraphOptions o = demuxed(mixed);
    o.gapless = false;
    o.startSeconds = stereoFrom + 1.0;
    o.durationSeconds = 1.0;
    const Decoded run = decode(o);
    ASSERT_TRUE(run.report.ok) << run.report.error;
    EXPECT_TRUE(run.report.violations.empty()) << run.report.violations.front();
    EXPECT_EQ(run.report.format.channels, 2);
    EXPECT_EQ(run.report.framesOfOtherFormat, 0u);
    EXPECT_EQ(run.pcm, expected.pcm);
}

// Frames that no format plays, spliced into a stream (MPEG-2.5, and Layer II
// at the stream's own rate and mode): the plug-in plays on past them, as the
// default path does, and they are counted as not decodable, not as frames of
// another format that the plug-in left out.
TEST_F(DemuxGraph, FramesNoFormatPlaysAreCountedAsSuch)
{
    if (!makeLameStream(dir_, lameCases()[0], 44100 * 2)) GTEST_SKIP() << "lame is not installed";
    const std::vector<uint8_t> cbr = readBytes(dir_ / "cbr.mp3");
    ASSERT_GT(cbr.size(), 20000u);
    // Cut at a frame header of the stream (its first header but for the
    // padding bit, as a false sync in the audio would not be), so that its
    // frames stay whole.
    const auto isHeader = [&](std::size_t k) {
        return cbr[k] == cbr[0] && cbr[k + 1] == cbr[1] && (cbr[k + 2] | 2) == (cbr[2] | 2) && cbr[k + 3] == cbr[3];
    };
    std::size_t cut = 10000;
    while (cut + 4 < cbr.size() && !isHeader(cut)) ++cut;
    std::vector<uint8_t> spliced(cbr.begin(), cbr.begin() + static_cast<std::ptrdiff_t>(cut));
    // Five MPEG-2.5 Layer III frames, 8 kbit/s at 8 kHz (72 bytes each), and
    // five MPEG-1 Layer II frames, 32 kbit/s at 44.1 kHz, joint stereo like
    // the stream (104 bytes each), all silent.
    const struct {
        uint8_t header[4];
        std::size_t bytes;
    } kinds[] = {{{0xFF, 0xE3, 0x18, 0xC4}, 72}, {{0xFF, 0xFD, 0x10, 0x64}, 104}};
    for (const auto& kind : kinds) {
        for (int i = 0; i < 5; ++i) {
            std::vector<uint8_t> frame(kind.bytes, 0);
            std::copy(kind.header, kind.header + 4, frame.begin());
            spliced.insert(spliced.end(), frame.begin(), frame.end());
        }
    }
    spliced.insert(spliced.end(), cbr.begin() + static_cast<std::ptrdiff_t>(cut), cbr.end());
    const fs::path path = dir_ / "spliced.mp3";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(spliced.data()),
                                                 static_cast<std::streamsize>(spliced.size()));

    GraphOptions o = demuxed(path);
    o.gapless = false;
    const Decoded run = decode(o);
    ASSERT_TRUE(run.report.ok) << run.report.error;
    EXPECT_TRUE(run.report.violations.empty()) << run.report.violations.front();
    EXPECT_EQ(run.report.framesOfOtherFormat, 0u) << run.report.otherFormat;
    EXPECT_EQ(run.report.framesUndecodable, 10u);
}

}  // namespace

namespace zelk::test {
namespace {

// The sample a file position plays, asked in file order (as buffers are
// timed), backwards and at random: the same answer as a search of the index.
TEST(DemuxSourceClock, SampleAtAgreesWithTheIndexInAnyOrder)
{
    const auto path = vectorsDir() / "iso/l3-compl.bit";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "test stream " << path.string() << " not found";
    host::BufferLedger ledger;
    host::DemuxSource source(ledger);
    std::string error;
    ASSERT_TRUE(source.open(path, 4096, error)) << error;
    const auto& frames = source.stream().index.frames;
    ASSERT_GT(frames.size(), 20u);
    const auto expected = [&](uint64_t position) -> uint64_t {
        std::size_t k = frames.size();
        while (k > 0 && frames[k - 1].offset > position) --k;
        if (k == 0) return 0;
        const auto& f = frames[k - 1];
        return f.sample + std::min<uint64_t>(position - f.offset, f.bytes) * f.samples / f.bytes;
    };
    const uint64_t end = frames.back().offset + frames.back().bytes + 100;
    std::vector<uint64_t> positions;
    for (uint64_t p = 0; p < end; p += 997) positions.push_back(p);
    for (uint64_t p = end; p > 4096; p -= 4096) positions.push_back(p);
    uint64_t x = 12345;
    for (int i = 0; i < 500; ++i) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        positions.push_back((x >> 20) % end);
    }
    for (const demux::FrameEntry& f : frames) positions.insert(positions.end(), {f.offset, f.offset - 1, f.offset + 1});
    for (const uint64_t p : positions) {
        ASSERT_EQ(source.sampleAt(p), expected(p)) << "position " << p;
    }
}

}  // namespace
}  // namespace zelk::test
