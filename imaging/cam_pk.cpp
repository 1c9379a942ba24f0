// The photo-kinetic scans: "CAM_SCANPK" images a sample, fires the laser at one spot or along
// a PK event list and follows the recovery in groups of images, cycle after cycle;
// "CAM_FASTPK" does the same at one spot with every image in its own slot and the camera in
// its fast readout.
#include "imaging/cam_pk.h"

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/net.h"
#include "illumination/fi_motors.h"
#include "illumination/flt_filter.h"
#include "illumination/laser.h"
#include "illumination/mic.h"
#include "illumination/ps_photosensor.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "imaging/cam_scan.h"
#include "imaging/cam_zwt.h"
#include "imaging/pk_events.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"

namespace {

constexpr int kPkArgs = 24;

// The 24 values both commands take.
struct PkArgs {
  int cam = -1;
  double exp = 0;
  int shut = 0, pkMode = 0, readoutKind = -1, ex = -1, em = -1, nd = -1, unused = 0, pulseLaser = 0;
  double unusedDouble = 0, pulseDuration = 0;
  int eventList = 0, timeMode = 0, repetitions = 1, pre = 0, post = 0;
  double baseInterval = 0, totalTime = 0;
  int maxGroups = 0, progressive = 0;
  double preInterval = 0;
  int cycles = 1;
  double cyclePause = 0;
  int imagingLaser = -1;  // the laser that lights the images, -1 for none
  int pulseLaserNumber = 0;  // the pulse laser as the client numbered it
};

// The error reply of a scan (logged); 1.
int fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
int fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(g_Response.text, sizeof g_Response.text, format, args);
  va_end(args);
  g_Response.status = -1;
  g_Response.deferred = 0;
  UTL_vLogError("%s", g_Response.text);
  return 1;
}

bool withinWheel(const MotorRecord* wheel, int filter) { return wheel && filter >= 0 && filter < wheel->stopCount; }

// False when an argument the command uses does not read: a value that is no number never
// reaches the camera, the wheels or the laser. Positions 8 and 10 have no effect, and FASTPK
// takes neither the PK mode, the readout kind nor anything after its post-event count.
bool readArgs(bool fast, PkArgs* a) {
  const CommandRecord* c = g_pCommand;
  int p = 0;
  bool readable = true;
  auto i = [&](int* out, bool used = true) {
    readable &= COM_iGetArgument(c, p++, COM_ARG_INT, out, nullptr, nullptr, 1) == 0 || !used;
  };
  auto d = [&](double* out, bool used = true) {
    readable &= COM_iGetArgument(c, p++, COM_ARG_DOUBLE, nullptr, out, nullptr, 1) == 0 || !used;
  };
  i(&a->cam), d(&a->exp), i(&a->shut), i(&a->pkMode, !fast), i(&a->readoutKind, !fast), i(&a->ex), i(&a->em);
  i(&a->nd), i(&a->unused, false), i(&a->pulseLaser), d(&a->unusedDouble, false), d(&a->pulseDuration);
  i(&a->eventList), i(&a->timeMode), i(&a->repetitions), i(&a->pre), i(&a->post), d(&a->baseInterval, !fast);
  d(&a->totalTime, !fast), i(&a->maxGroups, !fast), i(&a->progressive, !fast), d(&a->preInterval, !fast);
  i(&a->cycles, !fast), d(&a->cyclePause, !fast);
  a->pulseLaserNumber = a->pulseLaser;
  a->pulseLaser = CAM_iLaserIndex(a->pulseLaser);
  return readable;
}

// The checks both commands make before anything moves: 0 to go on, 1 after the reply.
int commonStart(bool fast, PkArgs* a) {
  const char* word = fast ? "CAM_FASTPK" : "CAM_SCANPK";
  if (g_LaserCount < 1) {
    fail("Error: The current system configuration does not support lasers (%d)\n", g_LaserCount);
    UTL_vLogError("Command was \"%s\"\n", word);
    return 1;
  }
  if (g_pCommand->argCount < kPkArgs) {
    UTL_iSetPriority(50);
    return fail("SYNTAX ERROR: refer to \"CAM_SCANPK,\" documentation.\n");
  }
  const char* invalid = fast ? "CAM_FASTPK ERROR: invalid filter, camera number, or exposure time.\n"
                             : "CAM_SCANPK ERROR: invalid filter, laser source, camera number, or exposure time.\n";
  // An exposure or pulse that is no number would reach the camera and the laser as such.
  if (!readArgs(fast, a)) return fail("%s", invalid);
  a->imagingLaser = CAM_iImagingLaser(&a->ex, a->shut);
  if (a->imagingLaser >= 0) {
    if (!LASER_iIsUsbChassis()) return fail("%s ERROR: configured laser model does not support concurrent lasers.\n", word);
    if (!LASER_iLaserReady(a->imagingLaser))
      return fail("%s ERROR: requested laser %d is not at ready status.\n", word, a->imagingLaser + 1);
  }
  if (!withinWheel(g_MotorTable.ex, a->ex) || !withinWheel(g_MotorTable.em, a->em) ||
      !withinWheel(g_MotorTable.nd, a->nd) || a->cam < 1 || a->cam > g_CamCount ||
      a->imagingLaser >= LASER_iGetNumLasers() || a->exp < 0)
    return fail("%s", invalid);
  if (a->pre < 0) a->pre = 0;
  if (!fast) {
    a->repetitions = std::max(a->repetitions, 1);
    a->cycles = std::max(a->cycles, 1);
    a->cyclePause = std::max(a->cyclePause, 0.0);
    if (a->eventList < 0 || a->eventList >= PK_LIST_COUNT) a->eventList = 0;
  }
  if (a->post < 0) return fail("%s ERROR: %d is an invalid number of images.\n", word, a->post);
  return 0;
}

// Pixels of one image of the camera's set-up and bytes of its "Buffer Size Mb", in 64 bits.
struct CameraMemory {
  uint64_t framePixels, bufferBytes;
};
CameraMemory cameraMemory(const CamSetup& setup) {
  return {static_cast<uint64_t>(std::max(setup.imageCols, 0)) * static_cast<uint64_t>(std::max(setup.imageRows, 0)),
          static_cast<uint64_t>(std::max(setup.bufferSizeMb, 0)) * 1048576u};
}

// The imaging laser selected again (after the event): false, with the failure set, when the
// module refused it.
bool selectImagingLaser(const PkArgs& a, ScanFailure* failure) {
  if (a.imagingLaser < 0 || LASER_iSelectLaser(a.imagingLaser) == 0) return true;
  failure->set("%s: unable to select laser %d.\n", failure->word(), a.imagingLaser + 1);
  return false;
}

// The filters of the images: the imaging laser (and its TIRF stop) or the EX wheel, then the
// ND and EM wheels; nothing waited for. False, with the failure set, when one did not move.
bool moveImagingPath(const PkArgs& a, bool exFirst, ScanFailure* failure) {
  auto exOrLaser = [&] {
    if (a.imagingLaser < 0) return CAM_bMoveScanWheel(g_MotorTable.ex, a.ex, failure);
    if (!selectImagingLaser(a, failure)) return false;
    if (FI_iMoveTirfToStop(a.imagingLaser, 0) == 0) return true;
    failure->set("%s: unable to move the TIRF motor to stop %d.\n", failure->word(), a.imagingLaser + 1);
    return false;
  };
  if (exFirst && !exOrLaser()) return false;
  if (!CAM_bMoveScanWheel(g_MotorTable.nd, a.nd, failure) || !CAM_bMoveScanWheel(g_MotorTable.em, a.em, failure))
    return false;
  return exFirst || exOrLaser();
}

// Waits for what moveImagingPath moved: false, with the failure set, when it did not arrive.
bool imagingPathArrived(const PkArgs& a, ScanFailure* failure) {
  if (!CAM_bWaitScanWheels(g_FilterMotorList, g_FilterMotorCount, g_EncoderCheck, failure)) return false;
  if (a.imagingLaser < 0 || FI_iGetTirfDepth() >= 0) return true;
  failure->set("%s: the TIRF motor did not arrive.\n", failure->word());
  return false;
}

void storePkTime(int list) { g_PKEventLists[list].pkTime = UTL_dGetSeconds(0) - 0.002; }

// One exposure with its photosensor reading; the start time noted first. False, with the
// scan's failure set, when the camera gave no image.
bool expose(int cam, double exp, const char* startError, const char* timeoutError, ScanFailure* failure) {
  g_ExposureStartTime = UTL_dGetSeconds(0);
  const int started = QVCamExpose(cam, &g_CamDriverBuffer, 0);
  if (started != 0) UTL_vLogError("%s", startError);
  const bool ended = CAM_bScanExposureEnded(cam, exp, started, failure);
  if (!ended && started == 0) UTL_vLogError("%s", timeoutError);
  // A reading the board did not give stands as its -1.0, which the image header carries.
  (void)PS_iReadInto(&g_PhotosensorReading);
  return ended;
}

enum class PulseEnd { kDone, kAborted, kFailed };

// One pulse of the scan's laser: kAborted when the client aborted it (the pulse acknowledged
// the abort), kFailed for any other failure (logged by the pulse, its shutters closed).
PulseEnd pulse(const PkArgs& a, int shutterFlag) {
  const int result = LASER_iPulse(a.pulseLaser, a.pulseDuration, 1, 0, shutterFlag);
  if (result == 0) return PulseEnd::kDone;
  return result == LASER_PULSE_ABORTED ? PulseEnd::kAborted : PulseEnd::kFailed;
}

// A pulse that put no light on the sample ends the scan with its error: the images after it
// would show a recovery from an event that never happened. A wait of the command that ended
// early has made the reply its reason already.
void pulseFailed(const PkArgs& a, ScanFailure* failure) {
  if (!COM_iInterrupted()) failure->set("%s: the pulse of laser %d failed.\n", failure->word(), a.pulseLaserNumber);
}

// The event at one spot: the repetitions' pulses, the client's abort heard between them (a
// pulse that fails at once would otherwise repeat as often as the client asked, unheard).
PulseEnd pulseTrain(const PkArgs& a, int shutterFlag, ScanFailure* failure) {
  for (int rep = 0; rep < a.repetitions; ++rep) {
    if (rep > 0 && COM_iCheckAbort()) return PulseEnd::kAborted;
    const PulseEnd end = pulse(a, shutterFlag);
    if (end == PulseEnd::kFailed) pulseFailed(a, failure);
    if (end != PulseEnd::kDone) return end;
  }
  return PulseEnd::kDone;
}

// False when the board refused the program (an exposure it cannot time among them): the
// camera would then wait for triggers that never come.
bool startEventSequence(int cam, double exp, const int* stop, const int* source, int shType, double sweep) {
  if (MIC_iLinkPciDioTriggers() != 0) return false;
  if (MIC_iSetupEventSequence(1, &exp, stop, 1, shType, 1, nullptr, source, sweep) != 0) return false;
  return MIC_iStartEventSequence() == 0;
}

void moveStageTo(double x, double y, double z) {
  if (TM_iMoveAbsolute(g_MotorTable.xArray, g_XMotorCount, x, 0, 0) != 0 ||
      TM_iMoveAbsolute(g_MotorTable.yArray, g_YMotorCount, y, 0, 0) != 0 ||
      TM_iMoveAbsolute(g_MotorTable.zArray, g_ZMotorCount, z, 0, 0) != 0)
    UTL_vLogError("CAM_SCANPK: repositioning error.\n");
}

enum class EventEnd { kDone, kAborted, kStageFailed, kStageStopped, kShutterFailed, kPulseFailed };

// The laser event of one cycle at the points of list 1..4. A move the stage refuses, or a wait
// for a point that ends early, ends it (*failedPoint: the point's number from 1): pulses at the
// wrong place would be worse than none. After a wait that ended early nothing more is sent to
// the stage (kStageStopped).
EventEnd runEventList(const PkArgs& a, PKEventList& list, int* failedPoint) {
  const int shutter = SH_iFindLaserShutter();
  for (int rep = 0; rep < a.repetitions; ++rep) {
    // Between repetitions too: a single-point list has no poll of its own.
    if (rep > 0 && COM_iCheckAbort()) return EventEnd::kAborted;
    if (PK_iMoveToPoint(list.points[0]) != 0) {
      *failedPoint = 1;
      return EventEnd::kStageFailed;
    }
    if (PK_iWaitForPoint(list.points[0]) != 0) {
      *failedPoint = 1;
      return EventEnd::kStageStopped;
    }
    for (int k = 0; k < list.count; ++k) {
      PKEventPoint& point = list.points[k];
      if (point.action == 1) {
        if (k > 0 && PK_iWaitForPoint(point) != 0) {
          *failedPoint = k + 1;
          return EventEnd::kStageStopped;
        }
        const PulseEnd pulsed = pulse(a, 0);
        if (pulsed == PulseEnd::kAborted) return EventEnd::kAborted;
        if (pulsed == PulseEnd::kFailed) return EventEnd::kPulseFailed;
      }
      point.timeDone = UTL_dGetSeconds(0);
      if (k + 1 < list.count) {
        const PKEventPoint& next = list.points[k + 1];
        if (next.action == 2 && SH_Open(shutter) != 0) {
          // The light off again, as far as the shutter goes; the scan ends with the error.
          (void)SH_Close(shutter);
          return EventEnd::kShutterFailed;
        }
        const int moved = PK_iMoveToPoint(next);
        const bool stopped = next.action == 2 && moved == 0 && PK_iWaitForPoint(next) != 0;
        if (next.action == 2 && SH_Close(shutter) != 0) return EventEnd::kShutterFailed;
        if (moved != 0 || stopped) {
          *failedPoint = k + 2;
          return moved != 0 ? EventEnd::kStageFailed : EventEnd::kStageStopped;
        }
        if (COM_iCheckAbort()) return EventEnd::kAborted;
      }
      if (a.timeMode == 2 && k + 1 == list.count / 2) storePkTime(a.eventList);
    }
  }
  return EventEnd::kDone;
}

}  // namespace

double CAM_dClampExposure(int cam, double exp) {
  float shortest = 0, longest = 0;
  // Without the camera's range, at least what its float setting holds.
  if (QVCamGetExpRange(cam, &shortest, &longest) != 0) return std::clamp(exp, 0.0, static_cast<double>(FLT_MAX));
  return std::clamp(exp, static_cast<double>(shortest), static_cast<double>(longest));
}

uint64_t CAM_uPKSlotCount(uint64_t frameBytes, uint64_t bufferBytes, int pre, const int* counts, int groups) {
  if (frameBytes == 0) return 0;
  uint64_t taken = 0;
  for (int g = 0; g < groups; ++g) {
    const uint64_t bytes = static_cast<uint64_t>(std::max(counts[g], 0)) * frameBytes;
    if (taken + bytes >= bufferBytes) break;
    taken += bytes;
  }
  return std::max(taken, frameBytes * static_cast<uint64_t>(std::max(pre, 0))) / frameBytes;
}

int CAM_iScanPKCommand() {
  if (SH_iEnsureClosed() != 0) return fail("CAM_SCANPK ERROR: unable to close the shutters.\n");
  ScanPriority priority;
  PkArgs a;
  if (commonStart(false, &a)) return 1;
  const int64_t total = static_cast<int64_t>(a.cycles) * (static_cast<int64_t>(a.pre) + a.post);
  if (a.pkMode == 2 || a.pkMode == 3) {
    CAM_vFastPKCommand();
    return 0;
  }
  if (PK_iCheckEventList(a.eventList)) {
    UTL_vLogInfo("CAM_SCANPK ERROR: event %d is improperly initialized. Using single spot instead.\n", a.eventList);
    a.eventList = 0;
  }
  PKEventList& list = g_PKEventLists[a.eventList];
  const bool points = a.eventList != 0;
  const bool images = total >= 1;
  const int cam = a.cam;
  // Destroyed in reverse order on every way out: the slots once the network has sent them,
  // the shutter mask and readout given back, the DIO triggering stopped.
  CameraTriggerLink triggers;
  TriggeredAcquisition triggered(cam);
  ScanRestore restore;
  ImageSlots slots;

  // The exposure the camera and the IO board's sequencer are given is one the camera takes.
  if (images) a.exp = CAM_dClampExposure(cam, a.exp);
  const bool sequencer = g_UsePciDioTriggers && images;
  if (sequencer) {
    triggers.unlink();
    g_CamAcqMode = 3;
    const int result = QVCamSetTriggerMode(cam, 3, static_cast<int>(std::min<int64_t>(total, INT32_MAX)));
    if (result == -400) return fail("CAM_SCANPK ERROR: insufficient memory for image buffers.\n");
    if (result != 0) return fail("CAM_SCANPK ERROR: unable to set camera trigger mode.\n");
    const int stop = CAM_iExStopPosition(a.ex), source = SH_iGetLightSourceForMask(a.shut);
    if (!startEventSequence(cam, a.exp, &stop, &source, 1, CAM_dSequencerSweepTime(cam, false)))
      return fail("CAM_SCANPK ERROR: unable to program the event sequencer.\n");
  }
  if (points) PK_iSortEventList(list.points, list.count, list.sortType, list.flagMode);
  // The stage returns to where the controller said it stood, never to a stale record.
  if (TM_iReadPositions(g_StageMotorList, g_StageMotorCount) != 0)
    return fail("CAM_SCANPK ERROR: unable to read the stage position.\n");
  const double returnX = g_MotorTable.x ? g_MotorTable.x->position : 0;
  const double returnY = g_MotorTable.y ? g_MotorTable.y->position : 0;
  const double returnZ = g_MotorTable.z ? g_MotorTable.z->position : 0;
  // A camera that gave no image, or a wheel, laser or shutter that did not take the images'
  // set-up, ends the scan through its end, with its error.
  ScanFailure failure("CAM_SCANPK");
  bool setUp = !images || moveImagingPath(a, false, &failure);

  int groups = a.maxGroups, counts[PK_MAX_GROUPS] = {};
  double intervals[PK_MAX_GROUPS] = {};
  PK_iPlanSteps(a.post, &groups, a.progressive, a.baseInterval, &a.totalTime, counts, intervals);
  if (images) {
    restore.saveShutterMask();
    if (setUp && CAM_bShutterFailed(SH_iSetActiveShutters(a.shut))) {
      failure.set("%s: unable to set the active shutters.\n", failure.word());
      setUp = false;
    }
    if (a.readoutKind >= 0 && !restore.selectReadout(cam, a.readoutKind))
      return fail("CAM_SCANPK ERROR: camera %d did not take the scan's readout set-up.\n", cam);
    if (QVCamSetExp(cam, &g_CamDriverBuffer, static_cast<float>(a.exp), 0) != 0)
      return fail("CAM_SCANPK ERROR: camera %d did not take the exposure time.\n", cam);
  }

  const CamSetup& setup = g_CamSetup[cam - 1];
  const auto [framePixels, bufferBytes] = cameraMemory(setup);
  const uint64_t slotCount = CAM_uPKSlotCount(framePixels * 2, bufferBytes, a.pre, counts, groups);
  UTL_vLogInfo("PK Buffer Size: %9lld, Max num frames: %3lld...\n", static_cast<long long>(bufferBytes),
               static_cast<long long>(slotCount));
  // The pre-event images are all kept until the event: more of them than the camera's
  // memory buffer holds would ask for memory without bound.
  const bool preFits = static_cast<uint64_t>(std::max(a.pre, 0)) * framePixels * 2 <= bufferBytes;
  if (images && (slotCount < 1 || !preFits))
    return fail("CAM_SCANPK ERROR: the camera memory buffer (%dMb) is too small for the requested PK scan.\n",
                setup.bufferSizeMb);
  if (slotCount != static_cast<uint64_t>(a.post)) UTL_vLogInfo("Buffer cycling required for current PK scan...\n");
  // Slots in turn; none are used without images.
  const uint64_t ring = images ? std::max<uint64_t>(slotCount, 1) : 1;
  if (!slots.allocate(ring, ring, framePixels))
    return fail("CAM_SCANPK ERROR: insufficient memory for image buffers.\n");

  // The client receives the scan stream from here on.
  COM_iSendStartMarker();
  bool stageStopped = false;  // a wait for the stage ended early: nothing more goes to it
  if (points) {
    const int waited = TM_iWaitAxisGroup(7, 1, 1);
    // Ended early, it has made the reply its reason: no image and no event. A stroke cut short
    // leaves the stage off where the scan starts: the scan's failure.
    if (TM_iMoveInterrupted()) {
      stageStopped = true;
    } else if (waited != 0) {
      failure.set("%s: the stage did not take its backlash stroke.\n", failure.word());
      setUp = false;
    }
  }
  setUp = setUp && !stageStopped;
  if (setUp && images) setUp = imagingPathArrived(a, &failure);
  if (setUp && (PS_iEnableTriggers(sequencer ? 0 : 1) != 0 || PS_iReset() != 0)) {
    failure.set("%s: the photosensor could not be armed.\n", failure.word());
    setUp = false;
  }
  const bool sequenceStarted = !sequencer || QVCamStartImageGrabSequence(cam) == 0;

  int64_t sent = 0;
  auto image = [&](const char* startError, uint64_t slot, bool last) {
    if (!expose(cam, a.exp, startError, "CAM_SCANPK: camera time-out.\n", &failure) ||
        !CAM_bSendScanImage(cam, slots.block(slot), slots.frame(slot), last ? 1 : 0, g_PhotosensorReading.value,
                            &failure))
      return false;
    ++sent;
    return true;
  };
  bool aborted = !setUp;
  // A camera whose sequence did not start gives no image: the scan ends with that error.
  if (!sequenceStarted) {
    failure.setCamera("CAM_SCANPK: camera %d did not start its image sequence.\n", cam);
    aborted = true;
  }
  int failedPoint = 0;  // the event point the stage refused to go to, from 1
  for (int cycle = 0; cycle < a.cycles && !aborted; ++cycle) {
    // Between cycles too: a cycle without images or pause has no poll of its own but its
    // pulse's, and the client may ask for millions of them.
    if (cycle > 0 && COM_iCheckAbort()) {
      aborted = true;
      break;
    }
    // The slots are refilled from the first: what the last cycle sent must have gone out.
    // A failed send has dropped the client (logged): nobody is left to answer.
    if (cycle > 0 && NET_iGetChunkSlot() > 0) (void)NET_iWaitForLastChunk();
    uint64_t slot = 0;
    for (int j = 0; j < a.pre && !aborted; ++j) {
      if (!image("Error collecting image.\n", slot++, j == a.pre - 1)) {
        aborted = true;
        break;
      }
      aborted = COM_iCheckAbort() || CAM_iTimeLapseWait(UTL_dGetSeconds(0), a.preInterval);
    }
    if (aborted) break;
    // A failed send has dropped the client (logged): nobody is left to answer.
    if (a.pre > 0) (void)NET_iWaitForLastChunk();
    slot %= ring;

    if (LASER_iSetLaserShutter(1) != 0) {
      failure.set("%s: unable to open the second laser shutter.\n", failure.word());
      break;
    }
    if (a.timeMode == 1) storePkTime(a.eventList);
    if (points) {
      int point = 0;
      const EventEnd event = runEventList(a, list, &point);
      aborted = event != EventEnd::kDone;
      if (event == EventEnd::kStageFailed) failedPoint = point;
      if (event == EventEnd::kShutterFailed)
        failure.set("%s: the laser shutter failed at an event point.\n", failure.word());
      if (event == EventEnd::kPulseFailed) pulseFailed(a, &failure);
      if (event == EventEnd::kStageStopped) {
        stageStopped = true;
        if (!COM_iInterrupted())
          failure.set("%s: the stage did not reach event point %d.\n", failure.word(), point);
      }
      if (!aborted) {
        if (a.timeMode == 3 || list.pkTime < 0) storePkTime(a.eventList);
        moveStageTo(returnX, returnY, returnZ);
        const int waited = TM_iWaitAxisGroup(7, 1, 1);
        // The images follow only from where the stage stood before the event.
        if (TM_iMoveInterrupted()) {
          stageStopped = aborted = true;
        } else if (waited != 0) {
          failure.set("%s: the stage did not take its backlash stroke after the event.\n", failure.word());
          aborted = true;
        }
      }
    } else {
      aborted = pulseTrain(a, 0, &failure) != PulseEnd::kDone;
      if (!aborted && (a.timeMode == 3 || list.pkTime < 0)) storePkTime(a.eventList);
    }
    if (LASER_iSetLaserShutter(0) != 0) {
      failure.set("%s: unable to close the second laser shutter.\n", failure.word());
      break;
    }
    if (aborted || !selectImagingLaser(a, &failure)) break;

    for (int g = 0; g < groups && !aborted; ++g) {
      for (int i = 0; i < counts[g] && !aborted; ++i) {
        const bool last = slot == ring - 1;
        if (!image("CAM_SCANPK: error collecting image.\n", slot, last)) {
          aborted = true;
          break;
        }
        const double start = g_ExposureStartTime;
        aborted = COM_iCheckAbort();
        if (!aborted && sent < total) aborted = CAM_iTimeLapseWait(start, intervals[g]);
        // A failed send has dropped the client (logged): nobody is left to answer.
        if (last) (void)NET_iWaitForLastChunk();
        slot = (slot + 1) % ring;
      }
    }
    if (!aborted && cycle < a.cycles - 1 && a.cyclePause > 0)
      aborted = CAM_iTimeLapseWait(UTL_dGetSeconds(0), a.cyclePause);
  }

  triggered.end();
  if (failedPoint > 0) {
    // As the other scans' stage failures in the stream: the light off the sample, the stage
    // back, the error instead of the end marker.
    CAM_vCloseScanShutters(&failure);
    if (images) restore.restoreShutterMask();
    triggers.relink();
    moveStageTo(returnX, returnY, returnZ);
    if (PS_iStopSamplingIfMic() != 0) UTL_vLogError("CAM_SCANPK: the photosensor did not stop sampling.\n");
    if (images) {
      restore.restoreReadouts();
      CAM_vSetExposureFromSetup(cam);
    }
    slots.release();
    // The scan answers its failure either way; the wait reads the stage back where it stands.
    (void)TM_iWaitAxisGroup(7, 1, 1);
    return fail("CAM_SCANPK ERROR: unable to move the stage to event point %d.\n", failedPoint);
  }
  CAM_vCloseScanShutters(&failure);
  if (images) {
    restore.restoreShutterMask();
    triggers.relink();
  }
  if (points && CAM_bStageMayReturn(stageStopped)) moveStageTo(returnX, returnY, returnZ);
  if (PS_iStopSamplingIfMic() != 0) failure.set("%s: the photosensor did not stop sampling.\n", failure.word());
  failure.reply();
  UTL_vLogInfo("CAM_SCANPK: %lld images acquired\n", static_cast<long long>(sent));
  CAM_vSendScanEnd();
  UTL_iSetPriority(50);
  if (images) {
    restore.restoreReadouts();
    CAM_vSetExposureFromSetup(cam);
  }
  slots.release();
  // A stroke cut short leaves the stage off where the scan found it: the scan's error, after its
  // "E" (a wait that ended early has made the reply its reason already).
  if (points && TM_iWaitAxisGroup(7, 1, 1) != 0 && !COM_iInterrupted()) {
    failure.set("%s: the stage did not take its backlash stroke.\n", failure.word());
    failure.reply();
  }
  return 0;
}

void CAM_vFastPKCommand() {
  ScanPriority priority;
  PkArgs a;
  if (commonStart(true, &a)) return;
  if (a.eventList != 0) {
    UTL_vLogError("CAM_vFastPKCommand: event number must be zero.\n");
    a.eventList = 0;
  }
  const int cam = a.cam;
  TriggeredAcquisition triggered(cam);
  ScanRestore restore;
  ImageSlots slots;
  const int64_t count = static_cast<int64_t>(a.pre) + a.post;
  // The exposure the camera and the IO board's sequencer are given is one the camera takes.
  a.exp = CAM_dClampExposure(cam, a.exp);

  if (g_UsePciDioTriggers) {
    g_CamAcqMode = 3;
    const int result = QVCamSetTriggerMode(cam, 3, static_cast<int>(std::min<int64_t>(count, INT32_MAX)));
    if (result == -400) {
      fail("CAM_FASTPK ERROR: insufficient memory for image buffers.\n");
      return;
    }
    if (result != 0) {
      fail("CAM_FASTPK ERROR: unable to set camera trigger mode.\n");
      return;
    }
    if (!startEventSequence(cam, a.exp, nullptr, nullptr, 0, CAM_dSequencerSweepTime(cam, true))) {
      fail("CAM_FASTPK ERROR: unable to program the event sequencer.\n");
      return;
    }
  }
  // A camera that gave no image, or a wheel, laser or shutter that did not take the set-up,
  // ends the scan through its end, with its error.
  ScanFailure failure("CAM_FASTPK");
  bool setUp = moveImagingPath(a, true, &failure);
  restore.saveShutterMask();
  if (!restore.selectReadout(cam, 4)) {
    fail("CAM_FASTPK ERROR: camera %d did not take the scan's readout set-up.\n", cam);
    return;
  }
  if (QVCamSetExp(cam, &g_CamDriverBuffer, static_cast<float>(a.exp), 0) != 0) {
    fail("CAM_FASTPK ERROR: camera %d did not take the exposure time.\n", cam);
    return;
  }

  const CamSetup& setup = g_CamSetup[cam - 1];
  const auto [framePixels, bufferBytes] = cameraMemory(setup);
  if (static_cast<uint64_t>(count) * framePixels * 2 > bufferBytes) {
    fail("CAM_FASTPK ERROR: the camera memory buffer (%dMb) is too small for the requested PK scan.\n",
         setup.bufferSizeMb);
    return;
  }
  if (!slots.allocate(static_cast<size_t>(count), static_cast<size_t>(count), framePixels)) {
    fail("CAM_FASTPK ERROR: insufficient memory for image buffers.\n");
    return;
  }

  // The client receives the scan stream from here on.
  COM_iSendStartMarker();
  if (setUp) setUp = imagingPathArrived(a, &failure);
  const bool sequenceStarted = !g_UsePciDioTriggers || QVCamStartImageGrabSequence(cam) == 0;
  if (setUp) {
    const char* what = nullptr;
    CAM_vLinkCameraTriggers(false);
    if (CAM_bShutterFailed(SH_iSetActiveShutters(a.shut))) what = "unable to set the active shutters";
    else if (CAM_bShutterFailed(SH_OpenActive(0))) what = "unable to open the active shutters";
    else if (PS_iEnableTriggers(0) != 0 || PS_iStartSamplingIfMic(0) != 0) what = "the photosensor could not be armed";
    if (what) {
      failure.set("%s: %s.\n", failure.word(), what);
      setUp = false;
    }
  }
  // The priming image is thrown away and its failure logged there; an image the camera then fails
  // to give ends the scan with its own error.
  if (setUp && sequenceStarted) (void)CAM_iPrimeExposure(cam, a.exp, 0);

  int sent = 0;
  bool aborted = !setUp;
  if (!sequenceStarted) {
    failure.setCamera("CAM_FASTPK: camera %d did not start its image sequence.\n", cam);
    aborted = true;
  }
  // The first exposure after priming is read and dropped.
  for (int j = 0; j <= a.pre && !aborted; ++j) {
    if (!expose(cam, a.exp, "Error collecting image.\n", "CAM_FASTPK: camera time-out.\n", &failure)) {
      aborted = true;
    } else if (j == 0) {
      if (QVCamRead(cam, &g_CamDriverBuffer, g_CamImageBuffer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                    0, 0, nullptr, 0, 0, setup.readoutTransform, nullptr, nullptr) != 0) {
        failure.setCamera("CAM_FASTPK: camera %d failed to read its image.\n", cam);
        aborted = true;
      }
    } else if (!CAM_bSendScanImage(cam, slots.block(j - 1), slots.frame(j - 1), 0, g_PhotosensorReading.value,
                                   &failure)) {
      aborted = true;
    } else {
      ++sent;
    }
    aborted = aborted || COM_iCheckAbort();
  }
  if (!aborted) {
    if (a.timeMode == 1) storePkTime(0);
    aborted = !CAM_bCloseActiveShutters(&failure) || pulseTrain(a, 1, &failure) != PulseEnd::kDone;
  }
  if (!aborted) {
    if (!selectImagingLaser(a, &failure)) {
      aborted = true;
    } else if (CAM_bShutterFailed(SH_OpenActive(0))) {
      failure.set("%s: unable to open the active shutters.\n", failure.word());
      aborted = true;
    }
  }
  if (!aborted) {
    (void)CAM_iPrimeExposure(cam, a.exp, 0);  // thrown away, as above
    if (a.timeMode == 3 || g_PKEventLists[0].pkTime < 0) storePkTime(0);
    for (int j = 0; j < a.post && !aborted; ++j) {
      const size_t slot = static_cast<size_t>(a.pre) + static_cast<size_t>(j);
      if (!expose(cam, a.exp, "CAM_SCANPK: error collecting image.\n", "CAM_SCANPK: camera time-out.\n", &failure) ||
          !CAM_bSendScanImage(cam, slots.block(slot), slots.frame(slot), j == a.post - 1 ? 1 : 0,
                              g_PhotosensorReading.value, &failure)) {
        aborted = true;
        break;
      }
      ++sent;
      aborted = COM_iCheckAbort();
    }
    // A failed send has dropped the client (logged): nobody is left to answer.
    if (!aborted && NET_iGetChunkSlot() > 0) (void)NET_iWaitForLastChunk();
  }

  triggered.end();
  CAM_vLinkCameraTriggers(false);
  CAM_vCloseScanShutters(&failure);
  restore.restoreShutterMask();
  CAM_vLinkCameraTriggers(true);
  if (PS_iStopSamplingIfMic() != 0) failure.set("%s: the photosensor did not stop sampling.\n", failure.word());
  failure.reply();
  UTL_vLogInfo("CAM_FASTPK: %d images acquired\n", sent);
  CAM_vSendScanEnd();
  UTL_iSetPriority(50);
  restore.restoreReadouts();
  CAM_vSetExposureFromSetup(cam);
}
