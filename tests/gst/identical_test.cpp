// zelkmp3dec behind mpegaudioparse gives the very bytes of zelk-decode's
// plug-in path (every sample kept), 16-bit and float, on the ISO streams and
// on lame-made files: the element feeds the plug-in the same frames, in the
// same order, and adds nothing to its output.
#include <algorithm>
#include <cstdio>

#include "gst/gst_support.h"
#include "gst/streams.h"
#include "support/vectors.h"

namespace zelk::test {
namespace {

struct Case {
    std::string name;
    std::filesystem::path path;
};

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const std::string& s : isoStreams()) all.push_back({s, vectorsDir() / "iso" / (s + ".bit")});
    for (const LameFile& f : lameFiles()) all.push_back({"lame-" + f.name, f.path});
    return all;
}

// True when `reference` is `bytes` with runs of zero bytes before and after it.
bool equalBesideSilence(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& reference)
{
    if (bytes.size() > reference.size()) return false;
    const auto zero = [](uint8_t b) { return b == 0; };
    const size_t extra = reference.size() - bytes.size();
    const size_t lead = static_cast<size_t>(std::find_if_not(reference.begin(), reference.end(), zero) - reference.begin());
    for (size_t k = 0; k <= std::min(extra, lead); ++k) {
        if (std::equal(bytes.begin(), bytes.end(), reference.begin() + static_cast<long>(k)) &&
            std::all_of(reference.begin() + static_cast<long>(k + bytes.size()), reference.end(), zero))
            return true;
    }
    return false;
}

TEST(GstIdentical, SameBytesAsZelkDecodeThroughThePlugin)
{
    gstInit();
    const std::vector<Case> all = cases();
    if (all.empty()) GTEST_SKIP() << "no ISO streams under " << vectorsDir() << " and no lame";
    std::printf("%-24s %-6s %10s %10s %s\n", "stream", "format", "element", "zelk-decode", "identical");
    for (const Case& c : all) {
        for (const bool isFloat : {false, true}) {
            const PipelineRun run = runPipeline(
                decodePipeline(c.path, "zelkmp3dec gapless=false", isFloat ? "F32LE" : "S16LE"));
            const std::vector<uint8_t> reference = zelkDecodeRaw(c.path, isFloat);
            // zelk-decode's host puts silence where the plug-in lost frames (the first ones of a
            // stream whose reservoir reaches back, or the last); the element leaves the gap to
            // GStreamer's clock.
            const bool same = equalBesideSilence(run.bytes, reference);
            std::printf("%-24s %-6s %10zu %10zu %s\n", c.name.c_str(), isFloat ? "F32LE" : "S16LE",
                        run.bytes.size(), reference.size(), same ? "yes" : "NO");
            EXPECT_TRUE(run.eos) << c.name << ": " << run.error;
            EXPECT_FALSE(reference.empty()) << c.name << ": zelk-decode failed";
            EXPECT_TRUE(same) << c.name << (isFloat ? " float" : " 16-bit");
        }
    }
}

}  // namespace
}  // namespace zelk::test
