#pragma once
// Lasers: one record per configured laser, driven through the laser chassis wired to the
// IO board (chassis type 2, up to three lasers switched and set in millivolts through the
// MIC) or the USB laser module (chassis type 3, "X4", up to four lasers, pwx2.h). Types 0
// and 1 have no lasers.
//
// Laser numbers are 0-based here and 1-based in commands and status entries. Each laser
// has a status: off, off in the controller's warm-up, ready, or switched on and settling.
// A settle timer runs after every power change, and a ready laser that has not been used
// for its dormant time goes on standby. One laser at a time is the active one. The chassis
// check of the idle chores follows chassis power and the interlock.

// Laser statuses.
enum : int { LASER_OFF = 0, LASER_WARMING_UP = 1, LASER_READY = 2, LASER_SETTLING = 3 };

constexpr int LASER_NAME_LEN = 80;
constexpr int LASER_DESCRIPTION_LEN = 128;
// What a never-used laser has as its last use.
constexpr double LASER_NEVER_USED = 1e38;

struct LaserRecord {
  int chassis = 0;   // the chassis type once the chassis answered at start-up
  int channel = -1;  // on its chassis (laser module 1..4)
  char name[LASER_NAME_LEN] = "Unknown";
  char description[LASER_DESCRIPTION_LEN] = "Unknown";
  int type = 0;
  double wavelength = 0;
  double bandpass = 0;
  double maxPowerMw = 0;  // full power (laser module: percent x this / 100)
  double minPowerPct = 0;
  double maxPowerPct = 100;
  double powerPct = 50;  // current setting
  int powerMode = 1;
  double pulseRateMin = 0;
  double pulseRateMax = 0;
  int controlMethod = 1;  // 1 continuous, 2 strobed
  double minMilliVolts = 0;
  double maxMilliVolts = 1;
  double strobeTime = 0;
  int strobePolarity = 1;
  double powerChangeDelay = 0;  // settle time after a power change, s
  double timerEnd = 0;          // end of the running settle or warm-up timer
  double timerLeft = 0;         // seconds left at the last timer update
  double lastUse = LASER_NEVER_USED;
  double maxDormant = 1800;  // idle seconds before a ready laser goes on standby
  int powered = 0;
  int status = LASER_OFF;
  int switchOnFailures = 0;  // settle timers in a row that ended without emission (laser module)
  int offOwed = 0;           // the module refused its standby: on until it takes it or the laser is used
  int active = 0;
};

extern LaserRecord* g_Lasers;
extern int g_LaserCount;
extern int g_LaserChassis;
extern int g_ExpanderCount;
extern int g_ExpanderPosition;
// 0 until the chassis answered at start-up (or "LASER_CONNECT").
extern int g_LasersReady;
// Whether the chassis check last saw the chassis on and ready.
extern int g_LaserChassisOn;
// The first laser shutter of the shutter list, -1 for none.
extern int g_LaserShutter;

// ---- configuration and lifecycle ----

// Reads [Laser Configuration] and the "Laser n" sections: 0, 1 (the configuration phase
// stops) or -1.
[[nodiscard]] int LASER_iReadConfig();
// Allocates count records: 0 or -1.
[[nodiscard]] int LASER_iInitializeStructures(int count);
// Starts the chassis: 0 lets start-up go on (also when the laser module did not answer).
[[nodiscard]] int LASER_iInitialize();
// Closes the laser module (chassis 3). release frees the list; otherwise every laser is
// deactivated and switched off. The module's result, else 0.
[[nodiscard]] int LASER_iClose(int release);

// ---- queries (no device traffic) ----

int LASER_iGetChassisType();
int LASER_iGetNumLasers();
int LASER_iIsUsbChassis();
int LASER_iLaserReady(int n);
int LASER_iGetLaserStatus(int n);
int LASER_iIsLaserPowered(int n);
int LASER_iIsLaserActive(int n);
double LASER_dGetMinimumPower(int n);
// The seconds left on the laser's timer at the last update; 0 for an invalid n.
double LASER_dGetLaserValue(int n);
int LASER_iFindActiveIndex();
// -1 before the lasers are ready, -2 while the chassis is seen off, else the 1-based number
// of the active laser (0 for none).
int LASER_iGetActiveLaser();

// ---- operations ----

// The timers: 0, or -1 for a number that is not a laser of the table. Every use of a laser
// (its selection, power, pulses, alternate shutter, the camera triggers) resets its use
// timer here, which also gives up a standby the module refused: a laser in use stays on.
[[nodiscard]] int LASER_iResetUseTimer(int n);
// Starts a settle (powered laser) or warm-up timer, unless a longer one runs.
[[nodiscard]] int LASER_iSetTimer(int n, double seconds);
// Power in percent, clamped to the laser's range; on the laser module a power above 0.1 %
// switches an unpowered laser on (the level follows once it has settled).
[[nodiscard]] int LASER_iSetPower(int n, double percent);
// n = -1 deactivates every laser.
[[nodiscard]] int LASER_iSetActiveLaser(int n);
// Selects a ready laser of the laser module without deactivating the others (camera scans).
[[nodiscard]] int LASER_iSelectLaser(int n);
// The warm-up, settle and dormant timers: 1 when a laser changed.
[[nodiscard]] int LASER_iUpdatetimers();
// The idle chore (every 0.5 s): chassis power and interlock, then the timers.
void LASER_vCheckChassis();
// The emission offs the laser module refused, asked again while it takes commands (the owed
// closes' chore): 0 nothing owed, 1 one was taken, -1 one is still owed.
[[nodiscard]] int LASER_iRetryOwedOffs();
// Waits for a settling laser (a negative timeout means its settle time): 0 once ready.
[[nodiscard]] int LASER_iWaitForLaserReady(int n, double timeout);
// count pulses of onSeconds through the laser shutter, offSeconds apart (also after the
// last one); a client abort ends them (LASER_PULSE_ABORTED, acknowledged already), any other failure
// gives -1. useSecondShutter opens the second laser shutter around the pulses.
constexpr int LASER_PULSE_ABORTED = -2;
[[nodiscard]] int LASER_iPulse(int n, double onSeconds, int count, double offSeconds, int useSecondShutter);
// The light of laser n during a camera scan: 0 while its laser module answers with the
// interlock ready and (emission nonzero) the laser emitting, else -1 (logged). 0 for a laser of
// another chassis, which has nothing to ask.
[[nodiscard]] int LASER_iCheckLight(int n, int emission);
[[nodiscard]] int LASER_iOpen2ndShutter(int n, int both);
[[nodiscard]] int LASER_iClose2ndShutter(int n);
// Opens or closes the second laser shutter of the shutter list; 0 when there is none.
[[nodiscard]] int LASER_iSetLaserShutter(int open);
// The lasers follow (or stop following) the camera triggers: 0 or the failing result.
[[nodiscard]] int LASER_iEnableCameraTrigger();
[[nodiscard]] int LASER_iDisableCameraTrigger();
// Reads the beam expander's position into g_ExpanderPosition (-1 when unread): 0, or 1 when
// the board did not give it.
[[nodiscard]] int LASER_iUpdateExpanderPos();

// ---- commands ----

// "GET_LASER" (form 0) and "GET_LASER_INFO" (form 1).
int LASER_iGetLaserInfoCommand(int form);
int LASER_iGetLaserNameCommand();
int LASER_iGetOpticsInfoCommand();
int LASER_iGetLaserStatusCommand();
int LASER_iGetActiveLaserCommand();
int LASER_iSetActiveLaserCommand();
int LASER_iSetLaserPowerCommand();
int LASER_iLaserShutCommand();
int LASER_iOpenLaserShutterCommand();
int LASER_iConnectCommand();
int LASER_iPassThroughCommand();
int LASER_iDebugCommand();

// ---- clock ----

// The timers' clock (seconds, UTL_dGetSeconds(0)) and the sleep of pulses and waits, the
// laser module's included; tests script them. NULL restores the real one.
using LASER_ClockFn = double (*)();
using LASER_SleepFn = void (*)(double seconds);
void LASER_vSetClock(LASER_ClockFn now, LASER_SleepFn sleep);
double LASER_dNow();
