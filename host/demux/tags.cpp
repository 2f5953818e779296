/*
 * Finds tags by their markers and peels them off the ends of a byte range, or measures one at a
 * given offset. Each reader gets a range, checks marker and size fields against it, and returns
 * the whole tag's size or 0, so a caller can move its edge by the result and ask again. That loop
 * handles stacked tags of different kinds without any reader knowing about the others. The readers
 * subtract unsigned offsets, so the start of a range must not lie beyond its end. Nothing is
 * remembered between calls.
 */
#include "host/demux/tags.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zelk::demux {
namespace {

constexpr uint64_t kId3v2HeaderBytes = 10;
constexpr uint64_t kId3v1Bytes = 128;
constexpr uint64_t kApeFooterBytes = 32;
constexpr uint64_t kLyricsTrailerBytes = 15;  // six-digit size + "LYRICS200"
// The array also holds a terminating zero, so comparisons use the length 11 and not its sizeof.
constexpr char kLyricsBegin[] = "LYRICSBEGIN";
// Files that stack tags without end are hostile; real ones carry two or three.
constexpr int kMaxTagsPerEnd = 64;

// A short read counts as failure, and out may then be partly filled. The length comes from the
// array's type, so it cannot disagree with the buffer.
template <std::size_t N>
bool readExact(ByteSource& source, uint64_t offset, std::array<uint8_t, N>& out)
{
    return source.read(offset, out.data(), N) == N;
}

// Builds the value byte by byte, so the host's byte order does not matter: D0 07 00 00 gives 2000.
// The casts keep the shift by 24 out of a signed int's sign bit.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// An ID3v2 header or footer ("ID3" or "3DI" first): version 2-4, a revision
// that is not 0xFF and a 28-bit syncsafe size of the tag body.
bool id3v2Body(const uint8_t* p, const char* magic, uint64_t& body)
{
    // Syncsafe bytes carry seven bits each, so a set top bit in any of the four rules the tag out.
    // On failure body is left as it was.
    if (std::memcmp(p, magic, 3) != 0 || p[3] < 2 || p[3] > 4 || p[4] == 0xFF ||
        ((p[6] | p[7] | p[8] | p[9]) & 0x80))
        return false;
    // The bytes 00 00 02 01 give 2 * 128 + 1 = 257. The result stays below 2^28, so adding header
    // and footer sizes cannot overflow.
    body = uint64_t(p[6]) << 21 | uint64_t(p[7]) << 14 | uint64_t(p[8]) << 7 | p[9];
    return true;
}

// Whole tag size when an ID3v2 tag starts at offset and fits before limit.
uint64_t id3v2At(ByteSource& source, uint64_t offset, uint64_t limit)
{
    std::array<uint8_t, kId3v2HeaderBytes> h;
    uint64_t body = 0;
    if (limit - offset < kId3v2HeaderBytes || !readExact(source, offset, h) || !id3v2Body(h.data(), "ID3", body))
        return 0;
    // Only version 4 has the footer flag. The size field counts neither header nor footer, so a
    // body of 257 bytes makes a tag of 267 bytes, or 277 with a footer.
    const bool footer = h[3] == 4 && (h[5] & 0x10);
    const uint64_t total = kId3v2HeaderBytes + body + (footer ? kId3v2HeaderBytes : 0);
    return total <= limit - offset ? total : 0;
}

uint64_t id3v1Before(ByteSource& source, uint64_t start, uint64_t end)
{
    // The tag has a fixed length and no size field, so its three marker bytes are all there is to
    // check.
    std::array<uint8_t, 3> t;
    if (end - start < kId3v1Bytes || !readExact(source, end - kId3v1Bytes, t))
        return 0;
    return std::memcmp(t.data(), "TAG", 3) == 0 ? kId3v1Bytes : 0;
}

uint64_t apeBefore(ByteSource& source, uint64_t start, uint64_t end)
{
    std::array<uint8_t, kApeFooterBytes> f;
    if (end - start < kApeFooterBytes || !readExact(source, end - kApeFooterBytes, f))
        return 0;
    if (std::memcmp(f.data(), "APETAGEX", 8) != 0)
        return 0;
    const uint32_t version = le32(&f[8]);
    const uint64_t size = le32(&f[12]);  // items + footer, header excluded
    const uint32_t flags = le32(&f[20]);
    // Bit 29 marks a header, which cannot end a tag. A size below 32 could not even hold the
    // footer that was just read.
    if ((version != 1000 && version != 2000) || (flags & (1u << 29)) || size < kApeFooterBytes)
        return 0;
    // The size field leaves the header out: 232 bytes of items and footer make 264 with one. The
    // sum is 64 bits wide, so a size near 2^32 does not wrap before the range check.
    const bool hasHeader = (flags & (1u << 31)) != 0;
    const uint64_t total = size + (hasHeader ? kApeFooterBytes : 0);
    if (total > end - start)
        return 0;
    // The footer promised a header, so one must stand exactly where the size leads; a wrong size
    // would point at other bytes and fail here.
    if (hasHeader) {
        std::array<uint8_t, kApeFooterBytes> h;
        if (!readExact(source, end - total, h) || std::memcmp(h.data(), "APETAGEX", 8) != 0 ||
            !(le32(&h[20]) & (1u << 29)))
            return 0;
    }
    return total;
}

uint64_t lyrics3Before(ByteSource& source, uint64_t start, uint64_t end)
{
    std::array<uint8_t, kLyricsTrailerBytes> t;
    if (end - start < kLyricsTrailerBytes + 11 || !readExact(source, end - kLyricsTrailerBytes, t))
        return 0;
    if (std::memcmp(&t[6], "LYRICS200", 9) != 0)
        return 0;
    // Six decimal digits, the size from LYRICSBEGIN up to the digits themselves: "000143" gives
    // 143 and a total of 158. Any other character ends the attempt.
    uint64_t size = 0;
    for (int i = 0; i < 6; ++i) {
        if (t[i] < '0' || t[i] > '9')
            return 0;
        size = size * 10 + (t[i] - '0');
    }
    const uint64_t total = size + kLyricsTrailerBytes;
    std::array<uint8_t, 11> begin;
    if (size < 11 || total > end - start || !readExact(source, end - total, begin) ||
        std::memcmp(begin.data(), kLyricsBegin, 11) != 0)
        return 0;
    return total;
}

uint64_t id3v2FooterBefore(ByteSource& source, uint64_t start, uint64_t end)
{
    std::array<uint8_t, kId3v2HeaderBytes> f;
    uint64_t body = 0;
    if (end - start < 2 * kId3v2HeaderBytes || !readExact(source, end - kId3v2HeaderBytes, f) ||
        !id3v2Body(f.data(), "3DI", body))
        return 0;
    const uint64_t total = body + 2 * kId3v2HeaderBytes;
    if (total > end - start)
        return 0;
    // The footer repeats the header: insist on it before trusting the size.
    return id3v2At(source, end - total, end) == total ? total : 0;
}

// The one tag that ends at end and starts at or after start, read from its
// trailer, with its kind; 0 when none does.
uint64_t trailingTag(ByteSource& source, uint64_t start, uint64_t end, TagKind& kind)
{
    // The readers share one signature so that they can be tried in turn; the first that fits
    // decides, and kind is written only then.
    const struct {
        TagKind kind;
        uint64_t (*before)(ByteSource&, uint64_t, uint64_t);
    } readers[] = {{TagKind::Id3v1, id3v1Before},
                   {TagKind::Ape, apeBefore},
                   {TagKind::Lyrics3v2, lyrics3Before},
                   {TagKind::Id3v2, id3v2FooterBefore}};
    for (const auto& r : readers) {
        if (const uint64_t n = r.before(source, start, end)) {
            kind = r.kind;
            return n;
        }
    }
    return 0;
}

}  // namespace

// Takes the leading tags first and passes their end as the lower bound for the trailing ones, so
// no byte is claimed from both sides and audioStart never exceeds audioEnd.
AudioRange findAudioRange(ByteSource& source)
{
    AudioRange range;
    const uint64_t size = source.size();
    uint64_t start = 0;
    for (int i = 0; i < kMaxTagsPerEnd; ++i) {
        const uint64_t n = id3v2At(source, start, size);
        if (n == 0)
            break;
        range.tags.push_back({TagKind::Id3v2, start, n});
        start += n;
    }

    uint64_t end = size;
    std::vector<TagRange> trailing;
    // Each pass reads the trailer that the last one uncovered. In a file of 10000 bytes ending in
    // an APE tag of 264 and an ID3v1 tag, end goes to 9872 and then to 9608.
    for (int i = 0; i < kMaxTagsPerEnd; ++i) {
        TagKind kind = TagKind::Id3v1;
        const uint64_t n = trailingTag(source, start, end, kind);
        if (n == 0)
            break;
        end -= n;
        trailing.push_back({kind, end, n});
    }
    // Trailing tags were found last one first; inserting them in reverse restores file order.
    range.tags.insert(range.tags.end(), trailing.rbegin(), trailing.rend());
    range.audioStart = start;
    range.audioEnd = end;
    return range;
}

uint64_t tagAt(ByteSource& source, uint64_t offset, uint64_t limit)
{
    if (offset >= limit)
        return 0;
    if (const uint64_t n = id3v2At(source, offset, limit))
        return n;
    // Fewer than 32 bytes may be left before limit, so the read is cut to that and got decides
    // which markers can be tested.
    std::array<uint8_t, kApeFooterBytes> h{};
    const std::size_t got = source.read(offset, h.data(), std::min<uint64_t>(h.size(), limit - offset));
    if (got >= 3 && std::memcmp(h.data(), "TAG", 3) == 0)
        return limit - offset >= kId3v1Bytes ? kId3v1Bytes : 0;
    if (got < kApeFooterBytes || std::memcmp(h.data(), "APETAGEX", 8) != 0)
        return 0;
    // A header says it is one (bit 29) and that a footer follows (bit 31).
    const uint32_t version = le32(&h[8]);
    const uint64_t size = le32(&h[12]);
    const uint32_t flags = le32(&h[20]);
    if ((version != 1000 && version != 2000) || !(flags & (1u << 29)) || !(flags & (1u << 31)) ||
        size < kApeFooterBytes || size + kApeFooterBytes > limit - offset)
        return 0;
    // The footer must confirm the header: apeBefore reads the tag again from its end and has to
    // arrive at the same total.
    return apeBefore(source, offset, offset + size + kApeFooterBytes) == size + kApeFooterBytes ? size + kApeFooterBytes : 0;
}

// An ID3v1 tag behind an APE tag of 264 bytes gives 128 + 264 = 392. The kinds are not reported,
// only the sum.
uint64_t tagsBefore(ByteSource& source, uint64_t start, uint64_t end)
{
    uint64_t p = end;
    TagKind kind = TagKind::Id3v1;
    for (int i = 0; i < 8 && p > start; ++i) {
        const uint64_t n = trailingTag(source, start, p, kind);
        if (n == 0)
            break;
        p -= n;
    }
    return end - p;
}

const char* tagName(TagKind kind)
{
    switch (kind) {
    case TagKind::Id3v2: return "ID3v2";
    case TagKind::Id3v1: return "ID3v1";
    case TagKind::Ape: return "APEv2";
    case TagKind::Lyrics3v2: return "Lyrics3v2";
    }
    return "?";
}

}  // namespace zelk::demux
