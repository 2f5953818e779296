// Placeholder until this stage is written.
#include "engine/stream.h"
#include "engine/instance.h"
int32_t MpaDec_decode(DecoderInstance*, const uint8_t*, uint32_t) { return 0; }
int32_t MpaDec_scanHeaders(DecoderInstance*, const uint8_t*, uint32_t) { return 0; }
