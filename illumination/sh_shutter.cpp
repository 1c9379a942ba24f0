// The shutter list: its reader, start-up, the per-shutter operations by controller type,
// arming through the mask, the light-source selection and the sets the other modules use.
#include "illumination/sh_shutter.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "illumination/lamp.h"
#include "illumination/laser.h"
#include "illumination/lcle.h"
#include "illumination/mic.h"
#include "illumination/pwx2.h"
#include "stage/tm_motor.h"

// The record list, illumination sections first and emission sections after them; it is allocated
// once by SH_iAllocateShutterList and released only by SH_vFreeShutterList.
ShutterRecord* g_Shutters = nullptr;
// Every loop over the list is bounded by this count, so setting it to 0 (as continuous
// illumination does) hides every shutter from every operation; g_ShutterCountSaved keeps the real
// count to bring it back.
int g_ShutterCount = 0;
// The light-source code chosen for the illumination path; until the shutters are ready
// SH_iSetActiveLightSource only stores it here.
int g_ActiveLightSource = 0;
// Set by SH_iInitialize once every drive is set up; until then selecting a light source touches no
// device.
int g_ShuttersReady = 0;
// Recounted by every light-source selection, at most four, since the illumination numbering
// depends on which path is selected.
int g_IllumShutterCount = 0;
// Counted at start-up from the records whose light source is emission.
int g_EmissionShutterCount = 0;
int g_ShutterCountSaved = 0;

namespace {

constexpr const char* kConfigSection = "Shutter Configuration";
// Mask bits 0 to 3 arm illumination shutters 1 to 4 and bits 4 to 7 arm emission shutters 1 to 4;
// 0x11, for example, arms the first of each kind.
constexpr int kMaskShutters = 4;  // of each kind
// Configured full-voltage times above this are cut to it when the section is read.
constexpr int kMaxFullVoltageTime = 50;

// Stays -1 with fewer than two laser-source records; with two or more it holds the index of the
// last one, unlike SH_iFindLaserShutter, which returns the first.
int g_LaserShutterIndex = -1;
// One entry per record, zeroed at allocation, written and read only by SH_iSaveRestoreShutters.
int* g_SavedShutterStates = nullptr;

bool isEmission(const ShutterRecord& s) { return s.lightSource == SH_LIGHT_EMISSION; }

// An illumination shutter of the light path that is not selected.
bool offPath(const ShutterRecord& s) {
  // Only the lamp and the light engine exclude each other; a record of any other light source is
  // never off the path.
  return (g_ActiveLightSource == SH_LIGHT_LAMP && s.lightSource == SH_LIGHT_ENGINE) ||
         (g_ActiveLightSource == SH_LIGHT_ENGINE && s.lightSource == SH_LIGHT_LAMP);
}

// The illumination numbering skips the path not selected: with records lamp, engine, transmitted
// LED and the lamp selected, illumination shutter 2 is the LED.
bool isIllumination(const ShutterRecord& s) { return !isEmission(s) && !offPath(s); }

// A nonzero kind means emission, zero means illumination.
bool ofKind(const ShutterRecord& s, int kind) { return kind ? isEmission(s) : isIllumination(s); }

// Also false while no list exists, so callers never index a null list.
bool validIndex(int index) { return index >= 0 && index < g_ShutterCount && g_Shutters; }

bool isLed(const ShutterRecord& s) { return s.lightSource == SH_LIGHT_TRANS_LED; }

// A device that is away brings its own light back to off when it returns: a laser module
// that does not answer closes its shutters when it answers again, and the light engine is
// switched off once its line takes frames. Until then asking for the close would only fill
// the log; the next pass after the return asks once more and reads the close back.
bool awaitsItsReturn(const ShutterRecord& s) {
  switch (s.controllerType) {
    case SH_CTRL_LASER_MODULE: return PWX2_iAwaitsReturn() != 0;
    case SH_CTRL_ENGINE: return LCLE_iOffOwed() != 0;
    default: return false;
  }
}

// The first stop value of a filter, its optical density on the neutral-density wheel;
// false for a filter the wheel's table does not have.
bool opticalDensity(const MotorRecord* wheel, int filterIndex, double* density) {
  // The index is checked against the table before it is read, and a non-finite stop value counts
  // as no density.
  if (filterIndex < 0 || static_cast<size_t>(filterIndex) >= wheel->stopValues1.size()) return false;
  *density = wheel->stopValues1[static_cast<size_t>(filterIndex)];
  return std::isfinite(*density);
}

// Open from here on: the close it gets is owed should its device refuse it.
void opened(ShutterRecord& s) {
  s.open = 1;
  // Reaching the open state clears any close still owed from an earlier refusal.
  s.closeOwed = 0;
  UTL_vLogInfo("%s: Open\n", s.name);
}

void succeed() {
  g_Response.status = 0;
  g_Response.deferred = 0;
}

void readInt(const char* file, const char* section, const char* key, int* value, int warn) {
  CFG_iReadField(file, section, key, nullptr, CFG_TYPE_INT, value, nullptr, nullptr, nullptr, warn);
}

void readDouble(const char* file, const char* section, const char* key, double* value, int warn) {
  CFG_iReadField(file, section, key, nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, value, warn);
}

// UTL_vFatalExit ends the program after the key press, so the reader never returns with an invalid
// control type.
[[noreturn]] void invalidControlType(int type) {
  UTL_vLogError("ERROR: %d is an invalid shutter control type.\n", type);
  UTL_vLogError("       Specify one of the following values in the shutter configuration file (SHUTTER.CFG).\n");
  UTL_vLogError("         %d = unknown\n", 0);
  UTL_vLogError("         %d = TTL Active Low\n", 4);
  UTL_vLogError("         %d = TTL Active High: CoolSnap, MicroMax, CH350, ST138, ST133, CE200\n", 2);
  UTL_iPressAnyKey(1);
  UTL_vFatalExit(1);
}

void printRecord(const ShutterRecord& s) {
  UTL_vLogInfo("Shutter %s: channel %d, control mode %d, diameter %.2f mm\n", s.name, s.channel, s.controlType,
               s.diameter);
  UTL_vLogInfo("  opening time %d ms, closing time %d ms, full-voltage time %d\n", s.openTime, s.closeTime,
               s.fullVoltageTime);
  UTL_vLogInfo("  hold voltage %.2f, holding current %.3f, opening current %.3f\n", s.holdVoltage, s.holdingCurrent,
               s.openingCurrent);
}

// Drives one shutter's device; the controller's result.
int driveOpen(ShutterRecord& s) {
  // A MIC shutter that is not armed is made active on its channel before it can open; a
  // transmitted LED on a MIC TTL channel is switched as the transmitted light; unknown controller
  // types open with nothing driven and report 0.
  switch (s.controllerType) {
    case SH_CTRL_MIC:
      if (!s.active) {
        int r = MIC_iSetShutterActive(s.channel, 0, 1);
        if (r != 0) return r;
      }
      return MIC_iOpenShutter(s.channel);
    case SH_CTRL_ENGINE: return LCLE_iShutter(1);
    case SH_CTRL_LASER_MODULE: return PWX2_OpenShutter();
    case SH_CTRL_MIC_TTL: return isLed(s) ? MIC_iActivateTransLight(1) : MIC_iOpenShutter(s.channel);
    default: return 0;
  }
}

// Mirrors driveOpen: a MIC shutter that was not armed has its channel made inactive again, but
// only after its close succeeded.
int driveClose(ShutterRecord& s) {
  switch (s.controllerType) {
    case SH_CTRL_MIC: {
      int r = MIC_iCloseShutter(s.channel);
      if (r == 0 && !s.active) r = MIC_iSetShutterActive(s.channel, 0, 0);
      return r;
    }
    case SH_CTRL_ENGINE: return LCLE_iShutter(0);
    case SH_CTRL_LASER_MODULE: return PWX2_CloseShutter();
    case SH_CTRL_MIC_TTL: return isLed(s) ? MIC_iActivateTransLight(0) : MIC_iCloseShutter(s.channel);
    default: return 0;
  }
}

// The drive set-up of start-up: 0, or the failing result.
int setUpDrive(int index, ShutterRecord& s) {
  // A MIC TTL channel with a hold voltage of 0 keeps its drive as it is; the MIC chain stops at
  // its first failing step; an unknown controller type fails start-up.
  switch (s.controllerType) {
    case SH_CTRL_MIC_TTL:
      return s.holdVoltage != 0 ? MIC_iSetShutterDrive(s.channel, s.holdVoltage, s.fullVoltageTime) : 0;
    case SH_CTRL_MIC: {
      int r = MIC_iSetShutterHoldCurrent(s.channel, s.holdingCurrent);
      if (r == 0) r = MIC_iSetShutterOpenCurrent(s.channel, s.openingCurrent);
      if (r == 0) r = MIC_iSetShutterOpenPulseWidth(s.channel, s.fullVoltageTime);
      return r;
    }
    case SH_CTRL_ENGINE: return 0;
    case SH_CTRL_LASER_MODULE:
      if (PWX2_iIsAvailable()) return 0;
      UTL_vLogError("SH_iInitialize: Configured shutter %d controller PWX2 is not available.\n", index);
      return -1;
    default: UTL_vLogError("SH_iInitialize: Unknown shutter controller %d specified.\n", s.controllerType); return -1;
  }
}

// Closes the active shutters of one kind in list order, up to the first failure. last: the
// result of the last close tried.
bool closeActiveOfKind(int kind, int* last) {
  // Stops at the first refusal; the caller reads the outcome only from last, the result of the
  // final close tried across both kinds.
  for (int i = 0; i < g_ShutterCount; ++i) {
    ShutterRecord& s = g_Shutters[i];
    if (!s.active || !ofKind(s, kind)) continue;
    *last = SH_Close(i);
    if (*last != 0) {
      UTL_vLogError("SH_CloseActive: unable to close %s shutter.\n", s.name);
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- configuration ----

int IN_iReadShutterConfig() {
  char file[CFG_PATH_LEN];
  // 1 signals a failure of the reader, 0 success, including the case of no shutters at all.
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return 1;
  if (g_LogLevel > 0) UTL_vLogInfo("Determining shutter configuration...\n");
  int illumination = 0;
  int emission = 0;
  readInt(file, kConfigSection, "Number of Illumination Shutters", &illumination, g_CfgWarn);
  readInt(file, kConfigSection, "Number of Emission Shutters", &emission, g_CfgWarn);
  // A negative count would put the emission sections before the start of the list.
  if (illumination < 0) illumination = 0;
  if (emission < 0) emission = 0;
  // Summed in 64 bits: two counts of two billion each would overflow an int, and this check
  // catches them before allocation.
  long long total = static_cast<long long>(illumination) + emission;
  if (total <= 0) return 0;
  if (total > 0x7FFFFFFF) {
    UTL_vLogError("SH_iAllocateShutterList: Unable to allocate shutter list memory.\n");
    return 1;
  }
  ShutterRecord* list = nullptr;
  // Fails as well when a list already exists, so a second read leaves the first list in place.
  if (SH_iAllocateShutterList(static_cast<int>(total), &list) != 0) return 1;
  // Every record starts at its defaults, with only the first armed.
  IN_vInitShutterRecords(list, static_cast<int>(total));
  char section[64];
  // Illumination section n fills list[n - 1] and emission section n fills list[illumination + n -
  // 1]: with 3 and 2, "Emission Shutter 2" goes to list[4].
  for (int n = 1; n <= illumination; ++n) {
    snprintf(section, sizeof section, "%s %d", "Illumination Shutter", n);
    IN_iReadShutterSection(&list[n - 1], file, section);
  }
  for (int n = 1; n <= emission; ++n) {
    snprintf(section, sizeof section, "%s %d", "Emission Shutter", n);
    IN_iReadShutterSection(&list[illumination + n - 1], file, section);
  }
  return 0;
}

int IN_iReadShutterSection(ShutterRecord* record, const char* file, const char* section) {
  ShutterRecord& s = *record;
  char text[CFG_TEXT_LEN];
  if (CFG_iReadField(file, section, "Shutter Name", text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr,
                     g_CfgWarn) == 0) {
    // Every message prints the name: longer ones are cut to the record's 19 characters.
    strncpy(s.name, text, sizeof s.name - 1);
    s.name[sizeof s.name - 1] = '\0';
  }
  readInt(file, section, "Controller Type", &s.controllerType, g_CfgWarn);
  readInt(file, section, "Light Source Type", &s.lightSource, g_CfgWarn);
  // Derived, not read: SH_iAnyOpen and the shutter lists report it.
  s.transmitted = s.lightSource == SH_LIGHT_TRANS_LED || s.lightSource == SH_LIGHT_TRANS_BULB ? 1 : 0;
  // Read without warning, so a missing cycle count is not logged.
  readInt(file, section, "Cycle Count", &s.cycleCount, 0);
  readInt(file, section, "Channel", &s.channel, g_CfgWarn);
  readInt(file, section, "Shutter Control Type", &s.controlType, g_CfgWarn);
  // Only control types 0, 2 and 4 are accepted; any other ends the program.
  if (s.controlType != 0 && s.controlType != 2 && s.controlType != 4) invalidControlType(s.controlType);
  readDouble(file, section, "Shutter Diameter", &s.diameter, g_CfgWarn);
  readInt(file, section, "Open Time", &s.openTime, g_CfgWarn);
  readInt(file, section, "Close Time", &s.closeTime, g_CfgWarn);
  readInt(file, section, "Full Voltage Time", &s.fullVoltageTime, g_CfgWarn);
  if (s.fullVoltageTime > kMaxFullVoltageTime) s.fullVoltageTime = kMaxFullVoltageTime;
  // The MIC TTL drive takes a hold voltage, every other controller a holding current; setUpDrive
  // reads the matching field.
  if (s.controllerType == SH_CTRL_MIC_TTL) readDouble(file, section, "Hold Voltage", &s.holdVoltage, g_CfgWarn);
  else readDouble(file, section, "Holding Current", &s.holdingCurrent, g_CfgWarn);
  readDouble(file, section, "Opening Current", &s.openingCurrent, 0);
  // At log level 3 start-up waits for a key after each printed record.
  if (g_LogLevel >= 2) {
    printRecord(s);
    if (g_LogLevel >= 3) UTL_iPressAnyKey(1);
  }
  return 0;
}

int SH_iAllocateShutterList(int count, ShutterRecord** out) {
  // One list per program run: SH_vFreeShutterList must run before another can be made.
  if (g_Shutters) {
    UTL_vLogError("SH_iAllocateShutterList: Shutter list already exists!\n");
    return -1;
  }
  // Both arrays are made without exceptions and kept only together; the saved states start at 0,
  // meaning closed.
  ShutterRecord* list = count > 0 ? new (std::nothrow) ShutterRecord[static_cast<size_t>(count)] : nullptr;
  int* saved = count > 0 ? new (std::nothrow) int[static_cast<size_t>(count)]() : nullptr;
  if (!list || !saved) {
    delete[] list;
    delete[] saved;
    UTL_vLogError("SH_iAllocateShutterList: Unable to allocate shutter list memory.\n");
    return -1;
  }
  g_Shutters = list;
  g_SavedShutterStates = saved;
  g_ShutterCount = count;
  *out = list;
  return 0;
}

void IN_vInitShutterRecords(ShutterRecord* records, int count) {
  for (int i = 0; i < count; ++i) records[i] = ShutterRecord{};
  if (count > 0) records[0].active = 1;
}

// ---- start-up and shut-down ----

int SH_iInitialize() {
  // Both counts are rebuilt below and in the light-source selection, and the saved count is what
  // continuous illumination restores.
  g_EmissionShutterCount = 0;
  g_IllumShutterCount = 0;
  g_ShutterCountSaved = g_ShutterCount;
  // -1 with no list, though the reader treats no shutters as no error.
  if (g_ShutterCount <= 0 || !g_Shutters) {
    UTL_vLogInfo("SH_iInitialize: no shutters configured.\n");
    return -1;
  }
  int laserShutters = 0;
  g_LaserShutterIndex = -1;
  for (int i = 0; i < g_ShutterCount; ++i) {
    ShutterRecord& s = g_Shutters[i];
    // The first failing drive set-up ends start-up with g_ShuttersReady still 0, so later
    // light-source selections only store the code.
    int r = setUpDrive(i, s);
    if (r != 0) return r;
    if (s.lightSource == SH_LIGHT_EMISSION) ++g_EmissionShutterCount;
    if (s.lightSource == SH_LIGHT_LASER && ++laserShutters >= 2) g_LaserShutterIndex = i;
  }
  // Camera triggers are enabled only when a MIC board model is reported.
  if (MIC_iGetModel() > 0) {
    int r = MIC_iEnableCameraTriggers();
    if (r != 0) return r;
  }
  // Ready is set before the light source, so the selection below disarms the previous source's
  // shutters and counts the illumination shutters instead of only storing the code.
  g_ShuttersReady = 1;
  // Without a filter-set activation nothing has chosen a light source yet: the lamp path.
  int source = g_ActiveLightSource != 0 ? g_ActiveLightSource : SH_LIGHT_LAMP;
  int result = SH_iSetActiveLightSource(source);
  const int armed = SH_iSetActiveShutters(0x11);
  // Every shutter is closed even when the light source or the mask was refused; a shutter no
  // board drives is only logged, as its refusals are.
  const int closed = SH_iEnsureClosed();
  // Arming only chooses the shutters that follow the camera triggers, which every scan sets.
  if (armed != 0) UTL_vLogError("SH_iInitialize: the start-up shutters were not armed.\n");
  // A refused light source outranks the result of the closes.
  return result != 0 ? result : closed;
}

// Keeps closing after a refusal, so one failing shutter never leaves the rest open; -1 if any
// close was refused.
int SH_iCloseAll() {
  int result = 0;
  for (int i = 0; i < g_ShutterCount; ++i)
    if (SH_Close(i) != 0) result = -1;
  return result;
}

// Fails only when some close was refused and some record is still marked open; a refused close of
// a shutter already marked closed does not count.
int SH_iEnsureClosed() { return SH_iCloseAll() != 0 && SH_iAnyShutterOpen() ? -1 : 0; }

void SH_vFreeShutterList() {
  delete[] g_Shutters;
  delete[] g_SavedShutterStates;
  g_Shutters = nullptr;
  g_SavedShutterStates = nullptr;
  // Nothing may reach the freed records through a count that still names them.
  g_ShutterCount = 0;
  g_ShutterCountSaved = 0;
}

// ---- one shutter ----

int SH_Open(int index) {
  // A negative index stands for no shutter and succeeds with nothing driven.
  if (index < 0) return 0;
  if (!validIndex(index)) return -1;
  ShutterRecord& s = g_Shutters[index];
  int r = driveOpen(s);
  if (r != 0) {
    UTL_vLogError("SH_Open: Unable to open the %s shutter.\n", s.name);
    return r;
  }
  // The record is marked open only after the device accepted the open.
  opened(s);
  return 0;
}

// Marks the first laser-module record open without driving it, for an open that happened on the
// module itself.
void SH_vLaserModuleShutterOpened() {
  for (int i = 0; i < g_ShutterCount && g_Shutters; ++i)
    if (g_Shutters[i].controllerType == SH_CTRL_LASER_MODULE) {
      opened(g_Shutters[i]);
      return;
    }
}

int SH_Close(int index) {
  if (index < 0) return 0;
  if (!validIndex(index)) return -1;
  ShutterRecord& s = g_Shutters[index];
  int r = driveClose(s);
  if (r != 0) {
    UTL_vLogError("SH_Close: Unable to close the %s shutter.\n", s.name);
    // Its light stays on until the device takes the close: the idle chore asks again.
    if (s.open == 1) s.closeOwed = 1;
    return r;
  }
  s.open = 0;
  s.closeOwed = 0;
  UTL_vLogInfo("%s: Shut\n", s.name);
  return 0;
}

// Returns -1 while any close or laser off is still refused, 1 when at least one owed close went
// through and none failed, 0 when nothing was owed.
int SH_iRetryOwedCloses() {
  int result = 0;
  for (int i = 0; i < g_ShutterCount && g_Shutters; ++i) {
    ShutterRecord& s = g_Shutters[i];
    if (!s.closeOwed) continue;
    // Quiet while the device still refuses: it is asked again every couple of seconds.
    if (awaitsItsReturn(s) || driveClose(s) != 0) {
      result = -1;
      continue;
    }
    s.open = 0;
    s.closeOwed = 0;
    UTL_vLogInfo("The close of the %s shutter that was refused is done: %s: Shut\n", s.name, s.name);
    // A later failure in the loop still overrides this to -1.
    if (result == 0) result = 1;
  }
  // A laser's emission is a light the controller switches too: an off the module refused is
  // owed the same way.
  const int lasers = LASER_iRetryOwedOffs();
  if (lasers < 0) result = -1;
  else if (lasers > 0 && result == 0) result = 1;
  return result;
}

int SH_iSetShutterActive(int index, int active) {
  if (!validIndex(index)) {
    UTL_vLogError("SH_iSetShutterActive: requested channel is invalid (%d,%d).\n", index, g_ShutterCount);
    return -1;
  }
  ShutterRecord& s = g_Shutters[index];
  // The record takes the requested state before the device call, so after a refusal it shows the
  // state that was asked for.
  s.active = active;
  switch (s.controllerType) {
    case SH_CTRL_MIC_TTL: return MIC_iSetShutterActive(s.channel, isLed(s) ? 1 : 0, active);
    case SH_CTRL_MIC: return MIC_iSetShutterActive(s.channel, 0, active);
    case SH_CTRL_ENGINE: return active ? LCLE_iEnableAutoTrigger() : LCLE_iDisableAutoTrigger();
    case SH_CTRL_LASER_MODULE:
      // While the PWX2 is closed, disarming succeeds without a call and arming fails.
      if (PWX2_iIsOpen()) return PWX2_CameraTrigger(active);
      if (!active) return 0;
      UTL_vLogError("SH_iSetShutterActive: The PWX2 is currently not available to set this shutter active.\n");
      return -1;
    default: return -1;
  }
}

// 0 for an index outside the list.
int SH_iIsActive(int index) { return validIndex(index) ? g_Shutters[index].active : 0; }

// For MIC shutters the device reply becomes both the open state and the result, so 1 means open;
// the light engine always returns 0; laser-module and other records are refused with -1.
int SH_CheckStatus(int index) {
  if (!validIndex(index)) return -1;
  ShutterRecord& s = g_Shutters[index];
  switch (s.controllerType) {
    case SH_CTRL_MIC:
    case SH_CTRL_MIC_TTL: {
      int r = MIC_iCheckShutterStatus(s.channel);
      if (r < 0) return -1;
      s.open = r;
      return r;
    }
    case SH_CTRL_ENGINE: s.open = LCLE_iIsOn(); return 0;
    default:
      UTL_vLogError("SH_CheckStatus: requested shutter index %d has unknown controller type (%d).\n", index,
                    s.controllerType);
      return -1;
  }
}

// ---- sets and lookups ----

int SH_iFindShutter(int kind, int n) {
  // n counts from 1 among the records of the kind in list order: with emission records at indexes
  // 3 and 5, emission shutter 2 is index 5.
  if (n < 1 || !g_Shutters) return -1;
  int seen = 0;
  for (int i = 0; i < g_ShutterCount; ++i)
    if (ofKind(g_Shutters[i], kind) && ++seen == n) return i;
  return -1;
}

int SH_OpenActive(int respond) {
  // The indexes this call opened, so that a failure can close exactly those.
  std::vector<int> opened;
  // Emission shutters open before illumination shutters.
  for (int kind : {1, 0}) {
    for (int i = 0; i < g_ShutterCount; ++i) {
      ShutterRecord& s = g_Shutters[i];
      if (!s.active || !ofKind(s, kind)) continue;
      int r = SH_Open(i);
      if (r != 0) {
        UTL_vLogError("SH_OpenActive: unable to open %s shutter.\n", s.name);
        // No light goes out through the part of the set this call did open.
        for (auto k = opened.rbegin(); k != opened.rend(); ++k)
          if (SH_Close(*k) != 0) UTL_vLogError("SH_OpenActive: unable to close %s shutter.\n", g_Shutters[*k].name);
        return r;
      }
      opened.push_back(i);
    }
  }
  if (respond) succeed();
  return 0;
}

int SH_CloseActive(int respond) {
  // Illumination shutters close first, then emission; the success reply is set only when the last
  // close tried succeeded.
  int last = 0;
  closeActiveOfKind(0, &last);
  closeActiveOfKind(1, &last);
  if (respond && last == 0) succeed();
  return last;
}

int SH_iSetActiveShutters(int mask) {
  // Numbering stops at the first missing shutter of a kind, and the first refused arming returns
  // -1 with the earlier shutters already changed; 0x12 arms illumination 2 and emission 1 and
  // disarms the others found.
  for (int n = 1; n <= kMaskShutters; ++n) {
    int i = SH_iFindShutter(0, n);
    if (i < 0) break;
    if (SH_iSetShutterActive(i, mask & (1 << (n - 1))) != 0) return -1;
  }
  for (int n = 1; n <= kMaskShutters; ++n) {
    int i = SH_iFindShutter(1, n);
    if (i < 0) break;
    if (SH_iSetShutterActive(i, (mask & (1 << (4 + n - 1))) ? 1 : 0) != 0) return -1;
  }
  return 0;
}

int SH_iGetActiveMask(int* out) {
  int mask = 0;
  // The inverse of SH_iSetActiveShutters over the same numbering, so arming then reading gives
  // back the bits of the shutters that exist.
  for (int kind : {0, 1}) {
    for (int n = 1; n <= kMaskShutters; ++n) {
      int i = SH_iFindShutter(kind, n);
      if (i < 0) break;
      if (g_Shutters[i].active) mask |= 1 << (n - 1 + (kind ? 4 : 0));
    }
  }
  *out = mask;
  return 0;
}

// Only the lowest set illumination bit decides: for 0x14 that is bit 2, illumination shutter 3,
// whose light source is returned; -1 without such a bit or shutter.
int SH_iGetLightSourceForMask(int mask) {
  for (int k = 0; k < kMaskShutters; ++k) {
    if (!(mask & (1 << k))) continue;
    int i = SH_iFindShutter(0, k + 1);
    return i < 0 ? -1 : g_Shutters[i].lightSource;
  }
  return -1;
}

int SH_iFindLaserShutter() {
  for (int i = 0; i < g_ShutterCount && g_Shutters; ++i)
    if (g_Shutters[i].lightSource == SH_LIGHT_LASER) return i;
  return -1;
}

int SH_iGetLaserShutterIndex() { return g_LaserShutterIndex; }

// 1 only when an illumination bit of the mask numbers the first laser-source record.
int SH_iLaserShutterInMask(int mask) {
  int laser = SH_iFindLaserShutter();
  if (laser < 0) return 0;
  for (int k = 0; k < kMaskShutters; ++k)
    if ((mask & (1 << k)) && SH_iFindShutter(0, k + 1) == laser) return 1;
  return 0;
}

// Looks at armed transmitted-light records, whatever their open state.
int SH_iAnyOpen() {
  for (int i = 0; i < g_ShutterCount && g_Shutters; ++i)
    if (g_Shutters[i].active && g_Shutters[i].transmitted == 1) return 1;
  return 0;
}

// Reads only the recorded open state; no device is asked.
int SH_iAnyShutterOpen() {
  for (int i = 0; i < g_ShutterCount && g_Shutters; ++i)
    if (g_Shutters[i].open == 1) return 1;
  return 0;
}

int SH_iGetNumIllumShutters() { return g_IllumShutterCount; }

// A lamp selection is always tried; the engine only when it is available; any other code fails
// with -1 and leaves g_ActiveLightSource as it was.
int SH_iSetActiveLightSource(int letter) {
  if (!g_ShuttersReady) {
    g_ActiveLightSource = letter;
    return 0;
  }
  int previous = g_ActiveLightSource;
  int result = -1;
  if (letter == SH_LIGHT_LAMP) {
    g_ActiveLightSource = letter;
    result = LCLE_iSetActiveLightSource(0);
    if (LAMP_iGetCount() == 0) UTL_vLogInfo(" - No lamps configured, assuming external arc lamp source.\n");
  } else if (letter == SH_LIGHT_ENGINE && LCLE_iIsAvailable()) {
    g_ActiveLightSource = letter;
    result = LCLE_iSetActiveLightSource(1);
  }
  if (result != 0) UTL_vLogError("SH_iSetActiveLightSource: requested light source %d not available.\n", letter);
  if (result == 0) {
    // The shutters of the previous source are disarmed in the records and on MIC channels,
    // stopping at the first refused channel.
    for (int i = 0; i < g_ShutterCount && result == 0; ++i) {
      ShutterRecord& s = g_Shutters[i];
      if (s.lightSource != previous) continue;
      s.active = 0;
      if (s.controllerType == SH_CTRL_MIC_TTL) result = MIC_iSetShutterActive(s.channel, isLed(s) ? 1 : 0, 0);
      else if (s.controllerType == SH_CTRL_MIC) result = MIC_iSetShutterActive(s.channel, 0, 0);
    }
  }
  // Recounted even after a failure, since the selected path may already have changed.
  g_IllumShutterCount = 0;
  while (g_IllumShutterCount < kMaskShutters && SH_iFindShutter(0, g_IllumShutterCount + 1) >= 0) ++g_IllumShutterCount;
  if (result != 0) UTL_vLogError("SH_iSetActiveLightSource: unable to set active light source %d.\n", letter);
  return result;
}

int SH_iEnableCameraTriggers() {
  // MIC triggers first; the laser trigger is enabled only after they succeed.
  int r = MIC_iEnableCameraTriggers();
  return r != 0 ? r : LASER_iEnableCameraTrigger();
}

int SH_iDisableCameraTriggers() {
  if (MIC_iGetModel() > 0) {
    int r = MIC_iDisableCameraTriggers();
    if (r != 0) return r;
  }
  return LASER_iDisableCameraTrigger();
}

int SH_iToggleShutter(int kind, int n) {
  int i = SH_iFindShutter(kind, n);
  if (i < 0) return -1;
  int r;
  int flag;
  // The recorded state decides the direction; every status channel is told open (1) or close (2)
  // even when the device refused.
  if (g_Shutters[i].open == 1) {
    r = SH_Close(i);
    g_PendingLmcGroup = 7;
    flag = 2;
  } else {
    r = SH_Open(i);
    flag = 1;
  }
  for (StatusChannel* c : g_StatusChannels) c->shutterToggled = flag;
  return r;
}

int SH_iSaveRestoreShutters(int mode) {
  int result = 0;
  for (int i = 0; i < g_ShutterCount && g_Shutters; ++i) {
    int r = 0;
    // Mode 1 saves each open state and closes every shutter, mode 2 reopens those saved open; any
    // other mode changes nothing and returns 0.
    if (mode == 1) {
      g_SavedShutterStates[i] = g_Shutters[i].open;
      r = SH_Close(i);
    } else if (mode == 2 && g_SavedShutterStates[i] == 1) {
      r = SH_Open(i);
    }
    // A refused close of a shutter that was not open (no board drives it) leaves no light on.
    if (r != 0 && (mode == 2 || g_SavedShutterStates[i] == 1)) {
      UTL_vLogError("SH_iSaveRestoreShutters: unable to %s the %s shutter.\n", mode == 1 ? "close" : "reopen",
                    g_Shutters[i].name);
      result = -1;
    }
  }
  return result;
}

int SH_iCloseForEPStatus(int unplugged) {
  int result = 0;
  bool closedAny = false;
  for (int i = 0; i < g_ShutterCount && g_Shutters; ++i) {
    // Only recorded-open shutters are closed, and the result is that of the last close.
    if (g_Shutters[i].open != 1) continue;
    closedAny = true;
    result = SH_Close(i);
    if (result != 0) UTL_vLogError("SH_iCloseForEPStatus: Failed to close %s shutters.\n", g_Shutters[i].name);
  }
  // The status and log line go out only when at least one shutter was open.
  if (closedAny) {
    const char* text = unplugged ? "The EP filter wheel is unplugged forcing all shutters closed.\n"
                                 : "The EP filter wheel is out of position forcing all shutters closed.\n";
    COM_iPostStatus(902, 5, text, 0);
    UTL_vLogInfo("%s", text);
  }
  return result;
}

void SH_vSetNdIntensity(MotorRecord* wheel, int filterIndex) {
  // Only the neutral-density wheel of the motor table sets intensities.
  if (!wheel || wheel != g_MotorTable.nd) return;
  double density = 0;
  if (!opticalDensity(wheel, filterIndex, &density)) return;
  // Transmission from optical density: a density of 1.0 gives 0.1, and 0.3 gives about 0.5.
  double intensity = std::pow(10.0, -density);
  for (int i = 0; i < g_ShutterCount && g_Shutters; ++i) {
    const ShutterRecord& s = g_Shutters[i];
    int r = 0;
    // Each light-engine record sets the engine's channel -1, and each transmitted LED on a MIC
    // channel its own channel; a refusal is logged and the loop goes on.
    if (s.controllerType == SH_CTRL_ENGINE) r = LCLE_iSetChannelIntensity(-1, intensity);
    else if (isLed(s) && (s.controllerType == SH_CTRL_MIC_TTL || s.controllerType == SH_CTRL_MIC))
      r = MIC_iSetTransLEDIntensity(s.channel, intensity);
    if (r != 0) UTL_vLogError("SH_vSetNdIntensity: the %s intensity was not set.\n", s.name);
  }
}
