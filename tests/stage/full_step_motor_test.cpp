// FullStepMotor: its configuration, the unit conversions, the LMC overshoot, the simulated
// motor of channel 0 and a real channel of the simulated stage motor controller.
#include "stage/full_step_motor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/config_section.h"
#include "common/utl_log.h"
#include "controller/in_core.h"
#include "stage/tm_motor.h"
#include "stagelib/tm32usb.h"
#include "tests/support/ini_root.h"
#include "tests/support/stage_sim.h"
#include "tests/support/temp_dir.h"

namespace {

using Strings = std::vector<std::string>;

FullStepMotorConfig config(int channel, double distPerRev, int stepsPerRev, double min, double max) {
  FullStepMotorConfig c;
  c.channel = channel;
  c.distPerRev = distPerRev;
  c.stepsPerRev = stepsPerRev;
  c.minPosition = min;
  c.maxPosition = max;
  return c;
}

class FullStep : public ::testing::Test {
 protected:
  void SetUp() override {
    g_LogLevel = 0;
    g_EmulateStage = 0;
  }
};

TEST_F(FullStep, ConfigurationFromItsSection) {
  rktest::TempDir dir;
  std::string path = dir.write("m.ini", "[FI Motor]\nTavimor Channel Number = 5\nSteps per Revolution = 200\n");
  FullStepMotorConfig c{ConfigSection(path.c_str(), "FI Motor")};
  EXPECT_EQ(c.channel, 5);
  EXPECT_EQ(c.name, "channel-05");
  EXPECT_EQ(c.distPerRev, 1);
  EXPECT_EQ(c.minPosition, -8388608);
  EXPECT_EQ(c.maxPosition, 8388608);
  EXPECT_EQ(c.homingMove, 1);
  // The old key is rewritten on the spot.
  std::string text = dir.read("m.ini");
  EXPECT_EQ(text.find("Tavimor Channel Number"), std::string::npos) << text;
  EXPECT_NE(text.find("Motor Number = 5"), std::string::npos) << text;
}

TEST_F(FullStep, ConfigurationWithoutAStepSizeIsRefused) {
  EXPECT_THROW(FullStepMotor("no-steps", config(0, 2, 0, 0, 10)), std::runtime_error);
  EXPECT_THROW(FullStepMotor("no-distance", config(0, 0, 200, 0, 10)), std::runtime_error);
}

TEST_F(FullStep, UnitsRoundUpToWholeSteps) {
  FullStepMotor m("m", config(0, 2, 200, -100, 100));
  EXPECT_EQ(m.unitsToSteps(1.005), 101);
  EXPECT_EQ(m.unitsToSteps(-1.005), -100);
  EXPECT_DOUBLE_EQ(m.stepSize(), 0.01);
  EXPECT_DOUBLE_EQ(m.stepsToUnits(101), 1.01);
  // A position read back in units is the same step again, not the next one.
  FullStepMotor tenths("t", config(0, 1, 10, -100, 100));
  for (int steps : {3, 7, -3, 123})
    EXPECT_EQ(tenths.unitsToSteps(tenths.stepsToUnits(steps)), steps) << steps;
}

TEST_F(FullStep, SimulatedMoveWithLmcOvershootsAndReturns) {
  FullStepMotor m("m", config(0, 200, 200, -1000, 1000));
  m.setPosition(100);
  m.setLmcOffset(10);
  m.moveAbsolute(200);
  EXPECT_TRUE(m.lmcPending);
  EXPECT_EQ(m.simPosition, 210);
  m.waitForMove();
  EXPECT_FALSE(m.lmcPending);
  EXPECT_EQ(m.simPosition, 200);
  m.moveAbsolute(50);  // against the overshoot direction: straight there
  EXPECT_FALSE(m.lmcPending);
  EXPECT_EQ(m.simPosition, 50);
  EXPECT_EQ(m.getPosition(), 50);
}

TEST_F(FullStep, SimulatedMotorStopsAtItsTravelEnds) {
  FullStepMotor m("m", config(0, 200, 200, 0, 1000));
  m.moveAbsolute(1200);
  EXPECT_EQ(m.position, 1000);
  EXPECT_EQ(m.moveState, FullStepMotor::kMoveEncoderError);
  EXPECT_EQ(m.readStatus(), 2u);
  // With limit switches on it is a stop short of the target, not a stall.
  EXPECT_EQ(m.resetEncoderLogged(), 0);  // nothing to reset on a simulated motor
  EXPECT_EQ(m.enableLimitSwitches(6), 0);
  m.moveAbsolute(-300);
  EXPECT_EQ(m.position, 0);
  EXPECT_EQ(m.moveState, FullStepMotor::kMoveShort);
  EXPECT_EQ(m.readStatus(), 4u);
}

TEST_F(FullStep, LeftOverStallThrowsMoveError) {
  FullStepMotor m("m", config(0, 200, 200, 0, 1000));
  m.errorMask = FullStepMotor::kMoveEncoderError;
  m.moveAbsolute(1200);
  try {
    m.moveAbsolute(500);
    FAIL() << "no MoveError";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tavimor Move Error");
    EXPECT_NE(dynamic_cast<const MoveError*>(&e), nullptr);
  }
  EXPECT_EQ(m.position, 1000);  // it did not move
}

// Once limits are written, a target outside them (overshoot included) or one that is no number
// is not taken: the motor stays, the move counts as stopped by a limit, and nothing reaches the
// motor that its hook would flag. A target whose steps a 32-bit position cannot hold is never
// taken, limits or not.
TEST_F(FullStep, TargetOutsideTheWrittenLimitsIsNotTaken) {
  static int violations = 0;
  TM_vSetWireViolationHook([](const char*, double) { ++violations; });
  FullStepMotor m("m", config(0, 200, 200, -1000, 1000));  // one unit a step
  m.setLmcOffset(5);
  EXPECT_EQ(m.setLeftLimit(-100), 0);
  EXPECT_EQ(m.setRightLimit(100), 0);
  m.moveAbsolute(100);  // the overshoot to 105 lies within the ends written
  m.waitForMove();
  ASSERT_EQ(m.simPosition, 100);
  for (double x : {101.0, -106.0, std::nan(""), HUGE_VAL, -1e300}) {
    SCOPED_TRACE(x);
    m.moveState = FullStepMotor::kMoveRunning;
    m.moveAbsolute(x);
    EXPECT_EQ(m.simPosition, 100);
    EXPECT_EQ(m.position, 100);
    EXPECT_EQ(m.moveState, FullStepMotor::kMoveSoftLimit);
    EXPECT_FALSE(m.lmcPending);
  }
  m.errorMask = FullStepMotor::kMoveSoftLimit;
  EXPECT_THROW(m.moveAbsolute(500), MoveError);

  FullStepMotor wide("wide", config(0, 1, 200, -1e9, 1e9));  // no limits written yet
  wide.moveAbsolute(2e7);  // 4e9 steps
  EXPECT_EQ(wide.simPosition, 0);
  EXPECT_EQ(wide.moveState, FullStepMotor::kMoveSoftLimit);
  TM_vSetWireViolationHook(nullptr);
  EXPECT_EQ(violations, 0);
}

TEST_F(FullStep, SimulatedHomingFindsTheTravelEnds) {
  FullStepMotorConfig c = config(0, 200, 200, -100, 100);
  c.homingMove = -500;
  c.homingPosition = 0;
  FullStepMotor limit("limit", c);
  EXPECT_EQ(limit.homeLimit(c, 6), 0);
  EXPECT_EQ(limit.getPosition(), 0);
  EXPECT_EQ(limit.leftLimit, -100);
  EXPECT_EQ(limit.rightLimit, 100);

  c.homingPosition = 10;
  FullStepMotor hardStop("hard", c);
  EXPECT_EQ(hardStop.homeHardStop(c), 0);
  EXPECT_EQ(hardStop.getPosition(), 14);  // backed off the stop by 4 steps
  EXPECT_EQ(hardStop.errorMask, FullStepMotor::kMoveEncoderError);
}

// A real channel of the simulated controller: channel 3 in steps (one unit a step).
TEST(FullStepOnController, CommandsTheChannel) {
  g_LogLevel = 0;
  g_EmulateStage = 0;
  rktest::StageSim sim;
  ASSERT_EQ(tm_init(), 0);
  auto sent = [&sim] { return rktest::withoutCr(sim.newCommands()); };
  auto dedupe = [](const Strings& in) {
    Strings out;
    for (const std::string& s : in)
      if (out.empty() || out.back() != s) out.push_back(s);
    return out;
  };
  sent();
  FullStepMotor m("m", config(3, 200, 200, -1000, 1000));
  EXPECT_EQ(dedupe(sent()), (Strings{"RS,3", "WSTP,3,200", "WGAIN,3,200.000000", "RP,3"}));

  // The LMC overshoot and the return once the first move has ended.
  m.setPosition(100);
  m.setLmcOffset(10);
  sent();
  m.moveAbsolute(200);
  m.waitForMove();
  EXPECT_EQ(dedupe(sent()), (Strings{"MA,3,     210.000", "RS,3", "MA,3,     200.000", "RS,3"}));
  m.moveAbsolute(50);
  m.waitForMove();
  EXPECT_EQ(dedupe(sent()), (Strings{"MA,3,      50.000", "RS,3"}));

  // A refused move: the motor is stopped and its position read back, not taken as the target.
  m.setPosition(100);
  sim.ask("refuse MA 3");
  sent();
  EXPECT_THROW(m.moveAbsolute(200), MoveRefused);
  EXPECT_EQ(dedupe(sent()), (Strings{"MA,3,     210.000", "S3", "RP,3"}));
  EXPECT_EQ(m.getPosition(), 100);
  EXPECT_TRUE(m.positionKnown);
  EXPECT_FALSE(m.moving);
  sim.ask("clear");
  m.moveAbsolute(200);
  m.waitForMove();
  EXPECT_EQ(dedupe(sent()), (Strings{"MA,3,     210.000", "RS,3", "MA,3,     200.000", "RS,3"}));
  // A refused backlash return: the motor stands at the overshoot, which the record then holds.
  m.moveAbsolute(300);
  sim.ask("refuse MA 3");
  EXPECT_THROW(m.waitForMove(), MoveRefused);
  EXPECT_EQ(m.getPosition(), 310);
  sim.ask("clear");
  // Neither the move nor the read answered: the position is unknown. The next move reads it
  // first, and when that read fails too it takes up the play whichever way it goes.
  sim.ask("refuse MA 3");
  sim.ask("refuse RP 3");
  sent();
  EXPECT_THROW(m.moveAbsolute(50), MoveRefused);
  EXPECT_FALSE(m.positionKnown);
  sim.ask("clear");
  sim.ask("refuse RP 3");
  sent();
  m.moveAbsolute(50);
  m.waitForMove();
  EXPECT_TRUE(m.positionKnown);
  EXPECT_EQ(dedupe(sent()), (Strings{"RP,3", "MA,3,      60.000", "RS,3", "MA,3,      50.000", "RS,3"}));
  sim.ask("clear");
  // A position read first decides the way: from 50 down to 40 needs no overshoot.
  sim.ask("refuse MA 3");
  sim.ask("refuse RP 3");
  EXPECT_THROW(m.moveAbsolute(300), MoveRefused);
  EXPECT_FALSE(m.positionKnown);
  sim.ask("clear");
  sent();
  m.moveAbsolute(40);
  m.waitForMove();
  EXPECT_TRUE(m.positionKnown);
  EXPECT_EQ(dedupe(sent()), (Strings{"RP,3", "MA,3,      40.000", "RS,3"}));
  // A limit the controller refused is not kept.
  m.setLmcOffset(0);
  ASSERT_EQ(m.setLeftLimit(-500), 0);
  sim.ask("refuse WAL 3");
  EXPECT_NE(m.setLeftLimit(-200), 0);
  EXPECT_EQ(m.leftLimit, -500);
  sim.ask("clear");
  EXPECT_EQ(m.setLeftLimit(-200), 0);
  EXPECT_EQ(m.leftLimit, -200);
  sent();
  // Limit ends the motor's 32-bit position can reach, overshoot included; nothing beyond them
  // is sent.
  EXPECT_EQ(m.setRightLimit(1e300), 0);
  EXPECT_EQ(m.setLeftLimit(-1000), 0);
  EXPECT_EQ(sent(), (Strings{"WAR,3,2147483647.000000", "WAL,3,-1000.000000"}));
  EXPECT_EQ(m.setRightLimit(1000), 0);
  sent();
  m.moveAbsolute(5000);
  EXPECT_EQ(sent(), Strings{});
  m.moveState = FullStepMotor::kMoveRunning;

  // A move that ended on an encoder error: stopped, move state 1, thrown when declared.
  EXPECT_EQ(m.updateMoveState(0x600), FullStepMotor::kMoveEncoderError);
  EXPECT_EQ(sent(), (Strings{"RP,3", "S3"}));
  m.errorMask = FullStepMotor::kMoveEncoderError;
  EXPECT_THROW(m.updateMoveState(0x600), MoveError);
  m.errorMask = 0;

  // An encoder error that will not clear: six resets, then failure.
  sim.ask("setbits 3 0x400");
  sim.ask("refuse RSTENC 3");
  sent();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(m.reset_encoder(3), 1);
  ::testing::internal::GetCapturedStderr();
  Strings commands = sent();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "RSTENC,3"), 6);

  // Under stage emulation a motor with a channel is simulated all the same.
  g_EmulateStage = 1;
  FullStepMotor emulated("e", config(3, 200, 200, -1000, 1000));
  emulated.moveAbsolute(20);
  EXPECT_TRUE(emulated.simulated());
  EXPECT_TRUE(sent().empty());
  g_EmulateStage = 0;
  tm_exit();
}

// An encoder error that does not clear would end the next move at once, as if at the stop:
// each homing ends there and sends no move.
TEST(FullStepOnController, HomingEndsWhenTheEncoderErrorDoesNotClear) {
  g_LogLevel = 0;
  g_EmulateStage = 0;
  rktest::StageSim sim;
  ASSERT_EQ(tm_init(), 0);
  FullStepMotorConfig c = config(3, 200, 200, -1000, 1000);
  c.homingMove = -500;
  c.encoderCounts = 200;
  FullStepMotor m("m", c);
  sim.ask("setbits 3 0x400");
  sim.ask("refuse RSTENC 3");
  sim.newCommands();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(m.homeHardStop(c), 1);
  EXPECT_EQ(m.homeHardStopChecked(c), 1);
  EXPECT_EQ(m.homeLimit(c, 6), 1);
  ::testing::internal::GetCapturedStderr();
  for (const std::string& sent : rktest::withoutCr(sim.newCommands())) EXPECT_NE(sent.rfind("MA,", 0), 0u) << sent;
  tm_exit();
}

}  // namespace
