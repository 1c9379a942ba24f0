// The search for a stage axis's travel end against the simulated stage motor controller: how
// far each step moves from what the coarse move ran into, and the position declared at the end.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/utl_log.h"
#include "controller/in_core.h"
#include "stage/st_stage.h"
#include "stage/tm_motor.h"
#include "stagelib/tm32usb.h"
#include "tests/stage/stage_sim_suite.h"
#include "tests/support/stage_sim.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using Strings = std::vector<std::string>;

class LimitSearch : public rktest::StageSimSuite {
 protected:
  void SetUp() override {
    g_LogLevel = 0;
    g_EmulateStage = 0;
    g_ChassisType = 2;
    g_EncoderCheck = 1;
    g_StartupFlags = IN_NO_QUESTIONS;
  }
};

std::string mr(int channel, double d) {
  char text[64];
  snprintf(text, sizeof text, "MR,%d,%12.3f", channel, d);
  return text;
}

std::string wp(int channel, double x) {
  char text[64];
  snprintf(text, sizeof text, "WP,%d,%f", channel, x);
  return text;
}

struct SearchCase {
  const char* name;
  double travelMin, travelMax;  // the simulated channel's mechanical ends
  std::function<void(MotorRecord&)> configure;
  int result;
  std::function<Strings(int)> commands;  // in this order, others between
  std::vector<std::string> logged;
};

TEST_F(LimitSearch, EachStepMovesByWhatTheCoarseMoveFound) {
  const std::vector<SearchCase> cases = {
      {"SwitchAtTheMaximum", -13000, 13000, [](MotorRecord& r) { r.minLimitSwitch = 1; }, 0,
       [](int c) {
         return Strings{"WLIME," + std::to_string(c) + ",3", mr(c, 250000), mr(c, -2000),
                        "WV1," + std::to_string(c) + ",16000.000000", mr(c, 2500), mr(c, -10), wp(c, 12500),
                        "WAL," + std::to_string(c) + ",-12500.000000", "WAR," + std::to_string(c) + ",12500.000000"};
       },
       {}},
      // An encoder stalled against the end: 1 % of a long travel...
      {"StallOverALongTravel", -13000, 13000, [](MotorRecord& r) { r.encoderCountsPerRev = 4000; }, 0,
       [](int c) {
         return Strings{"WENCE," + std::to_string(c) + ",ON", mr(c, 250000), mr(c, -200), mr(c, 250), wp(c, 12500)};
       },
       {}},
      // ...and 50 units of a short one.
      {"StallOverAShortTravel", -600, 600,
       [](MotorRecord& r) {
         r.encoderCountsPerRev = 4000;
         r.minPosition = r.minBoundary = -500;
         r.maxPosition = r.maxBoundary = 500;
       },
       0, [](int c) { return Strings{mr(c, -40), mr(c, 50), wp(c, 500)}; }, {}},
      {"TowardsTheMinimum", -13000, 13000,
       [](MotorRecord& r) {
         r.minLimitSwitch = 1;
         r.initDirection = -1;
       },
       0, [](int c) { return Strings{mr(c, -250000), mr(c, 2000), mr(c, -2500), mr(c, 10), wp(c, -12500)}; }, {}},
      {"HomeOffsetAfterTheStandardOffset", -13000, 13000,
       [](MotorRecord& r) {
         r.minLimitSwitch = 1;
         r.homeOffset = 100;
       },
       0, [](int c) { return Strings{mr(c, -10), mr(c, -100), wp(c, 12500)}; }, {}},
      // Nothing to stop it: the motor only crawls and the search goes on without an end.
      {"NeitherEncoderNorSwitch", -13000, 13000, [](MotorRecord&) {}, 0,
       [](int c) { return Strings{mr(c, -10), mr(c, -200), mr(c, 250), wp(c, 12500)}; },
       {"Retract XY stage motors.", "Unable to find X coarse stage limit. Continuing...\n",
        "ERROR: no X fine limit found. Continuing...\n"}},
      // The first move refused (the back-off) ends the search: nothing further is sent.
      {"RefusedMove", -13000, 13000, [](MotorRecord&) { sim_->ask("refuse MR 7"); }, 1,
       [](int) { return Strings{}; }, {"ERROR: the XY stage limit search did not end.\n"}},
  };
  int channel = 0;
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++channel;  // a channel of its own: the last case left its motor at an end
    sim_->ask("travel " + std::to_string(channel) + " " + std::to_string(c.travelMin) + " " +
              std::to_string(c.travelMax));
    MotorRecord r;
    r.channel = channel;
    r.emulated = 0;
    r.baseVelocity = 2000;  // a slow approach that a test can wait for
    for (double& v : r.velocityRamp) v = 20000;
    for (double& a : r.accelRamp) a = 100000;
    snprintf(r.name, sizeof r.name, "X");
    c.configure(r);
    MotorRecord* group[1] = {&r};
    sim_->newCommands();
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(ST_iFindStageLimits(group, 1, "XY"), c.result);
    std::string logged = GetCapturedStdout() + GetCapturedStderr();
    Strings sent = rktest::withoutCr(sim_->newCommands());
    EXPECT_TRUE(rktest::inOrder(sent, c.commands(channel))) << ::testing::PrintToString(sent);
    for (const std::string& text : c.logged) EXPECT_NE(logged.find(text), std::string::npos) << logged;
    if (c.result == 0) {
      EXPECT_EQ(r.position, r.initDirection < 0 ? r.minPosition : r.maxPosition);
    } else {
      // A failed step is the last move the search sends.
      EXPECT_LE(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.rfind("MR,", 0) == 0; }),
                1)
          << ::testing::PrintToString(sent);
    }
    sim_->ask("clear");
  }
}

}  // namespace
