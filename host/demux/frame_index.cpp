#include "host/demux/frame_index.h"

#include <algorithm>

#include "host/demux/tags.h"

namespace zelk::demux {
namespace {

constexpr uint32_t kMpeg1MaxBackReference = 511;  // main_data_begin, 9 bits
constexpr uint32_t kLsfMaxBackReference = 255;    // 8 bits

// Consecutive frames repeat one or two header words (CBR with and without
// padding): each is parsed once, which halves the cost of an index walk.
class HeaderReader {
public:
    explicit HeaderReader(ByteSource& source) : reader_(source) {}

    // The header at offset, or null; valid until the next call.
    const MpegHeader* at(uint64_t offset)
    {
        uint8_t b[4];
        if (!reader_.get(offset, b, 4))
            return nullptr;
        const uint32_t word = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        Seen& seen = seen_[(b[2] >> 1) & 1];
        if (seen.valid && seen.word == word)
            return &seen.header;
        MpegHeader header;
        if (!parseMpegHeader(b, header))
            return nullptr;
        seen = {true, word, header};
        return &seen.header;
    }

    bool byteAt(uint64_t offset, uint8_t& c) { return reader_.get(offset, &c, 1); }

private:
    struct Seen {
        bool valid = false;
        uint32_t word = 0;
        MpegHeader header;
    };
    WindowReader reader_;
    Seen seen_[2];  // by padding bit
};

}  // namespace

FrameIndex buildFrameIndex(ByteSource& source, uint64_t start, uint64_t end)
{
    FrameIndex index;
    end = std::min(end, source.size());
    HeaderReader reader(source);
    bool inStep = false;
    MpegHeader stream;
    uint64_t pos = start;
    uint64_t unexplained = 0;  // bytes since the last frame that are neither frame nor tag
    // Where those bytes begin and end: when they are one run (no tag passed
    // among them), tags read backwards from its end (an APEv2 tag without a
    // header) may explain it.
    uint64_t runStart = 0;
    uint64_t runEnd = 0;
    // Tags from pos on that end where a frame or the range does: the tags of
    // two joined files. A "TAG" among damaged bytes does not hide a frame.
    const auto tagsAt = [&](uint64_t from) -> uint64_t {
        uint8_t c = 0;
        if (!reader.byteAt(from, c) || (c != 'I' && c != 'T' && c != 'A'))
            return 0;
        uint64_t p = from;
        for (int i = 0; i < 8; ++i) {
            const uint64_t n = tagAt(source, p, end);
            if (n == 0)
                return 0;
            p += n;
            if (p == end || reader.at(p))
                return p - from;
        }
        return 0;
    };
    while (pos < end && end - pos >= 4) {
        const MpegHeader* found = reader.at(pos);
        bool take = false;
        if (found && static_cast<uint64_t>(found->frameBytes) <= end - pos) {
            const uint64_t next = pos + static_cast<uint64_t>(found->frameBytes);
            if (inStep && sameStream(*found, stream)) {
                take = true;
            } else if (next == end) {
                take = true;  // a last (or only) frame that fills the range exactly
            } else {
                // Copied first, and read again after: the look ahead may
                // reuse the slot the header was kept in.
                const MpegHeader here = *found;
                const MpegHeader* following = reader.at(next);
                take = following && sameStream(here, *following);
                found = take ? reader.at(pos) : nullptr;
            }
        }
        if (!take) {
            inStep = false;
            if (const uint64_t tags = tagsAt(pos)) {
                pos += tags;
                index.skippedBytes += tags;
                continue;
            }
            if (unexplained == 0) runStart = pos;
            runEnd = ++pos;
            ++index.skippedBytes;
            ++unexplained;
            continue;
        }
        if (unexplained > 0 && !index.frames.empty() &&
            !(runEnd - runStart == unexplained && tagsBefore(source, runStart, runEnd) == unexplained)) {
            index.damagedBytes += unexplained;
            index.damagedBefore.push_back(index.frames.size());
        }
        unexplained = 0;
        const MpegHeader& h = *found;
        if (index.frames.empty()) {
            index.first = h;
            // Room for the frames the range holds at this frame's size and a
            // quarter more, so a long file is not indexed through repeated
            // doubling, whose copies would set the peak memory.
            const uint64_t estimate = (end - pos) / static_cast<uint64_t>(std::max<int32_t>(h.frameBytes, 24));
            index.frames.reserve(static_cast<std::size_t>(std::min<uint64_t>(estimate + estimate / 4 + 64, 1u << 24)));
        }
        else {
            index.formatChanges |= !sameStream(h, stream);
            index.channelChanges |= h.channels != stream.channels;
        }
        stream = h;
        inStep = true;
        const int32_t room = h.layer == 3 ? h.frameBytes - h.sideInfoEnd : 0;
        index.frames.push_back({pos, index.totalSamples, static_cast<uint32_t>(h.frameBytes),
                                static_cast<uint16_t>(std::max(room, 0)), static_cast<uint16_t>(h.samplesPerFrame)});
        index.totalSamples += static_cast<uint64_t>(h.samplesPerFrame);
        pos += static_cast<uint64_t>(h.frameBytes);
    }
    index.skippedBytes += end > pos ? end - pos : 0;
    return index;
}

void dropFirstFrame(FrameIndex& index, ByteSource& source)
{
    if (index.frames.empty())
        return;
    const uint64_t shift = index.frames.front().samples;
    index.frames.erase(index.frames.begin());
    for (FrameEntry& f : index.frames)
        f.sample -= shift;
    index.totalSamples -= shift;
    for (std::size_t& frame : index.damagedBefore)
        frame = frame > 0 ? frame - 1 : 0;
    // The information frame's header says nothing of the audio's bitrate or
    // channel mode (a 128 kbit/s Info frame may lead 32 kbit/s audio).
    uint8_t b[4];
    MpegHeader h;
    if (!index.frames.empty() && source.read(index.frames.front().offset, b, 4) == 4 && parseMpegHeader(b, h))
        index.first = h;
}

std::optional<SeekPlan> planSeek(const FrameIndex& index, uint64_t target)
{
    if (target >= index.totalSamples || index.frames.empty())
        return std::nullopt;
    // Finds the first frame that starts after target; the one before it holds target. With
    // 1152-sample frames, target 3000 gives frame 2 (from 2304) and 696 samples to skip.
    const auto it = std::upper_bound(index.frames.begin(), index.frames.end(), target,
                                     [](uint64_t t, const FrameEntry& f) { return t < f.sample; });
    SeekPlan plan;
    plan.targetFrame = static_cast<std::size_t>(it - index.frames.begin()) - 1;
    plan.skipSamples = static_cast<uint32_t>(target - index.frames[plan.targetFrame].sample);

    const bool lsf = index.first.version != MpegVersion::Mpeg1;
    const std::size_t settle = lsf ? 2 : 1;
    if (plan.targetFrame <= settle)
        return plan;  // from the first frame: nothing to settle
    // Steps back over the settling frames, then over enough main data to cover the longest back
    // reference. For target frame 100 in MPEG-1 with 381 bytes of room per frame, j starts at 99
    // and stops at 97, where 762 bytes cover 511.
    std::size_t j = plan.targetFrame - settle;
    const uint32_t need = lsf ? kLsfMaxBackReference : kMpeg1MaxBackReference;
    uint32_t have = 0;
    while (j > 0 && have < need)
        have += index.frames[--j].mainDataBytes;
    plan.prerollFrame = j;
    return plan;
}

uint64_t approximateOffset(const InfoFrame& info, uint64_t infoFrameOffset, uint64_t audioStart,
                           uint64_t audioEnd, uint64_t totalSamples, uint64_t target)
{
    // Beyond this check audioEnd - 1 is at least audioStart, which clamp requires and the
    // subtraction in the last line relies on.
    if (totalSamples == 0 || audioEnd <= audioStart)
        return audioStart;
    const double fraction = std::min(1.0, static_cast<double>(target) / static_cast<double>(totalSamples));
    if (info.hasToc && info.hasBytes && info.bytes > 0) {
        // TOC[i]: position at i percent of the duration, in 1/256 of the bytes
        // counted from the information frame.
        const double percent = fraction * 100.0;
        const int i = std::min(99, static_cast<int>(percent));
        // Interpolates between neighbouring entries: at 25.5 percent, with entries 60 and 64 and
        // 1,024,000 bytes, 62/256 of them is 248,000. At 100 percent i stays 99 and hi is 256,
        // which gives the full byte count.
        const double lo = info.toc[static_cast<std::size_t>(i)];
        const double hi = i < 99 ? info.toc[static_cast<std::size_t>(i) + 1] : 256.0;
        const double at = (lo + (hi - lo) * (percent - i)) / 256.0 * info.bytes;
        const uint64_t offset = infoFrameOffset + static_cast<uint64_t>(at);
        return std::clamp(offset, audioStart, audioEnd - 1);
    }
    return audioStart + static_cast<uint64_t>(fraction * static_cast<double>(audioEnd - audioStart - 1));
}

}  // namespace zelk::demux
