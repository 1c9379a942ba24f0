/*
 * Prints the instrument status to the console as log lines, each item only when it differs from
 * the copy last shown. Each item keeps a shown value in the motor records, the joystick, the
 * display channel's flags or the two file statics, and every refresh compares against it.
 * UTL_iOpenDisplayWindow sets those shown values to ones that cannot match, so the next
 * UTL_vUpdateDisplay prints every item. Console line reading and clearing live here too, and the
 * graphical hooks do nothing.
 */
#include "controller/utl_display.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "illumination/flt_filter.h"
#include "illumination/mt_mirror.h"
#include "stage/jys_joystick.h"
#include "stage/pt_points.h"
#include "stage/st_stage.h"
#include "stage/tm_motor.h"

// Starts at 2, so the display refresh prints from the start of the run.
int g_DisplayMode = 2;

namespace {
int s_shownRunState = -1;
int s_shownLmcMask = -1;

const char kAxisLetters[] = "XYZ";

const char* controlName(int state) { return state == 1 ? "Local   " : state == 2 ? "Remote  " : "Unknown "; }

// Any index other than 0 or 1 gives Z. The records are used without a null check, so all three
// axis records must exist before a refresh or an open.
MotorRecord* axis(int a) { return a == 0 ? g_MotorTable.x : a == 1 ? g_MotorTable.y : g_MotorTable.z; }

// Eight characters each, so that a shorter name overwrites a longer one on a drawn screen.
const char* backlashName(int mask) {
  // Only these combinations have names: mask 1 (X alone) or 5, for example, shows "Unknown ".
  switch (mask) {
    case 0:
      return "None    ";
    case 3:
      return "X, Y    ";
    case 4:
      return "Z       ";
    case 7:
      return "X, Y, Z ";
    default:
      return "Unknown ";
  }
}

void showLimits(StatusChannel* display) {
  // Only the display channel's flag is consumed here. Within it, only axes whose limits differ
  // from the shown pair are logged, and the flag is cleared at the end.
  if (!display->boundariesChanged) return;
  for (int a = 0; a < 3; ++a) {
    MotorRecord* r = axis(a);
    if (r->minBoundary == r->shownMinBoundary && r->maxBoundary == r->shownMaxBoundary) continue;
    UTL_vLogInfo("Stage %c Limits: %+5.0lf, %+5.0lf\n", kAxisLetters[a], r->minBoundary, r->maxBoundary);
    r->shownMinBoundary = r->minBoundary;
    r->shownMaxBoundary = r->maxBoundary;
  }
  display->boundariesChanged = 0;
}

void showFilters(StatusChannel* display) {
  if (!display->filtersChanged) return;
  MotorRecord* nd = g_MotorTable.nd;
  for (MotorRecord* w : {nd, g_MotorTable.ex, g_MotorTable.em, g_MotorTable.ep}) {
    const int n = w->currentStop;
    // A wheel that has left its filter keeps the filter it showed last.
    if (n == w->shownStop || n < 0) continue;
    // The stop is marked shown before the table check, so a stop without a name is not checked
    // again at every refresh.
    w->shownStop = n;
    const size_t k = static_cast<size_t>(n);
    // A kind without a stop table has no filter to name.
    if (k >= w->stopNames.size() || k >= w->stopValues1.size() || k >= w->stopValues2.size()) continue;
    if (w == nd)
      UTL_vLogInfo("%s: %s %5.3lf\n", w->name, w->stopNames[k].c_str(), w->stopValues1[k]);
    else
      UTL_vLogInfo("%s: %s %3.0lf/%3.0lf\n", w->name, w->stopNames[k].c_str(), w->stopValues1[k], w->stopValues2[k]);
  }
  display->filtersChanged = 0;
}

const char* speedName(int level) {
  // Only levels 0 to 2 have names.
  return level >= 0 && level < 3 ? g_Joystick.speedNames[level] : "Unknown";
}

void clearConsole() {
  // The home and clear escape sequences are written only to a terminal, so a redirected log gets
  // no control bytes.
  if (isatty(STDOUT_FILENO)) {
    fputs("\033[H\033[2J", stdout);
    fflush(stdout);
  }
}
}  // namespace

void UTL_vUpdateDisplay(int readPositions) {
  // A motor that does not answer is shown at the position it reported last.
  if (readPositions) (void)TM_iReadPositions(g_AllMotorList, g_AllMotorCount);
  // In any other mode the positions are still read when asked, but nothing is printed and no trail
  // node is recorded.
  if (g_DisplayMode != 2) return;
  MotorRecord* x = axis(0);
  MotorRecord* y = axis(1);
  MotorRecord* z = axis(2);
  // Only the virtual stage positions are compared. A change of the real position alone prints
  // nothing until a virtual one changes.
  if (x->shownStagePosition != x->stagePosition || y->shownStagePosition != y->stagePosition ||
      z->shownStagePosition != z->stagePosition) {
    UTL_vLogInfo("Real Stage Pos: %+8.2lf,%+8.2lf,%+8.2lf\n", x->position, y->position, z->position);
    UTL_vLogInfo("Virt Stage Pos: %+8.2lf,%+8.2lf,%+8.2lf\n", x->stagePosition, y->stagePosition,
                 z->stagePosition);
    UTL_vRecordTrailHook(x->stagePosition, y->stagePosition, z->stagePosition);
    for (int a = 0; a < 3; ++a) axis(a)->shownStagePosition = axis(a)->stagePosition;
  }
  StatusChannel* display = g_StatusChannels[COM_CHANNEL_DISPLAY];
  showLimits(display);
  showFilters(display);
  if (g_Joystick.speedLevel != g_Joystick.shownSpeedLevel) {
    UTL_vLogInfo("Stage speed: %s\n", speedName(g_Joystick.speedLevel));
    g_Joystick.shownSpeedLevel = g_Joystick.speedLevel;
  }
  if (g_LmcMask != s_shownLmcMask) {
    UTL_vLogInfo("Backlash: %s\n", backlashName(g_LmcMask));
    s_shownLmcMask = g_LmcMask;
  }
  // The turret is read only when positions are, and shown every time, not only on a change.
  if (readPositions) {
    const int mirror = MT_iGetPosition();
    if (mirror > 0) UTL_vLogInfo("Mirror: %d\n", mirror);
  }
  if (g_RunState != s_shownRunState) {
    UTL_vLogInfo("Control: %s\n", controlName(g_RunState));
    s_shownRunState = g_RunState;
  }
}

int UTL_iOpenDisplayWindow(int open, int) {
  if (g_LogLevel > 0) UTL_vLogInfo("Opening the instrument control display window...\n");
  if (open) g_DisplayMode = 2;
  // Offset by 0.001 so that each axis differs from its current position and is printed at the next
  // refresh.
  for (int a = 0; a < 3; ++a) axis(a)->shownStagePosition = axis(a)->stagePosition + 0.001;
  for (StatusChannel* c : g_StatusChannels) c->boundariesChanged = 1;
  for (int a = 0; a < 3; ++a) {
    MotorRecord* r = axis(a);
    // Widened by 100 on each side so every axis differs and its limits are logged at the next
    // refresh.
    r->shownMinBoundary = r->minBoundary - 100;
    r->shownMaxBoundary = r->maxBoundary + 100;
  }
  MotorRecord* wheels[] = {g_MotorTable.nd, g_MotorTable.ex, g_MotorTable.em, g_MotorTable.ep};
  bool anyWheel = false;
  for (MotorRecord* w : wheels) anyWheel = anyWheel || FLT_iGetWheelCount(w) > 0;
  if (anyWheel) {
    for (StatusChannel* c : g_StatusChannels) c->filtersChanged = 1;
    // A wheel without filters gets 0, so its stop 0 is never printed. A wheel with filters gets
    // -1, which no real stop equals. With no wheel at all, neither the flags nor the shown stops
    // are touched.
    for (MotorRecord* w : wheels) w->shownStop = FLT_iGetWheelCount(w) > 0 ? -1 : 0;
  }
  // The speed level is redrawn only when there are stage motors.
  if (g_StageMotorCount > 0) g_Joystick.shownSpeedLevel = -1;
  s_shownLmcMask = -1;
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

void UTL_vBeep(int, int) {}

int UTL_iReadConsole(int type, char* text, int* intOut, double* doubleOut, int* length) {
  char line[UTL_CONSOLE_LINE];
  // At most 255 characters are read, which leaves room for the NUL written after them.
  int n = KP_iReadLine(line, UTL_CONSOLE_LINE - 1);
  // Without a console no answer ever comes: the dialogue must end rather than ask again.
  if (n < 0 || (n == 0 && UTL_iClosePending())) return UTL_CONSOLE_ENDED;
  if (n == 0) return 1;
  line[n] = '\0';
  int result = 0;
  // Text is copied with its NUL, so it takes up to n+1 bytes, at most 256.
  if (type == UTL_READ_INT) result = UTL_iScanInt(line, intOut) ? 0 : 1;
  else if (type == UTL_READ_DOUBLE) result = sscanf(line, "%lf", doubleOut) == 1 ? 0 : 1;  // callers judge the value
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
