// The bias and dark-current tables: loaded from the camera sections at start-up, read by
// the image correction, rewritten by the calibrations. Gain and speed numbers beyond the
// table (a camera may have more) have no entries: they are neither loaded nor stored.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/cfg.h"
#include "imaging/cam.h"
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
  if (float* entry = currentEntry(camera, binning)) *entry = value;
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
    if (sscanf(token, "%f", &out[count]) != 1) break;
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

// A pixel this far above a neighbour is hot.
constexpr int kHotStep = 50;
// Pixels per block of the statistics: block sums stay within 32 bits, which lets the
// compiler run the passes on whole vectors.
constexpr size_t kBlock = 32768;

// 1 when pixel i counts: less than kHotStep above each neighbour (signed: a pixel below its
// neighbours always counts).
inline uint32_t counts(const uint16_t* p, size_t i) {
  const int v = p[i];
  return static_cast<uint32_t>(v - p[i - 1] < kHotStep) & static_cast<uint32_t>(v - p[i + 1] < kHotStep);
}

}  // namespace

// Two passes over the counted pixels, as the definition asks, but in integers: the first
// sums the pixels and their squares (the spread follows from these exactly), the second,
// once the mean is known, sums those at or below it (the mean absolute deviation follows,
// since |p - m| = (p - m) + 2 max(m - p, 0)). Exact, and the integer passes run on whole
// vectors, which matters: every image of the stability test and the dark-current
// measurement is a full frame.
DarkStats darkImageStats(const uint16_t* p, size_t n) {
  DarkStats s;
  if (n <= 2) return s;
  const size_t end = n - 1;
  uint64_t k = 0, sum = 0, sumSq = 0;
  for (size_t first = 1; first < end; first += kBlock) {
    const size_t last = std::min(end, first + kBlock);
    uint32_t bk = 0, bsum = 0;
    uint64_t bsq = 0;
    for (size_t i = first; i < last; ++i) {
      const uint32_t c = counts(p, i);
      const uint32_t v = p[i] & (0u - c);
      bk += c;
      bsum += v;
      bsq += static_cast<uint64_t>(v * v);
    }
    k += bk;
    sum += bsum;
    sumSq += bsq;
  }
  s.excluded = static_cast<int>(n - k - 2);
  if (k == 0) return s;

  // The counted pixels at or below the mean: p < m and p <= floor(m) differ only by pixels
  // equal to the mean, which add nothing to the deviation.
  const uint64_t floorMean = sum / k;
  uint64_t below = 0, sumBelow = 0;
  for (size_t first = 1; first < end; first += kBlock) {
    const size_t last = std::min(end, first + kBlock);
    uint32_t bk = 0, bsum = 0;
    for (size_t i = first; i < last; ++i) {
      const uint32_t c = counts(p, i) & static_cast<uint32_t>(p[i] <= floorMean);
      bk += c;
      bsum += p[i] & (0u - c);
    }
    below += bk;
    sumBelow += bsum;
  }

  const auto kd = static_cast<double>(k);
  s.mean = static_cast<double>(sum) / kd;
  // Sum of squared deviations = (k sumSq - sum^2) / k, exact in 128 bits.
  const unsigned __int128 spread = static_cast<unsigned __int128>(k) * sumSq - static_cast<unsigned __int128>(sum) * sum;
  if (k >= 2) s.sd = std::sqrt(static_cast<double>(spread) / kd / static_cast<double>(k - 1));
  // Sum of |d| = 2 (below x sum - sumBelow x k) / k.
  const unsigned __int128 absDev =
      static_cast<unsigned __int128>(below) * sum - static_cast<unsigned __int128>(sumBelow) * k;
  s.meanAbsDev = 2.0 * static_cast<double>(absDev) / kd / kd;
  return s;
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
