// The commands that change how a camera reads out: "CAM_SETUP", "CAM_SETBINMETHOD" and
// "CAM_SET_HTM". A readout the camera refuses leaves every setting and the camera as they
// were, so that the image sent always matches the image read.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "imaging/cam_scan.h"
#include "qvcam/qvcam.h"

using namespace camdetail;

namespace {

// Everything "CAM_SETUP" may change, to put back when the camera refuses the readout.
struct Snapshot {
  CamSetup setup;
  int byteSwap;
  int usePciDio;
};

Snapshot take(int camera) { return {g_CamSetup[camera - 1], g_ImageByteSwap, g_UsePciDioTriggers}; }

void restore(int camera, const Snapshot& snapshot) {
  g_CamSetup[camera - 1] = snapshot.setup;
  g_ImageByteSwap = snapshot.byteSwap;
  g_UsePciDioTriggers = snapshot.usePciDio;
  if (CAM_iConfigureFromSetup(camera) != 0) camdetail::configureBackFailed(camera);
}

// A size times a factor, or false when it does not fit an int.
bool scaled(int size, int factor, int* out) {
  int64_t v = static_cast<int64_t>(size) * factor;
  if (v > INT_MAX || v < INT_MIN) return false;
  *out = static_cast<int>(v);
  return true;
}

// Whether the camera can deliver the image the settings describe: every size and factor at
// least 1, the sent image no larger than the one read, and the image read within the shared
// image buffer. Anything else would make the transfer read or send past the image.
bool imageable(const CamSetup& s) {
  if (s.imageCols < 1 || s.imageRows < 1 || s.binnedCols < 1 || s.binnedRows < 1 || s.binX < 1 || s.binY < 1 ||
      s.swFactorX < 1 || s.swFactorY < 1)
    return false;
  const auto read = static_cast<uint64_t>(s.imageCols) * static_cast<uint64_t>(s.imageRows);
  const auto sent = static_cast<uint64_t>(s.binnedCols) * static_cast<uint64_t>(s.binnedRows);
  return sent <= read && read <= g_CamImageBufferPixels;
}

// Whether the image read lies within the part of the sensor that CAM_GETINFO reports to the
// client (the usable size less the skips): a sensor may have more columns than it delivers
// (the emulated cameras' 1610 x 1410 holds 1600 x 1400 usable), and a set-up the client was
// told is impossible must not succeed.
bool withinUsableSensor(int camera, const CamSetup& s) {
  const QVCamInfo* info = g_CamInfoPtrs[camera - 1];
  if (!info || info->maxUsableCols < 1 || info->maxUsableRows < 1) return true;
  const int64_t cols = static_cast<int64_t>(s.imageCols) * s.binX;
  const int64_t rows = static_cast<int64_t>(s.imageRows) * s.binY;
  return cols <= info->maxUsableCols - s.skipCols && rows <= info->maxUsableRows - s.skipRows;
}

void checkImageBuffer(const char* text) {
  if (g_CamImageBuffer) return;
  UTL_vLogError("%s", text);
  IN_vShutdownController(IN_SHUTDOWN_MEMORY, 1, nullptr);
}

[[nodiscard]] bool readInt(int index, int* value, const char* missingText, bool log) {
  if (COM_iGetArgument(g_pCommand, index, COM_ARG_INT, value, nullptr, nullptr, 1) == 0) return true;
  refuse(missingText, log);
  return false;
}

[[nodiscard]] bool readDouble(int index, double* value, const char* missingText, bool log) {
  if (COM_iGetArgument(g_pCommand, index, COM_ARG_DOUBLE, nullptr, value, nullptr, 1) == 0) return true;
  refuse(missingText, log);
  return false;
}

}  // namespace

void CAM_iSetup() {
  const CameraCheck check{
      "CAM_SETUP",
      "SYNTAX ERROR: use \"CAM_SETUP,m,exposure,size_x,size_y,bin_x,bin_y[,swap,binning_mode,sw_binning_mode]\"\n",
      6, false, kLogSyntax | kLogAvailable};
  int camera = 0;
  if (!checkCamera(check, &camera)) return;
  CamSetup next = g_CamSetup[camera - 1];
  const int type = g_CamAvailable[camera - 1];
  const int usePciDio = type == 11 || type == 14 || type == 105 ? 0 : g_PciDioTriggersConfigured;

  double exposure = 0;
  if (!readDouble(1, &exposure, "CAM_SETUP: argument 2.\n", false)) return;
  if (exposure > 0) {
    float shortest = 0, longest = 0;
    if (QVCamGetExpRange(camera, &shortest, &longest) != 0) {
      refuse("CAM_SETUP: the camera did not give its exposure range.\n", true);
      return;
    }
    if (exposure < shortest) exposure = std::floor((shortest + 0.0001) * 10000 + 1e-6) / 10000;
    if (exposure > longest + 0.00001) {
      refuse("CAM_SETUP: exposure too long.\n", false);
      return;
    }
    next.exposure = exposure;
  }
  int sizeX = 0, sizeY = 0, binX = 0, binY = 0;
  if (!readInt(2, &sizeX, "CAM_SETUP: argument 3.\n", false) || !readInt(3, &sizeY, "CAM_SETUP: argument 4.\n", false) ||
      !readInt(4, &binX, "CAM_SETUP: argument 5.\n", false) || !readInt(5, &binY, "CAM_SETUP: argument 6.\n", false))
    return;
  int swap = g_ImageByteSwap;
  if (!COM_bOptionalArgument(6, &swap)) {
    refuse(check.syntax, true);
    return;
  }
  if (COM_iGetArgument(g_pCommand, 7, COM_ARG_INT, &next.binningMethod, nullptr, nullptr, 0) == 0 &&
      next.binningMethod != 0 && next.binningMethod != 1)
    next.binningMethod = 0;
  if (COM_iGetArgument(g_pCommand, 8, COM_ARG_INT, &next.swBinMethod, nullptr, nullptr, 0) == 0 &&
      (next.swBinMethod < 0 || next.swBinMethod > 2))
    next.swBinMethod = 2;

  // Zeros keep the current values of a software-binned set-up; nothing below 0 means anything.
  bool fits = next.binningMethod == 1 ? sizeX >= 0 && sizeY >= 0 && binX >= 0 && binY >= 0
                                      : sizeX >= 1 && sizeY >= 1 && binX >= 1 && binY >= 1;
  if (next.binningMethod == 1) {
    if (binX != 0) next.binX = 1, next.swFactorX = binX;
    if (binY != 0) next.binY = 1, next.swFactorY = binY;
    if (sizeX != 0) next.binnedCols = sizeX, fits = scaled(sizeX, next.swFactorX, &next.imageCols) && fits;
    if (sizeY != 0) next.binnedRows = sizeY, fits = scaled(sizeY, next.swFactorY, &next.imageRows) && fits;
  } else {
    next.binX = binX;
    next.binY = binY;
    next.imageCols = next.binnedCols = sizeX;
    next.imageRows = next.binnedRows = sizeY;
    next.swFactorX = next.swFactorY = 1;
  }

  fits = fits && imageable(next) && withinUsableSensor(camera, next);
  if (!fits) {
    // Nothing reached the camera: it still delivers what the kept settings describe.
    refuse("CAM_SETUP: invalid image size or binning.\n", true);
    checkImageBuffer("CAM_iSetup: invalid image buffer memory.\n");
    return;
  }
  const Snapshot before = take(camera);
  g_CamSetup[camera - 1] = next;
  g_ImageByteSwap = swap;
  g_UsePciDioTriggers = usePciDio;
  if (CAM_iConfigureFromSetup(camera) != 0) {
    restore(camera, before);
    refuse("CAM_SETUP: invalid image size or binning.\n", true);
  } else {
    succeed();
  }
  checkImageBuffer("CAM_iSetup: invalid image buffer memory.\n");
}

void CAM_iSetBinningMethod() {
  const CameraCheck check{"CAM_SETBINMETHOD", "SYNTAX ERROR: use \"CAM_SETBINMETHOD,m[,method,sw_method,tx_method]\"\n",
                       4, false, kLogSyntax | kLogAvailable};
  int camera = 0;
  if (!checkCamera(check, &camera)) return;
  const Snapshot before = take(camera);
  CamSetup& s = g_CamSetup[camera - 1];
  const int oldMethod = s.binningMethod;
  if (COM_iGetArgument(g_pCommand, 1, COM_ARG_INT, &s.binningMethod, nullptr, nullptr, 0) == 0 &&
      s.binningMethod != 0 && s.binningMethod != 1)
    s.binningMethod = 0;
  if (COM_iGetArgument(g_pCommand, 2, COM_ARG_INT, &s.swBinMethod, nullptr, nullptr, 0) == 0 &&
      (s.swBinMethod < 0 || s.swBinMethod > 2))
    s.swBinMethod = 2;
  if (COM_iGetArgument(g_pCommand, 3, COM_ARG_INT, &s.pixelCode, nullptr, nullptr, 0) == 0 && s.pixelCode != 1 &&
      s.pixelCode != 2)
    s.pixelCode = 1;

  if (s.binningMethod != oldMethod) {
    bool fits = true;
    if (s.binningMethod == 1) {
      // Read unbinned and bin in software by the old hardware factors.
      fits = scaled(s.binnedCols, s.binX, &s.imageCols) && scaled(s.binnedRows, s.binY, &s.imageRows);
      s.swFactorX = s.binX;
      s.swFactorY = s.binY;
      s.binX = s.binY = 1;
    } else {
      s.imageCols = s.binnedCols;
      s.imageRows = s.binnedRows;
      s.binX = s.swFactorX;
      s.binY = s.swFactorY;
      s.swFactorX = s.swFactorY = 1;
    }
    if (!fits || !imageable(s) || CAM_iConfigureFromSetup(camera) != 0) {
      // The camera is back on the previous set-up: the client must not take the new one.
      restore(camera, before);
      refuse("CAM_SETBINMETHOD: invalid image size or binning.\n", true);
      checkImageBuffer("CAM_iSetBinningMethod: invalid image buffer memory.\n");
      return;
    }
    checkImageBuffer("CAM_iSetBinningMethod: invalid image buffer memory.\n");
  }
  succeed();
}

void CAM_iSetHyperTriggerMode() {
  const CameraCheck check{"CAM_SET_HTM",
                       "SYNTAX ERROR: use \"CAM_SET_HTM,cam num,trigger mode,overlap mode,exposure,num images\"\n",
                       5,
                       true,
                       kLogAll,
                       true,
                       true,
                       "SYNTAX ERROR: provide camera number for the CAM_SET_HTM command.\n"};
  int camera = 0;
  if (!checkCamera(check, &camera)) return;
  int trigger = 0, overlap = 0, images = 0;
  double exposure = 0;
  if (!readInt(1, &trigger, "SNYTAX ERROR: provide a trigger mode for the CAM_SET_HTM command.\n", true) ||
      !readInt(2, &overlap, "SNYTAX ERROR: provide overlap mode for the CAM_SET_HTM command.\n", true) ||
      !readDouble(3, &exposure, "SNYTAX ERROR: provide exposure time for the CAM_SET_HTM command.\n", true) ||
      !readInt(4, &images, "SNYTAX ERROR: provide number of images for the CAM_SET_HTM command.\n", true))
    return;
  // Every wait below lasts the exposure: one the camera cannot take would never end.
  float shortest = 0, longest = 0;
  const bool ranged = QVCamGetExpRange(camera, &shortest, &longest) == 0;
  if (!std::isfinite(exposure) || exposure < 0 || (ranged && exposure > static_cast<double>(longest) + 0.00001)) {
    refuse("SNYTAX ERROR: provide exposure time for the CAM_SET_HTM command.\n", true);
    return;
  }

  g_UsePciDioTriggers = trigger == 0 ? 0 : 1;
  const CamSetup& s = g_CamSetup[camera - 1];
  const auto e = static_cast<float>(exposure);
  auto configure = [&] {
    if (QVCamConfig(camera, &g_CamDriverBuffer, 512, 512, s.skipCols, s.skipRows, 1, 1, s.roiLocation, e) != 0)
      UTL_vLogError("CAM_iSetHyperTriggerMode: invalid use of QVCamConfig (1)\n");
    return iCamReadoutControl(camera, 2, overlap != 0 ? 4 : 3) == 0;
  };
  // A camera that gave no image ends the measurement: its rate would be no rate, and a camera
  // that has stopped would keep every later wait waiting in vain.
  ScanFailure failure("CAM_SET_HTM");
  auto exposeOnce = [&](float seconds) {
    if (QVCamSetExp(camera, &g_CamDriverBuffer, seconds, 0) != 0) {
      failure.setCamera("CAM_SET_HTM: camera %d did not take the exposure time.\n", camera);
      return false;
    }
    const int started = QVCamExpose(camera, &g_CamDriverBuffer, 0);
    if (started != 0) UTL_vLogError("Error during exposure.\n");
    if (!CAM_bScanExposureEnded(camera, seconds, started, &failure)) {
      if (started == 0) UTL_vLogError("Error during wait for camera.\n");
      return false;
    }
    UTL_vSleep(0.001);
    return true;
  };

  double start = UTL_dGetSeconds(0);
  const char* notStarted = "CAM_SET_HTM: camera %d did not start its sequence.\n";
  if (trigger == 1) {
    const bool ready = configure() && QVCamSetExp(camera, &g_CamDriverBuffer, e, 0) == 0 &&
                       QVCamSetTriggerMode(camera, 2, images) == 0;
    start = UTL_dGetSeconds(0);
    if (!ready || QVCamStartImageGrabSequence(camera) != 0) {
      failure.setCamera(notStarted, camera);
      images = 0;
    }
    // A count of images may stand for hours: the client's "X" or the console's ESC ends it.
    for (int i = 0; i < images; ++i) {
      if (!CAM_bScanExposureEnded(camera, exposure, 0, &failure)) {
        UTL_vLogError("Error during wait for camera.\n");
        images = i;
        break;
      }
      if (i + 1 < images && COM_iCheckAbort()) {
        images = i + 1;  // the rate of the images taken
        break;
      }
    }
  } else if (trigger < 0 || (trigger >= 2 && trigger <= 4)) {
    const bool ready = configure() && (trigger < 0 ? QVCamSetTriggerMode(camera, 1, 1)
                                                   : QVCamSetTriggerMode(camera, trigger, trigger == 2 ? 4 : 0)) == 0;
    if (!ready || QVCamStartImageGrabSequence(camera) != 0) failure.setCamera(notStarted, camera);
    start = UTL_dGetSeconds(0);
    // Alternating exposures: the camera must follow a change of exposure between frames.
    for (int i = 0; i < 10 && !failure.failed() && exposeOnce(e) && exposeOnce(0.2f); ++i) {
    }
  }
  double elapsed = UTL_dGetSeconds(start);
  // The camera goes back to single exposures as the client set it up; one that does not is
  // the measurement's failure (its later images would not be what the client asks for).
  if (QVCamStopImageGrabSequence(camera) != 0 || iCamReadoutControl(camera, 2, 0) != 0)
    failure.set("CAM_SET_HTM: camera %d did not end its sequence.\n", camera);
  UTL_vLogInfo("Frame rate for hyper trigger mode %d: %.3f\n", trigger, images / (elapsed + 0.0001));
  // The measurement read 512 x 512: back to what the client set up.
  if (CAM_iConfigureFromSetup(camera) != 0)
    failure.set("CAM_SET_HTM: camera %d could not be configured back from its settings.\n", camera);
  failure.reply();
}
