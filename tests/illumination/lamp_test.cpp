// Lamps: the rules of one lamp against a scripted clock, the shut-down wait, the creation
// from the INI file and the lamp commands, in this process.
#include "illumination/lamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/ini_root.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The scripted clock in seconds; the sleep installed in SetUp advances it and adds to s_slept, so
// waits take no real time.
int s_now = 1000;
int s_slept = 0;

// A switch whose state the test sees and whose next switching may fail.
class TestSwitch : public LampSwitch {
 public:
  // failNext points at the fixture's flag, so a test can make the next switch fail after the lamp
  // is built.
  explicit TestSwitch(bool* failNext, bool on = false) : failNext_(failNext), state_(on) {}
  bool IsOn() override { return state_; }
  bool Switch(bool on) override {
    if (*failNext_) return true;
    state_ = on;
    return false;
  }
  void adoptState(bool on) override { state_ = on; }

 private:
  bool* failNext_;
  bool state_;
};

class Lamps : public ::testing::Test {
 protected:
  void SetUp() override {
    s_now = 1000;
    s_slept = 0;
    LAMP_vSetClock([] { return s_now; },
                   [](int seconds) {
                     s_now += seconds;
                     s_slept += seconds;
                   });
    g_Lamps.clear();
  }
  // g_EmulateStage is reset because ChassisLampsSwitchThePowerOutput changes it.
  void TearDown() override {
    g_Lamps.clear();
    LAMP_vSetClock(nullptr, nullptr);
    g_EmulateStage = 0;
  }
  // A lamp whose switch the test controls.
  LampController lamp(int noRestrike, int noShutoff, bool on = false) {
    return LampController(std::make_unique<TestSwitch>(&fail, on), noRestrike, noShutoff, 0);
  }
  // The clock is set back by onFor for the switch-on and then restored, so the lamp has been on
  // onFor seconds; onFor 10 means on at 990 with the clock at 1000.
  void addLamp(int noShutoff, int onFor) {
    g_Lamps.push_back(LampEntry{ConfigSection(dir.write("l.ini", "").c_str(), "Lamp"), "t", lamp(30, noShutoff)});
    s_now -= onFor;
    EXPECT_EQ(g_Lamps.back().controller.switchOn(), 0);
    s_now += onFor;
  }

  bool fail = false;
  rktest::TempDir dir;
};

// One step of a lamp's life: the clock moves on, then something is done and checked.
struct Step {
  int advance;
  // On and Off expect the switch call's result: 0 when done, a positive number of seconds to wait,
  // or -1 when the switch failed.
  enum What { On, Off, RestrikeLeft, ShutoffLeft, Age, SetAge, Ignitions, FailNext } what;
  // For SetAge and FailNext the value is also the result, so those steps always pass their check.
  int value;  // expected result, or the argument of SetAge
};

struct LifeCase {
  const char* name;
  int noRestrike, noShutoff;
  std::vector<Step> steps;
};

TEST_F(Lamps, ControllerRulesFollowTheClock) {
  // For example, a lamp switched off at 1000 may strike again at 1030: On at 1010 returns 20. A
  // failed Off 5 s after switching on returns -1 and the lamp keeps ageing, age 5.
  const LifeCase cases[] = {
      {"restrike: off 10 s ago, 30 s rule",
       30, 0,
       {{0, Step::On, 0}, {0, Step::Off, 0}, {10, Step::On, 20}, {0, Step::RestrikeLeft, 20}, {20, Step::On, 0}}},
      {"no shut-off: on 10 s ago, 30 s rule",
       0, 30,
       {{0, Step::On, 0}, {10, Step::Off, 20}, {0, Step::ShutoffLeft, 20}, {19, Step::Off, 1}, {1, Step::Off, 0},
        {0, Step::ShutoffLeft, 0}}},
      {"age grows while on and stays while off",
       0, 0,
       {{0, Step::SetAge, 5400}, {100, Step::Age, 5400}, {0, Step::On, 0}, {60, Step::Age, 5460},
        {0, Step::Off, 0}, {500, Step::Age, 5460}}},
      {"an age set while on counts on from there",
       0, 0,
       {{0, Step::On, 0}, {50, Step::SetAge, 100}, {0, Step::Age, 100}, {10, Step::Age, 110}, {0, Step::Off, 0},
        {10, Step::Age, 110}}},
      {"switching on again only extends, one ignition",
       0, 0,
       {{0, Step::On, 0}, {5, Step::On, 0}, {0, Step::Ignitions, 1}, {0, Step::Off, 0}, {1, Step::On, 0},
        {0, Step::Ignitions, 2}}},
      {"a failed switch leaves the state",
       0, 0,
       {{0, Step::FailNext, 1}, {0, Step::On, -1}, {0, Step::Ignitions, 0}, {0, Step::RestrikeLeft, 0},
        {0, Step::FailNext, 0}, {0, Step::On, 0}, {0, Step::FailNext, 1}, {5, Step::Off, -1}, {0, Step::Age, 5}}},
      {"off while off and on while on need no wait", 30, 30, {{0, Step::Off, 0}, {0, Step::RestrikeLeft, 0}}},
  };
  // Each case starts at 1000 with a fresh lamp and no pending failure.
  for (const LifeCase& c : cases) {
    s_now = 1000;
    fail = false;
    LampController l = lamp(c.noRestrike, c.noShutoff);
    int n = 0;
    for (const Step& s : c.steps) {
      s_now += s.advance;
      int got = 0;
      switch (s.what) {
        case Step::On: got = l.switchOn(); break;
        case Step::Off: got = l.switchOff(); break;
        case Step::RestrikeLeft: got = l.getNoRestrikeLeft(); break;
        case Step::ShutoffLeft: got = l.getNoShutoffLeft(); break;
        case Step::Age: got = l.getAge(); break;
        case Step::Ignitions: got = l.getIgnitionCount(); break;
        case Step::SetAge: l.setAge(s.value); got = s.value; break;
        case Step::FailNext: fail = s.value != 0; got = s.value; break;
      }
      EXPECT_EQ(got, s.value) << c.name << ", step " << n;
      ++n;
    }
  }
}

// A lamp found on at construction starts its whole 30 s no-shut-off time now and counts no
// ignition.
TEST_F(Lamps, ASwitchFoundOnCountsAsOnFromNow) {
  LampController l = lamp(0, 30, true);
  EXPECT_TRUE(l.isOn());
  EXPECT_EQ(l.getNoShutoffLeft(), 30);
  EXPECT_EQ(l.getIgnitionCount(), 0);
}

TEST_F(Lamps, ShutDownWaitsForLampsThatMayNotBeSwitchedOffYet) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> lamps;  // no-shut-off time, on for
    int result;
    int slept;
    std::vector<bool> offAfter;
  };
  // The limit is 300 s. The 400 s lamp can't be waited for, so the result is 1 with no sleep. Two
  // lamps needing 10 and 25 s take 25 s of sleep in all, not 35. In the last case, 40 s on already
  // passes the 30 s rule.
  const Case cases[] = {
      {"on 10 s, 30 s rule: waits 20 s", {{30, 10}}, 0, 20, {true}},
      {"400 s rule: stays on", {{400, 10}}, 1, 0, {false}},
      {"two lamps: the shorter wait first", {{30, 20}, {40, 15}}, 0, 25, {true, true}},
      {"one of two would need too long", {{30, 20}, {400, 0}}, 1, 10, {true, false}},
      {"all may go at once", {{30, 40}, {0, 0}}, 0, 0, {true, true}},
  };
  for (const Case& c : cases) {
    g_Lamps.clear();
    s_now = 1000;
    s_slept = 0;
    for (auto [noShutoff, onFor] : c.lamps) addLamp(noShutoff, onFor);
    CaptureStdout();
    EXPECT_EQ(LAMP_iSwitchAllOff(300), c.result) << c.name;
    GetCapturedStdout();
    EXPECT_EQ(s_slept, c.slept) << c.name;
    // LAMP_iIsOn takes 1-based lamp numbers.
    for (size_t i = 0; i < c.offAfter.size(); ++i) EXPECT_EQ(!LAMP_iIsOn(static_cast<int>(i) + 1), c.offAfter[i]) << c.name;
  }
}

// A lamp that fails to switch off stays on and gives 1 on each call; with no lamps the result is
// 0.
TEST_F(Lamps, ShutDownReportsALampThatFailsToSwitchOff) {
  addLamp(0, 5);
  fail = true;
  EXPECT_EQ(LAMP_iSwitchAllOff(300), 1);
  EXPECT_EQ(LAMP_iIsOn(1), 1);
  EXPECT_EQ(LAMP_iSwitchAllOff(300), 1);
  g_Lamps.clear();
  EXPECT_EQ(LAMP_iSwitchAllOff(300), 0);
}

// ---- from the INI file, and the commands ----

class LampCommands : public Lamps {
 protected:
  // Builds the lamps of the INI text; the result, with the output in *out.
  int build(const std::string& ini, int count, std::string* out = nullptr) {
    rktest::writeProcessIni(ini);
    g_Lamps.clear();
    std::string o;
    // The output of LAMP_iInitialize is captured whether or not the caller asks for it.
    int r = rktest::captureOutput(&o, [count] { return LAMP_iInitialize(count); });
    if (out) *out = o;
    return r;
  }
  // Runs a command: "status|kind|text".
  std::string run(const std::string& command) {
    std::string out, err;
    rktest::runCommandCaptured(command, &out, &err);
    return std::to_string(g_Response.status) + "|" + std::to_string(g_Response.kind) + "|" + g_Response.text;
  }
  std::string ini() const { return rktest::readFile(rktest::processRoot() / "config" / "rk200_qv.ini"); }

  const std::string kXenon =
      "[Lamp 1]\nInterface = Emulated\nName = Xe, 100 W\nNo Shutoff Time = 4\nNo Restrike Time = 3\nWarmUp Time = 30\n";
};

TEST_F(LampCommands, CreationFromTheSections) {
  struct Case {
    const char* ini;
    int count;
    int result;
    int lamps;
    const char* names;     // GET_LAMPS
    const char* logged;
  };
  // The comma of "Xe, 100 W" shows as a space in the GET_LAMPS list. A [Lamp] section serves as
  // lamp 1 and [Lamp 1] is then unused. An empty name is listed as "Emulated", and a Tavimor lamp
  // with no channel uses 13. An unknown interface at lamp 2 gives 1 and leaves only lamp 1.
  const Case cases[] = {
      {"[Lamp 1]\nInterface = Emulated\nName = Xe, 100 W\n", 1, 0, 1, "1,Xe  100 W", ""},
      {"[Lamp]\nInterface = emulated\nName = first\n[Lamp 1]\nName = not used\n[Lamp 2]\nInterface = Emulated\n", 2, 0,
       2, "2,first,Emulated", ""},
      {"[Lamp 1]\nName = x\n", 1, 0, 1, "1,x", "[Lamp 1] interface type is not specified.  Using emulated lamp.\n"},
      {"[Lamp 1]\nInterface = Emulated\nName =\n", 1, 0, 1, "1,Emulated", ""},
      {"[Lamp 1]\nInterface = Tavimor\nName = Hg\n", 1, 0, 1, "1,Hg", "[Lamp 1] Tavimor Channel not specified.  Using 13.\n"},
      {"[Lamp 1]\nInterface = Emulated\n[Lamp 2]\nInterface = Serial\n[Lamp 3]\nInterface = Emulated\n", 3, 1, 1,
       "1,Emulated", "[Lamp 2] unknown interface type Serial.\n"},
      {"", 0, 0, 0, "0", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(build(c.ini, c.count, &out), c.result) << c.ini;
    EXPECT_EQ(LAMP_iGetCount(), c.lamps) << c.ini;
    EXPECT_EQ(run("GET_LAMPS;"), std::string("0|4|") + c.names) << c.ini;
    EXPECT_NE(out.find(c.logged), std::string::npos) << c.ini << out;
  }
  // After the last case, which builds no lamps, no number has a name.
  EXPECT_EQ(LAMP_pcGetName(0), nullptr);
  EXPECT_EQ(LAMP_pcGetName(2), nullptr);
}

// Switching on prints the section name, whereas GET_LAMPS lists such a lamp as "Emulated".
TEST_F(LampCommands, AnEmptyNameOfAnEmulatedLampPrintsItsSection) {
  build("[Lamp 1]\nInterface = Emulated\nName =\n", 1);
  CaptureStdout();
  EXPECT_EQ(LAMP_iSwitch(1, 1), 0);
  EXPECT_NE(GetCapturedStdout().find("Emulated Lamp: \"Lamp 1\" is now on.\n"), std::string::npos);
}

TEST_F(LampCommands, LampArgumentsAndReplies) {
  build(kXenon, 1);
  struct Case {
    const char* command;
    std::string reply;
  };
  // The commands share one lamp and run in order. "ready in 4 seconds" is kXenon's No Shutoff
  // Time, given because the lamp was switched on at the same clock. LAMP_GETAGE's 1.5 is 5400 s in
  // hours.
  const Case cases[] = {
      {"LAMP;", "-1|4|SYNTAX ERROR: use \"LAMP,lampNum,newState\"\n"},
      {"LAMP,3,1;", "705|4|Invalid lamp number."},
      {"LAMP,0,1;", "705|4|Invalid lamp number."},
      {"LAMP,x,1;", "705|4|Invalid lamp number."},
      {"LAMP,1,y;", "-1|4|SYNTAX ERROR: use \"LAMP,lampNum,newState\"\n"},
      {"LAMP_STATUS;", "0|4|0"},
      {"LAMP,1;", "0|4|"},  // one argument: lamp 1, switched on
      {"LAMP_STATUS,1;", "0|4|1"},
      {"LAMP_STATUS,2;", "705|4|Invalid lamp number."},
      {"LAMP,1,1;", "0|4|"},  // already on
      {"LAMP,1,0;", "700|5|Lamp 1 will be ready in 4 seconds.\n"},
      {"LAMP_CHECK,1,0;", "0|4|4"},
      {"LAMP_CHECK,1,1;", "0|4|0"},
      {"LAMP_CHECK,1;", "-1|4|SYNTAX ERROR: use \"LAMP_CHECK,lampNum,newState\"\n"},
      {"LAMP_CHECK,z,1;", "705|4|Invalid lamp number."},
      {"LAMP_WARMUPTIME;", "0|4|30"},
      {"LAMP_SETAGE;", "-1|4|SYNTAX ERROR: use \"LAMP_SETAGE, lampNum, iSeconds \"\n"},
      {"LAMP_SETAGE,1,5400;", "0|4|"},
      {"LAMP_GETAGE;", "0|5|1.5"},
      {"LAMP_REINIT,x;", "0|4|"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.command), c.reply) << c.command;
}

// After 100 s the 30 s warm-up is over. Off, then 1 s later, leaves 3 - 1 = 2 s of no-restrike
// time. 10 s after the strike, warm-up is 30 - 10 = 20.
TEST_F(LampCommands, TimesOfAStruckLamp) {
  build(kXenon, 1);
  run("LAMP,1,1;");
  s_now += 100;
  EXPECT_EQ(run("LAMP_WARMUPTIME;"), "0|4|0");
  EXPECT_EQ(run("LAMP,1,0;"), "0|4|");
  s_now += 1;
  EXPECT_EQ(run("LAMP,1,1;"), "700|5|Lamp 1 will be ready in 2 seconds.\n");
  EXPECT_EQ(run("LAMP_CHECK,1,1;"), "0|4|2");
  s_now += 2;
  EXPECT_EQ(run("LAMP,1,1;"), "0|4|");
  s_now += 10;
  EXPECT_EQ(run("LAMP_WARMUPTIME,1;"), "0|4|20");
}

// Switching off saves 7200 + 90 = 7290 s and 4 + 1 = 5 ignitions. LAMP_SETAGE raises the flag but
// the file keeps 7290 until LAMP_iSaveAll.
TEST_F(LampCommands, SwitchingRaisesTheStateEntryAndSavesTheAge) {
  build(kXenon + "Bulb Age = 7200\nIgnition Count = 4\n", 1);
  StatusChannel* ch = g_StatusChannels[COM_CHANNEL_NETWORK];
  ch->lampSwitched = 0;
  ch->lampAgesChanged = 0;
  run("LAMP,1,1;");
  EXPECT_EQ(ch->lampSwitched, 1);
  s_now += 90;
  run("LAMP,1,0;");
  std::string text = ini();
  EXPECT_NE(text.find("Bulb Age = 7290"), std::string::npos) << text;
  EXPECT_NE(text.find("Ignition Count = 5"), std::string::npos) << text;
  run("LAMP_SETAGE,1,60;");
  EXPECT_EQ(ch->lampAgesChanged, 1);
  EXPECT_NE(ini().find("Bulb Age = 7290"), std::string::npos);  // the file follows at the next save
  EXPECT_EQ(LAMP_iSaveAll(), 0);
  EXPECT_NE(ini().find("Bulb Age = 60"), std::string::npos);
}

// The prior bulb records 36000 + 30 = 36030. The new bulb's age starts with the 30 s already on,
// with one ignition, and 30 s later it reads 60.
TEST_F(LampCommands, ANewBulbKeepsOnlyTheCurrentOnPeriod) {
  build(kXenon + "Bulb Age = 36000\nIgnition Count = 40\n", 1);
  run("LAMP,1,1;");
  s_now += 30;
  EXPECT_EQ(run("LAMP_NEWBULB,1;"), "0|4|");
  std::string text = ini();
  EXPECT_NE(text.find("Prior Bulb Aged = 36030"), std::string::npos) << text;
  EXPECT_NE(text.find("Bulb Changed = 20"), std::string::npos) << text;
  EXPECT_NE(text.find("Bulb Age = 30"), std::string::npos) << text;
  EXPECT_NE(text.find("Ignition Count = 1"), std::string::npos) << text;
  s_now += 30;
  EXPECT_EQ(LAMP_iGetAge(1), 60);
}

// Lamp 1 stays on across the rebuild: 2 s after switching on, 4 - 2 = 2 s of no-shut-off time are
// left.
TEST_F(LampCommands, ReinitKeepsTheStateOfALampThatIsOn) {
  build(kXenon + "[Lamp 2]\nInterface = Emulated\nName = Hal\nNo Shutoff Time = 0\n", 2);
  run("LAMP,1,1;");
  s_now += 2;
  // The age comes from the file: the switch-on saved it.
  EXPECT_EQ(run("LAMP_REINIT;"), "0|4|");
  EXPECT_EQ(LAMP_iGetCount(), 2);
  EXPECT_EQ(run("LAMP_STATUS;"), "0|4|1");
  EXPECT_EQ(run("LAMP_STATUS,2;"), "0|4|0");
  EXPECT_EQ(run("LAMP,1,0;"), "700|5|Lamp 1 will be ready in 2 seconds.\n");
  s_now += 2;
  CaptureStdout();
  EXPECT_EQ(LAMP_iSwitchAllOff(300), 0);
  EXPECT_NE(GetCapturedStdout().find("Emulated Lamp: \"Xe  100 W\" is now off.\n"), std::string::npos);
  // A smaller number drops the rest; a failed rebuild leaves the error reply.
  EXPECT_EQ(run("LAMP_REINIT,1;"), "0|4|");
  EXPECT_EQ(LAMP_iGetCount(), 1);
  rktest::writeProcessIni("[Lamp 1]\nInterface = Carbon\n");
  // An unknown interface makes the rebuild fail with status -1 and leaves no lamps.
  EXPECT_EQ(run("LAMP_REINIT;"), "-1|4|");
  EXPECT_EQ(LAMP_iGetCount(), 0);
  EXPECT_EQ(run("LAMP,1;"), "705|4|Invalid lamp number.");
}

TEST_F(LampCommands, ChassisLampsSwitchThePowerOutput) {
  // Zero times let the lamp switch both ways at once. The lamp's switch must be a TaviLamp on
  // channel 14.
  build("[Lamp 1]\nInterface = Tavimor\nTavimor Channel = 14\nNo Restrike Time = 0\nNo Shutoff Time = 0\n", 1);
  auto* tavi = dynamic_cast<TaviLamp*>(&g_Lamps[0].controller.lampSwitch());
  ASSERT_NE(tavi, nullptr);
  EXPECT_EQ(tavi->channel(), 14);
  // Under stage emulation nothing reaches the library and the lamp switches.
  g_EmulateStage = 1;
  EXPECT_EQ(run("LAMP,1,1;"), "0|4|");
  EXPECT_EQ(run("LAMP,1,0;"), "0|4|");
  // Without the library the output cannot be switched.
  g_EmulateStage = 0;
  // Emulation off: status 704 of kind 2, and the lamp stays off.
  EXPECT_EQ(run("LAMP,1,1;"), "704|2|The lamp could not be switched on.");
  EXPECT_EQ(LAMP_iIsOn(1), 0);
}

}  // namespace
