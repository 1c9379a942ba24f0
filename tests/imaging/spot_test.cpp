// The spot search, the sub-spot boxes and the rotation and scale estimators of the gauge
// calibrations, as tables of small images and point sets.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/utl_log.h"
#include "imaging/gauge.h"
#include "imaging/spot.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr double kRad = 3.141592654 / 180;

struct Image {
  int width, height;
  std::vector<uint16_t> pixels;
  Image(int w, int h, uint16_t background) : width(w), height(h), pixels(static_cast<size_t>(w * h), background) {}
  void set(int x, int y, int value) { pixels[static_cast<size_t>(y * width + x)] = static_cast<uint16_t>(value); }
  // A spot of 2 x 2 equal peak pixels with dimmer neighbours, centred on (x + 0.5, y + 0.5).
  void spotBetween(int x, int y) {
    for (int dy = -1; dy <= 2; ++dy)
      for (int dx = -1; dx <= 2; ++dx) {
        const bool core = dx >= 0 && dx <= 1 && dy >= 0 && dy <= 1;
        const bool edge = (dx >= 0 && dx <= 1) || (dy >= 0 && dy <= 1);
        set(x + dx, y + dy, core ? 2000 : edge ? 900 : 400);
      }
  }
};

struct SearchCase {
  const char* name;
  int spots;  // 0 flat, 1 one spot between lattice points, 2 two equal single pixels on one row, 3 on two rows
  int x0, x1, y0, y1;
  int window;
  int result;
  double x, y;
};

class Search : public ::testing::TestWithParam<SearchCase> {};

TEST_P(Search, FindsTheSpotOrReportsTheRegionStart) {
  const SearchCase& c = GetParam();
  Image image(40, 36, 100);
  if (c.spots == 1) image.spotBetween(20, 17);  // centroid (20.5, 17.5), no lattice point on it
  if (c.spots == 2) {
    image.set(31, 12, 1000);
    image.set(10, 12, 1000);
  }
  if (c.spots == 3) {
    image.set(31, 9, 1000);
    image.set(7, 27, 1000);
  }
  double x = -1, y = -1;
  EXPECT_EQ(iFindBrightestSpot(image.pixels.data(), image.width, image.height, c.x0, c.x1, c.y0, c.y1, c.window,
                               c.window, &x, &y),
            c.result);
  EXPECT_NEAR(x, c.x, 1e-9);
  EXPECT_NEAR(y, c.y, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Spot, Search,
    ::testing::Values(
        SearchCase{"sub_pixel_centroid", 1, 0, 39, 0, 35, 16, 0, 20.5, 17.5},
        // Equal blocks: the first met wins, row before column.
        SearchCase{"tie_on_one_row_lower_column", 2, 0, 39, 0, 35, 8, 0, 10, 12},
        SearchCase{"tie_lower_row", 3, 0, 39, 0, 35, 8, 0, 31, 9},
        SearchCase{"flat_region", 0, 3, 30, 4, 30, 16, 1, 3, 4},
        // A region reaching past every edge is cut to the image.
        SearchCase{"region_beyond_edges", 1, -50, 100, -20, 90, 16, 0, 20.5, 17.5},
        SearchCase{"region_outside_image", 1, 60, 90, 0, 35, 16, 1, 60, 0},
        // Too small for a single block: nothing sampled, nothing found.
        SearchCase{"region_smaller_than_a_block", 1, 19, 21, 16, 18, 16, 1, 19, 16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Spot, SearchNearTheImageCornerStaysInsideTheImage) {
  // A centre search of +-32 pixels on an image smaller than 64 pixels.
  Image image(20, 12, 100);
  image.set(19, 11, 3000);
  double x = 0, y = 0;
  EXPECT_EQ(iFindBrightestSpot(image.pixels.data(), 20, 12, 10 - 32, 10 + 32, 6 - 32, 6 + 32, 64, 64, &x, &y), 0);
  EXPECT_DOUBLE_EQ(x, 19);
  EXPECT_DOUBLE_EQ(y, 11);
}

TEST(Spot, ClampingKeepsBoxesInsideAndNamesTheLastChanged) {
  double left[3] = {5, -3, 10}, right[3] = {20, 12, 60}, top[3] = {5, 5, 5}, bottom[3] = {20, 20, 20};
  CaptureStderr();
  EXPECT_EQ(iClampSubSpotROI(left, right, top, bottom, 50, 40, 3), 3);
  EXPECT_EQ(GetCapturedStderr(), "Invalid sub-spot ROI (C).\n");
  EXPECT_DOUBLE_EQ(left[1], 0.001);
  EXPECT_DOUBLE_EQ(right[2], 48.999);
  EXPECT_DOUBLE_EQ(left[0], 5);

  double inside[1] = {1}, r[1] = {2}, t[1] = {1}, b[1] = {39};
  CaptureStderr();
  EXPECT_EQ(iClampSubSpotROI(inside, r, t, b, 50, 40, 1), 1);  // 39 > 40 - 1.001
  EXPECT_EQ(GetCapturedStderr(), "Invalid sub-spot ROI (A).\n");
  EXPECT_DOUBLE_EQ(b[0], 38.999);
  b[0] = 30;
  CaptureStderr();
  EXPECT_EQ(iClampSubSpotROI(inside, r, t, b, 50, 40, 1), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(Spot, SubSpotBoxesTurnAboutSpotAAndKeepTheirSize) {
  GaugeScanSetup setup;
  setup.subCount = 2;
  setup.windowX = setup.windowY = 20;  // um: boxes of +-5 pixels at 2 um per pixel
  setup.rotation = 90 * kRad;
  const double cx[2] = {300, 200}, cy[2] = {250, 250};
  double left[2], right[2], top[2], bottom[2];
  vPredictSubSpotROIs(cx, cy, 400, 400, 2, 2, left, right, top, bottom, &setup);
  EXPECT_DOUBLE_EQ(left[0], 295);
  EXPECT_DOUBLE_EQ(bottom[0], 255);
  // B, 100 pixels towards smaller x of A, turned a quarter towards y: 100 pixels above A.
  EXPECT_NEAR(left[1], 295, 1e-6);
  EXPECT_NEAR(right[1], 305, 1e-6);
  EXPECT_NEAR(top[1], 145, 1e-6);
  EXPECT_NEAR(bottom[1], 155, 1e-6);
}

std::vector<GaugePoint> turned(const std::vector<GaugePoint>& points, double angle, double sx, double sy) {
  std::vector<GaugePoint> out;
  for (const GaugePoint& p : points) {
    const double dx = p[0] - points[0][0], dy = p[1] - points[0][1];
    out.push_back({points[0][0] + (dx * cos(angle) - dy * sin(angle)) * sx,
                   points[0][1] + (dx * sin(angle) + dy * cos(angle)) * sy, p[2]});
  }
  return out;
}

TEST(Spot, FitRecoversRotationAndScale) {
  std::vector<GaugePoint> e = {{5, 5, 0}, {105, 5, 0}, {5, 85, 0}, {105, 85, 0}, {55, 45, 0}};
  std::vector<GaugePoint> m = turned(e, 2 * kRad, 1.1, 1.1);
  double rotation = 0, sx = 0, sy = 0;
  EXPECT_EQ(iFitRotationScale(e.data(), m.data(), 5, &rotation, &sx, &sy), 0);
  EXPECT_NEAR(rotation, 2 * kRad, 1e-9);
  EXPECT_NEAR(sx, 1.1, 1e-9);
  EXPECT_NEAR(sy, 1.1, 1e-9);

  // Two points are too few to say anything.
  EXPECT_EQ(iFitRotationScale(e.data(), m.data(), 2, &rotation, &sx, &sy), 0);
  EXPECT_EQ(rotation, 0);
  EXPECT_EQ(sx, 1);
  EXPECT_EQ(sy, 1);

  // A scale of 0.25 or below is never reported.
  std::vector<GaugePoint> small = turned(e, 0, 0.2, 0.9);
  iFitRotationScale(e.data(), small.data(), 5, &rotation, &sx, &sy);
  EXPECT_EQ(sx, 1);
  EXPECT_NEAR(sy, 0.9, 0.05);

  // Measured points that all coincide give no direction: the start values, not a number.
  std::vector<GaugePoint> same(5, GaugePoint{1, 1, 0});
  iFitRotationScale(e.data(), same.data(), 5, &rotation, &sx, &sy);
  EXPECT_EQ(rotation, 0);
  EXPECT_TRUE(std::isfinite(sx) && std::isfinite(sy));
}

TEST(Spot, OnePassEstimateAcrossTheSeamOfTheAngle) {
  // The rotation scan's corner points: along -x, along -y and both.
  std::vector<GaugePoint> e = {{0, 0, 0}, {-700, 0, 0}, {0, -600, 0}, {-700, -600, 0}};
  for (double degrees : {0.0, 0.5, -0.5, 3.0}) {
    std::vector<GaugePoint> m = turned(e, degrees * kRad, 1.02, 1.02);
    double rotation = 9, sx = 9, sy = 9;
    EXPECT_EQ(iEstimateRotation(e.data(), m.data(), 4, &rotation, &sx, &sy), 0);
    EXPECT_NEAR(rotation, -degrees * kRad, 1e-9) << degrees;
    EXPECT_NEAR(sx, 1.02, 1e-9) << degrees;
    EXPECT_NEAR(sy, 1.02, 1e-9) << degrees;
  }
  // One point writes nothing; a missing axis gives scale 1.
  double rotation = 9, sx = 9, sy = 9;
  iEstimateRotation(e.data(), e.data(), 1, &rotation, &sx, &sy);
  EXPECT_EQ(rotation, 9);
  iEstimateRotation(e.data(), e.data(), 2, &rotation, &sx, &sy);
  EXPECT_EQ(rotation, 0);
  EXPECT_EQ(sx, 1);
  EXPECT_EQ(sy, 1);
}

// Stepping lists of one spot: an X run and a Y run of steps of 20 um, measured turned.
void steppingRuns(double degrees, int steps, std::vector<GaugePoint>* e, std::vector<GaugePoint>* m) {
  const double c = cos(degrees * kRad), s = sin(degrees * kRad);
  for (int axis = 0; axis < 2; ++axis)
    for (int i = 0; i < steps; ++i) {
      const double d = -20.0 * i;
      GaugePoint p = axis == 0 ? GaugePoint{d, 0, 0} : GaugePoint{0, d, 0};
      e->push_back(p);
      m->push_back({p[0] * c - p[1] * s, p[0] * s + p[1] * c, 0});
    }
}

TEST(Spot, StepRotationFollowsTheRunsAndRefusesABrokenList) {
  std::vector<GaugePoint> e, m;
  steppingRuns(1.5, 8, &e, &m);
  double rotation = 0;
  EXPECT_EQ(iEstimateStepRotation(e.data(), m.data(), 8, 8, 16, &rotation, 10), 0);
  EXPECT_NEAR(rotation, 1.5 * kRad, 1e-9);
  // Part-way through the X run.
  EXPECT_EQ(iEstimateStepRotation(e.data(), m.data(), 8, 8, 5, &rotation, 10), 0);
  EXPECT_NEAR(rotation, 1.5 * kRad, 1e-9);

  // The Y run starts away from the X run's origin.
  e[8][0] = 50;
  CaptureStderr();
  EXPECT_EQ(iEstimateStepRotation(e.data(), m.data(), 8, 8, 16, &rotation, 10), 0);
  EXPECT_EQ(GetCapturedStderr(), "Invalid stepping coordinate list.\n");
  EXPECT_EQ(rotation, 0);
}

TEST(Spot, RotateScalePointsAboutPointZero) {
  std::vector<GaugePoint> p = {{10, 20, 3}, {20, 20, 4}, {10, 30, 5}};
  vRotateScalePoints(p.data(), 3, 90 * kRad, 2, 0);
  EXPECT_DOUBLE_EQ(p[0][0], 10);
  EXPECT_DOUBLE_EQ(p[0][1], 20);
  EXPECT_NEAR(p[1][0], 10, 1e-6);  // (10, 0) turned to (0, 10), x halved
  EXPECT_NEAR(p[1][1], 20, 1e-6);  // y scale 0 stays 0
  EXPECT_NEAR(p[2][0], 5, 1e-6);   // (0, 10) turned to (-10, 0), halved
  EXPECT_EQ(p[2][2], 5);
}

TEST(GaugeSetup, GeometryOfTheScanTypes) {
  GaugeScanSetup s;
  // 792 x 692 at 1.29 um: a window of 77 pixels, A at (738, 638), one sub-spot.
  vInitGaugeScanSetup(&s, 1, 4, 792, 692, 1.29);
  EXPECT_EQ(s.windowPixelsX, 77);
  EXPECT_EQ(s.firstCentreX, 738);
  EXPECT_EQ(s.firstCentreY, 638);
  EXPECT_EQ(s.spotColumns, 10);
  EXPECT_EQ(s.spotRows, 6);
  EXPECT_EQ(s.stepsX, 32);
  EXPECT_EQ(s.spacingX, 1000);
  EXPECT_NEAR(s.stepSizeX, (792 - 77 - 32) * 1.29 / 31, 1e-12);
  EXPECT_EQ(s.subCount, 1);

  vInitGaugeScanSetup(&s, 1, 1, 792, 692, 1.29);
  EXPECT_EQ(s.spotColumns * s.spotRows, 1);
  EXPECT_EQ(s.stepsX, 64);
  EXPECT_EQ(s.spacingX, 0);
  vInitGaugeScanSetup(&s, 1, 7, 792, 692, 1.29);
  EXPECT_EQ(s.spotColumns * s.stepsX, 0);
  vInitGaugeScanSetup(&s, 0, 3, 792, 692, 1.29);
  EXPECT_EQ(s.stepsY, 64);
  EXPECT_EQ(s.spacingY, 1000);
  EXPECT_EQ(s.subCount, 1);

  // A large image puts neighbours in view: 5 x 5 would be too many, 4 x 4 still, 3 x 3 it is.
  // B lies one pitch towards smaller x, the second row one pitch towards smaller y.
  vInitGaugeScanSetup(&s, 1, 2, 1600, 1400, 2);
  EXPECT_EQ(s.subColumns, 3);
  EXPECT_EQ(s.subCount, 9);
  EXPECT_DOUBLE_EQ(s.subCentreX[1], s.firstCentreX - 250);
  EXPECT_DOUBLE_EQ(s.subOffsetX[1], -500);
  EXPECT_DOUBLE_EQ(s.subCentreY[3], s.firstCentreY - 250);
  EXPECT_DOUBLE_EQ(s.subOffsetY[3], -500);

  // Huge pixels give negative neighbour counts: A alone, and the setup ends.
  vInitGaugeScanSetup(&s, 1, 2, 40, 40, 200);
  EXPECT_EQ(s.subCount, 1);

  CaptureStderr();
  vInitGaugeScanSetup(&s, 5, 2, 792, 692, 1.29);
  EXPECT_EQ(GetCapturedStderr(), "5 is an unrecognized gauge slide type.\n");
  EXPECT_EQ(s.firstCentreX, 0);
}

}  // namespace
