// The OAI scans: one image per wave and time point, exposed while the Z stage sweeps through
// a depth in timed steps, each image streamed to the client as it is taken.
// "CAM_SCANOAI" (format 1), "CAM_SCANOAI2" (format 2) and "OAI_TEST_SCAN".
#include <algorithm>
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
#include "controller/net.h"
#include "illumination/flt_filter.h"
#include "illumination/ps_photosensor.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "imaging/cam_scan.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"

using namespace camdetail;

namespace {

// The shortest step time of a format 1 plan.
constexpr double kMinStepTime = 0.01;

const char* const kUsage[2] = {
    "\"CAM_SCANOAI,BLNK1,BLNK2,BLNK3,SHTYPE,NUMZ,ZSTEP,ZTYPE,ZBACKLASH,NUMW,EX1,EM1,ND1,EXP1,CAM1,SHUT1,...EXN,EMN,"
    "NDN,EXPN,CAMN,SHUTN,NUMT,TLAPSE\"\n",
    "\"CAM_SCANOAI2,ZDEPTH,ZTYPE,ZBACKLASH,NUMW,EX1,EM1,ND1,EXP1,CAM1,SHUT1,...EXN,EMN,NDN,EXPN,CAMN,SHUTN,NUMT,"
    "TLAPSE\"\n"};
const char* const kSyntaxReply[2] = {"SCANOAI syntax error. Refer to macro command reference document.\n",
                                     "SCANOAI2 syntax error. Refer to macro command reference document.\n"};

MotorRecord** zMotors() { return g_MotorTable.zArray; }
[[nodiscard]] int moveZ(double distance) { return TM_iMoveRelative(zMotors(), g_ZMotorCount, distance, 0, 0); }

// An integer count from a quotient of client values, kept within int.
int truncatedCount(double value) {
  if (!(value > 0)) return 0;
  return value >= INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(value);
}

// Value 2 of the lens changer's current stop: the objective's pixel size; 0 without one.
double lensValue() {
  const MotorRecord* lens = g_MotorTable.lens;
  if (!lens || lens->currentStop < 0 || static_cast<size_t>(lens->currentStop) >= lens->stopValues2.size()) return 0;
  return lens->stopValues2[static_cast<size_t>(lens->currentStop)];
}

// The error reply of the scan (logged); 1.
int fail(const char* text) {
  g_Response.status = -1;
  g_Response.deferred = 0;
  return COM_iRefuse(1, "%s", text);
}

int syntaxError(int format) {
  UTL_vLogInfo("SYNTAX ERROR: use %s", kUsage[format - 1]);
  g_Response.status = -1;
  return COM_iRefuse(0, "%s", kSyntaxReply[format - 1]);
}

// False when the camera refused the wave's set-up.
bool configureWave(const WaveRecord& w) {
  const CamSetup& s = g_CamSetup[w.cam - 1];
  return QVCamConfig(w.cam, &g_CamDriverBuffer, s.imageCols, s.imageRows, s.skipCols, s.skipRows, s.binX, s.binY,
                     s.roiLocation, static_cast<float>(w.exp)) == 0;
}

// The lowest and highest Z the scan visits, relative to where it starts: the start offset, then
// for each wave the backlash take-up, its sweep and the return move, repeated each time point
// (waves of unequal lengths make each time point end elsewhere), and the end at the start.
void oaiTrainSpan(const WaveRecord* waves, int numW, int numT, double takeUp, double back, double startOffset,
                  double* low, double* high) {
  *low = *high = 0;
  auto visit = [&](double z) {
    // A span that is no number fits nowhere.
    if (std::isnan(z)) z = HUGE_VAL;
    *low = std::min(*low, z);
    *high = std::max(*high, z);
  };
  double z = startOffset;
  visit(z);
  for (int w = 0; w < numW; ++w) {
    z += takeUp;
    visit(z);
    z += waves[w].n * waves[w].dz;
    visit(z);
    z += back;
    visit(z);
  }
  const double drift = (z - startOffset) * (std::max(numT, 1) - 1);
  if (drift < 0) visit(*low + drift);
  if (drift > 0) visit(*high + drift);
  visit(-takeUp);
}

}  // namespace

int iPlanOAISteps(double dof, double lensValue, double depth, double exposure, double minStepTime, int* n, double* dz,
                  double* dt) {
  if (dof < 1e-20) {
    dof = lensValue * 0.5 / (lensValue < 0.86 ? 1.0 : 1.515);
    if (dof < 1e-20) dof = 1.0;
  }
  *dz = dof * 0.5;
  *n = truncatedCount(depth / *dz);
  if (*n > 0 && *n % 2 == 1) ++*n;
  if (*n < 1) *n = 1;
  *dt = exposure / *n;
  if (minStepTime > *dt) {
    *dt = minStepTime;
    *n = truncatedCount(exposure / minStepTime + 0.5);
    if (*n > 0 && *n % 2 == 1) ++*n;
    if (*n < 1) {
      *n = 1;
      return 0;
    }
    if (*n > 1) *dz = depth / (*n - 1);
  }
  return 0;
}

int iOAIStepFromFit(int camera, double depth, double exposure, int* n, double* dz, double* dt) {
  double m = 0;
  // Step times that could not be measured give no plan: a guessed pace would lose steps.
  if (CAM_iFitMinStepTimes(camera, 0, 0.2, 0, &m) != 0) return 1;
  // Not below the clock's resolution: a table measured as 0 would ask for billions of steps.
  m = std::max(m, 0.001);
  const double d = std::min(std::trunc(exposure / (1.8 * m)), 10000.0);
  if (d > 1) {
    *n = static_cast<int>(d);
    *dz = -depth / d;
    *dt = exposure / d;
  } else {
    *n = 1;
    *dz = -depth;
    *dt = exposure;
  }
  return 0;
}

int iRunOAIZSweep(int n, double dz, double dt, bool* aborted) {
  const double start = g_ZStepTiming.now();
  // A train of many steps (a client may ask for millions) must not outlast the client's wish;
  // the check (console and socket reads) is made every 50 ms, not between steps milliseconds
  // apart, so that it does not delay them.
  constexpr double kAbortCheckPeriod = 0.05;
  double nextCheck = start + kAbortCheckPeriod;
  int64_t polls = 0;
  int refused = 0;
  for (int i = 1; i <= n; ++i) {
    if (aborted && i > 1 && g_ZStepTiming.now() >= nextCheck) {
      if (COM_iCheckAbort()) {
        *aborted = true;
        break;
      }
      nextCheck = g_ZStepTiming.now() + kAbortCheckPeriod;
    }
    if (!g_ZStepTiming.moveRelative(dz).ok()) {
      UTL_vLogError("OAI Z scan: Z step %d of %d was not taken; the train stops.\n", i, n);
      refused = 1;
      break;
    }
    // The steps are milliseconds apart, finer than a sleep can keep. Meanwhile the images
    // queued for the client go on out.
    while (g_ZStepTiming.now() - start < i * dt) {
      ++polls;
      // What is left goes out with the next pump or the wait for the last chunk; a failure has
      // dropped the client (logged).
      (void)NET_iPumpChunks();
    }
  }
  UTL_vLogInfo("OAI Scan Duration: %.4f\n", g_ZStepTiming.now() - start);
  if (polls < n && !refused)
    UTL_vLogError("OAI Z scan at Z stage limit (%d loops, %d z steps)\n", static_cast<int>(polls), n);
  return refused;
}

int CAM_iScanOAICommand(int format) { return CAM_iScanOAI(format); }

int CAM_iScanOAI(int format) {
  if (SH_iEnsureClosed() != 0) return fail("CAM_SCANOAI ERROR: unable to close the shutters.\n");
  // Destroyed in reverse order on every way out: the slots once the network has sent them,
  // the shutter mask and readouts given back, then the priority.
  ScanPriority priority;
  ScanRestore restore;
  ImageSlots slots;

  const CommandRecord* c = g_pCommand;
  const int minArgs = format == 1 ? 14 : 10;
  if (c->argCount < minArgs) return syntaxError(format);

  int numZ = 0, zType = 0, numW = 0;
  double zStep = 0, backlash = 0, zDepth = 0;
  int p = 0;
  // The Z values become motor targets: one that is no finite number refuses the scan.
  auto readZ = [&](double* out) { return COM_iGetArgument(c, p++, COM_ARG_DOUBLE, nullptr, out, nullptr, 1) == 0; };
  // A count or Z type that does not read is no scan to plan.
  auto readInt = [&](int* out) { return COM_iGetArgument(c, p++, COM_ARG_INT, out, nullptr, nullptr, 1) == 0; };
  if (format == 1) {
    p = 3;  // the three blank arguments have no effect
    if (!readInt(&numZ)) return syntaxError(format);
    if (!readZ(&zStep)) return fail("CAM_SCANOAI ERROR: invalid Z step.\n");
  } else {
    if (!readZ(&zDepth)) return fail("CAM_SCANOAI ERROR: invalid Z depth.\n");
  }
  if (!readInt(&zType)) return syntaxError(format);
  if (!readZ(&backlash)) return fail("CAM_SCANOAI ERROR: invalid Z backlash.\n");
  if (!readInt(&numW)) return syntaxError(format);
  char text[COM_REPLY_LEN];
  if (numW < 1 || numW > SCAN_MAX_WAVES) {
    snprintf(text, sizeof text, "CAM_SCANOAI ERROR: %d is an invalid number of wavelengths.\n", numW);
    return fail(text);
  }
  if (c->argCount < minArgs + 6 * (numW - 1)) return syntaxError(format);

  WaveRecord waves[SCAN_MAX_WAVES];
  for (int w = 0; w < numW; ++w)
    if (!CAM_bReadWave(p + SCAN_WAVE_ARGS * w, &waves[w]) || !CAM_bWaveValid(waves[w]))
      return fail("CAM_SCANOAI ERROR: invalid filter, camera number, or exposure time.\n");
  int numT = 1;
  double tLapse = 0;
  if (!COM_bOptionalArgument(p + SCAN_WAVE_ARGS * numW, &numT) ||
      !COM_bOptionalArgument(p + SCAN_WAVE_ARGS * numW + 1, &tLapse))
    return syntaxError(format);
  // Without a time point there is nothing to take: said so before Z or a wheel moves, not
  // as a camera buffer too small for a scan that needs none.
  if (numT < 1) {
    snprintf(text, sizeof text, "CAM_SCANOAI ERROR: %d is an invalid number of time points.\n", numT);
    return fail(text);
  }
  CAM_vClampWaveExposures(waves, numW);

  // The Z plan of each wave.
  if (format == 1 && (numZ < 0 || std::fabs(zStep) < 1e-6)) {
    const double depth = std::fabs(static_cast<double>(numZ)) * std::fabs(zStep);
    const double lens = lensValue();
    for (int w = 0; w < numW; ++w)
      iPlanOAISteps(0, lens, depth, waves[w].exp, kMinStepTime, &waves[w].n, &waves[w].dz, &waves[w].dt);
  } else if (format == 1) {
    for (int w = 0; w < numW; ++w) {
      WaveRecord& v = waves[w];
      v.n = numZ;
      v.dz = zStep;
      v.dt = std::fabs(v.exp / numZ);
      if (v.dt < kMinStepTime) {
        UTL_vLogInfo("OAI step time (%.4f) too short.  Setting to %.4f...\n", v.dt, kMinStepTime);
        v.dt = kMinStepTime;
      }
    }
  } else {
    for (int w = 0; w < numW; ++w)
      if (iOAIStepFromFit(waves[w].cam, zDepth, waves[w].exp, &waves[w].n, &waves[w].dz, &waves[w].dt) != 0)
        return fail("CAM_SCANOAI ERROR: no Z step plan from the measured step times.\n");
  }
  for (int w = 0; w < numW; ++w)
    UTL_vLogInfo("OAI Scan: w=%d, n=%d, dz=%.3f, dt=%.3f\n", w, waves[w].n, waves[w].dz, waves[w].dt);

  // Geometry from wave 0: the sweep's direction and length, the return move, the start.
  const double h = waves[0].dz > 0 ? 1 : -1;
  const double length = std::fabs(waves[0].dz) * waves[0].n;
  const double back = -(length + backlash) * h;
  double startOffset = 0;
  switch (zType) {
    case 0:
      break;
    case 1:
      startOffset = -(length / 2 + backlash) * h;
      break;
    case 2:
      startOffset = back;
      break;
    default:
      return fail("CAM_SCANOAI ERROR: invalid scan type.\n");
  }

  // Z returns to where the controller said it stood, never to a stale record.
  if (TM_iReadPositions(zMotors(), g_ZMotorCount) != 0)
    return fail("CAM_SCANOAI ERROR: unable to read the Z position.\n");
  const double startZ = g_MotorTable.z->position;
  double low = 0, high = 0;
  oaiTrainSpan(waves, numW, numT, h * backlash, back, startOffset, &low, &high);
  if (!TM_bSpanAllowed(zMotors(), g_ZMotorCount, startZ + low, startZ + high))
    return fail("CAM_SCANOAI ERROR: the Z scan does not fit within the Z travel.\n");
  const bool zMoved = zType == 1 || zType == 2;
  if (zMoved && moveZ(startOffset) != 0) return fail("CAM_SCANOAI ERROR 1.\n");

  // A wheel or the shutters that do not take the first wave end the scan through its error
  // end, before its first image.
  ScanFailure failure(format == 1 ? "CAM_SCANOAI" : "CAM_SCANOAI2");
  const WaveRecord& first = waves[0];
  bool setUp = CAM_bMoveScanWheel(g_MotorTable.ex, first.ex, &failure) &&
               CAM_bMoveScanWheel(g_MotorTable.em, first.em, &failure) &&
               CAM_bMoveScanWheel(g_MotorTable.nd, first.nd, &failure);
  bool exMoved = true, ndMoved = true;
  restore.saveShutterMask();
  CAM_vLinkCameraTriggers(true);
  if (setUp && CAM_bShutterFailed(SH_iSetActiveShutters(first.shut))) {
    failure.set("%s: unable to set the active shutters.\n", failure.word());
    setUp = false;
  }
  int refusedReadout = 0;  // the first camera that did not take its wave's readout kind
  for (int w = 0; w < numW; ++w)
    if (waves[w].readoutKind >= 0 && !restore.selectReadout(waves[w].cam, waves[w].readoutKind) && !refusedReadout)
      refusedReadout = waves[w].cam;
  CAM_vSetTransitionFlags(waves, numW, false);
  const bool configured = refusedReadout == 0 && configureWave(first);

  // A refusal from here on leaves the stage, shutters and cameras as the scan found them.
  auto refuseAfterSetUp = [&](const char* reason) {
    // The scan answers its refusal either way; a Z that does not get back stands where the
    // move read it back.
    if (zMoved) (void)TM_iMoveAbsolute(zMotors(), g_ZMotorCount, startZ, 1, 0);
    restore.restoreShutterMask();
    restore.restoreReadouts();
    if (CAM_iConfigureFromSetup(first.cam) != 0) camdetail::configureBackFailed(first.cam);
    return fail(reason);
  };
  if (refusedReadout) {
    snprintf(text, sizeof text, "CAM_SCANOAI ERROR: camera %d did not take the scan's readout set-up.\n",
             refusedReadout);
    return refuseAfterSetUp(text);
  }
  if (!configured) {
    snprintf(text, sizeof text, "CAM_SCANOAI ERROR: camera %d did not take the scan's set-up.\n", first.cam);
    return refuseAfterSetUp(text);
  }
  const int bufferMb = g_CamSetup[first.cam - 1].bufferSizeMb;
  const size_t framePixels = CAM_zLargestWaveImage(waves, numW);
  const uint64_t setBytes = static_cast<uint64_t>(numW) * framePixels * 2;
  const int sets = CAM_iSlotSets(bufferMb, setBytes, numT);
  if (sets < 1) {
    snprintf(text, sizeof text,
             "CAM_SCANOAI ERROR: the camera memory buffer (%dMb) is too small for the requested scan (%.2fMb).\n",
             bufferMb, static_cast<double>(setBytes) / 1048576.0);
    return refuseAfterSetUp(text);
  }
  if (!slots.allocateSets(sets, numW, framePixels))
    return refuseAfterSetUp("CAM_SCANOAI ERROR: insufficient memory for image buffers.\n");

  // The client receives the scan stream from here on.
  COM_iSendStartMarker();
  if (setUp && (PS_iEnableTriggers(1) != 0 || PS_iReset() != 0)) {
    failure.set("%s: the photosensor could not be armed.\n", failure.word());
    setUp = false;
  }
  if (setUp) setUp = CAM_bWaitScanWheels(g_FilterMotorList, g_FilterMotorCount, g_EncoderCheck, &failure);

  int images = 0;
  double scanStart = UTL_dGetSeconds(0), acquisition = 0;
  bool aborted = !setUp;
  bool zStopped = false;  // a Z wait ended early: no image and no Z move after it
  for (int t = 0; t < numT && !aborted; ++t) {
    for (int w = 0; w < numW; ++w) {
      const WaveRecord& v = waves[w];
      if (moveZ(h * backlash) != 0) return fail("CAM_SCANOAI ERROR 2.\n");
      if (CAM_bShutterFailed(SH_iSetActiveShutters(v.shut))) {
        failure.set("%s: unable to set the active shutters.\n", failure.word());
        aborted = true;
        break;
      }
      // Images with another exposure or window than the client asked for end the scan instead.
      if (v.cameraChanged ? !configureWave(v)
                          : v.exposureChanged &&
                                QVCamSetExp(v.cam, &g_CamDriverBuffer, static_cast<float>(v.exp), 0) != 0) {
        UTL_vLogError("Error setting exposure time.\n");
        failure.setCamera("%s: camera %d did not take the wave's set-up.\n", failure.word(), v.cam);
        aborted = true;
        break;
      }
      g_CamSetup[v.cam - 1].exposure = v.exp;
      if ((ndMoved && !CAM_bWaitScanWheels(g_MotorTable.ndArray, 1, 0, &failure)) ||
          !CAM_bWaitScanWheels(g_MotorTable.emArray, 1, 0, &failure) ||
          (exMoved && !CAM_bWaitScanWheels(g_MotorTable.exArray, 1, 0, &failure))) {
        aborted = true;
        break;
      }
      ndMoved = exMoved = false;
      if (!CAM_bWaitScanZ(&failure)) {
        zStopped = aborted = true;
        break;
      }

      g_ExposureStartTime = UTL_dGetSeconds(0);
      if (images == 0) scanStart = g_ExposureStartTime;
      const int started = QVCamExpose(v.cam, &g_CamDriverBuffer, 0);
      if (started != 0) UTL_vLogError("CAM_SCANOAI: error during image %d exposure\n", images);
      bool trainAborted = false;
      const bool swept = iRunOAIZSweep(v.n, v.dz, v.dt, &trainAborted) == 0;
      // A camera that gave no image ends the scan through its end, with its error.
      if (!CAM_bScanExposureEnded(v.cam, v.exp, started, &failure)) {
        aborted = true;
        break;
      }
      // The image was not taken through the depth asked for: it is not sent, and the scan ends
      // through its end with the error (Z goes back when the controller answers).
      if (!swept) {
        failure.set("%s: the Z stage did not take the steps of image %d.\n", failure.word(), images);
        aborted = true;
        break;
      }
      // A reading the board did not give stands as its -1.0, which the image header carries.
      (void)PS_iReadInto(&g_PhotosensorReading);
      const size_t k = slots.slot(t, w);
      if (!CAM_bSendScanImage(v.cam, slots.block(k), slots.frame(k), slots.lastOfLastSet(t, w) ? 1 : 0,
                              g_PhotosensorReading.value, &failure)) {
        aborted = true;
        break;
      }
      ++images;
      if (trainAborted || COM_iCheckAbort()) {
        aborted = true;
        break;
      }

      const WaveRecord& next = waves[(w + 1) % numW];
      exMoved = exMoved || v.exChanges;
      ndMoved = ndMoved || v.ndChanges;
      if ((v.exChanges && !CAM_bMoveScanWheel(g_MotorTable.ex, next.ex, &failure)) ||
          (v.ndChanges && !CAM_bMoveScanWheel(g_MotorTable.nd, next.nd, &failure)) ||
          (v.emChanges && !CAM_bMoveScanWheel(g_MotorTable.em, next.em, &failure))) {
        aborted = true;
        break;
      }
      if (v.shutterChanges && CAM_bShutterFailed(SH_iSetActiveShutters(next.shut))) {
        failure.set("%s: unable to set the active shutters.\n", failure.word());
        aborted = true;
        break;
      }
      if (moveZ(back) != 0) return fail("CAM_SCANOAI ERROR 1.\n");
    }
    if (aborted) break;
    if (t == numT - 1)
      acquisition = UTL_dGetSeconds(scanStart);
    else if (CAM_iTimeLapseWait(scanStart, (t + 1) * tLapse))
      aborted = true;
    // The next time point refills the first set: what the last set holds must have gone out.
    // A failed send has dropped the client (logged): nobody is left to answer.
    if (!aborted && t % slots.sets() == slots.sets() - 1 && NET_iGetChunkSlot() > 0) (void)NET_iWaitForLastChunk();
  }
  if (aborted) acquisition = UTL_dGetSeconds(scanStart);

  const double transfer = UTL_dGetSeconds(scanStart);
  CAM_vCloseScanShutters(&failure);
  restore.restoreShutterMask();
  const bool zReturns = CAM_bStageMayReturn(zStopped);
  // Z's ramps matter to the return; a Z that stays where it stopped ends with the reason of its
  // wait and its "E", the ramps' refusal only logged.
  const bool ramps = TM_iRestoreSpeeds(zMotors(), g_ZMotorCount) == 0;
  if (!ramps && !zReturns) UTL_vLogError("Unable to restore the Z speeds.\n");
  if (zReturns && (!ramps || TM_iMoveAbsolute(zMotors(), g_ZMotorCount, startZ - h * backlash, 0, 0) != 0))
    return fail("CAM_SCANOAI ERROR 1.\n");
  if (PS_iStopSamplingIfMic() != 0) failure.set("%s: the photosensor did not stop sampling.\n", failure.word());
  failure.reply();
  UTL_vLogInfo("SCANOAI: %d images acquired %.3fs (%.1f fps), trans %.3fs (%.1f fps)\n", images, acquisition,
               images / (acquisition + 0.0001), transfer, images / (transfer + 0.0001));
  if (zReturns && moveZ(h * backlash) != 0) return fail("CAM_SCANOAI ERROR 2.\n");
  CAM_vSendScanEnd();
  restore.restoreReadouts();
  // A Z that does not get back to the start is the scan's error, after its "E".
  if (!CAM_bWaitScanZ(&failure)) failure.reply();
  return 0;
}

void CAM_iOAITestScanCommand() {
  int n = 0;
  double dz = 0, dt = 0;
  iPlanOAISteps(10, 1, 50, 0.4, 0.05, &n, &dz, &dt);
  const double half = n / 2 * dz;
  // A move the controller did not take ends the sweeps there: the ones after it would count
  // from wherever it left Z. The moves are relative and unwaited, so nothing is sent back.
  bool taken = moveZ(half) == 0;
  for (int i = 0; i < 30 && taken; ++i) {
    UTL_vLogInfo("OAI Scan: n=%d, dz=%.3f, dt=%.3f\n", n, dz, dt);
    taken = iRunOAIZSweep(n, -dz, dt) == 0 && moveZ(n * dz) == 0;
  }
  if (!taken || moveZ(-half) != 0) {
    refuse("OAI_TEST_SCAN: the Z stage did not take its moves.\n", true);
    return;
  }
  succeed();
}
