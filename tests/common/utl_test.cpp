#include <gtest/gtest.h>

#include <cmath>

#include "common/utl.h"

TEST(Utl, SecondsClockCountsFromItsStart) {
  double start = UTL_dGetSeconds(0);
  double elapsed = UTL_dGetSeconds(start);
  EXPECT_GE(elapsed, 0.0);
  EXPECT_LT(elapsed, 1.0);
  UTL_vSleep(0.02);
  EXPECT_GE(UTL_dGetSeconds(start), 0.019);
}

// Long sleeps go in slices that the break hook can end; a sleep of one slice runs whole, and
// durations that are no time at all return at once.
TEST(Utl, SleepsEndOnTheBreakHookAndRefuseNoTime) {
  static int asked = 0;
  asked = 0;
  UTL_vSetSleepBreak([] { return ++asked >= 2 ? 1 : 0; });
  double start = UTL_dGetSeconds(0);
  UTL_vSleep(1e300);
  EXPECT_EQ(asked, 2);
  EXPECT_LT(UTL_dGetSeconds(start), 5.0);
  asked = -100;
  start = UTL_dGetSeconds(0);
  UTL_vSleep(0.04);
  EXPECT_GE(UTL_dGetSeconds(start), 0.039);
  UTL_vSetSleepBreak(nullptr);
  start = UTL_dGetSeconds(0);
  for (double none : {std::nan(""), -1.0, -1e300, 0.0005}) UTL_vSleep(none);
  EXPECT_LT(UTL_dGetSeconds(start), 1.0);
}

TEST(Utl, FreeClearsThePointerOnce) {
  void* p = malloc(16);
  EXPECT_EQ(UTL_iFree(&p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(UTL_iFree(&p), 1);
  EXPECT_EQ(UTL_iFree(nullptr), 1);
}

TEST(Utl, FileExistsSeesFolders) {
  EXPECT_EQ(UTL_iFileExists("/"), 1);
  EXPECT_EQ(UTL_iFileExists("/no/such/path/here"), 0);
}
