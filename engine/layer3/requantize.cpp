#include "engine/layer3/requantize.h"

#include <cmath>

#include "engine/hot_path.h"
#include "engine/layer3/pow43.h"
#include "engine/layer3/tables.h"

namespace {

// Scale factors of up to 5 bits plus pretab 3, doubled by scalefac_scale.
constexpr int32_t kScaleSteps = 2 * (31 + 3) + 1;

// The powers of two requantisation multiplies by, each made by the very pow call
// a per-band evaluation would make, so a lookup gives the same double.
struct GainTables {
    double global[256];         // 2^((global_gain - 210) / 4)
    double subblock[8];         // 2^(-2 subblock_gain)
    double scale[kScaleSteps];  // 2^(-m / 2), m = (1 + scalefac_scale) (scalefac + preflag pretab)
};

GainTables buildGainTables()
{
    // Exponents through a volatile, so the compiler cannot evaluate a call while
    // building (possibly rounded differently from the run-time library).
    GainTables t{};
    volatile double e = 0.0;
    for (int32_t g = 0; g < 256; ++g) {
        e = (g - 210) * 0.25;
        t.global[g] = std::pow(2.0, e);
    }
    for (int32_t w = 0; w < 8; ++w) {
        e = -2 * w;
        t.subblock[w] = std::pow(2.0, e);
    }
    for (int32_t m = 0; m < kScaleSteps; ++m) {
        e = -0.5 * m;
        t.scale[m] = std::pow(2.0, e);
    }
    return t;
}

// Set during static initialisation, read-only after.
const GainTables kGains = buildGainTables();

// 2^(-0.5 (1 + sfs) factor): -0.5 (1 + sfs) is -0.5 or -1 exactly, so the
// argument is -m / 2 exactly for m = (1 + sfs) factor. Values outside the table
// (never written by a valid stream) take the pow call itself.
inline double scaleGain(int32_t sfs, int32_t factor)
{
    const int64_t m = (1 + static_cast<int64_t>(sfs)) * factor;
    if (m >= 0 && m < kScaleSteps) return kGains.scale[m];
    return std::pow(2.0, -0.5 * (1 + sfs) * factor);
}

}  // namespace

const double* const POW43_TABLE = kPow43;

void L3_requantRun_c(const int32_t* q, int32_t n, double A, double* out)
{
    for (int32_t i = 0; i < n; ++i) {
        // Huffman values stop at 8206; the clamp keeps a stray value inside the table.
        int64_t magnitude = q[i] < 0 ? -static_cast<int64_t>(q[i]) : q[i];
        if (magnitude >= kPow43Size) magnitude = kPow43Size - 1;
        const double value = POW43_TABLE[magnitude] * A;
        out[i] = q[i] < 0 ? -value : value;
    }
}

ZELK_HOT_PATH int32_t L3_requantize(const DspTable* dsp, int32_t channel, const int32_t quantised[576], double out[576],
                      const ScaleFactors scalefactors[2], const GranuleInfo* granule,
                      const FrameHeader* header, int32_t lines)
{
    const ScaleFactors* sf = &scalefactors[channel];
    const int32_t row = L3_sfbRow(header->ID, header->sampling_frequency);
    const int32_t* sfbLong = L3_sfbLong(row);
    const int32_t* sfbShort = L3_sfbShort(row);
    const bool switched = granule->window_switching_flag && granule->block_type == 2;
    const bool mixed = switched && granule->mixed_block_flag;
    // Line 36, where a mixed block changes from long to short bands.
    const int32_t mixedSwitch = sfbLong[header->ID == 1 ? 8 : 6];
    const int32_t sfs = granule->scalefac_scale;
    const double G = granule->global_gain >= 0 && granule->global_gain < 256
                         ? kGains.global[granule->global_gain]
                         : std::pow(2.0, (granule->global_gain - 210) * 0.25);

    // Lines past the last nonzero value come out +0.0 whatever their band's
    // factor (0 x finite A), so their factors are never formed.
    int32_t limit = lines < 0 ? 0 : lines > 576 ? 576 : lines;
    while (limit > 0 && quantised[limit - 1] == 0) --limit;

    const RequantRunFn requantRun = dsp->requantRun;
    // One run of lines sharing the factor A, with exactly the powers and product
    // order of a per-line evaluation.
    auto run = [&](int32_t from, int32_t to, double A) {
        if (to > limit) to = limit;
        if (to > from) requantRun(quantised + from, to - from, A, out + from);
    };

    // Long bands up to line 36 in a mixed block, else through the granule.
    const int32_t longEnd = !switched ? 576 : mixed ? mixedSwitch : 0;
    for (int32_t b = 0; sfbLong[b] < longEnd && sfbLong[b] < limit; ++b) {
        const double A = G * scaleGain(sfs, sf->l[b] + granule->preflag * kPretab[b]);
        run(sfbLong[b], sfbLong[b + 1] < longEnd ? sfbLong[b + 1] : longEnd, A);
    }
    if (switched) {
        // Short bands from 0, or from 3 after a mixed block's long part; each band
        // holds its three windows one after another.
        for (int32_t b = mixed ? 3 : 0; b < 13 && 3 * sfbShort[b] < limit; ++b) {
            const int32_t width = sfbShort[b + 1] - sfbShort[b];
            for (int32_t w = 0; w < 3; ++w) {
                const int32_t from = 3 * sfbShort[b] + w * width;
                if (from >= limit) break;
                const int32_t gain = granule->subblock_gain[w];
                const double subblock =
                    gain >= 0 && gain < 8 ? kGains.subblock[gain] : std::pow(2.0, -2 * gain);
                const double A = G * subblock * scaleGain(sfs, sf->s[w][b]);
                run(from, from + width, A);
            }
        }
    }
    for (int32_t i = limit; i < 576; ++i) out[i] = 0.0;
    return limit;
}
