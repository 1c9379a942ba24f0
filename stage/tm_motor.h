#pragma once
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

// Stepper-motor records and the operations that work on arrays of them.
//
// Every operation takes an array of record pointers and a count, converts between user
// units and controller units with each record's gain (positions and limits with the
// signed gain, speeds, accelerations and LMC values with its absolute value) and skips the
// records that are not live (emulated, or without a channel) unless it says otherwise.
// Results: 0 for success. "OR" operations command every record and fold the library
// results; "first" operations stop at the first failure and return 1; "last" operations
// return the result of the last library call made (0 when none was made).

constexpr int TM_MAX_MOTORS = 16;
constexpr int TM_MAX_CHANNEL = 16;
constexpr int TM_NAME_LEN = 37;
constexpr int TM_UNITS_LEN = 8;
constexpr int TM_SINE_TABLE_LEN = 19;
// Filter wheels: the filter groups a wheel can take part in, and the room of its set name.
constexpr int TM_FILTER_GROUPS = 16;
constexpr int TM_SET_NAME_LEN = 21;
// Room of the shared message text and of every text TM_vFormatEncoderError writes.
constexpr int TM_MESSAGE_LEN = 1024;

// Bits of a channel's status word.
constexpr int TM_STATUS_BUSY = 0x1;
constexpr int TM_STATUS_LEFT_LIMIT = 0x2;
constexpr int TM_STATUS_RIGHT_LIMIT = 0x4;
constexpr int TM_STATUS_MOVE_LENGTH = 0x200;
constexpr int TM_STATUS_ENCODER_ERROR = 0x400;
constexpr int TM_STATUS_RESET_INTERLOCK = 0x800;

// Bits of motorType.
constexpr int TM_TYPE_NO_LIMIT_SUPERVISION = 0x2000;
constexpr int TM_TYPE_LIMIT_SEARCH = 0x4000;

// One stepper motor as configured. The member initialisers are the initial values that
// IN_iInitMotorRecords sets.
struct MotorRecord {
  int32_t channel = 0;  // 1..16; 0: no channel, nothing is sent for this motor
  int32_t address = 0;  // ((channel - 1) >> 1) * 4 + 768; shown in the motor dump only
  int32_t motorType = 10001;
  int32_t motionSource = 2;  // 1 motorized, 2 manual, 0 unrecognised
  int32_t positionKnown = 1;
  int32_t emulated = 1;  // motor operations send nothing for this record
  int32_t stepsPerRev = 200;
  int32_t microsteps = 250;
  int32_t stdBackporch = -1;  // -1: not used
  int32_t extBackporch = 0;
  int32_t lockValue = 10;
  int32_t lmcEnable = 0;
  double lmcValue = 0;  // LMC stroke, user units
  int32_t currentStop = 0;
  int32_t shownStop = -1;
  int32_t trackMark1 = -1000;
  int32_t trackMark2 = -1000;
  // Filter wheels: for each filter group the stop this wheel takes in it, and for each of its
  // first 16 stops the group the stop belongs to; -1 for none.
  int32_t groupMembers[TM_FILTER_GROUPS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  int32_t stopGroups[TM_FILTER_GROUPS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  int32_t encoderError = 0;
  int32_t busy = 0;
  int32_t minLimitSwitch = 0;
  int32_t maxLimitSwitch = 0;
  uint32_t measuredCountsPerStep = 0;
  uint32_t encoderCountsPerRev = 0;  // 0: no encoder
  double position = 0;  // user units
  // Where the last move the controller took sends the motor (user units): the end a motor
  // still moving drives to, whatever its position read meanwhile says. NaN before its first
  // move and once it was told to stop.
  double lastTarget = NAN;
  // The position above is not one the controller reported since the motor last moved: a wait
  // ended before the motor stopped, or the latest read failed. Read again once the controller
  // answers (TM_iCatchUp); cleared by a successful read.
  int32_t positionLost = 0;
  // A stop the controller did not take (it did not answer): sent again before anything else
  // once it answers (TM_iCatchUp).
  int32_t stopOwed = 0;
  // Settings (TM_CHANGED_* bits) that the end of a motion cut short could not put back because
  // the controller did not answer: put back once it answers, before any move (TM_iCatchUp).
  int32_t settingsOwed = 0;
  double lastMotorPosition = 0;
  double stagePosition = 0;
  double shownStagePosition = 0;
  double homeOffset = 0;
  double savedHomeOffset = 0;
  // Stops: stopCount + 1 entries in each array once a stop table with stops was read; the
  // last entry is always "NoDetent" at position stopCount.
  int32_t stopCount = 0;
  std::vector<std::string> stopNames;
  std::vector<double> stopPositions;
  std::vector<double> stopValues1;
  std::vector<double> stopValues2;
  std::vector<double> stopValues3;
  double eprom = 0;  // major + minor / 100
  double baseVelocity = 1;
  double accelRamp[4] = {1, 1, 1, 1};
  double velocityRamp[4] = {1, 1, 1, 1};
  double maxPosition = 12500;
  double minPosition = -12500;
  // The travel as the motor's section gives it: the controller's own limits ("WAL", "WAR")
  // may narrow minPosition..maxPosition within it, never widen it beyond.
  double configuredMaxPosition = 12500;
  double configuredMinPosition = -12500;
  double maxBoundary = 12500;
  double minBoundary = -12500;
  double shownMaxBoundary = -1;
  double shownMinBoundary = -2;
  double gain = 1;  // user units per controller unit
  double inverseGain = 1;
  double coordOffset = 0;
  double steppingCurrent = 0;
  double holdingCurrent = 0;
  double fullTravel = 25000;
  double halfTravel = 12500;
  double initDirection = 1;
  char name[TM_NAME_LEN] = "Unknown";
  char setName[TM_SET_NAME_LEN] = "";  // filter wheels: the active filter set's name
  char units[TM_UNITS_LEN] = "MI";
  char sineTable[TM_SINE_TABLE_LEN] = "";
};

// The slots through which the program reaches every motor record: for each axis and each
// filter wheel a record pointer and a one-slot array of it.
struct MotorTable {
  MotorRecord* x;
  MotorRecord* xArray[1];
  MotorRecord* y;
  MotorRecord* yArray[1];
  MotorRecord* z;
  MotorRecord* zArray[1];
  MotorRecord* nd;
  MotorRecord* ndArray[1];
  MotorRecord* em;
  MotorRecord* emArray[1];
  MotorRecord* ex;
  MotorRecord* exArray[1];
  MotorRecord* ep;
  MotorRecord* epArray[1];
  MotorRecord* lens;
  MotorRecord* joystick;
  // The axis counts as the stage reader found them, kept for the joystick code (X, Y, Z).
  int jogCounts[3];
};
extern MotorTable g_MotorTable;

// How many slots of each axis array are configured (0 or 1).
extern int g_XMotorCount;
extern int g_YMotorCount;
extern int g_ZMotorCount;

// Motor lists (motorised records only, in the order appended) with their counts.
extern MotorRecord* g_StageMotorList[TM_MAX_MOTORS];
extern int g_StageMotorCount;
extern MotorRecord* g_XyMotorList[2];
extern int g_XyMotorCount;
extern MotorRecord* g_AllMotorList[TM_MAX_MOTORS];
extern int g_AllMotorCount;
extern MotorRecord* g_FilterMotorList[TM_MAX_MOTORS];
extern int g_FilterMotorCount;

// Motion state shared by the moves, the waits and the idle chores. g_SpeedsChanged counts the
// timed moves started since the configured ramps were last put back (0: none pending).
extern int g_SpeedsChanged;
extern int g_PendingLmcGroup;
extern int g_LmcReset;
extern double g_LastMoveTime;
extern double g_LmcDelay;
// Set while a jog moves the stage; commands that move the stage refuse meanwhile.
extern int g_KeypadBusy;
// Supervision active (set by the chassis start).
extern int g_MotorSupervision;
// The shared message text: encoder-error texts and TM_iWritePower's failure text.
extern char g_TmMessage[TM_MESSAGE_LEN];

// ---- records and configuration ----
int IN_iInitMotorRecords(MotorRecord** records, int count);
// Reads the motor keys of one section: 0, or 1 after a configuration error.
[[nodiscard]] int IN_iReadMotorConfig(MotorRecord* record, const char* file, const char* section);
// Reads the stop table: kind 1 the filter keys, any other the resting-position keys.
[[nodiscard]] int IN_iReadMotorStops(MotorRecord* record, const char* file, const char* section, int kind);
// Reads the stop table again: 0, or 1 (logged, the record keeps its table) when the count, or
// with stops their names or locations, cannot be read, or the table does not read.
[[nodiscard]] int IN_iReloadMotorStops(MotorRecord* record, const char* file, const char* section, int kind);
[[nodiscard]] int IN_iReadAxisMotorSection(MotorRecord* record, const char* file, const char* section);
// The configuration-phase reader of [Stage Configuration] and the axis sections.
[[nodiscard]] int IN_iReadStageConfig();
int IN_iCompleteMotorRecords(MotorRecord** records, int slots, int configured);
// Appends the motorised records to list at *listCount (never beyond 16 entries); 1 with a
// logged error when one did not fit.
int TM_iBuildMotorList(MotorRecord** list, MotorRecord** records, int count, int* listCount);

// ---- moves and positions ----
// The moves: nonzero when a motor's move call failed. Only the motors whose call succeeded (and
// those without a channel) take the new position; the others take the position read back from
// the controller, or keep theirs when that read fails too.
// A target that is no number, or a move whose end lies outside a motor's travel (minPosition
// to maxPosition), moves none of the motors and returns 1 with nothing sent.
[[nodiscard]] int TM_iMoveAbsolute(MotorRecord** motors, int count, double x, int wait, int refresh);
[[nodiscard]] int TM_iMoveRelative(MotorRecord** motors, int count, double x, int wait, int refresh);
// True when TM_iMoveAbsolute (relative 0) or TM_iMoveRelative (relative 1) would take the
// target: for callers that answer their own range text before anything starts.
[[nodiscard]] bool TM_bMoveAllowed(MotorRecord** motors, int count, double x, int relative);
// The same check as the moves make it: 0 when they would take the target; 1 when they would
// refuse it, logged and noted as the command's refusal (COM_vNoteMoveRefused). A move of
// several axes checks each before it starts any, so that a refusal moves nothing.
[[nodiscard]] int TM_iCheckMove(MotorRecord** motors, int count, double x, int relative);
// True when every position from lo to hi (user units, either order) lies within the travel of
// each motor: a train of moves whose stops all lie in that span can be sent.
[[nodiscard]] bool TM_bSpanAllowed(MotorRecord** motors, int count, double lo, double hi);
// True when target is a number within lo..hi (either order, with room for rounding).
[[nodiscard]] bool TM_bInsideTravel(double target, double lo, double hi);

// How far (user units, either side of 0) a limit search may drive a motor: the wide
// boundaries it gives the controller while it searches.
constexpr double TM_SEARCH_REACH = 100000000;
// While one lives, relative moves may end beyond the travel (within TM_SEARCH_REACH): a limit
// or home search runs into the end of travel on purpose.
class TM_LimitSearch {
 public:
  TM_LimitSearch();
  ~TM_LimitSearch();
  TM_LimitSearch(const TM_LimitSearch&) = delete;
  TM_LimitSearch& operator=(const TM_LimitSearch&) = delete;
};

// Called with every motor target that reaches the wire (sent to the stage controller, or
// taken by an emulated motor) although it is no number or lies outside the motor's travel.
// The guards in front of the wire refuse such targets, so a call means a hole in them; tests
// and the fuzz target install a hook to find one. Targets are in the controller's units.
using TM_WireViolationHook = void (*)(const char* motor, double target);
void TM_vSetWireViolationHook(TM_WireViolationHook hook);
// Logs the violation and calls the hook, if one is set.
void TM_vReportWireViolation(const char* motor, double target);
[[nodiscard]] int TM_iReadPositions(MotorRecord** motors, int count);
// The same reads, but nonzero when any of them failed (the records not read keep their
// positions, and positionLost when the controller did not answer).
[[nodiscard]] int TM_iReadEveryPosition(MotorRecord** motors, int count);
[[nodiscard]] int TM_iWritePosition(MotorRecord** motors, int count, double x);
[[nodiscard]] int TM_iReadStatus(MotorRecord** motors, int count, int* word);
[[nodiscard]] int TM_iStop(MotorRecord** motors, int count);

// ---- software limits ----
[[nodiscard]] int TM_iWriteBoundaries(MotorRecord** motors, int count, double min, double max);
[[nodiscard]] int TM_iWriteAbsLeft(MotorRecord** motors, int count, double x);
[[nodiscard]] int TM_iWriteAbsRight(MotorRecord** motors, int count, double x);
[[nodiscard]] int TM_iReadAbsLeft(MotorRecord** motors, int count, double* out);
[[nodiscard]] int TM_iReadAbsRight(MotorRecord** motors, int count, double* out);
[[nodiscard]] int TM_iSetLimitSwitches(MotorRecord** motors, int count, int type);

// ---- speeds and LMC (ramp index 1..4) ----
[[nodiscard]] int TM_iWriteAccel(MotorRecord** motors, int count, int index, double x);
[[nodiscard]] int TM_iWriteVelocity(MotorRecord** motors, int count, int index, double x);
[[nodiscard]] int TM_iWriteBaseVelocity(MotorRecord** motors, int count, double x);
[[nodiscard]] int TM_iReadAccel(MotorRecord** motors, int count, int index, double* out);
[[nodiscard]] int TM_iReadVelocity(MotorRecord** motors, int count, int index, double* out);
[[nodiscard]] int TM_iReadBaseVelocity(MotorRecord** motors, int count, double* out);
// The configured ramps and base velocity of every record with a channel: 0, or nonzero when
// the controller did not take one of them (the others are still written).
[[nodiscard]] int TM_iRestoreSpeeds(MotorRecord** motors, int count);
[[nodiscard]] int TM_iWriteLmc(MotorRecord** motors, int count, double x);
[[nodiscard]] int TM_iReadLmc(MotorRecord** motors, int count, double* out);
// Each record's LMC value (0 when not enabled): 0, or nonzero as TM_iWriteLmc.
[[nodiscard]] int TM_iApplyLmc(MotorRecord** motors, int count);
[[nodiscard]] int TM_iWriteLock(MotorRecord** motors, int count, int value);

// ---- motor settings ----
[[nodiscard]] int TM_iWriteMicrosteps(MotorRecord** motors, int count);
[[nodiscard]] int TM_iWriteMotorSteps(MotorRecord** motors, int count);
[[nodiscard]] int TM_iWriteSteppingCurrent(MotorRecord** motors, int count);
[[nodiscard]] int TM_iWriteHoldingCurrent(MotorRecord** motors, int count);
[[nodiscard]] int TM_iWriteUnits(MotorRecord** motors, int count);
[[nodiscard]] int TM_iEnableEncoders(MotorRecord** motors, int count, int on);
[[nodiscard]] int TM_iResetEncoders(MotorRecord** motors, int count);
[[nodiscard]] int TM_iWriteEncoderCounts(MotorRecord** motors, int count);
[[nodiscard]] int TM_iDetermineEncoderCounts(MotorRecord** motors, int count);
[[nodiscard]] int TM_iEnableBackporch(MotorRecord** motors, int count);
[[nodiscard]] int TM_iEnableExtBackporch(MotorRecord** motors, int count);
[[nodiscard]] int TM_iWriteExtBackporch(MotorRecord** motors, int count);
[[nodiscard]] int TM_iSetBackporch(MotorRecord** motors, int count, int on);
[[nodiscard]] int TM_iSetExtBackporch(MotorRecord** motors, int count, int on);
[[nodiscard]] int TM_iPark(MotorRecord** motors, int count);
[[nodiscard]] int TM_iUnpark(MotorRecord** motors, int count);
// 1 when a version could not be read (that record's eprom is then 0, no version).
[[nodiscard]] int TM_iReadEproms(MotorRecord** motors, int count);
void TM_vPrintMotorInfo(MotorRecord** motors, int count);

// ---- single values ----
// A chassis power output: 0 without traffic for a channel below 1 or under stage
// emulation; 1 with the failure text in g_TmMessage (for the caller to log).
[[nodiscard]] int TM_iWritePower(int channel, double level);
double TM_dGainFromDistance(double distancePerRev);

// ---- waits, axis groups and the LMC stroke ----
// 0 when every motor has stopped of itself (and the LMC stroke, when asked for, was taken);
// nonzero when a stroke move was refused (that motor then took no further stroke move and its
// record holds the position read back) or not sent while a stop was owed, and 1 when the wait ended early (the client's "X" or its leaving, a close request, a controller
// that stopped answering, a power loss or an encoder error that shuts down): every motor of
// the array has then been told to stop, and no move the caller meant to follow may be sent.
// Also 1 when a motor ran past the bound of a wait after the reply (TM_WaitsAfterReply): that
// motor alone was stopped and read back, the others were waited for.
[[nodiscard]] int TM_iWaitForMotors(MotorRecord** motors, int count, int encoderCheck, int refresh, int lmcStroke);
// Group 1 X, 3 XY, 4 Z, 7 XY then Z; 0 (nothing pending) the whole stage without stroke.
// 0 when every motor waited for stopped of itself and took its stroke; 1 when a wait ended
// early (TM_iMoveInterrupted then says so) or a stroke move was refused or went unanswered:
// the records then hold the positions read back, and a motor whose stroke was cut short may
// stand a stroke away from where it was.
[[nodiscard]] int TM_iWaitAxisGroup(int group, int lmcReset, int forceStroke);
// Whether one of the motors still moves, as their controller says now: true also for a live
// motor whose status cannot be read (a wait for it would not end at once).
[[nodiscard]] bool TM_bAnyMotorMoves(MotorRecord** motors, int count);
// Whether one of the motors TM_iWaitAxisGroup(group, lmcReset, forceStroke) would wait for
// still moves (TM_bAnyMotorMoves).
[[nodiscard]] bool TM_bAxisGroupMoves(int group, int lmcReset, int forceStroke);
// While one lives, the motor waits run after their command's reply has gone (the server's wait
// after a deferred reply), and the client must not be kept waiting beyond the motion it was
// promised: each wait also ends at its motor's bound, the expected end of the motor's last
// move (its distance over its ramp-1 velocity, with the ramps, as the controller last took
// them) or the start of the wait when that has passed, plus a few seconds; that motor alone is
// then stopped, and the waits for the others go on. A wait that ends early for a reason of the
// motors' (that bound, a stage controller
// that stopped answering) posts its text as status 105 (kind 1) for the status report, since
// no reply is left to carry it.
class TM_WaitsAfterReply {
 public:
  TM_WaitsAfterReply();
  ~TM_WaitsAfterReply();
  TM_WaitsAfterReply(const TM_WaitsAfterReply&) = delete;
  TM_WaitsAfterReply& operator=(const TM_WaitsAfterReply&) = delete;
};
// 1 when a failed move of the current command says nothing about the motors: a wait of the
// command ended early (the client's "X", the client leaving, a close request, a stage
// controller that stopped answering) or the latest stage call failed without traffic because
// the controller does not answer. Such a failure answers the command's error instead of
// shutting the controller down.
[[nodiscard]] int TM_iMoveInterrupted();

// What a motion that runs its motors with settings of its own (a home or limit search) has
// changed on them, for TM_iEndMotionEarly to put back.
constexpr int TM_CHANGED_SPEEDS = 1;          // ramps and base velocity
constexpr int TM_CHANGED_LIMIT_SWITCHES = 2;  // the limit-switch type
constexpr int TM_CHANGED_BOUNDARIES = 4;      // the controller's travel limits
// Encoders switched off, or run into an end with them on: a stall latches an encoder error
// that is the motion's own, not a fault of the motor.
constexpr int TM_CHANGED_ENCODERS = 8;
constexpr int TM_CHANGED_EXT_BACKPORCH = 16;  // the extended back porch switched off
// How long motors told to stop may take to come to rest before their positions are read anyway.
constexpr double TM_SETTLE_SECONDS = 5;
// The one end of a motion that ends before its own end (a home or limit search, a calibration
// or a test motion, ended by the client's "X", its leaving, a close request, a refused or
// unanswered move, a silent controller): every motor is told to stop (a stop the silent
// controller does not take is owed), waited for until it rests (at most TM_SETTLE_SECONDS,
// whatever else asks the wait to end: the motion is ending already), gets back what changed
// names (the ramps and base velocity of its record, the limit-switch type it works with: 3 for
// a stage axis with switches, else none; minPosition..maxPosition as the controller's limits;
// encoders and extended back porch as configured, the encoder errors of its stalls reset) and
// has its position read back into its record; one read back outside minPosition..maxPosition
// (a search cut short beyond the configured travel) is logged with where it stands. 0 when all of that was taken; nonzero when a motor did not come to rest or a setting
// or a read was not taken (logged; positionLost marks a position not read, settingsOwed the
// settings a controller that did not answer still has to take).
[[nodiscard]] int TM_iEndMotionEarly(MotorRecord** motors, int count, int changed);
[[nodiscard]] int TM_iUpdateBusyFlags(MotorRecord** motors, int count);
// After a stage controller that did not answer: the stops it did not take are sent (those of
// g_AllMotorList and those owed on a channel, TM_iStopChannel), then the settings a motion's
// end could not put back (settingsOwed), then the positions nobody could read are read, for
// every motor of g_AllMotorList: 0 when nothing is owed any more, 1 when positions are still
// unknown, 2 when stops or settings are still owed (the controller still does not answer).
// Cheap when nothing is owed.
[[nodiscard]] int TM_iCatchUp();

// ---- supervision and the real-time log ----
// A stage controller that has not answered for this long (RK200_STAGE_LOST_SECONDS, 1 to 30,
// shortens it for tests), or whose device went away, is gone as a chassis without power is.
constexpr double TM_CONTROLLER_LOST_SECONDS = 30;
[[nodiscard]] int TM_iCheckMotorStatus(MotorRecord** motors, int count, int resetEncoder);
[[nodiscard]] int TM_iCheckEncoderErrors(MotorRecord** motors, int count, int resetEncoder);
// text holds at least TM_MESSAGE_LEN bytes.
void TM_vFormatEncoderError(MotorRecord* record, char* text, const char* site);
// Writes the channel's real-time log as CSV to path and sets the reply of the current
// command; returns the deferred flag it set.
int TM_iDumpRealTimeLog(int channel, const char* path);
void TM_iDumpMoveCommand();

// ---- the stage controller library ----
[[nodiscard]] int TM_iOpen();
int TM_iClose();
[[nodiscard]] int TM_iSendCommand(const char* text, char** reply);
[[nodiscard]] int TM_iSetSyncMode(int mode);
int TM_iCommTestCommand(MotorRecord* motor);

// ---- the motor chassis ----
[[nodiscard]] int IN_iInitializeStageChassis();
[[nodiscard]] int IN_iPushMotorSettings(MotorRecord** records, int count);
[[nodiscard]] int TM_iCheckEproms();
