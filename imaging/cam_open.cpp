// Camera start-up and shut-down, the main loop's camera chores, the readout control around
// triggered acquisitions and the keypad requests.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "illumination/pcidio.h"
#include "illumination/ps_photosensor.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"

using namespace camdetail;

namespace {

// Camera types whose cooling is switched off in idle mode.
bool coolsInIdle(int type) { return type == 12 || type == 15 || type == 16; }

// Clear settings saved for one camera by readout-control action 1 and put back by action 3; a
// preClear of -1 makes action 3 do nothing.
struct SavedClear {
  int preClear = -1;  // -1: nothing saved
  int cycles = 0;
  int postClear = 0;
};
// Indexed by camera number minus 1; each entry starts with preClear at -1, so nothing is restored
// before a successful save.
SavedClear s_savedClear[CAM_MAX_CAMERAS];

// Maps the INI "Camera Type" to a driver: 0 gives none, 99 the emulator, 200 the PCO edge driver,
// and every other value, negatives included, PVCAM.
int driverType(int cameraType) {
  switch (cameraType) {
    case 0:
      return QVCAM_DRIVER_NONE;
    case 99:
      return QVCAM_DRIVER_EMULATOR;
    case 200:
      return QVCAM_DRIVER_PCO_EDGE;
    default:
      return QVCAM_DRIVER_PVCAM;
  }
}

// Zeroes the pixel count along with the pointer, so no caller sees a size for a freed buffer;
// calling it twice is harmless because delete[] of null does nothing.
void freeImageBuffer() {
  delete[] g_CamImageBuffer;
  g_CamImageBuffer = nullptr;
  g_CamImageBufferPixels = 0;
}

// One camera section of the INI file, read with the start-up's warning flag.
class CameraSection {
 public:
  // Keeps only the path pointer, so the path string must outlive the section; the section name is
  // built from the camera number into the 32-byte buffer.
  CameraSection(const char* path, int camera) : path_(path) { sectionName(camera, name_, sizeof name_); }
  const char* name() const { return name_; }
  // Returns CFG_iReadField's status; callers pass 0 as the warning flag for keys that may be
  // absent, such as "Camera Type" in the first pass.
  int readInt(const char* key, int* value, int warn = g_CfgWarn) const {
    return CFG_iReadField(path_, name_, key, nullptr, CFG_TYPE_INT, value, nullptr, nullptr, nullptr, warn);
  }
  void readDouble(const char* key, double* value) const {
    CFG_iReadField(path_, name_, key, nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, value, g_CfgWarn);
  }
  // The text is emptied first, so a failed read leaves an empty string; true only when the read
  // returned 0.
  bool readText(const char* key, char* text) const {
    text[0] = '\0';
    return CFG_iReadField(path_, name_, key, text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, g_CfgWarn) == 0;
  }

 private:
  const char* path_;
  char name_[32];
};

// s is reset to the defaults for its own pixelCode before any key is read, so nothing from an
// earlier set-up survives.
void readSettings(const CameraSection& section, int camera, const QVCamInfo& info, CamSetup& s) {
  s = defaultSetup(s.pixelCode);
  section.readInt("Offset", &s.offset);
  floorBias(camera, info, s.offset);
  double temperature = s.temperature;
  section.readDouble("Temperature", &temperature);
  // A set point whose magnitude exceeds kLargestSetPoint is dropped and the default stays.
  if (std::fabs(temperature) <= kLargestSetPoint) s.temperature = temperature;
  char text[CFG_TEXT_LEN];
  // Software binning (1) only when the key reads "SW" in any case; a missing key or any other text
  // gives 0.
  s.binningMethod = section.readText("Binning Method", text) && strcasecmp(text, "SW") == 0 ? 1 : 0;
  section.readInt("SW Binning Method", &s.swBinMethod);
  section.readInt("Readout Transform", &s.readoutTransform);
  section.readInt("Clear Cycles", &s.clearCycles);
  // A negative count becomes 1; 0 stays and later switches clearing off in configureCamera.
  if (s.clearCycles < 0) s.clearCycles = 1;
  section.readInt("Skip Columns", &s.skipCols);
  section.readInt("Skip Rows", &s.skipRows);
  section.readInt("Buffer Size Mb", &s.bufferSizeMb);
  // Read with the warning flag 0.
  section.readInt("ROI Location", &s.roiLocation, 0);
  section.readDouble("Contrast Factor TX", &s.contrastFactorTX);
  section.readDouble("Contrast Factor FL", &s.contrastFactorFL);

  // A small sensor starts at half its usable size.
  s.imageCols = info.maxUsableCols - s.skipCols < 32 ? (info.maxUsableCols - s.skipCols) / 2 : 32;
  // For example, 40 usable rows with 10 skipped leaves 30, below 32, so the image starts at 15
  // rows; 100 usable rows gives 32.
  s.imageRows = info.maxUsableRows - s.skipRows < 32 ? (info.maxUsableRows - s.skipRows) / 2 : 32;
}

// Configures one camera after its section was read; 1 when its first configuration failed.
int configureCamera(int camera, const QVCamInfo& info) {
  // The first QVCamConfig uses 1x1 binning and a 1 s exposure whatever the set-up holds;
  // CAM_iConfigureFromSetup then applies the set-up's own binning and exposure.
  CamSetup& s = g_CamSetup[camera - 1];
  int result = 0;
  if (QVCamConfig(camera, &g_CamDriverBuffer, s.imageCols, s.imageRows, s.skipCols, s.skipRows, 1, 1,
                  s.roiLocation, 1.0f) != 0)
    result = 1;
  // A set point of 25 C or more is not sent, leaving the driver's own.
  if (s.temperature < 25 && QVCamSetTemp(camera, static_cast<float>(s.temperature)) != 0)
    UTL_vLogError("Error setting camera %d temperature to %.1fC.\n", camera, s.temperature);
  // Clearing mode 1 with the set-up's cycles when there are any, mode 0 when the count is 0.
  if (QVCamSetClear(camera, s.clearCycles > 0 ? 1 : 0, s.clearCycles, 0) != 0)
    UTL_vLogError("Error setting camera %d clear cycles to %d.\n", camera, s.clearCycles);
  // Architecture 1 gets a 25 ms open and a 30 ms close delay; other architectures get none.
  // Failures are only logged.
  bool mechanical = info.architecture == 1;
  if (QVCamSetShutterOpenDelay(camera, mechanical ? 0.025f : 0.0f) != 0 ||
      QVCamSetShutterCloseDelay(camera, mechanical ? 0.030f : 0.0f) != 0)
    UTL_vLogError("Error setting camera %d shutter delays.\n", camera);
  if (CAM_iConfigureFromSetup(camera) != 0) result = 1;
  // A first exposure and readout settle the camera; the driver keeps the short exposure. The
  // image is thrown away, but a camera that gives none is worth the operator's notice.
  if (QVCamSetExp(camera, &g_CamDriverBuffer, 0.01f, 0) != 0 || QVCamExpose(camera, &g_CamDriverBuffer, 2) != 0 ||
      QVCamRead(camera, &g_CamDriverBuffer, g_CamImageBuffer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                0, 0, nullptr, 0, 0, s.readoutTransform, nullptr, nullptr) != 0)
    UTL_vLogError("Camera %d gave no image at its first exposure.\n", camera);
  // Only the two configuration calls decide the result; temperature, clearing, shutter and
  // first-image failures are logged and do not count.
  return result;
}

// The drivers' retries end on the client's "X" (acknowledged once), its leaving or a close
// request; the rest of the command then sees the abort too, and its reply is an error.
int driverStopRequested() {
  if (COM_iCheckAbortKeepingPackets() == 0) return 0;
  COM_vNoteInterrupted("The camera's retries were ended by an abort.\n");
  return 1;
}

}  // namespace

// The stop check is installed first so that driver retries during QVCamOpen can already be ended;
// PCIDIO is initialized only when the control model is nonzero.
int CAM_iOpen(int*) {
  QVCamSetStopCheck(driverStopRequested);
  g_UsePciDioTriggers = g_CameraControlModel;
  g_PciDioTriggersConfigured = g_UsePciDioTriggers;
  if (g_PciDioTriggersConfigured && PCIDIO_Initialize() != 0) {
    UTL_vLogError("ERROR: unable to initialize PCIDIO.\n");
    return 1;
  }
  UTL_vLogInfo("Initializing camera(s)...\n");
  if (g_LogLevel > 0) QVCamSetVerbose(1);

  const char* ini = CFG_sGetConfigFileName();
  int types[QVCAM_MAX_CAMERAS];
  // Reads "Camera Type" for every possible driver slot with warnings off: a missing section reads
  // as type 0 and gets no driver.
  for (int n = 1; n <= QVCAM_MAX_CAMERAS; ++n) {
    int cameraType = 0;
    CameraSection(ini, n).readInt("Camera Type", &cameraType, 0);
    types[n - 1] = driverType(cameraType);
  }
  g_CamCount = 0;
  // A failed open or zero cameras leaves the count at 0 and returns 1.
  if (QVCamOpen(&g_CamCount, types) != 0 || g_CamCount < 1) {
    g_CamCount = 0;
    return 1;
  }
  // Per-camera arrays hold CAM_MAX_CAMERAS entries, so extra cameras are not counted.
  if (g_CamCount > CAM_MAX_CAMERAS) {
    UTL_vLogError("CAM_iOpen: too many cameras.  Limiting to %d...\n", CAM_MAX_CAMERAS);
    g_CamCount = CAM_MAX_CAMERAS;
  }

  // The 4x4x1 floor keeps the buffer non-empty when no camera record is found.
  int maxCols = 4, maxBytes = 1, maxRows = 4;
  for (int n = 1; n <= g_CamCount; ++n) {
    QVCamInfo* info = nullptr;
    // A number without a record leaves info null, which the loop skips.
    if (QVCamCheckCamNum(n, &info, "QVCamOpen") != 0) info = nullptr;
    g_CamInfoPtrs[n - 1] = info;
    if (!info) continue;
    UTL_vLogWriteF(1, "Cam %d description: %s/%s\n %s\n", n, info->typeName, info->ccdName,
                   QVCamGetVersion(n).c_str());
    maxCols = std::max(maxCols, info->maxCols);
    maxBytes = std::max(maxBytes, info->bytesPerPixel);
    maxRows = std::max(maxRows, info->maxRows);
  }

  freeImageBuffer();
  // Two spare columns per row, rounded up to 16-bit words: 2048 columns, 2 bytes and 2048 rows
  // give 2050*2*2048 = 8,396,800 bytes, or 4,198,400 pixels.
  size_t bytes = static_cast<size_t>(maxCols + 2) * static_cast<size_t>(maxBytes) * static_cast<size_t>(maxRows);
  g_CamImageBuffer = new (std::nothrow) uint16_t[(bytes + 1) / 2];
  if (g_CamImageBuffer) g_CamImageBufferPixels = (bytes + 1) / 2;
  if (!g_CamImageBuffer) {
    UTL_vLogError("CAM_iOpen: unable to allocate image buffer memory (%dx%dx%d).\n", maxCols, maxRows, maxBytes);
    // Without the image buffer the controller is shut down for lack of memory.
    IN_vShutdownController(IN_SHUTDOWN_MEMORY, 1, nullptr);
    return 1;
  }

  char path[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(path, sizeof path) != 0) return 1;

  int result = 0;
  for (int n = 1; n <= g_CamCount; ++n) {
    CameraSection section(path, n);
    g_CamAvailable[n - 1] = 0;
    // A second read of the same key, this time with warnings; a 0 here ends start-up with no
    // cameras counted and returns 0.
    section.readInt("Camera Type", &g_CamAvailable[n - 1]);
    if (g_CamAvailable[n - 1] == 0) {
      UTL_vLogError("[%s] section of %s is missing.\n", section.name(), path);
      g_CamCount = 0;
      return 0;
    }
    const QVCamInfo* info = g_CamInfoPtrs[n - 1];
    if (!info) {
      g_CamAvailable[n - 1] = 0;
      continue;
    }
    // The image buffer and the correction hold 16-bit pixels.
    if (info->bytesPerPixel != 2) {
      UTL_vLogError("CAM_iOpen: camera %d delivers %d bytes per pixel; only 2 are supported.\n", n,
                    info->bytesPerPixel);
      g_CamAvailable[n - 1] = 0;
      continue;
    }
    // Bias tables are loaded before readSettings, whose floorBias call adjusts the offset.
    loadBiasTables(n, path, *info);
    readSettings(section, n, *info, g_CamSetup[n - 1]);
    const CamSetup& s = g_CamSetup[n - 1];
    // Fewer than 2 usable columns or rows after skipping marks the camera unavailable instead of
    // configuring it.
    if (info->maxUsableCols - s.skipCols < 2 || info->maxUsableRows - s.skipRows < 2) {
      // Nothing of the sensor would be left to image: no empty buffers for the calibrations.
      UTL_vLogError("CONFIG ERROR: [%s] \"Skip Columns\" %d and \"Skip Rows\" %d leave no image of the %dx%d "
                    "sensor; camera %d is not used.\n",
                    section.name(), s.skipCols, s.skipRows, info->maxUsableCols, info->maxUsableRows, n);
      g_CamAvailable[n - 1] = 0;
      continue;
    }
    if (configureCamera(n, *info) != 0) result = 1;
  }
  UTL_vLogInfo("Found %d camera(s).\n", g_CamCount);

  // A scan may fill as much memory as the most generous camera allows.
  for (int i = g_CamCount - 1; i >= 1; --i)
    g_CamSetup[i - 1].bufferSizeMb = std::max(g_CamSetup[i - 1].bufferSizeMb, g_CamSetup[i].bufferSizeMb);
  // Start-up counts as activity.
  g_LastActivityTime = UTL_dGetSeconds(0);
  return result;
}

// Frees the image buffer, then closes the available cameras in reverse order; a failure sets the
// result to 1 but the loop continues, and PCIDIO is closed regardless.
int CAM_iClose() {
  freeImageBuffer();
  int result = 0;
  for (int n = std::min(g_CamCount, CAM_MAX_CAMERAS); n >= 1; --n) {
    if (!g_CamAvailable[n - 1]) continue;
    if (QVCamClose(n) != 0) result = 1;
    g_CamAvailable[n - 1] = 0;
  }
  if (PCIDIO_iClose() != 0) result = 1;
  for (QVCamInfo*& info : g_CamInfoPtrs) info = nullptr;
  // The records are gone: no command may reach them any more.
  g_CamCount = 0;
  return result;
}

// Checks the number against CAM_MAX_CAMERAS, not g_CamCount; returns 1 out of range, otherwise the
// driver's status.
int CAM_iConfigureFromSetup(int camera) {
  if (camera < 1 || camera > CAM_MAX_CAMERAS) return 1;
  const CamSetup& s = g_CamSetup[camera - 1];
  return QVCamConfig(camera, &g_CamDriverBuffer, s.imageCols, s.imageRows, s.skipCols, s.skipRows, s.binX, s.binY,
                     s.roiLocation, static_cast<float>(s.exposure));
}

namespace camdetail {

// The same text is logged and posted as status 604.
void configureBackFailed(int camera) {
  char text[96];
  snprintf(text, sizeof text, "Camera %d could not be configured back from its settings.\n", camera);
  UTL_vLogError("%s", text);
  COM_iPostStatus(604, 3, text, 0);
}

}  // namespace camdetail

// Failure is reported through configureBackFailed, since the function returns nothing.
void CAM_vSetExposureFromSetup(int camera) {
  if (camera < 1 || camera > CAM_MAX_CAMERAS) return;
  if (QVCamSetExp(camera, &g_CamDriverBuffer, static_cast<float>(g_CamSetup[camera - 1].exposure), 0) != 0)
    camdetail::configureBackFailed(camera);
}

// Only a QVCamGetTemp result of exactly 1 is reported; every other result is passed over.
int CAM_iCheckTemperature() {
  int result = 0;
  for (int n = 1; n <= g_CamCount; ++n) {
    float celsius = 0;
    if (QVCamGetTemp(n, &celsius) != 1) continue;
    char text[128];
    snprintf(text, sizeof text, "Unable to determine temperature of camera %d (err=%d).\n", n, 1);
    UTL_vLogError("%s", text);
    COM_iPostStatus(607, 3, text, 0);
    result = 1;
  }
  return result;
}

// Returns 1 when cooling is already off, so a repeated call changes nothing; the flag is set
// before the loop. Only cameras whose stored type is 12, 15 or 16 are set to their driver's
// tempMax, and unusable cameras hold 0 there.
int CAM_iShutdownCooling() {
  if (g_CamCoolingOff) return 1;
  g_CamCoolingOff = 1;
  bool any = false;
  for (int n = 1; n <= g_CamCount; ++n) {
    if (!coolsInIdle(g_CamAvailable[n - 1])) continue;
    any = true;
    const QVCamInfo* info = g_CamInfoPtrs[n - 1];
    if (!info || QVCamSetTemp(n, info->tempMax) != 0)
      UTL_vLogError("Error shutting down camera %d cooling (set point %.1fC).\n", n, g_CamSetup[n - 1].temperature);
  }
  // The status is posted only when at least one camera qualified.
  if (any) {
    const char* text = "Camera cooling has been shutdown to conserve energy.\n";
    COM_iPostStatus(621, 4, text, 0);
    UTL_vLogWrite(text, 0);
  }
  return 0;
}

// The reverse of CAM_iShutdownCooling: each qualifying camera gets its configured set point back,
// and failures are only logged.
int CAM_iRestartCooling() {
  if (!g_CamCoolingOff) return 1;
  g_CamCoolingOff = 0;
  bool any = false;
  for (int n = 1; n <= g_CamCount; ++n) {
    if (!coolsInIdle(g_CamAvailable[n - 1])) continue;
    any = true;
    if (QVCamSetTemp(n, static_cast<float>(g_CamSetup[n - 1].temperature)) != 0)
      UTL_vLogWriteF(0, "Error restarting camera %d cooling (set point %.1fC).\n", n, g_CamSetup[n - 1].temperature);
  }
  if (any) {
    const char* text = "Camera cooling has been restarted.\n";
    COM_iPostStatus(622, 4, text, 0);
    UTL_vLogInfo("%s", text);
  }
  return 0;
}

// Actions run around an acquisition: 1 saves the driver's clear settings, 2 sets clearing and
// readout for the acquisition's kind, 3 restores what 1 saved, and 0 returns to the set-up's
// clearing with readout mode 0. An unknown action returns 1.
int iCamReadoutControl(int camera, int action, int kind) {
  if (camera < 1 || camera > CAM_MAX_CAMERAS) {
    UTL_vLogError("iCamReadoutControl: %d is an invalid camera number...\n", camera);
    return 1;
  }
  const CamSetup& s = g_CamSetup[camera - 1];
  SavedClear& saved = s_savedClear[camera - 1];
  // Each action answers 1 when the camera refused a setting: the acquisition that follows would
  // not clear or read out as it expects.
  switch (action) {
    case 0: {
      const int cleared = QVCamSetClear(camera, 1, s.clearCycles, 0);
      // Both calls are always made, so the readout mode is set even when clearing was refused.
      return (QVCamSetReadoutMode(camera, 0) != 0 || cleared != 0) ? 1 : 0;
    }
    case 1:
      // A saved state stays until the next action 1, and action 3 may restore it more than once.
      if (QVCamGetClear(camera, &saved.preClear, &saved.cycles, &saved.postClear) != 0) {
        saved.preClear = -1;  // nothing known to restore
        return 1;
      }
      return 0;
    case 2: {
      int cleared = 0;
      // Kind 4 uses clear mode 2 with one cycle only under DIO triggers in acquisition mode 2,
      // otherwise no clearing; kinds 2 and 3 clear once, kind 1 twice, and kind 0 uses the
      // set-up's cycles. Any other kind leaves clearing alone and sets only the readout mode.
      switch (kind) {
        case 4:
          if (g_UsePciDioTriggers && g_CamAcqMode == 2)
            cleared = QVCamSetClear(camera, 2, 1, 0);
          else
            cleared = QVCamSetClear(camera, 0, 0, 0);
          break;
        case 2:
        case 3:
          cleared = QVCamSetClear(camera, 1, 1, 0);
          break;
        case 1:
          cleared = QVCamSetClear(camera, 1, 2, 0);
          break;
        case 0:
          cleared = QVCamSetClear(camera, 1, s.clearCycles, 0);
          break;
        default:
          break;
      }
      return (QVCamSetReadoutMode(camera, kind) != 0 || cleared != 0) ? 1 : 0;
    }
    case 3:
      if (saved.preClear != -1) return QVCamSetClear(camera, saved.preClear, saved.cycles, saved.postClear) != 0 ? 1 : 0;
      return 0;
    default:
      return 1;
  }
}

// Every step runs even after an earlier one failed; the image read into the shared buffer is
// discarded, and the result is 1 if any step failed. An out-of-range camera number reads with
// transform 0.
int CAM_iPrimeExposure(int camera, double seconds, int moveZ) {
  int result = 0;
  auto failed = [&result](const char* text) {
    UTL_vLogError("%s", text);
    result = 1;
  };
  if (QVCamExpose(camera, &g_CamDriverBuffer, 0) != 0) failed("Error during exposure priming.\n");
  if (CAM_iWaitForExposure(camera, seconds, 1) != 0) failed("Camera time-out during exposure priming.\n");
  int transform = camera >= 1 && camera <= CAM_MAX_CAMERAS ? g_CamSetup[camera - 1].readoutTransform : 0;
  if (QVCamRead(camera, &g_CamDriverBuffer, g_CamImageBuffer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                0, 0, nullptr, 0, 0, transform, nullptr, nullptr) != 0)
    failed("Error during readout priming.\n");
  // The Z motor moves only when asked and a Z motor exists.
  if (moveZ && g_MotorTable.z && TM_iMoveRelative(&g_MotorTable.z, 1, 0, 1, 0) != 0)
    failed("Error moving the Z motor during exposure priming.\n");
  // A reading the board did not give stands as its -1.0, which the image header carries.
  (void)PS_iReadInto(&g_PhotosensorReading);
  return result;
}

namespace {
// Sets the given member flag to 1 on every non-null status channel.
void request(const char* text, int StatusChannel::*flag) {
  UTL_vLogInfo("%s", text);
  for (StatusChannel* channel : g_StatusChannels)
    if (channel) channel->*flag = 1;
}
}  // namespace

int CAM_iRequestAcquisition() {
  request("Image acquisition requested...\n", &StatusChannel::acquireRequest);
  return 0;
}

// Sets the same flag as CAM_iRequestAcquisition; only the logged text differs.
int CAM_iRequestSeries() {
  request("Image series requested...\n", &StatusChannel::acquireRequest);
  return 0;
}

int CAM_iRequestImageSave() {
  request("Image save requested...\n", &StatusChannel::saveRequest);
  return 0;
}
