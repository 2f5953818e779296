// One input of the exact path decoded on several threads, byte for byte as one
// thread decodes it.
//
// The frames to feed are cut into segments at frame boundaries. A worker
// decodes each segment with an engine of its own, started on pre-roll frames
// that rebuild the state the segment's first frame reads (the main data its
// back-reference reaches, the last two granules of each channel for the
// overlap and the synthesis memory); what the pre-roll produces is dropped.
// The last frames of the pre-roll are compared with the same frames from the
// segment before; should they differ, or should one of them be lost (its
// silence would hide the state of a damaged stream), the calling thread
// decodes on from where the segment before began, which repeats the
// single-thread decode exactly, until a worker's segment fits its seam again.
//
// Called by decodeExact on its thread once the stream is analysed and the
// output planned; starts its workers and joins them all before returning.
// When every kept sample frame takes the same bytes (one format) and the
// writer can place them (raw or WAV to a file that seeks), each segment's
// place in the file is known before it is decoded: the worker writes it
// there (the calling thread the next one or two, whose seams it checks next),
// and a segment decoded again overwrites its own place. Otherwise the
// segments reach the writer in order on the calling thread. At most two per
// worker are held at a time, so memory does not grow with the input.
// Fails like decodeExact: a short read or a write error, with a one-line reason.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decode_path.h"
#include "host/demux/byte_source.h"
#include "host/demux/frame_index.h"
#include "host/demux/output_plan.h"
#include "host/frame_decoder.h"

// A private source over the input for one thread; null with a reason in error.
using SourceOpener = std::function<std::unique_ptr<zelk::demux::ByteSource>(std::string& error)>;

struct ParallelRun {
    unsigned threads = 2;
    std::size_t segmentFrames = 0;  // 0: chosen from the length and the thread count
    bool floatOutput = false;
};

// Adds the kept frames' counts to `counts` and the samples written and the silence
// to report, as the single-thread decode counts them.
bool decodeExactParallel(const ParallelRun& run, const SourceOpener& open, const zelk::demux::FrameIndex& index,
                         const zelk::demux::OutputPlan& plan, PcmWriter& writer, DecodeReport& report,
                         zelk::host::FrameRunReport& counts, std::string& error, const ProgressFn& progress);
