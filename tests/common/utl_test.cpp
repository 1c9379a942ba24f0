#include <gtest/gtest.h>

#include "common/utl.h"

TEST(Utl, SecondsClockCountsFromItsStart) {
  double start = UTL_dGetSeconds(0);
  double elapsed = UTL_dGetSeconds(start);
  EXPECT_GE(elapsed, 0.0);
  EXPECT_LT(elapsed, 1.0);
  UTL_vSleep(0.02);
  EXPECT_GE(UTL_dGetSeconds(start), 0.019);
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
