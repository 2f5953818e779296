#include "engine/layer3/requantize.h"

#include <cmath>

#include "engine/layer3/tables.h"

namespace {

constexpr int32_t kPow43Size = 8208;

// Generated data, so every build and platform requantises with the same doubles.
constexpr double kPow43[kPow43Size] = {
#include "engine/layer3/pow43_table.inc"
};

}  // namespace

const double* const POW43_TABLE = kPow43;

void L3_requantize(int32_t channel, const int32_t quantised[576], double out[576],
                   const ScaleFactors scalefactors[2], const GranuleInfo* granule,
                   const FrameHeader* header)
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
    const double G = std::pow(2.0, (granule->global_gain - 210) * 0.25);

    // Lines past the last nonzero value come out +0.0 whatever their band's
    // factor (0 x finite A), so their factors are never formed.
    int32_t limit = 576;
    while (limit > 0 && quantised[limit - 1] == 0) --limit;

    // One run of lines sharing the factor A, with exactly the pow calls and
    // product order of a per-line evaluation.
    auto run = [&](int32_t from, int32_t to, double A) {
        if (to > limit) to = limit;
        for (int32_t i = from; i < to; ++i) {
            const int32_t q = quantised[i];
            // Huffman values stop at 8206; the clamp keeps a stray value inside the table.
            int64_t magnitude = q < 0 ? -static_cast<int64_t>(q) : q;
            if (magnitude >= kPow43Size) magnitude = kPow43Size - 1;
            const double value = POW43_TABLE[magnitude] * A;
            out[i] = q < 0 ? -value : value;
        }
    };

    // Long bands up to line 36 in a mixed block, else through the granule.
    const int32_t longEnd = !switched ? 576 : mixed ? mixedSwitch : 0;
    for (int32_t b = 0; sfbLong[b] < longEnd && sfbLong[b] < limit; ++b) {
        const double A =
            G * std::pow(2.0, -0.5 * (1 + sfs) * (sf->l[b] + granule->preflag * kPretab[b]));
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
                const double A = G * std::pow(2.0, -2 * granule->subblock_gain[w]) *
                                 std::pow(2.0, -0.5 * (1 + sfs) * sf->s[w][b]);
                run(from, from + width, A);
            }
        }
    }
    for (int32_t i = limit; i < 576; ++i) out[i] = 0.0;
}
