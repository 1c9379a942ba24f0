// The figures autofocus judges an image by: the contrast metric, the best of a sweep's
// points and the shortest exposure it takes.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/utl_log.h"
#include "imaging/cam_internal.h"

namespace {

constexpr double kFloatMax = 3.4028234663852886e38;

// x^N by repeated multiplication, as dIntPower does it, unrolled for the two exponents in
// use.
template <int N>
inline double power(double x) {
  double r = x;
  for (int i = 1; i < N; ++i) r *= x;
  return r;
}

// Sum and count of (p - q)^N over the examined pixels of values v (already inverted for
// dark objects): each pixel above level against its right neighbour and the pixel below it,
// where the neighbour is lower.
template <int N, typename Value>
void sumDifferences(const uint16_t* pixels, int columns, int rows, int level, Value v, double* sum,
                    int64_t* count) {
  const int b = camdetail::kMetricBorder;
  double total = 0;
  int64_t n = 0;
  for (int r = b; r <= rows - b - 1; ++r) {
    const uint16_t* row = pixels + static_cast<size_t>(r) * columns;
    const uint16_t* below = row + columns;
    for (int c = b; c <= columns - b - 1; ++c) {
      const int p = v(row[c]);
      if (p <= level) continue;
      const int right = p - v(row[c + 1]);
      const int down = p - v(below[c]);
      if (right > 0) total += power<N>(right), ++n;
      if (down > 0) total += power<N>(down), ++n;
    }
  }
  *sum = total;
  *count = n;
}

template <typename Value>
void sumAny(int exponent, const uint16_t* pixels, int columns, int rows, int level, Value v, double* sum,
            int64_t* count) {
  switch (exponent) {
    case 3:
      return sumDifferences<3>(pixels, columns, rows, level, v, sum, count);
    case 6:
      return sumDifferences<6>(pixels, columns, rows, level, v, sum, count);
    default:
      break;
  }
  // Any other exponent: the general power, pixel by pixel.
  const int b = camdetail::kMetricBorder;
  double total = 0;
  int64_t n = 0;
  for (int r = b; r <= rows - b - 1; ++r) {
    const uint16_t* row = pixels + static_cast<size_t>(r) * columns;
    for (int c = b; c <= columns - b - 1; ++c) {
      const int p = v(row[c]);
      if (p <= level) continue;
      for (int q : {v(row[c + 1]), v(row[c + columns])})
        if (q < p) total += std::fabs(dIntPower(p - q, exponent)), ++n;
    }
  }
  *sum = total;
  *count = n;
}

// An integer threshold level within what 16-bit pixels can be compared with.
int truncatedLevel(double threshold) { return static_cast<int>(std::clamp(threshold, -100000.0, 100000.0)); }

}  // namespace

double dIntPower(double x, int n) {
  double r = x;
  for (int i = 1; i < n; ++i) r *= x;
  return r;
}

double dFocusMetric(const uint16_t* pixels, int columns, int rows, double threshold, int referenceMax,
                    double exponent, int calcMethod, double* metric, int* count) {
  const int n = static_cast<int>(exponent + 0.5);
  double sum = 0;
  int64_t counted = 0;
  if (rows > 2 * camdetail::kMetricBorder && columns > 2 * camdetail::kMetricBorder) {
    if (calcMethod == 2) {
      // Dark objects: values inverted against the reference maximum.
      const int m = referenceMax;
      const int level = threshold < m ? m - truncatedLevel(threshold) : 0;
      sumAny(n, pixels, columns, rows, level, [m](int v) { return v < m ? m - v : 0; }, &sum, &counted);
    } else {
      const int level = threshold > 0 ? truncatedLevel(threshold) : 0;
      sumAny(n, pixels, columns, rows, level, [](int v) { return v; }, &sum, &counted);
    }
  }
  *metric = counted ? sum / static_cast<double>(counted) : 0;
  *count = static_cast<int>(std::min<int64_t>(counted, INT32_MAX));
  return 0;
}

int iPickBestFocusPoint(const double* values, const double* zValues, int n, double* z, int* index, char* mark,
                        int pickMinimum) {
  if (n < 3) {
    UTL_vLogError("Insufficient number of points for focus analysis.\n");
    return 1;
  }
  double best = pickMinimum ? kFloatMax : -kFloatMax;
  int at = n / 2;
  for (int i = 0; i < n; ++i) {
    if (pickMinimum ? values[i] < best : values[i] > best) {
      best = values[i];
      at = i;
    }
  }
  *index = at;
  *z = zValues[at];
  *mark = at == 0 ? '+' : at == n - 1 ? '-' : '|';
  return 0;
}

void vClampMinExposure(double floor, double* exposure) {
  constexpr double kShortest = 0.03;
  if (*exposure < kShortest && *exposure < floor) *exposure = std::min(kShortest, floor);
}
