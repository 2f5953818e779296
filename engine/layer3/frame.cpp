#include "engine/layer3/frame.h"

#include "engine/bitreader.h"
#include "engine/header.h"
#include "engine/hot_path.h"
#include "engine/instance.h"
#include "engine/layer3/huffman.h"
#include "engine/layer3/hybrid.h"
#include "engine/layer3/requantize.h"
#include "engine/layer3/reservoir.h"
#include "engine/layer3/scalefactors.h"
#include "engine/layer3/sideinfo.h"
#include "engine/layer3/stereo.h"
#include "engine/synth.h"

namespace {

// Copies this frame's main data into the ring and, with placeReader, places the
// reservoir reader at its first bit. Returns false when that bit lies before what
// the reservoir holds (or the reader was not placed).
ZELK_HOT_PATH bool storeMainData(DecoderInstance* instance, bool placeReader)
{
    MainDataReservoir* r = &instance->reservoir;
    BitReader* reader = &instance->reader;

    int32_t n = L3_mainDataLength(&instance->header);
    // The frame length and the main-data length come from the same tables, so the
    // frame's staged bytes always cover n; the clamp guards the staging buffer all
    // the same.
    const int32_t staged = static_cast<int32_t>(instance->staging.staged);
    const int32_t unread = staged - static_cast<int32_t>(reader->consumed);
    if (n > unread) n = unread;
    if (n < 0) n = 0;
    if (reader->available == 0) {
        // On a byte boundary: the bytes go straight from the staging buffer, in at
        // most two runs around the ring's end, leaving the reader as the byte loop does.
        const uint8_t* src = reader->cursor;
        int32_t done = 0;
        while (done < n) {
            const int32_t slot = Reservoir_slot(r->write_count + done);
            const int32_t run = n - done < kReservoirSize - slot ? n - done : kReservoirSize - slot;
            int32_t* dst = r->ring + slot;
            for (int32_t i = 0; i < run; ++i) dst[i] = src[done + i];
            done += run;
        }
        BitReader_skipBytes(reader, n);
        // write_count only ever selects a slot, so letting it wrap is harmless.
        r->write_count = static_cast<int32_t>(static_cast<uint32_t>(r->write_count) + static_cast<uint32_t>(n));
    } else {
        for (int32_t i = 0; i < n; ++i) {
            r->ring[Reservoir_slot(r->write_count)] = static_cast<int32_t>(BitReader_read(reader, 8));
            r->write_count = static_cast<int32_t>(static_cast<uint32_t>(r->write_count) + 1u);
        }
    }

    // Ancillary bits of the previous granule end mid-byte; main data starts on a byte.
    const int32_t partial = r->bit_position & 7;
    if (partial != 0) Reservoir_readBits(r, 8 - partial);
    const int32_t consumedBytes = r->bit_position / 8;

    const int32_t skip = r->data_end - instance->sideInfo.main_data_begin - consumedBytes;
    if (consumedBytes > kReservoirSize) {
        r->data_end -= kReservoirSize;
        r->byte_index -= kReservoirSize;
        r->bit_position -= 8 * kReservoirSize;
    }
    r->data_end += n;
    if (skip < 0 || !placeReader) return false;
    for (int32_t i = 0; i < skip; ++i) Reservoir_readBits(r, 8);
    return true;
}

// A frame abandoned for its side information or its CRC still carries main data
// that later frames begin in: it is stored as a decoded frame's would be, so those
// frames read the right bytes. The reader that places it starts where the main
// data does (rejected side information ends anywhere) and ends at the frame's end.
void keepMainData(DecoderInstance* instance)
{
    const FrameHeader* h = &instance->header;
    const bool mono = h->mode == 3;
    const int32_t sideInfoBytes = h->ID == 1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const int32_t start = 4 + (h->crc_present ? 2 : 0) + sideInfoBytes;
    BitReader* reader = &instance->reader;
    BitReader_reset(reader, instance->staging.frameStart + start);
    reader->consumed = static_cast<uint32_t>(start);
    storeMainData(instance, false);
    // The frame's own main_data_begin is not to be trusted, and the reader does
    // not move through it: only keep the reader no further behind than any later
    // frame can begin (9 bits of main_data_begin), so that it keeps pace with the
    // stored bytes however many frames in a row are abandoned.
    MainDataReservoir* r = &instance->reservoir;
    const int32_t oldest = r->data_end - 511;
    if (r->bit_position < 8 * oldest) Reservoir_seek(r, oldest);
}

ZELK_HOT_PATH void decodeGranule(DecoderInstance* instance, int32_t gr)
{
    const FrameHeader* h = &instance->header;
    SideInfo* si = &instance->sideInfo;
    MainDataReservoir* r = &instance->reservoir;
    const int32_t nch = h->channels;

    // Aligned as the instance's arrays are: the kernels read them 32 bytes at a time.
    alignas(64) int32_t quantised[576];
    // L3_requantize writes every line of each coded channel; mono reads xr[0] only.
    alignas(64) double xr[2][576];
    alignas(64) double lr[2][576];
    alignas(64) double reordered[576];
    alignas(64) double hybridOut[576];

    // Per channel, the line from which its spectrum is zero.
    int32_t lines[2] = {576, 576};
    for (int32_t ch = 0; ch < nch; ++ch) {
        const int32_t part2_start = r->bit_position;
        if (h->ID == 1)
            L3_readScaleFactors(r, instance->scalefactors, si, gr, ch);
        else
            L3_readScaleFactorsLsf(gr, ch, instance->lsf_scalefac, instance->scalefactors, si, h,
                                   instance->lsf_scalefac_max, r);
        int32_t coded = 576;
        L3_huffmanDecode(gr, ch, h, r, quantised, si, part2_start, &coded);
        lines[ch] = L3_requantize(&instance->dsp, ch, quantised, xr[ch], instance->scalefactors, &si->ch[ch].gr[gr],
                                  h, coded);
    }

    // Without middle/side or intensity the stereo stage would only copy xr (and
    // zero a mono stream's unused channel 1): the later stages read xr instead.
    double(*spectra)[576] = xr;
    if (h->mode == 1 && (h->mode_extension & 3) != 0) {
        spectra = lr;
        // Sums, differences and intensity gains of zero lines are zero.
        lines[0] = lines[1] = lines[0] > lines[1] ? lines[0] : lines[1];
        if (h->ID == 1)
            L3_stereo(&instance->dsp, xr, lr, instance->scalefactors, &si->ch[0].gr[gr], h);
        else
            L3_stereoLsf(&instance->dsp, xr, lr, instance->scalefactors, &si->ch[0].gr[gr], &si->ch[1].gr[gr], h,
                         instance->lsf_scalefac_max);
    }

    for (int32_t ch = 0; ch < nch; ++ch) {
        const GranuleInfo* g = &si->ch[ch].gr[gr];
        // Long blocks need no reordering; the butterflies then work in place.
        double* spectrum = spectra[ch];
        int32_t zeroFrom = lines[ch];
        if (g->window_switching_flag != 0 && g->block_type == 2) {
            L3_reorder(h, g, spectra[ch], reordered);
            spectrum = reordered;
            // Reordering moves lines within their short band only.
            zeroFrom = 576;
        }
        const int32_t subbands = L3_antialias(&instance->dsp, &instance->hybrid, g, spectrum, spectrum, zeroFrom);
        // Frequency inversion folded into the filterbank's stores.
        L3_hybridGranule(&instance->dsp, &instance->hybrid, g, spectrum, hybridOut, ch, subbands, true);
        Synth_granule(&instance->dsp, &instance->synth, hybridOut, ch, instance->synthOutput[ch]);
    }
    Pcm_convert(&instance->dsp, &instance->pcm, instance->synthOutput, instance->outputChannels, 18);
}

}  // namespace

ZELK_HOT_PATH int32_t L3_mainDataLength(const FrameHeader* h)
{
    const bool known = h->ID >= 0 && h->ID <= 1 && h->bitrate_index >= 0 && h->bitrate_index <= 14 &&
                       h->sampling_frequency >= 0 && h->sampling_frequency <= 2;
    if (!known) return 0;
    const int32_t kbps = Header_bitrateKbps(h);
    // Exactly the nearest double to the rate in kHz, as a kHz literal would be.
    const double khz = Header_sampleRateHz(h) / 1000.0;
    int32_t x = static_cast<int32_t>((144 * kbps) / khz);
    const bool mono = h->mode == 3;
    if (h->ID == 1) {
        x -= mono ? 17 : 32;
    } else {
        x = x / 2 - (mono ? 9 : 17);
    }
    x += h->padding_bit;
    x -= 4;
    if (h->protection_bit == 0) x -= 2;
    return x;
}

ZELK_HOT_PATH void L3_decodeFrame(DecoderInstance* instance)
{
    // crcComputed is only compared with the frame's CRC word, so frames without one skip it.
    uint32_t* crc = instance->header.crc_present ? &instance->crcComputed : nullptr;
    if (L3_readSideInfo(&instance->reader, &instance->sideInfo, &instance->header, crc) != 0 ||
        (instance->header.crc_present && instance->crcComputed != instance->crcWord)) {
        keepMainData(instance);
        instance->frameError = 1;
        return;
    }
    if (!storeMainData(instance, true)) {
        instance->frameError = 1;
        return;
    }
    instance->pcm.clipCount = 0;
    instance->pcm.writePos = 0;
    const int32_t ngr = instance->header.ID == 1 ? 2 : 1;
    for (int32_t gr = 0; gr < ngr; ++gr) decodeGranule(instance, gr);
}
