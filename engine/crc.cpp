// Placeholder until this stage is written.
#include "engine/crc.h"
