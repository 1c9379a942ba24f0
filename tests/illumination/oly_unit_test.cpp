// The Olympus control unit module against qvsim's unit on COM2, in this process.
#include "illumination/oly_unit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/com_reply.h"
#include "controller/tty.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/ini_root.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

using Strings = std::vector<std::string>;

// Runs f with the output captured into *log.
template <typename F>
auto logged(std::string* log, F f) {
  // These tests run the Olympus control unit module against a qvsim process that serves the unit
  // on COM2, covering the configuration reader, log in and out for Remote Mode, position queries,
  // moves and the MIRROR command. OlyConfig checks OLY_iReadConfig alone on several sections. The
  // Oly fixture starts qvsim, points COM2 at its device, initialises the serial layer and reads a
  // configured section before each test, and afterwards reinitialises the serial layer and clears
  // the configuration. Commands are read back from the simulator in escaped form, so "\\r\\n"
  // stands for the line end the module sent.
  return rktest::captureOutput(log, f);
}

TEST(OlyConfig, TheSectionSaysWhetherAndWhere) {
  struct Case {
    const char* section;
    int result;
    int configured;
    const char* line;
  };
  // A unit switched off (0) counts as not configured; a section with no channel still counts as
  // configured but the read returns 1.
  const Case cases[] = {
      {"", 0, 0, " - Olympus Control Unit is not configured.\n"},
      {"[Olympus Control Unit]\nMotorized Mirror Unit = 0\nOlympus Control Channel = 2\n", 0, 0,
       " - Olympus Control Unit is not configured.\n"},
      {"[Olympus Control Unit]\nMotorized Mirror Unit = 1\nOlympus Control Channel = 2\n", 0, 1,
       "  - Comm port 2 (192E2N)\n"},
      {"[Olympus Control Unit]\nMotorized Mirror Unit = 1\n", 1, 1,
       "  - Unable to determine Olympus Control Unit communication channel.\n"},
  };
  for (const Case& c : cases) {
    rktest::writeProcessIni(c.section);
    std::string log;
    EXPECT_EQ(logged(&log, [] { return OLY_iReadConfig(); }), c.result) << c.section;
    EXPECT_EQ(OLY_iIsConfigured(), c.configured) << c.section;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.section << log;
  }
  // Clears what the cases configured so later tests start without a unit.
  OLY_vClearConfig();
}

// The unit on COM2 of qvsim, configured and logged in.
class Oly : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator runs in a fresh temporary folder and serves only the "oly" device.
    sim = std::make_unique<rktest::QvsimProcess>(dir.path() / "sim", Strings{"oly"});
    rktest::writeProcessIni("[Serial Ports]\nCOM2 = " + (sim->folder() / "COM2").string() +
                            "\n[Olympus Control Unit]\nMotorized Mirror Unit = 1\nOlympus Control Channel = 2\n");
    // The serial layer is initialised after the INI names the COM2 path and before the unit's
    // configuration is read.
    TTY_iInit();
    std::string log;
    ASSERT_EQ(logged(&log, [] { return OLY_iReadConfig(); }), 0);
  }
  void TearDown() override {
    TTY_iInit();
    OLY_vClearConfig();
  }
  int open(std::string* log) {
    return logged(log, [] { return OLY_iOpen(); });
  }
  // Returns the commands the unit received since the previous call.
  Strings sent() { return sim->newCommands("oly"); }

  rktest::TempDir dir;
  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(Oly, LogsInAndOut) {
  std::string log;
  EXPECT_EQ(open(&log), 0);
  EXPECT_NE(log.find("Opening Olympus Control Unit - \n - Remote Mode enabled successfully.\n"), std::string::npos)
      << log;
  // The simulator's own state confirms the unit took the log in.
  EXPECT_NE(sim->ask("oly.state").at(0).find(" loggedin=1 "), std::string::npos);
  EXPECT_EQ(logged(&log, [] { return OLY_iClose(); }), 0);
  EXPECT_NE(log.find("Closing Olympus Control Unit - \n - Remote Mode disabled successfully.\n"), std::string::npos)
      << log;
  EXPECT_EQ(sent(), (Strings{"1LOG IN\\r\\n", "1LOG OUT\\r\\n"}));
}

TEST_F(Oly, ARefusedLogInOrLogOut) {
  // The simulator answers every command starting "1LOG" with an error.
  sim->ask("oly.fail 1LOG");
  std::string log;
  EXPECT_EQ(open(&log), 1);
  EXPECT_NE(log.find(" - Error: command error attempting to set Remote Mode.\n"), std::string::npos) << log;
  EXPECT_EQ(logged(&log, [] { return OLY_iClose(); }), 1);
  EXPECT_NE(log.find(" - Error: command error attempting to disable Remote Mode.\n"), std::string::npos) << log;
  // The port stays open after a failed log-out.
  sim->ask("oly.clear");
  // The query still gets an answer, so the port was not closed when the log out failed.
  EXPECT_EQ(logged(&log, [] { return OLY_iGetCurrentMirrorPosition(); }), 1);
}

TEST_F(Oly, AnUnansweredLogInFailsAfterTheReadTimeOut) {
  // The unit stops answering, so the log in waits out the read timeout and reads no valid reply.
  sim->ask("oly.silence");
  std::string log;
  EXPECT_EQ(open(&log), 1);
  EXPECT_NE(log.find(" - Error: invalid response attempting to set Remote Mode.\n"), std::string::npos) << log;
}

TEST_F(Oly, AMissingPortFailsTheOpen) {
  sim->ask("oly.lose");
  std::string log;
  EXPECT_EQ(open(&log), 1);
  // With the port gone nothing reaches the unit.
  EXPECT_TRUE(sent().empty());
}

TEST_F(Oly, PositionReplies) {
  std::string log;
  ASSERT_EQ(open(&log), 0);
  struct Case {
    const char* next;  // the unit's reply, escaped; "" for its own
    int position;
    const char* line;
  };
  // "" keeps the unit's own reply, position 1; "\\s" is a space; an extra carriage return is
  // accepted; a missing number, a 7 or a non-number each give -1 with a message; an empty line is
  // not a position reply at all.
  const Case cases[] = {
      {"", 1, ""},
      {"1MU\\s3\\r\\n", 3, ""},
      {"1MU\\s6\\r\\r\\n", 6, ""},
      {"1MU\\r\\n", -1, "OLY_iGetCurrentMirrorPosition: invalid position (-1) received!\n"},
      {"1MU\\s7\\r\\n", -1, "OLY_iGetCurrentMirrorPosition: invalid position (7) received!\n"},
      {"1MU\\sx\\r\\n", -1, "OLY_iGetCurrentMirrorPosition: invalid position (-1) received!\n"},
      {"\\r\\n", -1, "OLY_iGetCurrentMirrorPosition: position response from device is invalid!\n"},
  };
  for (const Case& c : cases) {
    if (*c.next) sim->ask(std::string("oly.next ") + c.next);
    EXPECT_EQ(logged(&log, [] { return OLY_iGetCurrentMirrorPosition(); }), c.position) << c.next;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.next << log;
  }
  sim->ask("oly.lose");
  // With the port gone the query fails and returns -1.
  EXPECT_EQ(logged(&log, [] { return OLY_iGetCurrentMirrorPosition(); }), -1);
  EXPECT_NE(log.find("OLY_iGetCurrentMirrorPosition: unable to query the current turret position!\n"),
            std::string::npos)
      << log;
}

TEST_F(Oly, Moves) {
  std::string log;
  ASSERT_EQ(open(&log), 0);
  sent();
  struct Case {
    int position;
    const char* request;  // set before the move
    int result;
    const char* line;
    Strings sent;
  };
  // Positions 0 and 7 are refused before anything is sent; a refused "1MU" is still sent and makes
  // the move return 1.
  const Case cases[] = {
      {3, "", 0, "", {"1MU 3\\r\\n"}},
      {0, "", 1, "OLY_iMoveMirrorToPosition: invalid position (0)\n", {}},
      {7, "", 1, "OLY_iMoveMirrorToPosition: invalid position (7)\n", {}},
      {2, "oly.fail 1MU", 1, "OLY_iMoveMirrorToPosition: command error attempting to set position.\n", {"1MU 2\\r\\n"}},
  };
  for (const Case& c : cases) {
    if (*c.request) sim->ask(c.request);
    EXPECT_EQ(logged(&log, [&] { return OLY_iMoveMirrorToPosition(c.position); }), c.result) << c.position;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.position << log;
    EXPECT_EQ(sent(), c.sent) << c.position;
  }
  // The failed move to 2 left the unit at 3.
  EXPECT_NE(sim->ask("oly.state").at(0).find(" position=3 "), std::string::npos);
}

TEST_F(Oly, ALateLineIsNotTakenForTheNextReply) {
  std::string log;
  ASSERT_EQ(open(&log), 0);
  // The unit's reply to the move is followed by a stray line; the query after it still reads 2, so
  // that line was not taken as its reply.
  sim->ask("oly.next 1MU\\s+\\r\\n1MU\\s5\\r\\n");
  EXPECT_EQ(logged(&log, [] { return OLY_iMoveMirrorToPosition(2); }), 0);
  EXPECT_EQ(logged(&log, [] { return OLY_iGetCurrentMirrorPosition(); }), 2);
}

TEST_F(Oly, TheMirrorCommand) {
  std::string log;
  ASSERT_EQ(open(&log), 0);
  sent();
  std::string out, err;
  EXPECT_EQ(rktest::runCommandCaptured("MIRROR,4;", &out, &err), 0);
  EXPECT_EQ(rktest::runCommandCaptured("MIRROR,7;", &out, &err), -1);
  EXPECT_STREQ(g_Response.text, "MIRROR: Unable to move to requested position (7)\n");
  EXPECT_EQ(rktest::runCommandCaptured("MIRROR;", &out, &err), -1);
  EXPECT_STREQ(g_Response.text, "SYNTAX ERROR: use \"MIRROR,position\"\n");
  EXPECT_EQ(rktest::runCommandCaptured("MIRROR,x;", &out, &err), -1);
  // Of the four commands only "MIRROR,4" reached the unit.
  EXPECT_EQ(sent(), (Strings{"1MU 4\\r\\n"}));
  // Without a unit.
  OLY_vClearConfig();
  // Without a configured unit the command is refused, the reason goes to stderr, and nothing is
  // sent.
  EXPECT_EQ(rktest::runCommandCaptured("MIRROR,2;", &out, &err), -1);
  EXPECT_STREQ(g_Response.text, "MIRROR: Unable to move to requested position (2)\n");
  EXPECT_NE(err.find("OLY_iMoveMirrorToPosition: motorized mirror turret is not available!\n"), std::string::npos)
      << err;
  EXPECT_TRUE(sent().empty());
}

}  // namespace
