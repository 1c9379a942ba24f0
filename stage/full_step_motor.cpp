#include "stage/full_step_motor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/config_section.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/in_core.h"
#include "stage/tm_internal.h"
#include "stage/tm_motor.h"
#include "stagelib/tm32usb.h"

namespace {

constexpr uint32_t kBusy = 0x1, kLeftLimit = 0x2, kRightLimit = 0x4, kMiddleLimit = 0x20, kMoveLength = 0x200,
                   kEncoderError = 0x400;
constexpr int kBackOffSteps = 4;
constexpr int kHardStopSteps = 32;
constexpr int kLimitRetractSteps = 300;
constexpr int kResetAttempts = 6;
// A status that cannot be read this often in a row ends a wait: the channel is gone.
constexpr int kFailedStatusReads = 3;

// Whole steps, rounded up; a value a rounding error above a whole number is that number,
// so that a position read back in units gives the same step again.
int32_t ceilSteps(double steps) {
  double tolerance = 1e-9 * std::max(1.0, std::fabs(steps));
  double v = std::ceil(steps - tolerance);
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (!(v < 2147483647.0)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// An end written to the controller, within what the motor's 32-bit position can reach.
double reachable(double steps) { return std::clamp(steps, -2147483647.0, 2147483647.0); }

}  // namespace

FullStepMotorConfig::FullStepMotorConfig(const ConfigSection& section) {
  channel = section.getInt("Motor Number", 0);
  if (channel == 0 && section.has("Tavimor Channel Number")) {
    channel = section.getInt("Tavimor Channel Number", -1);
    // The new key first: a file that takes neither keeps the old one, which the next start
    // reads the same way; one that keeps both reads the new one.
    if (section.setInt("Motor Number", channel) || section.removeField("Tavimor Channel Number"))
      UTL_vLogError("Unable to rename \"Tavimor Channel Number\" of [%s] to \"Motor Number\".\n",
                    section.section().c_str());
  }
  char text[32];
  snprintf(text, sizeof text, "channel-%02d", channel);
  name = text;
  distPerRev = section.getDouble("Distance Per Revolution", 1);
  stepsPerRev = section.getInt("Steps per Revolution", 0);
  minPosition = section.getDouble("Minimum Position", distPerRev * -8388608);
  maxPosition = section.getDouble("Maximum Position", distPerRev * 8388608);
  homingMove = section.getDouble("Homing Move", 1);
  encoderCounts = section.getInt("Encoder Counts per Revolution", 0);
  homingPosition = section.getDouble("Homing Position", 0);
  lmcValue = section.getDouble("LMC Value", 0);
}

FullStepMotor::FullStepMotor(const std::string& motorName, const FullStepMotorConfig& config)
    : name(motorName),
      channel(static_cast<uint32_t>(config.channel)),
      distPerRev(config.distPerRev),
      stepsPerRev(config.stepsPerRev),
      simulated_(config.channel == 0 || g_EmulateStage) {
  if (stepsPerRev == 0 || distPerRev == 0 || !std::isfinite(distPerRev))
    throw std::runtime_error("FullStepMotor " + name + ": steps and distance per revolution must not be 0");
  double high = stepsPerRev / distPerRev * config.maxPosition;
  double low = stepsPerRev / distPerRev * config.minPosition;
  travelHigh = std::max(high, low);
  travelLow = std::min(high, low);
  waitForMove();
  // A motor whose channel did not take its steps still moves in steps; the log tells.
  if (tmWriteMotorSteps(stepsPerRev) != 0 || tmWriteSystemGain(stepsPerRev) != 0)
    UTL_vLogError("Unable to set the steps per revolution of the %s motor.\n", name.c_str());
  positionKnown = readPositionSteps();
}

// ---- conversions ----

double FullStepMotor::stepsToUnits(double steps) const { return steps * distPerRev / stepsPerRev; }

int32_t FullStepMotor::unitsToSteps(double x) const { return ceilSteps(stepsPerRev * x / distPerRev); }

double FullStepMotor::stepSize() const { return std::fabs(distPerRev / stepsPerRev); }

double FullStepMotor::getPosition() const { return stepsToUnits(position); }

// ---- status and move state ----

int FullStepMotor::readStatusWord(uint32_t* status) {
  uint32_t word = 0;
  int rc = tmReadStatus(&word);
  if (rc != 0) return rc;
  if (g_LogLevel >= 2 && word != lastStatus) UTL_vLogInfo("Motor %s status changed to 0x%X\n", name.c_str(), word);
  lastStatus = word;
  *status = word;
  return 0;
}

uint32_t FullStepMotor::readStatus() {
  uint32_t word = 0;
  // A word that could not be read shows no bit.
  return readStatusWord(&word) == 0 ? word : 0;
}

uint32_t FullStepMotor::limitStatus() { return readStatus() & (kLeftLimit | kRightLimit | kMiddleLimit); }

bool FullStepMotor::readPositionSteps() {
  double steps = 0;
  if (tmReadPosition(&steps) != 0 || !std::isfinite(steps)) return false;
  position = ceilSteps(steps);
  return true;
}

void FullStepMotor::stop() {
  // The stop's result is kept with the channel: a stop the silent controller did not take is
  // owed and goes out before any later move. The move has ended either way.
  if (!simulated_) (void)TM_iStopChannel(static_cast<int>(channel));
}

void FullStepMotor::halt() {
  lmcPending = false;
  moving = false;
  moveState = kMoveShort;
  stop();
  positionKnown = readPositionSteps();
  if (!positionKnown) UTL_vLogError("The position of the %s motor is unknown.\n", name.c_str());
}

void FullStepMotor::moveRefused(double commanded) {
  UTL_vLogError("Error calling tm_move_absolute: %s to %.3f\n", name.c_str(), stepsToUnits(commanded));
  // An unanswered move may still have started: it is stopped before the position is read.
  halt();
  throw MoveRefused();
}

bool FullStepMotor::catchUp() {
  if (simulated_) return true;
  if (!TM_bReadyToMove()) return false;
  if (!positionKnown) positionKnown = readPositionSteps();
  return true;
}

void FullStepMotor::refuseUnsent() {
  UTL_vLogError("The %s motor is not moved: the stage controller has not taken an earlier stop.\n", name.c_str());
  lmcPending = false;
  moving = false;
  moveState = kMoveShort;
  throw MoveRefused();
}

int FullStepMotor::updateMoveState(uint32_t status) {
  moving = (status & kBusy) != 0;
  if (status & kMoveLength) {
    positionKnown = readPositionSteps();
    if (status & kEncoderError) {
      moveState = kMoveEncoderError;
      stop();
    } else if (position == leftLimit || position == rightLimit) {
      moveState = kMoveSoftLimit;
    } else {
      moveState = kMoveShort;
    }
  } else {
    moveState = kMoveRunning;
  }
  return checkMoveError();
}

int FullStepMotor::checkMoveError() {
  if (moveState & errorMask) throw MoveError();
  return moveState;
}

void FullStepMotor::waitForMove() {
  auto untilStopped = [this] {
    int failures = 0;
    TM_WaitWatch watch(name.c_str());
    while (moving) {
      if (g_LogLevel >= 2) UTL_vLogInfo("Waiting for %s\n", name.c_str());
      uint32_t status = 0;
      const bool readOk = readStatusWord(&status) == 0;
      if (readOk) {
        failures = 0;
        updateMoveState(status);
      } else if (!tm_get_silent() && ++failures >= kFailedStatusReads) {
        // A motor whose end nobody saw may not have arrived: it is stopped where it is, and the
        // move has failed as one the controller did not answer.
        UTL_vLogError("Unable to read the status of the %s motor.\n", name.c_str());
        halt();
        throw MoveRefused();
      }
      if (moving && watch.over(!readOk)) {
        // A motor that never reports its end must not deafen the controller. A wait that ended
        // early is never the motor's own end: whatever the caller declared an error, nothing
        // that follows this move may be sent.
        halt();
        throw MoveError();
      }
    }
  };
  untilStopped();
  if (!lmcPending) return;
  lmcPending = false;
  if (moveState != kMoveRunning) return;
  if (g_LogLevel >= 2) UTL_vLogInfo("LMC move for %s to %f\n", name.c_str(), stepsToUnits(position));
  if (!catchUp()) {
    // The overshoot ended of itself: the motor stands there, short of the target.
    position = ceilSteps(static_cast<double>(position) + lmcOffset);
    refuseUnsent();
  }
  if (tmMoveAbsolute(position) != 0) moveRefused(position);
  moving = true;
  untilStopped();
}

// ---- moves and settings ----

void FullStepMotor::moveAbsolute(double x) {
  waitForMove();
  if (homingLost) {
    UTL_vLogError("The %s motor is not moved: its homing did not complete (REHOME homes it).\n", name.c_str());
    lmcPending = false;
    moving = false;
    moveState = kMoveShort;
    throw MoveRefused();
  }
  if (moveState & kMoveEncoderError) {
    checkMoveError();
    return;
  }
  if (!targetFits(x)) {
    // Nothing is sent: the motor stays where it is and the move counts as stopped by a limit.
    UTL_vLogError("The %s motor cannot move to %g: outside its travel.\n", name.c_str(), x);
    lmcPending = false;
    moving = false;
    moveState = kMoveSoftLimit;
    checkMoveError();
    return;
  }
  // What a silent controller still owes comes first, a position it could not report with it.
  if (!catchUp()) refuseUnsent();
  int32_t target = unitsToSteps(x);
  // From an unknown position the play is taken up whichever way the motor goes.
  if (lmcOffset != 0 &&
      (!positionKnown || static_cast<double>(lmcOffset) * (static_cast<double>(target) - position) > 0)) {
    lmcPending = true;
    if (g_LogLevel >= 2) UTL_vLogInfo("Adding LMC offset of %f\n", stepsToUnits(lmcOffset));
  }
  position = target;
  positionKnown = true;
  double commanded = lmcPending ? static_cast<double>(target) + lmcOffset : target;
  if (g_LogLevel >= 2) UTL_vLogInfo("Moving %s to %.3f\n", name.c_str(), stepsToUnits(commanded));
  if (tmMoveAbsolute(commanded) != 0) moveRefused(commanded);
  if (!simulated_) updateMoveState(kBusy);
}

void FullStepMotor::moveAndWait(double x) {
  moveAbsolute(x);
  waitForMove();
}

bool FullStepMotor::insideLimits(double steps) const {
  if (!limitsKnown_) return std::isfinite(steps);
  const double ends[] = {static_cast<double>(leftLimit), static_cast<double>(leftLimit) + lmcOffset,
                         static_cast<double>(rightLimit), static_cast<double>(rightLimit) + lmcOffset};
  return TM_bInsideTravel(steps, *std::min_element(std::begin(ends), std::end(ends)),
                          *std::max_element(std::begin(ends), std::end(ends)));
}

bool FullStepMotor::targetFits(double x) const {
  const double steps = stepsPerRev * x / distPerRev;
  // A target whose steps a 32-bit position cannot hold would be cut to its end.
  if (!std::isfinite(steps) || steps <= -2147483648.0 || steps >= 2147483647.0) return false;
  const double target = unitsToSteps(x);
  return insideLimits(target) && insideLimits(lmcOffset != 0 ? target + lmcOffset : target);
}

int FullStepMotor::setLeftLimit(double x) { return writeLimit(x, true); }

int FullStepMotor::setRightLimit(double x) { return writeLimit(x, false); }

double FullStepMotor::controllerEnd(int32_t steps, bool left, bool* controllerLeft) const {
  const double a = steps, b = reachable(static_cast<double>(steps) + lmcOffset);
  // A reversed motor has its ends swapped; either end leaves room for the LMC overshoot.
  *controllerLeft = left == (distPerRev >= 0);
  return *controllerLeft ? std::min(a, b) : std::max(a, b);
}

int FullStepMotor::writeLimit(double x, bool left) {
  const int32_t steps = unitsToSteps(x);
  bool controllerLeft = true;
  const double end = controllerEnd(steps, left, &controllerLeft);
  const int rc = controllerLeft ? tmWriteAbsLeft(end) : tmWriteAbsRight(end);
  if (rc != 0) {
    UTL_vLogError("Unable to set the %s limit of %s to %f.\n", left ? "left" : "right", name.c_str(), x);
  } else {
    (left ? leftLimit : rightLimit) = steps;
    limitsKnown_ = true;
  }
  return rc;
}

void FullStepMotor::setPosition(double x) {
  position = unitsToSteps(x);
  if (tmWritePosition(position) != 0) {
    UTL_vLogError("Unable to set the position of the %s motor.\n", name.c_str());
    positionKnown = false;
  }
}

void FullStepMotor::setLmcOffset(double x) { lmcOffset = unitsToSteps(x); }

void FullStepMotor::setEncoderCounts(int countsPerRev) {
  int perStep = countsPerRev / stepsPerRev;
  if (tmWriteEncoderCounts(perStep) != 0 && g_LogLevel >= 1)
    UTL_vLogInfo("Failed to set encoder counts on %s to %d\n", name.c_str(), perStep);
}

void FullStepMotor::enableEncoder(bool on) {
  if (tmEnableEncoder(on ? 1 : 0) != 0 && g_LogLevel >= 1)
    UTL_vLogInfo("Failed to %s encoder on %s\n", on ? "enable" : "disable", name.c_str());
}

int FullStepMotor::enableLimitSwitches(int type) { return tmEnableLimitSwitches(type); }

int FullStepMotor::resetEncoderLogged() {
  const int rc = simulated_ ? 0 : reset_encoder(channel);
  if (rc != 0 && g_LogLevel >= 1) UTL_vLogInfo("Failed to reset encoder on %s\n", name.c_str());
  moveState = kMoveRunning;
  return rc;
}

int FullStepMotor::reset_encoder(uint32_t ch) {
  if (simulated_) return 1;
  for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
    int rc = tm_reset_encoder(static_cast<int>(ch));
    int status = 0;
    // A reset is confirmed by a status read without the error; a read that fails confirms nothing.
    const int read = tm_read_status(static_cast<int>(ch), &status);
    if (read == 0 && !(status & kEncoderError)) return rc;
    UTL_vLogError("FullStepMotor::reset_encoder: retry tm_reset_encoder %d status %d,0x%x\n", attempt, rc,
                  static_cast<unsigned>(status));
  }
  return 1;
}

void FullStepMotor::DumpStatus() {
  struct Bit {
    uint32_t bit;
    const char* text;
  };
  static const Bit kBits[] = {{0x2, "Left Limit,"},    {0x4, "Right Limit,"},  {0x8, "Emergency stop,"},
                              {0x10, "Abs Left,"},     {0x20, "Middle Limit,"}, {0x40, "Abs Right,"},
                              {0x80, "Index Switch,"}, {0x200, "Move length,"}, {0x400, "Encoder Error,"},
                              {0x800, "Reset interlock,"}, {0x100, "Motor Parked,"}};
  UTL_vLogError("DumpStatus Called channel(%d)\n", static_cast<int>(channel));
  uint32_t status = readStatus();
  std::string names;
  for (const Bit& b : kBits)
    if (status & b.bit) names += b.text;
  UTL_vLogError("  status: 0x%x (%s)\n", status, names.c_str());
  double steps = 0;
  if (tmReadPosition(&steps) != 0) UTL_vLogError("  position: unknown\n");
  else UTL_vLogError("  position: %f\n", steps);
}

// ---- homing ----

void FullStepMotor::endHomingEarly(const FullStepMotorConfig& cfg, uint32_t limitSet, bool losesHome) {
  lmcPending = false;
  // A motor stopped on its way ends short; one at rest keeps what its last move ended in (a
  // homing refused before it moved leaves no move behind).
  if (moving) moveState = kMoveShort;
  moving = false;
  // The stop's result is kept with the channel (owed while the controller does not answer).
  stop();
  if (!simulated_) {
    // Nothing but the bound and a controller that does not answer end this wait: the homing is
    // ending already.
    const double t0 = UTL_dGetSeconds(0);
    for (;;) {
      MAIN_vYieldDevices();
      uint32_t status = 0;
      if (tmReadStatus(&status) == 0 ? !(status & kBusy) : tm_get_silent() != 0) break;
      if (UTL_dGetSeconds(t0) > TM_SETTLE_SECONDS) {
        UTL_vLogError("The %s motor did not come to rest after its stop.\n", name.c_str());
        break;
      }
    }
  }
  errorMask = kMoveEncoderError;
  if (putBackSettings(cfg, limitSet) != 0)
    UTL_vLogError("The %s motor did not take back its limits, switches and encoder.\n", name.c_str());
  positionKnown = readPositionSteps();
  if (!losesHome) return;
  homingLost = true;
  UTL_vLogError("The %s motor is not homed; it is not moved until it is homed again.\n", name.c_str());
}

int FullStepMotor::putBackSettings(const FullStepMotorConfig& cfg, uint32_t limitSet) {
  setLmcOffset(cfg.lmcValue);
  if (simulated_) {
    const int rc = limitSet != 0 ? enableLimitSwitches(static_cast<int>(limitSet)) : 0;
    return applyConfiguredLimits(cfg) ? rc : 1;
  }
  // The travel the homing widened goes back with the rest; what the silent controller does not
  // take is owed with the channel and sent before any later move.
  TM_ChannelSettings settings;
  settings.limitType = limitSet != 0 ? static_cast<int>(limitSet) : -1;
  settings.encoder = cfg.encoderCounts > 0 ? 1 : 0;
  settings.limits = true;
  const int32_t low = unitsToSteps(cfg.minPosition), high = unitsToSteps(cfg.maxPosition);
  bool lowOnLeft = true, highOnLeft = false;
  const double lowEnd = controllerEnd(low, true, &lowOnLeft);
  const double highEnd = controllerEnd(high, false, &highOnLeft);
  settings.absLeft = lowOnLeft ? lowEnd : highEnd;
  settings.absRight = lowOnLeft ? highEnd : lowEnd;
  const int rc = TM_iPutBackChannel(static_cast<int>(channel), settings);
  // A controller that refused them keeps the homing's limits, and so does the record; one that
  // did not answer owes them, and no move goes out before it has taken them.
  if (rc == 0 || tm_get_link_state() != 0) {
    leftLimit = low;
    rightLimit = high;
    limitsKnown_ = true;
  }
  return rc;
}

bool FullStepMotor::beginHoming(const FullStepMotorConfig& cfg) {
  // What an earlier homing's end still owes goes out first, not over this homing's settings.
  if (!catchUp()) return false;
  errorMask = kMoveSoftLimit;
  setEncoderCounts(cfg.encoderCounts);
  enableEncoder(cfg.encoderCounts > 0);
  // An encoder error left set would end the next move at once, as if at the hard stop.
  if (resetEncoderLogged() != 0) return false;
  if (setLeftLimit(getPosition() - 10 * std::fabs(cfg.homingMove)) != 0 ||
      setRightLimit(getPosition() + 10 * std::fabs(cfg.homingMove)) != 0)
    return false;
  if (g_LogLevel >= 1) UTL_vLogInfo("Homing %s motor.  Initial position = %7.3f\n", name.c_str(), getPosition());
  return true;
}

bool FullStepMotor::hardStopReported(const FullStepMotorConfig& cfg, bool found, int steps) {
  if (cfg.encoderCounts == 0) {
    if (g_LogLevel >= 1) UTL_vLogInfo("Assuming hard stop has been reached.\n");
    return true;
  }
  if (found) {
    if (g_LogLevel >= 1) UTL_vLogInfo("Found hard stop at %7.3f after %d steps\n", getPosition(), steps);
    return true;
  }
  UTL_vLogError("Did not find hard stop during 1-step moves while homing %s\n", name.c_str());
  UTL_vLogError("    pos=%f status=0x%X\n", getPosition(), lastStatus);
  return cfg.channel == 0;
}

bool FullStepMotor::backOffFromStop(const FullStepMotorConfig& cfg, double dir) {
  if (g_LogLevel >= 2) UTL_vLogInfo("Backing off %d steps away from hard stop to remove torsion.\n", kBackOffSteps);
  moveAndWait(getPosition() - kBackOffSteps * stepSize() * dir);
  if (resetEncoderLogged() != 0) return false;
  enableEncoder(cfg.encoderCounts > 0);
  return true;
}

bool FullStepMotor::applyConfiguredLimits(const FullStepMotorConfig& cfg) {
  setLmcOffset(cfg.lmcValue);
  return setLeftLimit(cfg.minPosition) == 0 && setRightLimit(cfg.maxPosition) == 0;
}

bool FullStepMotor::travelTooShort(const FullStepMotorConfig& cfg) const {
  if (static_cast<int>(std::fabs((cfg.maxPosition - cfg.minPosition) / stepSize())) >= 8) return false;
  UTL_vLogError("Move out of range.\n");
  return true;
}

int FullStepMotor::homeHardStop(const FullStepMotorConfig& cfg) {
  const double s = stepSize();
  const double dir = cfg.homingMove > 0 ? 1 : -1;
  const bool real = cfg.channel != 0;
  if (!beginHoming(cfg)) return 1;
  double target = getPosition() + cfg.homingMove;
  if (g_LogLevel >= 1) UTL_vLogInfo("Moving to %7.3f\n", target);
  moveAndWait(target);
  if (g_LogLevel >= 2) UTL_vLogInfo("Move complete: pos=%f status=0x%X\n", getPosition(), lastStatus);
  if (cfg.encoderCounts > 0 && !(moveState & kMoveEncoderError)) {
    UTL_vLogError("Did not find hard stop when homing %s motor.\n", name.c_str());
    if (real) return 1;
  }

  if (resetEncoderLogged() != 0) return 1;
  enableEncoder(false);
  if (travelTooShort(cfg)) return 1;
  target = getPosition() - kBackOffSteps * s * dir;
  if (g_LogLevel >= 2) UTL_vLogInfo("Backing off %d steps to %7.3f.\n", kBackOffSteps, target);
  moveAndWait(target);
  if (resetEncoderLogged() != 0) return 1;
  enableEncoder(cfg.encoderCounts > 0);

  errorMask = kMoveEncoderError;
  if (g_LogLevel >= 2) UTL_vLogInfo("Encoder check: moving %d steps away from (%7.3f).\n", kBackOffSteps, getPosition());
  moveAndWait(getPosition() - kBackOffSteps * s * dir);
  if (resetEncoderLogged() != 0) return 1;

  errorMask = kMoveSoftLimit;
  target = getPosition();
  if (g_LogLevel >= 2) UTL_vLogInfo("At %7.3f.  Advancing by 1 steps (%7.3f).\n", target, s);
  int steps = 0;
  bool found = false;
  while (steps < kHardStopSteps && !found) {
    ++steps;
    target += s * dir;
    moveAndWait(target);
    found = (moveState & kMoveEncoderError) != 0;
  }
  if (!hardStopReported(cfg, found, steps)) return 1;

  if (resetEncoderLogged() != 0) return 1;
  enableEncoder(false);
  if (g_LogLevel >= 1) UTL_vLogInfo("Resetting position to %7.3f\n", cfg.homingPosition);
  setPosition(cfg.homingPosition);
  if (!backOffFromStop(cfg, dir) || !applyConfiguredLimits(cfg)) return 1;
  errorMask = kMoveEncoderError;
  return 0;
}

int FullStepMotor::homeHardStopChecked(const FullStepMotorConfig& cfg) {
  const double s = stepSize();
  const double dir = cfg.homingMove > 0 ? 1 : -1;
  if (!beginHoming(cfg)) return 1;
  const double start = getPosition();
  const int n = static_cast<int>(std::fabs(cfg.homingMove / s));
  int k = 1;
  bool found = false;
  for (; k < n; ++k) {
    double target = start + k * s * dir;
    if (g_LogLevel >= 1) UTL_vLogInfo("Moving to %7.3f\n", target);
    moveAndWait(target);
    if (moveState & kMoveEncoderError) {
      found = true;
      break;
    }
  }
  if (!hardStopReported(cfg, found, k)) return 1;

  if (resetEncoderLogged() != 0) return 1;
  enableEncoder(false);
  if (g_LogLevel >= 1) UTL_vLogInfo("Resetting position to %7.3f\n", cfg.homingPosition);
  setPosition(cfg.homingPosition);
  if (travelTooShort(cfg) || !backOffFromStop(cfg, dir)) return 1;
  errorMask = kMoveEncoderError;

  const double m = getPosition();
  if (g_LogLevel >= 2) UTL_vLogInfo("Encoder check: moving %d steps away from (%7.3f).\n", kBackOffSteps, m);
  moveAndWait(m - kBackOffSteps * s * dir);
  if (g_LogLevel >= 2) UTL_vLogInfo("Encoder check passed, moving back to HP + %d steps.\n", kBackOffSteps);
  moveAndWait(m);
  return applyConfiguredLimits(cfg) ? 0 : 1;
}

int FullStepMotor::homeLimit(const FullStepMotorConfig& cfg, uint32_t limitSet) {
  const double s = stepSize();
  const double dir = cfg.homingMove > 0 ? 1 : -1;
  const bool real = cfg.channel != 0;
  // What an earlier homing's end still owes goes out first, not over this homing's settings.
  if (!catchUp()) return 1;
  if (cfg.encoderCounts != 0) {
    enableEncoder(true);
    setEncoderCounts(cfg.encoderCounts);
    if (resetEncoderLogged() != 0) return 1;
  }
  if (enableLimitSwitches(static_cast<int>(limitSet)) != 0 ||
      setLeftLimit(getPosition() - 10 * std::fabs(cfg.homingMove)) != 0 ||
      setRightLimit(getPosition() + 10 * std::fabs(cfg.homingMove)) != 0)
    return 1;
  if (g_LogLevel >= 1) UTL_vLogInfo("Limit set=0x%X, status=0x%X\n", limitSet, readStatus());

  if (g_LogLevel >= 1) UTL_vLogInfo("Homing %s motor.  Initial position = %7.3f\n", name.c_str(), getPosition());
  double target = getPosition() + cfg.homingMove;
  if (g_LogLevel >= 1) UTL_vLogInfo("Moving to %7.3f\n", target);
  moveAndWait(target);
  if (g_LogLevel >= 1) UTL_vLogInfo("Move complete: pos=%f status=0x%X\n", getPosition(), lastStatus);
  if (cfg.encoderCounts > 0 && (moveState & kMoveEncoderError)) {
    UTL_vLogError("Encoder error encountered while homing %s motor.\n", name.c_str());
    if (real) return 1;
  }
  if (!(limitStatus() & limitSet)) {
    UTL_vLogError("Limit not found while homing %s motor.\n", name.c_str());
    return 1;
  }
  if (g_LogLevel >= 1) UTL_vLogInfo("Motor %s has reached limit.\n", name.c_str());

  if (enableLimitSwitches(0) != 0) return 1;
  if (g_LogLevel >= 1) {
    UTL_vLogInfo("Setting %s Limit set=0x%X, status=0x%X\n", name.c_str(), 0u, readStatus());
    UTL_vLogInfo("Backing out of limit switch by single steps\n");
    UTL_vLogInfo("At %7.3f.  Retracting by single steps (%7.3f).\n", getPosition(), s);
  }
  target = getPosition();
  for (int steps = 1; steps <= kLimitRetractSteps; ++steps) {
    target -= s * dir;
    if (g_LogLevel >= 1) UTL_vLogInfo("Moving to %7.3f\n", target);
    moveAndWait(target);
    if (moveState & kMoveEncoderError) {
      UTL_vLogError("Encoder error during single-step moves while homing %s motor.\n", name.c_str());
      return 1;
    }
    if (!(limitStatus() & limitSet)) {
      if (g_LogLevel >= 1) UTL_vLogInfo("Found homing position at %7.3f after %d steps\n", getPosition(), steps);
      if (resetEncoderLogged() != 0) return 1;
      if (g_LogLevel >= 1) UTL_vLogInfo("Resetting position to %7.3f\n", cfg.homingPosition);
      setPosition(cfg.homingPosition);
      moveAbsolute(0);
      if (!applyConfiguredLimits(cfg) || enableLimitSwitches(static_cast<int>(limitSet)) != 0) return 1;
      return 0;
    }
  }
  UTL_vLogError("Did not move out of limit switch after %d steps during single-step moves while homing %s\n",
                kLimitRetractSteps, name.c_str());
  UTL_vLogError("    pos=%f status=0x%X\n", getPosition(), lastStatus);
  return 1;
}

// ---- library calls ----

int FullStepMotor::tmMoveAbsolute(double steps) {
  if (!insideLimits(steps)) TM_vReportWireViolation(name.c_str(), steps);
  if (!simulated_) return tm_move_absolute(static_cast<int>(channel), steps);
  if (steps >= travelLow && steps <= travelHigh) {
    simPosition = steps;
    return 0;
  }
  // A simulated motor stops at the nearer end of its travel: at a limit switch when its
  // switches are on, else stalled as against a hard stop.
  simPosition = steps > travelHigh ? travelHigh : travelLow;
  position = ceilSteps(simPosition);
  moveState = simLimitType ? kMoveShort : kMoveEncoderError;
  return 0;
}

int FullStepMotor::tmReadPosition(double* steps) {
  if (simulated_) {
    *steps = simPosition;
    return 0;
  }
  return tm_read_position(static_cast<int>(channel), steps);
}

int FullStepMotor::tmReadStatus(uint32_t* status) {
  if (simulated_) {
    // The simulated switches are wired as the illumination motors' are: 4 at the low end of
    // the travel, 2 at the high end.
    *status = simPosition <= travelLow ? 0x4 : simPosition >= travelHigh ? 0x2 : 0;
    return 0;
  }
  int word = 0;
  int rc = tm_read_status(static_cast<int>(channel), &word);
  if (rc == 0) *status = static_cast<uint32_t>(word);
  return rc;
}

int FullStepMotor::tmStop() { return simulated_ ? 0 : tm_stop(static_cast<int>(channel)); }

int FullStepMotor::tmEnableEncoder(int on) {
  return simulated_ ? 0 : tm_enable_encoder(static_cast<int>(channel), on);
}

int FullStepMotor::tmEnableLimitSwitches(int type) {
  if (simulated_) {
    simLimitType = type;
    return 0;
  }
  return tm_enable_limit_switches(static_cast<int>(channel), type);
}

int FullStepMotor::tmWriteAbsLeft(double steps) {
  return simulated_ ? 0 : tm_write_absleft(static_cast<int>(channel), steps);
}

int FullStepMotor::tmWriteAbsRight(double steps) {
  return simulated_ ? 0 : tm_write_absright(static_cast<int>(channel), steps);
}

int FullStepMotor::tmWriteEncoderCounts(int countsPerStep) {
  return simulated_ ? 0 : tm_write_encoder_counts(static_cast<int>(channel), countsPerStep);
}

int FullStepMotor::tmWriteMotorSteps(int steps) {
  return simulated_ ? 0 : tm_write_motor_steps(static_cast<int>(channel), steps);
}

int FullStepMotor::tmWritePosition(double steps) {
  return simulated_ ? 0 : tm_write_position(static_cast<int>(channel), steps);
}

int FullStepMotor::tmWriteSystemGain(double gain) {
  return simulated_ ? 0 : tm_write_system_gain(static_cast<int>(channel), gain);
}
