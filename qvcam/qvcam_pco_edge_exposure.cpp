// PCO edge driver: exposure timing on the rolling-shutter sensor, triggers, image
// sequences, starting and waiting for exposures.
#include <cmath>
#include <cstdio>

#include "qvcam/qvcam.h"
#include "qvcam/qvcam_pco_edge.h"
#include "qvcam/qvcam_pco_edge_internal.h"

using namespace pcoedge;

namespace {

bool verbose() { return QVCamGetVerbose() != 0; }

// Time per row of the row-delay method: the exposure spread over the readout rows, but
// never below the sensor's own row time.
double timePerRow(double exposure, int rows, double rowTime) {
  const double t = rows > 0 ? exposure / rows : 0.0;
  return t < rowTime ? rowTime * 1.01 : t;
}

// Seconds the grabber may take for an image of this exposure.
int imageTimeout(const QVCamInfo& r) { return static_cast<int>(r.exposure) + 2; }

}  // namespace

int PCOEdgeDriver::SetClrMode(int camera, int rows, float seconds, int method) {
  State& s = S();
  QVCamInfo* rp = record(camera);
  if (!rp) return 1;
  QVCamInfo& r = *rp;
  CPco_cl_com& cam = Cam(camera);
  const double T = dRowTime(camera, r);
  if (method != s.giExpTimingMethod || s.rowTimingPending) {
    uint32_t err = cam.PCO_SetRecordingState(0);
    if (err) {
      vReportPCOError("SetClrMode", "camera.PCO_SetRecordingState(0)", err);
      return 1;
    }
    const double t = timePerRow(seconds, r.my, T);
    vSay("SetClrMode: row delay %d, vxa exp=%f, time/row=%f\n", method == 2 ? 1 : 0, seconds, t);
    err = cam.PCO_SetRowTiming(method == 2, t);
    if (err) {
      vReportPCOError("SetClrMode", "camera.PCO_SetRowTiming()", err);
      return 1;
    }
    s.giSettingsChanged[camera - 1] = 1;
    s.rowTimingPending = 0;
  }
  if (rows < 0) {
    fprintf(stderr, "SetClrMode: %d is an invalid number of rows. Setting to 1...\n", rows);
    rows = 1;
  }
  switch (method) {
    case 2:
      s.giNumFramesToAdd[camera - 1] = 1;
      if (rows != s.lastRows || s.giExpTimingMethod != 2) {
        const uint32_t err = cam.PCO_SetNumRows(static_cast<uint32_t>(rows), 0);
        if (err) {
          vReportPCOError("SetClrMode", "PCO_SetNumRows()", err);
          return 1;
        }
        s.giSettingsChanged[camera - 1] = 1;
      }
      s.giExpTimingMethod = 2;
      break;
    case 3: {
      const int R = s.giShutterRows[camera - 1];
      if (R < 1) {
        s.gdCamExposure[camera - 1] = seconds;
      } else {
        // Row time from the pixel rate in whole hertz.
        const int speed = r.speed >= 1 && r.speed <= r.numSpeeds ? r.speed : 1;
        const double hz = std::trunc(r.speeds[speed - 1] * 1000.0);
        const double t3 = hz > 0 ? S().giClocksPerRow[camera - 1][std::min(speed, 2) - 1] / hz : 0.0;
        s.gdCamExposure[camera - 1] = R * t3;
        const double frames = r.my > 0 && t3 > 0 ? std::floor(seconds / (r.my * t3) + 0.5) : 1.0;
        if (frames > kMaxFrames) fprintf(stderr, "vCalcFrameIntegrationVals: too many frames. Max=%d\n", kMaxFrames);
      }
      s.giNumFramesToAdd[camera - 1] = 1;
      vSay("SetClrMode: rolling shutter rows=%d, frames=%d, vxa exp=%f, pco exp=%f\n", R, 1, seconds,
             s.gdCamExposure[camera - 1]);
      s.giExpTimingMethod = 3;
      break;
    }
    case 1:
      s.giNumFramesToAdd[camera - 1] = 1;
      s.giExpTimingMethod = 1;
      break;
    default:
      fprintf(stderr, "SetClrMode: %d is an invalid exposure method.\n", method);
      break;
  }
  s.giShutterRows[camera - 1] = rows;
  s.lastRows = rows;
  return s.giNumFramesToAdd[camera - 1];
}

int PCOEdgeDriver::SetClrMode(int camera, int method) {
  QVCamInfo* r = record(camera);
  if (!r) return 1;
  return SetClrMode(camera, r->nomRows, r->exposure, method);
}

int PCOEdgeDriver::SetExp(int camera, void** buffer, float seconds, int force) {
  State& s = S();
  if (buffer) *buffer = s.gpCamBuffer.get();
  QVCamInfo* rp = record(camera);
  if (!rp) return 1;
  QVCamInfo& r = *rp;
  const int c = camera - 1;
  ExposureCache& cache = s.exposureCache;
  const bool sameExposure = std::fabs(cache.exposure - seconds) < 0.000001;
  if (cache.camera == camera && sameExposure && std::fabs(r.exposure - seconds) < 0.000001 &&
      cache.method == s.giExpTimingMethod && cache.frames == s.giNumFramesToAdd[c] && cache.speed == r.speed &&
      cache.rows == s.giShutterRows[c] && !s.giSettingsChanged[c] && !force) {
    if (verbose()) vSay("SetExp: exposure conditions unchanged - skipping setup.\n");
    return 0;
  }
  CPco_cl_com& cam = Cam(camera);
  switch (s.giExpTimingMethod) {
    case 2:
      if (cache.camera != camera || !sameExposure || cache.method != 2 || cache.speed != r.speed ||
          cache.rows != s.giShutterRows[c] || s.giSettingsChanged[c]) {
        uint32_t err = cam.PCO_SetRecordingState(0);
        if (err) {
          vReportPCOError("SetExp", "PCO_SetRecordingState(0)", err);
          return 1;
        }
        const double t = timePerRow(seconds, r.my, dRowTime(camera, r));
        vSay("SetExp: row delay mode, vxa exp=%f, time/row=%f, rows=%d, speed(kHz)=%0f\n", seconds, t,
               s.giShutterRows[c], r.speeds[r.speed - 1]);
        err = cam.PCO_SetRowTiming(1, t);
        if (err) {
          vReportPCOError("SetExp", "PCO_SetRowTiming()", err);
          return 1;
        }
      }
      if (s.giReadoutMode != 0)
        fprintf(stderr, "*** SetExp: invalid combination of row delay exp (%d) and sCMOS readout (%d)... *** \n",
                s.giExpTimingMethod, s.giReadoutMode);
      break;
    case 1:
      if (verbose()) vSay("SetExp: conventional rolling-shutter exp=%f\n", seconds);
      s.gdCamExposure[c] = seconds;
      if (!s.giSequenceActive) {
        const uint32_t err = cam.PCO_SetDelayExposure(dwMicroseconds(r.openDelay), dwMicroseconds(seconds));
        if (err) {
          vReportPCOError("SetExp", "camera.PCO_SetDelayExposure", err);
          return 1;
        }
      }
      break;
    default:
      fprintf(stderr, "SetExp: %d is an invalid exposure method.\n", s.giExpTimingMethod);
      break;
  }
  r.exposure = seconds;
  if (s.giExpTimingMethod == 2) {
    vReportPCOError("SetExp", "PCO_SetRecordingState(0)", cam.PCO_SetRecordingState(0));
    vReportPCOError("SetExp", "PCO_ArmCamera", cam.PCO_ArmCamera());
    vReportPCOError("SetExp", "PCO_SetRecordingState(1)", cam.PCO_SetRecordingState(1));
  }
  cache = ExposureCache{camera, seconds, s.giExpTimingMethod, s.giNumFramesToAdd[c], r.speed, s.giShutterRows[c]};
  s.giSettingsChanged[c] = 0;
  return 0;
}

int PCOEdgeDriver::SetTriggerMode(int camera, int trigger, int images) {
  State& s = S();
  QVCamInfo* rp = record(camera);
  if (!rp) return 1;
  QVCamInfo& r = *rp;
  CPco_cl_com& cam = Cam(camera);
  uint32_t err = cam.PCO_SetRecordingState(0);
  if (err) {
    vReportPCOError("SetTriggerMode", "camera.PCO_SetRecordingState(0)", err);
    return 1;
  }
  int shutterOutput = 1;
  switch (trigger) {
    case 1:
      s.giTriggerMode = 1;
      break;
    case 2:
    case 3:
      // The exposure is the camera's own or the trigger pulse's: the shutter output would
      // open the shutter around the wrong window.
      s.giTriggerMode = trigger == 2 ? 0 : 3;
      shutterOutput = 0;
      err = cam.PCO_SetDelayExposure(0, dwMicroseconds(s.gdCamExposure[camera - 1]));
      if (err) {
        vReportPCOError("SetTriggerMode", "camera.PCO_SetDelayExposure", err);
        return 1;
      }
      break;
    default:
      s.giTriggerMode = 2;
      break;
  }
  if (iSetHWSignals(camera, s.giShutterSignal[camera - 1], shutterOutput) != 0) return 1;
  if (!s.gbEdge42[camera - 1] && s.gdFirmwareVersion >= 5.16) {
    uint32_t words[2] = {2, 0};
    if (s.giTriggerMode == 3) {
      words[0] = 8;
      words[1] = r.by * r.ny < r.maxRows ? 0 : 8;
    }
    err = cam.PCO_SetCameraSetup(3, words);
    if (err) {
      vReportPCOError("Config", "camera.PCO_SetCameraSetup(0x0003)", err);
      return 1;
    }
    if (verbose()) vReportPCOError("Open", "PCO_GetCameraSetup()", cam.PCO_GetCameraSetup(3));
  }
  vReportPCOError("SetTriggerMode", "camera.PCO_SetTriggerMode(0)",
                  cam.PCO_SetTriggerMode(static_cast<uint16_t>(s.giTriggerMode)));
  // A camera that is not recording again takes no image in the new mode.
  if (iRearmCamera(camera, "SetTriggerMode") != 0) return 1;
  s.giSeqImages = images;
  return 0;
}

int PCOEdgeDriver::StartImageGrabSequence(int camera) {
  State& s = S();
  if (!record(camera)) return 1;
  const uint32_t err = Grabber(camera).Start_Aquire(s.giTriggerMode != 0 ? -1 : s.giSeqImages);
  if (err) {
    vReportPCOError("StartImageGrabSequence", "grabber->Start_Aquire()", err);
    return 1;
  }
  s.giSequenceActive = 1;
  return 0;
}

int PCOEdgeDriver::StopImageGrabSequence(int camera) {
  State& s = S();
  if (!record(camera)) return 1;
  const uint32_t err = Grabber(camera).Stop_Aquire();
  if (err) {
    vReportPCOError("StopImageGrabSequence", "grabber->Stop_Aquire", err);
    return 1;
  }
  // The sequence is over whatever the camera answers; a trigger mode that did not come back
  // is the caller's to know.
  const int restored = SetTriggerMode(camera, 1, 1);
  s.giImageNumber = 1;
  s.giSequenceActive = 0;
  s.giSeqImages = 1;
  return restored != 0 ? 1 : 0;
}

int PCOEdgeDriver::Expose(int camera, void** buffer, int mode) {
  State& s = S();
  if (!record(camera)) return 1;
  if (s.giSequenceActive) {
    // Without its pulse the camera takes no image of the sequence: the exposure did not start.
    if ((s.giTriggerMode == 2 || s.giTriggerMode == 3) && !s.dio.Trigger(0).ok()) {
      vSay("Expose: the DIO card did not send the trigger pulse.\n");
      return 1;
    }
    return 0;
  }
  uint32_t err = Grabber(camera).Start_Aquire(s.giNumFramesToAdd[camera - 1]);
  if (err) {
    vReportPCOError("Expose", "grabber->Start_Aquire(giNumFramesToAdd)", err);
    return 1;
  }
  if (mode == 3) {
    if (!s.dio.Trigger(0).ok()) {
      vSay("Expose: the DIO card did not send the trigger pulse.\n");
      return 1;
    }
  } else {
    err = Cam(camera).PCO_ForceTrigger(nullptr);
    if (err) {
      vReportPCOError("Expose", "camera.PCO_ForceTrigger", err);
      return 1;
    }
  }
  return 0;
}

int PCOEdgeDriver::Dark(int camera, void** buffer, float seconds, int waitMode) {
  State& s = S();
  QVCamInfo* rp = record(camera);
  if (!rp) return 1;
  const int c = camera - 1;
  const int method = s.giExpTimingMethod;
  const float exposure = rp->exposure;
  const int R = s.giShutterRows[c];
  CPco_cl_com& cam = Cam(camera);

  // SetClrMode answers the frame count (1) whether or not its telegrams went through; a camera
  // that did not take them fails the rearm or the exposure that follows.
  (void)SetClrMode(camera, R, seconds, 1);
  int failed = SetExp(camera, buffer, seconds, 0);
  uint16_t kept[5] = {};
  vReportPCOError("Dark", "PCO_GetHWSignal()", cam.PCO_GetHWSignal(2, &kept[0], &kept[1], &kept[2], &kept[3], &kept[4]));
  if (iSetHWSignals(camera, s.giShutterSignal[c], 0) != 0 || iRearmCamera(camera, nullptr) != 0) failed = 1;

  void* own = s.gpCamBuffer.get();
  // Without a started exposure there is nothing to wait for; with the shutter output still on,
  // an exposure would be no dark image.
  if (!failed) failed = Expose(camera, &own, 2);
  if (!failed) failed = Wait(camera, 2);

  // The camera's own settings come back whatever happened; one that does not is a failure too,
  // since the next exposure would run without its shutter or with the dark exposure's time.
  vReportPCOError("Dark", "PCO_SetRecordingState(0)", cam.PCO_SetRecordingState(0));
  vReportPCOError("Dark", "PCO_SetHWSignal()", cam.PCO_SetHWSignal(2, kept[0], kept[1], kept[2], kept[3], kept[4]));
  if (iSetHWSignals(camera, s.giShutterSignal[c], 1) != 0) failed = 1;
  (void)SetClrMode(camera, R, exposure, method);  // the frame count, as above
  if (SetExp(camera, buffer, exposure, 0) != 0) failed = 1;
  s.giSettingsChanged[c] = 1;
  if (iRearmCamera(camera, nullptr) != 0) failed = 1;
  return failed ? 1 : 0;
}

int PCOEdgeDriver::Wait(int camera, int mode) {
  if (mode == 0) return 0;
  if (!record(camera)) return 1;
  int number = 1;
  const uint32_t err = Grabber(camera).Wait_For_Image(&number, 10);
  if (err) {
    vReportPCOError("Wait READOUT", "grabber->Wait_For_Image", err);
    return 1;
  }
  return 0;
}

int PCOEdgeDriver::GetStatus(int camera) {
  QVCamInfo* r = record(camera);
  if (!r) return QVCAM_STATUS_EXPOSING;
  int number = S().giImageNumber;
  const uint32_t err = Grabber(camera).Wait_For_Image(&number, imageTimeout(*r));
  if (err) {
    vReportPCOError("GetStatus:", "grabber->Wait_For_Image", err);
    return QVCAM_STATUS_EXPOSING;
  }
  return QVCAM_STATUS_COMPLETE;
}

int PCOEdgeDriver::GetRollShtrSweepTime(int camera, double* milliseconds) {
  QVCamInfo* r = record(camera);
  if (!r) return 1;
  // Clocks per kHz: milliseconds per row; the two halves of the sensor read out together.
  const double rowMs = dRowTime(camera, *r) * 1000.0;
  if (milliseconds) *milliseconds = (r->my / 2) * rowMs;
  return 0;
}
