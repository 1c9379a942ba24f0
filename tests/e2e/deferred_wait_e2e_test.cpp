// The client is never kept waiting beyond the motion it was promised. With the sync mode on,
// a stage move answers as the motion starts and the controller reads the next command once
// the stage has stopped; during that wait an "X" at the head of the client's input is its
// abort, also when the next command follows it in the same write ("X?;": the acknowledgement,
// then the reply to "?;"), and a motion that has not ended a few seconds after it should have
// is stopped, with its error in the status report. On the demo instrument, whose X axis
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
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class DeferredWait : public rktest::DemoInstrumentTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(DeferredWait, TheClientIsNeverIgnored) {
  const WaitCase& c = GetParam();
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

  sim_->ask("tm32.restore");
  sim_->ask("tm32.clear");
  // A controller that was silent is taken up again within a probe or two.
  ASSERT_TRUE(rktest::eventually([&] { return client_.request("C;", kReplySeconds) == kAtTarget; }, kReplySeconds));
  // The motor was stopped, however the wait ended (a stop the silent controller missed is
  // sent once it answers again).
  const Strings sent = stageCommandsSent();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "S6"), sent.end()) << ::testing::PrintToString(sent);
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
        // "C" and "C;" read together while the motion runs: the abort and the position request,
        // never the word "CC".
        WaitCase{"c_then_position_read_together", "", "CC;", true, "", kAtTargetPattern, ""},
        // No abort: the wait ends at its bound, and the position is answered then.
        WaitCase{"bound", "", "C;", false, "", kAtTargetPattern,
                 "E,105,1,Waiting for X ended because it did not stop in time."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
