// A stage limit search cut short on the demo instrument, once an axis has run into the end of
// its travel with its encoder on (the stall the search looks for): the client's "X", its
// leaving, or a stage controller that falls silent and comes back. The command answers its own
// error and the controller stays up: the stall is cleared with the search's other settings, the
// stage stands where it stopped (the log says so when that is beyond its travel limits), "C;"
// answers that position, no encoder error (502) reaches the client and the next move goes
// where it is sent (a move of X alone leaves Y where it stands, beyond its travel or not).
#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/demo_instrument.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/stage_sim.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;

const std::string kAck("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8);

constexpr int kEncoderError = 0x400;

// How the search is cut short.
enum class End { kX, kLeave, kSilence };

struct CutShort {
  const char* name;
  const char* before;   // a move answered before the search: where the stage stands
  bool restart;         // the controller quits and starts again on the stage it left
  const char* command;  // "REHOME,8;", or "INIT,XYZ;" after the restart (its start-up)
  // Armed on the stage motor controller before the command: a channel held busy from its
  // coarse move on (so that the search is still waiting when the interruption comes, however
  // slow the machine), or the controller falling silent.
  const char* armed;
  int hold;            // the channel held busy (0 for none), let go once the wait has ended
  const char* reached; // the search has sent this (a prefix) before the stall counts ("" any)
  int stalled;         // the channel that runs into its end with its encoder on
  End end;
  bool xAlone;         // X alone is sent to 100 once the search is cut short, Y beyond its travel
};

void PrintTo(const CutShort& c, std::ostream* os) { *os << c.name; }

class SearchCutShort : public rktest::DemoInstrumentTest, public ::testing::WithParamInterface<CutShort> {
 protected:
  std::string channel(int ch) { return sim_->ask("tm32.channel " + std::to_string(ch)).at(0); }
  int status(int ch) { return std::stoi(field(channel(ch), "status"), nullptr, 16); }

  bool logged(const std::string& text) {
    return (controller_.out() + controller_.err()).find(text) != std::string::npos;
  }

  // Waits until a command beginning with prefix has reached the stage motor controller.
  bool sent(const std::string& prefix) {
    return rktest::eventually(
        [&] {
          for (const std::string& c : stageCommandsSent()) seen_.push_back(c);
          return std::any_of(seen_.begin(), seen_.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
        },
        kStartSeconds);
  }

  // The value the start-up first wrote with the command that begins with prefix.
  std::string firstWritten(const Strings& all, const std::string& prefix) {
    for (const std::string& c : all)
      if (c.rfind(prefix, 0) == 0) return c.substr(prefix.size());
    return "";
  }

  Strings seen_;
};

TEST_P(SearchCutShort, NeverShutsTheControllerDown) {
  const CutShort& row = GetParam();
  ASSERT_EQ(client_.request(row.before, kReplySeconds), "\\");
  ASSERT_EQ(status(row.stalled) & kEncoderError, 0) << channel(row.stalled);
  if (row.restart) {
    ASSERT_EQ(client_.request("QUIT;", kReplySeconds), "\\");
    ASSERT_EQ(controller_.waitForExit(kStartSeconds), 0);
    connect(client_, "", false);
    ASSERT_FALSE(HasFatalFailure());
  }
  stageCommandsSent();
  sim_->ask(row.armed);
  ASSERT_TRUE(client_.send(row.command));
  if (*row.reached) {
    ASSERT_TRUE(sent(row.reached)) << row.reached;
  }
  std::string reply;
  if (row.end == End::kSilence) {
    // The wait ends on the silence; the axis drives on into its end, where its encoder stalls,
    // and only then does the controller answer again.
    reply = client_.readToBackslash(kReplySeconds);
    ASSERT_TRUE(rktest::eventually([&] { return (status(row.stalled) & kEncoderError) != 0; }, kReplySeconds))
        << channel(row.stalled);
    sim_->ask("tm32.restore");
  } else {
    ASSERT_TRUE(rktest::eventually([&] { return (status(row.stalled) & kEncoderError) != 0; }, kStartSeconds))
        << channel(row.stalled);
    if (row.end == End::kLeave) client_.disconnect();
    else ASSERT_TRUE(client_.send("X"));
    if (row.hold) {
      EXPECT_TRUE(rktest::eventually([&] { return logged("ended by the client"); }, kReplySeconds));
      sim_->ask("tm32.busy " + std::to_string(row.hold) + " off");
    }
    if (row.end == End::kLeave) {
      // The next client is served: the controller is still there.
      ASSERT_TRUE(client_.connect(port_, kStartSeconds, [&] { return controller_.running(); }))
          << controller_.out() << controller_.err();
    } else {
      reply = client_.readToBackslash(kStartSeconds);
      EXPECT_EQ(reply.substr(0, kAck.size()), kAck) << reply;
      reply.erase(0, std::min(reply.size(), kAck.size()));
    }
  }
  if (row.end != End::kLeave) {
    // The search's own error, nothing of an encoder.
    EXPECT_EQ(reply.rfind("!", 0), 0u) << reply;
    EXPECT_EQ(reply.find("502"), std::string::npos) << reply;
  }

  // Where the stage stands, read back; the stall is gone from every stage axis.
  const std::string at = client_.request("C;", kReplySeconds);
  EXPECT_TRUE(std::regex_match(at, std::regex("-?[0-9]+\\.[0-9]{3},-?[0-9]+\\.[0-9]{3},-?[0-9]+\\.[0-9]{3}\\\\"))) << at;
  ASSERT_TRUE(controller_.running()) << controller_.out() << controller_.err();
  // A controller that was silent gets the reset it owes once a probe finds it answering again,
  // which on a loaded machine may come after the "C;".
  for (int ch : {4, 5, 6})
    EXPECT_TRUE(rktest::eventually([&] { return (status(ch) & kEncoderError) == 0; }, kReplySeconds)) << channel(ch);
  EXPECT_TRUE(logged("outside its travel limits")) << "where the stage stands is not told";
  const std::string report = client_.request("?;", kReplySeconds);
  EXPECT_EQ(report.find("502"), std::string::npos) << report;

  // The stage axes work with the settings the start-up wrote.
  const Strings all = rktest::withoutCr(sim_->transcript("tm32"));
  for (int ch : {4, 5, 6}) {
    const std::string c = std::to_string(ch);
    const std::string state = channel(ch);
    for (const auto& [key, prefix] : {std::pair<const char*, std::string>{"absleft", "WAL," + c + ","},
                                      {"absright", "WAR," + c + ","},
                                      {"vel1", "WV1," + c + ","},
                                      {"bvel", "WB," + c + ","}}) {
      const std::string value = firstWritten(all, prefix);
      ASSERT_FALSE(value.empty()) << prefix;
      // The simulator shows six digits.
      const double want = std::stod(value);
      EXPECT_NEAR(std::stod(field(state, key)), want, 1e-5 * std::max(1.0, std::fabs(want))) << key << ": " << state;
    }
    EXPECT_EQ(field(state, "ence"), "1") << state;
  }

  if (row.xAlone) {
    // Y stands beyond its travel (the demo's -12500 to 12500) and stays there: only X moves.
    const std::string yz = at.substr(at.find(',') + 1);
    ASSERT_GT(std::fabs(std::stod(yz)), 12500.0) << at;
    EXPECT_EQ(client_.request("AX,100;", kReplySeconds), "\\");
    EXPECT_EQ(client_.request("C;", kReplySeconds), "100.000," + yz);
  }

  // The next move goes where it is sent.
  EXPECT_EQ(client_.request("AXY,100,200;", kReplySeconds), "\\");
  EXPECT_EQ(client_.request("C;", kReplySeconds).rfind("100.000,200.000,", 0), 0u);
  EXPECT_TRUE(controller_.running());
}

// The demo's X and Y search the minimum end of their motor travel (motor -13760: X -13760,
// Y +13760 in stage units) with a coarse move of -250000 motor units each.
INSTANTIATE_TEST_SUITE_P(
    Searches, SearchCutShort,
    ::testing::Values(
        // Y off-centre reaches its end within moments while X still runs.
        CutShort{"ClientLeavesOnceYStalled", "AXY,0,11000;", false, "REHOME,8;", "tm32.after MR,6,\\s-250000 busy 6 on", 6,
                 "", 5, End::kLeave, false},
        CutShort{"XOnceYStalled", "AXY,0,11000;", false, "REHOME,8;", "tm32.after MR,6,\\s-250000 busy 6 on", 6, "", 5,
                 End::kX, false},
        // Y left beyond its travel: a move of X alone moves X.
        CutShort{"XAloneOnceYStalled", "AXY,0,12400;", false, "REHOME,8;", "tm32.after MR,6,\\s-250000 busy 6 on", 6, "",
                 5, End::kX, true},
        // Late in the search: the slow approach back to the end, once Y has stalled there again.
        CutShort{"XInTheSlowApproach", "AXY,0,0;", false, "REHOME,8;", "tm32.after WV1,5, busy 6 on", 6, "WV1,5,", 5,
                 End::kX, false},
        // The start-up of a controller started again after a client had moved X off-centre.
        CutShort{"XInTheStartUpSearch", "AXY,-11000,0;", true, "INIT,XYZ;", "tm32.after MR,5,\\s-250000 busy 5 on", 5, "",
                 6, End::kX, false},
        // The controller silent from Y's coarse move on, while Y runs into its end; then back.
        CutShort{"ControllerSilentWhileYStalls", "AXY,0,11000;", false, "REHOME,8;", "tm32.after MR,5,\\s-250000 silence", 0,
                 "", 5, End::kSilence, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
