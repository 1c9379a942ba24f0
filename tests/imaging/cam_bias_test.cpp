// Loading the bias and dark-current tables from the camera sections, the offset floor, and
// the accessors at the camera's current gain and speed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam_info.h"
#include "tests/support/ini_root.h"

namespace {

// Each test starts from zeroed bias and dark-rate tables and installs a local QVCamInfo as camera
// 1's info, with one gain and one speed and both current values at 1; the loader and the accessors
// take gain, speed and their counts from it.
class BiasTables : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(g_CamBiasTable, 0, sizeof g_CamBiasTable);
    memset(g_CamDcRateTable, 0, sizeof g_CamDcRateTable);
    info = QVCamInfo{};
    info.numGains = 1;
    info.numSpeeds = 1;
    info.gain = info.speed = 1;
    // The previous pointer is kept so TearDown can restore it; otherwise camera 1's slot would
    // still point at this fixture's member after the fixture is destroyed.
    saved = g_CamInfoPtrs[0];
    g_CamInfoPtrs[0] = &info;
  }
  void TearDown() override { g_CamInfoPtrs[0] = saved; }

  // Writes a process INI whose [Camera] section holds the type plus the given keys, then loads
  // that camera's tables from it. It then floors the tables to the offset, unless the offset is
  // negative as with the default of -1.
  void load(const std::string& section, int camera = 1, int offset = -1) {
    rktest::writeProcessIni("[Camera]\nCamera Type = 99\n" + section);
    camdetail::loadBiasTables(camera, CFG_sGetConfigFileName(), info);
    if (offset >= 0) camdetail::floorBias(camera, info, offset);
  }
  // Gain and speed are 1-based like the keys and the accessors, while level is 0-based; the table
  // is indexed camera, level, gain, speed.
  std::vector<float> levels(int camera = 1, int gain = 1, int speed = 1) const {
    std::vector<float> v;
    for (int level = 0; level < CAM_BIAS_LEVELS; ++level) v.push_back(g_CamBiasTable[camera - 1][level][gain - 1][speed - 1]);
    return v;
  }
  static std::vector<float> rates(int camera = 1) {
    return std::vector<float>(g_CamDcRateTable[camera - 1], g_CamDcRateTable[camera - 1] + CAM_BIAS_LEVELS);
  }
  // Pads head with rest up to CAM_BIAS_LEVELS values; a longer head is cut to that length.
  static std::vector<float> filled(std::vector<float> head, float rest) {
    head.resize(CAM_BIAS_LEVELS, rest);
    return head;
  }

  QVCamInfo info;
  QVCamInfo* saved = nullptr;
};

struct ListCase {
  const char* value;
  int offset;  // -1: no floor
  std::vector<float> expected;
};

class BiasList : public BiasTables, public ::testing::WithParamInterface<ListCase> {};

// Each list goes into the gain 1, speed 1 key of camera 1 and must fill every level, floored when
// the case gives an offset.
TEST_P(BiasList, FillsAllLevels) {
  const ListCase& c = GetParam();
  load(std::string("Bias Level 1 1 = ") + c.value + "\n", 1, c.offset);
  EXPECT_EQ(levels(), c.expected);
}

// The two "30" cases show the floor at work: 30 is raised to 50 by a floor of 50 and stays 30 with
// a floor of 0.
INSTANTIATE_TEST_SUITE_P(
    Lists, BiasList,
    ::testing::Values(
        // A short list: the rest repeat its last value.
        ListCase{"100, 101", 50, {100, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101}},
        // The list stops at the first word that is not a number.
        ListCase{"100 x 200", 50, std::vector<float>(16, 100)},
        ListCase{"30", 50, std::vector<float>(16, 50)}, ListCase{"30", 0, std::vector<float>(16, 30)},
        // As the calibrations write it: a leading blank, tabs and commas between values.
        ListCase{" 1.5\t2.5,3.5", -1, {1.5, 2.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5}},
        // Beyond 16 values the list is cut.
        ListCase{"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", -1,
                 {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}));

// With no bias key the zeroed levels are raised to 50 by the floor alone.
TEST_F(BiasTables, MissingKeyLeavesTheOffsetAfterTheFloor) {
  load("Offset = 50\n", 1, 50);
  EXPECT_EQ(levels(), std::vector<float>(16, 50));
}

// Levels past the list take the first rate times the binned area. With "1 5", level 3 is 1 x 9;
// with "2.5", level 2 is 2.5 x 4 = 10 and level 4 is 2.5 x 16 = 40. Loading with no key leaves
// every level at zero.
TEST_F(BiasTables, DarkRatesGrowWithTheBinnedAreaPastTheList) {
  load("DC Rate = 1 5\n");
  std::vector<float> expected = {1, 5};
  for (int b = 3; b <= 16; ++b) expected.push_back(static_cast<float>(b * b));
  EXPECT_EQ(rates(), expected);
  load("DC Rate = 2.5\n");
  EXPECT_EQ(rates()[1], 10);
  EXPECT_EQ(rates()[3], 40);
  load("");
  EXPECT_EQ(rates(), std::vector<float>(16, 0));
}

// The keys cover 2 gains and 3 speeds, and each holds gain x 10 + speed, so every cell can be told
// apart: gain 2, speed 3 holds 23.
TEST_F(BiasTables, EveryGainAndSpeedHasItsKey) {
  info.numGains = 2;
  info.numSpeeds = 3;
  std::string keys;
  for (int s = 1; s <= 3; ++s)
    for (int g = 1; g <= 2; ++g)
      keys += "Bias Level " + std::to_string(g) + " " + std::to_string(s) + " = " + std::to_string(g * 10 + s) + "\n";
  load(keys);
  for (int s = 1; s <= 3; ++s)
    for (int g = 1; g <= 2; ++g) EXPECT_EQ(levels(1, g, s), std::vector<float>(16, static_cast<float>(g * 10 + s)));
  // The accessors follow the camera's current gain and speed.
  info.gain = 2;
  info.speed = 3;
  // At gain 2, speed 3, level 4 reads cell [0][3][1][2]; the store writes only that cell, and gain
  // 1, speed 1 keeps 11.
  EXPECT_EQ(CAM_fGetBiasLevel(1, 4), 23);
  EXPECT_EQ(CAM_iSetBiasLevel(1, 4, 99.5f), 0);
  EXPECT_EQ(g_CamBiasTable[0][3][1][2], 99.5f);
  EXPECT_EQ(g_CamBiasTable[0][3][0][0], 11);
}

TEST_F(BiasTables, GainsAndSpeedsBeyondTheTableHaveNoEntries) {
  info.numGains = 10;
  info.numSpeeds = 9;
  // The gain 9 and speed 9 keys are dropped and the gain 8, speed 8 key is kept, although the
  // camera reports 10 gains and 9 speeds.
  load("Bias Level 9 1 = 500\nBias Level 1 9 = 600\nBias Level 8 8 = 88\n", 1, 50);
  EXPECT_EQ(levels(1, 8, 8), std::vector<float>(16, 88));
  info.gain = 9;
  EXPECT_EQ(CAM_fGetBiasLevel(1, 1), 0);
  // Nothing is stored there, and the store says so.
  EXPECT_EQ(CAM_iSetBiasLevel(1, 1, 7), 1);
  info.gain = 1;
  info.speed = 9;
  EXPECT_EQ(CAM_fGetBiasLevel(1, 1), 0);
  // Binning levels and cameras outside the table too.
  info.speed = 1;
  EXPECT_EQ(CAM_fGetBiasLevel(1, 17), 0);
  EXPECT_EQ(CAM_fGetBiasLevel(1, 0), 0);
  EXPECT_EQ(CAM_fGetBiasLevel(5, 1), 0);
}

// Camera 1 reads the unnumbered [Camera] section and ignores [Camera 1]; camera 2 reads [Camera
// 2].
TEST_F(BiasTables, EachCameraReadsItsOwnSection) {
  rktest::writeProcessIni(
      "[Camera 1]\nBias Level 1 1 = 111\n[Camera]\nBias Level 1 1 = 100\n[Camera 2]\nBias Level 1 1 = 200\n");
  camdetail::loadBiasTables(1, CFG_sGetConfigFileName(), info);
  camdetail::loadBiasTables(2, CFG_sGetConfigFileName(), info);
  EXPECT_EQ(levels(1), std::vector<float>(16, 100));
  EXPECT_EQ(levels(2), std::vector<float>(16, 200));
}

}  // namespace
