// Placeholder until this stage is written.
#include "engine/header.h"
