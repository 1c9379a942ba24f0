// Stage and operator control under a stage motor controller that refuses or never answers, and
// under hostile numbers, files and typed text: a refused move is answered as refused and leaves
// the record where the motor is, values the controller refused are not stored, files and names
// cannot overwrite what they should not, and stored text cannot break the reply stream.
#include <stdlib.h>

#include <filesystem>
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
  std::string simulatedIni(const std::string& more) {
    return "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 103\nNetwork Port = " +
           std::to_string(port) + "\nKeypad Type = 0\n" + rktest::stageAxesIni() + more + "[USB Devices]\n" +
           USBCTL_sGuidText(USBCTL_GUID_TM32) + " Timeout = 300\n" + rktest::kDefaultShutterIni;
  }
  // The simulator and the controller on it, past the handshake.
  ControllerClient startSimulated(const std::string& more = "") {
    startSimulator();
    port = rktest::freeTcpPort();
    launch({}, simulatedIni(more));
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
      {"VP,1;", "refuse MA 6", "!Unable to position stage (VP).\n\\", "0.000,200.000,30.000\\"},
      {"VISIT,1;", "mute MA 6", "!Unable to position stage (VP).\n\\", "0.000,200.000,30.000\\"},
      {"VP,1;", "refuse MA 8", "!Unable to position stage (VP).\n\\", "100.000,200.000,0.000\\"},
      // Beyond the travel the stage stops at its limit: no arrival, and no point coordinates.
      {"VP,2;", "", "!Unable to position stage (VP).\n\\", "12500.000,0.000,0.000\\"},
      {"AS1,-1,-1,-1,-1,100,200,50;", "refuse MA 6", "!Unable to position stage (AS1).\n\\",
       "0.000,200.000,50.000\\"},
      // A target beyond what the axis takes moves no axis at all.
      {"AS1,-1,-1,-1,-1,1e300,200,50;", "", "!Unable to position stage (AS1).\n\\", "0.000,0.000,0.000\\"},
      {"RS1,-1,-1,-1,-1,1e300,200,50;", "", "!Unable to position stage (RS1).\n\\", "0.000,0.000,0.000\\"},
      {"RS1,-1,-1,-1,-1,10,20,30;", "refuse MR 7", "!Unable to position stage (RS1).\n\\",
       "10.000,0.000,30.000\\"},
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

}  // namespace
