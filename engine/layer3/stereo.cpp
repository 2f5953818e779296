// Placeholder until this stage is written.
#include "engine/layer3/stereo.h"
void L3_stereo(const double[2][576], double lr[2][576], const ScaleFactors[2], const GranuleInfo*, const FrameHeader*) { for (int i = 0; i < 1152; ++i) lr[i / 576][i % 576] = 0; }
void L3_stereoLsf(const double[2][576], double lr[2][576], ScaleFactors[2], const GranuleInfo*, const GranuleInfo*, const FrameHeader*, int32_t[54]) { for (int i = 0; i < 1152; ++i) lr[i / 576][i % 576] = 0; }
