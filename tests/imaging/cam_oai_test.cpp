// The Z step-time table and the OAI step plans: the lookup, a table measured on a model
// stage whose moves cost a known time, the plans from a depth of field and from the table,
// the paced Z train, the scan framework's slot arithmetic, and "GET_Z_STEP_TIME".
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "controller/com_reply.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "imaging/cam_scan.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/text_count.h"

namespace {

using camdetail::g_ZStepTiming;

// A model stage and clock: each move costs a fixed time plus a time per micrometre, each
// clock read a tenth of a millisecond.
struct ModelStage {
  static inline double clock = 0;
  static inline double fixedCost = 0;
  static inline double costPerUm = 0;
  static inline double moved = 0;
  static inline int moves = 0;
  static inline int refuseFrom = 0;  // the first move refused (1-based); 0 none
  static OpStatus move(double distance) {
    if (refuseFrom > 0 && moves + 1 >= refuseFrom) return {1};
    clock += fixedCost + costPerUm * std::fabs(distance);
    moved += distance;
    ++moves;
    return {0};
  }
  static double now() { return clock += 0.0001; }
};

class StepTiming : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_ZStepTiming;
    g_ZStepTiming = {ModelStage::move, ModelStage::now};
    ModelStage::clock = ModelStage::fixedCost = ModelStage::costPerUm = ModelStage::moved = 0;
    ModelStage::moves = ModelStage::refuseFrom = 0;
    savedCount_ = g_CamCount;
    g_CamCount = 1;
    camdetail::resetStepTable();
  }
  void TearDown() override {
    g_ZStepTiming = saved_;
    g_CamCount = savedCount_;
    camdetail::resetStepTable();
  }
  static double fit(int camera, int remeasure, double step, int count, std::string* out = nullptr) {
    double t = -1;
    std::string text;
    rktest::captureOutput(&text, [&] { return CAM_iFitMinStepTimes(camera, remeasure, step, count, &t); });
    if (out) *out = text;
    return t;
  }

 private:
  camdetail::ZStepTiming saved_{};
  int savedCount_ = 0;
};

TEST(StepTable, LookupTakesTheEntryAboveOrTheLine) {
  float table[camdetail::kStepTableSize];
  for (int k = 0; k < camdetail::kStepTableSize; ++k) table[k] = 0.01f * static_cast<float>(k + 1);
  table[0] = 0;
  struct Case {
    double step, slope, intercept, time;
  };
  const Case cases[] = {
      {0.4, 1, 0, 0.05},      // entry 4: the time of 0.5 um steps
      {-0.4, 1, 0, 0.05},     // the size counts, not the direction
      {0.15, 1, 0, 0.02},     // entry 1
      {1.95, 1, 0, 0.2},      // entry 19, the last
      {2.5, 0.004, 0.002, 0.012},
      {-2.5, 0.004, 0.002, 0.012},
      {0.05, 1, 0, 1e-9},     // a zero entry: the floor
      {2.5, -1, 0, 1e-9},     // a negative line: the floor
      {NAN, 1, 0, 1e-9},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(camdetail::lookUpStepTime(table, c.slope, c.intercept, c.step), c.time, 1e-7) << c.step;
  EXPECT_FLOAT_EQ(camdetail::stepTableSize(0), 0.1f);
  EXPECT_FLOAT_EQ(camdetail::stepTableSize(19), 2.0f);
}

TEST_F(StepTiming, MeasuredTableFollowsTheMoveCost) {
  // 2 ms per move and 4 ms per micrometre; the time per step counts the five moves against
  // the four steps.
  ModelStage::fixedCost = 0.002;
  ModelStage::costPerUm = 0.004;
  std::string out;
  // The clock's own 0.1 ms per read adds 0.025 ms to each.
  auto perStep = [](double um) { return (5 * (0.002 + 0.004 * um) + 0.0001) / 4; };
  const double t = fit(1, 1, 0.4, 4, &out);
  EXPECT_NEAR(t, perStep(0.5), 1e-6) << "entry 4, of 0.5 um";
  EXPECT_NE(out.find("Min Step Times (n=4):"), std::string::npos) << out;
  EXPECT_NE(out.find("Slope:         0.00500 (secs/stepsize)"), std::string::npos) << out;
  EXPECT_NE(out.find("R:             1.00000 (n=17)"), std::string::npos) << out;
  EXPECT_NE(out.find("  1  0.10 0.0030 330.6"), std::string::npos) << out;
  EXPECT_NE(out.find(" 20  2.00 0.01"), std::string::npos) << out;
  EXPECT_EQ(ModelStage::moves, 20 * 5);
  // Beyond the table the line: 5 ms per um and 2.525 ms.
  EXPECT_NEAR(fit(1, 0, 2.5, 4), perStep(2.5), 1e-6);
  EXPECT_NEAR(fit(1, 0, -2.5, 4), perStep(2.5), 1e-6);
  EXPECT_EQ(ModelStage::moves, 20 * 5) << "lookups measure nothing";

  // remeasure with a count below 1 takes 4 steps per size.
  fit(1, 1, 0.4, 0, &out);
  EXPECT_NE(out.find("Min Step Times (n=4):"), std::string::npos);
  EXPECT_EQ(ModelStage::moves, 2 * 20 * 5);
}

TEST_F(StepTiming, TheFirstCallMeasuresAndRefusedMeasurementsLeaveZero) {
  ModelStage::fixedCost = 0.003;
  EXPECT_GT(fit(1, 0, 0.4, 4), 0.003) << "the very first call measures even without remeasure";
  EXPECT_EQ(ModelStage::moves, 100);
  // A count above 500 and a camera outside the cameras are refused: every entry becomes 0.
  for (auto [camera, count] : {std::pair{1, 501}, std::pair{2, 4}}) {
    std::string out;
    EXPECT_EQ(fit(camera, 1, 0.4, count, &out), 1e-9);
    EXPECT_NE(out.find("  5  0.50 0.0000 999999.0"), std::string::npos) << out;
  }
  EXPECT_EQ(ModelStage::moves, 100);
  double t = -1;
  EXPECT_EQ(CAM_iMeasureZStepTime(1, 0, 4, &t), 1);
  EXPECT_EQ(t, -1) << "a refusal leaves the time";
}

TEST_F(StepTiming, PlanFromTheFitIsFlooredAndCapped) {
  struct Case {
    double moveCost, exposure;
    int n;
    double dt;
  };
  // A measured 10 ms step and 0.1 s: five steps of 20 ms. A table of 0 floors the step time
  // at the clock's 1 ms; a long exposure stops at 10000 steps.
  const Case cases[] = {{0.01, 0.1, 5, 0.02}, {0, 0.05, 27, 0.05 / 27}, {0, 100, 10000, 0.01}, {0.01, 0.001, 1, 0.001}};
  // Only the moves take time: five moves make four steps.
  g_ZStepTiming.now = [] { return ModelStage::clock; };
  for (const Case& c : cases) {
    camdetail::resetStepTable();
    ModelStage::fixedCost = c.moveCost * 4 / 5;
    int n = 0;
    double dz = 0, dt = 0;
    std::string out;
    rktest::captureOutput(&out, [&] { return iOAIStepFromFit(1, 4.0, c.exposure, &n, &dz, &dt); });
    EXPECT_EQ(n, c.n) << c.exposure;
    EXPECT_NEAR(dt, c.dt, 1e-6) << c.exposure;
    EXPECT_DOUBLE_EQ(dz, n > 1 ? -4.0 / n : -4.0) << "always towards lower Z";
  }
}

TEST(OaiPlan, FromTheDepthOfFieldOrTheLens) {
  struct Case {
    const char* name;
    double dof, lens, depth, exposure, minStep;
    int n;
    double dz, dt;
  };
  const Case cases[] = {
      {"lens 1.4, 10 um in 1 s", 0, 1.4, 10, 1, 0.01, 44, 1.4 * 0.5 / 1.515 * 0.5, 1.0 / 44},
      {"the test scan", 10, 1, 50, 0.4, 0.05, 8, 50.0 / 7, 0.05},
      {"dry lens", 0, 0.5, 1, 1, 0.001, 8, 0.125, 0.125},
      {"no lens", 0, 0, 3, 1, 0.01, 6, 0.5, 1.0 / 6},
      {"no depth", 2, 0, 0, 1, 0.01, 1, 1, 1},
      {"too short for one step", 1, 0, 10, 0.001, 0.01, 1, 0.5, 0.01},
  };
  for (const Case& c : cases) {
    int n = 0;
    double dz = 0, dt = 0;
    EXPECT_EQ(iPlanOAISteps(c.dof, c.lens, c.depth, c.exposure, c.minStep, &n, &dz, &dt), 0);
    EXPECT_EQ(n, c.n) << c.name;
    EXPECT_NEAR(dz, c.dz, 1e-9) << c.name;
    EXPECT_NEAR(dt, c.dt, 1e-9) << c.name;
  }
}

TEST_F(StepTiming, ZTrainIsPacedAndReportsMovesSlowerThanThePace) {
  std::string out;
  EXPECT_EQ(rktest::captureOutput(&out, [] { return iRunOAIZSweep(10, 0.5, 0.001); }), 0);
  EXPECT_EQ(ModelStage::moves, 10);
  EXPECT_DOUBLE_EQ(ModelStage::moved, 5.0);
  EXPECT_GE(ModelStage::clock, 0.01) << "ten steps of 1 ms";
  EXPECT_NE(out.find("OAI Scan Duration: 0.01"), std::string::npos) << out;
  EXPECT_EQ(out.find("stage limit"), std::string::npos);

  // Moves that take longer than the pace leave no time to poll.
  ModelStage::fixedCost = 0.005;
  EXPECT_EQ(rktest::captureOutput(&out, [] { return iRunOAIZSweep(5, -1, 0.001); }), 0);
  EXPECT_DOUBLE_EQ(ModelStage::moved, 0.0);
  EXPECT_NE(out.find("OAI Z scan at Z stage limit (0 loops, 5 z steps)"), std::string::npos) << out;
}

// A step the controller did not take stops the train: the steps after it would count from
// wherever it left Z.
TEST_F(StepTiming, ZTrainStopsAtAStepNotTaken) {
  ModelStage::refuseFrom = 4;
  std::string out;
  EXPECT_EQ(rktest::captureOutput(&out, [] { return iRunOAIZSweep(10, 0.5, 0.001); }), 1);
  EXPECT_EQ(ModelStage::moves, 3);
  EXPECT_DOUBLE_EQ(ModelStage::moved, 1.5);
  EXPECT_NE(out.find("OAI Z scan: Z step 4 of 10 was not taken; the train stops."), std::string::npos) << out;
  EXPECT_EQ(out.find("stage limit"), std::string::npos) << out;
}

TEST(ScanSlots, SetsFitTheBufferAndCycle) {
  struct Case {
    int bufferMb;
    uint64_t setBytes;
    int timePoints, sets;
  };
  for (const Case& c : {Case{1, 512 * 512 * 2, 5, 2}, Case{1, 1024 * 1024 * 2, 5, 0}, Case{8, 64 * 64 * 2, 3, 3},
                        Case{0, 100, 4, 0}, Case{100000, 1, 1 << 30, 1 << 30}, Case{8, 100, 0, 0}})
    EXPECT_EQ(CAM_iSlotSets(c.bufferMb, c.setBytes, c.timePoints), c.sets) << c.bufferMb << " " << c.setBytes;

  ImageSlots slots;
  ASSERT_TRUE(slots.allocateSets(2, 3, 16));
  // Image i of time point t: (t mod 2) x 3 + i; the last set's last image is marked.
  EXPECT_EQ(slots.slot(0, 0), 0u);
  EXPECT_EQ(slots.slot(1, 2), 5u);
  EXPECT_EQ(slots.slot(4, 1), 1u);
  EXPECT_TRUE(slots.lastOfLastSet(3, 2));
  EXPECT_FALSE(slots.lastOfLastSet(4, 2));
  for (size_t k = 0; k < 6; ++k)
    for (unsigned char b : slots.block(k)->bytes) ASSERT_EQ(b, 0) << "control blocks start zeroed";
  EXPECT_EQ(slots.frame(5) - slots.frame(0), 80);
  EXPECT_FALSE(slots.allocateSets(2, 3, SIZE_MAX / 4)) << "a size that would wrap is no memory";
}

TEST_F(StepTiming, GetZStepTimeCommand) {
  auto reply = [](const std::string& command) {
    std::string out;
    rktest::captureOutput(&out, [&] { return rktest::runCommand(command); });
    return (g_Response.status == 0 ? "" : "!") + std::string(g_Response.text);
  };
  EXPECT_EQ(reply("GET_Z_STEP_TIME,1;"),
            "!SYNTAX ERROR: use \"GET_Z_STEP_TIME,cam_num,step_size[,remeasure,num_steps]\"\n");
  EXPECT_EQ(reply("GET_Z_STEP_TIME,x,0.4;"), "!GET_Z_STEP_TIME: provide a camera number.\n");
  EXPECT_EQ(reply("GET_Z_STEP_TIME,9,0.4;"), "!GET_Z_STEP_TIME: invalid camera number.\n");
  // Only the moves take time: five moves make four steps.
  g_ZStepTiming.now = [] { return ModelStage::clock; };
  ModelStage::fixedCost = 0.008;
  EXPECT_EQ(reply("GET_Z_STEP_TIME,1,0.4;"), "0.01000");
  ModelStage::fixedCost = 0.016;
  EXPECT_EQ(reply("GET_Z_STEP_TIME,1,0.4;"), "0.01000") << "the stored table";
  EXPECT_EQ(reply("GET_Z_STEP_TIME,1,0.4,1,0;"), "0.02000");
  ModelStage::fixedCost = 0;
  EXPECT_EQ(reply("GET_Z_STEP_TIME,1,2.5,1;"), "0.00000") << "a zero table answers its floor";
}

}  // namespace
