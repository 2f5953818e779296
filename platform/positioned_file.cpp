#include "platform/positioned_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#include <io.h>

#include "platform/last_error.h"
#include "platform/win32_api.h"
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#endif

namespace zelk::platform {

#if defined(_WIN32)

bool PositionedFile::open(std::FILE* stream)
{
    const intptr_t os = _get_osfhandle(_fileno(stream));
    if (os == -1) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(os);
    if (GetFileType(handle) != FILE_TYPE_DISK) return false;
    handle_ = handle;
    return true;
}

void PositionedFile::prepare(std::uint64_t) {}

bool PositionedFile::writeAt(std::uint64_t offset, const void* bytes, std::size_t count, std::string& error) const
{
    const auto* p = static_cast<const char*>(bytes);
    while (count > 0) {
        // The stream's handle is synchronous: the offset in the OVERLAPPED
        // record places the write, and the call returns when it is done.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), p, n, &written, &at) || written == 0) {
            error = lastErrorText();
            return false;
        }
        p += written;
        offset += written;
        count -= written;
    }
    return true;
}

#else

#if defined(__GLIBC__)
// 64-bit offsets on 32-bit glibc too, which the build leaves at 32-bit off_t.
using Offset = off64_t;
#define ZELK_FILE64(name) name##64
#else
using Offset = off_t;
#define ZELK_FILE64(name) name
#endif

bool PositionedFile::open(std::FILE* stream)
{
    const int fd = fileno(stream);
    if (fd < 0 || ZELK_FILE64(lseek)(fd, 0, SEEK_CUR) < 0) return false;
    if ((fcntl(fd, F_GETFL) & O_APPEND) != 0) return false;  // it would write every piece at the end
    fd_ = fd;
    page_ = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return true;
}

void PositionedFile::Unmap::operator()(char* view) const { munmap(view, size); }

void PositionedFile::prepare(std::uint64_t size)
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    struct statfs fs {};
    if (view_ || size == 0 || size > SIZE_MAX) return;
    if (fstatfs(fd_, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return;
    if ((fcntl(fd_, F_GETFL) & O_ACCMODE) != O_RDWR) return;  // a mapping needs read access too
    if (ZELK_FILE64(ftruncate)(fd_, static_cast<Offset>(size)) != 0) return;
    // Too large for the address space (a 32-bit process): written with pwrite.
    void* view = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED) return;
    view_ = std::unique_ptr<char, Unmap>(static_cast<char*>(view), Unmap{static_cast<std::size_t>(size)});
    mappedSize_ = size;
#else
    (void)size;
#endif
}

bool PositionedFile::writeMapped(std::uint64_t offset, const void* bytes, std::size_t count) const
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const std::uint64_t start = offset / page_ * page_;
    const std::uint64_t end = std::min(mappedSize_, (offset + count + page_ - 1) / page_ * page_);
    // Made before the copy, so that a full file system fails this call
    // (pwrite then says why) instead of raising SIGBUS in the copy.
    char* const view = view_.get();
    if (madvise(view + start, static_cast<std::size_t>(end - start), MADV_POPULATE_WRITE) != 0) return false;
    std::memcpy(view + offset, bytes, count);
    // The written pages leave the process (the file keeps them), so that its
    // resident size stays that of the decode; the pages at either end may be
    // another write's too and stay.
    const std::uint64_t from = (offset + page_ - 1) / page_ * page_;
    const std::uint64_t to = (offset + count) / page_ * page_;
    if (from < to) madvise(view + from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
    return true;
#else
    (void)offset, (void)bytes, (void)count;
    return false;
#endif
}

bool PositionedFile::writeAt(std::uint64_t offset, const void* bytes, std::size_t count, std::string& error) const
{
    if (count == 0) return true;
    if (view_ && offset + count <= mappedSize_ && writeMapped(offset, bytes, count)) return true;
    // The kernel takes one buffered write to a file at a time; waiting here
    // sleeps, where waiting for the kernel's lock spins.
    const std::lock_guard<std::mutex> one(writing_);
    const auto* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = ZELK_FILE64(pwrite)(fd_, p, count, static_cast<Offset>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        p += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

#endif

}  // namespace zelk::platform
