// "AUTOFOCUS": Z sweeps of one camera, each image scored by its contrast, the stage moved to
// the sharpest plane. Runs inside the command handler; nothing is sent to the client.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "illumination/ps_photosensor.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"

using namespace camdetail;

namespace {

constexpr int kMaxImages = 100;
constexpr int kMaxDeclines = 4;
constexpr int kMaxTestImages = 4;

MotorRecord** zMotors() { return g_MotorTable.zArray; }
int moveZ(double distance) { return TM_iMoveRelative(zMotors(), g_ZMotorCount, distance, 0, 0); }
// A wait that ended early has stopped Z and made this command's reply its error; the sweep's
// abort checks report the abort from then on.
void waitZ(int encoderCheck) { (void)TM_iWaitForMotors(zMotors(), g_ZMotorCount, encoderCheck, 0, 0); }

// What one sweep records per image.
struct SweepRecord {
  double z[kMaxImages];
  double metric[kMaxImages];
  int count[kMaxImages];
  double largest[kMaxImages];
  double reading[kMaxImages];
};

// One sweep of CAM_iFindBestFocus with the camera's set-up as it starts.
class Sweep {
 public:
  Sweep(int camera, int binX, int binY) : camera_(camera), setup_(g_CamSetup[camera - 1]), binX_(binX), binY_(binY) {
    cols_ = setup_.imageCols;
    rows_ = setup_.imageRows;
    cameraBinX_ = setup_.binX;
    cameraBinY_ = setup_.binY;
  }
  // Configures the camera back when the sweep left it otherwise (the binning, or any other
  // exposure it set), on every way out.
  ~Sweep() {
    if (configured_ || exposureSet_ || std::fabs(exposure_ - setup_.exposure) > 0.01)
      if (CAM_iConfigureFromSetup(camera_) != 0) UTL_vLogError("CAM_iFindBestFocus: invalid use of QVCamConfig (3)\n");
  }
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  int binX() const { return binX_; }
  int binY() const { return binY_; }
  double exposure() const { return exposure_; }
  void setExposure(double e) { exposure_ = e; }
  int cols() const { return cols_; }
  int rows() const { return rows_; }

  // Configures the sweep's binning when the camera has another one (also when a lowered
  // binning is the set-up's again: the images must have the size the sweep reads).
  // False (failText logged) when the camera refused it: its images would not have the size the
  // sweep reads.
  [[nodiscard]] bool configure(const char* failText) {
    if (binX_ < 1 || binY_ < 1 || (binX_ == cameraBinX_ && binY_ == cameraBinY_)) return true;
    cols_ = setup_.imageCols * setup_.binX / binX_;
    rows_ = setup_.imageRows * setup_.binY / binY_;
    cameraBinX_ = binX_;
    cameraBinY_ = binY_;
    configured_ = true;
    if (QVCamConfig(camera_, &g_CamDriverBuffer, cols_, rows_, setup_.skipCols, setup_.skipRows, binX_, binY_,
                    setup_.roiLocation, static_cast<float>(exposure_)) != 0) {
      UTL_vLogError("%s", failText);
      return false;
    }
    return true;
  }
  void lowerBinning() {
    binX_ = std::max(1, binX_ - 1);
    binY_ = std::max(1, binY_ - 1);
  }
  void raiseBinningToOne() {
    binX_ = std::max(1, binX_);
    binY_ = std::max(1, binY_);
  }
  // False when the camera did not take the exposure: its images would be of another one.
  [[nodiscard]] bool applyExposure() {
    exposureSet_ = true;
    if (QVCamSetExp(camera_, &g_CamDriverBuffer, static_cast<float>(exposure_), 0) == 0) return true;
    UTL_vLogError("CAM_iFindBestFocus: unable to set the exposure time.\n");
    return false;
  }

  // Exposes with wait mode 2 and reads the image uncorrected into g_CamImageBuffer.
  bool expose() { return QVCamExpose(camera_, &g_CamDriverBuffer, 2) == 0; }
  bool read(int* saturated) {
    return QVCamRead(camera_, &g_CamDriverBuffer, g_CamImageBuffer, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, 0, 0, 0, nullptr, 0, 0, setup_.readoutTransform, saturated, nullptr) == 0;
  }

 private:
  int camera_;
  CamSetup setup_;
  int binX_, binY_;
  int cols_, rows_;
  int cameraBinX_, cameraBinY_;  // what the camera is configured for
  double exposure_ = 0;
  bool configured_ = false;
  bool exposureSet_ = false;
};

// The exposure test: while the image saturates, shorter test exposures and then a smaller
// binning. 0, or 1 after a camera failure (logged).
int exposureTest(Sweep& sweep, double lowest, double floor) {
  int saturated = -1, binLoops = 0, expLoops = 0;
  while (sweep.binX() > 1 && sweep.binY() > 1) {
    ++binLoops;
    expLoops = 0;
    double exposure = sweep.exposure();
    while (exposure >= lowest && expLoops < kMaxTestImages) {
      sweep.setExposure(exposure);
      if (!sweep.applyExposure()) return 1;
      if (!sweep.expose()) {
        UTL_vLogError("CAM_iFindBestFocus: unable to start camera exposure (1).\n");
        return 1;
      }
      int sat = 0;
      if (!sweep.read(&sat)) {
        UTL_vLogError("CAM_iFindBestFocus: error getting image from camera (2).\n");
        return 1;
      }
      saturated = sat ? 1 : 0;
      UTL_vLogInfo("Exposure test: %.3f sec, %dx%d bin, sat=%d, loop=%d\n", exposure, sweep.binX(), sweep.binY(),
                   saturated, expLoops);
      ++expLoops;
      if (!saturated) break;
      // Saturated: the next test image gets half the light.
      exposure /= 2;
    }
    double e = sweep.exposure();
    vClampMinExposure(floor, &e);
    sweep.setExposure(e);
    if (saturated != 1) break;
    sweep.lowerBinning();
    if (!sweep.configure("CAM_iFindBestFocus: invalid use of QVCamConfig (2)\n")) return 1;
  }
  UTL_vLogInfo("Exposure test results: exp=%.3f secs, bin=%dx%d, sat=%d, bin loops=%d, exp loops=%d\n",
               sweep.exposure(), sweep.binX(), sweep.binY(), saturated, binLoops, expLoops);
  // Only a test image sets it: saturated after at least one cycle with test images.
  if (saturated == 1)
    UTL_vLogError("CAM_iFindBestFocus: camera saturated at %0.3f sec exposure, %dx%d binning.\n", sweep.exposure(),
                  sweep.binX(), sweep.binY());
  return 0;
}

int defaultBinning(int calcMethod) { return calcMethod == 2 ? 1 : 2; }

// The first sweep's range after the limit on its image count, and its backoff with it.
void limitRange(double step, double* backoff, double* range) {
  if (*range > kMaxImages * std::fabs(step)) {
    *range = kMaxImages * std::fabs(step);
    *backoff = *backoff > 0 ? *range / 2 : -*range / 2;
  }
}

// Whether the first (widest) sweep of the focus method stays within Z's travel: from the
// overshoot above its first plane (backoff, one step and the LMC stroke above the start) down
// to the end of its range below the start. A Z without a travel (Maximum not above Minimum)
// has nothing to leave.
bool sweepWithinTravel(int focusMethod, double dof, double maxRange, double startZ) {
  const MotorRecord* z = g_MotorTable.z;
  if (!z || g_ZMotorCount < 1 || !(z->maxPosition > z->minPosition)) return true;
  double backoff = focusMethod == 101 ? maxRange : maxRange / 2;
  double step = focusMethod == 101 ? -5 * dof : -4 * dof;
  double range = focusMethod == 101 ? 2 * maxRange : maxRange / 2;
  limitRange(step, &backoff, &range);
  const double top = startZ + std::fabs(backoff) - step + std::fabs(z->lmcValue);
  const double bottom = startZ - range;
  return std::isfinite(top) && std::isfinite(bottom) && top <= z->maxPosition && bottom >= z->minPosition;
}

// The autofocus binning of one axis from what the client asked for.
int afBinning(int asked, int current, int maximum, int calcMethod) {
  int bin = asked;
  if (bin < 1) {
    bin = defaultBinning(calcMethod);
    if (bin == current) bin = current + 1;
  }
  bin = std::max(bin, current);
  return std::min(bin, maximum);
}

}  // namespace

int CAM_iFindBestFocus(int camera, int calcMethod, int exposureTest, double startZ, double* bestZ, double backoff,
                       double step, double range, int binX, int binY, int* found) {
  *found = 0;
  *bestZ = startZ;
  const CamSetup setup = g_CamSetup[camera - 1];
  MotorRecord* z = g_MotorTable.z;
  const double lmc = std::fabs(z->lmcValue);

  if (range > kMaxImages * std::fabs(step)) {
    UTL_vLogError("Warning: Depth range %f is too large for the allowed steps (%d)\n", range, kMaxImages);
    limitRange(step, &backoff, &range);
    UTL_vLogError("       : Resetting range to: %f, backoff %f\n", range, backoff);
  }

  Sweep sweep(camera, binX, binY);
  const int pixelsBinned = std::max(1, binX) * std::max(1, binY);
  double exposure = setup.exposure * setup.binX * setup.binY / pixelsBinned;
  vClampMinExposure(setup.exposure, &exposure);
  double lowest = 0;
  vClampMinExposure(setup.exposure, &lowest);
  sweep.setExposure(exposure);
  UTL_vLogInfo("CAM_iFindBestFocus parameters: %.3f sec exp, %dx%d binning, zb=%.3f, dz=%.3f, zr=%.3f.\n", exposure,
               binX, binY, backoff, step, range);

  moveZ(lmc + std::fabs(backoff) - step);
  const bool configured = sweep.configure("CAM_iFindBestFocus: invalid use of QVCamConfig (1)\n");
  moveZ(-lmc);
  if (!configured) return 1;

  if (exposureTest && ::exposureTest(sweep, lowest, setup.exposure) != 0) return 1;

  sweep.raiseBinningToOne();
  // The focus is judged on the images, not on the photosensor: a refusal only reaches the log.
  if (PS_iEnableTriggers(1) != 0 || PS_iReset() != 0) UTL_vLogError("CAM_iFindBestFocus: the photosensor was not armed.\n");
  waitZ(g_EncoderCheck);
  if (std::fabs(sweep.exposure() - setup.exposure) > 0.001 && !sweep.applyExposure()) return 1;

  SweepRecord rec;
  const int exponentMethod = calcMethod == 2 ? 3 : 6;
  const double factor = calcMethod == 2 ? setup.contrastFactorTX : setup.contrastFactorFL;
  double threshold = 0, referenceReading = 0, previous = 0, bestMetric = 0, bestMetricZ = startZ;
  int referenceMax = 0, declines = 0;
  bool stop = false;
  double extreme = calcMethod == 2 ? 65535.0 : 0.0, extremeZ = startZ;
  double zNow = startZ + std::fabs(backoff) - step;
  double standing = zNow;  // where the stage is sent
  int images = 0;
  for (;;) {
    const int i = images;
    if (!sweep.expose()) {
      UTL_vLogError("CAM_iFindBestFocus: unable to start camera exposure (Z).\n");
      return 1;
    }
    PhotosensorReading reading;
    // Only logged: a reading the board did not give shows as its -1.0.
    (void)PS_iReadInto(&reading);
    rec.reading[i] = reading.value;
    // The step to the next plane, unless that plane lies past an end of the travel (the sweep
    // then ends here, with the stage at this plane).
    const double next = zNow + step;
    const bool travel = g_ZMotorCount > 0 && z->maxPosition > z->minPosition;
    if (!travel || (next >= z->minPosition && next <= z->maxPosition)) {
      moveZ(step);
      standing = next;
    }
    if (!sweep.read(nullptr)) {
      UTL_vLogError("CAM_iFindBestFocus: error getting image from camera.\n");
      return 1;
    }
    ++images;
    rec.z[i] = zNow;

    // The first two images set the threshold from their own figures; from then on it is
    // known before the image, and one pass gives both.
    ImageFigures f;
    int count = 0;
    if (i < 2) {
      f = imageFigures(g_CamImageBuffer, sweep.cols(), sweep.rows());
      threshold = calcMethod == 2 ? f.mean - (f.mean - f.minimum) * factor : f.mean + (f.maximum - f.mean) * factor;
      referenceMax = f.maximum;
      referenceReading = rec.reading[i];
      dFocusMetric(g_CamImageBuffer, sweep.cols(), sweep.rows(), threshold, referenceMax, exponentMethod, calcMethod,
                   &rec.metric[i], &count);
    } else {
      figuresAndMetric(g_CamImageBuffer, sweep.cols(), sweep.rows(), threshold, referenceMax, exponentMethod,
                       calcMethod, &f, &rec.metric[i], &count);
    }
    rec.largest[i] = f.maximum;
    rec.count[i] = count;
    UTL_vLogInfo("%2d %7.2f: C %6.3e, PS %5.3f, N %6d, B%5.0f, mmm:%5d %5d %6.1f\n", i, zNow, rec.metric[i],
                 rec.reading[i] / referenceReading, count, threshold, f.minimum, f.maximum, f.mean);

    if (i >= 1) {
      const bool better = calcMethod == 2 ? f.minimum < extreme : f.maximum > extreme;
      if (better) {
        extreme = calcMethod == 2 ? f.minimum : f.maximum;
        extremeZ = zNow;
      }
      if (rec.metric[i] < previous) {
        if (++declines >= kMaxDeclines) stop = true;
      } else {
        declines = 0;
        if (rec.metric[i] > bestMetric) {
          bestMetric = rec.metric[i];
          bestMetricZ = zNow;
        }
      }
    }
    previous = rec.metric[i];
    waitZ(g_EncoderCheck);
    zNow += step;
    if (images >= kMaxImages || stop || std::fabs(zNow - startZ) > range + 0.001 || zNow < z->minPosition ||
        zNow > z->maxPosition)
      break;
  }

  if (std::fabs(extremeZ - bestMetricZ) > 0.001) {
    if (calcMethod == 2)
      UTL_vLogInfo("Min intensity and max contrast are at different Z (%.2f/%.2f um)\n", extremeZ, bestMetricZ);
    else
      UTL_vLogInfo("Max intensity and max contrast are at different Z (%.2f/%.2f um)\n", extremeZ, bestMetricZ);
  }
  *bestZ = standing;
  if (images > 3) {
    double picked = 0, intensityZ = 0;
    int index = 0, intensityIndex = 0;
    char mark = '|', intensityMark = '|';
    iPickBestFocusPoint(rec.metric + 1, rec.z + 1, images - 1, &picked, &index, &mark, 0);
    iPickBestFocusPoint(rec.largest + 1, rec.z + 1, images - 1, &intensityZ, &intensityIndex, &intensityMark,
                        calcMethod == 2);
    UTL_vLogInfo("Best focal plane (contrast/best_inten): %.3f/%.3f um %c\n", picked, intensityZ, mark);
    UTL_vLogInfo("Auto focus successful: moving to %.3f um %c\n", picked, mark);
    // A refused move is found by the position read back below, which becomes the result.
    if (TM_iMoveAbsolute(zMotors(), g_ZMotorCount, picked + lmc, 0, 0) == 0) moveZ(-lmc);
    *found = 1;
    *bestZ = picked;
  }
  if (!*found) return 0;
  waitZ(0);
  // Z stands where the controller says; without its answer the focus found is no position.
  if (TM_iReadPositions(zMotors(), g_ZMotorCount) != 0) {
    *found = 0;
    return 1;
  }
  if (std::fabs(z->position - *bestZ) > 0.01) {
    UTL_vLogInfo("Autofocus Z position discrepancy:  HW=%.3f, SW=%.3f\n", z->position, *bestZ);
    *bestZ = z->position;
  }
  return 0;
}

int CAM_iAutoFocus(int camera, int focusMethod, int calcMethod, double dof, double maxRange, int currentBinX,
                   int currentBinY, int afBinX, int afBinY, double startZ, double* bestZ, int* found) {
  if (iCamReadoutControl(camera, 1, 0) != 0 || iCamReadoutControl(camera, 2, 3) != 0)
    UTL_vLogError("Camera %d refused the autofocus readout set-up.\n", camera);
  const double r = maxRange;
  *bestZ = startZ;
  *found = 0;
  // A pass whose camera gave no image ends the search: a best Z from the passes after it would
  // rest on images never taken.
  bool failed = false;
  auto pass = [&](int exposureTest, double from, double backoff, double step, double range, int bx, int by) {
    if (!failed && CAM_iFindBestFocus(camera, calcMethod, exposureTest, from, bestZ, backoff, step, range, bx, by,
                                      found) != 0)
      failed = true;
  };
  switch (focusMethod) {
    case 100:
      pass(1, startZ, r / 2, -4 * dof, r / 2, afBinX, afBinY);
      if (std::fabs(*bestZ - startZ) < r / 2 + 0.001) pass(0, *bestZ, 4.8 * dof, -0.5 * dof, 9.6 * dof, afBinX, afBinY);
      break;
    case 101: {
      pass(1, startZ, r, -5 * dof, 2 * r, afBinX, afBinY);
      for (int repeat = 0; repeat < 5 && !*found; ++repeat) pass(0, *bestZ, r, -5 * dof, 2 * r, afBinX, afBinY);
      const int fineX = afBinX > currentBinX + 2 ? currentBinX + 1 : currentBinX;
      const int fineY = afBinY > currentBinY + 2 ? currentBinY + 1 : currentBinY;
      pass(0, *bestZ, 6 * dof, -2 * dof, 12 * dof, fineX, fineY);
      pass(0, *bestZ, 2 * dof, -0.5 * dof, 4 * dof, fineX, fineY);
      break;
    }
    default:
      break;
  }
  if (iCamReadoutControl(camera, 3, 0) != 0) camdetail::configureBackFailed(camera);
  if (failed) *found = 0;
  return failed ? 1 : 0;
}

int CAM_iAutoFocusCommand() {
  if (SH_iEnsureClosed() != 0) {
    COM_iRefuse(1, "AUTOFOCUS: unable to close the shutters.\n");
    return 1;
  }
  CameraCheck check{"AUTOFOCUS",
                    "SYNTAX ERROR: use \"AUTOFOCUS, CAM_NUM "
                    "[,DOF,MAX_Z_RANGE,CALCMETHOD,POST_AF_ZOFFSET,BINX,BINY,FOCUSMETHOD]\"\n",
                    1, false, kLogAll};
  int camera = 0;
  if (!checkCamera(check, &camera)) return 1;

  // A setting given as a number beyond its type's range is no setting: the syntax error, and
  // nothing moves.
  bool readable = true;
  double dof = 2.0;
  readable &= COM_bOptionalArgument(1, &dof);
  if (!(dof >= 1e-10)) dof = 1.0;
  double range = 16 * dof;
  readable &= COM_bOptionalArgument(2, &range);
  if (!(range >= 1e-10)) range = 16.0;
  int calcMethod = 0;
  readable &= COM_bOptionalArgument(3, &calcMethod);
  if (calcMethod < 0 || calcMethod > 2) calcMethod = 0;
  double offset = 0;
  readable &= COM_bOptionalArgument(4, &offset);
  if (!(offset >= -50 && offset <= 100)) offset = 0;
  int binX = -1, binY = -1, focusMethod = 100;
  readable &= COM_bOptionalArgument(5, &binX);
  readable &= COM_bOptionalArgument(6, &binY);
  readable &= COM_bOptionalArgument(7, &focusMethod);
  if (!readable) {
    refuse(check.syntax, true);
    return 1;
  }
  if (focusMethod != 100 && focusMethod != 101) {
    UTL_vLogError("AUTOFOCUS: %d is an invalid autofocus method.\n", focusMethod);
    focusMethod = 100;
  }

  const double startZ = g_MotorTable.z->position;
  // A sweep that would run the stage past an end of its travel is not started.
  if (!sweepWithinTravel(focusMethod, dof, range, startZ)) {
    COM_iRefuse(1, "Invalid argument provided to the AUTOFOCUS command.\n");
    return 1;
  }
  if (calcMethod == 0) calcMethod = SH_iAnyOpen() ? 2 : 1;
  const QVCamInfo* info = g_CamInfoPtrs[camera - 1];
  const int currentX = info ? info->bx : 1, currentY = info ? info->by : 1;
  const int afX = afBinning(binX, currentX, info ? info->maxBinX : currentX, calcMethod);
  const int afY = afBinning(binY, currentY, info ? info->maxBinY : currentY, calcMethod);

  double bestZ = startZ;
  int found = 0;
  if (CAM_iAutoFocus(camera, focusMethod, calcMethod, dof, range, currentX, currentY, afX, afY, startZ, &bestZ,
                     &found) != 0) {
    char text[96];
    snprintf(text, sizeof text, "AUTOFOCUS: camera %d gave no image.\n", camera);
    COM_iPostStatus(604, 3, text, 0);
    refuse(text, true);
    return 1;
  }

  if (found && std::fabs(offset) > 0.001) {
    const double lmc = std::fabs(g_MotorTable.z->lmcValue);
    UTL_vLogInfo("Applying %.3f um AF offset...\n", offset);
    moveZ(lmc + offset);
    moveZ(-lmc);
    waitZ(0);
  }
  succeed();
  snprintf(g_Response.text, sizeof g_Response.text, "%.3f,%.3f,%d", startZ, bestZ, found);
  return 0;
}
