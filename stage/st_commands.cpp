// The client's stage queries and settings: positions, software and controller limits, and the
// backlash (LMC) enables; and the reply helpers the stage handlers share.
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "stage/st_internal.h"
#include "stage/st_stage.h"
#include "stage/tm_coord.h"
#include "stage/tm_internal.h"

void ST_vSucceed(int deferred) {
  g_Response.status = 0;
  g_Response.deferred = deferred;
}

void ST_vRefuse(bool log, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_Response.text, sizeof g_Response.text, format, ap);
  va_end(ap);
  if (log) UTL_vLogErrorLine(g_Response.text);
}

bool ST_bPositionsUnread() {
  if (ST_iReadPositionsNow() == 0) return false;
  ST_vRefuse(true, "Unable to read the stage position.\n");
  return true;
}

void ST_vMotionFailure(const char* text) {
  // Nothing failed on the device when the move was cut short or never sent.
  if (TM_iMoveInterrupted() || COM_iMoveRefused()) {
    g_Response.status = -1;
    g_Response.deferred = 0;
    snprintf(g_Response.text, sizeof g_Response.text, "%s", text);
    UTL_vLogError("%s", text);
    return;
  }
  g_Response.status = 105;
  g_Response.kind = 1;
  g_Response.deferred = 0;
  snprintf(g_Response.text, sizeof g_Response.text, "%s", text);
  UTL_vLogError("%s", text);
  COM_iPostStatus(105, 1, text, 1);
  IN_vShutdownController(IN_SHUTDOWN_FAILURE, 1, nullptr);
}

int ST_iGetNumber(int index, double* out, int reportMissing) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_DOUBLE, nullptr, out, nullptr, reportMissing) == 0 ? 0 : 1;
}

bool ST_bOptionalFlag(int index, int* flag) {
  *flag = 0;
  return COM_bOptionalArgument(index, flag);
}

MotorRecord* ST_pAxis(int axis) {
  return axis == 0 ? g_MotorTable.x : axis == 1 ? g_MotorTable.y : g_MotorTable.z;
}

namespace {

// The axis letter of argument 0 for the word: its array and count, and the letter itself;
// false (with the reply) when it is missing or names no axis.
bool axisArgument(const char* word, bool logMissing, char* letter, MotorRecord*** array, int* count) {
  char text[COM_ARG_LEN] = "";
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_CHAR, nullptr, nullptr, text, 1) != 0) {
    ST_vRefuse(logMissing, "SYNTAX ERROR: provide an axis name for the %s command.\n", word);
    return false;
  }
  *letter = text[0];
  if (ST_iGetAxisMotors(static_cast<unsigned char>(text[0]), array, count) != 0) {
    ST_vRefuse(true, "Invalid axis, '%c', provided for the %s command.\n", text[0], word);
    return false;
  }
  return true;
}

// Argument 0 an axis letter and argument 1 a position (missing() answers its absence), for the
// commands that work in motor coordinates, which they warn of. False with the reply set.
template <typename Missing>
bool axisAndPosition(const char* word, char* letter, MotorRecord*** array, int* count, double* position,
                     Missing missing) {
  if (!axisArgument(word, false, letter, array, count)) return false;
  if (ST_iGetNumber(1, position, 1) != 0) {
    missing();
    return false;
  }
  UTL_vLogError("WARNING: %s command not yet implemented in virtual coordinates.\n", word);
  return true;
}

// "MAXX" and its kin: max selects the upper boundary.
void setBoundary(MotorRecord** array, int count, bool max) {
  const char* word = max ? "MAX" : "MIN";
  double position = 0;
  if (ST_iGetNumber(0, &position, 1) != 0) {
    ST_vRefuse(true, "Provide a minimum position for the %s command.\n", word);
    return;
  }
  UTL_vLogError("WARNING: %s command not yet implemented in virtual coordinates.\n", word);
  const double x = position - (count > 0 ? array[0]->coordOffset : 0);
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = array[i];
    bool valid = r->minPosition <= x && x < r->maxPosition && (max ? x > r->minBoundary : x < r->maxBoundary);
    if (!valid) {
      ST_vRefuse(true, "%s position out of range - %s axis.\n", max ? "Maximum" : "Minimum", r->name);
      return;
    }
    TM_vFlagBoundaries();
    (max ? r->maxBoundary : r->minBoundary) = x;
  }
  ST_vSucceed(g_SyncMode);
}

// "WLL" (lower) and "WLR": one boundary of the axis's first motor.
void setSoftBoundary(bool lower) {
  char letter = 0;
  MotorRecord** array = nullptr;
  int count = 0;
  double position = 0;
  if (!axisAndPosition(lower ? "WLL" : "WLR", &letter, &array, &count, &position, [&] {
        if (lower) ST_vRefuse(true, "Provide a minimum position for the WLL command.\n");
        else ST_vRefuse(false, "Provide a maximum position for the WLR command.\n");
      }))
    return;
  MotorRecord* r = array[0];
  const double x = position - r->coordOffset;
  bool valid = r->minPosition <= x && x < r->maxPosition && (lower ? x < r->maxBoundary : x > r->minBoundary);
  if (!valid) {
    if (lower) ST_vRefuse(true, "%s axis minimum position out of range.\n", r->name);
    else ST_vRefuse(true, "%s motor maximum position out of range.\n", r->name);
    return;
  }
  (lower ? r->minBoundary : r->maxBoundary) = x;
  TM_vFlagBoundaries();
  if (g_LogLevel >= 1) {
    if (lower) UTL_vLogInfo("%s axis minimum position set to %.3lf.\n", r->name, r->coordOffset + r->minBoundary);
    else UTL_vLogInfo("%s motor maximum position set to %.3lf.\n", r->name, r->coordOffset + r->maxBoundary);
  }
  ST_vSucceed(g_SyncMode);
}

// "WAL" (left) and "WAR": the controller's own limit of the axis's motors.
void setControllerLimit(bool left) {
  const char* word = left ? "WAL" : "WAR";
  char letter = 0;
  MotorRecord** array = nullptr;
  int count = 0;
  double position = 0;
  if (!axisAndPosition(word, &letter, &array, &count, &position, [&] {
        ST_vRefuse(false, "SYNTAX ERROR: provide a %s position for the %s command.\n", left ? "minimum" : "maximum",
                   word);
      }))
    return;
  const double x = position - array[0]->coordOffset;
  int failed = left ? TM_iWriteAbsLeft(array, count, x) : TM_iWriteAbsRight(array, count, x);
  if (failed) {
    ST_vRefuse(true, "Unable to change %s position of the %c axis.\n", left ? "min" : "max", letter);
    return;
  }
  ST_vSucceed(0);
}

}  // namespace

void ST_vPositionCommand() {
  // Positions the controller did not report now (it does not answer) may be targets the axes
  // never reached.
  if (ST_bPositionsUnread()) return;
  snprintf(g_Response.text, sizeof g_Response.text, "%.3lf,%.3lf,%.3lf", g_MotorTable.x->stagePosition,
           g_MotorTable.y->stagePosition, g_MotorTable.z->stagePosition);
  ST_vSucceed(0);
}

int ST_iLmcCommand() {
  snprintf(g_Response.text, sizeof g_Response.text, "%1d", ST_iGetLmcMask());
  ST_vSucceed(0);
  return 0;
}

void ST_vGetXyzLmcCommand() {
  snprintf(g_Response.text, sizeof g_Response.text, "%.3f,%.3f,%.3f", g_MotorTable.x->lmcValue,
           g_MotorTable.y->lmcValue, g_MotorTable.z->lmcValue);
  ST_vSucceed(0);
}

void ST_vReadPositionCommand() {
  char text[COM_ARG_LEN] = "";
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_CHAR, nullptr, nullptr, text, 1) != 0) {
    ST_vRefuse(false, "SNYTAX ERROR: provide an axis name for the RP command.\n");
    return;
  }
  MotorRecord** array = nullptr;
  int count = 0;
  if (ST_iGetAxisMotors(static_cast<unsigned char>(text[0]), &array, &count) != 0) {
    ST_vRefuse(true, "Invalid axis, '%c', provided for the RP command.\n", text[0]);
    return;
  }
  if (TM_iReadPositions(array, count) != 0) {
    ST_vRefuse(true, "Unable to read %s motor position for the RP command.\n", array[0]->name);
    return;
  }
  // Only the named axis is read; the others convert from where they were last seen.
  MotorRecord* r = ST_pAxis(text[0] - 'X');
  r->lastMotorPosition = r->position;
  MotorRecord *x = g_MotorTable.x, *y = g_MotorTable.y, *z = g_MotorTable.z;
  TM_iMotorToStage(1, x->lastMotorPosition, y->lastMotorPosition, z->lastMotorPosition, &x->stagePosition,
                   &y->stagePosition, &z->stagePosition, 1);
  snprintf(g_Response.text, sizeof g_Response.text, "%c,%.3lf", text[0], r->stagePosition);
  ST_vSucceed(0);
}

void ST_vGetLimitsCommand() {
  MotorRecord *x = g_MotorTable.x, *y = g_MotorTable.y, *z = g_MotorTable.z;
  double lo[3], hi[3];
  TM_iMotorToStage(1, x->minBoundary, y->minBoundary, z->minBoundary, &lo[0], &lo[1], &lo[2], 1);
  TM_iMotorToStage(1, x->maxBoundary, y->maxBoundary, z->maxBoundary, &hi[0], &hi[1], &hi[2], 1);
  snprintf(g_Response.text, sizeof g_Response.text, "%.3lf,%.3lf,%.3lf,%.3lf,%.3lf,%.3lf", lo[0], hi[0], lo[1], hi[1],
           lo[2], hi[2]);
  ST_vSucceed(0);
}

void ST_vReadLimitsCommand(MotorRecord** array, int count) {
  for (int i = 0; i < count; ++i) {
    array[i]->minBoundary = array[i]->minPosition;
    array[i]->maxBoundary = array[i]->maxPosition;
  }
  TM_vFlagBoundaries();
  ST_vSucceed(g_SyncMode);
}

void ST_vSetMaximumCommand(MotorRecord** array, int count) { setBoundary(array, count, true); }
void ST_vSetMinimumCommand(MotorRecord** array, int count) { setBoundary(array, count, false); }
void ST_vSetSoftMinimumCommand() { setSoftBoundary(true); }
void ST_vSetSoftMaximumCommand() { setSoftBoundary(false); }
void ST_vSetControllerMinimumCommand() { setControllerLimit(true); }
void ST_vSetControllerMaximumCommand() { setControllerLimit(false); }

void ST_vSetLmcModeCommand() {
  if (g_KeypadBusy) {
    ST_vRefuse(false, "Stage is in motion (LMC).");
    return;
  }
  int mode = 0;
  if (g_pCommand->argCount != 1 || COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &mode, nullptr, nullptr, 1) != 0) {
    ST_vRefuse(true, "SYNTAX ERROR: use \"LMC,new_lmc_mode\"\n");
    return;
  }
  ST_vSetLmcEnables(mode);  // the keys' mask stays as it was
  // A stroke the controller refused or never answered, or a wait that ended early, leaves the
  // stage where the wait read it back, possibly a stroke away: the command's own error (an
  // error reply carries no interruption's text).
  if (TM_iWaitAxisGroup(7, g_LmcReset, 0) != 0) {
    ST_vRefuse(true, "Unable to position stage (LMC).\n");
    return;
  }
  ST_vSucceed(g_SyncMode);
}
