#include <gtest/gtest.h>

#include <algorithm>

#include "host/demux/stream_summary.h"
#include "support/vectors.h"
#include "demux/demux_support.h"

namespace zelk::test {
namespace {

using demux::InfoKind;

// The source lives only for this call, so the returned analysis has to stay usable after it is
// gone.
demux::StreamAnalysis analyse(const Bytes& file)
{
    demux::MemorySource source(file);
    return demux::analyseStream(source);
}

// One lame run and what its stream must report. samplesPerFrame follows from the rate: 1152 at the
// MPEG-1 rates (44100, 48000), 576 at the lower LSF ones. kind follows from the bitrate mode,
// since lame marks constant bitrate with Info and variable bitrate with Xing.
struct LameCase {
    const char* name;
    const char* options;
    uint32_t rate;
    uint16_t channels;
    InfoKind kind;
    int samplesPerFrame;
};

// Streams encoded by lame from a WAV of a known length: the LAME tag's delay
// and padding, the Xing counts and the index must agree with each other and
// with that length, and mpg123 (which trims by the same tag) must deliver it.
TEST(InfoFrame, LameStreamsAccountForEverySourceSample)
{
    if (const std::string why = toolMissing("lame"); !why.empty()) GTEST_SKIP() << why;
    const std::vector<LameCase> cases = {
        {"CBR stereo", "-b 128", 44100, 2, InfoKind::Info, 1152},
        {"VBR stereo", "-V 2", 44100, 2, InfoKind::Xing, 1152},
        {"LSF CBR", "-b 64", 22050, 2, InfoKind::Info, 576},
        {"LSF VBR mono", "-V 5 -m m", 16000, 1, InfoKind::Xing, 576},
        {"mono CBR", "-b 96 -m m", 48000, 1, InfoKind::Info, 1152},
    };
    TempDir dir;
    // Not a multiple of 576, even with the delay added, so the padding cannot be zero and a wrong
    // one breaks the sums below.
    const uint32_t samples = 100003;
    for (const LameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wav = dir / "in.wav", mp3 = dir / "out.mp3", raw = dir / "out.raw";
        writeWav(wav, samples, c.rate, c.channels);
        ASSERT_EQ(run(std::string("lame --quiet ") + c.options + " " + wav.string() + " " + mp3.string()), 0);
        ZELK_LOAD_VECTOR_OR_SKIP(file, mp3);  // absolute path: the vectors dir is ignored

        const demux::StreamAnalysis s = analyse(file);
        ASSERT_TRUE(s.hasInfoFrame);
        EXPECT_EQ(s.info.kind, c.kind);
        EXPECT_EQ(s.infoFrameOffset, 0u);
        EXPECT_EQ(s.index.first.sampleRate, int(c.rate));
        EXPECT_EQ(s.index.first.channels, c.channels);
        ASSERT_TRUE(s.info.hasLame);
        EXPECT_EQ(s.info.lame.encoder.rfind("LAME", 0), 0u) << s.info.lame.encoder;
        EXPECT_TRUE(s.info.lame.crcValid);
        EXPECT_EQ(s.info.lame.encoderDelay, 576);
        // frames: the audio frames after the information frame.
        ASSERT_TRUE(s.info.hasFrames && s.info.hasBytes && s.info.hasToc);
        EXPECT_EQ(s.info.frames, s.index.frames.size());
        EXPECT_EQ(s.info.bytes, file.size());
        // Delay, source and padding together fill whole frames: with 88 frames of 1152, for
        // example, 576 + 100003 + 797 = 101376.
        EXPECT_EQ(uint64_t(s.info.lame.encoderDelay) + samples + uint64_t(s.info.lame.padding),
                  uint64_t(s.info.frames) * uint64_t(c.samplesPerFrame));
        ASSERT_TRUE(s.gapless.known);
        EXPECT_EQ(s.gapless.outputSamples, samples);
        // 529 samples is the delay of a Layer III decoder itself. It comes on top of the encoder's
        // 576, so the first source sample leaves the decoder at position 1105.
        EXPECT_EQ(s.gapless.outputStart, 576u + 529u);
        EXPECT_EQ(s.index.skippedBytes, 0u);
        std::printf("[ lame     ] %-14s %s delay %d padding %d frames %u\n", c.name, s.info.lame.encoder.c_str(),
                    s.info.lame.encoderDelay, s.info.lame.padding, s.info.frames);

        if (haveTool("mpg123")) {
            ASSERT_EQ(run("mpg123 -q -O " + raw.string() + " " + mp3.string()), 0);
            // Two bytes per 16-bit sample: 400012 bytes for stereo, 200006 for mono. Any delay or
            // padding left in would make the file longer.
            EXPECT_EQ(std::filesystem::file_size(raw), uint64_t(samples) * c.channels * 2);
        }

        // The TOC leads close to the frame that holds a sample: within 2 % of the bytes.
        for (uint64_t target : {uint64_t(0), uint64_t(samples / 3), uint64_t(samples - 1)}) {
            const uint64_t at = demux::approximateOffset(s.info, s.infoFrameOffset, s.range.audioStart,
                                                         s.range.audioEnd, s.index.totalSamples, target);
            const auto plan = demux::planSeek(s.index, target);
            ASSERT_TRUE(plan);
            // Both offsets become doubles before the subtraction, because the estimate may lie
            // before the frame and an unsigned difference would wrap.
            const double off = double(at) - double(s.index.frames[plan->targetFrame].offset);
            EXPECT_LT(std::abs(off), 0.02 * double(file.size())) << "target " << target;
        }
    }
}

TEST(InfoFrame, SummaryNamesTheStream)
{
    if (const std::string why = toolMissing("lame"); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    writeWav(dir / "in.wav", 44100, 44100, 2);
    ASSERT_EQ(run("lame --quiet -b 128 " + (dir / "in.wav").string() + " " + (dir / "o.mp3").string()), 0);
    ZELK_LOAD_VECTOR_OR_SKIP(file, dir / "o.mp3");
    const std::string text = demux::describeStream(analyse(file));
    for (const char* expected : {"Format: MPEG-1 Layer III, 44100 Hz, 2 channels (joint stereo)\n",
                                 "Bitrate: 128 kbit/s (constant)\n", "Duration: 0:00:01.000 (44100 samples)\n",
                                 "Tags: none\n", "Information frame: Info, ", "Encoder: LAME3.100\n",
                                 "Gapless: encoder delay 576, padding "})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;

    // Another file appended: its frames, Info frame included, are kept whole
    // after the first file's gapless stretch, and the length says so.
    const std::size_t frames = analyse(file).index.frames.size() + 1;
    Bytes twice = file;
    twice.insert(twice.end(), file.begin(), file.end());
    const std::string both = demux::describeStream(analyse(twice));
    const std::string duration = "(" + std::to_string(44100 + frames * 1152) + " samples)\n";
    EXPECT_NE(both.find(duration), std::string::npos) << duration << "\nin:\n" << both;
}

// The shared information-frame streams: damaged or alone, every one is read
// inside its bounds (the sanitizer build watches) and never counted as audio.
TEST(InfoFrame, SharedInformationFrameStreams)
{
    struct Case {
        const char* file;
        bool hasFrames, hasToc, hasLame;
        uint32_t frames;
    };
    const std::vector<Case> cases = {
        {"l3-nonstandard-vbrtag-only.bit", true, true, true, 316},
        {"l3-nonstandard-vbrtag-corrupted.bit", true, true, true, 316},
        {"l3-nonstandard-vbrtag-empty.bit", true, true, true, 0},
        // The LAME tag follows the fields present, wherever that is.
        {"l3-nonstandard-vbrtag-noframes.bit", false, false, true, 0},
        {"l3-nonstandard-vbrtag-oob-read.bit", true, false, false, 316},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ZELK_LOAD_VECTOR_OR_SKIP(file, std::string("robustness/") + c.file);
        const demux::StreamAnalysis s = analyse(file);
        ASSERT_TRUE(s.hasInfoFrame);
        EXPECT_EQ(s.info.kind, InfoKind::Info);
        EXPECT_EQ(s.info.hasFrames, c.hasFrames);
        EXPECT_EQ(s.info.frames, c.frames);
        EXPECT_EQ(s.info.hasToc, c.hasToc);
        EXPECT_EQ(s.info.hasLame, c.hasLame);
        EXPECT_TRUE(s.index.frames.empty());
        EXPECT_FALSE(s.gapless.known);  // 576 + 576 samples cannot come out of no frames
        EXPECT_FALSE(demux::describeStream(s).empty());
    }
    ZELK_LOAD_VECTOR_OR_SKIP(tagged, "robustness/l3-nonstandard-sin1k0db_lame_vbrtag.bit");
    const demux::StreamAnalysis s = analyse(tagged);
    ASSERT_TRUE(s.hasInfoFrame);
    ASSERT_TRUE(s.info.hasFrames);
    EXPECT_EQ(s.info.frames, s.index.frames.size());
}

// A VBRI header placed by hand, with a table that fits and with entry counts
// and sizes that would reach past the frame.
TEST(InfoFrame, VbriHeaderAndBoundedTable)
{
    // Builds one frame with a VBRI header whose numbers are big-endian: 0x0240 is 576 and 0x3039
    // is 12345. The table always gets eight bytes, 1 to 8, whatever entries and entryBytes claim,
    // so a caller can make the header promise more than is there.
    auto vbri = [](uint16_t entries, uint16_t entryBytes) {
        Bytes f = cbrFrames(1);
        Bytes v;
        append(v, std::string("VBRI"));
        v.insert(v.end(), {0, 1, 0x02, 0x40, 0, 75});    // version 1, delay 576, quality 75
        v.insert(v.end(), {0, 0, 0x30, 0x39, 0, 0, 0, 10});  // bytes 12345, frames 10
        // Entry count, scale factor 2, bytes per entry, and 5 frames per entry.
        v.insert(v.end(), {uint8_t(entries >> 8), uint8_t(entries), 0, 2, uint8_t(entryBytes >> 8), uint8_t(entryBytes), 0, 5});
        for (int i = 0; i < 2 * 4; ++i) v.push_back(uint8_t(i + 1));
        // VBRI sits at a fixed place, 32 bytes after the 4-byte frame header. Header and table
        // take 34 bytes, so the copy ends at byte 70, inside the frame.
        std::copy(v.begin(), v.end(), f.begin() + 36);
        return f;
    };
    Bytes file = vbri(2, 2);
    append(file, cbrFrames(10));
    const demux::StreamAnalysis s = analyse(file);
    ASSERT_TRUE(s.hasInfoFrame);
    EXPECT_EQ(s.info.kind, InfoKind::Vbri);
    EXPECT_EQ(s.info.vbriVersion, 1);
    EXPECT_EQ(s.info.vbriDelay, 576);
    EXPECT_EQ(s.info.bytes, 12345u);
    EXPECT_EQ(s.info.frames, 10u);
    EXPECT_EQ(s.info.vbriFramesPerEntry, 5u);
    // Each two-byte entry is multiplied by the scale: 0x0102 * 2 = 516 and 0x0304 * 2 = 1544. The
    // remaining four table bytes belong to no entry.
    EXPECT_EQ(s.info.vbriToc, (std::vector<uint32_t>{0x0102 * 2, 0x0304 * 2}));
    EXPECT_EQ(s.index.frames.size(), 10u);

    // 60000 entries of 4 bytes need 240000 bytes, far more than the frame has. Two entries of 5
    // bytes would fit, so there the width itself must be refused, as must a width of 0. The table
    // is dropped but the frame still counts as VBRI.
    for (auto [entries, size] : {std::pair{60000, 4}, std::pair{2, 5}, std::pair{2, 0}}) {
        const Bytes f = vbri(uint16_t(entries), uint16_t(size));
        const demux::StreamAnalysis t = analyse(f);
        EXPECT_EQ(t.info.kind, InfoKind::Vbri);
        EXPECT_TRUE(t.info.vbriToc.empty()) << entries << " entries of " << size;
    }
}

TEST(InfoFrame, CutAndPlainFirstFrames)
{
    demux::MpegHeader h;
    const Bytes frame = cbrFrames(1);
    ASSERT_TRUE(demux::parseMpegHeader(frame.data(), h));
    EXPECT_EQ(demux::parseInfoFrame(frame, h).kind, InfoKind::None);

    // "Xing" with every flag, cut right after the marker: the marker counts, no field does.
    Bytes cut(frame.begin(), frame.begin() + 36);
    append(cut, std::string("Xing"));
    // The flags word 0x0F announces frames, bytes, TOC and quality, but only two of the frame
    // count's four bytes follow. The header still describes the full frame, so the parser has to
    // go by the 46 bytes it was given.
    cut.insert(cut.end(), {0, 0, 0, 0x0F, 0, 0});
    const demux::InfoFrame info = demux::parseInfoFrame(cut, h);
    EXPECT_EQ(info.kind, InfoKind::Xing);
    EXPECT_FALSE(info.hasFrames || info.hasBytes || info.hasToc || info.hasQuality || info.hasLame);
}

// The quick test a host runs on every frame: it passes every marker the full
// parse finds, under every Layer III header (each version, mono and stereo,
// with and without CRC, the marker where the CRC word is counted and where it
// is not), and turns away frames without one.
TEST(InfoFrame, MarkerPrefilterPassesEveryMarkerTheParseFinds)
{
    for (uint8_t version : {0xFB, 0xF3, 0xE3}) {
        for (uint8_t mode : {0x64, 0xC4}) {
            for (uint8_t crc : {0, 1}) {
                Bytes frame(417, 0);
                frame[0] = 0xFF, frame[1] = uint8_t(version - crc), frame[2] = 0x90, frame[3] = mode;
                demux::MpegHeader h;
                ASSERT_TRUE(demux::parseMpegHeader(frame.data(), h));
                EXPECT_FALSE(demux::mayHoldInfoMarker(frame));
                const std::size_t end = std::size_t(h.sideInfoEnd);
                int found = 0;  // Xing and Info at the end of the side information, VBRI: at least
                for (std::size_t at : {end, end - 2, std::size_t(36)}) {
                    for (const char* marker : {"Xing", "Info", "VBRI"}) {
                        Bytes marked = frame;
                        std::copy(marker, marker + 4, marked.begin() + std::ptrdiff_t(at));
                        if (demux::parseInfoFrame(marked, h).kind == InfoKind::None) continue;
                        ++found;
                        EXPECT_TRUE(demux::mayHoldInfoMarker(marked))
                            << marker << " at " << at << " after header " << std::hex << int(frame[1]) << int(mode);
                    }
                }
                EXPECT_GE(found, 3) << "header " << std::hex << int(frame[1]) << int(mode);
            }
        }
    }
    EXPECT_FALSE(demux::mayHoldInfoMarker(cbrFrames(1)));
}

}  // namespace
}  // namespace zelk::test
