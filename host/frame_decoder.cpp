#include "host/frame_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "zelk/mpadec.h"

namespace zelk::host {
namespace {

// Frames are read from the source this many bytes at a time.
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr uint32_t kPcmBytes = MPADEC_MAX_FRAME_PCM_BYTES;

struct EngineDeleter {
    void operator()(DecoderInstance* d) const { MpaDec_slots(d)->destroy(d); }
};

bool decodable(const demux::MpegHeader& h)
{
    return h.layer == 3 && h.version != demux::MpegVersion::Mpeg25;
}

}  // namespace

bool decodeFrames(demux::ByteSource& source, const demux::FrameIndex& index, std::size_t from,
                  std::size_t until, const FrameConsumer& consume, FrameRunReport& report, std::string& error)
{
    const std::vector<demux::FrameEntry>& frames = index.frames;
    until = std::min(until, frames.size());
    if (from >= until) return true;
    std::unique_ptr<DecoderInstance, EngineDeleter> engine(MpaDec_create());
    if (!engine) {
        error = "cannot create a decoder: out of memory";
        return false;
    }
    DecoderInstance* d = engine.get();
    const MpaDecSlots* op = MpaDec_slots(d);
    // The engine keeps the addresses of these three for its whole life.
    auto config = std::make_unique<ConfigBlock>();
    auto stats = std::make_unique<DecodeStatistics>();
    std::memset(config.get(), 0, sizeof *config);
    config->statistics = stats.get();
    alignas(16) int16_t pcm[kPcmBytes / 2];
    PcmBufferDescriptor out{reinterpret_cast<uint8_t*>(pcm), 0};
    op->control(d, 0, MPADEC_CMD_SET_OUTPUT, &out, sizeof out);
    op->control(d, 0, MPADEC_CMD_SET_STATISTICS, config.get(), sizeof *config);
    std::vector<int16_t> zeros;

    std::vector<uint8_t> block;
    uint64_t blockStart = 0;
    auto damage = std::lower_bound(index.damagedBefore.begin(), index.damagedBefore.end(), from);
    for (std::size_t i = from; i < until; ++i) {
        const demux::FrameEntry& f = frames[i];
        if (damage != index.damagedBefore.end() && *damage == i) {
            // Damaged bytes came before: what follows must not read main data
            // stored before them (lost frames held their share), as the engine
            // itself forgets it when it skips bytes. A reset forgets it and
            // keeps the overlap and synthesis memory.
            op->control(d, 0, MPADEC_CMD_RESET, nullptr, 0);
            op->control(d, 0, MPADEC_CMD_SET_OUTPUT, &out, sizeof out);
            ++damage;
        }
        if (f.offset < blockStart || f.offset + f.bytes > blockStart + block.size()) {
            // The next stretch of whole frames, at least this one.
            std::size_t last = i;
            while (last + 1 < until && frames[last + 1].offset + frames[last + 1].bytes - f.offset <= kReadBytes) ++last;
            const uint64_t end = frames[last].offset + frames[last].bytes;
            block.resize(static_cast<std::size_t>(end - f.offset));
            blockStart = f.offset;
            if (source.read(blockStart, block.data(), block.size()) != block.size()) {
                error = "the input ended before the frame at byte " + std::to_string(f.offset);
                return false;
            }
        }
        const uint8_t* bytes = block.data() + (f.offset - blockStart);
        demux::MpegHeader h;
        const bool parsed = demux::parseMpegHeader(bytes, h);
        DecodedFrame frame;
        frame.frame = i;
        frame.sample = f.sample;
        frame.samples = f.samples;
        frame.channels = parsed ? h.channels : 2;
        frame.sampleRate = parsed ? h.sampleRate : index.first.sampleRate;

        bool good = false;
        if (parsed && decodable(h)) {
            const uint32_t decodedBefore = stats->framesDecoded;
            out.length = kPcmBytes;
            op->decode(d, bytes, f.bytes);
            op->control(d, 0, MPADEC_CMD_TAKE_STATUS, nullptr, 0);
            good = stats->framesDecoded != decodedBefore &&
                   out.length == static_cast<uint32_t>(frame.samples) * static_cast<uint32_t>(frame.channels) * 2;
            // Abandoned (framesBroken moved) or, rarely, not taken as a frame
            // at all: silence either way.
            if (good) report.samplesClipped += stats->lastClippedSamples;
            else ++report.framesAbandoned;
        } else {
            ++report.framesUndecodable;
        }
        if (good) {
            ++report.framesDecoded;
            frame.pcm = pcm;
        } else {
            zeros.assign(static_cast<std::size_t>(frame.samples) * static_cast<std::size_t>(frame.channels), 0);
            frame.pcm = zeros.data();
            frame.silence = true;
        }
        if (!consume(frame)) return true;
    }
    return true;
}

bool settleSeek(demux::ByteSource& source, const demux::FrameIndex& index, demux::OutputPlan& plan,
                std::string& error)
{
    const std::vector<demux::FrameEntry>& frames = index.frames;
    if (plan.targetFrame == 0 || plan.fromFrame == 0 || plan.targetFrame >= frames.size()) return true;
    const std::size_t settle = index.first.version == demux::MpegVersion::Mpeg1 ? 1 : 2;
    // The engine keeps main data in a ring of this many bytes. A damaged frame
    // whose side information passes may read past what was stored, into
    // whatever the ring still holds, and leave the reader up to 2048 bytes
    // ahead, so that the frames after it are abandoned: a decode that starts
    // this much main data earlier has the same ring, reader and verdicts.
    constexpr uint32_t kRingBytes = 4096;
    const auto ringBefore = [&](std::size_t frame) {
        uint32_t held = 0;
        while (frame > 0 && held < kRingBytes) held += frames[--frame].mainDataBytes;
        return held < kRingBytes ? std::size_t{0} : frame;
    };
    // Each round decodes the frames before those already judged, from a full
    // ring's worth earlier, and counts the good ones among the `settle` frames
    // before `at`; the first round also reads on past the target for a full
    // ring, where damage would upset the short pre-roll just as well.
    std::size_t good = 0;
    bool damaged = false;
    std::size_t at = plan.targetFrame;
    std::size_t probedFrom = plan.targetFrame;
    std::size_t from = plan.fromFrame;
    while (good < settle) {
        if (at <= settle) {
            from = 0;
            break;
        }
        const std::size_t settled = at - settle;
        const std::size_t start = ringBefore(settled);
        if (start == 0) {
            from = 0;
            break;
        }
        std::size_t until = probedFrom;
        if (probedFrom == plan.targetFrame) {
            uint32_t ahead = 0;
            while (until < frames.size() && ahead < kRingBytes) ahead += frames[until++].mainDataBytes;
        }
        FrameRunReport run;
        const FrameConsumer count = [&](const DecodedFrame& f) {
            if (f.frame >= settled && f.frame < probedFrom && !f.silence) ++good;
            damaged |= f.silence;
            return true;
        };
        if (!decodeFrames(source, index, start, until, count, run, error)) return false;
        if (damaged) from = std::min(from, start);
        probedFrom = settled;
        at = settled;
    }
    plan.fromFrame = from;
    return true;
}

}  // namespace zelk::host
