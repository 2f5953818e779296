#include "host/demux/byte_source.h"

#include <algorithm>
#include <cstring>

namespace zelk::demux {

std::size_t MemorySource::read(uint64_t offset, uint8_t* out, std::size_t count)
{
    if (offset >= bytes_.size())
        return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(count, bytes_.size() - offset));
    std::memcpy(out, bytes_.data() + offset, n);
    return n;
}

bool FileByteSource::open(const std::filesystem::path& path, std::string& error)
{
    // Given before opening, as the buffer is fixed then (an open stream
    // ignores it, and open fails on one anyway). Made once: the stream may
    // still be reading from it.
    if (!file_.is_open()) {
        if (streamBuffer_ == nullptr) streamBuffer_ = std::make_unique_for_overwrite<char[]>(kStreamBufferBytes);
        file_.rdbuf()->pubsetbuf(streamBuffer_.get(), kStreamBufferBytes);
    }
    next_ = UINT64_MAX;
    // A directory opens as a stream of no bytes on some systems and of an
    // endless size on others; either way it holds no audio.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        error = "cannot read " + path.string() + ": it is a directory";
        return false;
    }
    file_.open(path, std::ios::binary);
    if (!file_) {
        error = "cannot open " + path.string();
        return false;
    }
    file_.seekg(0, std::ios::end);
    const std::streamoff end = file_.tellg();
    if (end < 0) {
        error = "cannot size " + path.string();
        return false;
    }
    size_ = static_cast<uint64_t>(end);
    return true;
}

std::size_t FileByteSource::read(uint64_t offset, uint8_t* out, std::size_t count)
{
    if (offset >= size_ || !file_.is_open())
        return 0;
    count = static_cast<std::size_t>(std::min<uint64_t>(count, size_ - offset));
    // seekg fails while failbit is set, as it is after a short read, so the flags are cleared
    // first.
    if (offset != next_ || !file_.good()) {
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(offset));
    }
    file_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
    const std::size_t got = static_cast<std::size_t>(std::max<std::streamsize>(file_.gcount(), 0));
    next_ = file_.good() ? offset + got : UINT64_MAX;
    return got;
}

bool WindowReader::refill(uint64_t offset, uint8_t* out, std::size_t count)
{
    if (count > window_.size() || offset > source_.size() || count > source_.size() - offset)
        return false;
    if (offset < start_ || offset + count > start_ + filled_) {
        start_ = offset;
        filled_ = source_.read(offset, window_.data(), window_.size());
        if (count > filled_)
            return false;
    }
    std::memcpy(out, window_.data() + (offset - start_), count);
    return true;
}

}  // namespace zelk::demux
