// The least-squares line fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/utl_fit.h"

namespace {

// One fit to check: the points, the expected return value and the expected slope, intercept and
// correlation r; every case that expects the return 1 expects all three outputs to be 0.
struct FitCase {
  const char* name;
  std::vector<float> x, y;
  int result;
  double slope, intercept, r;
};

class LineFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(LineFit, SlopeInterceptAndCorrelation) {
  const FitCase& c = GetParam();
  // The outputs start at -1, so a case that expects 0 shows the fit wrote them, also when it
  // returns 1.
  double slope = -1, intercept = -1, r = -1;
  EXPECT_EQ(UTL_iLinearFit(c.x.data(), c.y.data(), static_cast<int>(c.x.size()), &slope, &intercept, &r), c.result);
  EXPECT_NEAR(slope, c.slope, 1e-9);
  EXPECT_NEAR(intercept, c.intercept, 1e-9);
  EXPECT_NEAR(r, c.r, 1e-12);
}

// Equal x values whose plain sums do not cancel exactly once there are many of them.
std::vector<float> many(float v) { return std::vector<float>(3692, v); }
std::vector<float> ramp(int n) {
  std::vector<float> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<float>(i));
  return v;
}

// Worked case scattered_points: both means are 2.5, Sxy = 4, Sxx = 5 and Syy = 5, so slope = 4/5 =
// 0.8, intercept = 2.5 - 0.8·2.5 = 0.5 and r = 4/√(5·5) = 0.8.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineFit,
    ::testing::Values(FitCase{"straight_line", {1, 2, 3}, {3, 5, 7}, 0, 2, 1, 1},
                      FitCase{"falling_line", {0, 1, 2, 3}, {9, 7, 5, 3}, 0, -2, 9, -1},
                      FitCase{"scattered_points", {1, 2, 3, 4}, {1, 3, 2, 4}, 0, 0.8, 0.5, 0.8},
                      FitCase{"equal_x", {2, 2, 2}, {1, 5, 9}, 1, 0, 0, 0},
                      FitCase{"equal_y_horizontal_line", {1, 2, 3}, {4, 4, 4}, 1, 0, 0, 0},
                      FitCase{"no_points", {}, {}, 1, 0, 0, 0},
                      FitCase{"many_equal_x", many(26.2552357f), ramp(3692), 1, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
