// The photosensor module, the "PD" and "PSTEST" commands and the photosensor monitor.
#include "illumination/ps_photosensor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/net.h"
#include "controller/utl_display.h"
#include "illumination/flt_filter.h"
#include "illumination/mic.h"
#include "stage/kp_keys.h"

int g_PhotosensorType = 0;
int g_PhotosensorReadMethod = 0;
PhotosensorReading g_PhotosensorReading;
int g_PhotosensorMonitor = 0;

namespace {

constexpr int kTypeNone = 0;
constexpr int kTypeMic = 4;
constexpr int kTypeMicUsb = 5;
constexpr int kTypeSimulated = 100;

// The monitor's counts: "n" is set by arming a sensor that is not on the board; "lo" and
// "hi" are never counted.
int32_t s_count = 0;
int32_t s_lowCount = 0;
int32_t s_highCount = 0;

constexpr int kNoiseSamples = 64;
// Full scale of a reading of the board, and of a simulated one.
constexpr double kMicScale = 1000000;
constexpr double kSimScale = 65535;
// A simulated sample spans the 16 bits of the sensor's converter.
constexpr double kSimSampleGain = 65535.0 / 32767.0;

bool isMic() { return g_PhotosensorType == kTypeMic || g_PhotosensorType == kTypeMicUsb; }

// A pseudo-random integer 0..32767.
double randomValue() {
  static std::minstd_rand generator(std::random_device{}());
  return static_cast<double>(generator() % 32768);
}

double simulatedSample() { return randomValue() * kSimSampleGain; }

// The reading a camera exposure takes: value or average, as configured.
double micReading(int reset) {
  return g_PhotosensorReadMethod == 1 ? MIC_dReadPhotosensorValue(reset) : MIC_dReadPhotosensorAverage(reset);
}

// Both tests start by naming the sensor; false (after an error) when none is configured.
bool testHeader() {
  if (g_PhotosensorType == kTypeNone) {
    UTL_vLogError("Photosensor not defined in system configuration.\n");
    return false;
  }
  if (g_PhotosensorType == kTypeMic) UTL_vLogInfo("Testing MIC Photosensor\n");
  else if (g_PhotosensorType == kTypeMicUsb) UTL_vLogInfo("Testing MIC USB Photosensor\n");
  else UTL_vLogInfo("Testing Unrecognized Photosensor\n");
  return true;
}

}  // namespace

int PS_iOpen() {
  if (isMic() && MIC_iResetPhotosensor() != 0) UTL_vLogError("Error opening MIC photosensor.\n");
  return 0;
}

int PS_iClose() { return 0; }

int PS_iReset() { return isMic() ? MIC_iResetPhotosensor() : 0; }

int PS_iEnableTriggers(int on) { return isMic() ? MIC_iEnablePhotosensorTriggers(on) : 0; }

int PS_iStartSampling(int reset) { return isMic() ? MIC_iStartPhotosensorSampling(reset) : -1; }

int PS_iStopSampling() { return isMic() ? MIC_iStopPhotosensorSampling() : -1; }

int PS_iStartSamplingIfMic(int reset) { return isMic() ? MIC_iStartPhotosensorSampling(reset) : 0; }

int PS_iStopSamplingIfMic() { return isMic() ? MIC_iStopPhotosensorSampling() : 0; }

double PS_dRead(int reset) {
  if (isMic()) return micReading(reset);
  if (g_PhotosensorType == kTypeSimulated) return randomValue();
  return 0.0;
}

int PS_iReadInto(PhotosensorReading* reading) {
  if (!reading) return 0;
  if (isMic()) {
    reading->value = micReading(1);
    // The board's failure value stands in the reading (and the image header) as it is.
    return reading->value < 0 ? -1 : 0;
  }
  if (g_PhotosensorType == kTypeSimulated) reading->value = randomValue();
  else reading->value = 1.0;
  return 0;
}

int PS_iArm() {
  if (isMic()) {
    if (MIC_iEnablePhotosensorTriggers(1) != 0) {
      UTL_vLogError("PS_iArm: the photosensor could not be armed.\n");
      return -1;
    }
    return 0;
  }
  s_count = 1;
  g_PhotosensorReading.value = 0.0;
  return 1;
}

int PS_iReadPhotosensor(PhotosensorReading* reading) {
  int result = 0;
  double v;
  if (isMic()) {
    v = MIC_dReadPhotosensorValue(1);
  } else if (g_PhotosensorType == kTypeSimulated) {
    v = randomValue();
  } else {
    v = 1.0;
    g_PhotosensorReading.millivolts = 1.0;
    result = 1;
  }
  g_PhotosensorReading.value = v;
  if (reading) reading->value = v;
  if (result == 0 && g_PhotosensorMonitor != 0)
    UTL_vLogInfo("PS mV=%0.1lf, sum=%#5.2e, n=%d, lo=%d, hi=%d\n", g_PhotosensorReading.millivolts,
                 g_PhotosensorReading.value, s_count, s_lowCount, s_highCount);
  return result;
}

int PS_iPdCommand(int port) {
  char what = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_CHAR, nullptr, nullptr, &what, 1) == 0) {
    if (what == 'A') {
      // The client hears back before the arming, which may take a board exchange.
      g_Response.status = 0;
      g_Response.deferred = 0;
      COM_iRespond(port);
      // The client was answered before the arming: a refusal is logged inside, and the next
      // "PD,R" reads whatever the board holds.
      (void)PS_iArm();
      g_Response.status = COM_STATUS_SILENT;
      return 0;
    }
    if (what == 'R') {
      int r = PS_iReadPhotosensor(&g_PhotosensorReading);
      snprintf(g_Response.text, sizeof g_Response.text, "%.2lf", g_PhotosensorReading.value);
      g_Response.deferred = 0;
      g_Response.status = r == 1 ? -1 : 0;
      return 0;
    }
    UTL_vLogError("Invalid photosensor command.\n");
  }
  snprintf(g_Response.text, sizeof g_Response.text, "SYNTAX ERROR: use \"PD,A\" or \"PD,R\".");
  return 0;
}

int PS_iTestCommand() {
  int line = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &line, nullptr, nullptr, 1) != 0) PS_vTestNoise(1, 0.4);
  else PS_vTestResponse(line, 0.1, 1.0, 0.1);
  // The tests answer the default error, however they ended.
  COM_vResetResponse();
  return 0;
}

namespace {

// The tests' free sampling; only the board types sample (the others answer -1 and the tests
// go on with what they simulate).
int startSampling() {
  if (PS_iStartSampling(1) == 0 || !isMic()) return 0;
  UTL_vLogError("PSTEST: the photosensor did not start sampling.\n");
  return 1;
}
void stopSampling() {
  if (PS_iStopSampling() != 0 && isMic()) UTL_vLogError("PSTEST: the photosensor did not stop sampling.\n");
}

}  // namespace

int PS_vTestResponse(int line, double first, double last, double step) {
  if (!testHeader()) return 1;
  UTL_vLogInfo("On Time(sec),  Response, Unscaled response\n");
  if (startSampling() != 0) return 1;
  const double scale = isMic() ? kMicScale : kSimScale;
  for (double t = first; t <= last; t += step) {
    const int on = MIC_iEnableSsiChannel(line);
    UTL_vSleep(t);
    double v = isMic() ? MIC_dReadPhotosensorValue(1) : simulatedSample();
    // The line goes off even when it did not come on.
    const int off = MIC_iDisableSsiChannel(line);
    // Without a board the lines switch nothing, and the simulated sensor reads on.
    if ((on != 0 || off != 0) && MIC_iGetModel() > 0) {
      UTL_vLogError("PSTEST: SSI line %d did not switch; the test ends.\n", line);
      break;
    }
    UTL_vLogInfo("%10.1f %12.2lf %12.0lf\n", t, v / scale, v);
  }
  stopSampling();
  UTL_vLogInfo("Returning to normal operation...\n");
  return 0;
}

int PS_vTestNoise(int count, double settle) {
  if (!testHeader()) return 1;
  UTL_vLogInfo("   Test#  Response    Min       Max       Mean      Noise\n");
  if (startSampling() != 0) return 1;
  double scale = kSimScale;
  if (isMic()) {
    scale = kMicScale;
    UTL_vSleep(settle);
  }
  double minimum = DBL_MAX, maximum = -DBL_MAX, sum = 0, noise = 0;
  // Only the board types fill the samples: for the others the noise column reads 0.
  std::vector<double> samples(kNoiseSamples, 0.0);
  for (long k = 1;; ++k) {
    // A type without readings has this one pass.
    const bool lastPass = !isMic() && g_PhotosensorType != kTypeSimulated;
    double total = 0;
    for (int i = 0; i < count; ++i) {
      if (isMic()) total += MIC_dReadPhotosensorValue(1);
      else if (g_PhotosensorType == kTypeSimulated) total += simulatedSample();
    }
    double response = total / (std::max(count, 1) * scale);
    sum += response;
    maximum = std::max(maximum, response);
    minimum = std::min(minimum, response);
    double mean = sum / static_cast<double>(k);
    UTL_vLogInfo("%8ld  %8.6lf  %8.6lf  %8.6lf  %8.6lf  %9.7lf\n", k, response, minimum, maximum, mean, noise);
    if (lastPass) break;

    if (isMic())
      for (double& s : samples) s = MIC_dReadPhotosensorValue(1);
    double squares = 0;
    for (double s : samples) squares += (s / 65535) * (s / 65535);
    noise = std::sqrt(squares) / (kNoiseSamples - 1);

    UTL_vSleep(settle);
    int key = 0;
    KP_iProcessKey(0, &key);
    if (key == KP_F1) {
      minimum = FLT_MAX;
      maximum = -FLT_MAX;
      sum = 0;
    }
    // The client's bytes are this command's control, never commands of their own: a command
    // served here would answer a frame before this one's reply, and its "X" would be taken
    // as a command instead of ending the test. Every byte waiting is read, so that an "X"
    // behind stray bytes is heard in this pass.
    bool clientEnded = false;
    char next = 0;
    do {
      clientEnded = COM_iCheckClientAbort() != 0;
    } while (!clientEnded && NET_iPeek(&next, 1) == 1);
    FLT_vCheckEyepieceWheel();
    UTL_vUpdateDisplay(0);
    // Without a terminal no ESC ever comes: the end of console input ends the test too.
    if (key == KP_ESC || KP_iGetWaitFd() == -1 || clientEnded || UTL_iClosePending()) break;
  }
  stopSampling();
  UTL_vLogInfo("Returning to normal operation...\n");
  return 0;
}
