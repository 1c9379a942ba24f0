#pragma once
// The vector parts of the dark-image statistics, written once over a lane policy V (8 lanes
// of SSE2 or 16 of AVX2, each in a translation unit built for it). Every function takes a
// block of at most kStatsBlock pixels, does whole vectors and returns the first index it left
// for the exact scalar code. Include only <cstddef>/<cstdint> and the intrinsics beside it: in
// the AVX2 unit any shared inline function would be compiled for AVX2 as well.
#include <cstddef>
#include <cstdint>

namespace camdetail::darkstats {

// A pixel this far above a neighbour is hot.
constexpr int kHotStep = 50;
// Pixels per block: the lane sums stay within their 16 and 32 bits.
constexpr size_t kStatsBlock = 32768;
// Differences from the mean below this keep the lane sums of squares within 31 bits.
constexpr int kSmallDifference = 4096;

// Pass one: the counted pixels and their sum.
struct CountSum {
  uint64_t count = 0, sum = 0;
};
// Pass two, around t (the mean rounded down), over the counted pixels d = p - t: how many
// lie above t, the sums of |d| and of d^2.
struct AroundMean {
  uint64_t above = 0, absSum = 0, squares = 0;
};

// The lanes of pixels i.. that count: "v - l < 50" is "max(v - 49, 0) <= l" in unsigned
// lanes, and "a <= b" is "saturated a - b == 0".
template <class V>
inline typename V::Reg countedLanes(const uint16_t* p, size_t i, typename V::Reg v) {
  const typename V::Reg a = V::subsU16(v, V::set1(kHotStep - 1));
  return V::cmpEq16(V::or_(V::subsU16(a, V::load(p + i - 1)), V::subsU16(a, V::load(p + i + 1))), V::zero());
}

template <class V>
size_t countLanes(const uint16_t* p, size_t first, size_t last, CountSum& r) {
  using R = typename V::Reg;
  // Unsigned lanes summed in pairs as signed ones: every lane shifted down by 32768 (the
  // lanes not counted as 0), and the shift added back at the end.
  const R half = V::set1(-32768), ones = V::set1(1);
  R count = V::zero(), sum = V::zero();
  size_t i = first, vectors = 0;
  for (; i + V::kLanes <= last; i += V::kLanes, ++vectors) {
    const R v = V::load(p + i);
    const R m = countedLanes<V>(p, i, v);
    count = V::sub16(count, m);
    sum = V::add32(sum, V::madd16(V::xor_(V::and_(v, m), half), ones));
  }
  r.count += V::total16(count);
  r.sum += static_cast<uint64_t>(V::total32(sum) + int64_t{32768} * static_cast<int64_t>(V::kLanes * vectors));
  return i;
}

template <class V>
size_t aroundLanes(const uint16_t* p, size_t first, size_t last, uint32_t t, AroundMean& r) {
  using R = typename V::Reg;
  // Signed differences: unsigned values shifted by half the range keep their order.
  const R half = V::set1(-32768), ones = V::set1(1), zero = V::zero();
  const R ts = V::xor_(V::set1(static_cast<int16_t>(t)), half);
  R above = zero, absSum = zero, squares = zero, worst = zero;
  size_t i = first;
  while (i + V::kLanes <= last) {
    // Squares of small differences fit 32-bit lanes for 64 vectors; then they go on in 64.
    R squares32 = zero;
    for (int n = 0; n < 64 && i + V::kLanes <= last; ++n, i += V::kLanes) {
      const R v = V::load(p + i);
      const R m = countedLanes<V>(p, i, v);
      const R d = V::and_(V::subsS16(V::xor_(v, half), ts), m);
      above = V::sub16(above, V::cmpGt16(d, zero));
      const R magnitude = V::maxS16(d, V::subsS16(zero, d));
      worst = V::maxS16(worst, magnitude);
      absSum = V::add32(absSum, V::madd16(magnitude, ones));
      squares32 = V::add32(squares32, V::madd16(d, d));
    }
    squares = V::add64(squares, V::widen32(squares32));
  }
  // A large difference may have overflowed a lane: the caller does the block exactly.
  if (V::max16(worst) >= kSmallDifference) return first;
  r.above += V::total16(above);
  r.absSum += static_cast<uint64_t>(V::total32(absSum));
  r.squares += V::total64(squares);
  return i;
}

}  // namespace camdetail::darkstats

#if defined(__x86_64__)
namespace camdetail::darkstats {
// The 16-lane passes (cam_darkstats_avx2.cpp): only for a processor with AVX2.
size_t countLanesAvx2(const uint16_t* p, size_t first, size_t last, CountSum& r);
size_t aroundLanesAvx2(const uint16_t* p, size_t first, size_t last, uint32_t t, AroundMean& r);
}  // namespace camdetail::darkstats
#endif
