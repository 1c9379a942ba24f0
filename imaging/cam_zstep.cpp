// The minimum time between two Z steps, measured for twenty step sizes and fitted with a
// line: the OAI scans pace their Z trains by it. "GET_Z_STEP_TIME".
#include <cmath>
#include <cstdio>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/utl_fit.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "stage/tm_motor.h"

using namespace camdetail;

namespace {

OpStatus moveZ(double distance) { return {TM_iMoveRelative(g_MotorTable.zArray, g_ZMotorCount, distance, 0, 0)}; }
double clockNow() { return UTL_dGetSeconds(0); }

// The line is fitted through the entries of 0.4 um and up.
constexpr int kFirstFitted = 3;
constexpr int kFitted = kStepTableSize - kFirstFitted;
constexpr int kDefaultCount = 4;

float s_table[kStepTableSize];
double s_slope = 0, s_intercept = 0;
bool s_notMeasured = true;

bool measurable(int camera, int count) { return camera >= 1 && camera <= g_CamCount && count >= 1 && count <= 500; }

// False when a measurement that moved Z failed (a refused move, a wait that ended early): no
// further size is measured and the table is left unmeasured for the next call to measure.
bool measureTable(int camera, int count) {
  for (int k = 0; k < kStepTableSize; ++k) {
    // A refused measurement leaves the entry at 0 rather than at what the last table held.
    double time = 0;
    if (CAM_iMeasureZStepTime(camera, stepTableSize(k), count, &time) != 0 && measurable(camera, count)) {
      UTL_vLogError("The Z step times could not be measured.\n");
      resetStepTable();
      return false;
    }
    s_table[k] = static_cast<float>(time);
  }
  float sizes[kFitted];
  for (int k = 0; k < kFitted; ++k) sizes[k] = stepTableSize(kFirstFitted + k);
  double r = 0;
  UTL_iLinearFit(sizes, s_table + kFirstFitted, kFitted, &s_slope, &s_intercept, &r);

  UTL_vLogInfo("Min Step Times (n=%d):\n", count);
  UTL_vLogInfo("Slope:    %12.5f (secs/stepsize)\n", s_slope);
  UTL_vLogInfo("Intercept:%12.5f (secs)\n", s_intercept);
  UTL_vLogInfo("R:        %12.5f (n=%d)\n", r, kFitted);
  for (int k = 0; k < kStepTableSize; ++k) {
    const double time = s_table[k];
    UTL_vLogInfo("%3d %5.2f %6.4f %5.1f\n", k + 1, static_cast<double>(stepTableSize(k)), time,
                 time > 0 ? 1 / time : 999999.0);
  }
  return true;
}

}  // namespace

namespace camdetail {

ZStepTiming g_ZStepTiming = {moveZ, clockNow};

float stepTableSize(int k) {
  float size = 0.1f;
  for (int i = 0; i < k; ++i) size += 0.1f;
  return size;
}

double lookUpStepTime(const float table[kStepTableSize], double slope, double intercept, double step) {
  const double size = std::fabs(step);
  // Compared in double: a NaN or a huge step takes the line rather than an index.
  const double k = std::trunc(size / 0.1);
  double time = k <= kStepTableSize - 1 ? table[k > 0 ? static_cast<int>(k) : 0] : slope * size + intercept;
  return time < 1e-9 || std::isnan(time) ? 1e-9 : time;
}

void resetStepTable() {
  s_notMeasured = true;
  for (float& t : s_table) t = 0;
  s_slope = s_intercept = 0;
}

}  // namespace camdetail

int CAM_iMeasureZStepTime(int camera, double step, int count, double* time) {
  if (!measurable(camera, count) || step == 0) return 1;
  // A command already cut short (the client's "X", its leaving, a close request) moves Z no more.
  if (COM_iInterrupted()) return 1;
  MotorRecord** z = g_MotorTable.zArray;
  const double size = std::fabs(step);
  // Z goes back to where the controller says it stood, never to a target it was sent to.
  if (TM_iReadPositions(z, g_ZMotorCount) != 0) return 1;
  const double start = g_MotorTable.z->position;
  // A wait that ended early (the client's "X", a close request, a silent controller) stopped
  // Z: nothing more is sent. A refused Z move times nothing: Z goes back and the entry stays
  // unmeasured.
  auto backToStart = [&] {
    // The measurement has failed already; a Z that does not get back stands where the move
    // read it back.
    if (!TM_iMoveInterrupted()) (void)TM_iMoveAbsolute(z, g_ZMotorCount, start, 1, 0);
    return 1;
  };
  if (TM_iMoveRelative(z, g_ZMotorCount, count * size, 1, 0) != 0) return backToStart();
  if (TM_iWaitForMotors(z, g_ZMotorCount, g_EncoderCheck, 0, 0) != 0) return 1;

  // Nothing but the moves between the two clock reads.
  const double t0 = g_ZStepTiming.now();
  // After a step the controller did not take, the next ones would start from nowhere known.
  bool refused = false;
  for (int i = 0; i <= count && !refused; ++i) refused = !g_ZStepTiming.moveRelative(-size).ok();
  *time = (g_ZStepTiming.now() - t0) / count;
  if (refused) return backToStart();

  return TM_iMoveAbsolute(z, g_ZMotorCount, start, 1, 0) != 0 ? 1 : 0;
}

int CAM_iFitMinStepTimes(int camera, int remeasure, double step, int count, double* time) {
  *time = 0.001;
  if (s_notMeasured) {
    resetStepTable();
    s_notMeasured = false;
    remeasure = 1;
  }
  if (remeasure && !measureTable(camera, count < 1 ? kDefaultCount : count)) return 1;
  *time = lookUpStepTime(s_table, s_slope, s_intercept, step);
  return 0;
}

int CAM_iGetZStepTimeCommand() {
  const char* syntax = "SYNTAX ERROR: use \"GET_Z_STEP_TIME,cam_num,step_size[,remeasure,num_steps]\"\n";
  if (g_pCommand->argCount < 2) return COM_iRefuse(1, "%s", syntax);
  int camera = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &camera, nullptr, nullptr, 1) != 0)
    return COM_iRefuse(0, "GET_Z_STEP_TIME: provide a camera number.\n");
  if (camera < 1 || camera > g_CamCount) return COM_iRefuse(0, "GET_Z_STEP_TIME: invalid camera number.\n");
  double step = 0.4;
  int remeasure = 0, count = kDefaultCount;
  if (!COM_bOptionalArgument(1, &step, 1) || !COM_bOptionalArgument(2, &remeasure) || !COM_bOptionalArgument(3, &count))
    return COM_iRefuse(1, "%s", syntax);
  g_Response.status = 0;
  g_Response.deferred = 0;
  double time = 0;
  if (CAM_iFitMinStepTimes(camera, remeasure, step, count, &time) != 0) {
    g_Response.status = -1;
    return COM_iRefuse(1, "GET_Z_STEP_TIME: unable to measure the Z step times.\n");
  }
  snprintf(g_Response.text, sizeof g_Response.text, "%.5f", time);
  return 0;
}
