// Waiting for motors to stop, the axis-group wait after a deferred reply, and the LMC
// stroke that takes up the backlash after a move.
//
// The polls run at the speed of the status exchange (no pause: a stage move ends within
// moments and the client waits for it). A motor that is merely slow is waited for, with a
// line in the log every 20 s; a channel whose status cannot be read three times in a row is
// taken as a chassis without power, so no wait hangs on a controller that has gone; a
// controller that answers nothing at all (its reads fail without traffic) ends the wait at
// once instead, as it says nothing about the motors' power. The client's "X", the client
// leaving and (after a short grace) a close request stop the motor and end the wait, so that
// a motor that never reports idle cannot deafen the controller nor keep it from closing. After
// a command's reply has gone, a wait also ends when its motor has not stopped a few seconds
// after its move should have ended, at the speeds its controller last took (a timed move runs
// on ramps written for it): the client's next command is not held back beyond the motion it
// was promised. Only that motor is stopped then; the others' motions go on and are waited for.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/utl_display.h"
#include "illumination/sh_shutter.h"
#include "stage/tm_internal.h"
#include "stagelib/tm32usb.h"

namespace {

constexpr double kNagSeconds = 20;

constexpr double kCloseGraceSeconds = 2;

// How long past its expected end a motor may run on before a wait after the reply stops it:
// room for the controller's own ramps and timing and for a loaded host's polls.
constexpr double kMoveMarginSeconds = 5;

// The status code a wait after the reply posts when it ended for a reason of the motors'.
constexpr int kMotionFailureCode = 105;
constexpr int kMotionFailureKind = 1;

int s_afterReplyDepth = 0;

// Per channel, on the program clock: when the last move noted began (the end of the move
// before it, when that was due later) and when it should have ended; and the speeds the
// controller last took (NaN until it took one: the configured ones stand).
struct Motion {
  double start = 0;
  double due = 0;
  double velocity = NAN;
  double accel = NAN;
  double baseVelocity = NAN;
};
Motion s_motion[TM_MAX_CHANNEL + 1];

Motion* motionOf(const MotorRecord* r) {
  return TM_bLive(r) && r->channel >= 1 && r->channel <= TM_MAX_CHANNEL ? &s_motion[r->channel] : nullptr;
}

// The motor was seen at rest (or stopped): its next move starts from now, however long the
// last one was to take (a search's long move ends at a switch).
void motionEnded(const MotorRecord* r) {
  if (Motion* m = motionOf(r)) m->due = UTL_dGetSeconds(0);
}

}  // namespace

void TM_WaitWatch::end(const char* reason, bool post, bool interrupts) {
  char text[160];
  snprintf(text, sizeof text, "Waiting for %s ended %s.\n", name_, reason);
  UTL_vLogError("%s", text);
  // The first end is the command's; the waits after it end at once for the same reason.
  const bool first = !COM_iInterrupted();
  if (interrupts) COM_vNoteInterrupted(text);
  if (post && first && s_afterReplyDepth > 0) COM_iPostStatus(kMotionFailureCode, kMotionFailureKind, text, 0);
}

bool TM_WaitWatch::over(bool failedRead) {
  MAIN_vYieldDevices();
  // A read skipped for a controller that did not answer: "ver" tells a channel that does
  // not answer (its failures count as ever) from a controller that answers nothing.
  if (failedRead && tm_get_silent() && tm_probe() != 0) {
    end("because the stage controller does not answer", true);
    return true;
  }
  if (COM_iCheckWaitAbort()) {
    end("by the client", false);
    return true;
  }
  if (std::isfinite(bound_) && UTL_dGetSeconds(0) > bound_) {
    // This motor's fault alone: the waits for the other motors go on.
    overran_ = true;
    end("because it did not stop in time", true, false);
    return true;
  }
  if (!UTL_iClosePending()) return false;
  double now = UTL_dGetSeconds(0);
  if (closeSeen_ < 0) closeSeen_ = now;
  if (now - closeSeen_ < kCloseGraceSeconds) return false;
  end("by the close request", false);
  return true;
}

TM_WaitsAfterReply::TM_WaitsAfterReply() { ++s_afterReplyDepth; }
TM_WaitsAfterReply::~TM_WaitsAfterReply() { --s_afterReplyDepth; }

void TM_vNoteSpeedTaken(const MotorRecord* r, TM_Speed which, double value) {
  Motion* m = motionOf(r);
  if (!m) return;
  switch (which) {
    case TM_Speed::kRamp1Velocity:
      m->velocity = value;
      break;
    case TM_Speed::kRamp1Accel:
      m->accel = value;
      break;
    case TM_Speed::kBaseVelocity:
      m->baseVelocity = value;
      break;
  }
}

double TM_dMoveSeconds(const MotorRecord* r, double distance) {
  const Motion* m = motionOf(r);
  auto taken = [](double written, double configured) { return std::isnan(written) ? configured : written; };
  double v = m ? taken(m->velocity, r->velocityRamp[0]) : r->velocityRamp[0];
  if (!(v > 0)) v = m ? taken(m->baseVelocity, r->baseVelocity) : r->baseVelocity;
  const double a = m ? taken(m->accel, r->accelRamp[0]) : r->accelRamp[0];
  distance = std::fabs(distance);
  if (!(v > 0) || !std::isfinite(v) || !std::isfinite(distance)) return HUGE_VAL;
  if (!(a > 0) || !std::isfinite(a)) return distance / v;
  // Up to speed and down again; a move too short for the full speed is a triangle.
  return distance >= v * v / a ? distance / v + v / a : 2 * std::sqrt(distance / a);
}

void TM_vNoteMove(const MotorRecord* r, double seconds) {
  Motion* m = motionOf(r);
  if (!m) return;
  // A move sent while another runs takes up from that one's end ("MR" adds to its target).
  m->start = std::max(UTL_dGetSeconds(0), m->due);
  m->due = m->start + seconds;
}

double TM_dWaitBound(const MotorRecord* r) {
  const Motion* m = motionOf(r);
  if (s_afterReplyDepth == 0 || !m) return HUGE_VAL;
  return std::max(m->due, UTL_dGetSeconds(0)) + kMoveMarginSeconds;
}

namespace {

// Stops owed on channels that no motor record stands for (the illumination's whole-step
// motors), by channel.
bool s_channelStopOwed[TM_MAX_CHANNEL + 1] = {};
// And the settings their motions changed that a silent controller has not taken back yet.
bool s_channelSettingsOwed[TM_MAX_CHANNEL + 1] = {};
TM_ChannelSettings s_channelSettings[TM_MAX_CHANNEL + 1];

// Whether a stop whose library result was rc is owed: the controller did not answer it. A stop
// that a controller which answers refused is not owed: sending it again changes nothing.
bool owedAfter(int rc) { return rc != 0 && tm_get_link_state() != 0; }

// Tells a record's motor to stop, or owes the stop while the controller does not answer it. A
// motor told to stop is sent nowhere any more.
void sendStop(MotorRecord* r) {
  r->stopOwed = owedAfter(tm_stop(r->channel)) ? 1 : 0;
  r->lastTarget = NAN;
}

// A wait that ended before its motor was seen to stop: the motor is stopped, or the stop is
// owed until the controller answers again; the record holds the position read back, or is
// marked lost until the controller answers (the commanded target is not where it stands).
void halt(MotorRecord* r) {
  if (!TM_bLive(r)) return;
  sendStop(r);
  if (!r->stopOwed) motionEnded(r);
  r->positionLost = 1;
  MotorRecord* one[] = {r};
  // Its result is in the record: positionLost stays set when the read failed.
  (void)TM_iReadPositions(one, 1);
}

bool serialChassis() { return g_ChassisType >= 101 && g_ChassisType <= 103; }

// One busy read into r->busy (left as it was when the read fails); the library result.
int updateBusy(MotorRecord* r) {
  int rc = 0;
  if (serialChassis()) {
    int busy = 0;
    rc = tm_get_motor_busy(r->channel, &busy);
    if (rc == 0) r->busy = busy > 0 ? 1 : 0;
  } else {
    int word = 0;
    rc = tm_read_status(r->channel, &word);
    if (rc == 0) r->busy = word & TM_STATUS_BUSY;
  }
  if (rc == 0 && !r->busy) motionEnded(r);
  return rc;
}

// How a wait for one motor ended: the motor stopped; it ran past its bound (it alone is to be
// stopped); or the wait ended for a reason that ends every wait of the command.
enum class WaitEnd { kIdle, kOverran, kEnded };

WaitEnd endOf(const TM_WaitWatch& watch) { return watch.overran() ? WaitEnd::kOverran : WaitEnd::kEnded; }

// Polls one live record until its busy bit clears; otherwise how the wait ended (a shut-down
// reaction, the close request, the client, the bound).
WaitEnd pollUntilIdle(MotorRecord* r, int encoderCheck, int refresh, double t0) {
  int word = 0xffff;
  bool known = false;  // until a read succeeds the word's bits say nothing, the encoder's neither
  int failures = 0;
  int nag = 1;
  bool reacted = false;
  TM_WaitWatch watch(r->name, TM_dWaitBound(r));
  for (;;) {
    int read = word;
    const bool readOk = tm_read_status(r->channel, &read) == 0;
    if (readOk) {
      word = read;
      known = true;
      failures = 0;
    } else if (!tm_get_silent() && ++failures >= TM_FAILED_READS_FOR_POWER_LOSS) {
      TM_vChassisPowerLost();
      return WaitEnd::kEnded;
    }
    if (refresh) UTL_vUpdateDisplay(0);
    // Reported once per wait: with "-re" a reset that does not take must not flood the
    // client with one message per poll.
    if (encoderCheck && known && (word & TM_STATUS_ENCODER_ERROR) && r->encoderCountsPerRev != 0 && !reacted) {
      reacted = true;
      if (!TM_bEncoderErrorReaction(r, "c", g_EncoderResetOption, true)) return WaitEnd::kEnded;
    }
    double elapsed = UTL_dGetSeconds(t0);
    if (elapsed / (kNagSeconds * nag) > 1) {
      ++nag;
      UTL_vLogError("Waiting for %s (%.0f secs)...\n", r->name, elapsed);
    }
    if (!(word & TM_STATUS_BUSY)) {
      motionEnded(r);
      return WaitEnd::kIdle;
    }
    if (watch.over(!readOk)) return endOf(watch);
  }
}

// Waits on busy reads until r is idle; otherwise how the wait ended (the power-loss reaction
// among the rest).
WaitEnd waitBusyClear(MotorRecord* r) {
  int failures = 0;
  TM_WaitWatch watch(r->name, TM_dWaitBound(r));
  r->busy = 1;
  while (r->busy) {
    const bool readOk = updateBusy(r) == 0;
    if (readOk) failures = 0;
    else if (!tm_get_silent() && ++failures >= TM_FAILED_READS_FOR_POWER_LOSS) {
      TM_vChassisPowerLost();
      return WaitEnd::kEnded;
    }
    // The caller stops this motor (at its bound) or every motor of the stroke with it.
    if (r->busy && watch.over(!readOk)) return endOf(watch);
  }
  return WaitEnd::kIdle;
}

// A wait that ended before its motors did: none of them moves on, the one polled nor those
// still to be polled, so that what the caller does next starts from motors at rest.
void stopAll(MotorRecord** motors, int count) {
  // Sent to every motor whatever the others answer; a stop the silent controller did not take
  // is owed and sent again once it answers, and the wait answers its error either way.
  for (int i = 0; i < count; ++i) halt(motors[i]);
}

// The LMC stroke: each live record with LMC moves by its stroke and back. Its moves are moves
// like any other: none goes out while a stop is owed. A motor whose stroke move the controller
// refused or never answered, or that ran past its bound, takes no further stroke move (its way
// back would leave it a stroke away from where it stood): it is stopped and its record takes
// the position read back.
int stroke(MotorRecord** motors, int count) {
  if (!TM_bReadyToMove()) return 1;
  int result = 0;
  std::vector<char> dropped(static_cast<size_t>(count), 0);
  auto strokes = [&](int i) {
    return TM_bLive(motors[i]) && motors[i]->lmcEnable && !dropped[static_cast<size_t>(i)];
  };
  for (double sign : {1.0, -1.0}) {
    for (int i = 0; i < count; ++i) {
      MotorRecord* r = motors[i];
      if (!strokes(i)) continue;
      const int rc = tm_move_relative(r->channel, sign * r->lmcValue * r->inverseGain);
      if (rc == 0) {
        TM_vNoteMove(r, TM_dMoveSeconds(r, r->lmcValue));
        continue;
      }
      result |= rc;
      dropped[static_cast<size_t>(i)] = 1;
      halt(r);
    }
    for (int i = 0; i < count; ++i) {
      if (!strokes(i)) continue;
      const WaitEnd end = waitBusyClear(motors[i]);
      if (end == WaitEnd::kEnded) {
        stopAll(motors, count);
        return result | 1;
      }
      if (end == WaitEnd::kOverran) {
        result |= 1;
        dropped[static_cast<size_t>(i)] = 1;
        halt(motors[i]);
      }
    }
  }
  return result;
}

}  // namespace

int TM_iWaitForMotors(MotorRecord** motors, int count, int encoderCheck, int refresh, int lmcStroke) {
  double t0 = 0;
  bool overran = false;
  for (int i = 0; i < count; ++i) {
    t0 = UTL_dGetSeconds(0);
    if (!TM_bLive(motors[i])) continue;
    const WaitEnd end = pollUntilIdle(motors[i], encoderCheck, refresh, t0);
    if (end == WaitEnd::kEnded) {
      stopAll(motors, count);
      return 1;
    }
    if (end == WaitEnd::kOverran) {
      overran = true;
      halt(motors[i]);
    }
  }
  // A motor stopped short of its target takes no stroke, nor do the others beside it: the
  // stage is not where it was sent.
  int result = overran ? 1 : (lmcStroke && count > 0) ? stroke(motors, count) : 0;
  // No motor visited: the last move time stays that of the motors last waited for.
  if (count > 0) g_LastMoveTime = t0;
  return result;
}

namespace {

// A wait whose motors may not have arrived: true when it ended early or a stroke move was
// refused. The motors then stand where they stopped, not where they were sent, so the records
// take what the controller reports (the last report when it does not answer either).
bool waitAndReadBack(MotorRecord** motors, int count, int lmcStroke) {
  if (TM_iWaitForMotors(motors, count, 0, 0, lmcStroke) == 0) return false;
  if (TM_iReadPositions(motors, count) != 0) UTL_vLogError("Unable to read the stage positions back.\n");
  return true;
}

}  // namespace

int TM_iMoveInterrupted() { return (COM_iInterrupted() || tm_get_silent() || tm_get_link_state() != 0) ? 1 : 0; }

namespace {

bool isStageAxis(const MotorRecord* r) {
  for (int i = 0; i < g_StageMotorCount; ++i)
    if (g_StageMotorList[i] == r) return true;
  return false;
}

// The limit-switch type a motor works with between motions: the stage axes with switches keep
// both armed (as start-up leaves them); everything else runs with none. A motor without switches
// of its own is only ever given a type that arms its index or hard stop for a search, which goes.
int workingLimitType(const MotorRecord* r) {
  return (r->minLimitSwitch || r->maxLimitSwitch) && isStageAxis(r) ? 3 : 0;
}

// Waits until every live motor reports that it rests; false when one did not within
// TM_SETTLE_SECONDS or the controller does not answer. The stops went out before: nothing
// here ends the wait early, the "X" that ended the motion least of all.
bool settle(MotorRecord** motors, int count) {
  const double t0 = UTL_dGetSeconds(0);
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (!TM_bLive(r)) continue;
    for (;;) {
      MAIN_vYieldDevices();
      int word = 0;
      if (tm_read_status(r->channel, &word) == 0) {
        if (!(word & TM_STATUS_BUSY)) break;
      } else if (tm_get_silent()) {
        return false;
      }
      if (UTL_dGetSeconds(t0) > TM_SETTLE_SECONDS) {
        UTL_vLogError("The %s motor did not come to rest after its stop.\n", r->name);
        return false;
      }
    }
  }
  return true;
}

// One motor's settings as configured, each tried whatever the others answer; nonzero when one
// was not taken. What a controller that did not answer missed is owed until it answers; what
// one that answers refused is not: sending it again changes nothing.
int putBack(MotorRecord* r, int changed) {
  MotorRecord* one[] = {r};
  int failed = 0;
  if (changed & TM_CHANGED_SPEEDS) failed |= TM_iRestoreSpeeds(one, 1);
  const int limits = workingLimitType(r);
  if ((changed & TM_CHANGED_LIMIT_SWITCHES) && TM_bLive(r) && tm_enable_limit_switches(r->channel, limits) != 0) {
    UTL_vLogError("Unable to set limit type %d for %s motor.\n", limits, r->name);
    failed = 1;
  }
  if (changed & TM_CHANGED_BOUNDARIES) failed |= TM_iWriteBoundaries(one, 1, r->minPosition, r->maxPosition);
  // A stall the motion ran into is cleared as its own end would: left latched, the next wait
  // or supervision pass would take it for a fault of the motor and shut the controller down.
  if (changed & TM_CHANGED_ENCODERS) {
    failed |= TM_iResetEncoders(one, 1);
    failed |= TM_iEnableEncoders(one, 1, 1);
  }
  if (changed & TM_CHANGED_EXT_BACKPORCH) failed |= TM_iEnableExtBackporch(one, 1);
  if (failed) UTL_vLogError("The %s motor did not take back its configured settings.\n", r->name);
  r->settingsOwed = owedAfter(failed) ? changed : 0;
  return failed;
}

// A motion cut short may leave its motor beyond the travel it is given back (a search stopped
// at the end it ran into): the limits still guard every later move, and the log says where the
// motor stands, since no move of the motion brings it back.
void noteOutsideTravel(const MotorRecord* r) {
  if (!TM_bLive(r) || r->positionLost || !(r->minPosition < r->maxPosition)) return;
  if (r->position >= r->minPosition && r->position <= r->maxPosition) return;
  UTL_vLogError("The %s motor stands at %.3f, outside its travel limits (%.3f to %.3f).\n", r->name, r->position,
                r->minPosition, r->maxPosition);
}

}  // namespace

int TM_iEndMotionEarly(MotorRecord** motors, int count, int changed) {
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (TM_bLive(r)) sendStop(r);
  }
  int failed = settle(motors, count) ? 0 : 1;
  for (int i = 0; i < count; ++i) failed |= putBack(motors[i], changed | motors[i]->settingsOwed);
  // Every motor is read whatever the others answer; one not read is marked lost in its record.
  if (TM_iReadEveryPosition(motors, count) != 0) {
    UTL_vLogError("Unable to read the motor positions back.\n");
    failed = 1;
  }
  for (int i = 0; i < count; ++i) noteOutsideTravel(motors[i]);
  return failed;
}

int TM_iStopChannel(int channel) {
  if (channel < 1 || channel > TM_MAX_CHANNEL) return -1;
  const int rc = tm_stop(channel);
  s_channelStopOwed[channel] = owedAfter(rc);
  return rc;
}

namespace {

int putBackChannel(int channel) {
  const TM_ChannelSettings& s = s_channelSettings[channel];
  int failed = 0;
  if (s.limitType >= 0 && tm_enable_limit_switches(channel, s.limitType) != 0) failed = 1;
  if (s.limits && tm_write_absleft(channel, s.absLeft) != 0) failed = 1;
  if (s.limits && tm_write_absright(channel, s.absRight) != 0) failed = 1;
  if (s.encoder >= 0 && tm_enable_encoder(channel, s.encoder) != 0) failed = 1;
  if (failed) UTL_vLogError("Channel %d did not take back its settings.\n", channel);
  s_channelSettingsOwed[channel] = owedAfter(failed);
  return failed;
}

}  // namespace

int TM_iPutBackChannel(int channel, const TM_ChannelSettings& settings) {
  if (channel < 1 || channel > TM_MAX_CHANNEL) return -1;
  s_channelSettings[channel] = settings;
  return putBackChannel(channel);
}

int TM_iCatchUp() {
  bool stopsOwed = false;
  for (int i = 0; i < g_AllMotorCount; ++i) {
    MotorRecord* r = g_AllMotorList[i];
    if (!TM_bLive(r) || !r->stopOwed) continue;
    sendStop(r);
    stopsOwed = stopsOwed || r->stopOwed;
  }
  for (int channel = 1; channel <= TM_MAX_CHANNEL; ++channel) {
    if (!s_channelStopOwed[channel]) continue;
    s_channelStopOwed[channel] = owedAfter(tm_stop(channel));
    stopsOwed = stopsOwed || s_channelStopOwed[channel];
  }
  // A position read while a motor may still be driving on says nothing yet.
  if (stopsOwed) return 2;
  // No motor moves again with the settings of a motion that ended.
  bool settingsOwed = false;
  for (int i = 0; i < g_AllMotorCount; ++i) {
    MotorRecord* r = g_AllMotorList[i];
    if (!TM_bLive(r) || !r->settingsOwed) continue;
    const int owed = r->settingsOwed;
    // Its result is in the record: settingsOwed stays set while the controller does not answer,
    // and is read just below.
    (void)putBack(r, owed);
    // Its limits are back: where it stands is told now when it is known (a command may have
    // read it since the controller answers again), else once it is read below.
    if (!r->settingsOwed && (owed & TM_CHANGED_BOUNDARIES)) noteOutsideTravel(r);
    settingsOwed = settingsOwed || r->settingsOwed;
  }
  for (int channel = 1; channel <= TM_MAX_CHANNEL; ++channel) {
    if (!s_channelSettingsOwed[channel]) continue;
    // Its result is kept with the channel: owed while the controller does not answer.
    (void)putBackChannel(channel);
    settingsOwed = settingsOwed || s_channelSettingsOwed[channel];
  }
  if (settingsOwed) return 2;
  bool lost = false;
  for (int i = 0; i < g_AllMotorCount; ++i) {
    MotorRecord* r = g_AllMotorList[i];
    if (!TM_bLive(r) || !r->positionLost) continue;
    MotorRecord* one[] = {r};
    (void)TM_iReadPositions(one, 1);  // the record says whether it was read
    noteOutsideTravel(r);
    lost = lost || r->positionLost;
  }
  return lost ? 1 : 0;
}

bool TM_bReadyToMove() {
  // A controller that has not answered since a call failed is asked at once: one that answers
  // again takes the move. Its answer is in the link's state, which the calls below follow.
  if (tm_get_link_state() != 0) (void)tm_probe();
  if (TM_iCatchUp() != 2) return true;
  UTL_vLogError("The stage controller has not taken an earlier stop or setting: no move is sent.\n");
  return false;
}

int TM_iUpdateBusyFlags(MotorRecord** motors, int count) {
  for (int i = 0; i < count; ++i)
    if (!serialChassis() || TM_bLive(motors[i])) updateBusy(motors[i]);
  return 0;
}

bool TM_bAnyMotorMoves(MotorRecord** motors, int count) {
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (TM_bLive(r) && (updateBusy(r) != 0 || r->busy)) return true;
  }
  return false;
}

namespace {

// One list of motors a wait for an axis group waits for, and whether they take their stroke.
struct GroupPart {
  MotorRecord** motors;
  int count;
  int stroke;
};

// What the wait for an axis group waits for, in its order; strokeDue when the group's stroke
// is due, so that the group is done with after the wait.
struct GroupWait {
  GroupPart parts[2];
  int count;
  bool strokeDue;
};

GroupWait groupWait(int group, int lmcReset, int forceStroke) {
  // Nothing pending (group 0) still waits for the stage: a deferred reply promises that the
  // next command is read only after the motion.
  if (group == 0 || (!forceStroke && (SH_iAnyShutterOpen() || !lmcReset)))
    return {{{g_StageMotorList, g_StageMotorCount, 0}}, 1, false};
  switch (group) {
    case 1:
      return {{{g_MotorTable.xArray, g_XMotorCount, 1}}, 1, true};
    case 3:
      return {{{g_XyMotorList, g_XyMotorCount, 1}}, 1, true};
    case 4:
      return {{{g_MotorTable.zArray, g_ZMotorCount, 1}}, 1, true};
    case 7:
      return {{{g_XyMotorList, g_XyMotorCount, 1}, {g_MotorTable.zArray, g_ZMotorCount, 1}}, 2, true};
    default:
      return {{}, 0, true};
  }
}

}  // namespace

int TM_iWaitAxisGroup(int group, int lmcReset, int forceStroke) {
  const GroupWait wait = groupWait(group, lmcReset, forceStroke);
  bool failed = false;
  for (int i = 0; i < wait.count; ++i) {
    // Z's stroke after XY's, unless XY's wait ended early: nothing more moves then.
    if (failed && COM_iInterrupted()) break;
    failed = waitAndReadBack(wait.parts[i].motors, wait.parts[i].count, wait.parts[i].stroke) || failed;
  }
  // The stroke is not due again: a refused one would be refused again, and the stage has been
  // read back where it stands.
  if (wait.strokeDue) g_PendingLmcGroup = 0;
  return failed ? 1 : 0;
}

bool TM_bAxisGroupMoves(int group, int lmcReset, int forceStroke) {
  const GroupWait wait = groupWait(group, lmcReset, forceStroke);
  for (int i = 0; i < wait.count; ++i)
    if (TM_bAnyMotorMoves(wait.parts[i].motors, wait.parts[i].count)) return true;
  return false;
}
