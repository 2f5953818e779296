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

    bool shortLines = switched && !mixed;
    int32_t b = 0;
    int32_t next = shortLines ? 3 * sfbShort[1] : sfbLong[1];
    int32_t width = sfbShort[1];
    int32_t begin = 0;

    // A depends only on the band and window, so it is formed once per run of
    // lines with exactly the pow calls and product order a per-line version uses.
    int32_t factorKey = -1;
    double A = 0.0;
    for (int32_t i = 0; i < 576; ++i) {
        if (i == next) {
            if (!shortLines && mixed && i == mixedSwitch) {
                shortLines = true;
                b = 3;
                next = 3 * sfbShort[4];
                width = sfbShort[4] - sfbShort[3];
                begin = 3 * sfbShort[3];
            } else if (!shortLines) {
                b += 1;
                next = sfbLong[b + 1];
            } else {
                b += 1;
                next = 3 * sfbShort[b + 1];
                width = sfbShort[b + 1] - sfbShort[b];
                begin = 3 * sfbShort[b];
            }
        }

        if (shortLines) {
            const int32_t w = (i - begin) / width;
            const int32_t key = 100 + 3 * b + w;
            if (key != factorKey) {
                factorKey = key;
                A = G * std::pow(2.0, -2 * granule->subblock_gain[w]) *
                    std::pow(2.0, -0.5 * (1 + sfs) * sf->s[w][b]);
            }
        } else if (b != factorKey) {
            factorKey = b;
            A = G * std::pow(2.0, -0.5 * (1 + sfs) * (sf->l[b] + granule->preflag * kPretab[b]));
        }

        const int32_t q = quantised[i];
        // Huffman values stop at 8206; the clamp keeps a stray value inside the table.
        int64_t magnitude = q < 0 ? -static_cast<int64_t>(q) : q;
        if (magnitude >= kPow43Size) magnitude = kPow43Size - 1;
        const double value = POW43_TABLE[magnitude] * A;
        out[i] = q < 0 ? -value : value;
    }
}
