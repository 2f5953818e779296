// Frame header validity, frame and main-data lengths, the bit reader and the
// CRC, each against values worked out from ISO/IEC 11172-3 and 13818-3 or taken
// from a stream another encoder protected.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/bitreader.h"
#include "engine/crc.h"
#include "engine/header.h"
#include "engine/layer3/frame.h"
#include "engine/layer3/sideinfo.h"
#include "support/bit_writer.h"
#include "support/engine_harness.h"
#include "support/vectors.h"

using namespace zelk::test;

namespace {

// Checks how the four header bytes are accepted, split into fields and turned into lengths, and
// then the bit reader and CRC that frame parsing builds on. This helper gives the header tests
// their parsed input: it resets a reader, reads the raw fields and only then derives rates and
// channels, because the derived values are computed from the raw ones. Expected results come from
// byte masks, floating-point arithmetic and tables written here, so an error in the engine's own
// field definitions cannot hide itself. The last two tests apply the same calls to a whole
// protected stream, frame by frame.
FrameHeader readHeader(const uint8_t* bytes)
{
    BitReader r;
    BitReader_reset(&r, bytes);
    FrameHeader h{};
    Header_read(&r, &h);
    Header_derive(&h);
    return h;
}

// A missing file records a failure but still returns, with an empty vector, because ASSERT macros
// cannot be used in a function that returns a value. Callers must therefore check for an empty
// result before going on.
std::vector<uint8_t> fixture(const char* name)
{
    auto bytes = loadFile(std::string(ZELK_SOURCE_DIR) + "/tests/engine/data/" + name);
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes.value_or(std::vector<uint8_t>{});
}

}  // namespace

TEST(Header, ValidityTest)
{
    // Most rows change one field of the first, accepted word, so a wrong verdict points to that
    // field. In 0xFB the low bits are ID 1, layer code 01 and protection_bit 1, where 1 means no
    // CRC. The sampling row uses 0x1C, which holds the valid bitrate index 1, so that only
    // sampling index 3 can cause the reject.
    struct Case {
        uint8_t b[4];
        bool ok;
        const char* what;
    } cases[] = {
        {{0xFF, 0xFB, 0x90, 0x64}, true, "MPEG-1 Layer III 128k 44.1k joint stereo"},
        {{0xFF, 0xFA, 0x90, 0x64}, true, "with CRC"},
        {{0xFF, 0xF3, 0x90, 0x64}, true, "MPEG-2 LSF Layer III"},
        {{0xFF, 0xFD, 0x90, 0x64}, false, "Layer II"},
        {{0xFF, 0xFF, 0x90, 0x64}, false, "Layer I"},
        {{0xFF, 0xF9, 0x90, 0x64}, false, "reserved layer"},
        {{0xFF, 0xE3, 0x90, 0x64}, false, "MPEG-2.5"},
        {{0xFE, 0xFB, 0x90, 0x64}, false, "first byte not 0xFF"},
        {{0xFF, 0x7B, 0x90, 0x64}, false, "broken sync"},
        {{0xFF, 0xFB, 0x00, 0x64}, false, "free format"},
        {{0xFF, 0xFB, 0xF0, 0x64}, false, "bitrate index 15"},
        {{0xFF, 0xFB, 0x1C, 0x64}, false, "sampling frequency 3"},
        {{0xFF, 0xFB, 0x90, 0x66}, false, "emphasis 2"},
        {{0xFF, 0xFB, 0x90, 0x67}, true, "emphasis 3"},
        {{0xFF, 0xFB, 0xEB, 0xFD}, true, "every other field set"},
    };
    for (const Case& c : cases) EXPECT_EQ(Header_isAcceptable(c.b), c.ok) << c.what;
}

TEST(Header, EveryWordAgreesWithTheByteMasksAndTheFloatingFrameLength)
{
    // The rule as masks on the four bytes and the frame length as the
    // floating-point slot count, both written independently of the shared
    // field definition the engine reads: every value of bytes 1-3 behind a
    // 0xFF, and every first byte in front of each accepted rest.
    const auto byMasks = [](const uint8_t* b) {
        // In byte 1, mask 0xF0 takes the last four sync bits and 0x06 the layer code, where 01 is
        // Layer III. In byte 2 the high nibble is the bitrate index and 0x0C the sampling index.
        return b[0] == 0xFF && (b[1] & 0xF0) == 0xF0 && (b[1] & 0x06) == 0x02 && (b[2] >> 4) != 0 &&
               (b[2] >> 4) != 15 && (b[2] & 0x0C) != 0x0C && (b[3] & 0x03) != 0x02;
    };
    std::vector<uint32_t> accepted;
    // The loop covers 2^24 words, so it uses ASSERT to stop at the first mismatch instead of
    // reporting millions.
    for (uint32_t rest = 0; rest < (1u << 24); ++rest) {
        const uint8_t b[4] = {0xFF, static_cast<uint8_t>(rest >> 16), static_cast<uint8_t>(rest >> 8),
                              static_cast<uint8_t>(rest)};
        const bool ok = Header_isAcceptable(b);
        ASSERT_EQ(ok, byMasks(b)) << std::hex << rest;
        const FrameHeader h = readHeader(b);
        if (!ok) {
            // A rejected word without a usable bitrate or sampling rate must give length 0. For
            // other rejects, such as a wrong layer, the length is not checked.
            if (h.bitrate_index == 0 || h.bitrate_index == 15 || h.sampling_frequency == 3) {
                ASSERT_EQ(Header_frameLength(&h), 0) << std::hex << rest;
            }
            continue;
        }
        accepted.push_back(rest);
        // A frame holds 1152 samples in MPEG-1 and 576 in LSF, and dividing by 8 bits gives the
        // factors 144 and 72. The quotient is truncated before padding is added: 144 * 128000 /
        // 44100 = 417.96 becomes 417.
        const int32_t slots = static_cast<int32_t>((h.ID == 1 ? 144.0 : 72.0) * h.bitrate / h.sample_rate);
        ASSERT_EQ(Header_frameLength(&h), slots + h.padding_bit) << std::hex << rest;
    }
    EXPECT_EQ(accepted.size(), 2u * 2 * 14 * 3 * 2 * 2 * 4 * 4 * 2 * 2 * 3);
    for (uint32_t first = 0; first < 0xFF; ++first)
        for (const uint32_t rest : accepted) {
            const uint8_t b[4] = {static_cast<uint8_t>(first), static_cast<uint8_t>(rest >> 16),
                                  static_cast<uint8_t>(rest >> 8), static_cast<uint8_t>(rest)};
            ASSERT_FALSE(Header_isAcceptable(b)) << std::hex << first << " " << rest;
        }
}

TEST(Header, FieldsAndDerivedValues)
{
    const uint8_t b[4] = {0xFF, 0xFA, 0xE6, 0x7D};
    const FrameHeader h = readHeader(b);
    // The memcmp needs the thirteen raw fields to be consecutive int32_t members in bitstream
    // order, starting at syncword. Reordering them or inserting another member between them breaks
    // this check even if parsing is right.
    const int32_t raw[13] = {0xFFF, 1, 1, 0, 14, 1, 1, 0, 1, 3, 1, 1, 1};
    EXPECT_EQ(std::memcmp(&h.syncword, raw, sizeof raw), 0);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.sample_rate, 48000);
    EXPECT_EQ(h.bitrate, 320000);
    EXPECT_EQ(h.layer_number, 3);
    EXPECT_EQ(h.crc_present, 1);
    // 0x18 holds bitrate index 1 and sampling index 2, which for LSF mean 8 kbit/s and 16 kHz. The
    // top bits 11 of 0xC4 select mono.
    const uint8_t mono[4] = {0xFF, 0xF3, 0x18, 0xC4};
    const FrameHeader m = readHeader(mono);
    EXPECT_EQ(m.channels, 1);
    EXPECT_EQ(m.sample_rate, 16000);
    EXPECT_EQ(m.bitrate, 8000);
    EXPECT_EQ(m.crc_present, 0);
}

TEST(Header, FrameAndMainDataLengths)
{
    struct Case {
        int ID, bitrate_index, sampling_frequency, padding, mode, protection_bit;
        // Main data is what remains after 4 header bytes, the side information and an optional
        // 2-byte CRC. The first row gives 417 - 4 - 32 = 381, and the LSF stereo row with CRC
        // gives 24 - 4 - 17 - 2 = 1.
        int frameLength, mainData;
    } cases[] = {
        {1, 9, 0, 0, 0, 1, 417, 381},   // 128 kbit/s 44.1 kHz stereo
        {1, 9, 0, 1, 0, 1, 418, 382},
        {1, 9, 0, 0, 3, 1, 417, 396},   // mono
        {1, 9, 0, 0, 0, 0, 417, 379},   // with CRC
        {1, 9, 1, 0, 0, 1, 384, 348},   // 48 kHz
        {1, 14, 2, 1, 0, 1, 1441, 1405}, // the longest frame
        {1, 1, 1, 0, 3, 0, 96, 73},     // the shortest MPEG-1 frame
        {0, 8, 0, 0, 0, 1, 208, 187},   // LSF 64 kbit/s 22.05 kHz
        {0, 8, 0, 1, 0, 1, 209, 188},
        {0, 1, 1, 0, 3, 1, 24, 11},     // LSF 8 kbit/s 24 kHz mono
        {0, 1, 1, 0, 0, 0, 24, 1},      // the same in stereo with CRC
        {0, 14, 2, 1, 3, 1, 721, 708},  // LSF 160 kbit/s 16 kHz
    };
    for (const Case& c : cases) {
        FrameHeader h{};
        h.ID = c.ID;
        // This is the raw layer code, in which 1 stands for Layer III. The fields are set by hand
        // here, so Header_derive has to run after the last of them.
        h.layer = 1;
        h.bitrate_index = c.bitrate_index;
        h.sampling_frequency = c.sampling_frequency;
        h.padding_bit = c.padding;
        h.mode = c.mode;
        h.protection_bit = c.protection_bit;
        Header_derive(&h);
        EXPECT_EQ(Header_frameLength(&h), c.frameLength) << c.ID << "/" << c.bitrate_index << "/" << c.sampling_frequency;
        EXPECT_EQ(L3_mainDataLength(&h), c.mainData) << c.ID << "/" << c.bitrate_index << "/" << c.sampling_frequency;
    }
}

TEST(Header, EveryFrameLengthMatchesWhatTheDecoderConsumes)
{
    // Header + CRC + side info + main data must be the whole frame, or the stream
    // driver would cut the next frame short.
    for (int ID = 0; ID <= 1; ++ID)
        for (int br = 1; br <= 14; ++br)
            for (int sf = 0; sf <= 2; ++sf)
                for (int pad = 0; pad <= 1; ++pad)
                    for (int mode : {0, 3})
                        for (int prot : {0, 1}) {
                            FrameHeader h{};
                            h.ID = ID;
                            h.layer = 1;
                            h.bitrate_index = br;
                            h.sampling_frequency = sf;
                            h.padding_bit = pad;
                            h.mode = mode;
                            h.protection_bit = prot;
                            Header_derive(&h);
                            // Side information takes 17 bytes in mono and 32 in two-channel
                            // MPEG-1, and 9 and 17 in LSF.
                            const int side = ID == 1 ? (mode == 3 ? 17 : 32) : (mode == 3 ? 9 : 17);
                            const int whole = 4 + (prot == 0 ? 2 : 0) + side + L3_mainDataLength(&h);
                            ASSERT_EQ(Header_frameLength(&h), whole) << ID << " " << br << " " << sf;
                            // The tightest case is a 24-byte LSF stereo frame with CRC, which
                            // leaves a single byte.
                            ASSERT_GT(L3_mainDataLength(&h), 0);
                        }
}

TEST(BitReader, ReadsMostSignificantFirstAndCountsBytes)
{
    const uint8_t bytes[] = {0xFF, 0xFB, 0x90, 0x64, 0xA5, 0x3C, 0x0F, 0xF0, 0x12, 0x34};
    BitReader r;
    BitReader_reset(&r, bytes);
    // A zero-width read must return 0 and fetch nothing.
    EXPECT_EQ(BitReader_read(&r, 0), 0u);
    EXPECT_EQ(r.consumed, 0u);
    FrameHeader h{};
    Header_read(&r, &h);
    EXPECT_EQ(r.consumed, 4u);
    EXPECT_EQ(BitReader_read(&r, 16), 0xA53Cu);  // a CRC word
    EXPECT_EQ(r.consumed, 6u);
    EXPECT_EQ(BitReader_read(&r, 3), 0u);
    // Bytes 0x0F 0xF0 are 0000 1111 1111 0000. After three bits, the next nine are 0 1111 1111,
    // which is 0x0FF.
    EXPECT_EQ(BitReader_read(&r, 9), 0x0FFu);  // across a byte boundary
    EXPECT_EQ(BitReader_read(&r, 1), 0u);
    EXPECT_EQ(BitReader_read(&r, 3), 0u);
    EXPECT_EQ(BitReader_read(&r, 12), 0x123u);
    // The reads add up to 76 bits, or 9.5 bytes, so a byte counts as consumed once reading has
    // started in it.
    EXPECT_EQ(r.consumed, 10u);
    // The reset comes in the middle of a byte: the leftover four bits must be dropped and the
    // count must start again from zero.
    BitReader_reset(&r, bytes + 4);
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_EQ(BitReader_read(&r, 4), 0xAu);
}

TEST(Crc, CatalogueCheckValueAndZeroWidth)
{
    // CRC-16 with polynomial 0x8005, start 0xFFFF, no reflection, no final XOR
    // ("CRC-16/CMS" in the catalogues): check value 0xAEE7 for "123456789".
    uint32_t crc = 0xFFFF;
    for (const char* p = "123456789"; *p; ++p) Crc_update(&crc, static_cast<uint8_t>(*p), 8);
    EXPECT_EQ(crc, 0xAEE7u);
    // The value is nonzero on purpose, since a width of 0 must leave the CRC alone whatever value
    // is passed.
    Crc_update(&crc, 0xFFFF, 0);
    EXPECT_EQ(crc, 0xAEE7u);
    // Feeding field by field equals feeding whole bytes.
    uint32_t split = 0xFFFF;
    // The widths 2, 3, 5 and 6 make 16 bits, so the four fields pack into exactly the two bytes
    // compared below.
    Crc_update(&split, 0x3, 2);
    Crc_update(&split, 0x1, 3);
    Crc_update(&split, 0x15, 5);
    Crc_update(&split, 0x3C, 6);
    const uint8_t whole[] = {0xCD, 0x7C};  // 11 001 10101 111100
    EXPECT_EQ(split, crc16(whole, 2));
}

TEST(Crc, SideInformationReaderMatchesLameProtectedFrames)
{
    const std::vector<uint8_t> s = fixture("lame-crc-joint.mp3");
    ASSERT_FALSE(s.empty());
    std::size_t at = 0;
    int checked = 0;
    // The walk goes from header to header and ends at the first word that is not acceptable or
    // when fewer than four bytes remain. The checks after the loop make sure that it ended at the
    // end of the file.
    while (at + 4 <= s.size() && Header_isAcceptable(s.data() + at)) {
        BitReader r;
        BitReader_reset(&r, s.data() + at);
        FrameHeader h{};
        Header_read(&r, &h);
        Header_derive(&h);
        ASSERT_EQ(h.crc_present, 1);
        // The CRC word sits between the header and the side information, so it must be read here
        // for the side information to start at the right bit.
        const uint32_t word = BitReader_read(&r, 16);
        SideInfo si{};
        // The start value 0xFFFF is not passed in; L3_readSideInfo has to begin with it itself and
        // return the finished CRC here. The stored word also covers the last two header bytes.
        uint32_t crc = 0;
        ASSERT_EQ(L3_readSideInfo(&r, &si, &h, &crc), 0);
        EXPECT_EQ(crc, word) << "frame " << checked;
        at += static_cast<std::size_t>(Header_frameLength(&h));
        ++checked;
    }
    EXPECT_EQ(at, s.size());
    // Without this count, a stream that failed at its first header would leave the loop body
    // untested.
    EXPECT_EQ(checked, 7);
}

TEST(Crc, ProtectedStreamDecodesAndAFlippedSideInfoBitIsCaught)
{
    std::vector<uint8_t> s = fixture("lame-crc-joint.mp3");
    ASSERT_FALSE(s.empty());
    DecodeStatistics stats{};
    const std::vector<int16_t> pcm = decodeStream(s, 4096, &stats);
    EXPECT_EQ(stats.framesDecoded, 7u);
    EXPECT_EQ(stats.framesBroken, 0u);
    // Each frame gives 1152 samples for each of two channels, 2304 values in all.
    EXPECT_EQ(pcm.size(), 7u * 2304u);

    // The last frame (417 + 5 x 418 bytes in): flip a bit of its part2_3_length.
    s[417 + 5 * 418 + 6 + 3] ^= 0x01;
    // The changed byte is the fourth of the side information, after 4 header and 2 CRC bytes. The
    // fields before part2_3_length take 9 + 3 + 8 = 20 bits, so its 12 bits end exactly with that
    // byte, and the flip alters its lowest bit.
    const std::vector<int16_t> cut = decodeStream(s, 4096, &stats);
    EXPECT_EQ(stats.framesDecoded, 6u);
    EXPECT_EQ(stats.framesBroken, 1u);
    // The damaged frame is the last, so everything decoded before it must equal the start of the
    // intact output. The comparison runs over the length of cut, which must not exceed that of
    // pcm.
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), pcm.begin()));
}
