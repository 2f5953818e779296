// gst-inspect-1.0, a process of its own, finds the element in the build tree
// through GST_PLUGIN_PATH and describes it: rank, caps of both pads, the
// properties.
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

}  // namespace
}  // namespace zelk::test
