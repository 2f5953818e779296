// Placeholder until this stage is written.
#include "engine/bitreader.h"
