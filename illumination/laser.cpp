// The lasers: their records and reader, chassis start-up and close, power, activation,
// timers, the chassis check of the idle chores, the ready wait and the shutter pulses.
#include "illumination/laser.h"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "illumination/mic.h"
#include "illumination/pwx2.h"
#include "illumination/sh_shutter.h"

LaserRecord* g_Lasers = nullptr;
int g_LaserCount = 0;
int g_LaserChassis = 0;
int g_ExpanderCount = 0;
int g_ExpanderPosition = 1;
int g_LasersReady = 0;
int g_LaserChassisOn = 0;
int g_LaserShutter = -1;

namespace {

constexpr const char* kConfigSection = "Laser Configuration";
constexpr int kChassisMic = 2;
constexpr int kChassisUsb = 3;
constexpr int kQvioModel = 4;
constexpr double kWarmUpSeconds = 60;
constexpr double kSwitchOnPercent = 0.1;
constexpr double kPowerChangePercent = 0.01;
constexpr double kPulseSleep = 0.125;
constexpr double kPulseGapSleep = 0.25;
constexpr double kMinimumSeconds = 1e-6;
// Between chassis checks of the ready wait: each check is a round trip to the module.
constexpr double kReadyPollSeconds = 0.005;

// The controller's warm-up of the module's lasers; end-to-end tests shorten it with
// RK200_LASER_WARMUP_SECONDS (0 to 60), as the unit tests do with their scripted clock.
double warmUpSeconds() {
  const char* text = getenv("RK200_LASER_WARMUP_SECONDS");
  if (!text) return kWarmUpSeconds;
  char* end = nullptr;
  double v = strtod(text, &end);
  return (end != text && v >= 0 && v <= kWarmUpSeconds) ? v : kWarmUpSeconds;
}

double realNow() { return UTL_dGetSeconds(0); }
LASER_ClockFn s_now = realNow;
LASER_SleepFn s_sleep = UTL_vSleep;

bool validLaser(int n) { return g_Lasers && n >= 0 && n < g_LaserCount; }

void raiseLaserFlag() {
  for (StatusChannel* c : g_StatusChannels) c->laserChanged = 1;
}

void readInt(const char* file, const char* section, const char* key, int* value) {
  CFG_iReadField(file, section, key, nullptr, CFG_TYPE_INT, value, nullptr, nullptr, nullptr, g_CfgWarn);
}

void readDouble(const char* file, const char* section, const char* key, double* value) {
  CFG_iReadField(file, section, key, nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, value, g_CfgWarn);
}

// A text key into out (size bytes), commas turned into '-' (the replies separate fields
// with commas); empty when the key is missing or has no value.
void readName(const char* file, const char* section, const char* key, char* out, size_t size) {
  char text[CFG_TEXT_LEN];
  if (CFG_iReadField(file, section, key, text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, g_CfgWarn) != 0)
    text[0] = '\0';
  snprintf(out, size, "%s", text);
  for (char* p = out; *p; ++p)
    if (*p == ',') *p = '-';
}

void readLaserSection(LaserRecord& l, const char* file, const char* section) {
  readName(file, section, "Name", l.name, sizeof l.name);
  readName(file, section, "Description", l.description, sizeof l.description);
  if (!l.name[0]) snprintf(l.name, sizeof l.name, "%.*s", static_cast<int>(sizeof l.name - 1), l.description);
  if (!l.description[0]) snprintf(l.description, sizeof l.description, "%s", l.name);
  if (!l.name[0]) {
    snprintf(l.name, sizeof l.name, "Unknown");
    snprintf(l.description, sizeof l.description, "Unknown");
  }
  readInt(file, section, "Type", &l.type);
  readInt(file, section, "Channel", &l.channel);
  readDouble(file, section, "Wavelength", &l.wavelength);
  readDouble(file, section, "Bandpass", &l.bandpass);
  char method[CFG_TEXT_LEN];
  if (CFG_iReadField(file, section, "Control Method", method, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr,
                     g_CfgWarn) == 0)
    l.controlMethod = strcmp(method, "Strobed") == 0 ? 2 : 1;
  readDouble(file, section, "Min MilliVolts", &l.minMilliVolts);
  readDouble(file, section, "Max MilliVolts", &l.maxMilliVolts);
  readInt(file, section, "Strobe Polarity", &l.strobePolarity);
  readDouble(file, section, "Strobe Time", &l.strobeTime);
  readDouble(file, section, "Maximum Power (mw)", &l.maxPowerMw);
  readDouble(file, section, "Minimum Power (pct)", &l.minPowerPct);
  readDouble(file, section, "Maximum Power (pct)", &l.maxPowerPct);
  readInt(file, section, "Power Mode", &l.powerMode);
  readDouble(file, section, "Pulse Rate Min", &l.pulseRateMin);
  readDouble(file, section, "Pulse Rate Max", &l.pulseRateMax);
  readDouble(file, section, "Power Change Delay", &l.powerChangeDelay);
  readDouble(file, section, "Max Dormant Time", &l.maxDormant);
}

void freeList() {
  delete[] g_Lasers;
  g_Lasers = nullptr;
  g_LaserCount = 0;
}

enum class PulseWait { kWaited, kAborted, kInterlock, kNoEmission };

// The waits of a pulse: onSeconds or offSeconds in steps of at most `step`, with the
// client's abort checked after each, and for a laser of the laser module its interlock: an
// interlock that opens (or a module that no longer answers) ends the pulse as a failure. While
// the shutter is open (emitting given), so does an emission that stopped: no light reaches
// the sample any more.
PulseWait waitAbortable(double seconds, double step, const LaserRecord& laser, bool emitting) {
  double start = s_now();
  for (;;) {
    double left = seconds - (s_now() - start);
    if (!(left > 0)) return PulseWait::kWaited;  // also nan
    s_sleep(std::min(step, left));
    if (COM_iCheckAbort()) return PulseWait::kAborted;
    if (laser.chassis != kChassisUsb) continue;
    if (PWX2_CheckInterlockStatus(0) != 0) return PulseWait::kInterlock;
    if (emitting && PWX2_iIsLaserPowered(laser.channel) != 1) return PulseWait::kNoEmission;
  }
}

// The laser module's answer to the interlock and chassis question, and what follows.
int checkUsbChassis(int active, bool* changed) {
  // The active laser is one of the table's, the only thing a timer refuses.
  if (PWX2_iTakeInterlockFlag() && active >= 0) (void)LASER_iResetUseTimer(active);
  int r = PWX2_CheckInterlockStatus(1);
  int last = r;
  if (r < 0) {
    // The module is gone: what its close could not do is logged, and the lasers stay off
    // until it is connected again.
    (void)LASER_iClose(0);
    // Seen off, so that the check after a reconnect brings a laser back.
    g_LaserChassisOn = 0;
    UTL_vLogError("The X4 laser chassis appears to have been powered off.\n");
    *changed = true;
  } else if (!g_LaserChassisOn && r == 0) {
    g_LaserChassisOn = 1;
    last = active < 0 ? LASER_iSetActiveLaser(0) : PWX2_SetActiveChannel(g_Lasers[active].channel);
    if (g_LaserShutter > 0) last = SH_Close(g_LaserShutter);
    *changed = true;
  } else if (g_LaserChassisOn && r > 0) {
    g_LaserChassisOn = 0;
    last = PWX2_SetActiveChannel(0);
    *changed = true;
  }
  return last;
}

int checkMicChassis(int active, bool* changed) {
  int on = MIC_iPwxIsOn();
  int last = on;
  if (!g_LaserChassisOn && on > 0) {
    g_LaserChassisOn = 1;
    int n = std::max(active, 0);
    last = LASER_iSetActiveLaser(n);
    g_Lasers[n].powered = 1;
    // The laser is one of the table's, the only thing a timer refuses.
    (void)LASER_iSetTimer(n, g_Lasers[n].powerChangeDelay);
    if (g_LaserShutter > 0) last = SH_Close(g_LaserShutter);
    *changed = true;
  } else if (g_LaserChassisOn && on == 0) {
    g_LaserChassisOn = 0;
    for (int i = 0; i < g_LaserCount; ++i) g_Lasers[i].powered = g_Lasers[i].status = 0;
    const bool shutterFailed = g_LaserShutter > 0 && SH_Close(g_LaserShutter) != 0;
    last = MIC_iSetLaserActive(0);
    if (shutterFailed && last == 0) last = -1;
    *changed = true;
  }
  return last;
}

void standBy(int n);

// A laser module that stopped answering is asked again this often (each ask is brief).
constexpr double kReturnRetrySeconds = 2;
double s_nextReturnTry = -HUGE_VAL;

// The laser module answers again after a silence that did not close it: it has closed its
// shutters and switched every emission off, so no laser is on or settling any more.
void lasersAfterReturn() {
  for (int n = 0; n < g_LaserCount && g_Lasers; ++n) {
    LaserRecord& l = g_Lasers[n];
    l.active = 0;
    if (l.status == LASER_WARMING_UP) continue;
    l.powered = 0;
    l.status = LASER_OFF;
    l.switchOnFailures = 0;
    l.offOwed = 0;
    l.timerLeft = l.timerEnd = 0;
  }
  // Seen off, so that the chassis check selects a laser again.
  g_LaserChassisOn = 0;
}

// The idle chore's part for a module that does not answer: a close it owes is done, and
// the lasers' state read afresh, once it answers again.
bool retryReturningModule() {
  if (g_LaserChassis != kChassisUsb || !PWX2_iAwaitsReturn()) return false;
  const double now = s_now();
  if (now < s_nextReturnTry) return false;
  s_nextReturnTry = now + kReturnRetrySeconds;
  const int r = PWX2_iRetryReturn();
  if (r == 1) lasersAfterReturn();
  return r > 0;
}

// A laser of the module that is not emitting when its settle timer ends is asked again on a
// timer of at least this long, and after this many timers is switched off: the check runs
// in the idle chore, which must not wait for emission that never comes.
constexpr double kSwitchOnRetrySeconds = 5;
constexpr int kSwitchOnAttempts = 3;
constexpr double kSwitchOnWaitSeconds = 0.5;

void stopTimer(LaserRecord& l) {
  l.timerLeft = 0;
  l.timerEnd = 0;
}

// A settle timer that ran out: the laser module's laser must be emitting before its level
// is sent.
void settled(int n) {
  LaserRecord& l = g_Lasers[n];
  if (l.chassis == kChassisUsb) {
    // Put on standby by a low power while it was still switching on.
    if (l.lastUse != LASER_NEVER_USED && s_now() - l.lastUse > l.maxDormant) {
      stopTimer(l);
      l.switchOnFailures = 0;
      standBy(n);
      return;
    }
    int emitting = PWX2_iIsLaserPowered(l.channel);
    if (emitting == 0) emitting = PWX2_iRequestEmission(l.channel, kSwitchOnWaitSeconds);
    if (emitting <= 0) {
      if (++l.switchOnFailures >= kSwitchOnAttempts) {
        UTL_vLogError("Laser %s did not start emitting after %d attempts; it is switched off.\n", l.name,
                      kSwitchOnAttempts);
        stopTimer(l);
        l.switchOnFailures = 0;
        standBy(n);
        return;
      }
      l.status = LASER_SETTLING;
      l.timerLeft = std::max(l.powerChangeDelay, kSwitchOnRetrySeconds);
      l.timerEnd = s_now() + l.timerLeft;
      return;
    }
    l.switchOnFailures = 0;
    l.status = LASER_READY;
    if (LASER_iSetPower(n, l.powerPct) != 0) {
      // Not ready at a level it did not take: the next timer sends it again.
      UTL_vLogError("Laser %s did not take its power level; it is tried again.\n", l.name);
      l.status = LASER_SETTLING;
      l.timerLeft = std::max(l.powerChangeDelay, kSwitchOnRetrySeconds);
      l.timerEnd = s_now() + l.timerLeft;
      return;
    }
  } else {
    l.status = LASER_READY;
  }
  // The laser is one of the table's, the only thing a timer refuses.
  (void)LASER_iResetUseTimer(n);
  stopTimer(l);
}

void standBy(int n) {
  LaserRecord& l = g_Lasers[n];
  if (l.active && LASER_iSetActiveLaser(-1) != 0)
    UTL_vLogError("LASER_iUpdatetimers: unable to deactivate laser %s for standby.\n", l.name);
  if (l.chassis == kChassisUsb) {
    if (PWX2_EnableEmission(l.channel, 0) != 0) {
      UTL_vLogError("LASER_iUpdatetimers: error placing laser %s into standby mode.\n", l.name);
      // It still emits: it stays powered, and its timers leave it alone, until the module
      // takes the off (LASER_iRetryOwedOffs).
      l.offOwed = 1;
      return;
    }
  } else {
    l.active = 0;
  }
  l.offOwed = 0;
  l.powered = 0;
  l.status = LASER_OFF;
  UTL_vLogInfo("Laser %s is now standing by.\n", l.name);
}

}  // namespace

// ---- clock ----

void LASER_vSetClock(LASER_ClockFn now, LASER_SleepFn sleep) {
  s_now = now ? now : realNow;
  s_sleep = sleep ? sleep : UTL_vSleep;
  PWX2_vSetSleep(sleep);
  s_nextReturnTry = -HUGE_VAL;
}

double LASER_dNow() { return s_now(); }

// ---- configuration and lifecycle ----

int LASER_iInitializeStructures(int count) {
  if (count < 1) {
    UTL_vLogError("LASER_iInitializeStructures: no lasers to initialize structures for.\n");
    return -1;
  }
  if (g_Lasers) {
    UTL_vLogError("LASER_iInitializeStructures: laser list already exists!\n");
    return -1;
  }
  g_Lasers = new (std::nothrow) LaserRecord[static_cast<size_t>(count)];
  if (!g_Lasers) {
    UTL_vLogError("LASER_iInitializeStructures: Unable to allocate laser list memory.\n");
    return -1;
  }
  g_LaserCount = count;
  return 0;
}

int LASER_iReadConfig() {
  UTL_vLogInfo("Determining laser configuration...\n");
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return 1;
  g_LaserChassis = 0;
  readInt(file, kConfigSection, "Chassis Type", &g_LaserChassis);
  PWX2_vSetAvailable(g_LaserChassis == kChassisUsb);
  // A negative type is as unknown as one above 3.
  if (g_LaserChassis > kChassisUsb || g_LaserChassis < 0) {
    UTL_vLogError("Invalid laser chassis type (%d)...\n", g_LaserChassis);
    g_LaserChassis = 0;
    return 1;
  }
  if (g_LaserChassis < kChassisMic) return 0;
  int allowed = g_LaserChassis == kChassisMic ? 3 : 4;

  int result = 0;
  int count = 0;
  readInt(file, kConfigSection, "Number Of Lasers", &count);
  if (count > allowed) {
    UTL_vLogError("Too many lasers in configuration (%d).  Maximum allowed is %d.\n", count, allowed);
    count = allowed;
    result = 1;
  } else if (count < 1) {
    UTL_vLogInfo("No lasers are configured, ignoring laser hardware.\n");
    g_LaserChassis = 0;
    return 0;
  }
  UTL_vLogInfo(" - configuring a type %d PWX with %d laser(s).\n", g_LaserChassis, count);
  if (LASER_iInitializeStructures(count) != 0) {
    g_LaserChassis = 0;
    g_LaserCount = 0;
    return -1;
  }
  g_ExpanderCount = 0;
  readInt(file, kConfigSection, "Number of Expander Positions", &g_ExpanderCount);
  if (g_LaserChassis == kChassisUsb) {
    int triggers = 1;
    readInt(file, kConfigSection, "Input Triggers", &triggers);
    // The module has four trigger inputs; a count outside them has no mask.
    if (triggers < 0 || triggers > 4 || PWX2_SetTriggerMask((1 << triggers) - 1) != 0)
      UTL_vLogError("PWX2_SetTriggerMask: requested trigger mask is invalid (%d,%d).\n", triggers, 4);
  }
  int strobed = -1;  // the first strobed laser of chassis 2
  char section[64];
  for (int n = 0; n < g_LaserCount; ++n) {
    snprintf(section, sizeof section, "%s %d", "Laser", n + 1);
    LaserRecord& l = g_Lasers[n];
    readLaserSection(l, file, section);
    if (g_LaserChassis == kChassisMic && l.controlMethod == 2) {
      if (strobed >= 0) {
        UTL_vLogError("Only 1 laser can have strobed control (%d,%d)\n", g_Lasers[strobed].channel, l.channel);
        return -1;
      }
      strobed = n;
    }
  }
  return result;
}

int LASER_iInitialize() {
  UTL_vLogInfo("Initializing Photon Wave Laser Module...\n");
  g_LaserShutter = SH_iFindLaserShutter();
  int r = 0;
  switch (g_LaserChassis) {
    case 0:
      UTL_vLogInfo(" - A laser chassis has not been configured for this system.\n");
      return 0;
    case 1:
      // The reader configures no lasers for type 1: nothing to start or to watch.
      UTL_vLogInfo(" - WARNING: a type 1 laser chassis has no lasers; it is not started.\n");
      return 0;
    case kChassisMic:
      if (MIC_iGetModel() == 0) {
        UTL_vLogError("LASER_iInitialize: a MIC is not configured for this system.\n");
        return -1;
      }
      r = MIC_iInitializePWX();
      for (int n = 0; r == 0 && n < g_LaserCount; ++n)
        if (g_Lasers[n].controlMethod == 2) r = MIC_iSetLaserStrobe(g_Lasers[n].channel);
      if (r == 0) r = MIC_iSetLaserActive(g_Lasers[0].channel);
      break;
    case kChassisUsb:
      if (PWX2_Open() != 0) {
        UTL_vLogError(" - %s\n", "Unable to connect to PWX device.  It might be disconnected or powered off.");
        return 0;
      }
      for (int n = 0; r == 0 && n < g_LaserCount; ++n) {
        r = PWX2_SetLaserPowerSupply(g_Lasers[n].channel, 1);
        if (r == 0) r = LASER_iSetTimer(n, warmUpSeconds());
        if (r == 0) r = MIC_iEnableCameraTriggers();
        if (r == 0) r = LASER_iEnableCameraTrigger();
      }
      break;
    default:
      UTL_vLogError("LASER_iInitialize: invalid laser chassis type (%d).\n", g_LaserChassis);
      return -1;
  }
  if (r == 1) return 0;
  if (r != 0) return r;
  g_LasersReady = 1;
  for (int n = 0; n < g_LaserCount; ++n) g_Lasers[n].chassis = g_LaserChassis;
  return 0;
}

int LASER_iClose(int release) {
  int result = g_LaserChassis == kChassisUsb ? PWX2_iClose() : 0;
  g_LasersReady = 0;
  if (release) {
    freeList();
  } else if (g_Lasers) {
    // A module that does not answer cannot take the deselection: the lasers are off all
    // the same, and the module's pending close switches them off there.
    (void)LASER_iSetActiveLaser(-1);
    for (int n = 0; n < g_LaserCount; ++n)
      g_Lasers[n].status = g_Lasers[n].powered = g_Lasers[n].active = g_Lasers[n].offOwed = 0;
  }
  return result;
}

// ---- queries ----

int LASER_iGetChassisType() { return g_LaserChassis; }
int LASER_iGetNumLasers() { return g_LaserCount; }
int LASER_iIsUsbChassis() { return g_LaserChassis == kChassisUsb ? 1 : 0; }

int LASER_iLaserReady(int n) {
  if (!validLaser(n)) {
    UTL_vLogError("LASER_iLaserReady: invalid laser ID %d.\n", n);
    return 0;
  }
  return g_Lasers[n].status == LASER_READY ? 1 : 0;
}

int LASER_iGetLaserStatus(int n) {
  if (!validLaser(n)) {
    UTL_vLogError("LASER_iGetLaserStatus: invalid laser ID %d.\n", n);
    return -1;
  }
  return g_Lasers[n].status;
}

int LASER_iIsLaserPowered(int n) {
  if (!validLaser(n)) {
    UTL_vLogError("LASER_iIsLaserPowered: invalid laser ID %d.\n", n);
    return -1;
  }
  return g_Lasers[n].powered;
}

int LASER_iIsLaserActive(int n) {
  if (!validLaser(n)) {
    UTL_vLogError("LASER_iIsLaserActive: invalid laser ID %d.\n", n);
    return -1;
  }
  return g_Lasers[n].active;
}

double LASER_dGetMinimumPower(int n) {
  if (!validLaser(n)) {
    UTL_vLogError("LASER_dGetMinimumPower: Requested laser %d is invalid.\n", n);
    return -1;
  }
  return g_Lasers[n].minPowerPct;
}

double LASER_dGetLaserValue(int n) { return validLaser(n) ? g_Lasers[n].timerLeft : 0; }

int LASER_iFindActiveIndex() {
  for (int n = 0; n < g_LaserCount && g_Lasers; ++n)
    if (g_Lasers[n].active) return n;
  return -1;
}

int LASER_iGetActiveLaser() {
  if (!g_LasersReady) return -1;
  if (!g_LaserChassisOn) return -2;
  return LASER_iFindActiveIndex() + 1;
}

// ---- operations ----

int LASER_iResetUseTimer(int n) {
  if (!validLaser(n)) return -1;
  LaserRecord& l = g_Lasers[n];
  l.lastUse = s_now();
  // Used again while the module still owes its standby: it is in use, and goes on standby
  // only once it has been dormant again.
  if (l.offOwed) {
    l.offOwed = 0;
    UTL_vLogInfo("Laser %s is in use again: the standby the module refused is given up.\n", l.name);
  }
  return 0;
}

int LASER_iSetTimer(int n, double seconds) {
  if (!validLaser(n)) {
    UTL_vLogError("LASER_iSetTimer: requested laser index %d is invalid.\n", n);
    return -1;
  }
  LaserRecord& l = g_Lasers[n];
  double now = s_now();
  if (l.timerEnd > now + seconds) {
    if (g_LogLevel >= 1) UTL_vLogInfo("LASER_iSetTimer: requested laser already has longer timer set.\n");
    return 0;
  }
  l.status = l.powered ? LASER_SETTLING : LASER_WARMING_UP;
  l.timerLeft = seconds;
  l.timerEnd = now + seconds;
  return 0;
}

int LASER_iSetPower(int n, double percent) {
  if (!validLaser(n)) {
    UTL_vLogError("LASER_iSetPower: Requested laser ID %d is invalid.\n", n);
    return -1;
  }
  LaserRecord& l = g_Lasers[n];
  // A lost or closed laser module takes nothing: its lasers stay as the loss left them.
  if (l.chassis == kChassisUsb && !g_LasersReady) {
    UTL_vLogError("LASER_iSetPower: the laser module is not connected.\n");
    return -1;
  }
  // A power that is no number would reach the device as "nan".
  if (!std::isfinite(percent)) {
    UTL_vLogError("LASER_iSetPower: requested power %f is not a number.\n", percent);
    return -1;
  }
  double c = std::max(l.minPowerPct, std::min(percent, l.maxPowerPct));
  if (l.chassis == kChassisMic) {
    if (!l.powered) {
      UTL_vLogError("LASER_iSetPower: Attempted to adjust power of inactive laser.\n");
      return -1;
    }
    double span = l.maxPowerPct - l.minPowerPct;
    // Equal limits leave a single setting: its minimum voltage.
    double millivolts =
        span != 0 ? l.minMilliVolts + (l.maxMilliVolts - l.minMilliVolts) * (c - l.minPowerPct) / span
                  : l.minMilliVolts;
    int r = MIC_iSetLaserPower(l.channel, static_cast<int>(millivolts), l.controlMethod == 2);
    if (r != 0) return r;
  } else if (l.chassis == kChassisUsb) {
    // Switched on again by the client while its standby is owed: it keeps emitting, even
    // should the module not take the level. The laser is one of the table's, the only thing a
    // timer refuses.
    if (c > kSwitchOnPercent && l.offOwed) (void)LASER_iResetUseTimer(n);
    if (c > kSwitchOnPercent && !l.powered) {
      l.powered = 1;
      l.switchOnFailures = 0;
      // Not waited for long: the end of the settle timer looks for the emission again. A
      // request the module refused leaves the laser off.
      if (PWX2_iRequestEmission(l.channel, kSwitchOnWaitSeconds) < 0) {
        l.powered = 0;
        return -1;
      }
      // The laser is one of the table's, the only thing a timer refuses.
      (void)LASER_iSetTimer(n, l.powerChangeDelay);
    } else {
      int r = PWX2_iSetLaserPower(l.channel, c * l.maxPowerMw / 100);
      if (r != 0) return r;
    }
  } else {
    return -1;
  }
  if (std::fabs(c - l.powerPct) > kPowerChangePercent) {
    // The laser is one of the table's, the only thing a timer refuses.
    (void)LASER_iSetTimer(n, l.powerChangeDelay);
    l.powerPct = c;
  }
  // The laser is one of the table's, the only thing a timer refuses.
  (void)LASER_iResetUseTimer(n);
  return 0;
}

int LASER_iSetActiveLaser(int n) {
  if (g_LaserChassis == 0) {
    UTL_vLogError("LASER_iSetActiveLaser: The current system configuration does not support lasers.\n");
    return -1;
  }
  if (SH_Close(g_LaserShutter) != 0) {
    UTL_vLogError("LASER_iSetActiveLaser: unable to close laser shutter.\n");
    return -1;
  }
  if (n < -1 || n > g_LaserCount - 1) {
    UTL_vLogError("LASER_iSetActiveLaser: %d is an invalid laser ID.\n", n);
    return -1;
  }
  // Selecting needs the module; clearing the selection (as its loss does) does not.
  if (n >= 0 && g_LaserChassis == kChassisUsb && !g_LasersReady) {
    UTL_vLogError("LASER_iSetActiveLaser: the laser module is not connected.\n");
    return -1;
  }
  int result = 0;
  if (n == -1) {
    if (g_LaserChassis < kChassisUsb) {
      result = MIC_iSetLaserActive(0);
      for (int i = 0; i < g_LaserCount; ++i) g_Lasers[i].status = g_Lasers[i].powered = 0;
    } else {
      result = PWX2_SetActiveChannel(0);
    }
    for (int i = 0; i < g_LaserCount; ++i) g_Lasers[i].active = 0;
  } else {
    LaserRecord& target = g_Lasers[n];
    if (target.chassis == kChassisUsb && target.status == LASER_OFF) {
      UTL_vLogError("LASER_iSetActiveLaser: Requested laser %d is not ready.\n", n);
      return -1;
    }
    for (int i = 0; i < g_LaserCount; ++i) {
      LaserRecord& l = g_Lasers[i];
      if (i != n) {
        if (l.chassis == kChassisMic) l.status = l.powered = 0;
        l.active = 0;
        continue;
      }
      result = -1;
      if (l.chassis == kChassisMic) {
        result = MIC_iSetLaserActive(l.channel);
        l.powered = 1;
        if (l.status == LASER_OFF) {
          if (LASER_iSetPower(i, l.powerPct) != 0) result = -1;
          // The laser is one of the table's, the only thing a timer refuses.
          (void)LASER_iSetTimer(i, l.powerChangeDelay);
        }
      } else if (l.chassis == kChassisUsb) {
        result = PWX2_SetActiveChannel(l.channel);
      }
      if (result == 0) {
        l.active = 1;
        if (LASER_iResetUseTimer(i) != 0) {
          UTL_vLogError("Unable to reset laser %d use timer.\n", i);
          result = -1;
        }
      }
    }
  }
  if (result == 0) raiseLaserFlag();
  return result;
}

int LASER_iSelectLaser(int n) {
  if (!validLaser(n)) {
    UTL_vLogError("LASER_iSelectLaser: requested laser ID %d is invalid.\n", n);
    return -1;
  }
  LaserRecord& l = g_Lasers[n];
  if (l.status != LASER_READY) {
    UTL_vLogError("LASER_iSelectLaser: requested laser is not ready (%d).\n", n);
    return -1;
  }
  if (l.chassis != kChassisUsb) {
    UTL_vLogError("LASER_iSelectLaser: the configured model does not support this type of selection. (%d)\n",
                  l.chassis);
    return -1;
  }
  if (g_LogLevel >= 1) UTL_vLogInfo("Activating laser %d with channel %d.\n", n, l.channel);
  int r = PWX2_SetActiveChannel(l.channel);
  // The laser is one of the table's, the only thing a timer refuses.
  (void)LASER_iResetUseTimer(n);
  return r == 0 ? 0 : -1;
}

int LASER_iUpdatetimers() {
  int changed = 0;
  double now = s_now();
  for (int n = 0; n < g_LaserCount && g_Lasers; ++n) {
    LaserRecord& l = g_Lasers[n];
    // Its standby is owed: asked again by LASER_iRetryOwedOffs, not on every pass here, and
    // never switched on again meanwhile.
    if (l.offOwed) continue;
    if (l.status == LASER_WARMING_UP) {
      l.timerLeft = l.timerEnd - now;
      if (l.timerLeft > 0) continue;
      if (l.chassis < kChassisUsb)
        UTL_vLogError("LASER_iUpdatetimers: laser %d ended a controller warm-up on chassis type %d.\n", n + 1,
                      l.chassis);
      l.status = LASER_OFF;
      l.timerLeft = 0;
      l.timerEnd = 0;
      // Switched on during the warm-up: its settle timer was held back by the longer
      // warm-up and starts now, or it would stay off while emitting.
      // The laser is one of the table's, the only thing a timer refuses.
      if (l.powered) (void)LASER_iSetTimer(n, l.powerChangeDelay);
      changed = 1;
    } else if (l.status == LASER_SETTLING) {
      l.timerLeft = l.timerEnd - now;
      if (l.timerLeft > 0) continue;
      settled(n);
      changed = 1;
    } else if (l.status == LASER_READY && now - l.lastUse > l.maxDormant) {
      standBy(n);
      changed = 1;
    }
  }
  return changed;
}

int LASER_iRetryOwedOffs() {
  int result = 0;
  for (int n = 0; n < g_LaserCount && g_Lasers; ++n) {
    LaserRecord& l = g_Lasers[n];
    if (!l.offOwed) continue;
    // A module that is away switches every emission off when it answers again.
    if (!g_LasersReady || PWX2_iAwaitsReturn() || PWX2_EnableEmission(l.channel, 0) != 0) {
      result = -1;
      continue;
    }
    l.offOwed = 0;
    l.powered = 0;
    l.status = LASER_OFF;
    l.switchOnFailures = 0;
    stopTimer(l);
    UTL_vLogInfo("The laser module took the standby of laser %s that it had refused: it is now standing by.\n",
                 l.name);
    raiseLaserFlag();
    if (result == 0) result = 1;
  }
  return result;
}

void LASER_vCheckChassis() {
  bool changed = retryReturningModule();
  int active = LASER_iFindActiveIndex();
  int last = 0;
  if (g_LaserChassis != 0 && g_LasersReady && g_LaserCount > 0) {
    if (g_LaserChassis == kChassisMic) last = checkMicChassis(active, &changed);
    else if (g_LaserChassis == kChassisUsb) last = checkUsbChassis(active, &changed);
  }
  if (LASER_iUpdatetimers() || changed) raiseLaserFlag();
  // A position that could not be read is recorded as -1 and flagged like any change.
  if (last == 0) (void)LASER_iUpdateExpanderPos();
}

int LASER_iWaitForLaserReady(int n, double timeout) {
  if (!validLaser(n)) {
    UTL_vLogError("LASER_iWaitForLaserReady: Invalid laser ID %d.\n", n);
    return -1;
  }
  LaserRecord& l = g_Lasers[n];
  switch (l.status) {
    case LASER_READY: return 0;
    case LASER_OFF:
      UTL_vLogError("LASER_iWaitForLaserReady: Laser %d is off and will not reach ready!\n", n + 1);
      return -1;
    case LASER_WARMING_UP:
      UTL_vLogError("LASER_iWaitForLaserReady: Laser %d is currently off and in controller warm up.\n", n + 1);
      return -1;
    case LASER_SETTLING: break;
    default:
      UTL_vLogError("LASER_iWaitForLaserReady: Laser %d indicates an unknown status %d -- aborting wait.\n", n + 1,
                    l.status);
      return -1;
  }
  if (timeout < 0) timeout = l.powerChangeDelay;
  // The last check comes after the timeout has passed, so a settle time that ends with the
  // wait is still seen: the clock is read before each check, never between a check and the
  // decision to stop (a host that is slow there would give up on a laser that has settled).
  double start = s_now();
  for (;;) {
    const bool last = s_now() - start > timeout;
    LASER_vCheckChassis();
    if (!validLaser(n) || g_Lasers[n].status != LASER_SETTLING || last) break;
    s_sleep(kReadyPollSeconds);
  }
  return validLaser(n) && g_Lasers[n].status == LASER_READY ? 0 : -1;
}

int LASER_iPulse(int n, double onSeconds, int count, double offSeconds, int useSecondShutter) {
  int s = SH_iFindLaserShutter();
  if (g_LaserChassis < kChassisMic)
    UTL_vLogError("LASER_iPulse: The current system configuration does not support lasers.\n");
  int result = 0;
  if (s < 0) {
    UTL_vLogError("LASER_iPulse: a laser shutter has not been configured!\n");
    result = -1;
  } else if (count < 1) {
    UTL_vLogError("LASER_iPulse: requested number of pulses is invalid (%d).\n", count);
    result = -1;
  } else if (!std::isfinite(onSeconds) || !std::isfinite(offSeconds)) {
    // A pulse whose time never runs out would hold the shutter open until the client's abort.
    UTL_vLogError("LASER_iPulse: requested pulse duration is invalid.\n");
    result = -1;
  } else if (!validLaser(n)) {
    UTL_vLogError("LASER_iPulse: requested laser is invalid (%d).\n", n);
    return -1;
  } else if (g_Lasers[n].status != LASER_READY) {
    UTL_vLogError("LASER_iPulse: requested laser is not ready (%d).\n", n);
    result = -1;
  } else if (SH_CloseActive(0) != 0) {
    UTL_vLogError("LASER_iPulse: unable to close active shutters for laser events.\n");
    result = -1;
  }
  if (result != 0) {
    // The laser is one of the table's, the only thing a timer refuses.
    (void)LASER_iResetUseTimer(n);
    return result;
  }

  LaserRecord& l = g_Lasers[n];
  int wasActive = 0;
  if (l.chassis == kChassisMic) {
    wasActive = SH_iIsActive(s);
    result = SH_iSetShutterActive(s, 1);
  } else if (l.chassis == kChassisUsb) {
    result = LASER_iSetActiveLaser(n);
  } else {
    result = -1;
  }
  if (result == 0) {
    // Without the second shutter the pulses would reach nothing.
    if (useSecondShutter && LASER_iSetLaserShutter(1) != 0) {
      UTL_vLogError("LASER_iPulse: unable to open the second laser shutter (%d).\n", n);
      result = -1;
    }
    bool aborted = false;
    auto waited = [&](double seconds, double step, bool open) {
      const PulseWait w = waitAbortable(seconds, step, l, open);
      if (w == PulseWait::kAborted) aborted = true;
      if (w == PulseWait::kInterlock) {
        UTL_vLogError("LASER_iPulse: the laser interlock opened during the pulse (%d).\n", n);
        result = -1;
      }
      if (w == PulseWait::kNoEmission) {
        UTL_vLogError("LASER_iPulse: the laser stopped emitting during the pulse (%d).\n", n);
        result = -1;
      }
    };
    for (int p = 0; p < count && !aborted && result == 0; ++p) {
      result = SH_Open(s);
      if (result == 0) waited(onSeconds, kPulseSleep, true);
      if (SH_Close(s) != 0) result = -1;
      if (result == 0 && !aborted && offSeconds > kMinimumSeconds) waited(offSeconds, kPulseGapSleep, false);
    }
    if (useSecondShutter && LASER_iSetLaserShutter(0) != 0) {
      UTL_vLogError("LASER_iPulse: unable to close the second laser shutter (%d).\n", n);
      if (!aborted) result = -1;
    }
    if (aborted) {
      UTL_vLogInfo("LASER_iPulse: requested pulse command aborted by client.\n");
      // Distinct from a failure: the abort is already acknowledged, so a scan must end
      // rather than go on imaging.
      result = LASER_PULSE_ABORTED;
    }
    // A laser shutter left following the camera triggers would fire with the next exposure.
    if (l.chassis == kChassisMic && !wasActive && SH_iSetShutterActive(s, 0) != 0) {
      UTL_vLogError("LASER_iPulse: unable to release the laser shutter from the camera triggers.\n");
      if (result == 0) result = -1;
    }
  }
  // The laser is one of the table's, the only thing a timer refuses.
  (void)LASER_iResetUseTimer(n);
  return result;
}

int LASER_iCheckLight(int n, int emission) {
  if (!validLaser(n)) {
    UTL_vLogError("LASER_iCheckLight: requested laser ID %d is invalid.\n", n);
    return -1;
  }
  const LaserRecord& l = g_Lasers[n];
  if (l.chassis != kChassisUsb) return 0;
  if (PWX2_CheckInterlockStatus(0) != 0) {
    UTL_vLogError("LASER_iCheckLight: the laser interlock is open or the module does not answer (%d).\n", n);
    return -1;
  }
  if (emission && PWX2_iIsLaserPowered(l.channel) != 1) {
    UTL_vLogError("LASER_iCheckLight: laser %s is not emitting.\n", l.name);
    return -1;
  }
  return 0;
}

int LASER_iOpen2ndShutter(int n, int both) {
  if (!validLaser(n)) {
    UTL_vLogError("LASER_iOpen2ndShutter: requested laser ID %d is invalid.\n", n);
    return -1;
  }
  LaserRecord& l = g_Lasers[n];
  if (l.status == LASER_OFF) {
    UTL_vLogError("LASER_iOpen2ndShutter: requested laser %d is off.\n", n);
    return -1;
  }
  if (l.chassis != kChassisUsb) {
    UTL_vLogError("LASER_iOpen2ndShutter: the configured model does not support this type of selection. (%d)\n",
                  l.chassis);
    return -1;
  }
  int r = PWX2_Open2ndShutter(l.channel, both);
  // Closed only by the close of the module's shutters, which the shutter list owes.
  if (r == 0) SH_vLaserModuleShutterOpened();
  // The laser is one of the table's, the only thing a timer refuses.
  (void)LASER_iResetUseTimer(n);
  return r;
}

int LASER_iClose2ndShutter(int n) {
  if (!validLaser(n)) {
    UTL_vLogError("LASER_iClose2ndShutter: requested laser ID %d is invalid.\n", n);
    return -1;
  }
  if (g_Lasers[n].chassis != kChassisUsb) {
    UTL_vLogError("LASER_iClose2ndShutter: the configured model does not support this type of selection. (%d)\n",
                  g_Lasers[n].chassis);
    return -1;
  }
  return PWX2_Close2ndShutter();
}

int LASER_iSetLaserShutter(int open) {
  int index = SH_iGetLaserShutterIndex();
  if (index < 0) return 0;
  return open ? SH_Open(index) : SH_Close(index);
}

int LASER_iEnableCameraTrigger() {
  if (g_LaserChassis == kChassisUsb && MIC_iGetModel() < kQvioModel) return PWX2_CameraTrigger(1);
  return 0;
}

int LASER_iDisableCameraTrigger() {
  if (g_LaserChassis == kChassisUsb && MIC_iGetModel() < kQvioModel) return PWX2_CameraTrigger(0);
  return 0;
}

int LASER_iUpdateExpanderPos() {
  int position = 1;
  int failed = 0;
  if (g_LaserChassis == kChassisMic && MIC_iGetModel() < kQvioModel) {
    position = MIC_iGetBeamExpanderPos();
    if (position < 0) {
      position = -1;
      failed = 1;
    }
  }
  if (position != g_ExpanderPosition) {
    UTL_vLogInfo("Expander position %d (previous=%d)\n", position, g_ExpanderPosition);
    g_ExpanderPosition = position;
    raiseLaserFlag();
  }
  return failed;
}
