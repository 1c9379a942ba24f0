// Lamps and their commands.
#include "illumination/lamp.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "stage/tm_motor.h"

std::vector<LampEntry> g_Lamps;

namespace {

// What the INI reader answers for a key without a value.
constexpr int kEmptyField = 16;

LampClockFn s_now = nullptr;
LampSleepFn s_sleep = nullptr;

int now() { return s_now ? s_now() : static_cast<int>(UTL_dGetSeconds(0)); }

void sleepSeconds(int seconds) {
  if (s_sleep) s_sleep(seconds);
  else UTL_vSleep(seconds);
}

LampEntry* entry(int n) { return n >= 1 && n <= static_cast<int>(g_Lamps.size()) ? &g_Lamps[n - 1] : nullptr; }

void reply(const char* format, ...) __attribute__((format(printf, 1, 2)));
void reply(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_Response.text, sizeof g_Response.text, format, ap);
  va_end(ap);
}

void succeed() {
  g_Response.status = 0;
  g_Response.deferred = 0;
}

// An argument slot that holds something (a missing one is empty or starts the ending).
bool present(int index) {
  if (index < 0 || index >= COM_MAX_ARGS) return false;
  const char* slot = g_pCommand->args[index];
  return slot[0] != '\0' && slot[0] != ';' && slot[0] != '\\';
}

// What a rebuilt lamp takes over from the lamp of the same section.
struct Carried {
  std::string section;
  const LampController* controller;
};

int initialize(int count, const std::vector<Carried>& carried) {
  char ini[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(ini, sizeof ini) != 0) return 1;
  bool plainSection = ConfigSection(ini, "Lamp").exists();
  for (int i = 1; i <= count; ++i) {
    char name[32];
    if (i == 1 && plainSection) snprintf(name, sizeof name, "Lamp");
    else snprintf(name, sizeof name, "%s %d", "Lamp", i);
    ConfigSection section(ini, name);
    std::string interface = section.getString("Interface", "");
    std::string lampName = section.getString("Name", "Emulated");
    std::replace(lampName.begin(), lampName.end(), ',', ' ');
    std::unique_ptr<LampSwitch> lampSwitch;
    if (interface.empty()) {
      UTL_vLogError("[%s] interface type is not specified.  Using emulated lamp.\n", name);
      interface = "Emulated";
    }
    if (strcasecmp(interface.c_str(), "Tavimor") == 0) {
      int channel = 13;
      if (section.readInt("Tavimor Channel", &channel)) {
        UTL_vLogInfo("[%s] %s not specified.  Using %d.\n", name, "Tavimor Channel", 13);
        channel = 13;
      }
      lampSwitch = std::make_unique<TaviLamp>(channel);
    } else if (strcasecmp(interface.c_str(), "Emulated") == 0) {
      // A "Name" that is there but empty names the lamp after its section.
      char text[CFG_TEXT_LEN];
      bool emptyName = CFG_iReadField(ini, name, "Name", text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, 0) ==
                       kEmptyField;
      lampSwitch = std::make_unique<EmulatedLamp>(emptyName ? name : lampName);
    } else {
      UTL_vLogInfo("[%s] unknown interface type %s.\n", name, interface.c_str());
      return 1;
    }
    LampController controller(std::move(lampSwitch), section.getInt("No Restrike Time", 30),
                              section.getInt("No Shutoff Time", 30), section.getInt("Auto Shutoff Time", 0));
    for (const Carried& c : carried)
      if (c.section == name) controller.takeOver(*c.controller);
    controller.setAge(section.getInt("Bulb Age", 0));
    controller.setIgnitionCount(section.getInt("Ignition Count", 0));
    g_Lamps.push_back(LampEntry{section, lampName, std::move(controller)});
  }
  return 0;
}

}  // namespace

// ---- switches ----

bool EmulatedLamp::Switch(bool on) {
  state_ = on;
  UTL_vLogInfo("Emulated Lamp: \"%s\" is now %s", name_.c_str(), on ? "on.\n" : "off.\n");
  return false;
}

bool TaviLamp::Switch(bool on) {
  if (TM_iWritePower(channel_, on ? 1 : 0) != 0) return true;
  state_ = on;
  return false;
}

// ---- controller ----

LampController::LampController(std::unique_ptr<LampSwitch> lampSwitch, int noRestrike, int noShutoff, int autoShutoff)
    : switch_(std::move(lampSwitch)), noRestrike_(noRestrike), noShutoff_(noShutoff), autoShutoff_(autoShutoff) {
  on_ = switch_->IsOn();
  if (on_) onTime_ = activityEnd_ = now();
}

int LampController::getOnDuration() const { return on_ ? now() - onTime_ : offTime_ - onTime_; }

int LampController::getOffDuration() const { return on_ ? onTime_ - offTime_ : now() - offTime_; }

int LampController::getNoShutoffLeft() const {
  int d = getOnDuration();
  return on_ && d < noShutoff_ ? noShutoff_ - d : 0;
}

int LampController::getNoRestrikeLeft() const {
  int d = getOffDuration();
  return !on_ && d < noRestrike_ ? noRestrike_ - d : 0;
}

int LampController::getAge() const {
  int64_t age = on_ ? age_ + getOnDuration() : age_;
  return static_cast<int>(std::clamp<int64_t>(age, 0, INT_MAX));
}

void LampController::setAge(int seconds) {
  // An age from the file may be negative or cut: no bulb is younger than new.
  const int64_t age = seconds < 0 ? 0 : seconds;
  age_ = on_ ? age - getOnDuration() : age;
}

void LampController::markOn() {
  if (ignitions_ < INT_MAX) ++ignitions_;
  on_ = true;
  onTime_ = activityEnd_ = now();
}

void LampController::markOff() {
  on_ = false;
  offTime_ = now();
  age_ = std::clamp<int64_t>(age_ + (offTime_ - onTime_), INT64_MIN / 2, INT_MAX);
}

void LampController::extendActivity(int seconds) {
  if (on_) activityEnd_ = std::max(activityEnd_, now() + seconds);
}

int LampController::switchOn() {
  if (on_) {
    extendActivity(0);
    return 0;
  }
  if (int left = getNoRestrikeLeft()) return left;
  if (switch_->Switch(true)) return -1;
  markOn();
  return 0;
}

int LampController::switchOff() {
  if (!on_) return 0;
  if (int left = getNoShutoffLeft()) return left;
  if (switch_->Switch(false)) return -1;
  markOff();
  return 0;
}

void LampController::poll() {
  bool switchOn = switch_->IsOn();
  if (switchOn != on_) {
    if (switchOn) markOn();
    else markOff();
  } else if (on_ && autoShutoff_ != 0 && now() - activityEnd_ > autoShutoff_) {
    // A lamp not yet allowed off is tried again at the next poll.
    if (switchOff() < 0) UTL_vLogError("The lamp did not switch off after its idle time.\n");
  }
}

void LampController::takeOver(const LampController& old) {
  switch_->adoptState(old.switch_->IsOn());
  on_ = old.on_;
  onTime_ = old.onTime_;
  offTime_ = old.offTime_;
  activityEnd_ = old.activityEnd_;
}

// ---- module ----

void LAMP_vSetClock(LampClockFn clock, LampSleepFn sleep) {
  s_now = clock;
  s_sleep = sleep;
}

int LAMP_iInitialize(int count) { return initialize(count, {}); }

int LAMP_iSwitchAllOff(int maxWait) {
  if (g_Lamps.empty()) return 0;
  for (;;) {
    int wait = 0;
    bool failed = false;
    for (LampEntry& e : g_Lamps) {
      int r = e.controller.switchOff();
      if (r < 0) failed = true;
      else if (r > 0 && (wait == 0 || r < wait)) wait = r;
    }
    if (wait == 0 || wait > maxWait) return failed || wait > 0 ? 1 : 0;
    UTL_vLogInfo("Waiting %d seconds until a lamp may be switched off...\n", wait);
    sleepSeconds(wait);
    maxWait -= wait;
  }
}

int LAMP_iSaveOne(int n) {
  LampEntry* e = entry(n);
  if (!e) return 0;
  // Both in one rewrite: a file that takes one takes the other.
  if (!e->section.setFields({{"Bulb Age", std::to_string(e->controller.getAge())},
                             {"Ignition Count", std::to_string(e->controller.getIgnitionCount())}}))
    return 0;
  UTL_vLogError("Unable to save the bulb age of lamp %d.\n", n);
  return 1;
}

int LAMP_iSaveAll() {
  int failed = 0;
  for (int n = 1; n <= LAMP_iGetCount(); ++n) failed |= LAMP_iSaveOne(n);
  return failed;
}

int LAMP_iRecordNewBulb(LampEntry& e, int age, int ignitions) {
  time_t t = time(nullptr);
  struct tm local {};
  localtime_r(&t, &local);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d", &local);
  // The bulb taken out had burnt as long as the lamp counts now; the record and the new
  // bulb's age and count go into the file together or not at all.
  return e.section.setFields({{"Bulb Changed", date},
                              {"Prior Bulb Aged", std::to_string(e.controller.getAge())},
                              {"Ignition Count", std::to_string(ignitions)},
                              {"Bulb Age", std::to_string(age)}})
             ? 1
             : 0;
}

void LAMP_vFlagLampStatus() {
  for (StatusChannel* c : g_StatusChannels) c->lampSwitched = 1;
}

void LAMP_vFlagStatusChange() {
  for (StatusChannel* c : g_StatusChannels) c->lampAgesChanged = 1;
}

int LAMP_iGetCount() { return static_cast<int>(g_Lamps.size()); }

int LAMP_iIsOn(int n) {
  LampEntry* e = entry(n);
  return e && e->controller.isOn() ? 1 : 0;
}

int LAMP_iGetAge(int n) {
  LampEntry* e = entry(n);
  return e ? e->controller.getAge() : 0;
}

const char* LAMP_pcGetName(int n) {
  LampEntry* e = entry(n);
  return e ? e->name.c_str() : nullptr;
}

int LAMP_iSwitch(int n, int on) {
  LampEntry* e = entry(n);
  if (!e) return -1;
  return on ? e->controller.switchOn() : e->controller.switchOff();
}

// A command with fewer than minArgs arguments means lamp 1 and consumes nothing; otherwise
// the argument at *argIndex is the lamp (1 when it is missing), and *argIndex moves past it.
// A lamp that does not exist, or an argument that is there but not a number, answers 705.
int LAMP_iGetLampArgument(int* argIndex, int minArgs) {
  int lamp = 1;
  bool consumed = g_pCommand->argCount >= minArgs;
  if (consumed && present(*argIndex) &&
      COM_iGetArgument(g_pCommand, *argIndex, COM_ARG_INT, &lamp, nullptr, nullptr, 0) != 0)
    lamp = 0;
  if (!entry(lamp)) {
    g_Response.status = 705;
    reply("Invalid lamp number.");
    return 0;
  }
  if (consumed) ++*argIndex;
  return lamp;
}

// ---- commands ----

int LAMP_iLampCommand() {
  int arg = 0;
  int lamp = LAMP_iGetLampArgument(&arg, 2);
  if (!lamp) return 1;
  int state = 0;
  if (COM_iGetArgument(g_pCommand, arg, COM_ARG_INT, &state, nullptr, nullptr, 1) != 0) {
    g_Response.status = -1;
    reply("SYNTAX ERROR: use \"LAMP,lampNum,newState\"\n");
    return 1;
  }
  int r = LAMP_iSwitch(lamp, state);
  if (r > 0) {
    g_Response.status = 700;
    g_Response.kind = 5;
    reply("Lamp %d will be ready in %d seconds.\n", lamp, r);
    UTL_vLogInfo("%s", g_Response.text);
    return 1;
  }
  if (r < 0) {
    g_Response.status = 704;
    g_Response.kind = 2;
    reply("The lamp could not be switched %s.", state ? "on" : "off");
    return 1;
  }
  LAMP_vFlagLampStatus();
  succeed();
  // The lamp did switch: an age the file did not take is logged, and saved again later.
  (void)LAMP_iSaveOne(lamp);
  return 0;
}

int LAMP_iCheckCommand() {
  int arg = 0;
  int lamp = LAMP_iGetLampArgument(&arg, 0);
  if (!lamp) return 1;
  int state = 0;
  if (COM_iGetArgument(g_pCommand, arg, COM_ARG_INT, &state, nullptr, nullptr, 1) != 0) {
    g_Response.status = -1;
    reply("SYNTAX ERROR: use \"LAMP_CHECK,lampNum,newState\"\n");
    return 1;
  }
  const LampController& c = g_Lamps[static_cast<size_t>(lamp - 1)].controller;
  reply("%d", state ? c.getNoRestrikeLeft() : c.getNoShutoffLeft());
  succeed();
  return 0;
}

int LAMP_iStatusCommand() {
  int arg = 0;
  int lamp = LAMP_iGetLampArgument(&arg, 1);
  if (!lamp) return 1;
  reply("%d", LAMP_iIsOn(lamp));
  succeed();
  return 0;
}

int LAMP_iGetAgeCommand() {
  int arg = 0;
  int lamp = LAMP_iGetLampArgument(&arg, 1);
  if (!lamp) return 1;
  int age = LAMP_iGetAge(lamp);
  reply("%.1f", age / 3600.0);
  succeed();
  g_Response.kind = 5;
  UTL_vLogInfo("The current bulb age is %d:%02d:%02d (hours:min:sec).\n", age / 3600, age / 60 % 60, age % 60);
  return 0;
}

int LAMP_iSetAgeCommand() {
  int arg = 0;
  int lamp = LAMP_iGetLampArgument(&arg, 2);
  if (!lamp) return 1;
  int seconds = 0;
  // A bulb has no negative age.
  if (COM_iGetArgument(g_pCommand, arg, COM_ARG_INT, &seconds, nullptr, nullptr, 1) != 0 || seconds < 0) {
    g_Response.status = -1;
    reply("SYNTAX ERROR: use \"LAMP_SETAGE, lampNum, iSeconds \"\n");
    UTL_vLogError("%s", g_Response.text);
    return 1;
  }
  g_Lamps[static_cast<size_t>(lamp - 1)].controller.setAge(seconds);
  LAMP_vFlagStatusChange();
  succeed();
  return 0;
}

int LAMP_iNewBulbCommand() {
  int arg = 0;
  int lamp = LAMP_iGetLampArgument(&arg, 1);
  if (!lamp) return 1;
  LampEntry& e = g_Lamps[static_cast<size_t>(lamp - 1)];
  // The new bulb has burnt only for the current on period. The lamp keeps the old bulb's age
  // and count unless the file took the new ones.
  const bool on = e.controller.isOn();
  const int age = on ? e.controller.getOnDuration() : 0, ignitions = on ? 1 : 0;
  if (LAMP_iRecordNewBulb(e, age, ignitions) != 0) {
    reply("ERROR: Error writing the bulb record of lamp %d.\n", lamp);
    UTL_vLogError("%s", g_Response.text);
    return 1;
  }
  e.controller.setAge(age);
  e.controller.setIgnitionCount(ignitions);
  succeed();
  LAMP_vFlagStatusChange();
  return 0;
}

int LAMP_iWarmUpTimeCommand() {
  int arg = 0;
  int lamp = LAMP_iGetLampArgument(&arg, 1);
  if (!lamp) return 1;
  const LampEntry& e = g_Lamps[static_cast<size_t>(lamp - 1)];
  int warmUp = e.section.getInt("WarmUp Time", 30);
  int left = e.controller.isOn() ? warmUp - e.controller.getOnDuration() : warmUp;
  reply("%d", std::max(left, 0));
  succeed();
  return 0;
}

int LAMP_iReinitCommand() {
  int number = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &number, nullptr, nullptr, 0) != 0) number = 0;
  // Only the lamps the instrument has: a huge number would build lamp after lamp for ever.
  int configured = 0;
  char ini[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(ini, sizeof ini) == 0)
    CFG_iReadField(ini, "Microscope Configuration", "Number of Lamps", nullptr, CFG_TYPE_INT, &configured, nullptr,
                   nullptr, nullptr, 0);
  if (number < 0 || number > std::max(configured, LAMP_iGetCount())) {
    g_Response.status = 705;
    reply("Invalid lamp number.");
    return 0;
  }
  if (number == 0) number = LAMP_iGetCount();
  // The old lamps are not switched: a lamp that is on stays on, and its rebuilt entry keeps
  // its state and times so that its rules and the shut-down still hold.
  std::vector<LampEntry> old = std::move(g_Lamps);
  g_Lamps.clear();
  std::vector<Carried> carried;
  for (const LampEntry& e : old) carried.push_back({e.section.section(), &e.controller});
  if (initialize(number, carried) == 0) succeed();
  return 0;
}

int LAMP_iGetLampsCommand() {
  std::string text = std::to_string(LAMP_iGetCount());
  for (const LampEntry& e : g_Lamps) text += "," + e.name;
  reply("%s", text.c_str());
  succeed();
  return 0;
}
