#pragma once
// Shutters: one list of every shutter, whatever drives it (a shutter channel of the IO
// board, the light engine's output, the laser module's shutter, or a TTL output of the
// board, which for the transmitted-light LED switches the LED itself), addressed by list
// index (0-based).
//
// Each shutter has a light-source letter. Letter 'n' makes it an emission (camera) shutter,
// any other an illumination shutter; while the light source is 'd' the 'e' shutters are left
// out of the illumination shutters, and while it is 'e' the 'd' shutters. Illumination and
// emission shutter n (from 1) are the n-th of their kind in list order. The active set goes
// as an 8-bit mask: bit k (0..3) illumination shutter k+1, bit 4+k emission shutter k+1.
struct MotorRecord;

// Light-source letters.
enum : int {
  SH_LIGHT_LAMP = 'd',
  SH_LIGHT_ENGINE = 'e',
  SH_LIGHT_TRANS_LED = 'f',
  SH_LIGHT_TRANS_BULB = 'g',
  SH_LIGHT_LASER = 'h',
  SH_LIGHT_EMISSION = 'n',
};

// Controller types.
enum : int { SH_CTRL_MIC = 1, SH_CTRL_ENGINE = 2, SH_CTRL_LASER_MODULE = 3, SH_CTRL_MIC_TTL = 4 };

constexpr int SH_NAME_LEN = 20;

struct ShutterRecord {
  int channel = 0;  // 1-based, passed to the MIC as it is
  int controllerType = 0;
  int lightSource = SH_LIGHT_LAMP;
  int controlType = 0;  // 0 unknown, 2 TTL active high, 4 TTL active low
  int openTime = 25;    // ms
  int closeTime = 25;
  int active = 0;  // the value it was armed with; nonzero while it follows the camera triggers
  int open = 0;    // the last successful open (1) or close (0)
  int closeOwed = 0;  // its device refused its close while it was open: SH_iRetryOwedCloses
  int transmitted = 0;
  int cycleCount = 0;
  double diameter = 25.0;  // mm
  double openingCurrent = 0;
  double holdingCurrent = 0;
  double holdVoltage = 0;
  int fullVoltageTime = 0;  // at most 50
  char name[SH_NAME_LEN] = "Unknown";
};

extern ShutterRecord* g_Shutters;
// The records the operations see: 0 while continuous illumination lasts.
extern int g_ShutterCount;
// The selected light source ('d' or 'e'; 0 until one is selected).
extern int g_ActiveLightSource;
extern int g_ShuttersReady;
extern int g_IllumShutterCount;  // with the active light source, at most 4
extern int g_EmissionShutterCount;
extern int g_ShutterCountSaved;

// ---- configuration ----

// Reads [Shutter Configuration] and the "Illumination Shutter n" and "Emission Shutter n"
// sections: 0, or 1 for a missing INI file or a list that cannot be made. An invalid
// "Shutter Control Type" ends the process with 1.
[[nodiscard]] int IN_iReadShutterConfig();
int IN_iReadShutterSection(ShutterRecord* record, const char* file, const char* section);
// 0, or -1 when a list exists already or the memory is missing.
[[nodiscard]] int SH_iAllocateShutterList(int count, ShutterRecord** out);
void IN_vInitShutterRecords(ShutterRecord* records, int count);

// ---- start-up and shut-down ----

// Sets up the drives, links the camera triggers, selects the light source (the lamp path
// unless one was selected), arms mask 0x11 and closes every shutter: 0, or the failure
// (-1 without shutters).
[[nodiscard]] int SH_iInitialize();
// Closes every shutter, going on after a failure: 0, or -1 when one failed.
[[nodiscard]] int SH_iCloseAll();
// As SH_iCloseAll, but only a shutter the controller opened and could not close is a failure
// (-1): one a missing board never opened is only logged. The light is off when it gives 0.
[[nodiscard]] int SH_iEnsureClosed();
// 1 when any shutter is open.
int SH_iAnyShutterOpen();
void SH_vFreeShutterList();
// The idle chore's part for shutters whose close their device refused while they were open
// (their light stays on), and for the lasers' emission offs the laser module refused: each is
// done once its device takes it. 0 nothing owed, 1 all done, -1 one is still owed. A later
// open or close of the shutter (a switch-on of the laser) settles it too.
[[nodiscard]] int SH_iRetryOwedCloses();

// ---- one shutter (0 or the controller's result; an index beyond the list -1) ----

// A negative index does nothing and gives 0.
[[nodiscard]] int SH_Open(int index);
[[nodiscard]] int SH_Close(int index);
// A shutter of the laser module opened past its record (the alternate shutter of the scans):
// the module's shutter record is open, so that its close, which closes every shutter of the
// module, is owed like any other.
void SH_vLaserModuleShutterOpened();
[[nodiscard]] int SH_iSetShutterActive(int index, int active);
int SH_iIsActive(int index);
[[nodiscard]] int SH_CheckStatus(int index);

// ---- sets and lookups ----

// Emission (kind nonzero) or illumination shutter n: its index, or -1.
int SH_iFindShutter(int kind, int n);
// Emission shutters open first and close last. respond: success into the reply when all
// went well.
[[nodiscard]] int SH_OpenActive(int respond);
[[nodiscard]] int SH_CloseActive(int respond);
[[nodiscard]] int SH_iSetActiveShutters(int mask);
[[nodiscard]] int SH_iGetActiveMask(int* out);
int SH_iGetLightSourceForMask(int mask);
int SH_iFindLaserShutter();
int SH_iGetLaserShutterIndex();
int SH_iLaserShutterInMask(int mask);
// 1 when an active shutter is a transmitted-light one.
int SH_iAnyOpen();
int SH_iAnyShutterOpen();
int SH_iGetNumIllumShutters();
[[nodiscard]] int SH_iSetActiveLightSource(int letter);
[[nodiscard]] int SH_iEnableCameraTriggers();
[[nodiscard]] int SH_iDisableCameraTriggers();
// Console keys, keypad and joystick: opens or closes the n-th shutter of the kind.
[[nodiscard]] int SH_iToggleShutter(int kind, int n);
// Mode 1 remembers the open shutters and closes all; mode 2 opens the remembered ones.
[[nodiscard]] int SH_iSaveRestoreShutters(int mode);
// The eyepiece wheel is unplugged or out of position: every open shutter is closed.
[[nodiscard]] int SH_iCloseForEPStatus(int unplugged);
// After a move of the neutral-density wheel: the light engine and the LED follow the
// filter's optical density.
void SH_vSetNdIntensity(MotorRecord* wheel, int filterIndex);

// ---- commands ----

int SH_iShutterCommand();
int SH_OpenCommand(int kind);
int SH_CloseCommand(int kind);
int SH_iSetIntensityCommand();
int SH_iSetContIllCommand();
int SH_iGetShuttersCommand(int kind);
int SH_iCycleTestCommand();
int SH_iSwitchTestCommand(int respond);
