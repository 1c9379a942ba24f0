// The autofocus image figures in 16 lanes, for processors with AVX2. This unit alone is built
// for AVX2 and is called only once the processor has been found to have it.
#include "imaging/cam_focus_kernel.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace camdetail::focus {

namespace {

struct Avx2 {
  using Reg = __m256i;
  using Dbl = __m256d;
  // Pair sums of the pixels less 32768, in 32-bit lanes (a row of up to 32768 vectors cannot
  // overflow them), and the vectors added.
  struct Sum {
    __m256i pairs;
    int64_t vectors;
  };
  static constexpr int kLanes = 16;
  static constexpr int kDoubles = 4;
  static Reg load(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static Reg zero() { return _mm256_setzero_si256(); }
  static Reg set1(uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static Reg subsU16(Reg a, Reg b) { return _mm256_subs_epu16(a, b); }
  static Reg cmpEq16(Reg a, Reg b) { return _mm256_cmpeq_epi16(a, b); }
  static Reg andNot(Reg a, Reg b) { return _mm256_andnot_si256(a, b); }
  static Reg or_(Reg a, Reg b) { return _mm256_or_si256(a, b); }
  static bool allZero(Reg x) { return _mm256_testz_si256(x, x) != 0; }
  static int nonZeroLanes(Reg x) {
    const auto zeroBytes = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(x, zero())));
    return kLanes - __builtin_popcount(zeroBytes) / 2;
  }
  static void toDoubles(Reg x, Dbl out[4]) {
    const Reg lo = _mm256_unpacklo_epi16(x, zero()), hi = _mm256_unpackhi_epi16(x, zero());
    out[0] = _mm256_cvtepi32_pd(_mm256_castsi256_si128(lo));
    out[1] = _mm256_cvtepi32_pd(_mm256_extracti128_si256(lo, 1));
    out[2] = _mm256_cvtepi32_pd(_mm256_castsi256_si128(hi));
    out[3] = _mm256_cvtepi32_pd(_mm256_extracti128_si256(hi, 1));
  }
  static Dbl zeroD() { return _mm256_setzero_pd(); }
  static Dbl mul(Dbl a, Dbl b) { return _mm256_mul_pd(a, b); }
  static Dbl add(Dbl a, Dbl b) { return _mm256_add_pd(a, b); }
  static double totalD(Dbl x) {
    double lanes[4];
    _mm256_storeu_pd(lanes, x);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }
  static Reg minU16(Reg a, Reg b) { return _mm256_min_epu16(a, b); }
  static Reg maxU16(Reg a, Reg b) { return _mm256_max_epu16(a, b); }
  static Sum zeroSum() { return {zero(), 0}; }
  // Three operations a vector: the pixels made signed (less 32768), then summed in pairs; the
  // 32768s come back in totalSum.
  static Sum addSum(Sum s, Reg v) {
    const Reg offset = _mm256_xor_si256(v, set1(0x8000));
    s.pairs = _mm256_add_epi32(s.pairs, _mm256_madd_epi16(offset, set1(1)));
    ++s.vectors;
    return s;
  }
  static uint64_t totalSum(const Sum& s) {
    int32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), s.pairs);
    int64_t total = 0;
    for (int32_t l : lanes) total += l;
    return static_cast<uint64_t>(total + s.vectors * kLanes * 32768);
  }
  static uint16_t lowest(Reg x) {
    uint16_t lanes[16];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), x);
    uint16_t v = lanes[0];
    for (uint16_t l : lanes) v = l < v ? l : v;
    return v;
  }
  static uint16_t highest(Reg x) {
    uint16_t lanes[16];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), x);
    uint16_t v = lanes[0];
    for (uint16_t l : lanes) v = l > v ? l : v;
    return v;
  }
};

}  // namespace

Terms metricTermsAvx2(int exponent, const uint16_t* pixels, int columns, Region m, int level, int top, bool invert) {
  if (exponent == 3) return metricTerms<Avx2, 3>(pixels, columns, m, level, top, invert);
  return metricTerms<Avx2, 6>(pixels, columns, m, level, top, invert);
}

Extremes extremesAvx2(const uint16_t* pixels, int columns, Region s) { return extremes<Avx2>(pixels, columns, s); }

void extremesAndTermsAvx2(int exponent, const uint16_t* pixels, int columns, Region s, Region m, int level, int top,
                          bool invert, Extremes* e, Terms* t) {
  if (exponent == 3) return extremesAndTerms<Avx2, 3>(pixels, columns, s, m, level, top, invert, e, t);
  return extremesAndTerms<Avx2, 6>(pixels, columns, s, m, level, top, invert, e, t);
}

}  // namespace camdetail::focus

#endif
