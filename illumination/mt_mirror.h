#pragma once
// The mirror turret: up to six filter cubes ("mirrors") on a ring, turned either by the
// Olympus control unit or by a power output of the stage motor controller whose limit inputs
// report the detents. Positions are 0..5 here (the Olympus unit counts 1..6).
#include <cstdint>
#include <string>

class ConfigSection;

// 0 none, 1 the Olympus control unit, 2 a stage-controller motor.
extern int g_MirrorTurretBackend;

// The motor back end: the ring turns while its output has power and stops at detents the
// controller's limit inputs report. Under stage emulation it homes at once and steps by
// counting, without the library.
class MirrorTurretMotor {
 public:
  static constexpr uint32_t kBusy = 0x01, kLeftLimit = 0x02, kRightLimit = 0x04, kMiddleLimit = 0x20;

  MirrorTurretMotor() = default;
  MirrorTurretMotor(std::string name, int channel) : name(std::move(name)), channel(channel) {}

  // To detent 0: 0 when the middle-limit bit is set at the end, 1 otherwise.
  [[nodiscard]] int home();
  // The controller's own homing, for firmware below 6.
  [[nodiscard]] int homeByLibrary();
  // The shortest way to position 0..5 (three steps keep their sign), homing first when the
  // detent is not known: 0, or 1 after a time-out.
  [[nodiscard]] int moveTo(int position);
  // n detents forwards (n > 0) or backwards; 0, or 1 after a time-out (position -1: unknown).
  [[nodiscard]] int stepBy(int n);
  // As stepBy with firmware below 6: no limit-type changes, detents by the right-limit bit.
  [[nodiscard]] int stepByIndex(int n);
  int getPosition() const { return position; }
  void setPower(int level);
  uint32_t readStatus();
  void enableLimitSwitches(int type);

  std::string name;
  int channel = 0;
  int position = -1;  // -1 until homed and after a time-out
  uint32_t lastStatus = 0;
  bool oldFirmware = false;

 private:
  // Polls the status until done(status) holds; false after a time-out of limitSeconds from t0
  // (logged, power off).
  template <typename Done>
  bool waitFor(Done done, double t0, double limitSeconds);
  int step(int n, uint32_t detentBit, bool setLimits);
  bool rightLimitTwice();
};

// Configuration phase: the back end and the mirror list; nonzero stops the phase.
[[nodiscard]] int MT_iReadConfig();
// [Mirror Turret Motor] "Motor Number" and "Axis Name": 1 when a channel above 0 is set.
[[nodiscard]] int MT_iReadMotorConfig(const ConfigSection& section);
// The "Mirror%d" keys: 1 when one of them is missing.
[[nodiscard]] int MT_iReadMirrorNames(const char* iniPath);
// Device start-up: homes the motor or logs in to the unit; 0 on success.
[[nodiscard]] int MT_iInitialize();
// Shut-down: logs out of the unit; 0 on success.
[[nodiscard]] int MT_iClose();
// 0..5; -1 without a back end or before homing, -2 when the unit could not be asked.
int MT_iGetPosition();
// Moves to position 0..5 and raises the mirror entry of the status report: 0, or nonzero
// for a failed move or a position outside 0..5 (refused, nothing sent).
[[nodiscard]] int MT_iSetPosition(int position);
// The keypad's step to the next (+1) or previous (-1) configured mirror.
[[nodiscard]] int MT_iStep(int direction);

void MT_iGetPosCommand();
void MT_iSetPosCommand();
void MT_iGetInfoCommand();
// "SET_FILTER,MT,stop,name,value1,value2,value3": 0 after the change (the reply stays the
// error form the command input prepared), 1 after a refusal.
int MT_iSetFilterCommand();
