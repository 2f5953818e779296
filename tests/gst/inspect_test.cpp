// gst-inspect-1.0, a process of its own, finds the element in the build tree
// through GST_PLUGIN_PATH and describes it: rank, caps of both pads, the
// properties. The pads' caps admit the streams the plug-in decodes and no others.
#include "gst/gst_support.h"
#include "support/command.h"

namespace zelk::test {
namespace {

TEST(GstInspect, FindsAndDescribesTheElement)
{
    std::string preload;
#if defined(ZELK_SANITIZED)
    // The instrumented module needs the sanitizer runtime loaded first.
    if (std::string(ZELK_ASAN_RUNTIME).empty() || !std::filesystem::exists(ZELK_ASAN_RUNTIME)) {
        GTEST_SKIP() << "sanitized build without a shared ASan runtime to preload into gst-inspect-1.0";
    }
    preload = "LD_PRELOAD=\"" ZELK_ASAN_RUNTIME "\" ASAN_OPTIONS=detect_leaks=0 ";
#endif
    if (runCommand("command -v gst-inspect-1.0").status != 0) {
        GTEST_SKIP() << "gst-inspect-1.0 is not installed (gstreamer1.0-tools)";
    }
    const std::filesystem::path registry = uniqueTempPath("zelk-gst-inspect").concat(".bin");
    const std::string command = preload + "GST_REGISTRY_FORK=no GST_PLUGIN_PATH=\"" + (buildDir() / "gst").string() +
                                "\" GST_REGISTRY=\"" + registry.string() + "\" gst-inspect-1.0 zelkmp3dec 2>&1";
    const CommandResult inspect = runCommand(command);
    std::error_code ec;
    std::filesystem::remove(registry, ec);
    EXPECT_EQ(inspect.status, 0) << inspect.output;
    for (const char* expected : {"Zelk MP3 Audio Decoder", "Codec/Decoder/Audio", "secondary (128)", "GstAudioDecoder",
                                 "audio/mpeg", "parsed: true", "S16LE", "F32LE", "gapless", "plugin", "aggregate-time",
                                 "libgstzelkmp3.so"}) {
        EXPECT_NE(inspect.output.find(expected), std::string::npos) << expected << " missing in:\n" << inspect.output;
    }
}

// What the pads accept decides where decodebin and playbin send a stream: a
// sink that also took MPEG-2.5 or Layer II would win those streams from
// mpg123audiodec and then refuse them.
TEST(GstInspect, PadsAcceptExactlyWhatThePlugInDecodes)
{
    gstInit();
    GstElementFactory* factory = gst_element_factory_find("zelkmp3dec");
    ASSERT_NE(factory, nullptr);
    const auto accepts = [factory](GstPadDirection direction, const char* description) {
        GstCaps* offered = gst_caps_from_string(description);
        const bool yes = direction == GST_PAD_SINK ? gst_element_factory_can_sink_all_caps(factory, offered)
                                                   : gst_element_factory_can_src_all_caps(factory, offered);
        gst_caps_unref(offered);
        return yes;
    };
    struct Case {
        GstPadDirection direction;
        const char* caps;
        bool accepted;
    };
    const char* const mpeg = "audio/mpeg, mpegversion=(int)1, parsed=(boolean)true, ";
    const std::string sink[] = {
        std::string(mpeg) + "mpegaudioversion=(int)1, layer=(int)3, rate=(int)44100, channels=(int)2",
        std::string(mpeg) + "mpegaudioversion=(int)2, layer=(int)3, rate=(int)22050, channels=(int)1",
        std::string(mpeg) + "mpegaudioversion=(int)3, layer=(int)3, rate=(int)11025, channels=(int)2",
        std::string(mpeg) + "mpegaudioversion=(int)1, layer=(int)2, rate=(int)44100, channels=(int)2",
        "audio/mpeg, mpegversion=(int)1, parsed=(boolean)false, mpegaudioversion=(int)1, layer=(int)3",
    };
    const Case cases[] = {
        {GST_PAD_SINK, sink[0].c_str(), true},
        {GST_PAD_SINK, sink[1].c_str(), true},
        {GST_PAD_SINK, sink[2].c_str(), false},  // MPEG-2.5
        {GST_PAD_SINK, sink[3].c_str(), false},  // Layer II
        {GST_PAD_SINK, sink[4].c_str(), false},  // not framed by a parser
        {GST_PAD_SRC, "audio/x-raw, format=(string)S16LE, layout=interleaved, rate=(int)48000, channels=(int)2", true},
        {GST_PAD_SRC, "audio/x-raw, format=(string)F32LE, layout=interleaved, rate=(int)16000, channels=(int)1", true},
        {GST_PAD_SRC, "audio/x-raw, format=(string)S24LE, layout=interleaved, rate=(int)44100, channels=(int)2", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(accepts(c.direction, c.caps), c.accepted) << c.caps;
    }
    gst_object_unref(factory);
}

}  // namespace
}  // namespace zelk::test
