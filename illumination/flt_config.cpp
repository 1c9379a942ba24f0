// Filter-wheel configuration: the reader, filter-set activation, the filter groups, the
// travel window, the stop-table writer and the release of the stop data.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/utl_display.h"
#include "illumination/flt_filter.h"
#include "illumination/flt_internal.h"
#include "illumination/lcle.h"
#include "illumination/sh_shutter.h"
#include "stage/tm_motor.h"

int g_ActiveFilterSetIds[3] = {-1, -1, -1};

namespace flt {

int g_wheelCounts[kKinds] = {0, 0, 0, 0};
int g_wheelTotal = 0;
int g_setCounts[3] = {1, 1, 1};

namespace {

constexpr const char* kConfigSection = "Filter Wheel Configuration";
constexpr const char* kWheelSections[kKinds] = {"Neutral Density Filter Wheel", "Excitation Filter Wheel",
                                                "Emission Filter Wheel", "Eyepiece Filter Wheel"};
constexpr const char* kExtraSections[3] = {"Extra Excitation Filter Set", "Extra Emission Filter Set",
                                           "Extra Eyepiece Filter Set"};
constexpr const char* kAbbrev[kKinds] = {"ND", "EX", "EM", "EP"};
// A wheel's name where the file gives it none (a wheel not fitted is not read at all).
constexpr const char* kKindNames[kKinds] = {"Neutral Density", "Excitation", "Emission", "Eyepiece"};
constexpr int kMaxExtraSets = 3;
constexpr int kLightEngineSource = 101;

}  // namespace

MotorRecord* wheel(int kind) {
  switch (kind) {
    case kNd: return g_MotorTable.nd;
    case kEx: return g_MotorTable.ex;
    case kEm: return g_MotorTable.em;
    case kEp: return g_MotorTable.ep;
    default: return nullptr;
  }
}

MotorRecord** wheelArray(int kind) {
  switch (kind) {
    case kNd: return g_MotorTable.ndArray;
    case kEx: return g_MotorTable.exArray;
    case kEm: return g_MotorTable.emArray;
    case kEp: return g_MotorTable.epArray;
    default: return nullptr;
  }
}

int kindOf(const MotorRecord* record) {
  for (int k = 0; k < kKinds; ++k)
    if (record && record == wheel(k)) return k;
  return -1;
}

int setKindOf(int kind) { return kind == kEx ? FLT_SET_EX : kind == kEm ? FLT_SET_EM : kind == kEp ? FLT_SET_EP : -1; }

const char* wheelSection(int kind) { return kind >= 0 && kind < kKinds ? kWheelSections[kind] : ""; }

std::string activeSetSection(int kind) {
  int setKind = setKindOf(kind);
  if (setKind < 0) return wheelSection(kind);
  char section[64];
  return FLT_sSetSection(setKind, g_ActiveFilterSetIds[setKind], section, sizeof section);
}

void markFiltersChanged() {
  for (StatusChannel* c : g_StatusChannels) c->filtersChanged = 1;
}

int readInt(const char* file, const char* section, const char* key, int* value, int warn) {
  return CFG_iReadField(file, section, key, nullptr, CFG_TYPE_INT, value, nullptr, nullptr, nullptr, warn);
}

int readDouble(const char* file, const char* section, const char* key, double* value, int warn) {
  return CFG_iReadField(file, section, key, nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, value, warn);
}

int readText(const char* file, const char* section, const char* key, char* out, int warn) {
  int status = CFG_iReadField(file, section, key, out, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, warn);
  if (status != 0) out[0] = '\0';
  return status;
}

namespace {

int readConsoleLine(char* line, int size) {
  int n = KP_iReadLine(line, size - 1);
  if (n <= 0) return 1;
  line[n] = '\0';
  return 0;
}

}  // namespace

int readConsoleInt(int* value) {
  char line[256];
  return (readConsoleLine(line, sizeof line) == 0 && UTL_iScanInt(line, value)) ? 0 : 1;
}

int readConsoleDouble(double* value) {
  char line[256];
  return (readConsoleLine(line, sizeof line) == 0 && UTL_iScanDouble(line, value)) ? 0 : 1;
}

namespace {

template <size_t N>
void copyField(char (&field)[N], const char* text) {
  snprintf(field, N, "%s", text);
}

// Every name and value of the stop table goes; nothing may index the old table afterwards.
void releaseStops(MotorRecord* w) {
  w->stopNames.clear();
  w->stopValues1.clear();
  w->stopValues2.clear();
  w->stopValues3.clear();
  w->stopPositions.clear();
  w->stopCount = 0;
}

void logWheelPositions(const MotorRecord* w) {
  UTL_iClearScreen();
  std::string line = std::string("\n - actual ") + w->name + " filter coordinates:";
  char number[64];
  for (int i = 0; i < w->stopCount && static_cast<size_t>(i) < w->stopPositions.size(); ++i) {
    snprintf(number, sizeof number, " %.3lf ", w->stopPositions[static_cast<size_t>(i)]);
    line += number;
  }
  UTL_vLogInfo("%s\n", line.c_str());
}

constexpr const char* kIdKeys[3] = {"Active EX Filter Set ID", "Active EM Filter Set ID", "Active EP Filter Set ID"};
constexpr const char* kIdNames[3] = {"Ex", "Em", "EP"};

// Set kinds in use whose id the INI file did not take: written again by FLT_iStoreOwedSetIds.
bool s_idOwed[3] = {false, false, false};

// One kind of one activation; false when a step failed (the others still run). A request
// (the set command) is refused when the file does not take its id; a set that is in use
// whatever the file holds is not.
bool activateKind(const char* file, int kind, int id, bool request) {
  const int setKind = setKindOf(kind);
  MotorRecord* w = wheel(kind);
  char section[64];
  FLT_sSetSection(setKind, id, section, sizeof section);
  char text[CFG_TEXT_LEN];
  int status = readText(file, section, "Filter Set Name", text, 0);
  if (status == 11 || status == 13) {
    UTL_vLogError("The requested %s set configuration file section was not found.\n", kAbbrev[kind]);
    return false;
  }
  bool ok = true;
  char value[16];
  snprintf(value, sizeof value, "%d", id);
  // The file takes the id before the wheel takes the set: a requested set the file did not
  // take is not in use (the wheel keeps the one the file holds, and the same request tries
  // again). The set a start-up read (no other is there to keep) and the sets of an eyepiece
  // wheel put in by hand are in use whatever the file took: their id is owed to the file.
  // An id the file already holds needs no write, so a file that cannot be written owes it nothing.
  int held = -1;
  const bool fileHolds = readInt(file, kConfigSection, kIdKeys[setKind], &held, 0) == 0 && held == id;
  if (!fileHolds && CFG_iWriteField(file, kConfigSection, kIdKeys[setKind], value, g_CfgWarn, 1, 0, 0) != 0) {
    UTL_vLogError("Unable to store new active %s filter set ID.\n", kIdNames[setKind]);
    if (request && g_ActiveFilterSetIds[setKind] >= 0) return false;
    UTL_vLogError("The %s filter set %d is in use; its ID is stored once the file takes it.\n", kIdNames[setKind], id);
    s_idOwed[setKind] = true;
  } else {
    s_idOwed[setKind] = false;
  }
  if (text[0] == '\0') snprintf(w->setName, sizeof w->setName, "Set %d", id);
  else copyField(w->setName, text);
  releaseStops(w);

  int lightSource = 100;
  if (kind == kEx && readInt(file, section, "Light Source Type", &lightSource, g_CfgWarn) != 0) {
    UTL_vLogError("Unable to determine the light source type for this filter set.\n");
    ok = false;
  }
  // A set whose stop table did not read leaves the wheel without filters.
  if (IN_iReadMotorStops(w, file, section, 1) != 0) ok = false;

  double offset = 0;
  double* target = kind == kEx ? &offset : &w->homeOffset;
  if (readDouble(file, section, "Home Position Offset", target, g_CfgWarn) != 0) {
    UTL_vLogError("Unable to get %s filter set home position, filter wheel may not be aligned.\n", kAbbrev[kind]);
    ok = false;
  }
  if (kind != kEx) offset = w->homeOffset;
  if (kind == kEx) {
    if (lightSource == kLightEngineSource) {
      int protocol = 0;
      if (readInt(file, section, "SSI Protocol", &protocol, g_CfgWarn) != 0) {
        // Sets written before the protocol key existed tell it by their offset.
        protocol = offset < 0.5 ? 1 : 0;
        char value[16];
        snprintf(value, sizeof value, "%d", protocol);
        // The set works with the protocol its offset tells either way; a file that did not
        // take the key tells it again at the next read.
        if (CFG_iWriteField(file, section, "SSI Protocol", value, g_CfgWarn, 1, 0, 0) != 0)
          UTL_vLogError("Unable to store the SSI protocol of [%s].\n", section);
      }
      LCLE_vSetTtlSelect(protocol);
      w->homeOffset = 0;
      offset = 0;
    } else {
      w->homeOffset = offset;
    }
  }
  // Only the record's window moves here (nothing is written to the controller), which cannot fail.
  (void)FLT_iChangeBoundaries(w, offset, 0);

  g_ActiveFilterSetIds[setKind] = id;
  if (kind == kEx) {
    if (SH_iSetActiveLightSource(lightSource == kLightEngineSource ? SH_LIGHT_ENGINE : SH_LIGHT_LAMP) != 0) ok = false;
    if (SH_iSetActiveShutters(0x11) != 0) {
      UTL_vLogError("Unable to arm the shutters of the new %s filter set.\n", kIdNames[setKind]);
      ok = false;
    }
  }
  return ok;
}

// The first stop of other whose name occurs inside name, or -1.
int memberByName(const MotorRecord* other, const std::string& name) {
  for (int j = 0; j < other->stopCount && static_cast<size_t>(j) < other->stopNames.size(); ++j)
    if (name.find(other->stopNames[static_cast<size_t>(j)]) != std::string::npos) return j;
  return -1;
}

}  // namespace
}  // namespace flt

using namespace flt;

const char* FLT_sSetSection(int setKind, int id, char* out, int size) {
  static const int kKindOfSet[3] = {kEx, kEm, kEp};
  if (setKind < 0 || setKind > 2) snprintf(out, static_cast<size_t>(size), "%s", "");
  else if (id <= 0) snprintf(out, static_cast<size_t>(size), "%s", kWheelSections[kKindOfSet[setKind]]);
  else snprintf(out, static_cast<size_t>(size), "%s %d", kExtraSections[setKind], id);
  return out;
}

int FLT_iGetWheelCount(const MotorRecord* w) {
  int kind = kindOf(w);
  return kind < 0 ? 0 : g_wheelCounts[kind];
}

int FLT_iGetSetCount(int setKind) { return setKind >= 0 && setKind < 3 ? g_setCounts[setKind] : 0; }

int IN_iReadFilterWheelConfig() {
  for (int& c : g_wheelCounts) c = 0;
  // Every set is loaded afresh.
  for (int& id : g_ActiveFilterSetIds) id = -1;
  MotorRecord* records[kKinds] = {g_MotorTable.nd, g_MotorTable.ex, g_MotorTable.em, g_MotorTable.ep};
  IN_iInitMotorRecords(records, kKinds);
  // The replies that name a wheel ("EP,0;" on an instrument without an eyepiece wheel) name
  // the wheel the client asked for.
  for (int k = 0; k < kKinds; ++k) copyField(records[k]->name, kKindNames[k]);
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return 1;

  static const char* const kCountKeys[kKinds] = {"Number of ND Filter Wheels", "Number of EX Filter Wheels",
                                                 "Number of EM Filter Wheels", "Number of EP Filter Wheels"};
  for (int k = 0; k < kKinds; ++k) readInt(file, kConfigSection, kCountKeys[k], &g_wheelCounts[k], g_CfgWarn);

  static const char* const kExtraKeys[3] = {"Number of Extra EX Filter Sets", "Number of Extra EM Filter Sets",
                                            "Number of Extra EP Filter Sets"};
  for (int s = 0; s < 3; ++s) {
    int extra = 0;
    readInt(file, kConfigSection, kExtraKeys[s], &extra, g_CfgWarn);
    if (extra > kMaxExtraSets) {
      UTL_vLogError("Requested number of extra %s filter sets (%d) is out of range, setting maximum (%d).\n",
                    kAbbrev[s + 1], extra, kMaxExtraSets);
      extra = kMaxExtraSets;
    } else if (extra < 0) {
      UTL_vLogError("Requested number of extra %s filter sets (%d) is out of range, setting zero\n", kAbbrev[s + 1],
                    extra);
      extra = 0;
    }
    g_setCounts[s] = 1 + extra;
  }

  if (g_LogLevel >= 1) {
    for (int k = 0; k < kKinds; ++k) UTL_vLogInfo("Number of %s filter wheels=%d\n", kAbbrev[k], g_wheelCounts[k]);
    for (int s = 0; s < 3; ++s) UTL_vLogInfo("Number of %s filter sets=%d\n", kAbbrev[s + 1], g_setCounts[s]);
    if (g_LogLevel == 3) UTL_iPressAnyKey(1);
  }

  g_wheelTotal = 0;
  for (int c : g_wheelCounts) g_wheelTotal += c;
  for (int k = 0; k < kKinds; ++k) {
    if (g_wheelCounts[k] < 0 || g_wheelCounts[k] > 1) {
      UTL_vLogError("The # of %s motors must be between 0 or 1\n", kAbbrev[k]);
      return 1;
    }
  }

  if (g_LogLevel >= 1) UTL_vLogInfo("Reading filter configuration...\n");
  for (int k = 0; k < kKinds; ++k) IN_iReadFilterWheels(file, kWheelSections[k], wheelArray(k), g_wheelCounts[k], 1);

  static const char* const kActiveKeys[3] = {"Active EX Filter Set ID", "Active EM Filter Set ID",
                                             "Active EP Filter Set ID"};
  static const char* const kActiveNames[3] = {"Ex", "Em", "EP"};
  int ids[3] = {0, 0, 0};
  for (int s = 0; s < 3; ++s) {
    readInt(file, kConfigSection, kActiveKeys[s], &ids[s], g_CfgWarn);
    if (ids[s] < 0 || ids[s] >= g_setCounts[s]) {
      UTL_vLogError("ERROR: the recorded Active %s Filter Set ID (%d) is invalid, using default.\n", kActiveNames[s],
                    ids[s]);
      ids[s] = 0;
    }
  }
  if (FLT_iActivateFilterSet(ids[0], ids[1], ids[2]) < 0) UTL_vLogError("Unable to activate the recorded filter sets.\n");

  for (int k = kEx; k <= kEp; ++k)
    if (IN_iReadFilterGroups(file, kWheelSections[k], wheelArray(k), 1) != 0)
      UTL_vLogError("CONFIG ERROR: [%s] \"Group\" holds an entry that is no filter number of the wheel; the "
                    "filters from it on keep the groups their names give.\n",
                    kWheelSections[k]);

  if (g_LogLevel >= 2) {
    UTL_vLogInfo("EX, EM, EP filter grouping (loc/num):\n");
    const MotorRecord* ex = g_MotorTable.ex;
    const MotorRecord* em = g_MotorTable.em;
    const MotorRecord* ep = g_MotorTable.ep;
    for (int g = 0; g < TM_FILTER_GROUPS; ++g)
      UTL_vLogInfo("     %2d  %2d/%2d  %2d/%2d  %2d/%2d\n", g, ex->groupMembers[g], ex->stopGroups[g],
                   em->groupMembers[g], em->stopGroups[g], ep->groupMembers[g], ep->stopGroups[g]);
    if (g_LogLevel == 3) UTL_iPressAnyKey(1);
  }

  g_FilterMotorCount = 0;
  TM_iBuildMotorList(g_FilterMotorList, g_MotorTable.exArray, g_wheelCounts[kEx], &g_FilterMotorCount);
  TM_iBuildMotorList(g_FilterMotorList, g_MotorTable.emArray, g_wheelCounts[kEm], &g_FilterMotorCount);
  TM_iBuildMotorList(g_FilterMotorList, g_MotorTable.ndArray, g_wheelCounts[kNd], &g_FilterMotorCount);
  TM_iBuildMotorList(g_FilterMotorList, g_MotorTable.epArray, g_wheelCounts[kEp], &g_FilterMotorCount);
  TM_iBuildMotorList(g_AllMotorList, g_FilterMotorList, g_FilterMotorCount, &g_AllMotorCount);
  return 0;
}

int IN_iReadFilterWheels(const char* file, const char* section, MotorRecord** records, int count, int slots) {
  for (int i = 0; i < count; ++i) {
    MotorRecord* w = records[i];
    // A faulty section leaves the rest of the record at its initial values and start-up goes
    // on; the readers have logged the CONFIG ERROR.
    (void)IN_iReadFilterWheelSection(w, file, section);
    IN_iCompleteMotorRecords(records, slots, count);
    // Only the record's window is set here (nothing is written to the controller), which cannot fail.
    (void)FLT_iChangeBoundaries(w, w->homeOffset, 0);
    if (g_LogLevel >= 3) logWheelPositions(w);
  }
  if (g_LogLevel >= 3 && count > 0) {
    UTL_vLogInfo("Number of %s filter motors=%d\n", records[0]->name, count);
    UTL_iPressAnyKey(1);
  }
  return 0;
}

int IN_iReadFilterWheelSection(MotorRecord* w, const char* file, const char* section) {
  char text[CFG_TEXT_LEN];
  if (readText(file, section, "Filter Name", text, 1) == 0) copyField(w->name, text);
  if (readText(file, section, "Filter Set Name", text, 0) == 0) copyField(w->setName, text);
  else copyField(w->setName, w->name);
  // A stop count out of range leaves the wheel without stops (logged); the motor keys decide.
  (void)IN_iReadMotorStops(w, file, section, 1);
  return IN_iReadMotorConfig(w, file, section);
}

int IN_iReadFilterGroups(const char* file, const char* section, MotorRecord** records, int count) {
  for (int i = 0; i < count; ++i) {
    MotorRecord* w = records[i];
    char text[CFG_TEXT_LEN];
    if (readText(file, section, "Group", text, 0) != 0) continue;
    std::string entries[TM_FILTER_GROUPS];
    int found = 0;
    for (char* token = strtok(text, ", \t"); token && found < TM_FILTER_GROUPS; token = strtok(nullptr, ", \t"))
      entries[found++] = token;
    for (int k = 0; k < w->stopCount && groupIndex(k); ++k) {
      w->stopGroups[k] = k;
      if (k >= found) continue;
      // A filter number of the wheel, from 1 (0 leaves the filter in no group).
      int entry = 0;
      if (!UTL_iScanInt(entries[k].c_str(), &entry) || entry < 0 || entry > w->stopCount) return 1;
      w->groupMembers[k] = entry - 1;
    }
  }
  return 0;
}

namespace flt {

int activateFilterSets(int exId, int emId, int epId, bool request) {
  int result = 1;
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return -1;
  const int ids[3] = {exId, emId, epId};
  bool failed = false;
  for (int s = 0; s < 3; ++s) {
    if (ids[s] < 0 || ids[s] == g_ActiveFilterSetIds[s]) continue;
    if (!activateKind(file, s + kEx, ids[s], request)) failed = true;
    result = failed ? -1 : 0;
  }
  FLT_vBuildExGroups();
  if (g_setCounts[0] > 1 || g_setCounts[1] > 1 || g_setCounts[2] > 1)
    for (StatusChannel* c : g_StatusChannels) c->filterSetsChanged = 1;
  return result;
}

}  // namespace flt

int FLT_iActivateFilterSet(int exId, int emId, int epId) { return activateFilterSets(exId, emId, epId, true); }

int FLT_iStoreOwedSetIds() {
  if (!s_idOwed[0] && !s_idOwed[1] && !s_idOwed[2]) return 0;
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return -1;
  int result = 1;
  for (int s = 0; s < 3; ++s) {
    if (!s_idOwed[s]) continue;
    char value[16];
    snprintf(value, sizeof value, "%d", g_ActiveFilterSetIds[s]);
    // Its first failure was logged when the set came into use; the retries say nothing until
    // the file takes the id.
    if (CFG_iWriteFieldQuietly(file, kConfigSection, kIdKeys[s], value, 1) != 0) {
      result = -1;
      continue;
    }
    s_idOwed[s] = false;
    UTL_vLogInfo("The active %s filter set ID %d is stored.\n", kIdNames[s], g_ActiveFilterSetIds[s]);
  }
  return result;
}

void FLT_vBuildExGroups() {
  MotorRecord* ex = g_MotorTable.ex;
  MotorRecord* em = g_MotorTable.em;
  MotorRecord* ep = g_MotorTable.ep;
  for (MotorRecord* w : {ex, em, ep}) {
    for (int g = 0; g < TM_FILTER_GROUPS; ++g) w->groupMembers[g] = w->stopGroups[g] = -1;
  }
  // Group i is EX filter i with the EM and EP filters whose names are part of its name; the
  // tables hold 16 groups.
  for (int i = 0; i < ex->stopCount && groupIndex(i) && static_cast<size_t>(i) < ex->stopNames.size(); ++i) {
    const std::string& name = ex->stopNames[static_cast<size_t>(i)];
    UTL_vLogInfo(" - Setting EX group %d to %s.\n", i, name.c_str());
    ex->groupMembers[i] = i;
    ex->stopGroups[i] = i;
    struct Follower {
      MotorRecord* w;
      const char* label;
    };
    for (const Follower& f : {Follower{em, "EM"}, Follower{ep, "EP"}}) {
      int j = memberByName(f.w, name);
      if (j < 0) continue;
      UTL_vLogInfo("  - Adding %s %s to EX group %d.\n", f.label, f.w->stopNames[static_cast<size_t>(j)].c_str(), i);
      f.w->groupMembers[i] = j;
      if (groupIndex(j)) f.w->stopGroups[j] = i;
    }
  }
}

int FLT_iChangeBoundaries(MotorRecord* w, double offset, int write) {
  w->minPosition = w->minBoundary = w->fullTravel * -14;
  w->maxPosition = w->maxBoundary = w->fullTravel * 15;
  if (write && TM_iWriteBoundaries(&w, 1, w->minPosition, w->maxPosition) != 0) {
    UTL_vLogError("ERROR: Unable to change boundaries of %s motor.\n", w->name);
    return 1;
  }
  for (int i = 0; i < w->stopCount && static_cast<size_t>(i) < w->stopPositions.size(); ++i)
    w->stopPositions[static_cast<size_t>(i)] += offset;
  return 0;
}

int FLT_iGetActiveExSetId() { return g_ActiveFilterSetIds[FLT_SET_EX]; }
int FLT_iGetActiveEmSetId() { return g_ActiveFilterSetIds[FLT_SET_EM]; }
int FLT_iGetActiveEpSetId() { return g_ActiveFilterSetIds[FLT_SET_EP]; }

namespace flt {
namespace {

struct StopLine {
  const char* key;
  std::string value;
};

// A number of the table (held with `offset` added) as the file's format writes it, or in the
// fewest digits that read back as the same number when that format would lose some.
std::string stopNumber(double held, double offset, const char* format) {
  char number[64];
  snprintf(number, sizeof number, format, held - offset);
  auto readsBack = [&] {
    double back = 0;
    return sscanf(number, "%lf", &back) == 1 && back + offset == held;
  };
  for (int digits = 1; !readsBack() && digits <= 17; ++digits)
    snprintf(number, sizeof number, "%.*g", digits, held - offset);
  return number;
}

// The five keys of a stop table with their values, as written into the INI file.
std::vector<StopLine> stopLines(const MotorRecord* w, int kind) {
  const bool filter = kind == 1;
  const int n = w->stopCount;
  auto joined = [n](const std::vector<double>& values, const char* format, double offset) {
    std::string text;
    for (int i = 0; i < n && static_cast<size_t>(i) < values.size(); ++i)
      text += (i > 0 ? " " : "") + stopNumber(values[static_cast<size_t>(i)], offset, format);
    return text;
  };
  std::string names;
  for (int i = 0; i < n; ++i) names += (i > 0 ? " " : "") + w->stopNames[static_cast<size_t>(i)];
  // A filter table holds its positions with the home offset added on reading; the file keeps
  // them without it.
  const double offset = filter ? w->homeOffset : 0;
  return {
      {filter ? "Filter Names" : "Resting Position Names", names},
      {filter ? "Filter Values 1" : "Resting Position Value 1", joined(w->stopValues1, "%7.3f", 0)},
      {filter ? "Filter Values 2" : "Resting Position Value 2", joined(w->stopValues2, "%7.3f", 0)},
      {filter ? "Filter Values 3" : "Resting Position Value 3", joined(w->stopValues3, "%7.3f", 0)},
      {filter ? "Filter Pos" : "Resting Position Locations", joined(w->stopPositions, "%3.1f", offset)},
  };
}

bool tableWritable(const MotorRecord* w) {
  const int n = w->stopCount;
  return n >= 1 && static_cast<size_t>(n) <= w->stopPositions.size() && static_cast<size_t>(n) <= w->stopNames.size();
}

}  // namespace
}  // namespace flt

bool FLT_bStopValuesFit(const MotorRecord* w, int kind) {
  if (!tableWritable(w)) return true;
  for (const StopLine& line : stopLines(w, kind))
    if (line.value.size() > FLT_STOP_LINE_MAX) return false;
  return true;
}

int FLT_iWriteStopValues(MotorRecord* w, const char* file, const char* section, int kind) {
  if (!tableWritable(w)) return 0;
  for (const StopLine& line : stopLines(w, kind)) {
    int status = CFG_iWriteField(file, section, line.key, line.value.c_str(), g_CfgWarn, 0, 0, 0);
    if (status != 0) return status;
  }
  return 0;
}

void FLT_vFreeFilterData() {
  for (int i = 0; i < g_FilterMotorCount; ++i)
    if (g_FilterMotorList[i]->stopCount > 0) releaseStops(g_FilterMotorList[i]);
}
