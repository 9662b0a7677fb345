// The fixture of tests on the Metal stand-in: at the end of a test nothing
// left alive and nothing Metal would refuse. Every test of the program
// starts on a fresh fake system (support/metal_test.cc resets it).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/metal_standin.h"

class MetalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(qz_metal_standin::standin().live_objects, 0);
    EXPECT_EQ(qz_metal_standin::standin().violations, std::vector<std::string>{});
  }
};
