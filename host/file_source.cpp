/*
 * Reads a byte stream as it comes and hands out one filled buffer per request, timed by
 * StreamClock from the byte position. Both open overloads end in start, which takes over the
 * stream and resets position, calibration and the end mark. Each request moves the position on,
 * and seek sets it anew and lifts the end mark.
 */
#include "host/file_source.h"

#include <cerrno>
#include <cstring>

namespace zelk::host {

FileSource::~FileSource() {
    if (file_ && owned_) std::fclose(file_);
}

bool FileSource::open(const std::filesystem::path& path, uint32_t bufferBytes, std::string& error) {
    // A size that is too small goes to start without opening the file, so the message is written
    // in one place.
    if (bufferBytes < kMinimumBufferBytes) return start(nullptr, false, bufferBytes, error);
    std::FILE* file = std::fopen(path.string().c_str(), "rb");
    if (!file) {
        error = "cannot open '" + path.string() + "': " + std::strerror(errno);
        return false;
    }
    return start(file, true, bufferBytes, error);
}

bool FileSource::open(std::FILE* stream, uint32_t bufferBytes, std::string& error) {
    return start(stream, false, bufferBytes, error);
}

bool FileSource::start(std::FILE* file, bool owned, uint32_t bufferBytes, std::string& error) {
    if (bufferBytes < kMinimumBufferBytes) {
        error = "input buffers of " + std::to_string(bufferBytes) + " bytes hold nothing";
        if (file && owned) std::fclose(file);
        return false;
    }
    if (!file) {
        error = "no input stream";
        return false;
    }
    // The earlier file is closed only once the new one is accepted, so a failed open leaves it in
    // use.
    if (file_ && owned_) std::fclose(file_);
    file_ = file;
    owned_ = owned;
    bufferBytes_ = bufferBytes;
    position_ = 0;
    calibrated_ = false;
    exhausted_ = false;
    return true;
}

void FileSource::destroySelf(unsigned) { ledger_.violation("file source: slot 0 called by the plug-in"); }

bool FileSource::notify(uint32_t, uintptr_t) { return true; }

bool FileSource::control(uint32_t code, KRT::PropertyValue* value) {
    if (code == KRT::CONTROL_CONNECT && value && value->tag == KRT::TagObject) {
        peer_ = static_cast<KRT::PortInterface*>(value->pointer());
    }
    return true;
}

bool FileSource::request(uint32_t code, KRT::PropertyValue* value) {
    if (code != KRT::REQUEST_BUFFER || !value || !file_ || exhausted_) return false;
    HostBuffer* buffer = ledger_.create(bufferBytes_, BufferOrigin::Source);
    const size_t n = std::fread(buffer->bytes(), 1, bufferBytes_, file_);
    // A short read still goes out with its length n; only an empty one ends the stream.
    if (n == 0) {
        if (std::ferror(file_)) readError_ = std::strerror(errno);
        exhausted_ = true;
        buffer->release();
        return false;
    }
    if (!calibrated_) {
        clock_.calibrate(buffer->bytes(), n);
        calibrated_ = true;
    }
    // This end position is the next buffer's start, so times leave no gap.
    buffer->handOut(static_cast<uint32_t>(n), clock_.millisecondAt(position_), clock_.millisecondAt(position_ + n),
                    value);
    position_ += n;
    ++buffers_;
    bytes_ += n;
    return true;
}

bool FileSource::offer(uint32_t, KRT::PropertyValue*) { return false; }

bool FileSource::seek(uint64_t position) {
    if (!file_) return false;
    // Clears an old error too, or the next normal end would be reported as a read error.
    std::clearerr(file_);
    if (std::fseek(file_, static_cast<long>(position), SEEK_SET) != 0) return false;
    position_ = position;
    exhausted_ = false;
    return true;
}

}  // namespace zelk::host
