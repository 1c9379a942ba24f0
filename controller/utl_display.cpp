#include "controller/utl_display.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "stage/pt_points.h"
#include "stage/tm_motor.h"

int g_DisplayMode = 2;

namespace {
int s_shownRunState = -1;

const char* controlName(int state) { return state == 1 ? "Local   " : state == 2 ? "Remote  " : "Unknown "; }

MotorRecord* axis(int a) { return a == 0 ? g_MotorTable.x : a == 1 ? g_MotorTable.y : g_MotorTable.z; }

void clearConsole() {
  if (isatty(STDOUT_FILENO)) {
    fputs("\033[H\033[2J", stdout);
    fflush(stdout);
  }
}
}  // namespace

void UTL_vUpdateDisplay(int readPositions) {
  if (readPositions) TM_iReadPositions(g_AllMotorList, g_AllMotorCount);
  if (g_DisplayMode != 2) return;
  MotorRecord* x = axis(0);
  MotorRecord* y = axis(1);
  MotorRecord* z = axis(2);
  if (x->shownStagePosition != x->stagePosition || y->shownStagePosition != y->stagePosition ||
      z->shownStagePosition != z->stagePosition) {
    UTL_vLogInfo("Real Stage Pos: %+8.2lf,%+8.2lf,%+8.2lf\n", x->position, y->position, z->position);
    UTL_vLogInfo("Virt Stage Pos: %+8.2lf,%+8.2lf,%+8.2lf\n", x->stagePosition, y->stagePosition,
                 z->stagePosition);
    UTL_vRecordTrailHook(x->stagePosition, y->stagePosition, z->stagePosition);
    for (int a = 0; a < 3; ++a) axis(a)->shownStagePosition = axis(a)->stagePosition;
  }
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
  for (int a = 0; a < 3; ++a) axis(a)->shownStagePosition = axis(a)->stagePosition + 0.001;
  s_shownRunState = -1;
  UTL_vLogInfo("Ready.\n");
  return 0;
}

int UTL_iClearScreen() {
  clearConsole();
  g_Response.status = 0;
  g_Response.deferred = 0;
  return 0;
}

int UTL_iClearDisplay() {
  clearConsole();
  for (StatusChannel* c : g_StatusChannels) c->displayCleared = 1;
  return 0;
}

int UTL_iCloseDisplay() { return 0; }

int UTL_iReadConsole(int type, char* text, int* intOut, double* doubleOut, int* length) {
  char line[UTL_CONSOLE_LINE];
  int n = KP_iReadLine(line, UTL_CONSOLE_LINE - 1);
  // Without a console no answer ever comes: the dialogue must end rather than ask again.
  if (n < 0 || (n == 0 && UTL_iClosePending())) return UTL_CONSOLE_ENDED;
  if (n == 0) return 1;
  line[n] = '\0';
  int result = 0;
  if (type == UTL_READ_INT) result = sscanf(line, "%d", intOut) == 1 ? 0 : 1;
  else if (type == UTL_READ_DOUBLE) result = sscanf(line, "%lf", doubleOut) == 1 ? 0 : 1;
  else if (type == UTL_READ_TEXT) memcpy(text, line, static_cast<size_t>(n) + 1);
  if (length) *length = n;
  return result;
}

void UTL_vRecordTrailHook(double, double, double) { PT_iRecordTrail(); }

int UTL_iDisplayPoints(const void*, int) { return 0; }
void UTL_vDisplayHook(int) {}
void UTL_vDisplayKeyHook() {}
void UTL_vDisplayDeletePoints() {}
void UTL_vUpdateDisplayWindow() {}
