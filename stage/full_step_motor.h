#pragma once
// A stepper motor of the stage motor controller driven in whole steps, used by the
// fluorescence-illumination motors. Positions are given in user units and held in steps.
// Channel 0, and every motor under stage emulation, is a simulated motor: no library call
// is made and the motor stops at the ends of its configured travel.
#include <cstdint>
#include <stdexcept>
#include <string>

class ConfigSection;

// A move ended in a state the caller declared an error.
class MoveError : public std::runtime_error {
 public:
  MoveError() : std::runtime_error("Tavimor Move Error") {}
};

// The controller refused a move or never answered it: the motor's position is the one read
// back from the controller afterwards, or unknown when that read failed too.
class MoveRefused : public MoveError {};

// One motor's INI section. A section that still names its channel "Tavimor Channel
// Number" is rewritten on the spot with "Motor Number".
struct FullStepMotorConfig {
  FullStepMotorConfig() = default;
  explicit FullStepMotorConfig(const ConfigSection& section);

  std::string name;  // "channel-NN"
  int32_t channel = 0;
  double distPerRev = 1;  // user units per revolution; negative reverses the direction
  int32_t stepsPerRev = 0;
  double minPosition = -8388608;
  double maxPosition = 8388608;
  double homingMove = 1;  // signed distance of the homing approach
  int32_t encoderCounts = 0;  // per revolution; 0: no encoder
  double homingPosition = 0;
  double lmcValue = 0;  // backlash overshoot, user units
};

class FullStepMotor {
 public:
  // Move states (moveState): why the last move stopped.
  static constexpr int kMoveRunning = 0;
  static constexpr int kMoveEncoderError = 1;  // stalled: how hard stops are found
  static constexpr int kMoveShort = 2;
  static constexpr int kMoveSoftLimit = 4;

  // Reads the status until the motor is idle and takes the position from the channel.
  // Throws std::runtime_error for a configuration with 0 steps or 0 distance per
  // revolution (no step size).
  FullStepMotor(const std::string& name, const FullStepMotorConfig& config);

  void moveAbsolute(double x);
  void waitForMove();
  int updateMoveState(uint32_t status);
  int checkMoveError();
  uint32_t readStatus();
  uint32_t limitStatus();
  double getPosition() const;
  double stepsToUnits(double steps) const;
  int32_t unitsToSteps(double x) const;
  double stepSize() const;
  void setPosition(double x);
  // 0, or the library's failure: a limit the controller refused is not kept.
  [[nodiscard]] int setLeftLimit(double x);
  [[nodiscard]] int setRightLimit(double x);
  void setLmcOffset(double x);
  void setEncoderCounts(int countsPerRev);
  void enableEncoder(bool on);
  [[nodiscard]] int enableLimitSwitches(int type);
  // Clears the encoder error (and the move state): 0, or the library's failure, logged. A
  // simulated motor has no encoder to reset.
  [[nodiscard]] int resetEncoderLogged();
  [[nodiscard]] int reset_encoder(uint32_t channel);
  [[nodiscard]] int homeHardStop(const FullStepMotorConfig& cfg);
  [[nodiscard]] int homeHardStopChecked(const FullStepMotorConfig& cfg);
  [[nodiscard]] int homeLimit(const FullStepMotorConfig& cfg, uint32_t limitSet);
  void DumpStatus();
  // The end of a homing that did not complete (the client's "X", its leaving, a close request, a
  // refused move, a silent controller, or a failure of its own): the motor is stopped and waited
  // for (at most TM_SETTLE_SECONDS), its travel limits, limit switches (limitSet: the switches
  // its homing counts as home, 0 for a homing against a hard stop) and encoder are as it works
  // with them after a homing (owed while the controller does not answer), its position is read
  // back, and it counts as not homed (homingLost) until a homing completes. A motor that never
  // counted from a home point (losesHome false: no section, it stays simulated) has none to lose.
  void endHomingEarly(const FullStepMotorConfig& cfg, uint32_t limitSet, bool losesHome);
  // What every move does first: the stops a silent controller owes are sent (TM_bReadyToMove)
  // and a position it could not report is read. False while a stop is still owed: no move may
  // be sent then. A simulated motor owes nothing.
  [[nodiscard]] bool catchUp();
  bool simulated() const { return simulated_; }

  // The library calls on this motor's channel; a simulated motor answers them itself.
  [[nodiscard]] int tmMoveAbsolute(double steps);
  [[nodiscard]] int tmReadPosition(double* steps);
  [[nodiscard]] int tmReadStatus(uint32_t* status);
  [[nodiscard]] int tmStop();
  [[nodiscard]] int tmEnableEncoder(int on);
  [[nodiscard]] int tmEnableLimitSwitches(int type);
  [[nodiscard]] int tmWriteAbsLeft(double steps);
  [[nodiscard]] int tmWriteAbsRight(double steps);
  [[nodiscard]] int tmWriteEncoderCounts(int countsPerStep);
  [[nodiscard]] int tmWriteMotorSteps(int steps);
  [[nodiscard]] int tmWritePosition(double steps);
  [[nodiscard]] int tmWriteSystemGain(double gain);

  std::string name;
  uint32_t channel;
  double distPerRev;
  int32_t stepsPerRev;
  int32_t position = 0;  // steps: the target of the last move, or the last position read
  // False after a refused or cut-short move whose position could not be read back; the next
  // move (catchUp) reads it first.
  bool positionKnown = true;
  // Set when a homing did not complete: the position no longer counts from the home point, and
  // every move is refused (MoveRefused, nothing sent) until a homing completes.
  bool homingLost = false;
  int32_t leftLimit = 0;
  int32_t rightLimit = 0;
  bool moving = true;
  int32_t lmcOffset = 0;  // steps; its sign is the direction of travel that overshoots
  bool lmcPending = false;
  int32_t errorMask = 0;
  int32_t moveState = 0;
  uint32_t lastStatus = 0;
  double simPosition = 0;
  double travelHigh;
  double travelLow;
  int32_t simLimitType = 0;

 private:
  // The position read from the channel, rounded up to whole steps (kept when it fails).
  [[nodiscard]] bool readPositionSteps();
  // Stops the motor; a stop the silent controller does not take is owed (TM_iStopChannel).
  void stop();
  // A move or wait that ended before the motor was seen to stop: the motor stopped (the stop
  // owed with its channel while the controller does not answer, TM_iStopChannel) and the
  // position read back, or unknown until a later move reads it; the move state short.
  void halt();
  // After a refused or unanswered move: halted, and MoveRefused thrown.
  [[noreturn]] void moveRefused(double commanded);
  // A move that is not sent because a stop is still owed: nothing moves, MoveRefused thrown.
  [[noreturn]] void refuseUnsent();
  // The soft limit in steps and the controller's limit that keeps it; kept only when taken.
  [[nodiscard]] int writeLimit(double x, bool left);
  // The controller's end that keeps the soft limit of steps (left: the low one), with room for
  // the LMC overshoot; controllerLeft: whether it is the controller's left end.
  double controllerEnd(int32_t steps, bool left, bool* controllerLeft) const;
  // After a homing that did not complete: the configured limits and LMC, the limit switches
  // (limitSet, 0 for none to arm) and the encoder as a completed homing leaves them. 0, or
  // nonzero when one was not taken (owed while the controller does not answer).
  [[nodiscard]] int putBackSettings(const FullStepMotorConfig& cfg, uint32_t limitSet);
  // readStatus with the library's result.
  [[nodiscard]] int readStatusWord(uint32_t* status);
  // Moves to a target in user units and waits for the move.
  void moveAndWait(double x);
  // The homing steps the procedures share.
  // False when the controller did not take a limit: the homing sends nothing more.
  [[nodiscard]] bool beginHoming(const FullStepMotorConfig& cfg);
  bool hardStopReported(const FullStepMotorConfig& cfg, bool found, int steps);
  [[nodiscard]] bool backOffFromStop(const FullStepMotorConfig& cfg, double dir);
  [[nodiscard]] bool applyConfiguredLimits(const FullStepMotorConfig& cfg);
  bool travelTooShort(const FullStepMotorConfig& cfg) const;
  // Steps within the limits last written (with the LMC overshoot); any finite number before
  // limits were written.
  bool insideLimits(double steps) const;
  // A target in user units the motor can take: its steps fit a 32-bit position and lie,
  // overshoot included, within the limits.
  bool targetFits(double x) const;
  bool simulated_;
  bool limitsKnown_ = false;
};
