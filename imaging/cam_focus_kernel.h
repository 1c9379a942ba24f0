#pragma once
// The vector parts of the autofocus image figures, written once over a lane policy V (8
// 16-bit lanes of SSE2 or 16 of AVX2, each in a translation unit built for it). Include only
// <cstddef>/<cstdint> and the intrinsics beside it: in the AVX2 unit any shared inline
// function would be compiled for AVX2 as well.
#include <cstddef>
#include <cstdint>

namespace camdetail::focus {

// Sum and count of the metric's terms.
struct Terms {
  double sum = 0;
  int64_t count = 0;
};

// Interior figures: the smallest and largest pixel, the sum and the pixel count.
struct Extremes {
  uint16_t minimum = 0xFFFF, maximum = 0;
  uint64_t sum = 0, count = 0;
};

// The metric's terms of rows first..last (inclusive), columns first..last of each, of an
// image columns wide: for each examined pixel p (inverted as m - p, or 0, when invert is
// set) above level, (p - q)^N for its right neighbour and the pixel below it, where the
// neighbour q is lower. Differences are exact integers; the powers are taken by repeated
// multiplication in double. level lies within 0..65534.
template <class V, int N>
Terms metricTerms(const uint16_t* pixels, int columns, int firstRow, int lastRow, int firstCol, int lastCol, int level,
                  int m, bool invert) {
  using R = typename V::Reg;
  using D = typename V::Dbl;
  constexpr int kL = V::kLanes;
  constexpr int kD = V::kDoubles;
  const R lev = V::set1(static_cast<uint16_t>(level));
  const R top = V::set1(static_cast<uint16_t>(m));
  const R zero = V::zero();
  auto value = [&](R x) { return invert ? V::subsU16(top, x) : x; };
  auto scalarValue = [&](int x) { return invert ? (x < m ? m - x : 0) : x; };
  D acc[kL / kD];
  for (D& a : acc) a = V::zeroD();
  int64_t count = 0;
  Terms t;
  for (int r = firstRow; r <= lastRow; ++r) {
    const uint16_t* row = pixels + static_cast<size_t>(r) * static_cast<size_t>(columns);
    const uint16_t* below = row + columns;
    int c = firstCol;
    for (; c + kL - 1 <= lastCol; c += kL) {
      const R p = value(V::load(row + c));
      // Lanes above the level; saturated p - q is the difference where q is lower, else 0.
      const R above = V::cmpEq16(V::subsU16(p, lev), zero);  // all ones where p <= level
      const R right = V::andNot(above, V::subsU16(p, value(V::load(row + c + 1))));
      const R down = V::andNot(above, V::subsU16(p, value(V::load(below + c))));
      if (V::allZero(V::or_(right, down))) continue;
      count += V::nonZeroLanes(right) + V::nonZeroLanes(down);
      const R diffs[2] = {right, down};
      for (const R& d : diffs) {
        D x[kL / kD];
        V::toDoubles(d, x);
        for (int k = 0; k < kL / kD; ++k) {
          D power = x[k];
          for (int i = 1; i < N; ++i) power = V::mul(power, x[k]);
          acc[k] = V::add(acc[k], power);
        }
      }
    }
    for (; c <= lastCol; ++c) {
      const int p = scalarValue(row[c]);
      if (p <= level) continue;
      const int neighbours[2] = {scalarValue(row[c + 1]), scalarValue(below[c])};
      for (int q : neighbours) {
        if (q >= p) continue;
        const double x = p - q;
        double power = x;
        for (int i = 1; i < N; ++i) power *= x;
        t.sum += power;
        ++count;
      }
    }
  }
  for (D& a : acc) t.sum += V::totalD(a);
  t.count = count;
  return t;
}

// Minimum, maximum and sum of rows first..last, columns first..last.
template <class V>
Extremes extremes(const uint16_t* pixels, int columns, int firstRow, int lastRow, int firstCol, int lastCol) {
  using R = typename V::Reg;
  constexpr int kL = V::kLanes;
  Extremes e;
  R low = V::set1(0xFFFF), high = V::zero();
  for (int r = firstRow; r <= lastRow; ++r) {
    const uint16_t* row = pixels + static_cast<size_t>(r) * static_cast<size_t>(columns);
    typename V::Sum sum = V::zeroSum();
    int c = firstCol;
    for (; c + kL - 1 <= lastCol; c += kL) {
      const R v = V::load(row + c);
      low = V::minU16(low, v);
      high = V::maxU16(high, v);
      sum = V::addSum(sum, v);
    }
    e.sum += V::totalSum(sum);
    for (; c <= lastCol; ++c) {
      const uint16_t v = row[c];
      e.minimum = v < e.minimum ? v : e.minimum;
      e.maximum = v > e.maximum ? v : e.maximum;
      e.sum += v;
    }
    e.count += static_cast<uint64_t>(lastCol - firstCol + 1);
  }
  const uint16_t vectorLow = V::lowest(low), vectorHigh = V::highest(high);
  e.minimum = vectorLow < e.minimum ? vectorLow : e.minimum;
  e.maximum = vectorHigh > e.maximum ? vectorHigh : e.maximum;
  return e;
}

}  // namespace camdetail::focus

#if defined(__x86_64__)
namespace camdetail::focus {
// The 16-lane passes (cam_focus_avx2.cpp): only for a processor with AVX2.
Terms metricTermsAvx2(int exponent, const uint16_t* pixels, int columns, int firstRow, int lastRow, int firstCol,
                      int lastCol, int level, int m, bool invert);
Extremes extremesAvx2(const uint16_t* pixels, int columns, int firstRow, int lastRow, int firstCol, int lastCol);
}  // namespace camdetail::focus
#endif
