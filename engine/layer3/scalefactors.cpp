#include "engine/layer3/scalefactors.h"

#include "engine/hot_path.h"
#include "engine/layer3/reservoir.h"

namespace {

// slen1 and slen2 by scalefac_compress (ISO/IEC 11172-3).
constexpr int32_t kSlen[2][16] = {
    {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
    {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3},
};

// First long band of each scfsi group, and the end of the last.
constexpr int32_t kScfsiBands[5] = {0, 6, 11, 16, 21};

// nr_of_sfb_block[row][long, short, mixed][partition] (ISO/IEC 13818-3). Rows 0-2
// serve the ordinary case, rows 3-5 the right channel of intensity-coded frames.
constexpr int32_t kNrOfSfbBlock[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},
    {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}},
    {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},
    {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}},
};

// The reads go through a register cache of the ring; the reservoir is left as
// the same reads one by one through Reservoir_readBits would leave it.
int32_t readBits(ReservoirBits& bits, int32_t width) { return static_cast<int32_t>(bits.read(width)); }

// Short values of bands [first, last) in band-major, window-minor order.
void readShortBands(ReservoirBits& bits, ScaleFactors* sf, int32_t first, int32_t last, int32_t width)
{
    for (int32_t band = first; band < last; ++band) {
        for (int32_t window = 0; window < 3; ++window) sf->s[window][band] = readBits(bits, width);
    }
}

}  // namespace

ZELK_HOT_PATH void L3_readScaleFactors(MainDataReservoir* reservoir, ScaleFactors scalefactors[2],
                         const SideInfo* sideInfo, int32_t granule, int32_t channel)
{
    const ChannelSideInfo* ci = &sideInfo->ch[channel];
    const GranuleInfo* g = &ci->gr[granule];
    ScaleFactors* sf = &scalefactors[channel];
    const int32_t w1 = kSlen[0][g->scalefac_compress & 15];
    const int32_t w2 = kSlen[1][g->scalefac_compress & 15];

    ReservoirBits bits(reservoir);
    if (g->window_switching_flag && g->block_type == 2) {
        if (g->mixed_block_flag) {
            for (int32_t band = 0; band < 8; ++band) sf->l[band] = readBits(bits, w1);
            readShortBands(bits, sf, 3, 6, w1);
        } else {
            readShortBands(bits, sf, 0, 6, w1);
        }
        readShortBands(bits, sf, 6, 12, w2);
        bits.store();
        for (int32_t window = 0; window < 3; ++window) sf->s[window][12] = 0;
        return;
    }

    // scfsi reuse applies to granule 1 only; the kept values are whatever the
    // previous granule left, long or not.
    for (int32_t group = 0; group < 4; ++group) {
        if (granule != 0 && ci->scfsi[group] != 0) continue;
        const int32_t width = group < 2 ? w1 : w2;
        for (int32_t band = kScfsiBands[group]; band < kScfsiBands[group + 1]; ++band)
            sf->l[band] = readBits(bits, width);
    }
    bits.store();
    sf->l[21] = 0;
    sf->l[22] = 0;
}

ZELK_HOT_PATH void L3_readScaleFactorsLsf(int32_t granule, int32_t channel, int32_t lsf_scalefac[54],
                            ScaleFactors scalefactors[2], SideInfo* sideInfo,
                            const FrameHeader* header, int32_t lsf_scalefac_max[54],
                            MainDataReservoir* reservoir)
{
    GranuleInfo* g = &sideInfo->ch[channel].gr[granule];
    ScaleFactors* sf = &scalefactors[channel];

    int32_t blockNumber = 0;
    if (g->block_type == 2) blockNumber = g->mixed_block_flag ? 2 : 1;

    int32_t slen[4] = {0, 0, 0, 0};
    int32_t row = 0;
    const int32_t q = g->scalefac_compress;
    if ((header->mode_extension & 1) && channel == 1) {
        // intensity_scale is the low bit of scalefac_compress; stereo reads it there.
        const int32_t v = q / 2;
        if (v < 180) {
            slen[0] = v / 36;
            slen[1] = (v % 36) / 6;
            slen[2] = (v % 36) % 6;
            row = 3;
            g->preflag = 0;
        } else if (v < 244) {
            const int32_t u = v - 180;
            slen[0] = (u % 64) / 16;
            slen[1] = (u % 16) / 4;
            slen[2] = u % 4;
            row = 4;
            g->preflag = 0;
        } else if (v < 255) {
            const int32_t u = v - 244;
            slen[0] = u / 3;
            slen[1] = u % 3;
            row = 5;
            g->preflag = 0;
        }
        // v = 255 (scalefac_compress 510, 511) has no partition in ISO/IEC 13818-3:
        // all four widths stay 0 so nothing is read, row 0 stands in, and preflag
        // keeps the value the side information left.
    } else if (q < 400) {
        slen[0] = (q / 16) / 5;
        slen[1] = (q / 16) % 5;
        slen[2] = (q % 16) / 4;
        slen[3] = q % 4;
        g->preflag = 0;
    } else if (q < 500) {
        const int32_t u = q - 400;
        slen[0] = (u / 4) / 5;
        slen[1] = (u / 4) % 5;
        slen[2] = u % 4;
        row = 1;
        g->preflag = 0;
    } else {
        const int32_t u = q - 500;
        slen[0] = u / 3;
        slen[1] = u % 3;
        row = 2;
        g->preflag = 1;
    }

    for (int32_t k = 0; k < 45; ++k) {
        lsf_scalefac[k] = 0;
        lsf_scalefac_max[k] = 0;
    }
    int32_t k = 0;
    ReservoirBits bits(reservoir);
    for (int32_t p = 0; p < 4; ++p) {
        // 2^slen - 1, as pow(2, slen) - 1 gives it exactly.
        const int32_t limit = slen[p] > 0 ? (1 << slen[p]) - 1 : 0;
        for (int32_t n = 0; n < kNrOfSfbBlock[row][blockNumber][p]; ++n, ++k) {
            if (slen[p] == 0) continue;
            lsf_scalefac[k] = readBits(bits, slen[p]);
            lsf_scalefac_max[k] = limit;
        }
    }
    bits.store();

    if (blockNumber == 0) {
        for (int32_t band = 0; band < 21; ++band) sf->l[band] = lsf_scalefac[band];
        sf->l[21] = 0;
        sf->l[22] = 0;
        return;
    }
    if (blockNumber == 1) {
        for (int32_t band = 0; band < 12; ++band) {
            for (int32_t window = 0; window < 3; ++window)
                sf->s[window][band] = lsf_scalefac[3 * band + window];
        }
    } else {
        for (int32_t band = 0; band < 6; ++band) sf->l[band] = lsf_scalefac[band];
        for (int32_t band = 3; band < 12; ++band) {
            for (int32_t window = 0; window < 3; ++window)
                sf->s[window][band] = lsf_scalefac[6 + 3 * (band - 3) + window];
        }
        // Stereo looks a short value's limit up at 3 * band + window, as for a
        // short block; the six long values of a mixed block leave a gap of three.
        for (int32_t i = 32; i >= 6; --i) lsf_scalefac_max[i + 3] = lsf_scalefac_max[i];
    }
    for (int32_t window = 0; window < 3; ++window) sf->s[window][12] = 0;
}
