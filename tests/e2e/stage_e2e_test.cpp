// The stage end to end: the client's stage commands against the emulated stage and the
// simulated stage motor controller, the coordinate conversion they move through, the limit
// search at start-up and the failures that end the controller.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/stage_sim.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;

// The whole reply INIT gets when the stage cannot be initialised without an operator, backslash
// terminator included; the test of a closed stdin compares against it.
const char kStartupFailure[] =
    "!!400,0,Can not recover from system initialization failure. Check RK display and restart.\n\\";

// X and Y over -12500..12500, Z over -2000..2000; LMC strokes of 50, 50 and 15.
std::string stageIni(const std::string& xMore = "", const std::string& yMore = "") {
  // The caller's text goes before each LMC Value, so a test can widen X or Y travel or add motor
  // keys; Z gets its own range. Strokes of 50, 50 and 15 are what GETXYZLMC reads back and what
  // the LMC test expects to see sent.
  return rktest::stageAxesIni(xMore + "LMC Value = 50\n", yMore + "LMC Value = 50\n",
                              "Minimum Position = -2000\nMaximum Position = 2000\nLMC Value = 15\n");
}

// Matches a whole command line exactly, not a substring, so "WV1,6,20000.000000" must be the full
// text the motor controller received.
bool contains(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// sim_ stays null unless startSimulator ran, so sent() and sim_->ask belong only to tests that
// started the simulator; the emulated tests use start() and never touch it.
class Stage : public rktest::ControllerTest {
 protected:
  // Clearing the variable keeps a later test in the same process from finding this test's
  // simulator folder.
  ~Stage() override { unsetenv("RK200_USB_SIM_DIR"); }

  // The simulator with its stage motor controller (and the options of the tm32 device).
  void startSimulator(const std::string& options = "") {
    // The options are appended to the device name, so ",travel=-13000:13000" yields
    // "tm32,travel=-13000:13000".
    sim_ = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"tm32" + options});
    // The controller reads this folder when it starts, so startSimulator has to run before launch;
    // the 1 overwrites any value left in the environment.
    setenv("RK200_USB_SIM_DIR", sim_->folder().c_str(), 1);
  }
  // The INI of the controller on the simulated USB chassis (library time-out 300 ms).
  std::string simulatedIni(const std::string& more) {
    // port is stringified here, so it must be chosen before the call; launchSimulated does that,
    // and the conversion test sets it by hand.
    return "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
           std::to_string(port) + "\nKeypad Type = 0\n" + more + "[USB Devices]\n" +
           USBCTL_sGuidText(USBCTL_GUID_TM32) + rktest::usbTimeout() + rktest::kDefaultShutterIni;
  }
  void launchSimulated(const Strings& args, const std::string& more) {
    port = rktest::freeTcpPort();
    // launch is given the finished INI text, so the port picked on the line before is already part
    // of it.
    launch(args, simulatedIni(more));
  }
  // The commands the stage motor controller received since the last call, without their CR.
  Strings sent() { return sim_->newCommands("tm32"); }

  std::unique_ptr<rktest::QvsimProcess> sim_;
};

// reply is the complete answer, trailing backslash included, so rows check the terminator as well.
struct Exchange {
  std::string request;
  std::string reply;
};

// One emulated controller serves the whole table, in order: each row sees what the rows
// before it left behind.
TEST_F(Stage, EmulatedCommandsAnswerAsTheClientExpects) {
  start({}, stageIni());
  ControllerClient client = connectAndInit();
  // Worked through the rows: AX,1000 then RX,100 leaves X at 1100. AXYZ,-100,200,-300 followed by
  // RXYZ,100,-200,300 returns to the origin. MAXX,5000 refuses AX,6000 until RLX, after which it
  // is taken. From 6000,0,0 the timed RXYZT,10,20,30,2 ends at 6010,20,30.
  const std::vector<Exchange> table = {
      {"AX,1000;", "\\"},
      {"C;", "1000.000,0.000,0.000\\"},
      {"RX,100;", "\\"},
      {"RP,X;", "X,1100.000\\"},
      {"RP,x;", "!Invalid axis, 'x', provided for the RP command.\n\\"},
      {"RP;", "!SNYTAX ERROR: provide an axis name for the RP command.\n\\"},
      {"AX,20000;", "!Unable to move outside of stage boundaries.\n\\"},
      {"RXY,100000,100000;", "!Invalid move beyond maximum Y.\n.\n\\"},
      {"RXYZ,0,0,-5000;", "!Invalid move beyond minimum Z.\n.\n\\"},
      {"RX,-20000;", "!Unable to move outside of X axis boundary.\n\\"},
      {"AX;", "!SYNTAX ERROR: use \"AX,dx[,use_lmc]\"\n\\"},
      {"AX,nan;", "!SYNTAX ERROR: use \"AX,dx[,use_lmc]\"\n\\"},
      {"AXY,1;", "!SYNTAX ERROR: use \"AXY,x,y[,use_lmc]\"\n\\"},
      {"AXYZ,1,2,inf;", "!SYNTAX ERROR: use \"AXYZ,x,y,z[,use_lmc]\"\n\\"},
      {"RX,abc;", "!Invalid distance.\\"},
      {"RX,inf;", "!Invalid distance.\\"},  // as unreadable as letters
      {"RZ;", "!SYNTAX ERROR: use \"RZ,dz[,use_lmc,use_vcoords]\"\n\\"},
      {"RXY,1,nan;", "!SYNTAX ERROR: use \"RXY,dx,dy\"\n\\"},
      {"AXYZ,-100,200,-300;", "\\"},
      {"C;", "-100.000,200.000,-300.000\\"},
      {"RXYZ,100,-200,300,1;", "\\"},
      {"C;", "0.000,0.000,0.000\\"},
      {"GET_LIM;", "-12500.000,12500.000,-12500.000,12500.000,-2000.000,2000.000\\"},
      {"MAXX,5000;", "\\"},
      {"AX,6000;", "!Unable to move outside of stage boundaries.\n\\"},
      {"RLX;", "\\"},
      {"AX,6000;", "\\"},
      {"MAXX,12500;", "!Maximum position out of range - X axis.\n\\"},
      {"MINY,nan;", "!Provide a minimum position for the MIN command.\n\\"},
      {"WLL,X,20000;", "!X axis minimum position out of range.\n\\"},
      {"WLL;", "!SYNTAX ERROR: provide an axis name for the WLL command.\n\\"},
      {"WLR,Y,100;", "\\"},
      {"GET_LIM;", "-12500.000,12500.000,-12500.000,100.000,-2000.000,2000.000\\"},
      {"RL;", "\\"},
      {"WAL,Z,-1500;", "\\"},
      {"WAR,Q,5;", "!Invalid axis, 'Q', provided for the WAR command.\n\\"},
      {"WAR,Z;", "!SYNTAX ERROR: provide a maximum position for the WAR command.\n\\"},
      {"LMC,5;", "\\"},
      {"L;", "5\\"},
      {"LMC,1,2;", "!SYNTAX ERROR: use \"LMC,new_lmc_mode\"\n\\"},
      {"GETXYZLMC;", "50.000,50.000,15.000\\"},
      {"SET_VELOCITY,x,100;", "\\"},
      {"SET_VELOCITY,nosuch,1;", "!SET_VELOCITY: nosuch is an invalid axis name.\n\\"},
      {"SET_BASEVEL,X;", "!SYNTAX_ERROR: use \"SET_BASEVEL,AXIS_NAME,V\"\n\\"},
      {"SET_ACCELERATION,Y,500,nan;", "!SYNTAX_ERROR: use \"SET_ACCELERATION,AXIS_NAME,A1[,A2,A3,A4]\"\n\\"},
      {"ADJUST_MOTOR_SPEED,Z,0.5;", "\\"},
      {"ADJUST_MOTOR_SPEED;", "!SYNTAX_ERROR: use \"ADJUST_MOTOR_SPEED,AXIS_NAME,SCALE_FACTOR\"\n\\"},
      {"RXYZT,10,0,0,0;", "!Timed move must be longer than 0 seconds.\n\\"},
      {"RXYZT,1,2,3;", "!SYNTAX ERROR: use \"RXYZT,dx,dy,dz,dt[,virtual]\"\n\\"},
      {"RXYZT,100000,0,-5000,1;", "!Invalid move beyond  max X\n min Z\n.\n\\"},
      {"RXYZT,10,20,30,2;", "\\"},
      {"C;", "6010.000,20.000,30.000\\"},
      {"STOP_STAGE;", "\\"},
      {"RELOAD_COORD_CAL;", "!\\"},
      {"STG_LIFETEST,0;", "!\\"},
  };
  // EXPECT rather than ASSERT lets later rows run after a failure, and streaming the request names
  // the failing row.
  for (const Exchange& e : table) EXPECT_EQ(client.request(e.request, kTimeout), e.reply) << e.request;

  // The speed settings are printed for the refused value and after a change.
  EXPECT_TRUE(controller.waitForOutput("X Motor Vel/Accel Settings:\n BV:        1.000\n  V:      100.000"
                                       "        0.000        0.000        0.000\n",
                                       kTimeout))
      << controller.out();
  // STG_LIFETEST,0 runs no cycle, so the totals it prints are all zero.
  EXPECT_TRUE(controller.waitForOutput("Totals: 0 cycles,      0 X moves", kTimeout)) << controller.out();
  quit(client);
}

TEST_F(Stage, LifeTestRunsItsPatternInMotorCoordinates) {
  // X and Y travel wide enough for the pattern: no move goes beyond a motor's travel.
  const std::string wide = "Minimum Position = -100000\nMaximum Position = 100000\n";
  // The pattern ends at 67500,23500, far outside the default -12500..12500, so X and Y get travel
  // of ±100000.
  start({}, stageIni(wide, wide));
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("STG_LIFETEST,1;", kTimeout), "!\\");
  EXPECT_TRUE(controller.waitForOutput("Cycle    1:    372 X moves,     12 Y moves,      1 long moves\n", kTimeout))
      << controller.out();
  EXPECT_TRUE(controller.waitForOutput("Totals: 1 cycles,    372 X moves,     12 Y moves,      1 long moves\n", kTimeout))
      << controller.out();
  EXPECT_EQ(client.request("C;"), "67500.000,23500.000,0.000\\");  // no boundaries apply
  quit(client);
}

TEST_F(Stage, LmcStrokesTheAxesItEnables) {
  startSimulator();
  launchSimulated({}, stageIni());
  ControllerClient client = connectAndInit();
  // Drains the commands sent during start-up, so the next call returns only what LMC and L caused.
  sent();
  EXPECT_EQ(client.request("LMC,5;", kTimeout), "\\");
  EXPECT_EQ(client.request("L;"), "5\\");
  Strings commands = sent();
  // With mode 5 the strokes go out as ±50 on channel 6 and ±15 on channel 8, matching the LMC
  // values in stageIni.
  EXPECT_TRUE(rktest::inOrder(commands, {"MR,6,      50.000", "MR,6,     -50.000", "MR,8,      15.000",
                                         "MR,8,     -15.000"}))
      << ::testing::PrintToString(commands);
  // rfind with position 0 is a prefix test: no relative move may reach channel 7.
  for (const std::string& c : commands) EXPECT_EQ(c.rfind("MR,7,", 0), std::string::npos) << c;
  quit(client);
}

TEST_F(Stage, TimedMoveRunsOnRampOneAndTheRampsComeBackOnceTheStageStops) {
  startSimulator();
  launchSimulated({}, stageIni());
  ControllerClient client = connectAndInit();
  // While channel 6 reports busy, the move never ends and the controller keeps polling it.
  sim_->ask("tm32.busy 6 on");  // X does not arrive until the test says so
  sent();
  EXPECT_EQ(client.request("RXYZT,1000,0,0,1;", kTimeout), "\\");
  Strings during = sent();
  // A 1000 move over 1 second gives the ramp velocity of 1000 written before the move starts.
  EXPECT_TRUE(rktest::inOrder(during, {"WV1,6,1000.000000", "MR,6,    1000.000"})) << ::testing::PrintToString(during);
  // Many idle passes later (X's status asked again and again) the stage still moves: the ramps
  // stay as the move needs them.
  during.clear();
  EXPECT_TRUE(rktest::eventually([&] {
    for (std::string& c : sent()) during.push_back(std::move(c));
    // Ten or more status polls with no 20000 ramp show the ramps are not restored while the axis
    // is still busy.
    return std::count(during.begin(), during.end(), "RS,6") >= 10;
  }, kTimeout)) << ::testing::PrintToString(during);
  EXPECT_FALSE(contains(during, "WV1,6,20000.000000")) << ::testing::PrintToString(during);
  sim_->ask("tm32.busy 6 off");
  Strings after;
  // Only once busy is cleared should the 20000 ramp come back; the default timeout of eventually
  // applies.
  EXPECT_TRUE(rktest::eventually([&] {
    Strings more = sent();
    after.insert(after.end(), more.begin(), more.end());
    return contains(after, "WV1,6,20000.000000");
  })) << ::testing::PrintToString(after);
  quit(client);
}

TEST_F(Stage, MovesGoThroughConversionOneAndReloadReadsTheEditedSection) {
  startSimulator();
  // launch is called directly with simulatedIni here, so the port has to be set first.
  port = rktest::freeTcpPort();
  const std::string conversion = "[Coordinate Conversion 1]\nTransform Type = 1\nSize Scale X = 2\nOffset X = 10\n";
  launch({}, simulatedIni(stageIni() + conversion));
  ControllerClient client = connectAndInit();
  sent();
  EXPECT_EQ(client.request("AX,30;", kTimeout), "\\");
  Strings commands = sent();
  // With scale 2 and offset 10, stage X 30 maps to motor (30 - 10) / 2 = 10.
  EXPECT_TRUE(contains(commands, "MA,6,      10.000")) << ::testing::PrintToString(commands);
  EXPECT_EQ(client.request("C;"), "30.000,0.000,0.000\\");
  // Motor travel -12500..12500 maps to -12500 * 2 + 10 = -24990 and 12500 * 2 + 10 = 25010; Y and
  // Z have no conversion.
  EXPECT_EQ(client.request("GET_LIM;"), "-24990.000,25010.000,-12500.000,12500.000,-2000.000,2000.000\\");

  // The INI is rewritten while the controller runs; only RELOAD_COORD_CAL makes it read the file
  // again.
  root.writeIni(simulatedIni(stageIni() + "[Coordinate Conversion 1]\nTransform Type = 1\nSize Scale X = 4\n"
                                          "Offset X = 10\n"));
  EXPECT_EQ(client.request("RELOAD_COORD_CAL;"), "!\\");
  // The motor still stands at 10, which under scale 4 reads as 10 * 4 + 10 = 50.
  EXPECT_EQ(client.request("C;"), "50.000,0.000,0.000\\");
  quit(client);
}

TEST_F(Stage, RefusedAbsoluteMoveEndsTheController) {
  startSimulator();
  launchSimulated({}, stageIni());
  ControllerClient client = connectAndInit();
  sim_->ask("tm32.refuse MA");
  ASSERT_TRUE(client.send("AX,100;"));
  // An absolute move that fails gets the "!!" error, then the "Q\\" line, and the process exits
  // with 255.
  EXPECT_EQ(client.readToBackslash(kTimeout), "!!105,1,Unable to position stage (AX).\n\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 255);
  EXPECT_NE(controller.err().find("Unable to position stage (AX).\n"), std::string::npos) << controller.err();
}

TEST_F(Stage, RefusedRelativeMoveOnlyAnswersTheError) {
  startSimulator();
  launchSimulated({}, stageIni());
  ControllerClient client = connectAndInit();
  sim_->ask("tm32.refuse MR");
  EXPECT_EQ(client.request("RX,100;", kTimeout), "!Unable to correctly position X axis motor.\n\\");
  // SYNC answering shows the controller is still serving after a refused relative move.
  EXPECT_EQ(client.request("SYNC,1;"), "\\");
  EXPECT_TRUE(controller.running());
  quit(client);
}

TEST_F(Stage, LimitSearchFindsTheEndsAndCentresTheStage) {
  // Travel of ±13000 reaches past the configured ±12500, so the limit search finds the ends beyond
  // the soft range.
  startSimulator(",travel=-13000:13000");
  // Fast enough a slow approach (8 x the base velocity) for a test.
  const std::string search = "Motor Type = 16385\nBase Velocity = 2000\n";
  launchSimulated({"-nq"}, stageIni(search, search + "Min Limit Switch = 1\n"));
  ControllerClient client = connect();
  // INIT is where the limit search runs, so it is given the longer start-up timeout.
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\");
  Strings commands = sent();
  // Once the ends are found, the positions are written as 12500 and both axes go back to 0, which
  // is why C reads the origin.
  EXPECT_TRUE(rktest::inOrder(commands, {"WLIME,6,3", "WLIME,7,3", "MR,6,  250000.000", "WP,6,12500.000000",
                                         "WP,7,12500.000000", "MA,6,       0.000", "MA,7,       0.000"}))
      << ::testing::PrintToString(commands);
  EXPECT_EQ(client.request("C;"), "0.000,0.000,0.000\\");
  const std::string out = controller.out();
  // The search must run without the operator prompt ever appearing.
  EXPECT_EQ(out.find("OK to initialize the stage now"), std::string::npos) << out;
  EXPECT_NE(out.find("Initializing XY stage coordinates...\n"), std::string::npos) << out;
  quit(client);
}

TEST_F(Stage, StageThatNeedsInitialisationCannotStartWithoutAnOperator) {
  launch({}, rktest::emulatedIni(port = rktest::freeTcpPort(), stageIni("Motor Type = 16385\n")));
  // Closing stdin means the prompt reads end of input, which stands for no operator.
  controller.closeStdin();
  ControllerClient client = connect();
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), kStartupFailure);
  EXPECT_EQ(controller.waitForExit(kTimeout), 255);
  EXPECT_NE(controller.out().find("OK to initialize the stage now (y/n)? "), std::string::npos) << controller.out();
  EXPECT_NE(controller.err().find("Unable to continue without stage initialization.\n"), std::string::npos)
      << controller.err();
}

TEST_F(Stage, LifeTestEndsOnTheClientsAbort) {
  startSimulator();
  launchSimulated({}, stageIni());
  ControllerClient client = connectAndInit();
  ASSERT_TRUE(client.send("STG_LIFETEST,5;"));
  ASSERT_TRUE(controller.waitForOutput("Stage Life Test (max cycles=5, press any key to quit)...", kTimeout));
  ASSERT_TRUE(client.send("X"));
  // Exactly eight bytes arrive before the reply; they are compared as raw bytes with an explicit
  // length.
  EXPECT_EQ(client.readExactly(8, kTimeout), std::string("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8));
  EXPECT_EQ(client.readToBackslash(kTimeout), "!\\");
  // The abort comes during the first cycle, so the totals report a single cycle.
  EXPECT_TRUE(controller.waitForOutput("Totals: 1 cycles,", kTimeout)) << controller.out();
  quit(client);
}

}  // namespace
