// The filter wheels, filter sets and the lens changer end to end: the controller positions
// its wheels at start-up, serves the filter and lens commands, keeps the active sets across a
// restart, follows the eyepiece wheel on the simulated IO board and searches the wheels'
// reference points on the simulated stage motor controller.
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
#include "tests/support/text_count.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;

using rktest::eventually;

// One illumination shutter besides the camera's.
const std::string kShutters =
    "[Shutter Configuration]\nNumber of Illumination Shutters = 1\nNumber of Emission Shutters = 1\n"
    "[Illumination Shutter 1]\nShutter Name = LAMP\nController Type = 4\nLight Source Type = 100\nChannel = 2\n"
    "[Emission Shutter 1]\nShutter Name = CAM\nController Type = 4\nLight Source Type = 110\nChannel = 1\n";

// The configuration tool writes the eyepiece set beside the others, wheel or not.
const char* kNoEyepieceWheel = "[Eyepiece Filter Wheel]\nFilter Name = Eyepiece\nHome Position Offset = 0\n";

// The wheel sections; motor keys of each wheel follow its name.
std::string wheels(const std::string& ndMotor = "", const std::string& exMotor = "", const std::string& emMotor = "",
                   int epWheels = 0, const std::string& epSection = kNoEyepieceWheel) {
  // Configures one ND, one EX and one EM wheel plus one extra EX set named Blue. epWheels sets the
  // eyepiece count and epSection replaces the eyepiece section. Only EX has a home offset, 0.25,
  // and ND's filter named 100% is the blank one chosen at start-up.
  return "[Filter Wheel Configuration]\nNumber of ND Filter Wheels = 1\nNumber of EX Filter Wheels = 1\n"
         "Number of EM Filter Wheels = 1\nNumber of EP Filter Wheels = " + std::to_string(epWheels) +
         "\nNumber of Extra EX Filter Sets = 1\n"
         "[Neutral Density Filter Wheel]\nFilter Name = Neutral\n" + ndMotor +
         "Motion Source = Motorized\nFull Travel = 4\nNumber of Filters = 4\nFilter Names = Block 10% 100% Open\n"
         "Filter Values 1 = 9 1 0.05 0\nFilter Pos = 0 1 2 3\n"
         "[Excitation Filter Wheel]\nFilter Name = Excitation\n" + exMotor +
         "Motion Source = Motorized\nFull Travel = 4\nLight Source Type = 100\nNumber of Filters = 4\n"
         "Filter Names = DAPI FITC TRITC Cy5\nFilter Values 1 = 350 490 550 650\nFilter Values 2 = 460 525 600 670\n"
         "Filter Values 3 = 0 0 0 0\nFilter Pos = 0.0 1.0 2.0 3.0\nHome Position Offset = 0.25\n"
         "[Extra Excitation Filter Set 1]\nFilter Set Name = Blue\nLight Source Type = 100\nNumber of Filters = 2\n"
         "Filter Names = BFP CFP\nFilter Values 1 = 380 430\nFilter Values 2 = 450 480\nFilter Values 3 = 0 0\n"
         "Filter Pos = 0 2\nHome Position Offset = 0\n"
         "[Emission Filter Wheel]\nFilter Name = Emission\n" + emMotor +
         "Motion Source = Motorized\nFull Travel = 4\nNumber of Filters = 3\nFilter Names = DAPI FITC TRITC\n"
         "Filter Values 1 = 460 525 600\nFilter Values 2 = 40 30 40\nFilter Values 3 = 0 0 0\nFilter Pos = 0 1 2\n"
         "Home Position Offset = 0\n" + epSection;
}

// Three lens positions, named 10x, 20x and 40x, at 0, 10 and 20.
const std::string kLens =
    "[Lens Motor]\nAxis Name = Lens\nMotion Source = Motorized\nNumber of Resting Positions = 3\n"
    "Resting Position Names = 10x 20x 40x\nResting Position Locations = 0 10 20\n";

// The instrument on the simulated IO board (the illumination shutter's) and stage motor
// controller (used by the home search only).
class Filters : public rktest::ControllerTest {
 protected:
  // Each test gets a simulator with the IO board "qvio" and the stage controller "tm32". The
  // variable hands the controller the simulator's folder, and TearDown removes it again.
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"qvio", "tm32"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }

  // The lens and shutter sections always follow the wheels. "-e" is the default argument, and
  // tests that need more console detail add "-v".
  ControllerClient startInstrument(const std::string& filterWheels = wheels(), const Strings& args = {"-e"}) {
    start(args, "[MIC]\nChassis Model = 4\n" + filterWheels + kLens + kShutters);
    return connectAndInit();
  }
  // Ends the run with QUIT and starts the controller again on the INI file it left.
  void restart(ControllerClient& client) {
    // Shuts the running controller down cleanly before a new one starts in the same root, so the
    // second run reads the INI file the first one left.
    EXPECT_EQ(client.request("QUIT;"), "\\");
    EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
    EXPECT_EQ(controller.waitForExit(kTimeout), 0);
    client.disconnect();
    // The second start passes "-nopw" and "-e" itself and reconnects on the same port, retrying
    // only while the controller is running.
    ASSERT_TRUE(controller.start(root.path(), {"-nopw", "-e"}));
    ASSERT_TRUE(client.connect(port, kTimeout, [this] { return controller.running(); }));
    EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\");
  }
  // Returns one section, from its header up to but not including the newline before the next
  // header, or to the end of the file; it returns "" if the header is absent. So the section's
  // last line comes back without its newline.
  std::string section(const std::string& name) {
    std::string ini = rktest::readFile(root.iniPath());
    size_t at = ini.find("[" + name + "]");
    if (at == std::string::npos) return "";
    size_t end = ini.find("\n[", at + 1);
    return ini.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(Filters, StartUpPutsTheWheelsOnTheirWorkingFilters) {
  // "-v" makes the console print the chosen ND blank location.
  ControllerClient client = startInstrument(wheels(), {"-e", "-v"});
  // ND on its blank stop (the one named 100%), EX and EM on filter 1, no eyepiece wheel.
  EXPECT_EQ(client.request("F;"), "2,1,1,0\\");
  std::string report = client.request("?;");
  EXPECT_NE(report.find("F,2,1,1,0;"), std::string::npos) << report;
  // The H line holds the active EX, EM and eyepiece set IDs, all 0 at start-up.
  EXPECT_NE(report.find("H,0,0,0;"), std::string::npos) << report;
  EXPECT_NE(controller.out().find("ND blank location = 2"), std::string::npos);
}

TEST_F(Filters, ConsoleKeysStepTheWheels) {
  ControllerClient client = startInstrument();
  ASSERT_TRUE(controller.sendKeys("-"));  // EX forward
  // Console keys act asynchronously, so the test polls F until the expected positions appear.
  EXPECT_TRUE(eventually([&] { return client.request("F;") == "2,2,1,0\\"; })) << client.request("F;");
  ASSERT_TRUE(controller.sendKeys("/"));  // ND forward
  EXPECT_TRUE(eventually([&] { return client.request("F;") == "3,2,1,0\\"; })) << client.request("F;");
  ASSERT_TRUE(controller.sendKeys("*"));  // EX back
  EXPECT_TRUE(eventually([&] { return client.request("F;") == "3,1,1,0\\"; })) << client.request("F;");
}

TEST_F(Filters, MoveCommandsCheckEveryNumberFirst) {
  ControllerClient client = startInstrument();
  struct Step {
    const char* command;
    const char* reply;
    const char* positions;  // "F" afterwards
  };
  // Every number is checked before anything moves: EXEM,0,99 leaves EX on 2 because EM 99 fails.
  // The letters set the order of the numbers, so exemnd,1,0,3 puts EX on 1, EM on 0 and ND on 3,
  // and lower case is accepted.
  const Step steps[] = {
      {"EX,2;", "\\", "2,2,1,0\\"},
      {"EX,9;", "!9 is an invalid Excitation filter number.\n\\", "2,2,1,0\\"},
      {"EX,-1;", "!-1 is an invalid Excitation filter number.\n\\", "2,2,1,0\\"},
      {"FILT,1,2;", "!SYNTAX ERROR: use \"FILT,1,2,3,\"\n\\", "2,2,1,0\\"},
      {"EXEM,0,99;", "!99 is an invalid Emission filter number.\n\\", "2,2,1,0\\"},
      {"NDEXEM,0,3,2;", "\\", "0,3,2,0\\"},
      {"exemnd,1,0,3;", "\\", "3,1,0,0\\"},
      {"NDEX,a,1;", "!SYNTAX ERROR: use \"FILT,1,2,3,\"\n\\", "3,1,0,0\\"},
      {"EP,0;", "!0 is an invalid Eyepiece filter number.\n\\", "3,1,0,0\\"},
  };
  // F must still match after every step, which shows that a refused command moved nothing.
  for (const Step& s : steps) {
    EXPECT_EQ(client.request(s.command), s.reply) << s.command;
    EXPECT_EQ(client.request("F;"), s.positions) << s.command;
  }
  // A move is reported once by "?".
  client.request("?;");
  EXPECT_EQ(client.request("EM,2;"), "\\");
  std::string report = client.request("?;");
  EXPECT_NE(report.find("F,3,1,2,0;"), std::string::npos) << report;
  // A second report has no F line, since nothing moved between the two.
  EXPECT_EQ(client.request("?;").find("F,"), std::string::npos);
  // Refused commands are also written to the log.
  EXPECT_NE(root.logText().find("99 is an invalid Emission filter number."), std::string::npos);
}

TEST_F(Filters, FilterListsAndLenses) {
  ControllerClient client = startInstrument();
  EXPECT_EQ(client.request("GET_EX;"), "4,DAPI,350,460,0,FITC,490,525,0,TRITC,550,600,0,Cy5,650,670,0;\\");
  // rfind from position 0 can only match at the start, so this checks a prefix of the reply.
  EXPECT_EQ(client.request("GET_ND;").rfind("4,Block,9.000000,0.000000,0.000000,10%,1.000000,", 0), 0u);
  // With no eyepiece wheel, the list is empty.
  EXPECT_EQ(client.request("GET_EP;"), "0;\\");
  EXPECT_EQ(client.request("GET_LENS;"),
            "3,10x,0.000000,0.000000,0.000000,20x,0.000000,0.000000,0.000000,40x,0.000000,0.000000,0.000000;\\");
  EXPECT_EQ(client.request("LENS,5;"), "!Invalid lens number.\\");
  EXPECT_EQ(client.request("LENS;"), "!SYNTAX ERROR: use LENS,NUMBER\\");
  // A move to the position the lens already holds gets the same empty reply.
  EXPECT_EQ(client.request("LENS,2;"), "\\");
  EXPECT_EQ(client.request("LENS,2;"), "\\");
  EXPECT_EQ(client.request("LENS,-1;"), "!Invalid lens number.\\");
}

TEST_F(Filters, ActiveSetsChangeTheTablesAndSurviveARestart) {
  ControllerClient client = startInstrument();
  // Drains pending reports before the set change.
  client.request("?;");
  EXPECT_EQ(client.request("GET_FILT_SET_INFO;"), "1,2,0,Standard,Blue,0,0\\");
  // Passing -1 for EM and eyepiece left both at 0, as the reply shows.
  EXPECT_EQ(client.request("SET_ACTV_FILT_SET,1,-1,-1;"), "1,0,0\\");
  std::string report = client.request("?;");
  EXPECT_NE(report.find("H,1,0,0;"), std::string::npos) << report;
  // The blue set's table, EX on its filter 1 and EM on its own again.
  EXPECT_EQ(client.request("GET_EX;"), "2,BFP,380,450,0,CFP,430,480,0;\\");
  EXPECT_EQ(client.request("F;"), "2,1,1,0\\");
  // The active set is written into the INI file at once.
  EXPECT_NE(section("Filter Wheel Configuration").find("Active EX Filter Set ID = 1"), std::string::npos)
      << section("Filter Wheel Configuration");
  EXPECT_EQ(client.request("SET_ACTV_FILT_SET,0,0,5;"),
            "!VALIDATION ERROR: the requested eyepiece filter set ID (5) is out of range.\n\\");
  // Only EX sets 0 and 1 exist, so 2 is out of range.
  EXPECT_EQ(client.request("SET_ACTV_FILT_SET,2,0,0;"),
            "!VALIDATION ERROR: the requested excitation filter set ID (2) is out of range.\n\\");
  EXPECT_EQ(client.request("SET_ACTV_FILT_SET,0,x,0;"), "!SNYTAX ERROR: unable to parse the emission filter set ID.\n\\");
  EXPECT_EQ(client.request("SET_ACTV_FILT_SET,0,0;"),
            "!SYNTAX ERROR: use \"SET_ACTV_FILT_SET, ExFiltSetID, EmFiltSetID, EPFilterSetID\"\n\\");
  EXPECT_EQ(client.request("GET_ACTV_FILT_SET;"), "1,0,0\\");

  // After the restart, the active set and Blue's table are back, and the third field of
  // GET_FILT_SET_INFO reads 1 where it read 0 before.
  restart(client);
  EXPECT_EQ(client.request("GET_ACTV_FILT_SET;"), "1,0,0\\");
  EXPECT_EQ(client.request("GET_FILT_SET_INFO;"), "1,2,1,Standard,Blue,0,0\\");
  EXPECT_EQ(client.request("GET_EX;"), "2,BFP,380,450,0,CFP,430,480,0;\\");
}

TEST_F(Filters, SetFilterRewritesTheEntryWithoutTheHomeOffset) {
  ControllerClient client = startInstrument();
  // Success comes in the error form, as the client has always received it.
  EXPECT_EQ(client.request("SET_FILTER,EX,1,GFP,488,510,0;"), "!\\");
  // EX entry 1 changed from FITC to GFP, and all values were rewritten with three decimals. The
  // positions stay at 0.0 to 3.0, without the 0.25 home offset.
  std::string ex = section("Excitation Filter Wheel");
  EXPECT_NE(ex.find("Filter Names = DAPI GFP TRITC Cy5\n"), std::string::npos) << ex;
  EXPECT_NE(ex.find("Filter Values 1 = 350.000 488.000 550.000 650.000\n"), std::string::npos) << ex;
  EXPECT_NE(ex.find("Filter Pos = 0.0 1.0 2.0 3.0\n"), std::string::npos) << ex;
  EXPECT_EQ(client.request("SET_FILTER,XX,1,a,1,2,3;"),
            "!SYNTAX_ERROR: invalid turret (XX)\"SET_FILTER,Turret,pos,name,val1,val2,val3,[stop]\"\n\\");
  // EM has three filters at positions 0 to 2, so stop 3 is refused.
  EXPECT_EQ(client.request("SET_FILTER,EM,3,a,1,2,3;"), "!SYNTAX_ERROR: invalid stop 3 max(3)\n\\");
  EXPECT_EQ(client.request("SET_FILTER,EM,1,a,1,2;"),
            "!SYNTAX_ERROR: use \"SET_FILTER,Turret,pos,name,val1,val2,val3,[stop]\"\n\\");
  // The turret's own check: no turret, no mirror 1.
  EXPECT_EQ(client.request("SET_FILTER,MT,1,a,1,2,3;"), "!SYNTAX_ERROR: invalid stop 1 max(0)\n\\");
  // A position given by the client is stored as given.
  EXPECT_EQ(client.request("SET_FILTER,nd,3,Half,0.3,0,0,3.5;"), "!\\");
  // ND's fourth position, 3.0, became 3.5.
  EXPECT_NE(section("Neutral Density Filter Wheel").find("Filter Pos = 0.0 1.0 2.0 3.5"), std::string::npos)
      << section("Neutral Density Filter Wheel");

  restart(client);
  // The rewritten names and values survive the restart.
  EXPECT_EQ(client.request("GET_EX;"), "4,DAPI,350,460,0,GFP,488,510,0,TRITC,550,600,0,Cy5,650,670,0;\\");
  EXPECT_NE(client.request("GET_ND;").find(",Half,0.300000,0.000000,0.000000;"), std::string::npos);
}

TEST_F(Filters, RotationSpeedAndRelativeMoves) {
  ControllerClient client = startInstrument();
  // ROT replies empty, and the resulting speed factor appears only on the console.
  EXPECT_EQ(client.request("ROT,250;"), "\\");
  EXPECT_TRUE(controller.waitForOutput("Filter rotation speed set to 2.0X base velocity.", kTimeout));
  EXPECT_EQ(client.request("ROT,50;"), "\\");
  EXPECT_TRUE(controller.waitForOutput("Filter rotation speed set to 1.5X base velocity.", kTimeout));
  EXPECT_EQ(client.request("ROT;"), "!Provide a new rotation speed with the ROT command.\\");
  // A relative move leaves the filter: "F" no longer names it.
  EXPECT_EQ(client.request("REM,0.5;"), "\\");
  // EM reads -1 while it is off a filter. The refused RND leaves that unchanged, and EM,2 puts it
  // back on filter 2.
  EXPECT_EQ(client.request("F;"), "2,1,-1,0\\");
  EXPECT_EQ(client.request("RND;"), "!SYNTAX ERROR: use \"REX, or REM, or RND,dDistance,\"\n\\");
  EXPECT_EQ(client.request("F;"), "2,1,-1,0\\");
  EXPECT_EQ(client.request("EM,2;"), "\\");
  EXPECT_EQ(client.request("F;"), "2,1,2,0\\");
}

// ---- the eyepiece wheel on the simulated IO board ----

const char* kEyepieceWheel =
    "[Eyepiece Filter Wheel]\nFilter Name = Eyepiece\nMotion Source = Manual\nMotor Type = 14004\n"
    "Number of Filters = 3\nFilter Names = DAPI FITC TRITC\nFilter Pos = 0 1 2\nMIC ID = 2\nHome Position Offset = 0\n";

class Eyepiece : public Filters {
 protected:
  // One manual eyepiece wheel with MIC ID 2 on the IO board, with verbose output so the check-mode
  // line is printed.
  ControllerClient startWithBoard() { return startInstrument(wheels("", "", "", 1, kEyepieceWheel), {"-e", "-v"}); }
  // Register 3: the wheel's identifier in bits 3..5, its position code (position + 1) below.
  void sensor(int id, int code) { sim->ask("qvio.reg 3 " + std::to_string(id << 3 | code)); }
};

TEST_F(Eyepiece, TheWheelsFollowTheEyepieceAndAnUnpluggedWheelIsReportedOnce) {
  ControllerClient client = startWithBoard();
  EXPECT_NE(controller.out().find("Eyepiece filter check mode=4"), std::string::npos);
  client.request("?;");
  // 2 << 3 | 3 writes 19: wheel ID 2, matching MIC ID 2, with position code 3, which is position
  // 2. EX, EM and the eyepiece follow to 2 while ND stays.
  sensor(2, 3);
  EXPECT_TRUE(eventually([&] { return client.request("F;") == "2,2,2,2\\"; })) << client.request("F;");
  EXPECT_NE(root.logText().find("Eyepiece filter wheel ID 2 is now connected."), std::string::npos);

  // 7 << 3 | 0 writes 56, ID 7 with code 0, which the controller reports as unplugged error 903.
  sensor(7, 0);
  std::string unplugged = "E,903,5,The eyepiece filter wheel has been unplugged, please re-connect to continue.\n;";
  std::string reports;
  // Reports are gathered across polls, since each "?" returns only what is new.
  EXPECT_TRUE(eventually([&] {
    reports += client.request("?;");
    return reports.find(unplugged) != std::string::npos;
  })) << reports;
  // It stays unplugged: no second report.
  auto t0 = std::chrono::steady_clock::now();
  // One more second of polling shows the error is not repeated.
  while (rktest::secondsSince(t0) < 1) {
    reports += client.request("?;");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(rktest::countOf(reports, "903"), 1) << reports;
}

// ---- the home search on the simulated stage motor controller ----

TEST_F(Filters, StartUpHomeSearchFindsTheTravelEndsAndReportsAWheelWithoutOne) {
  // ND and EX reach their minimum ends 3 units away; EM's is far beyond two turns.
  sim->ask("tm32.travel 1 -3 100000");
  sim->ask("tm32.travel 2 -3 100000");
  // These keys follow each wheel's Motor Number: a minimum limit switch, homing in the -1
  // direction, and the speed tables.
  const std::string motor =
      "Motor Type = 10003\nMin Limit Switch = 1\nInitialization Direction = -1\nBase Velocity = 1\n"
      "Velocity Table = 20 20 20 20\nAcceleration Table = 100 100 100 100\n";
  port = rktest::freeTcpPort();
  launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
                 std::to_string(port) + "\nKeypad Type = 0\n" + rktest::stageAxesIni() + "[USB Devices]\n" +
                 USBCTL_sGuidText(USBCTL_GUID_TM32) + rktest::usbTimeout() + rktest::kDefaultShutterIni +
                 wheels("Motor Number = 1\n" + motor, "Motor Number = 2\n" + motor, "Motor Number = 3\n" + motor));
  ControllerClient client = connectAndInit();
  Strings sent = rktest::withoutCr(sim->transcript("tm32"));
  for (const char* ch : {"1", "2", "3"}) {
    std::string c = ch;
    // Each channel goes through the same first attempt: limit enabled, a relative move of -8,
    // limit reset, position set to zero.
    EXPECT_TRUE(rktest::inOrder(sent, {"WLIME," + c + ",1", "MR," + c + ",      -8.000", "WLIME," + c + ",0",
                                       "WP," + c + ",0.000000"}))
        << c << ::testing::PrintToString(sent);
  }
  // Only EM tried again, at the slower speed.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "WV1,3,10.000000"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "WV1,1,10.000000"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "MR,3,      -8.000"), 3);
  // The failed wheel is posted as error 901 and also printed on stderr.
  std::string report = client.request("?;");
  EXPECT_NE(report.find("E,901,3,Unable to initialize filter wheel.  Check installation and reinitialize.\n;"),
            std::string::npos)
      << report;
  EXPECT_NE(controller.err().find("ERROR: unable to locate Emission filter home position.\n"), std::string::npos);
  // Position 0 is 0.01 inside the end: ND's blank filter 2 (+ 0.25 offset of EX's filter 1).
  EXPECT_EQ(client.request("F;"), "2,1,1,0\\");
  // The ND and EX moves are not waited for.
  auto at = [&](int channel, const std::string& position) {
    return eventually([&] {
      return sim->ask("tm32.channel " + std::to_string(channel)).at(0).find(" position=" + position + " ") !=
             std::string::npos;
    });
  };
  // ND's blank filter 2 stands at 2.000, and EX's filter 1 at 1.0 + 0.25 = 1.250.
  EXPECT_TRUE(at(1, "2.000")) << sim->ask("tm32.channel 1")[0];
  EXPECT_TRUE(at(2, "1.250")) << sim->ask("tm32.channel 2")[0];
  // The same clean shutdown that restart performs.
  EXPECT_EQ(client.request("QUIT;"), "\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
}

}  // namespace
