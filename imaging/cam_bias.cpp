// The bias and dark-current tables: loaded from the camera sections at start-up, read by
// the image correction, rewritten by the calibrations. Gain and speed numbers beyond the
// table (a camera may have more) have no entries: they are neither loaded nor stored.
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
