// Damaged, seeked and undecodable streams fed raw to the engine, against the
// undamaged decode of the same stream (lame streams made in the test):
//  - damage tables (CRC words, side information, bytes changed, bytes cut out):
//    every frame reported good from two past the damage (three for LSF, whose
//    one granule leaves the synthesis memory to the frame after) equals the
//    undamaged decode, and a frame that is only abandoned costs no other frame;
//  - seeks by MPADEC_CMD_RESET: no frame whose main data lies before the jump is
//    decoded, none after it is lost;
//  - Layer II, free format, MPEG-2.5 and a large picture tag in front: nothing of
//    the undecodable formats decodes, nothing of the stream behind the tag is lost.
// Each table prints its figures (tries, tries with a wrong frame, worst error).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>

#include "support/lame_streams.h"
#include "support/temp_path.h"
#include "support/vectors.h"
#include "zelk/mpadec.h"

using namespace zelk::test;

namespace {

// A fresh directory, removed with what it holds.
class TempDir {
public:
    explicit TempDir(const std::string& stem) : path_(uniqueTempPath(stem)) { std::filesystem::create_directories(path_); }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A frame decoded good: where it ends in the stream (every byte before it was
// taken by a frame or skipped) and its PCM.
struct Good {
    uint64_t end = 0;
    std::vector<int16_t> pcm;
};

struct Decode {
    std::vector<Good> good;
    DecodeStatistics stats{};
};

// Feeds `s` in chunks of `chunk` bytes (presenting again what a call did not
// take) into a buffer that the smallest frame fills, so that each call decodes
// at most one good frame; then flushes. With `resetAt`, the instance first
// decodes `before`, then takes MPADEC_CMD_RESET, scans `scan` for a header and
// returns to full decoding, as a seeking caller does.
class Feeder {
public:
    Feeder()
    {
        d_ = MpaDec_create();
        op_ = MpaDec_slots(d_);
        config_.statistics = &run_.stats;
        setOutput();
        op_->control(d_, 0, MPADEC_CMD_SET_STATISTICS, &config_, sizeof config_);
    }
    ~Feeder() { op_->destroy(d_); }
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    void setOutput()
    {
        descriptor_ = {reinterpret_cast<uint8_t*>(buffer_), 0};
        op_->control(d_, 0, MPADEC_CMD_SET_OUTPUT, &descriptor_, sizeof descriptor_);
    }
    void reset(const std::vector<uint8_t>& scan)
    {
        op_->control(d_, 0, MPADEC_CMD_RESET, nullptr, 0);
        op_->decode(d_, scan.data(), static_cast<uint32_t>(scan.size()));
        setOutput();
        // The statistics start again, so that end offsets count from the new data.
        op_->control(d_, 0, MPADEC_CMD_SET_STATISTICS, &config_, sizeof config_);
        run_.good.clear();
        seen_ = 0;
        left_ = 0;
    }

    void feed(const std::vector<uint8_t>& s, std::size_t chunk, bool flush = true)
    {
        std::vector<uint8_t> carry;
        for (std::size_t at = 0; at < s.size();) {
            const std::size_t n = std::min(chunk, s.size() - at);
            carry.insert(carry.end(), s.begin() + static_cast<std::ptrdiff_t>(at),
                         s.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
            std::size_t used = 0;
            while (used < carry.size()) {
                const int32_t taken = call(carry.data() + used, carry.size() - used);
                if (taken == 0 && descriptor_.length == 0) break;  // 1-3 bytes wait for more
                used += static_cast<std::size_t>(taken);
            }
            carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(used));
        }
        if (!flush) return;
        for (int guard = 0; guard < 100 && call(nullptr, 0) > 0; ++guard) {
        }
    }

    const Decode& run() const { return run_; }

private:
    int32_t call(const uint8_t* data, std::size_t length)
    {
        descriptor_.length = sizeof buffer_;
        const int32_t n = op_->decode(d_, data, static_cast<uint32_t>(length));
        op_->control(d_, 0, MPADEC_CMD_TAKE_STATUS, nullptr, 0);
        // The call first finishes the last frame's PCM, then starts the new frame's.
        const std::size_t samples = descriptor_.length / 2;
        const std::size_t older = std::min(samples, left_);
        if (older > 0) run_.good.back().pcm.insert(run_.good.back().pcm.end(), buffer_, buffer_ + older);
        left_ -= older;
        if (run_.stats.framesDecoded != seen_) {
            seen_ = run_.stats.framesDecoded;
            run_.good.push_back({uint64_t{run_.stats.frameBytes} + run_.stats.skippedBytes, {}});
            left_ = run_.stats.lastSamplesPerChannel * run_.stats.lastChannels;
            const std::size_t newer = std::min(samples - older, left_);
            run_.good.back().pcm.insert(run_.good.back().pcm.end(), buffer_ + older, buffer_ + older + newer);
            left_ -= newer;
        }
        return n;
    }

    DecoderInstance* d_ = nullptr;
    const MpaDecSlots* op_ = nullptr;
    PcmBufferDescriptor descriptor_{};
    ConfigBlock config_{};
    Decode run_;
    int16_t buffer_[576];  // 1152 bytes: LSF mono, the smallest frame's PCM
    uint32_t seen_ = 0;
    std::size_t left_ = 0;  // samples of the last good frame still to come
};

Decode decodeRaw(const std::vector<uint8_t>& s, std::size_t chunk)
{
    Feeder f;
    f.feed(s, chunk);
    return f.run();
}

int worstError(const std::vector<int16_t>& a, const std::vector<int16_t>& b)
{
    if (a.size() != b.size()) return 65536;
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// A stream's frames from the bitstream format alone: start, length, where its
// header, CRC word and side information end, main_data_begin, main-data bytes.
struct Frame {
    std::size_t start = 0, length = 0, sideInfoAt = 0, mainAt = 0;
    int mainDataBegin = 0;
    bool mpeg1 = true, mono = false;
};

std::vector<Frame> walk(const std::vector<uint8_t>& s)
{
    static const int kKbps[2][16] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
                                     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};
    static const int kHz[2][4] = {{22050, 24000, 16000, 0}, {44100, 48000, 32000, 0}};
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at + 4 <= s.size() && s[at] == 0xFF && (s[at + 1] & 0xF6) == 0xF2) {
        Frame f;
        f.start = at;
        f.mpeg1 = (s[at + 1] >> 3) & 1;
        f.mono = (s[at + 3] >> 6) == 3;
        const int kbps = kKbps[f.mpeg1][s[at + 2] >> 4], hz = kHz[f.mpeg1][(s[at + 2] >> 2) & 3];
        if (kbps == 0 || hz == 0) break;
        f.length = static_cast<std::size_t>((f.mpeg1 ? 144 : 72) * kbps * 1000 / hz + ((s[at + 2] >> 1) & 1));
        if (at + f.length > s.size()) break;
        f.sideInfoAt = at + 4 + ((s[at + 1] & 1) == 0 ? 2 : 0);
        f.mainAt = f.sideInfoAt + (f.mpeg1 ? (f.mono ? 17 : 32) : (f.mono ? 9 : 17));
        const uint8_t* si = &s[f.sideInfoAt];
        f.mainDataBegin = f.mpeg1 ? (si[0] << 1) | (si[1] >> 7) : si[0];
        frames.push_back(f);
        at += f.length;
    }
    return frames;
}

// For each frame, the first byte of its main data and of the next frame's, as
// positions in the stream: the bytes it decodes from (in that frame and the
// ones before it, following the main data from frame to frame).
std::vector<std::pair<std::size_t, std::size_t>> mainDataSpans(const std::vector<Frame>& frames)
{
    std::vector<std::size_t> stored(frames.size() + 1, 0);  // main-data bytes before each frame
    for (std::size_t j = 0; j < frames.size(); ++j)
        stored[j + 1] = stored[j] + frames[j].start + frames[j].length - frames[j].mainAt;
    auto position = [&](long offset) -> std::size_t {  // main-data offset to stream position
        if (offset < 0) return 0;
        std::size_t j = 0;
        while (j + 1 < frames.size() && stored[j + 1] <= static_cast<std::size_t>(offset)) ++j;
        return frames[j].mainAt + (static_cast<std::size_t>(offset) - stored[j]);
    };
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t j = 0; j < frames.size(); ++j) {
        const long begin = static_cast<long>(stored[j]) - frames[j].mainDataBegin;
        const long end = j + 1 < frames.size() ? static_cast<long>(stored[j + 1]) - frames[j + 1].mainDataBegin
                                               : static_cast<long>(stored[j + 1]);
        spans.push_back({position(begin), position(std::max(begin, end - 1)) + 1});
    }
    return spans;
}

struct Pristine {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<Frame> frames;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::map<uint64_t, std::size_t> frameEndingAt;  // end offset -> frame index
    std::vector<const Good*> decoded;               // per frame, or null
    Decode run;
};

std::unique_ptr<Pristine> makePristine(const std::string& name, const LameCase& c, std::size_t frames)
{
    auto p = std::make_unique<Pristine>();
    p->name = name;
    TempDir dir("zelk-damage");
    if (!makeLameStream(dir.path(), c, frames * (c.sampleRate >= 32000 ? 1152 : 576))) return nullptr;
    p->bytes = readBytes(dir.path() / (std::string(c.name) + ".mp3"));
    p->frames = walk(p->bytes);
    if (p->frames.size() < 20) return nullptr;
    p->spans = mainDataSpans(p->frames);
    for (std::size_t j = 0; j < p->frames.size(); ++j)
        p->frameEndingAt[p->frames[j].start + p->frames[j].length] = j;
    p->run = decodeRaw(p->bytes, 4096);
    p->decoded.assign(p->frames.size(), nullptr);
    for (const Good& g : p->run.good) {
        const auto it = p->frameEndingAt.find(g.end);
        if (it != p->frameEndingAt.end()) p->decoded[it->second] = &g;
    }
    return p;
}

// The figures of one damage table.
struct Tally {
    std::size_t tries = 0, wrongTries = 0, falseFrames = 0, lostFrames = 0;
    int worst = 0;
    void print(const std::string& what) const
    {
        std::printf("%-44s %4zu tries, %3zu with a wrong frame reported good (worst %5d LSB), %3zu false frames, "
                    "%4zu frames lost\n",
                    what.c_str(), tries, wrongTries, worst, falseFrames, lostFrames);
    }
};

// Checks a decode of the damaged stream against the pristine one. `map` turns an
// end offset in the damaged stream into one in the pristine stream (or -1), and
// `touched` is the last frame the damage reaches (its bytes, or the main data it
// decodes from). With `keepsOthers`, every frame but the touched one must decode.
void judge(const Pristine& p, const Decode& run, std::size_t touched, const std::function<long(uint64_t)>& map,
           bool keepsOthers, Tally& tally, const std::string& name)
{
    ++tally.tries;
    std::vector<bool> got(p.frames.size(), false);
    // Lost frames right after the touched one (their main data is gone with it)
    // push the settling point on.
    std::size_t last = touched;
    bool wrong = false;
    int worst = 0;
    std::vector<std::pair<std::size_t, const Good*>> seen;
    for (const Good& g : run.good) {
        const long end = map(g.end);
        const auto it = end < 0 ? p.frameEndingAt.end() : p.frameEndingAt.find(static_cast<uint64_t>(end));
        if (it == p.frameEndingAt.end()) {
            // Not a frame of the stream: allowed only where the damage is.
            if (end < 0 || static_cast<std::size_t>(end) > p.frames[std::min(touched + 1, p.frames.size() - 1)].start +
                                                                 p.frames[std::min(touched + 1, p.frames.size() - 1)].length) {
                ++tally.falseFrames;
                wrong = true;
                ADD_FAILURE() << name << ": a false frame ending at " << g.end << " decoded good";
            }
            continue;
        }
        got[it->second] = true;
        seen.push_back({it->second, &g});
    }
    while (last + 1 < p.frames.size() && !got[last + 1] && p.decoded[last + 1] != nullptr) ++last;
    const std::size_t settle = last + (p.frames[std::min(last + 1, p.frames.size() - 1)].mpeg1 ? 2 : 3);
    for (const auto& [j, g] : seen) {
        if (j < settle || p.decoded[j] == nullptr) continue;
        const int e = worstError(g->pcm, p.decoded[j]->pcm);
        if (e != 0) {
            wrong = true;
            worst = std::max(worst, e);
        }
    }
    for (std::size_t j = 0; j < p.frames.size(); ++j) {
        if (p.decoded[j] == nullptr || got[j]) continue;
        ++tally.lostFrames;
        if (keepsOthers && j != touched) {
            wrong = true;
            ADD_FAILURE() << name << ": frame " << j << " lost";
        }
        if (j >= settle) {
            wrong = true;
            ADD_FAILURE() << name << ": frame " << j << " lost, after the damage settled at " << settle;
        }
    }
    if (worst > 0) ADD_FAILURE() << name << ": a frame from " << settle << " on differs by " << worst << " LSB";
    tally.wrongTries += wrong;
    tally.worst = std::max(tally.worst, worst);
}

// The last frame whose bytes or main data include a damaged byte (positions in
// the pristine stream), or frames.size() when none does.
std::size_t lastTouched(const Pristine& p, const std::vector<std::size_t>& damaged)
{
    std::size_t last = p.frames.size();
    for (std::size_t j = 0; j < p.frames.size(); ++j) {
        for (std::size_t at : damaged) {
            const bool own = at >= p.frames[j].start && at < p.frames[j].mainAt;
            const bool data = at >= p.spans[j].first && at < p.spans[j].second;
            if (own || data) last = j;
        }
    }
    return last;
}

class Damage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        streams_ = new std::vector<std::unique_ptr<Pristine>>;
        if (!haveProgram("lame")) return;
        // Protected (CRC words) and not, MPEG-1 and LSF.
        const LameCase cases[] = {{"crc128", 44100, 2, "-p -b 128"},
                                  {"plain128", 44100, 2, "-b 128"},
                                  {"crc-lsf", 22050, 2, "-p -b 64"},
                                  {"vbr", 44100, 2, "-V 2"}};
        for (const LameCase& c : cases)
            if (auto p = makePristine(c.name, c, 90)) streams_->push_back(std::move(p));
    }
    static void TearDownTestSuite()
    {
        delete streams_;
        streams_ = nullptr;
    }
    void SetUp() override
    {
        if (streams_->empty()) GTEST_SKIP() << "lame is not installed";
    }
    static std::vector<std::unique_ptr<Pristine>>* streams_;
};

std::vector<std::unique_ptr<Pristine>>* Damage::streams_ = nullptr;

const auto kSamePositions = [](uint64_t end) { return static_cast<long>(end); };

}  // namespace

// One frame's CRC word, or the big_values of its first granule (511: rejected
// side information): that frame is abandoned, its main data still serves the
// frames after it, and no other frame is lost.
TEST_F(Damage, AbandonedFrameCostsOnlyItself)
{
    for (const auto& p : *streams_) {
        Tally crc, side;
        for (std::size_t k = 1; k + 3 < p->frames.size(); ++k) {
            const Frame& f = p->frames[k];
            for (int kind = 0; kind < 2; ++kind) {
                const bool hasCrc = f.sideInfoAt > f.start + 4;
                if (kind == 0 && !hasCrc) continue;
                std::vector<uint8_t> s = p->bytes;
                if (kind == 0) {
                    s[f.start + 5] ^= 0x10;
                } else {
                    // big_values: past main_data_begin, private_bits, scfsi, part2_3_length.
                    const std::size_t bit = 8 * f.sideInfoAt + (f.mpeg1 ? (f.mono ? 30 : 32) : (f.mono ? 21 : 22));
                    for (std::size_t b = bit; b < bit + 9; ++b) s[b / 8] |= static_cast<uint8_t>(0x80u >> (b % 8));
                }
                const std::string name = p->name + (kind == 0 ? " CRC word of frame " : " side info of frame ") +
                                         std::to_string(k);
                for (std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
                    if (chunk == 1 && k % 8 != 1) continue;
                    judge(*p, decodeRaw(s, chunk), k, kSamePositions, p->decoded[k] != nullptr, kind == 0 ? crc : side,
                          name);
                }
            }
        }
        if (crc.tries > 0) crc.print(p->name + ": CRC word");
        side.print(p->name + ": side information");
    }
}

// Bytes changed anywhere in one frame, and bytes cut out of the stream.
TEST_F(Damage, ChangedAndCutBytesSettleTwoFramesOn)
{
    std::mt19937 rng(11);
    for (const auto& p : *streams_) {
        Tally changed, cut;
        for (std::size_t k = 1; k + 4 < p->frames.size(); ++k) {
            const Frame& f = p->frames[k];
            std::uniform_int_distribution<std::size_t> inFrame(f.start, f.start + f.length - 1);
            {
                std::vector<uint8_t> s = p->bytes;
                std::vector<std::size_t> at;
                const int hits = 1 + static_cast<int>(k % 4);
                for (int h = 0; h < hits; ++h) {
                    at.push_back(k % 3 == 0 ? f.start + rng() % 4 : inFrame(rng));  // a third in the header
                    s[at.back()] = static_cast<uint8_t>(rng());
                }
                const std::size_t touched = lastTouched(*p, at);
                judge(*p, decodeRaw(s, 4096), touched == p->frames.size() ? k : touched, kSamePositions, false,
                      changed, p->name + " bytes changed in frame " + std::to_string(k));
            }
            {
                // From inside frame k to inside frame k + k % 3 (or to its end).
                const std::size_t from = inFrame(rng);
                const Frame& g = p->frames[k + k % 3];
                const std::size_t to = k % 5 == 0 ? g.start + g.length : g.start + rng() % g.length + 1;
                if (to <= from) continue;
                std::vector<uint8_t> s(p->bytes.begin(), p->bytes.begin() + static_cast<std::ptrdiff_t>(from));
                s.insert(s.end(), p->bytes.begin() + static_cast<std::ptrdiff_t>(to), p->bytes.end());
                std::vector<std::size_t> gone;
                for (std::size_t i = from; i < to; ++i) gone.push_back(i);
                const std::size_t touched = std::max(lastTouched(*p, gone), k + k % 3);
                const std::size_t removed = to - from;
                const auto map = [from, removed](uint64_t end) -> long {
                    if (end <= from) return static_cast<long>(end);
                    return static_cast<long>(end + removed);
                };
                judge(*p, decodeRaw(s, 4096), touched, map, false, cut,
                      p->name + " bytes " + std::to_string(from) + ".." + std::to_string(to) + " cut out");
            }
        }
        changed.print(p->name + ": bytes changed");
        cut.print(p->name + ": bytes cut out");
    }
}

// RESET, a header scan, and the stream again from another frame: the frames
// that begin their main data before the jump are abandoned, not decoded from
// the bytes before the reset; none after them is lost, and from the second one
// decodable on (the third for LSF) they equal the undamaged decode. A scan that ended 3 bytes into
// the target's header leaves nothing behind that could swallow it.
TEST_F(Damage, SeekByResetStartsANewStream)
{
    for (const auto& p : *streams_) {
        Tally jumps;
        std::size_t stale = 0, swallowed = 0;
        int staleWorst = 0;
        for (std::size_t target = 3; target + 6 < p->frames.size(); target += 2) {
            Feeder f;
            const std::size_t before = (target * 7) % p->frames.size();
            f.feed(std::vector<uint8_t>(p->bytes.begin(),
                                        p->bytes.begin() + static_cast<std::ptrdiff_t>(p->frames[before].start)),
                   4096);
            const std::size_t at = p->frames[target].start;
            // A scan over the frame before, or over too little to hold a header.
            const std::size_t scanFrom = target % 3 == 0 ? at : at >= 600 ? at - 600 : 0;
            f.reset(std::vector<uint8_t>(p->bytes.begin() + static_cast<std::ptrdiff_t>(scanFrom),
                                         p->bytes.begin() + static_cast<std::ptrdiff_t>(at + 3)));
            const std::vector<uint8_t> rest(p->bytes.begin() + static_cast<std::ptrdiff_t>(at), p->bytes.end());
            f.feed(rest, target % 4 == 1 ? 1 : 4096);
            // The first frame whose main data lies wholly from the jump on.
            std::size_t first = target;
            while (first < p->frames.size() && p->spans[first].first < at) ++first;
            const std::string name = p->name + " jump to frame " + std::to_string(target);
            std::vector<uint8_t> shifted;
            bool wrong = false;
            int worst = 0;
            std::vector<bool> got(p->frames.size(), false);
            for (const Good& g : f.run().good) {
                const auto it = p->frameEndingAt.find(g.end + at);
                if (it == p->frameEndingAt.end()) {
                    ADD_FAILURE() << name << ": a false frame decoded";
                    wrong = true;
                    continue;
                }
                const std::size_t j = it->second;
                got[j] = true;
                if (p->decoded[j] == nullptr) continue;
                const int e = worstError(g.pcm, p->decoded[j]->pcm);
                if (j < first) {
                    // Decoded from bytes before the reset.
                    ++stale;
                    staleWorst = std::max(staleWorst, e);
                    wrong = true;
                    ADD_FAILURE() << name << ": frame " << j << " decoded from main data before the jump";
                } else if (j > first + (p->frames[first].mpeg1 ? 0 : 1) && e != 0) {
                    worst = std::max(worst, e);
                    wrong = true;
                }
            }
            for (std::size_t j = first; j < p->frames.size(); ++j)
                if (p->decoded[j] != nullptr && !got[j]) {
                    ADD_FAILURE() << name << ": frame " << j << " lost";
                    wrong = true;
                }
            EXPECT_EQ(worst, 0) << name;
            EXPECT_EQ(f.run().stats.skippedBytes, 0u) << name << ": the stream after the jump starts with a frame";
            swallowed += f.run().stats.skippedBytes > 0;
            ++jumps.tries;
            jumps.wrongTries += wrong;
            jumps.worst = std::max(jumps.worst, std::max(worst, staleWorst));
        }
        jumps.print(p->name + ": jumps after RESET");
        std::printf("%-44s %zu frames decoded from main data before the jump (worst %d LSB), %zu first frames "
                    "swallowed by bytes left from the scan\n",
                    "", stale, staleWorst, swallowed);
    }
}

// A flush drains and keeps the reservoir: the stream goes on as if uninterrupted.
TEST_F(Damage, FlushMidStreamKeepsTheReservoir)
{
    const Pristine& p = *streams_->front();
    Feeder f;
    const std::size_t half = p.frames[p.frames.size() / 2].start;
    f.feed(std::vector<uint8_t>(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(half)), 4096);
    f.feed(std::vector<uint8_t>(p.bytes.begin() + static_cast<std::ptrdiff_t>(half), p.bytes.end()), 4096);
    ASSERT_EQ(f.run().good.size(), p.run.good.size());
    for (std::size_t i = 0; i < p.run.good.size(); ++i) EXPECT_EQ(f.run().good[i].pcm, p.run.good[i].pcm) << i;
}

// Streams of formats the engine does not decode, fed raw, and a stream behind an
// ID3v2 tag with a 1.5 MB picture of incompressible bytes.
TEST(UndecodableFormats, NothingDecodesAndNothingBehindATagIsLost)
{
    if (!haveProgram("lame") || !haveProgram("ffmpeg")) GTEST_SKIP() << "lame or ffmpeg is not installed";
    TempDir dir("zelk-formats");
    const LameCase source{"src", 44100, 2, "-b 128"};
    ASSERT_TRUE(makeLameStream(dir.path(), source, 44100 * 4));
    // 30 s of chords under bursts of noise: payload bytes as varied as music's,
    // where false Layer III headers turn up.
    std::vector<int16_t> noisy(44100 * 30 * 2);
    std::mt19937 noise(7);
    for (std::size_t i = 0; i < noisy.size() / 2; ++i) {
        const double t = static_cast<double>(i) / 44100;
        const bool burst = static_cast<int>(t * 2) % 3 == 0;
        for (int c = 0; c < 2; ++c) {
            const double tone = 6000 * std::sin(2 * std::numbers::pi * (220.0 + 110 * c) * t) +
                                3000 * std::sin(2 * std::numbers::pi * 1234.5 * t);
            const double hiss = burst ? static_cast<double>(static_cast<int32_t>(noise() % 16001) - 8000) : 0.0;
            noisy[2 * i + static_cast<std::size_t>(c)] = static_cast<int16_t>(tone + hiss);
        }
    }
    const std::string wav = (dir.path() / "noisy.wav").string();
    writeWav(wav, noisy, 44100, 2);
    struct Made {
        const char* what;
        std::string command;
    } made[] = {
        {"Layer II 384k", "ffmpeg -loglevel error -y -i '" + wav + "' -c:a mp2 -b:a 384k -f mp2 '%'"},
        {"Layer II 256k", "ffmpeg -loglevel error -y -i '" + wav + "' -c:a mp2 -b:a 256k -f mp2 '%'"},
        {"Layer II 64k mono 24 kHz", "ffmpeg -loglevel error -y -i '" + wav + "' -c:a mp2 -ac 1 -ar 24000 -b:a 64k -f mp2 '%'"},
        {"free format 150k", "lame --quiet --freeformat -b 150 '" + wav + "' '%'"},
        {"free format 300k", "lame --quiet --freeformat -b 300 '" + wav + "' '%'"},
        {"MPEG-2.5 8 kHz", "lame --quiet -b 32 --resample 8 '" + wav + "' '%'"},
        {"MPEG-2.5 11.025 kHz", "lame --quiet -b 64 --resample 11.025 '" + wav + "' '%'"},
        {"MPEG-2.5 12 kHz", "lame --quiet -b 48 --resample 12 '" + wav + "' '%'"},
    };
    std::size_t n = 0;
    for (const Made& m : made) {
        const std::filesystem::path out = dir.path() / ("f" + std::to_string(n++) + ".bin");
        std::string command = m.command;
        command.replace(command.find('%'), 1, out.string());
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::vector<uint8_t> s = readBytes(out);
        ASSERT_GT(s.size(), 10000u) << m.what;
        for (std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
            // A byte a call over the first 200 kB only, for time.
            const std::size_t size = chunk == 1 ? std::min<std::size_t>(s.size(), 200000) : s.size();
            const Decode r = decodeRaw(std::vector<uint8_t>(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(size)), chunk);
            std::printf("%-28s chunks of %4zu: %3u false Layer III frames decoded, %3u abandoned\n", m.what, chunk,
                        r.stats.framesDecoded, r.stats.framesBroken);
            EXPECT_EQ(r.stats.framesDecoded, 0u) << m.what << " in chunks of " << chunk;
        }
    }
    for (const char* name : {"robustness/l2-fl10.bit", "robustness/l3-he_free.bit"}) {
        const auto s = loadFile(vectorsDir() / name);
        if (!s) continue;
        const Decode r = decodeRaw(*s, 4096);
        std::printf("%-28s %3u false Layer III frames decoded\n", name, r.stats.framesDecoded);
        EXPECT_EQ(r.stats.framesDecoded, 0u) << name;
    }

    // ID3v2.4 tag: one APIC frame holding 1.5 MB of picture bytes.
    const std::vector<uint8_t> audio = readBytes(dir.path() / "src.mp3");
    const Decode clean = decodeRaw(audio, 4096);
    ASSERT_GT(clean.good.size(), 100u);
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> apic = {0, 'i', 'm', 'a', 'g', 'e', '/', 'j', 'p', 'e', 'g', 0, 3, 0};
        for (std::size_t i = 0; i < 1500000; ++i) apic.push_back(static_cast<uint8_t>(rng()));
        auto syncsafe = [](std::vector<uint8_t>& v, std::size_t size) {
            for (int k = 3; k >= 0; --k) v.push_back(static_cast<uint8_t>((size >> (7 * k)) & 0x7F));
        };
        std::vector<uint8_t> frame = {'A', 'P', 'I', 'C'};
        syncsafe(frame, apic.size());
        frame.push_back(0);
        frame.push_back(0);
        frame.insert(frame.end(), apic.begin(), apic.end());
        std::vector<uint8_t> s = {'I', 'D', '3', 4, 0, 0};
        syncsafe(s, frame.size());
        s.insert(s.end(), frame.begin(), frame.end());
        const std::size_t tag = s.size();
        s.insert(s.end(), audio.begin(), audio.end());
        const Decode r = decodeRaw(s, 4096);
        std::size_t same = 0, falseFrames = 0;
        for (const Good& g : r.good) {
            const auto it = std::find_if(clean.good.begin(), clean.good.end(),
                                         [&](const Good& c) { return c.end + tag == g.end; });
            if (it == clean.good.end()) ++falseFrames;
            else same += it->pcm == g.pcm;
        }
        std::printf("picture tag, seed %u: %zu false frames, %zu of %zu frames as without the tag\n", seed,
                    falseFrames, same, clean.good.size());
        EXPECT_EQ(falseFrames, 0u) << "seed " << seed;
        EXPECT_EQ(same, clean.good.size()) << "seed " << seed;
    }
}

// A stream of one frame decodes: fed whole, in chunks, a byte at a time (the
// flush decides), followed by a tag, and as one frame per call.
TEST(OneFrame, DecodesInAnyFeeding)
{
    if (!haveProgram("lame")) GTEST_SKIP() << "lame is not installed";
    TempDir dir("zelk-one-frame");
    const LameCase c{"one", 44100, 2, "-t -b 128"};
    ASSERT_TRUE(makeLameStream(dir.path(), c, 4 * 1152));
    const std::vector<uint8_t> s = readBytes(dir.path() / "one.mp3");
    const std::vector<Frame> frames = walk(s);
    ASSERT_GE(frames.size(), 2u);
    ASSERT_EQ(frames[0].mainDataBegin, 0);
    const std::vector<uint8_t> one(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(frames[0].length));
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{4096}}) {
        const Decode r = decodeRaw(one, chunk);
        EXPECT_EQ(r.stats.framesDecoded, 1u) << "chunks of " << chunk;
        ASSERT_EQ(r.good.size(), 1u);
        EXPECT_EQ(r.good[0].pcm.size(), 2304u);
    }
    // With a tag behind it, which ends the audio as the end of the data does.
    for (const char* tag : {"TAG", "APETAGEX", "ID3", "LYRICSBEGIN"}) {
        std::vector<uint8_t> tagged = one;
        tagged.insert(tagged.end(), tag, tag + std::strlen(tag));
        tagged.resize(tagged.size() + 120, 0);
        const Decode r = decodeRaw(tagged, 4096);
        EXPECT_EQ(r.stats.framesDecoded, 1u) << tag;
    }
    // One frame per call, each call holding exactly that frame: decoded at once.
    Feeder f;
    for (const Frame& fr : frames) {
        const std::vector<uint8_t> piece(s.begin() + static_cast<std::ptrdiff_t>(fr.start),
                                         s.begin() + static_cast<std::ptrdiff_t>(fr.start + fr.length));
        const std::size_t before = f.run().stats.framesDecoded + f.run().stats.framesBroken;
        f.feed(piece, piece.size(), false);
        EXPECT_EQ(f.run().stats.framesDecoded + f.run().stats.framesBroken, before + 1);
    }
}
