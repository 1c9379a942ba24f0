// Spot search, sub-spot boxes and the rotation and scale estimators of the gauge calibrations.
#include "imaging/spot.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/utl_log.h"
#include "imaging/gauge.h"

namespace {

// The angles of these estimators are the ones the stored calibrations were made with.
constexpr double kPi = 3.141592654;
constexpr double kTwoPi = 6.283185308;
constexpr double kThreeHalvesPi = 4.712388981;

// Lattice of the coarse pass and the block summed at each of its points.
constexpr int kLattice = 3;
constexpr int kBlock = 4;

// The regions of the scans are a few hundred pixels wide: one column-sum row per thread,
// kept between calls, so the search allocates nothing once it has run.
std::vector<uint32_t>& columnSums(size_t n) {
  static thread_local std::vector<uint32_t> sums;
  if (sums.size() < n) sums.resize(n);
  return sums;
}

double angleOf(double dx, double dy) {
  if (std::fabs(dx) < 0.0001) return kThreeHalvesPi;
  if (std::fabs(dy) < 0.0001) return kPi;
  double a = atan2(dy, dx);
  return a < 0 ? a + kTwoPi : a;
}

char boxLetter(int i) { return static_cast<char>('A' + i); }

}  // namespace

int iFindBrightestSpot(const uint16_t* image, int width, int height, int x0, int x1, int y0, int y1, int windowX,
                       int windowY, double* x, double* y) {
  auto notFound = [&] {
    *x = x0;
    *y = y0;
    return 1;
  };
  if (!image || width <= 0 || height <= 0) return notFound();
  // The region is cut to the image: a box near the edge must not read outside the buffer.
  const int cx0 = std::max(x0, 0), cx1 = std::min(x1, width - 1);
  const int cy0 = std::max(y0, 0), cy1 = std::min(y1, height - 1);
  const size_t stride = static_cast<size_t>(width);

  int64_t count = 0, sum = 0;
  int maximum = -1;
  int64_t best = -10000;
  int bx = cx0, by = cy0;
  if (cx1 - (kBlock - 1) >= cx0 && cy1 - (kBlock - 1) >= cy0) {
    // Each lattice row's blocks come from the sums of its four rows per column, which the
    // compiler vectorises; the blocks then need four additions each.
    const size_t columns = static_cast<size_t>(cx1 - cx0 + 1);
    std::vector<uint32_t>& sums = columnSums(columns);
    uint32_t* cs = sums.data();
    for (int row = cy0; row <= cy1 - (kBlock - 1); row += kLattice) {
      const uint16_t* r0 = image + static_cast<size_t>(row) * stride + static_cast<size_t>(cx0);
      const uint16_t* r1 = r0 + stride;
      const uint16_t* r2 = r1 + stride;
      const uint16_t* r3 = r2 + stride;
      for (size_t i = 0; i < columns; ++i)
        cs[i] = static_cast<uint32_t>(r0[i]) + static_cast<uint32_t>(r1[i]) + static_cast<uint32_t>(r2[i]) +
                static_cast<uint32_t>(r3[i]);
      for (int col = cx0; col <= cx1 - (kBlock - 1); col += kLattice) {
        const size_t i = static_cast<size_t>(col - cx0);
        const int v = r0[i];
        ++count;
        sum += v;
        if (v > maximum) maximum = v;
        const int64_t block = static_cast<int64_t>(cs[i]) + cs[i + 1] + cs[i + 2] + cs[i + 3];
        // Strictly larger: of equal blocks the first met wins.
        if (block > best) {
          best = block;
          bx = col;
          by = row;
        }
      }
    }
  }
  // Nothing sampled means nothing to judge a spot against.
  if (count == 0) return notFound();
  const double mean = static_cast<double>(sum) / static_cast<double>(count);
  const double threshold = mean + (maximum - mean) / 2;

  const int wx0 = std::max(bx - windowX / 2, 0), wx1 = std::min(bx + windowX / 2, width - 1);
  const int wy0 = std::max(by - windowY / 2, 0), wy1 = std::min(by + windowY / 2, height - 1);
  double sw = 0, sxw = 0, syw = 0;
  for (int row = wy0; row <= wy1; ++row) {
    const uint16_t* p = image + static_cast<size_t>(row) * stride;
    double rowWeight = 0, rowX = 0;
    for (int col = wx0; col <= wx1; ++col) {
      const double v = p[col];
      if (v > threshold) {
        const double w = v - threshold;
        rowWeight += w;
        rowX += col * w;
      }
    }
    sw += rowWeight;
    sxw += rowX;
    syw += row * rowWeight;
  }
  if (!(sw > 0)) return notFound();
  *x = sxw / sw;
  *y = syw / sw;
  return 0;
}

void vPredictSubSpotROIs(const double* centreX, const double* centreY, int width, int height, double umPerPixelX,
                         double umPerPixelY, double* left, double* right, double* top, double* bottom,
                         const GaugeScanSetup* setup) {
  const int count = std::clamp(setup->subCount, 0, GAUGE_MAX_SUBSPOTS);
  const double c = cos(setup->rotation), s = sin(setup->rotation);
  const double cx0 = centreX[0], cy0 = centreY[0];
  const double halfX = setup->windowX / 2 / umPerPixelX;
  const double halfY = setup->windowY / 2 / umPerPixelY;
  for (int i = 0; i < count; ++i) {
    double u = cx0, v = cy0;
    if (i > 0) {
      const double dx = centreX[i] - cx0, dy = centreY[i] - cy0;
      u = dx * c - dy * s + cx0;
      v = dx * s + dy * c + cy0;
    }
    left[i] = u - halfX;
    right[i] = u + halfX;
    top[i] = v - halfY;
    bottom[i] = v + halfY;
  }
  iClampSubSpotROI(left, right, top, bottom, width, height, count);
}

int iClampSubSpotROI(double* left, double* right, double* top, double* bottom, int width, int height, int count) {
  constexpr double kLow = 0.001;
  const double maxX = width - 1.001, maxY = height - 1.001;
  int last = 0;
  for (int i = 0; i < count; ++i) {
    bool changed = false;
    auto clamp = [&](double* v, double high) {
      if (*v < kLow) {
        *v = kLow;
        changed = true;
      }
      if (*v > high) {
        *v = high;
        changed = true;
      }
    };
    clamp(&left[i], maxX);
    clamp(&right[i], maxX);
    clamp(&top[i], maxY);
    clamp(&bottom[i], maxY);
    if (changed) last = i + 1;
  }
  if (last) UTL_vLogError("Invalid sub-spot ROI (%c).\n", boxLetter(last - 1));
  return last;
}

int iEstimateStepRotation(const GaugePoint* expected, const GaugePoint* measured, int stepsX, int stepsY, int count,
                          double* rotation, double tolerance) {
  double sumL = 0, sumAngle = 0;
  int origin = 0;
  for (int run = 0; origin < count - 1; ++run) {
    const int length = std::max((run % 2 == 0 ? stepsX : stepsY) - 1, 0);
    const GaugePoint& o = expected[origin];
    const int last = std::min(origin + length, count - 1);
    for (int p = origin + 1; p <= last; ++p) {
      const double ex = expected[p][0] - o[0], ey = expected[p][1] - o[1];
      const double mx = measured[p][0] - o[0], my = measured[p][1] - o[1];
      const double l = std::hypot(ex, ey);
      sumL += l;
      sumAngle += (angleOf(mx, my) - angleOf(ex, ey)) * l;
    }
    const int next = origin + length + 1;
    if (next >= count) break;
    if (std::fabs(expected[next][0] - o[0]) > tolerance || std::fabs(expected[next][1] - o[1]) > tolerance) {
      UTL_vLogError("Invalid stepping coordinate list.\n");
      sumL = -1;
      break;
    }
    origin = next;
  }
  *rotation = sumL > 0.001 ? sumAngle / sumL : 0;
  return 0;
}

int iFitRotationScale(const GaugePoint* expected, const GaugePoint* measured, int count, double* rotation,
                      double* scaleX, double* scaleY) {
  *rotation = 0;
  *scaleX = *scaleY = 1;
  if (count < 3) return 0;
  double theta = 0, a = 1, b = 1;
  double c = 1, s = 0;
  for (int iteration = 0; iteration < 50; ++iteration) {
    double sumRatio = 0, sumAngle = 0, sumX = 0, sumY = 0;
    int k = 0, j = 0, l = 0;
    for (int i = 1; i < count; ++i) {
      const double ex = expected[i][0] - expected[0][0], ey = expected[i][1] - expected[0][1];
      const double mx = measured[i][0] - measured[0][0], my = measured[i][1] - measured[0][1];
      const double u = (mx * c - my * s) / a;
      const double v = (mx * s + my * c) / b;
      const double t = std::hypot(ex, ey), q = std::hypot(u, v);
      if (t > 0.0001 && q > 0.0001) {
        sumRatio += q / t;
        // Rounding may carry the sine a hair past 1.
        sumAngle += asin(std::clamp((v * ex - u * ey) / (q * t), -1.0, 1.0));
        ++k;
      }
      if (ex > 0.0001) {
        sumX += u / ex;
        ++j;
      }
      if (ey > 0.0001) {
        sumY += v / ey;
        ++l;
      }
    }
    double na = a, nb = b;
    if (iteration == 0) {
      if (k > 0) na = nb = sumRatio / k;
    } else {
      if (j > 0) na *= sumX / j;
      if (l > 0) nb *= sumY / l;
    }
    // A scale that collapsed would divide the next pass by zero: the fit ends where it was.
    if (!(na > 1e-12) || !(nb > 1e-12) || !std::isfinite(na) || !std::isfinite(nb)) break;
    a = na;
    b = nb;
    if (k > 0) {
      theta += sumAngle / k;
      c = cos(-theta);
      s = sin(-theta);
    }
  }
  *rotation = std::isfinite(theta) ? theta : 0;
  *scaleX = a > 0.25 ? a : 1;
  *scaleY = b > 0.25 ? b : 1;
  return 0;
}

int iEstimateRotation(const GaugePoint* a, const GaugePoint* b, int count, double* rotation, double* scaleX,
                      double* scaleY) {
  if (count < 2) return 0;
  double theta = 0;
  for (int i = 1; i < count; ++i) {
    double d = atan2(a[i][1] - a[0][1], a[i][0] - a[0][0]) - atan2(b[i][1] - b[0][1], b[i][0] - b[0][0]);
    // A displacement along -x sits on the seam of atan2: noise on the other axis moves its
    // angle from +pi to -pi, which is no turn at all.
    if (d > kPi) d -= kTwoPi;
    if (d <= -kPi) d += kTwoPi;
    theta += d;
  }
  theta /= count - 1;
  const double c = cos(theta), s = sin(theta);
  double sumX = 0, sumY = 0;
  int nx = 0, ny = 0;
  for (int i = 1; i < count; ++i) {
    const double ax = a[i][0] - a[0][0], ay = a[i][1] - a[0][1];
    const double bx = b[i][0] - b[0][0], by = b[i][1] - b[0][1];
    if (ax != 0) {
      sumX += (bx * c - by * s) / ax;
      ++nx;
    }
    if (ay != 0) {
      sumY += (bx * s + by * c) / ay;
      ++ny;
    }
  }
  *rotation = theta;
  *scaleX = nx > 0 ? sumX / nx : 1;
  *scaleY = ny > 0 ? sumY / ny : 1;
  return 0;
}

void vRotateScalePoints(GaugePoint* points, int count, double angle, double scaleX, double scaleY) {
  if (count < 1) return;
  const double sx = scaleX != 0 ? 1 / scaleX : 0;
  const double sy = scaleY != 0 ? 1 / scaleY : 0;
  const double c = cos(angle), s = sin(angle);
  const double x0 = points[0][0], y0 = points[0][1];
  for (int i = 0; i < count; ++i) {
    const double dx = points[i][0] - x0, dy = points[i][1] - y0;
    points[i][0] = (dx * c - dy * s) * sx + x0;
    points[i][1] = (dx * s + dy * c) * sy + y0;
  }
}
