// The camera query commands and the settings commands that pass one value to the camera
// or change one setting.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"

using namespace camdetail;

namespace {

// The g_CamAvailable value that marks a PCO edge camera. It decides whether
// CAM_SET_NOISEFILTERMODE calls the driver and whether CAM_SET_FAN reads a mode.
constexpr int kPcoEdge = 200;

// Appends to the reply text, never past its end.
__attribute__((format(printf, 1, 2))) void appendReply(const char* format, ...) {
  // Appending starts at the current end of the text, so the reply must already be terminated.
  // CAM_iGetInfoCommand empties it before its first append.
  size_t used = strlen(g_Response.text);
  // Only the terminator fits, so nothing is added.
  if (used + 1 >= sizeof g_Response.text) return;
  va_list args;
  va_start(args, format);
  vsnprintf(g_Response.text + used, sizeof g_Response.text - used, format, args);
  va_end(args);
}

// A command of one camera whose driver operation only reports its result: the standard
// checks (exact count), an optional integer argument with its own text, the operation.
void cameraOperation(const CameraCheck& check, const char* argumentText, const char* failText,
                     OpStatus (*operation)(int camera, int value)) {
  int camera = 0;
  if (!checkCamera(check, &camera)) return;
  int value = 0;
  // Argument 0 is the camera. An operation without an argument text reads nothing and receives
  // value 0.
  if (argumentText && COM_iGetArgument(g_pCommand, 1, COM_ARG_INT, &value, nullptr, nullptr, 1) != 0) {
    refuse(argumentText, true);
    return;
  }
  // Whether the command succeeds is decided by the driver's return code, wrapped in OpStatus. Any
  // failure gives the single failText, with no code attached.
  if (!operation(camera, value).ok()) {
    refuse(failText, true);
    return;
  }
  succeed();
}

// "SYNTAX ERROR: use \"<word>,cam num\"\n" and its siblings: the usage texts of the
// one-camera PCO edge words.
CameraCheck pcoCheck(const char* word, const char* syntax, int args) { return {word, syntax, args, true, kLogAll}; }

}  // namespace

int CAM_iGetBitDepth(int camera, int* bits, double* maxValue) {
  // Returns 1 for a camera outside 1..g_CamCount or one without info. Either output pointer may be
  // null.
  if (camera < 1 || camera > g_CamCount || !g_CamInfoPtrs[camera - 1]) return 1;
  int b = g_CamInfoPtrs[camera - 1]->bits;
  if (bits) *bits = b;
  // Clamping keeps the shift inside int64_t. For example, 12 bits give 4095 and 16 bits give
  // 65535.
  if (maxValue) *maxValue = static_cast<double>((int64_t{1} << std::clamp(b, 0, 62)) - 1);
  return 0;
}

void CAM_iGetNumCommand() {
  // No camera checks are made: the count is always replied.
  snprintf(g_Response.text, sizeof g_Response.text, "%d", g_CamCount);
  succeed();
}

void CAM_iGetStatusCommand() {
  int camera = 0;
  if (!checkCamera({"CAM_STATUS", "SYNTAX ERROR: use \"CAM_STATUS, m\"\n", 1, false, kLogSyntax | kLogAvailable},
                   &camera))
    return;
  // Once the camera passes its checks, the status reply is always "0".
  snprintf(g_Response.text, sizeof g_Response.text, "0");
  succeed();
}

void CAM_iGetInfoCommand() {
  int camera = 0;
  if (!checkCamera({"CAM_GETINFO", "SYNTAX ERROR: use \"CAM_GETINFO, m, response_format\"\n", 2, false,
                    kLogSyntax | kLogAvailable},
                   &camera))
    return;
  int format = 0;
  if (COM_iGetArgument(g_pCommand, 1, COM_ARG_INT, &format, nullptr, nullptr, 1) != 0) {
    refuse("SNYTAX ERROR: provide a response format for the CAM_GETINFO command.\n", false);
    return;
  }
  // An out-of-range format is not refused: it is logged and treated as format 3.
  if (format < 1 || format > 3) {
    UTL_vLogError("CAM_GETINFO: %d is an invalid format.  Using format %d.\n", format, 3);
    format = 3;
  }
  const QVCamInfo* info = g_CamInfoPtrs[camera - 1];
  if (!info) return;
  const CamSetup& s = g_CamSetup[camera - 1];
  // The names as the client expects them: at most 31 characters.
  const char* typeName = info->typeName[0] ? info->typeName : "Network";
  const char* ccdName = info->ccdName[0] ? info->ccdName : "CCD";
  // The reported size excludes the columns and rows the setup skips. For example, 2048 usable
  // columns with 8 skipped reply 2040.
  const int cols = info->maxUsableCols - s.skipCols;
  const int rows = info->maxUsableRows - s.skipRows;

  g_Response.text[0] = '\0';
  if (format == 1) {
    // Format 1 gives seven fields: size, maximum binning, bytes per pixel, bits and the constant
    // 2.
    appendReply("%d,%d,%d,%d,%d,%d,%d", cols, rows, info->maxBinX, info->maxBinY, info->bytesPerPixel, info->bits, 2);
  } else {
    // Formats 2 and 3 start with the format number, then add pixel size, exposure range,
    // temperature range and both names, each capped at 31 characters.
    appendReply("%d,%d,%d,%d,%d,%d,%d,%d,%f,%f,%f,%f,%f,%f,\"%.31s\",\"%.31s\"", format, cols, rows, info->maxBinX,
                info->maxBinY, info->bytesPerPixel, info->bits, 2, info->pixelSizeX, info->pixelSizeY, info->expMin,
                info->expMax, info->tempMin, info->tempMax, typeName, ccdName);
  }
  // Format 3 also appends each list as its count followed by the values, capped at the array size.
  // For example, three gains add ",3,g0,g1,g2".
  if (format == 3) {
    appendReply(",%d", info->numGains);
    for (int i = 0; i < std::min(info->numGains, QVCAM_MAX_GAINS); ++i) appendReply(",%f", info->gains[i]);
    appendReply(",%d", info->numSpeeds);
    for (int i = 0; i < std::min(info->numSpeeds, QVCAM_MAX_SPEEDS); ++i) appendReply(",%0f", info->speeds[i]);
    appendReply(",%f", info->tempSetPoint);
    appendReply(",%d", info->tempAdjustable);
  }
  succeed();
}

void CAM_iGetTempCommand(int reads, double interval) {
  int camera = 0;
  if (!checkCamera({"CAM_GETTEMP", "SYNTAX ERROR: use \"CAM_GETTEMP, m\"\n", 1, true, kLogSyntax | kLogAvailable},
                   &camera))
    return;
  float celsius = 99.0f;
  int read = 1;
  // At least one read is made even when reads is 0 or negative. The loop sleeps interval after
  // every read, and only the last read's status and value are used.
  for (int i = 0; i < std::max(1, reads); ++i) {
    read = QVCamGetTemp(camera, &celsius);
    UTL_vSleep(interval);
  }
  // A temperature the camera did not report is no reading.
  if (read != 0) {
    char text[96];
    snprintf(text, sizeof text, "Unable to determine temperature of camera %d (err=%d).\n", camera, read);
    refuse(text, true);
    return;
  }
  const double target = g_CamSetup[camera - 1].temperature;
  UTL_vLogInfo("Camera %d temp: %.1fC (target=%.1fC)\n", camera, celsius, target);
  // The reply is the measured temperature followed by the target stored by CAM_SETTEMP.
  snprintf(g_Response.text, sizeof g_Response.text, "%f %f", celsius, target);
  succeed();
}

void CAM_iGetOffsetCommand() {
  int camera = 0;
  if (!checkCamera({"CAM_GETOFFSET", "SYNTAX ERROR: use \"CAM_GETOFFSET,m\"\n", 1, false, kLogSyntax | kLogAvailable},
                   &camera))
    return;
  // The offset is the stored setup value, printed with one decimal; the camera is not queried.
  snprintf(g_Response.text, sizeof g_Response.text, "%.1f", static_cast<double>(g_CamSetup[camera - 1].offset));
  succeed();
}

void CAM_iGetFanStatusCommand() {
  // The query words take no argument, and their lambdas ignore the value.
  cameraOperation(pcoCheck("CAM_GET_FANSTATUS", "SYNTAX ERROR: use \"CAM_GET_FANSTATUS,cam num\"\n", 1), nullptr,
                  "Failed to get camera fan status.\n", [](int c, int) { return OpStatus{QVCamGetFanStatus(c)}; });
}

void CAM_iGetNoiseFilterModeCommand() {
  cameraOperation(pcoCheck("CAM_GET_NOISEFILTERMODE", "SYNTAX ERROR: use \"CAM_GET_NOISEFILTERMODE,cam num\"\n", 1),
                  nullptr, "Failed to get camera noise filter correction mode.\n",
                  [](int c, int) { return OpStatus{QVCamGetNoiseFilterMode(c)}; });
}

void CAM_iGetPowerDownModeCommand() {
  cameraOperation(pcoCheck("CAM_GET_POWERDOWNMODE", "SYNTAX ERROR: use \"CAM_GET_POWERDOWNMODE,cam num\"\n", 1),
                  nullptr, "Failed to get camera power down mode.\n",
                  [](int c, int) { return OpStatus{QVCamGetPowerDownMode(c)}; });
}

void CAM_iGetBadPixListInfoCommand() {
  cameraOperation(pcoCheck("CAM_GET_BADPIXLISTINFO", "SYNTAX ERROR: use \"CAM_GET_BADPIXLISTINFO,cam num\"\n", 1),
                  nullptr, "Failed to get camera bad pixel list info.\n",
                  [](int c, int) { return OpStatus{QVCamGetBadPixelListInfo(c)}; });
}

// The mode is passed on unchecked. For any camera that is not a PCO edge, the status is 0 and the
// driver is not called.
void CAM_iSetNoiseFilterModeCommand() {
  cameraOperation(pcoCheck("CAM_SET_NOISEFILTERMODE", "SYNTAX ERROR: use \"CAM_SET_NOISEFILTERMODE,cam num,mode\"\n", 2),
                  "SNYTAX ERROR: use 0=off  1=on for CAM_SET_NOISEFILTERMODE command.\n",
                  "Failed to set camera noise filter correction mode.\n", [](int c, int mode) {
                    // Only the PCO edge camera has the filter; the others have nothing to set.
                    return OpStatus{g_CamAvailable[c - 1] == kPcoEdge ? QVCamSetNoiseFilterMode(c, mode) : 0};
                  });
}

void CAM_iSetPowerDownModeCommand() {
  cameraOperation(
      pcoCheck("CAM_SET_POWERDOWNMODE", "SYNTAX ERROR: use \"CAM_SET_POWERDOWNMODE,cam num,power down mode\"\n", 2),
      "SNYTAX ERROR: use 0=AUTO  1=USER for CAM_SET_POWERDOWNMODE command.\n",
      "Failed to set camera power down mode mode.\n",
      [](int c, int mode) { return OpStatus{QVCamSetPowerDownMode(c, mode)}; });
}

void CAM_iSetBadPixCorModeCommand() {
  // The modes listed in the usage text are not checked here; the driver alone judges the value.
  cameraOperation(pcoCheck("CAM_SET_BADPIXCORMODE", "SYNTAX ERROR: use \"CAM_SET_BADPIXCORMODE,cam num,mode\"\n", 2),
                  "SNYTAX ERROR: use 0=off  1=on  256=text for the CAM_SET_BADPIXCORMODE command.\n",
                  "Failed to set camera bad pixel correction mode.\n",
                  [](int c, int mode) { return OpStatus{QVCamSetBadPixelCorrectionMode(c, mode)}; });
}

void CAM_iSaveBadPixListCommand() {
  cameraOperation(pcoCheck("CAM_SAVE_BADPIXLIST", "SYNTAX ERROR: use \"CAM_SAVE_BADPIXLIST,cam num\"\n", 1), nullptr,
                  "Failed to backup camera bad pixel list.\n", [](int c, int) { return OpStatus{QVCamBackupBadPixelList(c)}; });
}

void CAM_iUpdateBadPixListCommand() {
  // The task number goes to the driver as read; the usage text only names 0, 1 and 2.
  cameraOperation(pcoCheck("CAM_UPDATE_BADPIXLIST", "SYNTAX ERROR: use \"CAM_UPDATE_BADPIXLIST,cam num,task\"\n", 2),
                  "SNYTAX ERROR: enter 0=rewrite  1=append  2=remove for the CAM_UPDATE_BADPIXLIST command.\n",
                  "Failed to update camera bad pixel list.\n",
                  [](int c, int task) { return OpStatus{QVCamUpdateBadPixelList(c, task)}; });
}

void CAM_iSetGainCommand() {
  int camera = 0;
  if (!checkCamera({"CAM_SETGAIN", "SYNTAX ERROR: use \"CAM_SETGAIN,m,gain_num\"\n", 2, true,
                    kLogSyntax | kLogAvailable},
                   &camera))
    return;
  int gain = 0;
  if (COM_iGetArgument(g_pCommand, 1, COM_ARG_INT, &gain, nullptr, nullptr, 1) != 0) {
    refuse("SNYTAX ERROR: provide a gain number for the CAM_SETGAIN command.\n", true);
    return;
  }
  // Any nonzero driver return is reported as an invalid gain number.
  if (QVCamSetGain(camera, gain) != 0) {
    char text[96];
    snprintf(text, sizeof text, "CAM_SETGAIN: invalid gain number (%d) for camera %d.\n", gain, camera);
    refuse(text, true);
    return;
  }
  succeed();
}

void CAM_iSetSpeedCommand() {
  int camera = 0;
  if (!checkCamera({"CAM_SETSPEED", "SYNTAX ERROR: use \"CAM_SETSPEED,m,speed_num\"\n", 2, true,
                    kLogSyntax | kLogAvailable},
                   &camera))
    return;
  int speed = 0;
  if (COM_iGetArgument(g_pCommand, 1, COM_ARG_INT, &speed, nullptr, nullptr, 1) != 0) {
    refuse("SNYTAX ERROR: provide a speed number for the CAM_SETSPEED command.\n", true);
    return;
  }
  // Any nonzero driver return is reported as an invalid speed number.
  if (QVCamSetSpeed(camera, speed) != 0) {
    char text[96];
    snprintf(text, sizeof text, "CAM_SETSPEED: invalid speed number (%d) for camera %d.\n", speed, camera);
    refuse(text, true);
    return;
  }
  succeed();
}

void CAM_iSetTempCommand() {
  int camera = 0;
  if (!checkCamera({"CAM_SETTEMP", "SYNTAX ERROR: use \"CAM_SETTEMP, m,temperature\"\n", 2, true,
                    kLogSyntax | kLogAvailable},
                   &camera))
    return;
  double celsius = 0;
  // A set point no cooler reaches (no number, or beyond what the camera's float holds) is
  // no temperature.
  if (COM_iGetArgument(g_pCommand, 1, COM_ARG_DOUBLE, nullptr, &celsius, nullptr, 1) != 0 ||
      !(std::fabs(celsius) <= kLargestSetPoint)) {
    refuse("SNYTAX ERROR: provide a temperature for the CAM_SETTEMP command.\n", false);
    return;
  }
  // A driver failure is only logged, and the command succeeds either way. The stored target
  // changes only when the camera accepted the value, and CAM_GETTEMP replies it.
  if (QVCamSetTemp(camera, static_cast<float>(celsius)) != 0)
    UTL_vLogError("Error setting camera %d temperature to %.1fC.\n", camera, celsius);
  else
    g_CamSetup[camera - 1].temperature = celsius;
  succeed();
}

void CAM_iSetReadModeCommand() {
  int camera = 0;
  const CameraCheck check{"CAM_SETREADMODE", "SYNTAX ERROR: use \"CAM_SETREADMODE, m[,readout_mode]\"\n", 2, false,
                          kLogSyntax | kLogAvailable};
  if (!checkCamera(check, &camera)) return;
  int mode = 0;
  // When COM_bOptionalArgument reports failure, the reply is the command's usage text.
  if (!COM_bOptionalArgument(1, &mode)) {
    refuse(check.syntax, true);
    return;
  }
  UTL_vLogInfo("Setting the camera readout mode to %d...\n", mode);
  if (QVCamSetReadoutMode(camera, mode) != 0) {
    char text[96];
    snprintf(text, sizeof text, "CAM_SETREADMODE: camera %d refused readout mode %d.\n", camera, mode);
    refuse(text, true);
    return;
  }
  succeed();
}

void CAM_iSetFanCommand() {
  int camera = 0;
  if (!checkCamera({"CAM_SET_FAN", "SYNTAX ERROR: use \"CAM_SET_FAN,cam num,mode,value(default=35)\"\n", 2, false,
                    kLogAll},
                   &camera))
    return;
  int mode = 0;
  // Only a PCO edge camera reads a mode; other cameras pass mode 0.
  if (g_CamAvailable[camera - 1] == kPcoEdge &&
      COM_iGetArgument(g_pCommand, 1, COM_ARG_INT, &mode, nullptr, nullptr, 1) != 0) {
    refuse("SNYTAX ERROR: use 0=AUTO  1=USER for CAM_SET_FAN command.\n", true);
    return;
  }
  int value = 35;
  // The value defaults to 35 unless a third argument is given. On a PCO edge camera,
  // "CAM_SET_FAN,1,1,60" passes mode 1 and value 60; on another camera the same command passes
  // mode 0 and value 60.
  if (g_pCommand->argCount == 3 && COM_iGetArgument(g_pCommand, 2, COM_ARG_INT, &value, nullptr, nullptr, 1) != 0) {
    refuse("SNYTAX ERROR: use value 0 - 100 for CAM_SET_FAN command.\n", true);
    return;
  }
  if (QVCamSetFan(camera, mode, value) != 0) {
    refuse("Failed to set camera fan.\n", true);
    return;
  }
  succeed();
}

void CAM_iSetContrastFactorsCommand() {
  const CameraCheck check{"CAM_SETCONTRASTFACTORS",
                       "SYNTAX ERROR: use \"CAM_SETCONTRASTFACTORS,CAM_NUM,FL_FACTOR,TX_FACTOR\"\n",
                       3,
                       false,
                       kLogSyntax | kLogNumber | kLogRange,
                       true,
                       false};
  int camera = 0;
  if (!checkCamera(check, &camera)) return;
  double fl = 0, tx = 0;
  // Both factors must read before either one is stored, so the setup never holds one new factor
  // and one old.
  if (COM_iGetArgument(g_pCommand, 1, COM_ARG_DOUBLE, nullptr, &fl, nullptr, 1) != 0 ||
      COM_iGetArgument(g_pCommand, 2, COM_ARG_DOUBLE, nullptr, &tx, nullptr, 1) != 0)
    return;
  // The factors are only kept in the camera's setup; nothing is sent to the camera.
  g_CamSetup[camera - 1].contrastFactorFL = fl;
  g_CamSetup[camera - 1].contrastFactorTX = tx;
  UTL_vLogInfo("New contrast factors: %6.3f, %6.3f\n", fl, tx);
  succeed();
}

void CAM_iSetOAIModeCommand() {
  const CameraCheck check{
      "CAM_SET_OAIMODE", "SYNTAX ERROR: use \"CAM_SET_OAIMODE,m,enable_flag\"\n", 1, false, kLogSyntax, false, false};
  int camera = 0;
  if (!checkCamera(check, &camera)) return;
  // The success reply goes out before the flag is read, because the reply does not depend on it.
  succeed();
  // The controller keeps no OAI mode: the flag is read and acknowledged. Its value changes
  // nothing, so a flag that does not read is only the reader's own log line.
  int enable = 0;
  (void)COM_iGetArgument(g_pCommand, 1, COM_ARG_INT, &enable, nullptr, nullptr, 1);
}

void CAM_iSetTransferChunkSizeCommand() {
  const char* syntax = "SYNTAX ERROR: use \"CAM_SET_BTCS,chunksize\"\n";
  if (g_pCommand->argCount != 1) {
    refuse(syntax, true);
    return;
  }
  int size = 0;
  // This command names no camera, so its single argument is argument 0.
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &size, nullptr, nullptr, 1) != 0) {
    refuse("SNYTAX ERROR: provide a chunk size value for the CAM_SET_BTCS command.\n", true);
    return;
  }
  // A chunk must carry bytes: below one the transfer would only queue empty chunks.
  if (size < 1) {
    refuse(syntax, true);
    return;
  }
  // The global chunk size used for later image transfers.
  g_ImageChunkSize = size;
  succeed();
}
