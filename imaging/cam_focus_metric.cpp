// The figures autofocus judges an image by: its interior statistics, the contrast metric,
// the best of a sweep's points and the shortest exposure it takes. Every image of a sweep is
// a whole frame, so the passes run on whole vectors where they can.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/utl_log.h"
#include "imaging/cam_focus_kernel.h"
#include "imaging/cam_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using camdetail::focus::Extremes;
using camdetail::focus::Region;
using camdetail::focus::Terms;

// The starting best of iPickBestFocusPoint, beaten by the first value in either direction.
constexpr double kFloatMax = 3.4028234663852886e38;

#if defined(__SSE2__)
// Eight lanes, the x86-64 baseline. Unsigned 16-bit order comes from the signed compares
// with the sign bit flipped.
struct Sse2 {
  using Reg = __m128i;
  using Dbl = __m128d;
  using Sum = __m128i;
  // Eight 16-bit pixels per register and two doubles per register, so MetricRows splits each
  // vector into 8 / 2 = 4 parts.
  static constexpr int kLanes = 8;
  static constexpr int kDoubles = 2;
  static Reg load(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static Reg zero() { return _mm_setzero_si128(); }
  static Reg set1(uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }
  static Reg subsU16(Reg a, Reg b) { return _mm_subs_epu16(a, b); }
  static Reg cmpEq16(Reg a, Reg b) { return _mm_cmpeq_epi16(a, b); }
  static Reg andNot(Reg a, Reg b) { return _mm_andnot_si128(a, b); }
  static Reg or_(Reg a, Reg b) { return _mm_or_si128(a, b); }
  // The compare sets both mask bits of each zero lane, so all 16 bits are set only when every lane
  // is zero.
  static bool allZero(Reg x) { return _mm_movemask_epi8(_mm_cmpeq_epi16(x, zero())) == 0xFFFF; }
  static int nonZeroLanes(Reg x) {
    // Each zero lane sets two mask bits: 3 zero lanes give 6 bits, so 8 - 6 / 2 = 5 lanes are
    // non-zero.
    return kLanes - __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(x, zero())))) / 2;
  }
  // Unpacking with zero widens the lanes to 32 bits (lanes 0–3 in lo, 4–7 in hi). Each conversion
  // takes the low two, and the 8-byte shift brings up the next two. out[0] holds lanes 0–1 and
  // out[3] holds lanes 6–7.
  static void toDoubles(Reg x, Dbl out[4]) {
    const Reg lo = _mm_unpacklo_epi16(x, zero()), hi = _mm_unpackhi_epi16(x, zero());
    out[0] = _mm_cvtepi32_pd(lo);
    out[1] = _mm_cvtepi32_pd(_mm_srli_si128(lo, 8));
    out[2] = _mm_cvtepi32_pd(hi);
    out[3] = _mm_cvtepi32_pd(_mm_srli_si128(hi, 8));
  }
  static Dbl zeroD() { return _mm_setzero_pd(); }
  static Dbl mul(Dbl a, Dbl b) { return _mm_mul_pd(a, b); }
  static Dbl add(Dbl a, Dbl b) { return _mm_add_pd(a, b); }
  static double totalD(Dbl x) {
    double lanes[2];
    _mm_storeu_pd(lanes, x);
    return lanes[0] + lanes[1];
  }
  // XOR with 0x8000 maps unsigned order onto signed order (0 becomes -32768, 65535 becomes 32767).
  // The signed min and max then order unsigned pixels, and a second flip restores them.
  static Reg flip(Reg x) { return _mm_xor_si128(x, set1(0x8000)); }
  static Reg minU16(Reg a, Reg b) { return flip(_mm_min_epi16(flip(a), flip(b))); }
  static Reg maxU16(Reg a, Reg b) { return flip(_mm_max_epi16(flip(a), flip(b))); }
  static Sum zeroSum() { return zero(); }
  // The byte sums against zero add the eight bytes of each 64-bit half. Low and high bytes are
  // summed apart and the high sum is weighted by 256. For example, pixel 0x0102 counts 2 + 1 × 256
  // = 258. The 64-bit lanes cannot overflow on any image.
  static Sum addSum(Sum s, Reg v) {
    const Reg lowBytes = _mm_and_si128(v, set1(0x00FF));
    const Reg highBytes = _mm_srli_epi16(v, 8);
    s = _mm_add_epi64(s, _mm_sad_epu8(lowBytes, zero()));
    return _mm_add_epi64(s, _mm_slli_epi64(_mm_sad_epu8(highBytes, zero()), 8));
  }
  static uint64_t totalSum(Sum s) {
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), s);
    return lanes[0] + lanes[1];
  }
  static uint16_t lowest(Reg x) {
    uint16_t lanes[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), x);
    // Lanes never loaded keep the starting 0xFFFF (low) or 0 (high), which cannot displace a real
    // extreme.
    return *std::min_element(lanes, lanes + 8);
  }
  static uint16_t highest(Reg x) {
    uint16_t lanes[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), x);
    return *std::max_element(lanes, lanes + 8);
  }
};

// Exponent 3 picks its own instantiation and any other value runs as 6, so callers pass only what
// inLanes accepts.
Terms metricTermsSse2(int exponent, const uint16_t* pixels, int columns, Region m, int level, int top, bool invert) {
  using camdetail::focus::metricTerms;
  if (exponent == 3) return metricTerms<Sse2, 3>(pixels, columns, m, level, top, invert);
  return metricTerms<Sse2, 6>(pixels, columns, m, level, top, invert);
}

Extremes extremesSse2(const uint16_t* pixels, int columns, Region s) {
  return camdetail::focus::extremes<Sse2>(pixels, columns, s);
}

void extremesAndTermsSse2(int exponent, const uint16_t* pixels, int columns, Region s, Region m, int level, int top,
                          bool invert, Extremes* e, Terms* t) {
  using camdetail::focus::extremesAndTerms;
  if (exponent == 3) return extremesAndTerms<Sse2, 3>(pixels, columns, s, m, level, top, invert, e, t);
  return extremesAndTerms<Sse2, 6>(pixels, columns, s, m, level, top, invert, e, t);
}
#endif

// One pixel at a time, any exponent: the definition itself.
Terms metricTermsScalar(int exponent, const uint16_t* pixels, int columns, Region m, int level, int top, bool invert) {
  // The same inversion as MetricRows::scalarValue: top - v, or 0 for a pixel at or above top.
  auto value = [&](int v) { return invert ? (v < top ? top - v : 0) : v; };
  Terms t;
  for (int r = m.firstRow; r <= m.lastRow; ++r) {
    const uint16_t* row = pixels + static_cast<size_t>(r) * columns;
    for (int c = m.firstCol; c <= m.lastCol; ++c) {
      const int p = value(row[c]);
      if (p <= level) continue;
      // The right neighbour and the pixel one row below; a term is counted only where that
      // neighbour is lower.
      const int neighbours[2] = {value(row[c + 1]), value(row[c + columns])};
      for (int q : neighbours)
        if (q < p) t.sum += std::fabs(dIntPower(p - q, exponent)), ++t.count;
    }
  }
  return t;
}

Extremes extremesScalar(const uint16_t* pixels, int columns, Region s) {
  Extremes e;
  for (int r = s.firstRow; r <= s.lastRow; ++r) {
    const uint16_t* row = pixels + static_cast<size_t>(r) * columns;
    for (int c = s.firstCol; c <= s.lastCol; ++c) {
      e.minimum = std::min(e.minimum, row[c]);
      e.maximum = std::max(e.maximum, row[c]);
      e.sum += row[c];
    }
    // The count grows by the row width per row, matching what ExtremeRows::end adds.
    e.count += static_cast<uint64_t>(s.lastCol - s.firstCol + 1);
  }
  return e;
}

// Two separate passes, so the image is read twice, unlike the vector versions.
void extremesAndTermsScalar(int exponent, const uint16_t* pixels, int columns, Region s, Region m, int level, int top,
                            bool invert, Extremes* e, Terms* t) {
  *e = extremesScalar(pixels, columns, s);
  *t = metricTermsScalar(exponent, pixels, columns, m, level, top, invert);
}

// The passes of this processor: 16 lanes with AVX2, else 8 (SSE2 is part of every x86-64),
// else one pixel at a time.
struct Passes {
  // Zero lanes means the scalar passes, which every field defaults to.
  int lanes = 0;
  Terms (*metric)(int, const uint16_t*, int, Region, int, int, bool) = metricTermsScalar;
  Extremes (*extremes)(const uint16_t*, int, Region) = extremesScalar;
  void (*both)(int, const uint16_t*, int, Region, Region, int, int, bool, Extremes*, Terms*) = extremesAndTermsScalar;
};
// lanes caps the width chosen. On an AVX2 processor, passesOf(8) gives SSE2 and passesOf(0) gives
// the scalar passes.
Passes passesOf(int lanes) {
#if defined(__x86_64__)
  // Also before the other static constructors have run.
  __builtin_cpu_init();
  if (lanes >= 16 && __builtin_cpu_supports("avx2"))
    return Passes{16, camdetail::focus::metricTermsAvx2, camdetail::focus::extremesAvx2,
                  camdetail::focus::extremesAndTermsAvx2};
#endif
#if defined(__SSE2__)
  if (lanes >= 8) return Passes{8, metricTermsSse2, extremesSse2, extremesAndTermsSse2};
#endif
  return Passes{};
}
// Chosen once at static initialisation, taking the widest passes the processor allows; focusLanes
// can replace them later.
Passes s_passes = passesOf(16);

// An integer threshold level within what 16-bit pixels can be compared with.
int truncatedLevel(double threshold) { return static_cast<int>(std::clamp(threshold, -100000.0, 100000.0)); }

// The regions of the figures and of the metric, and the metric's level.
Region statisticsRegion(int columns, int rows) {
  // A border of b pixels is dropped on every side: 100 columns keep columns b..99-b.
  const int b = camdetail::kStatisticsBorder;
  return Region{b, rows - b - 1, b, columns - b - 1};
}
Region metricRegion(int columns, int rows) {
  const int b = camdetail::kMetricBorder;
  return Region{b, rows - b - 1, b, columns - b - 1};
}
// True when the metric region holds at least one row and one column.
bool examined(int columns, int rows) {
  return rows > 2 * camdetail::kMetricBorder && columns > 2 * camdetail::kMetricBorder;
}
// Inverted, the level is m - threshold. With m 4000 and threshold 1000 the level is 3000, so only
// pixels darker than 1000 (inverted above 3000) count. A negative threshold is clamped to -100000
// and gives a level above 65535, which the callers treat as nothing to examine.
int metricLevel(double threshold, int m, bool invert) {
  // Dark objects: values inverted against the reference maximum.
  if (invert) return threshold < m ? m - truncatedLevel(threshold) : 0;
  return threshold > 0 ? truncatedLevel(threshold) : 0;
}
// The vector passes take the two exponents in use; any other goes pixel by pixel.
bool inLanes(int exponent) { return exponent == 3 || exponent == 6; }

// The centre pixel seeds minimum and maximum. For 5 columns and 3 rows that is p[1 * 5 + 2],
// element 7.
camdetail::ImageFigures figuresOf(const uint16_t* p, int columns, int rows, const Extremes& e) {
  camdetail::ImageFigures f;
  // Starting at the centre pixel, a new minimum and a new maximum are plain running
  // extremes.
  f.minimum = f.maximum = p[static_cast<size_t>(rows / 2) * columns + columns / 2];
  // An empty statistics region leaves the centre pixel as both extremes and the mean at its
  // default.
  if (e.count == 0) return f;
  f.minimum = std::min<int>(f.minimum, e.minimum);
  f.maximum = std::max<int>(f.maximum, e.maximum);
  f.mean = static_cast<double>(e.sum) / static_cast<double>(e.count);
  return f;
}

}  // namespace

namespace camdetail {

ImageFigures imageFigures(const uint16_t* p, int columns, int rows) {
  if (columns < 1 || rows < 1) return ImageFigures{};
  const Region s = statisticsRegion(columns, rows);
  // A region inverted by an image narrower than its borders is not passed to the vector code.
  const Extremes e = s.lastRow < s.firstRow || s.lastCol < s.firstCol ? Extremes{} : s_passes.extremes(p, columns, s);
  return figuresOf(p, columns, rows, e);
}

void figuresAndMetric(const uint16_t* p, int columns, int rows, double threshold, int referenceMax, double exponent,
                      int calcMethod, ImageFigures* figures, double* metric, int* count) {
  // The exponent is rounded to the nearest integer: 2.6 becomes 3.
  const int n = static_cast<int>(exponent + 0.5);
  const bool invert = calcMethod == 2;
  const int m = std::clamp(referenceMax, 0, 65535);
  const int level = metricLevel(threshold, m, invert);
  const Region s = statisticsRegion(columns, rows);
  // The one pass needs both regions and a level a pixel can pass.
  if (!inLanes(n) || !examined(columns, rows) || level >= 65535) {
    *figures = imageFigures(p, columns, rows);
    // The fallback takes two passes: the figures, then the metric (scalar when the exponent is not
    // 3 or 6).
    dFocusMetric(p, columns, rows, threshold, referenceMax, exponent, calcMethod, metric, count);
    return;
  }
  Extremes e;
  Terms t;
  // A single pass yields both figures and terms while each row is in the cache.
  s_passes.both(n, p, columns, s, metricRegion(columns, rows), level, m, invert, &e, &t);
  *figures = figuresOf(p, columns, rows, e);
  *metric = t.count ? t.sum / static_cast<double>(t.count) : 0;
  *count = static_cast<int>(std::min<int64_t>(t.count, INT32_MAX));
}

// A negative lanes value only queries the current width; any other value reselects the passes.
int focusLanes(int lanes) {
  if (lanes >= 0) s_passes = passesOf(lanes);
  return s_passes.lanes;
}

}  // namespace camdetail

// Repeated multiplication, as MetricRows uses; for n of 1 or less it returns x itself.
double dIntPower(double x, int n) {
  double r = x;
  for (int i = 1; i < n; ++i) r *= x;
  return r;
}

// The metric is the mean of the terms and 0 when there are none. The count is capped at INT32_MAX,
// and the return value is 0 on every path.
double dFocusMetric(const uint16_t* pixels, int columns, int rows, double threshold, int referenceMax,
                    double exponent, int calcMethod, double* metric, int* count) {
  const int n = static_cast<int>(exponent + 0.5);
  const bool invert = calcMethod == 2;
  const int m = std::clamp(referenceMax, 0, 65535);
  const int level = metricLevel(threshold, m, invert);
  Terms t;
  // Nothing lies above a level beyond the pixel range.
  if (examined(columns, rows) && level < 65535)
    t = (inLanes(n) ? s_passes.metric : metricTermsScalar)(n, pixels, columns, metricRegion(columns, rows), level, m,
                                                          invert);
  *metric = t.count ? t.sum / static_cast<double>(t.count) : 0;
  *count = static_cast<int>(std::min<int64_t>(t.count, INT32_MAX));
  return 0;
}

// Strict comparison keeps the first of equal values. The mark is '+' for the first point, '-' for
// the last and '|' between.
int iPickBestFocusPoint(const double* values, const double* zValues, int n, double* z, int* index, char* mark,
                        int pickMinimum) {
  // Fewer than three points are refused with 1 and the outputs are left untouched.
  if (n < 3) {
    UTL_vLogError("Insufficient number of points for focus analysis.\n");
    return 1;
  }
  double best = pickMinimum ? kFloatMax : -kFloatMax;
  // Stays at the middle point only when no value beats the start, for example when every value is
  // NaN.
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
