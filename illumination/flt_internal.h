#pragma once
// Shared by the filter-wheel sources (configuration, moves, commands, home search); not for
// other modules.
#include <cstddef>
#include <string>

#include "stage/tm_motor.h"

namespace flt {

// Wheel kinds in the order of the configuration reader.
enum Kind : int { kNd = 0, kEx = 1, kEm = 2, kEp = 3, kKinds = 4 };

// Wheels configured of each kind (0 or 1), their total, and the sets of EX, EM, EP.
extern int g_wheelCounts[kKinds];
extern int g_wheelTotal;
extern int g_setCounts[3];

MotorRecord* wheel(int kind);
MotorRecord** wheelArray(int kind);
// The kind of a record of g_MotorTable, or -1.
int kindOf(const MotorRecord* record);
// The set kind (FLT_SET_EX...) of a wheel kind, or -1 for ND.
int setKindOf(int kind);
const char* wheelSection(int kind);
// The section that holds the active set's table of a kind (the wheel section for ND).
std::string activeSetSection(int kind);

// A stop index inside the wheel's table (0 .. stopCount - 1).
inline bool validStop(const MotorRecord* w, int n) {
  return w && n >= 0 && n < w->stopCount && static_cast<size_t>(n) < w->stopPositions.size() &&
         static_cast<size_t>(n) < w->stopNames.size() && static_cast<size_t>(n) < w->stopValues1.size();
}
// The group tables hold the first TM_FILTER_GROUPS groups and stops only.
inline bool groupIndex(int n) { return n >= 0 && n < TM_FILTER_GROUPS; }
inline int groupMember(const MotorRecord* w, int group) { return groupIndex(group) ? w->groupMembers[group] : -1; }
inline int stopGroup(const MotorRecord* w, int stop) { return groupIndex(stop) ? w->stopGroups[stop] : -1; }

// filtersChanged in the three status channels.
void markFiltersChanged();

// FLT_iActivateFilterSet; with request false the sets are in use whatever the INI file takes
// (an eyepiece wheel put in by hand): an id the file did not take is owed to it
// (FLT_iStoreOwedSetIds), not a failure.
int activateFilterSets(int exId, int emId, int epId, bool request);

int readInt(const char* file, const char* section, const char* key, int* value, int warn);
int readDouble(const char* file, const char* section, const char* key, double* value, int warn);
// The key's text in out (CFG_TEXT_LEN bytes, emptied on failure); the read status.
int readText(const char* file, const char* section, const char* key, char* out, int warn);

// A number or a line typed at the console (the prompt already written): 0, or 1 when nothing
// readable was typed or the input has ended.
int readConsoleInt(int* value);
int readConsoleDouble(double* value);

}  // namespace flt
