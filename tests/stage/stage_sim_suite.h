#pragma once
// A test suite that shares one simulated stage motor controller, with the stage controller
// library open on it (each open costs the library's start-up pause).
#include <gtest/gtest.h>

#include "stagelib/tm32usb.h"
#include "tests/support/stage_sim.h"

namespace rktest {

class StageSimSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new StageSim();
    ASSERT_EQ(tm_init(), 0);
  }
  static void TearDownTestSuite() {
    tm_exit();
    delete sim_;
    sim_ = nullptr;
  }

  static inline StageSim* sim_ = nullptr;
};

}  // namespace rktest
