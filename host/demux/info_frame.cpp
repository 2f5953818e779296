#include "host/demux/info_frame.h"

#include <algorithm>
#include <cstring>

namespace zelk::demux {
namespace {

constexpr std::size_t kVbriOffset = 4 + 32;  // always after MPEG-1 stereo side info
constexpr std::size_t kVbriFixedBytes = 26;
constexpr std::size_t kLameTagBytes = 36;

uint32_t be(const uint8_t* p, std::size_t n)
{
    uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

// CRC-16 with polynomial 0x8005, bit-reflected, initial value 0: what LAME
// stores over the frame bytes in front of the tag's last two bytes.
uint16_t crc16(const uint8_t* p, std::size_t n)
{
    uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool lameAt(std::span<const uint8_t> f, std::size_t at, LameExtension& lame)
{
    if (at + kLameTagBytes > f.size())
        return false;
    const uint8_t* t = f.data() + at;
    if (std::memcmp(t, "LAME", 4) != 0 && std::memcmp(t, "Lavf", 4) != 0 && std::memcmp(t, "Lavc", 4) != 0)
        return false;
    lame.encoder.clear();
    // Stops at the first byte that is not printable ASCII, so the string can go into text output
    // as it is.
    for (int i = 0; i < 9 && t[i] >= 0x20 && t[i] < 0x7F; ++i)
        lame.encoder.push_back(static_cast<char>(t[i]));
    while (!lame.encoder.empty() && lame.encoder.back() == ' ')
        lame.encoder.pop_back();
    lame.tagRevision = t[9] >> 4;
    lame.vbrMethod = t[9] & 15;
    lame.lowpassHz = t[10] * 100;
    // Three bytes hold two 12-bit numbers, delay first: 0x24045A gives 0x240 = 576 and 0x45A =
    // 1114.
    lame.encoderDelay = static_cast<int32_t>(be(t + 21, 3) >> 12);
    lame.padding = static_cast<int32_t>(be(t + 21, 3) & 0xFFF);
    // The sum runs from the frame header through tag byte 33. A mismatch is only recorded; the
    // values read above are kept.
    lame.crcValid = crc16(f.data(), at + 34) == be(t + 34, 2);
    return true;
}

void parseXing(std::span<const uint8_t> f, std::size_t at, InfoFrame& info)
{
    info.kind = f[at] == 'X' ? InfoKind::Xing : InfoKind::Info;
    std::size_t p = at + 4;
    if (p + 4 > f.size())
        return;
    const uint32_t flags = be(f.data() + p, 4);
    p += 4;
    auto field = [&](uint32_t bit, std::size_t bytes, bool& present) {
        if (!(flags & bit))
            return false;
        if (p + bytes > f.size()) {
            p = f.size();  // later fields lie beyond it too
            return false;
        }
        present = true;
        p += bytes;
        return true;
    };
    if (field(1, 4, info.hasFrames))
        info.frames = be(f.data() + p - 4, 4);
    if (field(2, 4, info.hasBytes))
        info.bytes = be(f.data() + p - 4, 4);
    if (field(4, 100, info.hasToc)) {
        std::memcpy(info.toc.data(), f.data() + p - 100, 100);
        // Positions must not go backwards, or seeking through them would.
        info.hasToc = std::is_sorted(info.toc.begin(), info.toc.end());
    }
    if (field(8, 4, info.hasQuality))
        info.quality = be(f.data() + p - 4, 4);
    // LAME writes every field, so its tag sits 120 bytes after the marker;
    // other writers leave fields out, and the tag then follows the last one.
    info.hasLame = lameAt(f, p, info.lame) || (p != at + 120 && lameAt(f, at + 120, info.lame));
}

void parseVbri(std::span<const uint8_t> f, InfoFrame& info)
{
    info.kind = InfoKind::Vbri;
    const uint8_t* v = f.data() + kVbriOffset;
    // The caller has checked only as far as the four marker bytes. A header cut before its 26
    // bytes are complete leaves the kind set and the numbers absent.
    if (kVbriOffset + kVbriFixedBytes > f.size())
        return;
    info.vbriVersion = static_cast<int32_t>(be(v + 4, 2));
    info.vbriDelay = static_cast<int32_t>(be(v + 6, 2));
    info.quality = be(v + 8, 2);
    info.bytes = be(v + 10, 4);
    info.frames = be(v + 14, 4);
    info.hasQuality = info.hasBytes = info.hasFrames = true;
    const std::size_t entries = be(v + 18, 2);
    const uint32_t scale = be(v + 20, 2);
    const std::size_t entryBytes = be(v + 22, 2);
    info.vbriFramesPerEntry = be(v + 24, 2);
    // A table that is empty, has an unsupported entry width or does not fit is left out whole,
    // while the counts above stand. The earlier length check keeps the subtraction from wrapping.
    if (entries == 0 || entryBytes < 1 || entryBytes > 4 || info.vbriFramesPerEntry == 0 ||
        entries * entryBytes > f.size() - kVbriOffset - kVbriFixedBytes)
        return;
    info.vbriToc.resize(entries);
    // Entries are stored in units of scale: 261 with scale 2 means 522 bytes.
    for (std::size_t i = 0; i < entries; ++i)
        info.vbriToc[i] = be(v + kVbriFixedBytes + i * entryBytes, entryBytes) * scale;
}

}  // namespace

InfoFrame parseInfoFrame(std::span<const uint8_t> frame, const MpegHeader& header)
{
    InfoFrame info;
    if (header.layer != 3)
        return info;
    // Without this cut, a longer span would let fields be read out of the next frame.
    frame = frame.first(std::min<std::size_t>(frame.size(), static_cast<std::size_t>(header.frameBytes)));
    // LAME places the marker right after the side information; some writers
    // ignore the CRC word of a protected frame when placing it.
    for (std::size_t at : {std::size_t(header.sideInfoEnd), std::size_t(header.sideInfoEnd - (header.crcPresent ? 2 : 0))}) {
        // In MPEG-1 stereo with a CRC the places tried are 38 and 36; without one both are 36 and
        // the second try changes nothing.
        if (at + 4 <= frame.size() &&
            (std::memcmp(frame.data() + at, "Xing", 4) == 0 || std::memcmp(frame.data() + at, "Info", 4) == 0)) {
            parseXing(frame, at, info);
            return info;
        }
    }
    if (kVbriOffset + 4 <= frame.size() && std::memcmp(frame.data() + kVbriOffset, "VBRI", 4) == 0)
        parseVbri(frame, info);
    return info;
}

bool mayHoldInfoMarker(std::span<const uint8_t> frame)
{
    auto holds = [&](std::size_t at, const char* marker) {
        return at + 4 <= frame.size() && std::memcmp(frame.data() + at, marker, 4) == 0;
    };
    // The first letter turns away almost every audio frame.
    auto xingOrInfo = [&](std::size_t at) {
        const uint8_t first = at < frame.size() ? frame[at] : 0;
        return (first == 'X' && holds(at, "Xing")) || (first == 'I' && holds(at, "Info"));
    };
    // Where parseInfoFrame looks for Xing or Info: after the header and 9, 17
    // or 32 bytes of side information, with or without the CRC word.
    return xingOrInfo(4 + 9) || xingOrInfo(4 + 2 + 9) || xingOrInfo(4 + 17) || xingOrInfo(4 + 2 + 17) ||
           xingOrInfo(4 + 32) || xingOrInfo(4 + 2 + 32) || holds(kVbriOffset, "VBRI");
}

const char* infoKindName(InfoKind kind)
{
    switch (kind) {
    case InfoKind::None: return "";
    case InfoKind::Xing: return "Xing";
    case InfoKind::Info: return "Info";
    case InfoKind::Vbri: return "VBRI";
    }
    return "?";
}

}  // namespace zelk::demux
