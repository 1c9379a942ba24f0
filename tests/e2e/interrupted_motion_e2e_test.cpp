// Motions cut short on the demo instrument leave every motor record true. The client's "X" (or
// its leaving) lands in a phase of a home search, a limit search, an illuminator homing, the
// system test or the start-up, sent once the simulated stage motor controller has received the
// phase's first move; afterwards the same check runs every time: each channel's speeds, limit
// switches, encoder and travel limits are those the start-up wrote, "F;" names only stops the
// wheels stand on, and the next filter, illuminator and stage commands are answered within the
// reply time and move what they say (a wheel or illuminator motor whose search did not end is
// refused until "REHOME" finds its reference again). A wheel standing in the lowest turn of its
// window finds its home flag, and wheels moved to and fro between two stops stay in their turn.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "tests/support/demo_instrument.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/scan_stream.h"
#include "tests/support/stage_sim.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;

const std::string kAck("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8);

// A wheel of the demo: its channel on the stage motor controller, the motor units of one turn
// (6 user units), the user positions of its stops, and its place in the "F;" reply.
struct DemoWheel {
  const char* move;
  int channel;
  double turn;
  std::vector<double> stops;
  int field;
};
const DemoWheel kWheels[] = {{"ND", 2, 650, {0, 2, 4}, 0},
                             {"EX", 1, 650, {0, 1, 2, 3}, 1},
                             {"EM", 3, 2142.857, {0, 1, 2, 3}, 2}};

// The channels of the wheels (1 to 3), the stage axes (Z, Y, X: 4 to 6) and the illuminator's
// motors (7 to 9).
constexpr int kChannels = 9;
constexpr int kFirstIlluminatorChannel = 7;
// The travel limits (in steps) the illuminator's motors work with, as the INI file gives them
// and start-up leaves them: a homing widens them while it searches.
const std::map<int, std::pair<double, double>> kIlluminatorLimits = {{7, {-91, 0}}, {8, {-50, 0}}, {9, {0, 50}}};

double number(const std::string& text) { return text.empty() ? NAN : std::stod(text); }

bool same(double a, double b) { return std::fabs(a - b) <= 1e-5 * std::max({1.0, std::fabs(a), std::fabs(b)}); }

// The comma-separated fields of a reply without its backslash.
Strings fields(std::string reply) {
  if (!reply.empty() && reply.back() == '\\') reply.pop_back();
  Strings out;
  for (size_t from = 0;;) {
    const size_t comma = reply.find(',', from);
    out.push_back(reply.substr(from, comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

class InterruptedMotion : public rktest::DemoInstrumentTest {
 protected:
  std::string channel(int ch) { return sim_->ask("tm32.channel " + std::to_string(ch)).at(0); }
  double position(int ch) { return number(field(channel(ch), "position")); }
  bool resting(int ch) { return (std::stoi(field(channel(ch), "status"), nullptr, 16) & 1) == 0; }

  // Whether the wheel stands on stop (within a motor unit, in any turn).
  bool onStop(const DemoWheel& w, int stop) {
    const double unit = w.turn / 6;
    double d = std::fmod(position(w.channel) - w.stops[static_cast<size_t>(stop)] * unit, w.turn);
    if (d > w.turn / 2) d -= w.turn;
    if (d < -w.turn / 2) d += w.turn;
    return std::fabs(d) < 1;
  }

  // Every command since qvsim started, without CR.
  Strings everySent() { return rktest::withoutCr(sim_->transcript("tm32")); }

  // Waits until the n-th command beginning with prefix has reached the stage motor controller.
  bool phaseBegun(const std::string& prefix, int n) {
    return rktest::eventually(
        [&] {
          for (const std::string& c : stageCommandsSent()) sent_.push_back(c);
          const auto begins = [&](const std::string& c) { return c.rfind(prefix, 0) == 0; };
          return std::count_if(sent_.begin(), sent_.end(), begins) >= n;
        },
        kStartSeconds);
  }

  // The value the start-up first wrote with the command that begins with prefix ("" if none):
  // its settings push, before any search changed it.
  std::string firstWritten(const Strings& sent, const std::string& prefix) {
    for (const std::string& c : sent)
      if (c.rfind(prefix, 0) == 0) return c.substr(prefix.size());
    return "";
  }

  // Each channel works with the speeds and travel limits the start-up pushed, no limit switch
  // (the demo's stage axes have none; the wheels' home flag is armed only while they search)
  // and its encoder on.
  void expectConfiguredSettings() {
    const Strings sent = everySent();
    for (int ch = 1; ch <= kChannels; ++ch) {
      const std::string c = std::to_string(ch);
      const std::string state = channel(ch);
      std::map<std::string, std::string> pushed;
      for (int n = 1; n <= 4; ++n) {
        pushed["accel" + std::to_string(n)] = firstWritten(sent, "WA" + std::to_string(n) + "," + c + ",");
        pushed["vel" + std::to_string(n)] = firstWritten(sent, "WV" + std::to_string(n) + "," + c + ",");
      }
      pushed["bvel"] = firstWritten(sent, "WB," + c + ",");
      if (ch < kFirstIlluminatorChannel) {
        pushed["absleft"] = firstWritten(sent, "WAL," + c + ",");
        pushed["absright"] = firstWritten(sent, "WAR," + c + ",");
      } else {
        EXPECT_TRUE(illuminatorLimitsConfigured(ch)) << state;
      }
      for (const auto& [key, value] : pushed) {
        if (!value.empty()) {
          EXPECT_TRUE(same(number(field(state, key)), number(value))) << key << " " << value << ": " << state;
        }
      }
      EXPECT_EQ(field(state, "lime"), "0") << state;
      EXPECT_EQ(field(state, "ence"), "1") << state;
    }
  }

  bool illuminatorLimitsConfigured(int ch) {
    const std::string state = channel(ch);
    const auto& [left, right] = kIlluminatorLimits.at(ch);
    return same(number(field(state, "absleft")), left) && same(number(field(state, "absright")), right);
  }

  // "F;" names only stops the wheels stand on; a wheel whose search did not end names none.
  void expectTrueStops(bool wheelsLost) {
    const Strings f = fields(client_.request("F;", kReplySeconds));
    ASSERT_EQ(f.size(), 4u);
    for (const DemoWheel& w : kWheels) {
      const int stop = std::stoi(f[static_cast<size_t>(w.field)]);
      if (wheelsLost) {
        EXPECT_EQ(stop, -1) << w.move;
      }
      if (stop >= 0) {
        EXPECT_TRUE(onStop(w, stop)) << w.move << " " << stop << ": " << channel(w.channel);
      }
    }
  }

  // A move the controller answers within the reply time and that sends nothing.
  void expectRefusedUnsent(const std::string& command, int ch) {
    stageCommandsSent();
    const std::string reply = client_.request(command, kReplySeconds);
    EXPECT_EQ(reply.rfind('!', 0), 0u) << command << " answered " << reply;
    for (const std::string& c : stageCommandsSent())
      for (const char* word : {"MA,", "MR,"}) EXPECT_NE(c.rfind(word + std::to_string(ch) + ",", 0), 0u) << c;
  }

  // The filter, illuminator and stage commands that follow do what they say.
  void expectNextCommandsServed(bool wheelsLost, bool illuminatorLost) {
    if (wheelsLost) {
      expectRefusedUnsent("EX,2;", 1);
      EXPECT_EQ(client_.request("REHOME,1;", kReplySeconds), "\\");
    }
    EXPECT_EQ(client_.request("EX,2;", kReplySeconds), "\\");
    EXPECT_TRUE(onStop(kWheels[1], 2)) << channel(1);
    const Strings f = fields(client_.request("F;", kReplySeconds));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[1], "2") << "after EX,2";

    if (illuminatorLost) {
      expectRefusedUnsent("SET_CVF_POS,1;", 9);
      EXPECT_EQ(client_.request("REHOME,32;", kReplySeconds), "\\");
    }
    EXPECT_EQ(client_.request("SET_CVF_POS,1;", kReplySeconds), "1\\");

    EXPECT_EQ(client_.request("AXY,100,200;", kReplySeconds), "\\");
    EXPECT_EQ(client_.request("C;", kReplySeconds).rfind("100.000,200.000,", 0), 0u);
    for (int ch : {4, 5, 6}) EXPECT_TRUE(resting(ch)) << channel(ch);
  }

  // Whether the controller's console output holds text.
  bool logged(const std::string& text) {
    return (controller_.out() + controller_.err()).find(text) != std::string::npos;
  }

  Strings sent_;
};

// ---- the table of interruptions ----

struct Cut {
  const char* name;
  const char* command;  // "INIT,XYZ;": the start-up itself
  const char* phase;    // the phase has begun once this many commands beginning so have come
  int count;
  // A channel held busy from the phase's first command until the controller has seen the
  // client's "X" or leaving (0 for none): the illuminator's homing steps end within a status
  // read on the simulated controller, so without it the homing might be over before it looks.
  int hold;
  bool leave;            // the client leaves instead of sending "X"
  bool wheelsLost;       // the wheels' search did not end: refused until REHOME
  bool illuminatorLost;  // the CVF switch was not homed: refused until REHOME
  const char* queued;    // an entry the next "?;" holds ("" for none)
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

class Interruption : public InterruptedMotion, public ::testing::WithParamInterface<Cut> {
 protected:
  bool startsInSetUp() const override { return std::string(GetParam().command) != "INIT,XYZ;"; }
};

TEST_P(Interruption, LeavesTheMotorRecordsTrue) {
  const Cut& cut = GetParam();
  const bool startUp = !startsInSetUp();
  if (startUp) connect(client_, "", false);
  ASSERT_FALSE(HasFatalFailure());
  stageCommandsSent();
  const std::string held = std::to_string(cut.hold);
  // Held from the phase's first command on, however late the test looks on a loaded machine.
  if (cut.hold) sim_->ask(std::string("tm32.after ") + cut.phase + " busy " + held + " on");
  ASSERT_TRUE(client_.send(cut.command));
  ASSERT_TRUE(phaseBegun(cut.phase, cut.count)) << cut.phase << " x" << cut.count;
  if (cut.leave) {
    client_.disconnect();
  } else {
    ASSERT_TRUE(client_.send("X"));
  }
  if (cut.hold) {
    EXPECT_TRUE(rktest::eventually([&] { return logged("ended by the client"); }, kReplySeconds));
    sim_->ask("tm32.busy " + held + " off");
  }
  if (cut.leave) {
    ASSERT_TRUE(client_.connect(port_, kReplySeconds, [&] { return controller_.running(); }));
  } else {
    const std::string reply = client_.readToBackslash(startUp ? kStartSeconds : kReplySeconds);
    EXPECT_EQ(reply.substr(0, kAck.size()), kAck) << reply;
    EXPECT_EQ(reply.substr(kAck.size(), 1), "!") << reply;
  }
  // Once the client hears the end, nothing moves any more.
  if (!cut.leave) {
    for (int ch = 1; ch <= 6; ++ch) EXPECT_TRUE(resting(ch)) << channel(ch);
  }
  if (startUp) startUpEnded();
  ASSERT_TRUE(controller_.running()) << controller_.out();

  if (*cut.queued) {
    EXPECT_NE(client_.request("?;", kReplySeconds).find(cut.queued), std::string::npos) << cut.queued;
  }
  expectConfiguredSettings();
  expectTrueStops(cut.wheelsLost);
  const long before = violations();
  expectNextCommandsServed(cut.wheelsLost, cut.illuminatorLost);
  expectConfiguredSettings();
  EXPECT_EQ(violations(), before) << violationLines();
  EXPECT_TRUE(controller_.running());
}

INSTANTIATE_TEST_SUITE_P(
    Moments, Interruption,
    ::testing::Values(
        // The wheels' home search: its fast coarse move, its slow fine move (the client's "X" and
        // its leaving).
        Cut{"RehomeWheelsCoarse", "REHOME,1;", "MR,1,", 1, 0, false, true, false, ""},
        Cut{"RehomeWheelsFine", "REHOME,1;", "MR,1,", 3, 0, false, true, false, ""},
        Cut{"RehomeWheelsFineClientLeaves", "REHOME,1;", "MR,1,", 3, 0, true, true, false, ""},
        // The stage's limit search: the coarse move into the end, the slow approach back to it.
        Cut{"RehomeStageCoarse", "REHOME,8;", "MR,6,", 2, 0, false, false, false, ""},
        Cut{"RehomeStageFine", "REHOME,8;", "MR,6,", 4, 0, false, false, false, ""},
        // The illuminator's homing, in the field stop's and in the CVF switch's; one motor's.
        Cut{"RehomeIlluminator", "REHOME,32;", "MA,7,", 1, 7, false, false, true, ""},
        Cut{"RehomeIlluminatorCvf", "REHOME,32;", "MA,9,", 1, 9, false, false, true, ""},
        Cut{"HomeFieldStop", "FI_HOME_MOTOR,1;", "MA,7,", 1, 7, false, false, false, ""},
        // The system test, once it has sent the wheels and the X axis towards their ends.
        Cut{"SystemTest", "SYSTEST;", "MA,6,", 1, 0, false, false, false, ""},
        // A stage move whose reply waits for the motion: the client that leaves gets none, and
        // its move is stopped, not left running for the next client to find.
        Cut{"StageMoveClientLeaves", "AXY,12000,12000;", "MA,5,", 1, 5, true, false, false, ""},
        // The start-up: in the stage's search (nothing after it starts), in the illuminator's
        // homing (the Kohler switch's), in the wheels' search.
        Cut{"StartUpStageSearch", "INIT,XYZ;", "MR,6,", 2, 0, false, true, true, "E,901,3,"},
        Cut{"StartUpIlluminator", "INIT,XYZ;", "MA,8,", 1, 8, false, true, true, "E,1403,3,"},
        Cut{"StartUpIlluminatorClientLeaves", "INIT,XYZ;", "MA,8,", 1, 8, true, true, true, "E,1403,3,"},
        Cut{"StartUpWheels", "INIT,XYZ;", "MR,1,", 1, 0, false, true, false, "E,901,3,"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the wheels' window ----

TEST_F(InterruptedMotion, WheelsStayInTheirTurnAndAreFoundFromTheLowestOne) {
  // To and fro between two stops half a turn apart: the way there and the way back are one.
  for (int i = 0; i < 20; ++i)
    for (const char* stop : {"EX,0;", "EX,3;"}) ASSERT_EQ(client_.request(stop, kReplySeconds), "\\") << i;
  EXPECT_LT(std::fabs(position(1)), 650) << channel(1);

  // From filter 3 into the lowest turn of the window (-84 to -78): filter 1 fourteen turns down,
  // whose home flag lies just beyond the window's edge.
  ASSERT_EQ(client_.request("REX,-86;", kReplySeconds), "\\");
  ASSERT_LT(position(1), -9100 + 650) << channel(1);
  // What start-up queued goes first; the report after the search holds only what it queued.
  client_.request("?;", kReplySeconds);
  ASSERT_EQ(client_.request("REHOME,1;", kReplySeconds), "\\");
  const std::string report = client_.request("?;", kReplySeconds);
  EXPECT_EQ(report.find("E,901"), std::string::npos) << report;
  expectConfiguredSettings();
  EXPECT_EQ(client_.request("F;", kReplySeconds), "0,1,1,0\\");
  EXPECT_TRUE(onStop(kWheels[1], 1)) << channel(1);
  EXPECT_LT(std::fabs(position(1)), 650) << channel(1);
}

// ---- the system test ----

TEST_F(InterruptedMotion, AfterTheSystemTestTheWheelsGoWhereTheyAreSent) {
  stageCommandsSent();
  ASSERT_TRUE(client_.send("SYSTEST;"));
  // Every wheel on its way to an end of its window.
  for (const char* wheel : {"MA,1,", "MA,2,", "MA,3,"}) ASSERT_TRUE(phaseBegun(wheel, 1)) << wheel;
  ASSERT_TRUE(client_.send("X"));
  EXPECT_EQ(client_.readToBackslash(kReplySeconds), kAck + "!\\");
  expectTrueStops(false);
  const struct {
    const char* command;
    const DemoWheel& wheel;
    int stop;
  } moves[] = {{"EX,1;", kWheels[1], 1}, {"EM,1;", kWheels[2], 1}, {"ND,0;", kWheels[0], 0}};
  for (const auto& m : moves) {
    EXPECT_EQ(client_.request(m.command, kReplySeconds), "\\") << m.command;
    EXPECT_TRUE(onStop(m.wheel, m.stop)) << m.command << ": " << channel(m.wheel.channel);
  }
  EXPECT_EQ(client_.request("F;", kReplySeconds), "0,1,1,0\\");
}

// ---- a silent controller ----

TEST_F(InterruptedMotion, IlluminatorLimitsComeBackOnceTheSilentControllerAnswers) {
  // Silent from the homing's first stop on: what the homing's end puts back is owed.
  sim_->ask("tm32.after S silence");
  stageCommandsSent();
  ASSERT_TRUE(client_.send("REHOME,32;"));
  EXPECT_EQ(client_.readToBackslash(kReplySeconds).rfind('!', 0), 0u);
  ASSERT_TRUE(controller_.running()) << controller_.out();
  sim_->ask("tm32.restore");
  for (const auto& [ch, limits] : kIlluminatorLimits)
    EXPECT_TRUE(rktest::eventually([&, c = ch] { return illuminatorLimitsConfigured(c); }, kReplySeconds))
        << channel(ch);
  const std::string position = client_.request("C;", kReplySeconds);
  EXPECT_TRUE(!position.empty() && position[0] != '!') << position;
  EXPECT_EQ(client_.request("?;", kReplySeconds).find("502"), std::string::npos);
  expectConfiguredSettings();
  EXPECT_EQ(client_.request("REHOME,32;", kReplySeconds), "\\");
  EXPECT_EQ(client_.request("SET_CVF_POS,1;", kReplySeconds), "1\\");
  expectConfiguredSettings();
  EXPECT_TRUE(controller_.running());
}

// ---- a scan's wheel wait ----

TEST_F(InterruptedMotion, AScanStoppedOnItsWayToAFilterLeavesTheWheelOnTheStopItStandsOn) {
  ASSERT_EQ(client_.request("ND,1;", kReplySeconds), "\\");
  ASSERT_TRUE(onStop(kWheels[0], 1)) << channel(2);
  // Slow enough that the "X" lands on the way however late the test looks.
  ASSERT_EQ(client_.request("SET_VELOCITY,Neutral,0.12;", kReplySeconds), "\\");
  ASSERT_EQ(client_.request("CAM_SETUP,3,0.01,64,64,1,1,0,0,2;", kReplySeconds), "\\");
  ASSERT_EQ(client_.request("SH,1;", kReplySeconds), "\\");
  stageCommandsSent();
  sent_.clear();
  // The scan's density filter is stop 0.
  ASSERT_TRUE(client_.send("CAM_SCANSAMR,3,0,1,0.05,5,6,1,0,0.01,0,1,2,1,1,1.0,0,3;"));
  ASSERT_TRUE(phaseBegun("MA,2,", 1));
  ASSERT_TRUE(client_.send("X"));
  const rktest::ScanStream scan = rktest::readScanStream(client_, [] {}, 0, kReplySeconds);
  EXPECT_TRUE(scan.images.empty());
  EXPECT_NE(scan.reply.find("!Waiting for Neutral ended by the client."), std::string::npos) << scan.reply;
  ASSERT_TRUE(rktest::eventually([&] { return resting(2); }, kReplySeconds)) << channel(2);
  ASSERT_FALSE(onStop(kWheels[0], 0)) << channel(2);
  expectTrueStops(false);
  ASSERT_EQ(client_.request("SET_VELOCITY,Neutral,800;", kReplySeconds), "\\");
  for (int stop : {1, 2, 0}) {
    const std::string move = "ND," + std::to_string(stop) + ";";
    EXPECT_EQ(client_.request(move, kReplySeconds), "\\") << move;
    EXPECT_TRUE(onStop(kWheels[0], stop)) << move << ": " << channel(2);
    EXPECT_EQ(fields(client_.request("F;", kReplySeconds)).at(0), std::to_string(stop)) << move;
  }
}

}  // namespace
