// The bias and dark-current tables: loaded from the camera sections at start-up, read by
// the image correction, rewritten by the calibrations. Gain and speed numbers beyond the
// table (a camera may have more) have no entries: they are neither loaded nor stored.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/cfg.h"
#include "common/utl.h"
#include "imaging/cam.h"
#include "imaging/cam_darkstats_kernel.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam_info.h"

namespace {

bool inTable(int camera, int level, int gain, int speed) {
  return camera >= 1 && camera <= CAM_MAX_CAMERAS && level >= 1 && level <= CAM_BIAS_LEVELS && gain >= 1 &&
         gain <= CAM_BIAS_GAINS && speed >= 1 && speed <= CAM_BIAS_SPEEDS;
}

// The entry of the camera's current gain and speed, or null outside the table.
float* currentEntry(int camera, int binning) {
  if (camera < 1 || camera > CAM_MAX_CAMERAS) return nullptr;
  const QVCamInfo* info = g_CamInfoPtrs[camera - 1];
  if (!info || !inTable(camera, binning, info->gain, info->speed)) return nullptr;
  return &g_CamBiasTable[camera - 1][binning - 1][info->gain - 1][info->speed - 1];
}

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n'; }

// The text of a key of the camera's section; false when it is missing or empty.
bool readText(const char* path, const char* section, const char* key, char* text) {
  text[0] = '\0';
  return CFG_iReadField(path, section, key, text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, 0) == 0 &&
         text[0] != '\0';
}

}  // namespace

float CAM_fGetBiasLevel(int camera, int binning) {
  const float* entry = currentEntry(camera, binning);
  return entry ? *entry : 0.0f;
}

int CAM_iSetBiasLevel(int camera, int binning, float value) {
  float* entry = currentEntry(camera, binning);
  if (!entry) return 1;
  *entry = value;
  return 0;
}

namespace camdetail {

int parseLevelList(const char* text, float* out, int max) {
  int count = 0;
  const char* p = text;
  while (count < max) {
    while (*p && isSeparator(*p)) ++p;
    if (!*p) break;
    char token[64];
    size_t len = 0;
    while (p[len] && !isSeparator(p[len])) ++len;
    size_t copy = len < sizeof token - 1 ? len : sizeof token - 1;
    memcpy(token, p, copy);
    token[copy] = '\0';
    if (!UTL_iScanFloat(token, &out[count])) break;
    ++count;
    p += len;
  }
  return count;
}

void loadBiasTables(int camera, const char* path, const QVCamInfo& info) {
  if (camera < 1 || camera > CAM_MAX_CAMERAS) return;
  char section[32];
  sectionName(camera, section, sizeof section);
  char text[CFG_TEXT_LEN];
  float values[CAM_BIAS_LEVELS];
  for (int speed = 1; speed <= info.numSpeeds && speed <= CAM_BIAS_SPEEDS; ++speed) {
    for (int gain = 1; gain <= info.numGains && gain <= CAM_BIAS_GAINS; ++gain) {
      for (int level = 1; level <= CAM_BIAS_LEVELS; ++level) g_CamBiasTable[camera - 1][level - 1][gain - 1][speed - 1] = 0;
      char key[48];
      snprintf(key, sizeof key, "%s %d %d", "Bias Level", gain, speed);
      if (!readText(path, section, key, text)) continue;
      int n = parseLevelList(text, values, CAM_BIAS_LEVELS);
      // A short list: the remaining levels repeat its last value.
      for (int level = 1; level <= CAM_BIAS_LEVELS && n > 0; ++level)
        g_CamBiasTable[camera - 1][level - 1][gain - 1][speed - 1] = values[level <= n ? level - 1 : n - 1];
    }
  }

  float* rates = g_CamDcRateTable[camera - 1];
  for (int level = 0; level < CAM_BIAS_LEVELS; ++level) rates[level] = 0;
  if (!readText(path, section, "DC Rate", text)) return;
  int n = parseLevelList(text, values, CAM_BIAS_LEVELS);
  // Dark signal grows with the binned area: the remaining levels scale level 1's rate.
  for (int level = 1; level <= CAM_BIAS_LEVELS && n > 0; ++level)
    rates[level - 1] = level <= n ? values[level - 1] : static_cast<float>(level * level) * values[0];
}

void floorBias(int camera, const QVCamInfo& info, int offset) {
  if (camera < 1 || camera > CAM_MAX_CAMERAS) return;
  const auto floor = static_cast<float>(offset);
  for (int speed = 1; speed <= info.numSpeeds && speed <= CAM_BIAS_SPEEDS; ++speed)
    for (int gain = 1; gain <= info.numGains && gain <= CAM_BIAS_GAINS; ++gain)
      for (int level = 1; level <= CAM_BIAS_LEVELS; ++level) {
        float& entry = g_CamBiasTable[camera - 1][level - 1][gain - 1][speed - 1];
        if (entry < floor) entry = floor;
      }
}

}  // namespace camdetail

namespace camdetail {

namespace {

using darkstats::AroundMean;
using darkstats::CountSum;

// 1 when pixel i counts: less than kHotStep above each neighbour (signed: a pixel below its
// neighbours always counts).
inline uint32_t counts(const uint16_t* p, size_t i) {
  const int v = p[i];
  return static_cast<uint32_t>(v - p[i - 1] < darkstats::kHotStep) &
         static_cast<uint32_t>(v - p[i + 1] < darkstats::kHotStep);
}

void countScalar(const uint16_t* p, size_t first, size_t last, CountSum& r) {
  for (size_t i = first; i < last; ++i) {
    const uint32_t c = counts(p, i);
    r.count += c;
    r.sum += p[i] & (0u - c);
  }
}

void aroundScalar(const uint16_t* p, size_t first, size_t last, uint32_t t, AroundMean& r) {
  for (size_t i = first; i < last; ++i) {
    if (!counts(p, i)) continue;
    const int64_t d = int64_t{p[i]} - t;
    r.squares += static_cast<uint64_t>(d * d);
    r.absSum += static_cast<uint64_t>(d < 0 ? -d : d);
    r.above += d > 0;
  }
}

#if defined(__SSE2__)
struct Sse2 {
  using Reg = __m128i;
  static constexpr size_t kLanes = 8;
  static Reg load(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static Reg zero() { return _mm_setzero_si128(); }
  static Reg set1(int16_t v) { return _mm_set1_epi16(v); }
  static Reg subsU16(Reg a, Reg b) { return _mm_subs_epu16(a, b); }
  static Reg subsS16(Reg a, Reg b) { return _mm_subs_epi16(a, b); }
  static Reg cmpEq16(Reg a, Reg b) { return _mm_cmpeq_epi16(a, b); }
  static Reg cmpGt16(Reg a, Reg b) { return _mm_cmpgt_epi16(a, b); }
  static Reg and_(Reg a, Reg b) { return _mm_and_si128(a, b); }
  static Reg or_(Reg a, Reg b) { return _mm_or_si128(a, b); }
  static Reg xor_(Reg a, Reg b) { return _mm_xor_si128(a, b); }
  static Reg sub16(Reg a, Reg b) { return _mm_sub_epi16(a, b); }
  static Reg add32(Reg a, Reg b) { return _mm_add_epi32(a, b); }
  static Reg add64(Reg a, Reg b) { return _mm_add_epi64(a, b); }
  static Reg madd16(Reg a, Reg b) { return _mm_madd_epi16(a, b); }
  static Reg maxS16(Reg a, Reg b) { return _mm_max_epi16(a, b); }
  static Reg widen32(Reg x) { return _mm_add_epi64(_mm_unpacklo_epi32(x, zero()), _mm_unpackhi_epi32(x, zero())); }
  template <typename T, size_t N>
  static void lanes(Reg x, T (&out)[N]) {
    static_assert(sizeof out == sizeof x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
  }
  static uint64_t total16(Reg x) {
    uint16_t v[8];
    lanes(x, v);
    uint64_t total = 0;
    for (uint16_t e : v) total += e;
    return total;
  }
  static int64_t total32(Reg x) {
    int32_t v[4];
    lanes(x, v);
    return int64_t{v[0]} + v[1] + v[2] + v[3];
  }
  static uint64_t total64(Reg x) {
    uint64_t v[2];
    lanes(x, v);
    return v[0] + v[1];
  }
  static int max16(Reg x) {
    int16_t v[8];
    lanes(x, v);
    return *std::max_element(v, v + 8);
  }
};
#endif

// The vector passes of this processor: 16 lanes with AVX2, else 8 (SSE2 is part of every
// x86-64), else none.
struct Passes {
  int lanes = 0;
  size_t (*count)(const uint16_t*, size_t, size_t, CountSum&) = nullptr;
  size_t (*around)(const uint16_t*, size_t, size_t, uint32_t, AroundMean&) = nullptr;
};
Passes passesOf(int lanes) {
#if defined(__x86_64__)
  // Also before the other static constructors have run.
  __builtin_cpu_init();
  if (lanes >= 16 && __builtin_cpu_supports("avx2"))
    return Passes{16, darkstats::countLanesAvx2, darkstats::aroundLanesAvx2};
#endif
#if defined(__SSE2__)
  if (lanes >= 8) return Passes{8, darkstats::countLanes<Sse2>, darkstats::aroundLanes<Sse2>};
#endif
  return Passes{};
}
Passes s_passes = passesOf(16);

}  // namespace

// Two passes over the counted pixels, as the definition asks, but in integers: the first
// sums the pixels; the second, once the mean m is known, sums the differences d = p - t from
// t = floor(m), their magnitudes and squares. The figures follow exactly, with D = sum of d
// (below k): sum of (p - m)^2 = sum of d^2 - D^2 / k, and sum of |p - m| = sum of |d| +
// D / k x (pixels at or below t - pixels above it). Every image of the stability test and of
// the dark-current measurement is a full frame, so the passes run on whole vectors where
// they can; a block with differences too large for the lanes is done one pixel at a time.
DarkStats darkImageStats(const uint16_t* p, size_t n) {
  DarkStats s;
  if (n <= 2) return s;
  const Passes& passes = s_passes;
  const size_t end = n - 1;
  CountSum one;
  for (size_t first = 1; first < end; first += darkstats::kStatsBlock) {
    const size_t last = std::min(end, first + darkstats::kStatsBlock);
    countScalar(p, passes.count ? passes.count(p, first, last, one) : first, last, one);
  }
  const uint64_t k = one.count, sum = one.sum;
  s.excluded = static_cast<int>(n - k - 2);
  if (k == 0) return s;

  const auto t = static_cast<uint32_t>(sum / k);
  AroundMean two;
  for (size_t first = 1; first < end; first += darkstats::kStatsBlock) {
    const size_t last = std::min(end, first + darkstats::kStatsBlock);
    aroundScalar(p, passes.around ? passes.around(p, first, last, t, two) : first, last, t, two);
  }

  using Wide = __int128;
  const auto kd = static_cast<double>(k);
  s.mean = static_cast<double>(sum) / kd;
  const Wide offset = static_cast<Wide>(sum - t * k);
  const Wide spread = Wide{static_cast<int64_t>(k)} * static_cast<Wide>(two.squares) - offset * offset;
  if (k >= 2) s.sd = std::sqrt(static_cast<double>(spread) / kd / static_cast<double>(k - 1));
  const Wide below = static_cast<Wide>(k - two.above);
  const Wide absDev = static_cast<Wide>(k) * static_cast<Wide>(two.absSum) + offset * (below - Wide{static_cast<int64_t>(two.above)});
  s.meanAbsDev = static_cast<double>(absDev) / kd / kd;
  return s;
}

int darkStatsLanes(int lanes) {
  if (lanes >= 0) s_passes = passesOf(lanes);
  return s_passes.lanes;
}

int biasSquareSize(int usableCols, int usableRows) {
  int size = 2;
  // Doubles while a quarter of the sensor still holds it both ways; the cap only keeps a
  // nonsense geometry from overflowing.
  if (usableCols > 8) {
    while (size < (1 << 24)) {
      if (4 * size >= usableRows) break;
      size *= 2;
      if (4 * size >= usableCols) break;
    }
  }
  return size;
}

}  // namespace camdetail
