// The Layer III frame decoder on hand-built frames: side-information rejects,
// the CRC check, and where the bit reservoir places each frame's main data,
// including frames that reach back before the stream and past a rebase.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/instance.h"
#include "support/bit_writer.h"
#include "support/engine_harness.h"

using namespace zelk::test;

namespace {

constexpr int kMainData = 396;  // MPEG-1 mono 128 kbit/s 44.1 kHz: 417 - 4 - 17

// Decodes one frame in its own call and reports whether it was abandoned.
bool decodesCleanly(Engine& e, const std::vector<uint8_t>& frame)
{
    const uint32_t broken = e.stats.framesBroken;
    EXPECT_EQ(e.decode(frame), static_cast<int32_t>(frame.size()));
    e.takeStatus();
    return e.stats.framesBroken == broken;
}

// Long-block scale factors of bands 0..20 with scalefac_compress 15: eleven
// 4-bit values then ten 3-bit values, 74 bits in all.
constexpr int kScalefacBits = 74;

std::vector<int> scalefacPattern(int seed)
{
    std::vector<int> v(21);
    for (int b = 0; b < 21; ++b) v[b] = (seed * 7 + b * 3) % (b < 11 ? 16 : 8);
    return v;
}

std::vector<uint8_t> encodeScalefacs(const std::vector<int>& v)
{
    BitWriter w;
    for (int b = 0; b < 21; ++b) w.put(static_cast<uint32_t>(v[b]), b < 11 ? 4 : 3);
    w.align();
    return w.bytes();  // 10 bytes
}

// A frame whose granule 0 reads its 74 scale-factor bits from main_data_begin
// bytes back (granule 1 reuses them through scfsi and reads nothing), and whose
// own main data ends with `tail`.
std::vector<uint8_t> reservoirFrame(int main_data_begin, bool readsScalefacs,
                                    const std::vector<uint8_t>& tail,
                                    const std::vector<uint8_t>& head = {})
{
    FrameFields f;
    f.main_data_begin = main_data_begin;
    for (int i = 0; i < 4; ++i) f.scfsi[0][i] = 1;
    if (readsScalefacs) {
        f.gr[0][0].part2_3_length = kScalefacBits;
        f.gr[0][0].scalefac_compress = 15;
        f.gr[1][0].scalefac_compress = 15;
    }
    f.mainData.assign(kMainData, 0xEE);  // ancillary filler
    std::copy(head.begin(), head.end(), f.mainData.begin());
    std::copy(tail.begin(), tail.end(), f.mainData.end() - static_cast<long>(tail.size()));
    return buildFrame(f);
}

std::vector<int> longScalefacs(const Engine& e)
{
    return std::vector<int>(e.d->scalefactors[0].l, e.d->scalefactors[0].l + 21);
}

}  // namespace

TEST(Frame, SideInformationRejects)
{
    struct Case {
        const char* what;
        int gr, ch, big_values, window_switching_flag, block_type;
        bool mode2ch;
        bool ok;
    } cases[] = {
        {"big_values 288", 0, 0, 288, 0, 0, false, true},
        {"big_values 289", 0, 0, 289, 0, 0, false, false},
        {"big_values 511 in granule 1", 1, 0, 511, 0, 0, false, false},
        {"big_values 289 in channel 1", 1, 1, 289, 0, 0, true, false},
        {"window switching, block type 0", 0, 0, 0, 1, 0, false, false},
        {"window switching, block type 0 in granule 1", 1, 0, 0, 1, 0, false, false},
        {"window switching, block type 1", 0, 0, 0, 1, 1, false, true},
        {"window switching, block type 2", 0, 0, 0, 1, 2, false, true},
        {"window switching, block type 3", 0, 0, 0, 1, 3, false, true},
    };
    for (const Case& c : cases) {
        for (int lsf = 0; lsf <= 1; ++lsf) {
            if (lsf && c.gr == 1) continue;  // LSF frames have one granule
            FrameFields f;
            f.ID = lsf ? 0 : 1;
            if (c.mode2ch) f.mode = 0;
            GranuleFields& g = f.gr[c.gr][c.ch];
            g.big_values = c.big_values;
            g.window_switching_flag = c.window_switching_flag;
            g.block_type = c.block_type;
            Engine e;
            ASSERT_NE(e.d, nullptr);
            EXPECT_EQ(decodesCleanly(e, buildFrame(f)), c.ok) << c.what << (lsf ? " (LSF)" : "");
            // A rejected frame still stores its main data, for the frames that begin in it,
            // and takes the whole frame.
            EXPECT_EQ(e.d->reservoir.write_count, mainDataLength(f)) << c.what;
            EXPECT_EQ(e.stats.frameBytes, buildFrame(f).size()) << c.what;
        }
    }
}

TEST(Frame, CrcMismatchAbandonsOnlyProtectedFrames)
{
    FrameFields f;
    f.gr[0][0].global_gain = 170;
    f.gr[1][0].part2_3_length = 12;
    f.mainData = {0x12, 0x34};

    f.protection_bit = 0;
    Engine good;
    EXPECT_TRUE(decodesCleanly(good, buildFrame(f))) << "a correct CRC word";

    f.crcFlip = 0x0100;
    Engine bad;
    EXPECT_FALSE(decodesCleanly(bad, buildFrame(f)));
    EXPECT_EQ(bad.pcm.size(), 0u);
    EXPECT_EQ(bad.d->reservoir.write_count, mainDataLength(f)) << "main data of a CRC failure is stored all the same";

    // The very same side information without protection decodes.
    f.protection_bit = 1;
    Engine plain;
    EXPECT_TRUE(decodesCleanly(plain, buildFrame(f)));
}

TEST(Frame, MainDataFromBeforeTheStreamAbandonsTheFrameButKeepsItsBytes)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    const std::vector<int> first = scalefacPattern(1);
    // Frame 1 needs 10 bytes from before the stream.
    EXPECT_FALSE(decodesCleanly(e, reservoirFrame(10, true, encodeScalefacs(first))));
    EXPECT_EQ(e.d->reservoir.write_count, kMainData);
    EXPECT_EQ(e.d->reservoir.data_end, kMainData);
    // Frame 2 reaches back into frame 1's last 10 bytes.
    EXPECT_TRUE(decodesCleanly(e, reservoirFrame(10, true, {})));
    EXPECT_EQ(longScalefacs(e), first);
}

TEST(Frame, MainDataBeginZeroSkipsTheAncillaryBytesLeftBefore)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    const std::vector<int> a = scalefacPattern(2);
    const std::vector<int> b = scalefacPattern(3);
    EXPECT_TRUE(decodesCleanly(e, reservoirFrame(0, true, {}, encodeScalefacs(a))));
    EXPECT_EQ(longScalefacs(e), a);
    // 386 bytes of frame 1's ancillary filler lie between the reader and frame 2.
    EXPECT_TRUE(decodesCleanly(e, reservoirFrame(0, true, {}, encodeScalefacs(b))));
    EXPECT_EQ(longScalefacs(e), b);
    // The reader ends on frame 2's last scale-factor bit; alignment waits for frame 3.
    EXPECT_EQ(e.d->reservoir.bit_position, 8 * kMainData + kScalefacBits);
}

TEST(Frame, ReservoirRebasesPastTheRingWithoutLosingItsPlace)
{
    Engine e;
    ASSERT_NE(e.d, nullptr);
    const MainDataReservoir& r = e.d->reservoir;
    std::vector<uint8_t> tail = encodeScalefacs(scalefacPattern(0));
    ASSERT_TRUE(decodesCleanly(e, reservoirFrame(0, false, tail)));
    bool rebased = false;
    // 40 frames put 15840 bytes through the 4096-byte ring: several rebases.
    for (int k = 1; k < 40; ++k) {
        const int32_t before = r.bit_position;
        const std::vector<uint8_t> next = encodeScalefacs(scalefacPattern(k));
        ASSERT_TRUE(decodesCleanly(e, reservoirFrame(10, true, next))) << "frame " << k;
        EXPECT_EQ(longScalefacs(e), scalefacPattern(k - 1)) << "frame " << k;
        rebased |= r.bit_position < before;
        EXPECT_EQ(r.write_count, (k + 1) * kMainData);
        // Rebasing keeps the counters within a ring and a frame or two of the reader.
        EXPECT_LT(r.data_end, kReservoirSize + 2 * kMainData);
        EXPECT_LT(r.data_end - r.bit_position / 8, 2 * kMainData);
        EXPECT_EQ(r.bit_position, 8 * r.byte_index + 8 - r.bits_left);
    }
    EXPECT_TRUE(rebased);
    EXPECT_EQ(e.stats.framesBroken, 0u);
}

TEST(Frame, ReaderAheadOfTheDataAbandonsUntilTheStreamCatchesUp)
{
    // Granules that claim more bits than the frame holds push the reader past
    // everything stored; the following frames cannot start behind it.
    Engine e;
    ASSERT_NE(e.d, nullptr);
    FrameFields greedy;
    greedy.gr[0][0].part2_3_length = 4095;
    greedy.gr[1][0].part2_3_length = 4095;
    EXPECT_TRUE(decodesCleanly(e, buildFrame(greedy)));
    EXPECT_FALSE(decodesCleanly(e, reservoirFrame(0, false, {})));
    int recovered = 0;
    for (int k = 0; k < 5; ++k) recovered += decodesCleanly(e, reservoirFrame(0, false, {}));
    EXPECT_GT(recovered, 0);
}
