/*
 * Runs one plug-in over one input: run opens the input, loads and wires the component, negotiates
 * a format and streams, skipping what follows a failed step, then tears down and fills the report.
 * Output is pulled: the sink asks, and the plug-in in turn requests buffers from the source that
 * options.demux selects. With demux, seek ties the two ends together by choosing the frames to
 * feed and the sample window to keep. The ledger is shared by both sources, the allocator, the
 * host and the sink, and gathers rule violations that do not stop the run.
 */
#include "host/graph.h"

#include <algorithm>
#include <cmath>

#include "host/demux/output_plan.h"

#include "host/buffers.h"
#include "host/file_source.h"
#include "host/frame_decoder.h"
#include "host/plugin_calls.h"
#include "host/plugin_library.h"

namespace zelk::host {

namespace {

// The sink counts from kOrigin so that the silent frame in front of a
// pre-roll from the first frame has a place too.
constexpr uint64_t kOrigin = 4608;

// The PluginHost given to _getPlugin; also the context given to create.
class GraphHost final : public KRT::PluginHost {
public:
    explicit GraphHost(BufferLedger& ledger) : ledger_(ledger) {}
    ~GraphHost() = default;

    // The host is a member of Graph, so the plug-in must not destroy it; a call is recorded and
    // has no other effect.
    void destroySelf(unsigned) override { ledger_.violation("host: slot 0 called by the plug-in"); }
    void pluginDestroying(KRT::Plugin* plugin) override {
        // Valid once, for the expected component, before pluginDestroyed. The count rises even
        // after a violation, so a second call also makes destroyedInOrder false.
        if (plugin != component_ || destroying_ != 0 || destroyed_ != 0) {
            ledger_.violation("host: unexpected pluginDestroying");
        }
        ++destroying_;
    }
    void pluginDestroyed(void* address) override {
        // The address is only compared, never followed, because the object behind it may already
        // be gone.
        if (address != static_cast<void*>(component_) || destroying_ != 1 || destroyed_ != 0) {
            ledger_.violation("host: pluginDestroyed without a matching pluginDestroying");
        }
        ++destroyed_;
    }

    void expect(KRT::Plugin* component) { component_ = component; }
    bool destroyedInOrder() const { return destroying_ == 1 && destroyed_ == 1; }

private:
    BufferLedger& ledger_;
    KRT::Plugin* component_ = nullptr;
    int destroying_ = 0;
    int destroyed_ = 0;
};

// Everything a running graph holds, torn down in one place.
class Graph {
public:
    Graph(const GraphOptions& options, GraphReport& report)
        : options_(options), report_(report), allocator_(ledger_), host_(ledger_),
          sink_(ledger_, KRT::deliveredSampleFormat(options.outputFormat), options.consumer) {}

    void run();

private:
    // Returns false so that a step can store its error and leave in one statement.
    bool fail(std::string error) {
        report_.error = std::move(error);
        return false;
    }
    bool setUp();
    bool negotiate();
    bool stream();
    void tearDown();
    // stream compares this sum before and after a refused pull. An unchanged sum means that no
    // input was taken, no source buffer released, no output delivered and no allocator call made.
    uint64_t progress() const {
        return buffersIn() + ledger_.released(BufferOrigin::Source) + sink_.outputCount() + allocator_.calls();
    }
    uint64_t buffersIn() const {
        return options_.demux ? demuxSource_.buffersHandedOut() : source_.buffersHandedOut();
    }
    bool sourceExhausted() const { return options_.demux ? demuxSource_.exhausted() : source_.exhausted(); }
    const std::string& readError() const {
        return options_.demux ? demuxSource_.readError() : source_.readError();
    }
    bool flush();
    void seek(double seconds, double durationSeconds, bool reposition);

    // Both references belong to the caller and must outlive the graph.
    const GraphOptions& options_;
    GraphReport& report_;
    // Declared before the members built with it, so it is constructed ahead of them and destroyed
    // after them.
    BufferLedger ledger_;
    HostAllocator allocator_;
    GraphHost host_;
    FileSource source_{ledger_};
    DemuxSource demuxSource_{ledger_};
    PcmSink sink_;
    KRT::Plugin* component_ = nullptr;
    KRT::ComponentInterface* componentInterface_ = nullptr;
    KRT::TransformInterface* transform_ = nullptr;
    KRT::PortInterface* inputPort_ = nullptr;
    KRT::PortInterface* outputPort_ = nullptr;
    bool created_ = false;
    KRT::FormatRecord inputFormat_{0};
    KRT::FormatRecord outputFormat_{0};
    std::size_t fedFrom_ = 0;   // the frames the last seek fed
    std::size_t fedUntil_ = 0;
};

void Graph::run() {
    if (setUp() && negotiate()) {
        if (options_.demux) {
            // Negotiation has already fed the plug-in from the first frame. A start at 0 without
            // fast seek simply carries on from there; any other start flushes first and then moves
            // the source.
            const bool moved = options_.startSeconds > 0 || options_.fastSeek;
            if (moved) flush();
            seek(options_.startSeconds, options_.durationSeconds, moved);
        }
        if (stream()) report_.ok = true;
        // Covers only the frames of the last seek, and runs even if streaming failed, as long as
        // there is an accepted format to compare with.
        if (options_.demux && sink_.formatAccepted()) {
            report_.framesOfOtherFormat =
                demuxSource_.framesInOtherFormat(fedFrom_, fedUntil_, sink_.format().sampleRate,
                                                 sink_.format().channels, report_.otherFormat, report_.framesUndecodable);
        }
    }
    // Runs after a failure at any step too. The report is filled afterwards, so its counts include
    // whatever the plug-in does while it is taken down.
    tearDown();

    report_.format = sink_.format();
    report_.offers = sink_.offers();
    report_.inputBuffers = buffersIn();
    report_.inputBytes = options_.demux ? demuxSource_.bytesHandedOut() : source_.bytesHandedOut();
    report_.framesKept = sink_.framesKept();
    if (options_.demux) {
        report_.damagedBytes = demuxSource_.stream().index.damagedBytes;
        report_.damagedStretches = demuxSource_.stream().index.damagedBefore.size();
    }
    report_.silenceFrames = sink_.silenceFrames();
    // Only a run without demux reads through source_ and so calibrates this clock.
    report_.inputBitrate = source_.clock().bitrate();
    report_.outputBytes = sink_.bytesReceived();
    report_.unexpectedRestarts = sink_.unexpectedRestarts();
    report_.outputs = sink_.takeOutputs();
    report_.outputCount = sink_.outputCount();
    ledger_.audit();
    report_.violations = ledger_.violations();
}

bool Graph::setUp() {
    sink_.recordOutputs(options_.recordOutputs);
    bool opened;
    if (options_.demux) {
        opened = options_.inputStream ? demuxSource_.open(options_.inputStream, options_.bufferBytes, report_.error)
                                      : demuxSource_.open(options_.input, options_.bufferBytes, report_.error);
    } else {
        opened = options_.inputStream ? source_.open(options_.inputStream, options_.bufferBytes, report_.error)
                                      : source_.open(options_.input, options_.bufferBytes, report_.error);
    }
    if (!opened) return false;
    if (options_.demux) {
        report_.streamSampleRate = demuxSource_.sampleRate();
        report_.gaplessApplied = options_.gapless && demuxSource_.stream().gapless.known;
        // A reason found here goes into the report but does not stop the run.
        report_.undecodable = demuxSource_.undecodableReason();
        // Negotiation reads from the first frame whatever the start.
        if (!demuxSource_.stream().index.frames.empty()) demuxSource_.feedFrom(0);
        // One output buffer a frame, plus a few for what seeks and flushes repeat.
        sink_.expectOutputs(demuxSource_.stream().index.frames.size() + 64);
    }
    // Set before the plug-in is loaded, so that its first allocation or offer already meets these
    // settings.
    allocator_.setFailure(options_.allocatorFails);
    sink_.refuseOffers(options_.refuseOffers);

    const PluginLibrary* library = PluginLibrary::open(options_.plugin, report_.error);
    if (!library) return false;
    component_ = library->createComponent(&host_);
    if (!component_) return fail("the plug-in '" + options_.plugin.string() + "' created no component");
    // Must precede every later failure exit: tearDown releases the component from here on, and the
    // host checks the address it is told against this one.
    host_.expect(component_);

    componentInterface_ = query<KRT::ComponentInterface>(component_, KRT::kIdInterfaceComponentText);
    transform_ = query<KRT::TransformInterface>(component_, KRT::kIdInterfaceTransformText);
    if (!componentInterface_ || !transform_) return fail("the plug-in's component is not a transform");
    created_ = componentInterface_->create(&host_);
    if (!created_) return fail("the plug-in's component refused create");

    inputFormat_.formatValue = 0;
    outputFormat_.formatValue = options_.outputFormat;
    // The names cross over: the plug-in's Input port comes from attachOutput and its Output port
    // from attachInput. tearDown detaches each through the same interface.
    inputPort_ = static_cast<KRT::OutputInterface*>(transform_)->attachOutput(2, &inputFormat_, 0);
    outputPort_ = static_cast<KRT::InputInterface*>(transform_)->attachInput(2, &outputFormat_, 0);
    if (!inputPort_ || !outputPort_) return fail("the plug-in's component refused to attach its ports");

    // The pointer travels inside a PropertyValue and the receiver casts it back to PortInterface,
    // so it has to be converted to exactly that base first.
    KRT::PropertyValue upstream = objectValue(options_.demux ? static_cast<KRT::PortInterface*>(&demuxSource_)
                                                             : static_cast<KRT::PortInterface*>(&source_));
    KRT::PropertyValue downstream = objectValue(static_cast<KRT::PortInterface*>(&sink_));
    KRT::PropertyValue allocator = objectValue(static_cast<KRT::BufferAllocator*>(&allocator_));
    if (!inputPort_->control(KRT::CONTROL_CONNECT, &upstream) ||
        !outputPort_->control(KRT::CONTROL_CONNECT, &downstream) ||
        !inputPort_->control(KRT::CONTROL_SET_ALLOCATOR, &allocator)) {
        return fail("the plug-in's ports refused to connect");
    }
    KRT::PropertyValue toInput = objectValue(inputPort_);
    KRT::PropertyValue toOutput = objectValue(outputPort_);
    source_.control(KRT::CONTROL_CONNECT, &toInput);
    demuxSource_.control(KRT::CONTROL_CONNECT, &toInput);
    sink_.control(KRT::CONTROL_CONNECT, &toOutput);
    return true;
}

bool Graph::negotiate() {
    // Each refused NOTIFY_PREPARE pulls one more buffer; once the source is
    // used up a refusal can no longer change.
    for (;;) {
        // Sampled before the call, because the call itself may take the last buffer. If a demuxed
        // input has three buffers and each refusal pulls one, the third call leaves the source
        // exhausted but read false here, so a fourth is made and its refusal is final.
        const bool exhausted = sourceExhausted();
        ++report_.prepareCalls;
        if (inputPort_->notify(KRT::NOTIFY_PREPARE, 0)) break;
        if (exhausted) {
            // Tells two failures apart: the plug-in found a format that the sink turned down, or
            // it never got as far as an accepted offer.
            if (sink_.offers() > 0 && !sink_.formatAccepted()) {
                const KRT::AudioProperties& offer = sink_.lastOffer();
                return fail("the sink refused the format the plug-in offered (" + std::to_string(offer.sampleRate) +
                            " Hz, " + std::to_string(offer.channels) + " channel(s), " +
                            std::to_string(offer.bitsPerSample) + " bits)");
            }
            return fail("no audio format was negotiated: '" + options_.input.string() +
                        "' holds no MPEG audio stream the plug-in accepts");
        }
    }
    if (!sink_.formatAccepted()) return fail("NOTIFY_PREPARE succeeded without an accepted format");
    return true;
}

bool Graph::flush() {
    KRT::PropertyValue none;
    const bool answered = inputPort_->control(KRT::CONTROL_FLUSH, &none);
    // A refusal is only recorded; the callers go on, and the sink is told to expect a restart
    // either way.
    if (!answered) ledger_.violation("CONTROL_FLUSH answered false");
    sink_.expectRestart();
    return answered;
}

// Places the output window at `seconds` on the output's time line (after the
// gapless trim when it applies) and, with reposition, moves the source to
// the frame that starts the pre-roll. The pre-roll reaches back at least as
// far as the decoder's state needs, and far enough that the 100 ms fade-in
// the plug-in applies after a flush ends before the first kept sample.
void Graph::seek(double seconds, double durationSeconds, bool reposition) {
    const demux::StreamAnalysis& stream = demuxSource_.stream();
    const std::vector<demux::FrameEntry>& frames = stream.index.frames;
    if (frames.empty()) {
        // Nothing indexed: the plug-in gets the audio range as it is, all of it kept.
        sink_.setWindow(0, {{0, UINT64_MAX - 1}});
        return;
    }
    demux::OutputRequest request;
    request.gapless = options_.gapless;
    request.startSeconds = seconds;
    request.durationSeconds = durationSeconds;
    request.fastSeek = options_.fastSeek;
    // A tenth of a second in samples: 4410 at 44100 Hz.
    request.settleSamples = static_cast<uint32_t>(demuxSource_.sampleRate()) / 10;
    demux::OutputPlan plan = demux::planOutput(stream, request);
    // Without a settled pre-roll the seek is only as exact as the plan alone;
    // a read that fails here fails again, and is reported, when the frames are fed.
    std::string unread;
    // Must run before plan.fromFrame is read below, since it may move that frame back. When it
    // fails it leaves the plan as it was.
    if (demuxSource_.bytes() != nullptr) (void)settleSeek(*demuxSource_.bytes(), stream.index, plan, unread);
    report_.seekErrorSamples = plan.seekErrorSamples;
    report_.expectedFrames = plan.expectedSamples;
    report_.startPastEnd = plan.startPastEnd;
    report_.outputSamples = plan.outputSamples;
    report_.fastSeekFellBack = plan.fastSeekFellBack;
    report_.fastSeekFallbackReason = plan.fallbackReason;
    std::vector<demux::Span> keep = plan.keep;
    // The plan counts from the first frame's first sample, the sink from kOrigin, so a span that
    // begins at 0 begins at 4608 for the sink.
    for (demux::Span& span : keep) {
        span.from += kOrigin;
        span.to += kOrigin;
    }
    const std::size_t from = plan.fromFrame;
    fedFrom_ = from;
    fedUntil_ = plan.untilFrame;
    if (reposition) {
        // A decoder that has seen nothing yet needs no silence before the first frame.
        uint32_t silence = 0;
        if (from == 0 && sink_.outputCount() == 0) demuxSource_.feedFrom(from);
        else silence = demuxSource_.feedFromAfterSilence(from);
        demuxSource_.feedUntil(plan.untilFrame);
        // A start past the last frame has no index entry, so the stream's total length serves as
        // its position.
        const uint64_t at = from < frames.size() ? frames[from].sample : stream.index.totalSamples;
        // The window opens where the silent frame begins. Before frame 0 with 1152 samples of
        // silence that is 4608 - 1152 = 3456; without the origin the unsigned subtraction would
        // wrap.
        sink_.setWindow(kOrigin + at - silence, std::move(keep));
        sink_.expectRunAt(demuxSource_.nextTimestamp());
    } else {
        // Negotiation has already read on from the first frame.
        demuxSource_.feedUntil(plan.untilFrame);
        sink_.setWindow(kOrigin, std::move(keep));
        sink_.expectRunAt(demuxSource_.millisecondAt(frames.front().offset));
    }
}

// Each turn carries out the seeks and flushes that are due, then pulls once. The loop ends when
// the last window has passed or when a refused pull changes nothing.
bool Graph::stream() {
    size_t nextFlush = 0;
    size_t nextSeek = 0;
    for (;;) {
        // Points are taken in list order, and several may fall due in one turn. With afterOutputs
        // of 10 and then 5, the second waits for the first and both run at 10.
        while (options_.demux && nextSeek < options_.seeks.size() &&
               sink_.outputCount() >= options_.seeks[nextSeek].afterOutputs) {
            flush();
            seek(options_.seeks[nextSeek++].seconds, -1, true);
        }
        // A pending seek may still open another window, so a passed one ends the run only after
        // the last seek.
        if (options_.demux && nextSeek == options_.seeks.size() && sink_.windowPassed()) break;
        while (nextFlush < options_.flushes.size() &&
               sink_.outputCount() >= options_.flushes[nextFlush].afterOutputs) {
            const FlushPoint& point = options_.flushes[nextFlush++];
            flush();
            // seekTo is a byte position for FileSource, so with demux a flush point only flushes.
            // Without demux, a negative seekTo likewise leaves the position alone.
            if (options_.demux) continue;
            if (point.seekTo >= 0 && !source_.seek(static_cast<uint64_t>(point.seekTo))) {
                return fail("cannot seek the input to byte " + std::to_string(point.seekTo));
            }
        }
        // Both values are taken before the pull, which may itself use up the source; that still
        // counts as progress and earns another turn.
        const bool exhausted = sourceExhausted();
        const uint64_t before = progress();
        if (sink_.pull()) {
            if (sink_.consumerStopped()) return fail("the output could not be written");
            if (options_.progress) options_.progress(sink_.framesKept(), report_.expectedFrames);
            continue;
        }
        // A refused request normally pulls input; one that changes nothing
        // after the end of the input means no frame is left.
        if (progress() == before) {
            // Stopping early is recorded as a violation, but the loop ends all the same, as
            // another identical request could repeat forever.
            if (!exhausted) ledger_.violation("the plug-in stopped pulling input before the end of the stream");
            break;
        }
    }
    // A failed read ends the source just as the end of the file does, so the two are told apart
    // only here.
    if (!readError().empty()) return fail("read error in '" + options_.input.string() + "': " + readError());
    // Frames lost at the end of what was fed leave no later buffer to show
    // the gap: their silence goes in now.
    if (options_.demux && fedUntil_ > fedFrom_ && !sink_.consumerStopped()) {
        const demux::StreamAnalysis& s = demuxSource_.stream();
        // The end is the first sample of the first frame not fed. If that frame starts at sample
        // 115200, the sink is padded to 4608 + 115200 = 119808.
        const uint64_t end = fedUntil_ < s.index.frames.size() ? s.index.frames[fedUntil_].sample : s.index.totalSamples;
        sink_.padTo(kOrigin + end);
        if (sink_.consumerStopped()) return fail("the output could not be written");
    }
    return true;
}

// Copes with a setUp that stopped anywhere: destroy is called only after a successful create, and
// only ports that were attached are detached. The component's release comes last, since the
// interfaces used before it belong to the component.
void Graph::tearDown() {
    if (component_) {
        if (created_) componentInterface_->destroy();
        if (transform_) {
            if (outputPort_ && !static_cast<KRT::InputInterface*>(transform_)->detachInput(outputPort_)) {
                ledger_.violation("detachInput refused the Output port");
            }
            if (inputPort_ && !static_cast<KRT::OutputInterface*>(transform_)->detachOutput(inputPort_)) {
                ledger_.violation("detachOutput refused the Input port");
            }
        }
        // This should be the last reference. The host's two notices are checked only when the
        // count reaches 0, because a component that is still referenced need not have sent them.
        const int32_t left = component_->release();
        if (left != 0) ledger_.violation("the component's last release left " + std::to_string(left) + " references");
        else if (!host_.destroyedInOrder()) ledger_.violation("the component's release did not tell the host twice");
        component_ = nullptr;
    }
}

}  // namespace

GraphReport runGraph(const GraphOptions& options) {
    GraphReport report;
    // Each run gets a new Graph, so its counts and violations do not mix with those of another.
    // The report is declared first because the graph writes into it by reference.
    Graph graph(options, report);
    graph.run();
    return report;
}

}  // namespace zelk::host
