/*
 * Turns a byte source into one StreamAnalysis and answers questions from it: which decoded samples
 * belong in the output, why nothing can be decoded, and what to print about the stream. Data flows
 * one way, from the tag-free byte range to the frame index, from the index's first frame to the
 * information frame, and from both to the gapless trim. The span functions then work on sample
 * positions alone, while the check for undecodable streams goes back to the source and reads frame
 * headers again.
 */
#include "host/demux/stream_summary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace zelk::demux {

// Leaves known false unless a LAME tag exists and its numbers fit the indexed frames. With delay
// 576, padding 1000 and 100 frames of 1152 samples, the 115200 decoded samples give outputStart
// 576 + 529 = 1105 and outputSamples 115200 - 1576 = 113624.
Gapless gaplessFor(const InfoFrame& info, const FrameIndex& index)
{
    Gapless g;
    const std::size_t have = index.frames.size();
    if (!info.hasLame || have == 0)
        return g;
    // Without a frame count the tag can only describe the frames there are.
    const std::size_t declared = info.hasFrames ? info.frames : have;
    // The sample count of the declared frames: the position of the first frame after them when the
    // stream holds more, else the missing frames are added at the last frame's size. With 90 of
    // 100 frames present that is 103680 + 10 * 1152 = 115200.
    const uint64_t declaredSamples =
        declared < have ? index.frames[declared].sample
                        : index.totalSamples + (declared - have) * static_cast<uint64_t>(index.frames.back().samples);
    const uint64_t trimmed = static_cast<uint64_t>(info.lame.encoderDelay) + static_cast<uint64_t>(info.lame.padding);
    // This check comes before the subtraction below, which is unsigned and would wrap if delay and
    // padding exceeded the declared samples.
    if (trimmed > declaredSamples || declared == 0)
        return g;  // the tag does not describe these frames
    g.known = true;
    g.encoderDelay = static_cast<uint32_t>(info.lame.encoderDelay);
    g.padding = static_cast<uint32_t>(info.lame.padding);
    g.outputStart = g.encoderDelay + kDecoderDelay;
    g.complete = have >= declared;
    if (g.complete) {
        g.outputSamples = declaredSamples - trimmed;
        if (declared < have)
            g.tailFrom = declaredSamples;
    } else {
        // With frames missing, the padding was never reached, so everything after the decoder's
        // lag is kept. The comparison keeps a very short stream at 0 instead of wrapping.
        g.outputSamples = index.totalSamples > g.outputStart ? index.totalSamples - g.outputStart : 0;
    }
    return g;
}

std::vector<Span> outputSpans(const StreamAnalysis& s, bool gapless)
{
    const uint64_t total = s.index.totalSamples;
    // One span from 0 to the total, which is an empty span for an empty index; clipSpans skips
    // spans of size 0.
    if (!gapless || !s.gapless.known)
        return {{0, total}};
    const Gapless& g = s.gapless;
    // A padding shorter than the decoder delay leaves the encoder's last
    // samples beyond the stream's end: the output is that much shorter.
    uint64_t end = std::min(total, g.outputStart + g.outputSamples);
    // With a padding below 529 the first stretch would run past tailFrom. Padding 200 would
    // overshoot by 329 samples, and those would be kept twice, once here and once in the tail.
    if (g.tailFrom > 0)
        end = std::min(end, g.tailFrom);
    std::vector<Span> spans;
    if (g.outputStart < end)
        spans.push_back({g.outputStart, end});
    if (g.tailFrom > 0 && g.tailFrom < total)
        spans.push_back({g.tailFrom, total});
    return spans;
}

// Walks the spans while using up start, then length. For {1105, 2000} and {3000, 4000} with start
// 900 and length 50, the first span's 895 samples are skipped, start drops to 5, and the result is
// {3005, 3055}. A start beyond the kept samples gives an empty list.
std::vector<Span> clipSpans(const std::vector<Span>& spans, uint64_t start, uint64_t length)
{
    std::vector<Span> out;
    for (const Span& span : spans) {
        if (length == 0)
            break;
        const uint64_t size = span.to - span.from;
        if (start >= size) {
            start -= size;
            continue;
        }
        // start is below size here, so the subtraction cannot wrap, and a huge length is cut to
        // what the span still holds.
        const uint64_t take = std::min(size - start, length);
        out.push_back({span.from + start, span.from + start + take});
        length -= take;
        start = 0;
    }
    return out;
}

// The steps depend on each other: the index needs the tag-free range, the information frame is
// looked for in the first indexed frame, and gaplessFor must see the index after that frame is
// dropped, or its sample positions would be off by one frame. Without frames, the later fields
// keep their defaults.
StreamAnalysis analyseStream(ByteSource& source)
{
    StreamAnalysis s;
    s.range = findAudioRange(source);
    s.index = buildFrameIndex(source, s.range.audioStart, s.range.audioEnd);
    if (s.index.frames.empty())
        return s;
    const FrameEntry& first = s.index.frames.front();
    std::vector<uint8_t> bytes(first.bytes);
    // A short read shrinks the buffer, so parseInfoFrame sees only bytes that were really read.
    bytes.resize(source.read(first.offset, bytes.data(), bytes.size()));
    s.info = parseInfoFrame(bytes, s.index.first);
    if (s.info.kind != InfoKind::None) {
        s.hasInfoFrame = true;
        // Offset and size are copied before dropFirstFrame, because first refers to an entry
        // inside the index being changed.
        s.infoFrameOffset = first.offset;
        s.infoFrameBytes = first.bytes;
        dropFirstFrame(s.index, source);
    }
    s.gapless = gaplessFor(s.info, s.index);
    return s;
}

namespace {

// Free format: bitrate_index 0, so no length to walk by; the frame length is
// the distance to the next header of the same kind. Two such headers with the
// same version, layer and rate make a free-format stream; gives the offset of
// the first of them.
std::optional<uint64_t> freeFormatStart(ByteSource& source, uint64_t start, uint64_t end)
{
    WindowReader reader(source);
    uint8_t first[4];
    uint64_t firstAt = 0;
    int seen = 0;
    // Looks at no more than the first 1 MiB of the range, so a long stream without such headers is
    // not read to its end.
    for (uint64_t p = start; p + 4 <= end && p < start + 1024 * 1024; ++p) {
        uint8_t b[4];
        if (!reader.get(p, b, 4))
            break;
        // Eleven sync bits, a version and a layer that are not reserved, bitrate index 0 and a
        // sample rate index other than 3.
        const bool candidate = b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && ((b[1] >> 3) & 3) != 1 &&
                               ((b[1] >> 1) & 3) != 0 && (b[2] >> 4) == 0 && ((b[2] >> 2) & 3) != 3;
        if (!candidate)
            continue;
        // The first candidate is the pattern and counts as one; its offset is returned once two
        // later headers agree with it. The mask 0xFC leaves out the padding and private bits,
        // which may differ from frame to frame.
        if (seen == 0) {
            std::memcpy(first, b, 4);
            firstAt = p;
            seen = 1;
        } else if (b[1] == first[1] && (b[2] & 0xFC) == (first[2] & 0xFC) && ++seen >= 3) {
            return firstAt;
        }
        p += 3;
    }
    return std::nullopt;
}

// One "Key: value" line; only literal formats are passed.
template <class... Args>
void line(std::string& out, const char* format, Args... args)
{
    // Longer text is cut to 511 characters; the newline is added separately and so survives the
    // cut.
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    out += text;
    out += '\n';
}

// Hours, minutes and seconds with milliseconds: 3725.5 gives 1:02:05.500. Only the whole minutes
// are subtracted for the last field, so the fraction stays with the seconds.
std::string clock(double seconds)
{
    char text[32];
    const auto whole = static_cast<uint64_t>(seconds);
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%06.3f", whole / 3600, unsigned(whole / 60 % 60),
                  seconds - static_cast<double>(whole - whole % 60));
    return text;
}

}  // namespace

std::string undecodableReason(ByteSource& source, const StreamAnalysis& s)
{
    // Collected over all frames, because a single MPEG-1 or MPEG-2 Layer III frame further on
    // still makes the answer empty.
    bool mpeg25 = false, layer1 = false, layer2 = false;
    uint8_t b[4];
    MpegHeader h;
    for (const FrameEntry& f : s.index.frames) {
        if (source.read(f.offset, b, 4) != 4 || !parseMpegHeader(b, h))
            continue;
        if (h.layer == 3 && h.version != MpegVersion::Mpeg25)
            return "";
        mpeg25 |= h.version == MpegVersion::Mpeg25;
        layer1 |= h.layer == 1;
        layer2 |= h.layer == 2;
    }
    // The frame walk cannot follow free-format frames, so in such a stream it
    // can only lock onto false headers inside their payload (Layer I ones, say),
    // all of them after the stream's first real header.
    const std::optional<uint64_t> freeAt = freeFormatStart(source, s.range.audioStart, s.range.audioEnd);
    if (freeAt && (s.index.frames.empty() || *freeAt < s.index.frames.front().offset))
        return kFreeFormatUnsupported;
    if (mpeg25)
        return "MPEG-2.5 is not supported";
    if (layer2)
        return "Layer II is not supported";
    if (layer1)
        return "Layer I is not supported";
    // Gets here with a value only when frames are indexed but none of their headers could be read
    // and parsed again.
    if (freeAt)
        return kFreeFormatUnsupported;
    return kNoMpegAudio;
}

std::string describeStream(const StreamAnalysis& s, const std::string& undecodable)
{
    std::string out;
    const FrameIndex& x = s.index;
    if (undecodable == kFreeFormatUnsupported) {
        out += "Format: free format\n";
    } else if (x.frames.empty()) {
        out += "Format: no MPEG audio frames\n";
    } else {
        const MpegHeader& h = x.first;
        const char* change = x.formatChanges && x.channelChanges ? ", sample rate and channel count change mid-stream"
                             : x.formatChanges                   ? ", sample rate changes mid-stream"
                             : x.channelChanges                  ? ", channel count changes mid-stream"
                                                                 : "";
        line(out, "Format: %s Layer %s, %d Hz, %d channel%s (%s)%s", versionName(h.version),
             h.layer == 1 ? "I" : h.layer == 2 ? "II" : "III", h.sampleRate, h.channels, h.channels == 1 ? "" : "s",
             modeName(h.mode), change);
        // The index is not empty in this branch, so both iterators point at a frame. A spread of
        // one byte still counts as constant, since padding adds one byte to a Layer III frame: 128
        // kbit/s at 44100 Hz alternates between 417 and 418 bytes.
        const auto [lo, hi] = std::minmax_element(x.frames.begin(), x.frames.end(),
                                                  [](const FrameEntry& a, const FrameEntry& b) { return a.bytes < b.bytes; });
        uint64_t audioBytes = 0;
        for (const FrameEntry& f : x.frames)
            audioBytes += f.bytes;
        const double seconds = static_cast<double>(x.totalSamples) / h.sampleRate;
        // The audio frames' own bitrate: the information frame is not audio.
        if (hi->bytes - lo->bytes <= 1 && !x.formatChanges && !x.channelChanges)
            line(out, "Bitrate: %d kbit/s (constant)", h.bitrateKbps);
        else
            line(out, "Bitrate: %.0f kbit/s (average, variable)", seconds > 0 ? audioBytes * 8 / seconds / 1000 : 0.0);
        // What a whole decode keeps: frames appended after the declared ones too.
        uint64_t samples = 0;
        for (const Span& span : outputSpans(s, true))
            samples += span.to - span.from;
        line(out, "Duration: %s (%" PRIu64 " samples)", clock(static_cast<double>(samples) / h.sampleRate).c_str(), samples);
        line(out, "Frames: %zu", x.frames.size());
        if (x.damagedBytes > 0)
            line(out, "Damage: %" PRIu64 " bytes between frames in %" PRIu64 " stretch(es), no frame readable there",
                 x.damagedBytes, static_cast<uint64_t>(x.damagedBefore.size()));
    }
    std::string tags;
    for (const TagRange& t : s.range.tags) {
        // Large enough for the longest entry: separator 2, name 9, two 20-digit numbers and 13
        // characters of fixed text make 64.
        char one[96];
        std::snprintf(one, sizeof one, "%s%s (%" PRIu64 " bytes at %" PRIu64 ")", tags.empty() ? "" : ", ",
                      tagName(t.kind), t.size, t.offset);
        tags += one;
    }
    line(out, "Tags: %s", tags.empty() ? "none" : tags.c_str());
    if (s.hasInfoFrame) {
        std::string detail = infoKindName(s.info.kind);
        if (s.info.hasFrames)
            detail += ", " + std::to_string(s.info.frames) + " frames";
        if (s.info.hasBytes)
            detail += ", " + std::to_string(s.info.bytes) + " bytes";
        if (s.info.hasToc || !s.info.vbriToc.empty())
            detail += ", TOC";
        line(out, "Information frame: %s", detail.c_str());
    }
    if (s.info.hasLame)
        line(out, "Encoder: %s%s", s.info.lame.encoder.c_str(), s.info.lame.crcValid ? "" : " (LAME tag CRC failed; its delay and padding are used)");
    if (s.gapless.known)
        line(out, "Gapless: encoder delay %u, padding %u", s.gapless.encoderDelay, s.gapless.padding);
    else
        out += "Gapless: unknown\n";
    // The no-audio reason gets no line here; for an empty index the Format line has already said
    // it.
    if (!undecodable.empty() && undecodable != kNoMpegAudio)
        line(out, "Decodable: no, %s", undecodable.c_str());
    return out;
}

}  // namespace zelk::demux
