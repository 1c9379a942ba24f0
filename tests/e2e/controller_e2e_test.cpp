// The controller binary end to end: start-up, the client handshake, commands over TCP,
// console keys and the ways it shuts down.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/e2e_harness.h"

namespace {

using rktest::ControllerClient;
using rktest::ControllerTest;

const char* kNoInit = "!!-3,4,Controller did not receive INIT message.\n\\";
const char* kLowerTurret = "Lower the objective turret before continuing.\n\\";

class Controller : public ControllerTest {
 protected:
  // A client that has seen the handshake loop answer (so console keys are no longer flushed).
  ControllerClient connectInHandshake() {
    // Built on the fixture's connect(); the check uses EXPECT, not ASSERT, so the client is handed
    // back even if the handshake reply differs, and the test goes on with it.
    ControllerClient c = connect();
    EXPECT_EQ(c.request("?;"), kNoInit);
    return c;
  }
  // Call only once a shutdown has been set off. The steps run in order: the client gets "Q\", then
  // its socket closes, then the process exits with 0, and only then is the log checked for its
  // last line.
  void expectOrderlyExit(ControllerClient& client) {
    EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
    EXPECT_TRUE(client.waitForClose(kTimeout));
    EXPECT_EQ(controller.waitForExit(kTimeout), 0);
    EXPECT_NE(root.logText().find("Controller stopped at"), std::string::npos);
  }
};

// Launched with an empty configuration text, since the process prints its build and exits without
// reading any.
TEST_F(Controller, FullInfoPrintsTheBuildAndExits) {
  launch({"-fullinfo"}, "");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  EXPECT_NE(controller.out().find("Build info:\n"), std::string::npos);
  EXPECT_NE(controller.out().find("RK Version:  5.40\n"), std::string::npos);
}

TEST_F(Controller, MissingIniFileEndsWith1) {
  // The root folder has no INI file from the start (removing it after the launch would race
  // with the controller reading it).
  std::filesystem::remove(root.iniPath());
  // Started directly, not through the fixture's start(), because the process is expected to end
  // before any client could connect.
  ASSERT_TRUE(controller.start(root.path(), {"-nopw"}));
  EXPECT_EQ(controller.waitForExit(kTimeout), 1);
  EXPECT_NE(controller.err().find("Unable to find configuration file:"), std::string::npos);
}

TEST_F(Controller, HandshakeAnswersAndInitRepliesAfterDeviceStartUp) {
  start();
  ControllerClient client = connect();
  // Before INIT, a status request gets only the no-INIT error. The first INIT asks for the turret
  // to be lowered.
  EXPECT_EQ(client.request("?;"), kNoInit);
  EXPECT_EQ(client.request("INIT;"), kLowerTurret);
  // The second INIT is lower case and has an argument, and it is accepted. Its reply comes only
  // after device start-up, so both console lines are already printed when it arrives.
  EXPECT_EQ(client.request("init,xyz;"), "\\");
  std::string out = controller.out();
  EXPECT_NE(out.find("Beginning initialization..."), std::string::npos);
  EXPECT_NE(out.find("Starting normal operation..."), std::string::npos);
}

TEST_F(Controller, SecondInitResetsTheStatusReport) {
  start();
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("INIT;"), "\\");
  // The first report after the second INIT lists every entry.
  EXPECT_EQ(client.request("?;"), "N;M;C,0.00,0.00,0.00;F,0,0,0,0;m,-1;L;G;\\");
  // A report right after a report is empty: nothing has changed in between.
  EXPECT_EQ(client.request("?;"), "\\");
}

TEST_F(Controller, UnrecognizedAndOverflowingCommandsKeepTheServerWorking) {
  start();
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("FOO,1,2;"), "!\nUnrecognized command: FOO,1,2\n\\");
  // Each overlong command is 128 characters with its ";". Each must be refused as one command,
  // with exactly one backslash at the very end, and the SYNC after it shows that no leftover text
  // was read as a further command.
  for (std::string bad : {std::string(127, 'W') + ";", "SYNC," + std::string(128, '1') + ";"}) {
    std::string reply = client.request(bad);
    EXPECT_EQ(reply.rfind("!\nUnrecognized command: ", 0), 0u) << reply;
    EXPECT_EQ(reply.find('\\'), reply.size() - 1);
    EXPECT_EQ(client.request("SYNC,1;"), "\\");
  }
  // ADJ,3 gets no reply within half a second. RESYNC is still answered after it, so the controller
  // keeps reading commands.
  EXPECT_TRUE(client.send("ADJ,3;"));
  EXPECT_TRUE(client.expectSilence(0.5));
  EXPECT_EQ(client.request("RESYNC;"), "\\");
}

TEST_F(Controller, QuitAnswersThenSaysQAndStops) {
  start();
  ControllerClient client = connectAndInit();
  // QUIT gets its own reply first, and only then the "Q\" of the orderly exit.
  EXPECT_EQ(client.request("QUIT;"), "\\");
  expectOrderlyExit(client);
}

class ControllerSignal : public Controller, public ::testing::WithParamInterface<int> {};

TEST_P(ControllerSignal, ShutsDownInOrderWhileIdle) {
  start();
  ControllerClient client = connectAndInit();
  // Proves the connection works before the signal is sent.
  EXPECT_EQ(client.request("VERSION;").rfind("Instrument Controller Version 5.40", 0), 0u);
  ASSERT_TRUE(controller.signal(GetParam()));
  expectOrderlyExit(client);
  // SIGTERM and SIGHUP both lead to the same log line.
  EXPECT_NE(root.logText().find("Received console closing control event"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, ControllerSignal, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGHUP"; });

// The idle loop sleeps between its chores: a command after a quiet spell is still served,
// and a close request still ends the sleep.
TEST_F(Controller, SleepingLoopServesACommandAndShutsDownOnSignal) {
  start();
  ControllerClient client = connectAndInit();
  // Each 1.2 s pause lets the loop fall into its sleep, first before the command and then before
  // the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(client.request("SYNC,1;"), "\\");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(controller.signal(SIGTERM));
  expectOrderlyExit(client);
  EXPECT_NE(root.logText().find("Received console closing control event"), std::string::npos);
}

TEST_F(Controller, CloseRequestAbortsAConsoleCommandLine) {
  start();
  ControllerClient client = connectAndInit();
  // "B" opens a console command line, and the signal comes while the controller waits at its
  // "Command: " prompt.
  ASSERT_TRUE(controller.sendKeys("B"));
  ASSERT_TRUE(controller.waitForOutput("Command: ", kTimeout));
  ASSERT_TRUE(controller.signal(SIGTERM));
  expectOrderlyExit(client);
}

TEST_F(Controller, NewConnectionReplacesTheClientAndDiscReopens) {
  start();
  ControllerClient first = connectAndInit();
  // A second connection takes over from the first, and the first is closed once the second has
  // been served.
  ControllerClient second = connect();
  EXPECT_EQ(second.request("SYNC,0;"), "\\");
  EXPECT_TRUE(first.waitForClose(kTimeout));
  EXPECT_EQ(second.request("DISC;"), "\\");
  EXPECT_TRUE(second.waitForClose(kTimeout));
  // After DISC, the controller accepts a new client.
  ControllerClient third = connect();
  EXPECT_EQ(third.request("SYNC,1;"), "\\");
}

TEST_F(Controller, DiscDuringTheHandshakeReopens) {
  start();
  ControllerClient first = connect();
  EXPECT_EQ(first.request("DISC;"), "\\");
  EXPECT_TRUE(first.waitForClose(kTimeout));
  ControllerClient second = connectInHandshake();
  // The new client is back in the handshake. An INIT with an argument is answered without the
  // turret request, and is given the start-up time.
  EXPECT_EQ(second.request("INIT,XYZ;", rktest::kStartSeconds), "\\");
}

TEST_F(Controller, DeviceStartUpFailureTellsTheClientAndEndsWithMinus1) {
  start();
  ControllerClient client = connectInHandshake();
  // The INI file is removed after launch but before INIT, so device start-up fails.
  std::filesystem::remove(root.iniPath());
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds),
            "!!400,0,Can not recover from system initialization failure. Check RK display and restart.\n\\");
  // An exit code of -1 is seen as 255, its 8-bit process status.
  EXPECT_EQ(controller.waitForExit(kTimeout), 255);
}

// ESC, or F1 followed by anything but "Y", ends the handshake and the process with 1.
class HandshakeQuitKeys : public Controller, public ::testing::WithParamInterface<const char*> {};

TEST_P(HandshakeQuitKeys, EndWith1) {
  start();
  ControllerClient client = connectInHandshake();
  ASSERT_TRUE(controller.sendKeys(GetParam()));
  EXPECT_EQ(controller.waitForExit(kTimeout), 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, HandshakeQuitKeys, ::testing::Values("\x1b", "\x1b[11~n", "\x1bOP"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Esc" : info.index == 1 ? "F1_n" : "F1_end_of_input"); });

TEST_F(Controller, F1ThenYContinuesWithoutAClient) {
  start();
  ControllerClient client = connectInHandshake();
  // "Y" after F1 leaves the handshake without a client INIT.
  ASSERT_TRUE(controller.sendKeys("\x1bOPY"));
  ASSERT_TRUE(controller.waitForOutput("Starting normal operation...", kTimeout));
  EXPECT_TRUE(client.expectSilence(0.3));  // no INIT reply is owed
  EXPECT_EQ(client.request("SYNC,1;"), "\\");
  EXPECT_EQ(client.request("QUIT;"), "\\");
  expectOrderlyExit(client);
}

// A line typed after "B" is served as if a client had sent it, so QUIT ends the process the
// orderly way and the client still gets "Q\".
TEST_F(Controller, ConsoleLineAfterBIsServedAsACommand) {
  start();
  ControllerClient client = connectAndInit();
  ASSERT_TRUE(controller.sendKeys("B"));
  ASSERT_TRUE(controller.waitForOutput("Command: ", kTimeout));
  ASSERT_TRUE(controller.sendKeys("QUIT\n"));
  expectOrderlyExit(client);
}

TEST_F(Controller, EndOfConsoleInputKeepsTheServerWorking) {
  start();
  ControllerClient client = connectAndInit();
  // End of console input is not taken as a close request.
  controller.closeStdin();
  EXPECT_EQ(client.request("SYNC,1;"), "\\");
  EXPECT_EQ(client.request("QUIT;"), "\\");
  expectOrderlyExit(client);
}

}  // namespace
