// The client's stage moves: absolute and relative moves in stage coordinates, the timed move,
// the stop and the life test. A move starts the motors and answers; the server waits for the
// motion after a deferred reply.
#include <array>
#include <cmath>
#include <string>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "stage/st_internal.h"
#include "stage/st_stage.h"
#include "stage/tm_coord.h"
#include "stagelib/tm32usb.h"

namespace {

// A converted distance at most this large moves nothing.
constexpr double kNoDistance = 1e-6;
const char kAxisLetters[] = "XYZ";

MotorRecord** axisArray(int axis, int* count) {
  MotorRecord** array = nullptr;
  if (ST_iGetAxisMotors(kAxisLetters[axis], &array, count) != 0) *count = 0;
  return array;
}

int moveAxisAbsolute(int axis, double x) {
  int count = 0;
  MotorRecord** array = axisArray(axis, &count);
  return TM_iMoveAbsolute(array, count, x, 0, 0);
}

int moveAxisRelative(int axis, double d) {
  int count = 0;
  MotorRecord** array = axisArray(axis, &count);
  return TM_iMoveRelative(array, count, d, 0, 0);
}

// The first motor that the move of the axes marked in send to their values (relative: by
// them) would take further beyond one of its software boundaries (minBoundary..maxBoundary, in
// motor coordinates as WLL and WLR keep them); null when none would. The boundaries keep an
// objective or a holder from a collision, so every motor the move sends is held to them, the
// axis the command names and any the conversion couples in alike. A motor resting beyond one
// may still come back towards it; a motor the move does not send is not looked at.
const MotorRecord* beyondBoundary(const double* value, const bool* send, int relative) {
  for (int a = 0; a < 3; ++a) {
    if (!send[a]) continue;
    int count = 0;
    MotorRecord** array = axisArray(a, &count);
    for (int i = 0; i < count; ++i) {
      const MotorRecord* r = array[i];
      const double end = relative ? r->position + value[a] : value[a];
      if ((end > r->maxBoundary && end > r->position) || (end < r->minBoundary && end < r->position)) return r;
    }
  }
  return nullptr;
}

// Whether each axis marked in send may go to its value (relative: by it); a refusal is logged
// and noted as the command's.
bool targetsAllowed(const double* value, const bool* send, int relative) {
  if (const MotorRecord* r = beyondBoundary(value, send, relative)) {
    UTL_vLogError("The %s motor cannot move beyond its boundaries (%g to %g).\n", r->name, r->minBoundary,
                  r->maxBoundary);
    COM_vNoteMoveRefused();
    return false;
  }
  for (int a = 0; a < 3; ++a) {
    int count = 0;
    MotorRecord** array = axisArray(a, &count);
    if (send[a] && TM_iCheckMove(array, count, value[a], relative) != 0) return false;
  }
  return true;
}

// The axes a move of these distances sends: those that go further than nothing.
std::array<bool, 3> sendDistances(const double* d) {
  return {std::fabs(d[0]) > kNoDistance, std::fabs(d[1]) > kNoDistance, std::fabs(d[2]) > kNoDistance};
}

bool allFinite(const double* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Refuses while a jog moves the stage: true when refused.
bool stageBusy(const char* word, bool logIt = false) {
  if (!g_KeypadBusy) return false;
  ST_vRefuse(false, "Stage is in motion (%s).", word);
  if (logIt) UTL_vLogInfo("%s\n", g_Response.text);
  return true;
}

void scheduleLmc(int useLmc, int group) {
  if (g_LmcReset && useLmc) g_PendingLmcGroup = group;
}

struct AbsoluteMove {
  const char* word;
  int given;  // positions given: 1 (the one axis), 2 (X, Y), 3 (X, Y, Z)
  int axis;   // the axis of a one-axis move
  const char* syntax;
  const char* boundary;
  const char* failure;
  bool logSyntax;
  int lmcGroup;
};

const AbsoluteMove kAx = {"AX", 1, 0, "SYNTAX ERROR: use \"AX,dx[,use_lmc]\"\n",
                          "Unable to move outside of stage boundaries.\n", "Unable to position stage (AX).\n", false, 7};
const AbsoluteMove kAy = {"AY", 1, 1, "SYNTAX ERROR: use \"AY,dy[,use_lmc]\"\n",
                          "Unable to move outside of stage boundaries.\n", "Unable to position stage (AY).\n", false, 7};
const AbsoluteMove kAz = {"AZ", 1, 2, "SYNTAX ERROR: use \"AZ,dz[,use_lmc]\"\n",
                          "Unable to move outside of stage boundaries.\n", "Unable to position stage (AZ).\n", false, 4};
const AbsoluteMove kAxy = {"AXY", 2, 0, "SYNTAX ERROR: use \"AXY,x,y[,use_lmc]\"\n",
                           "Unable to move outside of XY stage boundaries.\n", "Unable to position stage (AXY).\n", true,
                           7};
const AbsoluteMove kAxyz = {"AXYZ", 3, 0, "SYNTAX ERROR: use \"AXYZ,x,y,z[,use_lmc]\"\n",
                            "Unable to move outside of XYZ stage boundaries.\n", "Unable to position stage (AXYZ).\n",
                            true, 7};

// Whether the move gives a position for the axis.
bool names(const AbsoluteMove& m, int axis) { return m.given == 1 ? axis == m.axis : axis < m.given; }

// Whether each axis still moves, from its status read now, when the move leaves an axis
// unnamed: false, with the refusal written, when the controller did not report it.
bool readMoving(const AbsoluteMove& m, bool* moving) {
  // A controller that has not answered since a call failed is asked first, as before the
  // position is read: one that answers again is read.
  if (m.given < 3 && tm_get_link_state() != 0) (void)tm_probe();
  for (int a = 0; a < 3; ++a) {
    moving[a] = false;
    if (m.given == 3) continue;
    int count = 0, word = 0;
    MotorRecord** array = axisArray(a, &count);
    if (TM_iReadStatus(array, count, &word) != 0) {
      ST_vRefuse(true, "Unable to read the stage position.\n");
      return false;
    }
    moving[a] = (word & TM_STATUS_BUSY) != 0;
  }
  return true;
}

int absoluteMove(const AbsoluteMove& m) {
  if (stageBusy(m.word, m.given == 2)) return 1;
  double given[3] = {0, 0, 0};
  bool readable = m.given == 1 || g_pCommand->argCount >= m.given;
  for (int i = 0; readable && i < m.given; ++i) readable = ST_iGetNumber(i, &given[i], 1) == 0;
  if (!readable) {
    ST_vRefuse(m.logSyntax, "%s", m.syntax);
    return 1;
  }
  int useLmc = 0;
  if (!ST_bOptionalFlag(m.given, &useLmc)) {
    ST_vRefuse(m.logSyntax, "%s", m.syntax);
    return 1;
  }
  // The axes not given keep their course: one still moving (a timed move, a move answered at
  // once under "SYNC,0") goes on to where it was sent, one at rest stays where it stands. Their
  // stage targets come from where every motor was sent, or stands: a rotated conversion makes
  // each stage coordinate depend on more than one motor. The status is read before the
  // position, so that a motor seen at rest was at rest when read.
  bool moving[3];
  if (!readMoving(m, moving)) return 1;
  if (m.given < 3 && ST_bPositionsUnread()) return 1;
  double from[3], target[3];
  for (int a = 0; a < 3; ++a) {
    const MotorRecord* r = ST_pAxis(a);
    from[a] = moving[a] && std::isfinite(r->lastTarget) ? r->lastTarget : r->lastMotorPosition;
  }
  TM_iMotorToStage(1, from[0], from[1], from[2], &target[0], &target[1], &target[2], 1);
  for (int a = 0; a < 3; ++a)
    if (names(m, a)) target[a] = given[m.given == 1 ? 0 : a];
  double motor[3];
  TM_iStageToMotor(1, target[0], target[1], target[2], &motor[0], &motor[1], &motor[2], 1);
  // A rotated conversion couples the axes: an axis not given moves when its motor target is
  // not the one it keeps. One that keeps its course is sent nothing, so that a motion under way
  // runs on undisturbed and an axis resting beyond its travel (a search cut short) does not
  // refuse the move of another.
  bool send[3];
  for (int a = 0; a < 3; ++a) send[a] = names(m, a) || !(std::fabs(motor[a] - from[a]) <= kNoDistance);
  // The axes given are held against their boundaries, and so is every axis the conversion
  // sends with them; a target that is no number (a conversion outside its range) moves nothing
  // at all.
  bool inside = allFinite(motor);
  for (int a = 0; inside && a < 3; ++a) {
    if (m.given == 1 && a != m.axis) continue;
    const MotorRecord* r = ST_pAxis(a);
    inside = motor[a] <= r->maxBoundary && motor[a] >= r->minBoundary;
  }
  if (!inside || beyondBoundary(motor, send, 0)) {
    ST_vRefuse(true, "%s", m.boundary);
    return 1;
  }
  if (ST_iStartAxes(motor, send, 0) != 0) {
    ST_vMotionFailure(m.failure);
    return 1;
  }
  ST_vSucceed(g_SyncMode);
  scheduleLmc(useLmc, m.lmcGroup);
  return 0;
}

struct RelativeMove {
  const char* word;
  int axis;
  const char* syntax;
  int lmcGroup;
};

const RelativeMove kRx = {"RX", 0, "SYNTAX ERROR: use \"RX,dx[,use_lmc]\"\n", 7};
const RelativeMove kRy = {"RY", 1, "SYNTAX ERROR: use \"RY,dy[,use_lmc]\"\n", 7};
const RelativeMove kRz = {"RZ", 2, "SYNTAX ERROR: use \"RZ,dz[,use_lmc,use_vcoords]\"\n", 4};

int relativeMove(const RelativeMove& m) {
  if (stageBusy(m.word)) return 1;
  if (g_pCommand->argCount == 0) {
    ST_vRefuse(true, "%s", m.syntax);
    return 1;
  }
  double d = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_DOUBLE, nullptr, &d, nullptr, 1) != 0) {
    ST_vRefuse(false, "Invalid distance.");
    return 1;
  }
  int useLmc = 0;
  if (!ST_bOptionalFlag(1, &useLmc)) {
    ST_vRefuse(true, "%s", m.syntax);
    return 1;
  }
  if (ST_bPositionsUnread()) return 1;
  double given[3] = {0, 0, 0};
  given[m.axis] = d;
  double motor[3];
  TM_iStageToMotor(1, given[0], given[1], given[2], &motor[0], &motor[1], &motor[2], 0);
  MotorRecord* r = ST_pAxis(m.axis);
  const double dm = motor[m.axis];
  // A rotated conversion moves the other axes too: each motor sent is held against its
  // boundaries, and the refusal names the one that would pass.
  const std::array<bool, 3> send = sendDistances(motor);
  const MotorRecord* beyond = allFinite(motor) ? beyondBoundary(motor, send.data(), 1) : r;
  if (beyond) {
    ST_vRefuse(true, "Unable to move outside of %s axis boundary.\n", beyond->name);
    return 1;
  }
  int failed = 0;
  if ((m.axis == 0 ? dm : d) == 0) {
    int count = 0;
    MotorRecord** array = axisArray(m.axis, &count);
    failed |= TM_iStop(array, count);
    if (failed) ST_vStopStartedMoves();
  }
  if (!failed) failed = ST_iStartAxes(motor, send.data(), 1);
  if (failed) {
    ST_vRefuse(true, "Unable to correctly position %s axis motor.\n", r->name);
  } else {
    ST_vSucceed(g_SyncMode);
  }
  scheduleLmc(useLmc, m.lmcGroup);
  return failed ? 1 : 0;
}

int multiRelativeMove(int axes) {
  const char* word = axes == 2 ? "RXY" : "RXYZ";
  if (stageBusy(word)) return 1;
  double given[3] = {0, 0, 0};
  bool readable = g_pCommand->argCount >= axes;
  for (int i = 0; readable && i < axes; ++i) readable = ST_iGetNumber(i, &given[i], 1) == 0;
  int useLmc = 0;
  if (!readable || !ST_bOptionalFlag(axes, &useLmc)) {
    ST_vRefuse(true, axes == 2 ? "SYNTAX ERROR: use \"RXY,dx,dy\"\n" : "SYNTAX ERROR: use \"RXYZ,dx,dy,dz[,use_lmc]\"\n");
    return 1;
  }
  double motor[3];
  TM_iStageToMotor(1, given[0], given[1], given[2], &motor[0], &motor[1], &motor[2], 0);
  if (ST_bPositionsUnread()) return 1;
  // The last violation found names the refusal; a distance that is no number violates both ends.
  static const char* const kMax[] = {"maximum X.\n", "maximum Y.\n", "maximum Z.\n"};
  static const char* const kMin[] = {"minimum X.\n", "minimum Y.\n", "minimum Z.\n"};
  const char* violation = nullptr;
  for (int a = 0; a < 3; ++a) {
    if (a == 2 && axes == 2 && std::isfinite(motor[2])) break;
    const MotorRecord* r = ST_pAxis(a);
    const double end = r->position + motor[a];
    if (!(end <= r->maxBoundary)) violation = kMax[a];
    if (!(end >= r->minBoundary)) violation = kMin[a];
  }
  if (violation) {
    ST_vRefuse(true, "Invalid move beyond %s.\n", violation);
    return 1;
  }
  if (ST_iStartAxes(motor, sendDistances(motor).data(), 1) != 0) {
    ST_vMotionFailure(axes == 2 ? "Unable to position stage (RXY).\n" : "Unable to position stage (RXYZ).\n");
    return 1;
  }
  ST_vSucceed(g_SyncMode);
  scheduleLmc(useLmc, 7);
  return 0;
}

double largest(const double* v) {
  double m = v[0];
  for (int i = 1; i < 4; ++i) m = std::fmax(m, v[i]);
  return m;
}

// The life test's pattern and its counters.
struct LifeTest {
  int xMoves = 0, yMoves = 0, longMoves = 0;

  // False when the wait ended early: the test sends nothing more.
  static bool wait() { return TM_iWaitForMotors(g_StageMotorList, g_StageMotorCount, g_EncoderCheck, 1, 0) == 0; }
  // A console key ends the test, and so does the client's abort (without a console nothing
  // else could stop it).
  static bool interrupted() { return KP_iKeyPressed() || COM_iCheckAbort(); }

  // One cycle: the raster, then the long moves. False when it was cut short.
  bool cycle() {
    if (moveAxisAbsolute(0, 7500) != 0 || moveAxisAbsolute(1, 1500) != 0) return false;
    double x = 7500, step = 2000, y = 1500;
    while (y <= 23500) {
      while (x >= 7500 && x <= 67500) {
        if (!wait() || moveAxisAbsolute(0, x) != 0) return false;
        ++xMoves;
        x += step;
        if (interrupted()) return false;
      }
      if (moveAxisAbsolute(1, y) != 0) return false;
      if (step > 0) {
        x = 67500;
        step = -2000;
      } else {
        x = 7500;
        step = 2000;
      }
      y += 2000;
      ++yMoves;
      if (interrupted()) return false;
    }
    if (!wait() || moveAxisAbsolute(0, 7500) != 0 || moveAxisAbsolute(1, 1500) != 0 || !wait()) return false;
    if (interrupted()) return false;
    if (moveAxisAbsolute(0, 67500) != 0 || moveAxisAbsolute(1, 23500) != 0 || !wait()) return false;
    ++longMoves;
    return !interrupted();
  }
};

}  // namespace

int ST_iStartAxes(const double* value, const bool* send, int relative) {
  if (!targetsAllowed(value, send, relative)) return 1;
  int failed = 0;
  for (int a = 0; a < 3 && !failed; ++a)
    if (send[a]) failed = relative ? moveAxisRelative(a, value[a]) : moveAxisAbsolute(a, value[a]);
  // The axes started before the failure do not run on alone.
  if (failed) ST_vStopStartedMoves();
  return failed;
}

void ST_vStopStartedMoves() {
  // The caller answers its error already. A motor that refuses its stop or does not come to
  // rest is logged there, and the stage is where the positions read below say it is.
  (void)TM_iEndMotionEarly(g_StageMotorList, g_StageMotorCount, 0);
  // A position not read keeps the last one read, and the next command reads it again.
  (void)ST_vUpdatePositions();
}

int ST_iMoveXAbsoluteCommand() { return absoluteMove(kAx); }
int ST_iMoveYAbsoluteCommand() { return absoluteMove(kAy); }
int ST_iMoveZAbsoluteCommand() { return absoluteMove(kAz); }
int ST_iMoveXYAbsoluteCommand() { return absoluteMove(kAxy); }
int ST_iMoveXYZAbsoluteCommand() { return absoluteMove(kAxyz); }
int ST_iMoveXRelativeCommand() { return relativeMove(kRx); }
int ST_iMoveYRelativeCommand() { return relativeMove(kRy); }
int ST_iMoveZRelativeCommand() { return relativeMove(kRz); }
int ST_iMoveXYRelativeCommand() { return multiRelativeMove(2); }
int ST_iMoveXYZRelativeCommand() { return multiRelativeMove(3); }

int ST_iMoveXYZTimedCommand() {
  if (stageBusy("RXYZT")) return 1;
  double d[3] = {0, 0, 0}, dt = 0;
  bool readable = g_pCommand->argCount > 3;
  for (int i = 0; readable && i < 3; ++i) readable = ST_iGetNumber(i, &d[i], 1) == 0;
  int virtualCoords = 0;
  if (!readable || ST_iGetNumber(3, &dt, 1) != 0 || !ST_bOptionalFlag(4, &virtualCoords)) {
    ST_vRefuse(true, "SYNTAX ERROR: use \"RXYZT,dx,dy,dz,dt[,virtual]\"\n");
    return 1;
  }
  if (virtualCoords) TM_iStageToMotor(1, d[0], d[1], d[2], &d[0], &d[1], &d[2], 0);
  if (ST_bPositionsUnread()) return 1;
  std::string beyond;
  for (int a = 0; a < 3; ++a) {
    const MotorRecord* r = ST_pAxis(a);
    const double end = r->position + d[a];
    if (!(end <= r->maxBoundary)) beyond += std::string(" max ") + kAxisLetters[a] + "\n";
    else if (end < r->minBoundary) beyond += std::string(" min ") + kAxisLetters[a] + "\n";
  }
  if (!beyond.empty()) {
    ST_vRefuse(true, "Invalid move beyond %s.\n", beyond.c_str());
    return 1;
  }
  if (!(dt > 0)) {
    ST_vRefuse(true, "Timed move must be longer than 0 seconds.\n");
    return 1;
  }
  double velocity[3], acceleration[3];
  for (int a = 0; a < 3; ++a) {
    const MotorRecord* r = ST_pAxis(a);
    const double v = std::fabs(d[a] / dt);
    const double vmax = largest(r->velocityRamp);
    velocity[a] = std::fmax(r->baseVelocity, v);
    if (v > vmax) {
      // Faster than the motor may go: it goes as far as it can in the time.
      d[a] = std::copysign(vmax * dt, d[a]);
      velocity[a] = vmax;
    }
    acceleration[a] = largest(r->accelRamp);
  }
  // Every axis moves, even by 0; one that may not is refused before the ramps change.
  const bool every[3] = {true, true, true};
  if (!targetsAllowed(d, every, 1)) {
    ST_vMotionFailure("Unable to position stage (RXYZT).\n");
    return 1;
  }
  // Only ramp 1 runs the move; the idle chores put the configured ramps back once the stage
  // has stopped, as a busy read taken after this move started shows (the count tells them a
  // new timed move began).
  g_SpeedsChanged = g_SpeedsChanged >= 1000000 ? 1 : g_SpeedsChanged + 1;
  // A ramp the controller did not take would run the move at another speed: no axis moves.
  // Ramp 1's velocity is written again for each axis below, so a controller that will run no
  // move at 0 may refuse this first one.
  int failed = 0;
  for (int n = 1; n <= 4; ++n) {
    const int zero = TM_iWriteVelocity(g_StageMotorList, g_StageMotorCount, n, 0);
    if (n > 1) failed |= zero;
    failed |= TM_iWriteAccel(g_StageMotorList, g_StageMotorCount, n, 0);
  }
  for (int a = 0; a < 3; ++a) {
    int count = 0;
    MotorRecord** array = axisArray(a, &count);
    failed |= TM_iWriteVelocity(array, count, 1, velocity[a]);
    failed |= TM_iWriteAccel(array, count, 1, acceleration[a]);
  }
  // Each axis runs at the speed written for it, which its move's expected end takes.
  if (!failed) failed = ST_iStartAxes(d, every, 1);
  UTL_vSleep(0.05);
  if (failed) {
    ST_vMotionFailure("Unable to position stage (RXYZT).\n");
    return 1;
  }
  ST_vSucceed(0);
  return 0;
}

void ST_vStopStageCommand() {
  if (TM_iStop(g_StageMotorList, g_StageMotorCount) != 0) {
    ST_vMotionFailure("An error occured while stopping the stage.\n");
    return;
  }
  for (int i = 0; i < g_StageMotorCount; ++i) g_StageMotorList[i]->busy = 0;
  ST_vSucceed(0);
}

int ST_iLifeTestCommand() {
  int maxCycles = 100;
  if (!COM_bOptionalArgument(0, &maxCycles)) {
    ST_vRefuse(true, "SYNTAX ERROR: use \"STG_LIFETEST[,max_cycles]\"\n");
    return 1;
  }
  UTL_vLogInfo("Stage Life Test (max cycles=%d, press any key to quit)...\n", maxCycles);
  LifeTest test;
  int cycles = 0, begun = 0;
  while (cycles < maxCycles) {
    begun = cycles + 1;
    if (!test.cycle()) break;
    ++cycles;
    UTL_vLogInfo("Cycle %4d: %6d X moves, %6d Y moves, %6d long moves\n", cycles, test.xMoves, test.yMoves,
                 test.longMoves);
  }
  UTL_vLogInfo("\nLife test finished.\n");
  KP_vFlushKeys();
  UTL_vLogInfo("Totals: %d cycles, %6d X moves, %6d Y moves, %6d long moves\n", begun, test.xMoves, test.yMoves,
               test.longMoves);
  LifeTest::wait();
  return 0;
}
