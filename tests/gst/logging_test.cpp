// With the zelkmp3dec debug category at INFO, the plug-in's own log records
// (component creation and destruction) arrive as GStreamer debug output.
// A program of its own: the forwarding is set up once per process.
#include <mutex>

#include "gst/gst_support.h"
#include "gst/streams.h"

namespace zelk::test {
namespace {

std::mutex gMutex;
std::vector<std::string> gMessages;

void keep(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
          GstDebugMessage* message, gpointer)
{
    if (std::string(gst_debug_category_get_name(category)) != "zelkmp3dec") return;
    std::lock_guard<std::mutex> lock(gMutex);
    gMessages.emplace_back(gst_debug_message_get(message));
}

TEST(GstLogging, PluginRecordsBecomeDebugOutput)
{
    gstInit();
    if (lameFiles().empty()) GTEST_SKIP() << "lame is not installed";
    gst_debug_set_active(TRUE);
    gst_debug_set_threshold_for_name("zelkmp3dec", GST_LEVEL_INFO);
    gst_debug_add_log_function(keep, nullptr, nullptr);
    const PipelineRun run = runPipeline(decodePipeline(lameFiles().front().path, "zelkmp3dec"));
    gst_debug_remove_log_function(keep);
    EXPECT_TRUE(run.eos) << run.error;
    std::lock_guard<std::mutex> lock(gMutex);
    auto has = [](const std::string& text) {
        for (const std::string& m : gMessages) {
            if (m.find(text) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(has("[Transform] KRT::AudioTransform<class KRT::ZelkMP3Decode>::create:172: Audio Transform Creation"));
    EXPECT_TRUE(has("Audio Transform Destruction"));
}

}  // namespace
}  // namespace zelk::test
