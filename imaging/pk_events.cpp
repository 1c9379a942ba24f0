// The PK event lists, their three commands, and the planner of the post-event groups.
#include "imaging/pk_events.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"

PKEventList g_PKEventLists[PK_LIST_COUNT];

namespace {

[[nodiscard]] int argInt(int index, int* out) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_INT, out, nullptr, nullptr, 1);
}
// A coordinate; one that is no finite number counts as unreadable (the scan would send the
// stage nowhere) and leaves *out as it was.
[[nodiscard]] int argCoordinate(int index, double* out) {
  double value = 0;
  if (COM_iGetArgument(g_pCommand, index, COM_ARG_DOUBLE, nullptr, &value, nullptr, 1) != 0 || !std::isfinite(value))
    return 1;
  *out = value;
  return 0;
}

void succeed() {
  g_Response.status = 0;
  g_Response.deferred = 0;
}

void toMotor(PKEventPoint* p) {
  TM_iStageToMotor(0, p->stageX, p->stageY, p->stageZ, &p->motorX, &p->motorY, &p->motorZ, 1);
}

// Whether an absolute point lies within the travel of the axes that have one (Minimum..
// Maximum Position of the axis's first motor). A relative point's target depends on where the
// stage stands when the scan runs; the scan's refused move covers it.
bool withinTravel(const PKEventPoint& p) {
  if (p.relative) return true;
  const MotorRecord* axes[3] = {g_MotorTable.x, g_MotorTable.y, g_MotorTable.z};
  const double at[3] = {p.motorX, p.motorY, p.motorZ};
  for (int a = 0; a < 3; ++a) {
    const MotorRecord* r = axes[a];
    const int count = a == 0 ? g_XMotorCount : a == 1 ? g_YMotorCount : g_ZMotorCount;
    if (!r || count < 1 || !(r->maxPosition > r->minPosition)) continue;
    if (!std::isfinite(at[a]) || at[a] < r->minPosition || at[a] > r->maxPosition) return false;
  }
  return true;
}

void freePoints(PKEventList* list) {
  void* points = list->points;
  UTL_iFree(&points);
  list->points = nullptr;
}

}  // namespace

void PK_vInitialize() {
  for (int n = 0; n < PK_LIST_COUNT; ++n) {
    freePoints(&g_PKEventLists[n]);
    g_PKEventLists[n] = PKEventList{n, nullptr, 0, 0, 0, -1.0};
  }
}

void PK_vFreeEventLists() {
  for (PKEventList& list : g_PKEventLists) freePoints(&list);
}

int PK_iSortEventList(PKEventPoint* points, int count, int sortType, int flagMode) {
  if (count <= 0 || !points) return 1;
  switch (sortType) {
    case 0:
      for (int k = 0; k < count; ++k) {
        switch (flagMode) {
          case 0:
            points[k].lmcWait = 0;
            break;
          case 1:
            points[k].lmcWait = 1;
            break;
          case 2:
            points[k].lmcWait = points[k].action == 2 ? 0 : 1;
            break;
          case 3:
            points[k].lmcWait = k == 0 ? 1 : 0;
            break;
          default:
            break;
        }
      }
      break;
    case 1:
      UTL_vLogInfo("RASTER EVENT LIST SORTING NOT YET IMPLEMENTED.\n");
      break;
    case 2:
      UTL_vLogInfo("SERPENTINE EVENT LIST SORTING NOT YET IMPLEMENTED.\n");
      for (int k = 0; k < count; ++k) points[k].lmcWait = 0;
      break;
    default:
      break;
  }
  return 0;
}

int PK_iCheckEventList(int n) {
  if (n == 0) return 0;
  if (n < 0 || n >= PK_LIST_COUNT) return 1;
  const PKEventList& list = g_PKEventLists[n];
  if (!list.points || list.count <= 0) return 1;
  for (int k = 0; k < list.count; ++k)
    if (list.points[k].action < 0) return 1;
  return 0;
}

int PK_iPlanSteps(int n, int* groups, int progressive, double baseInterval, double* totalTime, int counts[],
                  double intervals[]) {
  if (n < 0) return 1;
  if (n <= 1 || !progressive) {
    *groups = 1;
    counts[0] = n;
    intervals[0] = n <= 1 ? 0 : *totalTime / (n - 1);
    return 0;
  }
  // The arrays hold PK_MAX_GROUPS entries.
  const int limit = std::clamp(*groups, 1, PK_MAX_GROUPS);
  *totalTime = 0;
  int placed = 0, used = 0;
  for (; used < limit && placed < n; ++used) {
    counts[used] = std::min(6, n - placed);
    intervals[used] = (used * used + 1) * baseInterval / 6;
    *totalTime += counts[used] * intervals[used];
    placed += counts[used];
  }
  if (placed < n) {
    const int rest = n - placed;
    counts[used - 1] += rest;
    *totalTime += rest * intervals[used - 1];
  }
  *groups = used;
  return 0;
}

int PK_iMoveToPoint(const PKEventPoint& p) {
  auto move = p.relative ? TM_iMoveRelative : TM_iMoveAbsolute;
  int r = move(g_MotorTable.xArray, g_XMotorCount, p.motorX, 0, 0);
  if (r == 0) r = move(g_MotorTable.yArray, g_YMotorCount, p.motorY, 0, 0);
  if (r == 0) r = move(g_MotorTable.zArray, g_ZMotorCount, p.motorZ, 0, 0);
  return r;
}

int PK_iWaitForPoint(const PKEventPoint& p) {
  if (!p.lmcWait) return TM_iWaitForMotors(g_StageMotorList, g_StageMotorCount, 0, 0, 0) != 0 ? 1 : 0;
  // A wait that ended early marks the command's moves as interrupted; a stroke cut short leaves
  // the stage off the point.
  const int waited = TM_iWaitAxisGroup(7, 1, 1);
  return waited != 0 || TM_iMoveInterrupted() ? 1 : 0;
}

// ---- commands -------------------------------------------------------------------------------

int PK_iGetEventCommand() {
  if (g_pCommand->argCount < 2) return COM_iRefuse(1, "SYNTAX ERROR: not enough arguments for GET_PK_EVENT command.\n");
  int n = -1, echo = 0;
  if (argInt(1, &echo) != 0) return COM_iRefuse(1, "SYNTAX ERROR: invalid arguments for the GET_PK_EVENT command.\n");
  // An unreadable list number is no list.
  if (argInt(0, &n) != 0) n = -1;
  if (n < 0 || n >= PK_LIST_COUNT)
    return COM_iRefuse(1, "GET_PK_EVENT: %d is an invalid event list number (valid: 0-%d).\n", n, PK_LIST_COUNT - 1);
  const PKEventList& list = g_PKEventLists[n];
  snprintf(g_Response.text, sizeof g_Response.text, "%d,%d,%.3f", echo, list.number, list.pkTime);
  succeed();
  return 0;
}

int PK_iSetEventCommand() {
  const CommandRecord* c = g_pCommand;
  if (c->argCount < 5) return COM_iRefuse(1, "SYNTAX ERROR: not enough arguments for SET_PK_EVENT command.\n");
  int n = -1, format = 0, sortType = 0, flagMode = 0, count = -1;
  // Nothing changes for a list named by values that do not read.
  if (argInt(0, &n) != 0 || argInt(1, &format) != 0 || argInt(2, &sortType) != 0 || argInt(3, &flagMode) != 0 ||
      argInt(4, &count) != 0)
    return COM_iRefuse(1, "SYNTAX ERROR: invalid arguments for the SET_PK_EVENT command.\n");
  if (n < 1 || n >= PK_LIST_COUNT)
    return COM_iRefuse(1, "SET_PK_EVENT: %d is an invalid event list number (valid: 1-%d).\n", n, PK_LIST_COUNT - 1);
  if (count < 0 || count > PK_MAX_POINTS)
    return COM_iRefuse(1, "SET_PK_EVENT: %d is an invalid number of points.\n", count);
  if (format != 1) return COM_iRefuse(1, "SET_PK_EVENT: %d is an invalid format.\n", format);

  PKEventList& list = g_PKEventLists[n];
  list.sortType = sortType;
  list.flagMode = flagMode;
  list.pkTime = -1.0;
  list.number = n;
  list.count = count;
  freePoints(&list);
  if (count > 0) {
    list.points = static_cast<PKEventPoint*>(calloc(static_cast<size_t>(count), sizeof(PKEventPoint)));
    if (!list.points) {
      UTL_vLogError("SET_PK_EVENT: unable to allocate memory for event list (num points=%d).", count);
      return 1;
    }
    for (int k = 0; k < count; ++k) list.points[k].action = -1;
    // A full point set only; otherwise the points wait for "SET_PK_POINT".
    if (c->argCount == 5 + 5 * count) {
      for (int k = 0; k < count; ++k) {
        PKEventPoint& p = list.points[k];
        const int first = 5 + 5 * k;
        double x = 0, y = 0, z = 0;
        if (argCoordinate(first, &x) || argCoordinate(first + 1, &y) || argCoordinate(first + 2, &z))
          return COM_iRefuse(1, "SYNTAX ERROR: provide XYZ coordinates for the SET_PK_EVENT command.\n");
        int action = -1, relative = 0;
        // Like an unreadable coordinate: this point and the rest keep their -1 action.
        if (argInt(first + 3, &action) != 0 || argInt(first + 4, &relative) != 0)
          return COM_iRefuse(1, "SYNTAX ERROR: invalid arguments for the SET_PK_EVENT command.\n");
        p.stageX = x;
        p.stageY = y;
        p.stageZ = z;
        p.action = action;
        p.relative = relative;
        toMotor(&p);
        // Like an unreadable point: this one and the rest stay unset, so no scan takes the list.
        if (!withinTravel(p)) {
          p.action = -1;
          return COM_iRefuse(1, "SET_PK_EVENT: point %d lies outside the stage's travel.\n", k + 1);
        }
      }
      PK_iSortEventList(list.points, count, sortType, flagMode);
    }
  }
  succeed();
  return 0;
}

int PK_iSetPointCommand() {
  if (g_pCommand->argCount < 8) return COM_iRefuse(1, "SYNTAX ERROR: not enough arguments for SET_PK_POINT command.\n");
  int n = -1, k = 0;
  // An unreadable list or point number is none (argument 1 has no effect).
  if (argInt(0, &n) != 0) n = -1;
  if (argInt(2, &k) != 0) k = 0;
  if (n < 1 || n >= PK_LIST_COUNT)
    return COM_iRefuse(1, "SET_PK_POINT: %d is an invalid event list number (valid: 1-%d).\n", n, PK_LIST_COUNT - 1);
  PKEventList& list = g_PKEventLists[n];
  if (k < 1 || k > list.count)
    return COM_iRefuse(1, "SET_PK_POINT: %d is an invalid point number (max=%d).\n", k, list.count);
  if (!list.points) return COM_iRefuse(1, "SET_PK_POINT: event %d has an uninitialized point list.\n", n);
  // A value that does not read leaves the stored one; a number beyond its type's range changes
  // nothing of the point.
  PKEventPoint p = list.points[k - 1];
  if (!COM_bOptionalArgument(3, &p.stageX, 1) || !COM_bOptionalArgument(4, &p.stageY, 1) ||
      !COM_bOptionalArgument(5, &p.stageZ, 1) || !COM_bOptionalArgument(6, &p.action, 1) ||
      !COM_bOptionalArgument(7, &p.relative, 1))
    return COM_iRefuse(1, "SYNTAX ERROR: invalid arguments for the SET_PK_POINT command.\n");
  toMotor(&p);
  if (!withinTravel(p)) {
    list.points[k - 1].action = -1;
    return COM_iRefuse(1, "SET_PK_POINT: point %d lies outside the stage's travel.\n", k);
  }
  list.points[k - 1] = p;
  succeed();
  return 0;
}
