// The client's speed commands: ramps and base velocity of any motor, by its name.
#include "stage/tm_speed.h"

#include <strings.h>

#include <cmath>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "stage/st_internal.h"

namespace {

struct SpeedWord {
  const char* syntax;
  const char* invalidName;
};

const SpeedWord kAcceleration = {"SYNTAX_ERROR: use \"SET_ACCELERATION,AXIS_NAME,A1[,A2,A3,A4]\"\n",
                                 "SET_ACCELERATION: %s is an invalid axis name.\n"};
const SpeedWord kVelocity = {"SYNTAX_ERROR: use \"SET_VELOCITY,AXIS_NAME,V1[,V2,V3,V4]\"\n",
                             "SET_VELOCITY: %s is an invalid axis name.\n"};
const SpeedWord kBaseVelocity = {"SYNTAX_ERROR: use \"SET_BASEVEL,AXIS_NAME,V\"\n",
                                 "SET_BASEVEL: %s is an invalid axis name.\n"};
const SpeedWord kAdjust = {"SYNTAX_ERROR: use \"ADJUST_MOTOR_SPEED,AXIS_NAME,SCALE_FACTOR\"\n",
                           "ADJUST_MOTOR_SPEED: %s is an invalid axis name.\n"};

// The motor named by argument 0 (the last of that name) and the number of argument 1; null
// with the reply set when either is missing or wrong.
MotorRecord* motorAndValue(const SpeedWord& w, double* value) {
  char name[COM_ARG_LEN] = "";
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_TEXT, nullptr, nullptr, name, 0) != 0 || name[0] == '\0') {
    ST_vRefuse(true, "%s", w.syntax);
    return nullptr;
  }
  MotorRecord* motor = nullptr;
  for (int i = 0; i < g_AllMotorCount; ++i) {
    MotorRecord* r = g_AllMotorList[i];
    if (r->name[0] != '\0' && strcasecmp(r->name, name) == 0) motor = r;
  }
  if (!motor) {
    ST_vRefuse(true, w.invalidName, name);
    return nullptr;
  }
  if (ST_iGetNumber(1, value, 0) != 0) {
    IN_vPrintMotorSpeeds(motor);
    ST_vRefuse(true, "%s", w.syntax);
    return nullptr;
  }
  return motor;
}

// Whether the motor's controller takes v (user units) as a speed or an acceleration: a
// number, not negative (0 leaves a ramp step unused), within the controller's range.
bool speedTaken(const MotorRecord* r, double v) {
  return std::isfinite(v) && v >= 0 && v * std::fabs(r->inverseGain) <= TM_MAX_CONTROLLER_SPEED;
}

// The four ramp values of arguments 1..4 (a missing or unreadable one is 0): false when one
// of them is not a speed the motor's controller takes.
bool rampArguments(const MotorRecord* motor, double first, double* ramp) {
  ramp[0] = first;
  for (int n = 1; n < 4; ++n) {
    double v = 0;
    if (COM_bArgumentBeyondRange(g_pCommand, n + 1, COM_ARG_DOUBLE)) return false;
    if (COM_iGetArgument(g_pCommand, n + 1, COM_ARG_DOUBLE, nullptr, &v, nullptr, 0) != 0) v = 0;
    ramp[n] = v;
  }
  for (int n = 0; n < 4; ++n)
    if (!speedTaken(motor, ramp[n])) return false;
  return true;
}

// The reply of a speed command once its values were written: an error when the controller
// refused one of them.
int answerSpeeds(MotorRecord* motor, bool refused) {
  if (refused) {
    ST_vRefuse(true, "Unable to change the speed of the %s motor.\n", motor->name);
    return 1;
  }
  ST_vSucceed(1);
  return 0;
}

int setRamps(const SpeedWord& w, bool acceleration) {
  double first = 0, ramp[4];
  MotorRecord* motor = motorAndValue(w, &first);
  if (!motor) return 1;
  if (!rampArguments(motor, first, ramp)) {
    ST_vRefuse(true, "%s", w.syntax);
    return 1;
  }
  // The record keeps what the controller took: a ramp it refused stays as it was.
  bool refused = false;
  for (int n = 1; n <= 4; ++n) {
    if (acceleration) {
      if (TM_iWriteAccel(&motor, 1, n, ramp[n - 1]) == 0) motor->accelRamp[n - 1] = ramp[n - 1];
      else refused = true;
    } else {
      if (TM_iWriteVelocity(&motor, 1, n, ramp[n - 1]) == 0) motor->velocityRamp[n - 1] = ramp[n - 1];
      else refused = true;
    }
  }
  IN_vPrintMotorSpeeds(motor);
  return answerSpeeds(motor, refused);
}

}  // namespace

int IN_iSetAccelerationCommand() { return setRamps(kAcceleration, true); }
int IN_iSetVelocityCommand() { return setRamps(kVelocity, false); }

int IN_iSetBaseVelocityCommand() {
  double v = 0;
  MotorRecord* motor = motorAndValue(kBaseVelocity, &v);
  if (!motor) return 1;
  if (!speedTaken(motor, v)) {
    ST_vRefuse(true, "%s", kBaseVelocity.syntax);
    return 1;
  }
  const bool refused = TM_iWriteBaseVelocity(&motor, 1, v) != 0;
  if (!refused) motor->baseVelocity = v;
  IN_vPrintMotorSpeeds(motor);
  return answerSpeeds(motor, refused);
}

int TM_vAdjustMotorSpeed() {
  double factor = 0;
  MotorRecord* motor = motorAndValue(kAdjust, &factor);
  if (!motor) return 1;
  // A factor that would leave a ramp no speed at all changes none of them.
  bool taken = factor > 0;
  for (int n = 0; taken && n < 4; ++n)
    taken = speedTaken(motor, motor->velocityRamp[n] * factor) && speedTaken(motor, motor->accelRamp[n] * factor);
  if (!taken) {
    ST_vRefuse(true, "%s", kAdjust.syntax);
    return 1;
  }
  bool refused = false;
  for (int n = 1; n <= 4; ++n) {
    const double velocity = motor->velocityRamp[n - 1] * factor;
    const double acceleration = motor->accelRamp[n - 1] * factor;
    if (TM_iWriteVelocity(&motor, 1, n, velocity) == 0) motor->velocityRamp[n - 1] = velocity;
    else refused = true;
    if (TM_iWriteAccel(&motor, 1, n, acceleration) == 0) motor->accelRamp[n - 1] = acceleration;
    else refused = true;
  }
  IN_vPrintMotorSpeeds(motor);
  return answerSpeeds(motor, refused);
}

void IN_vPrintMotorSpeeds(MotorRecord* r) {
  if (!r) return;
  UTL_vLogInfo("%s Motor Vel/Accel Settings:\n", r->name);
  UTL_vLogInfo(" BV: %12.3f\n", r->baseVelocity);
  UTL_vLogInfo("  V: %12.3f %12.3f %12.3f %12.3f\n", r->velocityRamp[0], r->velocityRamp[1], r->velocityRamp[2],
               r->velocityRamp[3]);
  UTL_vLogInfo("  A: %12.3f %12.3f %12.3f %12.3f\n", r->accelRamp[0], r->accelRamp[1], r->accelRamp[2],
               r->accelRamp[3]);
}
