// Waiting for motors to stop, the axis-group wait after a deferred reply, and the LMC
// stroke that takes up the backlash after a move.
//
// The polls run at the speed of the status exchange (no pause: a stage move ends within
// moments and the client waits for it). A motor that is merely slow is waited for, with a
// line in the log every 20 s; a channel whose status cannot be read three times in a row is
// taken as a chassis without power, so no wait hangs on a controller that has gone. A
// close request gives a moving motor a short grace to stop, then stops it and ends the wait,
// so that a motor that never reports idle cannot keep the controller from shutting down.
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/in_core.h"
#include "controller/utl_display.h"
#include "illumination/sh_shutter.h"
#include "stage/tm_internal.h"
#include "stagelib/tm32usb.h"

namespace {

constexpr double kNagSeconds = 20;

constexpr double kCloseGraceSeconds = 2;

// Watches a wait for the close request: true once its grace has run out (the motor is then
// told to stop and the wait is logged as ended).
class CloseWatch {
 public:
  bool over(const MotorRecord* r) {
    if (!UTL_iClosePending()) return false;
    double now = UTL_dGetSeconds(0);
    if (seen_ < 0) seen_ = now;
    if (now - seen_ < kCloseGraceSeconds) return false;
    tm_stop(r->channel);
    UTL_vLogError("Waiting for %s ended by the close request.\n", r->name);
    return true;
  }

 private:
  double seen_ = -1;
};

bool serialChassis() { return g_ChassisType >= 101 && g_ChassisType <= 103; }

// One busy read into r->busy (left as it was when the read fails); the library result.
int updateBusy(MotorRecord* r) {
  if (serialChassis()) {
    int busy = 0;
    int rc = tm_get_motor_busy(r->channel, &busy);
    if (rc == 0) r->busy = busy > 0 ? 1 : 0;
    return rc;
  }
  int word = 0;
  int rc = tm_read_status(r->channel, &word);
  if (rc == 0) r->busy = word & TM_STATUS_BUSY;
  return rc;
}

// Polls one live record until its busy bit clears; false when the wait ended in a
// shut-down reaction or by the close request instead.
bool pollUntilIdle(MotorRecord* r, int encoderCheck, int refresh, double t0) {
  int word = 0xffff;
  bool known = false;  // until a read succeeds the word's bits say nothing, the encoder's neither
  int failures = 0;
  int nag = 1;
  bool reacted = false;
  CloseWatch close;
  for (;;) {
    int read = word;
    if (tm_read_status(r->channel, &read) == 0) {
      word = read;
      known = true;
      failures = 0;
    } else if (++failures >= TM_FAILED_READS_FOR_POWER_LOSS) {
      TM_vChassisPowerLost();
      return false;
    }
    if (refresh) UTL_vUpdateDisplay(0);
    // Reported once per wait: with "-re" a reset that does not take must not flood the
    // client with one message per poll.
    if (encoderCheck && known && (word & TM_STATUS_ENCODER_ERROR) && r->encoderCountsPerRev != 0 && !reacted) {
      reacted = true;
      if (!TM_bEncoderErrorReaction(r, "c", g_EncoderResetOption, true)) return false;
    }
    double elapsed = UTL_dGetSeconds(t0);
    if (elapsed / (kNagSeconds * nag) > 1) {
      ++nag;
      UTL_vLogError("Waiting for %s (%.0f secs)...\n", r->name, elapsed);
    }
    if (!(word & TM_STATUS_BUSY)) return true;
    if (close.over(r)) return false;
  }
}

// Waits on busy reads until r is idle; false after the power-loss reaction.
bool waitBusyClear(MotorRecord* r) {
  int failures = 0;
  CloseWatch close;
  r->busy = 1;
  while (r->busy) {
    if (updateBusy(r) == 0) failures = 0;
    else if (++failures >= TM_FAILED_READS_FOR_POWER_LOSS) {
      TM_vChassisPowerLost();
      return false;
    }
    if (r->busy && close.over(r)) return false;
  }
  return true;
}

// The LMC stroke: each live record with LMC moves by its stroke and back.
int stroke(MotorRecord** motors, int count) {
  int result = 0;
  for (double sign : {1.0, -1.0}) {
    for (int i = 0; i < count; ++i) {
      MotorRecord* r = motors[i];
      if (TM_bLive(r) && r->lmcEnable) result |= tm_move_relative(r->channel, sign * r->lmcValue * r->inverseGain);
    }
    for (int i = 0; i < count; ++i) {
      MotorRecord* r = motors[i];
      if (TM_bLive(r) && r->lmcEnable && !waitBusyClear(r)) return result | 1;
    }
  }
  return result;
}

}  // namespace

int TM_iWaitForMotors(MotorRecord** motors, int count, int encoderCheck, int refresh, int lmcStroke) {
  double t0 = 0;
  for (int i = 0; i < count; ++i) {
    t0 = UTL_dGetSeconds(0);
    if (TM_bLive(motors[i]) && !pollUntilIdle(motors[i], encoderCheck, refresh, t0)) return 1;
  }
  int result = (lmcStroke && count > 0) ? stroke(motors, count) : 0;
  // No motor visited: the last move time stays that of the motors last waited for.
  if (count > 0) g_LastMoveTime = t0;
  return result;
}

int TM_iUpdateBusyFlags(MotorRecord** motors, int count) {
  for (int i = 0; i < count; ++i)
    if (!serialChassis() || TM_bLive(motors[i])) updateBusy(motors[i]);
  return 0;
}

int TM_iWaitAxisGroup(int group, int lmcReset, int forceStroke) {
  // Nothing pending (group 0) still waits for the stage: a deferred reply promises that the
  // next command is read only after the motion.
  if (group == 0 || (!forceStroke && (SH_iAnyShutterOpen() || !lmcReset))) {
    TM_iWaitForMotors(g_StageMotorList, g_StageMotorCount, 0, 0, 0);
    return 0;
  }
  switch (group) {
    case 1:
      TM_iWaitForMotors(g_MotorTable.xArray, g_XMotorCount, 0, 0, 1);
      break;
    case 3:
      TM_iWaitForMotors(g_XyMotorList, g_XyMotorCount, 0, 0, 1);
      break;
    case 4:
      TM_iWaitForMotors(g_MotorTable.zArray, g_ZMotorCount, 0, 0, 1);
      break;
    case 7:
      TM_iWaitForMotors(g_XyMotorList, g_XyMotorCount, 0, 0, 1);
      TM_iWaitForMotors(g_MotorTable.zArray, g_ZMotorCount, 0, 0, 1);
      break;
    default:
      break;
  }
  g_PendingLmcGroup = 0;
  return group;
}
