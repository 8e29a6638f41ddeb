/*
 * Shows that the network header compiles and an empty packet works.
 */
#include <gtest/gtest.h>
#include "k7Network/k7Network.h"
TEST(Smoke, Builds) { EXPECT_EQ(k7NetworkPacket().GetPacketSize(), 4); }
