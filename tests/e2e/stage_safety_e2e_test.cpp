// Stage and operator control under a stage motor controller that refuses or never answers, and
// under hostile numbers, files and typed text: a refused move is answered as refused and leaves
// the record where the motor is, values the controller refused are not stored, files and names
// cannot overwrite what they should not, and stored text cannot break the reply stream.
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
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
namespace fs = std::filesystem;

struct Exchange {
  std::string request;
  std::string reply;
};

class StageSafety : public rktest::ControllerTest {
 protected:
  ~StageSafety() override { unsetenv("RK200_USB_SIM_DIR"); }

  // The simulator with its stage motor controller; the controller started later finds it.
  void startSimulator() {
    sim_ = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"tm32"});
    setenv("RK200_USB_SIM_DIR", sim_->folder().c_str(), 1);
  }
  // The INI of the controller on the simulated chassis (library time-out 300 ms): X, Y and Z
  // over -12500..12500 on channels 6, 7 and 8, and more INI text.
  std::string simulatedIni(const std::string& more, int system = 103) {
    return "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = " + std::to_string(system) +
           "\nNetwork Port = " +
           std::to_string(port) + "\nKeypad Type = 0\n" + rktest::stageAxesIni() + more + "[USB Devices]\n" +
           USBCTL_sGuidText(USBCTL_GUID_TM32) + rktest::usbTimeout() + rktest::kDefaultShutterIni;
  }
  // The simulator and the controller on it, past the handshake.
  ControllerClient startSimulated(const std::string& more = "", int system = 103) {
    startSimulator();
    port = rktest::freeTcpPort();
    launch({}, simulatedIni(more, system));
    return connectAndInit();
  }
  // The stage controller's state of a channel ("key=value" words).
  std::string channel(int ch) { return sim_->ask("tm32.channel " + std::to_string(ch)).at(0); }
  Strings sent() { return sim_->newCommands("tm32"); }

  std::unique_ptr<rktest::QvsimProcess> sim_;
};

// A refused (or unanswered) move answers its error and the position the client reads is where
// the motors are; one controller serves the rows in order, each starting from the origin.
TEST_F(StageSafety, RefusedMoveIsAnsweredAsRefusedAndLeavesTheRecordWhereTheMotorIs) {
  ControllerClient client = startSimulated();
  ASSERT_EQ(client.request("MP,100,200,30;", kTimeout), "1,100.00,200.00,30.00,1.00,-\\");
  ASSERT_EQ(client.request("MP,20000,0,0;", kTimeout), "2,20000.00,0.00,0.00,1.00,-\\");
  struct Row {
    std::string command;
    std::string fault;  // tm32 request, empty for none
    std::string reply;
    std::string position;  // "C;" afterwards
  };
  const std::vector<Row> rows = {
      {"VP,1;", "", "100.00,200.00,30.00,1.00,-\\", "100.000,200.000,30.000\\"},
      // X refused (or unanswered) first: no axis starts after it. (An axis that did start is
      // stopped where it happens to be: the demo instrument's failure table shows that.)
      {"VP,1;", "refuse MA 6", "!Unable to position stage (VP).\n\\", "0.000,0.000,0.000\\"},
      {"VISIT,1;", "mute MA 6", "!Unable to position stage (VP).\n\\", "0.000,0.000,0.000\\"},
      // Beyond the travel nothing is sent for the axis: no arrival, and no point coordinates.
      {"VP,2;", "", "!Unable to position stage (VP).\n\\", "0.000,0.000,0.000\\"},
      // No axis starts after a refused one.
      {"AS1,-1,-1,-1,-1,100,200,50;", "refuse MA 6", "!Unable to position stage (AS1).\n\\",
       "0.000,0.000,0.000\\"},
      // A target beyond what the axis takes moves no axis at all.
      {"AS1,-1,-1,-1,-1,1e300,200,50;", "", "!Unable to position stage (AS1).\n\\", "0.000,0.000,0.000\\"},
      {"RS1,-1,-1,-1,-1,1e300,200,50;", "", "!Unable to position stage (RS1).\n\\", "0.000,0.000,0.000\\"},
      // Y refused first: Z is not sent. (An axis that did start is stopped where it happens to
      // be: the demo instrument's failure table shows that.)
      {"RS1,-1,-1,-1,-1,0,20,30;", "refuse MR 7", "!Unable to position stage (RS1).\n\\",
       "0.000,0.000,0.000\\"},
      {"RX,100;", "refuse MR 6", "!Unable to correctly position X axis motor.\n\\", "0.000,0.000,0.000\\"},
  };
  for (const Row& row : rows) {
    sim_->ask("tm32.clear");
    ASSERT_EQ(client.request("AXYZ,0,0,0;", kTimeout), "\\") << row.command;
    ASSERT_EQ(client.request("C;", kTimeout), "0.000,0.000,0.000\\") << row.command;
    if (!row.fault.empty()) sim_->ask("tm32." + row.fault);
    EXPECT_EQ(client.request(row.command, kTimeout), row.reply) << row.command << " / " << row.fault;
    sim_->ask("tm32.clear");
    EXPECT_EQ(client.request("SYNC,1;", kTimeout), "\\") << row.command;
    // A refusal answers at once; the axes that did move may still be on their way.
    std::string seen;
    EXPECT_TRUE(rktest::eventually([&] { return (seen = client.request("C;", kTimeout)) == row.position; }, kTimeout))
        << row.command << " / " << row.fault << ": " << seen;
  }
  EXPECT_NE(controller.err().find("Unable to position stage (VP).\n"), std::string::npos) << controller.err();
  EXPECT_TRUE(controller.running());
  quit(client);
}

// A move never takes a motor past its software limit, whether the command names its axis or a
// rotated conversion couples it in: the command answers its boundary refusal and no motor
// moves. One controller serves the rows in order, each starting from the origin with the X
// motor held to -300..300; under the 10 degree turn a Y move of 2000 drives X by 347.3.
TEST_F(StageSafety, NoMoveTakesACoupledMotorPastItsSoftLimit) {
  ControllerClient client = startSimulated("[Coordinate Conversion 1]\nTransform Type = 2\nCamera Stage Angle = 10\n");
  ASSERT_EQ(client.request("MP,0,2000,0;", kTimeout), "1,0.00,2000.00,0.00,1.00,-\\");
  ASSERT_EQ(client.request("WLR,X,300;", kTimeout), "\\");
  ASSERT_EQ(client.request("WLL,X,-300;", kTimeout), "\\");
  // Whether "C;" answers the stage position x, y, z (the conversion there and back may leave
  // a rounding of the last digit); the answer in seen.
  std::string seen;
  auto at = [&](double x, double y, double z) {
    seen = client.request("C;", kTimeout);
    double p[3] = {NAN, NAN, NAN};
    return std::sscanf(seen.c_str(), "%lf,%lf,%lf", &p[0], &p[1], &p[2]) == 3 && std::fabs(p[0] - x) < 0.002 &&
           std::fabs(p[1] - y) < 0.002 && std::fabs(p[2] - z) < 0.002;
  };
  struct Row {
    std::string command;
    std::string reply;
    double y;  // the stage Y afterwards (X and Z stay at 0)
  };
  const std::vector<Row> rows = {
      {"AY,2000;", "!Unable to move outside of stage boundaries.\n\\", 0},
      {"AY,-2000;", "!Unable to move outside of stage boundaries.\n\\", 0},
      {"RY,2000;", "!Unable to move outside of X axis boundary.\n\\", 0},
      {"VP,1;", "!Unable to position stage (VP).\n\\", 0},
      // Within the limits the coupled motor goes along.
      {"AY,1000;", "\\", 1000},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(client.request("AXYZ,0,0,0;", kTimeout), "\\") << row.command;
    ASSERT_TRUE(rktest::eventually([&] { return at(0, 0, 0); }, kTimeout)) << row.command << ": " << seen;
    sent();
    EXPECT_EQ(client.request(row.command, kTimeout), row.reply) << row.command;
    EXPECT_TRUE(rktest::eventually([&] { return at(0, row.y, 0); }, kTimeout)) << row.command << ": " << seen;
    if (row.y != 0) continue;
    // Nothing was sent to any motor, and each stands where it stood.
    for (const std::string& c : sent())
      EXPECT_TRUE(c.rfind("MA", 0) != 0 && c.rfind("MR", 0) != 0) << row.command << ": " << c;
    for (int ch : {6, 7, 8}) EXPECT_NE(channel(ch).find(" position=0.000 "), std::string::npos) << channel(ch);
  }
  // A motor standing beyond its limit may come back towards it, not go further.
  ASSERT_EQ(client.request("RL;", kTimeout), "\\");
  ASSERT_EQ(client.request("AY,2000;", kTimeout), "\\");
  ASSERT_TRUE(rktest::eventually([&] { return at(0, 2000, 0); }, kTimeout)) << seen;
  ASSERT_EQ(client.request("WLR,X,300;", kTimeout), "\\");
  EXPECT_EQ(client.request("RY,-200;", kTimeout), "\\");
  EXPECT_TRUE(rktest::eventually([&] { return at(0, 1800, 0); }, kTimeout)) << seen;
  EXPECT_EQ(client.request("RY,200;", kTimeout), "!Unable to move outside of X axis boundary.\n\\");
  EXPECT_TRUE(controller.running());
  quit(client);
}

// Retracing the trail, and the operator's point keys, stop at a refused move with its error.
TEST_F(StageSafety, RefusedMoveEndsTheRetraceAndThePointKeys) {
  // The USB chassis: its display follows the stage, which the trail records.
  ControllerClient client = startSimulated("", 2);
  ASSERT_TRUE(controller.sendKeys("y"));  // the trail on
  ASSERT_TRUE(controller.waitForOutput("Cursor trail turned on.\n", kTimeout)) << controller.out();
  // A slow move: the display sees it often enough for the trail to record its way.
  EXPECT_EQ(client.request("RXYZT,1000,0,0,3;", kTimeout), "\\");
  EXPECT_TRUE(rktest::eventually([&] { return client.request("C;", kTimeout) == "1000.000,0.000,0.000\\"; }, kTimeout));
  EXPECT_TRUE(rktest::eventually([&] { return channel(6).find(" vel1=20000") != std::string::npos; }, kTimeout));
  sim_->ask("tm32.refuse MA 6");
  EXPECT_EQ(client.request("BAK,3;", kTimeout), "!Unable to position stage (BAK).\n\\");
  EXPECT_EQ(client.request("C;", kTimeout), "1000.000,0.000,0.000\\");
  sim_->ask("tm32.clear");
  EXPECT_EQ(client.request("BAK;", kTimeout), "\\");
  EXPECT_NE(client.request("C;", kTimeout), "1000.000,0.000,0.000\\");

  // The point keys: "<" and ">" step through the points, F9 visits the only one.
  sim_->ask("tm32.clear");
  EXPECT_EQ(client.request("AX,0;", kTimeout), "\\");
  EXPECT_EQ(client.request("MP,300,0,0;", kTimeout), "1,300.00,0.00,0.00,1.00,-\\");
  EXPECT_EQ(client.request("MP,400,0,0;", kTimeout), "2,400.00,0.00,0.00,1.00,-\\");
  sim_->ask("tm32.refuse MA 6");
  ASSERT_TRUE(controller.sendKeys(">"));
  EXPECT_TRUE(rktest::eventually(
      [&] { return controller.err().find("Unable to position stage (>).\n") != std::string::npos; }, kTimeout))
      << controller.err();
  ASSERT_TRUE(controller.sendKeys("<"));
  EXPECT_TRUE(rktest::eventually(
      [&] { return controller.err().find("Unable to position stage (<).\n") != std::string::npos; }, kTimeout))
      << controller.err();
  EXPECT_EQ(client.request("C;", kTimeout), "0.000,0.000,0.000\\");
  EXPECT_EQ(client.request("XP,2;", kTimeout), "\\");
  ASSERT_TRUE(controller.sendKeys("\x1b[20~"));  // F9
  EXPECT_TRUE(rktest::eventually(
      [&] { return controller.err().find("Unable to position stage (VP).\n") != std::string::npos; }, kTimeout))
      << controller.err();
  EXPECT_EQ(client.request("C;", kTimeout), "0.000,0.000,0.000\\");
  EXPECT_TRUE(controller.running());
  quit(client);
}

// Hostile numbers for the controller's limits and speeds: refused with the command's text,
// nothing stored, nothing absurd sent, and the controller keeps serving.
TEST_F(StageSafety, HostileLimitsAndSpeedsAreRefusedAndNothingIsStored) {
  ControllerClient client = startSimulated();
  const std::string velocitySyntax = "!SYNTAX_ERROR: use \"SET_VELOCITY,AXIS_NAME,V1[,V2,V3,V4]\"\n\\";
  const std::string accelerationSyntax = "!SYNTAX_ERROR: use \"SET_ACCELERATION,AXIS_NAME,A1[,A2,A3,A4]\"\n\\";
  const std::string baseSyntax = "!SYNTAX_ERROR: use \"SET_BASEVEL,AXIS_NAME,V\"\n\\";
  const std::string adjustSyntax = "!SYNTAX_ERROR: use \"ADJUST_MOTOR_SPEED,AXIS_NAME,SCALE_FACTOR\"\n\\";
  const std::string limits = "-12500.000,12500.000,-12500.000,12500.000,-12500.000,12500.000\\";
  const std::vector<Exchange> table = {
      {"WAR,Y,1e300;", "!Unable to change max position of the Y axis.\n\\"},
      {"WAL,X,-1e300;", "!Unable to change min position of the X axis.\n\\"},
      {"GET_LIM;", limits},
      {"RL;", "\\"},
      {"AY,1e200;", "!Unable to move outside of stage boundaries.\n\\"},
      {"SET_VELOCITY,X,1e300;", velocitySyntax},
      {"SET_VELOCITY,X,-5;", velocitySyntax},
      {"SET_VELOCITY,X,100,200,-1;", velocitySyntax},
      {"SET_ACCELERATION,X,1e300;", accelerationSyntax},
      {"SET_BASEVEL,X,-1;", baseSyntax},
      {"SET_BASEVEL,X,1e300;", baseSyntax},
      {"ADJUST_MOTOR_SPEED,X,1e10;", adjustSyntax},
      {"ADJUST_MOTOR_SPEED,X,0;", adjustSyntax},
      {"ADJUST_MOTOR_SPEED,X,-2;", adjustSyntax},
      {"ADJUST_MOTOR_SPEED,X,0.5;", "\\"},
      {"AX,100;", "\\"},
      {"C;", "100.000,0.000,0.000\\"},
  };
  sent();
  for (const Exchange& e : table) EXPECT_EQ(client.request(e.request, kTimeout), e.reply) << e.request;
  for (const std::string& c : sent()) {
    EXPECT_EQ(c.find("inf"), std::string::npos) << c;
    EXPECT_EQ(c.find("nan"), std::string::npos) << c;
    EXPECT_NE(c.rfind("WAR,7,", 0), 0u) << c;
  }
  // The refused values left the ramps as configured; the one factor taken halved them.
  const std::string x = channel(6);
  EXPECT_NE(x.find(" vel1=10000"), std::string::npos) << x;
  EXPECT_TRUE(controller.running());
  quit(client);
}

// A point number a list file cannot hold is skipped (the next mark still counts on), and a
// description keeps no character that frames the reply stream.
TEST_F(StageSafety, ListFileNumbersAndDescriptionsCannotBreakThePointsOrTheReplies) {
  ControllerClient client = startSimulated();
  rktest::writeFile(root.path() / "data" / "bs.lst",
                    "1 1 2 3 1 a\\b\n"
                    "2147483647 4 5 6 1 big\n"
                    "0 4 5 6 1 zero\n"
                    "-3 4 5 6 1 negative\n"
                    "1000000 7 8 9 1 semi;colon\x01\x1b[15~\n");
  const std::vector<Exchange> table = {
      {"LP,bs;", "2\\"},
      {"GP2,1;", "1,1.00,2.00,3.00,1.00,a_b\\"},
      {"GP,1000000;", "1000000,7.00,8.00,9.00,1.00,semi_colon[15~\\"},
      {"NP;", "2\\"},
      {"MP,1,1,1,next;", "1000001,1.00,1.00,1.00,1.00,next\\"},
      {"GP2,3;", "1000001,1.00,1.00,1.00,1.00,next\\"},
      {"NP;", "3\\"},
  };
  for (const Exchange& e : table) EXPECT_EQ(client.request(e.request, kTimeout), e.reply) << e.request;
  EXPECT_NE(controller.err().find("Point number 2147483647 out of range"), std::string::npos) << controller.err();
  EXPECT_TRUE(controller.running());
  quit(client);
}

// A stored point lands where it was stored: marked, saved, loaded and visited through the
// conversion the stage commands use.
TEST_F(StageSafety, SavedAndLoadedPointLandsWhereItWasMarked) {
  ControllerClient client =
      startSimulated("[Coordinate Conversion 1]\nTransform Type = 1\nSize Scale X = 2\nOffset X = 100\n");
  const std::vector<Exchange> table = {
      {"AX,500;", "\\"},
      {"C;", "500.000,0.000,0.000\\"},
      {"MP;", "1,500.00,0.00,0.00,1.00,-\\"},
      {"SP,conv;", "1\\"},
      {"AX,0;", "\\"},
      {"LP,conv;", "1\\"},
      {"VP,1;", "500.00,0.00,0.00,1.00,-\\"},
      {"C;", "500.000,0.000,0.000\\"},
  };
  for (const Exchange& e : table) EXPECT_EQ(client.request(e.request, kTimeout), e.reply) << e.request;
  // The list file keeps stage coordinates.
  EXPECT_EQ(rktest::readFile(root.path() / "data" / "conv.lst"), "1    +500.00      +0.00      +0.00      +1.00  -\n");
  quit(client);
}

// "SP" never writes through a file planted where its temporary file used to be.
TEST_F(StageSafety, SaveNeverWritesThroughAPlantedLink) {
  ControllerClient client = startSimulated();
  const fs::path victim = root.path() / "victim.txt";
  rktest::writeFile(victim, "keep me\n");
  fs::create_symlink(victim, root.path() / "data" / "mine.lst.tmp");
  EXPECT_EQ(client.request("MP,1,2,3,p;", kTimeout), "1,1.00,2.00,3.00,1.00,p\\");
  EXPECT_EQ(client.request("SP,mine;", kTimeout), "1\\");
  EXPECT_EQ(rktest::readFile(victim), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(root.path() / "data" / "mine.lst.tmp"));
  EXPECT_EQ(rktest::readFile(root.path() / "data" / "mine.lst"), "1      +1.00      +2.00      +3.00      +1.00  p\n");
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(root.path() / "data")) entries += e.path().filename() != "mine.lst.tmp";
  EXPECT_EQ(entries, 1);
  quit(client);
}

// "DUMPMOVE" writes into its own folder and never replaces a file, the controller's log least
// of all.
TEST_F(StageSafety, DumpNeverReplacesAFile) {
  ControllerClient client = startSimulated();
  const std::string logBefore = root.logText();
  ASSERT_FALSE(logBefore.empty());
  EXPECT_EQ(client.request("DUMPMOVE,3,rk200_qv.log;", kTimeout), "\\");
  EXPECT_EQ(client.request("DUMPMOVE,3,rk200_qv.log;", kTimeout), "\\");
  EXPECT_EQ(client.request("DUMPMOVE,3,m3.csv;", kTimeout), "\\");
  EXPECT_EQ(root.logText().substr(0, logBefore.size()), logBefore);
  const fs::path dumps = root.path() / "log" / "dumps";
  for (const char* name : {"rk200_qv.log.csv", "rk200_qv.log_2.csv", "m3.csv"}) {
    const std::string csv = rktest::readFile(dumps / name);
    EXPECT_EQ(csv.rfind("# time,clock,vel,accel,pos,hw pos,", 0), 0u) << name;
  }
  quit(client);
}

// The ramps of a timed move come back only after a busy read taken after the latest timed
// move started: a second move right after a short one keeps its own ramps while it runs.
TEST_F(StageSafety, TimedMoveRightAfterAShortOneKeepsItsRamps) {
  ControllerClient client = startSimulated();
  EXPECT_EQ(client.request("RXYZT,1,0,0,0.01;", kTimeout), "\\");
  EXPECT_EQ(client.request("RXYZT,100,0,0,5;", kTimeout), "\\");
  // Polled for a second and a half while the five-second move runs.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    const std::string x = channel(6);
    ASSERT_EQ(x.find(" vel1=20000"), std::string::npos) << x;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(rktest::eventually([&] { return channel(6).find(" vel1=20000") != std::string::npos; }, kTimeout))
      << channel(6);
  quit(client);
}

// A conversion with a value that is no number is not taken: the stage keeps working in the
// coordinates without it. One row per key.
class HostileConversion : public StageSafety, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileConversion, IsNotTaken) {
  const std::string key = GetParam();
  start({}, rktest::stageAxesIni() + "[Coordinate Conversion 1]\nTransform Type = 1\n" + key + "\n");
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("C;", kTimeout), "0.000,0.000,0.000\\");
  EXPECT_EQ(client.request("AXY,100,200;", kTimeout), "\\");
  std::string seen;
  EXPECT_TRUE(rktest::eventually([&] { return (seen = client.request("C;", kTimeout)) == "100.000,200.000,0.000\\"; },
                                 kTimeout))
      << seen;
  EXPECT_NE(
      controller.err().find("CONFIG ERROR: [Coordinate Conversion 1] " + key.substr(0, key.find(" =")) + " is not a number"),
      std::string::npos)
      << controller.err();
  quit(client);
}

INSTANTIATE_TEST_SUITE_P(Keys, HostileConversion,
                         ::testing::Values("Size Scale X = inf", "Camera Stage Angle = nan", "Offset Y = -inf",
                                           "Ripple Freq Z = 1e999", "XY Stage Angle = nan", "Tilt Range = inf"));

}  // namespace
