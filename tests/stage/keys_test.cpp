// The operator's keys in-process on the emulated stage, typed into a pipe as a terminal sends
// them: the step sizes of [Keypad], the step keys, the run states and the motion-key switch,
// the continuous jog, and the console motor jog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "stage/jys_joystick.h"
#include "stage/kp_keys.h"
#include "tests/stage/emulated_stage.h"
#include "stagelib/tm32usb.h"
#include "tests/support/ini_root.h"
#include "tests/support/stage_sim.h"

namespace {

class Keys : public rktest::EmulatedStage {
 protected:
  void SetUp() override {
    EmulatedStage::SetUp();
    rktest::writeProcessIni("");
    std::string out;
    rktest::captureOutput(&out, [] { return KP_iInitialize(); });
    g_RunState = 1;
    g_EmulateStage = 1;
    for (int& b : g_JogBins) b = 0;
    g_MotorTable.jogCounts[0] = g_MotorTable.jogCounts[1] = g_MotorTable.jogCounts[2] = 1;
  }
  void TearDown() override {
    KP_vStopJog();
    g_EmulateStage = 0;
    g_RunState = 1;
    EmulatedStage::TearDown();
  }
  // Types the bytes and lets the key handler take one key; its output.
  std::string press(const std::string& bytes, int allowQuit = 1) {
    type(bytes);
    std::string out;
    rktest::captureOutput(&out, [&] { return KP_iProcessKey(allowQuit, nullptr); });
    return out;
  }
  static std::vector<double> positions() { return {x()->position, y()->position, z()->position}; }
  static void home() { x()->position = y()->position = z()->position = 0; }
};

struct SizesCase {
  const char* ini;
  std::vector<double> sizes;
  bool complains;
};

TEST_F(Keys, StepSizesOfTheKeypadSection) {
  const std::vector<double> defaults = {50, 100, 200, 400, 800, 2250, 4500, 9000};
  const SizesCase cases[] = {
      {"", defaults, false},
      {"[Keypad]\nNumber of Jump Sizes = 4\nJump Sizes = 10, 20\n", {10, 20, 20, 20}, false},
      {"[Keypad]\nNumber of Jump Sizes = 3\nJump Sizes = 5\t7 9 11\n", {5, 7, 9}, false},
      {"[Keypad]\nNumber of Jump Sizes = 3\nJump Sizes = 1.5,abc,3\n", {1.5, 1.5, 1.5}, false},
      {"[Keypad]\nNumber of Jump Sizes = 2\nJump Sizes = x 5\n", {0, 0}, false},
      {"[Keypad]\nNumber of Jump Sizes = 2\nJump Sizes =\n", {0, 0}, false},
      {"[Keypad]\nNumber of Jump Sizes = 0\n", defaults, true},
      {"[Keypad]\nNumber of Jump Sizes = 65\nJump Sizes = 1\n", defaults, true},
  };
  for (const SizesCase& c : cases) {
    rktest::writeProcessIni(c.ini);
    std::string out;
    EXPECT_EQ(rktest::captureOutput(&out, [] { return KP_iInitialize(); }), 0) << c.ini;
    EXPECT_EQ(g_JumpSizes, c.sizes) << c.ini;
    EXPECT_EQ(g_JumpSizeCount, static_cast<int>(c.sizes.size())) << c.ini;
    EXPECT_EQ(out.find("CONFIG ERROR") != std::string::npos, c.complains) << c.ini << out;
  }
}

TEST_F(Keys, StepSizeSelection) {
  struct Case {
    int from, direction, cyclic, to;
  } cases[] = {{7, +1, 1, 0}, {7, +1, 0, 7}, {0, -1, 1, 7}, {0, -1, 0, 0}, {2, +1, 0, 3}, {2, -1, 1, 1}};
  for (const Case& c : cases) {
    g_JumpSizeIndex = c.from;
    std::string out;
    rktest::captureOutput(&out, [&] { return KP_iSelectStepSize(c.direction, c.cyclic); });
    EXPECT_EQ(g_JumpSizeIndex, c.to) << c.from << " " << c.direction << " " << c.cyclic;
    EXPECT_NE(out.find("Current step size is "), std::string::npos);  // also when unchanged
  }
  g_JumpSizeIndex = 7;
  EXPECT_NE(press("5").find("Current step size is 50.0 um...\n"), std::string::npos);
  EXPECT_NE(press("\x1b[24;5~").find("Current step size is 100.0 um...\n"), std::string::npos);  // Ctrl+F12
}

struct StepCase {
  const char* name;
  const char* bytes;
  std::vector<double> moved;
};

TEST_F(Keys, StepKeys) {
  const StepCase cases[] = {
      {"right", "\x1b[C", {50, 0, 0}},     {"left", "\x1b[D", {-50, 0, 0}},  {"up", "\x1b[A", {0, 50, 0}},
      {"down", "\x1b[B", {0, -50, 0}},     {"8", "8", {0, 50, 0}},           {"2", "2", {0, -50, 0}},
      {"4", "4", {-50, 0, 0}},             {"6", "6", {50, 0, 0}},           {"7", "7", {-50, 50, 0}},
      {"home", "\x1b[H", {-50, 50, 0}},    {"9", "9", {50, 50, 0}},          {"1", "1", {-50, -50, 0}},
      {"pgdn", "\x1b[6~", {50, -50, 0}},   {"enter", "\n", {0, 0, -0.5}},    {"plus", "+", {0, 0, 0.5}},
      {"equals", "=", {0, 0, 0.5}},        {"alt-f5", "\x1b[15;3~", {0, 0, 0.5}},
      {"alt-f6", "\x1b[17;3~", {0, 0, -0.5}}, {"no action", "w", {0, 0, 0}},
  };
  for (const StepCase& c : cases) {
    home();
    press(c.bytes);
    EXPECT_EQ(positions(), c.moved) << c.name;
  }
  // Z steps grow with every third step size.
  g_JumpSizeIndex = 3;
  home();
  press("+");
  EXPECT_EQ(z()->position, 1.5);
}

TEST_F(Keys, WhatHoldsTheStepKeysBack) {
  g_RunState = 2;
  std::string out = press("\x1b[C");
  EXPECT_NE(out.find("Keyboard inactivated while in REMOTE mode.\nPress F3 to switch to LOCAL mode.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(x()->position, 0);
  press("\x1bOR");  // F3
  EXPECT_EQ(g_RunState, 1);

  EXPECT_NE(press("!").find("Motion keys disabled...\n"), std::string::npos);
  press("\x1b[C");
  EXPECT_EQ(x()->position, 0);
  EXPECT_NE(press("!").find("Motion keys enabled...\n"), std::string::npos);

  g_KeypadBusy = 1;  // a jog moves the stage
  press("\x1b[C");
  EXPECT_EQ(x()->position, 0);
  g_KeypadBusy = 0;

  // ESC from a caller that does not quit is a key without action.
  press("\x1b", 0);
  EXPECT_EQ(g_RunState, 1);
  press("\x1b[C");
  EXPECT_EQ(x()->position, 50);
}

TEST_F(Keys, ContinuousJogRunsUntilItsStopKey) {
  press("\x1b[1;3P");  // Alt+F1: X-
  EXPECT_EQ(g_JogBins[0], -5);
  EXPECT_DOUBLE_EQ(x()->position, -2.5);
  press("\x1b[1;3S");  // Alt+F4 adds Y+
  EXPECT_EQ(g_JogBins[1], 5);
  std::string out;
  rktest::captureOutput(&out, [] {
    KP_vCheckJogTimeout();  // keeps both axes in force
    return 0;
  });
  EXPECT_EQ(g_JogBins[0], -5);
  press("\x1b[1;5P");  // Ctrl+F1
  EXPECT_EQ(g_JogBins[0], 0);
  EXPECT_EQ(g_JogBins[1], 0);
}

TEST_F(Keys, ConsoleMotorJogStepsTheChosenChannel) {
  // The jog's moves go to a stage motor controller, which has to take them for the position
  // to change.
  rktest::StageSim sim;
  ASSERT_EQ(tm_init(), 0);
  x()->channel = 6;
  y()->channel = 7;
  z()->channel = 8;
  g_AllMotorCount = 3;
  for (int i = 0; i < 3; ++i) g_AllMotorList[i] = g_StageMotorList[i];
  // Each dialogue reads what was typed until the console input ends ("~" and every arrow key
  // discard the keys typed ahead, so each input holds one key after its answers).
  auto jog = [](const std::string& typed) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    close(fds[1]);
    KP_vSetInputFd(fds[0]);
    std::string out;
    rktest::captureOutput(&out, [] { return IN_iJogChannel(g_AllMotorList, g_AllMotorCount); });
    close(fds[0]);
    return out;
  };
  // The default step is (12500 + 12500) / 10000; left goes to larger positions.
  std::string out = jog("6\n\n\x1b[D");
  EXPECT_NE(out.find("Which channel?\n   6=X\n   7=Y\n   8=Z\n> "), std::string::npos) << out;
  EXPECT_NE(out.find("X position: 2.500 (2.500)\n"), std::string::npos) << out;
  out = jog("6\n1\n\x1b[C");
  EXPECT_NE(out.find("X position: 1.500 (1.500)\n"), std::string::npos) << out;
  EXPECT_DOUBLE_EQ(x()->position, 1.5);
  out = jog("9\n");
  EXPECT_NE(out.find("Invalid channel number.\n"), std::string::npos) << out;
  out = jog("8\n");
  EXPECT_NE(out.find("Return to normal operation...\n"), std::string::npos) << out;
  EXPECT_EQ(z()->position, 0);
  // A step that is no distance moves nothing.
  for (const char* typed : {"6\n-1\n\x1b[D", "6\n0\n\x1b[D", "6\nnan\n\x1b[D", "6\ninf\n\x1b[D", "6\n1e309\n\x1b[D"}) {
    out = jog(typed);
    EXPECT_NE(out.find("Invalid step size.\n"), std::string::npos) << typed << out;
    EXPECT_DOUBLE_EQ(x()->position, 1.5) << typed;
  }
  g_AllMotorCount = 0;
  tm_exit();
}

}  // namespace
