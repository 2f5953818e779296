// Random-access byte sources the demuxer reads from: memory (tests, stdin
// slurped by a caller) and a file read on demand, never loaded whole.
//
// Owned by the caller; the demuxer only borrows one for the duration of a
// call. Not synchronised: one thread at a time per source. Reads past the end
// return fewer bytes (0 at or beyond size()); a read error also returns short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zelk::demux {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Copies up to count bytes from offset into out; returns how many it copied.
    virtual std::size_t read(uint64_t offset, uint8_t* out, std::size_t count) = 0;
};

// Borrows the bytes; they must outlive the source.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    std::size_t read(uint64_t offset, uint8_t* out, std::size_t count) override;

private:
    std::span<const uint8_t> bytes_;
};

class FileByteSource final : public ByteSource {
public:
    // False with a one-line reason when the file cannot be opened or sized.
    bool open(const std::filesystem::path& path, std::string& error);
    uint64_t size() const override { return size_; }
    std::size_t read(uint64_t offset, uint8_t* out, std::size_t count) override;

private:
    static constexpr std::size_t kStreamBufferBytes = 64 * 1024;

    // The stream's own buffer: a 4 KiB input buffer at a time would otherwise
    // cost a system call for every other one.
    std::unique_ptr<char[]> streamBuffer_;
    std::ifstream file_;
    uint64_t size_ = 0;
    // Where the stream stands after the last read: a read that starts there
    // goes on from the stream's buffer instead of seeking, which would throw
    // the buffer away and read its bytes from the file a second time.
    uint64_t next_ = UINT64_MAX;
};

// A cached window over a source for scans that read a few bytes at a time
// (header walks, byte-wise resync). Holds at most one window of bytes.
class WindowReader {
public:
    explicit WindowReader(ByteSource& source, std::size_t windowBytes = 64 * 1024)
        : source_(source), window_(windowBytes) {}
    // Copies count bytes at offset into out; false (out untouched) if any of
    // them lies past the end of the source. count must not exceed the window.
    bool get(uint64_t offset, uint8_t* out, std::size_t count)
    {
        // Inside the window (nearly every call of a header walk): no call.
        if (offset >= start_ && offset - start_ <= filled_ && count <= filled_ - (offset - start_)) {
            std::memcpy(out, window_.data() + (offset - start_), count);
            return true;
        }
        return refill(offset, out, count);
    }
    uint64_t size() const { return source_.size(); }

private:
    bool refill(uint64_t offset, uint8_t* out, std::size_t count);

    ByteSource& source_;
    std::vector<uint8_t> window_;
    uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace zelk::demux
