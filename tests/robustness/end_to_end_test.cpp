// Bad input end to end, through the engine's slots and through
// `zelk-decode --path engine`: the robustness set, random bytes, undecoded
// formats, every conformance stream cut at many points and with bytes changed,
// and an ID3v2 tag full of false frame headers in front of a stream. No crash,
// no hang (every case has a time bound), the tool exits 0 with exactly the
// engine's PCM or 1 with a message, and nothing is lost: every frame the
// independent walk of frame_walk.h requires is decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "robustness/frame_walk.h"
#include "robustness/run_bounds.h"
#include "support/engine_harness.h"
#include "support/vectors.h"

using namespace zelk::test;
using namespace zelk::robustness;

namespace {

struct Decoded {
    std::vector<int16_t> pcm;
    DecodeStatistics stats{};
};

Decoded decodeBounded(const std::vector<uint8_t>& s, std::size_t chunk, const std::string& name)
{
    Watchdog guard(name, caseBound());
    Decoded d;
    d.pcm = decodeStream(s, chunk, &d.stats);
    return d;
}

std::vector<uint8_t> pcmBytes(const std::vector<int16_t>& pcm)
{
    std::vector<uint8_t> bytes(pcm.size() * 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(pcm[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>((pcm[i] >> 8) & 0xFF);
    }
    return bytes;
}

// The tool on the same bytes: exit 0 with exactly the engine's PCM when anything
// decodes, else exit 1 with its one-line message.
void expectToolAgrees(const std::vector<uint8_t>& s, const Decoded& api, const std::string& name)
{
    if (!std::filesystem::exists(toolPath())) GTEST_SKIP() << "zelk-decode not built at " << toolPath().string();
    TempStream input(s);
    const ToolResult r = runTool(input.path());
    ASSERT_TRUE(r.ran) << name << ": zelk-decode " << (r.timedOut ? "hung" : "did not start");
    if (api.stats.framesDecoded > 0) {
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.stderrText;
        EXPECT_TRUE(r.output == pcmBytes(api.pcm)) << name << ": tool PCM differs from the engine's ("
                                                   << r.output.size() << " vs " << api.pcm.size() * 2 << " bytes)";
    } else {
        EXPECT_EQ(r.exitCode, 1) << name;
        EXPECT_EQ(r.stderrText.rfind("zelk-decode: ", 0), 0u) << name << ": " << r.stderrText;
    }
}

// A conformance stream cut to its first `frames` frames, with its walk.
struct Pristine {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<Frame> frames;
    Decoded decoded;
    std::vector<std::size_t> pcmBefore;  // samples decoded before each frame, and after the last
    bool lsf = false;
};

std::vector<Pristine> pristineStreams(std::size_t frames)
{
    std::vector<Pristine> out;
    for (const std::string& name : isoStreams()) {
        auto bytes = loadFile(vectorsDir() / "iso" / (name + ".bit"));
        if (!bytes) continue;
        Pristine p;
        p.name = name;
        std::vector<Frame> all = walkFrames(*bytes);
        if (all.size() > frames) {
            bytes->resize(all[frames].start);
            all.resize(frames);
        }
        p.bytes = std::move(*bytes);
        p.frames = walkFrames(p.bytes);
        p.lsf = !p.frames.empty() && p.frames[0].samples % 1152 != 0;
        p.decoded = decodeBounded(p.bytes, 4096, name);
        out.push_back(std::move(p));
    }
    return out;
}

// PCM sample counts per frame prefix, from the model's view of which frames decode
// in the pristine stream (checked against the engine's count first).
void indexPcm(Pristine& p)
{
    const Expectation e = expectFrames(p.frames, p.bytes, 0, std::vector<bool>(p.bytes.size(), false));
    p.pcmBefore.assign(1, 0);
    for (std::size_t j = 0; j < p.frames.size(); ++j)
        p.pcmBefore.push_back(p.pcmBefore.back() + (e.required[j] ? p.frames[j].samples : 0));
}

class Damage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        streams_ = new std::vector<Pristine>(pristineStreams(60));
        for (Pristine& p : *streams_) indexPcm(p);
    }
    static void TearDownTestSuite()
    {
        delete streams_;
        streams_ = nullptr;
    }
    void SetUp() override
    {
        if (streams_->empty()) GTEST_SKIP() << "no conformance streams under " << (vectorsDir() / "iso").string();
    }

    // The engine decodes at least the required frames; when the damage leaves the
    // stream's end alone, the PCM of the clean frames at the end, after those whose
    // overlap and synthesis memory still hold damaged granules, is the pristine PCM.
    static void expectNothingLost(const Pristine& p, const std::vector<uint8_t>& s, std::size_t shift,
                                  const std::vector<bool>& changed, const std::string& name, bool toolToo)
    {
        const Expectation e = expectFrames(p.frames, s, shift, changed);
        const Decoded d = decodeBounded(s, 1000, name);
        EXPECT_GE(d.stats.framesDecoded, e.requiredCount) << name;
        tally_.required += e.requiredCount;
        tally_.decoded += d.stats.framesDecoded;
        tally_.pristine += e.goodInPristine;
        const std::size_t settle = p.lsf ? 3 : 2;
        const std::size_t from = e.cleanFrom + settle;
        const std::size_t end = p.frames.empty() ? 0 : p.frames.back().start + p.frames.back().length + shift;
        const bool tailUntouched =
            end <= s.size() && std::none_of(changed.begin() + static_cast<std::ptrdiff_t>(end), changed.end(),
                                            [](bool c) { return c; });
        if (from < p.frames.size() && tailUntouched && s.size() - end == p.bytes.size() - (end - shift)) {
            const std::size_t tail = p.pcmBefore.back() - p.pcmBefore[from];
            ASSERT_GE(d.pcm.size(), tail) << name;
            EXPECT_TRUE(std::equal(d.pcm.end() - static_cast<std::ptrdiff_t>(tail), d.pcm.end(),
                                   p.decoded.pcm.end() - static_cast<std::ptrdiff_t>(tail)))
                << name << ": the last " << p.frames.size() - from << " frames differ from the pristine decode";
        }
        if (toolToo) expectToolAgrees(s, d, name);
    }

    static std::vector<Pristine>* streams_;
    struct Tally {
        std::size_t pristine = 0, required = 0, decoded = 0;
    };
    static Tally tally_;
};

std::vector<Pristine>* Damage::streams_ = nullptr;
Damage::Tally Damage::tally_;

}  // namespace

// The walk and the model agree with the engine on every pristine stream: all
// frames found, and exactly the frames the model requires are decoded.
TEST_F(Damage, ModelMatchesPristineDecode)
{
    for (const Pristine& p : *streams_) {
        ASSERT_FALSE(p.frames.empty()) << p.name;
        EXPECT_EQ(p.frames.back().start + p.frames.back().length, p.bytes.size()) << p.name;
        const Expectation e = expectFrames(p.frames, p.bytes, 0, std::vector<bool>(p.bytes.size(), false));
        EXPECT_EQ(p.decoded.stats.framesDecoded, e.requiredCount) << p.name;
        EXPECT_EQ(p.decoded.stats.framesBroken, p.frames.size() - e.requiredCount) << p.name;
        EXPECT_EQ(p.decoded.pcm.size(), p.pcmBefore.back()) << p.name;
    }
}

// A cut stream decodes exactly the frames complete before the cut that decode in
// the whole stream, with the same PCM: decoding never looks ahead, and the last,
// incomplete frame waits for bytes that never come.
TEST_F(Damage, TruncatedAtManyPoints)
{
    std::mt19937 rng(11172);
    std::size_t cases = 0;
    for (const Pristine& p : *streams_) {
        std::vector<std::size_t> cuts = {0, 1, 3, 4, 5, p.bytes.size() - 1};
        for (std::size_t j : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, p.frames.size() / 2,
                              p.frames.size() - 1}) {
            const Frame& f = p.frames[std::min(j, p.frames.size() - 1)];
            for (std::size_t off : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{6},
                                    std::size_t{20}, f.length - 1, f.length})
                cuts.push_back(std::min(p.bytes.size(), f.start + off));
        }
        for (int k = 0; k < 8; ++k) cuts.push_back(std::uniform_int_distribution<std::size_t>(0, p.bytes.size())(rng));
        for (std::size_t cut : cuts) {
            const std::vector<uint8_t> s(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            const std::string name = p.name + " cut at " + std::to_string(cut);
            std::size_t complete = 0;
            while (complete < p.frames.size() && p.frames[complete].start + p.frames[complete].length <= cut)
                ++complete;
            const Decoded d = decodeBounded(s, 777, name);
            const std::size_t expected = p.pcmBefore[complete];
            ASSERT_EQ(d.pcm.size(), expected) << name;
            EXPECT_TRUE(std::equal(d.pcm.begin(), d.pcm.end(), p.decoded.pcm.begin())) << name;
            if (cases++ % 5 == 0) expectToolAgrees(s, d, name);
        }
    }
    std::printf("truncation cases: %zu\n", cases);
}

// Random bytes changed anywhere: headers, side information, main data.
TEST_F(Damage, BytesChangedAnywhere)
{
    std::mt19937 rng(13818);
    std::size_t cases = 0;
    tally_ = {};
    for (const Pristine& p : *streams_) {
        for (int round = 0; round < 12; ++round) {
            std::vector<uint8_t> s = p.bytes;
            std::vector<bool> changed(s.size(), false);
            const int hits = round < 4 ? 1 : round < 8 ? 4 : 24;
            std::uniform_int_distribution<std::size_t> at(0, s.size() - 1);
            for (int k = 0; k < hits; ++k) {
                const std::size_t i = at(rng);
                const uint8_t old = s[i];
                s[i] = static_cast<uint8_t>(round % 3 == 0 ? old ^ (1u << (rng() % 8)) : rng());
                changed[i] = changed[i] || s[i] != old;
            }
            const std::string name = p.name + " round " + std::to_string(round);
            expectNothingLost(p, s, 0, changed, name, round % 4 == 0);
            ++cases;
        }
    }
    std::printf("corruption cases: %zu; frames decoded in the pristine streams %zu, required %zu, decoded %zu\n",
                cases, tally_.pristine, tally_.required, tally_.decoded);
}

// Damage confined to main data never costs a frame: headers and side information
// keep every frame in sync and every granule's bits in place.
TEST_F(Damage, MainDataDamageKeepsEveryFrame)
{
    std::mt19937 rng(3);
    for (const Pristine& p : *streams_) {
        std::vector<uint8_t> s = p.bytes;
        for (const Frame& f : p.frames) {
            const Header h = parseHeader(&s[f.start]);
            const std::size_t data = f.start + 4 + (h.crc ? 2 : 0) + static_cast<std::size_t>(h.sideInfo);
            for (int k = 0; k < 3 && f.mainDataBytes > 0; ++k)
                s[data + rng() % static_cast<std::size_t>(f.mainDataBytes)] = static_cast<uint8_t>(rng());
        }
        const Decoded d = decodeBounded(s, 4096, p.name);
        EXPECT_EQ(d.stats.framesDecoded, p.decoded.stats.framesDecoded) << p.name;
        EXPECT_EQ(d.stats.framesBroken, p.decoded.stats.framesBroken) << p.name;
        EXPECT_EQ(d.stats.skippedBytes, p.decoded.stats.skippedBytes) << p.name;
    }
}

// Something in front of the stream: an ID3v2 tag whose body is full of false
// Layer III headers, and a Layer II stream. At most the frames up to the first
// one the sync search must meet are lost.
TEST_F(Damage, FalseHeadersInFront)
{
    // ID3v2.3 header, syncsafe size, then false headers (MPEG-1 and LSF, with and
    // without CRC) each followed by a little zero or random filler.
    std::mt19937 rng(2);
    std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
    const uint8_t falseHeaders[][4] = {{0xFF, 0xFB, 0x90, 0x64}, {0xFF, 0xF3, 0x18, 0xC4}, {0xFF, 0xFA, 0xE0, 0x00},
                                       {0xFF, 0xFB, 0x10, 0xC0}};
    while (tag.size() < 3990) {
        const auto& h = falseHeaders[rng() % 4];
        tag.insert(tag.end(), h, h + 4);
        const std::size_t filler = rng() % 40;
        for (std::size_t k = 0; k < filler; ++k) tag.push_back(rng() % 2 ? 0 : static_cast<uint8_t>(rng()));
    }
    const std::size_t body = tag.size() - 10;
    for (int k = 0; k < 4; ++k) tag[6 + k] = static_cast<uint8_t>((body >> (7 * (3 - k))) & 0x7F);

    std::vector<std::vector<uint8_t>> prefixes = {tag};
    if (auto layer2 = loadFile(vectorsDir() / "robustness" / "l2-fl10.bit")) {
        layer2->resize(std::min<std::size_t>(layer2->size(), 6000));
        prefixes.push_back(*layer2);
    }
    for (const Pristine& p : *streams_) {
        for (std::size_t k = 0; k < prefixes.size(); ++k) {
            std::vector<uint8_t> s = prefixes[k];
            s.insert(s.end(), p.bytes.begin(), p.bytes.end());
            std::vector<bool> changed(s.size(), false);
            std::fill(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(prefixes[k].size()), true);
            const std::string name = p.name + (k == 0 ? " behind an ID3v2 tag" : " behind Layer II");
            expectNothingLost(p, s, prefixes[k].size(), changed, name, true);
        }
    }
}

// Every file of the robustness set: no crash or hang in any chunking, the same PCM
// whatever the chunking, and the tool agrees.
TEST(BadInput, RobustnessSet)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(vectorsDir() / "robustness", ec))
        if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
    if (files.empty()) GTEST_SKIP() << "no robustness streams under " << vectorsDir().string();
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        const auto bytes = loadFile(path);
        ASSERT_TRUE(bytes) << path;
        const std::string name = path.filename().string();
        const Decoded whole = decodeBounded(*bytes, 1u << 20, name);
        const Decoded small = decodeBounded(*bytes, 7, name);
        EXPECT_TRUE(whole.pcm == small.pcm) << name;
        EXPECT_EQ(whole.stats.framesDecoded, small.stats.framesDecoded) << name;
        expectToolAgrees(*bytes, whole, name);
    }
}

// Layer I and Layer II, MPEG-2.5 and free format are recognised by no header, so
// nothing is decoded and the tool says so.
TEST(BadInput, UndecodedFormats)
{
    ZELK_LOAD_VECTOR_OR_SKIP(layer3, "iso/l3-si.bit");
    ZELK_LOAD_VECTOR_OR_SKIP(lsf, "iso/M2L3_compl24.bit");
    ZELK_LOAD_VECTOR_OR_SKIP(layer2, "robustness/l2-fl10.bit");
    ZELK_LOAD_VECTOR_OR_SKIP(freeFormat, "robustness/l3-he_free.bit");
    // Turns every walked frame's header into another layer or version in place.
    auto patched = [](std::vector<uint8_t> s, uint8_t clear, uint8_t set) {
        for (const Frame& f : walkFrames(s)) s[f.start + 1] = static_cast<uint8_t>((s[f.start + 1] & ~clear) | set);
        return s;
    };
    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"Layer I", patched(layer3, 0x06, 0x06)},
        {"Layer II", patched(layer3, 0x06, 0x04)},
        {"reserved layer", patched(layer3, 0x06, 0x00)},
        {"MPEG-2.5", patched(lsf, 0x10, 0x00)},
        {"Layer II stream", layer2},
        {"free format", freeFormat},
    };
    for (const auto& [name, s] : cases) {
        const Decoded d = decodeBounded(s, 4096, name);
        EXPECT_EQ(d.stats.framesDecoded, 0u) << name;
        EXPECT_TRUE(d.pcm.empty()) << name;
        expectToolAgrees(s, d, name);
    }
}

// Random bytes of many lengths, including none and fewer than a header.
TEST(BadInput, RandomBytes)
{
    std::mt19937 rng(1993);
    for (std::size_t size : {0, 1, 3, 4, 5, 417, 1441, 5000, 5001, 65536, 300000}) {
        std::vector<uint8_t> s(size);
        for (auto& b : s) b = static_cast<uint8_t>(rng());
        // Dense with 0xFF, so that many candidates pass the sync test.
        std::vector<uint8_t> dense = s;
        for (std::size_t i = 0; i < dense.size(); i += 1 + rng() % 8) dense[i] = 0xFF;
        for (const auto* input : {&s, &dense}) {
            const std::string name = std::to_string(size) + (input == &s ? " random bytes" : " bytes dense in 0xFF");
            const Decoded d = decodeBounded(*input, 1500, name);
            EXPECT_LE(d.stats.frameBytes + d.stats.skippedBytes, input->size()) << name;
            if (size <= 65536) expectToolAgrees(*input, d, name);
        }
    }
}
