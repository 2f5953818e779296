// The host side of the plug-in contract, written over GStreamer's objects: one
// ComponentHost loads the plug-in library through _getPlugin (host/plugin_library.h),
// creates one decoder component and drives it for one zelkmp3dec element.
//
// It owns the component and every object the component calls back: the
// PluginHost, the upstream port that hands out the element's input GstBuffers
// (wrapped as MediaBuffers, mapped once, read in place), the BufferAllocator
// whose MediaBuffers are GstBuffers from the decoder's downstream allocator
// (the plug-in writes its samples straight into them), and the downstream
// port that answers the format offer with the decoder's output caps. Each
// parsed input frame becomes one GstAudioDecoder frame; every output of the
// plug-in is matched to the input frame whose buffer the plug-in released
// last, and the input frames released without output are finished as lost.
// Optionally the outputs of several frames share one GstBuffer, written in
// place: GStreamer's cost is per buffer. The frames of an aggregate are then
// also decoded together, so that the decoder's code and GStreamer's each run
// warm in the instruction cache.
//
// Threads: the decoder's streaming thread only (handle_frame, drain, flush,
// set_format all run there, under the decoder's stream lock); creation and
// destruction on the element's state-change thread while no data flows.
// Failures: create() gives null with a one-line reason; streaming failures
// post a GStreamer error on the element and answer GST_FLOW_ERROR.
#pragma once

#include <gst/audio/gstaudiodecoder.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "framework/sample_format.h"

namespace zelk::gst {

// GStreamer's name for an output sample format of the plug-in: its samples
// are in host byte order.
inline GstAudioFormat audioFormat(const KRT::SampleFormat& sample)
{
    return sample.isFloat ? GST_AUDIO_FORMAT_F32 : GST_AUDIO_FORMAT_S16;
}

class ComponentHost {
public:
    // A component from the plug-in at `plugin`, attached and connected, with
    // output in one of the plug-in's sample formats. `gapless`: trim what
    // the parser's clipping meta marks (encoder delay and padding).
    static std::unique_ptr<ComponentHost> create(GstAudioDecoder* decoder, const std::filesystem::path& plugin,
                                                 const KRT::SampleFormat& outputFormat, bool gapless,
                                                 std::string& error);
    ~ComponentHost();
    ComponentHost(const ComponentHost&) = delete;
    ComponentHost& operator=(const ComponentHost&) = delete;

    // One parsed input frame (the decoder keeps its own reference); decodes
    // everything the plug-in can give and finishes the decoder's frames.
    GstFlowReturn handleFrame(GstBuffer* buffer);
    enum class Drain {
        Discontinuity,  // the decoder's drain: what the plug-in can give now
        EndOfStream,    // the same, and an error when the stream gave nothing
        Teardown,       // the same, then the frames the plug-in holds are dropped
    };
    // earlierOutput: a component before this one gave audio for the stream.
    GstFlowReturn drain(Drain kind, bool earlierOutput);
    // CONTROL_FLUSH: drops queued input and pending output; the next frames
    // negotiate again and fade in again.
    void flush();
    // The decoder's soft flush: the parser skipped bytes it could not read
    // (damage, junk, a tag) before the next frame. The plug-in is told with a
    // buffer of one zero byte in front of that frame, so that it reads no main
    // data stored before the gap: frames whose main data lay in the lost bytes
    // give silence instead of noise.
    void discontinuity();
    // Gathers the output of consecutive whole frames into one buffer of at
    // most `longest` (0, the default: one frame a buffer). The frames'
    // timestamps and bytes are unchanged; trimmed and decode-only frames,
    // lost frames, a drain, a flush and a format change end a buffer early.
    // Aggregating, handleFrame decodes once the frames queued last as long
    // as an aggregate (or are 16); a drain decodes what is queued.
    void setAggregation(GstClockTime longest);

    const KRT::SampleFormat& outputFormat() const;
    // The format the plug-in offered and the decoder accepted; 0 before.
    int32_t sampleRate() const;
    int32_t channels() const;
    // Output buffers the plug-in gave.
    uint64_t outputs() const;

    class Impl;

private:
    explicit ComponentHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Makes the plug-in's logging library (beside `plugin`) send its records to
// the GStreamer debug category as well; once per process, later calls do
// nothing. False when the library or its handler export is missing.
bool forwardPluginLogging(const std::filesystem::path& plugin, GstDebugCategory* category);

}  // namespace zelk::gst
