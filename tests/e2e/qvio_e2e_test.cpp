// The controller with the USB IO board in the simulator: the board's start-up, the TTL and
// raw commands over TCP, a lost board, and [MIC] settings that stop the controller.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/qvio_board.h"
#include "tests/support/qvsim_process.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;

// The default [MIC] settings for these tests, with TTL channels 3 and 7 listed as active low and
// channel 2 as auto trigger; the same keys with bad values appear in BadSettingsStopTheController.
const char* kMicSection =
    "[MIC]\nChassis Model = 4\nCamera Trigger Control = 4 2 -2 0\nActive Low TTL Channels = 3 7\n"
    "Auto Trigger TTL Channels = 2\n";
// The reply INIT gets when start-up cannot recover; after sending it the controller exits with
// status 255.
const char* kStartUpFailure =
    "!!400,0,Can not recover from system initialization failure. Check RK display and restart.\n\\";

// Each test gets its own simulator process serving only the qvio device, in a folder under the
// test's root, so transcripts never mix between tests.
class IoBoard : public rktest::ControllerTest {
 protected:
  // The simulator and the variable pointing the controller at it must both exist before a test
  // calls start, or the controller would not find the board.
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"qvio"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  // Unsetting keeps later tests in the same process from reaching a simulator that no longer
  // exists.
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }

  // The commands the board has received since the last call, without their CR.
  Strings sent() { return sim->newCommands("qvio"); }
  // Draining the board's commands after INIT leaves only the commands that the test's own requests
  // cause for the next sent().
  ControllerClient startWithBoard(const std::string& mic = kMicSection) {
    start({"-e"}, mic);
    ControllerClient client = connectAndInit();
    sent();
    return client;
  }

  // Owned by the fixture and created afresh in each SetUp.
  std::unique_ptr<rktest::QvsimProcess> sim;
};

// The comparison is exact and ordered: identification first, then the reset, then the [MIC]-driven
// writes, the camera shutter set-up and the filter wheels' closes.
TEST_F(IoBoard, StartUpIdentifiesAndSetsUpTheBoard) {
  start({"-e"}, kMicSection);
  ControllerClient client = connectAndInit();
  Strings expected{"sysinf,1"};
  for (const std::string& c : rktest::qvioResetCommands()) expected.push_back(c);
  for (const char* c : {"wrb(1,12,1)", "wrb(14,0,1)", "wrb(1,8,0)", "wrb(14,1,0)", "wrb(1,9,0)", "wrb(14,2,0)",
                        "wrb(1,10,1)", "wrb(15,6,1)", "wrb(15,9,1)", "wreg(57,7)", "wreg(30,7)"})
    expected.push_back(c);
  // The default camera shutter (TTL output 1): camera triggers, the shutter armed and closed.
  for (const char* c : {"wrb(3,6,1)", "wrb(3,7,1)", "wrb(3,8,1)", "wrb(3,9,1)", "wreg(30,7)", "wreg(52,7)", "wrb(4,0,0)"})
    expected.push_back(c);
  // The filter wheels' positioning closes it again before the ND and the EX move.
  expected.insert(expected.end(), {"wrb(4,0,0)", "wrb(4,0,0)"});
  // sent() also consumes what it returns, so the check after QUIT sees only the shut-down's
  // commands.
  EXPECT_EQ(sent(), expected);
  EXPECT_NE(root.logText().find("Opened QVIO version 0x1, firmware ~QVIO USB IO board 1.0\n"), std::string::npos);
  // Shut-down closes the shutter and clears the registers again.
  EXPECT_EQ(client.request("QUIT;"), "\\");
  // The "\" answers QUIT itself; the controller then posts "Q\" before it exits.
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  expected = {"wrb(4,0,0)"};
  for (const std::string& c : rktest::qvioResetCommands()) expected.push_back(c);
  EXPECT_EQ(sent(), expected);
}

// A duration holds the reply until the output has been switched back, so 500 means at least 0.5 s
// elapse before "\" arrives.
TEST_F(IoBoard, TtlSwitchesAnOutputAndBackAfterItsDuration) {
  ControllerClient client = startWithBoard();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client.request("TTL,3,1,500;"), "\\");
  EXPECT_GE(rktest::secondsSince(t0), 0.5);
  // Each switch is framed by a wreg on the same register before and after the wrb that sets or
  // clears the output's bit.
  EXPECT_EQ(sent(), (Strings{"wreg(58,1)", "wrb(9,2,1)", "wrb(9,2,0)", "wreg(58,1)"}));
  EXPECT_EQ(client.request("TTLOUT,6,1;"), "\\");
  EXPECT_EQ(sent(), (Strings{"wreg(60,1)", "wrb(9,8,1)"}));
  // The lowercase command is accepted and undoes the TTLOUT above.
  EXPECT_EQ(client.request("ttl,6,0;"), "\\");
  EXPECT_EQ(sent(), (Strings{"wrb(9,8,0)", "wreg(60,1)"}));
}

// Every case is refused by the controller itself, so nothing may reach the board.
TEST_F(IoBoard, TtlRefusesWhatItCannotDo) {
  ControllerClient client = startWithBoard();
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"TTL,11,1;", "!COMMAND ERROR: requested channel 11 is out of range (10).\n\\"},
      {"TTL,0,1;", "!COMMAND ERROR: requested channel 0 is out of range (10).\n\\"},
      {"TTL,5,1;", "!TTL: I/O error, unable to complete request.\n\\"},
      {"TTL,10,0;", "!TTL: I/O error, unable to complete request.\n\\"},
      {"TTL,3;", "!SYNTAX ERROR: use \"TTL,channel,state[,duration]\"\n\\"},
      {"TTL;", "!SYNTAX ERROR: use \"TTL,channel,state[,duration]\"\n\\"},
      {"TTL,x,1;", "!SYNTAX ERROR: use \"TTL,_channel_,state[,duration]\"\n\\"},
      {"TTL,3,y;", "!SYNTAX ERROR: use \"TTL,channel,_state_[,duration]\"\n\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(client.request(c.command), c.reply) << c.command;
  // An empty list proves that channels 5 and 10, though in range, were rejected before any board
  // write, as the log lines below confirm.
  EXPECT_EQ(sent(), Strings{});
  std::string log = root.logText();
  EXPECT_NE(log.find("QVIO_ActivateTtlChannel: user TTL channel 5 is not an output channel.\n"), std::string::npos);
  EXPECT_NE(log.find("QVIO_DeactivateTtlChannel: user TTL channel 10 is not an output channel.\n"), std::string::npos);
  EXPECT_NE(log.find("COMMAND ERROR: requested channel 11 is out of range (10).\n"), std::string::npos);
}

TEST_F(IoBoard, RawCommandsGoToTheBoardAsTheyAre) {
  ControllerClient client = startWithBoard();
  EXPECT_EQ(client.request("QVIO_CMD,wreg(2,1);"), "\\");
  EXPECT_EQ(sent(), Strings{"wreg(2,1)"});
  EXPECT_EQ(client.request("QVIO_CMD,rreg(2);"), "\\");
  // "%d" reaches the board literally, so the text is passed through and never used as a format.
  EXPECT_EQ(client.request("QVIO_CMD,wreg(2,%d);"), "\\");
  EXPECT_EQ(sent(), (Strings{"rreg(2)", "wreg(2,%d)"}));
  EXPECT_EQ(client.request("QVIO_CMD;"), "!SYNTAX ERROR: use \"QVIO_CMD,command\"\n\\");
  EXPECT_EQ(sent(), Strings{});
  // Debug level 3 for QVIO makes the controller print each board exchange to its output, which the
  // waits below rely on.
  EXPECT_EQ(client.request("SETMODDBG,QVIO,3;"), "\\");
  EXPECT_EQ(client.request("TTL,1,1;"), "\\");
  EXPECT_TRUE(controller.waitForOutput("QVIO: wrb(9,0,1): ~\n", kTimeout)) << controller.out();
  EXPECT_NE(controller.out().find("QVIO request: rreg(2): ~1\n"), std::string::npos);
  // The console's line ending stays off the board too.
  ASSERT_TRUE(controller.sendKeys("B"));
  ASSERT_TRUE(controller.waitForOutput("Command: ", kTimeout));
  ASSERT_TRUE(controller.sendKeys("QVIO_CMD,rreg(9)\n"));
  ASSERT_TRUE(controller.waitForOutput("QVIO request: rreg(9): ~1\n", kTimeout)) << controller.out();
  // The console command arrives as "rreg(9)", with no newline.
  EXPECT_EQ(sent(), (Strings{"wreg(56,1)", "wrb(9,0,1)", "rreg(9)"}));
}

// With chassis model 0 no board is opened at all, so the simulator's transcript stays empty.
TEST_F(IoBoard, WithoutAnIoControllerTheCommandsSaySo) {
  start({"-e"}, "[MIC]\nChassis Model = 0\n");
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("TTL,1,1;"), "!TTL: Currently configured MIC model 0 does not support TTL control!\n\\");
  EXPECT_EQ(client.request("QVIO_CMD,rreg(2);"), "!QVIO device is not open.\n\\");
  EXPECT_EQ(sim->transcript("qvio"), Strings{});
}

// Only the connection drops: the failing TTL is answered, the controller posts "Q\", exits with 0,
// and logs the send failure before the fatal shutdown line.
TEST_F(IoBoard, ALostBoardShutsTheControllerDownInOrder) {
  ControllerClient client = startWithBoard();
  sim->ask("qvio.disconnect");
  EXPECT_EQ(client.request("TTL,1,0;"), "!TTL: I/O error, unable to complete request.\n\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  std::string log = root.logText();
  size_t failed = log.find("Failed to send QVIO command.\n");
  size_t fatal = log.find("ERRROR: Fatal communication error with USB IO device--forcing shutdown!\n");
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_LT(failed, fatal);
  // Only the connection was dropped: the board, opened afresh, has its registers cleared
  // (its shutters and lights among them) by the shut-down.
  const Strings after = sent();
  // The final 40 commands are taken as the shut-down's register clearing on the reopened board;
  // only two of their positions are checked.
  ASSERT_GE(after.size(), 40u) << log;
  const Strings reset(after.end() - 40, after.end());
  EXPECT_EQ(reset.front(), "wreg(30, 0)");
  EXPECT_EQ(reset.at(25), "wreg(4, 0)");
}

// Each bad setting makes the controller exit with 1 before it waits for a client, and the board is
// never written.
TEST_F(IoBoard, BadSettingsStopTheController) {
  struct Case {
    const char* mic;
    const char* error;
  };
  const Case cases[] = {
      {"[MIC]\nChassis Model = 4\nCamera Trigger Control = 4 2 -2\n",
       "MIC_iReadConfig: error during configuration of camera trigger control (3).\n"},
      {"[MIC]\nChassis Model = 3\nMaximum Intensity = 300\n",
       "MIC_iReadConfig: Trans LED configuration maximum exceeds device limit."},
  };
  for (const Case& c : cases) {
    // Each case launches a new controller on a fresh free port with only that case's [MIC]
    // section.
    launch({"-e"}, rktest::emulatedIni(rktest::freeTcpPort(), c.mic));
    EXPECT_EQ(controller.waitForExit(kTimeout), 1) << c.mic;
    EXPECT_NE(controller.err().find(c.error), std::string::npos) << controller.err();
    EXPECT_EQ(controller.out().find("Waiting for client connection"), std::string::npos) << c.mic;
  }
  EXPECT_EQ(sim->transcript("qvio"), Strings{});
}

// Channel 12 passes the settings check but fails when the board is opened, so INIT gets the
// start-up failure reply.
TEST_F(IoBoard, ABoardThatCannotTakeTheSettingsFailsStartUp) {
  start({"-e"}, "[MIC]\nChassis Model = 4\nActive Low TTL Channels = 12\n");
  ControllerClient client = connect();
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), kStartUpFailure);
  EXPECT_EQ(controller.waitForExit(kTimeout), 255);
  EXPECT_NE(controller.out().find("MIC_iOpen: configured user TTL channel 12 invalid for inverted active state. (0)"),
            std::string::npos);
}

}  // namespace
