/*
 * Serves an MPEG stream to a plug-in as timed buffers, cutting out the bytes between frames.
 * Opening analyses the whole input; after that the feed calls choose a window of frames, and each
 * request moves position_ towards end_. A pending silent frame goes out first, then a pending
 * damage marker, then stream bytes. Timestamps are always worked out from byte positions through
 * the frame index, not counted up. Even the const lookups update the shared cursor_, without a
 * lock, so calls must not overlap.
 */
#include "host/demux_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelk::host {

bool DemuxSource::open(const std::filesystem::path& path, uint32_t bufferBytes, std::string& error) {
    // start refuses such a size before it touches the source, so the error is reported without
    // opening the file.
    if (bufferBytes < kMinimumBufferBytes) return start(bufferBytes, error);
    file_ = std::make_unique<demux::FileByteSource>();
    if (!file_->open(path, error)) return false;
    bytesIn_ = file_.get();
    return start(bufferBytes, error);
}

// Reads the stream to its end into memory, because the analysis needs the size and reads at
// arbitrary offsets, which a pipe cannot offer. The stream is not closed here.
bool DemuxSource::open(std::FILE* stream, uint32_t bufferBytes, std::string& error) {
    if (bufferBytes < kMinimumBufferBytes) return start(bufferBytes, error);
    uint8_t block[65536];
    for (;;) {
        const size_t n = std::fread(block, 1, sizeof block, stream);
        memory_.insert(memory_.end(), block, block + n);
        // A short fread means either the end or an error; ferror below tells them apart.
        if (n < sizeof block) break;
    }
    if (std::ferror(stream)) {
        error = std::string("read error: ") + std::strerror(errno);
        return false;
    }
    memorySource_ = std::make_unique<demux::MemorySource>(memory_);
    bytesIn_ = memorySource_.get();
    return start(bufferBytes, error);
}

bool DemuxSource::start(uint32_t bufferBytes, std::string& error) {
    if (bufferBytes < kMinimumBufferBytes) {
        error = "input buffers of " + std::to_string(bufferBytes) + " bytes hold nothing";
        return false;
    }
    bufferBytes_ = bufferBytes;
    stream_ = demux::analyseStream(*bytesIn_);
    // Feeding begins after the information frame, which must not reach the decoder. pastGap then
    // moves on to the first indexed frame; it reads stream_, so the analysis has to be stored
    // before.
    audioBegin_ = stream_.hasInfoFrame ? stream_.infoFrameOffset + stream_.infoFrameBytes : stream_.range.audioStart;
    audioBegin_ = std::min(audioBegin_, stream_.range.audioEnd);
    position_ = pastGap(audioBegin_);
    end_ = stream_.range.audioEnd;
    return true;
}

// Index of the first frame whose end lies beyond position, or the frame count when there is none.
// cursor_ keeps the last answer, so the usual forward reading costs a few steps instead of a
// search over the whole index.
std::size_t DemuxSource::frameEndingAfter(uint64_t position) const {
    const auto& frames = stream_.index.frames;
    // Frames follow each other without overlap: their ends increase.
    const auto before = [position](const demux::FrameEntry& f) { return f.offset + f.bytes <= position; };
    std::size_t from = 0;
    std::size_t to = frames.size();
    // Holds only if the frames before cursor_ all end at or before position; after a jump
    // backwards the whole index is searched.
    if (cursor_ <= frames.size() && (cursor_ == 0 || before(frames[cursor_ - 1]))) {
        // At or after the last answer: steps of growing length to a frame
        // past it, then halving between the last two.
        from = cursor_;
        // From cursor_ 10 to answer 15: frame 10 is passed, from becomes 11; frame 12 is passed,
        // from becomes 13; frame 16 is not, so the halving covers 13 to 16.
        std::size_t step = 1;
        while (from + step <= frames.size() && before(frames[from + step - 1])) {
            from += step;
            step *= 2;
        }
        to = std::min(frames.size(), from + step);
    }
    cursor_ = static_cast<std::size_t>(std::partition_point(frames.begin() + static_cast<std::ptrdiff_t>(from),
                                                            frames.begin() + static_cast<std::ptrdiff_t>(to), before) -
                                       frames.begin());
    return cursor_;
}

// A position inside a frame stays, one between frames moves to the next frame, one after the last
// moves to audioEnd. With frames at 100 to 517 and from 600 on, 300 stays and 517 becomes 600.
uint64_t DemuxSource::pastGap(uint64_t position) const {
    const auto& frames = stream_.index.frames;
    if (frames.empty()) return position;
    const std::size_t k = frameEndingAfter(position);
    if (k == frames.size()) return std::max(position, stream_.range.audioEnd);
    return frames[k].offset <= position ? position : frames[k].offset;
}

// End of the unbroken run of frames around position, cut at limit. Position should lie inside a
// frame, as feedFrom and pastGap leave it: in a gap after a frame the result is that frame's end,
// which can lie before position.
uint64_t DemuxSource::runEnd(uint64_t position, uint64_t limit) const {
    const auto& frames = stream_.index.frames;
    if (frames.empty()) return limit;
    std::size_t k = frameEndingAfter(position);
    // The last frame that starts at or before position.
    if (k == frames.size() || frames[k].offset > position) {
        if (k == 0) return position;
        --k;
    }
    uint64_t end = frames[k].offset + frames[k].bytes;
    for (++k; end < limit && k != frames.size() && frames[k].offset == end; ++k) end += frames[k].bytes;
    return std::min(end, limit);
}

// Drops a pending marker and silent frame too, since both belong to the old position. A frame
// number past the last leaves nothing to feed; end_ is not touched.
void DemuxSource::feedFrom(std::size_t frame) {
    const auto& frames = stream_.index.frames;
    position_ = frame < frames.size() ? frames[frame].offset : stream_.range.audioEnd;
    gapPassed_ = false;
    silence_.clear();
}

// Queues one silent frame to go out before the given one and returns its samples, or 0 when none
// could be made; feeding starts at the frame either way. feedFrom must run first because it clears
// silence_.
uint32_t DemuxSource::feedFromAfterSilence(std::size_t frame) {
    feedFrom(frame);
    const auto& frames = stream_.index.frames;
    uint8_t header[4];
    demux::MpegHeader parsed;
    if (frame >= frames.size() || bytesIn_->read(frames[frame].offset, header, 4) != 4 ||
        !demux::parseMpegHeader(header, parsed)) {
        return 0;
    }
    // Same sync, version and layer, no CRC, bitrate_index 14, the rate and
    // the channel mode kept, no padding, mode_extension 0.
    header[1] |= 0x01;
    // Header FF FB 90 64 becomes FF FB E0 44: 44100 Hz and joint stereo stay, while the frame
    // grows from 417 to 1044 bytes. That is why the header is parsed again before its length is
    // used.
    header[2] = static_cast<uint8_t>(0xE0 | (header[2] & 0x0C));
    header[3] &= 0xCF;
    if (!demux::parseMpegHeader(header, parsed)) return 0;
    // Side information and main data all zero: main_data_begin 0,
    // part2_3_length 0, big_values 0, no window switching.
    silence_.assign(static_cast<std::size_t>(parsed.frameBytes), 0);
    std::memcpy(silence_.data(), header, 4);
    silenceSamples_ = static_cast<uint32_t>(parsed.samplesPerFrame);
    return silenceSamples_;
}

// The given frame is the first one not fed, so end_ is its offset; any number past the last means
// the end of the audio range.
void DemuxSource::feedUntil(std::size_t frame) {
    const auto& frames = stream_.index.frames;
    end_ = frame < frames.size() ? frames[frame].offset : stream_.range.audioEnd;
}

std::string DemuxSource::undecodableReason() {
    return bytesIn_ ? demux::undecodableReason(*bytesIn_, stream_) : std::string("no MPEG audio");
}

uint64_t DemuxSource::framesInOtherFormat(std::size_t from, std::size_t until, int32_t sampleRate, int32_t channels,
                                          std::string& format, uint64_t& undecodable) {
    const auto& frames = stream_.index.frames;
    undecodable = 0;
    // Without a change in the index there is nothing to count, which saves reading every header
    // again. undecodable is already 0 by then.
    if (!bytesIn_ || (!stream_.index.formatChanges && !stream_.index.channelChanges)) return 0;
    uint64_t n = 0;
    for (std::size_t i = from; i < std::min(until, frames.size()); ++i) {
        uint8_t b[4];
        demux::MpegHeader h;
        if (bytesIn_->read(frames[i].offset, b, 4) != 4 || !demux::parseMpegHeader(b, h)) continue;
        // Such frames go into undecodable only and not into the returned count. A frame whose
        // header cannot be read or parsed goes into neither.
        if (h.layer != 3 || h.version == demux::MpegVersion::Mpeg25) {
            ++undecodable;
            continue;
        }
        if (h.sampleRate == sampleRate && h.channels == channels) continue;
        if (n++ == 0) format = std::to_string(h.sampleRate) + " Hz, " + std::to_string(h.channels) + " channel(s)";
    }
    return n;
}

uint64_t DemuxSource::sampleAt(uint64_t position) const {
    const auto& frames = stream_.index.frames;
    if (frames.empty()) return 0;
    std::size_t k = frameEndingAfter(position);
    // The last frame that starts at or before position; in a gap, its end.
    if (k == frames.size() || frames[k].offset > position) {
        if (k == 0) return 0;
        --k;
    }
    const demux::FrameEntry& f = frames[k];
    // Spreads the frame's samples evenly over its bytes: 100 bytes into a 400-byte frame of 1152
    // samples that starts at sample 11520 gives 11520 + 288 = 11808. In a gap, the limit holds the
    // result at the frame's end.
    const uint64_t into = std::min<uint64_t>(position - f.offset, f.bytes);
    return f.sample + into * f.samples / f.bytes;
}

uint32_t DemuxSource::millisecondAt(uint64_t position) const {
    const int32_t rate = sampleRate();
    if (rate <= 0) return 0;
    // Multiplies before dividing to keep the precision: sample 11808 at 48000 Hz is 246 ms.
    return static_cast<uint32_t>(sampleAt(position) * 1000 / static_cast<uint64_t>(rate));
}

// Only records the call; the object is not destroyed here.
void DemuxSource::destroySelf(unsigned) { ledger_.violation("demuxing source: slot 0 called by the plug-in"); }

bool DemuxSource::notify(uint32_t, uintptr_t) { return true; }

bool DemuxSource::control(uint32_t, KRT::PropertyValue*) { return true; }

bool DemuxSource::request(uint32_t code, KRT::PropertyValue* value) {
    if (code != KRT::REQUEST_BUFFER || !value || !bytesIn_) return false;
    if (!silence_.empty()) {
        // Its own buffer, timed to end where the next one starts.
        HostBuffer* buffer = ledger_.create(static_cast<uint32_t>(silence_.size()), BufferOrigin::Source);
        std::memcpy(buffer->bytes(), silence_.data(), silence_.size());
        // silence_ is cleared after this call, because nextTimestamp looks at it to know that the
        // silent frame is still due.
        buffer->handOut(static_cast<uint32_t>(silence_.size()), nextTimestamp(), millisecondAt(position_), value);
        silence_.clear();
        ++buffers_;
        return true;
    }
    if (exhausted()) return false;
    if (gapPassed_) {
        // In place of damaged bytes, a buffer of one zero byte (never part of
        // a header), timed to last nothing: the plug-in sees a buffer without
        // a frame and reads no main data stored before it, as the default
        // path's decoder does not.
        gapPassed_ = false;
        HostBuffer* buffer = ledger_.create(1, BufferOrigin::Source);
        buffer->bytes()[0] = 0;
        const uint32_t at = millisecondAt(position_);
        buffer->handOut(1, at, at, value);
        ++buffers_;
        return true;
    }
    // Never more than the window still holds, so the last buffer may be shorter than bufferBytes_.
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(bufferBytes_, end_ - position_));
    HostBuffer* buffer = ledger_.create(want, BufferOrigin::Source);
    const uint64_t from = position_;
    size_t n = 0;
    while (n < want && position_ < end_) {
        // The limit is the smaller of end_ and the room left in the buffer, so a long run of
        // frames is split across buffers and the copy stays within want.
        const size_t piece = static_cast<size_t>(runEnd(position_, std::min<uint64_t>(end_, position_ + (want - n))) - position_);
        const size_t got = piece ? bytesIn_->read(position_, buffer->bytes() + n, piece) : 0;
        n += got;
        position_ += got;
        // A short read ends the buffer but keeps what arrived; the next request tries again from
        // the same position.
        if (got < piece || got == 0) break;
        const uint64_t next = pastGap(position_);
        const auto& damaged = stream_.index.damagedBefore;
        // A plain gap is skipped and the same buffer goes on with the next frame. At a gap listed
        // as damaged the buffer stops, with position_ already on the frame after it. The binary
        // search relies on damagedBefore being sorted by frame number.
        if (next != position_ && next < end_ &&
            std::binary_search(damaged.begin(), damaged.end(), frameEndingAfter(next))) {
            // The buffer ends at the damage; the marker buffer comes next.
            position_ = next;
            gapPassed_ = true;
            break;
        }
        position_ = next;
    }
    if (n == 0) {
        // The message needs the old end_, so it is built first. Setting end_ to position_ then
        // leaves an empty window, and the unused buffer is given back.
        readError_ = "the file ended " + std::to_string(end_ - position_) + " bytes early";
        end_ = position_;
        buffer->release();
        return false;
    }
    // The end time is taken after the gap was skipped, so it equals the start time of the buffer
    // that follows.
    buffer->handOut(static_cast<uint32_t>(n), millisecondAt(from), millisecondAt(position_), value);
    ++buffers_;
    bytes_ += n;
    return true;
}

// Start time of the next buffer. With silence pending it is earlier by that frame: sample 11520
// less 1152 at 48000 Hz gives 216 ms instead of 240. Close to the stream's start there is no room
// for that, and the position's own time is used.
uint32_t DemuxSource::nextTimestamp() const {
    const uint32_t at = millisecondAt(position_);
    if (silence_.empty()) return at;
    const uint64_t sample = sampleAt(position_);
    const int32_t rate = sampleRate();
    return sample >= silenceSamples_ && rate > 0
               ? static_cast<uint32_t>((sample - silenceSamples_) * 1000 / static_cast<uint64_t>(rate))
               : at;
}

bool DemuxSource::offer(uint32_t, KRT::PropertyValue*) { return false; }

}  // namespace zelk::host
