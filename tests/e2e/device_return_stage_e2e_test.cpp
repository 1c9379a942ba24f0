// A device that goes silent or away and comes back, over the demo instrument: the stage
// controller that is gone (its device removed, or silent beyond the bound) is a lost motor
// chassis (501, the orderly shut-down with the light off); one that is silent for a while
// is taken up again, the stops it missed are sent before anything else and no position it
// did not report is shown; an "X" sent while a device was silent belongs to the command it
// came in, and the next command is served as such.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/demo_instrument.h"
#include "tests/support/e2e_harness.h"

namespace {

using rktest::ControllerClient;

const std::string kAck("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8);

// The stage controller answers within its time-out (ms) or has failed; the focus board is given
// a minute, so that a wait that "X" ends is told from one that ran out.
std::string timeouts(int stageMs) {
  return "[USB Devices]\n{34CEF5BF-3F51-4E40-B6E6-A17D3524FF79} Timeout = " + std::to_string(stageMs) +
         "\n{1A29A4C1-43F4-43E8-AAF1-5C5C4C89C6AB} Timeout = 60000\n";
}
constexpr int kStageTimeoutMs = 2000;
// A row whose "X" must reach the controller while its call to the silent stage controller
// waits for an answer: the test sends the "X" once it sees the call in qvsim's transcript,
// which on a loaded machine may take seconds, so that call waits long enough for it.
constexpr int kStageTimeoutForTheXMs = 10000;

// Well below the focus board's time-out of a minute: the wait ended on the "X".
constexpr double kEndedAtOnce = 30;

struct ReturnRow {
  const char* name;
  const char* device;      // the qvsim device that fails
  const char* fault;       // "silence" or "lose"
  const char* lostAfter;   // RK200_STAGE_LOST_SECONDS ("" for the controller's 30 s)
  bool faultFirst;         // the fault comes before the operation, else once it runs
  const char* operation;   // the command running ("" for none: the controller is idle)
  const char* heard;       // what the device hears first once the operation runs
  const char* clientByte;  // sent once the operation runs ("" for none)
  bool acked;              // the abort acknowledgement comes before the reply
  const char* reply;       // the operation's reply (a regular expression)
  const char* whileFaulty; // a command served while the device has not come back ("" for none)
  const char* whileReply;  // its reply (a regular expression)
  bool comesBack;          // "restore" follows; otherwise the controller ends: 501, shut-down
  bool stageStopped;       // after the return the stage stands short of the operation's X target
  const char* next;        // the next command served after the return
  const char* nextReply;   // its reply (a regular expression)
  const char* before = "";       // a request before the operation ("" for none)
  const char* afterReturn = "";  // a request once the device is back ("" for none)
  // After the return these reach the stage motor controller in this order, the first of them
  // before anything else of theirs on that channel (the stop it missed); none for {}.
  std::vector<std::string> caughtUp = {};
  int stageTimeoutMs = kStageTimeoutMs;  // the stage controller's time-out
};

void PrintTo(const ReturnRow& row, std::ostream* os) { *os << row.name; }

// A status report, never an "X" taken for a command nor the report of an "X?" command.
const char kReport[] = "([^X!\\\\][^\\\\]*)?\\\\";

const ReturnRow kRows[] = {
    {"StageSilentDuringAMoveComesBack", "tm32", "silence", "", false, "AXYZ,12000,12000,0;", "MA,5,", "", false, "\\\\",
     "C;", "!Unable to read the stage position\\.\\n\\\\", true, true, "AX,0;", "\\\\"},
    // A move from where the axes stand (and whether they move) is refused unsent while the
    // controller is silent.
    {"StageSilentXDuringAMove", "tm32", "silence", "", true, "AX,100;", "RS,6", "X", true,
     "!Unable to read the stage position\\.\\n\\\\", "?;", kReport, true, false, "AX,0;", "\\\\", "", "", {},
     kStageTimeoutForTheXMs},
    {"StageSilentXThenNextCommandInOneRead", "tm32", "silence", "", true, "AX,100;", "RS,6", "X?;", true,
     "!Unable to read the stage position\\.\\n\\\\", "", "", true, false, "VERSION;", "Instrument Controller Version[^\\\\]*\\\\",
     "", "", {}, kStageTimeoutForTheXMs},
    {"StageRemoved", "tm32", "lose", "", false, "", "", "", false, "", "", "", false, false, "", ""},
    {"StageSilentBeyondTheBound", "tm32", "silence", "3", false, "", "", "", false, "", "", "", false, false, "", ""},
    {"FocusBoardSilentX", "sfio", "silence", "", true, "SFIO_CMD,GBV,1;", "GBV,1", "X", true,
     "!Failed to send SFIO command\\.\\n\\\\", "?;", kReport, true, false, "SFIO_INFO;", "1,.*\\\\"},
    // The illuminator's field stop (channel 7) does not report its end before the controller
    // falls silent: its stop is owed, no move of it goes out meanwhile, and once the controller
    // answers the stop goes first and its position is read before it moves again.
    {"FieldStopSilentDuringAMoveComesBack", "tm32", "silence", "", false, "SET_FSTOP_APERTURE,50;", "MA,7,", "", false,
     "!Waiting for Field Stop Motor ended because the stage controller does not answer\\.\\n\\\\", "SET_FSTOP_APERTURE,20;",
     "!Field Stop Motor Exception: Tavimor Move Error\\n\\\\", true, false, "SET_FSTOP_APERTURE,20;", "[0-9]+\\\\",
     "tm32.busy 7 on", "tm32.busy 7 off", {"S7", "RP,7", "MA,7,"}},
};

class DeviceReturn : public rktest::DemoInstrumentTest, public ::testing::WithParamInterface<ReturnRow> {
 protected:
  void prepare() override {
    rktest::writeFile(iniPath(), rktest::readFile(iniPath()) + "\n" + timeouts(GetParam().stageTimeoutMs));
    if (*GetParam().lostAfter) setenv("RK200_STAGE_LOST_SECONDS", GetParam().lostAfter, 1);
  }
  void TearDown() override {
    unsetenv("RK200_STAGE_LOST_SECONDS");
    DemoInstrumentTest::TearDown();
  }

  // The simulated stage X axis (channel 6): its position and whether it moves.
  double simX() { return std::stod(field(" " + sim_->ask("tm32.channel 6").at(0), "position")); }
  bool stageStandsStill() {
    const double first = simX();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return simX() == first;
  }

  static void expectReply(const std::string& got, const char* pattern, const char* what) {
    EXPECT_TRUE(std::regex_match(got, std::regex(pattern))) << what << ": " << got;
  }
};

TEST_P(DeviceReturn, TheControllerStaysInStepAndTheStageStill) {
  const ReturnRow& row = GetParam();
  ControllerClient& client = client_;
  ASSERT_EQ(client.request("AXYZ,-12000,-12000,0;", kReplySeconds), "\\");
  ASSERT_EQ(client.request("SH,1;", kReplySeconds), "\\");
  ASSERT_EQ(client.request("OSH;", kReplySeconds), "\\");
  ASSERT_TRUE(lampShutterOpen());
  const std::string fault = std::string(row.device) + "." + row.fault;

  if (*row.before) sim_->ask(row.before);
  if (row.faultFirst) sim_->ask(fault);
  if (*row.operation) {
    sim_->newCommands(row.device);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(row.operation));
    // The fault, or the client's byte, once the device has heard the operation.
    ASSERT_TRUE(rktest::commandArrives(*sim_, row.device, row.heard, kReplySeconds)) << row.heard;
    if (!row.faultFirst) sim_->ask(fault);
    if (*row.clientByte) {
      ASSERT_TRUE(client.send(row.clientByte));
    }
    std::string reply = client.readToBackslash(kReplySeconds);
    const bool acked = reply.rfind(kAck, 0) == 0;
    EXPECT_EQ(acked, row.acked) << reply;
    if (acked) reply.erase(0, kAck.size());
    expectReply(reply, row.reply, row.operation);
    if (*row.clientByte) {
      EXPECT_LT(rktest::secondsSince(t0), kEndedAtOnce);
    }
  } else if (!row.faultFirst) {
    sim_->ask(fault);
  }
  // What the stage motor controller hears from here on is looked at below.
  (void)stageCommandsSent();
  // Whatever followed the "X" in the same read is served as a command of its own.
  if (std::string(row.clientByte).size() > 1) expectReply(client.readToBackslash(kReplySeconds), kReport, "after X");
  if (*row.whileFaulty) expectReply(client.request(row.whileFaulty, kReplySeconds), row.whileReply, row.whileFaulty);

  if (!row.comesBack) {
    // A lost motor chassis: 501 to the client at once, then the shut-down with the light off.
    const std::string end = drain(client, kStartSeconds);
    EXPECT_NE(end.find("!!501,1,Motion control electronics lost power. Quitting....\n\\"), std::string::npos) << end;
    EXPECT_EQ(end.size() >= 2 ? end.substr(end.size() - 2) : end, "Q\\") << end;
    EXPECT_EQ(controller_.waitForExit(kReplySeconds), 255) << "a shut-down for an error";
    EXPECT_FALSE(lampShutterOpen()) << "the lamp shutter stayed open";
    return;
  }

  const std::vector<std::string> whileSilent = stageCommandsSent();
  for (const std::string& c : row.caughtUp) {
    if (c.rfind("MA,", 0) != 0) continue;
    EXPECT_EQ(std::count_if(whileSilent.begin(), whileSilent.end(), [&](const std::string& s) { return s.rfind(c, 0) == 0; }),
              0) << "a move before the stop: " << c << ::testing::PrintToString(whileSilent);
  }
  sim_->ask(std::string(row.device) + ".restore");
  if (*row.afterReturn) sim_->ask(row.afterReturn);
  if (row.stageStopped) {
    // The stop the controller missed is sent once it answers: no axis drives on to the target.
    EXPECT_TRUE(rktest::eventually([&] { return stageStandsStill(); }, kReplySeconds));
    const std::string at = client.request("C;", kReplySeconds);
    ASSERT_TRUE(std::regex_match(at, std::regex("-?[0-9.]+,-?[0-9.]+,-?[0-9.]+\\\\"))) << at;
    EXPECT_LT(std::stod(at), 11000) << "X went on towards its target: " << at;
    EXPECT_EQ(client.request("C;", kReplySeconds), at) << "the stage moved after the controller answered";
  }
  expectReply(client.request(row.next, kReplySeconds), row.nextReply, row.next);
  if (!row.caughtUp.empty()) {
    const std::vector<std::string> after = stageCommandsSent();
    size_t at = 0;
    for (const std::string& wanted : row.caughtUp) {
      while (at < after.size() && after[at].rfind(wanted, 0) != 0) ++at;
      EXPECT_LT(at, after.size()) << wanted << " missing or out of order: " << ::testing::PrintToString(after);
    }
    // The channel of the stop ("S7": channel 7) hears nothing before it.
    const std::string& stop = row.caughtUp.front();
    const std::string channel = stop.substr(1);
    const auto onChannel = [&](const std::string& c) {
      const size_t comma = c.find(',');
      return c == stop || (comma != std::string::npos && c.substr(comma + 1, c.find(',', comma + 1) - comma - 1) == channel);
    };
    const auto first = std::find_if(after.begin(), after.end(), onChannel);
    EXPECT_TRUE(first != after.end() && *first == stop) << (first == after.end() ? "nothing" : *first);
  }
  if (row.stageStopped) {
    EXPECT_EQ(client.request("C;", kReplySeconds).rfind("0.000,", 0), 0u);
  }
  EXPECT_TRUE(controller_.running());
  EXPECT_TRUE(lampShutterOpen()) << "nothing but the stage failed";
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceReturn, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ReturnRow>& info) { return info.param.name; });

}  // namespace
