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

// Numbers from file and console text read as sscanf reads them ("12abc" is 12), except that
// one beyond its type, nan or infinite is no number and leaves the output as it was.
TEST(Utl, ScannedNumbersBeyondTheirTypeOrNotFiniteAreNoNumbers) {
  const struct {
    const char* text;
    bool read;
    int value;
  } ints[] = {{" 12abc", true, 12},        {"-2147483648", true, -2147483648},
              {"2147483647", true, 2147483647}, {"2147483648", false, 7},
              {"-2147483649", false, 7},   {"4294967298", false, 7},
              {"99999999999999999999", false, 7}, {"x1", false, 7},
              {"", false, 7}};
  for (const auto& c : ints) {
    int v = 7;
    EXPECT_EQ(UTL_iScanInt(c.text, &v), c.read ? 1 : 0) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  for (const char* text : {"nan", "inf", "-inf", "1e999", "x"}) {
    double d = 7;
    float f = 7;
    EXPECT_EQ(UTL_iScanDouble(text, &d), 0) << text;
    EXPECT_EQ(UTL_iScanFloat(text, &f), 0) << text;
    EXPECT_EQ(d, 7) << text;
    EXPECT_EQ(f, 7) << text;
  }
  float f = 0;
  EXPECT_EQ(UTL_iScanFloat("1e39", &f), 0);  // beyond a float, though a double holds it
  double d = 0;
  EXPECT_EQ(UTL_iScanDouble("2.5e3;", &d), 1);
  EXPECT_EQ(d, 2500);
}
