// Every test of the Metal test program starts on a fresh fake system: the
// stand-in's defaults (no failure switched on, the SIMD width of
// QZ_METAL_SIMD_WIDTH, nothing recorded) and the harness's first schedule,
// whatever the test before it in the same process left behind.
#include <gtest/gtest.h>

#include "gpu_harness/metal_launch.h"
#include "support/metal_standin.h"

namespace {

class fresh_standin : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override {
    qz_metal_standin::reset();
    qz_metal_emu::set_schedule(qz_gpu_harness::schedule::forward);
  }
};

// Registered before main runs the tests; GoogleTest owns the listener.
const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new fresh_standin);
  return true;
}();

}  // namespace
