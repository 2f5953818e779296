// Robustness tests: an independent frame walk and the frames a damaged stream
// must still yield. Written from the bitstream format alone (own header tables,
// own lengths), never from the engine's code, so the expectation cannot share
// the engine's faults. Header-only, used by the robustness tests.
//
// The expectation, for a pristine stream P and a damaged copy S of it in which
// every byte of P either sits at its old position plus a fixed shift (a prefix
// was put in front) or was changed, or is missing (a cut):
//
//  - A frame of P is *sound* when all its bytes are in S and its header, CRC
//    word and side information are unchanged. Changed main data only changes
//    values: the side information still places every granule's bits, so a
//    sound frame consumes exactly its length and moves the reservoir reader
//    exactly as in P. It is *intact* when none of its bytes changed.
//  - A sound frame is *reached* when the engine must take it: the one after a
//    decoded (required) frame; or one the sync search must arrive at and that
//    what follows confirms (a header of the same version and sampling frequency
//    one frame length on, a tag, or the end of S), after a reached frame that
//    may have been abandoned or where the search starts (the end of the last
//    reached frame, or the stream start). The search arrives when every header
//    it takes before the frame ends at or before it: it takes a header that is
//    confirmed, or one right behind a header it took, and passes over the rest
//    a byte at a time; whatever a taken one does, the search resumes within it
//    and meets the frame. A false header reaching past the frame may swallow
//    it; such a frame is not required.
//  - A reached frame is *required* (the engine must decode it) when it decodes
//    in P, and every frame holding its main data (main_data_begin reaches back
//    into them) is reached in the same run of consecutive reached frames, and the
//    reservoir reader cannot stand past its first main-data byte. Inside a run
//    whose previous frame was decoded the reader stands exactly at the end of
//    that frame's granules; so it does in the first run when nothing in front
//    of it looks like a header. At the start of any other run, a frame
//    decoded from damaged bytes may have pushed the reader up to 2048 bytes
//    (four granules of 4095 bits) past the stored main data, so the frame's main
//    data must start at least that far into the run's stored bytes.
//  Everything else (damaged frames, frames whose main data reaches into damage,
//  false frames) may be decoded, abandoned or skipped; those only add frames.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::robustness {

struct Header {
    bool mpeg1 = false;
    bool crc = false;
    int channels = 0;
    int length = 0;    // bytes, header included
    int sideInfo = 0;  // bytes
};

// The validity test of the engine's sync search, from the header layout.
inline bool acceptable(const uint8_t* b)
{
    return b[0] == 0xFF && (b[1] & 0xF0) == 0xF0 && ((b[1] >> 1) & 3) == 1 && (b[2] >> 4) != 0 &&
           (b[2] >> 4) != 15 && ((b[2] >> 2) & 3) != 3 && (b[3] & 3) != 2;
}

inline Header parseHeader(const uint8_t* b)
{
    static const int kKbps[2][16] = {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    };
    static const int kHz[2][4] = {{22050, 24000, 16000, 0}, {44100, 48000, 32000, 0}};
    Header h;
    h.mpeg1 = (b[1] >> 3) & 1;
    h.crc = (b[1] & 1) == 0;
    h.channels = (b[3] >> 6) == 3 ? 1 : 2;
    const int hz = kHz[h.mpeg1][(b[2] >> 2) & 3];
    const int bitrate = kKbps[h.mpeg1][b[2] >> 4] * 1000;
    h.length = hz == 0 ? 0 : (h.mpeg1 ? 144 : 72) * bitrate / hz + ((b[2] >> 1) & 1);
    h.sideInfo = h.mpeg1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    return h;
}

struct Frame {
    std::size_t start = 0;
    std::size_t length = 0;
    int mainDataBegin = 0;
    int mainDataBytes = 0;
    std::size_t structureBytes = 0;  // header, CRC word and side information
    int samples = 0;                 // PCM samples, all channels
};

// Walks P from its first acceptable header by frame lengths while each next
// position holds an acceptable header and the frame is complete.
inline std::vector<Frame> walkFrames(const std::vector<uint8_t>& s)
{
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at + 4 <= s.size() && !acceptable(&s[at])) ++at;
    while (at + 4 <= s.size() && acceptable(&s[at])) {
        const Header h = parseHeader(&s[at]);
        if (at + static_cast<std::size_t>(h.length) > s.size()) break;
        const std::size_t side = at + 4 + (h.crc ? 2 : 0);
        Frame f;
        f.start = at;
        f.length = static_cast<std::size_t>(h.length);
        // main_data_begin: 9 bits (MPEG-1) or 8 bits (LSF) at the start of the side information.
        f.mainDataBegin = h.mpeg1 ? (s[side] << 1) | (s[side + 1] >> 7) : s[side];
        f.mainDataBytes = h.length - 4 - (h.crc ? 2 : 0) - h.sideInfo;
        f.structureBytes = static_cast<std::size_t>(4 + (h.crc ? 2 : 0) + h.sideInfo);
        f.samples = (h.mpeg1 ? 1152 : 576) * h.channels;
        frames.push_back(f);
        at += f.length;
    }
    return frames;
}

struct Expectation {
    std::vector<bool> required;  // per frame of P
    std::size_t requiredCount = 0;
    std::size_t goodInPristine = 0;
    // The first frame from which on every frame is required, intact, and takes
    // its main data from intact frames only (so decodes exactly as in P), or
    // frames.size().
    std::size_t cleanFrom = 0;
};

// P's frames, and for S: where P's byte 0 now sits (shift), which bytes of S
// were changed, and S itself. Bytes of P beyond S's end are missing.
inline Expectation expectFrames(const std::vector<Frame>& frames, const std::vector<uint8_t>& s,
                                std::size_t shift, const std::vector<bool>& changed)
{
    const std::size_t n = frames.size();
    Expectation e;
    e.required.assign(n, false);

    // Main-data bytes stored before each frame in P; which frame holds the first one.
    std::vector<long> stored(n + 1, 0);
    for (std::size_t j = 0; j < n; ++j) stored[j + 1] = stored[j] + frames[j].mainDataBytes;
    auto holder = [&](long position) {
        std::size_t i = 0;
        while (i + 1 < n && stored[i + 1] <= position) ++i;
        return i;
    };
    std::vector<bool> good(n);
    for (std::size_t j = 0; j < n; ++j) {
        good[j] = stored[j] - frames[j].mainDataBegin >= 0;
        e.goodInPristine += good[j];
    }

    std::vector<bool> intact(n), sound(n), reached(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t a = frames[j].start + shift, b = a + frames[j].length;
        bool ok = b <= s.size();
        for (std::size_t k = a; ok && k < a + frames[j].structureBytes; ++k) ok = !changed[k];
        sound[j] = ok;
        for (std::size_t k = a + frames[j].structureBytes; ok && k < b; ++k) ok = !changed[k];
        intact[j] = ok;
    }
    // A header the search finds is taken only when what follows it confirms it: a
    // header of the same version and sampling frequency one frame length on, a
    // tag there, or the end of S (the final flush decides).
    auto confirmedAt = [&](std::size_t q) {
        const std::size_t next = q + static_cast<std::size_t>(parseHeader(&s[q]).length);
        if (next + 4 > s.size()) return next <= s.size();
        const uint8_t* b = &s[q];
        const uint8_t* c = &s[next];
        if (acceptable(c)) return ((b[1] ^ c[1]) & 0x08) == 0 && ((b[2] ^ c[2]) & 0x0C) == 0;
        auto is = [c](const char* tag, std::size_t n) { return std::equal(tag, tag + n, c); };
        return is("TAG", 3) || is("ID3", 3) || is("APET", 4) || is("LYRI", 4);
    };
    // Nothing in front of the first frame that the engine could take for a frame.
    bool nothingBefore = n > 0;
    for (std::size_t q = 0; n > 0 && q < frames[0].start + shift; ++q)
        if (q + 4 <= s.size() && acceptable(&s[q])) nothingBefore = false;

    std::size_t scanFrom = 0;  // where the search starts when the previous frame was not reached
    for (std::size_t j = 0; j < n; ++j) {
        if (!sound[j]) continue;
        const std::size_t start = frames[j].start + shift;
        if (j > 0 && reached[j - 1]) {
            // After a decoded frame the next one is taken as it is; after any other
            // it must be confirmed as a found one.
            reached[j] = e.required[j - 1] || confirmedAt(start);
        } else {
            // Every header the search takes before the frame (confirmed, or right
            // behind one it took) must end at or before it.
            std::vector<bool> chained(start > scanFrom ? start - scanFrom : 0, false);
            bool clear = true;
            for (std::size_t q = scanFrom; clear && q < start; ++q) {
                if (q + 4 > s.size() || !acceptable(&s[q])) continue;
                if (!chained[q - scanFrom] && !confirmedAt(q)) continue;
                const std::size_t end = q + static_cast<std::size_t>(parseHeader(&s[q]).length);
                clear = end <= start;
                if (end < start) chained[end - scanFrom] = true;
            }
            reached[j] = clear && confirmedAt(start);
        }
        if (reached[j]) scanFrom = start + frames[j].length;

        if (!reached[j] || !good[j]) continue;
        std::size_t runStart = j;
        while (runStart > 0 && reached[runStart - 1]) --runStart;
        const long dataStart = stored[j] - frames[j].mainDataBegin;
        if (holder(dataStart) < runStart) continue;
        const bool readerExact = (j > 0 && e.required[j - 1]) || (runStart == 0 && nothingBefore);
        const long margin = readerExact ? 0 : 2048;
        if (dataStart - stored[runStart] < margin) continue;
        e.required[j] = true;
        ++e.requiredCount;
    }
    e.cleanFrom = n;
    for (std::size_t j = n; j > 0; --j) {
        const std::size_t k = j - 1;
        bool clean = e.required[k];
        for (std::size_t i = holder(stored[k] - frames[k].mainDataBegin); clean && i <= k; ++i) clean = intact[i];
        if (!clean) break;
        e.cleanFrom = k;
    }
    return e;
}

}  // namespace zelk::robustness
