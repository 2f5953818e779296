#include "gst/zelkmp3dec.h"

#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <filesystem>
#include <memory>
#include <string>

#include "gst/component_host.h"
#include "host/plugin_library.h"
#include "platform/library.h"

GST_DEBUG_CATEGORY(zelkmp3dec_debug);
#define GST_CAT_DEFAULT zelkmp3dec_debug

namespace {

// The rates of MPEG-1 and MPEG-2 LSF; MPEG-2.5 is not decoded.
#define ZELK_RATES "(int){ 16000, 22050, 24000, 32000, 44100, 48000 }"

GstStaticPadTemplate gSinkTemplate = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/mpeg, mpegversion = (int) 1, mpegaudioversion = (int) { 1, 2 }, layer = (int) 3, "
                    "rate = " ZELK_RATES ", channels = (int) [ 1, 2 ], parsed = (boolean) true"));

// The source caps: the plug-in's output sample formats, in its order.
GstCaps* sourceCaps()
{
    std::string formats;
    for (const KRT::SampleFormat* sample : KRT::kOutputSampleFormats) {
        if (!formats.empty()) formats += ", ";
        formats += gst_audio_format_to_string(zelk::gst::audioFormat(*sample));
    }
    const std::string caps = "audio/x-raw, format = (string) { " + formats +
                             " }, layout = (string) interleaved, rate = " ZELK_RATES ", channels = (int) [ 1, 2 ]";
    return gst_caps_from_string(caps.c_str());
}

// Any address in this module locates its file.
const int gAnchor = 0;

// Beside a build tree's plug-in (this module sits one folder below it), else
// the installed plug-in folder relative to the GStreamer plugin folder.
std::filesystem::path defaultPlugin()
{
    const std::filesystem::path dir = zelk::platform::moduleDirectory(&gAnchor);
    const std::string name = zelk::host::pluginFileName();
    std::error_code ec;
    const std::filesystem::path built = dir.parent_path() / name;
    if (std::filesystem::exists(built, ec)) return built;
    return (dir / ZELK_GST_PLUGIN_RELDIR / name).lexically_normal();
}

enum { PROP_0, PROP_GAPLESS, PROP_PLUGIN, PROP_AGGREGATE_TIME };

// Output buffers of up to 200 ms (an audio sink's default buffer time)
// from a file: seven frames at 44.1 kHz, which spares most of GStreamer's
// per-buffer work; at 100 ms it still costs 5 to 6 % over the plug-in alone.
constexpr guint64 kDefaultAggregateTime = 200 * GST_MSECOND;
constexpr guint64 kMaxAggregateTime = GST_SECOND;

}  // namespace

struct _GstZelkMp3Dec {
    GstAudioDecoder parent;
    gboolean gapless;
    guint64 aggregateTime;  // longest output buffer when upstream is not live
    gchar* plugin;  // null: defaultPlugin()
    zelk::gst::ComponentHost* host;
    gint streamRate;
    gint streamChannels;
    gboolean atEos;  // the drain under way is the end of the stream
    bool earlierOutput;  // a component dropped since start gave audio
};

G_DEFINE_TYPE(GstZelkMp3Dec, gst_zelk_mp3_dec, GST_TYPE_AUDIO_DECODER)

namespace {

std::filesystem::path pluginOf(GstZelkMp3Dec* self)
{
    return self->plugin ? std::filesystem::path(self->plugin) : defaultPlugin();
}

void dropHost(GstZelkMp3Dec* self)
{
    if (self->host) self->earlierOutput = self->earlierOutput || self->host->outputs() > 0;
    delete self->host;
    self->host = nullptr;
}

// The first of the plug-in's output formats that downstream takes: 16-bit
// unless downstream takes only float, and 16-bit when it says nothing.
const KRT::SampleFormat& chooseOutputFormat(GstAudioDecoder* decoder)
{
    GstCaps* allowed = gst_pad_get_allowed_caps(GST_AUDIO_DECODER_SRC_PAD(decoder));
    if (!allowed) return KRT::kSamplePcm16;
    const KRT::SampleFormat* chosen = &KRT::kSamplePcm16;
    for (const KRT::SampleFormat* sample : KRT::kOutputSampleFormats) {
        GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING,
                                            gst_audio_format_to_string(zelk::gst::audioFormat(*sample)), nullptr);
        const bool takes = gst_caps_can_intersect(allowed, caps);
        gst_caps_unref(caps);
        if (takes) {
            chosen = sample;
            break;
        }
    }
    gst_caps_unref(allowed);
    return *chosen;
}

gboolean zelkStart(GstAudioDecoder* decoder)
{
    GstZelkMp3Dec* self = GST_ZELK_MP3_DEC(decoder);
    std::string error;
    const std::filesystem::path plugin = pluginOf(self);
    if (!zelk::host::PluginLibrary::open(plugin, error)) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Cannot load the Zelk MP3 plug-in"), ("%s", error.c_str()));
        return FALSE;
    }
    if (gst_debug_category_get_threshold(zelkmp3dec_debug) >= GST_LEVEL_INFO) {
        zelk::gst::forwardPluginLogging(plugin, zelkmp3dec_debug);
    }
    self->streamRate = 0;
    self->streamChannels = 0;
    self->earlierOutput = false;
    return TRUE;
}

gboolean zelkStop(GstAudioDecoder* decoder)
{
    dropHost(GST_ZELK_MP3_DEC(decoder));
    return TRUE;
}

gboolean zelkSetFormat(GstAudioDecoder* decoder, GstCaps* caps)
{
    GstZelkMp3Dec* self = GST_ZELK_MP3_DEC(decoder);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gint rate = 0;
    gint channels = 0;
    if (!gst_structure_get_int(s, "rate", &rate) || !gst_structure_get_int(s, "channels", &channels)) {
        GST_WARNING_OBJECT(self, "caps without rate or channels: %" GST_PTR_FORMAT, caps);
        return FALSE;
    }
    if (self->host && (rate != self->streamRate || channels != self->streamChannels)) {
        // The plug-in keeps the format it locked onto and skips frames of
        // another: a new stream (another file joined on, mono then stereo)
        // gets a new component, or all of it would be lost without a word.
        GST_DEBUG_OBJECT(self, "format change to %d Hz, %d channel(s): new component", rate, channels);
        self->host->drain(zelk::gst::ComponentHost::Drain::Teardown, true);
        dropHost(self);
    }
    self->streamRate = rate;
    self->streamChannels = channels;
    return TRUE;
}

// A live source's audio goes out frame by frame: gathering would add
// latency. A source that does not answer counts as live.
bool upstreamLive(GstAudioDecoder* decoder)
{
    GstQuery* query = gst_query_new_latency();
    gboolean live = TRUE;
    if (gst_pad_peer_query(GST_AUDIO_DECODER_SINK_PAD(decoder), query)) {
        gst_query_parse_latency(query, &live, nullptr, nullptr);
    }
    gst_query_unref(query);
    return live != FALSE;
}

bool ensureHost(GstZelkMp3Dec* self)
{
    if (self->host) return true;
    std::string error;
    GstAudioDecoder* decoder = GST_AUDIO_DECODER(self);
    auto host = zelk::gst::ComponentHost::create(decoder, pluginOf(self), chooseOutputFormat(decoder),
                                                 self->gapless, error);
    if (!host) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Cannot start the Zelk MP3 plug-in"), ("%s", error.c_str()));
        return false;
    }
    const guint64 aggregate = self->aggregateTime > 0 && !upstreamLive(decoder) ? self->aggregateTime : 0;
    host->setAggregation(aggregate);
    GST_DEBUG_OBJECT(self, "component created, %s output, buffers of up to %" GST_TIME_FORMAT,
                     host->outputFormat().name, GST_TIME_ARGS(aggregate));
    self->host = host.release();
    return true;
}

GstFlowReturn zelkHandleFrame(GstAudioDecoder* decoder, GstBuffer* buffer)
{
    // The base class calls with this element only: once a frame, the checked
    // cast (a type lookup of some 70 instructions) would prove nothing.
    auto* self = reinterpret_cast<GstZelkMp3Dec*>(decoder);
    if (!buffer) {
        if (!self->host) return GST_FLOW_OK;
        return self->host->drain(self->atEos ? zelk::gst::ComponentHost::Drain::EndOfStream
                                             : zelk::gst::ComponentHost::Drain::Discontinuity,
                                 self->earlierOutput);
    }
    if (!ensureHost(self)) return GST_FLOW_ERROR;
    return self->host->handleFrame(buffer);
}

gboolean zelkSinkEvent(GstAudioDecoder* decoder, GstEvent* event)
{
    GstZelkMp3Dec* self = GST_ZELK_MP3_DEC(decoder);
    const bool eos = GST_EVENT_TYPE(event) == GST_EVENT_EOS;
    self->atEos = eos;
    const gboolean handled = GST_AUDIO_DECODER_CLASS(gst_zelk_mp3_dec_parent_class)->sink_event(decoder, event);
    if (eos) self->atEos = FALSE;
    return handled;
}

void zelkFlush(GstAudioDecoder* decoder, gboolean hard)
{
    GstZelkMp3Dec* self = GST_ZELK_MP3_DEC(decoder);
    // A soft flush (a discontinuity) has been drained by the base class;
    // the plug-in restarts its clock there by itself, and is told that
    // bytes were skipped.
    if (!self->host) return;
    if (hard) self->host->flush();
    else self->host->discontinuity();
}

void zelkSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    GstZelkMp3Dec* self = GST_ZELK_MP3_DEC(object);
    switch (id) {
    case PROP_GAPLESS:
        self->gapless = g_value_get_boolean(value);
        break;
    case PROP_PLUGIN:
        g_free(self->plugin);
        self->plugin = g_value_dup_string(value);
        break;
    case PROP_AGGREGATE_TIME:
        self->aggregateTime = g_value_get_uint64(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void zelkGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    GstZelkMp3Dec* self = GST_ZELK_MP3_DEC(object);
    switch (id) {
    case PROP_GAPLESS:
        g_value_set_boolean(value, self->gapless);
        break;
    case PROP_PLUGIN:
        if (self->plugin) {
            g_value_set_string(value, self->plugin);
        } else {
            g_value_set_string(value, defaultPlugin().string().c_str());
        }
        break;
    case PROP_AGGREGATE_TIME:
        g_value_set_uint64(value, self->aggregateTime);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void zelkFinalize(GObject* object)
{
    GstZelkMp3Dec* self = GST_ZELK_MP3_DEC(object);
    dropHost(self);
    g_free(self->plugin);
    G_OBJECT_CLASS(gst_zelk_mp3_dec_parent_class)->finalize(object);
}

}  // namespace

static void gst_zelk_mp3_dec_class_init(GstZelkMp3DecClass* klass)
{
    GObjectClass* object = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstAudioDecoderClass* decoder = GST_AUDIO_DECODER_CLASS(klass);

    object->set_property = zelkSetProperty;
    object->get_property = zelkGetProperty;
    object->finalize = zelkFinalize;
    g_object_class_install_property(
        object, PROP_GAPLESS,
        g_param_spec_boolean("gapless", "Gapless",
                             "Cut the encoder delay and padding the parser marks (as mpg123audiodec does)", TRUE,
                             static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        object, PROP_PLUGIN,
        g_param_spec_string("plugin", "Plug-in", "The Zelk MP3 plug-in library to load", nullptr,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                     GST_PARAM_MUTABLE_READY)));

    g_object_class_install_property(
        object, PROP_AGGREGATE_TIME,
        g_param_spec_uint64("aggregate-time", "Aggregate time",
                            "Longest output buffer in nanoseconds, several frames each, decoded together, when upstream "
                            "is not live (0: one frame a buffer)",
                            0, kMaxAggregateTime, kDefaultAggregateTime,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                     GST_PARAM_MUTABLE_READY)));

    gst_element_class_add_static_pad_template(element, &gSinkTemplate);
    GstCaps* source = sourceCaps();
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, source));
    gst_caps_unref(source);
    gst_element_class_set_static_metadata(element, "Zelk MP3 Audio Decoder", "Codec/Decoder/Audio",
                                          "Decodes MPEG-1 and MPEG-2 LSF Layer III through the Zelk MP3 plug-in",
                                          "Zelk MP3 developers");

    decoder->start = zelkStart;
    decoder->stop = zelkStop;
    decoder->set_format = zelkSetFormat;
    decoder->handle_frame = zelkHandleFrame;
    decoder->flush = zelkFlush;
    decoder->sink_event = zelkSinkEvent;
}

static void gst_zelk_mp3_dec_init(GstZelkMp3Dec* self)
{
    self->gapless = TRUE;
    self->aggregateTime = kDefaultAggregateTime;
    self->plugin = nullptr;
    self->host = nullptr;
    self->atEos = FALSE;
    self->earlierOutput = false;
    GstAudioDecoder* decoder = GST_AUDIO_DECODER(self);
    gst_audio_decoder_set_needs_format(decoder, TRUE);
    // Input timestamps are exact; a gap of a dropped frame is kept as a gap.
    gst_audio_decoder_set_tolerance(decoder, 10 * GST_MSECOND);
    gst_audio_decoder_set_drainable(decoder, TRUE);
}

static gboolean pluginInit(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(zelkmp3dec_debug, "zelkmp3dec", 0, "Zelk MP3 decoder and its plug-in's log");
    // Above Debian's mpg123audiodec (marginal), below what a user ranks primary.
    return gst_element_register(plugin, "zelkmp3dec", GST_RANK_SECONDARY, GST_TYPE_ZELK_MP3_DEC);
}

#define PACKAGE "zelkmp3"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zelkmp3, "Zelk MP3 decoder", pluginInit, ZELK_GST_VERSION,
                  "Proprietary", "Zelk MP3", "Zelk MP3")
