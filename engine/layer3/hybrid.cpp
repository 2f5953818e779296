#include "engine/layer3/hybrid.h"

#include <cmath>
#include <cstring>

#include "engine/hot_path.h"
#include "engine/layer3/imdct.h"
#include "engine/layer3/tables.h"

using imdct::dct4_6;
using imdct::imdct36;
using imdct::invertOddSlots;

namespace {

bool isShortOrMixed(const GranuleInfo* granule) {
    return granule->window_switching_flag != 0 && granule->block_type == 2;
}

// The window type of a subband: the mixed flag alone selects the normal window
// for subbands 0 and 1, whatever block_type says.
int32_t windowType(const GranuleInfo* granule, int32_t subband) {
    if (granule->window_switching_flag == 0) return 0;
    return (granule->mixed_block_flag != 0 && subband < 2) ? 0 : (granule->block_type & 3);
}

// Whether every line compares equal to 0.0 (either sign of zero): the bits past
// the sign bit are all clear. One OR over the lines instead of a branch per line,
// whose mispredictions cost more than the loads.
bool allZero(const double in[18]) {
    uint64_t bits = 0;
    for (int i = 0; i < 18; ++i) {
        uint64_t b;
        std::memcpy(&b, in + i, sizeof b);
        bits |= b;
    }
    return (bits << 1) == 0;
}

// An all-zero subband transforms to zeros: the output is the overlap alone,
// inverted in the same pass. One loop of copies and clearing (as separate
// loops, or with the arrays marked restrict, they became a memmove call and a
// slow string store).
inline void silentSubband(double overlap[18], double out[18], bool invert = false) {
#if defined(__GNUC__)
    // Pairs of slots, the odd one's sign bit flipped when inverting: exactly
    // the negation.
    typedef uint64_t Bits2 __attribute__((vector_size(16)));
    const Bits2 oddSign = {0, invert ? UINT64_C(0x8000000000000000) : 0};
    const Bits2 zero = {0, 0};
    Bits2 any = zero;
    for (int i = 0; i < 18; i += 2) {
        Bits2 v;
        std::memcpy(&v, overlap + i, sizeof v);
        any |= v;
        v ^= oddSign;
        std::memcpy(out + i, &v, sizeof v);
    }
    // A subband silent for a while has an overlap of +0.0 already; stores,
    // not loads, limit this loop.
    if ((any[0] | any[1]) == 0) return;
    for (int i = 0; i < 18; i += 2) std::memcpy(overlap + i, &zero, sizeof zero);
#else
    for (int i = 0; i < 18; i += 2) {
        out[i] = overlap[i];
        out[i + 1] = invert ? -overlap[i + 1] : overlap[i + 1];
        overlap[i] = 0.0;
        overlap[i + 1] = 0.0;
    }
#endif
}

// One long-block subband: IMDCT-36, window, overlap-add.
inline void longBlock(const double in[18], double overlap[18], double out[18], const double window[36]) {
    double y[36];
    imdct36(in, y);
    for (int i = 0; i < 36; ++i) {
        y[i] *= window[i];
    }
    for (int i = 0; i < 18; ++i) {
        out[i] = y[i] + overlap[i];
        overlap[i] = y[18 + i];
    }
}

// One short-block subband: three IMDCT-12 windows overlapped at six-line steps.
inline void shortBlock(const double in[18], double overlap[18], double out[18], const double window[36]) {
    double y[36];
    double z[3][12];
    for (int w = 0; w < 3; ++w) {
        const double x[6] = {in[w], in[w + 3], in[w + 6], in[w + 9], in[w + 12], in[w + 15]};
        L3_imdct12(x, z[w]);
        for (int i = 0; i < 12; ++i) {
            z[w][i] *= window[i];
        }
    }
    for (int i = 0; i < 6; ++i) {
        y[i] = 0.0;
        y[6 + i] = z[0][i];
        y[12 + i] = z[0][6 + i] + z[1][i];
        y[18 + i] = z[1][6 + i] + z[2][i];
        y[24 + i] = z[2][6 + i];
        y[30 + i] = 0.0;
    }
    for (int i = 0; i < 18; ++i) {
        out[i] = y[i] + overlap[i];
        overlap[i] = y[18 + i];
    }
}

}  // namespace

void L3_initTables(HybridState* state) {
    static constexpr double kC[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    for (int i = 0; i < 8; ++i) {
        const double root = std::sqrt(1.0 + kC[i] * kC[i]);
        state->antialias_cs[i] = 1.0 / root;
        state->antialias_ca[i] = kC[i] / root;
    }

    const double a = 0.08726646259971639;  // pi / 36
    const double b = 0.2617993877991492;   // pi / 12
    double(*window)[36] = state->imdct_window;
    for (int i = 0; i < 36; ++i) {
        window[0][i] = std::sin(a * (i + 0.5));
    }
    for (int i = 0; i < 18; ++i) {
        window[1][i] = std::sin(a * (i + 0.5));
    }
    for (int i = 18; i < 24; ++i) {
        window[1][i] = 1.0;
    }
    for (int i = 24; i < 30; ++i) {
        window[1][i] = std::sin(b * (i - 18 + 0.5));
    }
    for (int i = 30; i < 36; ++i) {
        window[1][i] = 0.0;
    }
    for (int i = 0; i < 12; ++i) {
        window[2][i] = std::sin(b * (i + 0.5));
    }
    for (int i = 12; i < 36; ++i) {
        window[2][i] = 0.0;
    }
    for (int i = 0; i < 6; ++i) {
        window[3][i] = 0.0;
    }
    for (int i = 6; i < 12; ++i) {
        window[3][i] = std::sin(b * (i - 6 + 0.5));
    }
    for (int i = 12; i < 18; ++i) {
        window[3][i] = 1.0;
    }
    for (int i = 18; i < 36; ++i) {
        window[3][i] = std::sin(a * (i + 0.5));
    }
}

ZELK_HOT_PATH void L3_reorder(const FrameHeader* header, const GranuleInfo* granule, const double in[576],
                double out[576]) {
    if (!isShortOrMixed(granule)) {
        for (int i = 0; i < 576; ++i) {
            out[i] = in[i];
        }
        return;
    }
    for (int i = 0; i < 576; ++i) {
        out[i] = 0.0;
    }
    const int32_t* sfbShort = L3_sfbShort(L3_sfbRow(header->ID, header->sampling_frequency));
    int firstBand = 0;
    if (granule->mixed_block_flag != 0) {
        // The two long subbands of a mixed block stay in place.
        for (int i = 0; i < 36; ++i) {
            out[i] = in[i];
        }
        firstBand = 3;
    }
    for (int band = firstBand; band < 13; ++band) {
        const int start = sfbShort[band];
        const int width = sfbShort[band + 1] - start;
        const double* src = in + 3 * start;
        double* dst = out + 3 * start;
        for (int window = 0; window < 3; ++window) {
            for (int f = 0; f < width; ++f) {
                dst[3 * f + window] = src[window * width + f];
            }
        }
    }
}

ZELK_HOT_PATH int32_t L3_antialias(const DspTable* dsp, const HybridState* state, const GranuleInfo* granule,
                                   const double in[576], double out[576], int32_t lines) {
    if (in != out) {
        for (int i = 0; i < 576; ++i) {
            out[i] = in[i];
        }
    }
    int last = (lines < 0 ? 0 : lines > 576 ? 576 : lines) - 1;
    while (last >= 0 && in[last] == 0.0) --last;
    const int32_t used = (last + 18) / 18;
    // Short blocks get no butterflies; a mixed block only between its two long
    // subbands (the border at line 18), as ISO/IEC 11172-3 reduces aliasing of
    // long-block subbands only.
    int end = 576;
    if (isShortOrMixed(granule)) {
        if (granule->mixed_block_flag == 0) {
            return used;
        }
        end = 19;
    }
    // Butterflies between zero lines give zeros: stop at the last border with a
    // nonzero line among its 16.
    int32_t borders = 0;
    for (int border = 18; border < end && border - 8 <= last; border += 18) ++borders;
    dsp->butterflies(state->antialias_cs, state->antialias_ca, out, borders);
    // The last border also writes the eight lines below it.
    return borders + 1 > used ? borders + 1 : used;
}

void L3_butterflies_c(const double cs[8], const double ca[8], double x[576], int32_t borders) {
    for (int32_t border = 18; border <= 18 * borders; border += 18) {
        for (int i = 0; i < 8; ++i) {
            const double up = x[border - 1 - i];
            const double down = x[border + i];
            x[border - 1 - i] = up * cs[i] - down * ca[i];
            x[border + i] = down * cs[i] + up * ca[i];
        }
    }
}

void L3_hybrid(HybridState* state, const GranuleInfo* granule, const double in[18], double out[18],
               int32_t subband, int32_t channel) {
    const int32_t type = windowType(granule, subband);
    double* overlap = state->overlap[channel][subband];
    if (allZero(in)) {
        silentSubband(overlap, out);
        return;
    }

    if (type != 2) {
        longBlock(in, overlap, out, state->imdct_window[type]);
        return;
    }
    shortBlock(in, overlap, out, state->imdct_window[2]);
}

void L3_imdct36(const double in[18], double out[36]) { imdct36(in, out); }

void L3_imdct12(const double in[6], double out[12]) {
    double c[6];
    dct4_6(in, c);
    out[0] = c[3];
    out[1] = c[4];
    out[2] = c[5];
    out[3] = -c[5];
    out[4] = -c[4];
    out[5] = -c[3];
    out[6] = -c[2];
    out[7] = -c[1];
    out[8] = -c[0];
    out[9] = -c[0];
    out[10] = -c[1];
    out[11] = -c[2];
}

void L3_frequencyInversion(double hybridOut[576]) {
    // The nine odd slots written out: a loop over them cost more than the
    // negations.
    for (int sb = 1; sb < 32; sb += 2) {
        double* x = hybridOut + 18 * sb;
        x[1] = -x[1];
        x[3] = -x[3];
        x[5] = -x[5];
        x[7] = -x[7];
        x[9] = -x[9];
        x[11] = -x[11];
        x[13] = -x[13];
        x[15] = -x[15];
        x[17] = -x[17];
    }
}

void L3_hybridLong4_c(const double* const in[4], double* const overlap[4], double* const out[4],
                      const double window[36], int32_t count, uint32_t invert) {
    for (int32_t l = 0; l < count; ++l) {
        longBlock(in[l], overlap[l], out[l], window);
        if ((invert >> l) & 1u) invertOddSlots(out[l]);
    }
}

void L3_hybridShort4_c(const double* const in[4], double* const overlap[4], double* const out[4],
                       const double window[36], int32_t count, uint32_t invert) {
    for (int32_t l = 0; l < count; ++l) {
        shortBlock(in[l], overlap[l], out[l], window);
        if ((invert >> l) & 1u) invertOddSlots(out[l]);
    }
}

namespace {

// Up to four subbands of one kind waiting for a lane kernel.
struct LaneQueue {
    const double* in[4];
    double* overlap[4];
    double* out[4];
    int32_t count = 0;
    uint32_t invert = 0;
    const double* window = nullptr;

    void flush(HybridLong4Fn kernel) {
        if (count > 0) kernel(in, overlap, out, window, count, invert);
        count = 0;
        invert = 0;
    }
    // Returns true when the queue is full.
    bool add(const double* x, double* ov, double* y, bool flip) {
        in[count] = x;
        overlap[count] = ov;
        out[count] = y;
        invert |= static_cast<uint32_t>(flip) << count;
        return ++count == 4;
    }
};

}  // namespace

ZELK_HOT_PATH void L3_hybridGranule(const DspTable* dsp, HybridState* state, const GranuleInfo* granule,
                                    const double in[576], double out[576], int32_t channel, int32_t subbands,
                                    bool invertOdd) {
    // Subbands with data go through the lane kernels four at a time, long
    // blocks grouped by window type; silent subbands one by one. Each subband
    // has its own overlap, so the order of subbands does not matter.
    const HybridLong4Fn long4 = dsp->hybridLong4;
    const HybridShort4Fn short4 = dsp->hybridShort4;
    LaneQueue longs;
    LaneQueue shorts;
    shorts.window = state->imdct_window[2];
    int32_t longType = -1;
    if (subbands > 32) subbands = 32;
    int32_t sb = 0;
    for (; sb < subbands; ++sb) {
        const double* x = in + 18 * sb;
        double* overlap = state->overlap[channel][sb];
        double* y = out + 18 * sb;
        const bool flip = invertOdd && (sb & 1) != 0;
        if (allZero(x)) {
            silentSubband(overlap, y, flip);
            continue;
        }
        const int32_t type = windowType(granule, sb);
        if (type == 2) {
            if (shorts.add(x, overlap, y, flip)) shorts.flush(short4);
            continue;
        }
        if (longs.count > 0 && type != longType) longs.flush(long4);
        longType = type;
        longs.window = state->imdct_window[type];
        if (longs.add(x, overlap, y, flip)) longs.flush(long4);
    }
    longs.flush(long4);
    shorts.flush(short4);
    for (; sb < 32; ++sb) {
        silentSubband(state->overlap[channel][sb], out + 18 * sb, invertOdd && (sb & 1) != 0);
    }
}
