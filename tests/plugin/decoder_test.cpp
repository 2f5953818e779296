// ZelkMP3Decode: frame probing, stream detection, the decode bridge and whole
// streams through the component, compared with the ISO reference output and
// with the engine driven directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "component/frame_probe.h"
#include "component/zelk_mp3_decode.h"
#include "scripted_host.h"
#include "support/engine_harness.h"
#include "support/lame_streams.h"
#include "support/temp_path.h"
#include "support/vectors.h"

namespace {

using namespace zelk::test;
using KRT::ByteBuffer;
using KRT::ZelkMP3Decode;

using DecoderRig = Rig<ZelkMP3Decode>;

// ---------------------------------------------------------------------------
// probeHeader, scanForHeader, findFrame, pcmBytesPerFrame

struct ProbeCase {
    uint8_t header[4];
    int32_t sampleRate, channels, stereoFlag, frameLength, frameDurationMs; // 0 rate: rejected
};

TEST(FrameProbe, HeadersAcceptedAndRejected)
{
    const ProbeCase cases[] = {
        {{0xFF, 0xFB, 0x90, 0x64}, 44100, 2, 1, 417, 26},  // MPEG-1 III 128k joint stereo
        {{0xFF, 0xFB, 0x92, 0x64}, 44100, 2, 1, 418, 26},  // padded
        {{0xFF, 0xFB, 0x90, 0xC4}, 44100, 1, 0, 417, 26},  // single channel
        {{0xFF, 0xFB, 0x90, 0x84}, 44100, 2, 0, 417, 26},  // dual channel
        {{0xFF, 0xFB, 0x90, 0x04}, 44100, 2, 1, 417, 26},  // stereo
        {{0xFF, 0xFB, 0x94, 0x64}, 48000, 2, 1, 384, 24},
        {{0xFF, 0xFB, 0x98, 0x64}, 32000, 2, 1, 576, 36},
        {{0xFF, 0xFB, 0xE0, 0x64}, 44100, 2, 1, 1044, 26}, // 320k
        {{0xFF, 0xF3, 0x90, 0xC4}, 22050, 1, 0, 261, 26},  // MPEG-2 III 80k
        {{0xFF, 0xF3, 0x94, 0xC4}, 24000, 1, 0, 240, 24},
        {{0xFF, 0xF3, 0x98, 0xC4}, 16000, 1, 0, 360, 36},
        {{0xFF, 0xE3, 0x88, 0xC4}, 8000, 1, 0, 576, 72},   // MPEG-2.5 III 64k
        {{0xFF, 0xE3, 0x80, 0xC4}, 11025, 1, 0, 417, 52},
        {{0xFF, 0xE3, 0x84, 0xC4}, 12000, 1, 0, 384, 48},
        {{0xFF, 0xFD, 0x90, 0x64}, 44100, 2, 1, 522, 26},  // MPEG-1 II 160k
        {{0xFF, 0xFF, 0x10, 0xC4}, 44100, 1, 0, 32, 8},    // MPEG-1 I 32k
        {{0xFF, 0xFF, 0x12, 0xC4}, 44100, 1, 0, 36, 8},
        {{0xFF, 0xFF, 0x14, 0xC4}, 48000, 1, 0, 32, 8},
        {{0xFF, 0xFF, 0x18, 0xC4}, 32000, 1, 0, 48, 12},
        {{0xFF, 0xFB, 0x00, 0x64}, 0, 0, 0, 0, 0},         // bitrate index 0 (free format)
        {{0xFF, 0xFB, 0x04, 0x64}, 0, 0, 0, 0, 0},
        {{0xFF, 0xEB, 0x90, 0x64}, 0, 0, 0, 0, 0},         // version code 1
        {{0xFF, 0xF9, 0x90, 0x64}, 0, 0, 0, 0, 0},         // layer code 0
        {{0xFF, 0xFB, 0xF0, 0x64}, 0, 0, 0, 0, 0},         // bitrate index 15
        {{0xFF, 0xFB, 0x9C, 0x64}, 0, 0, 0, 0, 0},         // sample-rate index 3
        {{0xFF, 0xDB, 0x90, 0x64}, 0, 0, 0, 0, 0},         // sync bit missing
        {{0xFE, 0xFB, 0x90, 0x64}, 0, 0, 0, 0, 0},
    };
    for (const ProbeCase& c : cases) {
        const std::string name = ::testing::PrintToString(std::vector<int>(c.header, c.header + 4));
        // No header yields -9, so a value that is still there shows that the output was not
        // written.
        int32_t v[5] = {-9, -9, -9, -9, -9};
        const bool accepted = KRT::probeHeader(c.header, 4, &v[0], &v[1], &v[2], &v[3], &v[4]);
        ASSERT_EQ(accepted, c.sampleRate != 0) << name;
        if (!accepted) {
            EXPECT_EQ(v[0], -9) << name << ": nothing written on rejection";
            continue;
        }
        EXPECT_EQ(v[0], c.sampleRate) << name;
        EXPECT_EQ(v[1], c.channels) << name;
        EXPECT_EQ(v[2], c.stereoFlag) << name;
        EXPECT_EQ(v[3], c.frameLength) << name;
        EXPECT_EQ(v[4], c.frameDurationMs) << name;
        // Three bytes are too few whatever they hold. Null outputs are allowed here and ask just
        // for the verdict, unlike in findFrame, where one null pointer means no result.
        EXPECT_FALSE(KRT::probeHeader(c.header, 3, nullptr, nullptr, nullptr, nullptr, nullptr)) << name;
        EXPECT_TRUE(KRT::probeHeader(c.header, 4, nullptr, nullptr, nullptr, nullptr, nullptr)) << name;
    }
}

// findFrame returns the address of the first acceptable header and wants at least one byte after
// it, so the same header is missed in 4 bytes and found in 5.
TEST(FrameProbe, FindFrameScansButNotTheLastFourBytes)
{
    RecordingHost host;
    auto* d = new ZelkMP3Decode(&host);
    int32_t r, c, s, l, t;
    const uint8_t header[5] = {0xFF, 0xFB, 0x90, 0x64, 0x00};
    EXPECT_EQ(d->findFrame(header, 4, &r, &c, &s, &l, &t), nullptr) << "a header as the last four bytes";
    EXPECT_EQ(d->findFrame(header, 5, &r, &c, &s, &l, &t), header);
    EXPECT_EQ(r, 44100);
    EXPECT_EQ(l, 417);
    int32_t* outs[5] = {&r, &c, &s, &l, &t};
    for (int missing = 0; missing < 5; ++missing) {
        // Copied afresh on each pass so that exactly one output pointer is null.
        int32_t* p[5] = {outs[0], outs[1], outs[2], outs[3], outs[4]};
        p[missing] = nullptr;
        EXPECT_EQ(d->findFrame(header, 5, p[0], p[1], p[2], p[3], p[4]), nullptr) << "null pointer " << missing;
    }
    EXPECT_EQ(d->findFrame(nullptr, 5, &r, &c, &s, &l, &t), nullptr);

    // A false sync (FF E0: reserved version and layer) is passed over.
    const uint8_t stream[] = {0x00, 0xFF, 0xE0, 0x00, 0xFF, 0xFF, 0xFB, 0x90, 0x64, 0x00};
    // Offset 4 is a second false start: FF FF FB 90 has the sync bits, but its third byte carries
    // bitrate index 15. The real header runs from 5 to 8, and the byte at 9 keeps it from being
    // the last four bytes.
    EXPECT_EQ(d->findFrame(stream, sizeof stream, &r, &c, &s, &l, &t), stream + 5);
    d->release();
}

// The size is samples per channel times channels times the second argument, the bytes of one
// sample: 1152 * 2 * 2 = 4608 for MPEG-1 stereo, 576 * 1 * 2 = 1152 for MPEG-2 mono. A null header
// is refused and leaves the output alone.
TEST(FrameProbe, PcmBytesPerFrame)
{
    const uint8_t mpeg1Stereo[4] = {0xFF, 0xFB, 0x90, 0x64};
    const uint8_t mpeg2Mono[4] = {0xFF, 0xF3, 0x90, 0xC4};
    uint32_t n = 0;
    ASSERT_TRUE(KRT::pcmBytesPerFrame(mpeg1Stereo, 2, &n));
    EXPECT_EQ(n, 4608u);
    ASSERT_TRUE(KRT::pcmBytesPerFrame(mpeg1Stereo, 4, &n));
    EXPECT_EQ(n, 9216u);
    ASSERT_TRUE(KRT::pcmBytesPerFrame(mpeg2Mono, 2, &n));
    EXPECT_EQ(n, 1152u);
    ASSERT_TRUE(KRT::pcmBytesPerFrame(mpeg2Mono, 4, &n));
    EXPECT_EQ(n, 2304u);
    n = 77;
    EXPECT_FALSE(KRT::pcmBytesPerFrame(nullptr, 2, &n));
    EXPECT_EQ(n, 77u);
}

// ---------------------------------------------------------------------------
// Construction and properties

TEST(DecoderComponent, NameAndTypeProperties)
{
    RecordingHost host;
    auto* d = new ZelkMP3Decode(&host);
    EXPECT_NE(d->engine, nullptr);
    KRT::PropertyValue v;
    ASSERT_TRUE(d->getProperty("Name", &v));
    EXPECT_EQ(v.tag, KRT::TagWideString);
    // The tag tells which String type the pointer leads to, here one of 16-bit characters, so the
    // cast depends on the check above. length leaves out the terminating zero, which is looked for
    // separately at index 22.
    const auto* name = static_cast<const KRT::String<unsigned short>*>(v.pointer());
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(name->length, 22);
    EXPECT_EQ(std::string(name->data, name->data + name->length), "Zelk MP3 Audio Decoder");
    EXPECT_EQ(name->data[22], 0);

    ASSERT_TRUE(d->getProperty("Type", &v));
    EXPECT_EQ(v.tag, KRT::TagString);
    const auto* type = static_cast<const KRT::String<char>*>(v.pointer());
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->length, 17);
    EXPECT_STREQ(type->data, "Audio|Decoder|MP3");

    NameList list;
    EXPECT_TRUE(d->getPropertyNames(&list));
    EXPECT_EQ(list.names, (std::vector<std::string>{"InputFormat", "Name", "OutputFormat", "Type"}));
    d->release();
}

// ---------------------------------------------------------------------------
// detectFormat

struct Detect {
    // Runs one detection with the outputs aimed at the component's own lockedFormat, so the tests
    // read the matched values there. The object keeps a reference and no state of its own, so
    // detection can be repeated as buffers arrive.
    explicit Detect(DecoderRig& rig) : rig(rig) {}
    bool operator()()
    {
        auto& f = rig.component->lockedFormat;
        return rig.component->detectFormat(&f.sampleRate, &f.channels, &f.stereoFlag, &f.frameDurationMs, 2);
    }
    DecoderRig& rig;
};

// Pushes and pulls one buffer at a time, which puts it in the component's queue with its
// boundaries kept.
void queueBuffer(DecoderRig& rig, std::vector<uint8_t> bytes)
{
    rig.upstream.push(std::move(bytes));
    rig.component->pullInput();
}

// Holds when each lock taken during detection was given back: no data pointer remains and the
// counts match, zero against zero for a buffer that was not looked at.
void expectUntouchedQueue(const DecoderRig& rig)
{
    for (const KRT::QueueEntry& e : rig.component->queue) {
        EXPECT_EQ(e.data, nullptr) << "left locked";
        EXPECT_EQ(static_cast<const TestBuffer*>(e.buffer)->locks, static_cast<const TestBuffer*>(e.buffer)->unlocks);
    }
}

// The padded 44.1 kHz header stands for 418 bytes, the figure on which the offsets in the
// detection tests below are built. The 48 kHz frame is 385 bytes long by the same rule: 144 *
// 128000 / 48000 = 384, plus one.
std::vector<uint8_t> frame44() { return blankFrame(0xFF, 0xFB, 0x92, 0x64); }
std::vector<uint8_t> frame48() { return blankFrame(0xFF, 0xFB, 0x96, 0x64); }

TEST(DetectFormat, TwoFramesInOneBuffer)
{
    DecoderRig rig;
    queueBuffer(rig, concat({frame44(), frame44()}));
    EXPECT_TRUE(Detect(rig)());
    EXPECT_TRUE(rig.component->formatReady);
    EXPECT_EQ(rig.downstream.offeredRate, 44100);
    EXPECT_EQ(rig.downstream.offeredChannels, 2);
    EXPECT_EQ(rig.downstream.offeredBits, 16);
    EXPECT_EQ(rig.component->lockedFormat.frameDurationMs, 26);
    ASSERT_EQ(rig.component->queue.size(), 1u);
    // Detection looks ahead without consuming, so both frames are still there from their first
    // byte when decoding starts.
    EXPECT_EQ(rig.component->queue.front().consumed, 0u);
    expectUntouchedQueue(rig);
}

// The second header is looked for frameLength bytes after the first, counted
// through the unread bytes of the queued buffers.
TEST(DetectFormat, SecondHeaderAcrossBuffersAndAfterConsumedBytes)
{
    struct Case {
        std::size_t junk;     // bytes before the first header
        uint32_t consumed;    // already consumed in the front buffer
        // End offsets of the buffers within the stream, without the last one, which is the end of
        // the stream itself.
        std::vector<std::size_t> cuts;
    };
    // With 15 junk bytes the first header is at 15 and the second at 15 + 418 = 433. Cuts at 434
    // and 435 leave its four bytes as one, one and two in three successive buffers.
    const Case cases[] = {
        {0, 0, {300}},
        {15, 5, {}},
        {15, 5, {200}},
        {15, 5, {433}},      // the second header starts a buffer
        {15, 5, {434, 435}}, // the second header straddles three buffers
        {15, 5, {100, 200, 300, 420}},
    };
    for (const Case& c : cases) {
        DecoderRig rig;
        std::vector<uint8_t> stream(c.junk, 0x11);
        const std::vector<uint8_t> frames = concat({frame44(), frame44()});
        stream.insert(stream.end(), frames.begin(), frames.end());
        std::size_t from = 0;
        std::vector<std::size_t> cuts = c.cuts;
        cuts.push_back(stream.size());
        for (std::size_t cut : cuts) {
            queueBuffer(rig, std::vector<uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                                  stream.begin() + static_cast<std::ptrdiff_t>(cut)));
            from = cut;
        }
        // Set after queueing, as if 5 of the junk bytes had been read. The count to the second
        // header has to begin in the unread part, and detection must leave the mark at 5 even
        // though the first header lies further on.
        rig.component->queue.front().consumed = c.consumed;
        EXPECT_TRUE(Detect(rig)()) << "junk " << c.junk << " cuts " << c.cuts.size();
        EXPECT_EQ(rig.component->queue.front().consumed, c.consumed);
        EXPECT_EQ(rig.component->queue.size(), cuts.size());
        expectUntouchedQueue(rig);
    }
}

TEST(DetectFormat, WaitsWhileTheSecondHeaderIsNotQueued)
{
    DecoderRig rig;
    const std::vector<uint8_t> stream = concat({frame44(), frame44()});
    // The second header occupies bytes 418 to 421, so a buffer of 420 holds half of it. That is
    // neither a match nor a mismatch: the candidate stays at the front, nothing is offered, and
    // the same call succeeds once the rest is queued.
    queueBuffer(rig, std::vector<uint8_t>(stream.begin(), stream.begin() + 420));
    EXPECT_FALSE(Detect(rig)());
    ASSERT_EQ(rig.component->queue.size(), 1u);
    EXPECT_EQ(rig.component->queue.front().consumed, 0u);
    EXPECT_EQ(rig.downstream.offers, 0);
    expectUntouchedQueue(rig);
    queueBuffer(rig, std::vector<uint8_t>(stream.begin() + 420, stream.end()));
    EXPECT_TRUE(Detect(rig)());
}

// The first candidate, at 0, finds a 48 kHz header at 418 and is given up. The search goes on from
// byte 1 and meets the pair at 418 and 803, yet consumed records just the one rejected byte, not
// the bytes skipped to reach the pair.
TEST(DetectFormat, AnotherSampleRateOneFrameLaterAdvancesByteByByte)
{
    DecoderRig rig;
    queueBuffer(rig, concat({frame44(), frame48(), frame48()}));
    EXPECT_TRUE(Detect(rig)());
    EXPECT_EQ(rig.component->queue.front().consumed, 1u) << "one byte past the first candidate";
    EXPECT_EQ(rig.downstream.offeredRate, 48000);
    EXPECT_EQ(rig.component->lockedFormat.sampleRate, 48000);
}

TEST(DetectFormat, BuffersWithoutHeaderAreDropped)
{
    DecoderRig rig;
    queueBuffer(rig, std::vector<uint8_t>(500, 0x42));
    EXPECT_FALSE(Detect(rig)());
    EXPECT_TRUE(rig.component->queue.empty());
    EXPECT_EQ(rig.ledger.buffers[0]->releases, 1);

    queueBuffer(rig, {});
    // Three bytes of FF could begin a header that runs on into the next buffer. Joined with FF FB
    // 92 64 they give bitrate index 15 at each of their offsets, so this buffer is dropped like
    // the empty one, and the buffer with the two frames alone remains.
    queueBuffer(rig, std::vector<uint8_t>(3, 0xFF));
    queueBuffer(rig, concat({frame44(), frame44()}));
    EXPECT_TRUE(Detect(rig)());
    EXPECT_EQ(rig.component->queue.size(), 1u);
}

// A refusal by the downstream keeps formatReady false, while the values of the match are already
// written to lockedFormat. A filled lockedFormat is therefore no sign that negotiation succeeded.
TEST(DetectFormat, RefusedOfferLeavesTheMatchedParameters)
{
    DecoderRig rig;
    rig.downstream.accept = false;
    queueBuffer(rig, concat({frame44(), frame44()}));
    EXPECT_FALSE(Detect(rig)());
    EXPECT_FALSE(rig.component->formatReady);
    EXPECT_EQ(rig.component->lockedFormat.sampleRate, 44100);
    EXPECT_EQ(rig.downstream.offers, 1);
    int32_t r = 0;
    EXPECT_FALSE(rig.component->detectFormat(&r, nullptr, nullptr, nullptr, 2));
    EXPECT_EQ(rig.downstream.offers, 1) << "null pointers: no side effect";
}

TEST(DetectFormat, WithoutEngineNeverNegotiates)
{
    DecoderRig rig;
    // The engine is destroyed through its own slot table and the pointer cleared, so that the
    // component does not go on to use it or destroy it a second time.
    MpaDec_slots(rig.component->engine)->destroy(rig.component->engine);
    rig.component->engine = nullptr;
    rig.upstream.pushChunks(concat({frame44(), frame44(), frame44()}), 400);
    // 1254 bytes in pieces of 400 make four buffers, so six prepares outnumber them and no amount
    // of queued input brings an offer.
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(rig.input->notify(KRT::NOTIFY_PREPARE, 0));
    }
    EXPECT_EQ(rig.downstream.offers, 0);
    EXPECT_TRUE(rig.component->flush());
}

// ---------------------------------------------------------------------------
// decodeBuffer and flush

// A component negotiated on a stream, with the frames of that stream.
struct Bridge {
    // The whole stream is pushed as one buffer and negotiated, which readies the component; the
    // tests then hand frames to decodeBuffer directly, past the queue. An outputFormat of 1 gives
    // 16-bit samples and 3 gives floats.
    explicit Bridge(const char* fixtureName, int32_t outputFormat = 1) : rig(outputFormat)
    {
        stream = loadFixture(fixtureName);
        frames = splitFrames(stream);
        rig.upstream.push(stream);
        EXPECT_TRUE(rig.negotiate());
        EXPECT_TRUE(rig.component->formatReady);
    }

    // Puts one frame in frameIn and decodes it into pcmOut. sampleBytes has to fit the output
    // format chosen in the constructor, 2 for 16-bit and 4 for float. pcmOut is shared by
    // successive calls, so a refused frame leaves whatever was there before.
    bool decode(const std::vector<uint8_t>& frame, uint32_t sampleBytes)
    {
        frameIn.grow(static_cast<uint32_t>(frame.size()));
        std::memcpy(frameIn.data, frame.data(), frame.size());
        frameIn.used = static_cast<uint32_t>(frame.size());
        return rig.component->decodeBuffer(0, 0, 0, 0, 0, sampleBytes, &frameIn, &pcmOut);
    }

    // Meant for 16-bit output: size counts bytes, hence the halving.
    std::vector<int16_t> pcm16() const
    {
        std::vector<int16_t> s(pcmOut.size / 2);
        std::memcpy(s.data(), pcmOut.data, s.size() * 2);
        return s;
    }

    // The bridge owns both byte buffers and has to release them itself.
    ~Bridge()
    {
        frameIn.release();
        pcmOut.release();
    }

    DecoderRig rig;
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> frames;
    ByteBuffer frameIn = {};
    ByteBuffer pcmOut = {};
};

TEST(DecodeBuffer, StereoFrameAs16BitAndAsFloat)
{
    Bridge b16("tone-44k-joint.mp3");
    Bridge bf("tone-44k-joint.mp3", 3);
    ASSERT_GE(b16.frames.size(), 4u);
    // The engine on its own, fed the same frames.
    const std::vector<int16_t> reference = decodeStream(concat({b16.frames[0], b16.frames[1], b16.frames[2]}), 1 << 20);
    ASSERT_GE(reference.size(), 3u * 2304);
    // Frames go in stream order because the engine carries state from one to the next. Each holds
    // 1152 * 2 = 2304 values, so the reference for frame f begins at f * 2304.
    for (std::size_t f = 0; f < 3; ++f) {
        const uint32_t decodedBefore = b16.rig.component->statistics.framesDecoded;
        ASSERT_TRUE(b16.decode(b16.frames[f], 2)) << "frame " << f;
        EXPECT_EQ(b16.pcmOut.size, 4608u);
        EXPECT_EQ(b16.rig.component->statistics.framesDecoded, decodedBefore + 1);
        const std::vector<int16_t> pcm = b16.pcm16();
        EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), reference.begin() + static_cast<std::ptrdiff_t>(f * 2304)))
            << "frame " << f;

        ASSERT_TRUE(bf.decode(bf.frames[f], 4)) << "frame " << f;
        ASSERT_EQ(bf.pcmOut.size, 9216u);
        std::vector<float> floats(2304);
        std::memcpy(floats.data(), bf.pcmOut.data, 9216);
        for (std::size_t i = 0; i < floats.size(); ++i) {
            const double s = reference[f * 2304 + i];
            // The scale puts both ends of the 16-bit range on whole numbers: -32768 becomes
            // -32767.5 / 32767.5 = -1, and 32767 becomes 1. The expected value is computed in
            // double, rounded once to float, and must match exactly.
            ASSERT_EQ(floats[i], static_cast<float>((s + 0.5) / 32767.5)) << "frame " << f << " value " << i;
        }
    }
}

// A sample of 0 maps to 0.5 / 32767.5, which is 1 / 65535. The half step is what keeps the two
// ends of the range at equal distance from zero.
TEST(DecodeBuffer, FloatMappingIsSymmetric)
{
    Bridge b("silence-44k.mp3", 3);
    ASSERT_TRUE(b.decode(b.frames[0], 4));
    ASSERT_EQ(b.pcmOut.size, 9216u);
    std::vector<float> floats(2304);
    std::memcpy(floats.data(), b.pcmOut.data, 9216);
    for (float v : floats) {
        ASSERT_EQ(v, static_cast<float>(1.0 / 65535.0)) << "silence is 1/65535, not 0";
    }
}

// An MPEG-2 frame has 576 samples per channel, half as many as MPEG-1: 576 * 2 = 1152 bytes as
// 16-bit and 576 * 4 = 2304 as float.
TEST(DecodeBuffer, LsfMonoFrame)
{
    Bridge b16("tone-22k-mono.mp3");
    ASSERT_TRUE(b16.decode(b16.frames[0], 2));
    EXPECT_EQ(b16.pcmOut.size, 1152u);
    Bridge bf("tone-22k-mono.mp3", 3);
    ASSERT_TRUE(bf.decode(bf.frames[0], 4));
    EXPECT_EQ(bf.pcmOut.size, 2304u);
}

TEST(DecodeBuffer, BrokenAndUndecodableFramesGiveNoPcm)
{
    Bridge b("tone-44k-crc.mp3");
    std::vector<uint8_t> broken = b.frames[0];
    // With a CRC the side information begins at byte 6, after four header bytes and two of CRC, so
    // byte 8 lies inside it.
    broken[8] ^= 0x10; // side information, covered by the CRC
    // A size that no frame produces; it has to survive each refused decode below.
    b.pcmOut.size = 1234;
    const DecodeStatistics& stats = b.rig.component->statistics;
    EXPECT_FALSE(b.decode(broken, 2));
    EXPECT_EQ(b.pcmOut.size, 1234u);
    EXPECT_EQ(stats.framesBroken, 1u);

    // These two leave frameBytes where it was and so are turned away without being counted,
    // whereas the frame with the bad CRC above shows up in framesBroken.
    for (const auto& frame : {blankFrame(0xFF, 0xFD, 0x90, 0x64), blankFrame(0xFF, 0xE3, 0x88, 0xC4)}) {
        const uint32_t before = stats.frameBytes;
        EXPECT_FALSE(b.decode(frame, 2)) << "Layer II or MPEG-2.5";
        EXPECT_EQ(stats.frameBytes, before);
        EXPECT_EQ(b.pcmOut.size, 1234u);
    }
    EXPECT_TRUE(b.decode(b.frames[0], 2)) << "a good frame (main_data_begin 0) still decodes";
}

TEST(DecodeBuffer, StrayBytesAfterTheFrame)
{
    Bridge b("tone-44k-joint.mp3");
    std::vector<uint8_t> frame = b.frames[0];
    // Two bytes beyond the length that the header gives must change neither the verdict nor the
    // 4608 bytes of output.
    frame.push_back(0x00);
    frame.push_back(0x00);
    EXPECT_TRUE(b.decode(frame, 2));
    EXPECT_EQ(b.pcmOut.size, 4608u);
}

TEST(DecoderFlush, RestartsStatisticsAndIsSafeBeforeAnyDecode)
{
    {
        RecordingHost host;
        auto* d = new ZelkMP3Decode(&host);
        EXPECT_TRUE(d->flush()) << "before negotiation";
        d->release();
    }
    Bridge b("tone-44k-joint.mp3");
    EXPECT_TRUE(b.rig.component->flush()) << "negotiated, nothing decoded yet";
    ASSERT_TRUE(b.decode(b.frames[0], 2));
    ASSERT_TRUE(b.decode(b.frames[1], 2));
    EXPECT_EQ(b.rig.component->statistics.framesDecoded, 2u);
    EXPECT_TRUE(b.rig.component->flush());
    const DecodeStatistics& s = b.rig.component->statistics;
    // The counters are unsigned, so one sum of 0 stands for four zeros.
    EXPECT_EQ(s.framesDecoded + s.framesBroken + s.frameBytes + s.skippedBytes, 0u);
}

// ---------------------------------------------------------------------------
// Whole streams through the component

std::vector<int16_t> joinSamples(const std::vector<TestBuffer*>& out)
{
    std::vector<int16_t> all;
    for (const TestBuffer* b : out) {
        const auto s = b->samples16();
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

// After the fade-in the output equals the reference; during it no value
// exceeds the reference's magnitude.
Comparison expectFadedCopy(const std::vector<int16_t>& ours, const std::vector<int16_t>& ref, std::size_t rampValues,
                           int tolerance, const std::string& name)
{
    // ASSERT macros need a function that returns void, so the size is checked with EXPECT and
    // followed by an explicit return. Without that return the iterators for the tail would start
    // past the end.
    EXPECT_GE(ours.size(), rampValues) << name;
    if (ours.size() < rampValues) {
        return {};
    }
    int worstRamp = 0;
    for (std::size_t i = 0; i < rampValues && i < ref.size(); ++i) {
        // Measures by how much our magnitude exceeds the reference's: 120 against 100 gives 20. A
        // quieter value gives a negative number, which the maximum ignores.
        worstRamp = std::max(worstRamp, std::abs(ours[i]) - std::abs(ref[i]));
    }
    EXPECT_LE(worstRamp, tolerance) << name;
    // The same number of values is cut from both sides, so position i still means the same moment.
    // The comparison covers the shorter tail; a difference in length is left for the caller to
    // judge.
    const std::vector<int16_t> tailOurs(ours.begin() + static_cast<std::ptrdiff_t>(rampValues), ours.end());
    const std::vector<int16_t> tailRef(ref.begin() + static_cast<std::ptrdiff_t>(std::min(rampValues, ref.size())),
                                       ref.end());
    const Comparison c = compareToReference(tailOurs, tailRef);
    EXPECT_EQ(c.compared, std::min(tailOurs.size(), tailRef.size())) << name;
    EXPECT_LE(c.maxDiff, tolerance) << name;
    return c;
}

TEST(DecoderStream, IsoStreamsMatchTheReference)
{
    const std::vector<std::string> names = isoStreams();
    if (names.empty()) {
        GTEST_SKIP() << "no ISO streams under " << vectorsDir();
    }
    // After the fade-in (the first 100 ms) the output is the reference within 1 LSB.
    std::printf("%-22s %6s %8s %9s %10s %8s\n", "stream", "chunk", "buffers", "values", "identical", "maxdiff");
    for (const std::string& name : names) {
        const auto bit = loadFile(vectorsDir() / "iso" / (name + ".bit"));
        const auto pcm = loadFile(vectorsDir() / "iso" / (name + ".pcm"));
        ASSERT_TRUE(bit && pcm) << name;
        const std::vector<int16_t> ref = toSamples(*pcm);
        const std::vector<int16_t> engineAlone = decodeStream(*bit, 4096);
        // 997 is prime, so frame boundaries drift through the buffers instead of settling into a
        // pattern. The output has to pass the same checks as with 4096.
        for (const std::size_t chunk : {std::size_t{997}, std::size_t{4096}}) {
            DecoderRig rig;
            rig.upstream.pushChunks(*bit, chunk, 0, 10);
            ASSERT_TRUE(rig.negotiate()) << name;
            const auto out = rig.pullAll();
            const std::vector<int16_t> ours = joinSamples(out);
            const std::size_t frameValues = samplesPerFrame(*bit);
            // One frame more than the reference is accepted, but no other difference in length.
            EXPECT_TRUE(ours.size() == ref.size() || ours.size() == ref.size() + frameValues)
                << name << ": " << ours.size() << " values, reference " << ref.size();
            // fadeIn.length counts values over all channels, 8820 for 44.1 kHz stereo. The ISO
            // reference is allowed a difference of 1, the engine's own output none: the component
            // may not alter samples once the ramp is over.
            const Comparison c = expectFadedCopy(ours, ref, rig.component->fadeIn.length, 1, name);
            // Frame by frame through the component is the engine's own decode.
            expectFadedCopy(ours, engineAlone, rig.component->fadeIn.length, 0, name + " (engine alone)");
            std::printf("%-22s %6zu %8zu %9zu %9.3f%% %8d\n", name.c_str(), chunk, out.size(), ours.size(),
                        c.identicalPercent(), c.maxDiff);
        }
    }
}

TEST(DecoderStream, MatchesTheEngineAloneIn16BitAndFloat)
{
    const std::vector<uint8_t> stream = loadFixture("tone-44k-joint.mp3");
    const std::vector<int16_t> ref = decodeStream(stream, 4096);
    DecoderRig rig;
    rig.upstream.pushChunks(stream, 333, 100, 3);
    // Frames of 417 and 418 bytes in buffers of 333: the two headers that
    // negotiation needs lie in different buffers. The first offers are refused.
    rig.downstream.accept = false;
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(rig.input->notify(KRT::NOTIFY_PREPARE, 0));
    }
    EXPECT_EQ(rig.downstream.offers, 2) << "the first two attempts wait for the second header";
    rig.downstream.accept = true;
    ASSERT_TRUE(rig.negotiate());
    // Refused offers must not cost input: the first frame is still there to be played.
    EXPECT_EQ(rig.component->queue.front().consumed, 0u);
    const auto out = rig.pullAll();
    expectFadedCopy(joinSamples(out), ref, 8820, 0, "16-bit");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front()->timestamp, 100u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]->duration, 26u);
        // Times follow the running byte count at 176400 bytes per second, not a sum of durations:
        // output 9 comes 9 * 4608 * 1000 / 176400 = 235 ms after the start, where nine times 26
        // would give 234.
        EXPECT_EQ(out[i]->timestamp, 100u + static_cast<uint32_t>(i * 4608 * 1000 / 176400));
    }

    DecoderRig floats(3);
    floats.upstream.pushChunks(stream, 333, 100, 3);
    ASSERT_TRUE(floats.negotiate());
    const auto fout = floats.pullAll();
    ASSERT_EQ(fout.size(), out.size());
    std::size_t at = 0;
    for (const TestBuffer* b : fout) {
        EXPECT_EQ(b->size, 9216u);
        for (float v : b->samplesFloat()) {
            const float expected = static_cast<float>((ref[at] + 0.5) / 32767.5);
            // Past the first 8820 values the fade is over and the float must match exactly. Before
            // that just the magnitude is bounded, so the test does not depend on the shape of the
            // ramp.
            if (at >= 8820) {
                ASSERT_EQ(v, expected) << at;
            } else {
                ASSERT_LE(std::fabs(v), std::fabs(expected)) << at;
            }
            ++at;
        }
    }
}

TEST(DecoderStream, SampleRateChangeMidStreamKeepsTheFirstFormat)
{
    const std::vector<uint8_t> first = loadFixture("tone-44k-joint.mp3");
    const std::vector<uint8_t> second = loadFixture("tone-48k-joint.mp3");
    DecoderRig rig;
    rig.upstream.pushChunks(concat({first, second, first}), 1000, 0, 5);
    ASSERT_TRUE(rig.negotiate());
    const auto out = rig.pullAll();
    const std::size_t firstFrames = splitFrames(first).size();
    EXPECT_EQ(out.size(), 2 * firstFrames) << "the 48 kHz frames are skipped";
    // The reference is one copy of the first fixture and the comparison ends with the shorter
    // side, so the opening part alone is checked sample by sample; the buffer count above covers
    // the rest.
    expectFadedCopy(joinSamples(out), decodeStream(first, 4096), 8820, 0, "first part");
}

TEST(DecoderStream, FlushMidStreamRestartsFadeInTimestampsAndStatistics)
{
    const std::vector<uint8_t> stream = loadFixture("tone-44k-joint.mp3");
    const auto frames = splitFrames(stream);
    ASSERT_GE(frames.size(), 12u);
    DecoderRig rig;
    for (std::size_t i = 0; i < 6; ++i) {
        // One buffer per frame, each with its own time, puts the flush exactly between two frames.
        rig.upstream.push(frames[i], static_cast<uint32_t>(i * 26), 26);
    }
    ASSERT_TRUE(rig.negotiate());
    const auto before = rig.pullAll();
    ASSERT_EQ(before.size(), 6u);
    EXPECT_TRUE(rig.input->control(KRT::CONTROL_FLUSH, nullptr));
    EXPECT_EQ(rig.component->statistics.framesDecoded, 0u);
    for (std::size_t i = 6; i < frames.size(); ++i) {
        // The times jump to 70000, which shows that the clock is taken anew from the input after
        // the flush instead of running on from about 156.
        rig.upstream.push(frames[i], static_cast<uint32_t>(70000 + (i - 6) * 26), 26);
    }
    const auto after = rig.pullAll();
    // The flush starts the engine afresh: a first frame or two whose main data
    // reaches back before it may be abandoned; each output keeps its own
    // frame's time all the same.
    ASSERT_GE(after.size() + 2, frames.size() - 6);
    const std::size_t lost = frames.size() - 6 - after.size();
    for (std::size_t i = 0; i < after.size(); ++i) {
        // lost shifts the expected time: if one frame was abandoned, output 0 is the second frame
        // and belongs at 70000 + 26.
        EXPECT_EQ(after[i]->timestamp, 70000u + static_cast<uint32_t>((i + lost) * 4608 * 1000 / 176400)) << i;
    }
    for (int16_t v : after[0]->samples16()) {
        ASSERT_EQ(v, 0) << "the fade-in starts again at gain 0";
    }
    // Once the new fade-in is over the rest equals the uninterrupted decode.
    const std::vector<int16_t> ref = decodeStream(stream, 4096);
    const std::vector<int16_t> ours = joinSamples(after);
    ASSERT_GT(ours.size(), 8820u);
    // Lines the uninterrupted decode up with our tail: six frames from before the flush, then the
    // lost ones, then the 8820 values of the ramp.
    const auto refFrom = ref.begin() + static_cast<std::ptrdiff_t>((6 + lost) * 2304 + 8820);
    const Comparison c = compareToReference(std::vector<int16_t>(ours.begin() + 8820, ours.end()),
                                            std::vector<int16_t>(refFrom, ref.end()));
    EXPECT_EQ(c.compared, ours.size() - 8820);
    EXPECT_EQ(c.maxDiff, 0);
}

TEST(DecoderStream, RobustnessStreamsDoNotBreakTheComponent)
{
    std::error_code ec;
    const auto dir = vectorsDir() / "robustness";
    // The error_code overload reports trouble as false instead of throwing, so absent vectors lead
    // to a skip.
    if (!std::filesystem::is_directory(dir, ec)) {
        GTEST_SKIP() << "no robustness streams under " << vectorsDir();
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".bit" && entry.path().extension() != ".mp3") {
            continue;
        }
        const auto bytes = loadFile(entry.path());
        ASSERT_TRUE(bytes) << name;
        DecoderRig rig;
        rig.upstream.pushChunks(*bytes, 1500, 0, 10);
        // Failing to negotiate is acceptable for these streams. What is required is that each
        // delivered buffer holds something and that shutDown gets through in either case.
        if (rig.negotiate()) {
            for (const TestBuffer* b : rig.pullAll()) {
                EXPECT_GT(b->size, 0u) << name;
            }
        }
        rig.shutDown();
    }
}

// ---------------------------------------------------------------------------
// Odd input: streams the engine cannot decode, buffers of any size, lost
// frames, format changes

// Negotiates as a host does: prepares until the upstream has been asked once
// after it ran out.
bool negotiateToTheEnd(DecoderRig& rig)
{
    for (int i = 0; i < 100000; ++i) {
        // Read before the prepare, so the loop allows one more attempt after the last buffer has
        // gone. That attempt is where a lone frame can be accepted.
        const bool dryBefore = rig.upstream.pending.empty();
        if (rig.input->notify(KRT::NOTIFY_PREPARE, 0)) {
            return true;
        }
        if (dryBefore) {
            return false;
        }
    }
    return false;
}

// Layer II, free format and MPEG-2.5 pass the header probe but the engine
// decodes none of them: they are refused at negotiation, every buffer given
// back as it is examined, nothing offered.
TEST(DetectFormat, StreamsTheEngineCannotDecodeAreRefused)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> streams;
    // The streams are gathered from what the machine has: the vector files that exist and, if lame
    // can run, one encoded on the spot. The test skips when none of the three is available.
    for (const char* name : {"l2-fl10.bit", "l3-he_free.bit"}) {
        if (auto bytes = loadFile(vectorsDir() / "robustness" / name)) {
            streams.emplace_back(name, *bytes);
        }
    }
    const std::filesystem::path dir = uniqueTempPath("zelk-mpeg25");
    std::filesystem::create_directories(dir);
    if (makeLameStream(dir, LameCase{"mpeg25", 8000, 1, "-b 16"}, 32000)) {
        streams.emplace_back("MPEG-2.5 from lame", readBytes(dir / "mpeg25.mp3"));
    }
    // The encoded stream is already in memory, so its directory can go before the checks, which
    // may return early.
    std::filesystem::remove_all(dir);
    if (streams.empty()) {
        GTEST_SKIP() << "neither the robustness streams under " << vectorsDir() << " nor lame";
    }
    for (const auto& [name, bytes] : streams) {
        SCOPED_TRACE(name);
        // More than 4096 bytes means at least five buffers of 1024, so the allowance of three
        // below still demands that some were released.
        ASSERT_GT(bytes.size(), 4096u);
        DecoderRig rig;
        rig.upstream.pushChunks(bytes, 1024, 0, 64);
        const std::size_t buffers = rig.upstream.pending.size();
        EXPECT_FALSE(negotiateToTheEnd(rig));
        EXPECT_EQ(rig.downstream.offers, 0);
        EXPECT_TRUE(rig.upstream.pending.empty()) << "the whole input was examined";
        std::size_t released = 0;
        for (const auto& b : rig.ledger.buffers) {
            released += b->releases;
        }
        // Only the tail stays held: bytes where a header may begin whose
        // frame would end beyond the input.
        EXPECT_GE(released + 3, buffers);
        EXPECT_LE(rig.component->queue.size(), 3u);
        EXPECT_EQ(rig.pull(), nullptr);
    }
}

// A stream of one frame negotiates once the upstream has no more, and that
// frame plays; so does a first header in the last bytes of the first buffer.
TEST(DetectFormat, LoneLastFrameAndFirstHeaderAtTheEndOfABuffer)
{
    const std::vector<std::vector<uint8_t>> frames = splitFrames(loadFixture("tone-44k-joint.mp3"));
    ASSERT_GE(frames.size(), 4u);
    {
        DecoderRig rig;
        // No second header can arrive here. The frame is accepted once the upstream is asked and
        // has nothing more, which the extra prepare in negotiateToTheEnd provides for.
        rig.upstream.pushChunks(frames[0], 100, 0, 6);
        EXPECT_TRUE(negotiateToTheEnd(rig));
        EXPECT_EQ(rig.downstream.offers, 1);
        const auto out = rig.pullAll();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->size, 4608u);
    }
    {
        // The same frame followed by bytes that are no header is no stream.
        DecoderRig rig;
        std::vector<uint8_t> bytes = frames[0];
        // Here bytes do follow at the place of the second header and contradict it, so running dry
        // does not help: a missing header is forgiven, a wrong one is not.
        bytes.insert(bytes.end(), 10, 0x00);
        rig.upstream.push(bytes);
        EXPECT_FALSE(negotiateToTheEnd(rig));
    }
    const std::vector<uint8_t> stream = concat({frames[0], frames[1], frames[2], frames[3]});
    // The first buffer has 100 bytes in all four cases, of which the last 4, 3, 2 or 1 begin the
    // header. The remainder comes one byte per buffer, so with 99 junk bytes the header spans four
    // buffers.
    for (const std::size_t junk : {96u, 97u, 98u, 99u}) {
        SCOPED_TRACE(junk);
        DecoderRig rig;
        std::vector<uint8_t> first(junk, 0x00);
        const std::size_t headerBytes = 100 - junk;
        first.insert(first.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(headerBytes));
        rig.upstream.push(first, 0, 6);
        rig.upstream.pushChunks(std::vector<uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(headerBytes),
                                                     stream.end()),
                                1, 6, 0);
        // One-byte buffers can call for a great many prepares, hence the high limit.
        ASSERT_TRUE(rig.negotiate(100000));
        EXPECT_EQ(rig.pullAll().size(), 4u) << "no frame lost";
    }
}

// Output of the whole fixture at one input buffer size, with the timestamps.
struct Played {
    std::vector<int16_t> samples;
    std::vector<uint32_t> timestamps;
};

// Plays the stream through a fresh rig with input times that depend on byte position alone, which
// lets runs with different chunk sizes be compared directly.
Played playInBuffersOf(const std::vector<uint8_t>& stream, std::size_t chunk)
{
    DecoderRig rig;
    // 128 kbit/s: 16 bytes per millisecond; whole milliseconds, contiguous.
    uint64_t at = 0;
    for (std::size_t from = 0; from < stream.size(); from += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - from);
        // Both edges are rounded from the running total, so durations add up without a gap: in
        // buffers of 100 the edges are 0, 6, 12, 18 and 25, and the fourth buffer lasts 7 ms.
        // Rounding each 6.25 ms on its own would lose time.
        const uint32_t begin = static_cast<uint32_t>(at / 16);
        at += n;
        rig.upstream.push(std::vector<uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                               stream.begin() + static_cast<std::ptrdiff_t>(from + n)),
                          1000 + begin, static_cast<uint32_t>(at / 16) - begin);
    }
    Played p;
    EXPECT_TRUE(rig.negotiate(1000000));
    for (const TestBuffer* b : rig.pullAll(10000000)) {
        const auto s = b->samples16();
        p.samples.insert(p.samples.end(), s.begin(), s.end());
        p.timestamps.push_back(b->timestamp);
    }
    return p;
}

// Every buffer size from one byte up gives the same output with the same
// timestamps: headers that straddle two, three or four buffers are found,
// and so is the first one however the buffers fall.
TEST(DecoderStream, AnyInputBufferSizeGivesTheSameOutput)
{
    const std::vector<uint8_t> stream = loadFixture("tone-44k-crc.mp3");
    const Played reference = playInBuffersOf(stream, 4096);
    const std::size_t frames = splitFrames(stream).size();
    ASSERT_EQ(reference.timestamps.size(), frames);
    // Sizes 1 to 3 are shorter than a header and 4 is exactly one. 417 and 418 are the two frame
    // lengths at this rate, which keep buffer edges close to frame boundaries for a long stretch.
    for (const std::size_t chunk : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 13u, 100u, 417u, 418u}) {
        const Played p = playInBuffersOf(stream, chunk);
        EXPECT_EQ(p.timestamps, reference.timestamps) << "buffers of " << chunk;
        EXPECT_TRUE(p.samples == reference.samples) << "buffers of " << chunk;
    }
}

// Layer II frames of the negotiated rate and channel count between Layer III
// frames give no output and never reach the engine, whose main data goes on
// from before them: the Layer III frames after them (main_data_begin 421, 423
// and on) decode as in the stream without them, at any buffer size.
TEST(DecoderStream, LayerIIFramesInBetweenLeaveTheMainDataAlone)
{
    const std::vector<uint8_t> clean = loadFixture("tone-44k-joint.mp3");
    const std::vector<std::vector<uint8_t>> frames = splitFrames(clean);
    ASSERT_GE(frames.size(), 12u);
    // Without a CRC, byte 4 holds the upper eight bits of the nine-bit main_data_begin, so 421
    // shows as 210. At 0 the frame would hardly lean on earlier data and the test would prove
    // little.
    ASSERT_GT(frames[6][4], 0u) << "main_data_begin of the frame after the Layer II ones";
    // Byte 3 is taken from the real frame so that the channel mode agrees with the negotiated one.
    const std::vector<uint8_t> layerII = blankFrame(0xFF, 0xFD, 0x90, frames[6][3]);
    std::vector<std::vector<uint8_t>> mixed(frames.begin(), frames.begin() + 6);
    mixed.insert(mixed.end(), 3, layerII);
    mixed.insert(mixed.end(), frames.begin() + 6, frames.end());
    const Played reference = playInBuffersOf(clean, 4096);
    for (const std::size_t chunk : {1u, 418u, 4096u}) {
        const Played p = playInBuffersOf(concat(mixed), chunk);
        // The inserted 3 * 522 bytes push the later input times back by about 97 ms, so timestamps
        // are compared by number and samples by value.
        EXPECT_EQ(p.timestamps.size(), reference.timestamps.size()) << "buffers of " << chunk;
        EXPECT_TRUE(p.samples == reference.samples) << "buffers of " << chunk;
    }
}

// One frame the engine abandons (its CRC word no longer matches) or one the
// allocator has no buffer for: every later buffer keeps its own time.
TEST(DecoderStream, LostFramesKeepTheTimeOfLaterFrames)
{
    const std::vector<uint8_t> clean = loadFixture("tone-44k-crc.mp3");
    const auto frames = splitFrames(clean);
    ASSERT_GE(frames.size(), 5u);
    std::vector<std::vector<uint8_t>> damaged = frames;
    damaged[2][8] ^= 0x10; // side information, under the CRC
    for (const bool allocatorFails : {false, true}) {
        SCOPED_TRACE(allocatorFails ? "no buffer from the allocator" : "CRC mismatch");
        DecoderRig rig;
        rig.upstream.push(concat(allocatorFails ? frames : damaged), 500, 130);
        ASSERT_TRUE(rig.negotiate());
        std::vector<TestBuffer*> out;
        // A pull may return null for the lost frame while more frames follow, so the number of
        // pulls is fixed instead of ending at the first null.
        for (int i = 0; i < 100; ++i) {
            // The allocator fails while exactly two frames have been decoded, which costs frame 2,
            // and it works again after that.
            rig.allocator.failing = allocatorFails && rig.component->statistics.framesDecoded == 2;
            if (TestBuffer* b = rig.pull()) {
                out.push_back(b);
            }
        }
        // Each output carries the time of its own frame: frame k at k x 26.12 ms.
        // The damaged frame is lost, and so may be the next, whose main data
        // reaches back into it; the last frame plays at its time.
        ASSERT_GE(out.size(), frames.size() - 2);
        std::size_t frame = 0;
        for (std::size_t i = 0; i < out.size(); ++i, ++frame) {
            // Searches forward for the frame whose time fits. The index does not go back, so an
            // output that is out of order or off its time runs to the end of the list and fails
            // below. With frame 2 lost, output 2 carries 500 + 78 and matches frame 3.
            while (frame < frames.size() &&
                   out[i]->timestamp != 500u + static_cast<uint32_t>(frame * 4608 * 1000 / 176400)) {
                ++frame;
            }
            ASSERT_LT(frame, frames.size()) << "output " << i << " at " << out[i]->timestamp;
            if (allocatorFails) {
                EXPECT_EQ(frame, i < 2 ? i : i + 1);
            }
        }
        // The loop's own increment leaves frame one past the last match, hence equality with the
        // size.
        EXPECT_EQ(frame, frames.size()) << "the last output is the last frame";
    }
}

// A flush, then input of another rate and channel count: it is detected,
// offered and plays; a flush into the same format offers nothing new.
TEST(DecoderStream, AnotherFormatAfterAFlushIsNegotiatedAfresh)
{
    const std::vector<uint8_t> stereo = loadFixture("tone-44k-joint.mp3");
    const std::vector<uint8_t> mono = loadFixture("tone-22k-mono.mp3");
    DecoderRig rig;
    rig.upstream.pushChunks(stereo, 1000, 0, 62);
    ASSERT_TRUE(rig.negotiate());
    for (int i = 0; i < 20 && rig.received.size() < 3; ++i) {
        rig.pull();
    }
    ASSERT_EQ(rig.received.size(), 3u);
    // Drops the stereo data not yet delivered, which would otherwise follow the flush and come
    // ahead of the mono stream.
    rig.upstream.releaseUnsent();
    EXPECT_TRUE(rig.input->control(KRT::CONTROL_FLUSH, nullptr));
    rig.upstream.pushChunks(mono, 500, 9000, 125);
    const auto out = rig.pullAll();
    ASSERT_EQ(out.size(), splitFrames(mono).size());
    EXPECT_EQ(rig.downstream.offers, 2);
    EXPECT_EQ(rig.downstream.offeredRate, 22050);
    EXPECT_EQ(rig.downstream.offeredChannels, 1);
    // 22050 * 1 * 2 bytes per second, and a ramp of a tenth of a second, 2205 values: both have to
    // be worked out again for the new format.
    EXPECT_EQ(rig.component->bytesPerSecond, 44100u);
    EXPECT_EQ(rig.component->fadeIn.length, 2205u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]->size, 1152u);
        EXPECT_EQ(out[i]->duration, 26u);
        // Measured from the first output, because that one is merely required to lie at 9000 or
        // later. A frame is 576 samples at 22050 Hz, about 26.12 ms.
        EXPECT_EQ(out[i]->timestamp, out[0]->timestamp + static_cast<uint32_t>(i * 576 * 1000 / 22050));
    }
    EXPECT_GE(out[0]->timestamp, 9000u);
    // After the fade-in it is the stream's own decode (during it the filter
    // memory still holds the end of the other stream).
    const std::vector<int16_t> ref = decodeStream(mono, 4096);
    const std::vector<int16_t> ours = joinSamples(out);
    ASSERT_GE(ours.size(), 2205u);
    const Comparison c = compareToReference(std::vector<int16_t>(ours.begin() + 2205, ours.end()),
                                            std::vector<int16_t>(ref.begin() + 2205, ref.end()));
    EXPECT_EQ(c.maxDiff, 0);
    EXPECT_EQ(c.compared, ours.size() - 2205);

    // This flush goes in through the output port, the earlier one through the input port.
    EXPECT_TRUE(rig.output->control(KRT::CONTROL_FLUSH, nullptr));
    rig.upstream.pushChunks(mono, 500, 20000, 125);
    EXPECT_EQ(rig.pullAll().size(), splitFrames(mono).size());
    EXPECT_EQ(rig.downstream.offers, 2) << "the same format again is not offered again";
}

// The host attaches another output format after negotiation: sizes, byte
// rate, durations and the clock follow.
TEST(DecoderStream, AnotherOutputFormatAfterNegotiation)
{
    const std::vector<uint8_t> stream = loadFixture("tone-44k-joint.mp3");
    DecoderRig rig(3);
    rig.upstream.push(stream, 0, 520);
    ASSERT_TRUE(rig.negotiate());
    TestBuffer* a = rig.pull();
    TestBuffer* b = rig.pull();
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(b->size, 9216u);
    EXPECT_EQ(b->duration, 26u);
    ASSERT_TRUE(rig.component->detachInput(rig.output));
    const KRT::FormatRecord pcm16{1};
    // The replacement port takes the 16-bit format and is then connected to the same downstream.
    // negotiate is not called again, so the new byte rate has to come from these steps alone.
    rig.output = rig.component->attachInput(2, &pcm16, 0);
    ASSERT_NE(rig.output, nullptr);
    KRT::PropertyValue down = objectValue(&rig.downstream);
    ASSERT_TRUE(rig.output->control(KRT::CONTROL_CONNECT, &down));
    EXPECT_EQ(rig.component->bytesPerSecond, 176400u);
    TestBuffer* c = rig.pull();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->size, 4608u);
    EXPECT_EQ(c->duration, 26u);
    // Two frames have played, so the third belongs at 52 ms. Those two were 9216 bytes each as
    // floats; dividing their bytes by the new rate would put it at 104.
    EXPECT_EQ(c->timestamp, static_cast<uint32_t>(2 * 4608 * 1000 / 176400));
}

}  // namespace
