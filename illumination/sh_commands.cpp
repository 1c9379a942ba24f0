// The shutter commands: arming, opening and closing by number, the intensity behind a
// shutter, continuous illumination, the shutter lists and two console-side tests.
#include <cstdio>
#include <cstring>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/utl_display.h"
#include "illumination/lcle.h"
#include "illumination/mic.h"
#include "illumination/sh_shutter.h"

namespace {

constexpr int kSwitchTestRounds = 10000;

void succeed() {
  g_Response.status = 0;
  g_Response.deferred = 0;
}

[[nodiscard]] bool intArgument(int index, int* value) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_INT, value, nullptr, nullptr, 1) == 0;
}

const char* word() { return g_pCommand->word; }

// The shutter a command names by its per-kind number, or -1 with the reply text set.
int numberedShutter(int kind) {
  int n = 0;
  if (!intArgument(0, &n)) {
    COM_iRefuse(0, "SNYTAX ERROR: provide a shutter ID for the %s command.\n", word());
    return -1;
  }
  int count = kind ? g_EmissionShutterCount : g_IllumShutterCount;
  if (n < 1 || n > count) {
    COM_iRefuse(0, "Invalid shutter number provided for the %s command.\n", word());
    return -1;
  }
  int index = SH_iFindShutter(kind, n);
  if (index < 0)
    UTL_vLogError("SH_OpenCommand: requested %s shutter ID %d was not found in current shutter list.\n", word(), n);
  return index;
}

}  // namespace

int SH_iShutterCommand() {
  int mask = 0;
  if (!intArgument(0, &mask)) {
    COM_iRefuse(0, "SNYTAX ERROR: see documentation for the SH command.");
    UTL_vLogError("%s\n", g_Response.text);
    return -1;
  }
  // The client's mask stands even when a shutter could not be armed; the log says so.
  if (SH_iSetActiveShutters(mask) != 0)
    UTL_vLogError("SH_iShutterCommand: unable to set active shutters (0x%02X).\n", mask);
  succeed();
  return 0;
}

int SH_OpenCommand(int kind) {
  int index = numberedShutter(kind);
  if (index < 0) return -1;
  int r = SH_Open(index);
  if (r == 0) succeed();
  return r;
}

int SH_CloseCommand(int kind) {
  int index = numberedShutter(kind);
  if (index < 0) return -1;
  int r = SH_Close(index);
  if (r == 0) succeed();
  return r;
}

int SH_iSetIntensityCommand() {
  int num = 0;
  double power = 0;
  if (!intArgument(0, &num) || COM_iGetArgument(g_pCommand, 1, COM_ARG_DOUBLE, nullptr, &power, nullptr, 1) != 0) {
    COM_iRefuse(0, "SNYTAX: %s,num,power sets the power percentage for shutter 'num' to 'power'.\n", word());
    return -1;
  }
  if (num < 1 || num > g_ShutterCount) {
    COM_iRefuse(0, "Invalid shutter number provided for the %s command.\n", word());
    return -1;
  }
  const ShutterRecord& s = g_Shutters[num - 1];
  if (s.controllerType == SH_CTRL_ENGINE) {
    if (LCLE_iSetChannelIntensity(-1, power) != 0) {
      COM_iRefuse(0, "%s: Error encountered setting SSI intensity.\n", word());
      return -1;
    }
  } else if (s.lightSource == SH_LIGHT_TRANS_LED &&
             (s.controllerType == SH_CTRL_MIC_TTL || s.controllerType == SH_CTRL_MIC)) {
    if (MIC_iSetTransLEDIntensity(s.channel, power) != 0) {
      COM_iRefuse(0, "%s: Error encountered setting LED intensity.\n", word());
      return -1;
    }
  } else {
    return -1;
  }
  succeed();
  return 0;
}

int SH_iSetContIllCommand() {
  if (g_pCommand->argCount != 1) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"SET_CONT_ILL,state\"\n");
    return -1;
  }
  int state = 0;
  if (!intArgument(0, &state)) {
    COM_iRefuse(1, "SNYTAX ERROR: provide an argument for the SET_CONT_ILL command.\n");
    return -1;
  }
  if (state != 0) {
    int r = SH_iCloseAll();
    if (r == 0) r = SH_iDisableCameraTriggers();
    if (r == 0) r = SH_OpenActive(0);
    // From here on every shutter operation (the camera scans' too) finds no shutters, so
    // the active ones stay open.
    g_ShutterCount = 0;
    if (r != 0) return -1;
  } else {
    g_ShutterCount = g_ShutterCountSaved;
    if (SH_iEnableCameraTriggers() != 0 || SH_iCloseAll() != 0) return -1;
  }
  succeed();
  return 0;
}

int SH_iGetShuttersCommand(int kind) {
  int version = 1;
  int asked = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &asked, nullptr, nullptr, 0) == 0) version = asked == 1 ? 1 : 2;
  int count = kind ? g_EmissionShutterCount : g_IllumShutterCount;
  char* text = g_Response.text;
  const size_t size = sizeof g_Response.text;
  size_t used = static_cast<size_t>(snprintf(text, size, "%d,%d", version, count));
  for (int n = 1; n <= count; ++n) {
    int index = SH_iFindShutter(kind, n);
    if (index < 0) {
      COM_iRefuse(1, "Error encountered looking up shutter %d index.\n", n);
      return -1;
    }
    const ShutterRecord& s = g_Shutters[index];
    char entry[96];
    int length = snprintf(entry, sizeof entry, ",%s,%d,%d,%d", s.name, s.open, s.transmitted, s.active);
    if (version == 2)
      length += snprintf(entry + length, sizeof entry - static_cast<size_t>(length), ",%d", s.lightSource);
    // An entry that would not fit the reply is left out rather than cut.
    if (used + static_cast<size_t>(length) >= size - 2) break;
    memcpy(text + used, entry, static_cast<size_t>(length) + 1);
    used += static_cast<size_t>(length);
  }
  succeed();
  return 0;
}

int SH_iCycleTestCommand() {
  UTL_vLogInfo("How many cycles? ");
  char line[256];
  int cycles = 100;
  int length = KP_iReadLine(line, sizeof line - 1);
  if (length > 0) {
    line[length] = '\0';  // the console gives the characters only
    if (!UTL_iScanInt(line, &cycles)) cycles = 100;
  }
  for (int c = 1; c <= cycles; ++c) {
    // The operator may have typed any count: a close request, and the client's "X" or its
    // leaving, end the test too.
    if (COM_iCheckClientAbort()) break;
    // A waiting key takes the cycle's turn; ESC ends the test.
    if (KP_iKeyPressed()) {
      if (KP_iGetKey() == KP_ESC) break;
      continue;
    }
    UTL_vLogInfo("Cycle: %5d\n", c);
    const int opened = SH_OpenActive(0);
    UTL_vUpdateDisplay(0);
    UTL_vSleep(0.04);
    const int closed = SH_CloseActive(0);
    UTL_vUpdateDisplay(0);
    UTL_vSleep(0.04);
    if (opened != 0 || closed != 0) {
      UTL_vLogError("Shutter cycle %d failed: the test ends.\n", c);
      break;
    }
  }
  return 0;
}

int SH_iSwitchTestCommand(int respond) {
  UTL_vLogInfo("Testing Time Required to Switch Active Shutters...\n");
  int saved = 0;
  if (SH_iGetActiveMask(&saved) != 0) {
    if (respond) COM_iRefuse(1, "SH_iSwitchTestCommand: unable to read the active shutters.\n");
    return -1;
  }
  int refused = 0;
  double start = UTL_dGetSeconds(0);
  for (int i = 0; i < kSwitchTestRounds; ++i) {
    if (SH_iSetActiveShutters(0x11) != 0) ++refused;
    if (SH_iSetActiveShutters(0x12) != 0) ++refused;
  }
  double perSwitch = UTL_dGetSeconds(start) / (2.0 * kSwitchTestRounds);
  if (perSwitch <= 0) perSwitch = 1e-30;
  UTL_vLogInfo("Shutter switch time: %5.1f usecs, %4.1f KHz (n=%d)\n", perSwitch * 1e6, 0.001 / perSwitch,
               kSwitchTestRounds);
  if (SH_iSetActiveShutters(saved) != 0) ++refused;
  // The time is the controller's per switch, board or not; what the board refused is told.
  if (refused > 0) UTL_vLogError("SH_iSwitchTestCommand: %d shutter switches were refused.\n", refused);
  if (respond) succeed();
  return 0;
}
