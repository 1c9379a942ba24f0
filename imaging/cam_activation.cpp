// What the photo-activation scans share: argument reading with the refusal of each, the
// excitation channels, the focus point through the sequences, the triggered sequence and the
// end that gives everything back.
#include "imaging/cam_activation.h"
#include "imaging/cam_internal.h"

#include <cmath>
#include <cstdio>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "illumination/fi_motors.h"
#include "illumination/flt_filter.h"
#include "illumination/laser.h"
#include "illumination/mic.h"
#include "illumination/ps_photosensor.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "imaging/sfio.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"

namespace activation {

namespace {

// vsnprintf cuts the text at the size of g_Response.text, so a long argument never writes past the
// reply buffer.
void vreply(const char* format, va_list args) {
  vsnprintf(g_Response.text, sizeof g_Response.text, format, args);
}

}  // namespace

// Status -1 with deferred 0 makes the reply an immediate error, and the same text goes to the
// error log. A check can therefore end with "return refuse(...)" and pass its false straight up.
bool refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreply(format, args);
  va_end(args);
  g_Response.status = -1;
  g_Response.deferred = 0;
  UTL_vLogError("%s", g_Response.text);
  return false;
}

// A result of 0 from COM_iGetArgument is a successful read. Any other result becomes the refusal,
// with value filling the format's optional int.
[[nodiscard]] bool readInt(int index, int* out, const char* text, int value) {
  if (COM_iGetArgument(g_pCommand, index, COM_ARG_INT, out, nullptr, nullptr, 1) == 0) return true;
  return refuse(text, value);
}

// Because && stops early, the finiteness test runs only after a successful read, so *out is never
// judged before it holds a value.
[[nodiscard]] bool readDouble(int index, double* out, const char* text, int value) {
  // No duration, exposure or distance of a scan is infinite or NaN: refused like a missing one.
  if (COM_iGetArgument(g_pCommand, index, COM_ARG_DOUBLE, nullptr, out, nullptr, 1) == 0 && std::isfinite(*out))
    return true;
  return refuse(text, value);
}

// The range is asked of the camera on each call, and its floats are widened to compare. For
// example, with a range of 0.001 to 10, an exposure of 0.0005 becomes 0.001, 5 is left alone, and
// 12 is refused.
bool exposureInRange(int camera, double* exposure, const char* word, const char* tooLong, int value) {
  float shortest = 0, longest = 0;
  if (QVCamGetExpRange(camera, &shortest, &longest) != 0)
    return refuse("%s: camera %d did not give its exposure range.\n", word, camera);
  if (*exposure > static_cast<double>(longest)) return refuse(tooLong, value);
  if (*exposure < static_cast<double>(shortest)) *exposure = shortest;
  return true;
}

// Camera numbers start at 1, so camera 1 reads g_CamAvailable[0]. The CAM_MAX_CAMERAS bound keeps
// the index inside the table even when g_CamCount is larger.
bool cameraUsable(int camera) {
  return camera >= 1 && camera <= g_CamCount && camera <= CAM_MAX_CAMERAS && g_CamAvailable[camera - 1] != 0;
}

bool laserReady(int laser) { return LASER_iLaserReady(laser) == 1; }

// Without an excitation wheel the count is 0, so decodeSource reads every channel from 0 up as a
// laser.
int excitationStops() { return g_MotorTable.ex ? g_MotorTable.ex->stopCount : 0; }

// Example with 6 stops: channel 4 is filter 4, and channel 8 is laser 2, accepted only when at
// least 3 lasers exist. A negative channel returns with both fields still -1 from the reset.
bool decodeSource(int channel, Source* out) {
  *out = Source{};
  if (channel < 0) return false;
  const int stops = excitationStops();
  if (channel < stops) {
    out->filter = channel;
    return true;
  }
  out->laser = channel - stops;
  // A laser leaves the excitation wheel where it is.
  if (g_MotorTable.ex) out->filter = g_MotorTable.ex->currentStop;
  return out->laser < LASER_iGetNumLasers();
}

// The bound is stopCount - 1, so a wheel with 0 stops accepts no filter and a null wheel accepts
// none.
bool filterOnWheel(const MotorRecord* wheel, int filter) {
  return wheel && filter >= 0 && filter <= wheel->stopCount - 1;
}

// The TIRF motor is moved only on the laser path. A filter source with no excitation wheel
// succeeds without moving anything. Neither path waits, so waitForOptics has to follow before
// light is used.
bool selectSource(const Source& s, ScanFailure* failure) {
  if (s.isLaser()) {
    if (LASER_iSetActiveLaser(s.laser) != 0) {
      failure->set("%s: unable to activate laser %d.\n", failure->word(), s.laser + 1);
      return false;
    }
    if (FI_getCapability(kTirfCapability) && FI_iMoveTirfToStop(0, 0) != 0) {
      failure->set("%s: unable to move the TIRF motor.\n", failure->word());
      return false;
    }
  } else if (g_MotorTable.ex) {
    return CAM_bMoveScanWheel(g_MotorTable.ex, s.filter, failure);
  }
  return true;
}

// A missing ND wheel counts as success, so scans run the same way without one.
bool moveNd(int filter, ScanFailure* failure) {
  return !g_MotorTable.nd || CAM_bMoveScanWheel(g_MotorTable.nd, filter, failure);
}

// A negative TIRF depth counts as a motor that did not arrive. It is checked first, so in that
// case the filter wheels are not waited on.
bool waitForOptics(ScanFailure* failure) {
  if (FI_getCapability(kTirfCapability) && FI_iGetTirfDepth() < 0) {
    failure->set("%s: the TIRF motor did not arrive.\n", failure->word());
    return false;
  }
  return CAM_bWaitScanWheels(g_FilterMotorList, g_FilterMotorCount, g_EncoderCheck, failure);
}

// The mask is made active before SH_OpenActive is called, and a failed set returns before any
// shutter is opened.
bool setAndOpenShutters(int mask, const char* what, ScanFailure* failure) {
  if (CAM_bShutterFailed(SH_iSetActiveShutters(mask))) {
    failure->set("%s: unable to set the %s shutters.\n", failure->word(), what);
    return false;
  }
  if (CAM_bShutterFailed(SH_OpenActive(0))) {
    failure->set("%s: unable to open the %s shutters.\n", failure->word(), what);
    return false;
  }
  return true;
}

// A plan with a frequency below 1 succeeds without touching the board.
bool setFocusPoint(const char* word, const FocusPlan& plan) {
  if (!plan.active() || SFIO_Set(0, plan.dof, 0) == 0) return true;
  return refuse("%s ERROR: unable to create Sharpwell Focus calibration.\n", word);
}

// With a frequency of 3, maintenance runs before sequences 3, 6, 9 and so on, and never before
// sequence 0. Unlike refuse, this sets only the text and the log, so g_Response.status is left as
// it was.
bool maintainFocus(const char* word, const FocusPlan& plan, int s) {
  if (!plan.active() || s == 0 || s % plan.frequency != 0) return true;
  if (SFIO_Maintain(0, plan.threshold, plan.maxIterations, plan.threshold, 0) == 0) return true;
  snprintf(g_Response.text, sizeof g_Response.text, "%s: Sharpwell Focus maintenance failed (%d).\n", word, s);
  UTL_vLogError("%s", g_Response.text);
  return false;
}

// The start time is noted before the photosensor reset and the exposure, so it comes before both.
bool takeImage(int camera, double exposure, ImageSlots& slots, bool markLast, const char* exposeText,
               const char* timeoutText, int a, int b, int c, ScanFailure* failure) {
  g_ExposureStartTime = UTL_dGetSeconds(0);
  if (PS_iReset() != 0) {
    failure->set("%s: the photosensor could not be reset.\n", failure->word());
    return false;
  }
  const char* text = nullptr;
  if (QVCamExpose(camera, &g_CamDriverBuffer, 0) != 0)
    text = exposeText;
  else if (CAM_iWaitForExposure(camera, exposure, 1) != 0)
    text = timeoutText;
  if (text) {
    char formatted[COM_REPLY_LEN];
    // The chosen text is formatted here and then passed through "%s", so percent signs in the
    // result are not read as a format a second time.
    snprintf(formatted, sizeof formatted, text, a, b, c);
    failure->setCamera("%s", formatted);
    return false;
  }
  // A reading the board did not give stands as its -1.0, which the image header carries.
  (void)PS_iReadInto(&g_PhotosensorReading);
  bool closesSet = false;
  // nextSlot reports through closesSet whether this image completes its slot set; the image is
  // marked 1 when it does or when markLast is set.
  const size_t slot = slots.nextSlot(&closesSet);
  return CAM_bSendScanImage(camera, slots.block(slot), slots.frame(slot), closesSet || markLast ? 1 : 0,
                            g_PhotosensorReading.value, failure);
}

void ScanEnd::finish() {
  // done_ lets the destructor call finish again after an explicit call without repeating any step.
  if (done_) return;
  done_ = true;
  CAM_vCloseScanShutters(&failure_);
  CAM_vLinkCameraTriggers(true);
  // A camera_ of 0 (none chosen yet) skips the steps that address a camera.
  const bool camera = camera_ >= 1 && camera_ <= CAM_MAX_CAMERAS;
  if (triggered_) {
    if (MIC_iStopEventSequence() != 0) failure_.set("%s: the event sequencer did not stop.\n", failure_.word());
    if (MIC_iUnlinkPciDioTriggers() != 0)
      failure_.set("%s: the DIO card trigger was not unlinked.\n", failure_.word());
    // Logged and posted: the camera's next exposures would still wait for triggers.
    if (camera && QVCamStopImageGrabSequence(camera_) != 0) camdetail::configureBackFailed(camera_);
  }
  // Acquisition mode 1 is set whether or not a triggered sequence ran.
  g_CamAcqMode = 1;
  restore_.restoreReadouts();
  // The next exposure without an exposure argument takes the one the settings hold.
  if (camera) CAM_vSetExposureFromSetup(camera_);
  if (PS_iStopSamplingIfMic() != 0) failure_.set("%s: the photosensor did not stop sampling.\n", failure_.word());
  restore_.restoreShutterMask();
}

bool startTriggeredSequence(const char* errorWord, const TriggeredSequence& t) {
  const int r = QVCamSetTriggerMode(t.camera, 3, t.images);
  // The -400 result is the only one that also puts acquisition mode back to 1 before refusing.
  if (r == -400) {
    g_CamAcqMode = 1;
    return refuse("%s: insufficient memory for image buffers.\n", errorWord);
  }
  if (r != 0) return refuse("%s: unable to set camera trigger mode.\n", errorWord);
  if (MIC_iLinkPciDioTriggers() != 0) return refuse("%s: unable to link the DIO card trigger.\n", errorWord);
  double sweep = 0;
  // With noSweep the camera is not asked, and the sweep stays 0. A failed query is only logged,
  // and the sequence goes on with 0.
  if (!t.noSweep && QVCamGetRollShtrSweepTime(t.camera, &sweep) != 0) {
    UTL_vLogError("%s: camera %d did not give its rolling-shutter sweep time; the sequencer counts none.\n",
                  errorWord, t.camera);
    sweep = 0;
  }
  // Without its program the camera would wait for triggers that never come.
  if (MIC_iSetupEventSequence(t.events, t.exposures, nullptr, t.repeatCount, t.triggerMode, t.pattern,
                              t.repeatsPerEvent, t.lightCodes, sweep) != 0)
    return refuse("%s: unable to program the event sequencer.\n", errorWord);
  if (MIC_iStartEventSequence() != 0) return refuse("%s: unable to start the event sequencer.\n", errorWord);
  return true;
}

}  // namespace activation
