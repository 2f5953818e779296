// Placeholder until this stage is written.
#include "engine/instance.h"
#include "engine/stream.h"
#include "engine/layer3/hybrid.h"
#include <cstdlib>
#include <cstring>
DecoderInstance* MpaDec_create(void) { return nullptr; }
size_t MpaDec_instanceSize(void) { return sizeof(DecoderInstance); }
