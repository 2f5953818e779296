#include <gtest/gtest.h>

#include "zelk/mpadec.h"

TEST(Engine, InstanceSizeIsKnown) { EXPECT_GT(MpaDec_instanceSize(), 0u); }
