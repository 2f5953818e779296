// Stage microbenchmarks of the decoder engine (Google Benchmark): each Layer III
// stage and the synthesis on one granule of fixed pseudo-random input, called
// through the stage headers exactly as the frame decoder calls them, plus the
// whole engine over the bundled sample through the public C interface. Each
// benchmark that runs a kernel of the DSP table runs once per CPU level the
// processor has and ZELK_CPU_MASK allows (names end in /c, /sse2, /avx2, /fma).
// Inputs are made once per benchmark from a fixed seed, so runs are comparable.
// Single-threaded; a benchmark that cannot set up (no instance) reports an error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/feed.h"
#include "engine/cpu.h"
#include "engine/dsp.h"
#include "engine/instance.h"
#include "engine/layer3/huffman.h"
#include "engine/layer3/huffman_tables.h"
#include "engine/layer3/hybrid.h"
#include "engine/layer3/requantize.h"
#include "engine/layer3/stereo.h"
#include "engine/layer3/tables.h"
#include "engine/records.h"
#include "engine/synth.h"
#include "zelk/mpadec.h"

namespace {

struct InstanceDeleter {
    void operator()(DecoderInstance* d) const { MpaDec_slots(d)->destroy(d); }
};
using Instance = std::unique_ptr<DecoderInstance, InstanceDeleter>;

Instance newInstance() { return Instance(MpaDec_create()); }

DspTable levelTable(const CpuLevel& level) {
    DspTable dsp;
    Dsp_init(&dsp, level.mask);
    return dsp;
}

// An instance running the kernels of the level.
Instance newInstance(const CpuLevel& level) {
    Instance d = newInstance();
    if (d) d->dsp = levelTable(level);
    return d;
}

// 44.1 kHz MPEG-1 joint stereo at 128 kbit/s; mode_extension 2 is middle/side only.
FrameHeader mpeg1Header(int32_t mode_extension) {
    FrameHeader h{};
    h.syncword = 0xFFF;
    h.ID = 1;
    h.layer = 1;
    h.protection_bit = 1;
    h.bitrate_index = 9;
    h.sampling_frequency = 0;
    h.mode = 1;
    h.mode_extension = mode_extension;
    h.channels = 2;
    h.sample_rate = 44100;
    h.bitrate = 128000;
    h.layer_number = 3;
    return h;
}

// 22.05 kHz LSF joint stereo at 64 kbit/s.
FrameHeader lsfHeader(int32_t mode_extension) {
    FrameHeader h = mpeg1Header(mode_extension);
    h.ID = 0;
    h.bitrate_index = 8;
    h.sample_rate = 22050;
    h.bitrate = 64000;
    return h;
}

GranuleInfo longGranule() {
    GranuleInfo g{};
    g.global_gain = 150;
    g.region0_count = 7;
    g.region1_count = 6;
    return g;
}

GranuleInfo shortGranule() {
    GranuleInfo g = longGranule();
    g.window_switching_flag = 1;
    g.block_type = 2;
    g.region0_count = 8;
    g.region1_count = 12;
    g.subblock_gain[0] = 0;
    g.subblock_gain[1] = 1;
    g.subblock_gain[2] = 2;
    return g;
}

// Spectral lines as an encoder leaves them: large at low frequencies, sparser and
// smaller higher up, ones in the count1 region, zeros above it.
void quantisedGranule(std::mt19937& rng, int32_t q[576]) {
    for (int i = 0; i < 576; ++i) {
        const double mean = i < 360 ? 12.0 * std::exp(-i / 90.0) : (i < 480 ? 0.4 : 0.0);
        int32_t v = 0;
        if (mean > 0.0) {
            std::exponential_distribution<double> mag(1.0 / mean);
            v = std::min<int32_t>(static_cast<int32_t>(mag(rng)), i < 360 ? 8206 : 1);
        }
        q[i] = (rng() & 1) != 0 ? -v : v;
    }
}

void spectrum(std::mt19937& rng, double x[576], int32_t lastNonzero) {
    std::normal_distribution<double> n(0.0, 1.0);
    for (int i = 0; i < 576; ++i) {
        x[i] = i <= lastNonzero ? 0.05 * n(rng) * std::exp(-i / 200.0) : 0.0;
    }
}

void randomScaleFactors(std::mt19937& rng, ScaleFactors& sf, int32_t max) {
    std::uniform_int_distribution<int32_t> d(0, max);
    for (int32_t& v : sf.l) v = d(rng);
    for (auto& w : sf.s)
        for (int32_t& v : w) v = d(rng);
}

// ---- Huffman ----------------------------------------------------------------------

struct HuffmanCase {
    const char* name;
    int32_t big_values;
    int32_t table_select[3];
    int32_t count1table_select;
    int32_t count1Bits;  // bits left for count1 quadruples after the big values
};

// Table choices of the kind an encoder makes at 128 and 320 kbit/s: small tables,
// the large 16 x 16 tables, and escape tables with linbits.
constexpr HuffmanCase kHuffmanCases[] = {
    {"small_tables", 120, {7, 5, 2}, 0, 160},
    {"large_tables", 200, {13, 15, 9}, 1, 120},
    {"escape_tables", 288, {24, 17, 13}, 0, 0},
};

// A reservoir of random bytes. The trees are complete, so any bit string is a
// valid sequence of codewords, each occurring as often as its length implies
// (2^-length), the distribution an ideal encoder produces.
void BM_huffmanDecode(benchmark::State& state, HuffmanCase c) {
    auto reservoir = std::make_unique<MainDataReservoir>();
    std::mt19937 rng(7);
    for (int32_t& slot : reservoir->ring) slot = static_cast<int32_t>(rng() & 0xFF);
    reservoir->write_count = kReservoirSize;
    reservoir->data_end = kReservoirSize;

    const FrameHeader header = mpeg1Header(2);
    SideInfo sideInfo{};
    GranuleInfo& g = sideInfo.ch[0].gr[0];
    g = longGranule();
    g.big_values = c.big_values;
    std::copy(std::begin(c.table_select), std::end(c.table_select), g.table_select);
    g.count1table_select = c.count1table_select;

    // Size part2_3_length to what the big values take from this bit string.
    const int32_t* sfb = L3_sfbLong(L3_sfbRow(header.ID, header.sampling_frequency));
    const int32_t region1 = sfb[g.region0_count + 1];
    const int32_t region2 = sfb[g.region0_count + g.region1_count + 2];
    reservoir->bits_left = 8;
    for (int32_t i = 0; i < 2 * g.big_values; i += 2) {
        const int32_t t = g.table_select[i < region1 ? 0 : (i < region2 ? 1 : 2)];
        int32_t x = 0, y = 0;
        L3_huffmanCodeword(&kHuffmanTables[t], &x, &y, nullptr, nullptr, reservoir.get());
    }
    g.part2_3_length = std::min(4095, reservoir->bit_position + c.count1Bits);

    int32_t out[576];
    for (auto _ : state) {
        reservoir->bit_position = 0;
        reservoir->byte_index = 0;
        reservoir->bits_left = 8;
        L3_huffmanDecode(0, 0, &header, reservoir.get(), out, &sideInfo, 0);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.counters["part2_3_length"] = g.part2_3_length;
    state.SetBytesProcessed(state.iterations() * g.part2_3_length / 8);
}

// ---- Requantisation ---------------------------------------------------------------

void BM_requantize(benchmark::State& state, CpuLevel level, bool shortBlock) {
    const DspTable dsp = levelTable(level);
    std::mt19937 rng(11);
    int32_t q[576];
    quantisedGranule(rng, q);
    ScaleFactors sf[2]{};
    randomScaleFactors(rng, sf[0], 7);
    const GranuleInfo g = shortBlock ? shortGranule() : longGranule();
    const FrameHeader header = mpeg1Header(2);
    double out[576];
    for (auto _ : state) {
        L3_requantize(&dsp, 0, q, out, sf, &g, &header);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 576);
}

// ---- Stereo -----------------------------------------------------------------------

enum class StereoCase { MiddleSide, MiddleSideIntensity, LsfIntensity };

void BM_stereo(benchmark::State& state, CpuLevel level, StereoCase c) {
    const DspTable dsp = levelTable(level);
    std::mt19937 rng(13);
    double xr[2][576];
    double lr[2][576];
    // With intensity on, the right channel stops early so that the upper bands are
    // intensity coded from channel 1's scale factors.
    const int32_t rightLast = c == StereoCase::MiddleSide ? 575 : 250;
    spectrum(rng, xr[0], 575);
    spectrum(rng, xr[1], rightLast);
    ScaleFactors sf[2]{};
    randomScaleFactors(rng, sf[0], 7);
    randomScaleFactors(rng, sf[1], 6);  // MPEG-1 position 7 would be illegal
    const GranuleInfo g0 = longGranule();
    GranuleInfo g1 = longGranule();
    g1.scalefac_compress = 300;  // even: io = 0.840896415256

    if (c == StereoCase::LsfIntensity) {
        const FrameHeader header = lsfHeader(3);
        int32_t limits[54];
        std::fill(std::begin(limits), std::end(limits), 15);
        ScaleFactors work[2];
        for (auto _ : state) {
            // The LSF variant writes borrowed positions into channel 1's scale factors.
            std::memcpy(work, sf, sizeof work);
            L3_stereoLsf(&dsp, xr, lr, work, &g0, &g1, &header, limits);
            benchmark::DoNotOptimize(lr);
            benchmark::ClobberMemory();
        }
    } else {
        const FrameHeader header = mpeg1Header(c == StereoCase::MiddleSide ? 2 : 3);
        for (auto _ : state) {
            L3_stereo(&dsp, xr, lr, sf, &g0, &header);
            benchmark::DoNotOptimize(lr);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * 1152);
}

// ---- Hybrid filterbank ------------------------------------------------------------

// IMDCT, windowing and overlap-add of all 32 subbands of one channel's granule.
void BM_hybrid(benchmark::State& state, bool shortBlock) {
    Instance d = newInstance();
    if (!d) {
        state.SkipWithError("MpaDec_create failed");
        return;
    }
    std::mt19937 rng(17);
    double in[576];
    double out[576];
    spectrum(rng, in, 575);
    const GranuleInfo g = shortBlock ? shortGranule() : longGranule();
    for (auto _ : state) {
        for (int32_t sb = 0; sb < 32; ++sb) {
            L3_hybrid(&d->hybrid, &g, in + 18 * sb, out + 18 * sb, sb, 0);
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 576);
}

// The filterbank of whole granules as the frame decoder runs it: alias
// reduction and L3_hybridGranule with frequency inversion over 16 granules of
// varying extent, silent subbands among the busy ones and a block kind mix of
// three long granules to one short, so the silence and window branches are not
// learnt.
void BM_hybridGranule(benchmark::State& state, CpuLevel level) {
    Instance d = newInstance(level);
    if (!d) {
        state.SkipWithError("MpaDec_create failed");
        return;
    }
    std::mt19937 rng(29);
    constexpr int kGranules = 16;
    static double spectra[kGranules][576];
    int32_t extent[kGranules];
    GranuleInfo kinds[kGranules];
    for (int k = 0; k < kGranules; ++k) {
        const int32_t last = 150 + static_cast<int32_t>(rng() % 426);
        spectrum(rng, spectra[k], last);
        for (int sb = 2; sb < 32; ++sb) {
            if (rng() % 5 == 0) {
                for (int i = 0; i < 18; ++i) spectra[k][18 * sb + i] = 0.0;
            }
        }
        extent[k] = last + 1;
        kinds[k] = k % 4 == 3 ? shortGranule() : longGranule();
    }
    double work[576];
    double out[576];
    int k = 0;
    for (auto _ : state) {
        std::memcpy(work, spectra[k], sizeof work);
        const int32_t subbands = L3_antialias(&d->dsp, &d->hybrid, &kinds[k], work, work, extent[k]);
        L3_hybridGranule(&d->dsp, &d->hybrid, &kinds[k], work, out, 0, subbands, true);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        k = (k + 1) % kGranules;
    }
    state.SetItemsProcessed(state.iterations() * 576);
}

// The rest of the filterbank around the IMDCTs: reordering (short blocks only),
// alias reduction (long blocks only) and frequency inversion.
void BM_hybridRest(benchmark::State& state, CpuLevel level, bool shortBlock) {
    Instance d = newInstance(level);
    if (!d) {
        state.SkipWithError("MpaDec_create failed");
        return;
    }
    std::mt19937 rng(19);
    double in[576];
    double reordered[576];
    double aliased[576];
    spectrum(rng, in, 575);
    const GranuleInfo g = shortBlock ? shortGranule() : longGranule();
    const FrameHeader header = mpeg1Header(2);
    for (auto _ : state) {
        L3_reorder(&header, &g, in, reordered);
        L3_antialias(&d->dsp, &d->hybrid, &g, reordered, aliased);
        L3_frequencyInversion(aliased);
        benchmark::DoNotOptimize(aliased);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 576);
}

// ---- Synthesis and PCM ------------------------------------------------------------

// One stereo granule: Synth_granule on both channels, then Pcm_convert.
void BM_synthesis(benchmark::State& state, CpuLevel level) {
    Instance d = newInstance(level);
    if (!d) {
        state.SkipWithError("MpaDec_create failed");
        return;
    }
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> u(-0.02, 0.02);
    double subbands[2][576];
    for (auto& channel : subbands)
        for (double& v : channel) v = u(rng);
    d->outputChannels = 2;
    for (auto _ : state) {
        for (int32_t c = 0; c < 2; ++c) Synth_granule(&d->dsp, &d->synth, subbands[c], c, d->synthOutput[c]);
        d->pcm.writePos = 0;
        d->pcm.clipCount = 0;
        Pcm_convert(&d->dsp, &d->pcm, d->synthOutput, d->outputChannels, 18);
        benchmark::DoNotOptimize(d->pcm.samples);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 1152);
}

// The synthesis kernels one at a time on a granule's worth of work, so that
// each can be set against the work it cannot avoid; items are output samples
// (one channel). Window: the nine slot pairs of a granule from a ring of
// random DCT outputs. DCT: the five calls of four slots a granule makes.
// PCM: 576 samples of each of two channels.
enum class SynthKernel { Window2, Dct32x4, Pcm };

void BM_synthKernel(benchmark::State& state, CpuLevel level, SynthKernel kernel) {
    const DspTable dsp = levelTable(level);
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> u(-0.02, 0.02);
    std::vector<double> ring(kSynthRingSlots * kSynthSlotDoubles);
    for (double& v : ring) v = u(rng);
    double in[576];
    for (double& v : in) v = u(rng);
    double out[576];
    int16_t pcm[2 * 576];
    for (auto _ : state) {
        switch (kernel) {
            case SynthKernel::Window2:
                for (int32_t s = 0; s < 18; s += 2) dsp.synthWindow2(ring.data(), s, out + 32 * s, out + 32 * s + 32);
                break;
            case SynthKernel::Dct32x4:
                for (int32_t s0 = 0; s0 < 18; s0 += 4) {
                    const int32_t first = s0 <= 14 ? s0 : 14;
                    double* const slots[4] = {ring.data() + kSynthSlotDoubles * first,
                                              ring.data() + kSynthSlotDoubles * (first + 1),
                                              ring.data() + kSynthSlotDoubles * (first + 2),
                                              ring.data() + kSynthSlotDoubles * (first + 3)};
                    dsp.synthDct32x4(in + first, slots);
                }
                break;
            case SynthKernel::Pcm:
                benchmark::DoNotOptimize(dsp.pcmConvert(in, in, 576, pcm));
                break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(pcm);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (kernel == SynthKernel::Pcm ? 1152 : 576));
}

// ---- The whole engine -------------------------------------------------------------

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The bundled sample decoded from memory in 4096-byte chunks, as a file reader
// feeds it; items are frames.
void BM_decodeSample(benchmark::State& state, CpuLevel level) {
    const std::vector<uint8_t> stream = readFile(ZELK_SOURCE_DIR "/samples/sample.mp3");
    if (stream.empty()) {
        state.SkipWithError("samples/sample.mp3 is missing");
        return;
    }
    int64_t frames = 0;
    uint64_t pcmBytes = 0;
    // Each instance feedStream makes takes the level's kernels.
    Cpu_setMask(level.mask);
    for (auto _ : state) {
        const FeedResult r = feedStream(stream, 4096, [&](const uint8_t* pcm, uint32_t n) {
            benchmark::DoNotOptimize(pcm);
            pcmBytes += n;
        });
        if (!r.created) {
            Cpu_setMask(~0u);
            state.SkipWithError("MpaDec_create failed");
            return;
        }
        frames += r.stats.framesDecoded;
    }
    Cpu_setMask(~0u);
    state.SetItemsProcessed(frames);
    state.counters["pcm_bytes"] = static_cast<double>(pcmBytes) / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    for (const HuffmanCase& c : kHuffmanCases) {
        benchmark::RegisterBenchmark((std::string("L3_huffmanDecode/") + c.name).c_str(), BM_huffmanDecode, c);
    }
    for (const CpuLevel& level : kCpuLevels) {
        if ((Cpu_flags() & level.mask) != level.mask) continue;
        const std::string at = std::string("/") + level.name;
        const auto add = [&](const std::string& name, auto&&... args) {
            benchmark::RegisterBenchmark((name + at).c_str(), args...);
        };
        add("L3_requantize/long", BM_requantize, level, false);
        add("L3_requantize/short", BM_requantize, level, true);
        add("L3_stereo/middle_side", BM_stereo, level, StereoCase::MiddleSide);
        add("L3_stereo/middle_side_intensity", BM_stereo, level, StereoCase::MiddleSideIntensity);
        add("L3_stereoLsf/intensity", BM_stereo, level, StereoCase::LsfIntensity);
        add("L3_hybridGranule/varied", BM_hybridGranule, level);
        add("L3_reorder_antialias_inversion/long", BM_hybridRest, level, false);
        add("L3_reorder_antialias_inversion/short", BM_hybridRest, level, true);
        add("Synth_granule_x2_Pcm_convert", BM_synthesis, level);
        add("synthWindow2_x9", BM_synthKernel, level, SynthKernel::Window2);
        add("synthDct32x4_x5", BM_synthKernel, level, SynthKernel::Dct32x4);
        add("pcmConvert_stereo", BM_synthKernel, level, SynthKernel::Pcm);
        add("Stream_decode/sample.mp3", BM_decodeSample, level);
    }
    benchmark::RegisterBenchmark("L3_hybrid_x32/long", BM_hybrid, false);
    benchmark::RegisterBenchmark("L3_hybrid_x32/short", BM_hybrid, true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
