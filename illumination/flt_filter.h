#pragma once

// Filter wheels and filter sets.
//
// At most one wheel of each kind: neutral density (ND), excitation (EX), emission (EM) and
// eyepiece (EP), each a MotorRecord of g_MotorTable whose stop table holds its filters (a
// name, three values and a position per filter). EX, EM and EP can carry up to three extra
// filter sets in sections of their own; the active set's table, home offset and (for EX)
// light source are loaded into the record, and the active ids survive a restart in the INI
// file. Filters of EX, EM and EP form filter groups (the 16-entry tables groupMembers and
// stopGroups of the records), which the tracked moves use to keep the wheels matched. The
// eyepiece wheel is usually turned by hand: a main-loop chore watches its sensor and the
// other wheels follow it.
//
// Filter numbers are 0-based. A wheel's currentStop equal to its stopCount means that its
// position is not known; -1 that it has left its filter.
#include <cstddef>
#include <string>

#include "common/cfg.h"
#include "common/op_status.h"

struct MotorRecord;

// Set kinds, the index of g_ActiveFilterSetIds.
enum : int { FLT_SET_EX = 0, FLT_SET_EM = 1, FLT_SET_EP = 2 };

// Eyepiece check modes.
enum : int { FLT_EP_NONE = 0, FLT_EP_LEGACY_PORT = 2, FLT_EP_MOTORIZED = 3, FLT_EP_MIC = 4 };

// Active set id of EX, EM and EP; -1 before the first activation.
extern int g_ActiveFilterSetIds[3];
// The ND stop that blocks the light and the one that does not attenuate; -1 while unknown.
extern int g_NdBlockStop;
extern int g_NdBlankStop;
extern int g_EyepieceCheckMode;
extern int g_EyepieceLastId;    // -1 before the first check; 7 while unplugged
extern int g_EyepieceLastCode;  // the position code read last
extern double g_EyepieceStableSince;
// Set by "-epc", toggled by "EPC": the port diagnostic line of mode 2.
extern int g_EyepieceDiagnostics;

// ---- configuration and filter sets ----

// The configuration-phase reader: 0, or 1 when the configuration is refused.
[[nodiscard]] int IN_iReadFilterWheelConfig();
// Reads count (0 or 1) wheels of one kind from section and completes slots records.
int IN_iReadFilterWheels(const char* file, const char* section, MotorRecord** records, int count, int slots);
[[nodiscard]] int IN_iReadFilterWheelSection(MotorRecord* wheel, const char* file, const char* section);
// The "Group" key: 0, or 1 when an entry is not an integer.
[[nodiscard]] int IN_iReadFilterGroups(const char* file, const char* section, MotorRecord** records, int count);
// Activates the sets; an id below 0 or equal to the active one leaves that kind alone. 1 when
// nothing was activated, 0 when all went well, -1 when a step failed or there is no INI file.
// A set whose id the INI file does not take is not activated (the kind keeps its set), except
// when the kind has none yet (start-up): that one is in use and its id owed to the file.
[[nodiscard]] int FLT_iActivateFilterSet(int exId, int emId, int epId);
// Writes the ids of the sets in use that the INI file did not take: 0 nothing owed, 1 all
// stored now, -1 one is still owed (tried again at the next call). Only a write the file takes
// is logged: the first failure was, when the set came into use.
[[nodiscard]] int FLT_iStoreOwedSetIds();
// Rebuilds the group tables from the filter names.
void FLT_vBuildExGroups();
// Sets the travel window (29 turns around home) and shifts every stop position by offset;
// 1 when the window could not be written to the controller.
[[nodiscard]] int FLT_iChangeBoundaries(MotorRecord* wheel, double offset, int writeToController);
int FLT_iGetActiveExSetId();
int FLT_iGetActiveEmSetId();
int FLT_iGetActiveEpSetId();
// Wheels configured of a kind (0 or 1) and sets of EX, EM, EP (1..4).
int FLT_iGetWheelCount(const MotorRecord* wheel);
int FLT_iGetSetCount(int setKind);
// The INI section of set id of a kind: the wheel section for 0, else the extra set's.
const char* FLT_sSetSection(int setKind, int id, char* out, int size);
// Writes the stop table into section (kind 1 the filter keys, others the resting-position
// keys): 0, or the first failing write status.
[[nodiscard]] int FLT_iWriteStopValues(MotorRecord* wheel, const char* file, const char* section, int kind);
// The longest value of a stop table key that the INI reader reads back whole.
constexpr size_t FLT_STOP_LINE_MAX = CFG_TEXT_LEN - 1;
// Whether every key of the stop table fits what the INI reader reads back.
bool FLT_bStopValuesFit(const MotorRecord* wheel, int kind);
// A filter name given by "SET_FILTER" as the tables keep it: white space becomes "_", other
// control bytes and bytes beyond ASCII are dropped. Empty when nothing printable is left.
std::string FLT_sFilterName(const char* given);
// Whether a filter value or stop position given by "SET_FILTER" can be stored and read back:
// a finite number within +/-1e9.
bool FLT_bStorableFilterNumber(double value);
// Releases the stop tables of the motorised wheels (shut-down).
void FLT_vFreeFilterData();

// ---- moves, tracking and the eyepiece check ----

// Starts the move to filter (no wait): 0, or 1 for a filter outside the table or a refusal.
[[nodiscard]] int FLT_iMoveToFilter(MotorRecord* wheel, int filter);
// The move the scans and every other caller use: 0, or 1 when the move failed or an encoder
// error was found.
[[nodiscard]] int FLT_iMoveWheel(MotorRecord* wheel, int filter, int waitAndCheck, int closeShutters, int reopenShutters);
// Moves a wheel to filter from an unknown position (currentStop -1 first, unless the kind has
// no filters), the shutters not reopened: the start-up positioning and a set change.
// 0, or 1 when the move was refused (the wheel is then off its filters).
[[nodiscard]] int FLT_vRestartWheel(MotorRecord* wheel, int filter, int waitAndCheck, int closeShutters);
// 1 when the positions of filters a and b differ by more than 0.02.
int FLT_iPositionDiffers(MotorRecord* wheel, int a, int b);
// After a motion that moved wheels without their filter moves (a test motion, a search or move
// cut short), once their positions were read back: each motorised wheel's currentStop is the
// filter it stands at, or -1 for none (also when its position is not known or was not read);
// filtersChanged is raised. EX and ND keep theirs while the light engine stands in for them.
void FLT_vRecordStandingStops(MotorRecord** wheels, int count);
// Keypad: one step of a wheel (on EX, filters of 350 or less are skipped): the move's result.
[[nodiscard]] int FLT_iStepFilter(MotorRecord* wheel, int direction, int closeShutters, int reopenShutters);
// Turns leader to a filter group and brings the other wheels along: 0, 1 when no wheel is
// configured or no group was found, -1 when a wheel or a shutter failed (the shutters then
// stay closed).
[[nodiscard]] int FLT_iMoveTracked(MotorRecord* leader, int direction, int group, int refresh, int closeShutters,
                                   int reopenShutters);
// Keypad: tracking of the wheels on or off, decided by the first wheel's mark.
void FLT_vToggleTracking(MotorRecord** wheels, int count);
// Eyepiece check mode, tracking marks and the ND block and blank stops.
int FLT_iFindNdBlockPositions();
// The eyepiece chore (main loop, start-up positioning, photosensor noise test).
void FLT_vCheckEyepieceWheel();
// Activates the sets that belong to the eyepiece wheel id and repositions the wheels.
[[nodiscard]] int FLT_iActivateSetsForEyepiece(int id);

// The legacy digital input port of eyepiece mode 2: reads the byte at address into *value,
// 0 on success. Without a reader mode 2 is not available and the check runs as mode 0.
using FLT_PortReader = OpStatus (*)(int address, unsigned char* value);
void FLT_vSetEyepiecePort(FLT_PortReader reader);

// ---- home search, start-up positioning and offset calibration ----

[[nodiscard]] int FLT_iHomeWheels(MotorRecord** wheels, int count, int moveToFirst);
[[nodiscard]] int FLT_iPositionOnAxis();
void FLT_vCalibrateWheel(MotorRecord* wheel, int count, int storeOffset, int firstHole);
// Folds homeOffset into -fullTravel/2 .. +fullTravel/2 by whole turns.
void FLT_vNormalizeHomeOffset(MotorRecord* wheel);
// Keypad: search, centre every wheel at the console and store all offsets.
void FLT_vCalibrateOffsets();
// Keypad: centre one chosen wheel and store its offset.
void FLT_vCalibrateOneOffset();

// ---- commands ----

void FLT_vReportPositions();
int FLT_iMoveFiltersCommand(MotorRecord* w1, MotorRecord* w2, MotorRecord* w3, MotorRecord* w4, int count);
// The filter list of record: format 2 integer values, else "%f".
int COM_iReportFilterList(MotorRecord* record, int format);
void FLT_vMoveRelative(MotorRecord* wheel);
void FLT_vRotationSpeed();
void FLT_vTravel();
void FLT_vSpeedTest();
int FLT_vSetFilterCommand();
void FLT_vGetFilterSetInfo();
void FLT_vGetActiveFilterSets();
void FLT_vSetActiveFilterSets();
