// Stored points and the trail in-process on the emulated stage: numbering, the list file and
// its reading, list names, the console dialogues, and the trail's bound and retracing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/net.h"
#include "controller/utl_display.h"
#include "stage/pt_points.h"
#include "stage/tm_coord.h"
#include "tests/stage/emulated_stage.h"
#include "tests/support/ini_root.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Fixture that starts every test with an empty point list, the trail off and empty, and no pending
// point events on any status channel. The helpers talk to the code either through commands, as a
// client would, or by calling the PT_ functions directly.
class Points : public rktest::EmulatedStage {
 protected:
  void SetUp() override {
    EmulatedStage::SetUp();
    rktest::processRoot();
    g_EmulateStage = 1;
    g_PointLabels = 0;
    // Only called when points exist, so an empty list never reaches the delete path.
    if (PT_iGetPointCount() > 0) PT_iDeletePoints(1, 0);
    // The toggle flips the state, so it runs only when the trail is on; an unconditional call
    // would switch it on for the next test.
    if (PT_iGetTrailState() == 1) PT_iToggleTrail();
    PT_iResetTrail();
    // Cleared so that tests reading client() see only the events their own commands raised.
    for (StatusChannel* c : g_StatusChannels) c->pointEventNumber = c->pointListChanged = 0;
  }
  void TearDown() override {
    // Globals are restored before the base teardown so no later fixture inherits the emulated
    // stage or point labels.
    g_EmulateStage = 0;
    g_PointLabels = 0;
    EmulatedStage::TearDown();
  }
  // A command's reply as the client receives it.
  static std::string request(const std::string& line) {
    std::string ignored;
    // The console text is discarded; the reply comes from g_Response as the command left it.
    rktest::captureOutput(&ignored, [&] { return rktest::runCommand(line); });
    char frame[COM_REPLY_LEN + 2];
    // The expectations show the frame form: errors start with '!' and every frame ends in a
    // backslash, e.g. "3\\" for a count of three.
    NET_iBuildFrame(g_Response.status, g_Response.kind, g_Response.text, frame);
    return frame;
  }
  static fs::path listFile(const std::string& name) { return rktest::processRoot() / "data" / (name + ".lst"); }
  static StatusChannel* client() { return g_StatusChannels[COM_CHANNEL_NETWORK]; }
  // Records a trail node at stage position (x, y).
  static void recordAt(double xPos, double yPos) {
    // Only the stage-coordinate fields are set; z keeps whatever it already holds, and the motor
    // positions are not touched.
    x()->stagePosition = xPos;
    y()->stagePosition = yPos;
    PT_iRecordTrail();
  }
};

TEST_F(Points, NewNumbersFollowTheLargestAndPositionsCountInListOrder) {
  // Numbers 1 to 3 are taken. After XP,2 the list holds 1 and 3, and the next MP gets 4 (largest
  // plus one), not the freed 2. GP2 counts positions, so position 2 is point 3 and position 4 does
  // not exist.
  for (const char* p : {"MP,1,1,1;", "MP,2,2,2;", "MP,3,3,3;"}) request(p);
  EXPECT_EQ(request("XP,2;"), "\\");
  EXPECT_EQ(request("MP,4,4,4,next;"), "4,4.00,4.00,4.00,1.00,next\\");
  EXPECT_EQ(request("GP2,2;"), "3,3.00,3.00,3.00,1.00,-\\");
  EXPECT_EQ(request("GP2,4;"), "!Invalid point number (4).\n\\");
  EXPECT_EQ(request("NP;"), "3\\");
  // A description keeps 15 characters.
  EXPECT_EQ(request("MP,0,0,0,abcdefghijklmnopqrstu;"), "5,0.00,0.00,0.00,1.00,abcdefghijklmno\\");
}

// Points convert through the conversion the stage commands use; a replaced conversion 0 (the
// gauge calibration's slot) does not move them.
TEST_F(Points, PointsTakeTheirMotorCoordinatesFromConversionOne) {
  // Slot 1 doubles x. Slot 0 gets a different scale and a y offset; if points used slot 0, VP
  // would land elsewhere than mx.
  CoordConversion scale;
  scale.type = TM_COORD_SCALE;
  scale.scale[0] = 2;
  CoordConversion* record = &scale;
  ASSERT_EQ(TM_iGetSetCoordConversion(1, &record, TM_COORD_STORE), 0);
  CoordConversion other;
  other.type = TM_COORD_SCALE;
  other.scale[0] = 3;
  other.offset[1] = 7;
  record = &other;
  ASSERT_EQ(TM_iGetSetCoordConversion(0, &record, TM_COORD_STORE), 0);
  double mx = 0, my = 0, mz = 0;
  TM_iStageToMotor(1, 10, 20, 30, &mx, &my, &mz, 1);
  // Without this check, an identity conversion would let the motor comparisons pass whichever slot
  // the points used.
  ASSERT_NE(mx, 10);  // the slot converts
  EXPECT_EQ(request("MP,10,20,30;"), "1,10.00,20.00,30.00,1.00,-\\");
  EXPECT_EQ(request("VP,1;"), "10.00,20.00,30.00,1.00,-\\");
  EXPECT_DOUBLE_EQ(x()->position, mx);
  EXPECT_DOUBLE_EQ(y()->position, my);
  EXPECT_DOUBLE_EQ(z()->position, mz);
  // C reports stage coordinates with three decimals, so it reads back 10, 20, 30 while the motors
  // sit at the converted values.
  EXPECT_EQ(request("C;"), "10.000,20.000,30.000\\");
}

TEST_F(Points, ListFileRoundTrip) {
  request("MP,1.234,-5,6,slide_1;");
  request("MP,-10000,2000.5,-1999.99;");
  request("XP,1;");
  request("MP,0,0,0;");
  // Point 1 was deleted, so the file holds points 2 and 3. Each line is the number, four signed
  // fixed-width values with two decimals, and the description or '-'.
  EXPECT_EQ(request("SP,round-trip_1;"), "2\\");
  EXPECT_EQ(rktest::readFile(listFile("round-trip_1")),
            "2  -10000.00   +2000.50   -1999.99      +1.00  -\n"
            "3      +0.00      +0.00      +0.00      +1.00  -\n");
  EXPECT_FALSE(fs::exists(listFile("round-trip_1").string() + ".tmp"));
  // Loose spacing is accepted, a description may contain a space, and a line without one reads
  // back as '-'.
  rktest::writeFile(listFile("edited"), "7  +1.00  +2.00  +3.00  +0.50  my slide\n9 4 5 6 2\n");
  EXPECT_EQ(request("LP,edited;"), "2\\");
  EXPECT_EQ(request("GP,7;"), "7,1.00,2.00,3.00,0.50,my slide\\");
  EXPECT_EQ(request("GP,9;"), "9,4.00,5.00,6.00,2.00,-\\");
  // Loading replaces the list: afterwards positions 1 and 2 are points 2 and 3, with 7 and 9 gone.
  EXPECT_EQ(request("LP,round-trip_1;"), "2\\");
  EXPECT_EQ(request("GP2,1;"), "2,-10000.00,2000.50,-1999.99,1.00,-\\");
  EXPECT_EQ(request("GP2,2;"), "3,0.00,0.00,0.00,1.00,-\\");
}

// A point beyond what a list line holds is refused where it enters the list, so that every
// list SP writes comes back whole through LP; the largest storable one does.
TEST_F(Points, CoordinatesBeyondAListLineAreRefusedAndEveryWrittenListReadsBack) {
  request("MP,1,2,3,first;");
  const char* mpRefusal = "!MP: coordinates beyond +/-1000000000 cannot be stored in a point list.\n\\";
  const char* cpRefusal = "!CP: coordinates beyond +/-1000000000 cannot be stored in a point list.\n\\";
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"MP,1e300,1,1,a;", mpRefusal},     {"MP,1,-1e300,1;", mpRefusal},       {"MP,1,1,1000000000.01;", mpRefusal},
      {"MP,-2e9,0,0;", mpRefusal},        {"CP,1,1e300,1,1;", cpRefusal},       {"CP,1,0,0,-1.5e9;", cpRefusal},
  };
  // The bound is inclusive: 1000000000.01 is refused, whereas exactly 1000000000 is stored further
  // down.
  for (const Case& c : cases) EXPECT_EQ(request(c.command), c.reply) << c.command;
  EXPECT_EQ(PT_iGetPointCount(), 1);
  EXPECT_EQ(request("GP,1;"), "1,1.00,2.00,3.00,1.00,first\\") << "a refused change leaves the point";

  EXPECT_EQ(request("MP,1000000000,-1000000000,-999999999.99,widest_descrip;"),
            "2,1000000000.00,-1000000000.00,-999999999.99,1.00,widest_descrip\\");
  const std::string written = request("GP,2;");
  EXPECT_EQ(request("SP,widest;"), "2\\");
  request("DP;");
  // The list was emptied by DP, so the equal reply proves the widest values survived the file.
  EXPECT_EQ(request("LP,widest;"), "2\\");
  EXPECT_EQ(request("GP,2;"), written);

  // A list edited by hand with a point beyond the line skips that line, not the rest.
  rktest::writeFile(listFile("edited_far"), "1 1 2 3 1 a\n2 1e300 5 6 1 far\n3 4 5 6 5e9 value\n99999999999 1 2 3 1 wide\n4 7 8 9 1 d\n");
  EXPECT_EQ(request("LP,edited_far;"), "2\\");
  EXPECT_EQ(request("GP2,2;"), "4,7.00,8.00,9.00,1.00,d\\");
}

// One LP scenario; the fixture's list holds a single point before the load.
struct LoadCase {
  const char* name;
  const char* text;  // nullptr: no file
  const char* reply;
  int count;  // points afterwards (the old list holds 1)
};

class LoadingFiles : public Points, public ::testing::WithParamInterface<LoadCase> {};

// A load that reads no point leaves the one-point list untouched. A load that reads any point
// replaces it.
TEST_P(LoadingFiles, KeepTheOldListUnlessAPointWasRead) {
  const LoadCase& c = GetParam();
  request("MP,5,5,5,old;");
  if (c.text) rktest::writeFile(listFile(c.name), c.text);
  EXPECT_EQ(request(std::string("LP,") + c.name + ";"), c.reply);
  EXPECT_EQ(PT_iGetPointCount(), c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadingFiles,
    ::testing::Values(LoadCase{"two", "1 1 2 3 1 a\n2 4 5 6 1 b\nthree is broken\n4 1 1 1 1 d\n", "2\\", 2},
                      LoadCase{"empty", "", "!No points found in empty\n\\", 1},
                      LoadCase{"short", "1 1 2 3\n", "!No points found in short\n\\", 1},
                      LoadCase{"notanumber", "1 nan 2 3 1 x\n", "!No points found in notanumber\n\\", 1},
                      LoadCase{"missing", nullptr, "!Unable to find point list: missing.\n\\", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Points, ListNames) {
  // PT_MAX_LIST_NAME characters are accepted; one more is refused.
  const std::string longest(PT_MAX_LIST_NAME, 'a');
  for (const std::string& good : {std::string("points"), std::string("A-b_9"), longest})
    EXPECT_EQ(PT_iValidListName(good.c_str()), 1) << good;
  for (const std::string& bad : {std::string(""), longest + "a", std::string("../up"), std::string("sub/x"),
                                 std::string("a b"), std::string("x\\y")})
    EXPECT_EQ(PT_iValidListName(bad.c_str()), 0) << bad;
  request("MP;");
  // The '.' in "../up" is caught first, with its own message. Separators without a dot get the
  // general refusal.
  EXPECT_EQ(request("SP,../up;"), "!Use names without a '.' extension\n\\");
  EXPECT_EQ(request("SP,/tmp/up;"), "!Invalid point list name: /tmp/up\n\\");
  EXPECT_EQ(request("LP,sub/x;"), "!Invalid point list name: sub/x\n\\");
  // Neither refused name may have produced a file outside the data directory.
  EXPECT_FALSE(fs::exists(rktest::processRoot() / "up.lst"));
  EXPECT_FALSE(fs::exists("/tmp/up.lst"));
}

TEST_F(Points, ConsoleSaveAsksAgainAndEndsWithTheConsole) {
  request("MP;");
  // An empty argument makes the save prompt. "a.b" is refused and asked again, then "console_list"
  // is used.
  type("a.b\nconsole_list\n");
  std::string out;
  EXPECT_EQ(rktest::captureOutput(&out, [] { return PT_iSavePoints(""); }), 0);
  EXPECT_NE(out.find("Use names without a '.' extension.\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(listFile("console_list")));
  // An empty answer saves under the name "points".
  type("\n");
  EXPECT_EQ(rktest::captureOutput(&out, [] { return PT_iSavePoints(""); }), 0);
  EXPECT_TRUE(fs::exists(listFile("points")));
  endInput();
  // When input ends, the save returns 1 and leaves a refusal in g_Response instead of writing.
  EXPECT_EQ(rktest::captureOutput(&out, [] { return PT_iSavePoints(""); }), 1);
  EXPECT_STREQ(g_Response.text, "No point list was saved.\n");
}

TEST_F(Points, ConsoleVisitAsksAgainForANegativeNumberAndZeroCancels) {
  request("MP,100,0,0;");
  request("MP,200,0,0;");
  // -1 is out of range and is asked again; 1 then moves x to 100.
  type("-1\n1\n");
  std::string out;
  rktest::captureOutput(&out, [] { return PT_iVisitPoint(0); });
  EXPECT_NE(out.find("Choose a point between 1 and 2.\n"), std::string::npos) << out;
  EXPECT_EQ(x()->position, 100);
  // 0 cancels, so x stays at point 1's 100 rather than moving to 200.
  type("0\n");
  rktest::captureOutput(&out, [] { return PT_iVisitPoint(0); });
  EXPECT_EQ(x()->position, 100);
  endInput();
  rktest::captureOutput(&out, [] { return PT_iVisitPoint(0); });
  EXPECT_EQ(x()->position, 100);
}

TEST_F(Points, ConsoleMarkAndDeleteTellTheClient) {
  // With labels on, marking prompts for the description, and the point takes the current x of 12.
  g_PointLabels = 1;
  x()->position = 12;
  type("slide 7\n");
  std::string out;
  rktest::captureOutput(&out, [] { return PT_iMarkPoint(0); });
  EXPECT_EQ(request("GP,1;"), "1,12.00,0.00,0.00,1.00,slide 7\\");
  // The client sees the added point as number 1 with sign '+'.
  EXPECT_EQ(client()->pointEventNumber, 1);
  EXPECT_EQ(client()->pointEventSign, '+');
  // Deleting with confirmation reads one answer: 'n' keeps the point, 'y' removes it.
  type("n");
  rktest::captureOutput(&out, [] { return PT_iDeletePoints(0, 1); });
  EXPECT_EQ(PT_iGetPointCount(), 1);
  type("y");
  rktest::captureOutput(&out, [] { return PT_iDeletePoints(0, 1); });
  EXPECT_EQ(PT_iGetPointCount(), 0);
  // A bulk delete is reported as number -1 with sign '-', and the list-changed flag is set.
  EXPECT_EQ(client()->pointEventNumber, -1);
  EXPECT_EQ(client()->pointEventSign, '-');
  EXPECT_EQ(client()->pointListChanged, 1);
}

TEST_F(Points, SteppingWrapsAroundTheList) {
  for (const char* p : {"MP,1,0,0;", "MP,2,0,0;", "MP,3,0,0;"}) request(p);
  std::string out;
  // Marking left point 3 current, so +1 wraps to point 1. -1 then wraps back to 3, and another -1
  // gives 2.
  rktest::captureOutput(&out, [] { return PT_iStepPoint(+1); });  // after the last (just marked) comes the first
  EXPECT_EQ(x()->position, 1);
  rktest::captureOutput(&out, [] { return PT_iStepPoint(-1); });
  EXPECT_EQ(x()->position, 3);
  rktest::captureOutput(&out, [] { return PT_iStepPoint(-1); });
  EXPECT_EQ(x()->position, 2);
}

// A point or trail node beyond one axis's travel is refused before any axis starts.
TEST_F(Points, APlaceBeyondOneAxissTravelMovesNoAxis) {
  // Storing ignores travel; only visiting it fails. Since no axis moves, x and z stay at 0.
  EXPECT_EQ(request("MP,100,20000,5;"), "1,100.00,20000.00,5.00,1.00,-\\");
  EXPECT_EQ(request("VP,1;"), "!Unable to position stage (VP).\n\\");
  EXPECT_EQ(x()->position, 0);
  EXPECT_EQ(z()->position, 0);
  PT_iToggleTrail();
  // BAK from (0, 0) goes to the previous node, whose y of 20000 is out of travel, so it is refused
  // and x stays at 0.
  recordAt(100, 20000);
  recordAt(0, 0);
  EXPECT_EQ(request("BAK;"), "!Unable to position stage (BAK).\n\\");
  EXPECT_EQ(x()->position, 0);
}

TEST_F(Points, TrailKeepsTheNewest8000Positions) {
  PT_iToggleTrail();
  // x runs from 1 to 8005, and the five oldest nodes are dropped.
  for (int i = 1; i <= PT_MAX_TRAIL_NODES + 5; ++i) recordAt(i, 0);
  EXPECT_EQ(PT_iGetTrailNodeCount(), PT_MAX_TRAIL_NODES);
  std::string out;
  // Stepping back 7999 from the newest node (8005) reaches 6, the oldest node still kept.
  EXPECT_EQ(rktest::captureOutput(&out, [] { return rktest::runCommand("BAK,7999;"); }), 0);
  EXPECT_EQ(x()->position, 6);  // the oldest kept
  // With no older node left, BAK reports the start and does not move.
  EXPECT_EQ(rktest::captureOutput(&out, [] { return rktest::runCommand("BAK;"); }), 0);
  EXPECT_NE(out.find("At start of stage trail.\n"), std::string::npos);
  EXPECT_EQ(x()->position, 6);
}

TEST_F(Points, RetracingDrivesTheMotorsThroughConversionOneAndRecordsNothing) {
  CoordConversion shifted;
  shifted.type = TM_COORD_SCALE;
  shifted.scale[0] = 2;
  shifted.offset[1] = 100;
  CoordConversion* record = &shifted;
  // Slot 1 doubles x and shifts y by 100, so the motor targets differ from the stage coordinates.
  ASSERT_EQ(TM_iGetSetCoordConversion(1, &record, TM_COORD_STORE), 0);
  PT_iToggleTrail();
  recordAt(300, 40);
  recordAt(500, 60);
  const int nodes = PT_iGetTrailNodeCount();
  std::string out;
  rktest::captureOutput(&out, [] { return rktest::runCommand("BAK;"); });
  EXPECT_EQ(g_Response.status, 0);
  double mx = 0, my = 0, mz = 0;
  // The expected motors come from slot 1 with z unchanged, while the stage x returns to the
  // recorded 300.
  TM_iStageToMotor(1, 300, 40, z()->stagePosition, &mx, &my, &mz, 1);
  EXPECT_DOUBLE_EQ(x()->position, mx);
  EXPECT_DOUBLE_EQ(y()->position, my);
  EXPECT_NEAR(x()->stagePosition, 300, 1e-9);
  // The display update runs after the retrace; the node count must be unchanged after it, and the
  // trail must still be on.
  rktest::captureOutput(&out, [] {
    UTL_vUpdateDisplay(0);
    return 0;
  });
  EXPECT_EQ(PT_iGetTrailNodeCount(), nodes);
  EXPECT_EQ(PT_iGetTrailState(), 1);
}

}  // namespace
