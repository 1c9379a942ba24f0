#pragma once
// Lamps: arc or bulb lamps switched by a power output of the stage motor chassis (or an
// emulation), with a no-restrike and a no-shut-off time, and their bulb age and ignition
// count kept in the INI file. Lamp numbers are 1-based; times are whole seconds of the
// controller's clock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/config_section.h"

class LampSwitch {
 public:
  virtual ~LampSwitch() = default;
  virtual bool IsOn() = 0;
  // True on failure (the state stays).
  [[nodiscard]] virtual bool Switch(bool on) = 0;
  // Takes over the state of the switch this one replaces, without switching.
  virtual void adoptState(bool on) = 0;
};

// Prints what it would do and never fails.
class EmulatedLamp : public LampSwitch {
 public:
  explicit EmulatedLamp(std::string name) : name_(std::move(name)) {}
  bool IsOn() override { return state_; }
  [[nodiscard]] bool Switch(bool on) override;
  void adoptState(bool on) override { state_ = on; }

 private:
  bool state_ = false;
  std::string name_;
};

// A power output of the stage motor chassis (through the motor layer, which sends nothing
// under stage emulation).
class TaviLamp : public LampSwitch {
 public:
  explicit TaviLamp(int channel) : channel_(channel) {}
  bool IsOn() override { return state_; }
  [[nodiscard]] bool Switch(bool on) override;
  void adoptState(bool on) override { state_ = on; }
  int channel() const { return channel_; }

 private:
  bool state_ = false;
  int channel_;
};

// The rules of one lamp: no switch-on before the no-restrike time has passed since the
// switch-off, no switch-off before the no-shut-off time has passed since the switch-on.
class LampController {
 public:
  LampController(std::unique_ptr<LampSwitch> lampSwitch, int noRestrike, int noShutoff, int autoShutoff);

  int getOnDuration() const;
  int getOffDuration() const;
  int getNoShutoffLeft() const;
  int getNoRestrikeLeft() const;
  // Bulb age in seconds, the current on period included; 0..INT_MAX however long the bulb
  // burns or whatever age it was given.
  int getAge() const;
  void setAge(int seconds);
  // Ignitions, 0..INT_MAX.
  int getIgnitionCount() const { return ignitions_; }
  void setIgnitionCount(int n) { ignitions_ = n < 0 ? 0 : n; }
  bool isOn() const { return on_; }
  void markOn();
  void markOff();
  void extendActivity(int seconds);
  // 0 switched (or already so), the seconds still to wait, or -1 when the switch failed.
  [[nodiscard]] int switchOn();
  [[nodiscard]] int switchOff();
  // Follows the switch and applies the auto shut-off (nothing calls it).
  void poll();
  // The switch state, on flag and times of the lamp this one replaces (no switching).
  void takeOver(const LampController& old);
  LampSwitch& lampSwitch() const { return *switch_; }

 private:
  std::unique_ptr<LampSwitch> switch_;
  bool on_ = false;
  int onTime_ = 0;
  int offTime_ = 0;
  int activityEnd_ = 0;
  int noRestrike_;
  int noShutoff_;
  int autoShutoff_;
  int64_t age_ = 0;  // without the current on period, which may make it negative
  int ignitions_ = 0;
};

struct LampEntry {
  ConfigSection section;
  std::string name;  // "Name", commas made blanks
  LampController controller;
};
extern std::vector<LampEntry> g_Lamps;

// The lamps' clock (whole seconds) and sleep; NULL restores the controller's clock and
// UTL_vSleep. For tests.
using LampClockFn = int (*)();
using LampSleepFn = void (*)(int seconds);
void LAMP_vSetClock(LampClockFn now, LampSleepFn sleep);

// Builds count lamps from their INI sections ([Lamp] or [Lamp n]): 0, or 1 when the INI file
// is missing or an interface is unknown (the lamps built before stay).
[[nodiscard]] int LAMP_iInitialize(int count);
// Switches every lamp off, waiting at most maxWait seconds in all for lamps that may not be
// switched off yet: 0, or 1 when one failed or is still on.
[[nodiscard]] int LAMP_iSwitchAllOff(int maxWait);
// Writes every lamp's (lamp n's) "Bulb Age" and "Ignition Count": 0, or 1 (logged) when the
// file did not take them.
[[nodiscard]] int LAMP_iSaveAll();
[[nodiscard]] int LAMP_iSaveOne(int n);
// Records a new bulb: the date, the age of the bulb taken out, and the new bulb's age and
// ignition count, in one rewrite. 0, or 1 when the file did not take them (then unchanged).
[[nodiscard]] int LAMP_iRecordNewBulb(LampEntry& entry, int age, int ignitions);
// The lamp-state ("B") and lamp-hours ("G") entries of the status report.
void LAMP_vFlagLampStatus();
void LAMP_vFlagStatusChange();
int LAMP_iGetCount();
int LAMP_iIsOn(int n);
int LAMP_iGetAge(int n);
const char* LAMP_pcGetName(int n);
[[nodiscard]] int LAMP_iSwitch(int n, int on);
// The lamp number of the current command (see the implementation); 0 after the 705 reply.
[[nodiscard]] int LAMP_iGetLampArgument(int* argIndex, int minArgs);

int LAMP_iLampCommand();
int LAMP_iCheckCommand();
int LAMP_iStatusCommand();
int LAMP_iGetAgeCommand();
int LAMP_iSetAgeCommand();
int LAMP_iNewBulbCommand();
int LAMP_iWarmUpTimeCommand();
int LAMP_iReinitCommand();
int LAMP_iGetLampsCommand();
