// "CAM_SCANROT": follows one gauge spot through the corners of a 3 x 3-binned image and reports
// the camera's rotation against the stage, again and again while the operator turns the camera.
#include <cstdio>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/kp_console.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "imaging/gauge.h"
#include "imaging/spot.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"

namespace {

constexpr double kDegreesPerRadian = 180 / 3.141592654;
constexpr int kBin = 3;
constexpr int kCorners = 4;
constexpr int kHalfBox = 64;  // search boxes are the box centre +- this, in pixels
constexpr int kWindow = 64;   // centroid window
constexpr int kCentre = 32;   // the first search: the image centre +- this

using camdetail::moveStageXY;
using camdetail::motorPosition;

class RotationScan {
 public:
  RotationScan(int camera, int width, int height, double t) : camera_(camera), width_(width), height_(height), t_(t) {
    for (int k = 0; k < kCorners; ++k) {
      const int i = k / 2, j = k % 2;
      const double cx = 0.85 * width - j * 0.7 * width, cy = 0.85 * height - i * 0.7 * height;
      centreX_[k] = cx;
      centreY_[k] = cy;
      left_[k] = cx - kHalfBox;
      right_[k] = cx + kHalfBox;
      top_[k] = cy - kHalfBox;
      bottom_[k] = cy + kHalfBox;
      expected_[k] = {-j * 0.7 * width * t, -i * 0.7 * height * t, 0};
      // The spot moves with the stage (the first move into box 0 relies on it, as the gauge scan
      // does): the move that brings it from box 0 into box k is its expected displacement.
      offsetX_[k] = expected_[k][0];
      offsetY_[k] = expected_[k][1];
    }
    iClampSubSpotROI(left_, right_, top_, bottom_, width, height, kCorners);
  }

  // False when the stage refused a move or the camera gave no image (the passes then ended
  // there; cameraFailed() tells which).
  bool run() {
    UTL_vLogInfo("Scanning for initial rotation and scale...\n");
    const bool dark = QVCamDark(camera_, &g_CamDriverBuffer, 0.01f, 2) == 0 &&
                      QVCamDark(camera_, &g_CamDriverBuffer, 0.01f, 2) == 0;
    // The stage returns to where the controller said it stood, never to a stale record.
    if (TM_iReadPositions(g_AllMotorList, g_AllMotorCount) != 0) return false;
    const double x0 = motorPosition(g_MotorTable.x), y0 = motorPosition(g_MotorTable.y);
    const double z0 = motorPosition(g_MotorTable.z);
    if (dark)
      measure(x0, y0, z0);
    else
      cameraFailed_ = true;
    // Back where the stage was, whatever happened; the camera is configured back meanwhile.
    if (!camdetail::returnStage(x0, y0, z0)) stageFailed_ = true;
    if (CAM_iConfigureFromSetup(camera_) != 0) configuredBack_ = false;
    if (TM_iWaitForMotors(g_AllMotorList, g_AllMotorCount, 1, 0, 1) != 0) stageFailed_ = true;
    return !stageFailed_ && !cameraFailed_;
  }
  bool cameraFailed() const { return cameraFailed_; }
  bool configuredBack() const { return configuredBack_; }

 private:
  bool search(int x0, int x1, int y0, int y1, double* x, double* y) const {
    return iFindBrightestSpot(g_CamImageBuffer, width_, height_, x0, x1, y0, y1, kWindow, kWindow, x, y) == 0;
  }
  bool searchBox(int k, double* x, double* y) const {
    return search(static_cast<int>(left_[k]), static_cast<int>(right_[k]), static_cast<int>(top_[k]),
                  static_cast<int>(bottom_[k]), x, y);
  }

  // A refused stage move ends the measurement: a rotation from positions the stage never
  // reached would be the operator's guide.
  bool moveTo(double x, double y) {
    if (!moveStageXY(x, y)) stageFailed_ = true;
    return !stageFailed_;
  }

  // An image the camera did not give ends the measurement: the pixels left from before would
  // show spots no image showed.
  bool image() {
    if (camdetail::takeImage(camera_)) return true;
    UTL_vLogError("CAM_SCANROT: camera %d gave no image.\n", camera_);
    cameraFailed_ = true;
    return false;
  }

  // Measures the corners 1..3 from the reference spot; number is how the messages count them.
  // False when the stage refused a move or the camera gave no image.
  bool measureCorners(double x1, double y1, double z0, int numberOffset) {
    for (int k = 1; k < kCorners; ++k) {
      if (!moveTo(x1 + offsetX_[k], y1 + offsetY_[k]) || !image()) return false;
      double fx = 0, fy = 0;
      if (!searchBox(k, &fx, &fy)) {
        UTL_vLogError("Unable to find spot %d\n", k + numberOffset);
        continue;
      }
      measured_[k] = {(fx - rx_) * t_, (fy - ry_) * t_, z0};
      found_[k] = true;
    }
    return true;
  }

  // Rotation and scales from the corners found so far: a corner never found has no point.
  void estimate(double* rotation, double* scaleX, double* scaleY) const {
    GaugePoint a[kCorners], b[kCorners];
    int n = 0;
    for (int k = 0; k < kCorners; ++k)
      if (k == 0 || found_[k]) {
        a[n] = expected_[k];
        b[n] = measured_[k];
        ++n;
      }
    *rotation = 0;
    *scaleX = *scaleY = 1;
    iEstimateRotation(a, b, n, rotation, scaleX, scaleY);
  }

  void measure(double x0, double y0, double z0) {
    if (!image()) return;
    double sx = 0, sy = 0;
    if (!search(width_ / 2 - kCentre, width_ / 2 + kCentre, height_ / 2 - kCentre, height_ / 2 + kCentre, &sx, &sy)) {
      UTL_vLogError("Unable to find initial spot in the %dx%d center of the image.\n", 2 * kCentre, 2 * kCentre);
      return;
    }
    const double x1 = x0 - (sx - centreX_[0]) * t_, y1 = y0 - (sy - centreY_[0]) * t_;
    if (!moveTo(x1, y1) || !image()) return;
    if (!searchBox(0, &rx_, &ry_)) {
      UTL_vLogError("Unable to position initial spot in upper right corner.\n");
      return;
    }
    measured_[0] = {0, 0, z0};
    if (!measureCorners(x1, y1, z0, 0)) return;
    double rotation0 = 0, scaleX = 1, scaleY = 1;
    estimate(&rotation0, &scaleX, &scaleY);
    UTL_vLogInfo("Camera rotation = %.2f (sx=%.4f, sy=%.4f)\n", rotation0 * kDegreesPerRadian, scaleX, scaleY);
    UTL_vLogInfo(
        "Beginning continuous rotation measurements...\nRotate the camera to achieve 0 degree rotation...\n"
        "Press ESC to cancel.\n");
    for (int pass = 1;; ++pass) {
      if (!moveTo(x1, y1) || !image()) return;
      double fx = 0, fy = 0;
      // The reference stays the first one found: only the spot's presence is checked here.
      if (!searchBox(0, &fx, &fy)) {
        UTL_vLogError("Unable to find initial spot in upper right corner.\n");
        return;
      }
      if (!measureCorners(x1, y1, z0, 1)) return;
      double rotation = 0;
      estimate(&rotation, &scaleX, &scaleY);
      UTL_vLogInfo("%3d: initial rot=%+.4f, SX=%.4f, SX=%.4f, current rot=%+.4f\n", pass,
                   rotation0 * kDegreesPerRadian, scaleX, scaleY, rotation * kDegreesPerRadian);
      // Only ESC (or an abort) ends the passes; F1 is a key like any other here.
      if (camdetail::scanControl() == KP_ESC) return;
    }
  }

  const int camera_, width_, height_;
  const double t_;
  double centreX_[kCorners], centreY_[kCorners];
  double left_[kCorners], right_[kCorners], top_[kCorners], bottom_[kCorners];
  GaugePoint expected_[kCorners];
  GaugePoint measured_[kCorners] = {};
  bool found_[kCorners] = {};
  double offsetX_[kCorners], offsetY_[kCorners];
  double rx_ = 0, ry_ = 0;
  bool stageFailed_ = false;
  bool cameraFailed_ = false;
  bool configuredBack_ = true;
};

}  // namespace

void CAM_iScanRotationCommand() {
  int camera = 1, value = 0;
  if (g_pCommand->argCount > 0 && COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &value, nullptr, nullptr, 0) == 0)
    camera = value;
  if (camera < 1 || camera > g_CamCount || camera > CAM_MAX_CAMERAS) {
    camdetail::refuse("CAM_SCANROT: invalid camera number.\n", false);
    return;
  }
  double pixelSize = 0;
  if (!camdetail::stageCalibrationCamera(camera, &pixelSize)) return;
  const QVCamInfo* info = QVCamGetInfoPtr(camera);
  const CamSetup& s = g_CamSetup[camera - 1];
  const int width = info ? (info->maxUsableCols - s.skipCols) / kBin : 0;
  const int height = info ? (info->maxUsableRows - s.skipRows) / kBin : 0;
  if (!info || QVCamConfig(camera, &g_CamDriverBuffer, width, height, s.skipCols, s.skipRows, kBin, kBin,
                           s.roiLocation, static_cast<float>(s.exposure)) != 0) {
    // The command answers its error already; a camera that does not come back says so itself.
    (void)CAM_iConfigureFromSetup(camera);
    return;
  }
  RotationScan scan(camera, width, height, kBin * pixelSize);
  if (!scan.run()) {
    if (scan.cameraFailed()) {
      char text[96];
      snprintf(text, sizeof text, "CAM_SCANROT: camera %d gave no image.\n", camera);
      COM_iPostStatus(604, 3, text, 0);
      camdetail::refuse(text, true);
      return;
    }
    camdetail::refuse("Unable to position stage (CAM_SCANROT).\n", true);
    return;
  }
  if (!scan.configuredBack()) {
    camdetail::refuse("CAM_SCANROT: the camera could not be configured back from its settings.\n", true);
    return;
  }
  camdetail::succeed();
}
