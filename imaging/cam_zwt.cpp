// The Z, wavelength and time scan: at each time point, for each Z plane and each wave, one
// image streamed to the client as it is taken. The filters, laser and shutters of the next
// wave are set going as soon as an exposure has ended; the shutter control type says how the
// shutters are driven, and with DIO-card triggering the camera's grab sequence or the IO
// board's event sequencer times the images.
#include "imaging/cam_zwt.h"

#include <algorithm>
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
#include "imaging/cam_internal.h"
#include "imaging/cam_scan.h"
#include "qvcam/qvcam.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"

namespace {

const char kSyntax[] =
    "SYNTAX ERROR: use \"CAM_SCANZWT,SAVE,SHTYPE,NUMZ,ZSTEP,ZTYPE,ZBACKLASH,NUMW,EX1,EM1,ND1,EXP1,CAM1,SHUT1,...EXN,"
    "EMN,NDN,EXPN,CAMN,SHUTN,NUMT,TLAPSE\"\n";

// The error reply of the scan (logged); 1.
int fail(const char* text) {
  g_Response.status = -1;
  g_Response.deferred = 0;
  return COM_iRefuse(1, "%s", text);
}

int moveZTo(double z) { return TM_iMoveAbsolute(g_MotorTable.zArray, g_ZMotorCount, z, 0, 0); }

// False when the camera refused the wave's set-up.
bool configureWave(const WaveRecord& w) {
  const CamSetup& s = g_CamSetup[w.cam - 1];
  return QVCamConfig(w.cam, &g_CamDriverBuffer, s.imageCols, s.imageRows, s.skipCols, s.skipRows, s.binX, s.binY,
                     s.roiLocation, static_cast<float>(w.exp)) == 0;
}

// One scan's state once its arguments are read.
class ZwtScan {
 public:
  int run();

 private:
  // Moves with their pending waits.
  struct Pending {
    bool ex = false, em = false, nd = false, tirf = false, z = false;
  };
  enum class Step { kGoOn, kEnd, kFail };

  int refuse(const char* text);
  // A wheel, laser or TIRF move that fails sets the scan's failure: the scan ends before its
  // next image.
  void moveWheel(MotorRecord* wheel, int filter, bool* mark) {
    if (!CAM_bMoveScanWheel(wheel, filter, &outcome_)) deviceFailed_ = true;
    *mark = true;
  }
  void activateLaser(int laser) {
    if (LASER_iSetActiveLaser(laser) != 0) deviceFailed("unable to activate laser %d", laser + 1);
    if (FI_getCapability(3)) {
      if (FI_iMoveTirfToStop(laser, 0) != 0) deviceFailed("unable to move the TIRF motor to stop %d", laser + 1);
      pending_.tirf = true;
    }
  }
  // The shutters a wave uses, and the shutter-type 2 close: false with the failure set.
  bool setShutters(int mask) {
    if (!CAM_bShutterFailed(SH_iSetActiveShutters(mask))) return true;
    deviceFailed("unable to set the active shutters");
    return false;
  }
  bool closeWaveShutters(int mask) {
    if (!setShutters(mask)) return false;
    if (CAM_bCloseActiveShutters(&outcome_)) return true;
    deviceFailed_ = true;
    return false;
  }
  void deviceFailed(const char* what, int n = 0) {
    char text[128];
    snprintf(text, sizeof text, what, n);
    outcome_.set("%s: %s.\n", outcome_.word(), text);
    deviceFailed_ = true;
  }
  bool moveZMarked(double z) {
    pending_.z = true;
    return moveZTo(z) == 0;
  }
  // Waits for Z: false, with the scan's failure set (or the command's interruption), when the
  // wait ended early; Z then stays where it stopped.
  bool zArrived() {
    pending_.z = false;
    if (CAM_bWaitScanZ(&outcome_)) return true;
    zStopped_ = true;
    return false;
  }
  // False, with the scan's failure set, when the camera refused the wave's set-up: its images
  // would come with another exposure or window than the client asked for.
  bool setUpWave(const WaveRecord& v);
  void prepareNextWave(int w);
  bool openForWave(const WaveRecord& v);
  Step image(int t, int w, int p);
  void releaseShutters();
  void finishScan();

  WaveRecord waves_[SCAN_MAX_WAVES];
  int shType_ = 0, order_ = 1, numZ_ = 0, zType_ = 0, numW_ = 0, numT_ = 1;
  double zStep_ = 0, backlash_ = 0, tLapse_ = 0;
  double startZ_ = 0, first_ = 0;
  bool zMovedBeforeStart_ = false;
  // A Z wait ended early: no image and no Z move after it.
  bool zStopped_ = false;
  Pending pending_;
  int images_ = 0;
  double scanStart_ = 0, acquisition_ = 0;
  const char* failure_ = nullptr;
  bool deviceFailed_ = false;
  // A camera that gave no image or a shutter that would not close: the error of the scan's end.
  ScanFailure outcome_{"CAM_SCANZWT"};
  ScanRestore restore_;
  ImageSlots slots_;
  // Last to go: after the DIO triggering has stopped and the shutter mask is back.
  CameraTriggerLink triggers_;
};

int ZwtScan::refuse(const char* text) {
  // What the scan moved before it refused goes back first.
  // The scan answers its refusal either way; a Z that does not get back stands where the move
  // read it back.
  if (zMovedBeforeStart_) (void)TM_iMoveAbsolute(g_MotorTable.zArray, g_ZMotorCount, startZ_, 1, 0);
  restore_.restoreShutterMask();
  restore_.restoreReadouts();
  if (waves_[0].cam >= 1 && waves_[0].cam <= g_CamCount && CAM_iConfigureFromSetup(waves_[0].cam) != 0)
    camdetail::configureBackFailed(waves_[0].cam);
  return fail(text);
}

bool ZwtScan::setUpWave(const WaveRecord& v) {
  if (v.cameraChanged ? !configureWave(v)
                      : v.exposureChanged && QVCamSetExp(v.cam, &g_CamDriverBuffer, static_cast<float>(v.exp), 0) != 0) {
    UTL_vLogError("Error setting exposure time.\n");
    outcome_.setCamera("CAM_SCANZWT: camera %d did not take the wave's set-up.\n", v.cam);
    return false;
  }
  g_CamSetup[v.cam - 1].exposure = v.exp;
  // No image through a wheel that did not arrive.
  if (deviceFailed_) return false;
  if ((pending_.nd && !CAM_bWaitScanWheels(g_MotorTable.ndArray, 1, 0, &outcome_)) ||
      (pending_.em && !CAM_bWaitScanWheels(g_MotorTable.emArray, 1, 0, &outcome_)) ||
      (pending_.ex && !CAM_bWaitScanWheels(g_MotorTable.exArray, 1, 0, &outcome_)))
    return false;
  if (pending_.tirf && FI_iGetTirfDepth() < 0) {
    deviceFailed("the TIRF motor did not arrive");
    return false;
  }
  pending_.nd = pending_.em = pending_.ex = pending_.tirf = false;
  return true;
}

void ZwtScan::prepareNextWave(int w) {
  const WaveRecord& v = waves_[w];
  const WaveRecord& next = waves_[(w + 1) % numW_];
  if (v.laserChanges)
    activateLaser(next.laser);
  else if (v.exChanges)
    moveWheel(g_MotorTable.ex, next.ex, &pending_.ex);
  if (v.ndChanges) moveWheel(g_MotorTable.nd, next.nd, &pending_.nd);
  if (v.emChanges) moveWheel(g_MotorTable.em, next.em, &pending_.em);
  if (shType_ == 1 && !deviceFailed_) setShutters(next.shut);
}

// Shutter type 2: the wave's shutters open for its images, the camera primed behind them.
bool ZwtScan::openForWave(const WaveRecord& v) {
  triggers_.unlink();
  if (!setShutters(v.shut)) return false;
  if (CAM_bShutterFailed(SH_OpenActive(0))) {
    deviceFailed("unable to open the active shutters");
    return false;
  }
  // The priming image is thrown away and its failure logged there; an image the camera then
  // fails to give ends the scan with its own error.
  (void)CAM_iPrimeExposure(v.cam, v.exp, numZ_ > 1);
  return true;
}

ZwtScan::Step ZwtScan::image(int t, int w, int p) {
  const WaveRecord& v = waves_[w];
  const bool waveByWave = numW_ > 1 && order_ == ZWT_ORDER_WAVE;
  // No image of a plane Z did not reach.
  auto waitZ = [&] { return !pending_.z || zArrived(); };
  auto noteStart = [&] { g_ExposureStartTime = images_ == 0 ? scanStart_ : UTL_dGetSeconds(0); };
  if (waveByWave) {
    if (!waitZ()) return Step::kEnd;
    noteStart();
  } else {
    noteStart();
    if (!waitZ()) return Step::kEnd;
  }
  const int started = QVCamExpose(v.cam, &g_CamDriverBuffer, 0);
  if (started != 0) {
    if (waveByWave)
      UTL_vLogError("CAM_SCANZWT: error during image %d exposure\n", images_);
    else
      UTL_vLogError("Error collecting image.\n");
  }
  // A camera that gave no image ends the scan through its end, with its error.
  if (!CAM_bScanExposureEnded(v.cam, v.exp, started, &outcome_)) return Step::kEnd;
  // A reading the board did not give stands as its -1.0, which the image header carries.
  (void)PS_iReadInto(&g_PhotosensorReading);
  if (numW_ > 1 && order_ != ZWT_ORDER_WAVE) {
    prepareNextWave(w);
  } else if (p < numZ_ - 1 && !moveZMarked(first_ + (p + 1) * zStep_)) {
    failure_ = "CAM_SCANZWT Z STEP ERROR.\n";
    return Step::kFail;
  }
  const size_t i = CAM_zZWTImageIndex(numW_ > 1 ? order_ : ZWT_ORDER_PLANE, w, p, numW_, numZ_);
  const size_t k = slots_.slot(t, static_cast<int>(i));
  if (!CAM_bSendScanImage(v.cam, slots_.block(k), slots_.frame(k),
                          slots_.lastOfLastSet(t, static_cast<int>(i)) ? 1 : 0, g_PhotosensorReading.value,
                          &outcome_))
    return Step::kEnd;
  ++images_;
  // The next wave's wheels or shutters did not follow: its image is not taken.
  if (deviceFailed_) return Step::kEnd;
  return COM_iCheckAbort() ? Step::kEnd : Step::kGoOn;
}

int ZwtScan::run() {
  if (SH_iEnsureClosed() != 0) return fail("CAM_SCANZWT ERROR: unable to close the shutters.\n");
  ScanPriority priority;
  const CommandRecord* c = g_pCommand;
  if (c->argCount < 14) return fail(kSyntax);

  // A mode, order, count or Z type that does not read is no scan to plan (the save flag, the
  // first argument, has no effect).
  auto readInt = [c](int index, int* out) {
    return COM_iGetArgument(c, index, COM_ARG_INT, out, nullptr, nullptr, 1) == 0;
  };
  if (!readInt(1, &shType_) || !readInt(2, &order_) || !readInt(3, &numZ_)) return fail(kSyntax);
  // The Z values become motor targets: one that is no finite number refuses the scan.
  if (COM_iGetArgument(c, 4, COM_ARG_DOUBLE, nullptr, &zStep_, nullptr, 1) != 0)
    return fail("CAM_SCANZWT ERROR: invalid Z step.\n");
  if (!readInt(5, &zType_)) return fail(kSyntax);
  if (COM_iGetArgument(c, 6, COM_ARG_DOUBLE, nullptr, &backlash_, nullptr, 1) != 0)
    return fail("CAM_SCANZWT ERROR: invalid Z backlash.\n");
  if (!readInt(7, &numW_)) return fail(kSyntax);
  char text[COM_REPLY_LEN];
  if (numW_ < 1 || numW_ > SCAN_MAX_WAVES) {
    snprintf(text, sizeof text, "CAM_SCANZWT ERROR: %d is an invalid number of wavelengths.\n", numW_);
    return fail(text);
  }
  if (c->argCount < 6 * numW_ + 8) return fail(kSyntax);
  if (order_ != ZWT_ORDER_WAVE) order_ = ZWT_ORDER_PLANE;
  for (int w = 0; w < numW_; ++w)
    if (!CAM_bReadWave(8 + SCAN_WAVE_ARGS * w, &waves_[w]))
      return fail("CAM_SCANZWT ERROR: invalid filter, camera number, or exposure time.\n");

  // Waves lit by a laser.
  for (int w = 0; w < numW_; ++w) {
    WaveRecord& v = waves_[w];
    v.laser = CAM_iImagingLaser(&v.ex, v.shut);
    if (v.laser < 0) continue;
    if (!LASER_iIsUsbChassis()) return fail("CAM_SCANZWT ERROR: configured laser model does not support concurrent lasers.\n");
    if (!LASER_iLaserReady(v.laser)) {
      snprintf(text, sizeof text, "CAM_SCANZWT ERROR: requested laser %d is not at ready status.\n", v.laser + 1);
      return fail(text);
    }
  }
  for (int w = 0; w < numW_; ++w)
    if (!CAM_bWaveValid(waves_[w])) return fail("CAM_SCANZWT ERROR: invalid filter, camera number, or exposure time.\n");
  const int after = 8 + SCAN_WAVE_ARGS * numW_;
  if (!COM_bOptionalArgument(after, &numT_) || !COM_bOptionalArgument(after + 1, &tLapse_)) return fail(kSyntax);

  const WaveRecord& w0 = waves_[0];
  TriggeredAcquisition triggered(w0.cam);
  g_CamAcqMode = CAM_iZWTAcquisitionMode(numZ_, numW_, numT_, tLapse_, shType_);

  // The step and backlash in motor units at the current X and Y.
  if (TM_iReadPositions(g_StageMotorList, g_StageMotorCount) != 0)
    return fail("CAM_SCANZWT ERROR: unable to read the stage position.\n");
  const double x = g_MotorTable.x ? g_MotorTable.x->position : 0;
  const double y = g_MotorTable.y ? g_MotorTable.y->position : 0;
  double mx = 0, my = 0, mz = 0;
  TM_iStageToMotor(-4, x, y, zStep_, &mx, &my, &mz, 0);
  if (mz != zStep_ && g_LogLevel > 0) UTL_vLogError("ScanZWT: using converted step size of %f.\n", mz);
  zStep_ = mz;
  TM_iStageToMotor(-4, x, y, backlash_, &mx, &my, &mz, 0);
  backlash_ = mz;
  if (numZ_ < 2) zStep_ = 0;
  // The backlash offset lies against the stepping direction.
  if (zStep_ != 0 && backlash_ != 0 && (zStep_ > 0) == (backlash_ > 0)) backlash_ = -backlash_;

  startZ_ = g_MotorTable.z ? g_MotorTable.z->position : 0;
  switch (zType_) {
    case 0:
      first_ = startZ_;
      break;
    case 1:
      first_ = startZ_ - (numZ_ - 1.0) * zStep_ / 2;
      break;
    case 2:
      first_ = startZ_ - (numZ_ - 1.0) * zStep_;
      break;
    default:
      return fail("CAM_SCANZWT ERROR: invalid scan type.\n");
  }
  if (numZ_ > 1) {
    // Every stop of the train: the backlash take-up, the planes, the return to the start.
    const double last = first_ + (numZ_ - 1.0) * zStep_;
    const double stops[] = {first_ + backlash_, last, startZ_ + backlash_};
    bool fits = TM_bSpanAllowed(g_MotorTable.zArray, g_ZMotorCount, first_, startZ_);
    for (double z : stops) fits = fits && TM_bSpanAllowed(g_MotorTable.zArray, g_ZMotorCount, z, z);
    if (!fits) return fail("CAM_SCANZWT ERROR: the Z scan does not fit within the Z travel.\n");
  }
  if (zType_ != 0 && numZ_ > 1) {
    zMovedBeforeStart_ = true;
    if (moveZTo(first_ + backlash_) != 0) return refuse("CAM_SCANZWT ERROR 1.\n");
    pending_.z = true;
  }

  moveWheel(g_MotorTable.ex, w0.ex, &pending_.ex);
  moveWheel(g_MotorTable.em, w0.em, &pending_.em);
  moveWheel(g_MotorTable.nd, w0.nd, &pending_.nd);
  if (w0.laser >= 0) activateLaser(w0.laser);

  CAM_vClampWaveExposures(waves_, numW_);
  restore_.saveShutterMask();
  if (numZ_ < 2 && shType_ == 2) shType_ = 1;
  if (numW_ < 2) order_ = ZWT_ORDER_PLANE;
  bool photosensorTriggers = false;
  if (shType_ == 0 || shType_ == 1) {
    photosensorTriggers = true;
  } else if (shType_ == 2 || shType_ == 3) {
    if (order_ == ZWT_ORDER_PLANE)
      for (int w = 1; w < numW_; ++w)
        if (waves_[w].shut != w0.shut)
          return refuse("CAM_SCANZWT ERROR: invalid combination of shutter control type and shutter pattern.\n");
  } else {
    return refuse("CAM_SCANZWT ERROR: invalid shutter control type.\n");
  }
  const bool held = shType_ == 2 || shType_ == 3;
  for (int w = 0; w < numW_; ++w)
    if ((held || waves_[w].readoutKind >= 0) &&
        !restore_.selectReadout(waves_[w].cam, held ? 4 : waves_[w].readoutKind)) {
      snprintf(text, sizeof text, "CAM_SCANZWT ERROR: camera %d did not take the scan's readout set-up.\n",
               waves_[w].cam);
      return refuse(text);
    }

  // The laser flag and its printout line belong to this scan whether or not a wave uses a laser.
  CAM_vSetTransitionFlags(waves_, numW_, true);
  if (!configureWave(w0)) {
    snprintf(text, sizeof text, "CAM_SCANZWT ERROR: camera %d did not take the scan's set-up.\n", w0.cam);
    return refuse(text);
  }
  const int bufferMb = g_CamSetup[w0.cam - 1].bufferSizeMb;
  const size_t framePixels = CAM_zLargestWaveImage(waves_, numW_);
  // The plane count is the client's: a time point's count and size are taken in 64 bits.
  const int64_t perSet = static_cast<int64_t>(numW_) * std::max(numZ_, 1);
  const uint64_t setBytes = static_cast<uint64_t>(perSet) * framePixels * 2;
  const int sets = CAM_iSlotSets(bufferMb, setBytes, numT_);
  if ((sets < 1 && numT_ >= 1) || perSet > INT32_MAX) {
    snprintf(text, sizeof text,
             "CAM_SCANZWT ERROR: the camera memory buffer (%dMb) is too small for the requested scan (%dMb).\n",
             bufferMb, static_cast<int>(setBytes / 1048576));
    return refuse(text);
  }
  if (!slots_.allocateSets(std::max(sets, 1), static_cast<int>(perSet), framePixels))
    return refuse("CAM_SCANZWT ERROR: insufficient memory for image buffers.\n");
  if (PS_iEnableTriggers(photosensorTriggers ? 1 : 0) != 0)
    return refuse("CAM_SCANZWT ERROR: the photosensor could not be armed.\n");

  if (g_UsePciDioTriggers) {
    int result = 0;
    if (g_CamAcqMode == 2) {
      result = QVCamSetTriggerMode(w0.cam, 2, static_cast<int>(std::min<int64_t>(numT_ + int64_t{1}, INT32_MAX)));
    } else if (g_CamAcqMode == 3) {
      if (shType_ == 1 && PS_iEnableTriggers(0) != 0)
        return refuse("CAM_SCANZWT ERROR: the photosensor could not be armed.\n");
      triggers_.unlink();
      const int64_t images = static_cast<int64_t>(numW_) * numZ_;
      result = QVCamSetTriggerMode(w0.cam, 3, static_cast<int>(std::clamp<int64_t>(images, INT32_MIN, INT32_MAX)));
      if (result == 0) {
        if (MIC_iLinkPciDioTriggers() != 0) return refuse("CAM_SCANZWT ERROR: unable to link the DIO card trigger.\n");
        double exposures[SCAN_MAX_WAVES];
        int stops[SCAN_MAX_WAVES], sources[SCAN_MAX_WAVES];
        for (int w = 0; w < numW_; ++w) {
          exposures[w] = waves_[w].exp;
          stops[w] = CAM_iExStopPosition(waves_[w].ex);
          sources[w] = SH_iGetLightSourceForMask(waves_[w].shut);
        }
        // Without its program the camera would wait for triggers that never come.
        if (MIC_iSetupEventSequence(numW_, exposures, stops, numZ_, shType_, order_, nullptr, sources,
                                    CAM_dSequencerSweepTime(w0.cam, shType_ == 2)) != 0)
          return refuse("CAM_SCANZWT ERROR: unable to program the event sequencer.\n");
        if (MIC_iStartEventSequence() != 0) return refuse("CAM_SCANZWT ERROR: unable to start the event sequencer.\n");
        if (QVCamStartImageGrabSequence(w0.cam) != 0) result = 1;
      }
    }
    if (result == -400) return refuse("CAM_SCANZWT ERROR: insufficient memory for image buffers.\n");
    if (result != 0) return refuse("CAM_SCANZWT ERROR: unable to set camera trigger mode.\n");
  }

  // The client receives the scan stream from here on.
  COM_iSendStartMarker();
  // A reading the board did not give stands as its -1.0, which the image header carries.
  (void)PS_iReadInto(&g_PhotosensorReading);
  // A wheel, laser or shutter that did not take the first wave ends the scan before its
  // first image, through its error end.
  bool ended = deviceFailed_ || !CAM_bWaitScanWheels(g_FilterMotorList, g_FilterMotorCount, g_EncoderCheck, &outcome_);
  // Z too, however the wheels ended: a wait after one that ended early stops Z at once.
  if (!zArrived()) ended = true;
  pending_ = Pending{false, false, false, pending_.tirf, false};
  if (!ended && shType_ == 3) {
    triggers_.unlink();
    if (!setShutters(w0.shut)) {
      ended = true;
    } else if (CAM_bShutterFailed(SH_OpenActive(0))) {
      deviceFailed("unable to open the active shutters");
      ended = true;
    }
  }
  const bool grabStarted = !(g_UsePciDioTriggers && g_CamAcqMode == 2) || QVCamStartImageGrabSequence(w0.cam) == 0;
  if (!ended && held && PS_iStartSamplingIfMic(0) != 0) {
    deviceFailed("the photosensor did not start sampling");
    ended = true;
  }
  if (shType_ == 3) (void)CAM_iPrimeExposure(w0.cam, w0.exp, numZ_ > 1);  // thrown away, as in openForWave
  scanStart_ = UTL_dGetSeconds(0);
  // A Z move that fails in the stream ends it with the error and without "E", but the light
  // goes off the sample and the IO board's camera triggers are linked again first.
  auto failInStream = [&](const char* failure) {
    triggered.end();
    releaseShutters();
    return fail(failure);
  };

  // A camera whose sequence did not start gives no image: the scan ends through its end.
  if (!grabStarted) {
    outcome_.setCamera("CAM_SCANZWT: camera %d did not start its image sequence.\n", w0.cam);
    ended = true;
  }
  for (int t = 0; t < numT_ && !ended; ++t) {
    if (g_UsePciDioTriggers && g_CamAcqMode == 3 && t > 0 && t % 32000 == 0) {
      const int stopped = MIC_iStopEventSequence();
      if (stopped != 0 || MIC_iStartEventSequence() != 0) {
        deviceFailed("unable to restart the event sequencer");
        break;
      }
    }
    if ((zType_ != 0 || t > 0) && numZ_ > 1 && !moveZMarked(first_)) return failInStream("CAM_SCANZWT ERROR 2.\n");
    if (numW_ > 1 && t > 0) {
      if (QVCamSetExp(w0.cam, &g_CamDriverBuffer, static_cast<float>(w0.exp), 0) != 0) {
        outcome_.setCamera("CAM_SCANZWT: camera %d did not take the wave's set-up.\n", w0.cam);
        break;
      }
      g_CamSetup[w0.cam - 1].exposure = w0.exp;
    }
    if (numZ_ > 1 || numW_ > 1 || t == 0) {
      if (shType_ == 1 && !setShutters(w0.shut)) break;
      if (shType_ == 2 && order_ != ZWT_ORDER_WAVE && !openForWave(w0)) break;
    }

    Step step = Step::kGoOn;
    if (numW_ == 1) {
      for (int p = 0; p < numZ_ && step == Step::kGoOn; ++p) step = image(t, 0, p);
    } else if (order_ == ZWT_ORDER_WAVE) {
      for (int w = 0; w < numW_ && step == Step::kGoOn; ++w) {
        if (w > 0 && numZ_ > 1 && !moveZMarked(first_)) return failInStream("CAM_SCANZWT ERROR 2.\n");
        if (!setUpWave(waves_[w]) || (shType_ == 2 && !openForWave(waves_[w]))) {
          step = Step::kEnd;
          break;
        }
        for (int p = 0; p < numZ_ && step == Step::kGoOn; ++p) step = image(t, w, p);
        if (step != Step::kGoOn) break;
        if (shType_ == 2 && !closeWaveShutters(waves_[w].shut)) {
          step = Step::kEnd;
          break;
        }
        prepareNextWave(w);
        if (deviceFailed_) {
          step = Step::kEnd;
          break;
        }
        if (w < numW_ - 1 && numZ_ > 1 && !moveZMarked(first_ + backlash_))
          return failInStream("CAM_SCANZWT ERROR 1.\n");
      }
    } else {
      for (int p = 0; p < numZ_ && step == Step::kGoOn; ++p) {
        for (int w = 0; w < numW_ && step == Step::kGoOn; ++w) {
          step = setUpWave(waves_[w]) ? image(t, w, p) : Step::kEnd;
        }
        if (step == Step::kGoOn && p < numZ_ - 1 && !moveZMarked(first_ + (p + 1) * zStep_)) {
          failure_ = "CAM_SCANZWT Z STEP ERROR.\n";
          step = Step::kFail;
        }
      }
    }
    if (step == Step::kFail) return failInStream(failure_);
    if (step == Step::kEnd) break;

    if (shType_ == 2 && !closeWaveShutters(w0.shut)) break;
    if (numZ_ > 1 && !moveZMarked(first_ + backlash_)) return failInStream("CAM_SCANZWT ERROR 1.\n");
    if (t == numT_ - 1)
      acquisition_ = UTL_dGetSeconds(scanStart_);
    else if (CAM_iTimeLapseWait(scanStart_, (t + 1) * tLapse_))
      ended = true;
    // The next time point refills the first set: what the last set holds must have gone out.
    // A failed send has dropped the client (logged): nobody is left to answer.
    if (!ended && t % slots_.sets() == slots_.sets() - 1 && NET_iGetChunkSlot() > 0) (void)NET_iWaitForLastChunk();
  }
  if (acquisition_ == 0) acquisition_ = UTL_dGetSeconds(scanStart_);
  triggered.end();
  finishScan();
  return 0;
}

void ZwtScan::releaseShutters() {
  if (shType_ != 1) CAM_vLinkCameraTriggers(false);
  CAM_vCloseScanShutters(&outcome_);
  restore_.restoreShutterMask();
  triggers_.relink();
}

void ZwtScan::finishScan() {
  const double transfer = UTL_dGetSeconds(scanStart_);
  releaseShutters();
  if (TM_iRestoreSpeeds(g_MotorTable.zArray, g_ZMotorCount) != 0) UTL_vLogError("Unable to restore the Z speeds.\n");
  const bool zReturns = numZ_ > 1 && CAM_bStageMayReturn(zStopped_);
  // Like any Z failure after the start marker, a failed return ends without "E".
  if (zReturns && moveZTo(startZ_ + backlash_) != 0) {
    fail("CAM_SCANZWT ERROR 1.\n");
    return;
  }
  if (PS_iStopSamplingIfMic() != 0) outcome_.set("%s: the photosensor did not stop sampling.\n", outcome_.word());
  outcome_.reply();
  restore_.restoreReadouts();
  for (int w = 0; w < numW_; ++w) {
    const int cam = waves_[w].cam;
    if (QVCamSetExp(cam, &g_CamDriverBuffer, static_cast<float>(g_CamSetup[cam - 1].exposure), 1) != 0)
      camdetail::configureBackFailed(cam);
  }
  UTL_vLogInfo("SCANZWT: %d images acquired %.3fs (%.1f fps), trans %.3fs (%.1f fps)\n", images_, acquisition_,
               images_ / (acquisition_ + 0.0001), transfer, images_ / (transfer + 0.0001));
  if (zReturns) {
    // Z goes back only once it has stopped of itself.
    if (TM_iWaitForMotors(g_MotorTable.zArray, g_ZMotorCount, g_EncoderCheck, 0, 0) != 0 || moveZTo(startZ_) != 0)
      fail("CAM_SCANZWT ERROR 2.\n");
  }
  CAM_vSendScanEnd();
  // A Z that does not get back to the start is the scan's error, after its "E".
  if (!zArrived() && g_Response.status == 0) outcome_.reply();
}

}  // namespace

int CAM_iZWTAcquisitionMode(int numZ, int numW, int numT, double tLapse, int shType) {
  if (!g_UsePciDioTriggers) return g_CamAcqMode;
  return numZ == 1 && numW == 1 && numT > 1 && tLapse < 0.0009 && shType == 3 ? 2 : 3;
}

size_t CAM_zZWTImageIndex(int order, int w, int p, int numW, int numZ) {
  if (order == ZWT_ORDER_WAVE) return static_cast<size_t>(w) * static_cast<size_t>(numZ) + static_cast<size_t>(p);
  return static_cast<size_t>(p) * static_cast<size_t>(numW) + static_cast<size_t>(w);
}

int CAM_iScanZWTCommand() {
  ZwtScan scan;
  return scan.run();
}

// ---- shared with the PK scans ----------------------------------------------------------------

CameraTriggerLink::~CameraTriggerLink() {
  if (unlinked_) CAM_vLinkCameraTriggers(true);
}

void CameraTriggerLink::unlink() {
  CAM_vLinkCameraTriggers(false);
  unlinked_ = true;
}

void CameraTriggerLink::relink() {
  unlinked_ = false;
  CAM_vLinkCameraTriggers(true);
}

void TriggeredAcquisition::end() {
  if (!g_UsePciDioTriggers || g_CamAcqMode == 1) return;
  if (g_CamAcqMode == 3) {
    // Every way out of a scan comes here, the failed ones too: a refusal is logged.
    if (MIC_iStopEventSequence() != 0) UTL_vLogError("The event sequencer did not stop.\n");
    if (MIC_iUnlinkPciDioTriggers() != 0) UTL_vLogError("The DIO card trigger was not unlinked.\n");
  }
  // Logged and posted: the camera's next exposures would still wait for triggers.
  if (QVCamStopImageGrabSequence(camera_) != 0) camdetail::configureBackFailed(camera_);
  g_CamAcqMode = 1;
}

int CAM_iImagingLaser(int* ex, int shut) {
  const MotorRecord* wheel = g_MotorTable.ex;
  if (!wheel || *ex < wheel->stopCount || !SH_iLaserShutterInMask(shut)) return -1;
  const int laser = *ex - wheel->stopCount;
  if (laser >= LASER_iGetNumLasers()) return -1;
  *ex = wheel->currentStop;
  return laser;
}

double CAM_dSequencerSweepTime(int camera, bool zeroFor200) {
  if (zeroFor200 && camera >= 1 && camera <= CAM_MAX_CAMERAS && g_CamAvailable[camera - 1] == 200) return 0;
  double ms = 0;
  if (QVCamGetRollShtrSweepTime(camera, &ms) != 0) {
    UTL_vLogError("Camera %d did not give its rolling-shutter sweep time; the sequencer counts none.\n", camera);
    ms = 0;
  }
  return ms;
}

int CAM_iExStopPosition(int ex) {
  const MotorRecord* wheel = g_MotorTable.ex;
  if (!wheel || ex < 0 || static_cast<size_t>(ex) >= wheel->stopPositions.size()) return 0;
  return static_cast<int>(wheel->stopPositions[static_cast<size_t>(ex)]);
}
