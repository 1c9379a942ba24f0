// "CAM_SCANDSSI": an optional depletion pulse, pre-sequence images, then pulse sequences of up
// to five laser events, each followed by its reporter images, all imaged through one imaging
// laser, filters and exposure. Between events the client may change an event's power ("A") or
// duration ("D"), or abort. The stream always ends with "E", a refusal included.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/net.h"
#include "illumination/fi_motors.h"
#include "illumination/flt_filter.h"
#include "illumination/laser.h"
#include "illumination/lcle.h"
#include "illumination/ps_photosensor.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "imaging/cam_activation.h"
#include "imaging/cam_scan.h"
#include "imaging/sfio.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"

using namespace activation;

namespace {

constexpr int kMinArgs = 22;
constexpr int kMaxEvents = 5;
constexpr int kEventArgs = 4;
constexpr int kFirstEventArg = 18;
// A duration below this is a continuous activation.
constexpr double kContinuousBelow = 0.0001;
// "D" packets count in units of 100 us.
constexpr double kDurationUnit = 10000.0;
constexpr int kMaxDurationUnits = 9999;

struct Event {
  int channel = 0, power = 0, images = 0;
  double duration = 0;
  int laser = -1;
  bool powerChanged = false;
};

struct Request {
  int camera = 0;
  int depletionLaser = -1;  // 1-based; negative: no depletion
  int depletionPower = 0;
  int depletionDuration = 0;
  int preImages = 0;
  int imagingPower = 0;
  FocusPlan focus;
  int imagingChannel = 0;
  int imagingLaser = -1;
  int em = 0, nd = 0;
  double exposure = 0;
  int mask = 0;
  int laserMode = 0;  // nonzero: the imaging laser stays on through the sequences
  int sequences = 0;
  int eventCount = 0;
  Event events[kMaxEvents];
  int imagesPerSequence = 0;
  bool continuous = false;
};

// The laser a channel selects, -1 for a filter or a channel beyond the lasers.
int laserOf(int channel) {
  Source s;
  return decodeSource(channel, &s) && s.isLaser() ? s.laser : -1;
}

bool readEvent(Request* q, int e) {
  Event& v = q->events[e];
  const int p = kFirstEventArg + kEventArgs * e;
  if (!readInt(p, &v.channel, "SCANDSSI: Unable to determine activation event %d channel.\n", e) ||
      !readInt(p + 1, &v.power, "SCANDSSI: Unable to determine activation event %d power.\n", e))
    return false;
  if (v.power < 0 || v.power > 100)
    return refuse("SCANDSSI: Requested activation power level %d%% is invalid.\n", v.power);
  if (!readDouble(p + 2, &v.duration, "SCANDSSI: Unable to determine activation event %d duration.\n", e))
    return false;
  if (v.duration < kContinuousBelow) {
    if (q->eventCount > 1)
      return refuse("SCANDSSI: Requested continuous activation is only valid for single event sequences.\n");
    q->continuous = true;
  }
  const char* imagesText = "SCANDSSI: Unable to determine activation event %d number of reporter images.\n";
  if (!readInt(p + 3, &v.images, imagesText, e)) return false;
  if (v.images < 0) return refuse(imagesText, e);
  v.laser = laserOf(v.channel);
  if (v.laser < 0) return refuse("SCANDSSI: Requested activation event %d laser %d is invalid.\n", e, v.channel);
  if (!laserReady(v.laser)) return refuse("SCANDSSI: Requested activation laser %d is not ready.\n", v.laser + 1);
  if (q->continuous && q->laserMode == 0)
    return refuse("SCANDSSI: Requested continuous activation is not supported without continuous imaging laser.\n");
  return true;
}

// The checks in the order the client learns of them; false with the refusal as the reply.
bool readRequest(Request* q) {
  const int count = g_pCommand->argCount;
  if (count < kMinArgs) return refuse("SCANDSSI: Syntax error, not enough arguments (%d,%d).\n", count, kMinArgs);
  if (!LASER_iIsUsbChassis()) return refuse("SCANDSSI: configured laser model does not support concurrent lasers.\n");
  const char* cameraText = "SCANDSSI: Unable to determine the requested camera ID.\n";
  if (!readInt(0, &q->camera, cameraText)) return false;
  if (!cameraUsable(q->camera)) return refuse("%s", cameraText);
  if (!readInt(1, &q->depletionLaser, "SCANDSSI: Unable to determine the depletion laser ID.\n")) return false;
  if (q->depletionLaser >= 0) {
    if (q->depletionLaser == 0 || q->depletionLaser > LASER_iGetNumLasers())
      return refuse("SCANDSSI: Requested depletion laser ID %d is invalid.\n", q->depletionLaser);
    if (!laserReady(q->depletionLaser - 1))
      return refuse("SCANDSSI: requested depletion laser %d is not at ready status.\n", q->depletionLaser);
  }
  if (!readInt(2, &q->depletionPower, "SCANDSSI: Unable to determine the depletion laser power.\n")) return false;
  if (q->depletionPower < 0 || q->depletionPower > 100)
    return refuse("SCANDSSI: Requested depletion laser power %d%% is invalid.\n", q->depletionPower);
  if (!readInt(3, &q->depletionDuration, "SCANDSSI: Unable to determine the depletion event duration.\n") ||
      !readInt(4, &q->preImages, "SCANDSSI: Unable to determine the number of pre-sequence images.\n") ||
      !readInt(5, &q->imagingPower, "SCANDSSI: Unable to determine the depletion settling time.\n") ||
      !readInt(6, &q->focus.frequency, "SCANDSSI: Unable to determine the requested focus frequency.\n"))
    return false;
  if (q->focus.active() && !SFIO_iIsOpen())
    return refuse("SCANDSSI: Sharpwell Focus has not been configured for this system.\n");
  if (!readDouble(7, &q->focus.dof, "SCANDSSI: Unable to retrieve the objective depth of field.\n") ||
      !readDouble(8, &q->focus.threshold, "SCANDSSI: Unable to determine the requested focus move threshold.\n") ||
      !readInt(9, &q->focus.maxIterations, "SCANDSSI: Unable to determine the requested focus maximum iterations.\n") ||
      !readInt(10, &q->imagingChannel, "SCANDSSI: Unable to determine the requested imaging laser.\n") ||
      !readInt(11, &q->em, "SCANDSSI: Unable to determine the requested report image EM filter ID.\n"))
    return false;
  if (!filterOnWheel(g_MotorTable.em, q->em))
    return refuse("SCANDSSI: Requested report image EM filter %d is invalid.\n", q->em);
  if (!readInt(12, &q->nd, "SCANDSSI: Unable to determine the requested report image ND filter ID.\n")) return false;
  if (!filterOnWheel(g_MotorTable.nd, q->nd))
    return refuse("SCANDSSI: Requested report image ND filter %d is invalid.\n", q->nd);
  const char* eventsText = "SCANDSSI: Unable to determine the requested number of activations in a pulse sequence.\n";
  const char* sequencesText = "SCANDSSI: Unable to determine the requested number of pulse sequences.\n";
  if (!readDouble(13, &q->exposure, "SCANDSSI: Unable to determine the requested report image exposure.\n") ||
      !exposureInRange(q->camera, &q->exposure, "SCANDSSI", "SCANDSSI: report image exposure too long.\n") ||
      !readInt(14, &q->mask, "SCANDSSI: Unable to determine the requested report image shutter mask.\n") ||
      !readInt(15, &q->laserMode, "SCANDSSI: Unable to determine the requested imaging laser mode.\n") ||
      !readInt(16, &q->sequences, sequencesText) || !readInt(17, &q->eventCount, eventsText))
    return false;
  if (q->sequences < 0) return refuse("%s", sequencesText);
  if (q->eventCount > kMaxEvents)
    return refuse("SCANDSSI: The requested number of activation events %d exceeds the maximum %d.\n", q->eventCount,
                  kMaxEvents);
  if (q->eventCount < 1) return refuse("%s", eventsText);
  for (int e = 0; e < q->eventCount; ++e) {
    if (!readEvent(q, e)) return false;
    // The image counts are summed and multiplied into the scan's total: it must stay a count.
    if (q->events[e].images > INT_MAX - q->imagesPerSequence)
      return refuse("SCANDSSI: Unable to determine activation event %d number of reporter images.\n", e);
    q->imagesPerSequence += q->events[e].images;
  }
  const int pre = std::max(q->preImages, 0);
  if (q->imagesPerSequence > INT_MAX - pre)
    return refuse("SCANDSSI: Unable to determine the number of pre-sequence images.\n");
  if (q->imagesPerSequence > 0 && q->sequences > (INT_MAX - pre) / q->imagesPerSequence)
    return refuse("%s", sequencesText);
  q->imagingLaser = laserOf(q->imagingChannel);
  // The laser the channel names, 1-based; in 64 bits, since any channel may come.
  const long long shown = static_cast<long long>(q->imagingChannel) - excitationStops() + 1;
  if (q->imagingLaser < 0) return refuse("SCANDSSI: requested imaging laser %lld is invalid.\n", shown);
  if (!laserReady(q->imagingLaser))
    return refuse("SCANDSSI: requested imaging laser %lld is not at ready status.\n", shown);
  if (!SH_iLaserShutterInMask(q->mask))
    return refuse("SCANDSSI: requested imaging shutter mask mismatched for laser imaging (%d).\n", q->mask);
  return true;
}

// The scan between its start marker and its end.
class Run {
 public:
  Run(Request& q, ImageSlots& slots, ScanFailure* failure) : q_(q), slots_(slots), failure_(failure) {}

  // Runs to the end or the first failure or abort; false when the run was aborted (the text,
  // if any, is in the reply) and acknowledged tells whether the client has been answered.
  bool run();
  bool acknowledged() const { return acknowledged_; }

 private:
  bool deplete();
  bool image(const char* exposeText, const char* timeoutText, int a, int b, int c, bool closesBlock);
  bool startTriggered();
  bool openSecondShutter(const Event& v, int mode) { return LASER_iOpen2ndShutter(v.laser, mode) == 0; }
  // A laser, its module or a shutter that failed: the scan ends through its error end, never
  // with an abort nobody asked for. False.
  bool laserFailed() {
    failure_->set("SCANDSSI: error encountered during laser operation.\n");
    return false;
  }
  bool shuttersFailed(const char* what) {
    failure_->set("SCANDSSI: unable to %s the active shutters.\n", what);
    return false;
  }
  bool aboveMinimum(const Event& v) const { return v.power >= LASER_dGetMinimumPower(v.laser); }
  // False when the pulse was cut short (the client's abort, its leaving, a close request).
  bool pulse(Event& v);
  // The client's control bytes after an event: false to abort.
  bool control(int current);

  Request& q_;
  ImageSlots& slots_;
  ScanFailure* failure_;
  bool acknowledged_ = false;
};

bool Run::deplete() {
  if (q_.depletionLaser < 0) {
    UTL_vLogInfo(" - Fluorophore depletion was not requested.\n");
    return true;
  }
  UTL_vLogInfo(" - Starting fluorophore depletion.\n");
  const int laser = q_.depletionLaser - 1;
  if (FI_getCapability(kTirfCapability) && FI_iMoveTirfToStop(1, 0) != 0) {
    failure_->set("SCANDSSI: unable to move the TIRF motor.\n");
    return false;
  }
  if (LASER_iSetPower(laser, q_.depletionPower) != 0 || LASER_iWaitForLaserReady(laser, -1) != 0) return laserFailed();
  const int r = LASER_iPulse(laser, q_.depletionDuration, 1, 0, 0);
  if (r == LASER_PULSE_ABORTED) acknowledged_ = true;
  if (r != 0) {
    // The pulse failed (its shutter closed): an interlock that opened, or a shutter or laser
    // that did not answer. The scan ends through its error end, as for a camera that failed.
    if (r != LASER_PULSE_ABORTED) failure_->set("SCANDSSI: error encountered during laser operation.\n");
    return false;
  }
  // The pulse left its laser active and at the depletion power: the images are the imaging
  // laser's, and an event on the depletion laser pulses at its own power.
  if (LASER_iSetActiveLaser(q_.imagingLaser) != 0) return laserFailed();
  for (int e = 0; e < q_.eventCount; ++e)
    if (q_.events[e].laser == laser && LASER_iSetPower(laser, q_.events[e].power) != 0) return laserFailed();
  UTL_vLogInfo(" - Fluorophore depletion finished.\n");
  return true;
}

bool Run::image(const char* exposeText, const char* timeoutText, int a, int b, int c, bool closesBlock) {
  if (!takeImage(q_.camera, q_.exposure, slots_, closesBlock, exposeText, timeoutText, a, b, c, failure_))
    return false;
  // An interlock that opened, or a module that went silent, while the image was taken.
  if (LASER_iCheckLight(q_.imagingLaser, 0) != 0) return laserFailed();
  if (closesBlock) {
    // A failed send has dropped the client (logged): nobody is left to answer.
    if (NET_iGetChunkSlot() > 0) (void)NET_iWaitForLastChunk();
    slots_.restartCycle();
  }
  return true;
}

bool Run::startTriggered() {
  CAM_vLinkCameraTriggers(false);
  const int light = q_.laserMode != 0 ? -1 : SH_iGetLightSourceForMask(q_.mask);
  TriggeredSequence t;
  t.camera = q_.camera;
  t.images = q_.sequences * q_.imagesPerSequence;
  t.events = 1;
  t.exposures = &q_.exposure;
  t.repeatCount = q_.imagesPerSequence;
  t.triggerMode = 1;
  t.lightCodes = &light;
  t.noSweep = q_.laserMode != 0 && g_CamAvailable[q_.camera - 1] == kNoSweepCameraType;
  if (!startTriggeredSequence("SCANDSSI ERROR", t)) return false;
  if (QVCamStartImageGrabSequence(q_.camera) != 0)
    return refuse("SCANDSSI ERROR: camera %d did not start its image sequence.\n", q_.camera);
  return true;
}

bool Run::pulse(Event& v) {
  if (v.powerChanged) {
    if (LASER_iSetPower(v.laser, v.power) != 0) return laserFailed();
    if (q_.continuous) {
      if (!aboveMinimum(v)) {
        if (CAM_bShutterFailed(SH_OpenActive(0))) return shuttersFailed("open");
      } else if (!openSecondShutter(v, 1)) {
        return laserFailed();
      }
    }
    v.powerChanged = false;
  }
  if (q_.continuous || !aboveMinimum(v)) return true;
  if (!openSecondShutter(v, q_.laserMode == 0 ? 0 : 1)) return laserFailed();
  // Parameter packets stay for the control read after the images.
  const int cut = COM_iPause(v.duration, COM_PAUSE_KEEP_PACKETS);
  if (cut == COM_PAUSE_ABORTED) acknowledged_ = true;
  // Asked before the shutter closes: the light the pulse gave, up to its end.
  const bool lit = LASER_iCheckLight(v.laser, 1) == 0;
  if (q_.laserMode == 0) {
    if (LASER_iClose2ndShutter(v.laser) != 0) return laserFailed();
  } else if (CAM_bShutterFailed(SH_OpenActive(0))) {
    return shuttersFailed("open");
  }
  if (!lit) return laserFailed();
  return cut == 0;
}

bool Run::control(int current) {
  char letter = 0;
  int index = 0, value = 0;
  const int r = COM_iReadClientControl(&letter, &index, &value);
  if (r < 0) return false;
  if (r == 0) return true;
  if (letter == 'A') {
    if (index >= q_.eventCount) {
      UTL_vLogError(" - power change request event index %d is invalid.\n", index);
      return false;
    }
    if (value > 100) {
      UTL_vLogError(" - power change request %d is invalid.\n", value);
      return false;
    }
    q_.events[index].power = value;
    q_.events[index].powerChanged = true;
    UTL_vLogInfo(" - adjusting activation channel %d to new %d percent power.\n", index, value);
    return true;
  }
  if (letter != 'D') return true;
  if (index >= q_.eventCount) {
    UTL_vLogError(" - duration change request event index %d is invalid.\n", index);
    return false;
  }
  if (value > kMaxDurationUnits) {
    UTL_vLogError(" - duration change request %d \xC2\xB5sec is invalid.\n", value);
    return false;
  }
  const Event& now = q_.events[current];
  if (value == 0 && q_.laserMode != 0) {
    q_.continuous = true;
    if (aboveMinimum(now) && !openSecondShutter(now, 1)) return laserFailed();
    return true;
  }
  q_.events[index].duration = value / kDurationUnit;
  UTL_vLogInfo(" - adjusting activation channel %d to new %.4f sec duration.\n", index, q_.events[index].duration);
  if (q_.continuous) {
    q_.continuous = false;
    if (q_.laserMode == 0) {
      if (LASER_iClose2ndShutter(now.laser) != 0) return laserFailed();
    } else if (CAM_bShutterFailed(SH_OpenActive(0))) {
      return shuttersFailed("open");
    }
  }
  return true;
}

bool Run::run() {
  if (!deplete()) return false;
  if (CAM_bShutterFailed(SH_iSetActiveShutters(q_.mask))) return shuttersFailed("set");
  if (q_.laserMode != 0) {
    CAM_vLinkCameraTriggers(false);
    if (CAM_bShutterFailed(SH_OpenActive(0))) return shuttersFailed("open");
  }
  if (LASER_iSetPower(q_.imagingLaser, q_.imagingPower) != 0 || LASER_iWaitForLaserReady(q_.imagingLaser, -1) != 0)
    return laserFailed();
  UTL_vLogInfo(" - Starting activation sequences.\n");
  // Image runs may be long: the client's bytes are heard between their images too.
  for (int k = 0; k < q_.preImages; ++k)
    if ((k > 0 && !control(0)) ||
        !image("SCANDSSI: error during pre-sequence image exposure %d.\n",
               "SCANDSSI: camera time-out during pre-sequence image exposure %d.\n", k, 0, 0, true))
      return false;
  if (g_CamAcqMode == 3 && !startTriggered()) return false;
  if (q_.continuous && aboveMinimum(q_.events[0]) && !openSecondShutter(q_.events[0], 1)) return laserFailed();

  for (int s = 0; s < q_.sequences; ++s) {
    if (!maintainFocus("SCANDSSI", q_.focus, s)) return false;
    int taken = 0;
    for (int e = 0; e < q_.eventCount; ++e) {
      Event& v = q_.events[e];
      if (!pulse(v)) return false;
      for (int i = 0; i < v.images; ++i) {
        const bool last = ++taken == q_.imagesPerSequence;
        if ((i > 0 && !control(e)) || !image("SCANDSSI: error during image exposure (%d,%d,%d).\n",
                   "SCANDSSI: camera time-out during image exposure (%d,%d,%d).\n", s, e, i, last))
          return false;
      }
      if (!control(e)) return false;
    }
  }
  return true;
}

// Everything from the checks to the run; false after a refusal or a failure before the run
// (the text is the reply), true after a run, *aborted telling how it ended.
bool scan(Request& q, ScanEnd& end, ImageSlots& slots, bool* aborted, bool* acknowledged) {
  if (!readRequest(&q)) return false;
  end.setCamera(q.camera);
  if (g_CameraControlModel == 1) {
    g_CamAcqMode = 3;
    end.triggered();
  }
  for (int e = 0; e < q.eventCount; ++e)
    if (LASER_iSetPower(q.events[e].laser, q.events[e].power) != 0) return false;
  // A laser, TIRF motor or wheel that refuses the set-up ends the scan through its error end,
  // before its first image.
  ScanFailure& failure = end.failure();
  bool setUp = true;
  if (LASER_iSetActiveLaser(q.imagingLaser) != 0) {
    failure.set("SCANDSSI: error encountered during laser operation.\n");
    setUp = false;
  } else if (FI_getCapability(kTirfCapability) && FI_iMoveTirfToStop(0, 0) != 0) {
    failure.set("SCANDSSI: unable to move the TIRF motor.\n");
    setUp = false;
  }
  UTL_vLogInfo("SCANDSSI: total number of requested images is %d.\n", q.sequences * q.imagesPerSequence);
  setUp = setUp && CAM_bMoveScanWheel(g_MotorTable.em, q.em, &failure) &&
          CAM_bMoveScanWheel(g_MotorTable.nd, q.nd, &failure) && waitForOptics(&failure);
  if (end.restore().saveShutterMask() != 0) return refuse("SCANDSSI: unable to retrieve current shutter flags.\n");
  if (!end.restore().selectReadout(q.camera, 3))
    return refuse("SCANDSSI: camera %d did not take the scan's readout set-up.\n", q.camera);
  CamSetup& setup = g_CamSetup[q.camera - 1];
  if (QVCamConfig(q.camera, &g_CamDriverBuffer, setup.imageCols, setup.imageRows, setup.skipCols, setup.skipRows,
                  setup.binX, setup.binY, setup.roiLocation, static_cast<float>(q.exposure)) != 0)
    return refuse("SCANDSSI: error encountered configuring camera.\n");
  setup.exposure = q.exposure;

  // Slots for as many images as the camera's buffer holds, at least two, so that an image is
  // taken while the one before is still going out.
  const size_t framePixels = static_cast<size_t>(setup.imageCols) * static_cast<size_t>(setup.imageRows);
  const int wanted = std::max(2, q.preImages + q.imagesPerSequence);
  const int count = std::max(2, CAM_iSlotSets(setup.bufferSizeMb, framePixels * 2, wanted));
  if (!slots.allocateSets(count, 1, framePixels))
    return refuse("SCANDSSI ERROR: insufficient memory for image buffers (%d).\n", ENOMEM);
  if (!setFocusPoint("SCANDSSI", q.focus)) return false;

  COM_iSendStartMarker();
  if (setUp && (PS_iEnableTriggers(1) != 0 || PS_iStartSamplingIfMic(1) != 0)) {
    failure.set("SCANDSSI: the photosensor could not be armed.\n");
    setUp = false;
  }
  ScanPriority priority;
  Run run(q, slots, &failure);
  *aborted = !setUp || !run.run();
  *acknowledged = run.acknowledged();
  return true;
}

}  // namespace

int CAM_iScanDSSICommand() {
  // A shutter that does not close now is named by the scan's end, which closes them again.
  const bool closed = SH_iEnsureClosed() == 0;
  Request q;
  ImageSlots slots;
  bool ran = false, aborted = false, acknowledged = false, failed = false;
  {
    ScanEnd end(0, "SCANDSSI");
    ran = scan(q, end, slots, &aborted, &acknowledged);
    if (!closed) UTL_vLogError("SCANDSSI: a shutter did not close before the scan.\n");
    // Without a light engine there is nothing to switch off (and no line to send it on).
    if (LCLE_iAllOff() != 0 && LCLE_iIsAvailable() && ran)
      end.failure().set("SCANDSSI: unable to switch the light engine off.\n");
    end.finish();
    // A camera that gave no image or a shutter that would not close: its error after "E",
    // no abort acknowledgement (the client asked for none).
    failed = ran && end.failure().failed();
    if (failed) end.failure().reply();
  }
  if (failed) {
    aborted = true;
  } else if (ran && aborted) {
    if (!acknowledged) COM_vSendAbortAck();
    g_Response.status = -1;
  } else if (ran) {
    g_Response.status = 0;
    g_Response.deferred = 0;
  } else {
    g_Response.status = -1;
  }
  CAM_vSendScanEnd();
  return ran && !aborted ? 0 : -1;
}
