/*
 * Assigns the portable kernels unconditionally, so the table is complete on any build, then lets
 * x86 builds replace entries.
 */
#include "engine/dsp.h"

#include "engine/cpu.h"
#include "engine/layer3/hybrid.h"
#include "engine/layer3/requantize.h"
#include "engine/layer3/stereo.h"
#include "engine/synth_kernels.h"
#include "engine/x86/dsp_x86.h"

void Dsp_init(DspTable* dsp, uint32_t cpuFlags)
{
    dsp->synthWindow = Synth_window_c;
    dsp->synthWindow2 = Synth_window2_c;
    dsp->synthDct32x4 = Synth_dct32x4_c;
    dsp->pcmConvert = Pcm_convert_c;
    dsp->requantRun = L3_requantRun_c;
    dsp->midSide = L3_midSide_c;
    dsp->butterflies = L3_butterflies_c;
    dsp->hybridLong4 = L3_hybridLong4_c;
    dsp->hybridShort4 = L3_hybridShort4_c;
#ifdef ZELK_ARCH_X86
    // Must come after the assignments above, which would overwrite its choices; an entry it leaves
    // alone stays callable.
    Dsp_initX86(dsp, cpuFlags);
#else
    (void)cpuFlags;
#endif
}
