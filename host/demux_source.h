// The demuxing upstream end of a graph: hands the plug-in only the MPEG audio
// of a file. Tags at either end or between frames, junk and the Xing/Info/VBRI
// frame never reach it: only the frames of the frame index go out, in buffers
// of a chosen size, from any of those frames on, with millisecond timestamps
// taken from the index's sample positions (exact for VBR too) and contiguous
// by construction.
//
// Owned by the graph (host/graph.h), which positions it with feedFrom/feedUntil
// on seeks; the plug-in's Input port pulls from it on the streaming thread.
// open() reads a file on demand, or slurps a stream (standard input) into
// memory so that it can seek as well; it fails with a one-line reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "host/buffers.h"
#include "host/demux/stream_summary.h"

namespace zelk::host {

class DemuxSource final : public KRT::PortInterface {
public:
    // The plug-in takes a frame header split over any number of buffers.
    static constexpr uint32_t kMinimumBufferBytes = 1;

    explicit DemuxSource(BufferLedger& ledger) : ledger_(ledger) {}
    DemuxSource(const DemuxSource&) = delete;
    DemuxSource& operator=(const DemuxSource&) = delete;
    ~DemuxSource() = default;

    bool open(const std::filesystem::path& path, uint32_t bufferBytes, std::string& error);
    // Reads the stream to its end first; it stays the caller's to close.
    bool open(std::FILE* stream, uint32_t bufferBytes, std::string& error);

    const demux::StreamAnalysis& stream() const { return stream_; }
    // The stream's bytes (null before open succeeds).
    demux::ByteSource* bytes() const { return bytesIn_; }
    int32_t sampleRate() const { return stream_.index.first.sampleRate; }

    // The next buffer starts at the header of frames[frame] (the audio's end
    // for frame >= the index size). Without a call, feeding starts right after
    // the information frame (or at the audio range), junk before the first
    // frame included, as the plug-in would see the file without its tags.
    void feedFrom(std::size_t frame);
    // The same behind one frame of silence at the top bitrate of the stream's
    // format: it leaves the decoder's overlap and synthesis memory at zero
    // and its bit reservoir with more unread bytes than any main_data_begin
    // can ask for, so frames[frame] decodes whatever the decoder saw before
    // (a decoder abandons a frame whose main data begins before the bytes
    // it holds, and an abandoned frame gives no output). Returns the samples
    // the silent frame adds in front (0 when the index is empty or frame is
    // past its end).
    uint32_t feedFromAfterSilence(std::size_t frame);
    // Feeding ends before the header of frames[frame]; the audio's end when
    // frame >= the index size (the default).
    void feedUntil(std::size_t frame);
    // The timestamp of the next buffer handed out.
    uint32_t nextTimestamp() const;

    void destroySelf(unsigned flags) override;
    bool notify(uint32_t code, uintptr_t reserved) override;
    bool control(uint32_t code, KRT::PropertyValue* value) override;
    // REQUEST_BUFFER: the next buffer, its reference passing to the caller;
    // false once the fed stretch is used up.
    bool request(uint32_t code, KRT::PropertyValue* value) override;
    bool offer(uint32_t code, KRT::PropertyValue* value) override;

    // Why no frame of the stream can be decoded, or empty (see
    // demux::undecodableReason).
    std::string undecodableReason();
    // Frames [from, until) whose sample rate or channel count is not the one
    // given: how many, and the first such format as "48000 Hz, 2 channel(s)".
    // Frames no format plays (not MPEG-1 or MPEG-2 Layer III) are counted in
    // undecodable instead.
    uint64_t framesInOtherFormat(std::size_t from, std::size_t until, int32_t sampleRate, int32_t channels,
                                 std::string& format, uint64_t& undecodable);

    bool exhausted() const { return position_ >= end_; }
    uint64_t buffersHandedOut() const { return buffers_; }
    uint64_t bytesHandedOut() const { return bytes_; }
    const std::string& readError() const { return readError_; }

    // Sample (per channel, counted from the first audio frame) at which the
    // byte at a file position plays, interpolated inside a frame.
    uint64_t sampleAt(uint64_t position) const;
    uint32_t millisecondAt(uint64_t position) const;

private:
    bool start(uint32_t bufferBytes, std::string& error);
    // Bytes between the indexed frames (a tag in mid-stream, junk) are not
    // handed on: the plug-in sees the frames the default path decodes, and
    // a buffer of one zero byte in place of damaged ones.
    // pastGap gives position itself inside a frame, else the next frame's
    // offset (the range's end after the last); runEnd the end of the frames
    // that follow each other from position on, looking no further than limit.
    uint64_t pastGap(uint64_t position) const;
    uint64_t runEnd(uint64_t position, uint64_t limit) const;
    // The first frame that ends after position: the one holding it, or the
    // next one after a gap; the index size past the last.
    std::size_t frameEndingAfter(uint64_t position) const;

    BufferLedger& ledger_;
    std::unique_ptr<demux::FileByteSource> file_;
    std::vector<uint8_t> memory_;
    std::unique_ptr<demux::MemorySource> memorySource_;
    demux::ByteSource* bytesIn_ = nullptr;
    demux::StreamAnalysis stream_;
    uint64_t audioBegin_ = 0;  // first byte after the information frame
    uint32_t bufferBytes_ = 0;
    uint64_t position_ = 0;
    std::vector<uint8_t> silence_;  // handed out before position_ when not empty
    bool gapPassed_ = false;        // damaged bytes were left out before position_
    uint32_t silenceSamples_ = 0;
    uint64_t end_ = 0;
    // frameEndingAfter's last answer: positions move on in file order
    // between seeks, so the next answer is nearly always at or just after it.
    mutable std::size_t cursor_ = 0;
    uint64_t buffers_ = 0;
    uint64_t bytes_ = 0;
    std::string readError_;
};

}  // namespace zelk::host
