#include "controller/utl_fit.h"

#include <cmath>

namespace {

bool allEqual(const float* v, int n) {
  for (int i = 1; i < n; ++i)
    if (v[i] != v[0]) return false;
  return true;
}

}  // namespace

int UTL_iLinearFit(const float* x, const float* y, int n, double* slope, double* intercept, double* r) {
  *slope = *intercept = *r = 0;
  // Equal values are told apart by comparing them, not by their sums: rounded sums of equal
  // values need not cancel exactly and would leave a huge slope from a rounding error.
  if (n < 1 || !x || !y || allEqual(x, n) || allEqual(y, n)) return 1;
  // Sums about the means keep the precision that the plain sums lose when the values sit far
  // from 0 (stage positions, exposure times).
  double mx = 0, my = 0;
  for (int i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= n;
  my /= n;
  double sxx = 0, syy = 0, sxy = 0;
  for (int i = 0; i < n; ++i) {
    double dx = x[i] - mx, dy = y[i] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  *slope = sxy / sxx;
  *intercept = my - *slope * mx;
  *r = sxy / std::sqrt(sxx * syy);
  return 0;
}
