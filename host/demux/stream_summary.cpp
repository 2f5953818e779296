/*
 * Combines tag ranges, frame index and information frame into one analysis and prints it as text.
 * analyseStream finds the audio range, indexes it, parses the first frame and drops it if it is an
 * information frame. Only then does it work out the gapless trim, which needs a sample total
 * without that frame. describeStream works from the finished result and does not go back to the
 * source.
 */
#include "host/demux/stream_summary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

namespace zelk::demux {

Gapless gaplessFor(const InfoFrame& info, uint64_t totalSamples)
{
    Gapless g;
    if (!info.hasLame)
        return g;
    const uint64_t trimmed = static_cast<uint64_t>(info.lame.encoderDelay) + static_cast<uint64_t>(info.lame.padding);
    // Also keeps the subtraction below from wrapping; equality passes and leaves 0 samples.
    if (trimmed > totalSamples)
        return g;  // the tag does not describe these frames
    g.known = true;
    g.encoderDelay = static_cast<uint32_t>(info.lame.encoderDelay);
    g.padding = static_cast<uint32_t>(info.lame.padding);
    // The decoder delay moves the start but is not taken off the length: 115200 samples with delay
    // 576 and padding 1114 leave 113510.
    g.outputStart = g.encoderDelay + kDecoderDelay;
    g.outputSamples = totalSamples - trimmed;
    return g;
}

StreamAnalysis analyseStream(ByteSource& source)
{
    StreamAnalysis s;
    s.range = findAudioRange(source);
    s.index = buildFrameIndex(source, s.range.audioStart, s.range.audioEnd);
    if (s.index.frames.empty())
        return s;
    const FrameEntry& first = s.index.frames.front();
    std::vector<uint8_t> bytes(first.bytes);
    // Shrinks the buffer to what was read, so that a short read does not pass filler zeros off as
    // frame content.
    bytes.resize(source.read(first.offset, bytes.data(), bytes.size()));
    s.info = parseInfoFrame(bytes, s.index.first);
    // first refers into the vector that dropFirstFrame erases from, so its offset and size are
    // saved before that call.
    if (s.info.kind != InfoKind::None) {
        s.hasInfoFrame = true;
        s.infoFrameOffset = first.offset;
        s.infoFrameBytes = first.bytes;
        dropFirstFrame(s.index);
    }
    s.gapless = gaplessFor(s.info, s.index.totalSamples);
    return s;
}

namespace {

// One "Key: value" line; only literal formats are passed.
template <class... Args>
void line(std::string& out, const char* format, Args... args)
{
    // Text beyond 511 characters is cut; the newline is added separately, so a cut line still
    // ends.
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    out += text;
    out += '\n';
}

std::string clock(double seconds)
{
    char text[32];
    const auto whole = static_cast<uint64_t>(seconds);
    // Seconds count from the start of the minute and keep their fraction: 3725.5 gives
    // 1:02:05.500.
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%06.3f", whole / 3600, unsigned(whole / 60 % 60),
                  seconds - static_cast<double>(whole - whole % 60));
    return text;
}

}  // namespace

std::string describeStream(const StreamAnalysis& s)
{
    std::string out;
    const FrameIndex& x = s.index;
    // Also true when the information frame was the only frame; its details are still printed
    // below.
    if (x.frames.empty()) {
        out += "Format: no MPEG audio frames\n";
    } else {
        const MpegHeader& h = x.first;
        line(out, "Format: %s Layer %s, %d Hz, %d channel%s (%s)%s", versionName(h.version),
             h.layer == 1 ? "I" : h.layer == 2 ? "II" : "III", h.sampleRate, h.channels, h.channels == 1 ? "" : "s",
             modeName(h.mode), x.formatChanges ? ", changes mid-stream" : "");
        const auto [lo, hi] = std::minmax_element(x.frames.begin(), x.frames.end(),
                                                  [](const FrameEntry& a, const FrameEntry& b) { return a.bytes < b.bytes; });
        // Only frame bytes count, so tags and skipped bytes do not raise the average: 4,000,000
        // bytes over 250 s give 128 kbit/s.
        uint64_t audioBytes = 0;
        for (const FrameEntry& f : x.frames)
            audioBytes += f.bytes;
        const double seconds = static_cast<double>(x.totalSamples) / h.sampleRate;
        // Padding makes Layer III frames of one bitrate differ by a byte, such as 417 and 418,
        // which still counts as constant.
        if (hi->bytes - lo->bytes <= 1 && !x.formatChanges)
            line(out, "Bitrate: %d kbit/s (constant)", h.bitrateKbps);
        else
            line(out, "Bitrate: %.0f kbit/s (average, variable)", seconds > 0 ? audioBytes * 8 / seconds / 1000 : 0.0);
        const uint64_t samples = s.gapless.known ? s.gapless.outputSamples : x.totalSamples;
        line(out, "Duration: %s (%" PRIu64 " samples)", clock(static_cast<double>(samples) / h.sampleRate).c_str(), samples);
        line(out, "Frames: %zu", x.frames.size());
    }
    std::string tags;
    for (const TagRange& t : s.range.tags) {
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
        // parseVbri does not set hasToc, so its table is tested directly.
        if (s.info.hasToc || !s.info.vbriToc.empty())
            detail += ", TOC";
        line(out, "Information frame: %s", detail.c_str());
    }
    if (s.info.hasLame)
        line(out, "Encoder: %s%s", s.info.lame.encoder.c_str(), s.info.lame.crcValid ? "" : " (tag CRC mismatch)");
    // Can be unknown even after an encoder line, when the tag trims more samples than the index
    // holds.
    if (s.gapless.known)
        line(out, "Gapless: encoder delay %u, padding %u", s.gapless.encoderDelay, s.gapless.padding);
    else
        out += "Gapless: unknown\n";
    return out;
}

}  // namespace zelk::demux
