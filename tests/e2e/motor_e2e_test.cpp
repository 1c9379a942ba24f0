// The motor layer end to end: the controller starts its motor chassis (emulated, or the
// simulated stage motor controller of qvsim), supervises it and serves the motor commands.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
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

const char kStartupFailure[] =
    "!!400,0,Can not recover from system initialization failure. Check RK display and restart.\n\\";
const char kPowerLost[] = "!!501,1,Motion control electronics lost power. Quitting....\n\\";


class MotorChassis : public rktest::ControllerTest {
 protected:
  ~MotorChassis() override { unsetenv("RK200_USB_SIM_DIR"); }

  // The simulator with its stage motor controller; the controller started later finds it.
  void startSimulator() {
    sim_ = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"tm32"});
    setenv("RK200_USB_SIM_DIR", sim_->folder().c_str(), 1);
  }
  // The controller on the simulated USB chassis, past its port. The library's time-out (2 s)
  // leaves a simulator on a loaded machine room to answer: a late reply would fail the start.
  void launchSimulated(const Strings& args, const std::string& xMore = "") {
    port = rktest::freeTcpPort();
    launch(args, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
                     std::to_string(port) + "\nKeypad Type = 0\n" + rktest::stageAxesIni(xMore) + "[USB Devices]\n" +
                     USBCTL_sGuidText(USBCTL_GUID_TM32) + rktest::usbTimeout() + rktest::kDefaultShutterIni);
  }
  // The commands the stage motor controller received, without their CR.
  Strings commands() { return rktest::withoutCr(sim_->transcript("tm32")); }
  std::unique_ptr<rktest::QvsimProcess> sim_;
};

TEST_F(MotorChassis, EmulatedStartReportsTheLibraryVersions) {
  start({}, rktest::stageAxesIni());
  ControllerClient client = connectAndInit();
  std::string out = controller.out();
  EXPECT_NE(out.find("Initializing Tavimor 0 system..."), std::string::npos) << out;
  EXPECT_NE(out.find("Opened Tavimor version 0x 710, build 35, firmware 0.0000"), std::string::npos) << out;
  controller.closeStdin();  // no operator: the retract question at shut-down reads as "no"
  EXPECT_EQ(client.request("QUIT;"), "\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
}

TEST_F(MotorChassis, SimulatedStartWritesEveryMotorAndEndsOnQuit) {
  startSimulator();
  launchSimulated({});
  ControllerClient client = connectAndInit();
  Strings push = rktest::axisPushCommands(6);
  Strings wanted = {"WSCUR,6,0.600000", "WHCUR,6,0.300000"};
  wanted.insert(wanted.end(), push.begin(), push.end());
  for (const char* c : {"WLIME,6,0", "WUSTP,6,250", "WEBPE,6,OFF", "WEBP,6,0", "WSTP,6,200", "DENCCN,6", "RENCCN,6",
                        "WSTP,6,200", "WENCE,6,ON", "RSTENC,6", "WENCE,7,OFF"})
    wanted.push_back(c);
  wanted.insert(wanted.end(), push.begin(), push.end());  // the second push of the start-up
  Strings sent = commands();
  EXPECT_TRUE(rktest::inOrder(sent, wanted)) << ::testing::PrintToString(sent);
  EXPECT_NE(controller.out().find("firmware 2.3700"), std::string::npos) << controller.out();

  EXPECT_EQ(client.request("QUIT;"), "\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
}

TEST_F(MotorChassis, MismatchedEpromEndsTheStartUp) {
  startSimulator();
  sim_->ask("tm32.value RVER 6 2.05");
  launchSimulated({});
  ControllerClient client = connect();
  controller.closeStdin();  // no operator: the key prompts return at once
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), kStartupFailure);
  EXPECT_EQ(controller.waitForExit(kTimeout), 255);
  std::string err = controller.err();
  EXPECT_NE(err.find("ERROR: Mismatched EPROMs found in the Tavimor Chassis.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("          X motor has version 2.05\n"), std::string::npos) << err;
}

// A fault set on channel 6 once the controller serves: what the client gets, in order,
// what the controller logs and what it sends the stage motor controller.
struct Fault {
  const char* name;
  std::string request;
  Strings args;
  Strings frames;
  int exitCode;  // -1: it keeps serving
  std::string logged;
  Strings sent;  // in this order, others between
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class Supervision : public MotorChassis, public ::testing::WithParamInterface<Fault> {};

TEST_P(Supervision, ReactsWithinAChorePeriod) {
  const Fault& f = GetParam();
  startSimulator();
  launchSimulated(f.args);
  ControllerClient client = connectAndInit();
  sim_->ask(f.request);
  for (const std::string& frame : f.frames) EXPECT_EQ(client.readToBackslash(kTimeout), frame);
  if (f.exitCode >= 0) {
    EXPECT_EQ(controller.waitForExit(kTimeout), f.exitCode);
  } else {
    EXPECT_EQ(client.request("SYNC,1;"), "\\");
    EXPECT_TRUE(controller.running());
  }
  EXPECT_NE(controller.err().find(f.logged), std::string::npos) << controller.err();
  Strings sent = commands();
  EXPECT_TRUE(rktest::inOrder(sent, f.sent)) << ::testing::PrintToString(sent);
}

const char kEncoderError[] = "!!502,1,Encoder error on X. Last known pos: 0.000 (b)\n\\";

INSTANTIATE_TEST_SUITE_P(
    Faults, Supervision,
    ::testing::Values(
        Fault{"LostPower",
              "tm32.setbits 6 0x800",
              {},
              {kPowerLost, "Q\\"},
              255,
              "ERROR: the motion control chassis appears to have lost power.\n"
              "         Either the unit is off, the AC power line voltage has dropped,\n"
              "         or the power supply has failed.\n",
              {}},
        // The reset follows the one at start-up, before the next command is read.
        Fault{"EncoderErrorReset", "tm32.setbits 6 0x400", {"-re"}, {kEncoderError}, -1, "", {"RSTENC,6", "RSTENC,6"}},
        Fault{"EncoderErrorShutsDown",
              "tm32.setbits 6 0x400",
              {},
              {kEncoderError,
               "!Shutting down the controller due to an encoder error on X...\nLast known X position: 0.000\n\\", "Q\\"},
              255,
              "",
              {}},
        Fault{"MinimumLimit",
              "tm32.setbits 6 0x2",
              {},
              {"!!503,1,X motor stopped at minimum limit.\n\\", "Q\\"},
              255,
              "",
              {"S6", "S7", "S8"}},
        Fault{"ChannelStopsAnswering", "tm32.mute * 6", {}, {kPowerLost, "Q\\"}, 255, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MotorChassis, MotorExemptFromLimitSupervisionIsLeftAlone) {
  startSimulator();
  launchSimulated({}, "Motor Type = 8193\n");
  ControllerClient client = connectAndInit();
  sim_->newCommands("tm32");
  sim_->ask("tm32.setbits 6 0x2");
  // Two status reads of channel 6 with the limit bit set: the pass of the first has ended.
  for (int read = 0; read < 2; ++read) ASSERT_TRUE(rktest::commandArrives(*sim_, "tm32", "RS,6", kTimeout));
  EXPECT_TRUE(client.expectSilence(7));  // longer than a supervision period
  EXPECT_EQ(client.request("SYNC,1;"), "\\");
  Strings sent = commands();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "S6"), 0);
}

TEST_F(MotorChassis, InitialPositionRunMovesToTheEndsAndDeclaresZero) {
  startSimulator();
  launchSimulated({"-i0"});
  ControllerClient client = connect();
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  EXPECT_TRUE(rktest::inOrder(commands(), {"MA,6,  -12500.000", "MA,7,  -12500.000", "MA,8,  -12500.000", "WP,6,0.000000",
                                   "WP,7,0.000000", "WP,8,0.000000"}));
  EXPECT_NE(controller.out().find("Setting stage position to (0,0,0)..."), std::string::npos);
}

TEST_F(MotorChassis, WaitForAChannelThatStopsAnsweringEndsInTheShutDown) {
  startSimulator();
  sim_->ask("tm32.busy 7 on");  // Y never arrives
  launchSimulated({"-i0"});
  ControllerClient client = connect();
  ASSERT_TRUE(client.send("INIT,XYZ;"));
  // Once the moves are out the run waits for them; then Y stops answering its status.
  ASSERT_TRUE(rktest::eventually([&] {
    Strings sent = commands();
    return std::find(sent.begin(), sent.end(), "MA,8,  -12500.000") != sent.end();
  }));
  sim_->ask("tm32.mute RS 7");
  EXPECT_EQ(client.readToBackslash(kTimeout), kPowerLost);
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 255);
}

// A wait with encoder supervision whose status reads fail has no word to judge: the channel
// is gone (501), not in encoder error (no 502, no log dump, no encoder shut-down).
TEST_F(MotorChassis, WaitThatCannotReadTheStatusReportsNoEncoderError) {
  startSimulator();
  launchSimulated({});
  ControllerClient client = connectAndInit();
  sim_->ask("tm32.refuse RS 6");
  ASSERT_TRUE(client.send("STG_LIFETEST,1;"));  // waits for the stage with encoder supervision
  EXPECT_EQ(client.readToBackslash(kTimeout), kPowerLost);
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 255);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "log" / "Channel06.csv"));
}

TEST_F(MotorChassis, DumpMoveSyncModeAndCommTest) {
  startSimulator();
  launchSimulated({});
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("DUMPMOVE,3,m3.csv;"), "\\");
  std::string csv = rktest::readFile(root.path() / "log" / "dumps" / "m3.csv");
  std::istringstream lines(csv);
  Strings rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 11u) << csv;
  EXPECT_EQ(rows[0], "# time,clock,vel,accel,pos,hw pos,adc sin,adc cos,dac sin,dac cos,state,sw pos,hw-sw");
  EXPECT_EQ(rows[1],
            "0.000000,0.000000,1000.000000,2000.000000,5000.000000,6000.000000,0.267050,0.305200,3.055078,3.494531,"
            "11000.000000,12000.000000,-6000.000000");
  // The second sample's time and clock sum the first's columns 4 and 3.
  EXPECT_EQ(rows[2].substr(0, 18), "0.000167,0.000008,");

  const std::string syntax = "!SYNTAX ERROR: use \"DUMPMOVE,motor,filename\"\n\\";
  EXPECT_EQ(client.request("DUMPMOVE,3;"), syntax);
  EXPECT_EQ(client.request("DUMPMOVE,3,../m.csv;"), syntax);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "m.csv"));

  EXPECT_EQ(client.request("<;"), "\\");
  EXPECT_EQ(client.request(">;"), "\\");
  EXPECT_EQ(client.request("TAVI_COMM_TEST;", kTimeout), "\\");
  std::string out = controller.out();
  for (const char* line : {"tm_get_motor_busy: \t", "tm_read_position:  \t", "tm_read_status:    \t",
                           "tm_stop:           \t", "tm_move_relative 3: \t", "TEMPORARY CODE SECTION\n",
                           "END OF TEMPORARY CODE\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  EXPECT_NE(out.find(" msec  (0 len)\n"), std::string::npos);
  EXPECT_EQ(client.request("QUIT;"), "\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
}

}  // namespace
