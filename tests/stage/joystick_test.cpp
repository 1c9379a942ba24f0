// The joystick in-process: bins and their hysteresis, the calibration files, the speed table
// and the configuration, the jog on the emulated stage, and the USB joystick read from the
// simulated device.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "stage/jys_device.h"
#include "stage/jys_joystick.h"
#include "stage/pt_points.h"
#include "tests/stage/emulated_stage.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/ini_root.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Each axis spans 1..65535 around 32768 and no division counts are given, so a load falls back to
// 11 bins and 2 dead bins, as the "no counts" case checks.
const char kFullRange[] =
    "X minimum= 1\nX maximum= 65535\nX center = 32768\nY minimum= 1\nY maximum= 65535\nY center = 32768\n"
    "Z minimum= 1\nZ maximum= 65535\nZ center = 32768\n";

class Joystick : public rktest::EmulatedStage {
 protected:
  // The base SetUp runs first so the motors and counts exist before the joystick record is reset
  // to an uncalibrated USB stick with every jog bin at zero.
  void SetUp() override {
    EmulatedStage::SetUp();
    rktest::processRoot();
    g_Joystick = JoystickRecord{};
    g_Joystick.type = JYS_TYPE_USB;
    g_JoystickCalibrated = 0;
    for (int& b : g_JogBins) b = 0;
    // One jog count per axis makes an emulated jog move half its bin number: bin 3 takes X to 1.5
    // and bin -2 takes Z to -1.
    g_MotorTable.jogCounts[0] = g_MotorTable.jogCounts[1] = g_MotorTable.jogCounts[2] = 1;
  }
  void TearDown() override {
    g_EmulateStage = 0;
    g_Joystick = JoystickRecord{};
    EmulatedStage::TearDown();
  }
  // This is the file a USB-type load reads; the missing-file test removes the same path.
  static void writeCalibration(const std::string& text) {
    rktest::writeFile(rktest::processRoot() / "config" / "joycal_usb_rm.dat", text);
  }
  // Loads the calibration with its output kept in *out; the result.
  static int load(std::string* out) {
    return rktest::captureOutput(out, [] { return JYS_iLoadCalibration(); });
  }
};

struct BinCase {
  double bins;  // the deflection in bins
  // The bin the stick was in before this reading, which the hysteresis either keeps or leaves.
  int previous;
  int expected;
};

// With 100 counts a bin, moving outward truncates, so 2.5 from 0 gives 2. Moving inward holds the
// old bin a little way: 2.9 from 3 stays 3 but 2.7 drops to 2, and 2.81 from 4 lands in 3, not 2.
TEST(JoystickBins, HysteresisHoldsABinUntilWellInsideTheNextTowardsTheCentre) {
  const BinCase cases[] = {
      {2.5, 0, 2},   {3.2, 2, 3},   {2.9, 3, 3},   {2.7, 3, 2},   {2.81, 4, 3},  {-2.9, -3, -3},
      {-2.7, -3, -2}, {-3.4, -1, -3}, {0.5, 0, 0},  {0.9, 1, 1},   {0, 1, 0},     {-0.95, -1, -1},
  };
  for (const BinCase& c : cases)
    EXPECT_EQ(JYS_iDeflectionToBin(c.bins * 100, 100, c.previous), c.expected) << c.bins << " from " << c.previous;
}

struct FileCase {
  const char* name;
  std::string text;
  int result;
  int bins;
  int deadBins;
};

// Counts are normalised rather than refused: 10 divisions become 11, 1 becomes 3 and 25 becomes
// 19, while inactive bins 3, 4, 1 and 20 give 2, 3, 1 and 9 dead bins. Absent or unreadable counts
// give the 11 and 2 defaults, and a header line is passed over. A missing Z, a non-number or a
// value outside 0..65535 fails the whole file.
TEST_F(Joystick, CalibrationFiles) {
  const FileCase cases[] = {
      {"as written", std::string(kFullRange) + "Number of divisions = 11\nNumber of inactive bins = 3\n", 0, 11, 2},
      {"even counts", std::string(kFullRange) + "Number of divisions = 10\nNumber of inactive bins = 4\n", 0, 11, 3},
      {"too few", std::string(kFullRange) + "Number of divisions = 1\nNumber of inactive bins = 1\n", 0, 3, 1},
      {"too many", std::string(kFullRange) + "Number of divisions = 25\nNumber of inactive bins = 20\n", 0, 19, 9},
      {"no counts", kFullRange, 0, 11, 2},
      {"divisions only", std::string(kFullRange) + "Number of divisions = 15\n", 0, 15, 2},
      {"unreadable counts", std::string(kFullRange) + "Number of divisions = x\nNumber of inactive bins = y\n", 0, 11,
       2},
      {"a header first", std::string("[Joystick]\n") + kFullRange, 0, 11, 2},
      {"no Z", "X minimum= 1\nX maximum= 65535\nX center = 32768\nY minimum= 1\nY maximum= 65535\nY center = 32768\n",
       1, 11, 2},
      {"no number", "X minimum= left\n", 1, 11, 2},
      // Values the stick cannot read: the file is no calibration.
      {"minimum beyond 16 bits", "X minimum= 4294967295\nX maximum= 65535\nX center = 32768\n" +
                                     std::string(kFullRange).substr(std::string(kFullRange).find("Y minimum")),
       1, 11, 2},
      {"negative maximum", "X minimum= 1\nX maximum= -1\nX center = 32768\n", 1, 11, 2},
      {"centre beyond 16 bits", "X minimum= 1\nX maximum= 65535\nX center = 65536\n", 1, 11, 2},
  };
  for (const FileCase& c : cases) {
    // Cleared each round so a success left from the previous case cannot pass a failing one.
    g_JoystickCalibrated = 0;
    writeCalibration(c.text);
    std::string out;
    EXPECT_EQ(load(&out), c.result) << c.name << "\n" << out;
    EXPECT_EQ(g_JoystickCalibrated, c.result == 0 ? 1 : 0) << c.name;
    if (c.result != 0) {
      EXPECT_NE(out.find("Invalid joystick calibration file:"), std::string::npos) << c.name << "\n" << out;
      continue;
    }
    EXPECT_EQ(g_Joystick.bins, c.bins) << c.name;
    EXPECT_EQ(g_Joystick.deadBins, c.deadBins) << c.name;
    EXPECT_EQ(g_Joystick.minimum[2], 1) << c.name;
    EXPECT_EQ(g_Joystick.center[1], 32768) << c.name;
    // The span is maximum minus minimum, 65534, divided in whole counts: 11 bins give 5957 counts
    // a bin.
    EXPECT_EQ(g_Joystick.countsPerBin[0], 65534 / c.bins) << c.name;
  }
}

TEST_F(Joystick, MissingFileLeavesItDisabledAndAnAxisWithoutMotorsNeverMoves) {
  std::filesystem::remove(rktest::processRoot() / "config" / "joycal_usb_rm.dat");
  std::string out;
  EXPECT_EQ(load(&out), 1);
  EXPECT_NE(out.find("ERROR: unable to locate the joystick calibration file:"), std::string::npos) << out;
  EXPECT_EQ(JYS_iIsCalibrated(), 0);

  // With no Z motors the Z axis gets 128000 counts a bin, more than the whole 16-bit span, so no Z
  // deflection can reach bin 1.
  g_ZMotorCount = 0;
  writeCalibration(kFullRange);
  EXPECT_EQ(load(&out), 0);
  EXPECT_EQ(g_Joystick.countsPerBin[2], 128000);
  // Types without a file take the built-in calibration.
  g_Joystick.type = JYS_TYPE_NONE;
  EXPECT_EQ(load(&out), 0);
  // The built-in calibration has 11 dead bins and 6000 / 11 = 545 counts a bin for X.
  EXPECT_EQ(g_Joystick.deadBins, 11);
  EXPECT_EQ(g_Joystick.countsPerBin[0], 6000 / 11);
}

// velocityRamp[2] acts as each axis's top speed; the other entries, set to 10, do not show in any
// result below.
TEST_F(Joystick, SpeedTable) {
  const double top[3] = {20000, 15000, 1000};
  MotorRecord* axes[3] = {x(), y(), z()};
  for (int a = 0; a < 3; ++a) {
    for (double& v : axes[a]->velocityRamp) v = 10;
    axes[a]->velocityRamp[2] = top[a];
  }
  g_Joystick.bins = 11;
  g_Joystick.polarity[1] = -1;
  const double multipliers[3] = {0.2, 0.5, 1};
  EXPECT_EQ(JYS_iBuildSpeedTable(multipliers), 0);
  // Bins run negative to positive, so JYS_BIN_ZERO shifts bin 0 to its index in the table.
  auto speed = [](int level, int axis, int bin) { return g_Joystick.speedTable[level][axis][bin + JYS_BIN_ZERO]; };
  // Speed grows linearly up to half the bins, 5 of 11. Level 1 is 0.5 * 20000 = 10000 at bin 5 and
  // 10000 * 2 / 5 = 4000 at bin 2. Level 0 at bin -3 is 0.2 * 20000 * -3 / 5 = -2400.
  EXPECT_DOUBLE_EQ(speed(1, 0, 5), 10000);
  EXPECT_DOUBLE_EQ(speed(1, 0, 2), 4000);
  EXPECT_DOUBLE_EQ(speed(1, 0, 9), 10000);  // beyond half the bins: full speed
  EXPECT_DOUBLE_EQ(speed(0, 0, -3), -2400);
  EXPECT_DOUBLE_EQ(speed(2, 0, 0), 0);
  // Y's polarity of -1 flips the sign of its whole row.
  EXPECT_DOUBLE_EQ(speed(2, 1, 5), -15000);
  EXPECT_DOUBLE_EQ(speed(2, 2, 5), 100);  // Z a tenth
}

// Out-of-range multipliers are warned about and then clamped: Medium 1.5 acts as 1 and High -1 as
// 0. So with X's polarity -1 and top speed 1000, bin 5 reads -250, -1000 and 0 for the three
// levels. Reading the configuration also loads the calibration and leaves the level at 1.
TEST_F(Joystick, ConfigurationHoldsMultipliersWithinRange) {
  writeCalibration(kFullRange);
  for (double& v : x()->velocityRamp) v = 1000;
  rktest::writeProcessIni("[Joystick Configuration]\nType = 3\nSlow = 0.25\nMedium Speed Multiplier = 1.5\n"
                          "High Speed Multiplier = -1\nPolarity = -1 1 1\n");
  std::string out;
  EXPECT_EQ(rktest::captureOutput(&out, [] { return IN_iReadJoystickConfig(); }), 0);
  EXPECT_NE(out.find("WARNING: joystick speed multiplier must be < 1.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("WARNING: joystick speed multiplier must be > 0.\n"), std::string::npos) << out;
  EXPECT_EQ(g_JoystickCalibrated, 1);
  EXPECT_DOUBLE_EQ(g_Joystick.speedTable[0][0][JYS_BIN_ZERO + 5], -250);
  EXPECT_DOUBLE_EQ(g_Joystick.speedTable[1][0][JYS_BIN_ZERO + 5], -1000);
  EXPECT_DOUBLE_EQ(g_Joystick.speedTable[2][0][JYS_BIN_ZERO + 5], 0);
  EXPECT_EQ(g_Joystick.speedLevel, 1);

  // A polarity line with only two values makes the whole read fail.
  rktest::writeProcessIni("[Joystick Configuration]\nType = 3\nPolarity = 1 -1\n");
  EXPECT_EQ(rktest::captureOutput(&out, [] { return IN_iReadJoystickConfig(); }), 1);
}

// Requests 0..2 set the level directly and -1 steps down, wrapping from 0 to 2. Any other request
// returns -1 and leaves the level at 0.
TEST_F(Joystick, SpeedLevels) {
  struct Case {
    int from, request, level, result;
  } cases[] = {{1, 0, 0, 0}, {0, 2, 2, 0}, {0, -1, 2, 0}, {2, -1, 1, 0}, {2, 3, 0, -1}, {1, -2, 0, -1}};
  for (const Case& c : cases) {
    g_Joystick.speedLevel = c.from;
    EXPECT_EQ(JYS_iSetSpeedLevel(c.request), c.result) << c.request;
    EXPECT_EQ(g_Joystick.speedLevel, c.level) << c.request;
  }
}

// Sending the same bins twice moves nothing. A new set stops the axes whose bin went to zero and
// starts the others, and the last bins are kept in g_JogBins.
TEST_F(Joystick, EmulatedJogMovesHalfABinPerChangeAndNothingForTheSameBins) {
  g_EmulateStage = 1;
  const int right[3] = {3, 0, 0};
  EXPECT_EQ(JYS_iMoveStage(right), 0);
  EXPECT_DOUBLE_EQ(x()->position, 1.5);
  EXPECT_EQ(x()->busy, 1);
  EXPECT_EQ(JYS_iMoveStage(right), 0);
  EXPECT_DOUBLE_EQ(x()->position, 1.5);
  const int down[3] = {0, 0, -2};
  EXPECT_EQ(JYS_iMoveStage(down), 0);
  EXPECT_DOUBLE_EQ(x()->position, 1.5);
  EXPECT_EQ(x()->busy, 0);  // stopped: nothing holds the backlash stroke off
  EXPECT_EQ(z()->busy, 1);
  EXPECT_DOUBLE_EQ(z()->position, -1);
  EXPECT_EQ(g_KeypadBusy, 0);
  EXPECT_EQ(g_JogBins[2], -2);
}

// Runs a simulated USB device process in a temporary folder, points RK200_USB_SIM_DIR at it and
// loads an 11-bin calibration before each test. TearDown closes the device before dropping the
// variable.
class UsbJoystick : public Joystick {
 protected:
  void SetUp() override {
    Joystick::SetUp();
    sim = std::make_unique<rktest::QvsimProcess>(dir.path() / "sim", std::vector<std::string>{"joystick"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
    writeCalibration(std::string(kFullRange) + "Number of divisions = 11\nNumber of inactive bins = 3\n");
    std::string out;
    ASSERT_EQ(load(&out), 0);
  }
  void TearDown() override {
    JYS_vCloseJoystickDevice();
    unsetenv("RK200_USB_SIM_DIR");
    Joystick::TearDown();
  }
  // The bins of a read, with its result in *result and its output in *out.
  static std::vector<int> read(int* result, std::string* out) {
    // Prefilled with 9 so a read that leaves an axis unwritten shows up in the result.
    int bins[3] = {9, 9, 9};
    *result = rktest::captureOutput(out, [&] { return JYS_iReadUsbJoystick(bins); });
    return {bins[0], bins[1], bins[2]};
  }

  // Declared before sim, so it is destroyed after sim and the folder outlives the process.
  rktest::TempDir dir;
  std::unique_ptr<rktest::QvsimProcess> sim;
};

// Raw values are centred on 32768 and Y is inverted. X at 32767 reads 65535 raw, +32767, and 32767
// / 5957 is 5.5, giving bin 5. Y at -20000 reads +20000, bin 3, and Z at 5000 stays under one bin.
// Setting monitor prints each axis as raw value, offset and bin.
TEST_F(UsbJoystick, ReadsBinsWithYInvertedAndTheDeadZone) {
  int result = -1;
  std::string out;
  EXPECT_EQ(read(&result, &out), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(result, 0);
  sim->ask("joystick.axis 0 32767");
  sim->ask("joystick.axis 1 -20000");
  sim->ask("joystick.axis 2 5000");  // within the dead zone
  g_Joystick.monitor = 1;
  EXPECT_EQ(read(&result, &out), (std::vector<int>{5, 3, 0}));
  EXPECT_NE(out.find("X 65535 +32767 +5 Y 12768 +20000 +3 Z 37768 +5000 +0\n"), std::string::npos) << out;
}

// A button acts only when it is the only one down. The first press adds a point, pressing a second
// with it does nothing, and releasing the first lets the second change the speed level.
TEST_F(UsbJoystick, ButtonsActOnlyAlone) {
  int result = -1;
  std::string out;
  const int before = PT_iGetPointCount();
  sim->ask("joystick.button 1 1");
  read(&result, &out);
  EXPECT_EQ(PT_iGetPointCount(), before + 1);
  sim->ask("joystick.button 2 1");  // two buttons at once do nothing
  g_Joystick.speedLevel = 1;
  read(&result, &out);
  EXPECT_EQ(PT_iGetPointCount(), before + 1);
  EXPECT_EQ(g_Joystick.speedLevel, 1);
  sim->ask("joystick.button 1 0");  // button 3 alone steps the speed down
  read(&result, &out);
  EXPECT_EQ(g_Joystick.speedLevel, 0);
}

TEST_F(UsbJoystick, TooManyDivisionsForTheStickAsksForRecalibration) {
  writeCalibration(std::string(kFullRange) + "Number of divisions = 15\n");
  std::string out;
  ASSERT_EQ(load(&out), 0);
  sim->ask("joystick.axis 0 -32767");
  int result = 0;
  EXPECT_EQ(read(&result, &out), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(result, 1);
  EXPECT_NE(out.find("Joystick needs recalibration.\n"), std::string::npos) << out;
}

// A lost device reads as no deflection with result 1, which stops an emulated jog. After it is
// restored, the test polls until a read succeeds again.
TEST_F(UsbJoystick, AJoystickThatGoesStopsTheJogAndComesBack) {
  g_EmulateStage = 1;
  sim->ask("joystick.axis 0 32767");
  int result = -1;
  std::string out;
  EXPECT_EQ(read(&result, &out), (std::vector<int>{5, 0, 0}));
  sim->ask("joystick.lose");
  EXPECT_EQ(read(&result, &out), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(result, 1);
  sim->ask("joystick.restore");
  // Looked for again at most once a second.
  EXPECT_TRUE(rktest::eventually([&] {
    read(&result, &out);
    return result == 0;
  }));
  EXPECT_EQ(read(&result, &out), (std::vector<int>{5, 0, 0}));  // the state the device came back with
}

}  // namespace
