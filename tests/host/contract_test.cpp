// The host's own checks, fed a misbehaving plug-in by hand: if they stayed
// silent here, the end-to-end tests' "no violations" would prove nothing.
#include <gtest/gtest.h>

#include <cstring>

#include <set>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "host/buffers.h"
#include "host/file_source.h"
#include "host/pcm_sink.h"
#include "host/stream_clock.h"
#include "support/vectors.h"

using namespace zelk::host;

namespace {

// Matches by substring, so a test can pin a buffer's id and the kind of fault without repeating
// the whole message. An empty list gives false.
bool mentions(const std::vector<std::string>& violations, const char* text) {
    for (const std::string& v : violations) {
        if (v.find(text) != std::string::npos) return true;
    }
    return false;
}

// Stands in for the plug-in's Output port: answers REQUEST_BUFFER with the
// buffers queued in it.
class ScriptedOutput final : public KRT::PortInterface {
public:
    // Empty because the tests keep this port on the stack, so it must not free itself.
    void destroySelf(unsigned) override {}
    bool notify(uint32_t, uintptr_t) override { return true; }
    bool control(uint32_t, KRT::PropertyValue*) override { return true; }
    bool request(uint32_t code, KRT::PropertyValue* value) override {
        // An empty queue answers false, which is how a test makes the sink's pull() run dry.
        if (code != KRT::REQUEST_BUFFER || queue.empty()) return false;
        value->tag = KRT::TagObject;
        value->setPointer(queue.front());
        queue.pop_front();
        return true;
    }
    bool offer(uint32_t, KRT::PropertyValue*) override { return false; }

    // Handed out front first, one per request. The port never releases what is in here; whoever
    // takes a buffer has to.
    std::deque<KRT::MediaBuffer*> queue;
};

// Carries only an address with no type, so the pointed-to object must stay alive while the
// receiver uses the value, and the receiver must read it as the type it was made from.
KRT::PropertyValue object(const void* pointer) {
    KRT::PropertyValue value;
    value.tag = KRT::TagObject;
    value.setPointer(pointer);
    return value;
}

bool offer(PcmSink& sink, int32_t rate, int32_t channels, int32_t bits) {
    KRT::AudioProperties properties;
    properties.sampleRate = rate;
    properties.channels = channels;
    properties.bitsPerSample = bits;
    KRT::PropertyValue value = object(&properties);
    return sink.offer(KRT::OFFER_AUDIO_PROPERTIES, &value);
}

}  // namespace

TEST(HostContract, LedgerCatchesBufferMisuse) {
    BufferLedger ledger;
    // Ids count up from 1 in creation order across both origins: twice is #1, locked #2, input #3,
    // the unreleased one #4, fine #5. The messages checked below depend on this order.
    HostBuffer* twice = ledger.create(16, BufferOrigin::Allocator);
    HostBuffer* locked = ledger.create(16, BufferOrigin::Allocator);
    HostBuffer* input = ledger.create(16, BufferOrigin::Source);
    ledger.create(16, BufferOrigin::Source);  // never released
    HostBuffer* fine = ledger.create(16, BufferOrigin::Allocator);
    input->size = 16;
    // Size is set before sealing because a change after it counts as the plug-in's. The timestamp
    // written further down is the change to be caught.
    input->sealFields();

    EXPECT_EQ(twice->release(), 0);
    // The first release dropped the only reference. This one must still reach a valid object, so
    // the ledger has to keep released buffers around in order to report the misuse instead of
    // crashing.
    EXPECT_EQ(twice->release(), 0);
    EXPECT_EQ(twice->lock(), nullptr);
    ASSERT_NE(locked->lock(), nullptr);
    locked->release();
    fine->unlock();
    input->timestamp = 99;
    input->release();
    // A balanced pair: the count goes 1, 2, 1, 0. It must add no violation, so the stray unlock
    // stays the only one for #5.
    EXPECT_EQ(fine->addRef(), 2);
    fine->release();
    fine->release();
    // Comes after all releases, since a buffer still held at this point counts as never released.
    // Nothing else here touches #4, so no other call could reveal it.
    ledger.audit();

    const std::vector<std::string> v = ledger.violations();
    EXPECT_TRUE(mentions(v, "output buffer #1: released again")) << v.size();
    EXPECT_TRUE(mentions(v, "output buffer #1: locked after its last release"));
    EXPECT_TRUE(mentions(v, "output buffer #2: released while still locked"));
    EXPECT_TRUE(mentions(v, "input buffer #3: the plug-in changed"));
    EXPECT_TRUE(mentions(v, "input buffer #4: never released"));
    EXPECT_TRUE(mentions(v, "output buffer #5: unlocked without a lock"));
    // Two for #1 and one each for #2 to #5. The exact total also shows that the legitimate calls
    // were not reported.
    EXPECT_EQ(v.size(), 6u);
    EXPECT_EQ(ledger.outstanding(), 1u);
    // Buffers #1, #2 and #5. The second release of #1 is not counted again, and #2 counts although
    // it was still locked.
    EXPECT_EQ(ledger.released(BufferOrigin::Allocator), 3u);
}

// A long run reuses old tombstones, so the ledger's memory stays bounded, while
// a buffer released a moment ago is still caught when released again; a reused
// buffer starts clean.
TEST(HostContract, LedgerStaysBoundedOverLongRuns) {
    BufferLedger ledger;
    std::set<const HostBuffer*> addresses;
    for (int i = 0; i < 20000; ++i) {
        HostBuffer* b = ledger.create(4608, BufferOrigin::Allocator);
        addresses.insert(b);
        // The id keeps rising even when the address is an old one, so a message still names one
        // particular buffer.
        ASSERT_EQ(b->id(), static_cast<uint64_t>(i + 1));
        // The 7 and 9 written below would show up here if a reused buffer kept its previous
        // fields.
        ASSERT_EQ(b->size, 0u);
        ASSERT_EQ(b->timestamp, 0u);
        ASSERT_NE(b->lock(), nullptr);
        b->size = 7;
        b->timestamp = 9;
        b->unlock();
        ASSERT_EQ(b->release(), 0);
    }
    EXPECT_LE(addresses.size(), 300u) << "tombstones are reused";
    HostBuffer* last = ledger.create(4608, BufferOrigin::Allocator);
    last->release();
    EXPECT_EQ(last->release(), 0);
    EXPECT_EQ(last->lock(), nullptr);
    const std::vector<std::string> v = ledger.violations();
    EXPECT_TRUE(mentions(v, "output buffer #20001: released again"));
    // Both come from the last buffer, the second release and the late lock, so the 20000 proper
    // rounds before it added none.
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(ledger.outstanding(), 0u);
}

TEST(HostContract, SinkAcceptsOnlySixteenBitPcmDescriptions) {
    BufferLedger ledger;
    PcmSink sink(ledger, KRT::kSamplePcm16, nullptr);
    struct Case {
        int32_t rate, channels, bits;
        bool accepted;
    } cases[] = {
        {44100, 2, 16, true}, {8000, 1, 16, true},   {48000, 2, 16, true},  {44100, 2, 24, false},
        {44100, 3, 16, false}, {44100, 0, 16, false}, {96000, 2, 16, false}, {7999, 1, 16, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(offer(sink, c.rate, c.channels, c.bits), c.accepted) << c.rate << " Hz " << c.channels << " ch "
                                                                        << c.bits << " bits";
    }
    // The pointer leads to the sink, not to AudioProperties, so the offer has to be refused on its
    // tag alone.
    KRT::PropertyValue wrongTag = object(&sink);
    wrongTag.tag = KRT::TagInt32;
    EXPECT_FALSE(sink.offer(KRT::OFFER_AUDIO_PROPERTIES, &wrongTag));
    KRT::PropertyValue hint;
    EXPECT_TRUE(sink.request(KRT::REQUEST_PEER_HINT, &hint));
    EXPECT_EQ(hint.int32(), PcmSink::kPeerHint);
}

TEST(HostContract, SinkChecksEveryBufferAgainstTheFormat) {
    BufferLedger ledger;
    std::vector<uint32_t> consumed;
    PcmSink sink(ledger, KRT::kSamplePcm16, [&consumed](const uint8_t*, uint32_t size, const PcmFormat&) {
        consumed.push_back(size);
        return true;
    });
    ScriptedOutput output;
    // The cast to PortInterface comes first because the value stores an untyped address, and the
    // sink can only turn it back into the same type it was made from.
    KRT::PropertyValue peer = object(static_cast<KRT::PortInterface*>(&output));
    sink.control(KRT::CONTROL_CONNECT, &peer);
    ASSERT_TRUE(offer(sink, 44100, 2, 16));  // 176400 bytes per second

    struct Delivery {
        uint32_t size, timestamp, duration;
    } deliveries[] = {
        {4608, 1000, 26},  // starts the run
        {4608, 1026, 26},  // 4608 bytes later: 26.12 ms, truncated
        {4608, 1052, 25},  // wrong duration
        {4607, 1078, 26},  // not a whole stereo frame
        {4608, 500, 26},   // a jump back nobody announced
    };
    // Created in table order, so row n is output buffer #n in the messages below.
    for (const Delivery& d : deliveries) {
        HostBuffer* buffer = ledger.create(4608, BufferOrigin::Allocator);
        buffer->size = d.size;
        buffer->timestamp = d.timestamp;
        buffer->duration = d.duration;
        output.queue.push_back(buffer);
    }
    // A real address, but no buffer of the ledger. It must be recognised by address alone, since
    // reading it as a MediaBuffer would be undefined behaviour.
    KRT::MediaBuffer* foreign = reinterpret_cast<KRT::MediaBuffer*>(&output);
    output.queue.push_back(foreign);
    // Faulty buffers are reported but still delivered, so all five pulls succeed and the consumer
    // sees five sizes.
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(sink.pull());
    // Takes the foreign pointer. Only the violation matters, so the result is left unchecked; the
    // next pull finds the queue empty.
    sink.pull();
    EXPECT_FALSE(sink.pull());

    const std::vector<std::string> v = ledger.violations();
    EXPECT_TRUE(mentions(v, "output buffer #3: duration 25 ms, expected 26 ms"));
    EXPECT_TRUE(mentions(v, "output buffer #4: size 4607 is not a whole number of sample frames"));
    EXPECT_TRUE(mentions(v, "not a live allocator buffer"));
    EXPECT_EQ(v.size(), 3u);
    // The jump from about 1104 ms back to 500 is counted here and is not among the three
    // violations.
    EXPECT_EQ(sink.unexpectedRestarts(), 1u);
    EXPECT_EQ(consumed.size(), 5u);
    // The test releases nothing itself: the sink has to give back every buffer it pulls, faulty
    // ones included.
    EXPECT_EQ(ledger.outstanding(), 0u);

    // After a flush the next buffer may restart the clock.
    sink.expectRestart();
    HostBuffer* buffer = ledger.create(4608, BufferOrigin::Allocator);
    buffer->size = 4608;
    buffer->timestamp = 0;
    buffer->duration = 26;
    output.queue.push_back(buffer);
    EXPECT_TRUE(sink.pull());
    EXPECT_EQ(sink.unexpectedRestarts(), 1u);
}

// A buffer stamped later than the run has reached: the frames between were
// lost (abandoned, or of another format). Silence of their length takes their
// place, so the output keeps the stream's timing; the window still applies.
TEST(HostContract, SinkFillsLostFramesWithSilence) {
    BufferLedger ledger;
    std::vector<int16_t> got;
    PcmSink sink(ledger, KRT::kSamplePcm16, [&got](const uint8_t* bytes, uint32_t size, const PcmFormat&) {
        const std::size_t at = got.size();
        got.resize(at + size / 2);
        std::memcpy(got.data() + at, bytes, size);
        return true;
    });
    ScriptedOutput output;
    KRT::PropertyValue peer = object(static_cast<KRT::PortInterface*>(&output));
    sink.control(KRT::CONTROL_CONNECT, &peer);
    ASSERT_TRUE(offer(sink, 44100, 2, 16));
    // The second number is an end, not a length: frames 100 up to 4508 are kept, 4408 of the 4608.
    sink.setWindow(0, {{100, 1152 * 4 - 100}});
    // Frames at 0, 1152 and 3456 samples (0, 26 and 78 ms): the one at 2304 (52 ms) is lost.
    for (uint32_t timestamp : {0u, 26u, 78u}) {
        HostBuffer* buffer = ledger.create(4608, BufferOrigin::Allocator);
        // 2304 values are 1152 stereo frames. Adding 1 gives 1, 27 and 79, so no delivered sample
        // can be mistaken for silence.
        std::vector<int16_t> pcm(2304, static_cast<int16_t>(timestamp + 1));
        std::memcpy(buffer->bytes(), pcm.data(), 4608);
        buffer->size = 4608;
        buffer->timestamp = timestamp;
        buffer->duration = 26;
        output.queue.push_back(buffer);
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sink.pull());
    EXPECT_TRUE(ledger.violations().empty());
    EXPECT_EQ(sink.unexpectedRestarts(), 0u);
    // The stamp of 78 ms is truncated and alone would mean 3439.8 samples, 1135.8 past the 2304
    // reached. The gap must still come out as the whole lost frame of 1152.
    EXPECT_EQ(sink.silenceFrames(), 1152u);
    ASSERT_EQ(got.size(), (1152u * 4 - 200) * 2);
    EXPECT_EQ(got.front(), 1);
    // Positions shift by the 100 frames cut at the start, times two channels. These checks pin
    // both edges of the silence to the exact sample.
    EXPECT_EQ(got[(1152 - 100) * 2], 27);
    EXPECT_EQ(got[(2304 - 100) * 2], 0);
    EXPECT_EQ(got[(3456 - 100) * 2 - 1], 0);
    EXPECT_EQ(got[(3456 - 100) * 2], 79);
}

TEST(HostContract, SourceHandsOutContiguousBuffers) {
    const std::filesystem::path input = zelk::test::vectorsDir() / "iso" / "l3-si.bit";
    if (!std::filesystem::exists(input)) GTEST_SKIP() << input << " not found";
    BufferLedger ledger;
    FileSource source(ledger);
    std::string error;
    EXPECT_FALSE(source.open(input, 0, error));
    EXPECT_EQ(error, "input buffers of 0 bytes hold nothing");
    ASSERT_TRUE(source.open(input, 1000, error)) << error;

    std::vector<KRT::MediaBuffer*> got;
    KRT::PropertyValue value;
    while (source.request(KRT::REQUEST_BUFFER, &value)) got.push_back(static_cast<KRT::MediaBuffer*>(value.pointer()));
    EXPECT_TRUE(source.exhausted());
    const uint64_t size = std::filesystem::file_size(input);
    // Rounds up, as the last buffer may be short: 2500 bytes would give 3499 / 1000 = 3 buffers.
    ASSERT_EQ(got.size(), (size + 999) / 1000);
    uint64_t bytes = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        bytes += got[i]->size;
        if (i > 0) {
            // Exact equality, so rounding to whole milliseconds may not open gaps or overlaps
            // between neighbours.
            EXPECT_EQ(got[i]->timestamp, got[i - 1]->timestamp + got[i - 1]->duration) << i;
        }
    }
    EXPECT_EQ(bytes, size);
    EXPECT_EQ(got.front()->timestamp, 0u);
    // 1000 bytes at the first header's bitrate.
    EXPECT_EQ(got.front()->duration, 1000u * 8000 / source.clock().bitrate());
    for (KRT::MediaBuffer* buffer : got) buffer->release();

    // The source was exhausted above, so the seek must both make it deliver again and take the
    // clock back to 0.
    ASSERT_TRUE(source.seek(0));
    ASSERT_TRUE(source.request(KRT::REQUEST_BUFFER, &value));
    EXPECT_EQ(static_cast<KRT::MediaBuffer*>(value.pointer())->timestamp, 0u);
    static_cast<KRT::MediaBuffer*>(value.pointer())->release();
    ledger.audit();
    EXPECT_TRUE(ledger.violations().empty());
}

TEST(HostContract, HeaderBitrates) {
    struct Case {
        uint8_t header[4];
        uint32_t bitrate;
    } cases[] = {
        {{0xFF, 0xFB, 0x90, 0x64}, 128000},  // MPEG-1 Layer III
        {{0xFF, 0xF3, 0x88, 0xC4}, 64000},   // MPEG-2 Layer III
        {{0xFF, 0xE3, 0x88, 0xC4}, 64000},   // MPEG-2.5 Layer III
        {{0xFF, 0xFD, 0xE0, 0x00}, 384000},  // MPEG-1 Layer II
        {{0xFF, 0xFF, 0x10, 0xC4}, 32000},   // MPEG-1 Layer I
        {{0xFF, 0xFB, 0x00, 0x64}, 0},       // free format
        {{0xFF, 0xFB, 0xF0, 0x64}, 0},       // bitrate_index 15
        {{0xFF, 0xFB, 0x9C, 0x64}, 0},       // sample-rate index 3
        {{0xFF, 0xEB, 0x90, 0x64}, 0},       // reserved version
        {{0xFF, 0xF9, 0x90, 0x64}, 0},       // reserved layer
        {{0xFE, 0xFB, 0x90, 0x64}, 0},       // no sync
    };
    for (const Case& c : cases) {
        // Zero stands for no usable bitrate. Each rejected row differs from the first one in a
        // single byte, so no other field can be the cause.
        EXPECT_EQ(headerBitrate(c.header), c.bitrate) << std::hex << int(c.header[1]) << " " << int(c.header[2]);
    }

    StreamClock clock;
    const uint8_t junkThenHeader[] = {0x00, 0xFF, 0x12, 0xFF, 0xFB, 0xB0, 0x64, 0x00};
    // The 0xFF at index 1 is followed by 0x12 and starts no header, so the search must go on to
    // the one at index 3.
    clock.calibrate(junkThenHeader, sizeof junkThenHeader);
    EXPECT_EQ(clock.bitrate(), 192000u);
    // Three bytes cannot hold a header. The clock must fall back to the default and not keep the
    // 192000 found before.
    clock.calibrate(junkThenHeader, 3);
    EXPECT_EQ(clock.bitrate(), StreamClock::kDefaultBitrate);
    // 16000 bytes are 128000 bits, one second at a default of 128000 bit/s.
    EXPECT_EQ(clock.millisecondAt(16000), 1000u);
}
