// The console status display's stage position and the console prompt reader.
#include <gtest/gtest.h>

#include <string>

#include "common/utl_log.h"
#include "controller/in_core.h"
#include "controller/utl_display.h"
#include "stage/pt_points.h"
#include "stage/tm_motor.h"
#include "tests/controller/core_fixture.h"

namespace {

using Display = rktest::ConsolePipe;

// Runs one display update with the output captured and returns what it printed, which is empty
// when nothing changed.
std::string refresh() {
  std::string out;
  rktest::captureOutput(&out, [] {
    UTL_vUpdateDisplay(0);
    return 0;
  });
  return out;
}

// Positions print signed with two decimals (12.5 gives "+12.50"), and a second refresh with no
// move prints nothing. With the trail on and the stage emulated, a reset trail plus one seen move
// holds 2 nodes. The last steps put the globals back for later tests.
TEST_F(Display, StagePositionIsPrintedOnceAfterEachMove) {
  g_DisplayMode = 2;
  g_RunState = 1;
  std::string out;
  rktest::captureOutput(&out, [] { return UTL_iOpenDisplayWindow(1, 1); });
  MotorRecord* x = g_MotorTable.x;
  x->position = 12.5;
  x->stagePosition = 25;
  out = refresh();
  EXPECT_NE(out.find("Real Stage Pos:   +12.50,"), std::string::npos) << out;
  EXPECT_NE(out.find("Virt Stage Pos:   +25.00,"), std::string::npos) << out;
  EXPECT_EQ(refresh(), "");
  // A trail that is on records the move the display saw.
  if (PT_iGetTrailState() == 0) PT_iToggleTrail();
  g_EmulateStage = 1;
  PT_iResetTrail();
  x->stagePosition = 30;
  refresh();
  EXPECT_EQ(PT_iGetTrailNodeCount(), 2);
  // Without the display nothing is printed or recorded.
  g_DisplayMode = 0;
  x->stagePosition = 40;
  EXPECT_EQ(refresh(), "");
  EXPECT_EQ(PT_iGetTrailNodeCount(), 2);
  PT_iToggleTrail();
  g_EmulateStage = 0;
  g_DisplayMode = 2;
  x->position = x->stagePosition = x->shownStagePosition = 0;
}

// Each call reads one line and returns 0 when it converts ("3.5x" reads as 3.5). It returns 1 for
// letters or an empty line and leaves i and length as they were, and it returns UTL_CONSOLE_ENDED
// once the pipe is closed.
TEST_F(Display, ReadConsoleConvertsALineAndTellsAnEmptyOneAndTheEnd) {
  type("42\n3.5x\nword with blanks\nabc\n\n");
  int i = 7, length = 0;
  double d = 0;
  char text[UTL_CONSOLE_LINE] = "";
  EXPECT_EQ(UTL_iReadConsole(UTL_READ_INT, text, &i, &d, &length), 0);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(UTL_iReadConsole(UTL_READ_DOUBLE, text, &i, &d, &length), 0);
  EXPECT_EQ(d, 3.5);
  EXPECT_EQ(UTL_iReadConsole(UTL_READ_TEXT, text, &i, &d, &length), 0);
  EXPECT_STREQ(text, "word with blanks");
  EXPECT_EQ(UTL_iReadConsole(UTL_READ_INT, text, &i, &d, &length), 1);  // not a number
  EXPECT_EQ(i, 42);
  length = -5;
  EXPECT_EQ(UTL_iReadConsole(UTL_READ_INT, text, &i, &d, &length), 1);  // empty: nothing written
  EXPECT_EQ(length, -5);
  endInput();
  EXPECT_EQ(UTL_iReadConsole(UTL_READ_TEXT, text, &i, &d, &length), UTL_CONSOLE_ENDED);
}

}  // namespace
