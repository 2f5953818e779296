// Placeholder until this stage is written.
#include "engine/layer3/hybrid.h"
#include "engine/instance.h"
void L3_initTables(DecoderInstance*) {}
