// What the stage calibrations (gauge slide and rotation) share: the objective's pixel size,
// the stage moves, the images they take and the keys and aborts they watch between steps.
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "common/utl_log.h"
#include "controller/com_longop.h"
#include "controller/kp_console.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "imaging/gauge.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"

bool CAM_bGetPixelSize(double* pixelSize) {
  const MotorRecord* lens = g_MotorTable.lens;
  double value = 0;
  if (lens && lens->stopCount > 0 && lens->currentStop >= 0 &&
      static_cast<size_t>(lens->currentStop) < lens->stopValues2.size())
    value = lens->stopValues2[static_cast<size_t>(lens->currentStop)];
  // A stop without a pixel size (the "NoDetent" stop holds 0) would put every spot at infinity.
  if (!(value > 0) || !std::isfinite(value)) {
    UTL_vLogError("Lens and pixel size information is missing. Unable to continue with measurement.\n");
    return false;
  }
  *pixelSize = value;
  return true;
}

namespace camdetail {

int scanControl() {
  int key = 0;
  while (key == 0 && KP_iKeyPressed()) {
    int k = KP_iGetKey();
    if (k == KP_END_OF_INPUT) break;
    if (k == KP_ESC || k == KP_F1) key = k;
  }
  // Only the keys after the one that ends the scan are dropped: a flush without a key read
  // would drop one typed since the look, and the client's check must not read the console
  // (it would take ESC as the client's abort and acknowledge it to the client).
  if (key) {
    KP_vFlushKeys();
    return key;
  }
  return COM_iCheckClientAbort() ? KP_ESC : 0;
}

bool stageCalibrationCamera(int camera, double* pixelSize) {
  if (camera > CAM_MAX_CAMERAS || g_CamAvailable[camera - 1] == 0) {
    char text[128];
    snprintf(text, sizeof text, "Requested camera (%d) is unavailable.\n", camera);
    refuse(text, true);
    return false;
  }
  return CAM_bGetPixelSize(pixelSize);
}

bool moveStageXY(double x, double y) {
  const int movedX = TM_iMoveAbsolute(g_MotorTable.xArray, g_XMotorCount, x, 0, 0);
  const int movedY = TM_iMoveAbsolute(g_MotorTable.yArray, g_YMotorCount, y, 0, 0);
  const bool arrived = TM_iWaitForMotors(g_XyMotorList, g_XyMotorCount, 1, 0, 1) == 0;
  return movedX == 0 && movedY == 0 && arrived;
}

bool returnStage(double x, double y, double z) {
  // Every axis is sent back even when one of them refused.
  const int movedX = TM_iMoveAbsolute(g_MotorTable.xArray, g_XMotorCount, x, 0, 0);
  const int movedY = TM_iMoveAbsolute(g_MotorTable.yArray, g_YMotorCount, y, 0, 0);
  const int movedZ = TM_iMoveAbsolute(g_MotorTable.zArray, g_ZMotorCount, z, 0, 0);
  return movedX == 0 && movedY == 0 && movedZ == 0;
}

double motorPosition(const MotorRecord* r) { return r ? r->position : 0; }

bool takeImage(int camera) {
  const int transform = g_CamSetup[camera - 1].readoutTransform;
  bool ok = QVCamExpose(camera, &g_CamDriverBuffer, 2) == 0;
  ok = QVCamRead(camera, &g_CamDriverBuffer, g_CamImageBuffer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                 0, 0, 0, nullptr, 0, 0, transform, nullptr, nullptr) == 0 &&
       ok;
  return ok;
}

}  // namespace camdetail
