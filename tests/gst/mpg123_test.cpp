// Against GStreamer's mpg123audiodec in the same pipeline: the same length,
// gapless trim included (both honour mpegaudioparse's clipping meta and drop
// the Xing frame it marks decode-only), and the same samples within 1 LSB
// once the plug-in's 100 ms fade-in is over.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "gst/gst_support.h"
#include "gst/streams.h"

namespace zelk::test {
namespace {

TEST(GstAgainstMpg123, SameLengthAndSamplesAfterTheFadeIn)
{
    gstInit();
    if (!haveElement("mpg123audiodec")) GTEST_SKIP() << "mpg123audiodec is not installed (gstreamer1.0-plugins-good)";
    if (lameFiles().empty()) GTEST_SKIP() << "lame is not installed";
    std::printf("%-6s %12s %12s %12s %9s\n", "stream", "source", "zelkmp3dec", "mpg123", "max diff");
    for (const LameFile& f : lameFiles()) {
        const PipelineRun ours = runPipeline(decodePipeline(f.path, "zelkmp3dec", "S16LE"));
        const PipelineRun theirs = runPipeline(decodePipeline(f.path, "mpg123audiodec", "S16LE"));
        ASSERT_TRUE(ours.eos) << f.name << ": " << ours.error;
        ASSERT_TRUE(theirs.eos) << f.name << ": " << theirs.error;
        const std::vector<int16_t> a = samples16(ours.bytes);
        const std::vector<int16_t> b = samples16(theirs.bytes);
        int maxDiff = 0;
        const std::size_t skip = static_cast<std::size_t>(f.sampleRate / 10) * f.channels;
        for (std::size_t i = skip; i < std::min(a.size(), b.size()); ++i) maxDiff = std::max(maxDiff, std::abs(a[i] - b[i]));
        std::printf("%-6s %12zu %12zu %12zu %9d\n", f.name.c_str(), f.sourceFrames, ours.frames(), theirs.frames(),
                    maxDiff);
        EXPECT_EQ(ours.frames(), theirs.frames()) << f.name;
        // The LAME tag restores the encoder's input length exactly.
        EXPECT_EQ(ours.frames(), f.sourceFrames) << f.name;
        EXPECT_LE(maxDiff, 1) << f.name;
        EXPECT_EQ(ours.rate, f.sampleRate);
        EXPECT_EQ(ours.channels, f.channels);
    }
}

}  // namespace
}  // namespace zelk::test
