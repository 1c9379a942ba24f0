// "CAM_MEASUREDC": the dark-current rate of binning levels 1..n, the slope of the mean dark
// level against the exposure time over ten dark images from the shortest exposure to 8 s.
#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <memory>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/utl_fit.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"

using namespace camdetail;

namespace {

// The last exposure of the series is set to exactly this value, whatever the shortest exposure is.
constexpr float kLongestDark = 8.0f;
// This exposure is used only to configure the camera at its largest binning before the priming
// images; each level then reconfigures at the shortest exposure.
constexpr float kPrimingExposure = 0.01f;

// " %f" per rate of levels 1..levels.
void rateList(int camera, int levels, char* out, size_t size) {
  // The count is capped at CAM_BIAS_LEVELS so that the list never reads past the camera's row of
  // the rate table.
  valueList(g_CamDcRateTable[camera - 1], std::min(levels, CAM_BIAS_LEVELS), out, size);
}

// A line of the record; the record's lines go to the info log as well.
void recordLine(FILE* record, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text is formatted once into a 256-byte line, so longer output is cut short by vsnprintf, and
// the same text goes to the record file and to the info log.
void recordLine(FILE* record, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fputs(line, record);
  UTL_vLogInfo("%s", line);
}

// The figures of one image of a level.
struct DcImage {
  float exposure, mean, sd, meanAbsDev, largest;
  // This holds the darkImageStats count of excluded pixels; the last image's count is recorded as
  // the level's hot pixels.
  int excluded;
};

}  // namespace

namespace camdetail {

// The exposures are spaced linearly from emin to kLongestDark. For example, with ten images and
// emin 0.5 the step is 7.5/9 ≈ 0.833, giving 0.5, 1.333 and so on up to 8; the last entry is then
// set to exactly 8 so that float rounding cannot leave it short.
void dcExposureSeries(float emin, float out[kDcImages]) {
  for (int k = 0; k < kDcImages; ++k)
    out[k] = emin + static_cast<float>(k) * (kLongestDark - emin) / static_cast<float>(kDcImages - 1);
  out[kDcImages - 1] = kLongestDark;
}

}  // namespace camdetail

// The function returns 0 on success or 1 after calling calibrationFailed. Each level's rate enters
// the table only after that level finishes, so a failure partway keeps the levels already
// measured.
int CAM_iMeasureDC(int camera, int levels, int save) {
  clearCalibrationFailure();
  if (levels > CAM_BIAS_LEVELS || levels < 1) {
    calibrationFailed("Invalid number of binning levels.\n");
    return 1;
  }
  const QVCamInfo* info = calibrationCamera(camera);
  if (!info) return 1;
  const CamSetup& s = g_CamSetup[camera - 1];
  const int cols = info->maxUsableCols - s.skipCols;
  const int rows = info->maxUsableRows - s.skipRows;

  RestoreConfiguration restore(camera);
  // Both factors are at least 1, which keeps the divisions cols / binX and rows / binY defined.
  const int binX = std::max(1, info->maxBinX), binY = std::max(1, info->maxBinY);
  if (QVCamConfig(camera, &g_CamDriverBuffer, cols / binX, rows / binY, s.skipCols, s.skipRows, binX, binY,
                  s.roiLocation, kPrimingExposure) != 0) {
    calibrationFailed("Error configuring camera.\n");
    return 1;
  }
  // The buffer is sized from the unbinned area, so it holds the image of every level.
  auto image = allocatePixels(sensorPixels(*info, cols, rows), "Unable to allocate memory for DC measurement.\n");
  if (!image) return 1;
  const float shortest = shortestExposure(camera);
  float exposures[kDcImages];
  dcExposureSeries(shortest, exposures);
  // A null record disables recording; unique_ptr calls fclose only on a non-null file.
  std::unique_ptr<FILE, int (*)(FILE*)> record(
      openRecord("dc_rate_record.txt", "CAM_iMeasureDC: Could not open log file, logging disabled.\n", 0), fclose);

  // These two dark images at the shortest exposure are taken and discarded before any level is
  // measured.
  for (int n = 0; n < 2; ++n)
    if (!takeDarkImage(camera, shortest, image.get())) return 1;

  for (int level = 1; level <= levels; ++level) {
    // Each level bins both axes by the same factor; for example, 1000 columns at level 3 become
    // 333.
    if (!configureImage(camera, cols / level, rows / level, level, shortest)) return 1;
    const size_t pixels = static_cast<size_t>(std::max(0, cols / level)) * static_cast<size_t>(std::max(0, rows / level));
    float celsius = 0;
    // A temperature the camera did not report is recorded as none, never as 0 degrees.
    if (QVCamGetTemp(camera, &celsius) != 0) celsius = NAN;

    DcImage images[kDcImages];
    float means[kDcImages];
    for (int k = 0; k < kDcImages; ++k) {
      if (calibrationStopped("CAM_MEASUREDC") || !takeDarkImage(camera, exposures[k], image.get())) return 1;
      const DarkStats stats = darkImageStats(image.get(), pixels);
      const uint16_t* p = image.get();
      // The maximum skips the first and last pixel. With two pixels or fewer it is 0.
      const int largest = pixels > 2 ? *std::max_element(p + 1, p + pixels - 1) : 0;
      DcImage& d = images[k];
      d = {exposures[k],
           static_cast<float>(stats.mean),
           static_cast<float>(stats.sd),
           static_cast<float>(stats.meanAbsDev),
           static_cast<float>(largest),
           stats.excluded};
      means[k] = d.mean;
      const double spread = static_cast<double>(d.sd) * d.sd - static_cast<double>(images[0].sd) * images[0].sd;
      // The line is logged only when the noise grew over the first image, which keeps the spread
      // positive. The logged figure is the mean rise times level² over the variance rise.
      if (k > 0 && d.sd > images[0].sd)
        UTL_vLogInfo("Bin %d, Exp %.2f: %.2fe- (Avg=%.2f +/- %.2f, Avg diff=%.2f)\n", level,
                     static_cast<double>(d.exposure),
                     static_cast<double>(d.mean - images[0].mean) * level * level / spread, static_cast<double>(d.mean),
                     static_cast<double>(d.sd), static_cast<double>(d.meanAbsDev));
    }

    // Means that do not change give no line: the rate is then 0, as are the figures.
    double slope = 0, intercept = 0, r = 0;
    UTL_iLinearFit(exposures, means, kDcImages, &slope, &intercept, &r);
    const auto rate = static_cast<float>(slope);
    // The level's rate changes only once all its images are in: a failure above keeps the
    // rate the image correction had.
    g_CamDcRateTable[camera - 1][level - 1] = rate;
    const DcImage& first = images[0];
    const DcImage& last = images[kDcImages - 1];
    double gain = 0;
    // The gain is computed as the rate's signal at the last exposure over the variance rise. For
    // example, a rate of 0.5, level 2 and 8 s give 16; with sds of 10 and 6 the rise is 64, so the
    // gain is 0.25. If the noise did not grow, the gain stays 0.
    if (last.sd > first.sd)
      gain = static_cast<double>(last.exposure) * rate * level * level /
             (static_cast<double>(last.sd) * last.sd - static_cast<double>(first.sd) * first.sd);

    if (record) {
      FILE* f = record.get();
      recordLine(f, "\nBin Slope Intercept R     Gain   Temp Hot_Pix\n");
      recordLine(f, "%d %7.4f %7.2f %7.5f %5.2f %6.2f %4d\n\n", level, slope, intercept, r, gain,
                 static_cast<double>(celsius), last.excluded);
      recordLine(f, "\nNum Exp Bias BiasSD MaxInten\n");
      for (int k = 0; k < kDcImages; ++k)
        recordLine(f, "%d %6.3f %7.2f %6.4f %6.0f\n", k + 1, static_cast<double>(images[k].exposure),
                   static_cast<double>(images[k].mean), static_cast<double>(images[k].sd),
                   static_cast<double>(images[k].largest));
      // Flushing after each level keeps the finished levels in the file if a later level fails.
      fflush(f);
    }
  }

  // Without save, the rates stay only in g_CamDcRateTable.
  if (!save) return 0;
  char list[COM_REPLY_LEN];
  rateList(camera, levels, list, sizeof list);
  if (writeCameraKey(camera, "DC Rate", list) != 0) {
    calibrationFailed("Unable to modify camera %d DC.\n", camera);
    return 1;
  }
  return 0;
}

void CAM_iMeasureDCCommand() {
  CameraCheck check{"CAM_MEASUREDC", "SYNTAX ERROR: use \"CAM_MEASUREDC, m,num_binning_levels,save_flag\"\n", 1, false,
                    kLogSyntax | kLogAvailable};
  check.namedUnavailable = true;
  int camera = 0;
  if (!checkCamera(check, &camera)) return;
  // When the arguments are omitted, the command measures three binning levels and does not save.
  int levels = 3, save = 0;
  if (!COM_bOptionalArgument(1, &levels, 1) || !COM_bOptionalArgument(2, &save)) {
    refuse(check.syntax, true);
    return;
  }
  UTL_vLogInfo("Measuring camera %d DC (up to %dx%d binning)...\n", camera, levels, levels);
  if (CAM_iMeasureDC(camera, levels, save) != 0) {
    // The reply carries the text that CAM_iMeasureDC stored through calibrationFailed.
    refuse(lastCalibrationFailure(), false);
    return;
  }
  char list[COM_REPLY_LEN];
  rateList(camera, levels, list, sizeof list);
  UTL_vLogInfo("DC Measurements: %s\n", list);
  COM_iPostStatus(620, 5, "Measured camera DC.", 0);
  // The successful reply is the rate list of the measured levels.
  snprintf(g_Response.text, sizeof g_Response.text, "%s", list);
  succeed();
}
