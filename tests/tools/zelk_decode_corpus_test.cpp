// zelk-decode on the kind of files users have: a corpus made in the test with
// lame, sox and ffmpeg, then cut, joined, tagged and damaged the way real
// files are, decoded by the default path and compared with mpg123 (gapless
// and --no-gapless): same length, within 1 LSB. The plug-in path must give the
// same samples after its 100 ms fade-in. Prints one table line per file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/lame_streams.h"
#include "support/temp_path.h"
#include "support/vectors.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

using namespace zelk::test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Replaces whatever the path held. The temporary stream is closed at the end of the statement, so
// the bytes are on disk before a shell command reads the file.
void save(const fs::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Joins the parts in order. Because each part is a Bytes, callers can write raw bytes inline: {0,
// 0} is two zero bytes, not a count and a value.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Offsets and lengths of the MPEG-1/2 Layer III frames of a clean stream.
struct Frame {
    std::size_t offset, bytes;
};
// Walks the stream header by header, each accepted header giving the distance to the next. Callers
// index the result to cut or damage the stream at exact frame boundaries. The last frame is listed
// with its full computed length even if the stream ends inside it.
std::vector<Frame> framesOf(const Bytes& b)
{
    static const int kMpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int kLsf[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    std::vector<Frame> frames;
    std::size_t p = 0;
    while (p + 4 <= b.size()) {
        // The mask 0xE6 keeps the last three sync bits and the two layer bits, so 0xE2 means Layer
        // III of whichever version, with or without a CRC. Bitrate indices 0 (free format) and 15,
        // and sample rate index 3, give no length to step by, so the search moves on one byte.
        if (b[p] != 0xFF || (b[p + 1] & 0xE6) != 0xE2 || (b[p + 2] >> 4) == 0 || (b[p + 2] >> 4) == 15 ||
            ((b[p + 2] >> 2) & 3) == 3) {
            ++p;
            continue;
        }
        const bool mpeg1 = (b[p + 1] & 0x08) != 0;
        const int index = (b[p + 2] >> 2) & 3;
        const int rate = (index == 0 ? 44100 : index == 1 ? 48000 : 32000) / (mpeg1 ? 1 : 2);
        const int kbps = (mpeg1 ? kMpeg1 : kLsf)[b[p + 2] >> 4];
        // The division must truncate before the padding bit is added. At 128 kbps and 44100 Hz,
        // 144 * 128000 / 44100 gives 417, or 418 with padding; an LSF frame at 64 kbps and 22050
        // Hz gives 72 * 64000 / 22050 = 208.
        const std::size_t n = static_cast<std::size_t>((mpeg1 ? 144 : 72) * kbps * 1000 / rate + ((b[p + 2] >> 1) & 1));
        frames.push_back({p, n});
        p += n;
    }
    return frames;
}

// The half-open range [from, to). An end past the stream is clipped to its size, but from is not
// clipped and must lie within it.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + std::min(to, b.size())); }

// One byte of an ID3v2 syncsafe number, seven bits with the top bit clear, so that a size can
// never look like a frame sync. A body of 2016 bytes is written as 0, 0, 15, 96, since 15 * 128 +
// 96 = 2016.
uint8_t syncsafe(uint32_t v, int shift) { return static_cast<uint8_t>((v >> shift) & 0x7F); }

// An ID3v2 tag of one text frame and `padding` bytes; version 2, 3 or 4.
Bytes id3v2(int version, std::size_t padding, bool footer = false)
{
    Bytes frame;
    if (version == 2) {
        // Version 2 frames have a three-letter name, a three-byte size and no flags. The 6 counts
        // the encoding byte and the five letters of the title.
        frame = cat({text("TT2"), {0, 0, 6, 0}, text("title")});
    } else {
        const uint32_t size = 6;
        // From version 3 on, the name and the size take four bytes each and two flag bytes follow;
        // the third zero is the text encoding, which the size of 6 includes. Only version 4 stores
        // the frame size syncsafe.
        frame = cat({text("TIT2"),
                     version == 4 ? Bytes{syncsafe(size, 21), syncsafe(size, 14), syncsafe(size, 7), syncsafe(size, 0)}
                                  : Bytes{0, 0, 0, static_cast<uint8_t>(size)},
                     {0, 0, 0}, text("title")});
    }
    frame.resize(frame.size() + padding, 0);
    // Counts the frame and its padding but neither the ten-byte header nor the footer, as the tag
    // format requires.
    const uint32_t body = static_cast<uint32_t>(frame.size());
    const Bytes sizeBytes = {syncsafe(body, 21), syncsafe(body, 14), syncsafe(body, 7), syncsafe(body, 0)};
    Bytes tag = cat({text("ID3"), {static_cast<uint8_t>(version), 0, static_cast<uint8_t>(footer ? 0x10 : 0)}, sizeBytes, frame});
    // The footer repeats the header with its letters reversed. Its version byte is fixed at 4, so
    // ask for a footer only with version 4.
    if (footer) tag = cat({tag, text("3DI"), {4, 0, 0x10}, sizeBytes});
    return tag;
}

// An ID3v2.3 tag holding one picture frame of `size` bytes whose bytes are
// full of false frame headers.
Bytes coverPicture(std::size_t size)
{
    // Text encoding, MIME type with its terminator, picture type, and an empty description that is
    // just its terminator. The fixed seed below makes the picture the same on each run.
    Bytes picture = cat({{0}, text("image/jpeg"), {0, 3, 0}});
    std::mt19937 random(7);
    const uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x64};
    // The false header announces 128 kbps at 44100 Hz without padding, a frame of 417 bytes, and
    // is repeated every 417 bytes. The headers therefore chain like real frames, and a decoder
    // that searches inside the tag instead of skipping it would lock on to them.
    for (std::size_t i = 0; i < size; ++i)
        picture.push_back(i % 417 < 4 ? header[i % 417] : static_cast<uint8_t>(random()));
    const uint32_t n = static_cast<uint32_t>(picture.size());
    // A version 3 frame size is plain big-endian, unlike the syncsafe tag size below. For 1500000
    // picture bytes n is 1500014, written 00 16 E3 6E.
    Bytes frame = cat({text("APIC"), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, {0, 0}, picture});
    const uint32_t body = static_cast<uint32_t>(frame.size());
    return cat({text("ID3"), {3, 0, 0}, {syncsafe(body, 21), syncsafe(body, 14), syncsafe(body, 7), syncsafe(body, 0)}, frame});
}

// An ID3v1 tag is exactly 128 bytes and is recognised by its place at the very end, so callers put
// it last.
Bytes id3v1()
{
    Bytes tag = text("TAG");
    tag.resize(128, ' ');
    return tag;
}

// Appends v low byte first, the order in which APEv2 stores its numbers.
void le32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// APEv2 with header and footer and one item.
Bytes ape()
{
    Bytes item;
    // The length of the value alone, then the item flags. The key ends with a zero byte; the value
    // has no terminator.
    le32(item, 5);
    le32(item, 0);
    item = cat({item, text("Title"), {0}, text("title")});
    auto block = [&](bool header) {
        Bytes b = text("APETAGEX");
        le32(b, 2000);
        // The size covers the items and the 32-byte footer but not the header: 19 + 32 = 51 here,
        // though the whole tag takes 83 bytes.
        le32(b, static_cast<uint32_t>(item.size() + 32));
        le32(b, 1);
        // Bit 31 says that the tag has a header and is set in both blocks; bit 29 marks the block
        // that is the header itself.
        le32(b, (1u << 31) | (header ? (1u << 29) : 0));
        b.resize(b.size() + 8, 0);
        return b;
    };
    return cat({block(true), item, block(false)});
}

Bytes lyrics3()
{
    const Bytes body = cat({text("LYRICSBEGIN"), text("IND00002"), text("10")});
    char size[7];
    std::snprintf(size, sizeof size, "%06zu", body.size());
    // The six digits count from LYRICSBEGIN up to the digits themselves, here 000021, so a reader
    // coming from the end can step back to the start.
    return cat({body, text(size), text("LYRICS200")});
}

// The made files and what each test may expect of them. A non-empty missing makes the fixture skip
// every test, and entries may then be incomplete.
struct Corpus {
    struct Entry {
        std::string name;
        fs::path file;
        // Where this decoder and mpg123 differ on purpose: why (see the notes).
        const char* mpg123Differs = nullptr;
        bool pluginPlays = true;  // one format throughout: the plug-in path plays it whole
    };
    fs::path dir;
    std::vector<Entry> entries;
    std::string missing;  // a tool that could not make the corpus
};

int shell(const std::string& command)
{
    const int status = std::system(command.c_str());
#ifdef _WIN32
    return status;
#else
    // On POSIX, system() returns a wait status, not the exit code. A command ended by a signal has
    // no exit code and gives -1, which no caller takes for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// Quoted so that a path with spaces stays one argument of the shell command.
std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// Built on the first call and shared by the tests of this process, because encoding is slow. If a
// program is absent or a command fails, it returns early with missing set.
const Corpus& corpus()
{
    static const Corpus built = [] {
        Corpus c;
        for (const char* tool : {"lame", "sox", "ffmpeg", "mpg123"}) {
            if (!haveProgram(tool)) {
                c.missing = tool;
                return c;
            }
        }
        c.dir = uniqueTempPath("zelk-corpus");
        fs::create_directories(c.dir);
        const fs::path& d = c.dir;
        auto wav = [&](const char* name, int rate, int channels, std::size_t frames) {
            writeWav(d / (std::string(name) + ".wav"), testSignal(rate, channels, frames), rate, channels);
            return d / (std::string(name) + ".wav");
        };
        // None of these lengths is a whole number of MP3 frames: 66150 is 57 * 1152 + 486. The
        // encoder has to pad the end, which gapless decoding must then trim.
        const fs::path s44 = wav("s44", 44100, 2, 66150), m44 = wav("m44", 44100, 1, 50000),
                       s22 = wav("s22", 22050, 2, 33333), s48 = wav("s48", 48000, 2, 40000),
                       m32 = wav("m32", 32000, 1, 30000), m16 = wav("m16", 16000, 1, 20000), s8 = wav("s8", 8000, 1, 9000);
        bool ok = true;
        // Once a command has failed, ok stays false and later ones are not run. The path is
        // returned regardless, so nothing may read it before ok has been checked.
        auto lame = [&](const char* name, const fs::path& in, const char* options) {
            const fs::path out = d / (std::string(name) + ".mp3");
            ok = ok && shell(std::string("lame --quiet ") + options + " " + q(in) + " " + q(out)) == 0;
            return out;
        };
        // For streams put together in memory: saves the bytes and lists them, with the reason for
        // a known difference from mpg123 if there is one.
        auto add = [&](const std::string& name, const Bytes& bytes, const char* differs = nullptr, bool plugin = true) {
            save(d / (name + ".mp3"), bytes);
            c.entries.push_back({name, d / (name + ".mp3"), differs, plugin});
        };
        auto addFile = [&](const std::string& name, const fs::path& file) { c.entries.push_back({name, file}); };

        const fs::path cbr = lame("cbr128", s44, "-b 128");
        addFile("cbr128", cbr);
        addFile("vbr-V2", lame("vbr-V2", s44, "-V 2"));
        addFile("abr-low", lame("abr-low", s22, "--abr 32"));
        addFile("lsf-64", lame("lsf-64", s22, "-b 64"));
        addFile("mono-96", lame("mono-96", m44, "-b 96 -m m"));
        addFile("48k-192", lame("48k-192", s48, "-b 192"));
        addFile("32k-mono", lame("32k-mono", m32, "-b 48"));
        addFile("16k-mono", lame("16k-mono", m16, "-b 24"));
        const fs::path bare = lame("no-info-frame", s44, "-b 128 -t");
        addFile("no-info-frame", bare);
        const fs::path crc = lame("crc", s44, "-b 160 -p");
        addFile("crc-protected", crc);
        ok = ok && shell("ffmpeg -v error -y -i " + q(s44) + " -c:a libmp3lame -b:a 128k " + q(d / "ffmpeg-lavc.mp3")) == 0;
        addFile("ffmpeg-lavc", d / "ffmpeg-lavc.mp3");
        ok = ok && shell("ffmpeg -v error -y -i " + q(s44) + " -c:a libshine -b:a 128k " + q(d / "ffmpeg-shine.mp3")) == 0;
        addFile("ffmpeg-shine", d / "ffmpeg-shine.mp3");
        // Pink noise mixed with a 2 kHz tone, faded out, made by sox: a wide spectrum.
        ok = ok && shell("sox -n -r 44100 -c 2 -b 16 " + q(d / "noise.wav") +
                         " synth 1.2 pinknoise synth 1.2 sine mix 2000 vol 0.9 fade 0 1.2 0.3") == 0;
        addFile("sox-noise-V5", lame("sox-noise-V5", d / "noise.wav", "-V 5"));
        if (!ok) {
            c.missing = "a working lame, sox or ffmpeg";
            return c;
        }

        const Bytes b = readBytes(cbr), v = readBytes(d / "vbr-V2.mp3"), m = readBytes(d / "mono-96.mp3"),
                    k48 = readBytes(d / "48k-192.mp3"), raw = readBytes(bare), p = readBytes(crc),
                    l = readBytes(d / "lsf-64.mp3");
        const std::vector<Frame> fb = framesOf(b), fr = framesOf(raw), fp = framesOf(p);
        add("truncated-mid-frame", slice(b, 0, b.size() - 1000));
        add("truncated-half", slice(v, 0, v.size() / 2));
        // Frame 0 of this encoding is the info frame, so ending at frame 2 leaves one frame of
        // audio.
        add("truncated-to-info-and-one", slice(b, 0, fb[2].offset));
        add("cut-from-the-middle", slice(b, fb[20].offset, fb[60].offset));
        // Starts 100 bytes into frame 10 and ends 33 bytes into frame 50, so the decoder has to
        // find its first header by searching and meets an incomplete frame at the end.
        add("cut-mid-frame-both-ends", slice(raw, fr[10].offset + 100, fr[50].offset + 33));
        add("joined-same-format", cat({b, b}));
        const char* frankenstein = "mpg123 -s keeps the first format only: it stops at a change of rate, "
                                   "and at a change of channel count cuts stereo frames into its mono output";
        add("joined-mono-then-stereo", cat({m, b}), frankenstein, false);
        add("joined-44k-then-48k", cat({b, k48}), frankenstein, false);
        add("joined-lsf-then-mpeg1", cat({l, b}), frankenstein, false);
        add("id3v2.2", cat({id3v2(2, 100), b}));
        add("id3v2.3", cat({id3v2(3, 2000), v}));
        add("id3v2.4-footer-and-id3v1", cat({id3v2(4, 50, true), b, id3v1()}));
        add("ape-and-id3v1", cat({b, ape(), id3v1()}));
        add("lyrics3-and-id3v1", cat({b, lyrics3(), id3v1()}));
        add("huge-cover-picture", cat({coverPicture(1500000), v}));
        add("tags-around-everything", cat({id3v2(3, 10), id3v2(4, 10), b, ape(), lyrics3(), id3v1()}));
        add("appended-id3v2", cat({b, id3v2(4, 20, true)}));
        const char* lone = "mpg123 and ffmpeg decode no lone frame: they wait for a second header";
        // Taken from the stream made without an info frame, so the single frame holds audio.
        add("one-frame", slice(raw, 0, fr[1].offset), lone);
        add("one-frame-with-ape", cat({slice(raw, 0, fr[1].offset), ape()}), lone);
        // Its main data lay in the frames before: silence of its length.
        add("one-frame-cut-from-the-middle", slice(raw, fr[5].offset, fr[6].offset), lone);
        // The filler contains no 0xFF byte and so cannot start a false sync.
        add("junk-between-frames", cat({slice(raw, 0, fr[30].offset), Bytes(777, 0x55), slice(raw, fr[30].offset, raw.size())}),
            "mpg123 keeps junk between frames in its bit reservoir: the frames after it that reach back decode "
            "wrong; this decoder gives the samples of the file without the junk");
        // An old ffmpeg-like LAME tag: another encoder string, the tag's CRC left as it was.
        Bytes lavf = b;
        // The encoder string follows the 4-byte header, 32 bytes of MPEG-1 stereo side information
        // and 120 bytes of Info fields. Exactly nine characters are copied, without the
        // terminator, so the byte after the string keeps its value.
        std::memcpy(lavf.data() + 36 + 120, "Lavf55.12", 9);
        add("lame-tag-crc-mismatch", lavf);
        // A side-information bit of frame 30 flipped under its CRC.
        Bytes damaged = p;
        // Skips the 4-byte header and the 2-byte CRC, then changes the fourth byte of the side
        // information, which the CRC covers.
        damaged[fp[30].offset + 6 + 3] ^= 0x10;
        add("crc-broken-frame", damaged, "mpg123 does not check the CRC: it plays the damaged frame, this decoder silence");
        return c;
    }();
    return built;
}

std::string tool()
{
    if (const char* other = std::getenv("ZELK_DECODE")) return other;  // a corpus run against another build
    return (fs::path(ZELK_BUILD_DIR) / "zelk-decode").string();
}

struct Compared {
    std::size_t ours = 0, theirs = 0;
    int maxDiff = 0;
    bool ran = false;
};

// Differences are taken over the common length only, so a short output can still show a maxDiff of
// 0. Callers must compare the two lengths as well.
Compared compare(const fs::path& ours, const fs::path& theirs)
{
    Compared c;
    const std::vector<int16_t> a = readRaw16(ours), b = readRaw16(theirs);
    c.ours = a.size();
    c.theirs = b.size();
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) c.maxDiff = std::max(c.maxDiff, std::abs(a[i] - b[i]));
    c.ran = true;
    return c;
}

class ZelkDecodeCorpus : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "the corpus is made with lame, sox and ffmpeg through the POSIX shell: not on Windows";
#endif
        // Checked before corpus() is first called, so that no time goes into encoding when there
        // is no decoder to test.
        if (!fs::exists(tool())) GTEST_SKIP() << "zelk-decode not built at " << tool();
        if (!corpus().missing.empty()) GTEST_SKIP() << corpus().missing << " is not installed";
    }
    const fs::path& dir() const { return corpus().dir; }
};

TEST_F(ZelkDecodeCorpus, DefaultPathAgreesWithMpg123)
{
    std::printf("%-28s %-10s %9s %9s %5s  %s\n", "file", "mode", "zelk", "mpg123", "diff", "");
    for (const Corpus::Entry& e : corpus().entries) {
        SCOPED_TRACE(e.name);
        for (const bool gapless : {true, false}) {
            const fs::path ours = dir() / "ours.raw", theirs = dir() / "theirs.raw";
            // Both modes and all entries share this path. Without the removal, a decoder that
            // wrote nothing would be judged by the output of the run before.
            fs::remove(ours);
            // The exit code is only kept here and is checked after the table line is printed, so a
            // failing file still gets its line.
            const int code = shell(q(tool()) + (gapless ? "" : " --no-gapless") + " --format raw -o " + q(ours) + " " +
                                   q(e.file) + " 2>" + q(dir() / "err.txt"));
            ASSERT_EQ(shell(std::string("mpg123 -q") + (gapless ? "" : " --no-gapless") + " -s " + q(e.file) + " >" +
                            q(theirs) + " 2>/dev/null"),
                          0);
            const Compared c = compare(ours, theirs);
            const bool same = code == 0 && c.ours == c.theirs && c.maxDiff <= 1;
            std::printf("%-28s %-10s %9zu %9zu %5d  %s\n", e.name.c_str(), gapless ? "gapless" : "no-gapless", c.ours,
                        c.theirs, c.maxDiff, same ? "" : e.mpg123Differs ? e.mpg123Differs : "DIFFERS");
            // The known differences are printed but not held to the checks below; for these
            // entries only mpg123's own exit code is asserted.
            if (e.mpg123Differs) continue;
            EXPECT_EQ(code, 0);
            EXPECT_EQ(c.ours, c.theirs) << (gapless ? "gapless" : "no-gapless");
            EXPECT_LE(c.maxDiff, 1) << (gapless ? "gapless" : "no-gapless");
        }
    }
}

// After its fade-in the plug-in path gives the default path's samples, on
// the corpus and on every conformance stream.
TEST_F(ZelkDecodeCorpus, PluginPathAgreesAfterItsFadeIn)
{
    std::vector<std::pair<std::string, fs::path>> files;
    for (const Corpus::Entry& e : corpus().entries)
        if (e.pluginPlays) files.push_back({e.name, e.file});
    // Adds nothing when the conformance directory is absent, and the test then covers the corpus
    // alone.
    for (const std::string& name : isoStreams()) files.push_back({name, vectorsDir() / "iso" / (name + ".bit")});
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        const fs::path exact = dir() / "exact.raw", plugin = dir() / "plugin.raw";
        // Both runs use --no-gapless, so the sample counts can be compared directly. This one is
        // the reference, so its failure ends the test.
        ASSERT_EQ(shell(q(tool()) + " --no-gapless --format raw -o " + q(exact) + " " + q(file)), 0);
        fs::remove(plugin);
        EXPECT_EQ(shell(q(tool()) + " --path plugin --no-gapless --format raw -o " + q(plugin) + " " + q(file)), 0);
        const std::vector<int16_t> a = readRaw16(exact), b = readRaw16(plugin);
        EXPECT_EQ(a.size(), b.size());
        // The fade-in covers the first 100 ms the plug-in delivers (at most
        // 48 kHz, both channels); frames lost before them are silence already.
        std::size_t lead = 0;
        while (lead < b.size() && b[lead] == 0) ++lead;
        std::size_t differ = 0;
        // Skips 48000 / 10 * 2 = 9600 samples after the leading silence, which is 100 ms of stereo
        // at 48 kHz and longer at lower rates or in mono. An output that ends before that point,
        // such as a single frame of 2304 samples, is compared by length only.
        for (std::size_t i = lead + 48000 / 10 * 2; i < std::min(a.size(), b.size()); ++i) differ += a[i] != b[i];
        EXPECT_EQ(differ, 0u);
        std::printf("%-28s exact %9zu plug-in %9zu, %zu samples differ after 100 ms\n", name.c_str(), a.size(), b.size(),
                    differ);
    }
}

}  // namespace
