// Filter-wheel moves: the shortest way to a filter inside the travel window, steps, tracked
// moves of a filter group, and the eyepiece chore that makes the wheels follow the hand-turned
// eyepiece wheel.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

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
#include "illumination/mic.h"
#include "illumination/sh_shutter.h"
#include "stage/tm_motor.h"

int g_NdBlockStop = -1;
int g_NdBlankStop = -1;
int g_EyepieceCheckMode = FLT_EP_NONE;
int g_EyepieceLastId = -1;
int g_EyepieceLastCode = -1;
double g_EyepieceStableSince = 0;
int g_EyepieceDiagnostics = 0;

using namespace flt;

namespace {

constexpr int kUnplugged = 7;
// A position code must hold this long before it counts.
constexpr double kDebounceSeconds = 0.5;
// How often the chore looks at a sensor it can only poll.
constexpr double kSensorPollSeconds = 0.1;
// Filters at or below this first value are skipped by the keypad's EX steps.
constexpr double kStepSkipValue = 350;

FLT_PortReader s_portReader = nullptr;
bool s_portMissingLogged = false;

double stopPos(const MotorRecord* w, int n) { return w->stopPositions[static_cast<size_t>(n)]; }

// A distance folded by whole turns into the half turn either side, however many turns away
// the wheel stands (a wheel cut at its window's edge is many turns from its filters).
double shortestWay(const MotorRecord* w, double d) {
  if (!(w->fullTravel > 0) || !std::isfinite(d)) return d;
  if (d > w->halfTravel || d < -w->halfTravel) d -= std::round(d / w->fullTravel) * w->fullTravel;
  if (d > w->halfTravel) d -= w->fullTravel;
  else if (d < -w->halfTravel) d += w->fullTravel;
  return d;
}

// The filter the wheel stands at, -1 for none. The controller counts in whole units of the
// motor: a stop's position is met within one of them (216.666 read back for 216.667), by the
// nearest stop.
int stopAt(const MotorRecord* w) {
  const double resolution = std::fabs(w->gain) > 1e-9 ? std::fabs(w->gain) : 1e-9;
  int nearest = -1;
  double best = resolution;
  for (int i = 0; i < w->stopCount; ++i) {
    if (!validStop(w, i)) continue;
    const double d = std::fabs(shortestWay(w, stopPos(w, i) - w->position));
    if (d <= best) {
      best = d;
      nearest = i;
    }
  }
  return nearest;
}

// The wheel's position brought by whole turns into the turn around its home point.
double foldedPosition(const MotorRecord* w) {
  if (!(w->fullTravel > 0)) return w->position;
  return w->position - std::round(w->position / w->fullTravel) * w->fullTravel;
}

// The tail of every mode: the other wheels follow the eyepiece filter's group.
void eyepieceTail(MotorRecord* ep) {
  if (ep->currentStop == ep->shownStop) return;
  markFiltersChanged();
  UTL_vUpdateDisplay(0);
  // The display records what it showed; with the display off the change still counts as seen.
  ep->shownStop = ep->currentStop;
  if (FLT_iMoveTracked(ep, 0, stopGroup(ep, ep->currentStop), 1, 1, 0) < 0)
    UTL_vLogError("The filter wheels did not follow the eyepiece filter.\n");
}

int lowByte(int value) { return value & 0xFF; }

// The stop whose position, cut to an integer, is p; p itself when none is.
int positionCode(const MotorRecord* ep, int p) {
  for (int i = 0; i < ep->stopCount && static_cast<size_t>(i) < ep->stopPositions.size(); ++i)
    if (static_cast<int>(stopPos(ep, i)) == p) return i;
  return p;
}

void checkMicSensor(MotorRecord* ep) {
  int id = lowByte(MIC_iReadEyepieceFwId());
  if (id != g_EyepieceLastId) {
    if (g_EyepieceLastId == -1) {
      char file[CFG_PATH_LEN];
      if (CFG_iGetConfigFileName(file, sizeof file) == 0) {
        int recorded = -1;
        if (readInt(file, activeSetSection(kEp).c_str(), "MIC ID", &recorded, 0) != 0) recorded = -1;
        if (recorded != id) UTL_vLogError("Warning: Eyepiece filter wheel active ID mismatch\n");
      }
      g_EyepieceLastId = id;
    }
    UTL_vSleep(0.1);
    id = lowByte(MIC_iReadEyepieceFwId());
  }
  if (id == kUnplugged) {
    // Each close the shutters refuse is logged where it fails; the status post goes out anyway.
    (void)SH_iCloseForEPStatus(1);
    if (g_EyepieceLastId != kUnplugged) {
      const char* text = "The eyepiece filter wheel has been unplugged, please re-connect to continue.\n";
      COM_iPostStatus(903, 5, text, 0);
      UTL_vLogError("%s", text);
    }
    g_EyepieceLastId = kUnplugged;
    return;
  }
  if (id != g_EyepieceLastId) {
    int key = KP_iKeyPressed() ? KP_iGetKey() : 0;
    // Shift+TAB stands in for Ctrl+TAB, which most terminals cannot send.
    if (key == KP_CTRL_TAB || key == KP_SHIFT_TAB) {
      g_EyepieceLastId = id;
      UTL_vLogInfo("Ignoring EP filter wheel swap by request(CTRL+TAB)(ID=%d)\n", id);
    } else {
      UTL_vSleep(0.5);
      g_EyepieceLastId = lowByte(MIC_iReadEyepieceFwId());
      UTL_vLogWriteF(1, "Eyepiece filter wheel ID %d is now connected.\n", g_EyepieceLastId);
      ep->shownStop = -1;
      if (FLT_iActivateSetsForEyepiece(g_EyepieceLastId) != 0)
        UTL_vLogError("The filter sets of eyepiece filter wheel %d could not be put in place.\n", g_EyepieceLastId);
    }
  }

  int p = MIC_iReadEyepieceFwPos();
  // A failed read is no position either.
  if (p < -1) p = -1;
  int code = p >= 0 ? positionCode(ep, p) : p;
  // Each close the shutters refuse is logged where it fails; the status post goes out anyway.
  if (code != g_EyepieceLastCode) (void)SH_iCloseForEPStatus(0);
  if (code == -1) {
    ep->currentStop = ep->stopCount;
  } else if ((code == 6 && ep->motorType == 14003) || (code == 7 && ep->motorType == 14004)) {
    ep->currentStop = ep->stopCount - 1;
    UTL_vLogError("Connection problem with eyepiece filter sensor.\n");
  } else if (!(code == ep->currentStop && code == g_EyepieceLastCode)) {
    if (code != g_EyepieceLastCode) g_EyepieceStableSince = UTL_dGetSeconds(0);
    else if (code != ep->currentStop && UTL_dGetSeconds(0) - g_EyepieceStableSince > kDebounceSeconds)
      ep->currentStop = code;
    g_EyepieceLastCode = code;
    ep->position = p;
  }
}

void checkLegacyPort(MotorRecord* ep) {
  unsigned char b = 0;
  if (!s_portReader(ep->address + 2, &b).ok()) return;
  int bit3 = (b >> 3) & 1, bit5 = (b >> 5) & 1, bit7 = (b >> 7) & 1;
  int code = bit3 + 2 * bit5 + 4 * bit7 - 1;
  // Each close the shutters refuse is logged where it fails; the status post goes out anyway.
  if (code != g_EyepieceLastCode) (void)SH_iCloseForEPStatus(0);
  if (g_EyepieceDiagnostics)
    UTL_vLogInfo("EP status: %3d, port: %4x, 3-bit pattern: %1d %1d %1d\n", code, b, bit7, bit5, bit3);
  if (code == -1) {
    ep->currentStop = ep->stopCount;
  } else if (code == 6) {
    ep->currentStop = ep->stopCount;
    UTL_vLogError("Connection problem with eyepiece filter sensor.\n");
  } else if (code != ep->currentStop) {
    if (code != g_EyepieceLastCode) {
      g_EyepieceStableSince = UTL_dGetSeconds(0);
      g_EyepieceLastCode = code;
    } else if (UTL_dGetSeconds(0) - g_EyepieceStableSince > kDebounceSeconds) {
      ep->currentStop = code;
    }
  }
}

}  // namespace

void FLT_vSetEyepiecePort(FLT_PortReader reader) {
  s_portReader = reader;
  s_portMissingLogged = false;
}

int FLT_iMoveToFilter(MotorRecord* w, int n) {
  if (!validStop(w, n)) return 1;
  // A wheel whose home search did not end stands where nobody knows: it is taken to no filter
  // until the next search.
  if (!w->positionKnown && w->channel != 0) {
    w->currentStop = -1;
    return 1;
  }
  SH_vSetNdIntensity(w, n);
  if (LCLE_iIsChannelActive()) {
    // The light engine stands in for the wheel: its channels are the EX filters.
    if (w == g_MotorTable.ex) {
      if (LCLE_iSetActiveChannel(static_cast<int>(stopPos(w, n))) != 0) return 1;
      w->currentStop = n;
      return 0;
    }
    if (w == g_MotorTable.nd) {
      w->currentStop = n;
      return 0;
    }
  }
  const bool known = validStop(w, w->currentStop);
  // A wheel off its filters is re-referenced from where its controller says it stands: the
  // position recorded after a refused move is the target, not the wheel.
  if (!known && w->channel != 0 && TM_iReadPositions(&w, 1) != 0) return 1;
  double from = known ? stopPos(w, w->currentStop) : w->position;
  double d = shortestWay(w, stopPos(w, n) - from);
  if (std::fabs(d) > 1e-8) {
    double target = w->position + d;
    if (target > w->maxPosition || target < w->minPosition) {
      // Far out of its window: tell the controller where the wheel stands within a turn.
      double reference = known ? stopPos(w, w->currentStop) : foldedPosition(w);
      if (TM_iWritePosition(&w, 1, reference) != 0) {
        w->currentStop = -1;
        return 1;
      }
      target = reference + d;
    }
    if (TM_iMoveAbsolute(&w, 1, target, 0, 0) != 0) {
      // The move left the record where the controller says the wheel stands: on the filter
      // there, if any.
      w->currentStop = stopAt(w);
      return 1;
    }
    if (g_LogLevel >= 2)
      UTL_vLogInfo("%s: CLoc: %d; RPos: %.4f; CPos: %.4f; RLoc: %d\n", w->name, w->currentStop, target, w->position, n);
    w->position = target;
  }
  w->currentStop = n;
  return 0;
}

int FLT_iMoveWheel(MotorRecord* w, int n, int waitAndCheck, int closeShutters, int reopenShutters) {
  // A wheel never turns while a shutter it was to close stays open.
  if (closeShutters && SH_iSaveRestoreShutters(1) != 0) return 1;
  if (FLT_iMoveToFilter(w, n) != 0) return 1;
  // A wheel stopped short of its filter, or one that lost steps, is on no filter.
  if (waitAndCheck && TM_iCheckEncoderErrors(&w, 1, g_EncoderResetOption) != 0) {
    w->currentStop = -1;
    return 1;
  }
  const int reopened = reopenShutters ? SH_iSaveRestoreShutters(2) : 0;
  markFiltersChanged();
  return reopened != 0 ? 1 : 0;
}

int FLT_vRestartWheel(MotorRecord* w, int filter, int waitAndCheck, int closeShutters) {
  // A kind without filters keeps reporting its unused stop 0.
  if (w->stopCount > 0) w->currentStop = -1;
  return FLT_iMoveWheel(w, filter, waitAndCheck, closeShutters, 0);
}

void FLT_vRecordStandingStops(MotorRecord** wheels, int count) {
  for (int i = 0; i < count; ++i) {
    MotorRecord* w = wheels[i];
    if (w->motionSource != 1 || w->stopCount < 1) continue;
    if (LCLE_iIsChannelActive() && (w == g_MotorTable.ex || w == g_MotorTable.nd)) continue;
    const bool known = (w->positionKnown || w->channel == 0) && !w->positionLost;
    w->currentStop = known ? stopAt(w) : -1;
  }
  markFiltersChanged();
}

int FLT_iPositionDiffers(MotorRecord* w, int a, int b) {
  if (!validStop(w, a) || !validStop(w, b)) return 0;
  // Positions read as 1.00 and 1.02 do not differ, whatever their binary rounding.
  return std::fabs(stopPos(w, a) - stopPos(w, b)) > 0.02 + 1e-9 ? 1 : 0;
}

int FLT_iStepFilter(MotorRecord* w, int direction, int closeShutters, int reopenShutters) {
  if (g_wheelCounts[kEx] == 0) return 0;
  const int step = direction < 0 ? -1 : 1;
  int stop = w->currentStop;
  int found = -1;
  for (int tries = 0; tries < w->stopCount; ++tries) {
    stop += step;
    if (stop < 0) stop = w->stopCount - 1;
    else if (stop > w->stopCount - 1) stop = 0;
    if (!validStop(w, stop)) continue;
    if (w == g_MotorTable.ex && w->stopValues1[static_cast<size_t>(stop)] <= kStepSkipValue) continue;
    found = stop;
    break;
  }
  const int moved = found >= 0 ? FLT_iMoveWheel(w, found, 1, closeShutters, reopenShutters) : 0;
  markFiltersChanged();
  return moved;
}

int FLT_iMoveTracked(MotorRecord* leader, int direction, int group, int refresh, int closeShutters,
                     int reopenShutters) {
  if (g_wheelTotal == 0) return 1;
  if (leader->trackMark1 != 1) {
    UTL_vLogError("%s tracking is disabled.\n", leader->name);
    return 0;
  }
  if (g_wheelCounts[kEx] == 0 || g_wheelCounts[kEm] == 0) return 0;
  if (direction != 0) {
    const int step = direction < 0 ? -1 : 1;
    int g = group;
    for (int tries = 0; tries < leader->stopCount; ++tries) {
      g += step;
      if (g < 0) g = leader->stopCount - 1;
      else if (g > leader->stopCount - 1) g = 0;
      if (groupMember(leader, g) != -1) {
        group = g;
        break;
      }
    }
  }
  if (group < 0) return 1;
  // A wheel never turns while a shutter it was to close stays open.
  if (closeShutters && SH_iSaveRestoreShutters(1) != 0) return -1;
  MotorRecord* nd = g_MotorTable.nd;
  const bool blockWithNd = SH_iGetNumIllumShutters() < 1;
  int ndStop = nd->currentStop;
  // Without an illumination shutter the ND wheel blocks the light while the others turn: a
  // block that failed turns nothing.
  if (blockWithNd && FLT_iMoveWheel(nd, g_NdBlockStop, 1, 0, 0) != 0) return -1;
  if (refresh) UTL_vUpdateDisplay(0);
  int failed = 0;
  for (int i = 0; i < g_FilterMotorCount; ++i) {
    MotorRecord* w = g_FilterMotorList[i];
    int t = groupMember(w, group);
    if (t != w->currentStop && t >= 0 && w->trackMark2 == 1 && FLT_iMoveWheel(w, t, 0, 0, 0) != 0) {
      UTL_vLogError("The %s filter wheel did not follow to filter %d.\n", w->name, t);
      failed = 1;
    }
  }
  // Wheels stopped short of their filters stand on none, and the light stays blocked.
  if (TM_iWaitForMotors(g_FilterMotorList, g_FilterMotorCount, g_EncoderCheck, 0, 0) != 0) {
    for (int i = 0; i < g_FilterMotorCount; ++i) g_FilterMotorList[i]->currentStop = -1;
    markFiltersChanged();
    return -1;
  }
  // The light comes back only through wheels that arrived.
  if (failed) return -1;
  if (reopenShutters && SH_iSaveRestoreShutters(2) != 0) failed = 1;
  if (blockWithNd && FLT_iMoveWheel(nd, ndStop, 1, 0, 0) != 0) failed = 1;
  markFiltersChanged();
  return failed ? -1 : 0;
}

void FLT_vToggleTracking(MotorRecord** wheels, int count) {
  if (count < 1) return;
  const MotorRecord* first = wheels[0];
  switch (first->trackMark1) {
    case -1000: UTL_vLogInfo("%s filter tracking is disabled on this system.\n", first->name); break;
    case 0:
    case 1: {
      const int on = first->trackMark1 == 0 ? 1 : 0;
      for (int i = 0; i < count; ++i) {
        wheels[i]->trackMark1 = on;
        if (wheels[i]->trackMark2 != -1000) wheels[i]->trackMark2 = on;
      }
      UTL_vLogInfo(on ? "%s filter tracking turned on.\n" : "%s filter tracking turned off.\n", first->name);
      break;
    }
    default: break;
  }
}

int FLT_iFindNdBlockPositions() {
  g_EyepieceCheckMode = FLT_EP_NONE;
  MotorRecord* ep = g_MotorTable.ep;
  ep->currentStop = ep->stopCount;
  if (g_wheelCounts[kEp] > 0 && ep->stopCount > 1) {
    if (ep->motionSource == 1) {
      g_EyepieceCheckMode = FLT_EP_MOTORIZED;
      ep->trackMark1 = ep->trackMark2 = 1;
    } else if (ep->motionSource == 2 && ep->positionKnown) {
      if (ep->motorType == 14002) g_EyepieceCheckMode = FLT_EP_LEGACY_PORT;
      else if ((ep->motorType == 14003 || ep->motorType == 14004) && MIC_iGetModel() > 0)
        g_EyepieceCheckMode = FLT_EP_MIC;
      if (g_EyepieceCheckMode == FLT_EP_LEGACY_PORT || g_EyepieceCheckMode == FLT_EP_MIC) {
        ep->trackMark1 = 1;
        ep->trackMark2 = -1000;
      }
    }
  }
  if (g_LogLevel >= 1) UTL_vLogInfo("Eyepiece filter check mode=%d\n", g_EyepieceCheckMode);

  g_NdBlockStop = g_NdBlankStop = -1;
  MotorRecord* nd = g_MotorTable.nd;
  for (int i = 0; i < nd->stopCount && validStop(nd, i); ++i) {
    const std::string& name = nd->stopNames[static_cast<size_t>(i)];
    double value = nd->stopValues1[static_cast<size_t>(i)];
    if (name.find("block") != std::string::npos || name.find("Block") != std::string::npos ||
        name.find("BLOCK") != std::string::npos)
      g_NdBlockStop = i;
    else if (value > 5.0 && g_NdBlockStop < 0)
      g_NdBlockStop = i;
    if ((name.find("100%") != std::string::npos || value < 0.001) && g_NdBlankStop < 0) g_NdBlankStop = i;
  }
  for (int i = 0; i < g_FilterMotorCount; ++i) g_FilterMotorList[i]->trackMark1 = g_FilterMotorList[i]->trackMark2 = 1;
  if (g_wheelCounts[kNd] > 0) nd->trackMark1 = nd->trackMark2 = -1000;
  if (g_NdBlockStop < 0 && SH_iGetNumIllumShutters() < 1 && g_wheelCounts[kNd] > 0) {
    UTL_vLogError("WARNING: no blocked positions found in ND filter wheel,\n");
    UTL_vLogError("         and no illumination shutters are available.\n");
    UTL_vLogError("         Eyepiece filter wheel tracking will be disabled.\n");
    g_NdBlockStop = 0;
    ep->trackMark1 = ep->trackMark2 = -1000;
  }
  if (g_LogLevel >= 1 && g_wheelCounts[kNd] > 0) {
    UTL_vLogInfo("ND block location = %d\n", g_NdBlockStop);
    UTL_vLogInfo("ND blank location = %d\n", g_NdBlankStop);
    if (g_LogLevel == 3) UTL_iPressAnyKey(1);
  }
  return 0;
}

void FLT_vCheckEyepieceWheel() {
  if (g_RunState != 1 || g_EyepieceCheckMode == FLT_EP_NONE) return;
  MotorRecord* ep = g_MotorTable.ep;
  if (g_EyepieceCheckMode == FLT_EP_MIC) {
    checkMicSensor(ep);
    MAIN_vWakeBy(kSensorPollSeconds);
  } else if (g_EyepieceCheckMode == FLT_EP_LEGACY_PORT) {
    if (!s_portReader) {
      if (!s_portMissingLogged) UTL_vLogError("Eyepiece filter check mode 2 is not available on this system.\n");
      s_portMissingLogged = true;
      return;
    }
    checkLegacyPort(ep);
    MAIN_vWakeBy(kSensorPollSeconds);
  }
  // The unplugged wheel ends the pass before the tail.
  if (g_EyepieceCheckMode == FLT_EP_MIC && g_EyepieceLastId == kUnplugged) return;
  eyepieceTail(ep);
}

int FLT_iActivateSetsForEyepiece(int id) {
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) {
    const char* text = "Error while activating new filter wheels: Unable to open configuration file.\n";
    COM_iPostStatus(904, 5, text, 0);
    UTL_vLogError("%s", text);
    return 1;
  }
  char section[64];
  int epSet = 0;
  for (int n = 1; n < g_setCounts[FLT_SET_EP]; ++n) {
    int micId = -1;
    if (readInt(file, FLT_sSetSection(FLT_SET_EP, n, section, sizeof section), "MIC ID", &micId, 0) != 0) micId = -1;
    if (micId == id) {
      epSet = n;
      break;
    }
  }
  char name[CFG_TEXT_LEN];
  if (readText(file, FLT_sSetSection(FLT_SET_EP, epSet, section, sizeof section), "Filter Set Name", name, 0) != 0)
    snprintf(name, sizeof name, "%s", "Standard");
  // EX and EM take the set of the same name; without one they keep theirs.
  int matched[2] = {-1, -1};
  for (int s : {FLT_SET_EX, FLT_SET_EM}) {
    for (int n = 0; n < g_setCounts[s]; ++n) {
      char setName[CFG_TEXT_LEN];
      if (readText(file, FLT_sSetSection(s, n, section, sizeof section), "Filter Set Name", setName, 0) == 0 &&
          strcasecmp(setName, name) == 0) {
        matched[s] = n;
        break;
      }
    }
    if (matched[s] < 0)
      UTL_vLogInfo("Unable to match activate %s filter wheel with name, %s\n", s == FLT_SET_EX ? "EX" : "EM", name);
  }
  // The wheel in place is a fact: its sets are in use whatever the INI file takes.
  const int activated = activateFilterSets(matched[0], matched[1], epSet, false);
  if (FLT_iPositionOnAxis() != 0 || activated < 0) return -1;
  return 0;
}
