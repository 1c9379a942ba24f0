// The stage position in stage coordinates, the search for the travel ends at start-up, the
// stage initialisation and the retract at shut-down; the small functions the keys call.
#include "stage/st_stage.h"

#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/utl_display.h"
#include "stage/st_internal.h"
#include "stage/tm_coord.h"
#include "stage/tm_internal.h"
#include "stagelib/tm32usb.h"

int g_LmcMask = 0;

namespace {

// Controller units backed off before the search so that a motor resting on a switch leaves it.
constexpr double kBackOff = -3.75;
// The coarse move runs this many full travels, so it always ends at the travel end.
constexpr double kCoarseTravels = 10;
// Without encoder or switch a motor only crawls this far against its end.
constexpr double kCrawl = -10;
// User units kept away from the end that was found.
constexpr double kStandardOffset = 10;
// Controller boundaries wide enough not to stop the search.
constexpr double kWideBoundary = TM_SEARCH_REACH;

bool noQuestions() { return (g_StartupFlags & IN_NO_QUESTIONS) != 0; }

bool isYes(int key) { return key == 'Y' || key == 'y'; }

// False when the wait ended early: it has stopped the group, and nothing more is sent.
bool waitGroup(MotorRecord** group, int count, int encoderCheck = 0) {
  return TM_iWaitForMotors(group, count, encoderCheck, 0, 0) == 0;
}

// What the search changes on its group: slow ramps, limit switches armed, wide controller
// limits, encoders off for the fine steps.
constexpr int kSearchChanges =
    TM_CHANGED_SPEEDS | TM_CHANGED_LIMIT_SWITCHES | TM_CHANGED_BOUNDARIES | TM_CHANGED_ENCODERS;

// A step of the search that the controller did not take, or a wait that ended early: the
// search sends nothing more, the group stands still where it stopped (read back) and works
// with its configured speeds, switches and limits again.
int abandonSearch(MotorRecord** group, int count, const char* label) {
  UTL_vLogError("ERROR: the %s stage limit search did not end.\n", label);
  // The search has failed either way; what was not put back is logged by motor.
  (void)TM_iEndMotionEarly(group, count, kSearchChanges);
  return 1;
}

// The status word; one that could not be read shows no bit.
int statusOf(MotorRecord* r) {
  int word = 0;
  return TM_iReadStatus(&r, 1, &word) == 0 ? word : 0;
}

// Moves each motor of the group by distance(motor); false after the failure message.
template <typename Distance>
bool moveEach(MotorRecord** group, int count, const char* failure, Distance distance) {
  for (int i = 0; i < count; ++i) {
    if (TM_iMoveRelative(&group[i], 1, distance(group[i]), 0, 0) != 0) {
      UTL_vLogError(failure, group[i]->name);
      return false;
    }
  }
  return true;
}

// The fraction of the travel the fine search steps by, from where the coarse move ended.
double fineFraction(MotorRecord* r) {
  int word = statusOf(r);
  if (word & (TM_STATUS_LEFT_LIMIT | TM_STATUS_RIGHT_LIMIT)) return 0.1;
  if (word & TM_STATUS_ENCODER_ERROR) {
    double travel = r->maxPosition - r->minPosition;
    return (travel > 50 && travel < 4500) ? 50 / travel : 0.01;
  }
  UTL_vLogError("Unable to find %s coarse stage limit. Continuing...\n", r->name);
  return 0.01;
}

void pressAnyKey() {
  if (noQuestions()) return;
  UTL_vLogInfo("     Press any key to continue.\n");
  KP_iGetAnswerKey(0);
}

// The axis target after the search: 0 when the travel holds it, else the middle.
double startTarget(const MotorRecord* r) {
  return (r->maxPosition > 0 && r->minPosition < 0) ? 0 : (r->minPosition + r->maxPosition) / 2;
}

bool needsSearch(MotorRecord** list, int count) {
  for (int i = 0; i < count; ++i)
    if (list[i]->motorType & TM_TYPE_LIMIT_SEARCH) return true;
  return false;
}

// At start-up and by keypad nobody is answered: a position not read is logged, and the next
// command reads it again.
bool readPositionsLogged() {
  if (ST_vUpdatePositions() == 0) return true;
  UTL_vLogError("Unable to read the stage positions back.\n");
  return false;
}

void markZ(int StatusChannel::*set, double StatusChannel::*mark) {
  // A mark is where Z stands, never where it was sent.
  if (!readPositionsLogged()) return;
  for (StatusChannel* c : g_StatusChannels) {
    c->*mark = g_MotorTable.z->stagePosition;
    c->*set = 1;
  }
}

}  // namespace

int ST_vUpdatePositions() {
  const int unread = TM_iReadEveryPosition(g_StageMotorList, g_StageMotorCount);
  MotorRecord* x = g_MotorTable.x;
  MotorRecord* y = g_MotorTable.y;
  MotorRecord* z = g_MotorTable.z;
  x->lastMotorPosition = x->position;
  y->lastMotorPosition = y->position;
  z->lastMotorPosition = z->position;
  TM_iMotorToStage(1, x->lastMotorPosition, y->lastMotorPosition, z->lastMotorPosition, &x->stagePosition,
                   &y->stagePosition, &z->stagePosition, 1);
  return unread != 0 ? 1 : 0;
}

int ST_iReadPositionsNow() {
  // Its answer is in the link's state, which the reads follow.
  if (tm_get_link_state() != 0) (void)tm_probe();
  return ST_vUpdatePositions();
}

int ST_iEnableLimitSwitches() { return TM_iSetLimitSwitches(g_StageMotorList, g_StageMotorCount, 3); }

int ST_iFindStageLimits(MotorRecord** group, int count, const char* label) {
  TM_LimitSearch search;
  // A command already cut short (the client's "X", its leaving, a close request) starts no
  // search: the group keeps the frame it had.
  if (COM_iInterrupted()) return abandonSearch(group, count, label);
  // Off a switch the motor may rest on, then encoders and switches armed for the search.
  if (TM_iEnableEncoders(group, count, 0) != 0) return abandonSearch(group, count, label);
  for (int i = 0; i < count; ++i)
    if (TM_iMoveRelative(&group[i], 1, group[i]->gain * kBackOff, 0, 0) != 0) return abandonSearch(group, count, label);
  if (!waitGroup(group, count) || TM_iEnableEncoders(group, count, 1) != 0 || TM_iResetEncoders(group, count) != 0 ||
      TM_iSetLimitSwitches(group, count, 3) != 0)
    return abandonSearch(group, count, label);
  if (TM_iWriteBoundaries(group, count, -kWideBoundary, kWideBoundary) != 0) {
    UTL_vLogError("ERROR: Unable to change boundaries of %s stage.\n", label);
    return abandonSearch(group, count, label);
  }
  UTL_vLogInfo("Initializing %s stage coordinates...\n", label);
  if (g_LogLevel >= 1) {
    UTL_vLogInfo("Finding %s stage limits...\n", label);
    UTL_vLogInfo("Coarse move to %s stage limits...\n", label);
  }

  // Coarse: into the end of travel, where a switch or a stalled encoder stops the motor.
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = group[i];
    double distance = r->fullTravel * kCoarseTravels;
    if (r->encoderCountsPerRev == 0 && !r->minLimitSwitch) {
      distance = r->gain * kCrawl;
      if (i == 0) {
        UTL_vLogInfo("\n     Retract %s stage motors.\n", label);
        pressAnyKey();
      }
    }
    if (TM_iMoveRelative(&group[i], 1, distance * r->initDirection, 0, 0) != 0) {
      UTL_vLogError("ERROR: unable to move to %s limit (1).\n", r->name);
      return abandonSearch(group, count, label);
    }
  }
  if (!waitGroup(group, count)) return abandonSearch(group, count, label);
  double fraction = 0.01;
  for (int i = 0; i < count; ++i) fraction = fineFraction(group[i]);

  // Fine: back off a little, then approach slowly so that the end is found precisely.
  if (TM_iResetEncoders(group, count) != 0 || TM_iEnableEncoders(group, count, 0) != 0)
    return abandonSearch(group, count, label);
  if (!moveEach(group, count, "ERROR: during small move away from %s limit.\n", [&](MotorRecord* r) {
        if (g_LogLevel >= 1) UTL_vLogInfo("     - fine move away from the %s limit...\n", r->name);
        return (r->maxPosition - r->minPosition) * fraction * -0.8 * r->initDirection;
      }))
    return abandonSearch(group, count, label);
  if (!waitGroup(group, count) || TM_iEnableEncoders(group, count, 1) != 0) return abandonSearch(group, count, label);
  int slowed = 0;
  for (int i = 0; i < count; ++i) slowed |= TM_iWriteVelocity(&group[i], 1, 1, group[i]->baseVelocity * 8);
  for (int n = 2; n <= 4; ++n) {
    slowed |= TM_iWriteVelocity(group, count, n, 0);
    slowed |= TM_iWriteAccel(group, count, n, 0);
  }
  if (slowed != 0) return abandonSearch(group, count, label);
  if (!moveEach(group, count, "ERROR: unable to move to %s limit (2).\n", [&](MotorRecord* r) {
        if (g_LogLevel >= 1) UTL_vLogInfo("     - fine move back to %s limit...\n", r->name);
        return (r->maxPosition - r->minPosition) * fraction * r->initDirection;
      }))
    return abandonSearch(group, count, label);
  if (!waitGroup(group, count)) return abandonSearch(group, count, label);
  for (int i = 0; i < count; ++i)
    if (!(statusOf(group[i]) & (TM_STATUS_LEFT_LIMIT | TM_STATUS_RIGHT_LIMIT | TM_STATUS_ENCODER_ERROR)))
      UTL_vLogError("ERROR: no %s fine limit found. Continuing...\n", group[i]->name);
  if (TM_iResetEncoders(group, count) != 0) return abandonSearch(group, count, label);

  // Away from the end to the standard offset and the home offset, at the configured speeds.
  if (!moveEach(group, count, "ERROR: during move to %s start location.\n", [](MotorRecord* r) {
        if (g_LogLevel >= 1)
          UTL_vLogInfo("     - fine move to the %s standard offset (%.0f um)...\n", r->name, kStandardOffset);
        return r->initDirection * -kStandardOffset;
      }))
    return abandonSearch(group, count, label);
  if (TM_iRestoreSpeeds(group, count) != 0 || !waitGroup(group, count) || TM_iResetEncoders(group, count) != 0 ||
      TM_iEnableEncoders(group, count, 1) != 0)
    return abandonSearch(group, count, label);
  if (!moveEach(group, count, "ERROR: during move to %s home position offset.\n", [](MotorRecord* r) {
        if (g_LogLevel >= 1)
          UTL_vLogInfo("     - moving to %s stage home position offset (%.2lf)...\n", r->name, r->homeOffset);
        return 0.0 - r->initDirection * r->homeOffset;  // no "-0" sent
      }))
    return abandonSearch(group, count, label);
  if (!waitGroup(group, count, g_EncoderCheck)) return abandonSearch(group, count, label);

  for (int i = 0; i < count; ++i)
    if (TM_iWritePosition(&group[i], 1, group[i]->initDirection < 0 ? group[i]->minPosition : group[i]->maxPosition) != 0)
      return abandonSearch(group, count, label);
  for (int i = 0; i < count; ++i) {
    if (TM_iWriteBoundaries(&group[i], 1, group[i]->minPosition, group[i]->maxPosition) != 0) {
      UTL_vLogError("ERROR: Unable to change %s stage boundaries.\n", label);
      return abandonSearch(group, count, label);
    }
  }
  return 0;
}

int ST_iInitializeXyStage() {
  if (ST_iFindStageLimits(g_XyMotorList, g_XyMotorCount, "XY") != 0) {
    UTL_vLogError("ERROR: Unable to find the stage limits.\n");
    return 1;
  }
  // X and Y start together; a refused move or a wait that ended early is the failure, and
  // the motors stand where the controller says.
  int failed = 0;
  if (g_XMotorCount > 0)
    failed |= TM_iMoveAbsolute(g_MotorTable.xArray, g_XMotorCount, startTarget(g_MotorTable.x), 0, 0);
  if (g_YMotorCount > 0 && failed == 0)
    failed |= TM_iMoveAbsolute(g_MotorTable.yArray, g_YMotorCount, startTarget(g_MotorTable.y), 1, 0);
  if (failed == 0) failed |= TM_iWaitForMotors(g_MotorTable.xArray, g_XMotorCount, g_EncoderCheck, 0, 0);
  if (failed == 0) failed |= TM_iWaitForMotors(g_MotorTable.yArray, g_YMotorCount, g_EncoderCheck, 0, 0);
  if (failed != 0) {
    ST_vStopStartedMoves();
    return 1;
  }
  return 0;
}

int ST_iInitializeZStage() {
  if (g_ZMotorCount < 1 || !(g_MotorTable.z->motorType & TM_TYPE_LIMIT_SEARCH))
    return TM_iWritePosition(g_MotorTable.zArray, g_ZMotorCount, 0) != 0 ? 1 : 0;
  if (ST_iFindStageLimits(g_MotorTable.zArray, g_ZMotorCount, "Z") != 0) {
    UTL_vLogError("ERROR: Unable to find the Z stage limits.\n");
    return 1;
  }
  MotorRecord* z = g_MotorTable.z;
  if (z->minPosition < 0 && z->maxPosition > 0) {
    if (g_LogLevel >= 1) UTL_vLogInfo("     - positioning the Z stage at zero...\n");
    for (int i = 0; i < g_ZMotorCount; ++i) {
      if (TM_iMoveAbsolute(&g_MotorTable.zArray[i], 1, 0, 0, 0) != 0) {
        UTL_vLogError("ERROR: Unable to move the %s motor to its zero location.\n", g_MotorTable.zArray[i]->name);
        return 1;
      }
    }
  }
  return 0;
}

int ST_iPositionStage(int xy, int z) {
  if (xy && ST_iInitializeXyStage() != 0) UTL_vLogError("ERROR: during XY stage positioning...\n");
  if (z && ST_iInitializeZStage() != 0) UTL_vLogError("ERROR: during Z stage positioning...\n");
  // A wait that ends early stops the stage; the positions read next are where it stands.
  if (TM_iWaitForMotors(g_StageMotorList, g_StageMotorCount, g_EncoderCheck, 0, 0) != 0)
    UTL_vLogError("ERROR: during stage positioning...\n");
  readPositionsLogged();
  return 0;
}

int ST_iInitializeStage() {
  // The LMC stroke is off while the stage is found; a motor that keeps its stroke strokes its
  // moves, which lands them where they were sent all the same.
  if (TM_iWriteLmc(g_StageMotorList, g_StageMotorCount, 0) != 0) UTL_vLogError("Unable to switch the stage LMC off.\n");
  if (TM_iEnableEncoders(g_StageMotorList, g_StageMotorCount, 1) != 0) {
    UTL_vLogError("Unable to turn on stage encoders.\n");
    return 1;
  }
  const bool xy = needsSearch(g_XyMotorList, g_XyMotorCount);
  const bool z = needsSearch(g_MotorTable.zArray, g_ZMotorCount);
  if (xy || z) {
    if (!noQuestions()) {
      UTL_vLogInfo("\n     The stage requires initialization.\n");
      UTL_vLogInfo("     OK to initialize the stage now (y/n)? ");
      int key = KP_iGetAnswerKey(1);
      UTL_vLogInfo("\n");
      if (!isYes(key)) {
        UTL_vLogError("\nUnable to continue without stage initialization.\n");
        return 1;
      }
      UTL_vLogInfo("\n     Please lower the microscope objective and clear the stage surface.\n");
      pressAnyKey();
    }
    ST_iPositionStage(xy, z);
    if (z) {
      readPositionsLogged();
      return 0;
    }
  }
  for (int i = 0; i < g_ZMotorCount; ++i) g_MotorTable.zArray[i]->position = 0;
  // A Z that did not take 0 reports its own position, which the update below reads.
  if (TM_iWritePosition(g_MotorTable.zArray, g_ZMotorCount, 0) != 0) UTL_vLogError("Unable to set the Z position.\n");
  readPositionsLogged();
  return 0;
}

int ST_iRetractOnExit() {
  bool missingSwitch = false;
  for (int i = 0; i < g_XyMotorCount; ++i)
    if (!g_XyMotorList[i]->minLimitSwitch) missingSwitch = true;
  // "-nq" skips the question; its safe answer, no retract, leaves the stage where it is.
  if (g_ChassisType < 2 && g_XyMotorCount > 0 && missingSwitch && !noQuestions()) {
    UTL_vUpdateDisplay(0);
    UTL_vLogInfo("Retract XY stage motors (y/n)? ");
    int key = KP_iGetAnswerKey(1);
    UTL_vLogInfo("\n");
    if (isYes(key)) {
      // Towards the minimum switch side, whichever way the gain turns the axis.
      auto end = [](const MotorRecord* r) { return r->gain < 0 ? r->maxPosition : r->minPosition; };
      // The controller is closing: a retract that was refused or cut short leaves the stage
      // where it stands, which the log tells.
      int failed = TM_iMoveAbsolute(g_MotorTable.xArray, g_XMotorCount, end(g_MotorTable.x), 0, 0);
      failed |= TM_iMoveAbsolute(g_MotorTable.yArray, g_YMotorCount, end(g_MotorTable.y), 0, 0);
      failed |= TM_iWaitForMotors(g_StageMotorList, g_StageMotorCount, g_EncoderCheck, 1, 0);
      if (failed != 0) UTL_vLogError("Unable to retract the XY stage.\n");
    }
    UTL_vUpdateDisplay(0);
  }
  for (MotorRecord* r : {g_MotorTable.x, g_MotorTable.y, g_MotorTable.z}) {
    if (r->stopNames.empty() && r->stopPositions.empty()) continue;
    r->stopNames.clear();
    r->stopPositions.clear();
    r->stopValues1.clear();
    r->stopValues2.clear();
    r->stopValues3.clear();
  }
  return 0;
}

int ST_iUpdateStageBusyFlags() {
  MotorRecord* live[TM_MAX_MOTORS];
  int n = 0;
  for (int i = 0; i < g_StageMotorCount && n < TM_MAX_MOTORS; ++i)
    if (TM_bLive(g_StageMotorList[i])) live[n++] = g_StageMotorList[i];
  return TM_iUpdateBusyFlags(live, n);
}

int ST_iGetAxisMotors(int letter, MotorRecord*** array, int* count) {
  switch (letter & 0xff) {
    case 'X':
      *array = g_MotorTable.xArray;
      *count = g_XMotorCount;
      return 0;
    case 'Y':
      *array = g_MotorTable.yArray;
      *count = g_YMotorCount;
      return 0;
    case 'Z':
      *array = g_MotorTable.zArray;
      *count = g_ZMotorCount;
      return 0;
    default:
      *array = nullptr;
      return 1;
  }
}

int ST_iGetLmcMask() {
  return (g_MotorTable.x->lmcEnable != 0 ? 1 : 0) + (g_MotorTable.y->lmcEnable != 0 ? 2 : 0) +
         (g_MotorTable.z->lmcEnable != 0 ? 4 : 0);
}

void ST_vSetLmcEnables(int mask) {
  for (int i = 0; i < g_XMotorCount; ++i) g_MotorTable.xArray[i]->lmcEnable = mask & 1;
  for (int i = 0; i < g_YMotorCount; ++i) g_MotorTable.yArray[i]->lmcEnable = (mask >> 1) & 1;
  for (int i = 0; i < g_ZMotorCount; ++i) g_MotorTable.zArray[i]->lmcEnable = (mask >> 2) & 1;
}

int ST_iSetLmcMask(int mask) {
  ST_vSetLmcEnables(mask);
  g_LmcMask = mask;
  return mask;
}

void ST_vMarkZPosition1() { markZ(&StatusChannel::zMark1Set, &StatusChannel::zMark1); }
void ST_vMarkZPosition2() { markZ(&StatusChannel::zMark2Set, &StatusChannel::zMark2); }
