// The simulated laser module: its model command by command on a scripted clock, its options
// and requests, and the device in the real qvsim binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim_pwx2.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Splits "verb args" at the first space. A line with no space gives the verb and empty args. A
// false return from control becomes "unknown request".
SimReply control(SimPwx2& dev, const std::string& line) {
  SimReply reply;
  size_t blank = line.find(' ');
  if (!dev.control(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1), reply))
    reply.error = "unknown request";
  return reply;
}

class Pwx2Model : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model reads time from now, so the tests move time by changing now instead of sleeping.
    dev.setClock([this] { return now; });
  }
  // Appends the CR every command needs. Without it the model answers "!", as the last refusal test
  // shows.
  std::string one(const std::string& command) { return dev.answer(command + "\r"); }
  void request(const std::string& line) { ASSERT_EQ(control(dev, line).error, "") << line; }
  void play(std::initializer_list<std::pair<const char*, const char*>> steps) {
    for (const auto& [command, reply] : steps) EXPECT_EQ(one(command), reply) << command;
  }
  std::string state() { return control(dev, "state").lines.at(0); }

  double now = 100;
  SimPwx2 dev{"pwx2"};
};

TEST_F(Pwx2Model, EmissionComesOnAfterTheDelayAndOnlyWithTheSupply) {
  // rls reads 0 with no supply, 1 with the supply, and 3 once emission has also been on for the
  // delay.
  play({{"rls,1", "~0"}, {"wlee,1,1", "~"}, {"rls,1", "~0"}, {"wlps,1,1", "~"}, {"rls,1", "~1"}});
  now += 0.5;
  // Turning emission off and on again restarts the delay: rls reads 1 until the next half second
  // passes. Dropping the supply clears both bits at once.
  play({{"rls,1", "~3"}, {"rls,2", "~0"}, {"wlee,1,0", "~"}, {"rls,1", "~1"}, {"wlee,1,1", "~"}, {"rls,1", "~1"}});
  now += 0.5;
  play({{"rls,1", "~3"}, {"wlps,1,0", "~"}, {"rls,1", "~0"}, {"wlps,1,1", "~"}, {"rls,1", "~1"}});
  // A channel whose emission never comes on keeps its supply bit only.
  request("emission 2 never");
  play({{"wlps,2,1", "~"}, {"wlee,2,1", "~"}});
  now += 10;
  EXPECT_EQ(one("rls,2"), "~1");
  // Back to normal, the channel reads 3 immediately, because more than the delay has already
  // passed since emission was enabled.
  request("emission 2 normal");
  EXPECT_EQ(one("rls,2"), "~3");
  play({{"wlep,2,12.50", "~"}});
  EXPECT_EQ(control(dev, "channel 2").lines, std::vector<std::string>{"supply=1 emission=1 power=12.50"});
}

// Writes and reads back the masks and shows them in the state line. ris reads 8 while the
// interlock is ready. After latch and open it reads 2 until cis clears it to 0, and ready brings
// back 8.
TEST_F(Pwx2Model, MasksTriggersAndTheInterlock) {
  play({{"sysinf,1", "~PWX X4 laser module 2.0"}, {"wt,240", "~"}, {"wte,15", "~"}, {"wse,5", "~"}, {"rse", "~5"},
        {"wss,4", "~"}, {"ris", "~8"}});
  EXPECT_NE(state().find(" shutters=4 enabled=5 triggers=15 inputs=240 interlock=8 "), std::string::npos) << state();
  request("latch");
  request("interlock open");
  play({{"ris", "~2"}, {"cis", "~"}, {"ris", "~0"}});
  request("interlock ready");
  play({{"ris", "~8"}, {"wss,0", "~"}, {"wt,0", "~"}});
}

// Refused commands get "!". The cases are channels outside 1 to 4, non-numeric or negative values,
// missing or extra arguments, out-of-range masks, unknown words and a trailing space.
TEST_F(Pwx2Model, RefusesWhatItDoesNotKnow) {
  for (const char* command : {"rls,0", "rls,5", "rls,x", "rls", "rls,1,1", "wlps,1,2", "wlps,1", "wlee,9,1",
                              "wlep,1,abc", "wlep,1,nan", "wlep,1,-1", "wss,16", "wse,-1", "wte,16", "wt,1", "sysinf,2",
                              "hello", "", "ris,1", "rse,1", "wss,1 "})
    EXPECT_EQ(one(command), "!") << command;
  EXPECT_EQ(dev.answer("rls,1"), "!");  // no CR
}

TEST_F(Pwx2Model, FewerChannelsNarrowTheMasks) {
  std::string error;
  // With two channels, shutter masks above 3 and channel numbers above 2 are refused, but the
  // trigger mask still takes 15.
  ASSERT_TRUE(dev.configure("channels", "2", error)) << error;
  play({{"wss,3", "~"}, {"wss,4", "!"}, {"rls,2", "~0"}, {"rls,3", "!"}, {"wte,15", "~"}});
}

// Each bad option makes qvsim refuse to start with a nonzero status, including a 64-character
// firmware string.
TEST(Pwx2Options, RefusesBadValues) {
  rktest::TempDir dir;
  for (const char* o : {"channels=0", "channels=5", "delay=-1", "delay=x",
                        "firmware=0123456789012345678901234567890123456789012345678901234567890123"})
    EXPECT_NE(rktest::runQvsim({"-d", std::string("pwx2,") + o, (dir.path() / "s").string()}, dir.path() / "out"), 0)
        << o;
}

TEST(QvsimPwx2, TheDefaultInstrumentHasTheModuleAndItAnswersOverUsb) {
  rktest::TempDir dir;
  rktest::QvsimProcess sim(dir.path() / "sim", {});
  bool found = false;
  for (const std::string& line : sim.ask("devices"))
    found = found || line.find("pwx2 pwx2 usb/{CEE4B1E6-D6B6-4BBC-ADE9-A18A04058178}-0") != std::string::npos;
  EXPECT_TRUE(found) << ::testing::PrintToString(sim.ask("devices"));
  // Device requests with bad arguments report each request's own usage text as the error.
  EXPECT_EQ(sim.request("pwx2.interlock closed").back(), "error usage: pwx2.interlock ready|open");
  EXPECT_EQ(sim.request("pwx2.channel 5").back(), "error usage: pwx2.channel C");
  EXPECT_EQ(sim.request("pwx2.delay -1").back(), "error usage: pwx2.delay S");
}

}  // namespace
