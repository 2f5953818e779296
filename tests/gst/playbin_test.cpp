// playbin picks zelkmp3dec for an MP3 file (with its rank raised above every
// other MP3 decoder here, so the test does not depend on the machine's
// other plugins) and plays it to the end, gapless length included.
#include "gst/gst_support.h"
#include "gst/streams.h"

namespace zelk::test {
namespace {

void noteElement(GstElement*, GstElement* element, gpointer data)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory) static_cast<std::vector<std::string>*>(data)->push_back(GST_OBJECT_NAME(factory));
}

TEST(GstPlaybin, PlaysAFileToTheEndWithTheElement)
{
    gstInit();
    if (lameFiles().empty()) GTEST_SKIP() << "lame is not installed";
    GstElementFactory* factory = gst_element_factory_find("zelkmp3dec");
    ASSERT_NE(factory, nullptr);
    gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(factory), GST_RANK_PRIMARY + 100);
    gst_object_unref(factory);

    const LameFile& f = lameFiles().front();
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    ASSERT_NE(playbin, nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    gchar* uri = gst_filename_to_uri(f.path.c_str(), nullptr);
    g_object_set(playbin, "uri", uri, "audio-sink", sink, nullptr);
    g_free(uri);
    std::vector<std::string> made;
    g_signal_connect(playbin, "element-setup", G_CALLBACK(noteElement), &made);
    PipelineRun run;
    collectInto(sink, run);
    gst_element_set_state(playbin, GST_STATE_PLAYING);
    waitForEnd(playbin, run, 30);
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);

    EXPECT_TRUE(run.eos) << run.error;
    EXPECT_NE(std::find(made.begin(), made.end(), "zelkmp3dec"), made.end());
    EXPECT_EQ(std::find(made.begin(), made.end(), "mpg123audiodec"), made.end());
    // playbin converts to what the sink takes; the length stays the encoder's.
    EXPECT_EQ(run.frames(), f.sourceFrames);
}

}  // namespace
}  // namespace zelk::test
