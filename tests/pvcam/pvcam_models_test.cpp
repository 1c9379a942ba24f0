/*
 * Checks the model tables through table-driven tests. Camera name and chip text map to a model
 * number, and unknown text warns on stderr. Each model maps to an architecture class and exposure
 * limits. Two formulas turn a gain index into an EM gain setting, and one turns a setting into a
 * gain factor. Only some model numbers have the EM multiplier.
 */
#include <gtest/gtest.h>

#include <string>

#include "qvcam/qvcam_pvcam.h"

namespace {

// One table row: the camera name text, the chip text, and the model number expected from them,
// where 0 means the text is not recognised.
struct Detection {
  const char* name;
  const char* chip;
  int model;
};

class ModelDetection : public ::testing::TestWithParam<Detection> {};

// Stderr is captured so that only the unrecognised name is shown to print a warning, naming the
// text it was given; known names print nothing.
TEST_P(ModelDetection, NameAndChipGiveTheModel) {
  const Detection& d = GetParam();
  testing::internal::CaptureStderr();
  EXPECT_EQ(iDetermineCamTypeNum(d.name, d.chip), d.model) << d.name << " / " << d.chip;
  const std::string err = testing::internal::GetCapturedStderr();
  if (d.model == 0) {
    EXPECT_EQ(err, std::string("iDetermineCamTypeNum: unknown camera type (") + d.name + ").\n");
  } else {
    EXPECT_EQ(err, "");
  }
}

// Several rows share a model number (10, 12, 17, 30, 43), so the index is appended to keep test
// names unique. The rows cover prefixes and chips: "CoolSNAP HQ2" gives 12 but "CoolSNAP HQ" and
// bare "CoolSNAP" give 10, and for "PMPCIECAM" the chip text alone picks 12, 17, 10 or 30.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelDetection,
    ::testing::Values(Detection{"Quantix 57", "", 4}, Detection{"CoolSNAP HQ2", "ICX285", 12},
                      Detection{"CoolSNAP HQ", "", 10}, Detection{"coolsnap es", "", 17},
                      Detection{"CoolSNAP EZ", "", 18}, Detection{"CoolSNAP fx", "", 7},
                      Detection{"CoolSNAP cf", "", 19}, Detection{"CoolSNAP", "", 10},
                      Detection{"PMPCIECAM", "HQ2-ICX285", 12}, Detection{"PMPCIECAM", "ES2-ICX285", 17},
                      Detection{"PMPCIECAM", "ICX285AL", 10}, Detection{"PMPCIECAM", "e2v CCD 97B", 30},
                      Detection{"PMPCIECAM", "KAF1400", 12}, Detection{"ES2 camera", "", 17},
                      Detection{"EZ camera", "", 18}, Detection{"CF camera", "", 19},
                      Detection{"Cascade2 512", "", 30}, Detection{"Cascade2 1K", "", 39},
                      Detection{"Cascade2", "", 30}, Detection{"Cascade 512B", "", 20},
                      Detection{"Cascade 512F", "", 22}, Detection{"Cascade 1K", "", 37},
                      Detection{"Cascade 128+", "", 26}, Detection{"Cascade 650", "", 24},
                      Detection{"Cascade", "", 20}, Detection{"PM1394CAM", "EVOLVE- 512", 43},
                      Detection{"PM1394CAM", "EVOLVE-512-DELTA", 45}, Detection{"PM1394CAM", "", 43},
                      Detection{"QuantEM 512SC", "", 41}, Detection{"CH350", "", 11}, Detection{"CH300", "", 2},
                      Detection{"MicroMAX", "", 9}, Detection{"Sensys", "", 8}, Detection{"PXL 1400", "", 3},
                      Detection{"Mystery Cam", "", 0}),
    [](const auto& info) { return "model" + std::to_string(info.param.model) + "_" + std::to_string(info.index); });

// A null name and a null chip each return 0 and print the same message once, so two calls give two
// lines.
TEST(ModelDetection, MissingTextIsRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(iDetermineCamTypeNum(nullptr, "ICX285"), 0);
  EXPECT_EQ(iDetermineCamTypeNum("CoolSNAP", nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "iDetermineCamTypeNum: invalid camera type description.\n"
            "iDetermineCamTypeNum: invalid camera type description.\n");
}

// Expected architecture class and exposure range for one model number.
struct ModelClass {
  int model;
  int architecture;
  float expMin, expMax;
};

TEST(ModelTables, ArchitectureAndExposureLimits) {
  const ModelClass table[] = {
      {0, 1, 0.01f, 1200}, {2, 1, 0.01f, 1200}, {4, 1, 0.01f, 30},  {7, 2, 0.001f, 30},  {12, 2, 0.001f, 30},
      {19, 2, 0.001f, 30}, {20, 3, 0.001f, 60}, {25, 1, 0.01f, 1200}, {27, 3, 0.001f, 60}, {38, 1, 0.001f, 60},
      {46, 3, 0.001f, 60}, {47, 1, 0.01f, 1200},
  };
  for (const ModelClass& m : table) {
    // Zero-initialised so that the model number is the only input the range setter can use.
    QVCamInfo info{};
    info.typeNum = m.model;
    EXPECT_EQ(iGetCamClass(m.model), m.architecture) << m.model;
    EXPECT_EQ(iSetExpRangeByCamType(&info), 0);
    EXPECT_FLOAT_EQ(info.expMin, m.expMin) << m.model;
    EXPECT_FLOAT_EQ(info.expMax, m.expMax) << m.model;
  }
  // A null record is refused with 1, not 0.
  EXPECT_EQ(iSetExpRangeByCamType(nullptr), 1);
}

TEST(EMGain, SteppedSettings) {
  struct Case {
    int i, max, value;
  };
  // Index 0 gives 1, or 0 when the maximum is 0. Steps grow, for example 20 to 100, 21 to 150 and
  // 25 to 400. From 31 on the value stays at 1000 even with a larger maximum (4095), and a small
  // maximum caps it, so 5 with 20 gives 20.
  const Case table[] = {{0, 1000, 1}, {0, 0, 0},     {1, 1000, 5},     {20, 1000, 100}, {21, 1000, 150},
                        {24, 1000, 300}, {25, 1000, 400}, {31, 1000, 1000}, {31, 4095, 1000}, {40, 1000, 1000},
                        {5, 20, 20}};
  for (const Case& c : table) EXPECT_EQ(iCalcEMGainStepped(c.i, c.max), c.value) << c.i << "/" << c.max;
}

TEST(EMGain, LinearSettings) {
  struct Case {
    int i, n, max, value;
  };
  // With 32 steps over 4095, index 0 gives 2047, index 1 gives 2113, index 31 gives 4094 and index
  // 32 gives 4095. A single step gives 0, and a maximum of 1 gives 1.
  const Case table[] = {{1, 32, 4095, 2113}, {31, 32, 4095, 4094}, {32, 32, 4095, 4095}, {0, 32, 4095, 2047},
                        {5, 1, 4095, 0},     {1, 32, 1, 1},        {16, 32, 1000, 758}};
  for (const Case& c : table) EXPECT_EQ(iCalcEMGainLinear(c.i, c.n, c.max), c.value) << c.i << "/" << c.n;
}

TEST(EMGain, FactorGrowsToTheFullScale) {
  EXPECT_DOUBLE_EQ(dEMGainFactor(1, 1, 4095, 1000), 1.0);  // no linear setting
  // At the last of 32 steps the factor reaches about the full 1000.
  EXPECT_NEAR(dEMGainFactor(32, 32, 4095, 1000), 1000.3996, 1e-3);
  EXPECT_NEAR(dEMGainFactor(1, 32, 4095, 1000), 4.0625, 1e-3);
  // A multiplier that reports no range gives the unit factor, not a division by zero.
  EXPECT_DOUBLE_EQ(dEMGainFactor(5, 32, 0, 1000), 1.0);
}

TEST(EMGain, ModelsWithTheMultiplier) {
  // Models outside both lists are not checked here.
  for (int model : {20, 22, 24, 26, 27, 30, 36, 37, 39, 41, 43, 45}) EXPECT_TRUE(PVCamIsEMModel(model)) << model;
  for (int model : {0, 12, 21, 23, 38, 44, 46}) EXPECT_FALSE(PVCamIsEMModel(model)) << model;
}

}  // namespace
