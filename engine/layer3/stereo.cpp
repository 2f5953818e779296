#include "engine/layer3/stereo.h"

#include <cmath>

#include "engine/hot_path.h"
#include "engine/layer3/tables.h"

namespace {

constexpr double kPi12 = 0.2617993877991492;

// The gains of every legal intensity position, made by the very tan and pow calls
// a per-band evaluation would make, so a lookup gives the same doubles.
struct IntensityTables {
    double left[7], right[7];  // MPEG-1, positions 0..6
    double lsf[2][17];         // LSF: io^n for the two ratios, n = 0..16
};

constexpr double kLsfRatio[2] = {0.840896415256, 0.707106781188};

IntensityTables buildIntensityTables()
{
    IntensityTables t{};
    for (int32_t p = 0; p < 7; ++p) {
        // Through a volatile, so the compiler cannot evaluate the call while
        // building (rounded differently from some run-time libraries): the table
        // holds what a per-band call returns.
        volatile double angle = p * kPi12;
        const double tangent = std::tan(angle);
        t.left[p] = tangent / (1 + tangent);
        t.right[p] = 1 / (1 + tangent);
    }
    for (int32_t r = 0; r < 2; ++r) {
        for (int64_t n = 0; n < 17; ++n) {
            volatile double exponent = static_cast<double>(n);
            t.lsf[r][n] = std::pow(kLsfRatio[r], exponent);
        }
    }
    return t;
}

// Set during static initialisation, read-only after.
const IntensityTables kIntensity = buildIntensityTables();

// io^n, from the table for the ratios a stream can select.
double lsfPower(double io, int64_t n)
{
    for (int32_t r = 0; r < 2; ++r) {
        if (io == kLsfRatio[r] && n >= 0 && n < 17) return kIntensity.lsf[r][n];
    }
    return std::pow(io, n);
}

// One granule's stereo work. Positions are channel 1's scale factors; limits (LSF
// only) are lsf_scalefac_max. Band indices all come from the band table, never
// from a position, so a corrupt position can only give odd gains.
struct Work {
    MidSideFn midSide;
    const double (*xr)[576];
    double (*lr)[576];
    bool ms;
    const int32_t* sfbLong;
    const int32_t* sfbShort;
    ScaleFactors* positions;
    int32_t* limits;  // null for MPEG-1
    double io;        // LSF intensity ratio
};

void plain(const Work& k, int32_t start, int32_t count)
{
    if (k.ms) {
        k.midSide(k.xr, k.lr, start, count);
        return;
    }
    for (int32_t i = start; i < start + count; ++i) {
        k.lr[0][i] = k.xr[0][i];
        k.lr[1][i] = k.xr[1][i];
    }
}

// Gains of intensity position p; false for an illegal position.
bool gains(const Work& k, int32_t p, int32_t limit, double* left, double* right)
{
    if (k.limits == nullptr) {
        if (p == 7) return false;
        if (p >= 0 && p < 7) {
            *left = kIntensity.left[p];
            *right = kIntensity.right[p];
            return true;
        }
        const double t = std::tan(p * kPi12);
        *left = t / (1 + t);
        *right = 1 / (1 + t);
        return true;
    }
    if (p == limit) return false;
    *left = 1.0;
    *right = 1.0;
    if (p % 2 != 0) {
        *left = lsfPower(k.io, (static_cast<int64_t>(p) + 1) / 2);
    } else if (p != 0) {
        *right = lsfPower(k.io, p / 2);
    }
    return true;
}

void band(const Work& k, int32_t start, int32_t count, int32_t p, int32_t limit)
{
    double left = 0.0;
    double right = 0.0;
    if (!gains(k, p, limit, &left, &right)) {
        plain(k, start, count);
        return;
    }
    for (int32_t i = start; i < start + count; ++i) {
        k.lr[0][i] = left * k.xr[0][i];
        k.lr[1][i] = right * k.xr[0][i];
    }
}

void longBand(const Work& k, int32_t b)
{
    const int32_t limit = k.limits ? k.limits[b] : 0;
    band(k, k.sfbLong[b], k.sfbLong[b + 1] - k.sfbLong[b], k.positions->l[b], limit);
}

int32_t shortWidth(const Work& k, int32_t b) { return k.sfbShort[b + 1] - k.sfbShort[b]; }
int32_t shortStart(const Work& k, int32_t w, int32_t b)
{
    return 3 * k.sfbShort[b] + w * shortWidth(k, b);
}

void shortBand(const Work& k, int32_t w, int32_t b)
{
    const int32_t limit = k.limits ? k.limits[3 * b + w] : 0;
    band(k, shortStart(k, w, b), shortWidth(k, b), k.positions->s[w][b], limit);
}

// Band 21 has no position of its own: band 20's when that band is coded, else 0.
void borrowLong(const Work& k, bool fromBand20)
{
    k.positions->l[21] = fromBand20 ? k.positions->l[20] : 0;
    if (k.limits) k.limits[21] = fromBand20 ? k.limits[20] : 1;
}

void borrowShort(const Work& k, int32_t w, bool fromBand11)
{
    k.positions->s[w][12] = fromBand11 ? k.positions->s[w][11] : 0;
    if (k.limits) k.limits[36 + w] = fromBand11 ? k.limits[33 + w] : 1;
}

// Highest right-channel line of [start, start + count) that is not 0.0, or -1.
int32_t lastNonzero(const Work& k, int32_t start, int32_t count)
{
    for (int32_t i = start + count - 1; i >= start; --i) {
        if (k.xr[1][i] != 0.0) return i;
    }
    return -1;
}

// First long band starting above line `last`, searched among bands [0, end].
int32_t firstBandAbove(const Work& k, int32_t last, int32_t end)
{
    int32_t b = 0;
    while (b < end && k.sfbLong[b] <= last) ++b;
    return b;
}

// One window of a short (first = 0) or mixed (first = 3) block.
void shortWindow(const Work& k, int32_t w, int32_t first)
{
    int32_t bw = first;
    for (int32_t b = 12; b >= first; --b) {
        if (lastNonzero(k, shortStart(k, w, b), shortWidth(k, b)) >= 0) {
            bw = b + 1;
            break;
        }
    }
    for (int32_t b = first; b < bw; ++b) plain(k, shortStart(k, w, b), shortWidth(k, b));
    for (int32_t b = bw; b < 12; ++b) shortBand(k, w, b);
    if (bw <= 12) {
        borrowShort(k, w, bw <= 11);
        shortBand(k, w, 12);
    }
}

void process(const Work& k, const GranuleInfo* granule0, int32_t mixedLongBands)
{
    const bool switched = granule0->window_switching_flag && granule0->block_type == 2;
    if (!switched) {
        const int32_t b0 = firstBandAbove(k, lastNonzero(k, 0, 576), 22);
        plain(k, 0, k.sfbLong[b0]);
        for (int32_t b = b0; b < 21; ++b) longBand(k, b);
        if (b0 <= 21) {
            borrowLong(k, b0 <= 20);
            longBand(k, 21);
        }
        return;
    }
    if (!granule0->mixed_block_flag) {
        for (int32_t w = 0; w < 3; ++w) shortWindow(k, w, 0);
        return;
    }
    const int32_t last = lastNonzero(k, 0, 576);
    if (last >= 36) {
        plain(k, 0, 36);
        for (int32_t w = 0; w < 3; ++w) shortWindow(k, w, 3);
        return;
    }
    const int32_t b0 = firstBandAbove(k, last, mixedLongBands);
    plain(k, 0, k.sfbLong[b0]);
    for (int32_t b = b0; b < mixedLongBands; ++b) longBand(k, b);
    for (int32_t w = 0; w < 3; ++w) {
        for (int32_t b = 3; b < 12; ++b) shortBand(k, w, b);
        borrowShort(k, w, true);
        shortBand(k, w, 12);
    }
}

// Zeroes lr and handles everything that needs no intensity positions. Returns
// true when the granule is done.
ZELK_HOT_PATH bool simpleCases(const DspTable* dsp, const double xr[2][576], double lr[2][576], const FrameHeader* header, bool ms,
                 bool intensity)
{
    if (header->channels == 1) {
        for (int32_t i = 0; i < 576; ++i) {
            lr[0][i] = xr[0][i];
            lr[1][i] = 0.0;
        }
        return true;
    }
    if (!intensity) {
        // plain() writes every line of both channels.
        const Work k{dsp->midSide, xr, lr, ms, nullptr, nullptr, nullptr, nullptr, 0.0};
        plain(k, 0, 576);
        return true;
    }
    for (int32_t c = 0; c < 2; ++c) {
        for (int32_t i = 0; i < 576; ++i) lr[c][i] = 0.0;
    }
    return false;
}

}  // namespace

void L3_midSide_c(const double xr[2][576], double lr[2][576], int32_t start, int32_t count)
{
    for (int32_t i = start; i < start + count; ++i) {
        lr[0][i] = (xr[0][i] + xr[1][i]) / kL3MsDivisor;
        lr[1][i] = (xr[0][i] - xr[1][i]) / kL3MsDivisor;
    }
}

ZELK_HOT_PATH void L3_stereo(const DspTable* dsp, const double xr[2][576], double lr[2][576], const ScaleFactors scalefactors[2],
               const GranuleInfo* granule0, const FrameHeader* header)
{
    const bool ms = header->mode == 1 && (header->mode_extension & 2);
    const bool intensity = header->mode == 1 && (header->mode_extension & 1);
    if (simpleCases(dsp, xr, lr, header, ms, intensity)) return;

    // Band 21 borrows into a copy: MPEG-1 leaves channel 1's record untouched.
    ScaleFactors positions = scalefactors[1];
    const int32_t row = L3_sfbRow(header->ID, header->sampling_frequency);
    const Work k{dsp->midSide, xr, lr, ms, L3_sfbLong(row), L3_sfbShort(row), &positions, nullptr, 0.0};
    process(k, granule0, 8);
}

ZELK_HOT_PATH void L3_stereoLsf(const DspTable* dsp, const double xr[2][576], double lr[2][576], ScaleFactors scalefactors[2],
                  const GranuleInfo* granule0, const GranuleInfo* granule1,
                  const FrameHeader* header, int32_t lsf_scalefac_max[54])
{
    const bool ms = header->mode == 1 && (header->mode_extension & 2);
    const bool intensity = header->mode == 1 && (header->mode_extension & 1);
    if (simpleCases(dsp, xr, lr, header, ms, intensity)) return;

    // intensity_scale, the low bit of channel 1's scalefac_compress.
    const double io = kLsfRatio[granule1->scalefac_compress & 1];
    const int32_t row = L3_sfbRow(header->ID, header->sampling_frequency);
    const Work k{dsp->midSide, xr, lr, ms, L3_sfbLong(row), L3_sfbShort(row), &scalefactors[1], lsf_scalefac_max, io};
    process(k, granule0, 6);
}
