// Placeholder until this stage is written.
#include "engine/layer3/requantize.h"
void L3_requantize(int32_t, const int32_t[576], double out[576], const ScaleFactors[2], const GranuleInfo*, const FrameHeader*) { for (int i = 0; i < 576; ++i) out[i] = 0; }
