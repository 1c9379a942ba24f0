#include "controller/utl_display.h"

#include <unistd.h>

#include <cstdio>

#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "stage/tm_motor.h"

int g_DisplayMode = 2;

namespace {
int s_shownRunState = -1;

const char* controlName(int state) { return state == 1 ? "Local   " : state == 2 ? "Remote  " : "Unknown "; }
}  // namespace

void UTL_vUpdateDisplay(int readPositions) {
  if (readPositions) TM_iReadPositions(g_AllMotorList, g_AllMotorCount);
  if (g_DisplayMode != 2) return;
  StatusChannel* display = g_StatusChannels[COM_CHANNEL_DISPLAY];
  if (display->filtersChanged) {
    // The filter lines are not drawn yet; the shown stops are kept so that a change is seen once.
    for (MotorRecord* w : {g_MotorTable.nd, g_MotorTable.ex, g_MotorTable.em, g_MotorTable.ep})
      if (w->currentStop != w->shownStop && w->currentStop >= 0) w->shownStop = w->currentStop;
    display->filtersChanged = 0;
  }
  if (g_RunState != s_shownRunState) {
    UTL_vLogInfo("Control: %s\n", controlName(g_RunState));
    s_shownRunState = g_RunState;
  }
}

int UTL_iOpenDisplayWindow(int open, int) {
  if (g_LogLevel > 0) UTL_vLogInfo("Opening the instrument control display window...\n");
  if (open) g_DisplayMode = 2;
  s_shownRunState = -1;
  UTL_vLogInfo("Ready.\n");
  return 0;
}

int UTL_iClearScreen() {
  if (isatty(STDOUT_FILENO)) {
    fputs("\033[H\033[2J", stdout);
    fflush(stdout);
  }
  g_Response.status = 0;
  g_Response.deferred = 0;
  return 0;
}

int UTL_iCloseDisplay() { return 0; }
