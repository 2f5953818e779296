#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "decode_path.h"
#include "zelk/mpadec.h"

namespace {

// The smallest frame's PCM (LSF mono: 576 samples of 2 bytes). With a buffer this
// size every decoded frame fills it, so each decode call starts at most one new
// frame, and the bytes of a call split cleanly into the end of the previous frame
// and the start of the new one, each with its own channel count and rate.
constexpr uint32_t kPcmCapacity = 1152;

class EngineRun {
public:
    EngineRun(DecoderInstance* d, PcmWriter& writer, DecodeReport& report)
        : d_(d), op_(MpaDec_slots(d)), writer_(writer), report_(report)
    {
        std::memset(&config_, 0, sizeof config_);
        std::memset(&stats_, 0, sizeof stats_);
        config_.statistics = &stats_;
        descriptor_.data = reinterpret_cast<uint8_t*>(pcm_);
        descriptor_.length = 0;
        op_->control(d_, 0, MPADEC_CMD_SET_OUTPUT, &descriptor_, sizeof descriptor_);
        op_->control(d_, 0, MPADEC_CMD_SET_STATISTICS, &config_, sizeof config_);
    }

    // One decode call; returns the engine's count. False in ok() after a write error.
    int32_t decode(const uint8_t* data, uint32_t length)
    {
        descriptor_.length = kPcmCapacity;
        const int32_t n = op_->decode(d_, data, length);
        op_->control(d_, 0, MPADEC_CMD_TAKE_STATUS, nullptr, 0);
        collect();
        return n;
    }

    bool ok() const { return ok_; }
    uint32_t lastOutput() const { return descriptor_.length; }

    void finishReport()
    {
        report_.framesDecoded = stats_.framesDecoded;
        report_.framesBroken = stats_.framesBroken;
        report_.bytesSkipped = stats_.skippedBytes;
    }

private:
    // n bytes from byte offset `from` of the PCM buffer (both even).
    void emit(uint32_t from, uint32_t n)
    {
        if (n == 0 || channels_ == 0 || !ok_) return;
        ok_ = writer_.write(pcm_ + from / 2, n / 2, channels_, sampleRate_);
    }

    void collect()
    {
        const uint32_t produced = descriptor_.length;
        const uint32_t older = produced < frameLeft_ ? produced : frameLeft_;
        emit(0, older);
        frameLeft_ -= older;
        if (stats_.framesDecoded != seenFrames_) {
            seenFrames_ = stats_.framesDecoded;
            channels_ = static_cast<int>(stats_.lastChannels);
            sampleRate_ = static_cast<int>(stats_.lastSampleRate);
            frameLeft_ = stats_.lastSamplesPerChannel * stats_.lastChannels * 2;
            report_.samplesClipped += stats_.lastClippedSamples;
        }
        const uint32_t newer = produced - older;
        emit(older, newer);
        frameLeft_ -= newer < frameLeft_ ? newer : frameLeft_;
    }

    DecoderInstance* d_;
    const MpaDecSlots* op_;
    PcmWriter& writer_;
    DecodeReport& report_;
    ConfigBlock config_;
    DecodeStatistics stats_;
    PcmBufferDescriptor descriptor_;
    int16_t pcm_[kPcmCapacity / 2];  // the engine writes bytes into these samples
    uint32_t seenFrames_ = 0;
    uint32_t frameLeft_ = 0;
    int channels_ = 0;
    int sampleRate_ = 0;
    bool ok_ = true;
};

}  // namespace

bool decodeWithEngine(const Options& options, std::FILE* input, const std::string& inputName,
                      PcmWriter& writer, DecodeReport& report, std::string& error)
{
    DecoderInstance* d = MpaDec_create();
    if (d == nullptr) {
        error = "cannot create a decoder: out of memory";
        return false;
    }
    auto run = std::make_unique<EngineRun>(d, writer, report);
    std::vector<uint8_t> chunk(options.chunkBytes);
    std::size_t carried = 0;
    bool ok = true;

    while (ok) {
        const std::size_t got = std::fread(chunk.data() + carried, 1, chunk.size() - carried, input);
        if (got == 0) {
            if (std::ferror(input)) {
                error = "cannot read '" + inputName + "': " + std::strerror(errno);
                ok = false;
            }
            break;
        }
        const std::size_t have = carried + got;
        std::size_t offset = 0;
        carried = 0;
        while (offset < have) {
            const int32_t n = run->decode(chunk.data() + offset, static_cast<uint32_t>(have - offset));
            if (!run->ok()) break;
            if (n <= 0 && run->lastOutput() == 0) {
                // No progress: keep the bytes for the next read, unless they fill
                // the whole chunk (then nothing more could ever join them).
                carried = have - offset;
                if (carried == chunk.size()) carried = 0;
                std::memmove(chunk.data(), chunk.data() + offset, carried);
                break;
            }
            if (n > 0) offset += static_cast<std::size_t>(n);
        }
        if (!run->ok()) ok = false;
    }
    // Flush: collect the PCM still pending in the engine.
    while (ok) {
        const int32_t left = run->decode(nullptr, 0);
        if (!run->ok()) ok = false;
        if (left <= 0) break;
    }
    if (!run->ok()) {
        error = writer.error();
        ok = false;
    }
    run->finishReport();
    MpaDec_slots(d)->destroy(d);
    return ok;
}
