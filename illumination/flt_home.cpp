// Filter-wheel home search, the start-up positioning and the offset calibrations at the
// console.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/utl_display.h"
#include "illumination/flt_filter.h"
#include "illumination/flt_internal.h"
#include "illumination/lcle.h"
#include "stage/tm_motor.h"

using namespace flt;

namespace {

constexpr int kStatusIndex = 0x80;
constexpr int kIndexWheel = 10002;
constexpr int kSwitchWheel = 10003;
constexpr int kHardStopWheel = 10004;
constexpr int kEnter = '\r';
constexpr int kLeft = 0x14B, kRight = 0x14D, kUp = 0x148, kDown = 0x150, kCtrlLeft = 0x173, kCtrlRight = 0x174;

// True when every wheel stopped of itself. False when the wait ended early (the client's "X",
// its leaving, a close request, a controller that stopped answering): the wait has stopped
// them short of where the phase sent them.
bool waitAll(MotorRecord** wheels, int n) { return TM_iWaitForMotors(wheels, n, 0, 0, 0) == 0; }

int slowRamps(MotorRecord* w, double factor) {
  int result = TM_iWriteVelocity(&w, 1, 1, w->baseVelocity * factor);
  for (int k = 2; k <= 4; ++k) {
    result |= TM_iWriteVelocity(&w, 1, k, 0);
    result |= TM_iWriteAccel(&w, 1, k, 0);
  }
  return result;
}

bool slowSearchType(int type) { return type == kIndexWheel || type == kSwitchWheel || type == kHardStopWheel; }

// Limit type of the search on a wheel without switch wiring of its own: the hard stop, with
// the index switch when the encoder was measured.
int hardStopLimits(const MotorRecord* w) { return w->measuredCountsPerStep != 0 ? 7 : 3; }

void chooseSearch(MotorRecord* w, double* factor, int* limits) {
  *factor = 1.0;
  if (w->motorType == kIndexWheel) {
    *factor = 5.0;
    *limits = 3;
  } else if (w->motorType & TM_TYPE_LIMIT_SEARCH) {
    UTL_vLogError("WARNING: limit procedure designed for rotary axes.\n");
    *limits = hardStopLimits(w);
  } else if (w->motorType == kSwitchWheel && (w->minLimitSwitch || w->maxLimitSwitch)) {
    *limits = w->minLimitSwitch && w->maxLimitSwitch ? 3 : w->minLimitSwitch ? 1 : 2;
  } else {
    *limits = hardStopLimits(w);
  }
}

// The status word; a word that could not be read shows no bit, so it finds no reference.
int statusOf(MotorRecord* w) {
  int word = 0;
  return TM_iReadStatus(&w, 1, &word) == 0 ? word : 0;
}

bool reachedReference(MotorRecord* w, int limits) {
  if (g_EmulateStage) return true;
  int status = statusOf(w);
  return ((limits & 4) && (status & kStatusIndex)) || (status & TM_STATUS_MOVE_LENGTH);
}

// What the search changes on the wheels: slow ramps, limit switches armed, the controller's
// limits opened, the extended back porch off.
constexpr int kSearchChanges =
    TM_CHANGED_SPEEDS | TM_CHANGED_LIMIT_SWITCHES | TM_CHANGED_BOUNDARIES | TM_CHANGED_EXT_BACKPORCH;

// A phase the controller did not take, or a wait that ended early: the search sends nothing
// more. The wheels stop, work with their configured speeds, switches and window again, and
// stand where they were read back; nobody knows where that is among the filters until the next
// search, so none of them is taken to a filter meanwhile.
int abandonSearch(MotorRecord** wheels, int n) {
  // The search has failed either way; what was not put back is logged by wheel.
  (void)TM_iEndMotionEarly(wheels, n, kSearchChanges);
  for (int i = 0; i < n; ++i) {
    wheels[i]->positionKnown = 0;
    wheels[i]->currentStop = -1;
  }
  markFiltersChanged();
  UTL_vLogError("The filter wheel home search did not end; the wheel positions are unknown until the next one.\n");
  return 1;
}

// The travel window of each wheel in the controller, in the reference frame of the search
// that just set position 0; false (logged) when the controller did not take one.
bool writeWindows(MotorRecord** wheels, int n) {
  for (int i = 0; i < n; ++i) {
    MotorRecord* w = wheels[i];
    if (TM_iWriteBoundaries(&w, 1, w->minPosition, w->maxPosition) != 0) {
      UTL_vLogError("ERROR: Unable to change boundaries of %s motor.\n", w->name);
      return false;
    }
  }
  return true;
}

// Homed wheels whose way to their first filter was refused or cut short: those that started
// are stopped, and each is on the filter it was read back at, or on none; a later move starts
// from where it stands.
int endOffFilters(MotorRecord** wheels, int n) {
  // A position that was not read is logged, and the wheel is on no filter.
  (void)TM_iEndMotionEarly(wheels, n, 0);
  FLT_vRecordStandingStops(wheels, n);
  return 1;
}

// Each wheel moved by its own distance, then all waited for; false when a move was refused or
// the wait ended early.
template <typename Distance>
bool moveAllAndWait(MotorRecord** wheels, int n, Distance distance) {
  int refused = 0;
  for (int i = 0; i < n; ++i) refused |= TM_iMoveRelative(&wheels[i], 1, distance(i), 0, 0);
  return refused == 0 && waitAll(wheels, n);
}

void levelThreeStop(const char* text) {
  if (g_LogLevel != 3) return;
  UTL_vLogInfo("%s", text);
  UTL_iPressAnyKey(1);
}

// False when a step was refused or the wait ended early.
bool indexSearch(MotorRecord** wheels, int n, const double* factor, const double* travel) {
  for (int i = 0; i < n; ++i) {
    MotorRecord* w = wheels[i];
    if (w->motorType != kIndexWheel) continue;
    if (g_LogLevel >= 1) UTL_vLogInfo("Searching for %s index pulse...\n", w->name);
    // The separation is measured between two positions the controller reported.
    if (TM_iSetLimitSwitches(&w, 1, 4) != 0 || TM_iReadPositions(&w, 1) != 0) return false;
    double limitPoint = w->position;
    if (TM_iMoveRelative(&w, 1, w->initDirection * travel[i], 0, 0) != 0 || !waitAll(&w, 1)) return false;
    int status = statusOf(w);
    if (!(status & TM_STATUS_MOVE_LENGTH) && g_ChassisType > 1 && !g_EmulateStage)
      UTL_vLogError("ERROR: unable to locate %s filter home position.\n", w->name);
    if (TM_iReadPositions(&w, 1) != 0) return false;
    double s = std::fabs(limitPoint - w->position);
    double turn = w->fullTravel / factor[i];
    if (s < 0.15 * turn || s > 0.85 * turn) {
      UTL_vLogError("WARNING: unreliable %s filter home position.\n", w->name);
      if (g_DisplayMode == 2) {
        UTL_vLogError("         Index pulse and home are separated by %lf units.\n", s);
        UTL_vLogError("         Reposition the drive gear, relative to the filter wheel,\n");
        UTL_vLogError("         by half a revolution to increase reliability.\n");
      }
      if (g_LogLevel >= 1) UTL_iPressAnyKey(1);
    } else if (g_LogLevel >= 1) {
      UTL_vLogInfo("%s index pulse and home separation=%lf (%.1lf%%).\n", w->name, s, s * 100 / w->fullTravel / factor[i]);
    }
  }
  return true;
}

// Auto-repeat of a held key exists only on a terminal; keys from a pipe are a script whose
// every key counts.
void dropRepeatedKeys() {
  if (KP_iIsTerminal()) KP_vFlushKeys();
}

bool yes(int key) { return key == 'y' || key == 'Y' || key == '-'; }

int askKey(const char* question) {
  UTL_vLogInfo("%s", question);
  int key = KP_iGetKeyEcho();
  UTL_vLogInfo("\n");
  return key;
}

// Writes the offset into section; false (logged) when the write failed.
bool storeOffset(const char* file, const char* section, MotorRecord* w) {
  char value[64];
  snprintf(value, sizeof value, "%lf", w->homeOffset);
  if (CFG_iWriteField(file, section, "Home Position Offset", value, g_CfgWarn, 1, 0, 1) == 0) return true;
  UTL_vLogError("Unable to modify %s filter offset.\n", w->name);
  return false;
}

}  // namespace

int FLT_iHomeWheels(MotorRecord** wheels, int n, int moveToFirst) {
  if (n < 1) return 1;
  TM_LimitSearch search;
  // A command already cut short (the client's "X", its leaving, a close request) starts no
  // search, and the wheels are not taken for searched.
  if (COM_iInterrupted()) return abandonSearch(wheels, n);
  UTL_vLogInfo("Searching for filter wheel reference points...\n");
  if (TM_iResetEncoders(wheels, n) != 0 || TM_iSetLimitSwitches(wheels, n, 0) != 0 ||
      TM_iSetExtBackporch(wheels, n, 0) != 0)
    return abandonSearch(wheels, n);
  // The window (-14..+15 turns) belongs to the reference frame this search replaces: a wheel
  // that stands in its lowest turn would meet its edge before the home flag below it. The
  // controller's limits are opened for the search, and the window is written once position 0
  // is set.
  for (int i = 0; i < n; ++i) {
    MotorRecord* w = wheels[i];
    const double reach = TM_SEARCH_REACH * std::fabs(w->gain);
    if (TM_iWriteBoundaries(&w, 1, -reach, reach) != 0) {
      UTL_vLogError("ERROR: Unable to change boundaries of %s motor.\n", w->name);
      return abandonSearch(wheels, n);
    }
  }
  double factor[TM_MAX_MOTORS];
  double travel[TM_MAX_MOTORS];
  int limits[TM_MAX_MOTORS];
  n = n > TM_MAX_MOTORS ? TM_MAX_MOTORS : n;
  for (int i = 0; i < n; ++i) {
    MotorRecord* w = wheels[i];
    chooseSearch(w, &factor[i], &limits[i]);
    if (slowSearchType(w->motorType) && slowRamps(w, 20) != 0) return abandonSearch(wheels, n);
    if (TM_iSetLimitSwitches(&w, 1, limits[i]) != 0) return abandonSearch(wheels, n);
    travel[i] = 2 * w->fullTravel;
  }

  for (int i = 0; i < n; ++i) {
    MotorRecord* w = wheels[i];
    if (!(statusOf(w) & TM_STATUS_LEFT_LIMIT)) continue;
    if (g_LogLevel >= 1) UTL_vLogInfo("Avoiding positioning error, moving away from limit...\n");
    if (TM_iSetLimitSwitches(&w, 1, 0) != 0 ||
        TM_iMoveRelative(&w, 1, w->initDirection * -2 / factor[i], 0, 0) != 0 || !waitAll(wheels, n) ||
        TM_iSetLimitSwitches(&w, 1, limits[i]) != 0)
      return abandonSearch(wheels, n);
  }

  if (g_LogLevel >= 1) UTL_vLogInfo("Coarse move to limit...\n");
  if (!moveAllAndWait(wheels, n, [&](int i) { return wheels[i]->initDirection * travel[i]; }))
    return abandonSearch(wheels, n);

  if (g_LogLevel >= 1) UTL_vLogInfo("Checking that a limit was reached, 1...\n");
  for (int i = 0; i < n; ++i) {
    MotorRecord* w = wheels[i];
    if (reachedReference(w, limits[i]) || w->channel == 0) continue;
    UTL_vLogError("WARNING: unable to locate %s filter home position (status=%d).\n", w->name, statusOf(w));
    UTL_vLogInfo("Trying again...\n");
    if (slowRamps(w, 10) != 0 || TM_iMoveRelative(&w, 1, w->initDirection * travel[i], 0, 0) != 0)
      return abandonSearch(wheels, n);
  }
  if (!waitAll(wheels, n)) return abandonSearch(wheels, n);

  if (g_LogLevel >= 1) UTL_vLogInfo("Checking that a limit was reached, 2...\n");
  for (int i = 0; i < n; ++i) {
    MotorRecord* w = wheels[i];
    if (reachedReference(w, limits[i]) || w->channel == 0) continue;
    UTL_vLogError("ERROR: unable to locate %s filter home position.\n", w->name);
    COM_iPostStatus(901, 3, "Unable to initialize filter wheel.  Check installation and reinitialize.\n", 0);
  }
  levelThreeStop("Coarse limit...\n");
  if (TM_iSetLimitSwitches(wheels, n, 0) != 0) return abandonSearch(wheels, n);
  for (int i = 0; i < n; ++i)
    if (wheels[i]->motorType == kSwitchWheel && slowRamps(wheels[i], 2) != 0) return abandonSearch(wheels, n);

  UTL_vLogInfo("Repositioning away from limit...\n");
  if (!moveAllAndWait(wheels, n, [&](int i) { return wheels[i]->initDirection * -2 / factor[i]; }))
    return abandonSearch(wheels, n);
  levelThreeStop("Away from limit...\n");

  for (int i = 0; i < n; ++i)
    if (slowRamps(wheels[i], 2) != 0 || TM_iSetLimitSwitches(&wheels[i], 1, limits[i]) != 0)
      return abandonSearch(wheels, n);
  UTL_vLogInfo("Fine move to limit...\n");
  if (!moveAllAndWait(wheels, n, [&](int i) { return wheels[i]->initDirection * travel[i]; }))
    return abandonSearch(wheels, n);
  levelThreeStop("Fine limit...\n");

  if (!indexSearch(wheels, n, factor, travel)) return abandonSearch(wheels, n);

  if (TM_iSetLimitSwitches(wheels, n, 0) != 0 || TM_iRestoreSpeeds(wheels, n) != 0) return abandonSearch(wheels, n);
  UTL_vLogInfo("Small move away from limit...\n");
  if (!moveAllAndWait(wheels, n, [&](int i) { return wheels[i]->initDirection * -0.01; }) ||
      TM_iWritePosition(wheels, n, 0) != 0 || !writeWindows(wheels, n))
    return abandonSearch(wheels, n);
  for (int i = 0; i < n; ++i) wheels[i]->positionKnown = 1;
  levelThreeStop("Position \"0\"...\n");
  if (TM_iEnableExtBackporch(wheels, n) != 0) return abandonSearch(wheels, n);

  if (moveToFirst) {
    UTL_vLogInfo("Moving to the first filter position...\n");
    for (int i = 0; i < n; ++i) {
      MotorRecord* w = wheels[i];
      if (w->motionSource != 1 || !validStop(w, 0)) continue;
      if (TM_iMoveAbsolute(&w, 1, w->stopPositions[0], 0, 0) != 0) {
        UTL_vLogError("ERROR: unable to move the %s filter wheel to its home position.\n", w->name);
        return endOffFilters(wheels, n);
      }
    }
    // Homed, but not on a filter unless they arrived and report where they stand.
    if (!waitAll(wheels, n) || TM_iReadPositions(wheels, n) != 0) return endOffFilters(wheels, n);
    for (int i = 0; i < n; ++i) wheels[i]->currentStop = 0;
  }
  levelThreeStop("Position \"1\"...\n");
  return 0;
}

int FLT_iPositionOnAxis() {
  FLT_iFindNdBlockPositions();
  // A wheel that cannot reach its first filter does not keep the others from their working
  // filters; a search that did not end leaves them all unknown, and their moves are refused.
  (void)FLT_iHomeWheels(g_FilterMotorList, g_FilterMotorCount, 1);
  bool positioned = true;
  for (int i = 0; i < g_FilterMotorCount; ++i) positioned = positioned && g_FilterMotorList[i]->positionKnown;
  // A kind without a wheel, or without the filter asked for, is not positioned and is no
  // failure; a wheel that did not get to its filter is.
  auto restart = [&](MotorRecord* w, int filter, int waitAndCheck, int closeShutters) {
    const bool moved = FLT_vRestartWheel(w, filter, waitAndCheck, closeShutters) == 0;
    if (!moved && validStop(w, filter)) positioned = false;
    return moved && validStop(w, filter) && w->motionSource == 1;
  };
  const bool ndMoved = restart(g_MotorTable.nd, g_NdBlankStop, 0, 1);
  const bool exMoved = restart(g_MotorTable.ex, 1, 0, 1);
  restart(g_MotorTable.em, 1, 1, 0);
  // The ND and EX wheels turned while the EM wheel was waited for: checked as it was. One that
  // stopped short or lost steps is on no filter; after a wait that ended early this one ends
  // at once and stops them where they are.
  for (MotorRecord* w : {ndMoved ? g_MotorTable.nd : nullptr, exMoved ? g_MotorTable.ex : nullptr}) {
    if (!w || TM_iCheckEncoderErrors(&w, 1, g_EncoderResetOption) == 0) continue;
    w->currentStop = -1;
    positioned = false;
  }
  g_MotorTable.ep->currentStop = 0;
  FLT_vCheckEyepieceWheel();
  if (g_LogLevel >= 2) {
    UTL_vLogInfo("Filter wheels positioned on optical axis...\n");
    if (g_LogLevel == 3) UTL_iPressAnyKey(1);
  }
  return positioned ? 0 : 1;
}

void FLT_vNormalizeHomeOffset(MotorRecord* w) {
  if (!(w->fullTravel > 0)) return;
  while (w->homeOffset > w->fullTravel / 2) w->homeOffset -= w->fullTravel;
  while (w->homeOffset < -w->fullTravel / 2) w->homeOffset += w->fullTravel;
}

void FLT_vCalibrateWheel(MotorRecord* w, int count, int storeOffsetFlag, int firstHole) {
  if (count < 1 || w->motionSource != 1) return;
  if (count > 1) {
    UTL_vLogError("Calibration not valid for multi-motor systems\n");
    return;
  }
  w->savedHomeOffset = w->homeOffset;
  UTL_vLogInfo("Calibrate the %s filter wheel (y/n)? \n", w->name);
  if (!yes(KP_iGetKeyEcho())) return;
  UTL_vLogInfo("Use the right/left arrow keys to move the %s filter.\n", w->name);
  UTL_vLogInfo("  The down/up arrow keys will move one filter position.\n");
  UTL_vLogInfo(firstHole ? "Press ENTER when the first filter hole is centered.\n"
                         : "Press ENTER when the filter is centered.\n");
  // A step the wheel did not take, or a wait that ended early, ends the dialogue without an
  // offset: the wheel is not where the operator centred it.
  auto lost = [&] {
    UTL_vLogError("The %s filter wheel did not take its move; its offset is unchanged.\n", w->name);
  };
  for (;;) {
    if (TM_iWaitForMotors(&w, 1, g_EncoderCheck, 0, 0) != 0) return lost();
    int key = KP_iGetKey();
    dropRepeatedKeys();
    // A closed console or a close request ends the dialogue as ENTER would.
    if (key == KP_ESC || key == kEnter || key == KP_END_OF_INPUT || UTL_iClosePending()) break;
    double move = 0;
    switch (key) {
      case kLeft: case '4': move = 0.005; break;
      case kRight: case '6': move = -0.005; break;
      case kUp: case '8': case kCtrlLeft: move = 1.0; break;
      case kDown: case '2': case kCtrlRight: move = -1.0; break;
      default: continue;
    }
    if (TM_iMoveRelative(&w, 1, move, 1, 0) != 0 || TM_iReadPositions(&w, 1) != 0) return lost();
    UTL_vLogInfo("%s wheel position: %.3lf\n", w->name, w->position);
  }
  if (TM_iReadPositions(&w, 1) != 0) return lost();
  if (storeOffsetFlag) {
    w->savedHomeOffset = w->homeOffset;
    w->homeOffset = w->position;
    FLT_vNormalizeHomeOffset(w);
  }
}

void FLT_vCalibrateOffsets() {
  if (g_FilterMotorCount < 1) {
    UTL_vLogError("No valid filter wheels.\n");
    return;
  }
  MotorRecord* nd = g_MotorTable.nd;
  MotorRecord* ex = g_MotorTable.ex;
  MotorRecord* em = g_MotorTable.em;
  MotorRecord* ep = g_MotorTable.ep;
  const int remembered[3] = {nd->currentStop, ex->currentStop, em->currentStop};
  UTL_vUpdateDisplay(1);
  UTL_vLogInfo("Searching for filter wheel home positions...\n");
  // Offsets are measured from the reference points: without them there is nothing to centre.
  if (FLT_iHomeWheels(g_FilterMotorList, g_FilterMotorCount, 1) != 0) {
    UTL_vLogError("Filter offsets not saved.\n");
    return;
  }
  nd->currentStop = ex->currentStop = em->currentStop = -1;

  // Every wheel starts from its own offset, centred or not.
  for (MotorRecord* w : {nd, ex, em, ep}) w->savedHomeOffset = w->homeOffset;
  if (!LCLE_iIsChannelActive()) {
    FLT_vCalibrateWheel(ex, g_wheelCounts[kEx], 1, 1);
    FLT_vCalibrateWheel(nd, g_wheelCounts[kNd], 1, 1);
  }
  FLT_vCalibrateWheel(em, g_wheelCounts[kEm], 1, 1);
  FLT_vCalibrateWheel(ep, g_wheelCounts[kEp], 1, 1);

  bool changed = false;
  for (MotorRecord* w : {nd, ex, em, ep}) changed = changed || w->homeOffset != w->savedHomeOffset;
  if (!changed) {
    UTL_vLogInfo("No filter offset changes were made.\n");
    return;
  }
  int key = askKey("Save the new filter offsets (y/n)? ");
  if (yes(key)) {
    char file[CFG_PATH_LEN];
    if (CFG_iGetConfigFileName(file, sizeof file) != 0) return;
    bool allStored = true;
    for (int kind = kNd; kind <= kEp; ++kind) {
      // A kind without a wheel has no offset to keep.
      if (g_wheelCounts[kind] < 1) continue;
      MotorRecord* w = wheel(kind);
      if (!storeOffset(file, activeSetSection(kind).c_str(), w)) {
        // The wheel goes on with the offset the file holds, as when the operator declines.
        w->homeOffset = w->savedHomeOffset;
        allStored = false;
        continue;
      }
      if (FLT_iChangeBoundaries(w, w->homeOffset - w->savedHomeOffset, 1) != 0) {
        UTL_vLogError("The travel window of the %s wheel was not written.\n", w->name);
        allStored = false;
      }
    }
    if (allStored) UTL_vLogInfo("New filter offsets saved.\n");
  } else {
    UTL_vLogInfo("Filter offsets not saved.\n");
    for (int i = 0; i < g_FilterMotorCount; ++i) g_FilterMotorList[i]->homeOffset = g_FilterMotorList[i]->savedHomeOffset;
  }
  int back = FLT_iMoveWheel(nd, remembered[0], 0, 1, 0);
  back |= FLT_iMoveWheel(ex, remembered[1], 0, 0, 0);
  back |= FLT_iMoveWheel(em, remembered[2], 1, 0, 0);
  if (back) UTL_vLogError("The filter wheels did not return to their filters.\n");
  UTL_vUpdateDisplay(0);
}

void FLT_vCalibrateOneOffset() {
  if (g_FilterMotorCount < 1) {
    UTL_vLogError("No valid filter wheels.\n");
    return;
  }
  UTL_vUpdateDisplay(0);
  std::string prompt = "Which filter wheel?\n";
  for (int i = 0; i < g_FilterMotorCount; ++i)
    prompt += "\n  " + std::to_string(g_FilterMotorList[i]->channel) + "=" + g_FilterMotorList[i]->name;
  prompt += "\n> ";
  UTL_vLogInfo("%s", prompt.c_str());
  int number = 0;
  if (readConsoleInt(&number) != 0) number = 0;
  int kind = -1;
  for (int k = kNd; k <= kEp && kind < 0; ++k)
    if (wheel(k)->channel == number) kind = k;
  if (kind < 0 || g_wheelCounts[kind] < 1) return;
  MotorRecord* w = wheel(kind);

  // The change is measured between two positions the controller reported.
  if (TM_iReadPositions(&w, 1) != 0) {
    UTL_vLogError("Filter offsets not saved.\n");
    return;
  }
  double p0 = w->position;
  FLT_vCalibrateWheel(w, 1, 0, 0);
  if (TM_iReadPositions(&w, 1) != 0) {
    UTL_vLogError("Filter offsets not saved.\n");
    return;
  }
  double p1 = w->position;
  if (p1 == p0) {
    UTL_vLogInfo("The filter offset was unchanged.\n");
    return;
  }
  w->homeOffset += p1 - p0;
  int key = askKey("Save the new filter offset (y/n)? ");
  if (yes(key)) {
    char file[CFG_PATH_LEN];
    if (CFG_iGetConfigFileName(file, sizeof file) != 0) return;
    if (!storeOffset(file, activeSetSection(kind).c_str(), w)) {
      // The wheel goes on with the offset the file holds, as when the operator declines.
      w->homeOffset = w->savedHomeOffset;
      UTL_vUpdateDisplay(0);
      return;
    }
    bool stored = true;
    if (FLT_iChangeBoundaries(w, p1 - p0, 1) != 0) {
      UTL_vLogError("The travel window of the %s wheel was not written.\n", w->name);
      stored = false;
    }
    if (stored) UTL_vLogInfo("New filter offset saved (%.3f, diff=%.3f).\n", w->homeOffset, p1 - p0);
  } else {
    UTL_vLogInfo("Filter offsets not saved.\n");
    w->homeOffset = w->savedHomeOffset;
    // The wheel stays where the operator left it: on the filter there, if any.
    FLT_vRecordStandingStops(&w, 1);
  }
  UTL_vUpdateDisplay(0);
}
