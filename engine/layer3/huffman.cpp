// Placeholder until this stage is written.
#include "engine/layer3/huffman.h"
int32_t L3_huffmanDecode(int32_t, int32_t, const FrameHeader*, MainDataReservoir*, int32_t out[576], const SideInfo*, int32_t) { for (int i = 0; i < 576; ++i) out[i] = 0; return 0; }
