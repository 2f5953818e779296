// The frame index: every frame of the audio range with its byte offset and
// first sample, found by walking headers only, and the seek helpers built on
// it (exact seek with pre-roll, approximate seek through a Xing TOC).
//
// Built once per file by the host's file source or zelk-decode before decoding,
// on the caller's thread; reads through a borrowed ByteSource. Never fails:
// bytes that hold no frame are skipped and counted, an empty range gives an
// empty index. Memory: one entry per frame (24 bytes; about 4 MB per hour of
// 44.1 kHz MPEG-1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/demux/byte_source.h"
#include "host/demux/info_frame.h"
#include "host/demux/mpeg_header.h"

namespace zelk::demux {

struct FrameEntry {
    uint64_t offset;          // of the header, in the file
    uint64_t sample;          // first sample (per channel) of the frame
    uint32_t bytes;           // frame length
    uint16_t mainDataBytes;   // room for main data: frame length minus header, CRC, side info
    uint16_t samples;         // per channel: 384, 576 or 1152
};

struct FrameIndex {
    std::vector<FrameEntry> frames;
    MpegHeader first;             // header of frames[0], if any
    uint64_t totalSamples = 0;    // per channel
    uint64_t skippedBytes = 0;    // bytes of the range outside every frame
    // Bytes between two frames that are neither a frame nor a tag: damage
    // (a broken header, a cut frame, junk); and each stretch of it as the
    // frame it comes right before, in order. A decoder reads no main data
    // stored before such a stretch: it may have held lost frames' share.
    uint64_t damagedBytes = 0;
    std::vector<std::size_t> damagedBefore;
    bool formatChanges = false;   // version, layer or sample rate changes mid-stream
    bool channelChanges = false;  // mono and stereo frames alternate
};

// Walks [start, end). A frame is taken when its header is followed by another
// of the same version, layer and sample rate, or when it ends exactly at end;
// once in step, each following header needs only to match the stream. A tag
// (tags.h: tagAt) found where a frame is not is passed whole when a frame or
// the end follows it. Other bytes between two frames are damage, unless tags
// read backwards from where they end (tags.h: tagsBefore) fill them exactly:
// the trailing tags of a file another was joined to.
FrameIndex buildFrameIndex(ByteSource& source, uint64_t start, uint64_t end);

// Drops frames[0] (an information frame) and renumbers the samples from 0;
// `first` becomes the header of the new frames[0] (read through source).
void dropFirstFrame(FrameIndex& index, ByteSource& source);

// Where to start decoding to deliver sample `target` exactly as a decode from
// the start would: feed frames from prerollFrame on, discard what frames before
// targetFrame produce, and discard the first skipSamples samples of targetFrame.
struct SeekPlan {
    std::size_t prerollFrame = 0;
    std::size_t targetFrame = 0;
    uint32_t skipSamples = 0;
};

// Empty when target is at or past the end. The pre-roll reaches back far
// enough for the frame before the target (two before it in LSF, where a frame
// has one granule) to decode exactly: that frame's overlap and the synthesis
// history carry into the target frame, and its main data may begin up to
// 511 (MPEG-1) or 255 (LSF) bytes back through the main data of earlier frames.
std::optional<SeekPlan> planSeek(const FrameIndex& index, uint64_t target);

// Approximate seek (no index needed): the file offset at which to resync for
// `target`, from the Xing TOC when there is one, else by proportion of the
// audio bytes. infoFrameOffset is the information frame's offset; audio the
// bytes after it up to the end of the audio range.
uint64_t approximateOffset(const InfoFrame& info, uint64_t infoFrameOffset, uint64_t audioStart,
                           uint64_t audioEnd, uint64_t totalSamples, uint64_t target);

}  // namespace zelk::demux
