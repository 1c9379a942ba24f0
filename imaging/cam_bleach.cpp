// The bleach measurement: the camera bias from a dark image, the mean of N images before any
// pulse and one image after each of two pulses; the 3 x 3 spot whose brightness fell most after
// the first pulse, the background estimated from the spot's three brightness values, and the
// fraction the pulse bleached. Only the reply goes to the client.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "illumination/flt_filter.h"
#include "illumination/laser.h"
#include "illumination/ps_photosensor.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "imaging/cam_pk.h"
#include "imaging/cam_scan.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"

namespace {

constexpr int kBleachArgs = 10;

bool belowStops(const MotorRecord* wheel, int filter) { return filter < (wheel ? wheel->stopCount : 0); }

void refuse(const char* format, int a = 0, int b = 0) {
  snprintf(g_Response.text, sizeof g_Response.text, format, a, b);
  UTL_vLogError("%s", g_Response.text);
}

// Reads one image of the camera into g_CamImageBuffer, uncorrected, as the camera turns it;
// false when the camera delivered none.
[[nodiscard]] bool readImage(int cam) {
  return QVCamRead(cam, &g_CamDriverBuffer, g_CamImageBuffer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                   0, 0, nullptr, 0, 0, g_CamSetup[cam - 1].readoutTransform, nullptr, nullptr) == 0;
}

// One exposure read into g_CamImageBuffer; false when the camera gave no image.
[[nodiscard]] bool exposeAndRead(int cam) { return QVCamExpose(cam, &g_CamDriverBuffer, 2) == 0 && readImage(cam); }

[[nodiscard]] bool exposeInto(int cam, float* image, size_t pixels) {
  if (!exposeAndRead(cam)) return false;
  for (size_t k = 0; k < pixels; ++k) image[k] = g_CamImageBuffer[k];
  return true;
}

// A figure from images the camera did not deliver, or from a pulse that put no light on the
// sample, would be taken for a measurement: the command ends with the error instead.
void failed(const char* format, int value) {
  refuse(format, value);
  g_Response.status = -1;
}

}  // namespace

BleachSpot CAM_sFindBleachSpot(const float* q, int cols, int rows) {
  BleachSpot spot{-1, -1};
  double best = 1e10;
  for (int r = 2; r <= rows - 3; ++r)
    for (int c = 2; c <= cols - 3; ++c) {
      const double mean = CAM_dWindowMean(q, cols, r, c);
      if (mean < best) {
        best = mean;
        spot = {r, c};
      }
    }
  return spot;
}

double CAM_dWindowMean(const float* image, int cols, int row, int col) {
  double sum = 0;
  for (int r = row - 1; r <= row + 1; ++r)
    for (int c = col - 1; c <= col + 1; ++c) sum += image[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)];
  return sum * (1.0 / 9);
}

void CAM_vBleachFraction(double a, double b1, double b2, double bias, double* background, double* fraction) {
  const double f1 = std::min(a, b1), f2 = std::min(f1, b2);
  const double d = 2 * f1 - a - f2;
  *background = d != 0 ? (f1 * f1 - f2 * a) / d - bias : 0;
  const double t = *background + bias;
  if (t > f1 || t > a)
    *fraction = 1;
  else if (a - t == 0)
    *fraction = 0;  // nothing fell at the spot
  else
    *fraction = 1 - (f1 - t) / (a - t);
}

void CAM_iMeasureBleachCommand() {
  if (g_LaserCount < 1) {
    refuse("Error: The current system configuration does not support lasers (%d)\n", g_LaserCount);
    UTL_vLogError("Command was \"CAM_MEASURE_BLEACH\"\n");
    return;
  }
  const CommandRecord* c = g_pCommand;
  if (c->argCount < kBleachArgs) return;
  int cam = 0, shut = 0, ex = 0, em = 0, nd = 0, n = 1, laser = 0;
  double exp = 0, pulse = 0;
  auto readInt = [c](int index, int* out) {
    return COM_iGetArgument(c, index, COM_ARG_INT, out, nullptr, nullptr, 1) == 0;
  };
  auto readDouble = [c](int index, double* out) {
    return COM_iGetArgument(c, index, COM_ARG_DOUBLE, nullptr, out, nullptr, 1) == 0;
  };
  // Every argument the measurement uses must read (the ninth has no effect): a pulse of "nan"
  // seconds would open the laser shutter and never see its time run out.
  const bool readable = readInt(0, &cam) && readDouble(1, &exp) && readInt(2, &shut) && readInt(3, &ex) &&
                        readInt(4, &em) && readInt(5, &nd) && readInt(6, &n) && readInt(7, &laser) &&
                        readDouble(9, &pulse);
  if (!readable || !belowStops(g_MotorTable.ex, ex) || !belowStops(g_MotorTable.em, em) ||
      !belowStops(g_MotorTable.nd, nd) || cam < 1 || cam > g_CamCount) {
    refuse("PK_MEASURE_BLEACH ERROR: invalid filter, camera number, or exposure time.\n");
    return;
  }
  const int cols = g_CamSetup[cam - 1].imageCols, rows = g_CamSetup[cam - 1].imageRows;
  // The spot's window must lie inside the image.
  if (cols < 5 || rows < 5) {
    refuse("PK_MEASURE_BLEACH ERROR: the image (%dx%d) is smaller than 5x5.\n", cols, rows);
    return;
  }
  n = std::max(n, 1);
  // No figure is measured through a wheel that did not move.
  for (auto [wheel, filter] : {std::pair{g_MotorTable.ex, ex}, {g_MotorTable.nd, nd}, {g_MotorTable.em, em}})
    if (filter > 0 && FLT_iMoveWheel(wheel, filter, 0, 0, 0) != 0) {
      snprintf(g_Response.text, sizeof g_Response.text, "CAM_MEASURE_BLEACH: unable to move the %s filter wheel.\n",
               wheel->name);
      UTL_vLogError("%s", g_Response.text);
      return;
    }

  exp = CAM_dClampExposure(cam, exp);
  int savedMask = 0;
  if (SH_iGetActiveMask(&savedMask) != 0 || CAM_bShutterFailed(SH_iSetActiveShutters(shut))) {
    refuse("CAM_MEASURE_BLEACH: unable to set the active shutters.\n");
    return;
  }
  const bool exposureSet = QVCamSetExp(cam, &g_CamDriverBuffer, static_cast<float>(exp), 0) == 0;

  const size_t pixels = static_cast<size_t>(cols) * static_cast<size_t>(rows);
  std::unique_ptr<float[]> f0(new (std::nothrow) float[pixels]()), f1(new (std::nothrow) float[pixels]),
      f2(new (std::nothrow) float[pixels]), q(new (std::nothrow) float[pixels]);
  if (!f0 || !f1 || !f2 || !q) {
    UTL_vLogError("CAM_MEASURE_BLEACH: unable to allocate memory.\n");
    // Best effort on a way out that answers the error; the shutters' refusal is logged.
    (void)SH_iSetActiveShutters(savedMask);
    return;
  }
  // The shutters and triggers go back however the measurement ends.
  auto restore = [&] {
    const bool mask = !CAM_bShutterFailed(SH_iSetActiveShutters(savedMask));
    CAM_vLinkCameraTriggers(true);
    return mask && PS_iStopSamplingIfMic() == 0;
  };
  // On a way out that answers its error: what does not go back is logged.
  auto restoreAfterFailure = [&] {
    if (!restore()) UTL_vLogError("CAM_MEASURE_BLEACH: the shutters or the photosensor were not restored.\n");
  };
  const char* noImage = "CAM_MEASURE_BLEACH: camera %d gave no image.\n";
  auto cameraFailed = [&] {
    restoreAfterFailure();
    failed(noImage, cam);
    COM_iPostStatus(604, 3, g_Response.text, 0);
  };
  if (!exposureSet) {
    restoreAfterFailure();
    failed("CAM_MEASURE_BLEACH: camera %d did not take the exposure time.\n", cam);
    return;
  }

  // The first dark image settles the camera; the second gives the bias.
  for (int k = 0; k < 2; ++k) {
    if (QVCamDark(cam, &g_CamDriverBuffer, static_cast<float>(exp), 2) != 0 || !readImage(cam))
      return cameraFailed();
  }
  double sum = 0;
  for (size_t k = 0; k < pixels; ++k) sum += g_CamImageBuffer[k];
  const double bias = sum / static_cast<double>(pixels);

  // N may be up to 2147483647 images and the pulses as long as asked: the client's "X" (the
  // pulse's own check included), its leaving, the console's ESC and a close request end it.
  auto ended = [&] {
    restoreAfterFailure();
    refuse("CAM_MEASURE_BLEACH: aborted.\n");
  };
  for (int i = 0; i < n; ++i) {
    if (COM_iCheckAbort()) return ended();
    if (!exposeAndRead(cam)) return cameraFailed();
    for (size_t k = 0; k < pixels; ++k) f0[k] += g_CamImageBuffer[k];
  }
  for (size_t k = 0; k < pixels; ++k) f0[k] = std::max(f0[k] / static_cast<float>(n), 0.01f);
  float* after[] = {f1.get(), f2.get()};
  for (float* image : after) {
    const int pulsed = LASER_iPulse(CAM_iLaserIndex(laser), pulse, 1, 0, 1);
    if (pulsed == LASER_PULSE_ABORTED || COM_iCheckAbort()) return ended();
    if (pulsed != 0) {
      // Laser not ready, interlock open, pulse refused: the images after it would show no bleach.
      restoreAfterFailure();
      failed("CAM_MEASURE_BLEACH: the pulse of laser %d failed.\n", laser);
      return;
    }
    if (!exposeInto(cam, image, pixels)) return cameraFailed();
  }
  for (size_t k = 0; k < pixels; ++k) q[k] = f1[k] / f0[k];

  const BleachSpot spot = CAM_sFindBleachSpot(q.get(), cols, rows);
  const double a = CAM_dWindowMean(f0.get(), cols, spot.row, spot.col);
  const double b1 = CAM_dWindowMean(f1.get(), cols, spot.row, spot.col);
  const double b2 = CAM_dWindowMean(f2.get(), cols, spot.row, spot.col);
  double background = 0, fraction = 0;
  CAM_vBleachFraction(a, b1, b2, bias, &background, &fraction);

  f0.reset();
  f1.reset();
  f2.reset();
  q.reset();
  if (!restore()) {
    refuse("CAM_MEASURE_BLEACH: unable to restore the shutters.\n");
    return;
  }
  g_Response.status = 0;
  g_Response.deferred = 0;
  snprintf(g_Response.text, sizeof g_Response.text, "%f,%.3f,%.3f,%.3f,%.3f", fraction, static_cast<double>(spot.col),
           static_cast<double>(spot.row), background, bias);
  UTL_vLogInfo("Bleach=%.1f%% at %dx%d, bkg=%.1f, bias=%.1f, F0=%.1f, F1=%.1f, F2=%.1f\n", fraction * 100, spot.col,
               spot.row, background, bias, a, std::min(a, b1), std::min(std::min(a, b1), b2));
}
