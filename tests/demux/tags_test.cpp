/*
 * Checks tag detection and frame indexing on files assembled in memory. Small builders make ID3v2,
 * APEv2, Lyrics3v2 and ID3v1 tags, well formed or deliberately broken, and the tests place them
 * before, between and after known frames. findAudioRange strips the tags at both ends, and
 * buildFrameIndex then walks the range it returned, so most cases check that the two calls agree
 * to the byte. The joined-file cases skip the first step and hand the whole file to the walk. The
 * last two tests compare reads from disk with the same bytes in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "host/demux/frame_index.h"
#include "host/demux/tags.h"
#include "support/vectors.h"
#include "demux/demux_support.h"

namespace zelk::test {
namespace {

using demux::TagKind;

// The size field holds body alone, without the 10-byte header or the footer. With flag 0x10 a
// 10-byte footer follows, so id3v2(4, 50, 0x10) is 70 bytes long while its size says 50.
Bytes id3v2(uint8_t major, uint32_t body, uint8_t flags = 0, uint8_t fill = 0)
{
    Bytes t{'I', 'D', '3', major, 0, flags};
    // Syncsafe sizes carry seven bits in each byte, with the top bit clear: 20000 is 1 * 16384 +
    // 28 * 128 + 32, stored as 00 01 1C 20.
    append(t, syncsafe(body));
    for (uint32_t i = 0; i < body; ++i)
        t.push_back(fill);
    if (flags & 0x10) {
        // The footer repeats the header with its letters reversed, which lets a reader coming from
        // the end of the file recognise an appended tag.
        t.insert(t.end(), {'3', 'D', 'I', major, 0, flags});
        append(t, syncsafe(body));
    }
    return t;
}

// A tag body of false frame headers: each one is followed by another at the
// distance its length gives, so only the tag size keeps the sync out.
Bytes falseFrames(uint32_t bytes)
{
    Bytes b;
    // Whole frames only: for 20000 bytes, 47 frames fill 19599 and the resize below pads the last
    // 401 with zeros.
    while (b.size() + 417 <= bytes)
        append(b, cbrFrames(1));
    b.resize(bytes, 0);
    return b;
}

// Builds an APEv2 tag with one Title item. A nonzero sizeOverride replaces the size in both header
// and footer but leaves the real bytes alone, so the field can lie; zero means the true size.
Bytes ape(const std::string& item, bool header, uint32_t sizeOverride = 0)
{
    Bytes items;
    le32(items, uint32_t(item.size()));
    le32(items, 0);
    append(items, std::string("Title"));
    items.push_back(0);
    append(items, item);
    // The size covers the items and the 32-byte footer but not the header. For item "x" that is 4
    // + 4 + 5 + 1 + 1 = 15 bytes, so 47, though the tag with its header takes 79.
    const uint32_t size = sizeOverride ? sizeOverride : uint32_t(items.size() + 32);
    auto block = [&](bool isHeader) {
        Bytes b;
        append(b, std::string("APETAGEX"));
        le32(b, 2000);
        le32(b, size);
        le32(b, 1);
        // Bit 31 promises that the tag has a header and is set in both blocks; bit 29 marks the
        // block that is itself the header. A reader at the footer needs bit 31 to know that 32
        // more bytes lie before the items.
        le32(b, (header ? 1u << 31 : 0) | (isHeader ? 1u << 29 : 0));
        b.resize(b.size() + 8, 0);
        return b;
    };
    Bytes t;
    if (header) append(t, block(true));
    append(t, items);
    append(t, block(false));
    return t;
}

// A sizeText replaces the computed digits, to build trailers whose size is malformed or too large.
Bytes lyrics3(const std::string& body, const char* sizeText = nullptr)
{
    Bytes t;
    append(t, std::string("LYRICSBEGIN") + body);
    char size[8];
    // The size is taken before the digits and the closing mark are added, so it counts from
    // LYRICSBEGIN to the end of the body: 11 + 10 gives 000021 for the ten-byte body used below.
    std::snprintf(size, sizeof size, "%06zu", t.size());
    append(t, std::string(sizeText ? sizeText : size) + "LYRICS200");
    return t;
}

Bytes id3v1()
{
    Bytes t(128, 0);
    t[0] = 'T', t[1] = 'A', t[2] = 'G';
    return t;
}

// A rejected tag is described by empty kinds and by its length in frontKept or backKept, since its
// bytes must then stay in the range.
struct TagCase {
    const char* name;
    Bytes front, back;
    std::vector<TagKind> kinds;
    // Bytes of front/back that are not a tag and stay in the audio range.
    uint64_t frontKept, backKept;
};

TEST(Tags, FindTheAudioRangeAroundBuiltTags)
{
    Bytes big = id3v2(3, 0);
    {
        const Bytes body = falseFrames(20000);
        big = Bytes{'I', 'D', '3', 3, 0, 0};
        append(big, syncsafe(uint32_t(body.size())));
        append(big, body);
    }
    // Two tags in a row, 40 and 70 bytes long. Stopping after the first, or leaving out the second
    // one's footer, would put audioStart short of 110.
    Bytes twoTags = id3v2(3, 30);
    append(twoTags, id3v2(4, 50, 0x10));
    Bytes apeThenV1 = ape("x", true);
    append(apeThenV1, id3v1());
    Bytes lyricsThenV1 = lyrics3("IND00002" "10");
    append(lyricsThenV1, id3v1());
    Bytes hostileId3 = Bytes{'I', 'D', '3', 3, 0, 0};
    // The largest size 28 bits can hold, and valid as syncsafe, so the file's length is what gives
    // it away.
    append(hostileId3, syncsafe(0x0FFFFFFF));
    // The size byte 0x81 has its top bit set, which a syncsafe number cannot have.
    Bytes unsyncsafe = Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 0x81, 0};
    // Close to the 32-bit limit on purpose: adding 32 for a header in 32 bits would wrap round to
    // 16 and look plausible.
    Bytes hostileApe = ape("y", false, 0xFFFFFFF0);
    Bytes apeNoHeaderMagic = ape("z", true);
    apeNoHeaderMagic[0] = 'X';  // the header the footer promises is not there
    const Bytes badLyrics = lyrics3("abc", "99999x");
    // Six proper digits, unlike badLyrics, but they reach back far beyond the 2114 bytes of the
    // finished file.
    const Bytes farLyrics = lyrics3("abc", "999999");

    const std::vector<TagCase> cases = {
        {"none", {}, {}, {}, 0, 0},
        {"ID3v2 full of frame headers", big, {}, {TagKind::Id3v2}, 0, 0},
        {"ID3v2.4 with footer, repeated", twoTags, {}, {TagKind::Id3v2, TagKind::Id3v2}, 0, 0},
        {"ID3v1", {}, id3v1(), {TagKind::Id3v1}, 0, 0},
        {"APE with header", {}, ape("title", true), {TagKind::Ape}, 0, 0},
        {"APE without header", {}, ape("title", false), {TagKind::Ape}, 0, 0},
        {"APE then ID3v1", {}, apeThenV1, {TagKind::Ape, TagKind::Id3v1}, 0, 0},
        {"Lyrics3 then ID3v1", {}, lyricsThenV1, {TagKind::Lyrics3v2, TagKind::Id3v1}, 0, 0},
        {"appended ID3v2", {}, id3v2(4, 40, 0x10), {TagKind::Id3v2}, 0, 0},
        {"ID3v2 size past the file", hostileId3, {}, {}, 10, 0},
        {"ID3v2 size not syncsafe", unsyncsafe, {}, {}, 10, 0},
        {"APE size past the file", {}, hostileApe, {}, 0, hostileApe.size()},
        {"APE header missing", {}, apeNoHeaderMagic, {}, 0, apeNoHeaderMagic.size()},
        {"Lyrics3 size not digits", {}, badLyrics, {}, 0, badLyrics.size()},
        {"Lyrics3 size past the file", {}, farLyrics, {}, 0, farLyrics.size()},
    };
    const Bytes audio = cbrFrames(5);
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = c.front;
        append(file, audio);
        append(file, c.back);
        demux::MemorySource source(file);
        const demux::AudioRange r = demux::findAudioRange(source);
        std::vector<TagKind> kinds;
        for (const auto& t : r.tags) kinds.push_back(t.kind);
        // Kinds are compared in file order, for the tags at the end too: Lyrics3v2 comes before
        // the ID3v1 that follows it.
        EXPECT_EQ(kinds, c.kinds);
        // With a rejected 10-byte ID3v2 header, frontKept is 10 and the range starts at 0; the
        // walk then has to skip those bytes to reach the first frame.
        EXPECT_EQ(r.audioStart, c.front.size() - c.frontKept);
        EXPECT_EQ(r.audioEnd, c.front.size() + audio.size() + c.backKept);
        // Whatever was left in the range, the walk finds exactly the five frames.
        const demux::FrameIndex index = demux::buildFrameIndex(source, r.audioStart, r.audioEnd);
        ASSERT_EQ(index.frames.size(), 5u);
        EXPECT_EQ(index.frames[0].offset, c.front.size());
        EXPECT_EQ(index.skippedBytes, c.frontKept + c.backKept);
    }
    // Seen from inside the tag, with its header out of sight, the false
    // headers in the big tag pass for frames.
    Bytes file = big;
    append(file, audio);
    demux::MemorySource source(file);
    EXPECT_GT(demux::buildFrameIndex(source, 1, file.size()).frames.size(), 5u);
}

// Between two frames, tags (two files joined) are passed whole, false headers
// inside them included; anything else there is damage, counted in stretches.
// Junk before the first frame or after the last is not.
TEST(Tags, BetweenFramesTagsArePassedAndDamageIsCounted)
{
    Bytes big{'I', 'D', '3', 3, 0, 0};
    append(big, syncsafe(20000));
    append(big, falseFrames(20000));
    Bytes joined = id3v1();
    append(joined, ape("x", true));
    append(joined, big);
    // The header still announces 417 bytes but 200 remain, so a step of the full length lands 217
    // bytes into the next frame.
    Bytes cut = cbrFrames(1);
    cut.resize(200);
    Bytes falseRate = cbrFrames(1);
    // At 48 kHz the same bit rate gives 384 bytes, 33 short of where the next frame begins.
    falseRate[2] ^= 0x04;  // 48 kHz: its length misses the next header
    Bytes tagAmongDamage{'T', 'A', 'G'};
    tagAmongDamage.resize(23, 0);  // a frame follows 20 bytes on, not 125
    const Bytes junk(50, 0x55);
    // Known only by their trailers: the tags a file that ends in them leaves
    // when another is joined behind it.
    Bytes trailers = ape("x", false);
    append(trailers, lyrics3("IND00002" "10"));
    append(trailers, id3v1());
    Bytes missedFooter = junk;
    // The tag is really 47 bytes behind 50 of junk. A size of 500 points into the frames before
    // them, where no tag starts, so all 97 bytes count as damage.
    append(missedFooter, ape("x", false, 500));  // its size reaches back past the junk

    struct Case {
        const char* name;
        Bytes front, middle, back;
        uint64_t damaged, stretches;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {}, 0, 0},
        {"ID3v1, APEv2 and an ID3v2 full of frame headers", {}, joined, {}, 0, 0},
        {"900 zero bytes", {}, Bytes(900, 0), {}, 900, 1},
        // Taken in step for a whole frame, the cut one ends inside the next:
        // the damage is the rest of that one.
        {"a cut frame", {}, cut, {}, 200, 1},
        {"a header with a false rate", {}, falseRate, {}, 417, 1},
        {"TAG among damaged bytes", {}, tagAmongDamage, {}, 23, 1},
        {"APEv2 without a header, Lyrics3v2 and ID3v1", {}, trailers, {}, 0, 0},
        {"APEv2 without a header alone", {}, ape("x", false), {}, 0, 0},
        {"an APEv2 footer whose size misses", {}, missedFooter, {}, missedFooter.size(), 1},
        {"junk before and after", junk, {}, junk, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = c.front;
        append(file, cbrFrames(5));
        append(file, c.middle);
        append(file, cbrFrames(5));
        append(file, c.back);
        demux::MemorySource source(file);
        const demux::FrameIndex index = demux::buildFrameIndex(source, 0, file.size());
        // Ten holds for the cut frame too: it is itself counted, and the frame it runs into is
        // lost, so 5 + 1 + 4.
        EXPECT_EQ(index.frames.size(), 10u);
        EXPECT_EQ(index.damagedBytes, c.damaged);
        EXPECT_EQ(index.damagedBefore.size(), c.stretches);
        // skippedBytes takes in tags and outer junk as well as damage. With junk on both sides it
        // is 100 while damagedBytes stays 0.
        EXPECT_EQ(index.skippedBytes, c.front.size() + c.middle.size() + c.back.size());
        // Two stretches are two.
        if (c.damaged > 0) {
            append(file, c.middle);
            append(file, cbrFrames(5));
            demux::MemorySource twice(file);
            const demux::FrameIndex again = demux::buildFrameIndex(twice, 0, file.size());
            EXPECT_EQ(again.damagedBefore.size(), 2u);
            // Whatever was at the back now lies between frames and would count as damage; it is
            // empty in each case that gets here.
            EXPECT_EQ(again.damagedBytes, 2 * c.damaged + c.back.size());
        }
    }
}

TEST(Tags, TinyAndTagOnlyInputs)
{
    // Covers no bytes, marks cut off after three letters, and complete tags with no audio. The
    // range must stay ordered and inside the file, and the walk must accept it even when it is
    // empty.
    for (const Bytes& file : {Bytes{}, Bytes{'T', 'A', 'G'}, id3v1(), id3v2(3, 0), Bytes{'I', 'D', '3'}}) {
        demux::MemorySource source(file);
        const demux::AudioRange r = demux::findAudioRange(source);
        EXPECT_LE(r.audioStart, r.audioEnd);
        EXPECT_LE(r.audioEnd, file.size());
        EXPECT_TRUE(demux::buildFrameIndex(source, r.audioStart, r.audioEnd).frames.empty());
    }
}

TEST(Tags, RobustnessStreamsHoldTheSameSingleFrame)
{
    struct Case {
        const char* file;
        std::vector<TagKind> kinds;
    };
    const std::vector<Case> cases = {
        {"l3-nonstandard-id3v1.bit", {TagKind::Id3v1}},
        {"l3-nonstandard-apetag.bit", {TagKind::Ape}},
        {"l3-nonstandard-id3v1-apetag.bit", {TagKind::Ape, TagKind::Id3v1}},
        {"l3-nonstandard-id3v2.bit", {TagKind::Id3v2}},
    };
    Bytes untagged;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ZELK_LOAD_VECTOR_OR_SKIP(file, std::string("robustness/") + c.file);
        demux::MemorySource source(file);
        const demux::AudioRange r = demux::findAudioRange(source);
        std::vector<TagKind> kinds;
        for (const auto& t : r.tags) kinds.push_back(t.kind);
        EXPECT_EQ(kinds, c.kinds);
        const Bytes audio(file.begin() + long(r.audioStart), file.begin() + long(r.audioEnd));
        // The first stream's audio becomes the reference for the others, so a boundary off by one
        // byte in any later file shows as a difference.
        if (untagged.empty()) untagged = audio;
        EXPECT_EQ(audio, untagged);
        const demux::FrameIndex index = demux::buildFrameIndex(source, r.audioStart, r.audioEnd);
        ASSERT_EQ(index.frames.size(), 1u);
        // The one frame fills the range exactly, leaving no tag bytes at either end.
        EXPECT_EQ(index.frames[0].bytes, r.audioEnd - r.audioStart);
        EXPECT_EQ(index.skippedBytes, 0u);
    }

    ZELK_LOAD_VECTOR_OR_SKIP(only, "robustness/l3-nonstandard-id3v2-only.bit");
    demux::MemorySource source(only);
    const demux::AudioRange r = demux::findAudioRange(source);
    // A file that is all tag gives an empty range at its end, not at 0.
    EXPECT_EQ(r.audioStart, only.size());
    EXPECT_EQ(r.audioEnd, only.size());
}

TEST(Tags, FileSourceReadsWhatMemoryHolds)
{
    TempDir dir;
    Bytes file = id3v2(3, 100);
    append(file, cbrFrames(3));
    append(file, ape("t", true));
    append(file, id3v1());
    const auto path = dir / "tagged.mp3";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), long(file.size()));

    demux::FileByteSource disk;
    std::string error;
    ASSERT_TRUE(disk.open(path, error)) << error;
    demux::MemorySource memory(file);
    const auto a = demux::findAudioRange(disk), b = demux::findAudioRange(memory);
    EXPECT_EQ(a.audioStart, b.audioStart);
    EXPECT_EQ(a.audioEnd, b.audioEnd);
    EXPECT_EQ(a.tags.size(), 3u);
    uint8_t past[4];
    // A read across the end returns the bytes that exist, here 2 of 4; one that starts past it
    // returns 0 and is no error.
    EXPECT_EQ(disk.read(file.size() - 2, past, 4), 2u);
    EXPECT_EQ(disk.read(file.size() + 10, past, 4), 0u);
    EXPECT_FALSE(disk.open(dir / "missing.mp3", error));
}

// Sequential reads go on from the stream's buffer; a jump, a read past the
// end and a read after it must still give the file's bytes.
TEST(Tags, FileSourceReadsInAnyOrder)
{
    TempDir dir;
    Bytes file(300000);
    // Scatters values by position, so that bytes read from a wrong offset do not match as they
    // would in a uniform file.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    const auto path = dir / "bytes.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), long(file.size()));
    demux::FileByteSource disk;
    std::string error;
    ASSERT_TRUE(disk.open(path, error)) << error;

    struct Read { uint64_t offset; std::size_t count; };
    // Several reads begin where the last one ended, such as 8192 + 70000 = 78192. Others jump
    // back, run over the end (299990 yields 10 bytes), start exactly at it, or stop exactly on it
    // (250000 + 50000).
    const Read reads[] = {{0, 4096},      {4096, 4096},   {8192, 70000},   {78192, 1},     {78193, 4096},
                          {1000, 4096},   {299990, 4096}, {299998, 4096},  {300000, 16},   {5000, 65536},
                          {70536, 4096},  {74632, 4096},  {250000, 50000}, {0, 300000}};
    for (const Read& r : reads) {
        SCOPED_TRACE(testing::Message() << "offset " << r.offset << " count " << r.count);
        // The 0xEE fill exposes a read that reports more bytes than it wrote.
        std::vector<uint8_t> got(r.count, 0xEE);
        const std::size_t n = disk.read(r.offset, got.data(), r.count);
        // The offset is tested first because the subtraction is unsigned and would wrap for an
        // offset past the end.
        const std::size_t want = r.offset >= file.size() ? 0 : std::min<std::size_t>(r.count, file.size() - r.offset);
        ASSERT_EQ(n, want);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(n), file.begin() + long(std::min<uint64_t>(r.offset, file.size()))));
    }
    // A second open while the file is open fails and leaves the first readable.
    EXPECT_FALSE(disk.open(dir / "missing.bin", error));
    std::vector<uint8_t> again(4096);
    ASSERT_EQ(disk.read(100, again.data(), again.size()), again.size());
    EXPECT_TRUE(std::equal(again.begin(), again.end(), file.begin() + 100));
    // Goes on from where the read at 100 stopped, so reading in sequence must also survive the
    // failed open.
    ASSERT_EQ(disk.read(4196, again.data(), again.size()), again.size());
    EXPECT_TRUE(std::equal(again.begin(), again.end(), file.begin() + 4196));
}

}  // namespace
}  // namespace zelk::test
