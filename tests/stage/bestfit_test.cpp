// The best-fit conversion: it recovers a known conversion from synthetic points, and refuses
// too few points or a model it cannot evaluate without touching the slot.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "common/utl_log.h"
#include "stage/coord_list.h"
#include "stage/tm_coord.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Multiplying degrees by this gives radians; fitted angles are divided by it so they can be
// compared in degrees.
constexpr double kRad = 3.141592654 / 180;

class BestFit : public ::testing::Test {
 protected:
  // Empties every conversion slot so that a conversion left by an earlier test cannot pass for
  // this test's fit.
  void SetUp() override {
    for (CoordConversion*& c : g_CoordConversions) c = nullptr;
    g_LogLevel = 0;
  }
  // Empties the slots again, since the slots may still point at conversions stored during this
  // test.
  void TearDown() override {
    for (CoordConversion*& c : g_CoordConversions) c = nullptr;
  }

  // n stage points on a grid over +-5000 um (list 2, each with the tolerance value) and where
  // the motors were for them under truth (list 1); noise (um) shifts the motor points.
  void makeLists(const CoordConversion& truth, int n, double value, double noise = 0) {
    // The truth is stored in slot 8 only so that TM_iStageToMotor can compute, for each stage
    // point, where the motors would have been.
    CoordConversion t = truth;
    CoordConversion* p = &t;
    ASSERT_EQ(TM_iGetSetCoordConversion(8, &p, TM_COORD_STORE), 0);
    motor_ = CoordList{};
    stage_ = CoordList{};
    for (int i = 0; i < n; ++i) {
      // Eight columns and as many rows as n needs, each step 10000/7 um; for example i = 9 gives x
      // = y = -3571.4 and z = 0, because z cycles through 0, 10 and 20.
      const double x = -5000 + 10000.0 * (i % 8) / 7, y = -5000 + 10000.0 * (i / 8) / 7, z = 10.0 * (i % 3);
      double m[3];
      TM_iStageToMotor(8, x, y, z, &m[0], &m[1], &m[2], 1);
      // (i * 7919) % 13 - 6 runs from -6 to 6, so the wobble stays within plus or minus noise; for
      // example i = 1 gives 7919 % 13 = 2, so (2 - 6) / 6 * 0.3 = -0.2 um.
      const double wobble = noise * ((i * 7919) % 13 - 6) / 6.0;
      add(motor_, {m[0] + wobble, m[1] - wobble, m[2]}, 0);
      add(stage_, {x, y, z}, value);
    }
    // Slot 8 is emptied again, so the truth is not left in the table for the fit or the assertions
    // to see.
    g_CoordConversions[8] = nullptr;
  }
  // Keeps the list's flags, points, values and count growing together, one entry per point.
  static void add(CoordList& list, std::array<double, 3> point, double value) {
    list.flags.push_back(1);
    list.points.push_back(point);
    list.values.push_back(value);
    ++list.count;
  }
  // The fit prints its progress to stdout, so the output is captured here and kept for tests that
  // check the reported angles.
  int fit(int slot, int type, double* residual) {
    CaptureStdout();
    int result = TM_iBestFitTransform(slot, type, &motor_, &stage_, residual);
    progress_ = GetCapturedStdout();
    return result;
  }

  CoordList motor_, stage_;
  std::string progress_;
};

CoordConversion truthOfType2() {
  CoordConversion c;
  c.type = TM_COORD_ROTATION;
  c.cameraAngle = 0.5 * kRad;
  c.xyAngle = 0.2 * kRad;
  c.scale[0] = 1.01;
  c.scale[1] = 0.99;
  c.offset[0] = 30;
  c.offset[1] = -20;
  return c;
}

TEST_F(BestFit, RecoversARotatedSkewedScaledConversion) {
  // 64 points fill the 8 x 8 grid, comfortably above the 51-point minimum.
  makeLists(truthOfType2(), 64, 0.5);
  double residual = -1;
  ASSERT_EQ(fit(1, 2, &residual), 0);
  const CoordConversion* c = g_CoordConversions[1];
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, 2);
  EXPECT_NEAR(c->cameraAngle / kRad, 0.5, 1e-4);
  EXPECT_NEAR(c->xyAngle / kRad, 0.2, 1e-4);
  EXPECT_NEAR(c->scale[0], 1.01, 1e-5);
  EXPECT_NEAR(c->scale[1], 0.99, 1e-5);
  EXPECT_NEAR(c->offset[0], 30, 0.05);
  EXPECT_NEAR(c->offset[1], -20, 0.05);
  EXPECT_LT(residual, 0.5);
  // What a rotation fit does not fit keeps its start value.
  EXPECT_EQ(c->scale[2], 1);
  EXPECT_EQ(c->offset[2], 0);
  EXPECT_EQ(c->rippleAmp[0], 0);
  EXPECT_EQ(c->rippleFreq[1], 0);
  EXPECT_EQ(c->aux1[0], 1);
  // The printed XY angle is 90 degrees plus the fitted skew of 0.2.
  EXPECT_NE(progress_.find("Cam angle=+0.5000, XY angle=90.200"), std::string::npos) << progress_;
}

TEST_F(BestFit, ScaleFitRecoversTheScales) {
  CoordConversion truth;
  truth.type = TM_COORD_SCALE;
  truth.scale[0] = 1.02;
  truth.scale[1] = 0.97;
  makeLists(truth, 56, 1);
  CaptureStderr();
  double residual = -1;
  ASSERT_EQ(fit(2, 1, &residual), 0);
  // The scale fit logs this error but still returns 0 and recovers both scales.
  EXPECT_NE(GetCapturedStderr().find("ERROR: UNIMPLEMENTED SW.\n"), std::string::npos);
  EXPECT_NEAR(g_CoordConversions[2]->scale[0], 1.02, 1e-5);
  EXPECT_NEAR(g_CoordConversions[2]->scale[1], 0.97, 1e-5);
}

// A tolerance of 5e-5 must give exactly the same residual as 1e-4, so tolerances below 1e-4 are
// expected to be treated as 1e-4.
TEST_F(BestFit, TinyTolerancesCountAsTheSmallest) {
  makeLists(truthOfType2(), 60, 5e-5, 0.3);
  double tiny = 0;
  ASSERT_EQ(fit(1, 2, &tiny), 0);
  makeLists(truthOfType2(), 60, 1e-4, 0.3);
  double smallest = 0;
  ASSERT_EQ(fit(1, 2, &smallest), 0);
  EXPECT_GT(tiny, 0);
  EXPECT_DOUBLE_EQ(tiny, smallest);
}

struct CountCase {
  const char* name;
  int points;
  int unflaggedInList2;  // -1: none
  int result;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class BestFitCount : public BestFit, public ::testing::WithParamInterface<CountCase> {};

// With 51 points but one of them unflagged in list 2, only 50 pairs match, and that fails like 50
// points do.
TEST_P(BestFitCount, NeedsFiftyOneMatchedPoints) {
  const CountCase& c = GetParam();
  makeLists(truthOfType2(), c.points, 0.5);
  if (c.unflaggedInList2 >= 0) stage_.flags[static_cast<size_t>(c.unflaggedInList2)] = 0;
  CaptureStderr();
  double residual = -1;
  EXPECT_EQ(fit(4, 2, &residual), c.result);
  std::string err = GetCapturedStderr();
  if (c.result == 1) {
    EXPECT_NE(err.find("Insufficient number of points for coordinate transform best-fit. Min=51\n"), std::string::npos)
        << err;
    // A count refusal must leave the slot empty and the residual untouched.
    EXPECT_EQ(g_CoordConversions[4], nullptr);
    EXPECT_EQ(residual, -1);
  } else {
    EXPECT_NE(g_CoordConversions[4], nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BestFitCount,
                         ::testing::Values(CountCase{"Fifty", 50, -1, 1}, CountCase{"FiftyOne", 51, -1, 0},
                                           CountCase{"FiftyOneWithOneOnlyInList1", 51, 17, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Slot 3 holds a scale conversion beforehand; the ripple fit cannot start ("not finite"), so it
// must return 1 and leave both that conversion and the residual as they were.
TEST_F(BestFit, RippleFitThatCannotStartLeavesTheSlot) {
  CoordConversion kept;
  kept.type = TM_COORD_SCALE;
  kept.scale[0] = 3;
  CoordConversion* p = &kept;
  ASSERT_EQ(TM_iGetSetCoordConversion(3, &p, TM_COORD_STORE), 0);
  makeLists(truthOfType2(), 64, 0.5);
  CaptureStderr();
  double residual = -1;
  EXPECT_EQ(fit(3, 3, &residual), 1);
  EXPECT_NE(GetCapturedStderr().find("not finite"), std::string::npos);
  EXPECT_EQ(g_CoordConversions[3]->type, TM_COORD_SCALE);
  EXPECT_EQ(g_CoordConversions[3]->scale[0], 3);
  EXPECT_EQ(residual, -1);
}

}  // namespace
