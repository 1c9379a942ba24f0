// A sequence of moves stops at its first failed phase or ended wait, end to end on the
// simulated stage motor controller: the filter wheels' home search of "REHOME,1;" and of the
// start-up that "INIT,XYZ;" waits for, ended by the client's "X" or by a move the controller
// refuses. Nothing of the search is sent after that but the stops and the wheels' configured
// settings, the wheels stand still and count as on no filter (their moves are refused) until a
// search ends, the command answers its error, and the controller serves on without an encoder
// error.
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/stage_sim.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;

// Three wheels on channels 1 (ND), 2 (EX) and 3 (EM), each searching its minimum switch 3
// units below 0, with an encoder: a wheel driven on into its end after the search lost track
// of it stalls there with an encoder error.
std::string wheelIni() {
  const std::string motor =
      "Motion Source = Motorized\nMotor Type = 10003\nMin Limit Switch = 1\nInitialization Direction = -1\n"
      "Base Velocity = 1\nVelocity Table = 20 20 20 20\nAcceleration Table = 100 100 100 100\n"
      "Steps per Revolution = 200\nEncoder Counts per Revolution = 1600\nFull Travel = 4\n";
  return "[Filter Wheel Configuration]\nNumber of ND Filter Wheels = 1\nNumber of EX Filter Wheels = 1\n"
         "Number of EM Filter Wheels = 1\nNumber of EP Filter Wheels = 0\n"
         "[Neutral Density Filter Wheel]\nFilter Name = Neutral\nMotor Number = 1\n" + motor +
         "Number of Filters = 4\nFilter Names = Block 10% 100% Open\nFilter Values 1 = 9 1 0.05 0\n"
         "Filter Pos = 0 1 2 3\n"
         "[Excitation Filter Wheel]\nFilter Name = Excitation\nMotor Number = 2\n" + motor +
         "Light Source Type = 100\nNumber of Filters = 4\nFilter Names = DAPI FITC TRITC Cy5\n"
         "Filter Values 1 = 350 490 550 650\nFilter Values 2 = 460 525 600 670\nFilter Values 3 = 0 0 0 0\n"
         "Filter Pos = 0 1 2 3\nHome Position Offset = 0\n"
         "[Emission Filter Wheel]\nFilter Name = Emission\nMotor Number = 3\n" + motor +
         "Number of Filters = 3\nFilter Names = DAPI FITC TRITC\nFilter Values 1 = 460 525 600\n"
         "Filter Values 2 = 40 30 40\nFilter Values 3 = 0 0 0\nFilter Pos = 0 1 2\nHome Position Offset = 0\n"
         "[Eyepiece Filter Wheel]\nFilter Name = Eyepiece\nHome Position Offset = 0\n";
}

// Commands of the home search's phases to a wheel (channels 1 to 3): moves, position writes,
// and limit, speed and travel-limit writes other than the wheel's configured ones (ramps of 20
// and 100, no limit switch, the window of -14 to +15 turns of 4).
bool searchPhase(const std::string& command) {
  const size_t comma = command.find(',');
  if (comma == std::string::npos) return false;
  const size_t second = command.find(',', comma + 1);
  const std::string channel = command.substr(comma + 1, second - comma - 1);
  if (channel != "1" && channel != "2" && channel != "3") return false;
  const std::string value = second == std::string::npos ? "" : command.substr(second + 1);
  const std::string word = command.substr(0, comma);
  if (word == "MR" || word == "MA" || word == "WP") return true;
  if (word == "WLIME") return value != "0";
  if (word == "WAL") return value != "-56.000000";
  if (word == "WAR") return value != "60.000000";
  if (word == "WB") return value != "1.000000";
  if (word == "WV1" || word == "WV2" || word == "WV3" || word == "WV4") return value != "20.000000";
  if (word == "WA1" || word == "WA2" || word == "WA3" || word == "WA4") return value != "100.000000";
  return false;
}

struct Row {
  const char* name;
  const char* fault;    // a qvsim request made once the search waits ("" for none)
  bool clientAbort;     // the client's "X" while the search waits
  bool atStartUp;       // the search of the start-up that "INIT,XYZ;" waits for, else "REHOME,1;"
  const char* reply;    // how the command's reply (after any abort acknowledgement) begins
};

class StageSequenceStops : public rktest::ControllerTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"tm32"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
    for (const char* ch : {"1", "2", "3"}) {
      sim->ask(std::string("tm32.travel ") + ch + " -3 100000");
      sim->ask(std::string("tm32.counts ") + ch + " 8");
    }
  }
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }

  void launchInstrument() {
    port = rktest::freeTcpPort();
    launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
                   std::to_string(port) + "\nKeypad Type = 0\n" + rktest::stageAxesIni() + "[USB Devices]\n" +
                   USBCTL_sGuidText(USBCTL_GUID_TM32) + rktest::usbTimeout() + rktest::kDefaultShutterIni + wheelIni());
  }
  // Whether the search has sent its coarse move to the EX wheel since the last look.
  bool searchWaits() {
    return rktest::eventually([&] {
      for (const std::string& c : sim->newCommands("tm32"))
        if (c.rfind("MR,2,", 0) == 0) return true;
      return false;
    }, kTimeout);
  }
  std::string state(int channel) { return sim->ask("tm32.channel " + std::to_string(channel)).at(0); }
  // The channel's status word as the simulated controller holds it.
  unsigned status(int channel) {
    const std::string s = state(channel);
    const size_t at = s.find(" status=");
    return at == std::string::npos ? 0xFFFFu : static_cast<unsigned>(std::stoul(s.substr(at + 8), nullptr, 16));
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

const char kRehomeFailed[] = "!!901,2,Unable to reinitialize the filter wheel(s).\n\\";
const char kAbortAck[] = "\xFF\xFF\x01\x01\xFE\xFE\x02\x02";

TEST_P(StageSequenceStops, NoPhaseAfterTheFirstFailureAndTheControllerServesOn) {
  const Row& row = GetParam();
  // The EX wheel does not arrive until the test says so: the start-up's search waits for it.
  if (row.atStartUp) sim->ask("tm32.busy 2 on");
  launchInstrument();
  ControllerClient client;
  ASSERT_TRUE(client.connect(port, kTimeout, [&] { return controller.running(); }));
  if (row.atStartUp) {
    ASSERT_TRUE(client.send("INIT,XYZ;"));
  } else {
    ASSERT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\") << controller.err();
    ASSERT_EQ(client.request("F;"), "2,1,1,0\\");
    sim->newCommands("tm32");
    sim->ask("tm32.busy 2 on");
    ASSERT_TRUE(client.send("REHOME,1;"));
  }
  ASSERT_TRUE(searchWaits()) << controller.err();
  if (*row.fault) sim->ask(row.fault);
  if (row.clientAbort) {
    ASSERT_TRUE(client.send("X"));
  }
  // A refused move ends the search only at its next phase: the EX wheel comes in then.
  if (!row.clientAbort) sim->ask("tm32.busy 2 off");

  std::string reply = client.readToBackslash(kTimeout);
  if (row.clientAbort && reply.rfind(kAbortAck, 0) == 0) {
    reply.erase(0, sizeof kAbortAck - 1);
  }
  EXPECT_EQ(reply.rfind(row.reply, 0), 0u) << reply << "\n" << controller.err();

  // Every wheel stands still, the EX wheel free to go on were it still driven.
  sim->ask("tm32.busy 2 off");
  for (int ch : {1, 2, 3}) {
    EXPECT_TRUE(rktest::eventually([&] { return (status(ch) & 0x1) == 0; }, kTimeout)) << state(ch);
    EXPECT_EQ(status(ch) & 0x400, 0u) << state(ch);
  }

  // The wheels are on no filter and go to none until a search ends; the controller serves on
  // without an encoder error.
  EXPECT_EQ(client.request("F;"), "-1,-1,-1,0\\");
  EXPECT_EQ(client.request("EX,2;").rfind("!", 0), 0u);
  EXPECT_TRUE(controller.running());
  std::string report = client.request("?;");
  EXPECT_EQ(report.find("502"), std::string::npos) << report;

  // Nothing of the search after its failure but the stops and the configured settings, up to
  // the later commands served: a search left running would have gone on while the wheels came
  // to rest and they ran.
  const Strings after = sim->newCommands("tm32");
  bool stopped = false;
  for (const std::string& c : after) {
    if (c == "S2") stopped = true;
    EXPECT_FALSE(stopped && searchPhase(c)) << "sent after the stop: " << c << ::testing::PrintToString(after);
  }
  EXPECT_TRUE(stopped) << ::testing::PrintToString(after);
  sim->ask("tm32.clear");
  EXPECT_EQ(client.request("REHOME,1;", kTimeout), "\\") << controller.err();
  EXPECT_EQ(client.request("F;"), "2,1,1,0\\");
  EXPECT_EQ(client.request("EX,2;", kTimeout), "\\");
  EXPECT_TRUE(controller.running());
  quit(client);
}

// The search ends, but the controller refuses to take the EX wheel (channel 2) to its working
// filter: "REHOME,1;" answers its error, the wheel reads the filter it stands at (0, where the
// search left it), the controller serves on, and a search without the refusal positions every
// wheel again.
TEST_F(StageSequenceStops, RehomeAnswersAPositioningTheControllerRefuses) {
  launchInstrument();
  ControllerClient client;
  ASSERT_TRUE(client.connect(port, kTimeout, [&] { return controller.running(); }));
  ASSERT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\") << controller.err();
  ASSERT_EQ(client.request("F;"), "2,1,1,0\\");
  sim->ask("tm32.refuse MA 2");
  EXPECT_EQ(client.request("REHOME,1;", kTimeout), kRehomeFailed) << controller.err();
  EXPECT_EQ(client.request("F;"), "2,0,1,0\\");
  EXPECT_TRUE(controller.running());
  sim->ask("tm32.clear");
  EXPECT_EQ(client.request("REHOME,1;", kTimeout), "\\") << controller.err();
  EXPECT_EQ(client.request("F;"), "2,1,1,0\\");
  quit(client);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StageSequenceStops,
    ::testing::Values(Row{"RehomeEndedByTheClient", "", true, false, kRehomeFailed},
                      Row{"StartUpHomingEndedByTheClient", "", true, true, "!Waiting for "},
                      Row{"RehomeWithARefusedMove", "tm32.refuse MR 3", false, false, kRehomeFailed},
                      // The start-up goes on without the wheels, which the status report tells.
                      Row{"StartUpHomingWithARefusedMove", "tm32.refuse MR 3", false, true, "\\"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
