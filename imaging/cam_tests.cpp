// Service tests: a camera's response to exposure time ("CAM_TEST_RESPONSE"), its frame rate
// ("CAM_TESTLOOP"), the shutter life test ("SLT", which ends the controller) and the DIO
// trigger card's interrupt and pulse ("PCIDIO_TEST", "PCIDIO_TRIGGER").
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "illumination/pcidio.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"

using namespace camdetail;

namespace {

constexpr const char* kCollectError = "Error collecting image.\n";

// Reads the camera's image into the shared image buffer, with its smallest, largest and
// mean value when figures is given.
struct Figures {
  float smallest = 0, largest = 0, mean = 0;
};
int readImage(int camera, Figures* figures = nullptr) {
  return QVCamRead(camera, &g_CamDriverBuffer, g_CamImageBuffer, figures ? &figures->largest : nullptr,
                   figures ? &figures->smallest : nullptr, figures ? &figures->mean : nullptr, nullptr, nullptr,
                   nullptr, 0, 0, 0, nullptr, 0, figures ? 1 : 0, g_CamSetup[camera - 1].readoutTransform, nullptr,
                   nullptr);
}

// The tests change the driver's exposure; the next "CAM_EXP" without one relies on it
// holding the client's. False (logged and posted) when the camera did not take it back: its
// next exposures would be of the test's length, so the test answers that as its error.
[[nodiscard]] bool restoreExposure(int camera) {
  if (QVCamSetExp(camera, &g_CamDriverBuffer, static_cast<float>(g_CamSetup[camera - 1].exposure), 0) == 0) return true;
  configureBackFailed(camera);
  return false;
}

void answerNotRestored(const char* word, int camera) {
  char text[128];
  snprintf(text, sizeof text, "%s: camera %d did not take its exposure time back.\n", word, camera);
  refuse(text, true);
}

// The answer of a test loop: success when at least one of its exposures gave an image
// (the failures logged), else the error with the word's text. No exposure at all is success.
// A series the client's "X", its leaving, the console's ESC or a close request ended early.
void answerStopped(const char* word, int taken, int exposures) {
  char text[96];
  snprintf(text, sizeof text, "%s: ended after %d of %d exposures.\n", word, taken, exposures);
  refuse(text, true);
}

void answerLoop(const char* word, int camera, int exposures, int failures) {
  if (failures > 0) UTL_vLogError("%s: %d of %d exposures of camera %d failed.\n", word, failures, exposures, camera);
  if (exposures > 0 && failures >= exposures) {
    char text[128];
    snprintf(text, sizeof text, "%s: no exposure of camera %d succeeded.\n", word, camera);
    refuse(text, false);
    return;
  }
  succeed();
}

// Ends the controller in order after a shutter life test that cannot start.
void endLifeTest(const char* text) {
  UTL_vLogError("%s", text);
  IN_vShutdownController(IN_SHUTDOWN_ORDERLY, 1, nullptr);
}

}  // namespace

namespace camdetail {

ResponseSeries responseSeries(float e1, float e2, const double* shortest, const double* longest, const double* step) {
  ResponseSeries r;
  const double lo = e1, hi = e2;
  r.shortest = shortest ? *shortest : lo;
  if (!(r.shortest >= lo)) r.shortest = lo;
  r.longest = longest ? *longest : 10 * r.shortest;
  if (!(r.longest <= hi)) r.longest = hi;
  r.step = step ? *step : (r.longest - r.shortest) / 11;
  if (!(r.step >= 1e-10)) r.step = lo;
  if (r.shortest >= r.longest) r.longest = r.shortest + 0.5;
  // The default step divides the range into exactly eleven; rounding must not lose the last
  // exposure of it.
  r.count = std::max(1.0, std::trunc((r.longest - r.shortest) / r.step + 2 + 1e-9));
  if (!std::isfinite(r.shortest) || !std::isfinite(r.longest)) r.count = NAN;
  return r;
}

}  // namespace camdetail

void CAM_iTestResponseCommand() {
  if (g_pCommand->argCount < 1) {
    refuse("SYNTAX ERROR: use \"CAM_TEST_RESPONSE,cam_num[,exp_min,exp_max,exp_inc]\"\n", true);
    return;
  }
  int camera = 1;
  const bool cameraRead = COM_bOptionalArgument(0, &camera, 1);
  char text[128];
  if (!cameraRead || camera < 1 || camera > g_CamCount) {
    snprintf(text, sizeof text, "CAM_TEST_RESPONSE: %d is an invalid camera number.\n", camera);
    refuse(text, false);
    return;
  }
  if (g_CamAvailable[camera - 1] == 0) {
    snprintf(text, sizeof text, "CAM_TEST_RESPONSE: camera %d not available.\n", camera);
    refuse(text, true);
    return;
  }
  int bits = 0;
  double top = 1;
  if (CAM_iGetBitDepth(camera, &bits, &top) != 0 || !(top > 0)) top = 1;
  float e1 = 0, e2 = 0;
  if (QVCamGetExpRange(camera, &e1, &e2) != 0) {
    snprintf(text, sizeof text, "CAM_TEST_RESPONSE: camera %d did not give its exposure range.\n", camera);
    refuse(text, true);
    return;
  }
  double given[3];
  bool have[3];
  bool beyond = false;
  for (int i = 0; i < 3; ++i) {
    have[i] = COM_iGetArgument(g_pCommand, i + 1, COM_ARG_DOUBLE, nullptr, &given[i], nullptr, 0) == 0;
    beyond |= COM_bArgumentBeyondRange(g_pCommand, i + 1, COM_ARG_DOUBLE);
  }
  const ResponseSeries series = responseSeries(e1, e2, have[0] ? &given[0] : nullptr, have[1] ? &given[1] : nullptr,
                                               have[2] ? &given[2] : nullptr);
  if (beyond || !(series.count <= kMaxResponseExposures)) {
    refuse("SYNTAX ERROR: use \"CAM_TEST_RESPONSE,cam_num[,exp_min,exp_max,exp_inc]\"\n", true);
    return;
  }
  const int count = static_cast<int>(series.count);

  // The first image after the dark exposure is thrown away: a camera that gives none fails the
  // series' own exposures, which are counted.
  if (QVCamDark(camera, &g_CamDriverBuffer, e1, 2) != 0) UTL_vLogError("%s", kCollectError);
  readImage(camera);
  struct Point {
    double exposure;
    Figures figures;
  };
  std::vector<Point> points(static_cast<size_t>(count));
  int failures = 0;
  // Each exposure of a large image takes a while: the series ends between them as the test
  // loop's does.
  for (int i = 0; i < count; ++i) {
    if (COM_iCheckAbort()) {
      // Ended by the client: its error stands, and a failed restore is logged and posted.
      (void)restoreExposure(camera);
      return answerStopped("CAM_TEST_RESPONSE", i, count);
    }
    Point& p = points[static_cast<size_t>(i)];
    p.exposure = series.shortest + i * series.step;
    // An image of another exposure would be plotted as this one's: counted as a failure.
    bool failed = QVCamSetExp(camera, &g_CamDriverBuffer, static_cast<float>(p.exposure), 0) != 0;
    if (QVCamExpose(camera, &g_CamDriverBuffer, 0) != 0) {
      UTL_vLogError("%s", kCollectError);
      failed = true;
    }
    if (CAM_iWaitForExposure(camera, p.exposure, 1) != 0) failed = true;
    if (readImage(camera, &p.figures) != 0) {
      UTL_vLogError("%s", kCollectError);
      failed = true;
    }
    if (failed) ++failures;
  }
  Figures dark;
  // A dark image the camera did not give has no figures: they stay 0 rather than the last ones read.
  if (QVCamDark(camera, &g_CamDriverBuffer, e1, 2) != 0 || readImage(camera, &dark) != 0) {
    UTL_vLogError("%s", kCollectError);
    dark = Figures{};
  }
  const bool restored = restoreExposure(camera);

  UTL_vLogInfo("Dk  %10.4f %10.4f %10.4f %10.4f  %6.4f\n", static_cast<double>(e1), static_cast<double>(dark.smallest),
               static_cast<double>(dark.largest), static_cast<double>(dark.mean), dark.mean / top);
  for (int i = 0; i < count; ++i) {
    const Point& p = points[static_cast<size_t>(i)];
    UTL_vLogInfo("%3d %10.4f %10.4f %10.4f %10.4f  %6.4f\n", i + 1, p.exposure,
                 static_cast<double>(p.figures.smallest), static_cast<double>(p.figures.largest),
                 static_cast<double>(p.figures.mean), p.figures.mean / top);
  }
  if (!restored) return answerNotRestored("CAM_TEST_RESPONSE", camera);
  answerLoop("CAM_TEST_RESPONSE", camera, count, failures);
}

void CAM_iTestLoopCommand() {
  int camera = 1;
  if (!COM_bOptionalArgument(0, &camera, 1) || camera < 1 || camera > g_CamCount) {
    refuse("CAM_TESTLOOP: invalid camera number.\n", false);
    return;
  }
  if (g_CamAvailable[camera - 1] == 0) {
    refuse("No available cameras.\n", true);
    return;
  }
  int images = 10;
  if (!COM_bOptionalArgument(1, &images)) {
    refuse("CAM_TESTLOOP: invalid number of images.\n", false);
    return;
  }
  images = std::max(images, 0);
  const double start = UTL_dGetSeconds(0);
  int failures = 0;
  int taken = 0;
  // A count of up to 2147483647 images: the client's "X", its leaving, the console's ESC and
  // a close request end the loop between images.
  bool stopped = false;
  for (; taken < images; ++taken) {
    if (COM_iCheckAbort()) {
      stopped = true;
      break;
    }
    bool failed = false;
    if (QVCamExpose(camera, &g_CamDriverBuffer, 0) != 0) {
      UTL_vLogError("%s", kCollectError);
      failed = true;
    }
    if (CAM_iWaitForExposure(camera, g_CamSetup[camera - 1].exposure, 1) != 0) {
      UTL_vLogError("CAM_TESTLOOP: camera time-out.\n");
      failed = true;
    }
    if (readImage(camera) != 0) {
      UTL_vLogError("%s", kCollectError);
      failed = true;
    }
    if (failed) ++failures;
  }
  const double elapsed = UTL_dGetSeconds(start);
  if (elapsed > 0)
    UTL_vLogInfo("Done  (%.2lf fps)\n", taken / elapsed);
  else
    UTL_vLogInfo("Done. (? fps)\n");
  const bool restored = restoreExposure(camera);
  if (stopped) return answerStopped("CAM_TESTLOOP", taken, images);
  if (!restored) return answerNotRestored("CAM_TESTLOOP", camera);
  answerLoop("CAM_TESTLOOP", camera, images, failures);
}

void LifeTest() {
  constexpr int kBlock = 150;
  constexpr const char* kSection = "Shutter Lifetest";
  char path[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(path, sizeof path) != 0) {
    endLifeTest("Unable to get configuration file name.\n");
    return;
  }
  if (g_CamCount < 1 || g_CamAvailable[0] == 0) {
    endLifeTest("No available cameras.\n");
    return;
  }

  // Read as text: the count of all runs may outgrow 32 bits.
  char text[CFG_TEXT_LEN] = "";
  long total = 0;
  if (CFG_iReadField(path, kSection, "Total Cycles", text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
    // A count beyond a long, or below 0, is no count of cycles run: the count starts again.
    char* end = nullptr;
    errno = 0;
    const long read = strtol(text, &end, 10);
    if (end != text && errno != ERANGE && read >= 0) total = read;
  }
  int wanted = -1;
  CFG_iReadField(path, kSection, "Num Test Cycles", nullptr, CFG_TYPE_INT, &wanted, nullptr, nullptr, nullptr, 0);
  const long target = wanted > 5 ? wanted : 0;
  UTL_vLogInfo("Beginning Shutter Lifetest - num cycles - %ld - previous cycles %ld\n", target, total);

  CamSetup& s = g_CamSetup[0];
  s.exposure = 0.02;
  s.binningMethod = 0;
  s.imageCols = s.imageRows = s.binnedCols = s.binnedRows = 32;
  s.binX = s.binY = 4;
  s.swFactorX = s.swFactorY = 1;
  if (QVCamConfig(1, &g_CamDriverBuffer, 32, 32, s.skipCols, s.skipRows, 4, 4, s.roiLocation, 0.02f) != 0) {
    endLifeTest("Unable to configure the camera.\n");
    return;
  }

  const double start = UTL_dGetSeconds(0);
  long cycles = 0;
  for (;;) {
    for (int i = 0; i < kBlock; ++i) {
      if (QVCamExpose(1, &g_CamDriverBuffer, 0) != 0) UTL_vLogError("LifeTest:  Error starting image exposure.\n");
      if (CAM_iWaitForExposure(1, 0.02, 1) != 0) UTL_vLogError("LifeTest: camera time-out.\n");
      if (readImage(1) != 0) UTL_vLogError("LifeTest: Error collecting image.\n");
    }
    cycles += kBlock;
    UTL_vLogWriteF(1, "Shutter Lifetest Cycle: %ld\n", cycles);
    // A waiting key is consumed whatever it is; only ESC ends the test.
    if (KP_iKeyPressed() && KP_iGetKey() == KP_ESC) break;
    if (target > 0 && cycles >= target) break;
    // A close request, and the client's "X" or its leaving, end the test in order too, so
    // that the cycles are counted.
    if (COM_iCheckClientAbort()) break;
  }

  total = cycles > LONG_MAX - total ? LONG_MAX : total + cycles;
  snprintf(text, sizeof text, " %ld", total);
  UTL_vLogInfo("%s", text);
  if (CFG_iWriteField(path, kSection, "Total Cycles", text, 1, 1, 0, 0) != 0)
    UTL_vLogError("Unable to write the shutter life test cycles to %s.\n", path);
  UTL_vLogWriteF(1,
                 "Shutter Life Test Complete\n - Current Test Cycles: %ld\n - Total Test Cycles: %ld\n - Current Test "
                 "Time: %d\n",
                 cycles, total, static_cast<int>(UTL_dGetSeconds(start)));
  IN_vShutdownController(IN_SHUTDOWN_ORDERLY, 1, nullptr);
}

void PCIDIO_iTestCommand() {
  int irq = -1;
  // Without a readable number nothing is installed: the test needs to know which source.
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &irq, nullptr, nullptr, 1) != 0) {
    refuse("SNYTAX ERROR: use PCIDIO_TEST,interrupt num\n", false);
    return;
  }
  char text[96];
  if (irq != 1 && irq != 2) {
    snprintf(text, sizeof text, "PCIDIO_TEST: %d is an invalid interrupt (use 1 or 2).\n", irq);
    refuse(text, true);
    return;
  }
  if (PCIDIO_InstallIRQ(irq == 1 ? 1 : 0) != 0) {
    snprintf(text, sizeof text, "PCIDIO_TEST: Failed to install irq %d.\n", irq);
    refuse(text, true);
    return;
  }
  UTL_vSleep(0.005);
  if (PCIDIO_Trigger(1000) != 0) {
    refuse("PCIDIO_TEST: Failed to send pulse.\n", true);
    return;
  }
  UTL_vSleep(0.005);
  snprintf(g_Response.text, sizeof g_Response.text, "Interrupt flag: %d\n", PCIDIO_iGetIrqFlag());
  UTL_vLogInfo("%s", g_Response.text);
  if (PCIDIO_iRemoveIRQ() != 0) {
    refuse("PCIDIO_TEST: Failed to remove the interrupt.\n", true);
    return;
  }
  PCIDIO_iSetIrqFlag(0);
  succeed();
}

void PCIDIO_iTriggerCommand() {
  int ms = -1;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &ms, nullptr, nullptr, 1) != 0) {
    refuse("SNYTAX ERROR: use PCIDIO_TRIGGER,onTimeMSecs\n", false);
    return;
  }
  if (ms < 0 || ms > 60000) {
    char text[96];
    snprintf(text, sizeof text, "PCIDIO_TRIGGER: %d is an invalid (use 0-60000).\n", ms);
    refuse(text, true);
    return;
  }
  // A failed pulse leaves the bare error reply; the card has said why on the console.
  if (PCIDIO_Trigger(ms) == 0) succeed();
}
