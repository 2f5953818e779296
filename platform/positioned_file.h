// Writes into the file behind an open stdio stream at offsets, from several
// threads at once: the workers of zelk-decode --threads each put their own
// stretch of the output in its place. With library.h the only OS-specific
// code of the project: pwrite on POSIX, and on Linux tmpfs a shared mapping
// (the kernel takes one buffered write to a file at a time, but page faults
// on many threads at once); WriteFile with an OVERLAPPED offset on Windows.
//
// Callers: zelk-decode's output writer opens one and hands it to the decode.
// open() and prepare() on one thread before the writes; writeAt() on any
// thread, at once for stretches that do not overlap. Does not own the stream,
// which must be flushed before open() and left alone until the writes are
// done. A failed write returns false with the system's reason in error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace zelk::platform {

class PositionedFile {
public:
    // The stream's file, when it takes writes at offsets: a file that seeks
    // (on Windows a disk file). False for a pipe, a socket, a terminal or a
    // file open for appending.
    bool open(std::FILE* stream);

    // The file will be `size` bytes long. On Linux tmpfs, with the stream
    // open for reading too, it is sized and mapped now, so that writes go
    // through the mapping; elsewhere the writes make it that long.
    void prepare(std::uint64_t size);

    bool writeAt(std::uint64_t offset, const void* bytes, std::size_t count, std::string& error) const;

private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    bool writeMapped(std::uint64_t offset, const void* bytes, std::size_t count) const;

    struct Unmap {
        std::size_t size;
        void operator()(char* view) const;
    };

    int fd_ = -1;
    // The whole file, mapped once: a mapping made and dropped for each write
    // takes the process's map lock, which every other write's page making waits for.
    std::unique_ptr<char, Unmap> view_;
    std::uint64_t mappedSize_ = 0;
    std::uint64_t page_ = 4096;
    mutable std::mutex writing_;
#endif
};

}  // namespace zelk::platform
