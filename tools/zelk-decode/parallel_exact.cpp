#include "parallel_exact.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/frame_decoder.h"
#include "kept_pieces.h"

namespace {

namespace demux = zelk::demux;
using zelk::host::DecodedFrame;
using zelk::host::FrameRunReport;

// Pre-roll frames whose output is compared with the segment before: two, so
// that at least one of them is made wholly from rebuilt state.
constexpr std::size_t kCheckFrames = 2;
constexpr uint32_t kMpeg1MaxBackReference = 511;  // main_data_begin, 9 bits
constexpr uint32_t kLsfMaxBackReference = 255;    // 8 bits
// Segments are long enough that the pre-roll costs a few per cent, and short
// enough that the two held per worker stay small (512 MPEG-1 stereo frames:
// 2.3 MB of 16-bit samples).
constexpr std::size_t kMinSegmentFrames = 128;
constexpr std::size_t kMaxSegmentFrames = 512;

struct Preroll {
    std::size_t start = 0;      // the first frame fed
    std::size_t checkFrom = 0;  // from here on its output must match the segment before
};

struct FrameKind {
    bool decodable = false;  // fed to the engine at all
    bool mpeg1 = false;
    int channels = 0;
    int granules = 0;
};

// Frame headers read through a small window that follows the walk either way
// (the pre-roll walks back a few frames, the channel scan forward), instead of
// a read of the source for each.
class HeaderReader {
public:
    explicit HeaderReader(demux::ByteSource& source) : source_(source), window_(16 * 1024) {}

    FrameKind kindOf(const demux::FrameEntry& entry)
    {
        FrameKind k;
        const uint64_t at = entry.offset;
        if (at < start_ || at + 4 > start_ + filled_) {
            // Going back the window ends at this header; going on it starts there.
            start_ = at >= start_ ? at : at + 4 > window_.size() ? at + 4 - window_.size() : 0;
            filled_ = source_.read(start_, window_.data(), window_.size());
            if (at + 4 > start_ + filled_) return k;
        }
        demux::MpegHeader h;
        if (!demux::parseMpegHeader(window_.data() + (at - start_), h)) return k;
        k.decodable = h.layer == 3 && h.version != demux::MpegVersion::Mpeg25;
        k.mpeg1 = h.version == demux::MpegVersion::Mpeg1;
        k.channels = h.channels;
        k.granules = entry.samples / 576;
        return k;
    }

private:
    demux::ByteSource& source_;
    std::vector<uint8_t> window_;
    uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// A frame's whole output, kept to compare the pre-roll with the segment before.
struct FrameCopy {
    bool silence = false;
    std::vector<int16_t> pcm;
    bool operator==(const FrameCopy&) const = default;
};

struct Block {
    int channels = 0;
    int sampleRate = 0;
    std::size_t offset = 0;  // into the segment's samples
    std::size_t count = 0;
};

struct Segment {
    Preroll preroll;
    std::size_t first = 0;     // first kept frame
    std::size_t end = 0;       // one past the last
    std::size_t tailFrom = 0;  // the next segment's checkFrom: frames from here on are copied
    uint64_t offset = 0;       // placed output: where its samples go in the file
    uint64_t bytes = 0;        // and how many bytes they take
    // Filled by the decode.
    std::vector<int16_t> pcm16;
    std::vector<float> pcmFloat;
    std::vector<Block> blocks;
    std::vector<FrameCopy> head;  // frames [checkFrom, first)
    std::vector<FrameCopy> tail;  // frames [tailFrom, end)
    FrameRunReport run;           // of the kept frames only
    std::size_t span = 0;         // the decode's place in the plan's kept stretches
    uint64_t kept = 0;
    uint64_t silence = 0;
    bool ok = false;
    std::string error;
    bool placed = false;  // its samples are in the file already
    bool done = false;
};

void subtract(FrameRunReport& a, const FrameRunReport& b)
{
    a.framesDecoded -= b.framesDecoded;
    a.framesAbandoned -= b.framesAbandoned;
    a.framesUndecodable -= b.framesUndecodable;
    a.samplesClipped -= b.samplesClipped;
}

void add(FrameRunReport& a, const FrameRunReport& b)
{
    a.framesDecoded += b.framesDecoded;
    a.framesAbandoned += b.framesAbandoned;
    a.framesUndecodable += b.framesUndecodable;
    a.samplesClipped += b.samplesClipped;
}

// Sample buffers handed from written segments to the next decodes, so that a
// long decode does not fault in fresh pages for every segment. Holds no more
// buffers than segments were alive at once.
class BufferPool {
public:
    void give(Segment& seg)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seg.pcm16.capacity() > 0) pcm16_.push_back(std::move(seg.pcm16));
        if (seg.pcmFloat.capacity() > 0) float_.push_back(std::move(seg.pcmFloat));
    }
    void take(Segment& seg)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pcm16_.empty() && seg.pcm16.capacity() == 0) {
            seg.pcm16 = std::move(pcm16_.back());
            pcm16_.pop_back();
        }
        if (!float_.empty() && seg.pcmFloat.capacity() == 0) {
            seg.pcmFloat = std::move(float_.back());
            float_.pop_back();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<int16_t>> pcm16_;
    std::vector<std::vector<float>> float_;
};

class Decoder {
public:
    Decoder(const ParallelRun& run, const demux::FrameIndex& index, const demux::OutputPlan& plan, BufferPool& pool)
        : run_(run), index_(index), plan_(plan), pool_(pool) {}

    // Empties what a decode fills and makes room for the segment's samples.
    void reset(Segment& seg) const
    {
        pool_.take(seg);
        seg.pcm16.clear();
        seg.pcmFloat.clear();
        seg.blocks.clear();
        seg.head.clear();
        seg.tail.clear();
        seg.kept = seg.silence = 0;
        seg.run = {};
        seg.span = 0;
        const std::size_t reserve = (seg.end - seg.first) * 1152 * 2;
        if (run_.floatOutput) seg.pcmFloat.reserve(reserve);
        else seg.pcm16.reserve(reserve);
    }

    // One decoded frame of the segment's run: a compared copy, kept samples, or both.
    void take(Segment& seg, const DecodedFrame& f) const
    {
        const std::size_t whole = static_cast<std::size_t>(f.samples) * static_cast<std::size_t>(f.channels);
        if (f.frame >= seg.preroll.checkFrom && f.frame < seg.first) seg.head.push_back({f.silence, {f.pcm, f.pcm + whole}});
        if (f.frame >= seg.tailFrom) seg.tail.push_back({f.silence, {f.pcm, f.pcm + whole}});
        if (f.frame < seg.first) return;
        if (f.silence) seg.silence += f.samples;
        forKeptPieces(plan_.keep, seg.span, f.sample, f.samples, [&](uint64_t from, uint64_t to) {
            const int16_t* pcm = f.pcm + (from - f.sample) * static_cast<uint64_t>(f.channels);
            append(seg, pcm, static_cast<std::size_t>(to - from) * static_cast<std::size_t>(f.channels), f.channels,
                   f.sampleRate, f.silence);
            seg.kept += to - from;
            return true;
        });
    }

    // Decodes the segment from its pre-roll on; `stop` is polled between frames.
    void decode(demux::ByteSource& source, Segment& seg, const std::atomic<bool>& stop) const
    {
        reset(seg);
        FrameRunReport run, preroll;
        const auto consume = [&](const DecodedFrame& f) {
            if (stop) return false;
            // The run's counts already include the frame handed over.
            if (f.frame + 1 == seg.first) preroll = run;
            take(seg, f);
            return true;
        };
        seg.ok = zelk::host::decodeFrames(source, index_, seg.preroll.start, seg.end, consume, run, seg.error);
        subtract(run, preroll);
        seg.run = run;
    }

private:
    void append(Segment& seg, const int16_t* pcm, std::size_t count, int channels, int sampleRate,
                bool silence) const
    {
        const std::size_t offset = run_.floatOutput ? seg.pcmFloat.size() : seg.pcm16.size();
        if (run_.floatOutput) {
            // As the single-thread path maps them, and 0.0 for the silence
            // of a lost frame.
            if (silence) {
                seg.pcmFloat.insert(seg.pcmFloat.end(), count, 0.0f);
            } else {
                for (std::size_t i = 0; i < count; ++i)
                    seg.pcmFloat.push_back(KRT::floatFromPcm16(pcm[i]));
            }
        } else {
            seg.pcm16.insert(seg.pcm16.end(), pcm, pcm + count);
        }
        // Frames of one format in a row go to the writer as one block.
        if (!seg.blocks.empty() && seg.blocks.back().channels == channels && seg.blocks.back().sampleRate == sampleRate) {
            seg.blocks.back().count += count;
        } else {
            seg.blocks.push_back({channels, sampleRate, offset, count});
        }
    }

    const ParallelRun& run_;
    const demux::FrameIndex& index_;
    const demux::OutputPlan& plan_;
    BufferPool& pool_;
};

const KRT::SampleFormat& outputSample(const ParallelRun& run)
{
    return run.floatOutput ? KRT::kSampleFloat32 : KRT::kSamplePcm16;
}

// Puts a decoded segment's samples in their place in the file; they are the
// file's bytes as they lie in memory (the writer places only then).
bool placeSegment(const SamplePlacement& placement, const ParallelRun& run, Segment& seg, std::string& error)
{
    const void* data = run.floatOutput ? static_cast<const void*>(seg.pcmFloat.data()) : seg.pcm16.data();
    const std::size_t values = run.floatOutput ? seg.pcmFloat.size() : seg.pcm16.size();
    const std::size_t bytes = values * outputSample(run).bytes;
    std::string why;
    if (bytes != seg.bytes) {
        why = "the frames decoded do not fill the place planned for them";
    } else if (placement.file.writeAt(placement.offset + seg.offset, data, bytes, why)) {
        seg.placed = true;
        return true;
    }
    error = "cannot write '" + placement.name + "': " + why;
    return false;
}

// Where a segment whose first kept frame is `first` starts feeding (from: the
// first frame of the whole decode), and the frame from which its pre-roll
// output must match the segment before.
Preroll prerollFor(HeaderReader& headers, const demux::FrameIndex& index, std::size_t from, std::size_t first,
                   std::size_t end)
{
    Preroll p;
    p.checkFrom = first - std::min(kCheckFrames, first - from);
    p.start = p.checkFrom;
    if (p.checkFrom == from) return p;  // the single-thread decode's own start
    const std::vector<demux::FrameEntry>& frames = index.frames;
    // A mono frame leaves the second channel's overlap and synthesis memory as
    // they were, so a stereo frame later in the segment reads the state of the
    // last stereo granules before it, however far back. A stream of one
    // channel count has a second channel only when it is stereo throughout.
    bool second = index.first.channels == 2;
    if (index.channelChanges) {
        second = false;
        for (std::size_t i = p.checkFrom; i < end && !second; ++i) {
            const FrameKind k = headers.kindOf(frames[i]);
            second = k.decodable && k.channels == 2;
        }
    }
    // The two granules of each channel before the first checked frame carry
    // its overlap and its synthesis memory...
    std::size_t i = p.checkFrom;
    int firstChannel = 0, secondChannel = 0;
    bool mpeg1 = false;
    while (i > from && (firstChannel < 2 || (second && secondChannel < 2))) {
        const FrameKind k = headers.kindOf(frames[--i]);
        if (!k.decodable) continue;
        firstChannel += k.granules;
        if (k.channels == 2) secondChannel += k.granules;
        mpeg1 |= k.mpeg1;
    }
    // ...and their main data begins up to main_data_begin bytes back, in the
    // main data of the frames before them.
    const uint32_t need = mpeg1 ? kMpeg1MaxBackReference : kLsfMaxBackReference;
    uint32_t have = 0;
    while (i > from && have < need) {
        --i;
        if (headers.kindOf(frames[i]).decodable) have += frames[i].mainDataBytes;
    }
    p.start = i;
    return p;
}

}  // namespace

bool decodeExactParallel(const ParallelRun& run, const SourceOpener& open, const demux::FrameIndex& index,
                         const demux::OutputPlan& plan, PcmWriter& writer, DecodeReport& report,
                         FrameRunReport& total, std::string& error, const ProgressFn& progress)
{
    const std::size_t from = plan.fromFrame;
    const std::size_t until = std::min(plan.untilFrame, index.frames.size());
    if (from >= until) return true;
    const std::size_t length = until - from;
    const unsigned threads = std::max(1u, run.threads);
    std::size_t size = run.segmentFrames;
    if (size == 0) size = std::clamp((length + 4 * threads - 1) / (4 * threads), kMinSegmentFrames, kMaxSegmentFrames);

    std::unique_ptr<demux::ByteSource> planning = open(error);
    if (!planning) return false;
    HeaderReader headers(*planning);
    std::vector<Segment> segments((length + size - 1) / size);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        Segment& seg = segments[s];
        seg.first = from + s * size;
        seg.end = std::min(until, seg.first + size);
        seg.preroll = prerollFor(headers, index, from, seg.first, seg.end);
    }
    for (std::size_t s = 0; s < segments.size(); ++s) {
        segments[s].tailFrom = s + 1 < segments.size() ? segments[s + 1].preroll.checkFrom : segments[s].end;
    }

    // A stream of one format gives every kept sample frame the same bytes, so
    // each segment's place in a raw or WAV file follows from the kept frames
    // before it, and segments can be written in any order, by any thread.
    SamplePlacement placement;
    bool placed = false;
    if (!index.formatChanges && !index.channelChanges) {
        const uint64_t frameBytes = static_cast<uint64_t>(index.first.channels) * outputSample(run).bytes;
        std::size_t span = 0;
        uint64_t kept = 0;
        for (Segment& seg : segments) {
            seg.offset = kept * frameBytes;
            for (std::size_t i = seg.first; i < seg.end; ++i) {
                forKeptPieces(plan.keep, span, index.frames[i].sample, index.frames[i].samples, [&](uint64_t a, uint64_t b) {
                    kept += b - a;
                    return true;
                });
            }
            seg.bytes = kept * frameBytes - seg.offset;
        }
        placed = kept > 0 && writer.place(index.first.channels, index.first.sampleRate, outputSample(run), kept, placement);
        if (!placed && !writer.error().empty()) {
            error = writer.error();
            return false;
        }
    }

    BufferPool pool;
    const Decoder decoder(run, index, plan, pool);
    const std::size_t window = 2 * static_cast<std::size_t>(threads);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0, written = 0;
    std::atomic<bool> stop{false};

    const auto work = [&] {
        std::string why;
        std::unique_ptr<demux::ByteSource> source = open(why);
        for (;;) {
            std::size_t s;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (stop || next >= segments.size()) return;
                s = next++;
                changed.wait(lock, [&] { return stop || s < written + window; });
                if (stop) return;
            }
            Segment& seg = segments[s];
            if (source) {
                decoder.decode(*source, seg, stop);
                // The next segment or the one after is left to the calling
                // thread, which checks their seams next and is idle
                // otherwise; one further ahead the worker writes itself, so
                // that the writes never hold the workers back.
                bool own = false;
                if (placed && seg.ok) {
                    std::lock_guard<std::mutex> lock(mutex);
                    own = !stop && s >= written + 2;
                }
                if (own) {
                    seg.ok = placeSegment(placement, run, seg, seg.error);
                    pool.give(seg);
                }
            } else {
                seg.ok = false;
                seg.error = why;
            }
            std::lock_guard<std::mutex> lock(mutex);
            seg.done = true;
            changed.notify_all();
        }
    };
    std::vector<std::thread> workers;
    const std::size_t count = std::min<std::size_t>(threads, segments.size());
    for (std::size_t t = 0; t < count; ++t) workers.emplace_back(work);

    // The calling thread writes the segments in order.
    std::vector<FrameCopy> before;  // the tail of the segment written last
    bool ok = true;
    const auto wait = [&](std::size_t s) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return segments[s].done; });
    };
    const auto emit = [&](std::size_t s, Segment& seg) {
        before = std::move(seg.tail);
        if (placed) {
            // What a worker left to this thread, and this thread's own run.
            if (!seg.placed) ok = placeSegment(placement, run, seg, error);
        } else {
            for (const Block& b : seg.blocks) {
                const bool done = run.floatOutput
                                      ? writer.writeFloat(seg.pcmFloat.data() + b.offset, b.count, b.channels, b.sampleRate)
                                      : writer.write(seg.pcm16.data() + b.offset, b.count, b.channels, b.sampleRate);
                if (!done) {
                    error = writer.error();
                    ok = false;
                    break;
                }
            }
        }
        add(total, seg.run);
        report.framesKept += seg.kept;
        report.silenceFrames += seg.silence;
        const int rate = seg.blocks.empty() ? 0 : seg.blocks.back().sampleRate;
        pool.give(seg);
        seg = Segment{};
        {
            std::lock_guard<std::mutex> lock(mutex);
            written = s + 1;
            changed.notify_all();
        }
        if (progress && rate > 0) progress(report.framesKept, plan.expectedSamples, rate);
    };
    // A segment fits its seam when its compared frames are the ones written
    // before them. A frame lost in both decodes proves nothing: its silence
    // hides the state.
    const auto fits = [&](std::size_t s) {
        wait(s);
        const bool lost = std::any_of(before.begin(), before.end(), [](const FrameCopy& f) { return f.silence; });
        return !segments[s].ok || (!lost && segments[s].head == before);
    };

    std::unique_ptr<demux::ByteSource> own;
    std::size_t exactStart = from;  // where the decode of the segment written last began
    std::size_t s = 0;
    while (s < segments.size() && ok) {
        if (s == 0 || fits(s)) {
            wait(s);
            if (!segments[s].ok) {
                error = segments[s].error;
                ok = false;
                break;
            }
            exactStart = segments[s].preroll.start;
            emit(s, segments[s]);
            ++s;
            continue;
        }
        // The pre-roll did not rebuild the state: this thread decodes on from
        // where the segment before began, which repeats the one-thread decode,
        // and writes segment after segment until a worker's fits its seam again.
        if (!own) own = open(error);
        if (!own) {
            ok = false;
            break;
        }
        Segment current;
        const auto begin = [&](std::size_t k) {
            current.preroll = segments[k].preroll;
            current.first = segments[k].first;
            current.end = segments[k].end;
            current.tailFrom = segments[k].tailFrom;
            current.offset = segments[k].offset;
            current.bytes = segments[k].bytes;
            decoder.reset(current);
            ++report.segmentsDecodedAgain;
        };
        begin(s);
        FrameRunReport counts, mark;
        bool handedBack = false;
        const auto consume = [&](const DecodedFrame& f) {
            if (f.frame + 1 == segments[s].first) mark = counts;
            decoder.take(current, f);
            if (f.frame + 1 != current.end) return true;
            current.run = counts;
            subtract(current.run, mark);
            mark = counts;
            wait(s);
            pool.give(segments[s]);
            segments[s] = Segment{};  // the worker's result, replaced
            emit(s, current);
            ++s;
            if (!ok || s == segments.size()) return false;
            if (fits(s)) {
                handedBack = true;
                return false;
            }
            begin(s);
            // Frames of the segment just written that the next seam compares.
            const std::size_t earlier = std::min(current.first - std::min(current.tailFrom, current.first), before.size());
            current.tail.assign(before.end() - static_cast<std::ptrdiff_t>(earlier), before.end());
            return true;
        };
        std::string why;
        if (!zelk::host::decodeFrames(*own, index, exactStart, until, consume, counts, why) && !handedBack) {
            error = why;
            ok = false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!ok) stop = true;
        written = segments.size();
        changed.notify_all();
    }
    for (std::thread& t : workers) t.join();
    report.segments = segments.size();
    report.threadsUsed = static_cast<unsigned>(count);
    report.writtenInPlace = placed;
    return ok;
}
