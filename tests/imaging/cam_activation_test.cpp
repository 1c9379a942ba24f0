// The focus point of the photo-activation scans: set once before the sequences, then kept
// before every sequence whose number is a multiple of the focus frequency.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utl_log.h"
#include "imaging/cam_activation.h"
#include "tests/imaging/sfio_fixture.h"

namespace {

using rktest::SfioTest;

TEST_F(SfioTest, FocusIsKeptBeforeEveryFrequencyThSequence) {
  ASSERT_EQ(openBoard(), 0);
  activation::FocusPlan plan;
  plan.frequency = 3;
  plan.dof = 1;
  plan.threshold = 0.05;
  plan.maxIterations = 2;
  ASSERT_TRUE(activation::setFocusPoint("SCANDSSI", plan));
  const int saved = g_LogLevel;
  g_LogLevel = 1;
  std::vector<int> kept;
  for (int s = 0; s < 7; ++s) {
    std::string out;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(activation::maintainFocus("SCANDSSI", plan, s));
    out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    if (out.find("SFIO_maintainCommand: Point 0") != std::string::npos) kept.push_back(s);
  }
  g_LogLevel = saved;
  EXPECT_EQ(kept, (std::vector<int>{3, 6}));
  // Without focus tracking nothing is asked of the board.
  plan.frequency = 0;
  EXPECT_TRUE(activation::maintainFocus("SCANDSSI", plan, 3));
}

}  // namespace
