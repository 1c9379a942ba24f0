// Motor operations: one library function applied to every record of an array, in user
// units, with the records' copies kept in step.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "stage/tm_internal.h"
#include "stage/tm_motor.h"
#include "stage/tm_speed.h"
#include "stagelib/tm32usb.h"

namespace {

double absInverse(const MotorRecord* r) { return std::fabs(r->inverseGain); }

bool validRamp(int index) { return index >= 1 && index <= 4; }

// Encoder counts per step of a record; a record without steps has none.
uint32_t countsPerStep(const MotorRecord* r) {
  if (r->stepsPerRev == 0) {
    if (r->encoderCountsPerRev != 0)
      UTL_vLogError("CONFIG ERROR: the %s motor has 0 steps per revolution.\n", r->name);
    return 0;
  }
  return static_cast<uint32_t>(static_cast<int>(r->encoderCountsPerRev) / r->stepsPerRev);
}

// The "first" style over live records: call(record) for each, 1 at the first failure.
template <typename Call>
int firstFailure(MotorRecord** motors, int count, Call call) {
  for (int i = 0; i < count; ++i)
    if (TM_bLive(motors[i]) && call(motors[i]) != 0) return 1;
  return 0;
}

// The "OR" style over live records.
template <typename Call>
int orAll(MotorRecord** motors, int count, Call call) {
  int result = 0;
  for (int i = 0; i < count; ++i)
    if (TM_bLive(motors[i])) result |= call(motors[i]);
  return result;
}

// The "last" style over live records.
template <typename Call>
int lastResult(MotorRecord** motors, int count, Call call) {
  int result = 0;
  for (int i = 0; i < count; ++i)
    if (TM_bLive(motors[i])) result = call(motors[i]);
  return result;
}

// One controller limit (left or right) and the record's end of travel kept with it; an
// emulated record only keeps it. A live record keeps only an end the controller took, and no
// record keeps an end that is no number. An end outside a record's configured travel is
// refused for every record, with nothing sent: the travel that guards the moves never grows.
int writeTravelEnd(MotorRecord** motors, int count, double x, int (*write)(int, double), double MotorRecord::*end) {
  for (int i = 0; i < count; ++i) {
    const MotorRecord* r = motors[i];
    if (!TM_bInsideTravel(x, r->configuredMinPosition, r->configuredMaxPosition)) {
      UTL_vLogError("The %s motor's travel end %g lies outside its configured travel (%g to %g).\n", r->name, x,
                    r->configuredMinPosition, r->configuredMaxPosition);
      return 1;
    }
  }
  TM_vFlagBoundaries();
  int result = 0;
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (!r->emulated && !TM_bLive(r)) continue;
    const int rc = TM_bLive(r) ? write(r->channel, x * r->inverseGain) : 0;
    result |= rc;
    if (rc == 0) r->*end = x;
  }
  return result;
}

int readTravelEnd(MotorRecord** motors, int count, double* out, int (*read)(int, double*)) {
  return lastResult(motors, count, [&](MotorRecord* r) {
    double value = 0;
    int rc = read(r->channel, &value);
    *out = r->gain * value;
    return rc;
  });
}

bool encoderCountsDue(const MotorRecord* r) {
  return !r->emulated && r->encoderCountsPerRev != 0 && g_EncoderCheck && r->channel != 0;
}

}  // namespace

void TM_vFlagBoundaries() {
  for (StatusChannel* c : g_StatusChannels) c->boundariesChanged = 1;
}

// ---- moves and positions ----

namespace {

TM_WireViolationHook s_wireViolationHook = nullptr;
int s_limitSearchDepth = 0;

// Room for the rounding of user units into controller units and back.
double travelSlack(double lo, double hi) { return 1e-9 * std::max({1.0, std::fabs(lo), std::fabs(hi)}); }

// The travel of a record in controller units, low end first.
void travelInControllerUnits(const MotorRecord* r, double* lo, double* hi) {
  *lo = r->minPosition * r->inverseGain;
  *hi = r->maxPosition * r->inverseGain;
  if (*hi < *lo) std::swap(*lo, *hi);
}

// The end of the move in controller units, where the motor would stand afterwards.
double moveEnd(const MotorRecord* r, double x, bool relative) {
  return (relative ? r->position + x : x) * r->inverseGain;
}

bool endAllowed(const MotorRecord* r, double x, bool relative) {
  const double end = moveEnd(r, x, relative);
  if (!std::isfinite(x) || !std::isfinite(end)) return false;
  // A limit search drives past the travel on purpose, into a switch or a stall, from a
  // position nobody knows yet; it only has to stay within the wide boundaries it set.
  if (relative && s_limitSearchDepth > 0) return std::fabs(r->position + x) <= TM_SEARCH_REACH;
  double lo = 0, hi = 0;
  travelInControllerUnits(r, &lo, &hi);
  return TM_bInsideTravel(end, lo, hi);
}

// The last step before a target goes to the stage controller or into an emulated record.
void wireCheck(const MotorRecord* r, double x, bool relative) {
  if (!endAllowed(r, x, relative)) TM_vReportWireViolation(r->name, moveEnd(r, x, relative));
}

// A move that the controller refused or never answered leaves the record where the motor is:
// the position read back, or the old one when that read fails too. Records without a channel
// send nothing and take the new position. A target that is no number or lies beyond a
// motor's travel moves none of them, and none moves while a stop the controller did not take
// is still owed (a motor may still be driving towards an old target).
int moveEach(MotorRecord** motors, int count, double x, int wait, int refresh, bool relative) {
  if (TM_iCheckMove(motors, count, x, relative ? 1 : 0) != 0 || !TM_bReadyToMove()) return 1;
  int result = 0;
  std::vector<char> failed(static_cast<size_t>(count > 0 ? count : 0), 0);
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    wireCheck(r, x, relative);
    const double target = relative ? r->position + x : x;
    if (r->channel == 0) {
      r->position = r->lastTarget = target;
      continue;
    }
    const double sent = x * r->inverseGain;
    const int rc = relative ? tm_move_relative(r->channel, sent) : tm_move_absolute(r->channel, sent);
    result |= rc;
    if (rc == 0) {
      TM_vNoteMove(r, TM_dMoveSeconds(r, target - r->position));
      // The commanded position, until a wait cut short or a read says otherwise.
      r->position = r->lastTarget = target;
    } else {
      failed[static_cast<size_t>(i)] = 1;
    }
  }
  // A wait that ended early (the client's "X", a close request, a controller that stopped
  // answering) stopped the motors short of the target: the move has failed, and they too are
  // where the controller says.
  const bool cutShort = wait && TM_iWaitForMotors(motors, count, g_EncoderCheck, refresh, 0) != 0;
  for (int i = 0; i < count; ++i) {
    if (!failed[static_cast<size_t>(i)]) continue;
    MotorRecord* one[] = {motors[i]};
    // The move answers its failure already; a read that fails too keeps the position the
    // controller reported last (and marks it lost when the controller does not answer).
    (void)TM_iReadPositions(one, 1);
  }
  return result | (cutShort ? 1 : 0);
}

// Reads each live record's position: the fold of the results as fold says.
template <typename Fold>
int readPositions(MotorRecord** motors, int count, Fold fold) {
  // The USB controller answers a burst of position reads with one stale value first.
  const bool twice = g_ChassisType == 2 && count > 1;
  return fold(motors, count, [&](MotorRecord* r) {
    double value = 0;
    if (g_LogLevel > 2) UTL_vLogInfo("%s is reading position from %.4f ", r->name, r->position);
    // The stale answer of the burst is thrown away unread: the second read is the position.
    if (twice) (void)tm_read_position(r->channel, &value);
    int rc = tm_read_position(r->channel, &value);
    // A reading that is no number is no position.
    if (rc == 0 && !std::isfinite(value)) rc = -1;
    if (rc == 0) r->position = value * r->gain;
    // A controller that does not answer may have moved the motor on since it was last read;
    // one that answers and refuses has at least not lost it.
    if (rc == 0) r->positionLost = 0;
    else if (tm_get_link_state() != 0) r->positionLost = 1;
    if (g_LogLevel > 2) UTL_vLogInfo("to %.4f\n", r->position);
    return rc;
  });
}

}  // namespace

void TM_vSetWireViolationHook(TM_WireViolationHook hook) { s_wireViolationHook = hook; }

void TM_vReportWireViolation(const char* motor, double target) {
  UTL_vLogError("INTERNAL ERROR: the %s motor was sent to %g, outside its travel.\n", motor, target);
  if (s_wireViolationHook) s_wireViolationHook(motor, target);
}

bool TM_bInsideTravel(double target, double lo, double hi) {
  if (!std::isfinite(target) || !std::isfinite(lo) || !std::isfinite(hi)) return false;
  const double slack = travelSlack(lo, hi);
  return target >= std::min(lo, hi) - slack && target <= std::max(lo, hi) + slack;
}

bool TM_bMoveAllowed(MotorRecord** motors, int count, double x, int relative) {
  for (int i = 0; i < count; ++i)
    if (!endAllowed(motors[i], x, relative != 0)) return false;
  return true;
}

int TM_iCheckMove(MotorRecord** motors, int count, double x, int relative) {
  for (int i = 0; i < count; ++i) {
    if (endAllowed(motors[i], x, relative != 0)) continue;
    UTL_vLogError("The %s motor cannot move to %g: outside its travel (%g to %g).\n", motors[i]->name,
                  relative ? motors[i]->position + x : x, motors[i]->minPosition, motors[i]->maxPosition);
    COM_vNoteMoveRefused();
    return 1;
  }
  return 0;
}

bool TM_bSpanAllowed(MotorRecord** motors, int count, double lo, double hi) {
  return TM_bMoveAllowed(motors, count, lo, 0) && TM_bMoveAllowed(motors, count, hi, 0);
}

TM_LimitSearch::TM_LimitSearch() { ++s_limitSearchDepth; }
TM_LimitSearch::~TM_LimitSearch() { --s_limitSearchDepth; }

int TM_iMoveAbsolute(MotorRecord** motors, int count, double x, int wait, int refresh) {
  return moveEach(motors, count, x, wait, refresh, false);
}

int TM_iMoveRelative(MotorRecord** motors, int count, double x, int wait, int refresh) {
  return moveEach(motors, count, x, wait, refresh, true);
}

int TM_iReadPositions(MotorRecord** motors, int count) {
  return readPositions(motors, count, [](MotorRecord** m, int n, auto call) { return lastResult(m, n, call); });
}

int TM_iReadEveryPosition(MotorRecord** motors, int count) {
  return readPositions(motors, count, [](MotorRecord** m, int n, auto call) { return orAll(m, n, call); });
}

int TM_iWritePosition(MotorRecord** motors, int count, double x) {
  int result = 0;
  for (int i = 0; i < count; ++i) {
    if (motors[i]->channel != 0) result |= tm_write_position(motors[i]->channel, x * motors[i]->inverseGain);
    motors[i]->position = x;
  }
  return result;
}

int TM_iReadStatus(MotorRecord** motors, int count, int* word) {
  *word = 0;
  return firstFailure(motors, count, [&](MotorRecord* r) {
    int status = 0;
    int rc = tm_read_status(r->channel, &status);
    if (rc == 0) *word |= status;
    return rc;
  });
}

int TM_iStop(MotorRecord** motors, int count) {
  return orAll(motors, count, [](MotorRecord* r) {
    // A motor told to stop is sent nowhere any more.
    r->lastTarget = NAN;
    return tm_stop(r->channel);
  });
}

// ---- software limits ----

int TM_iWriteBoundaries(MotorRecord** motors, int count, double min, double max) {
  TM_vFlagBoundaries();
  return orAll(motors, count, [&](MotorRecord* r) {
    double lo = min * r->inverseGain, hi = max * r->inverseGain;
    if (hi < lo) std::swap(lo, hi);
    return tm_write_absleft(r->channel, lo) | tm_write_absright(r->channel, hi);
  });
}

int TM_iWriteAbsLeft(MotorRecord** motors, int count, double x) {
  return writeTravelEnd(motors, count, x, tm_write_absleft, &MotorRecord::minPosition);
}

int TM_iWriteAbsRight(MotorRecord** motors, int count, double x) {
  return writeTravelEnd(motors, count, x, tm_write_absright, &MotorRecord::maxPosition);
}

int TM_iReadAbsLeft(MotorRecord** motors, int count, double* out) {
  return readTravelEnd(motors, count, out, tm_read_absleft);
}

int TM_iReadAbsRight(MotorRecord** motors, int count, double* out) {
  return readTravelEnd(motors, count, out, tm_read_absright);
}

int TM_iSetLimitSwitches(MotorRecord** motors, int count, int type) {
  return firstFailure(motors, count, [&](MotorRecord* r) {
    if (!r->minLimitSwitch && !r->maxLimitSwitch && !(type & 4)) return 0;
    int rc = tm_enable_limit_switches(r->channel, type);
    if (rc != 0) UTL_vLogError("Unable to set limit type %d for %s motor.\n", type, r->name);
    return rc;
  });
}

// ---- speeds and LMC ----

// Sends one speed or acceleration (user units) to the motor's controller: one that is no
// number, negative or beyond the controller's range is never sent, whoever computed it.
template <typename Write>
int writeSpeed(MotorRecord* r, double x, const char* what, Write write) {
  const double units = x * absInverse(r);
  if (!(std::isfinite(units) && units >= 0 && units <= TM_MAX_CONTROLLER_SPEED)) {
    UTL_vLogError("%s motor: %s %g is not sent to the stage controller.\n", r->name, what, x);
    return 1;
  }
  return write(r->channel, units);
}

namespace {

// A speed the controller took is the one the motor's next moves run at (their expected ends
// take it); one it did not take leaves what it had.
int noteTaken(const MotorRecord* r, TM_Speed which, double x, int rc) {
  if (rc == 0) TM_vNoteSpeedTaken(r, which, x);
  return rc;
}

}  // namespace

int TM_iWriteAccel(MotorRecord** motors, int count, int index, double x) {
  if (!validRamp(index)) return 1;
  return orAll(motors, count, [&](MotorRecord* r) {
    const int rc =
        writeSpeed(r, x, "acceleration", [&](int channel, double v) { return tm_write_accel(channel, index, v); });
    return index == 1 ? noteTaken(r, TM_Speed::kRamp1Accel, x, rc) : rc;
  });
}

int TM_iWriteVelocity(MotorRecord** motors, int count, int index, double x) {
  if (!validRamp(index)) return 1;
  return orAll(motors, count, [&](MotorRecord* r) {
    const int rc = writeSpeed(r, x, "velocity", [&](int channel, double v) { return tm_write_vel(channel, index, v); });
    return index == 1 ? noteTaken(r, TM_Speed::kRamp1Velocity, x, rc) : rc;
  });
}

int TM_iWriteBaseVelocity(MotorRecord** motors, int count, double x) {
  return orAll(motors, count, [&](MotorRecord* r) {
    return noteTaken(r, TM_Speed::kBaseVelocity, x, writeSpeed(r, x, "base velocity", tm_write_bvel));
  });
}

int TM_iReadAccel(MotorRecord** motors, int count, int index, double* out) {
  if (!validRamp(index)) return 1;
  return lastResult(motors, count, [&](MotorRecord* r) {
    double value = 0;
    int rc = tm_read_accel(r->channel, index, &value);
    *out = value * std::fabs(r->gain);
    return rc;
  });
}

int TM_iReadVelocity(MotorRecord** motors, int count, int index, double* out) {
  if (!validRamp(index)) return 1;
  int result = 0;
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (r->emulated) {
      *out = r->velocityRamp[index - 1];
    } else if (TM_bLive(r)) {
      double value = 0;
      result = tm_read_vel(r->channel, index, &value);
      *out = value * std::fabs(r->gain);
    }
  }
  return result;
}

int TM_iReadBaseVelocity(MotorRecord** motors, int count, double* out) {
  return lastResult(motors, count, [&](MotorRecord* r) {
    double value = 0;
    int rc = tm_read_bvel(r->channel, &value);
    *out = value * std::fabs(r->gain);
    return rc;
  });
}

int TM_iRestoreSpeeds(MotorRecord** motors, int count) {
  int result = 0;
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (r->channel == 0) continue;
    for (int n = 1; n <= 4; ++n) {
      result |= TM_iWriteAccel(&motors[i], 1, n, r->accelRamp[n - 1]);
      result |= TM_iWriteVelocity(&motors[i], 1, n, r->velocityRamp[n - 1]);
    }
    result |= TM_iWriteBaseVelocity(&motors[i], 1, r->baseVelocity);
  }
  return result;
}

int TM_iWriteLmc(MotorRecord** motors, int count, double x) {
  int result = 0;
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    double v = std::trunc(x * absInverse(r) * 0.1);
    if (!(v >= -10 && v <= 10)) {  // NaN is limited too
      v = v < -10 ? -10 : 10;
      result = 1;
    }
    if (TM_bLive(r)) result |= tm_write_lmc(r->channel, static_cast<int>(v));
  }
  return result;
}

int TM_iReadLmc(MotorRecord** motors, int count, double* out) {
  return lastResult(motors, count, [&](MotorRecord* r) {
    int value = 0;
    int rc = tm_read_lmc(r->channel, &value);
    if (rc == 0) *out = std::trunc(value * std::fabs(r->gain) * 10);
    return rc;
  });
}

int TM_iApplyLmc(MotorRecord** motors, int count) {
  int result = 0;
  for (int i = 0; i < count; ++i) result |= TM_iWriteLmc(&motors[i], 1, motors[i]->lmcEnable ? motors[i]->lmcValue : 0);
  return result;
}

int TM_iWriteLock(MotorRecord** motors, int count, int value) {
  return firstFailure(motors, count, [&](MotorRecord* r) { return tm_write_lock(r->channel, value); });
}

// ---- motor settings ----

int TM_iWriteMicrosteps(MotorRecord** motors, int count) {
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (g_LogLevel > 0) UTL_vLogInfo("Setting %s motor microsteps to %d\n", r->name, r->microsteps);
    if (TM_bLive(r) && tm_write_microsteps(r->channel, r->microsteps) != 0) return 1;
  }
  return 0;
}

int TM_iWriteMotorSteps(MotorRecord** motors, int count) {
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (g_LogLevel > 0) UTL_vLogInfo("Setting %s motor steps per rev to %d.\n", r->name, r->stepsPerRev);
    if (TM_bLive(r) && tm_write_motor_steps(r->channel, r->stepsPerRev) != 0) return 1;
  }
  return 0;
}

int TM_iWriteSteppingCurrent(MotorRecord** motors, int count) {
  return firstFailure(motors, count, [](MotorRecord* r) {
    if (g_LogLevel > 2) UTL_vLogInfo("Setting %s stepping current (%.2lf)...\n", r->name, r->steppingCurrent);
    int rc = tm_write_stepping_current2(r->channel, r->steppingCurrent);
    if (rc != 0) UTL_vLogError("ERROR: problem setting %s stepping current.\n", r->name);
    return rc;
  });
}

int TM_iWriteHoldingCurrent(MotorRecord** motors, int count) {
  return firstFailure(motors, count, [](MotorRecord* r) {
    if (g_LogLevel > 2) UTL_vLogInfo("Setting %s holding current (%.2lf)...\n", r->name, r->holdingCurrent);
    int rc = tm_write_holding_current2(r->channel, r->holdingCurrent);
    if (rc != 0) UTL_vLogError("ERROR: problem setting %s holding current.\n", r->name);
    return rc;
  });
}

int TM_iWriteUnits(MotorRecord** motors, int count) {
  return firstFailure(motors, count, [](MotorRecord* r) { return tm_write_units(r->channel, r->units); });
}

int TM_iEnableEncoders(MotorRecord** motors, int count, int on) {
  if (!g_EncoderCheck) return 0;
  return firstFailure(motors, count, [&](MotorRecord* r) {
    if (r->encoderCountsPerRev == 0 && on) return 0;
    return tm_enable_encoder(r->channel, on);
  });
}

int TM_iResetEncoders(MotorRecord** motors, int count) {
  for (int i = 0; i < count; ++i) motors[i]->encoderError = 0;
  if (!g_EncoderCheck) return 0;
  return firstFailure(motors, count, [](MotorRecord* r) { return tm_reset_encoder(r->channel); });
}

int TM_iWriteEncoderCounts(MotorRecord** motors, int count) {
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    r->measuredCountsPerStep = countsPerStep(r);
    if (!g_EncoderCheck || !TM_bLive(r) || r->encoderCountsPerRev == 0) continue;
    if (g_LogLevel > 0)
      UTL_vLogInfo("Setting encoder counts on %s motor =%d\n", r->name, static_cast<int>(r->measuredCountsPerStep));
    if (tm_write_encoder_counts(r->channel, static_cast<int>(r->measuredCountsPerStep)) != 0) return 1;
  }
  return 0;
}

int TM_iDetermineEncoderCounts(MotorRecord** motors, int count) {
  // The controller measures in well under a second; a channel that never reports a value
  // must not hold the start-up for ever.
  constexpr double kMeasureLimit = 30;
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (g_LogLevel > 0) UTL_vLogInfo("Determining encoder counts per step on %s motor, #%d...\n", r->name, i + 1);
    if (encoderCountsDue(r) && tm__determine_encoder_counts_nowait(r->channel) != 0) {
      UTL_vLogError("ERROR: unable to search %s motor for encoder counts.\n", r->name);
      return 1;
    }
  }
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (!encoderCountsDue(r)) {
      r->measuredCountsPerStep = countsPerStep(r);
      continue;
    }
    const double start = UTL_dGetSeconds(0);
    int counts = 0xffff;
    for (;;) {
      if (tm__read_encoder_counts_nowait(r->channel, &counts) != 0 || UTL_dGetSeconds(start) > kMeasureLimit) {
        UTL_vLogError("ERROR: unable to determine encoder counts of the %s motor.\n", r->name);
        return 1;
      }
      if (counts != 0xffff) break;
      UTL_vSleep(0.005);  // the measurement takes a while; no need to flood the link
    }
    r->measuredCountsPerStep = static_cast<uint32_t>(counts);
  }
  if (g_LogLevel > 0)
    for (int i = 0; i < count; ++i)
      UTL_vLogInfo("Encoder counts on %s motor =%d\n", motors[i]->name, static_cast<int>(motors[i]->measuredCountsPerStep));
  return 0;
}

int TM_iEnableBackporch(MotorRecord** motors, int count) {
  return firstFailure(motors, count, [](MotorRecord* r) {
    return r->stdBackporch < 0 ? 0 : tm_enable_backporch(r->channel, r->stdBackporch != 0);
  });
}

int TM_iEnableExtBackporch(MotorRecord** motors, int count) {
  return firstFailure(motors, count, [](MotorRecord* r) {
    return r->extBackporch < 0 ? 0 : tm_enable_ext_backporch(r->channel, r->extBackporch != 0);
  });
}

int TM_iWriteExtBackporch(MotorRecord** motors, int count) {
  return firstFailure(motors, count,
                      [](MotorRecord* r) { return tm_write_ext_backporch(r->channel, r->extBackporch < 0 ? 0 : r->extBackporch); });
}

int TM_iSetBackporch(MotorRecord** motors, int count, int on) {
  return firstFailure(motors, count, [&](MotorRecord* r) { return tm_enable_backporch(r->channel, on); });
}

int TM_iSetExtBackporch(MotorRecord** motors, int count, int on) {
  return firstFailure(motors, count, [&](MotorRecord* r) { return tm_enable_ext_backporch(r->channel, on); });
}

int TM_iPark(MotorRecord** motors, int count) {
  return firstFailure(motors, count, [](MotorRecord* r) { return tm_park(r->channel); });
}

int TM_iUnpark(MotorRecord** motors, int count) {
  return firstFailure(motors, count, [](MotorRecord* r) { return tm_unpark(r->channel); });
}

int TM_iReadEproms(MotorRecord** motors, int count) {
  if (g_LogLevel > 0) UTL_vLogInfo("Determining motor EPROMS...\n");
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (!TM_bLive(r)) {
      // An emulated record carries a made-up version of the chassis generation.
      r->eprom = 2 + 0.01 * i + (g_ChassisType > 1 ? 1 : 0);
    } else {
      const int read = tm_get_eprom_version(r->channel);
      // A read that failed is no version (it would read as 255.255).
      if (read < 0) {
        r->eprom = 0;
        failed = 1;
      } else {
        unsigned v = static_cast<uint16_t>(read);
        r->eprom = (v & 0xff) * 0.01 + (v >> 8);
      }
    }
    if (g_LogLevel > 0) UTL_vLogInfo("    %s motor (# %d) EPROM is %.2lf\n", r->name, r->channel, r->eprom);
  }
  return failed;
}

void TM_vPrintMotorInfo(MotorRecord** motors, int count) {
  constexpr double kAmperesPerStep = 0.0096484375;
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (!TM_bLive(r)) continue;
    int steps = 0, counts = 0, micro = 0, stepping = 0, holding = 0;
    char units[10] = "";
    UTL_vLogInfo("%s Motor Information:\n", r->name);
    if (tm_read_motor_steps(r->channel, &steps) != 0) return;
    UTL_vLogInfo("  %d steps per revolution\n", steps);
    if (tm_read_encoder_counts(r->channel, &counts) != 0) return;
    UTL_vLogInfo("  %d encoder counts per step\n", counts);
    if (tm_read_microsteps(r->channel, &micro) != 0) return;
    UTL_vLogInfo("  %d micro steps per motor step\n", micro);
    if (tm_read_stepping_current(r->channel, &stepping) != 0) return;
    UTL_vLogInfo("  %f mA stepping current\n", stepping * kAmperesPerStep);
    if (tm_read_holding_current(r->channel, &holding) != 0) return;
    UTL_vLogInfo("  %f mA holding current\n", holding * kAmperesPerStep);
    if (tm_read_units(r->channel, units) != 0) return;
    UTL_vLogInfo("  %s units\n", units);
  }
}

// ---- single values ----

int TM_iWritePower(int channel, double level) {
  if (channel < 1 || g_EmulateStage) return 0;
  if (tm_write_power(channel, level) != 0) {
    snprintf(g_TmMessage, sizeof g_TmMessage, "ERROR: problem setting %d state to %.3f\n", channel, level);
    return 1;
  }
  return 0;
}

double TM_dGainFromDistance(double distancePerRev) { return distancePerRev / 500; }
