// AudioTransform with a scripted component: properties and ports, negotiation,
// the processing loop (frames across buffers, skipped bytes, time gaps, other
// formats), flush, failing allocators and decoders, timestamps and the fade-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/audio_transform.h"
#include "scripted_host.h"

namespace {

using namespace zelk::test;
using KRT::PropertyValue;

// A transform whose format detection is scripted and whose decoder turns
// every frame into pcmBytes of one constant sample value.
class FakeTransform final : public KRT::AudioTransform<FakeTransform> {
public:
    // The base class does the queueing, framing and timing under test. This class supplies the
    // hooks it calls, and the tests set the public fields below to steer those hooks and to read
    // back what they saw.
    explicit FakeTransform(KRT::PluginHost* host) : AudioTransform(host) {}

    // The destructor runs by hand and the memory goes back separately, only when the flag asks for
    // it. Calling ::operator delete matches the plain new with which the rig and the tests create
    // the component.
    void destroySelf(unsigned flags) override
    {
        this->~FakeTransform();
        if ((flags & KRT::kDestroyFreeMemory) != 0) {
            ::operator delete(this);
        }
    }

    // Refuses until the queue holds buffersNeeded buffers. After that the result is whatever the
    // downstream peer says to the offer, so a refusal leaves formatReady false and a later prepare
    // comes back here. The out parameters are filled in even when the offer is then refused.
    bool detectFormat(int32_t* rate, int32_t* channels, int32_t* stereo, int32_t* duration, uint32_t) override
    {
        // Counted before the early return, so refused attempts show up in the tests too.
        ++detectCalls;
        if (queue.size() < buffersNeeded) {
            return false;
        }
        *rate = 44100;
        *channels = 2;
        *stereo = 1;
        *duration = 26;
        // These must be filled in before the offer, because the value carries a pointer to
        // audioProperties and the scripted downstream reads rate, channels and bits through it
        // during the call.
        audioProperties.sampleRate = 44100;
        audioProperties.channels = 2;
        audioProperties.bitsPerSample = 16;
        PropertyValue offer = objectValue(&audioProperties);
        formatReady = downstreamPeer->offer(KRT::OFFER_AUDIO_PROPERTIES, &offer);
        return formatReady;
    }

    bool flush() override
    {
        ++flushCalls;
        return flushResult;
    }

    // Logs the frame, fails if failures are still scheduled, and otherwise fills pcm with one
    // constant value. A constant input makes any scaling by the fade-in directly readable in the
    // output.
    bool decodeBuffer(int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t sampleBytes, KRT::ByteBuffer* scratch,
                      KRT::ByteBuffer* pcm) override
    {
        // The frame is logged before the failure check, so a frame whose decode fails still counts
        // in frames. FailedDecodeTriesTheNextFrameInTheSameRequest relies on this.
        frames.emplace_back(scratch->data, scratch->data + scratch->used);
        if (failures > 0) {
            --failures;
            return false;
        }
        // The number of sample values is the same for both formats: 4608 bytes of 16-bit PCM are
        // 2304 values, which take 9216 bytes as float.
        const uint32_t bytes = sampleBytes == 4 ? 2 * pcmBytes : pcmBytes;
        if (!pcm->grow(bytes)) {
            return false;
        }
        for (uint32_t i = 0; i + 2 <= bytes; i += sampleBytes == 4 ? 4 : 2) {
            if (sampleBytes == 4) {
                std::memcpy(pcm->data + i, &floatValue, 4);
            } else {
                std::memcpy(pcm->data + i, &sampleValue, 2);
            }
        }
        pcm->size = bytes;
        pcm->used = 0;
        return true;
    }

    // With direct, the decoder says how much PCM a frame makes, and so is
    // handed the host's output buffer instead of pcm.
    uint32_t pcmBytesOf(const KRT::ByteBuffer&, uint32_t sampleBytes)
    {
        // Must give the same size that decodeBuffer writes for this sampleBytes, so change the two
        // together. Zero means the size is not known beforehand.
        return direct ? (sampleBytes == 4 ? 2 * pcmBytes : pcmBytes) : 0;
    }

    // Runs the real header scan and replaces just the length it reports, so bad lengths can be
    // tested on well-formed frames. The test is >= 0 because zero is itself a length worth
    // forcing, which is why -1 stands for no override.
    const uint8_t* findFrame(const uint8_t* data, uint32_t length, int32_t* rate, int32_t* channels, int32_t* stereo,
                             int32_t* frameLength, int32_t* duration) override
    {
        const uint8_t* found = KRT::scanForHeader(data, length, rate, channels, stereo, frameLength, duration);
        if (found != nullptr && forcedLength >= 0) {
            *frameLength = forcedLength;
        }
        return found;
    }

    // With zero, detection succeeds on an empty queue. Most tests use this to negotiate first and
    // push their input afterwards, so that they start from a known empty queue.
    std::size_t buffersNeeded = 0;
    int32_t forcedLength = -1; // a frame length to report instead of the header's
    bool flushResult = true;
    // How many of the coming decodeBuffer calls fail; each failure counts it down by one.
    int failures = 0;
    bool direct = false;
    uint32_t pcmBytes = 4608; // one MPEG-1 stereo frame of 16-bit PCM
    int16_t sampleValue = 30000;
    float floatValue = 0.5f;
    int detectCalls = 0;
    int flushCalls = 0;
    // Every frame handed to decodeBuffer, in order and byte for byte, including those whose decode
    // was made to fail.
    std::vector<std::vector<uint8_t>> frames;

private:
    // Private, so that neither a local variable nor a plain delete compiles outside the class. The
    // component has to go through release and destroySelf.
    ~FakeTransform() = default;
};

using FakeRig = Rig<FakeTransform>;

// MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, joint stereo, padded: 418 bytes.
std::vector<uint8_t> frame44(uint8_t tag = 0)
{
    // The length follows from the Layer III formula: 144 * 128000 / 44100 is 417 when truncated,
    // and the padding byte makes it 418.
    std::vector<uint8_t> f = blankFrame(0xFF, 0xFB, 0x92, 0x64);
    // Byte 100 lies in the payload, well past the four header bytes, so the tag changes neither
    // the probe's answer nor the frame length.
    f[100] = tag; // tells frames apart
    return f;
}

// The same at 48 kHz: rejected once 44.1 kHz is locked.
std::vector<uint8_t> frame48() { return blankFrame(0xFF, 0xFB, 0x96, 0x64); }

std::vector<uint8_t> bytesOf(const std::vector<std::vector<uint8_t>>& parts) { return concat(parts); }

// Takes the half-open range from..to, so slices that share a cut neither overlap nor lose a byte.
// The caller keeps from <= to <= v.size(), as nothing is checked here.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, std::size_t from, std::size_t to)
{
    return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                v.begin() + static_cast<std::ptrdiff_t>(to));
}

// Reads a format property through the public getter and checks its tag on the way. The tests
// expect -1 from it while no port of that kind is attached.
int32_t formatProperty(FakeTransform* c, const char* name)
{
    PropertyValue v;
    EXPECT_TRUE(c->getProperty(name, &v));
    EXPECT_EQ(v.tag, KRT::TagInt32);
    return v.int32();
}

TEST(TransformPorts, OutputFormatValueSetsSampleFormatFadeInAndProperty)
{
    struct Case {
        int32_t value;
        const KRT::SampleFormat* sample;
        bool fadesIn;
    };
    const KRT::SampleFormat* pcm16 = &KRT::kSamplePcm16;
    const KRT::SampleFormat* float32 = &KRT::kSampleFloat32;
    // Values 0 and 1 give 16-bit PCM and 3 gives float, all with the fade-in. Anything else,
    // negative values included, falls back to 16-bit PCM without a fade-in.
    for (const Case c : {Case{0, pcm16, true}, Case{1, pcm16, true}, Case{3, float32, true}, Case{2, pcm16, false},
                         Case{4, pcm16, false}, Case{-5, pcm16, false}}) {
        RecordingHost host;
        auto* t = new FakeTransform(&host);
        EXPECT_EQ(formatProperty(t, "OutputFormat"), -1);
        const KRT::FormatRecord format{c.value};
        KRT::PortInterface* port = t->attachInput(2, &format, 0);
        ASSERT_NE(port, nullptr);
        // Compares addresses, not contents: outputSample has to return a reference to the shared
        // constant itself.
        EXPECT_EQ(&t->outputSample(), c.sample) << "format " << c.value;
        EXPECT_EQ(t->fadesIn(), c.fadesIn) << "format " << c.value;
        EXPECT_EQ(formatProperty(t, "OutputFormat"), c.value);
        EXPECT_EQ(t->attachInput(2, &format, 0), nullptr) << "a second Output port";
        // Detaching puts the property back to -1, but the sample format and the fade-in choice
        // survive it, as the checks below show.
        EXPECT_TRUE(t->detachInput(port));
        EXPECT_EQ(formatProperty(t, "OutputFormat"), -1);
        EXPECT_EQ(&t->outputSample(), c.sample) << "kept after detach";
        EXPECT_EQ(t->fadesIn(), c.fadesIn) << "kept after detach";
        // Drops the reference the component was born with and so destroys it. Neither create nor
        // destroy is called here, so this path has to work without them.
        t->release();
    }
}

TEST(TransformPorts, AttachAndDetachRules)
{
    RecordingHost host;
    auto* t = new FakeTransform(&host);
    const KRT::FormatRecord format{9};
    EXPECT_EQ(t->attachOutput(1, &format, 0), nullptr) << "kind other than 2";
    EXPECT_EQ(t->attachOutput(2, nullptr, 0), nullptr) << "no format record";
    // The names are seen from opposite sides: attachOutput takes the neighbour's output and
    // returns this component's Input port, which detachOutput removes again. attachInput and
    // detachInput do the same for the Output port.
    KRT::PortInterface* in = t->attachOutput(2, &format, 0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(formatProperty(t, "InputFormat"), 9);
    EXPECT_FALSE(t->fadesIn()) << "the input format is only stored";
    EXPECT_EQ(t->outputFormatValue, KRT_FORMAT_NONE) << "the input format is only stored";
    EXPECT_FALSE(t->detachInput(in)) << "the Input port is not the Output port";
    EXPECT_FALSE(t->detachOutput(nullptr));
    EXPECT_TRUE(t->detachOutput(in));
    EXPECT_EQ(formatProperty(t, "InputFormat"), -1);
    EXPECT_FALSE(t->detachOutput(in));

    // The odd tag is a marker: had the failed lookup written to the value, 99 would be gone.
    PropertyValue untouched;
    untouched.tag = 99;
    EXPECT_FALSE(t->getProperty("Missing", &untouched));
    EXPECT_EQ(untouched.tag, 99);
    // Ports still attached are deleted with the component (checked by ASan).
    t->attachOutput(2, &format, 0);
    t->attachInput(2, &format, 0);
    t->release();
}

TEST(TransformPorts, ConnectAndAllocatorCheckTagAndPayload)
{
    FakeRig rig;
    ScriptedUpstream other(rig.ledger);
    // Two ways to be wrong, tested apart: a good pointer under the wrong tag, and the right tag
    // with a null pointer. A check of just one of the two would let the other through.
    PropertyValue wide = objectValue(&other, KRT::TagWideString);
    PropertyValue empty = objectValue(nullptr);
    EXPECT_FALSE(rig.input->control(KRT::CONTROL_CONNECT, &wide));
    EXPECT_FALSE(rig.input->control(KRT::CONTROL_CONNECT, &empty));
    EXPECT_FALSE(rig.input->control(KRT::CONTROL_CONNECT, nullptr));
    EXPECT_FALSE(rig.input->control(KRT::CONTROL_SET_ALLOCATOR, &empty));
    EXPECT_EQ(rig.component->upstreamPeer, &rig.upstream) << "a refused connect keeps the peer";
    EXPECT_EQ(rig.component->allocator, &rig.allocator);
    EXPECT_TRUE(rig.input->control(0x12345678, nullptr)) << "unknown codes are accepted";

    // The Output port checks as the Input port does: a peer given under
    // another tag would later be called through as a port.
    ScriptedDownstream other2;
    PropertyValue wide2 = objectValue(&other2, KRT::TagWideString);
    EXPECT_FALSE(rig.output->control(KRT::CONTROL_CONNECT, &wide2));
    EXPECT_FALSE(rig.output->control(KRT::CONTROL_CONNECT, &empty));
    EXPECT_FALSE(rig.output->control(KRT::CONTROL_CONNECT, nullptr));
    EXPECT_EQ(rig.component->downstreamPeer, &rig.downstream);
    PropertyValue good2 = objectValue(&other2);
    EXPECT_TRUE(rig.output->control(KRT::CONTROL_CONNECT, &good2));
    EXPECT_EQ(rig.component->downstreamPeer, &other2);

    PropertyValue v;
    // Neither port accepts an offer and the Input port serves no requests, since data is pulled
    // from the Output port. An unknown notification is accepted but must not start detection,
    // hence the zero count.
    EXPECT_FALSE(rig.input->request(KRT::REQUEST_BUFFER, &v));
    EXPECT_FALSE(rig.input->offer(KRT::OFFER_AUDIO_PROPERTIES, &v));
    EXPECT_FALSE(rig.output->offer(KRT::OFFER_AUDIO_PROPERTIES, &v));
    EXPECT_TRUE(rig.input->notify(0x1234, 0));
    EXPECT_EQ(rig.component->detectCalls, 0);
}

TEST(TransformNegotiation, RefusalsPullOneBufferEachAndTheHintIsAskedOnce)
{
    FakeRig rig;
    rig.component->buffersNeeded = 1;
    // The 418 bytes make five buffers, more than the three prepares before success can use up, so
    // a refusal here is never caused by an empty upstream.
    rig.upstream.pushChunks(frame44(), 100, 0, 10);
    // Detection wants one buffer and the queue is empty, so this prepare fails but leaves one
    // buffer behind for the next. Coming through the Input port, it also fetches the hint, which
    // the scripted downstream answers with 7.
    EXPECT_FALSE(rig.input->notify(KRT::NOTIFY_PREPARE, 0));
    EXPECT_EQ(rig.component->queue.size(), 1u);
    EXPECT_EQ(rig.downstream.hintRequests, 1);
    EXPECT_EQ(rig.component->peerHint, 7u);

    rig.downstream.accept = false;
    EXPECT_FALSE(rig.output->notify(KRT::NOTIFY_PREPARE, 0)) << "offer refused";
    EXPECT_EQ(rig.downstream.offers, 1);
    EXPECT_EQ(rig.component->queue.size(), 2u) << "a refused offer pulls one more buffer too";

    rig.downstream.accept = true;
    EXPECT_TRUE(rig.output->notify(KRT::NOTIFY_PREPARE, 0));
    EXPECT_EQ(rig.downstream.hintRequests, 1) << "the Output port and a known hint ask no more";
    // 44100 samples * 2 channels * 2 bytes. The fade-in length counts sample values over all
    // channels: 88200 a second, so 8820 values last 100 ms.
    EXPECT_EQ(rig.component->bytesPerSecond, 176400u);
    EXPECT_EQ(rig.component->fadeIn.length, 8820u);
    EXPECT_EQ(rig.component->fadeIn.remaining, 8820u);

    const int calls = rig.component->detectCalls;
    EXPECT_TRUE(rig.input->notify(KRT::NOTIFY_PREPARE, 0));
    EXPECT_EQ(rig.component->detectCalls, calls) << "no detection once the format is ready";
}

TEST(TransformNegotiation, FloatOutputDoublesTheByteRate)
{
    FakeRig rig(3);
    ASSERT_TRUE(rig.negotiate());
    // 44100 * 2 * 4 bytes. The doubled buffer size and the doubled rate cancel out, so a frame
    // still lasts 9216 * 1000 / 352800 = 26 ms, truncated.
    EXPECT_EQ(rig.component->bytesPerSecond, 352800u);
    rig.upstream.push(bytesOf({frame44(), frame44()}), 0, 52);
    const auto out = rig.pullAll();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->size, 9216u);
    EXPECT_EQ(out[0]->duration, 26u);
    EXPECT_EQ(out[1]->timestamp, 26u);
}

TEST(TransformLoop, FramesOf418BytesInBuffersOf100)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    std::vector<std::vector<uint8_t>> frames;
    for (uint8_t i = 1; i <= 4; ++i) {
        frames.push_back(frame44(i));
    }
    rig.upstream.pushChunks(bytesOf(frames), 100, 0, 2);
    // A request that has to fetch input queues one buffer and answers false instead of going on.
    // Five requests bring in 500 bytes, enough for the first 418-byte frame, which the next
    // request then decodes.
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(rig.pull(), nullptr) << "request " << i;
        EXPECT_EQ(rig.component->queue.size(), static_cast<std::size_t>(i));
    }
    ASSERT_NE(rig.pull(), nullptr) << "the sixth request decodes the first frame";
    const auto out = rig.pullAll();
    ASSERT_EQ(rig.component->frames.size(), 4u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(rig.component->frames[i], frames[i]) << "frame " << i;
    }
    // Three and not four, because the pull asserted above already took the first frame's buffer.
    EXPECT_EQ(out.size(), 3u);
}

// A header split at every position near the end of a buffer is found through
// the join with the next buffer, with no discontinuity in the timestamps.
TEST(TransformLoop, HeaderNearTheEndOfABufferIsJoinedWithTheNext)
{
    // Tails of 1 to 3 cut the second header itself, 4 ends the buffer right behind it, 5 leaves
    // one payload byte, and 200 is an ordinary cut inside the payload.
    for (const std::size_t tail : {1u, 2u, 3u, 4u, 5u, 200u}) {
        FakeRig rig;
        ASSERT_TRUE(rig.negotiate());
        const std::vector<std::vector<uint8_t>> frames = {frame44(1), frame44(2), frame44(3)};
        const std::vector<uint8_t> stream = bytesOf(frames);
        const std::size_t cut = 418 + tail;
        // The second buffer starts exactly where the first ends, 1000 + 26, so a loss of frame two
        // could only come from the join. The third stamp is 1000 + 2 * 4608 * 1000 / 176400, which
        // truncates to 1052.
        rig.upstream.push(slice(stream, 0, cut), 1000, 26);
        rig.upstream.push(slice(stream, cut, stream.size()), 1026, 52);
        const auto out = rig.pullAll();
        ASSERT_EQ(out.size(), 3u) << "tail " << tail;
        EXPECT_EQ(rig.component->frames, frames) << "tail " << tail;
        EXPECT_EQ(out[0]->timestamp, 1000u);
        EXPECT_EQ(out[1]->timestamp, 1026u) << "tail " << tail;
        EXPECT_EQ(out[2]->timestamp, 1052u) << "tail " << tail;
    }
}

// A header cut over three or more buffers, down to one byte each, is found
// with no discontinuity: split 2 | 1 | rest, and byte by byte.
TEST(TransformLoop, HeaderStraddlingSeveralBuffers)
{
    const std::vector<std::vector<uint8_t>> frames = {frame44(1), frame44(2), frame44(3)};
    const std::vector<uint8_t> stream = bytesOf(frames);
    // Each list holds absolute offsets into the stream at which it is cut. The last list also
    // splits the third header, at 837 and 838, so the join has to work more than once in a stream.
    const std::vector<std::vector<std::size_t>> splits = {
        {418 + 2, 418 + 3},                             // 2 | 1 | rest of the second header
        {418 + 1, 418 + 2, 418 + 3, 418 + 4},           // one byte per buffer
        {417, 418, 419, 420, 421, 422},                 // the first frame's last byte too
        {418 - 1, 418 + 1, 418 + 3, 2 * 418 + 1, 2 * 418 + 2},
    };
    for (const auto& cuts : splits) {
        SCOPED_TRACE(::testing::PrintToString(cuts));
        FakeRig rig;
        ASSERT_TRUE(rig.negotiate());
        std::size_t from = 0;
        uint32_t t = 1000;
        std::vector<std::size_t> ends = cuts;
        ends.push_back(stream.size());
        for (const std::size_t to : ends) {
            // 16 bytes per millisecond, rounded down: contiguous whole milliseconds.
            const uint32_t next = 1000 + static_cast<uint32_t>(to / 16);
            // Each duration is the distance to the next start, so rounding never opens a gap. Cut
            // at 420 and 421, both ends fall on 1026: the first buffer lasts 26 ms, the one-byte
            // buffer 0 ms, and the last one runs to 1078.
            rig.upstream.push(slice(stream, from, to), t, next - t);
            from = to;
            t = next;
        }
        const auto out = rig.pullAll();
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(rig.component->frames, frames);
        EXPECT_EQ(out[1]->timestamp, 1026u);
        EXPECT_EQ(out[2]->timestamp, 1052u);
    }
}

TEST(TransformLoop, ABufferWithoutHeaderRestartsTimestampsAtTheNext)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    std::vector<uint8_t> first = frame44(1);
    // Fifty zero bytes contain no frame header, so the rest of this buffer is thrown away after
    // the first frame.
    first.insert(first.end(), 50, 0x00);
    rig.upstream.push(first, 0, 30);
    rig.upstream.push(bytesOf({frame44(2), frame44(3)}), 500, 52);
    const auto out = rig.pullAll();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->timestamp, 0u);
    // Had the clock simply run on from the first frame, this would be 26. The new start is taken
    // from the second buffer, and the third frame follows 26 ms later.
    EXPECT_EQ(out[1]->timestamp, 500u);
    EXPECT_EQ(out[2]->timestamp, 526u);
}

TEST(TransformLoop, TimestampGapInsideAFrameDropsIt)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    const std::vector<uint8_t> stream = bytesOf({frame44(1), frame44(2), frame44(3)});
    rig.upstream.push(slice(stream, 0, 418 + 200), 0, 26);
    // The first buffer ends at 26 and this one starts at 31. The jump falls inside frame two,
    // whose 200 bytes before it and 218 bytes after it must not be glued together.
    rig.upstream.push(slice(stream, 418 + 200, stream.size()), 26 + 5, 40);
    const auto out = rig.pullAll();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(rig.component->frames, (std::vector<std::vector<uint8_t>>{frame44(1), frame44(3)}));
    // Restarts from the second buffer's clock, at the third frame's place in
    // it: 218 of its 636 bytes, of 40 ms.
    EXPECT_EQ(out[1]->timestamp, 31u + 218 * 40 / 636);
}

TEST(TransformLoop, SlackOfOneMillisecondIsContinuousAndClockMayStartAtZeroOrWrap)
{
    struct Case {
        uint32_t start;
        int32_t slack;
    };
    // The slack moves the second buffer one millisecond late or early. Start 0 must count as a
    // real time, and 0xFFFFFFF0 plus 26 wraps to 10, so the continuity check has to work modulo
    // 2^32.
    for (const Case c : {Case{0, 1}, Case{0, -1}, Case{0xFFFFFFF0u, 1}, Case{100, 0}}) {
        FakeRig rig;
        ASSERT_TRUE(rig.negotiate());
        const std::vector<uint8_t> stream = bytesOf({frame44(1), frame44(2)});
        rig.upstream.push(slice(stream, 0, 600), c.start, 26);
        rig.upstream.push(slice(stream, 600, stream.size()), c.start + 26 + static_cast<uint32_t>(c.slack), 26);
        const auto out = rig.pullAll();
        ASSERT_EQ(out.size(), 2u) << "start " << c.start << " slack " << c.slack;
        // The output clock runs on from the first buffer and ignores the slack: for the wrapping
        // case it reads 10 although the second buffer is stamped 11.
        EXPECT_EQ(out[1]->timestamp, c.start + 26);
    }
}

TEST(TransformLoop, FrameOfAnotherSampleRateIsSkipped)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    rig.upstream.push(bytesOf({frame44(1), frame48(), frame48(), frame44(2), frame44(3)}), 0, 104);
    const auto out = rig.pullAll();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(rig.component->frames, (std::vector<std::vector<uint8_t>>{frame44(1), frame44(2), frame44(3)}));
    // A rejected header must not change the format that was locked by the first accepted frame or
    // by negotiation.
    EXPECT_EQ(rig.component->lockedFormat.sampleRate, 44100);
    // The two 48 kHz frames take their 2 x 24 ms (1,058 samples each at 44.1 kHz).
    EXPECT_EQ(out[1]->timestamp, (4608u + 2 * 4232) * 1000 / 176400);
    // The skipped frames move the clock although they yield no PCM: the second output falls at 74
    // ms and this one at 100 ms, instead of 26 and 52.
    EXPECT_EQ(out[2]->timestamp, (2 * 4608u + 2 * 4232) * 1000 / 176400);
}

TEST(TransformLoop, FrameLengthShorterThanAHeaderIsSkipped)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    // A length of zero would never move the read position. The loop has to reject the frame and
    // step on by itself, or it would find the same header for ever.
    rig.component->forcedLength = 0;
    rig.upstream.push(bytesOf({frame44(1), frame44(2)}), 0, 52);
    // The limit caps the number of requests, and none of them may yield a buffer or reach the
    // decoder.
    EXPECT_TRUE(rig.pullAll(50).empty());
    EXPECT_TRUE(rig.component->frames.empty());
    ASSERT_EQ(rig.component->queue.size(), 1u);
    const KRT::QueueEntry& e = rig.component->queue.front();
    EXPECT_EQ(e.consumed, 418u + 1) << "one byte past each rejected header; the rest waits for more input";
}

TEST(TransformLoop, EmptyBuffersArePassedOver)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    const std::vector<uint8_t> stream = bytesOf({frame44(1), frame44(2), frame44(3)});
    // Each empty buffer carries the time at which the next one starts, so the time line stays
    // unbroken and the buffers differ from plain input just by their lack of bytes. The rig's
    // ledger check at the end also covers their release.
    rig.upstream.push({}, 0, 0);
    rig.upstream.push(slice(stream, 0, 300), 0, 20);
    rig.upstream.push({}, 20, 0);
    rig.upstream.push(slice(stream, 300, 900), 20, 40);
    rig.upstream.push({}, 60, 0);
    rig.upstream.push(slice(stream, 900, stream.size()), 60, 20);
    const auto out = rig.pullAll();
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(rig.component->frames.size(), 3u);
}

TEST(TransformLoop, FailedDecodeTriesTheNextFrameInTheSameRequest)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    rig.component->failures = 1;
    rig.upstream.push(bytesOf({frame44(1), frame44(2), frame44(3)}), 0, 78);
    ASSERT_EQ(rig.pull(), nullptr) << "the first request only queues";
    ASSERT_NE(rig.pull(), nullptr);
    // Both the failed frame and the good one were decoded within the single successful request, so
    // a failed decode does not end a request.
    EXPECT_EQ(rig.component->frames.size(), 2u);
}

TEST(TransformLoop, AllocatorWithoutBufferLosesThatFrameOnly)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    rig.upstream.push(bytesOf({frame44(1), frame44(2), frame44(3)}), 0, 78);
    ASSERT_EQ(rig.pull(), nullptr) << "the first request only queues";
    rig.allocator.failing = true;
    // The frame is decoded but finds no output buffer, so the request ends empty after one try and
    // does not go through the remaining frames while the allocator is out of memory.
    EXPECT_EQ(rig.pull(), nullptr);
    EXPECT_EQ(rig.allocator.calls, 1);
    EXPECT_EQ(rig.component->frames.size(), 1u);
    rig.allocator.failing = false;
    const auto out = rig.pullAll();
    ASSERT_EQ(out.size(), 2u);
    // The lost frame's time passed all the same.
    EXPECT_EQ(out[0]->timestamp, 26u);
    // The clock counts the lost frame as if it had been delivered, which keeps the later frames at
    // their true place: 26 and 52, not 0 and 26.
    EXPECT_EQ(out[1]->timestamp, 52u);
}

// Decoding straight into the host's buffers changes nothing a host sees:
// the same buffers, bytes and times, and the allocator asked as often (once
// for every frame that gives PCM; a frame that gives none keeps its buffer
// for the next), also around a failed decode and a refused allocation.
TEST(TransformOutput, DecodingIntoHostBuffersLooksLikeDecodingIntoPcm)
{
    struct Outcome {
        std::vector<std::vector<uint8_t>> bytes;
        std::vector<uint32_t> times;
        int allocations = 0;
        uint32_t pcmCapacity = 0;
    };
    struct Case {
        const char* name;
        int32_t outputFormat;
        int failures;
        int refusedAllocation; // the output count at which the allocator refuses once, or -1
    };
    for (const Case c : {Case{"16-bit", 1, 0, -1}, Case{"float", 3, 0, -1}, Case{"failed decode", 1, 2, -1},
                         Case{"refused allocation", 1, 0, 2}, Case{"both, float", 3, 1, 3}}) {
        SCOPED_TRACE(c.name);
        Outcome outcome[2];
        // The round through pcm runs first and fills outcome[0], the reference. The direct round
        // fills outcome[1], and the two are compared after the loop.
        for (const bool direct : {false, true}) {
            FakeRig rig(c.outputFormat);
            ASSERT_TRUE(rig.negotiate());
            rig.component->direct = direct;
            rig.component->failures = c.failures;
            std::vector<std::vector<uint8_t>> frames;
            for (uint8_t i = 1; i <= 12; ++i) {
                frames.push_back(frame44(i));
            }
            rig.upstream.push(bytesOf(frames), 0, 12 * 26);
            Outcome& o = outcome[direct];
            // A fixed number of pulls, not a stop at the first null, since queueing and the
            // refused allocation both answer null in the middle of the stream.
            for (int i = 0; i < 100; ++i) {
                // Outputs and allocator calls stay equal until the refusal, so with 2 the third
                // allocation fails. That call raises calls to 3 while the output count stays at 2,
                // so the condition turns false and the refusal happens once. With -1 it never
                // holds.
                rig.allocator.failing = static_cast<int>(o.bytes.size()) == c.refusedAllocation &&
                                        rig.allocator.calls == c.refusedAllocation;
                if (TestBuffer* b = rig.pull()) {
                    // Copied, because the rig and its ledger, which own the buffer, are gone at
                    // the end of this round.
                    o.bytes.push_back(b->bytes);
                    // Cut to the size the component reported, so that unused room at the end of a
                    // buffer is not compared.
                    o.bytes.back().resize(b->size);
                    o.times.push_back(b->timestamp);
                }
            }
            o.allocations = rig.allocator.calls;
            o.pcmCapacity = rig.component->pcm.capacity;
        }
        EXPECT_EQ(outcome[1].bytes, outcome[0].bytes);
        EXPECT_EQ(outcome[1].times, outcome[0].times);
        EXPECT_EQ(outcome[1].allocations, outcome[0].allocations);
        // Each frame either reaches the host, fails to decode or loses its allocation. In the last
        // case 10 outputs and 1 refusal make 11, which is 12 less the one failed decode.
        EXPECT_EQ(outcome[0].bytes.size() + (c.refusedAllocation >= 0 ? 1 : 0), 12u - c.failures);
        // Only a refused allocation sends a frame through pcm.
        EXPECT_EQ(outcome[1].pcmCapacity != 0, c.refusedAllocation >= 0);
    }
}

TEST(TransformOutput, DurationAndTimestampFollowTheBytesDelivered)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    std::vector<std::vector<uint8_t>> frames(40, frame44());
    rig.upstream.push(bytesOf(frames), 5000, 40 * 26);
    const auto out = rig.pullAll();
    ASSERT_EQ(out.size(), 40u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]->size, 4608u);
        EXPECT_EQ(out[i]->duration, 26u) << "26.12 truncated";
        // The clock follows the byte count, so it does not drift by 0.12 ms a frame.
        EXPECT_EQ(out[i]->timestamp, 5000u + static_cast<uint32_t>(i * 4608 * 1000 / 176400)) << i;
    }
}

// The 44.1 kHz stereo example: T = 8820, buffers of 2304 sample values.
// Two downstream threads pulling from one Output port: the lock serialises
// them, so every frame comes out exactly once with its own timestamp.
TEST(TransformOutput, ConcurrentRequestsShareTheStream)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    constexpr int kFrames = 60;
    std::vector<std::vector<uint8_t>> frames(kFrames, frame44());
    // All buffers carry time 0 and duration 0, which counts as continuous, so no frame is dropped
    // for a gap. The stream is cut into 101 buffers, so many requests only queue and the two
    // threads keep meeting in the lock.
    rig.upstream.pushChunks(bytesOf(frames), 250, 0, 0);
    std::atomic<int> delivered{0};
    // One list per thread, so that the test needs no lock of its own. Rig::pull is avoided for the
    // same reason, since it appends to the shared received list.
    std::vector<TestBuffer*> got[2];
    auto puller = [&](int which) {
        // The bound on attempts turns a lost frame into a failed count below instead of an endless
        // loop.
        for (int attempt = 0; attempt < 5000 && delivered.load() < kFrames; ++attempt) {
            PropertyValue v;
            if (rig.output->request(KRT::REQUEST_BUFFER, &v)) {
                got[which].push_back(static_cast<TestBuffer*>(v.pointer()));
                ++delivered;
            }
        }
    };
    std::thread a(puller, 0);
    std::thread b(puller, 1);
    a.join();
    b.join();
    std::set<uint32_t> stamps;
    for (const auto& list : got) {
        for (TestBuffer* buffer : list) {
            stamps.insert(buffer->timestamp);
            // Handed over after both threads have joined, so that the rig's shutdown releases
            // these buffers and the ledger balances.
            rig.received.push_back(buffer);
        }
    }
    EXPECT_EQ(delivered.load(), kFrames);
    // Consecutive frames lie at least 26 ms apart, so 60 different stamps mean that no frame's
    // time was given out twice.
    EXPECT_EQ(stamps.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(rig.component->frames.size(), static_cast<std::size_t>(kFrames));
}

TEST(TransformRamp, GainsOfTheFirstFiveBuffers16Bit)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    std::vector<std::vector<uint8_t>> frames(5, frame44());
    rig.upstream.push(bytesOf(frames), 0, 130);
    const auto out = rig.pullAll();
    ASSERT_EQ(out.size(), 5u);
    const double T = 8820;
    // The gain is ((T - R) / T)^4, with R the sample values still to fade. At the second buffer R
    // is 6516, the gain about 0.00466, and 30000 becomes 139 after truncation.
    auto expected = [&](uint32_t remainingAtGain) {
        const double g = std::pow((T - remainingAtGain) / T, 4.0);
        return static_cast<int16_t>(30000 * g);
    };
    // An ASSERT inside a lambda leaves just the lambda, so a mismatch ends this run of values
    // while the later runs are still checked.
    auto expectRun = [&](const std::vector<int16_t>& s, std::size_t from, std::size_t to, int16_t value) {
        for (std::size_t i = from; i < to; ++i) {
            ASSERT_EQ(s[i], value) << "value " << i;
        }
    };
    // R equals T at the very start, so the gain is exactly zero, and it is held for the whole
    // first buffer.
    expectRun(out[0]->samples16(), 0, 2304, 0);
    expectRun(out[1]->samples16(), 0, 2304, expected(8820 - 2304));
    expectRun(out[2]->samples16(), 0, 2304, expected(8820 - 4608));
    // R = 1908 at the fourth buffer's start; the gain is evaluated again
    // where T / R reaches 100, 200, 300, ...: R = 88, 44, 29, 22, 17, 14.
    const std::vector<int16_t> fourth = out[3]->samples16();
    // Three buffers of 2304 values leave 8820 - 6912 = 1908. The gain then holds until R falls to
    // 88, the first value with 8820 / R at 100 or more, since 8820 / 89 is just 99.1.
    expectRun(fourth, 0, 1908 - 88, expected(1908));
    expectRun(fourth, 1908 - 88, 1908 - 44, expected(88));
    expectRun(fourth, 1908 - 44, 1908 - 29, expected(44));
    expectRun(fourth, 1908 - 29, 1908 - 22, expected(29));
    expectRun(fourth, 1908 - 22, 1908 - 17, expected(22));
    expectRun(fourth, 1908 - 17, 1908 - 14, expected(17));
    // The fade ends inside this buffer, and from value 1908 on the samples must come through
    // unscaled.
    expectRun(fourth, 1908, 2304, 30000);
    expectRun(out[4]->samples16(), 0, 2304, 30000);
    EXPECT_EQ(rig.component->fadeIn.remaining, 0u);
}

TEST(TransformRamp, FloatSamplesAreScaledInSinglePrecision)
{
    FakeRig rig(3);
    ASSERT_TRUE(rig.negotiate());
    std::vector<std::vector<uint8_t>> frames(2, frame44());
    rig.upstream.push(bytesOf(frames), 0, 52);
    const auto out = rig.pullAll();
    ASSERT_EQ(out.size(), 2u);
    // 2304 values have gone by when the second buffer starts, as in the 16-bit case: the gain
    // depends on sample values, not on bytes. It is narrowed to float before the multiplication.
    const float gain = static_cast<float>(std::pow(2304.0 / 8820.0, 4.0));
    for (float v : out[0]->samplesFloat()) {
        ASSERT_EQ(v, 0.0f);
    }
    for (float v : out[1]->samplesFloat()) {
        ASSERT_FLOAT_EQ(v, 0.5f * gain);
    }
}

TEST(TransformRamp, OtherSampleFormatsAreNotRamped)
{
    // Value 2 selects 16-bit PCM without a fade-in, so the first buffer is already at full level
    // and the ramp's counter is never touched.
    FakeRig rig(2);
    ASSERT_TRUE(rig.negotiate());
    rig.upstream.push(frame44(), 0, 26);
    const auto out = rig.pullAll();
    ASSERT_EQ(out.size(), 1u);
    for (int16_t v : out[0]->samples16()) {
        ASSERT_EQ(v, 30000);
    }
    EXPECT_EQ(rig.component->fadeIn.remaining, rig.component->fadeIn.length);
}

TEST(TransformFlush, MidStreamRestartsFadeInAndTimestamps)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    // Two of the four frames are delivered before the flush and two stay queued, so the flush has
    // real input to discard.
    rig.upstream.push(bytesOf({frame44(), frame44(), frame44(), frame44()}), 0, 104);
    ASSERT_EQ(rig.pull(), nullptr) << "the first request only queues";
    ASSERT_NE(rig.pull(), nullptr);
    TestBuffer* second = rig.pull();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->timestamp, 26u);
    ASSERT_FALSE(rig.component->queue.empty());

    EXPECT_TRUE(rig.input->control(KRT::CONTROL_FLUSH, nullptr));
    EXPECT_EQ(rig.component->flushCalls, 1);
    EXPECT_TRUE(rig.component->queue.empty()) << "queued input released";
    EXPECT_EQ(rig.component->fadeIn.remaining, 8820u);
    // A flush drops data, not the negotiated format, so the stream can go on without another
    // prepare.
    EXPECT_TRUE(rig.component->formatReady);

    rig.upstream.push(bytesOf({frame44(), frame44()}), 90000, 52);
    const auto out = rig.pullAll();
    ASSERT_EQ(out.size(), 2u);
    // Comes from the new buffer. A clock left over from before the flush would go on at 52.
    EXPECT_EQ(out[0]->timestamp, 90000u);
    EXPECT_EQ(out[1]->timestamp, 90026u);
    for (int16_t v : out[0]->samples16()) {
        ASSERT_EQ(v, 0) << "the fade-in starts again from silence";
    }
}

TEST(TransformFlush, ReturnsTheHookResultEvenWithNothingQueued)
{
    FakeRig rig;
    rig.component->flushResult = false;
    // No negotiation has taken place and nothing is queued, yet the hook must run and its answer
    // must reach the caller. Both ports are used, since either may carry the flush.
    EXPECT_FALSE(rig.output->control(KRT::CONTROL_FLUSH, nullptr));
    EXPECT_EQ(rig.component->flushCalls, 1);
    rig.component->flushResult = true;
    EXPECT_TRUE(rig.input->control(KRT::CONTROL_FLUSH, nullptr));
}

// Hosts add and release references from several threads.
TEST(TransformLifecycle, ReferenceCountsFromSeveralThreads)
{
    RecordingHost host;
    auto* t = new FakeTransform(&host);
    std::vector<std::thread> threads;
    // Each thread adds a reference before it drops one, and the creating reference is still held,
    // so the count cannot reach zero here. A lost update among the 800,000 pairs would leave it
    // off 1.
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200000; ++i) {
                t->addRef();
                t->release();
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(t->refCount(), 1);
    EXPECT_TRUE(host.events.empty());
    // This destroys the component, so t must not be used afterwards. The host is told twice, once
    // before and once after the destruction.
    EXPECT_EQ(t->release(), 0);
    ASSERT_EQ(host.events.size(), 2u);
}

// The answer to REQUEST_BUFFER is tagged as an object, whatever tag the
// caller's value had.
TEST(TransformOutput, AnswerCarriesTheObjectTag)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    rig.upstream.push(bytesOf({frame44(), frame44()}), 0, 52);
    PropertyValue v;
    v.tag = 0x33;
    // Sent through the port directly and not through Rig::pull, because the test needs to choose
    // the tag and see it afterwards.
    ASSERT_FALSE(rig.output->request(KRT::REQUEST_BUFFER, &v)) << "the first request only queues";
    ASSERT_TRUE(rig.output->request(KRT::REQUEST_BUFFER, &v));
    EXPECT_EQ(v.tag, KRT::TagObject);
    // Taken without Rig::pull, so it has to be listed by hand or the ledger would find it still
    // referenced.
    rig.received.push_back(static_cast<TestBuffer*>(v.pointer()));
}

// A neighbour or host object that throws: the slot answers false and nothing
// reaches the caller, who may be C or another compiler's C++.
TEST(TransformLifecycle, NoExceptionLeavesASlot)
{
    struct ThrowingUpstream final : KRT::PortInterface {
        void destroySelf(unsigned) override {}
        bool notify(uint32_t, uintptr_t) override { return true; }
        bool control(uint32_t, PropertyValue*) override { return true; }
        bool request(uint32_t, PropertyValue*) override { throw std::bad_alloc(); }
        bool offer(uint32_t, PropertyValue*) override { return false; }
    } upstream;
    struct ThrowingList final : KRT::PropertyNameList {
        void destroySelf(unsigned) override {}
        void append(const char*) override { throw std::runtime_error("full"); }
    } list;
    // Declared after the two throwing objects, so it is destroyed before them and the component
    // never outlives the peer it is connected to.
    FakeRig rig;
    // Makes detection refuse on the empty queue, which sends the prepare to the upstream for a
    // buffer and so into the throw.
    rig.component->buffersNeeded = 1;
    PropertyValue up = objectValue(&upstream);
    ASSERT_TRUE(rig.input->control(KRT::CONTROL_CONNECT, &up));
    PropertyValue v;
    EXPECT_NO_THROW(EXPECT_FALSE(rig.input->notify(KRT::NOTIFY_PREPARE, 0)));
    EXPECT_NO_THROW(EXPECT_FALSE(rig.component->getPropertyNames(&list)));
    // Detection now needs no input, so negotiation succeeds without touching the upstream and the
    // next throw comes out of the request path instead.
    rig.component->buffersNeeded = 0;
    EXPECT_NO_THROW(EXPECT_TRUE(rig.output->notify(KRT::NOTIFY_PREPARE, 0)));
    EXPECT_NO_THROW(EXPECT_FALSE(rig.output->request(KRT::REQUEST_BUFFER, &v)));
}

TEST(TransformLifecycle, ComponentDefaultsAndCreate)
{
    FakeRig rig;
    KRT::ComponentInterface* c = rig.component;
    EXPECT_FALSE(c->create(nullptr));
    EXPECT_EQ(rig.component->hostContext, &rig.host) << "a refused create keeps the context";
    EXPECT_TRUE(c->extensionA(1, 2));
    EXPECT_TRUE(c->extensionB(1, 2));
    EXPECT_TRUE(c->extensionC(1, 2));
    EXPECT_TRUE(c->extensionD(1, 2));
    EXPECT_FALSE(c->extensionE(1, 2, 3, 4, 5));
}

// The destructor releases what a host that never called destroy left behind.
TEST(TransformLifecycle, ReleaseWithoutDestroyFreesQueuedAndPendingBuffers)
{
    FakeRig rig;
    ASSERT_TRUE(rig.negotiate());
    rig.upstream.push(bytesOf({frame44(), frame44()}), 0, 52);
    rig.upstream.push(frame44(), 52, 26);
    // Called on the component and not through the port, so the finished buffer stays in
    // pendingOutput, where no host has taken it over.
    ASSERT_FALSE(rig.component->produceOutput()) << "the first call only queues";
    ASSERT_TRUE(rig.component->produceOutput());
    ASSERT_NE(rig.component->pendingOutput, nullptr);
    rig.component->release();
    // Makes the rig's own shutdown return at once, as the component no longer exists. The steps it
    // would have done for the buffers therefore follow by hand.
    rig.component = nullptr;
    // The third buffer was never requested and still carries the host's reference, so the host has
    // to drop it before the ledger is checked.
    rig.upstream.releaseUnsent();
    rig.ledger.expectBalanced();
}

}  // namespace
