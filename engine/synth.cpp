// Placeholder until this stage is written.
#include "engine/synth.h"
#include "engine/instance.h"
void Synth_filter(DecoderInstance*, const double[32], int32_t, double out[32]) { for (int i = 0; i < 32; ++i) out[i] = 0; }
void Synth_dct32(const double[32], double y[32]) { for (int i = 0; i < 32; ++i) y[i] = 0; }
void Pcm_convert(DecoderInstance*, int32_t) {}
