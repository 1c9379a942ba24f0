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

// The rectangle of rows first..last and columns first..last (inclusive) of an image columns
// wide.
struct Region {
  int firstRow, lastRow, firstCol, lastCol;
};

// Minimum, maximum and sum, one row at a time (row), or pixel by pixel within a row (begin,
// vector, one, end) for a pass that reads the row for the metric as well.
template <class V>
class ExtremeRows {
 public:
  using R = typename V::Reg;
  static constexpr int kL = V::kLanes;

  ExtremeRows() : low_(V::set1(0xFFFF)), high_(V::zero()), sum_(V::zeroSum()) {}

  void row(const uint16_t* row, int firstCol, int lastCol) {
    begin();
    int c = firstCol;
    for (; c + kL - 1 <= lastCol; c += kL) vector(V::load(row + c));
    for (; c <= lastCol; ++c) one(row[c]);
    end(lastCol - firstCol + 1);
  }

  void begin() { sum_ = V::zeroSum(); }
  void vector(R v) {
    low_ = V::minU16(low_, v);
    high_ = V::maxU16(high_, v);
    sum_ = V::addSum(sum_, v);
  }
  void one(uint16_t v) {
    e_.minimum = v < e_.minimum ? v : e_.minimum;
    e_.maximum = v > e_.maximum ? v : e_.maximum;
    e_.sum += v;
  }
  // pixels: how many the row gave.
  void end(int pixels) {
    e_.sum += V::totalSum(sum_);
    e_.count += static_cast<uint64_t>(pixels);
  }

  Extremes total() const {
    Extremes e = e_;
    const uint16_t low = V::lowest(low_), high = V::highest(high_);
    e.minimum = low < e.minimum ? low : e.minimum;
    e.maximum = high > e.maximum ? high : e.maximum;
    return e;
  }

 private:
  R low_, high_;
  typename V::Sum sum_;
  Extremes e_;
};

// The metric's terms, one row at a time: for each examined pixel p (inverted as m - p, or 0,
// when invert is set) above level, (p - q)^N for its right neighbour and the pixel below it,
// where the neighbour q is lower. Differences are exact integers; the powers are taken by
// repeated multiplication in double. level lies within 0..65534.
template <class V, int N>
class MetricRows {
 public:
  using R = typename V::Reg;
  using D = typename V::Dbl;
  static constexpr int kL = V::kLanes;
  static constexpr int kParts = kL / V::kDoubles;

  MetricRows(int level, int m, bool invert)
      : level_(level), m_(m), invert_(invert), lev_(V::set1(static_cast<uint16_t>(level))),
        top_(V::set1(static_cast<uint16_t>(m))) {
    for (D& a : acc_) a = V::zeroD();
  }

  void row(const uint16_t* row, int columns, int firstCol, int lastCol) {
    const uint16_t* below = row + columns;
    int c = firstCol;
    for (; c + kL - 1 <= lastCol; c += kL) vector(V::load(row + c), row, below, c);
    tail(row, below, c, lastCol);
  }

  // The row for the metric (columns firstCol..lastCol) and for the figures (statsFirst..
  // statsLast, which holds the metric's columns), each pixel vector loaded once.
  void rowAndFigures(const uint16_t* row, int columns, int firstCol, int lastCol, ExtremeRows<V>* figures,
                     int statsFirst, int statsLast) {
    const uint16_t* below = row + columns;
    // A copy of its own, so that its accumulators stay in registers through the loop.
    ExtremeRows<V> f = *figures;
    f.begin();
    for (int c = statsFirst; c < firstCol; ++c) f.one(row[c]);
    int c = firstCol;
    for (; c + kL - 1 <= lastCol; c += kL) {
      const R raw = V::load(row + c);
      f.vector(raw);
      vector(raw, row, below, c);
    }
    tail(row, below, c, lastCol);
    for (; c <= statsLast; ++c) f.one(row[c]);
    f.end(statsLast - statsFirst + 1);
    *figures = f;
  }

  Terms total() const {
    Terms t;
    t.sum = tail_;
    for (const D& a : acc_) t.sum += V::totalD(a);
    t.count = count_;
    return t;
  }

 private:
  // The kL pixels from column c, raw as loaded.
  void vector(R raw, const uint16_t* row, const uint16_t* below, int c) {
    const R zero = V::zero();
    const R p = value(raw);
    // Most of an image lies at or below the level: such a vector has no terms, and its
    // neighbours need not be read.
    const R excess = V::subsU16(p, lev_);
    if (V::allZero(excess)) return;
    // Lanes above the level; saturated p - q is the difference where q is lower, else 0.
    const R above = V::cmpEq16(excess, zero);  // all ones where p <= level
    const R right = V::andNot(above, V::subsU16(p, value(V::load(row + c + 1))));
    const R down = V::andNot(above, V::subsU16(p, value(V::load(below + c))));
    if (V::allZero(V::or_(right, down))) return;
    count_ += V::nonZeroLanes(right) + V::nonZeroLanes(down);
    const R diffs[2] = {right, down};
    for (const R& d : diffs) {
      D x[kParts];
      V::toDoubles(d, x);
      for (int k = 0; k < kParts; ++k) {
        D power = x[k];
        for (int i = 1; i < N; ++i) power = V::mul(power, x[k]);
        acc_[k] = V::add(acc_[k], power);
      }
    }
  }

  void tail(const uint16_t* row, const uint16_t* below, int c, int lastCol) {
    for (; c <= lastCol; ++c) {
      const int p = scalarValue(row[c]);
      if (p <= level_) continue;
      const int neighbours[2] = {scalarValue(row[c + 1]), scalarValue(below[c])};
      for (int q : neighbours) {
        if (q >= p) continue;
        const double x = p - q;
        double power = x;
        for (int i = 1; i < N; ++i) power *= x;
        tail_ += power;
        ++count_;
      }
    }
  }

  R value(R x) const { return invert_ ? V::subsU16(top_, x) : x; }
  int scalarValue(int x) const { return invert_ ? (x < m_ ? m_ - x : 0) : x; }

  int level_, m_;
  bool invert_;
  R lev_, top_;
  D acc_[kParts];
  double tail_ = 0;
  int64_t count_ = 0;
};

// Internal linkage: each unit keeps the copy built for it.
static inline const uint16_t* rowOf(const uint16_t* pixels, int columns, int r) {
  return pixels + static_cast<size_t>(r) * static_cast<size_t>(columns);
}

template <class V, int N>
Terms metricTerms(const uint16_t* pixels, int columns, Region m, int level, int top, bool invert) {
  MetricRows<V, N> terms(level, top, invert);
  for (int r = m.firstRow; r <= m.lastRow; ++r) terms.row(rowOf(pixels, columns, r), columns, m.firstCol, m.lastCol);
  return terms.total();
}

template <class V>
Extremes extremes(const uint16_t* pixels, int columns, Region s) {
  ExtremeRows<V> e;
  for (int r = s.firstRow; r <= s.lastRow; ++r) e.row(rowOf(pixels, columns, r), s.firstCol, s.lastCol);
  return e.total();
}

// Both in one pass over the image: each row's figures and terms while it is in the cache.
template <class V, int N>
void extremesAndTerms(const uint16_t* pixels, int columns, Region s, Region m, int level, int top, bool invert,
                      Extremes* e, Terms* t) {
  ExtremeRows<V> figures;
  MetricRows<V, N> terms(level, top, invert);
  const int first = s.firstRow < m.firstRow ? s.firstRow : m.firstRow;
  const int last = s.lastRow > m.lastRow ? s.lastRow : m.lastRow;
  // The figures' columns hold the metric's (a border of 3 against 8): one load serves both.
  const bool nested = s.firstCol <= m.firstCol && s.lastCol >= m.lastCol;
  for (int r = first; r <= last; ++r) {
    const uint16_t* row = rowOf(pixels, columns, r);
    const bool stats = r >= s.firstRow && r <= s.lastRow, metric = r >= m.firstRow && r <= m.lastRow;
    if (stats && metric && nested) {
      terms.rowAndFigures(row, columns, m.firstCol, m.lastCol, &figures, s.firstCol, s.lastCol);
      continue;
    }
    if (stats) figures.row(row, s.firstCol, s.lastCol);
    if (metric) terms.row(row, columns, m.firstCol, m.lastCol);
  }
  *e = figures.total();
  *t = terms.total();
}

}  // namespace camdetail::focus

#if defined(__x86_64__)
namespace camdetail::focus {
// The 16-lane passes (cam_focus_avx2.cpp): only for a processor with AVX2. The metric's
// exponent is 3 or 6.
Terms metricTermsAvx2(int exponent, const uint16_t* pixels, int columns, Region m, int level, int top, bool invert);
Extremes extremesAvx2(const uint16_t* pixels, int columns, Region s);
void extremesAndTermsAvx2(int exponent, const uint16_t* pixels, int columns, Region s, Region m, int level, int top,
                          bool invert, Extremes* e, Terms* t);
}  // namespace camdetail::focus
#endif
