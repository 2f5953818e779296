// Placeholder until this stage is written.
#include "engine/layer3/frame.h"
#include "engine/instance.h"
void L3_decodeFrame(DecoderInstance*) {}
int32_t L3_mainDataLength(const FrameHeader*) { return 0; }
