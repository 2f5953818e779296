// The upstream end of a graph: a port that hands out a compressed file in
// buffers of a chosen size, reading as it goes (never the whole file).
//
// Each buffer carries a millisecond timestamp and duration from StreamClock,
// so consecutive buffers are contiguous in time; after seek() they continue
// from the new position's time. Called by the plug-in's Input port on the
// streaming thread; one graph at a time. open() fails with a one-line reason
// (unreadable file, buffer size 0).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "framework/interfaces.h"
#include "host/buffers.h"
#include "host/stream_clock.h"

namespace zelk::host {

class FileSource final : public KRT::PortInterface {
public:
    // The plug-in takes a frame header split over any number of buffers.
    static constexpr uint32_t kMinimumBufferBytes = 1;

    explicit FileSource(BufferLedger& ledger) : ledger_(ledger) {}
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource();

    bool open(const std::filesystem::path& path, uint32_t bufferBytes, std::string& error);
    // Reads from an already open stream (standard input, say), which stays the
    // caller's to close.
    bool open(std::FILE* stream, uint32_t bufferBytes, std::string& error);

    void destroySelf(unsigned flags) override;
    bool notify(uint32_t code, uintptr_t reserved) override;
    // CONTROL_CONNECT keeps the peer (the plug-in's Input port).
    bool control(uint32_t code, KRT::PropertyValue* value) override;
    // REQUEST_BUFFER: the next buffer, its reference passing to the caller;
    // false once the file is used up.
    bool request(uint32_t code, KRT::PropertyValue* value) override;
    bool offer(uint32_t code, KRT::PropertyValue* value) override;

    // Continues reading at position (bytes from the start of the file).
    bool seek(uint64_t position);

    bool exhausted() const { return exhausted_; }
    uint64_t buffersHandedOut() const { return buffers_; }
    uint64_t bytesHandedOut() const { return bytes_; }
    const StreamClock& clock() const { return clock_; }
    // A read error, if one ended the stream early.
    const std::string& readError() const { return readError_; }

private:
    BufferLedger& ledger_;
    bool start(std::FILE* file, bool owned, uint32_t bufferBytes, std::string& error);

    std::FILE* file_ = nullptr;
    bool owned_ = false;
    uint32_t bufferBytes_ = 0;
    uint64_t position_ = 0;
    bool calibrated_ = false;
    bool exhausted_ = false;
    uint64_t buffers_ = 0;
    uint64_t bytes_ = 0;
    StreamClock clock_;
    KRT::PortInterface* peer_ = nullptr;
    std::string readError_;
};

}  // namespace zelk::host
