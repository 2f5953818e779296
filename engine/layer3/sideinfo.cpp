// Placeholder until this stage is written.
#include "engine/layer3/sideinfo.h"
int32_t L3_readSideInfo(BitReader*, SideInfo*, const FrameHeader*, uint32_t*) { return 7; }
