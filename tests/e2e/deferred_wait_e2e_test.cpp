// The client is never kept waiting beyond the motion it was promised. With the sync mode on,
// a stage move answers as the motion starts and the controller reads the next command once
// the stage has stopped; during that wait an "X" at the head of the client's input is its
// abort, also when the next command follows it in the same write ("X?;": the acknowledgement,
// then the reply to "?;"), while the client's next command ("CSH;", "CC,1;") is served once
// the wait has ended; and a motion that has not ended a few seconds after it should have is
// stopped, with its error in the status report. On the demo instrument, whose X axis
// (channel 6) qvsim keeps busy for ever, so that only the client or the bound ends the wait.
#include <regex>
#include <string>
#include <vector>

#include "tests/support/demo_instrument.h"
#include "tests/support/e2e_harness.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kAbortAck("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8);

// Where the X axis stands once the move has stopped: its target, reached before the stop.
const char kAtTarget[] = "100.000,0.000,0.000\\";
const char kAtTargetPattern[] = "100\\.000,0\\.000,0\\.000\\\\";
// A status report: entries ended by ";", or nothing changed; never an error.
const char kReportPattern[] = "([^!\\\\][^\\\\]*)?\\\\";

struct WaitCase {
  const char* name;
  const char* fault;   // a qvsim request once the move's reply has come ("": none)
  const char* during;  // what the client writes while the controller waits
  bool ack;            // the abort acknowledgement comes before any reply
  const char* then;    // a command sent once the acknowledgement has come ("": none)
  const char* reply;   // the reply to the command in during or then (regular expression)
  // What the next status report holds of the wait: this text, none of it (""), or either
  // (null: the silent controller and the client's "X" race to end the wait).
  const char* posted;
  Strings before = {};       // commands answered "\" before the move
  bool ackAfter = false;     // the abort acknowledgement follows the reply
  const char* after = "";    // a request once the wait has ended ("": none)
  const char* afterReply = "";  // its reply (regular expression)
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class DeferredWait : public rktest::DemoInstrumentTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(DeferredWait, TheClientIsNeverIgnored) {
  const WaitCase& c = GetParam();
  for (const std::string& command : c.before) ASSERT_EQ(client_.request(command, kReplySeconds), "\\") << command;
  sim_->ask("tm32.busy 6 on");
  ASSERT_EQ(client_.request("AX,100;", kReplySeconds), "\\");
  if (*c.fault) sim_->ask(c.fault);
  stageCommandsSent();
  ASSERT_TRUE(client_.send(c.during));
  if (c.ack) {
    EXPECT_EQ(client_.readExactly(kAbortAck.size(), kReplySeconds), kAbortAck);
  }
  if (*c.then) {
    ASSERT_TRUE(client_.send(c.then));
  }
  const std::string reply = client_.readToBackslash(kReplySeconds);
  EXPECT_TRUE(std::regex_match(reply, std::regex(c.reply))) << reply << "\n" << controller_.err();
  if (c.ackAfter) {
    EXPECT_EQ(client_.readExactly(kAbortAck.size(), kReplySeconds), kAbortAck);
  }

  sim_->ask("tm32.restore");
  sim_->ask("tm32.clear");
  // A controller that was silent is taken up again within a probe or two.
  ASSERT_TRUE(rktest::eventually([&] { return client_.request("C;", kReplySeconds) == kAtTarget; }, kReplySeconds));
  // The motor was stopped, however the wait ended (a stop the silent controller missed is
  // sent once it answers again).
  const Strings sent = stageCommandsSent();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "S6"), sent.end()) << ::testing::PrintToString(sent);
  if (*c.after) {
    const std::string got = client_.request(c.after, kReplySeconds);
    EXPECT_TRUE(std::regex_match(got, std::regex(c.afterReply))) << c.after << ": " << got;
  }
  const std::string report = client_.request("?;", kReplySeconds);
  if (c.posted && *c.posted) {
    EXPECT_NE(report.find(c.posted), std::string::npos) << report;
  } else if (c.posted) {
    EXPECT_EQ(report.find("E,105"), std::string::npos) << report;
  }
  // Serving as before: the next move waits for its motion and ends where it was sent.
  EXPECT_EQ(client_.request("AX,200;", kReplySeconds), "\\");
  EXPECT_EQ(client_.request("C;", kReplySeconds), "200.000,0.000,0.000\\");
  EXPECT_EQ(violations(), 0) << violationLines();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, DeferredWait,
    ::testing::Values(
        WaitCase{"x_alone", "", "X", true, "C;", kAtTargetPattern, ""},
        // The next command behind the abort is served after it, not taken as "X?".
        WaitCase{"x_then_status_from_a_silent_controller", "tm32.silence", "X?;", true, "", kReportPattern, nullptr},
        // "C" begins the position command: it is no second abort.
        WaitCase{"x_then_position", "", "XC;", true, "", kAtTargetPattern, ""},
        WaitCase{"c_alone", "", "C", true, "C;", kAtTargetPattern, ""},
        // Once the move's reply has gone the client's next command is its own, never an abort:
        // served once the wait has ended (at its bound), it closes its shutters.
        WaitCase{"shutters_closed_after_the_motion", "", "CSH;", false, "", "\\\\",
                 "E,105,1,Waiting for X ended because it did not stop in time.", {"SH,17;", "OSH;"}, false,
                 "GET_ILL_SHUTTERS;", "1,3,EX,0,0,1,TRANS,0,1,0,LASER,0,0,0\\\\"},
        WaitCase{"emission_shutter_closed_after_the_motion", "", "CC,1;", false, "", "\\\\",
                 "E,105,1,Waiting for X ended because it did not stop in time.", {"OC,1;"}, false,
                 "GET_CAM_SHUTTERS;", "1,1,EM,0,0,1\\\\"},
        // With the sync mode off the move answers at once; "RESYNC" waits for it, and an "X" in
        // the same read stops it as one that comes during that wait: the reply, then the
        // acknowledgement.
        WaitCase{"x_behind_resync_while_the_move_runs", "", "RESYNC;X", false, "", "\\\\", "", {"SYNC,0;"}, true,
                 "SYNC,1;", "\\\\"},
        // No abort: the wait ends at its bound, and the position is answered then.
        WaitCase{"bound", "", "C;", false, "", kAtTargetPattern,
                 "E,105,1,Waiting for X ended because it did not stop in time."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
