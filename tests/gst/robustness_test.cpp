// The element under load and on messy input: eight pipelines in eight
// threads at once give identical output; damaged, truncated, junk-filled and
// joined files reach the end of the stream; a stream the plug-in refuses, and
// a plug-in that is not there, end with an error message that names why.
#include <fstream>
#include <thread>

#include "gst/gst_support.h"
#include "gst/streams.h"
#include "support/vectors.h"

namespace zelk::test {
namespace {

std::filesystem::path writeStream(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::filesystem::path path = uniqueTempPath("zelk-gst-" + name).concat(".mp3");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path;
}

const LameFile* lameFile(const std::string& name)
{
    for (const LameFile& f : lameFiles()) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

TEST(GstRobustness, EightPipelinesInEightThreadsGiveIdenticalOutput)
{
    gstInit();
    const LameFile* f = lameFile("vbr");
    if (!f) GTEST_SKIP() << "lame is not installed";
    const PipelineRun alone = runPipeline(decodePipeline(f->path, "zelkmp3dec"));
    ASSERT_TRUE(alone.eos) << alone.error;
    std::vector<PipelineRun> runs(8);
    std::vector<std::thread> threads;
    for (PipelineRun& r : runs) threads.emplace_back([&r, f] { r = runPipeline(decodePipeline(f->path, "zelkmp3dec")); });
    for (std::thread& t : threads) t.join();
    for (const PipelineRun& r : runs) {
        EXPECT_TRUE(r.eos) << r.error;
        EXPECT_TRUE(r.bytes == alone.bytes);
    }
}

TEST(GstRobustness, MessyFilesReachTheEndOfTheStream)
{
    gstInit();
    const LameFile* cbr = lameFile("cbr");
    const LameFile* lsf = lameFile("lsf");
    if (!cbr || !lsf) GTEST_SKIP() << "lame is not installed";
    const std::vector<uint8_t> a = *loadFile(cbr->path);
    const std::vector<uint8_t> b = *loadFile(lsf->path);

    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::vector<int> rates;  // the output caps' rates in order
    };
    std::vector<Case> cases;
    cases.push_back({"truncated", std::vector<uint8_t>(a.begin(), a.begin() + a.size() * 61 / 100), {44100}});
    std::vector<uint8_t> flipped = a;
    for (std::size_t i = 2000; i < flipped.size(); i += 499) flipped[i] ^= 0x5A;
    cases.push_back({"bit-flips", flipped, {44100}});
    std::vector<uint8_t> junk(a.begin(), a.begin() + a.size() / 2);
    for (int i = 0; i < 3000; ++i) junk.push_back(static_cast<uint8_t>(i * 37 + (i >> 3)));
    junk.insert(junk.end(), a.begin() + a.size() / 2, a.end());
    cases.push_back({"junk-inside", junk, {44100}});
    std::vector<uint8_t> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    cases.push_back({"joined-44k-22k", joined, {44100, 22050}});
    if (auto damaged = loadFile(vectorsDir() / "robustness" / "l3-nonstandard-compl-sideinfo-bigvalues.bit")) {
        cases.push_back({"damaged-side-info", *damaged, {48000}});
    }
    for (const Case& c : cases) {
        const std::filesystem::path path = writeStream(c.name, c.bytes);
        const PipelineRun run = runPipeline(decodePipeline(path, "zelkmp3dec", "S16LE"), 30);
        std::error_code ec;
        std::filesystem::remove(path, ec);
        EXPECT_TRUE(run.eos) << c.name << ": " << run.error;
        EXPECT_GT(run.frames(), 0u) << c.name;
        std::vector<int> rates;
        for (const std::string& caps : run.caps) {
            GstCaps* parsed = gst_caps_from_string(caps.c_str());
            int rate = 0;
            gst_structure_get_int(gst_caps_get_structure(parsed, 0), "rate", &rate);
            gst_caps_unref(parsed);
            if (rates.empty() || rates.back() != rate) rates.push_back(rate);
        }
        EXPECT_EQ(rates, c.rates) << c.name;
    }
}

TEST(GstRobustness, RefusalsNameTheirReason)
{
    gstInit();
    struct Case {
        std::string name;
        std::string pipeline;
        std::string reason;  // in the error's text or debug text
    };
    std::vector<Case> cases;
    const std::filesystem::path vectors = vectorsDir() / "robustness";
    if (std::filesystem::exists(vectors / "l3-he_free.bit")) {
        // Free format: the plug-in's probe finds no frame header it accepts.
        cases.push_back({"free format", decodePipeline(vectors / "l3-he_free.bit", "zelkmp3dec"),
                         "no two consecutive frame headers"});
    }
    if (std::filesystem::exists(vectors / "l3-nonstandard-id3v1.bit")) {
        cases.push_back({"one frame", decodePipeline(vectors / "l3-nonstandard-id3v1.bit", "zelkmp3dec"),
                         "ended after 1 frame"});
    }
    if (const LameFile* f = lameFile("cbr")) {
        cases.push_back({"no plug-in", decodePipeline(f->path, "zelkmp3dec plugin=/nonexistent/libzelkmp3.so"),
                         "cannot load the plug-in '/nonexistent/libzelkmp3.so'"});
    }
    if (cases.empty()) GTEST_SKIP() << "no test streams (../shared/vectors, lame)";
    for (const Case& c : cases) {
        const PipelineRun run = runPipeline(c.pipeline, 30);
        EXPECT_FALSE(run.eos) << c.name;
        EXPECT_NE(run.error.find(c.reason), std::string::npos) << c.name << ": " << run.error;
    }
}

}  // namespace
}  // namespace zelk::test
