// The host media engine's graph runner: file source -> plug-in -> PCM sink.
//
// runGraph loads the plug-in, creates one component and drives it the way a
// host of this plug-in family does: create, attach both ports (kind 2, the
// output format value 1 for 16-bit or 3 for float), CONTROL_CONNECT on both,
// CONTROL_SET_ALLOCATOR, NOTIFY_PREPARE until the format is ready, then pulls
// output until the source is used up and no frame is left, optionally with
// CONTROL_FLUSH at chosen points; then destroy, detach, release. It checks the
// plug-in's side of the contract as it goes (see buffers.h and pcm_sink.h) and
// that the last release tells the host twice, in order.
//
// One call runs one graph on the calling thread. A setup failure (no plug-in,
// no _getPlugin, no format) ends the run with a one-line error; contract
// breaches do not stop it but are listed in the report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/pcm_sink.h"

namespace zelk::host {

// Output format values of the Output port's format record.
inline constexpr int32_t kOutputPcm16 = 1;
inline constexpr int32_t kOutputFloat32 = 3;

struct FlushPoint {
    uint64_t afterOutputs = 0;  // once this many output buffers have arrived
    int64_t seekTo = -1;        // then continue reading here (bytes), or -1 to read on
};

struct GraphOptions {
    std::filesystem::path plugin;
    std::filesystem::path input;    // the file to read, named in messages
    std::FILE* inputStream = nullptr; // if set, read this instead of opening input
    uint32_t bufferBytes = 4096;
    int32_t outputFormat = kOutputPcm16;
    PcmConsumer consumer;
    std::vector<FlushPoint> flushes;  // in increasing order of afterOutputs
    // Fault injection for the allocator (see HostAllocator::setFailure).
    std::function<bool(uint64_t call)> allocatorFails;
    uint32_t refuseOffers = 0;  // the sink refuses this many offers first
};

struct GraphReport {
    bool ok = false;
    std::string error;                // set when !ok
    std::vector<std::string> violations;  // contract breaches seen by the host
    PcmFormat format;
    uint32_t offers = 0;
    uint32_t prepareCalls = 0;        // NOTIFY_PREPARE sent until the format was ready
    uint64_t inputBuffers = 0;
    uint64_t inputBytes = 0;
    uint32_t inputBitrate = 0;        // what the source's clock assumed
    uint64_t outputBytes = 0;
    uint64_t unexpectedRestarts = 0;
    std::vector<OutputRecord> outputs;
};

GraphReport runGraph(const GraphOptions& options);

}  // namespace zelk::host
