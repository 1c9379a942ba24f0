#pragma once
// What the waits and the supervision share inside the motor layer.
#include <cmath>

#include "stage/tm_motor.h"

// Status reads in a row that may fail before a channel counts as gone with its power.
constexpr int TM_FAILED_READS_FOR_POWER_LOSS = 3;

inline bool TM_bLive(const MotorRecord* r) { return !r->emulated && r->channel != 0; }

// The boundaries flag of every status channel raised: the status report and display show
// the software limits again.
void TM_vFlagBoundaries();

// The chassis lost power (or stopped answering): 501 to the client at once, then the
// shut-down with exit. Returns only when a shut-down is already under way.
void TM_vChassisPowerLost();

// An encoder error seen at site ("a", "b", "c"): 502 to the client at once and the
// record's encoderError set; then the encoder is reset (reset set) or, after the channel's
// real-time log when saveLog is set, the controller shuts down. False when it shut down
// (the call returns only when a shut-down is already under way).
bool TM_bEncoderErrorReaction(MotorRecord* r, const char* site, int reset, bool saveLog);

// Watches a motor wait for the ends that are not the motor's own: the client's "X" or "C" and
// the client leaving end it at once, a close request after a short grace (a motor about to
// stop is not cut short), and a stage controller that has stopped answering (a status read
// that failed without traffic, tm_get_silent, and no answer to tm_probe) at once. The devices are handed over to a
// fatal shut-down here too. Once over, the reason is logged and the command's reply becomes
// an error; the caller stops its motor and ends the wait.
// A wait given a bound (program clock, TM_dWaitBound) also ends there: its motor has not
// stopped when it should have. That end is the motor's alone (overran()): the command is not
// interrupted by it, and only that motor is to be stopped, not the others' motions.
class TM_WaitWatch {
 public:
  explicit TM_WaitWatch(const char* motorName, double bound = HUGE_VAL) : name_(motorName), bound_(bound) {}
  // Called once per status read; failedRead: that read failed.
  bool over(bool failedRead);
  // Whether over() came true at the bound.
  bool overran() const { return overran_; }

 private:
  // post: the reason is the motors' (not the client's, not a close request), for the status
  // report when the command's reply has gone; interrupts: the command's waits end with it.
  void end(const char* reason, bool post, bool interrupts = true);
  const char* name_;
  double bound_;
  double closeSeen_ = -1;
  bool overran_ = false;
};

// A speed the record's controller took (user units): ramp 1's velocity or acceleration, or the
// base velocity. The moves sent from now on run at it, whatever the configuration says.
enum class TM_Speed { kRamp1Velocity, kRamp1Accel, kBaseVelocity };
void TM_vNoteSpeedTaken(const MotorRecord* r, TM_Speed which, double value);
// How long a move of distance (user units) on the record's ramp 1 should take: at its velocity
// (the base velocity when that is not positive), up to speed and down again at its
// acceleration, each as the controller last took it (as configured until it took one);
// HUGE_VAL when no positive velocity says.
double TM_dMoveSeconds(const MotorRecord* r, double distance);
// A move of a live record went out that should take seconds: it ends that long after the move
// before it was due to end, or after now when that one was due earlier.
void TM_vNoteMove(const MotorRecord* r, double seconds);
// The bound of a wait for the record starting now: HUGE_VAL, except within TM_WaitsAfterReply,
// where it is the expected end of the record's last move (or now, when that has passed) and a
// margin of a few seconds.
double TM_dWaitBound(const MotorRecord* r);

// The stop of a channel that no motor record stands for (a whole-step motor of the
// illumination) whose wait or move ended before the motor was seen to stop: the library's
// result (-1 for a channel outside 1..16). A stop the controller did not take because it did
// not answer is owed, and TM_iCatchUp sends it again before any move.
[[nodiscard]] int TM_iStopChannel(int channel);

// The settings a motion on such a channel changed, as it works with them between motions: a
// field left at its "not written" value stays as the channel has it.
struct TM_ChannelSettings {
  int limitType = -1;  // the limit switches armed (tm_enable_limit_switches), -1: not written
  int encoder = -1;    // the encoder on (1) or off (0), -1: not written
  bool limits = false;  // the controller's travel limits below are written
  double absLeft = 0;   // steps
  double absRight = 0;  // steps
};
// Writes them back, each tried whatever the others answer: 0, or nonzero when one was not
// taken (logged). What a controller that did not answer missed is owed with the channel until
// it answers (TM_iCatchUp sends it before any move); what one that answers refused is not.
[[nodiscard]] int TM_iPutBackChannel(int channel, const TM_ChannelSettings& settings);

// Before any move, the stroke's too: a controller that has not answered since a call failed is
// asked at once, and what it owes is caught up (TM_iCatchUp). False, logged, while a stop is
// still owed (a motor may still be driving towards an old target) or a motion's settings are
// still to be put back (a move would run with them): no move may be sent.
[[nodiscard]] bool TM_bReadyToMove();

// <root>/log/name.
std::string TM_sLogPath(const char* name);
