// The bias calibrations: "CAM_FINDBIAS" (binning levels 1..n on a square window),
// "CAM_SETBIAS" (one level over the whole sensor), "CAM_GETBIAS" and the stability test
// "CAM_STABILITY". The bias is the mean of dark images of the camera's shortest exposure.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/net.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"

using namespace camdetail;

namespace {

constexpr uintmax_t kStabilityRecordLimit = 5u << 20;

// The deepest binning level a measurement may reach: the camera's, within the table.
int levelLimit(const QVCamInfo& info) { return std::min({info.maxBinX, info.maxBinY, CAM_BIAS_LEVELS}); }

// The mean of two dark images of pixels each; false when one could not be taken.
bool meanOfTwoDarks(int camera, float exposure, uint16_t* image, size_t pixels, double* mean) {
  double sum = 0;
  for (int n = 0; n < 2; ++n) {
    if (!takeDarkImage(camera, exposure, image)) return false;
    for (size_t i = 0; i < pixels; ++i) sum += image[i];
  }
  *mean = pixels ? sum / (2.0 * static_cast<double>(pixels)) : 0;
  return true;
}

// The table has entries for gains and speeds 1..8 only; a camera set beyond them cannot be
// calibrated (nothing would be stored, and a written key would never be loaded).
bool inTable(int camera, const QVCamInfo& info, const char* word) {
  if (info.gain >= 1 && info.gain <= CAM_BIAS_GAINS && info.speed >= 1 && info.speed <= CAM_BIAS_SPEEDS) return true;
  calibrationFailed("%s: camera %d is at gain %d, speed %d; the bias table holds gains 1..%d and speeds 1..%d.\n",
                    word, camera, info.gain, info.speed, CAM_BIAS_GAINS, CAM_BIAS_SPEEDS);
  return false;
}

// Writes the levels' list as the key of the camera's current gain and speed. A write that
// fails leaves the file as it was and the measurement standing; only a missing INI file
// fails it.
int saveBias(int camera, const QVCamInfo& info, int levels) {
  char key[48], list[COM_REPLY_LEN];
  snprintf(key, sizeof key, "%s %d %d", "Bias Level", info.gain, info.speed);
  biasList(camera, levels, list, sizeof list);
  const int status = writeCameraKey(camera, key, list);
  if (status == 1) {
    calibrationFailed("Unable to get configuration file name.\n");
    return 1;
  }
  if (status != 0) UTL_vLogError("Unable to modify camera bias.\n");
  return 0;
}

}  // namespace

namespace camdetail {

void biasList(int camera, int levels, char* out, size_t size) {
  float values[CAM_BIAS_LEVELS];
  const int count = std::clamp(levels, 0, CAM_BIAS_LEVELS);
  for (int level = 1; level <= count; ++level) values[level - 1] = CAM_fGetBiasLevel(camera, level);
  valueList(values, count, out, size);
}

}  // namespace camdetail

int CAM_iFindBias(int camera, int levels, int save) {
  clearCalibrationFailure();
  const QVCamInfo* info = calibrationCamera(camera);
  if (!info) return 1;
  if (levels < 1 || levels > levelLimit(*info)) {
    calibrationFailed("CAM_FINDBIAS: invalid number of binning levels.\n");
    return 1;
  }
  if (!inTable(camera, *info, "CAM_FINDBIAS")) return 1;
  const int size = biasSquareSize(info->maxUsableCols, info->maxUsableRows);
  auto image = allocatePixels(static_cast<size_t>(size) * static_cast<size_t>(size),
                              "Unable to allocate memory for bias measurement.\n");
  if (!image) return 1;

  RestoreConfiguration restore(camera);
  const float shortest = shortestExposure(camera);
  // Two images at the deepest binning settle the camera; they are not evaluated.
  const int deepest = std::min(info->maxBinX, info->maxBinY);
  if (!configureImage(camera, size / deepest, size / deepest, deepest, shortest)) return 1;
  // Thrown away: the measured images below answer for the camera.
  for (int n = 0; n < 2; ++n) (void)takeDarkImage(camera, shortest, image.get());

  // A level whose images failed keeps its entry: a mean of stale pixels is no bias.
  bool failed = false;
  for (int level = 1; level <= levels; ++level) {
    const int side = size / level;
    double bias = 0;
    if (!configureImage(camera, side, side, level, shortest) ||
        !meanOfTwoDarks(camera, shortest, image.get(), static_cast<size_t>(side) * static_cast<size_t>(side), &bias) ||
        CAM_iSetBiasLevel(camera, level, static_cast<float>(bias)) != 0)
      failed = true;
  }
  if (failed) return 1;
  return save ? saveBias(camera, *info, levels) : 0;
}

int CAM_iSetBias(int camera, int level, int save) {
  clearCalibrationFailure();
  const QVCamInfo* info = calibrationCamera(camera);
  if (!info) return 1;
  if (level < 1 || level > levelLimit(*info)) {
    calibrationFailed("CAM_SETBIAS: invalid binning level.\n");
    return 1;
  }
  if (!inTable(camera, *info, "CAM_SETBIAS")) return 1;
  const CamSetup& s = g_CamSetup[camera - 1];
  const int cols = info->maxUsableCols - s.skipCols;
  const int rows = info->maxUsableRows - s.skipRows;
  const int deepest = std::min(info->maxBinX, info->maxBinY);
  if (cols / deepest <= 0 || rows / deepest <= 0) {
    calibrationFailed("CAM_SETBIAS: invalid number of pixels in image.\n");
    return 1;
  }
  auto image = allocatePixels(sensorPixels(*info, cols, rows), "Unable to allocate memory for bias measurement.\n");
  if (!image) return 1;

  RestoreConfiguration restore(camera);
  const float shortest = shortestExposure(camera);
  if (!configureImage(camera, cols / deepest, rows / deepest, deepest, shortest)) return 1;
  // Thrown away: the measured images below answer for the camera.
  for (int n = 0; n < 2; ++n) (void)takeDarkImage(camera, shortest, image.get());

  double bias = 0;
  const size_t pixels = static_cast<size_t>(cols / level) * static_cast<size_t>(rows / level);
  if (!configureImage(camera, cols / level, rows / level, level, shortest) ||
      !meanOfTwoDarks(camera, shortest, image.get(), pixels, &bias))
    return 1;
  if (CAM_iSetBiasLevel(camera, level, static_cast<float>(bias)) != 0) return 1;
  return save ? saveBias(camera, *info, info->maxBinX) : 0;
}

int CAM_iMeasureBiasStability(int camera, double duration, double delay) {
  clearCalibrationFailure();
  const QVCamInfo* info = calibrationCamera(camera);
  if (!info) return 1;
  const CamSetup& s = g_CamSetup[camera - 1];
  const int cols = std::max(0, info->maxUsableCols - s.skipCols);
  const int rows = std::max(0, info->maxUsableRows - s.skipRows);
  const size_t pixels = static_cast<size_t>(cols) * static_cast<size_t>(rows);
  // Room for whatever image the camera delivers, as for the other calibrations.
  auto image = allocatePixels(sensorPixels(*info, cols, rows), "Unable to allocate memory for bias stability test.\n");
  if (!image) return 1;

  RestoreConfiguration restore(camera);
  const float shortest = shortestExposure(camera);
  if (!configureImage(camera, cols, rows, 1, shortest)) return 1;
  std::unique_ptr<FILE, int (*)(FILE*)> record(
      openRecord("bias_stability_record.txt", "CAM_iMeasureBiasStability: Could not open log file, logging disabled.\n",
                 kStabilityRecordLimit),
      fclose);
  if (record) fflush(record.get());

  for (int n = 0; n < 2; ++n)
    if (!takeDarkImage(camera, shortest, image.get(), 0.3)) return 1;

  const double start = UTL_dGetSeconds(0);
  for (int number = 1; UTL_dGetSeconds(start) < duration; ++number) {
    float celsius = 0;
    // A temperature the camera did not report is recorded as none, never as 0 degrees.
    if (QVCamGetTemp(camera, &celsius) != 0) celsius = NAN;
    if (!takeDarkImage(camera, shortest, image.get())) return 1;
    const DarkStats stats = darkImageStats(image.get(), pixels);
    char line[160];
    snprintf(line, sizeof line, "%6d  %7.2f  %6.2f  %8.2f  %8.3f  %8.3f  %6d\n", number, UTL_dGetSeconds(start),
             static_cast<double>(celsius), stats.mean, stats.sd, stats.meanAbsDev, stats.excluded);
    UTL_vLogInfo("%s", line);
    if (record) {
      fputs(line, record.get());
      fflush(record.get());
    }
    // The client's "X" or the console's ESC ends a watch that may have been asked for days.
    if (COM_iPause(delay, 1) == COM_PAUSE_ABORTED) {
      calibrationFailed("CAM_STABILITY: aborted.\n");
      return 1;
    }
    if (calibrationStopped("CAM_STABILITY")) return 1;
  }
  return 0;
}

void CAM_iFindBiasCommand() {
  int camera = 0;
  const CameraCheck check{"CAM_FINDBIAS", "SYNTAX ERROR: use \"CAM_FINDBIAS,m,num_binning_levels,save_flag,all\"\n",
                          1, false, kLogSyntax | kLogAvailable};
  if (!checkCamera(check, &camera)) return;
  int levels = 3, save = 0, all = 0;
  if (!COM_bOptionalArgument(1, &levels, 1) || !COM_bOptionalArgument(2, &save, 1) ||
      !COM_bOptionalArgument(3, &all, 1)) {
    refuse(check.syntax, true);
    return;
  }
  UTL_vLogInfo("Measuring camera bias level(s)%s...\n", all ? "All gains and speeds" : "");
  const QVCamInfo* info = g_CamInfoPtrs[camera - 1];
  if (!info) return;
  char list[COM_REPLY_LEN];

  if (!all) {
    if (CAM_iFindBias(camera, levels, save) != 0) {
      refuse(lastCalibrationFailure(), false);
      return;
    }
    biasList(camera, levels, list, sizeof list);
    UTL_vLogInfo("Bias Level(s) at %0f kHz: %s\n", info->speeds[std::clamp(info->speed, 1, QVCAM_MAX_SPEEDS) - 1],
                 list);
  } else {
    clearCalibrationFailure();
    if (levels < 1 || levels > levelLimit(*info)) {
      calibrationFailed("CAM_FINDBIAS: invalid number of binning levels.\n");
      refuse(lastCalibrationFailure(), false);
      return;
    }
    const int speeds = std::min(info->numSpeeds, CAM_BIAS_SPEEDS);
    const int gains = std::min(info->numGains, CAM_BIAS_GAINS);
    if (speeds < info->numSpeeds || gains < info->numGains)
      UTL_vLogError("CAM_FINDBIAS: the bias table holds gains 1..%d and speeds 1..%d; the others are not measured.\n",
                    CAM_BIAS_GAINS, CAM_BIAS_SPEEDS);
    const int gainBefore = info->gain, speedBefore = info->speed;
    bool failed = false;
    char failure[512] = "";
    // A bias measured at a speed or gain the camera did not take would be stored as that one's.
    auto refused = [&](const char* what, int value) {
      if (!failed) snprintf(failure, sizeof failure, "CAM_FINDBIAS: camera %d did not take %s %d.\n", camera, what,
                            value);
      failed = true;
      UTL_vLogError("CAM_FINDBIAS: camera %d did not take %s %d.\n", camera, what, value);
    };
    for (int speed = 1; speed <= speeds; ++speed) {
      if (QVCamSetSpeed(camera, speed) != 0) {
        refused("speed", speed);
        continue;
      }
      for (int gain = 1; gain <= gains; ++gain) {
        if (QVCamSetGain(camera, gain) != 0) {
          refused("gain", gain);
          continue;
        }
        if (CAM_iFindBias(camera, levels, save) != 0 && !failed) {
          failed = true;
          snprintf(failure, sizeof failure, "%s", lastCalibrationFailure());
        }
        biasList(camera, levels, list, sizeof list);
        UTL_vLogInfo("Bias Level(s) at %0f KHz, %0.2fX gain: %s\n", info->speeds[speed - 1],
                     static_cast<double>(info->gains[gain - 1]), list);
      }
    }
    // The passes leave the camera at the last gain and speed; the client's stay in force.
    if (QVCamSetSpeed(camera, speedBefore) != 0) refused("speed", speedBefore);
    if (QVCamSetGain(camera, gainBefore) != 0) refused("gain", gainBefore);
    if (failed) {
      refuse(failure, false);
      return;
    }
  }
  COM_iPostStatus(620, 5, "Measured camera bias level(s).", 0);
  biasList(camera, levels, g_Response.text, sizeof g_Response.text);
  succeed();
}

void CAM_iSetBiasCommand() {
  int camera = 0;
  const CameraCheck check{"CAM_SETBIAS", "SYNTAX ERROR: use \"CAM_SETBIAS, m,binning_level,save_flag\"\n", 1, false,
                          kLogSyntax | kLogAvailable};
  if (!checkCamera(check, &camera)) return;
  int level = 1, save = 0;
  if (!COM_bOptionalArgument(1, &level, 1) || !COM_bOptionalArgument(2, &save, 1)) {
    refuse(check.syntax, true);
    return;
  }
  UTL_vLogInfo("Measuring camera bias level...\n");
  if (CAM_iSetBias(camera, level, save) != 0) {
    refuse(lastCalibrationFailure(), false);
    return;
  }
  const QVCamInfo* info = g_CamInfoPtrs[camera - 1];
  biasList(camera, info ? info->maxBinX : 0, g_Response.text, sizeof g_Response.text);
  succeed();
}

void CAM_iGetBiasCommand() {
  int camera = 0;
  const CameraCheck check{"CAM_GETBIAS", "SYNTAX ERROR: use \"CAM_GETBIAS,m[,binning,gain_num,speed_num]\"\n", 1,
                          false, kLogSyntax | kLogAvailable};
  if (!checkCamera(check, &camera)) return;
  const QVCamInfo* info = g_CamInfoPtrs[camera - 1];
  if (!info) return;
  int binning = info->bx, gain = info->gain, speed = info->speed;
  if (!COM_bOptionalArgument(1, &binning) || !COM_bOptionalArgument(2, &gain) || !COM_bOptionalArgument(3, &speed)) {
    refuse(check.syntax, true);
    return;
  }
  // Within the camera's range and the table's, whichever is smaller.
  auto within = [](int value, int cameraMax, int tableMax) {
    return std::clamp(value, 1, std::max(1, std::min(cameraMax, tableMax)));
  };
  binning = within(binning, info->maxBinX, CAM_BIAS_LEVELS);
  gain = within(gain, info->numGains, CAM_BIAS_GAINS);
  speed = within(speed, info->numSpeeds, CAM_BIAS_SPEEDS);
  snprintf(g_Response.text, sizeof g_Response.text, "%f",
           static_cast<double>(g_CamBiasTable[camera - 1][binning - 1][gain - 1][speed - 1]));
  succeed();
}

void CAM_iMeasureBiasStabilityCommand() {
  CameraCheck check{"CAM_STABILITY", "SYNTAX ERROR: use \"CAM_STABILITY, m, duration, delay\"\n", 1, false,
                    kLogSyntax | kLogAvailable};
  check.namedUnavailable = true;
  int camera = 0;
  if (!checkCamera(check, &camera)) return;
  double duration = 600, delay = 10;
  if (!COM_bOptionalArgument(1, &duration, 1) || !COM_bOptionalArgument(2, &delay, 1) || duration < 0 || delay < 0) {
    COM_iRefuse(1, "%s", check.syntax);
    return;
  }
  // A pause longer than the whole test would only hold the controller after it.
  delay = std::min(delay, duration);
  UTL_vLogInfo("Measuring camera %d stability (%.2f/%.2f secs)...\n", camera, duration, delay);
  if (CAM_iMeasureBiasStability(camera, duration, delay) == 0) succeed();
}
