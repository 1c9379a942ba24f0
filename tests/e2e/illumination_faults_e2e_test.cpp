// Illumination after device faults and against hostile numbers, end to end: filter wheels and
// the mirror turret on qvsim's stage motor controller stay true after a refused, unanswered or
// stuck move; filter, relative-move, calibration, speed-test and lamp-age commands refuse what
// cannot be stored or sent; the lasers of a lost laser module and the light engine after a lost
// line come back sound.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <regex>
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

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether commands begin, in this order, with each of the wanted prefixes.
bool inOrder(const Strings& commands, const Strings& wanted) {
  size_t w = 0;
  for (const std::string& c : commands)
    if (w < wanted.size() && c.compare(0, wanted[w].size(), wanted[w]) == 0) ++w;
  return w == wanted.size();
}

using rktest::eventually;

// The wheel motors: a home search against the minimum end, which the simulator puts 3 units
// below position 0.
const std::string kWheelMotor =
    "Motor Type = 10003\nMin Limit Switch = 1\nInitialization Direction = -1\nBase Velocity = 1\n"
    "Velocity Table = 20 20 20 20\nAcceleration Table = 100 100 100 100\n";

// EX on channel 1 (home offset 0.25), EM on 2, ND on 3; EX's extra set has no home offset.
std::string wheelsOnController() {
  return "[Filter Wheel Configuration]\nNumber of ND Filter Wheels = 1\nNumber of EX Filter Wheels = 1\n"
         "Number of EM Filter Wheels = 1\nNumber of EP Filter Wheels = 0\nNumber of Extra EX Filter Sets = 1\n"
         "[Neutral Density Filter Wheel]\nFilter Name = Neutral\nMotor Number = 3\n" + kWheelMotor +
         "Motion Source = Motorized\nFull Travel = 4\nNumber of Filters = 4\nFilter Names = Block 10% 100% Open\n"
         "Filter Values 1 = 9 1 0.05 0\nFilter Pos = 0 1 2 3\n"
         "[Excitation Filter Wheel]\nFilter Name = Excitation\nMotor Number = 1\n" + kWheelMotor +
         "Motion Source = Motorized\nFull Travel = 4\nLight Source Type = 100\nNumber of Filters = 4\n"
         "Filter Names = DAPI FITC TRITC Cy5\nFilter Values 1 = 350 490 550 650\nFilter Values 2 = 460 525 600 670\n"
         "Filter Values 3 = 0 0 0 0\nFilter Pos = 0.0 1.0 2.0 3.0\nHome Position Offset = 0.25\n"
         "[Extra Excitation Filter Set 1]\nFilter Set Name = Blue\nLight Source Type = 100\nNumber of Filters = 2\n"
         "Filter Names = BFP CFP\nFilter Values 1 = 380 430\nFilter Values 2 = 450 480\nFilter Values 3 = 0 0\n"
         "Filter Pos = 0 2\n"
         "[Emission Filter Wheel]\nFilter Name = Emission\nMotor Number = 2\n" + kWheelMotor +
         "Motion Source = Motorized\nFull Travel = 4\nNumber of Filters = 3\nFilter Names = DAPI FITC TRITC\n"
         "Filter Values 1 = 460 525 600\nFilter Values 2 = 40 30 40\nFilter Values 3 = 0 0 0\nFilter Pos = 0 1 2\n"
         "Home Position Offset = 0\n"
         "[Eyepiece Filter Wheel]\nFilter Name = Eyepiece\nHome Position Offset = 0\n";
}

const char kThreeMirrors[] =
    "[Mirror Turret Motor]\nNumber of Filters = 3\nMirror1 = 0 DAPI 350 460 0\nMirror2 = 1 FITC 490 525 0\n"
    "Mirror3 = 2 TRITC 550 600 0\nMotor Number = 12\nAxis Name = MIRROR\n";

// The wheels and the mirror turret on the simulated stage motor controller.
class OnTheController : public rktest::ControllerTest {
 protected:
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"tm32"});
    for (const char* ch : {"1", "2", "3"}) sim->ask(std::string("tm32.travel ") + ch + " -3 100000");
    sim->ask("tm32.turret 12 on");
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }

  ControllerClient startInstrument() {
    port = rktest::freeTcpPort();
    launch({}, ini());
    ControllerClient client = connectAndInit();
    // The start-up moves of ND and EX are not waited for.
    EXPECT_TRUE(eventually([&] { return at(1, "1.250") && at(3, "2.000"); })) << sim->ask("tm32.channel 1")[0];
    sim->newCommands("tm32");
    return client;
  }
  std::string ini() {
    return "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 103\nNetwork Port = " +
           std::to_string(port) + "\nKeypad Type = 0\n" + rktest::stageAxesIni() + "[USB Devices]\n" +
           USBCTL_sGuidText(USBCTL_GUID_TM32) + rktest::usbTimeout() + rktest::kDefaultShutterIni +
           wheelsOnController() + kThreeMirrors;
  }
  bool at(int channel, const std::string& position) {
    return has(sim->ask("tm32.channel " + std::to_string(channel)).at(0), " position=" + position + " ");
  }
  // The commands of the wheels' and the turret's channels since the last look, without the
  // status polls.
  Strings sent() {
    Strings out;
    for (const std::string& c : sim->newCommands("tm32")) {
      if (c.compare(0, 3, "RS,") == 0 || c.compare(0, 5, "RVER,") == 0) continue;
      static const std::regex kOurs(R"(^[A-Z0-9]+,(1|2|3|12)(,.*)?$)");
      if (std::regex_match(c, kOurs)) out.push_back(c);
    }
    return out;
  }
  // Ends the run and starts the controller again on the INI file it left.
  void restart(ControllerClient& client) {
    quit(client);
    client.disconnect();
    ASSERT_TRUE(controller.start(root.path(), {"-nopw"}));
    ASSERT_TRUE(client.connect(port, kTimeout, [this] { return controller.running(); }));
    EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\");
  }
  std::string section(const std::string& name) {
    std::string text = rktest::readFile(root.iniPath());
    size_t from = text.find("[" + name + "]");
    if (from == std::string::npos) return "";
    size_t end = text.find("\n[", from + 1);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

// One refused, unanswered or stuck move and what comes after the fault is cleared.
struct RefusedMove {
  const char* name;
  Strings faults;         // simulator requests before the command
  const char* command;    // the failing command
  const char* reply;
  const char* query;      // "F;" or "MT_GET_POS;"
  const char* after;      // its reply after the failure
  Strings sentOnFault;    // commands of the channel during the failing command (prefixes)
  Strings repairs;        // simulator requests that end the fault
  const char* next;       // the next command
  const char* nextAfter;  // the query's reply after it
  Strings sentOnNext;     // what the next command sends (prefixes, in order)
  int channel;            // the channel that must stand at...
  const char* standsAt;   // ...this position ("tm32.channel" text)
};

TEST_F(OnTheController, ARefusedMoveLeavesTheWheelOrTurretUnknownAndTheNextMoveSound) {
  ControllerClient client = startInstrument();
  const RefusedMove rows[] = {
      // The wheel reads the filter it stands at, read back from the controller: the next move
      // starts from there.
      {"refused wheel move", {"tm32.refuse MA 1"}, "EX,3;", "!Unable to move filter wheels\n\\", "F;", "2,1,1,0\\",
       {"MA,1,", "RP,1"}, {"tm32.clear"}, "EX,2;", "2,2,1,0\\", {"MA,1,"}, 1, " position=2.250 "},
      {"unanswered wheel move", {"tm32.mute MA 1"}, "EX,3;", "!Unable to move filter wheels\n\\", "F;", "2,2,1,0\\",
       {"MA,1,", "RP,1"}, {"tm32.clear"}, "EX,0;", "2,0,1,0\\", {"MA,1,"}, 1, " position=0.250 "},
      // The extra set has no home offset: its table replaces the old one all the same, and
      // the wheel goes to its filter 1.
      {"failed set activation", {}, "SET_ACTV_FILT_SET,1,-1,-1;",
       "!ERROR: unable to activate the requested filter set(s) (1,-1)\n\\", "F;", "2,1,1,0\\", {"MA,1,"}, {},
       "EX,0;", "2,0,1,0\\", {"MA,1,"}, 1, " position=0.000 "},
      {"stuck turret step", {"tm32.turret 12 stuck"}, "MT_SET_POS,1;",
       "!MT_SET_POS: Unable to move to requested position (1)\n\\", "MT_GET_POS;", "-1\\", {"PWR,12,"},
       {"tm32.turret 12 on"}, "MT_SET_POS,0;", "0\\", {"HOME,12"}, 12, " detent=0.00 "},
  };
  for (const RefusedMove& r : rows) {
    SCOPED_TRACE(r.name);
    for (const std::string& f : r.faults) sim->ask(f);
    EXPECT_EQ(client.request(r.command, kTimeout), r.reply);
    EXPECT_EQ(client.request(r.query), r.after);
    Strings onFault = sent();
    EXPECT_TRUE(inOrder(onFault, r.sentOnFault)) << ::testing::PrintToString(onFault);
    for (const std::string& f : r.repairs) sim->ask(f);
    EXPECT_EQ(client.request(r.next, kTimeout), "\\");
    EXPECT_EQ(client.request(r.query), r.nextAfter);
    Strings onNext = sent();
    EXPECT_TRUE(inOrder(onNext, r.sentOnNext)) << ::testing::PrintToString(onNext);
    EXPECT_TRUE(eventually([&] { return has(sim->ask("tm32.channel " + std::to_string(r.channel)).at(0), r.standsAt); }))
        << sim->ask("tm32.channel " + std::to_string(r.channel)).at(0);
  }
  EXPECT_EQ(client.request("GET_EX;"), "2,BFP,380,450,0,CFP,430,480,0;\\");
  quit(client);
}

TEST_F(OnTheController, AWheelFarOutsideItsWindowTakesTheShortestWayBack) {
  ControllerClient client = startInstrument();
  // A move beyond the wheel's window is refused with nothing sent; the wheel gets there behind
  // the controller's back (a raw command).
  sent();
  EXPECT_EQ(client.request("REX,100;", kTimeout), "!REX,REM,RND: unable to move the requested filter wheel\n\\");
  for (const std::string& c : sent()) EXPECT_EQ(c.rfind("M", 0), std::string::npos) << c;
  client.request("TAVIMOR,MA,1,60;", kTimeout);
  EXPECT_TRUE(eventually([&] { return at(1, "60.000"); })) << sim->ask("tm32.channel 1").at(0);
  sent();
  EXPECT_EQ(client.request("EX,2;"), "\\");
  EXPECT_EQ(client.request("F;"), "2,2,1,0\\");
  Strings moves = sent();
  // From the window's edge at 60 (filter 0's place less its offset) filter 2 is 1.75 back,
  // not 53.75 (13 turns and more) as a single fold of the distance made it.
  EXPECT_TRUE(inOrder(moves, {"RP,1", "MA,1,"})) << ::testing::PrintToString(moves);
  std::smatch m;
  std::string channel = sim->ask("tm32.channel 1").at(0);
  ASSERT_TRUE(std::regex_search(channel, m, std::regex(R"( position=(-?[0-9.]+) )"))) << channel;
  EXPECT_NEAR(std::stod(m[1]), 58.25, 1e-6) << channel;
  quit(client);
}

// A hostile value: the command, its reply, and a query whose reply must not have changed.
struct Hostile {
  const char* command;
  const char* reply;
};

TEST_F(OnTheController, HostileFilterValuesAreRefusedAndSendNothing) {
  ControllerClient client = startInstrument();
  const std::string setFilterSyntax = "!SYNTAX_ERROR: use \"SET_FILTER,Turret,pos,name,val1,val2,val3,[stop]\"\n\\";
  const std::string relativeSyntax = "!SYNTAX ERROR: use \"REX, or REM, or RND,dDistance,\"\n\\";
  const std::string name127(127, 'n');
  const std::string before = client.request("GET_EX;");
  const std::string emBefore = client.request("GET_EM;");
  const std::string ndBefore = client.request("GET_ND;");
  const Hostile rows[] = {
      {"SET_FILTER,EM,1,y,nan,inf,-inf,nan;", setFilterSyntax.c_str()},
      {"SET_FILTER,EM,1,y,1,2,3,inf;", setFilterSyntax.c_str()},
      {"SET_FILTER,EM,1,y,1e10,2,3;", setFilterSyntax.c_str()},
      {"SET_FILTER,EM,1,y,1,2,3,-1e10;", setFilterSyntax.c_str()},
      {"SET_FILTER,EX,1,a b,1,2,3;", setFilterSyntax.c_str()},
      {"REX,nan;", relativeSyntax.c_str()},
      {"REM,inf;", relativeSyntax.c_str()},
      {"RND,-inf;", relativeSyntax.c_str()},
      {"FILTSPDTST,0,-2147483648,1;", "!-2147483648 is an invalid test cycle increment value.\\"},
  };
  for (const Hostile& h : rows) EXPECT_EQ(client.request(h.command), h.reply) << h.command;
  EXPECT_EQ(client.request("GET_EX;"), before);
  EXPECT_EQ(client.request("GET_EM;"), emBefore);
  EXPECT_EQ(client.request("F;"), "2,1,1,0\\");
  Strings moves = sent();
  for (const std::string& c : moves) EXPECT_EQ(c.find("MR,"), std::string::npos) << c;
  for (const std::string& c : moves) EXPECT_EQ(c.find("MA,"), std::string::npos) << c;

  // One long name fits the line the INI reader reads back; a second does not, and nothing of
  // it is kept or written.
  const std::string exBefore = section("Excitation Filter Wheel");
  EXPECT_EQ(client.request("SET_FILTER,EX,0," + name127 + ",351,461,0;"), "!\\");
  const std::string withOne = section("Excitation Filter Wheel");
  EXPECT_NE(withOne, exBefore);
  EXPECT_EQ(client.request("SET_FILTER,EX,1," + name127 + ",491,526,0;"), setFilterSyntax);
  EXPECT_EQ(section("Excitation Filter Wheel"), withOne);
  // Values the file's three decimals would cut are stored whole.
  EXPECT_EQ(client.request("SET_FILTER,ND,3,Half,0.30125,0,0;"), "!\\");
  const std::string ex = client.request("GET_EX;");
  const std::string nd = client.request("GET_ND;");
  EXPECT_TRUE(has(ex, "4," + name127 + ",351,461,0,FITC,490,525,0,")) << ex;
  EXPECT_TRUE(has(nd, ",Half,0.301250,0.000000,0.000000;")) << nd;

  restart(client);
  EXPECT_EQ(client.request("GET_EX;"), ex);
  EXPECT_EQ(client.request("GET_ND;"), nd);
  EXPECT_NE(ndBefore, nd);
  quit(client);
}

// ---- lamps, the illuminator and the speed test in emulation ----

const char kLamp[] =
    "Number of Lamps = 1\n[Lamp 1]\nInterface = Emulated\nName = Xe\nNo Shutoff Time = 0\nNo Restrike Time = 0\n";

std::string fiMotor(const char* name, double min, double max, double homingMove, const std::string& more = "") {
  auto number = [](double v) {
    std::string s = std::to_string(v);
    return s.substr(0, s.find_last_not_of('0') + 1);
  };
  return std::string("[") + name + "]\n" + more + "Motor Number = 0\nDistance Per Revolution = 1\n" +
         "Steps per Revolution = 200\nMinimum Position = " + number(min) + "\nMaximum Position = " + number(max) +
         "\nHoming Move = " + number(homingMove) + "\n";
}

std::string emulatedIlluminator() {
  return std::string("[Fluorescence Illuminator]\nType = 4\n") + fiMotor("Field Stop Motor", 0, 10, -20) +
         fiMotor("Kohler Critical Motor", -40, 0, 60) + fiMotor("Broadband CVF Motor", 0, 20, -30) +
         fiMotor("Tirf Motor", 0, 50, -60, "Maximum TIRF Position = 40\n") + fiMotor("Tirf Z Motor", -10, 10, -30) +
         fiMotor("Tirf Half Wave 1 Motor", 0, 90, -100) + fiMotor("Tirf Half Wave 2 Motor", 0, 90, -100) +
         "[Beam Concentrator]\nMotor Number = 0\nDelay = 10\n";
}

using Emulated = rktest::ControllerTest;

TEST_F(Emulated, HostileNumbersOfCalibrationsLampAgesAndTheSpeedTestAreHandled) {
  start({}, kLamp + emulatedIlluminator() + wheelsOnController());
  ControllerClient client = connectAndInit();
  const Hostile rows[] = {
      // A position that is no number is an unreadable argument.
      {"SET_TIRF_STOP,1,nan;", "!SYNTAX ERROR: use \"SET_TIRF_STOP,STOP_ID,POS\"\n\\"},
      {"SET_TIRF_STOP,1,-inf;", "!SYNTAX ERROR: use \"SET_TIRF_STOP,STOP_ID,POS\"\n\\"},
      {"FI_SET_MOTOR_INFO,1,max,2147483647;",
       "!SYNTAX ERROR: use \"FI_SET_MOTOR_INFO,MOTOR,[max|min|save|reload],[value]\"\n\\"},
      // A limit beyond what the motor's 32-bit step position holds is refused, not stored.
      {"FI_SET_MOTOR_INFO,1,max,2147483000;", "!FI_SET_MOTOR_INFO: maximum position 2147483010.000000 is out of range.\n\\"},
      {"FI_SET_MOTOR_INFO,1,max,5;", "100.000000,0.000000,100.000000\\"},
      {"FI_SET_MOTOR_INFO,1,min,20;", "!FI_SET_MOTOR_INFO: minimum position 20.000000 is out of range.\n\\"},
      {"LAMP_SETAGE,1,-5;", "!SYNTAX ERROR: use \"LAMP_SETAGE, lampNum, iSeconds \"\n\\"},
      {"LAMP,1,1;", "\\"},
      {"LAMP_SETAGE,1,2147483647;", "\\"},
      {"FILTSPDTST,0,-2147483648,1;", "!-2147483648 is an invalid test cycle increment value.\\"},
  };
  for (const Hostile& h : rows) EXPECT_EQ(client.request(h.command), h.reply) << h.command;
  EXPECT_NE(client.request("FI_SET_MOTOR_INFO,1,save;").at(0), '!');
  std::string fieldStop = rktest::readFile(root.iniPath());
  EXPECT_TRUE(has(fieldStop, "Maximum Position = 15\n")) << fieldStop;
  EXPECT_FALSE(has(fieldStop, "Maximum Position = -")) << fieldStop;
  // The lamp burns on at the largest age: it stays there.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(client.request("LAMP_GETAGE,1;"), "596523.2\\");
  EXPECT_EQ(client.request("LAMP,1,0;"), "\\");
  EXPECT_EQ(client.request("LAMP_GETAGE,1;"), "596523.2\\");

  // Counted cycles run without a console; only the wait for a key ends with it.
  controller.closeStdin();
  EXPECT_EQ(client.request("FILTSPDTST,0,1,3;", kTimeout), "\\");
  EXPECT_TRUE(controller.waitForOutput("Cycles: 3 ", kTimeout)) << controller.out();
  quit(client);
  std::string ini = rktest::readFile(root.iniPath());
  EXPECT_TRUE(has(ini, "Bulb Age = 2147483647\n")) << ini;
}

TEST_F(Emulated, AConcentratorTestOfManyCyclesEndsOnTheClientsAbort) {
  start({}, emulatedIlluminator());
  ControllerClient client = connectAndInit();
  ASSERT_TRUE(client.send("FI_TEST_LBC,2147483647;"));
  ASSERT_TRUE(controller.waitForOutput("Beginning beam concentrator cycle test (2147483647).", kTimeout));
  ASSERT_TRUE(client.send("X"));
  EXPECT_EQ(client.readExactly(8, kTimeout), std::string("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8));
  EXPECT_EQ(client.readToBackslash(kTimeout), "\\");
  EXPECT_TRUE(controller.waitForOutput("user request to exit test.", kTimeout));
  quit(client);
}

// ---- lasers of a lost laser module ----

const char* kTwoLasers =
    "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 2\n"
    "[Laser 1]\nName = 488\nDescription = Diode, blue\nChannel = 1\nWavelength = 488\nBandpass = 4\n"
    "Maximum Power (mw) = 50\nMinimum Power (pct) = 10\n"
    "[Laser 2]\nName = 561, green\nChannel = 2\nWavelength = 561\nBandpass = 4\nMaximum Power (mw) = 50\n"
    "[Shutter Configuration]\nNumber of Illumination Shutters = 1\nNumber of Emission Shutters = 0\n"
    "[Illumination Shutter 1]\nShutter Name = LASER\nController Type = 3\nLight Source Type = 104\n";

class LostModule : public rktest::ControllerTest {
 protected:
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"pwx2"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }
  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(LostModule, ItsLasersTakeNoCommandAndComeBackOff) {
  start({"-e"}, "[MIC]\nChassis Model = 0\n[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_PWX2) +
                    rktest::usbTimeout() + kTwoLasers);
  ControllerClient client = connectAndInit();
  ASSERT_TRUE(eventually([&] { return client.request("GET_ACTIVE_LASER;") == "1\\"; }));
  sim->ask("pwx2.lose");
  ASSERT_TRUE(eventually([&] { return client.request("GET_ACTIVE_LASER;") == "-1\\"; }));
  const std::string lost = client.request("GET_LASER_STATUS,1;");
  const Hostile rows[] = {
      {"SET_LASER_POWER,1,30;", "!SET_LASER_POWER: error setting laser 1 power level to 30.0 percent.\\"},
      {"SET_LASER_POWER,2,0;", "!SET_LASER_POWER: error setting laser 2 power level to 0.0 percent.\\"},
      {"SET_ACTIVE_LASER,1;", "!\\"},
      {"LASERSHUT,1,0.5;", "!LASERSHUT: laser 1 is not ready.\n\\"},
      {"OLS,1,0.5;", "!OLS: error encountered during laser operation.\n\\"},
  };
  for (const Hostile& h : rows) EXPECT_EQ(client.request(h.command), h.reply) << h.command;
  EXPECT_EQ(client.request("GET_LASER_STATUS,1;"), lost);

  sim->ask("pwx2.restore");
  EXPECT_EQ(client.request("LASER_CONNECT;"), "\\");
  // Warming up or ready, but not switched on: nobody asked for light since the module came back.
  for (int i = 0; i < 10; ++i) {
    std::string status = client.request("GET_LASER_STATUS,1;");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(status, m, std::regex(R"(1,-?[0-9]+,2,(-?\d+),(\d+),\d+,[0-9.]+,(-?\d+),(\d+),.*)")))
        << status;
    EXPECT_EQ(m[2], "0") << status;  // laser 1 not powered
    EXPECT_EQ(m[4], "0") << status;  // laser 2 not powered
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  quit(client);
}

// ---- the light engine after a lost line ----

class LightEngine : public rktest::ControllerTest {
 protected:
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"qvio", "lcle"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }
  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(LightEngine, ResetAfterALostLineReopensThePortAndReachesTheEngine) {
  start({"-e"}, "[MIC]\nChassis Model = 4\n[Serial Ports]\nCOM1 = " + (sim->folder() / "COM1").string() +
                    "\n[Solid State Illumination]\nType = 3\nControl Channel = 1\nTTL Port = 0\n"
                "[Shutter Configuration]\nNumber of Illumination Shutters = 1\nNumber of Emission Shutters = 0\n"
                "[Illumination Shutter 1]\nShutter Name = LLE\nController Type = 2\nLight Source Type = 101\n");
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("SH_SET_INTENSITY,1,0.5;"), "\\");
  sim->newCommands("lcle");
  sim->ask("lcle.lose");
  sim->ask("lcle.restore");
  EXPECT_EQ(client.request("LLE_RSTCOMM;"), "\\");
  EXPECT_TRUE(eventually([&] { return has(sim->ask("lcle.state").at(0), " remote=1 "); }))
      << sim->ask("lcle.state").at(0);
  EXPECT_EQ(client.request("SH_SET_INTENSITY,1,0.2;"), "\\");
  Strings frames;
  EXPECT_TRUE(eventually([&] {
    for (const std::string& f : sim->newCommands("lcle")) frames.push_back(f);
    return !frames.empty() && frames.back().rfind("S", 0) == 0;
  })) << ::testing::PrintToString(frames);
  EXPECT_FALSE(has(root.logText(), "invalid port")) << root.logText();
  quit(client);
}

}  // namespace
