// Placeholder until this stage is written.
#include "engine/layer3/scalefactors.h"
void L3_readScaleFactors(MainDataReservoir*, ScaleFactors[2], const SideInfo*, int32_t, int32_t) {}
void L3_readScaleFactorsLsf(int32_t, int32_t, int32_t[54], ScaleFactors[2], SideInfo*, const FrameHeader*, int32_t[54], MainDataReservoir*) {}
