// Module state of the camera module and the checks its command handlers share.
#include "imaging/cam.h"

#include <cstdio>
#include <cstring>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "imaging/cam_internal.h"

int g_CameraControlModel = 0;

// Camera 1 starts with the defaults; the others are filled when the cameras open.
CamSetup g_CamSetup[CAM_MAX_CAMERAS] = {camdetail::defaultSetup(1)};

int g_CamCount = 0;
QVCamInfo* g_CamInfoPtrs[CAM_MAX_CAMERAS] = {};
int g_CamAvailable[CAM_MAX_CAMERAS] = {};
uint16_t* g_CamImageBuffer = nullptr;
size_t g_CamImageBufferPixels = 0;
void* g_CamDriverBuffer = nullptr;
int g_UsePciDioTriggers = 0;
int g_PciDioTriggersConfigured = 0;
int g_CamAcqMode = 1;
int g_ImageByteSwap = 0;
int g_CamCoolingOff = 0;
int g_ImageChunkSize = 32768;
double g_ExposureStartTime = 0;

float g_CamBiasTable[CAM_MAX_CAMERAS][CAM_BIAS_LEVELS][CAM_BIAS_GAINS][CAM_BIAS_SPEEDS] = {};
float g_CamDcRateTable[CAM_MAX_CAMERAS][CAM_BIAS_LEVELS] = {};

namespace camdetail {

// Camera 1's settings before the cameras open: a 32 x 32 image with no hardware or software
// binning, twice-the-mean software binning, and a set point of 9999, which is above 25 and so
// leaves the cooling alone.
CamSetup defaultSetup(int pixelCode) {
  CamSetup s{};
  s.imageCols = s.imageRows = s.binnedCols = s.binnedRows = 32;
  s.binX = s.binY = s.swFactorX = s.swFactorY = 1;
  s.pixelCode = pixelCode;
  s.exposure = 1.0;
  s.swBinMethod = 2;
  s.bufferSizeMb = 8;
  s.offset = 50;
  s.temperature = 9999;
  s.clearCycles = 1;
  s.contrastFactorFL = 0.05;
  s.contrastFactorTX = 0.25;
  return s;
}

// Camera 1 reads the section "Camera" and any other camera "Camera n", so camera 2 gives "Camera
// 2".
void sectionName(int camera, char* out, size_t size) {
  if (camera == 1)
    snprintf(out, size, "Camera");
  else
    snprintf(out, size, "Camera %d", camera);
}

// Only writes the reply text and leaves the status alone; it logs only when the caller's mask bit
// for this check is set.
void refuse(const char* text, bool log) {
  snprintf(g_Response.text, sizeof g_Response.text, "%s", text);
  if (log) UTL_vLogError("%s", text);
}

void succeed() {
  g_Response.status = 0;
  g_Response.deferred = 0;
}

// Runs the checks in a fixed order (argument count, camera number, range, availability) and stops
// at the first failure, whose text becomes the reply. An exact check wants exactly minArgs
// arguments, so with minArgs 2, three arguments are refused; otherwise minArgs is a lower bound.
bool checkCamera(const CameraCheck& check, int* camera) {
  int count = g_pCommand->argCount;
  if (check.exact ? count != check.minArgs : count < check.minArgs) {
    refuse(check.syntax, check.logMask & kLogSyntax);
    return false;
  }
  char text[COM_REPLY_LEN];
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, camera, nullptr, nullptr, 1) != 0) {
    if (check.numberText)
      snprintf(text, sizeof text, "%s", check.numberText);
    else
      snprintf(text, sizeof text, "SNYTAX ERROR: provide a camera number for the %s command.\n", check.word);
    refuse(text, check.logMask & kLogNumber);
    return false;
  }
  // The range is 1..g_CamCount, the cameras that opened, not CAM_MAX_CAMERAS.
  if (check.range && (*camera < 1 || *camera > g_CamCount)) {
    snprintf(text, sizeof text, "%s: invalid camera number.\n", check.word);
    refuse(text, check.logMask & kLogRange);
    return false;
  }
  // Keeps the g_CamAvailable index in 0..3. A number such as 0 or 5 counts as unavailable instead
  // of reading outside the array.
  bool known = *camera >= 1 && *camera <= CAM_MAX_CAMERAS;
  if (check.available && (!known || g_CamAvailable[*camera - 1] == 0)) {
    if (check.namedUnavailable)
      snprintf(text, sizeof text, "%s: camera %d not available.\n", check.word, *camera);
    else
      snprintf(text, sizeof text, "No available cameras.\n");
    refuse(text, check.logMask & kLogAvailable);
    return false;
  }
  return true;
}

}  // namespace camdetail
