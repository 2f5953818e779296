#include "engine/x86/dsp_x86.h"

#include "engine/cpu.h"

void Dsp_initX86(DspTable* dsp, uint32_t cpuFlags)
{
    if ((cpuFlags & kCpuSse2) == 0) return;
    dsp->synthWindow = Synth_window_sse2;
    dsp->synthWindow2 = Synth_window2_sse2;
    dsp->synthDct32x4 = Synth_dct32x4_sse2;
    dsp->pcmConvert = Pcm_convert_sse2;
    dsp->hybridLong4 = L3_hybridLong4_sse2;

    if ((cpuFlags & kCpuAvx2) == 0) return;
    dsp->synthWindow = Synth_window_avx2;
    dsp->synthWindow2 = Synth_window2_avx2;
    dsp->synthDct32x4 = Synth_dct32x4_avx2;
    dsp->pcmConvert = Pcm_convert_avx2;
    dsp->requantRun = L3_requantRun_avx2;
    dsp->butterflies = L3_butterflies_avx2;
    dsp->hybridLong4 = L3_hybridLong4_avx2;
    dsp->hybridShort4 = L3_hybridShort4_avx2;

    if ((cpuFlags & kCpuFma) == 0) return;
    if (L3_midSideFmaFaithful()) dsp->midSide = L3_midSide_fma;
}
