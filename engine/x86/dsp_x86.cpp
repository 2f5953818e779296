#include "engine/x86/dsp_x86.h"

#include "engine/cpu.h"

namespace {

// The entry's kernel at the highest level the flags allow that has one (null:
// none at that level, the one below stays). A level counts only with every level
// below it, as the mask's contract says.
template <typename Fn>
void upgrade(Fn* entry, uint32_t cpuFlags, Fn sse2, Fn avx2, Fn fma = nullptr)
{
    if ((cpuFlags & kCpuSse2) == 0) return;
    if (sse2 != nullptr) *entry = sse2;
    if ((cpuFlags & kCpuAvx2) == 0) return;
    if (avx2 != nullptr) *entry = avx2;
    if ((cpuFlags & kCpuFma) == 0) return;
    if (fma != nullptr) *entry = fma;
}

}  // namespace

// One line per entry: its SSE2, AVX2 and FMA kernels.
void Dsp_initX86(DspTable* dsp, uint32_t cpuFlags)
{
    upgrade(&dsp->synthWindow, cpuFlags, Synth_window_sse2, Synth_window_avx2);
    upgrade(&dsp->synthWindow2, cpuFlags, Synth_window2_sse2, Synth_window2_avx2);
    upgrade(&dsp->synthDct32x4, cpuFlags, Synth_dct32x4_sse2, Synth_dct32x4_avx2);
    upgrade(&dsp->pcmConvert, cpuFlags, Pcm_convert_sse2, Pcm_convert_avx2);
    upgrade<RequantRunFn>(&dsp->requantRun, cpuFlags, nullptr, L3_requantRun_avx2);
    upgrade<ButterfliesFn>(&dsp->butterflies, cpuFlags, nullptr, L3_butterflies_avx2);
    upgrade(&dsp->hybridLong4, cpuFlags, L3_hybridLong4_sse2, L3_hybridLong4_avx2);
    upgrade<HybridShort4Fn>(&dsp->hybridShort4, cpuFlags, nullptr, L3_hybridShort4_avx2);
    // Only where the reciprocal it multiplies by gives the exact quotient.
    const MidSideFn midSideFma = L3_midSideFmaFaithful() ? L3_midSide_fma : nullptr;
    upgrade<MidSideFn>(&dsp->midSide, cpuFlags, nullptr, nullptr, midSideFma);
}
