// The engine's kernel table: one entry per vectorised kernel of the Layer III
// stages and the synthesis. Dsp_init fills it from CPU flags (cpu.h): every
// entry with its portable version first, then each architecture's upgrades
// level by level (engine/x86/dsp_x86.cpp). Each instance holds its own table,
// filled by MpaDec_create and read-only after, so instances at different
// levels may run side by side. Every entry gives the same bits as its portable
// version for every input; tests/engine/dsp_test.cpp holds them to it.
#pragma once

#include <cstdint>

// Synthesis (synth_kernels.h). A channel's ring of kSynthRingSlots slots and
// the newest slot q: the windowing of one time slot, of two (newer at q, older
// at q + 1), and the DCT-32 of four time slots into their ring slots.
using SynthWindowFn = void (*)(const double* ring, int32_t q, double out[32]);
using SynthWindow2Fn = void (*)(const double* ring, int32_t q, double older[32], double newer[32]);
using SynthDct4Fn = void (*)(const double* in, double* const slots[4]);
// n samples per channel to 16-bit PCM, interleaved when right is not null;
// returns the number of clipped samples.
using PcmConvertFn = uint32_t (*)(const double* left, const double* right, int32_t n, int16_t* dst);

// Requantisation (layer3/requantize.h): n lines sharing the factor A.
using RequantRunFn = void (*)(const int32_t* q, int32_t n, double A, double* out);
// Middle/side over lines start .. start + count - 1 (layer3/stereo.h).
using MidSideFn = void (*)(const double xr[2][576], double lr[2][576], int32_t start, int32_t count);
// Hybrid filterbank (layer3/hybrid.h): the alias butterflies of the first
// `borders` subband borders, and the IMDCT, window and overlap-add of up to
// four subbands of one kind.
using ButterfliesFn = void (*)(const double cs[8], const double ca[8], double x[576], int32_t borders);
using HybridLong4Fn = void (*)(const double* const in[4], double* const overlap[4], double* const out[4],
                               const double window[36], int32_t count, uint32_t invert);
using HybridShort4Fn = HybridLong4Fn;

struct DspTable {
    SynthWindowFn synthWindow;
    SynthWindow2Fn synthWindow2;
    SynthDct4Fn synthDct32x4;
    PcmConvertFn pcmConvert;
    RequantRunFn requantRun;
    MidSideFn midSide;
    ButterfliesFn butterflies;
    HybridLong4Fn hybridLong4;
    HybridShort4Fn hybridShort4;
};

// Fills every entry: the fastest version the levels in cpuFlags allow.
void Dsp_init(DspTable* dsp, uint32_t cpuFlags);
