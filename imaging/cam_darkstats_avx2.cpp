// The dark-image statistics' vector passes in 16 lanes, for processors with AVX2. This unit
// alone is built for AVX2 and is called only once the processor has been found to have it.
#include "imaging/cam_darkstats_kernel.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace camdetail::darkstats {

namespace {

// The lane policy for the kernel templates: each operation maps to one AVX2 instruction on sixteen
// 16-bit lanes, or on eight 32-bit or four 64-bit lanes for the wider sums.
struct Avx2 {
  using Reg = __m256i;
  static constexpr size_t kLanes = 16;
  static Reg load(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static Reg zero() { return _mm256_setzero_si256(); }
  static Reg set1(int16_t v) { return _mm256_set1_epi16(v); }
  static Reg subsU16(Reg a, Reg b) { return _mm256_subs_epu16(a, b); }
  static Reg subsS16(Reg a, Reg b) { return _mm256_subs_epi16(a, b); }
  static Reg cmpEq16(Reg a, Reg b) { return _mm256_cmpeq_epi16(a, b); }
  static Reg cmpGt16(Reg a, Reg b) { return _mm256_cmpgt_epi16(a, b); }
  static Reg and_(Reg a, Reg b) { return _mm256_and_si256(a, b); }
  static Reg or_(Reg a, Reg b) { return _mm256_or_si256(a, b); }
  static Reg xor_(Reg a, Reg b) { return _mm256_xor_si256(a, b); }
  static Reg sub16(Reg a, Reg b) { return _mm256_sub_epi16(a, b); }
  static Reg add32(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  static Reg add64(Reg a, Reg b) { return _mm256_add_epi64(a, b); }
  static Reg madd16(Reg a, Reg b) { return _mm256_madd_epi16(a, b); }
  static Reg maxS16(Reg a, Reg b) { return _mm256_max_epi16(a, b); }
  // Interleaving with zero extends the 32-bit lanes as unsigned. The add pairs lanes (0,2), (1,3),
  // (4,6) and (5,7), so four 64-bit lanes hold the whole sum.
  static Reg widen32(Reg x) {
    return _mm256_add_epi64(_mm256_unpacklo_epi32(x, zero()), _mm256_unpackhi_epi32(x, zero()));
  }
  // The lanes are read as unsigned counts and summed in 64 bits, so sixteen full lanes cannot
  // overflow.
  static uint64_t total16(Reg x) {
    uint16_t lanes[16];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), x);
    uint64_t total = 0;
    for (uint16_t v : lanes) total += v;
    return total;
  }
  // The lanes are signed, because countLanes shifts each pixel down by 32768, which makes its pair
  // sums negative.
  static int64_t total32(Reg x) {
    int32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), x);
    int64_t total = 0;
    for (int32_t v : lanes) total += v;
    return total;
  }
  static uint64_t total64(Reg x) {
    uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), x);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
  // Signed lanes, matching the maxS16 magnitudes the caller compares against kSmallDifference.
  static int max16(Reg x) {
    int16_t lanes[16];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), x);
    int top = lanes[0];
    for (int16_t v : lanes) top = v > top ? v : top;
    return top;
  }
};

}  // namespace

// The templates are instantiated here so that only this AVX2-built unit holds their code. The
// return value is the first index left for the scalar code.
size_t countLanesAvx2(const uint16_t* p, size_t first, size_t last, CountSum& r) {
  return countLanes<Avx2>(p, first, last, r);
}

// Returns first unchanged when a difference is too large, which hands the whole block to the exact
// code.
size_t aroundLanesAvx2(const uint16_t* p, size_t first, size_t last, uint32_t t, AroundMean& r) {
  return aroundLanes<Avx2>(p, first, last, t, r);
}

}  // namespace camdetail::darkstats

#endif
