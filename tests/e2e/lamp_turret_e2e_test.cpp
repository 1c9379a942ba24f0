// Lamps, the mirror turret and the Olympus control unit end to end: the controller in stage
// emulation with an emulated lamp, with qvsim's Olympus unit on COM2, and with the turret on
// a power output of qvsim's stage motor controller.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/stage_sim.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;

const char kStartupFailure[] =
    "!!400,0,Can not recover from system initialization failure. Check RK display and restart.\n\\";
const char kXenon[] =
    "Number of Lamps = 1\n[Lamp 1]\nInterface = Emulated\nName = Xe, 100 W\nNo Shutoff Time = 4\n"
    "No Restrike Time = 3\n";
const char kThreeMirrors[] =
    "[Mirror Turret Motor]\nNumber of Filters = 3\nMirror1 = 0 DAPI 350 460 0\nMirror2 = 1 FITC 490 525 0\n"
    "Mirror3 = 2 TRITC 550 600 0\n";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The whole number after "key = " in the INI text, or -1.
int iniInt(const std::string& ini, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(ini, m, std::regex(key + " = (-?[0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

using Lamp = rktest::ControllerTest;

TEST_F(Lamp, SwitchesByItsRulesAndKeepsItsAgeThroughTheShutDown) {
  start({"-v"}, kXenon);  // info lines go to the log file too
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("GET_LAMPS;"), "1,Xe  100 W\\");
  EXPECT_EQ(client.request("LAMP,1,1;"), "\\");
  auto switchedOn = std::chrono::steady_clock::now();
  EXPECT_TRUE(has(client.request("?;"), "B,1;"));
  // The no-shut-off time has 3 or 4 whole seconds left, whichever second it is.
  const std::regex notYet(R"(!!700,5,Lamp 1 will be ready in [34] seconds\.\n\\)");
  EXPECT_TRUE(std::regex_match(client.request("LAMP,1,0;"), notYet));
  EXPECT_TRUE(std::regex_match(client.request("LAMP_CHECK,1,0;"), std::regex(R"([34]\\)")));
  EXPECT_EQ(client.request("LAMP,3,1;"), "!!705,4,Invalid lamp number.\\");
  EXPECT_EQ(client.request("LAMP,x,1;"), "!!705,4,Invalid lamp number.\\");
  EXPECT_EQ(client.request("LAMP;"), "!SYNTAX ERROR: use \"LAMP,lampNum,newState\"\n\\");

  EXPECT_EQ(client.request("LAMP_REINIT;"), "\\");
  EXPECT_EQ(client.request("LAMP_STATUS;"), "1\\");
  EXPECT_EQ(client.request("LAMP_SETAGE,1,5400;"), "\\");
  EXPECT_EQ(client.request("LAMP_GETAGE;"), "1.5\\");
  EXPECT_TRUE(has(client.request("?;"), "G, 1.5;"));

  // The shut-down waits for the no-shut-off time before it switches the lamp off.
  EXPECT_EQ(client.request("QUIT;"), "\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_GE(rktest::secondsSince(switchedOn), 3.0);
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  EXPECT_TRUE(has(root.logText(), "Emulated Lamp: \"Xe  100 W\" is now off.\n")) << root.logText();
  std::string ini = rktest::readFile(root.iniPath());
  EXPECT_GE(iniInt(ini, "Bulb Age"), 5400) << ini;
  EXPECT_EQ(iniInt(ini, "Ignition Count"), 1) << ini;
}

// ---- the Olympus control unit on COM2 of qvsim ----

class OlympusUnit : public rktest::ControllerTest {
 protected:
  void SetUp() override { sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"oly"}); }
  std::string unitIni() const {
    return "[Serial Ports]\nCOM2 = " + (sim->folder() / "COM2").string() +
           "\n[Olympus Control Unit]\nMotorized Mirror Unit = 1\nOlympus Control Channel = 2\n" + kThreeMirrors;
  }
  Strings sent() { return sim->newCommands("oly"); }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(OlympusUnit, MovesTheMirrorUnitAndLogsOutAtQuit) {
  start({}, unitIni());
  ControllerClient client = connectAndInit();
  EXPECT_EQ(sent().at(0), "1LOG IN\\r\\n");
  client.request("?;");  // the full status after "INIT"
  sent();

  EXPECT_EQ(client.request("MT_SET_POS,2;"), "\\");
  EXPECT_EQ(sent(), Strings{"1MU 3\\r\\n"});
  EXPECT_EQ(client.request("MT_GET_POS;"), "2\\");
  EXPECT_TRUE(has(client.request("?;"), "m,2;"));
  sent();
  EXPECT_EQ(client.request("MIRROR,7;"), "!MIRROR: Unable to move to requested position (7)\n\\");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(client.request("MIRROR,4;"), "\\");
  EXPECT_EQ(sent(), Strings{"1MU 4\\r\\n"});
  EXPECT_FALSE(has(client.request("?;"), "m,"));
  EXPECT_EQ(client.request("MT_SET_POS,9;"), "!MT_SET_POS: Unable to move to requested position (9)\n\\");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(client.request("GET_MT;"), "3,DAPI,350,460,0,0,FITC,490,525,0,1,TRITC,550,600,0,2;\\");

  EXPECT_EQ(client.request("QUIT;"), "\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  EXPECT_EQ(sent(), Strings{"1LOG OUT\\r\\n"});
  EXPECT_TRUE(has(sim->ask("oly.state").at(0), " loggedin=0 "));
}

TEST_F(OlympusUnit, AnUnansweredLogInEndsTheStartUp) {
  sim->ask("oly.silence");
  start({}, unitIni());
  ControllerClient client = connect();
  controller.closeStdin();  // no operator: the key prompts return at once
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), kStartupFailure);
  EXPECT_GE(rktest::secondsSince(t0), 4.5);  // the unit's 5 s reply time-out
  EXPECT_EQ(controller.waitForExit(kTimeout), 255);
  EXPECT_TRUE(has(controller.err(), " - Error: invalid response attempting to set Remote Mode.\n")) << controller.err();
}

// ---- the turret motor on power output 14 of qvsim's stage motor controller ----

class TurretMotor : public rktest::ControllerTest {
 protected:
  ~TurretMotor() override { unsetenv("RK200_USB_SIM_DIR"); }

  // The simulator with its controller and the turret's ring, then the controller on it.
  ControllerClient startOnController(const std::string& firmware) {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"tm32,firmware=" + firmware});
    sim->ask("tm32.turret 14 on");
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
    port = rktest::freeTcpPort();
    launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
                   std::to_string(port) + "\nKeypad Type = 0\n" + rktest::stageAxesIni() + "[USB Devices]\n" +
                   USBCTL_sGuidText(USBCTL_GUID_TM32) + rktest::usbTimeout() + kThreeMirrors +
                   "Motor Number = 14\nAxis Name = MIRROR\n" + rktest::kDefaultShutterIni);
    return connectAndInit();
  }
  // The turret channel's commands since the last call, without the status polls and the
  // chassis start's EPROM check.
  Strings sent() {
    Strings out;
    for (const std::string& c : sim->newCommands("tm32"))
      if (c.find(",14") != std::string::npos && c.compare(0, 3, "RS,") != 0 && c.compare(0, 5, "RVER,") != 0)
        out.push_back(c);
    return out;
  }
  void quit(ControllerClient& client) {
    EXPECT_EQ(client.request("QUIT;"), "\\");
    EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
    EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(TurretMotor, HomesAtStartUpAndTurnsByDetents) {
  ControllerClient client = startOnController("6");
  EXPECT_EQ(sent(), (Strings{"WLIME,14,0", "PWR,14,1.0000", "WLIME,14,8", "PWR,14,2.0000", "PWR,14,0.0000"}));
  EXPECT_EQ(client.request("MT_GET_POS;"), "0\\");
  EXPECT_EQ(client.request("MT_SET_POS,3;"), "\\");
  EXPECT_EQ(sent(), (Strings{"WLIME,14,0", "PWR,14,1.0000", "PWR,14,1.0000", "PWR,14,1.0000", "WLIME,14,3",
                             "PWR,14,2.0000", "PWR,14,0.0000"}));
  EXPECT_EQ(client.request("MT_GET_POS;"), "3\\");

  // A ring that does not turn: the step gives up after 10 s and the detent is not known.
  sim->ask("tm32.turret 14 stuck");
  EXPECT_EQ(client.request("MT_SET_POS,5;", kTimeout), "!MT_SET_POS: Unable to move to requested position (5)\n\\");
  EXPECT_TRUE(has(controller.err(), "Timeout while moving MIRROR\n")) << controller.err();
  Strings afterStuck = sent();
  ASSERT_FALSE(afterStuck.empty());
  EXPECT_EQ(afterStuck.back(), "PWR,14,0.0000");  // the power went off
  EXPECT_EQ(client.request("MT_GET_POS;"), "-1\\");
  quit(client);
}

TEST_F(TurretMotor, OldFirmwareHomesThroughTheController) {
  ControllerClient client = startOnController("2.37");
  EXPECT_EQ(sent(), (Strings{"HOME,14", "PWR,14,0.0000"}));
  EXPECT_EQ(client.request("MT_SET_POS,5;"), "\\");
  EXPECT_EQ(sent(), (Strings{"PWR,14,-1.0000", "PWR,14,0.0000"}));
  EXPECT_EQ(client.request("MT_GET_POS;"), "5\\");
  quit(client);
}

}  // namespace
