// The X-keys keypad in-process against the simulated keypad: opening and the lights, the
// translation of its reports into key codes, the key state and stick the joystick code reads,
// and a keypad that is pulled.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/utl_log.h"
#include "stage/jys_joystick.h"
#include "stage/xkd_keypad.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

class Keypad : public ::testing::Test {
 protected:
  void open(const std::string& description = "xkeys") {
    sim = std::make_unique<rktest::QvsimProcess>(dir.path() / "sim", std::vector<std::string>{description});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
    g_LogLevel = 0;
    std::string out;
    ASSERT_EQ(rktest::captureOutput(&out, [] { return XKD_iOpen(); }), 0) << out;
  }
  void TearDown() override {
    std::string out;
    rktest::captureOutput(&out, [] { return XKD_iClose(0); });
    unsetenv("RK200_USB_SIM_DIR");
  }
  std::string state() { return sim->ask("xkeys.state").at(0); }
  // Polls until a report has been read and a key is waiting (or 10 s have passed): the key,
  // or 0 when none came.
  static int nextKey() {
    auto t0 = std::chrono::steady_clock::now();
    while (!XKD_iPollKeypad() && rktest::secondsSince(t0) < rktest::scaled(1))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return XKD_iTakeKeyPress();
  }
  // Reads every report the keypad has sent so far (its requests are answered after the
  // report went out).
  static void readAll() {
    for (int i = 0; i < 100; ++i) XKD_iPollKeypad();
  }

  rktest::TempDir dir;
  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(Keypad, ProSeOpensWithTheBacklightAndTheReadyPattern) {
  open();
  EXPECT_EQ(XKD_iIsOpen(), 1);
  // The backlight first, then LED 1 off and LED 2 on: three light bytes.
  EXPECT_TRUE(rktest::eventually([&] { return state().find(" light=A0 ") != std::string::npos; })) << state();
  EXPECT_EQ(sim->transcript("xkeys").size(), 3u);
  EXPECT_EQ(XKD_iSetBusyLeds(), 0);
  EXPECT_TRUE(rktest::eventually([&] { return state().find(" light=60 ") != std::string::npos; })) << state();
}

TEST_F(Keypad, AKeyCountsOnceWhileHeldAndTheLowestKeyWins) {
  open();
  sim->ask("xkeys.press 7 6");
  EXPECT_EQ(nextKey(), 390);  // F12
  sim->ask("xkeys.stick 130 128 128");  // a report with the key still down
  readAll();
  EXPECT_EQ(XKD_iKeyPressed(), 0);
  EXPECT_EQ(XKD_iJoystickActive(), 1);
  sim->ask("xkeys.release");
  sim->ask("xkeys.press 7 6");
  EXPECT_EQ(nextKey(), 390);
  sim->ask("xkeys.release");
  sim->ask("xkeys.press 5 6");
  EXPECT_EQ(nextKey(), 43);
  sim->ask("xkeys.press 2 6");  // now the lower byte's key
  EXPECT_EQ(nextKey(), 331);
  sim->ask("xkeys.release");
  // The backlight key only switches the backlight.
  sim->ask("xkeys.press 6 0");
  readAll();
  EXPECT_EQ(XKD_iKeyPressed(), 0);
  EXPECT_TRUE(rktest::eventually([&] { return state().find(" light=80 ") != std::string::npos; })) << state();
}

TEST_F(Keypad, KeyStateAndStickComeFromTheNewestReport) {
  open();
  EXPECT_EQ(XKD_iGetCurrentKeyState(328), 504);  // nothing reported since the open
  sim->ask("xkeys.press 3 5");
  EXPECT_EQ(nextKey(), 328);
  EXPECT_EQ(XKD_iGetCurrentKeyState(328), 1);
  EXPECT_EQ(XKD_iGetCurrentKeyState(336), 0);
  EXPECT_EQ(XKD_iGetCurrentKeyState(999), -1);
  sim->ask("xkeys.release");
  EXPECT_TRUE(rktest::eventually([] { return XKD_iGetCurrentKeyState(328) == 0; }));

  sim->ask("xkeys.stick 255 64 7");
  uint8_t xyz[3] = {};
  EXPECT_TRUE(rktest::eventually([&] { return XKD_iJoyGetPos(xyz) == 1 && xyz[0] == 255; }));
  EXPECT_EQ(xyz[1], 64);
  EXPECT_EQ(xyz[2], 7);
  // Read through the joystick code: X right, Y forward (inverted), no Z.
  g_Joystick = JoystickRecord{};
  g_Joystick.deadBins = 2;
  for (int a = 0; a < 3; ++a) {
    g_Joystick.center[a] = 128;
    g_Joystick.countsPerBin[a] = 23;
  }
  int bins[3] = {9, 9, 9};
  EXPECT_EQ(JYS_iReadXkeysJoystick(bins), 1);
  EXPECT_EQ(bins[0], 5);
  EXPECT_EQ(bins[1], 2);
  EXPECT_EQ(bins[2], 0);
  sim->ask("xkeys.stick 128 128 0");
  EXPECT_TRUE(rktest::eventually([&] { return JYS_iReadXkeysJoystick(bins) == 0; }));
  EXPECT_EQ(bins[0], 0);
  EXPECT_EQ(XKD_iJoystickActive(), 0);
  g_Joystick = JoystickRecord{};
}

TEST_F(Keypad, Xk12MapsItsKeysAndSwitchesItsLeds) {
  open("xkeys,product=0429");
  EXPECT_TRUE(rktest::eventually([&] { return state().find(" led1=0 led2=1 ") != std::string::npos; })) << state();
  EXPECT_EQ(XKD_iSetStartupLeds(), 0);
  EXPECT_TRUE(rktest::eventually([&] { return state().find(" led1=2 led2=1 ") != std::string::npos; })) << state();
  sim->ask("xkeys.press 3 1");
  EXPECT_EQ(nextKey(), 409);  // Alt+PgUp
  EXPECT_EQ(XKD_iMappedKey(XKD_PRODUCT_XK12, 3, 2), 390);
  EXPECT_EQ(XKD_iMappedKey(XKD_PRODUCT_PRO_SE, 6, 3), 371);
}

TEST_F(Keypad, APulledKeypadIsMarkedClosed) {
  open();
  sim->ask("xkeys.lose");
  std::string out;
  EXPECT_TRUE(rktest::eventually([&] {
    rktest::captureOutput(&out, [] { return XKD_iPollKeypad(); });
    return XKD_iIsOpen() == 0;
  }));
  // Found again once it is back.
  sim->ask("xkeys.restore");
  EXPECT_EQ(rktest::captureOutput(&out, [] { return XKD_iOpen(); }), 0) << out;
}

TEST_F(Keypad, TheCloseSaysWhetherTheKeypadTookItsLastPattern) {
  open();
  std::string out;
  EXPECT_EQ(rktest::captureOutput(&out, [] { return XKD_iClose(1); }), 0) << out;
  ASSERT_EQ(rktest::captureOutput(&out, [] { return XKD_iOpen(); }), 0) << out;
  sim->ask("xkeys.lose");
  EXPECT_EQ(rktest::captureOutput(&out, [] { return XKD_iClose(0); }), 1);
  EXPECT_NE(out.find("XKD_iClose: Unable to write final device control buffer."), std::string::npos) << out;
  EXPECT_EQ(XKD_iIsOpen(), 0);
}

}  // namespace
