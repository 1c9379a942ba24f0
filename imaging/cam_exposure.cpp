// "CAM_EXP"/"CAM_EXP2", "CAM_READ"/"CAM_READ2" and the wait for the end of an exposure.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/net.h"
#include "illumination/ps_photosensor.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"

using namespace camdetail;

namespace {

// Markers and the block of "CAM_READ" go out by reference: they outlive the handler.
const char kExposureBegins = 'A';
const char kExposureOver = 'B';
ImageControlBlock s_readBlock;
// Per camera: its last "CAM_EXP" gave no new image (the start failed or the wait timed out).
bool s_exposureFailed[CAM_MAX_CAMERAS] = {};

// Pause between status polls when the caller asked for no sleep: short, but no spinning.
constexpr double kShortPause = 0.0001;

void pause(double seconds) {
  timespec ts = {0, static_cast<long>(seconds * 1e9)};
  nanosleep(&ts, nullptr);
}

}  // namespace

int CAM_iWaitForExposure(int camera, double seconds, int sleep) {
  const double start = UTL_dGetSeconds(0);
  g_LastActivityTime = start;
  const double limit = start + seconds + 5;
  while (QVCamGetStatus(camera) != QVCAM_STATUS_COMPLETE) {
    if (UTL_dGetSeconds(0) > limit) {
      UTL_vLogError("Camera %d timed-out during %.3f sec exposure.\n", camera, seconds);
      return QVCamGetStatus(camera) == QVCAM_STATUS_COMPLETE ? 0 : 1;
    }
    if (sleep)
      UTL_vSleep(0.00101);
    else
      pause(kShortPause);
  }
  return 0;
}

void CAM_iExposeCommand(int variant) {
  if (SH_iEnsureClosed() != 0) {
    refuse("CAM_EXP: unable to close the shutters.\n", true);
    return;
  }
  if (g_pCommand->argCount < 1) {
    refuse("SYNTAX ERROR: use \"CAM_EXP,CAM_NUM[,SECS] [,OPEN_SHUTTER]\"\n", true);
    return;
  }
  int camera = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &camera, nullptr, nullptr, 1) != 0) {
    refuse("SNYTAX ERROR: provide a camera number for the CAM_EXP command.\n", false);
    return;
  }
  if (camera < 1 || camera > CAM_MAX_CAMERAS || g_CamAvailable[camera - 1] == 0) {
    char text[96];
    snprintf(text, sizeof text, "CAM_EXP: camera number num %d is invalid.\n", camera);
    refuse(text, true);
    return;
  }
  CamSetup& s = g_CamSetup[camera - 1];

  double exposure = s.exposure;
  int shutter = 1;
  // An exposure or shutter flag beyond its type's range is refused before the camera changes.
  if (!COM_bOptionalArgument(1, &exposure) || !COM_bOptionalArgument(2, &shutter)) {
    refuse("SYNTAX ERROR: use \"CAM_EXP,CAM_NUM[,SECS] [,OPEN_SHUTTER]\"\n", true);
    return;
  }
  if (exposure < 0) {
    // A negative exposure would reach the drivers as an unsigned count: keep the stored one.
    exposure = s.exposure;
  } else if (exposure > 0) {
    float shortest = 0, longest = 0;
    if (QVCamGetExpRange(camera, &shortest, &longest) != 0) {
      refuse("CAM_EXP: the camera did not give its exposure range.\n", true);
      return;
    }
    if (exposure < shortest + 0.001) exposure = std::floor((shortest + 0.001) * 1000 + 1e-6) / 1000;
    if (exposure > longest) {
      refuse("GET_EXP: exposure too long.\n", false);
      return;
    }
  }
  if (std::fabs(exposure - s.exposure) > 0.00099) {
    // An exposure of another length would be taken for this one.
    if (QVCamSetExp(camera, &g_CamDriverBuffer, static_cast<float>(exposure), 0) != 0) {
      char text[96];
      snprintf(text, sizeof text, "CAM_EXP: camera %d did not take the exposure time.\n", camera);
      refuse(text, true);
      // No exposure was taken: the pixels the camera still holds are not this one's image.
      s_exposureFailed[camera - 1] = true;
      return;
    }
    s.exposure = exposure;
  }
  const bool dark = shutter == 0;
  if (dark) UTL_vLogInfo("Acquiring dark exposure...\n");

  // A failed send has dropped the client (logged): nobody is left to answer.
  (void)NET_iWriteChunk(&kExposureBegins, 1, 0);
  if (PS_iEnableTriggers(1) != 0 || PS_iReset() != 0) UTL_vLogError("CAM_EXP: the photosensor was not armed.\n");
  g_Response.deferred = 0;

  g_ExposureStartTime = UTL_dGetSeconds(0);
  int started = dark ? QVCamDark(camera, &g_CamDriverBuffer, static_cast<float>(s.exposure), 0)
                     : QVCamExpose(camera, &g_CamDriverBuffer, 0);
  char failure[128] = "";
  if (started == 0) {
    g_Response.status = 0;
  } else {
    snprintf(failure, sizeof failure, "CAM_EXP: camera %d did not start the exposure.\n", camera);
    refuse(failure, false);
  }
  // An exposure that never started is not waited for (its retries may have ended on the
  // client's abort).
  if (started == 0 && CAM_iWaitForExposure(camera, s.exposure, 1) != 0) {
    UTL_vLogError("CAM_iExposeCommand: camera time-out.\n");
    if (started == 0) {
      // The camera gave no image: an error, so that the client does not read stale pixels as one.
      snprintf(failure, sizeof failure, "Camera %d timed-out during %.3f sec exposure.\n", camera, s.exposure);
      g_Response.status = -1;
      refuse(failure, false);
    }
  }
  s_exposureFailed[camera - 1] = failure[0] != '\0';
  if (s_exposureFailed[camera - 1]) COM_iPostStatus(604, 3, failure, 0);
  // A reading the board did not give stands as its -1.0, which the image header carries.
  (void)PS_iReadInto(&g_PhotosensorReading);

  // "B" is the client's sign that everything queued before it has gone out.
  // A failed send has dropped the client (logged): nobody is left to answer.
  if (variant == 2 && NET_iWriteChunk(&kExposureOver, 1, 1) == 0) (void)NET_iWaitForLastChunk();
  g_LastActivityTime = UTL_dGetSeconds(0);
}

void CAM_vForgetFailedExposures() {
  for (bool& failed : s_exposureFailed) failed = false;
}

void CAM_iReadCommand(int variant) {
  CameraCheck check{"CAM_READ", "SYNTAX ERROR: use \"CAM_READ,m\"\n", 1, false, kLogSyntax | kLogAvailable};
  int camera = 0;
  if (!checkCamera(check, &camera)) return;
  memset(&s_readBlock, 0, sizeof s_readBlock);
  // The reply follows the last chunk: the pixels may go out from where the camera left them.
  // Without a scan the outcome is the reply the transfer sets, read just below.
  (void)sendImage(camera, &s_readBlock, g_CamImageBuffer, variant, 0, g_PhotosensorReading.value, true);
  if (s_exposureFailed[camera - 1] && g_Response.status == 0) {
    char text[128];
    snprintf(text, sizeof text, "CAM_READ: camera %d has no new image: its last exposure failed.\n", camera);
    g_Response.status = -1;
    refuse(text, true);
  }
}
