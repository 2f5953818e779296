// The control interface: argument checks, the status word, modes and the
// statistics registration, through the slots as a caller uses them.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/instance.h"
#include "engine/stream.h"
#include "support/bit_writer.h"
#include "support/engine_harness.h"
#include "zelk/mpadec.h"

using namespace zelk::test;

namespace {

// A frame with default fields has 417 bytes and decodes to 1152 mono samples of 2 bytes, or 2304
// bytes of PCM. Many byte counts below follow from these numbers.
std::vector<uint8_t> silentFrames(int count)
{
    std::vector<uint8_t> s;
    for (int i = 0; i < count; ++i) append(s, buildFrame(FrameFields{}));
    return s;
}

// 289 pairs would cover 578 lines, two more than a granule has. The header itself stays valid, so
// sync is found and the error comes from the side information.
std::vector<uint8_t> brokenFrame()
{
    FrameFields f;
    f.gr[0][0].big_values = 289;
    return buildFrame(f);
}

}  // namespace

TEST(Instance, CreateInstallsFullDecodingAndStartState)
{
    DecoderInstance* d = MpaDec_create();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->slots.decode, &Stream_decode);
    EXPECT_EQ(d->slots.control, &Instance_control);
    EXPECT_EQ(d->slots.destroy, &Instance_destroy);
    EXPECT_EQ(d->reservoir.bits_left, 8);
    EXPECT_EQ(d->synth.ringPos[0], 64);
    EXPECT_EQ(d->synth.ringPos[1], 64);
    EXPECT_EQ(d->output.descriptor, nullptr);
    EXPECT_EQ(d->statistics, nullptr);
    // The instance lies at a 64-byte boundary of its block, with its kernels'
    // arrays on cache-line boundaries; the block holds the slack for that.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d->hybrid.overlap) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d->synth.ring) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d->synthOutput) % 64, 0u);
    // Alignment can place the instance above the start of its block, so both ends are checked:
    // MpaDec_instanceSize() has to cover the instance and the bytes skipped before it.
    const auto* block = static_cast<const uint8_t*>(d->block);
    EXPECT_LE(block, reinterpret_cast<const uint8_t*>(d));
    EXPECT_LE(reinterpret_cast<const uint8_t*>(d + 1), block + MpaDec_instanceSize());
    MpaDec_slots(d)->destroy(d);
}

// A null instance is refused whatever the command: 0x10002 gives -1 here, although a live instance
// answers it with 0. The decode functions report 0 bytes consumed, and destroying null must simply
// return.
TEST(Instance, NullInstance)
{
    for (int32_t command : std::initializer_list<int32_t>{MPADEC_CMD_SET_STATISTICS, MPADEC_CMD_SET_OUTPUT, MPADEC_CMD_GET_STATUS,
                            MPADEC_CMD_GET_STREAM_INFO, MPADEC_CMD_TAKE_STATUS, MPADEC_CMD_RESET, 0x10002})
        EXPECT_EQ(Instance_control(nullptr, 0, command, nullptr, 0), -1) << std::hex << command;
    const uint8_t byte = 0xFF;
    EXPECT_EQ(Stream_decode(nullptr, &byte, 1), 0);
    EXPECT_EQ(Stream_scanHeaders(nullptr, &byte, 1), 0);
    Instance_destroy(nullptr);
}

// Engine has already registered its own descriptor and statistics, and a rejected command must
// leave exactly those two pointers in place. Statistics need a size of exactly 3072, so one byte
// less or more is refused.
TEST(Instance, ArgumentChecksRejectAndKeepState)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    PcmBufferDescriptor other{};
    ConfigBlock config{};
    const void* streamInfo = nullptr;
    struct Case {
        const char* what;
        int32_t command;
        void* argument;
        uint32_t size;
    } cases[] = {
        {"output of size 4", MPADEC_CMD_SET_OUTPUT, &other, 4},
        {"output of size 0", MPADEC_CMD_SET_OUTPUT, &other, 0},
        {"null output", MPADEC_CMD_SET_OUTPUT, nullptr, sizeof(PcmBufferDescriptor)},
        {"statistics of size 3071", MPADEC_CMD_SET_STATISTICS, &config, 3071},
        {"statistics of size 3073", MPADEC_CMD_SET_STATISTICS, &config, 3073},
        {"null statistics", MPADEC_CMD_SET_STATISTICS, nullptr, 3072},
        {"null stream-info target", MPADEC_CMD_GET_STREAM_INFO, nullptr, sizeof streamInfo},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(e.op->control(e.d, 0, c.command, c.argument, c.size), -1) << c.what;
        EXPECT_EQ(e.d->output.descriptor, &e.descriptor) << c.what;
        EXPECT_EQ(e.d->statistics, &e.stats) << c.what;
    }
}

TEST(Instance, UnknownCommandsAreAcceptedAndChangeNothing)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    // Decoding something first moves the instance away from its start state, so a command that
    // quietly reset a field would show up in the byte comparison.
    ASSERT_GT(e.decode(brokenFrame()), 0);
    std::vector<uint8_t> before(sizeof(DecoderInstance));
    std::memcpy(before.data(), e.d, before.size());
    for (int32_t command : {0x10002, 0x10004, 0x10005, 0x10011, 0x10FFE, 0x11000, 0, -1}) {
        EXPECT_EQ(e.op->control(e.d, 0, command, &e.descriptor, 8), 0) << std::hex << command;
        EXPECT_EQ(std::memcmp(before.data(), e.d, before.size()), 0) << std::hex << command;
    }
}

// Reading the status leaves it alone, while taking it clears the whole word, SYNC as well as
// ERROR, so a second take returns 0.
TEST(Instance, TakeStatusReturnsAndClearsTheErrorBit)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    EXPECT_EQ(e.takeStatus(), 0u);
    std::vector<uint8_t> s = brokenFrame();
    append(s, silentFrames(1));
    e.decode(s);
    EXPECT_EQ(e.status(), MPADEC_STATUS_SYNC | MPADEC_STATUS_ERROR);
    EXPECT_EQ(e.takeStatus(), MPADEC_STATUS_SYNC | MPADEC_STATUS_ERROR);
    EXPECT_EQ(e.takeStatus(), 0u);
    EXPECT_EQ(e.status(), 0u);
    // The next decode call starts from a clear word.
    e.decode(silentFrames(1));
    EXPECT_EQ(e.status(), static_cast<uint32_t>(MPADEC_STATUS_SYNC));
}

TEST(Instance, StatisticsRegistration)
{
    Engine e(65536, false);
    ASSERT_NE(e.d, nullptr);
    DecodeStatistics stats;
    // The fill patterns make the effects visible: 0xAB shows which statistics bytes registration
    // clears, and 0xCD in the rest of the config block shows that only its statistics pointer
    // matters here.
    std::memset(&stats, 0xAB, sizeof stats);
    ConfigBlock config;
    std::memset(&config, 0xCD, sizeof config);
    config.statistics = &stats;
    ASSERT_EQ(e.op->control(e.d, 0, MPADEC_CMD_SET_STATISTICS, &config, sizeof config), 0);
    const DecodeStatistics zero{};
    EXPECT_EQ(std::memcmp(&stats, &zero, sizeof stats), 0) << "registration zeroes the whole block";

    e.decode(silentFrames(2));
    EXPECT_EQ(stats.framesDecoded, 2u);
    // Two frames of 417 bytes. The frame size follows from 144 * 128000 / 44100, rounded down,
    // without padding.
    EXPECT_EQ(stats.frameBytes, 834u);
    EXPECT_EQ(stats.lastFrameValid, 1u);
    EXPECT_EQ(stats.lastChannels, 1u);
    EXPECT_EQ(stats.lastBytesPerSample, 2u);
    EXPECT_EQ(stats.lastSampleRate, 44100u);
    EXPECT_EQ(stats.lastSamplesPerChannel, 1152u);
    EXPECT_EQ(stats.lastBitrate, 128000u);

    // Registering again restarts the counters; a null pointer switches them off.
    ASSERT_EQ(e.op->control(e.d, 0, MPADEC_CMD_SET_STATISTICS, &config, sizeof config), 0);
    EXPECT_EQ(stats.framesDecoded, 0u);
    // The counters are zero from the registration just above, so any update made after switching
    // off would be seen. ERROR must still reach the status word, which does not depend on
    // statistics.
    config.statistics = nullptr;
    ASSERT_EQ(e.op->control(e.d, 0, MPADEC_CMD_SET_STATISTICS, &config, sizeof config), 0);
    std::vector<uint8_t> s = brokenFrame();
    append(s, silentFrames(1));
    e.decode(s);
    EXPECT_EQ(std::memcmp(&stats, &zero, sizeof stats), 0);
    EXPECT_EQ(e.takeStatus() & MPADEC_STATUS_ERROR, static_cast<uint32_t>(MPADEC_STATUS_ERROR));
}

TEST(Instance, ResetSwitchesToHeaderScanAndSetOutputBack)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    const StreamInfo* info = nullptr;
    // The pointer obtained here is used for the rest of the test: the header scans after the reset
    // fill the same block, without a second request.
    ASSERT_EQ(e.op->control(e.d, 0, MPADEC_CMD_GET_STREAM_INFO, &info, 0), 0);
    ASSERT_NE(info, nullptr);
    const StreamInfo zero{};
    EXPECT_EQ(std::memcmp(info, &zero, sizeof zero), 0);

    // Stage half a frame, then reset: it is forgotten along with the descriptor.
    const std::vector<uint8_t> frames = silentFrames(3);
    // 200 of the 417 bytes are accepted and held. If they survived the reset, they would be joined
    // to the next input and spoil its alignment.
    ASSERT_EQ(e.decode(frames.data(), 200), 200);
    ASSERT_EQ(e.op->control(e.d, 0, MPADEC_CMD_RESET, nullptr, 0), 0);
    EXPECT_EQ(e.d->slots.decode, &Stream_scanHeaders);
    EXPECT_EQ(e.d->output.descriptor, nullptr);
    EXPECT_EQ(e.d->staging.held, 0);

    // Header scan: finds the header after garbage, writes no PCM, counts nothing.
    std::vector<uint8_t> s(50, 0x11);
    FrameFields f;
    f.protection_bit = 0;
    f.mode = 1;
    f.mode_extension = 2;
    f.bitrate_index = 5;
    f.sampling_frequency = 1;
    f.padding_bit = 1;
    f.private_bit = 1;
    f.copyright = 1;
    f.emphasis = 3;
    append(s, buildFrame(f));
    // An arbitrary marker. The descriptor is no longer registered after the reset, so the scan
    // must not write its length.
    e.descriptor.length = 1234;
    e.op->decode(e.d, s.data(), static_cast<uint32_t>(s.size()));
    EXPECT_EQ(e.descriptor.length, 1234u);
    EXPECT_EQ(e.stats.framesDecoded, 0u);
    EXPECT_EQ(e.stats.skippedBytes, 0u);
    EXPECT_EQ(e.status(), static_cast<uint32_t>(MPADEC_STATUS_SYNC));
    // Compares 13 consecutive int32_t fields starting at syncword, so their order in StreamInfo
    // has to stay that of the header. The raw layer field is 1 for Layer III, while layer_number
    // below holds the decoded 3.
    const int32_t expected[13] = {0xFFF, 1, 1, 0, 5, 1, 1, 1, 1, 2, 1, 0, 3};
    EXPECT_EQ(std::memcmp(&info->syncword, expected, sizeof expected), 0);
    EXPECT_EQ(info->layer_number, 3);
    EXPECT_EQ(info->channels, 2);
    EXPECT_EQ(info->sample_rate, 48000);
    EXPECT_EQ(info->bitrate, 64000);
    EXPECT_EQ(info->crc_present, 1);
    for (int32_t word : info->reserved) ASSERT_EQ(word, 0);

    // A scan over garbage clears SYNC and leaves the last report alone.
    const std::vector<uint8_t> garbage(3000, 0x22);
    e.op->decode(e.d, garbage.data(), static_cast<uint32_t>(garbage.size()));
    EXPECT_EQ(e.status(), 0u);
    EXPECT_EQ(info->sample_rate, 48000);

    // Back to full decoding, from an empty staging buffer.
    ASSERT_EQ(e.op->control(e.d, 0, MPADEC_CMD_SET_OUTPUT, &e.descriptor, sizeof e.descriptor), 0);
    EXPECT_EQ(e.d->slots.decode, &Stream_decode);
    e.pcm.clear();
    // Feeds the second and third frame whole. Both are counted although statistics were not
    // registered again, so that registration outlives the reset.
    EXPECT_EQ(e.decode(frames.data() + 417, 834), 834);
    EXPECT_EQ(e.stats.framesDecoded, 2u);
    EXPECT_EQ(e.pcm.size(), 2u * 2304u);
}

// Creation already installs full decoding but leaves the descriptor null. Until one is set, decode
// consumes nothing and returns 0, also for null input of length 0.
TEST(Instance, DecodeBeforeAnyOutputIsRefusedSafely)
{
    DecoderInstance* d = MpaDec_create();
    ASSERT_NE(d, nullptr);
    const std::vector<uint8_t> s = silentFrames(2);
    EXPECT_EQ(MpaDec_slots(d)->decode(d, s.data(), static_cast<uint32_t>(s.size())), 0);
    EXPECT_EQ(MpaDec_slots(d)->decode(d, nullptr, 0), 0);
    MpaDec_slots(d)->destroy(d);
}

TEST(Instance, NullOutputBufferHoldsThePcm)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    // The length is the capacity on entry and the number of bytes written on return. 4608 would
    // hold the PCM of both frames, so it is the null pointer that stops the output.
    PcmBufferDescriptor none{nullptr, 4608};
    ASSERT_EQ(e.op->control(e.d, 0, MPADEC_CMD_SET_OUTPUT, &none, sizeof none), 0);
    const std::vector<uint8_t> s = silentFrames(2);
    // Only the first frame is consumed: its PCM is held back, and the decoder takes no further
    // input while it waits.
    EXPECT_EQ(e.op->decode(e.d, s.data(), static_cast<uint32_t>(s.size())), 417);
    EXPECT_EQ(none.length, 0u);
    // Once a real buffer is registered, the held frame comes out.
    ASSERT_EQ(e.op->control(e.d, 0, MPADEC_CMD_SET_OUTPUT, &e.descriptor, sizeof e.descriptor), 0);
    // Setting an output must not discard the held PCM, unlike the reset above. The flush delivers
    // that one frame, 2304 bytes.
    EXPECT_EQ(e.flush(), 0);
    EXPECT_EQ(e.lastWritten, 2304u);
}
