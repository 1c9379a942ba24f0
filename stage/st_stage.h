#pragma once

struct MotorRecord;

// The stage: its position in stage coordinates, the limit search and initialisation at
// start-up, the retract at shut-down, and the client's stage commands.

// The last mask set through ST_iSetLmcMask (bit 0 X, bit 1 Y, bit 2 Z); shown by the display.
extern int g_LmcMask;

// ---- positions, limit search and initialisation ----
// Reads the stage motors' positions and converts X, Y, Z into their stagePosition (conversion 1,
// offsets included). 0, or 1 when a position could not be read: the stage positions are then
// not all the controller's, and must not be reported as where the stage stands.
[[nodiscard]] int ST_vUpdatePositions();
// The same for a command about to act on the positions: a stage controller that has not
// answered since a call failed is asked first, as before a move, so that one that answers
// again is read.
[[nodiscard]] int ST_iReadPositionsNow();
// Starts the stage axes marked in send (X, Y, Z in turn) towards their values (relative: by
// them), every target checked before any axis starts, against the travel of each motor sent
// and against its software boundaries (no motor is taken further beyond one): 0 when all
// started; 1 when one was refused (logged and noted as the command's refusal, nothing moved)
// or failed to start (the axes started before it are then stopped, ST_vStopStartedMoves).
[[nodiscard]] int ST_iStartAxes(const double* value, const bool* send, int relative);
// After one axis's move was refused while the others had started: stops every stage motor,
// waits until they stand and reads their positions back, so that the refusal is answered
// with the stage at rest where the records say it is.
void ST_vStopStartedMoves();
// Limit switches of type 3 on every stage motor: 0, or the failure.
[[nodiscard]] int ST_iEnableLimitSwitches();
// Finds the travel end of each motor of the group and declares its position there: 0 or 1.
[[nodiscard]] int ST_iFindStageLimits(MotorRecord** group, int count, const char* label);
[[nodiscard]] int ST_iInitializeXyStage();
[[nodiscard]] int ST_iInitializeZStage();
// Initialises XY and/or Z, waits for the stage and refreshes the positions; always 0.
int ST_iPositionStage(int xy, int z);
// The start-up initialisation: 1 only when the operator refuses it or the encoders cannot be
// switched on.
[[nodiscard]] int ST_iInitializeStage();
// At an orderly shut-down: offers to retract an XY stage without minimum switches and frees
// the stage motors' stop tables. Always 0.
int ST_iRetractOnExit();
// Refreshes the busy flags of the stage motors that are driven (not emulated, with a channel).
[[nodiscard]] int ST_iUpdateStageBusyFlags();

// ---- small stage functions ----
// letter 'X', 'Y' or 'Z' (low byte, upper case): the axis array and its count, 0; otherwise the
// array is null and 1.
[[nodiscard]] int ST_iGetAxisMotors(int letter, MotorRecord*** array, int* count);
int ST_iGetLmcMask();
// Sets every stage motor's LMC enable from the mask and returns the mask it set.
[[nodiscard]] int ST_iSetLmcMask(int mask);
// Records the current Z stage position as Z mark 1 (2) in the three status channels.
void ST_vMarkZPosition1();
void ST_vMarkZPosition2();

// ---- move commands ----
int ST_iMoveXAbsoluteCommand();
int ST_iMoveYAbsoluteCommand();
int ST_iMoveZAbsoluteCommand();
int ST_iMoveXYAbsoluteCommand();
int ST_iMoveXYZAbsoluteCommand();
int ST_iMoveXRelativeCommand();
int ST_iMoveYRelativeCommand();
int ST_iMoveZRelativeCommand();
int ST_iMoveXYRelativeCommand();
int ST_iMoveXYZRelativeCommand();
int ST_iMoveXYZTimedCommand();
void ST_vStopStageCommand();
int ST_iLifeTestCommand();

// ---- position, limit and LMC commands ----
void ST_vPositionCommand();
int ST_iLmcCommand();
void ST_vGetXyzLmcCommand();
void ST_vReadPositionCommand();
void ST_vGetLimitsCommand();
void ST_vReadLimitsCommand(MotorRecord** array, int count);
void ST_vSetMaximumCommand(MotorRecord** array, int count);
void ST_vSetMinimumCommand(MotorRecord** array, int count);
void ST_vSetSoftMinimumCommand();
void ST_vSetSoftMaximumCommand();
void ST_vSetControllerMinimumCommand();
void ST_vSetControllerMaximumCommand();
void ST_vSetLmcModeCommand();
