// The motor operations, waits and supervision against the simulated stage motor controller:
// what each sends for live, emulated and channel-0 records, its result and the records'
// copies afterwards. Each test opens the library once (the controller's 4 s start-up pause).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/net.h"
#include "stage/full_step_motor.h"
#include "stage/tm_motor.h"
#include "stagelib/tm32usb.h"
#include "tests/stage/stage_sim_suite.h"
#include "tests/support/stage_sim.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using Strings = std::vector<std::string>;

class MotorOps : public rktest::StageSimSuite {
 protected:

  void SetUp() override {
    g_LogLevel = 0;
    g_EmulateStage = 0;
    g_ChassisType = 2;
    g_EncoderCheck = 1;
    g_EncoderResetOption = 0;
    g_MotorSupervision = 1;
    // A: channel 3, signed gain; B: channel 4; E: emulated; Z: no channel.
    a_ = live("A", 3, -2);
    b_ = live("B", 4, 0.5);
    e_ = MotorRecord{};
    e_.emulated = 1;
    snprintf(e_.name, sizeof e_.name, "E");
    z_ = MotorRecord{};
    z_.emulated = 0;
    snprintf(z_.name, sizeof z_.name, "Z");
    sim_->ask("clear");
    for (int ch : {3, 4, 6}) sim_->ask("clearbits " + std::to_string(ch) + " 0xFFE");
    sim_->newCommands();
  }

  static MotorRecord live(const char* name, int channel, double gain) {
    MotorRecord r;
    r.channel = channel;
    r.emulated = 0;
    r.gain = gain;
    r.inverseGain = 1 / gain;
    snprintf(r.name, sizeof r.name, "%s", name);
    return r;
  }

  void TearDown() override {
    if (savedAllCount_ < 0) return;
    g_AllMotorList[0] = savedAll_[0];
    g_AllMotorList[1] = savedAll_[1];
    g_AllMotorCount = savedAllCount_;
  }

  // A and B are every motor the program knows (g_AllMotorList, which the catch-up goes through)
  // until the test ends.
  void listAAndBAsAllMotors() {
    savedAll_[0] = g_AllMotorList[0];
    savedAll_[1] = g_AllMotorList[1];
    savedAllCount_ = g_AllMotorCount;
    g_AllMotorList[0] = &a_;
    g_AllMotorList[1] = &b_;
    g_AllMotorCount = 2;
  }

  // The commands sent since the last call, without their CR.
  static Strings sent() { return rktest::withoutCr(sim_->newCommands()); }

  MotorRecord a_, b_, e_, z_;
  MotorRecord* all_[4] = {&a_, &e_, &b_, &z_};

 private:
  MotorRecord* savedAll_[2] = {nullptr, nullptr};
  int savedAllCount_ = -1;
};

struct OpCase {
  const char* name;
  std::function<void(rktest::StageSim&, MotorRecord**)> before;  // faults, record settings
  std::function<int(MotorRecord**)> call;
  int result;
  Strings commands;
  std::function<void(MotorRecord**)> after;  // checks of the records
  bool polled = false;  // a repeated command (a poll) counts once
};

void nothing(rktest::StageSim&, MotorRecord**) {}
void noCheck(MotorRecord**) {}

TEST_F(MotorOps, EachOperationOverLiveEmulatedAndChannel0Records) {
  double out = -7;
  int word = -7;
  const std::vector<OpCase> cases = {
      {"MoveAbsolute: signed gain, positions for all", nothing,
       [](MotorRecord** m) { return TM_iMoveAbsolute(m, 4, 10, 1, 0); }, 0,
       {"MA,3,      -5.000", "MA,4,      20.000", "RS,3", "RS,4"},
       [](MotorRecord** m) {
         for (int i = 0; i < 4; ++i) EXPECT_EQ(m[i]->position, 10);
       },
       true},
      {"MoveRelative", nothing, [](MotorRecord** m) { return TM_iMoveRelative(m, 4, 2, 1, 0); }, 0,
       {"MR,3,      -1.000", "MR,4,       4.000", "RS,3", "RS,4"},
       [](MotorRecord** m) {
         for (int i = 0; i < 4; ++i) EXPECT_EQ(m[i]->position, 2);  // from the records' 0
       },
       true},
      // A target that is no number, or an end beyond any one motor's travel, moves none of
      // them and sends nothing; a limit search may drive past the travel into the end.
      {"MoveAbsolute: beyond one motor's travel moves none", [](rktest::StageSim&, MotorRecord** m) { m[2]->maxPosition = 5; },
       [](MotorRecord** m) { return TM_iMoveAbsolute(m, 4, 10, 1, 0); }, 1, {},
       [](MotorRecord** m) {
         for (int i = 0; i < 4; ++i) EXPECT_EQ(m[i]->position, 0);
       }},
      // Moves that are sent go out on channel 6 and back, so that the channels the other
      // cases read stay where they are.
      {"MoveRelative: the travel's end itself is taken, in controller units of a negative gain", nothing,
       [](MotorRecord**) {
         MotorRecord r = live("S", 6, -2);
         r.minPosition = -10;
         r.position = -8;
         MotorRecord* one[] = {&r};
         return TM_iMoveRelative(one, 1, -2, 0, 0) | TM_iMoveRelative(one, 1, 2, 0, 0);
       },
       0, {"MR,6,       1.000", "MR,6,      -1.000"}, noCheck},
      {"MoveAbsolute: nan moves nothing", nothing, [](MotorRecord** m) { return TM_iMoveAbsolute(m, 4, NAN, 1, 0); }, 1,
       {}, [](MotorRecord** m) { EXPECT_EQ(m[0]->position, 0); }},
      {"MoveAbsolute: a record without a channel is held to its travel too", nothing,
       [](MotorRecord** m) { return TM_iMoveAbsolute(m + 3, 1, 1e300, 0, 0); }, 1, {},
       [](MotorRecord** m) { EXPECT_EQ(m[3]->position, 0); }},
      {"MoveRelative: an end beyond the travel", [](rktest::StageSim&, MotorRecord** m) { m[2]->position = 12499; },
       [](MotorRecord** m) { return TM_iMoveRelative(m, 4, 2, 0, 0); }, 1, {},
       [](MotorRecord** m) { EXPECT_EQ(m[2]->position, 12499); }},
      {"MoveRelative: inf moves nothing", nothing, [](MotorRecord** m) { return TM_iMoveRelative(m, 4, -INFINITY, 0, 0); },
       1, {}, noCheck},
      {"MoveRelative: a limit search drives past the travel", nothing,
       [](MotorRecord**) {
         MotorRecord r = live("S", 6, 0.5);
         MotorRecord* one[] = {&r};
         TM_LimitSearch search;
         return TM_iMoveRelative(one, 1, 25000, 0, 0) | TM_iMoveRelative(one, 1, -25000, 0, 0);
       },
       0, {"MR,6,   50000.000", "MR,6,  -50000.000"}, noCheck},
      {"MoveRelative: not past the search's own reach", nothing,
       [](MotorRecord** m) {
         TM_LimitSearch search;
         return TM_iMoveRelative(m + 2, 1, 2 * TM_SEARCH_REACH, 0, 0);
       },
       1, {}, noCheck},
      {"MoveAbsolute: a limit search still holds absolute targets to the travel", nothing,
       [](MotorRecord** m) {
         TM_LimitSearch search;
         return TM_iMoveAbsolute(m + 2, 1, 20000, 0, 0);
       },
       1, {}, noCheck},
      {"ReadPositions: twice each on the USB system, last",
       [](rktest::StageSim&, MotorRecord** m) { m[0]->position = m[2]->position = m[1]->position = 0; },
       [](MotorRecord** m) { return TM_iReadPositions(m, 4); }, 0, {"RP,3", "RP,3", "RP,4", "RP,4"},
       [](MotorRecord** m) {
         EXPECT_EQ(m[0]->position, 12);
         EXPECT_EQ(m[2]->position, 12);
         EXPECT_EQ(m[1]->position, 0);  // emulated: nothing refreshes it
       }},
      {"ReadPositions: one record once", nothing, [](MotorRecord** m) { return TM_iReadPositions(m, 1); }, 0,
       {"RP,3"}, noCheck},
      {"ReadPositions: a failed read keeps the position", [](rktest::StageSim& s, MotorRecord**) { s.ask("refuse RP 4"); },
       [](MotorRecord** m) {
         m[2]->position = 99;
         return TM_iReadPositions(m + 2, 1);
       },
       -1, {"RP,4"}, [](MotorRecord** m) { EXPECT_EQ(m[2]->position, 99); }},
      // Only the motors whose move was taken take the new position; a refused one takes the
      // position read back, or keeps its own when that read fails too.
      {"MoveAbsolute: a refused move reads the position back",
       [](rktest::StageSim& s, MotorRecord** m) {
         s.ask("refuse MA 4");
         m[2]->position = 99;
       },
       [](MotorRecord** m) { return TM_iMoveAbsolute(m, 4, 10, 0, 0); }, -1,
       {"MA,3,      -5.000", "MA,4,      20.000", "RP,4"},
       [](MotorRecord** m) {
         EXPECT_EQ(m[0]->position, 10);
         EXPECT_EQ(m[1]->position, 10);
         EXPECT_EQ(m[2]->position, 12);  // the controller's 24 times the gain
         EXPECT_EQ(m[3]->position, 10);
       }},
      {"MoveRelative: refused move and refused read keep the position",
       [](rktest::StageSim& s, MotorRecord** m) {
         s.ask("refuse MR 3");
         s.ask("refuse RP 3");
         m[0]->position = 7;
         m[2]->position = 1;
       },
       [](MotorRecord** m) { return TM_iMoveRelative(m, 4, 2, 0, 0); }, -1,
       {"MR,3,      -1.000", "MR,4,       4.000", "RP,3"},
       [](MotorRecord** m) {
         EXPECT_EQ(m[0]->position, 7);
         EXPECT_EQ(m[2]->position, 3);
       }},
      {"WritePosition", nothing, [](MotorRecord** m) { return TM_iWritePosition(m, 4, 4); }, 0,
       {"WP,3,-2.000000", "WP,4,8.000000"},
       [](MotorRecord** m) {
         for (int i = 0; i < 4; ++i) EXPECT_EQ(m[i]->position, 4);
       }},
      {"ReadStatus: OR of the words", [](rktest::StageSim& s, MotorRecord**) { s.ask("setbits 4 0x800"); },
       [&word](MotorRecord** m) { return TM_iReadStatus(m, 4, &word); }, 0, {"RS,3", "RS,4"},
       [&word](MotorRecord**) { EXPECT_EQ(word, 0x800); }},
      {"ReadStatus: first failure ends it", [](rktest::StageSim& s, MotorRecord**) { s.ask("refuse RS 3"); },
       [&word](MotorRecord** m) { return TM_iReadStatus(m, 4, &word); }, 1, {"RS,3"}, noCheck},
      {"Stop: OR, every live record commanded", [](rktest::StageSim& s, MotorRecord**) { s.ask("refuse S 3"); },
       [](MotorRecord** m) { return TM_iStop(m, 4); }, -1, {"S3", "S4"}, noCheck},
      {"WriteBoundaries: a negative gain exchanges the ends", nothing,
       [](MotorRecord** m) {
         for (StatusChannel* c : g_StatusChannels) c->boundariesChanged = 0;
         return TM_iWriteBoundaries(m, 4, -100, 100);
       },
       0, {"WAL,3,-50.000000", "WAR,3,50.000000", "WAL,4,-200.000000", "WAR,4,200.000000"},
       [](MotorRecord**) {
         for (StatusChannel* c : g_StatusChannels) EXPECT_EQ(c->boundariesChanged, 1);
       }},
      {"WriteAbsLeft: emulated records keep it, channel 0 does not", nothing,
       [](MotorRecord** m) { return TM_iWriteAbsLeft(m, 4, 10); }, 0, {"WAL,3,-5.000000", "WAL,4,20.000000"},
       [](MotorRecord** m) {
         EXPECT_EQ(m[0]->minPosition, 10);
         EXPECT_EQ(m[1]->minPosition, 10);
         EXPECT_EQ(m[3]->minPosition, -12500);
       }},
      // The configured travel bounds them: an end beyond it for any record is sent to none.
      {"WriteAbsRight: beyond the configured travel refused for all", nothing,
       [](MotorRecord** m) { return TM_iWriteAbsRight(m, 4, 12500.5); }, 1, {},
       [](MotorRecord** m) {
         for (int i = 0; i < 4; ++i) EXPECT_EQ(m[i]->maxPosition, 12500);
       }},
      {"WriteAbsLeft: within a narrowed travel's configured one", [](rktest::StageSim&, MotorRecord** m) {
         m[1]->minPosition = 0;
       },
       [](MotorRecord** m) { return TM_iWriteAbsLeft(m, 2, -12500); }, 0, {"WAL,3,6250.000000"},
       [](MotorRecord** m) { EXPECT_EQ(m[1]->minPosition, -12500); }},
      {"ReadAbsLeft: last record wins", nothing, [&out](MotorRecord** m) { return TM_iReadAbsLeft(m, 4, &out); }, 0,
       {"RAL,3", "RAL,4"}, [&out](MotorRecord**) { EXPECT_EQ(out, 10); }},
      {"SetLimitSwitches: type 0 only where switches are",
       [](rktest::StageSim&, MotorRecord** m) { m[0]->minLimitSwitch = 1; },
       [](MotorRecord** m) { return TM_iSetLimitSwitches(m, 4, 0); }, 0, {"WLIME,3,0"}, noCheck},
      {"SetLimitSwitches: type 4 everywhere, first failure ends it",
       [](rktest::StageSim& s, MotorRecord**) { s.ask("refuse WLIME 3"); },
       [](MotorRecord** m) { return TM_iSetLimitSwitches(m, 4, 4); }, 1, {"WLIME,3,4"}, noCheck},
      {"WriteAccel: index 0 refused", nothing, [](MotorRecord** m) { return TM_iWriteAccel(m, 4, 0, 5); }, 1, {},
       noCheck},
      {"WriteAccel: index 5 refused", nothing, [](MotorRecord** m) { return TM_iWriteAccel(m, 4, 5, 5); }, 1, {},
       noCheck},
      {"WriteAccel: absolute gain", nothing, [](MotorRecord** m) { return TM_iWriteAccel(m, 4, 2, 100); }, 0,
       {"WA2,3,50.000000", "WA2,4,200.000000"}, noCheck},
      {"ReadVelocity: emulated records answer their table",
       [](rktest::StageSim&, MotorRecord** m) { m[1]->velocityRamp[2] = 33; },
       [&out](MotorRecord** m) { return TM_iReadVelocity(m + 1, 1, 3, &out); }, 0, {},
       [&out](MotorRecord**) { EXPECT_EQ(out, 33); }},
      {"WriteLmc: cut to 10 makes the result 1", nothing, [](MotorRecord** m) { return TM_iWriteLmc(m, 4, 150); }, 1,
       {"WLM,3,7", "WLM,4,10"}, noCheck},
      {"WriteLmc: within range", nothing, [](MotorRecord** m) { return TM_iWriteLmc(m, 1, 50); }, 0, {"WLM,3,2"},
       noCheck},
      {"EnableEncoders: on only where there is an encoder",
       [](rktest::StageSim&, MotorRecord** m) { m[0]->encoderCountsPerRev = 4000; },
       [](MotorRecord** m) { return TM_iEnableEncoders(m, 4, 1); }, 0, {"WENCE,3,ON"}, noCheck},
      {"EnableEncoders: off everywhere", nothing, [](MotorRecord** m) { return TM_iEnableEncoders(m, 4, 0); }, 0,
       {"WENCE,3,OFF", "WENCE,4,OFF"}, noCheck},
      {"EnableEncoders: nothing without encoder supervision", nothing,
       [](MotorRecord** m) {
         g_EncoderCheck = 0;
         int rc = TM_iEnableEncoders(m, 4, 0);
         g_EncoderCheck = 1;
         return rc;
       },
       0, {}, noCheck},
      {"ResetEncoders: flags cleared everywhere",
       [](rktest::StageSim&, MotorRecord** m) {
         for (int i = 0; i < 4; ++i) m[i]->encoderError = 1;
       },
       [](MotorRecord** m) { return TM_iResetEncoders(m, 4); }, 0, {"RSTENC,3", "RSTENC,4"},
       [](MotorRecord** m) {
         for (int i = 0; i < 4; ++i) EXPECT_EQ(m[i]->encoderError, 0);
       }},
      {"WriteEncoderCounts: counts per step; 0 steps gives 0",
       [](rktest::StageSim&, MotorRecord** m) {
         m[0]->encoderCountsPerRev = 4000;
         m[2]->encoderCountsPerRev = 100;
         m[2]->stepsPerRev = 0;
       },
       [](MotorRecord** m) { return TM_iWriteEncoderCounts(m, 4); }, 0, {"WENCC,3,20", "WENCC,4,0"},
       [](MotorRecord** m) {
         EXPECT_EQ(m[0]->measuredCountsPerStep, 20u);
         EXPECT_EQ(m[2]->measuredCountsPerStep, 0u);
       }},
      {"DetermineEncoderCounts: measured where there is an encoder, computed elsewhere",
       [](rktest::StageSim& s, MotorRecord** m) {
         s.ask("counts 3 21");
         m[0]->encoderCountsPerRev = 4000;
         m[2]->encoderCountsPerRev = 0;
       },
       [](MotorRecord** m) { return TM_iDetermineEncoderCounts(m, 4); }, 0, {"DENCCN,3", "RENCCN,3"},
       [](MotorRecord** m) {
         EXPECT_EQ(m[0]->measuredCountsPerStep, 21u);
         EXPECT_EQ(m[2]->measuredCountsPerStep, 0u);
       },
       true},
      {"Backporch: only records that use it", [](rktest::StageSim&, MotorRecord** m) { m[0]->stdBackporch = 2; },
       [](MotorRecord** m) { return TM_iEnableBackporch(m, 4) | TM_iWriteExtBackporch(m, 4); }, 0,
       {"WBPE,3,ON", "WEBP,3,0", "WEBP,4,0"}, noCheck},
      {"ReadEproms: read for live records, made up for the others", nothing,
       [](MotorRecord** m) { return TM_iReadEproms(m, 4); }, 0, {},
       [](MotorRecord** m) {
         EXPECT_DOUBLE_EQ(m[0]->eprom, 5.02);
         EXPECT_DOUBLE_EQ(m[1]->eprom, 3.01);
         EXPECT_DOUBLE_EQ(m[3]->eprom, 3.03);
       }},
      {"WritePower: channel 0 sends nothing", nothing, [](MotorRecord**) { return TM_iWritePower(0, 1); }, 0, {},
       noCheck},
      {"WritePower: a power output", nothing, [](MotorRecord**) { return TM_iWritePower(12, 0.5); }, 0,
       {"PWR,12,0.5000"}, noCheck},
      {"WritePower: a refusal leaves the text for the caller", [](rktest::StageSim& s, MotorRecord**) { s.ask("refuse PWR"); },
       [](MotorRecord**) { return TM_iWritePower(12, 1); }, 1, {"PWR,12,1.0000"},
       [](MotorRecord**) { EXPECT_STREQ(g_TmMessage, "ERROR: problem setting 12 state to 1.000\n"); }},
      {"WritePower: nothing under stage emulation", nothing,
       [](MotorRecord**) {
         g_EmulateStage = 1;
         int rc = TM_iWritePower(12, 1);
         g_EmulateStage = 0;
         return rc;
       },
       0, {}, noCheck},
  };
  static int violations = 0;
  TM_vSetWireViolationHook([](const char*, double) { ++violations; });
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.before(*sim_, all_);
    sent();
    CaptureStderr();
    int rc = c.call(all_);
    GetCapturedStderr();
    EXPECT_EQ(rc, c.result);
    Strings commands;
    for (const std::string& s : sent())
      if (!c.polled || commands.empty() || commands.back() != s) commands.push_back(s);
    EXPECT_EQ(commands, c.commands);
    c.after(all_);
  }
  TM_vSetWireViolationHook(nullptr);
  // Every target that reached the wire lay within its motor's travel.
  EXPECT_EQ(violations, 0);
}

TEST_F(MotorOps, WaitPollsUntilIdleAndStrokesTheLmc) {
  a_.lmcEnable = 1;
  a_.lmcValue = 10;
  MotorRecord* two[2] = {&a_, &b_};
  ASSERT_EQ(TM_iMoveAbsolute(two, 2, 400, 0, 0), 0);
  sent();
  double before = UTL_dGetSeconds(0);
  EXPECT_EQ(TM_iWaitForMotors(two, 2, 1, 0, 1), 0);
  EXPECT_GE(g_LastMoveTime, before);
  Strings commands = sent();
  // A and B polled until idle, then A (the only one with LMC) out by its stroke and back.
  auto at = [&](const std::string& c) { return std::find(commands.begin(), commands.end(), c) - commands.begin(); };
  ASSERT_LT(at("MR,3,      -5.000"), static_cast<long>(commands.size()));
  EXPECT_LT(at("RS,4"), at("MR,3,      -5.000"));
  EXPECT_LT(at("MR,3,      -5.000"), at("MR,3,       5.000"));
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const std::string& c) { return c.rfind("MR,4", 0) == 0; }),
            0);
  EXPECT_EQ(commands.back(), "RS,3");
  EXPECT_EQ(a_.busy, 0);
}

// A motion that ended early (here the client's "X" ended it): each live motor is stopped and
// rests before anything else (the "X" does not cut that short), works with the settings of its
// record again (a stage axis with switches keeps both armed, every other motor none) and is read
// back; emulated and channel-0 records are left as they are.
TEST_F(MotorOps, AMotionEndedEarlyRestsPutsBackWhatItChangedAndReadsBack) {
  const int savedStageCount = g_StageMotorCount;
  MotorRecord* savedStage = g_StageMotorList[0];
  g_StageMotorList[0] = &a_;
  g_StageMotorCount = 1;
  a_.minLimitSwitch = 1;
  for (MotorRecord* r : {&a_, &b_}) {
    for (int n = 0; n < 4; ++n) {
      r->velocityRamp[n] = n == 0 ? 40 : 0;
      r->accelRamp[n] = n == 0 ? 400 : 0;
    }
    r->baseVelocity = 2;
    r->minPosition = -1000;
    r->maxPosition = 1000;
  }
  MotorRecord* two[2] = {&a_, &b_};
  // The motion's own settings: slow, every switch armed, wide limits, and B far on its way.
  ASSERT_EQ(TM_iWriteVelocity(two, 2, 1, 1), 0);
  ASSERT_EQ(TM_iWriteAccel(two, 2, 2, 7), 0);
  ASSERT_EQ(TM_iSetLimitSwitches(two, 2, 7), 0);
  ASSERT_EQ(TM_iWriteBoundaries(two, 2, -1e6, 1e6), 0);
  {
    TM_LimitSearch search;
    ASSERT_EQ(TM_iMoveRelative(&two[1], 1, 5000, 0, 0), 0);
  }
  auto busy = [](const std::string& state) {
    return (std::stoi(state.substr(state.find(" status=") + 8), nullptr, 16) & 1) != 0;
  };
  ASSERT_TRUE(busy(sim_->ask("channel 4").at(0)));
  const double eAt = e_.position, zAt = z_.position;
  COM_vNoteInterrupted("Waiting for B ended by the client.\n");
  sent();
  EXPECT_EQ(TM_iEndMotionEarly(all_, 4, TM_CHANGED_SPEEDS | TM_CHANGED_LIMIT_SWITCHES | TM_CHANGED_BOUNDARIES), 0);
  const Strings commands = sent();
  EXPECT_TRUE(rktest::inOrder(commands, {"S3", "S4", "WA1,3,200.000000", "WV1,3,20.000000", "WA2,3,0.000000",
                                         "WB,3,1.000000", "WLIME,3,3", "WAL,3,-500.000000", "WAR,3,500.000000",
                                         "WLIME,4,0", "WAL,4,-2000.000000", "WAR,4,2000.000000", "RP,3", "RP,4"}))
      << ::testing::PrintToString(commands);
  const std::string b = sim_->ask("channel 4").at(0);
  EXPECT_FALSE(busy(b)) << b;
  for (const char* setting : {" vel1=80 ", " accel1=800 ", " accel2=0 ", " bvel=4 ", " lime=0 "})
    EXPECT_NE(b.find(setting), std::string::npos) << setting << b;
  EXPECT_DOUBLE_EQ(b_.position, std::stod(b.substr(b.find(" position=") + 10)) * b_.gain);
  EXPECT_EQ(b_.positionLost, 0);
  EXPECT_EQ(e_.position, eAt);
  EXPECT_EQ(z_.position, zAt);

  // A motor that never comes to rest is given up after the bound, and said so.
  sim_->ask("busy 4 on");
  CaptureStderr();
  EXPECT_NE(TM_iEndMotionEarly(&two[1], 1, 0), 0);
  EXPECT_NE(GetCapturedStderr().find("did not come to rest"), std::string::npos);
  sim_->ask("busy 4 off");
  COM_vResetResponse();
  g_StageMotorList[0] = savedStage;
  g_StageMotorCount = savedStageCount;
}

TEST_F(MotorOps, WaitOnEmulatedRecordsReturnsAtOnce) {
  MotorRecord* two[2] = {&e_, &z_};
  double before = UTL_dGetSeconds(0);
  EXPECT_EQ(TM_iWaitForMotors(two, 2, 1, 0, 1), 0);
  EXPECT_GE(g_LastMoveTime, before);
  EXPECT_TRUE(sent().empty());
}

TEST_F(MotorOps, AxisGroupWaits) {
  g_StageMotorCount = g_XyMotorCount = g_XMotorCount = g_ZMotorCount = 0;
  g_PendingLmcGroup = 7;
  // Without the LMC reset setting nothing strokes and the group stays pending.
  EXPECT_EQ(TM_iWaitAxisGroup(7, 0, 0), 0);
  EXPECT_EQ(g_PendingLmcGroup, 7);
  // A group that names no axes waits for nothing but is done.
  EXPECT_EQ(TM_iWaitAxisGroup(5, 1, 0), 0);
  EXPECT_EQ(g_PendingLmcGroup, 0);
  // Nothing pending still waits for the stage, without a stroke.
  *g_MotorTable.x = live("X", 6, 1);
  g_MotorTable.x->lmcEnable = 1;
  g_MotorTable.x->lmcValue = 5;
  g_StageMotorList[0] = g_MotorTable.x;
  g_StageMotorCount = 1;
  EXPECT_EQ(TM_iWaitAxisGroup(0, 1, 0), 0);
  EXPECT_EQ(sent(), Strings{"RS,6"});
  g_XMotorCount = 1;
  EXPECT_EQ(TM_iWaitAxisGroup(1, 1, 1), 0);
  Strings commands = sent();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[1], "MR,6,       5.000");

  // A stroke whose way back the controller refuses is the wait's failure: X stands a stroke
  // away, and its record holds what the controller reads back there. The group is done.
  g_PendingLmcGroup = 1;
  sim_->ask("refuse MR 6 1");
  EXPECT_EQ(TM_iWaitAxisGroup(1, 1, 1), 1);
  commands = sent();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "MR,6,       5.000"), commands.end());
  const auto back = std::find(commands.begin(), commands.end(), "MR,6,      -5.000");
  ASSERT_NE(back, commands.end());
  EXPECT_NE(std::find(back, commands.end(), "RP,6"), commands.end()) << "read back after the refusal";
  EXPECT_NEAR(g_MotorTable.x->position, 5, 1e-6);
  EXPECT_EQ(g_PendingLmcGroup, 0);
  // Refused from the first move: nothing moves, and the wait still answers its failure.
  sim_->ask("clear");
  sim_->ask("refuse MR 6");
  EXPECT_EQ(TM_iWaitAxisGroup(1, 1, 1), 1);
  EXPECT_NEAR(g_MotorTable.x->position, 5, 1e-6);
  sim_->ask("clear");

  // Whether a group's wait has a motion to wait for asks the motors that wait would wait for:
  // X moving is no motion of Z's stroke, but of the whole stage's wait without the stroke.
  sim_->ask("busy 6 on");
  EXPECT_TRUE(TM_bAxisGroupMoves(1, 1, 0));
  EXPECT_FALSE(TM_bAxisGroupMoves(4, 1, 0));
  EXPECT_TRUE(TM_bAxisGroupMoves(4, 0, 0));
  // The server asks it of the pending group before leaving a kept abort to the wait.
  const int savedFilters = g_FilterMotorCount, savedReset = g_LmcReset;
  g_FilterMotorCount = 0;
  g_LmcReset = 1;
  g_PendingLmcGroup = 4;
  EXPECT_FALSE(NET_bMotionAfterReply());
  g_PendingLmcGroup = 1;
  EXPECT_TRUE(NET_bMotionAfterReply());
  g_PendingLmcGroup = 0;
  g_FilterMotorCount = savedFilters;
  g_LmcReset = savedReset;
  sim_->ask("busy 6 off");
  EXPECT_FALSE(TM_bAxisGroupMoves(1, 1, 0));
  g_StageMotorCount = 0;
  g_XMotorCount = 0;
}

TEST_F(MotorOps, SupervisionActsOnlyOnWhatIsItsToWatch) {
  g_ChassisType = 2;
  a_.encoderCountsPerRev = 4000;
  b_.motorType = TM_TYPE_NO_LIMIT_SUPERVISION;
  b_.minLimitSwitch = 1;
  MotorRecord* pa = &a_;
  ASSERT_EQ(TM_iWritePosition(&pa, 1, 0), 0);
  sim_->ask("setbits 3 0x400");
  sim_->ask("setbits 4 0x2");
  sim_->ask("busy 4 on");
  CaptureStderr();
  // With the reset option an encoder error is reported and reset; a motor exempt from limit
  // supervision at its limit is left alone.
  EXPECT_EQ(TM_iCheckMotorStatus(all_, 4, 1), 1);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("Encoder error on A. Last known pos: 0.000 (b)\n"), std::string::npos) << err;
  EXPECT_EQ(a_.encoderError, 1);
  EXPECT_EQ(b_.busy, 1);
  Strings commands = sent();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "RSTENC,3"), commands.end());
  EXPECT_EQ(std::find(commands.begin(), commands.end(), "S4"), commands.end());

  // A channel whose status cannot be read is not judged by the record before it: B has a
  // minimum switch, and A's word shows the minimum limit (A itself is exempt).
  sim_->ask("clearbits 3 0x400");
  sim_->ask("setbits 3 0x2");
  sim_->ask("refuse RS 4");
  a_.motorType = TM_TYPE_NO_LIMIT_SUPERVISION;
  b_.motorType = 1;
  sent();
  EXPECT_EQ(TM_iCheckMotorStatus(all_, 4, 0), 0);
  EXPECT_TRUE(rktest::inOrder(sent(), {"RS,3", "RP,3", "RS,4", "RP,4"}));
  sim_->ask("clear");
  b_.motorType = TM_TYPE_NO_LIMIT_SUPERVISION;

  // The serial chassis has no power bit to look at.
  g_ChassisType = 102;
  sim_->ask("setbits 4 0x800");
  EXPECT_EQ(TM_iCheckMotorStatus(all_ + 2, 1, 0), 0);
  // Supervision off: nothing is read at all.
  g_MotorSupervision = 0;
  sent();
  EXPECT_EQ(TM_iCheckMotorStatus(all_, 4, 0), 0);
  EXPECT_TRUE(sent().empty());
}

// A wait that a stage controller which stopped answering ends leaves no motor driving on and
// no target taken for a position: every motor of the array is stopped, the stops that could
// not go out are owed and no move is sent before them, and once the controller answers the
// stops go first and the positions are read back.
TEST_F(MotorOps, AWaitTheSilentControllerEndsOwesItsStopsAndPositions) {
  listAAndBAsAllMotors();
  MotorRecord* two[2] = {&a_, &b_};
  sim_->ask("busy 3 on");
  sim_->ask("busy 4 on");
  ASSERT_EQ(TM_iMoveAbsolute(two, 2, 400, 0, 0), 0);
  sent();
  sim_->ask("silence");
  CaptureStderr();
  EXPECT_EQ(TM_iWaitForMotors(two, 2, 0, 0, 0), 1);
  EXPECT_EQ(COM_iInterrupted(), 1);
  for (MotorRecord* r : two) {
    EXPECT_EQ(r->stopOwed, 1) << r->name;
    EXPECT_EQ(r->positionLost, 1) << r->name;
  }
  EXPECT_EQ(TM_iCatchUp(), 2);
  EXPECT_EQ(TM_iMoveAbsolute(two, 2, 100, 0, 0), 1) << "a move while a stop is owed";
  Strings silenced = sent();
  EXPECT_EQ(std::count_if(silenced.begin(), silenced.end(), [](const std::string& c) { return c.rfind("MA", 0) == 0; }),
            0);

  sim_->ask("restore");
  sim_->ask("busy 3 off");
  sim_->ask("busy 4 off");
  ASSERT_EQ(tm_probe(), 0);
  sent();
  EXPECT_EQ(TM_iCatchUp(), 0);
  EXPECT_EQ(sent(), (Strings{"S3", "S4", "RP,3", "RP,4"}));
  for (MotorRecord* r : two) {
    EXPECT_EQ(r->stopOwed, 0) << r->name;
    EXPECT_EQ(r->positionLost, 0) << r->name;
  }
  GetCapturedStderr();
  COM_vResetResponse();
}

// A motion that ends while the stage controller does not answer owes what it could not send:
// the stops and the settings it had to put back. No move goes out before them; once the
// controller answers, the stops go first, then the settings, then the positions are read.
TEST_F(MotorOps, AMotionEndedOnASilentControllerOwesItsStopsAndSettings) {
  listAAndBAsAllMotors();
  MotorRecord* two[2] = {&a_, &b_};
  sent();
  sim_->ask("silence");
  CaptureStderr();
  EXPECT_NE(TM_iEndMotionEarly(two, 2, TM_CHANGED_SPEEDS), 0);
  for (MotorRecord* r : two) {
    EXPECT_EQ(r->stopOwed, 1) << r->name;
    EXPECT_EQ(r->settingsOwed, TM_CHANGED_SPEEDS) << r->name;
  }
  EXPECT_EQ(TM_iMoveAbsolute(two, 2, 100, 0, 0), 1) << "a move while stops and settings are owed";

  sim_->ask("restore");
  ASSERT_EQ(tm_probe(), 0);
  sent();
  EXPECT_EQ(TM_iCatchUp(), 0);
  const Strings commands = sent();
  auto first = [&](const std::string& prefix) {
    return std::find_if(commands.begin(), commands.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }) -
           commands.begin();
  };
  EXPECT_LT(first("S4"), first("WA1,3,")) << ::testing::PrintToString(commands);
  EXPECT_LT(first("WB,4,"), first("RP,3")) << ::testing::PrintToString(commands);
  EXPECT_LT(first("RP,4"), static_cast<long>(commands.size())) << ::testing::PrintToString(commands);
  for (MotorRecord* r : two) {
    EXPECT_EQ(r->stopOwed, 0) << r->name;
    EXPECT_EQ(r->settingsOwed, 0) << r->name;
    EXPECT_EQ(r->positionLost, 0) << r->name;
  }
  GetCapturedStderr();
  COM_vResetResponse();
}

// The illumination's whole-step motors and the LMC stroke's own moves follow the stage's rule:
// a wait that ends early (the client, a silent controller, a channel whose status cannot be
// read) or a move the controller refused or never answered stops the motor; a stop the silent
// controller did not take is owed, no move of any motor goes out before it, and the catch-up
// sends it first; the position kept is the one the controller reports (the channel's RP
// answers are made to differ from every target), or unknown until the next move reads it.
struct OwedCase {
  const char* name;
  Strings faults;  // sim requests before the action
  bool interrupted;  // the command's wait was ended by the client
  // The action on the whole-step motor (channel 5, one unit a step) or the records A and B
  // (LMC strokes of 5 units): true when it failed as it must.
  std::function<bool(FullStepMotor&, MotorRecord**)> act;
  Strings inOrder;  // sent in this order (others between)
  Strings never;  // never sent
  bool owed;  // a stop is still owed afterwards
  std::function<void(FullStepMotor&, MotorRecord**)> check;
};

TEST_F(MotorOps, CutShortWholeStepMovesAndStrokesStopOweAndReadBack) {
  const int savedCount = g_AllMotorCount;
  g_AllMotorCount = 0;
  FullStepMotorConfig c;
  c.channel = 5;
  c.distPerRev = 200;
  c.stepsPerRev = 200;
  c.minPosition = -1000;
  c.maxPosition = 1000;
  // 0 arrived, 1 MoveError, 2 MoveRefused; between the move and its wait the sim hears what
  // to do (a request, or none).
  auto moveAndWait = [](FullStepMotor& m, double x, const char* meanwhile = nullptr) {
    try {
      m.moveAbsolute(x);
      if (meanwhile) sim_->ask(meanwhile);
      m.waitForMove();
    } catch (const MoveRefused&) {
      return 2;
    } catch (const MoveError&) {
      return 1;
    }
    return 0;
  };
  auto stroke = [](MotorRecord** ab) {
    for (int i = 0; i < 2; ++i) {
      ab[i]->lmcEnable = 1;
      ab[i]->lmcValue = 5;
    }
    return TM_iWaitForMotors(ab, 2, 0, 0, 1) != 0;
  };
  const std::vector<OwedCase> cases = {
      {"the client ends the wait: stopped, position read back",
       {"busy 5 on", "value RP 5 37"}, true,
       [&](FullStepMotor& m, MotorRecord**) { return moveAndWait(m, 100) == 1; },
       {"MA,5,     100.000", "S5", "RP,5"}, {}, false,
       [](FullStepMotor& m, MotorRecord**) {
         EXPECT_TRUE(m.positionKnown);
         EXPECT_EQ(m.getPosition(), 37);
         EXPECT_FALSE(m.moving);
       }},
      {"its status cannot be read: stopped, position read back, refused",
       {"refuse RS 5", "value RP 5 41"}, false,
       [&](FullStepMotor& m, MotorRecord**) { return moveAndWait(m, 100) == 2; },
       {"MA,5,     100.000", "RS,5", "S5", "RP,5"}, {}, false,
       [](FullStepMotor& m, MotorRecord**) {
         EXPECT_TRUE(m.positionKnown);
         EXPECT_EQ(m.getPosition(), 41);
       }},
      {"the controller falls silent: the stop is owed, nothing moves before it",
       {"busy 5 on"}, false,
       [&](FullStepMotor& m, MotorRecord** ab) {
         const bool cut = moveAndWait(m, 100, "silence") == 1;
         EXPECT_FALSE(m.positionKnown);
         EXPECT_EQ(TM_iCatchUp(), 2);
         // Neither this motor nor a stage motor moves while the stop is owed.
         EXPECT_EQ(moveAndWait(m, 50), 2);
         EXPECT_EQ(TM_iMoveAbsolute(ab, 1, 10, 0, 0), 1);
         return cut;
       },
       {"MA,5,     100.000"}, {"MA,5,      50.000", "MA,3,      -5.000"}, true,
       [&](FullStepMotor& m, MotorRecord**) {
         sim_->ask("restore");
         sim_->ask("clear");
         sim_->ask("busy 5 off");
         sim_->ask("value RP 5 12");
         COM_vResetResponse();  // the next command
         ASSERT_EQ(tm_probe(), 0);
         sent();
         // Once it answers the stop goes first; the next move reads the position it lost.
         EXPECT_EQ(TM_iCatchUp(), 0);
         EXPECT_EQ(sent(), Strings{"S5"});
         EXPECT_EQ(moveAndWait(m, 50), 0);
         EXPECT_TRUE(rktest::inOrder(sent(), {"RP,5", "MA,5,      50.000"}));
         EXPECT_TRUE(m.positionKnown);
       }},
      {"a stroke move refused: that motor is stopped, read back and not moved back",
       {"refuse MR 3", "value RP 3 7"}, false,
       [&](FullStepMotor&, MotorRecord** ab) { return stroke(ab); },
       {"MR,3,      -2.500", "S3", "RP,3", "MR,4,      10.000", "MR,4,     -10.000"}, {"MR,3,       2.500"}, false,
       [](FullStepMotor&, MotorRecord** ab) {
         EXPECT_EQ(ab[0]->position, -14);  // 7 controller units of gain -2
         EXPECT_EQ(ab[0]->positionLost, 0);
       }},
      {"a stroke move unanswered: that motor is stopped, read back and not moved back",
       {"mute MR 4", "value RP 4 6"}, false,
       [&](FullStepMotor&, MotorRecord** ab) { return stroke(ab); },
       {"MR,3,      -2.500", "MR,4,      10.000", "S4", "RP,4", "MR,3,       2.500"}, {"MR,4,     -10.000"}, false,
       [](FullStepMotor&, MotorRecord** ab) {
         EXPECT_EQ(ab[1]->position, 3);  // 6 controller units of gain 0.5
         EXPECT_EQ(ab[1]->positionLost, 0);
       }},
  };
  for (const OwedCase& k : cases) {
    SCOPED_TRACE(k.name);
    sim_->ask("clear");
    FullStepMotor m("FI", c);
    a_ = live("A", 3, -2);
    b_ = live("B", 4, 0.5);
    MotorRecord* ab[2] = {&a_, &b_};
    for (const std::string& f : k.faults) sim_->ask(f);
    if (k.interrupted) COM_vNoteInterrupted("Waiting for FI ended by the client.\n");
    sent();
    CaptureStderr();
    EXPECT_TRUE(k.act(m, ab));
    const Strings commands = sent();
    EXPECT_TRUE(rktest::inOrder(commands, k.inOrder)) << ::testing::PrintToString(commands);
    for (const std::string& never : k.never)
      EXPECT_EQ(std::count(commands.begin(), commands.end(), never), 0) << never;
    EXPECT_EQ(TM_iCatchUp() == 2, k.owed);
    k.check(m, ab);
    GetCapturedStderr();
    COM_vResetResponse();
    sim_->ask("busy 5 off");
  }
  sim_->ask("clear");
  g_AllMotorCount = savedCount;
}

TEST_F(MotorOps, EncoderCheckAfterAWheelMoveResetsWithTheOption) {
  a_.encoderCountsPerRev = 4000;
  MotorRecord* pa = &a_;
  ASSERT_EQ(TM_iWritePosition(&pa, 1, 0), 0);
  sim_->ask("setbits 3 0x400");
  CaptureStderr();
  EXPECT_EQ(TM_iCheckEncoderErrors(all_, 4, 1), 1);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("Encoder error on A. Last known pos: 0.000 (a)\n"), std::string::npos) << err;
  EXPECT_EQ(TM_iCheckEncoderErrors(all_, 4, 1), 0);  // the reset cleared it
  g_EncoderCheck = 0;
  sent();
  EXPECT_EQ(TM_iCheckEncoderErrors(all_, 4, 1), 0);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
