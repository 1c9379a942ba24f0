// The core's motion commands and its status display end to end: the combined move "AS1"/"RS1",
// "REHOME", "SYSTEST" and "TAVIMOR" against the emulated stage and the simulated stage motor
// controller, and the status lines the operator sees on the controller's console.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/stage_sim.h"
#include "tests/support/text_count.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;

const std::string kAbortAck("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8);
const char kAs1Syntax[] = "!SYNTAX ERROR: use \"AS1,EX#,EM#,ND#,EP#,X,Y,Z[,ShutterMask][,Asynchronous]\"\n\\";
const char kRs1Syntax[] = "!SYNTAX ERROR: use \"RS1,EX#,EM#,ND#,EP#,X,Y,Z[,ShutterMask][,Asynchronous]\"\n\\";
const char kRehomeSyntax[] = "!SYNTAX ERROR: use \"REHOME,MECHANISM,RELOADCONFIG\" (8=stage, 1=filters)\n\\";
const char kTavimorSyntax[] = "!SYNTAX ERROR: use \"TAVIMOR,cmd_string\".\n\\";

// X and Y over -12500..12500, Z over -2000..2000.
std::string stageIni() { return rktest::stageAxesIni("", "", "Minimum Position = -2000\nMaximum Position = 2000\n"); }

// An excitation and an emission wheel, no neutral-density or eyepiece wheel.
const std::string kWheels =
    "[Filter Wheel Configuration]\nNumber of ND Filter Wheels = 0\nNumber of EX Filter Wheels = 1\n"
    "Number of EM Filter Wheels = 1\nNumber of EP Filter Wheels = 0\n"
    "[Excitation Filter Wheel]\nFilter Name = Excitation\nMotion Source = Motorized\nFull Travel = 4\n"
    "Light Source Type = 100\nNumber of Filters = 4\nFilter Names = DAPI FITC TRITC Cy5\n"
    "Filter Values 1 = 350 490 550 650\nFilter Values 2 = 460 525 600 670\nFilter Values 3 = 0 0 0 0\n"
    "Filter Pos = 0 1 2 3\nHome Position Offset = 0\n"
    "[Emission Filter Wheel]\nFilter Name = Emission\nMotion Source = Motorized\nFull Travel = 4\n"
    "Number of Filters = 3\nFilter Names = DAPI FITC TRITC\nFilter Values 1 = 460 525 600\n"
    "Filter Values 2 = 40 30 40\nFilter Values 3 = 0 0 0\nFilter Pos = 0 1 2\nHome Position Offset = 0\n"
    "[Eyepiece Filter Wheel]\nFilter Name = Eyepiece\nHome Position Offset = 0\n";

bool contains(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct Exchange {
  std::string request;
  std::string reply;
};

class CoreCommands : public rktest::ControllerTest {
 protected:
  ~CoreCommands() override { unsetenv("RK200_USB_SIM_DIR"); }

  // The controller on the simulated stage motor controller (library time-out 300 ms).
  void startSimulated() {
    sim_ = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"tm32"});
    setenv("RK200_USB_SIM_DIR", sim_->folder().c_str(), 1);
    port = rktest::freeTcpPort();
    launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
                   std::to_string(port) + "\nKeypad Type = 0\n" + stageIni() + "[USB Devices]\n" +
                   USBCTL_sGuidText(USBCTL_GUID_TM32) + rktest::usbTimeout() + rktest::kDefaultShutterIni);
  }
  // What the stage motor controller received since the last call, without CR.
  Strings sent() { return sim_->newCommands("tm32"); }

  std::unique_ptr<rktest::QvsimProcess> sim_;
};

// One emulated controller serves the whole table, in order.
TEST_F(CoreCommands, EmulatedCombinedMovesRehomeAndRefusals) {
  start({}, stageIni());
  ControllerClient client = connectAndInit();
  client.request("?;");
  EXPECT_EQ(client.request("AS1,-1,-1,-1,-1,100,200,50;", kTimeout), "\\");
  EXPECT_EQ(client.request("C;"), "100.000,200.000,50.000\\");
  std::string report = client.request("?;");
  EXPECT_NE(report.find("C,100.00,200.00,50.00;"), std::string::npos) << report;

  const std::vector<Exchange> table = {
      {"RS1,-1,-1,-1,-1,0,0,10,-1,0;", "\\"},
      {"C;", "100.000,200.000,60.000\\"},
      {"AS1,1,2;", kAs1Syntax},
      {"RS1,-1,-1,-1,-1,1,2,3,4,5,6;", kRs1Syntax},
      {"AS1,a,2,-1,-1,1,2,3;", "!Invalid argument provided to the AS1 command.\n\\"},
      {"AS1,-1,-1,-1,-1,1,nan,3;", "!Invalid argument provided to the AS1 command.\n\\"},
      {"AS1,-1,-1,-1,-1,1,2,3,x;", "!Invalid argument provided to the AS1 command.\n\\"},
      {"RS1,-1,-1,-1,-1,inf,0,0;", "!Invalid argument provided to the RS1 command.\n\\"},
      {"C;", "100.000,200.000,60.000\\"},  // nothing refused has moved
      {"AS1,-1,-1,-1,-1,-300,0,-5,-1,1;", "\\"},
      {"C;", "-300.000,0.000,-5.000\\"},
      {"REHOME,0;", kRehomeSyntax},
      {"REHOME;", kRehomeSyntax},
      {"REHOME,8,1;", "\\"},
      {"C;", "0.000,0.000,0.000\\"},
      {"REHOME,52;", "\\"},  // shutters, lens stops (not reloaded) and no illuminator
      {"TAVIMOR;", kTavimorSyntax},
      {"TAVIMOR,;", kTavimorSyntax},
      {"TAVIMOR,RP,6;", "!\\"},  // no stage motor controller to take it
  };
  for (const Exchange& e : table) EXPECT_EQ(client.request(e.request, kTimeout), e.reply) << e.request;
  EXPECT_TRUE(controller.waitForOutput("Rehome done.\n", kTimeout));
  EXPECT_NE(controller.err().find("Invalid argument provided to the RS1 command.\n"), std::string::npos);
  quit(client);
}

TEST_F(CoreCommands, CombinedMoveWaitsForTheStageUnlessAsynchronous) {
  startSimulated();
  ControllerClient client = connectAndInit();
  sent();
  sim_->ask("tm32.busy 8 on");  // Z does not arrive until the test says so
  ASSERT_TRUE(client.send("AS1,-1,-1,-1,-1,100,200,50;"));
  // Released only once the controller waits for Z: on a loaded machine it may not have sent
  // the move yet when the silence below has passed.
  Strings heard;
  ASSERT_TRUE(rktest::waitsForMotor(*sim_, 8, kTimeout, &heard)) << ::testing::PrintToString(heard);
  EXPECT_TRUE(client.expectSilence(1.0));
  sim_->ask("tm32.busy 8 off");
  EXPECT_EQ(client.readToBackslash(kTimeout), "\\");
  for (std::string& c : sent()) heard.push_back(std::move(c));
  EXPECT_TRUE(rktest::inOrder(heard, {"MA,6,     100.000", "MA,7,     200.000", "MA,8,      50.000"}));

  // Asynchronous: the reply comes while Z still moves, and only Z was asked to.
  sim_->ask("tm32.busy 8 on");
  EXPECT_EQ(client.request("RS1,-1,-1,-1,-1,0,0,10,-1,0;", kTimeout), "\\");
  Strings commands = sent();
  EXPECT_TRUE(contains(commands, "MR,8,      10.000")) << ::testing::PrintToString(commands);
  for (const std::string& c : commands) EXPECT_TRUE(c.rfind("MR,6", 0) != 0 && c.rfind("MR,7", 0) != 0) << c;
  sim_->ask("tm32.busy 8 off");

  // A move the controller refuses is answered as such, and the controller serves on.
  sim_->ask("tm32.refuse MA");
  EXPECT_EQ(client.request("AS1,-1,-1,-1,-1,1,2,3;", kTimeout), "!Unable to position stage (AS1).\n\\");
  sim_->ask("tm32.clear");
  EXPECT_EQ(client.request("C;"), "100.000,200.000,60.000\\");
  quit(client);
}

TEST_F(CoreCommands, TavimorSendsTheRawTextAsItIs) {
  startSimulated();
  ControllerClient client = connectAndInit();
  sent();
  EXPECT_EQ(client.request("TAVIMOR,RU,6;", kTimeout), "\\");
  EXPECT_EQ(client.request("TAVIMOR RP,7;\\", kTimeout), "\\");
  Strings commands = sent();
  EXPECT_TRUE(rktest::inOrder(commands, {"RU,6", "RP,7"})) << ::testing::PrintToString(commands);

  sim_->ask("tm32.refuse RU");
  EXPECT_EQ(client.request("TAVIMOR,RU,6;", kTimeout), "!\\");
  // Longer than the controller takes: refused whole, never sent cut.
  const std::string longText = "RP," + std::string(126, '6') + "," + std::string(126, '7');
  ASSERT_EQ(longText.size(), 256u);
  EXPECT_EQ(client.request("TAVIMOR," + longText + ";", kTimeout), kTavimorSyntax);
  for (const std::string& c : sent()) EXPECT_EQ(c.find("666"), std::string::npos) << c;
  EXPECT_NE(controller.err().find("SYNTAX ERROR: use \"TAVIMOR,cmd_string\".\n"), std::string::npos);
  quit(client);
}

TEST_F(CoreCommands, SystemTestRunsUntilTheClientAborts) {
  startSimulated();
  ControllerClient client = connectAndInit();
  sent();
  ASSERT_TRUE(client.send("SYSTEST;"));
  // The first pass sends every motor to its minimum.
  Strings seen;
  EXPECT_TRUE(rktest::eventually([&] {
    Strings more = sent();
    seen.insert(seen.end(), more.begin(), more.end());
    return contains(seen, "MA,6,  -12500.000") && contains(seen, "MA,8,   -2000.000");
  })) << ::testing::PrintToString(seen);
  ASSERT_TRUE(client.send("X"));
  EXPECT_EQ(client.readExactly(8, kTimeout), kAbortAck);
  EXPECT_EQ(client.readToBackslash(kTimeout), "!\\");
  // Every motor stopped where the "X" found it before the "!": the stage rests, and "C" reports
  // where it stands.
  for (const char* channel : {"6", "7", "8"}) {
    const std::string state = sim_->ask(std::string("tm32.channel ") + channel).at(0);
    EXPECT_EQ(std::stoul(state.substr(state.find(" status=") + 8), nullptr, 16) & 1, 0u) << state;
  }
  const std::string at = client.request("C;");
  double x = 0, y = 0, z = 0;
  EXPECT_EQ(sscanf(at.c_str(), "%lf,%lf,%lf", &x, &y, &z), 3) << at;
  EXPECT_EQ(client.request("C;"), at);
  EXPECT_TRUE(controller.waitForOutput("System test running", kTimeout));
  quit(client);
}

TEST_F(CoreCommands, SystemTestEndsOnEscapeAtTheConsole) {
  start({}, stageIni());
  ControllerClient client = connectAndInit();
  ASSERT_TRUE(client.send("SYSTEST;"));
  ASSERT_TRUE(controller.waitForOutput("System test running", kTimeout));
  ASSERT_TRUE(controller.sendKeys("\x1b"));
  EXPECT_EQ(client.readExactly(8, kTimeout), kAbortAck);
  EXPECT_EQ(client.readToBackslash(kTimeout), "!\\");
  quit(client);
}

TEST_F(CoreCommands, StatusDisplayShowsWhatChanged) {
  start({}, stageIni());
  ControllerClient client = connectAndInit();
  ASSERT_TRUE(controller.waitForOutput("Control: Local   \n", kTimeout)) << controller.out();
  std::string out = controller.out();
  for (const char* line : {"Stage X Limits: -12500, +12500\n", "Stage Y Limits: -12500, +12500\n",
                           "Stage Z Limits: -2000, +2000\n", "Stage speed: Medium\n", "Backlash: None    \n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

  const size_t yLines = rktest::countOf(out, "Stage Y Limits"), zLines = rktest::countOf(out, "Stage Z Limits");
  EXPECT_EQ(client.request("MAXX,5000;"), "\\");
  EXPECT_TRUE(controller.waitForOutput("Stage X Limits: -12500, +5000\n", kTimeout)) << controller.out();
  EXPECT_EQ(client.request("REMOTE;"), "\\");
  EXPECT_TRUE(controller.waitForOutput("Control: Remote  \n", kTimeout)) << controller.out();
  out = controller.out();
  EXPECT_EQ(rktest::countOf(out, "Stage Y Limits"), yLines);
  EXPECT_EQ(rktest::countOf(out, "Stage Z Limits"), zLines);

  // Idle refreshes print nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(controller.out(), out);
  quit(client);
}

TEST_F(CoreCommands, CombinedMoveTurnsTheWheelsAndTheDisplayNamesTheirFilters) {
  start({"-e"}, stageIni() + kWheels);
  ControllerClient client = connectAndInit();
  // Start-up leaves both wheels on filter 1.
  ASSERT_TRUE(controller.waitForOutput("Control: Local   \n", kTimeout)) << controller.out();
  EXPECT_NE(controller.out().find("Excitation: FITC 490/525\n"), std::string::npos) << controller.out();
  EXPECT_NE(controller.out().find("Emission: FITC 525/ 30\n"), std::string::npos) << controller.out();
  EXPECT_EQ(client.request("AS1,2,0,-1,-1,10,20,30;", kTimeout), "\\");
  EXPECT_EQ(client.request("F;"), "0,2,0,0\\");
  EXPECT_EQ(client.request("C;"), "10.000,20.000,30.000\\");
  EXPECT_TRUE(controller.waitForOutput("Excitation: TRITC 550/600\n", kTimeout)) << controller.out();
  EXPECT_TRUE(controller.waitForOutput("Emission: DAPI 460/ 40\n", kTimeout)) << controller.out();
  // Re-homing the wheels puts them back on their working filters.
  EXPECT_EQ(client.request("REHOME,1;", kTimeout), "\\");
  EXPECT_EQ(client.request("F;"), "0,1,1,0\\");
  quit(client);
}

}  // namespace
