// The motor records as the stage reader fills them from the INI file, and the motor lists.
#include <gtest/gtest.h>

#include <string>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "controller/in_core.h"
#include "stage/tm_motor.h"
#include "tests/support/ini_root.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Each test starts with the stage live, logging at 0 and no motor listed, so the list counts
// checked afterwards come from this read alone.
class StageConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    g_EmulateStage = 0;
    g_LogLevel = 0;
    g_AllMotorCount = 0;
  }
  // Reads [Stage Configuration] with one X motor from the given section text; the errors
  // logged.
  std::string readX(const std::string& xSection, const std::string& stage = "Number of X Motors = 1\n") {
    // The stage section text comes first, then an [X Axis Motor] section; passing an empty stage
    // text leaves out the X motor count.
    rktest::writeProcessIni("[Stage Configuration]\n" + stage + "[X Axis Motor]\n" + xSection);
    CaptureStderr();
    // The read returns 0 even when it logs CONFIG ERRORs, so tests judge refusals from the
    // captured stderr.
    EXPECT_EQ(IN_iReadStageConfig(), 0);
    return GetCapturedStderr();
  }
  // Reads through g_MotorTable.x, which the tests use only after a read has filled it.
  const MotorRecord& x() const { return *g_MotorTable.x; }
};

// These two keys make the section a motorized axis; the cases using them expect motionSource 1.
const char kMotorized[] = "Axis Name = X\nMotion Source = Motorized stage\n";

TEST_F(StageConfig, FullSectionFillsTheRecordAndTheLists) {
  // LMC Reset sits in the stage section, not the motor section, and its 7 is expected to come back
  // as 1 in g_LmcReset.
  std::string err = readX(std::string(kMotorized) +
                          "Motor Number = 6\nBase Velocity = 50\nVelocity Table = 100 200 300 400\n"
                          "Acceleration Table = 10 20 30 40\nSteps per Revolution = 400\nMotor Gain = -0.5\n"
                          "Motor Type = 16385\nEncoder Counts per Revolution = 4000\nMinimum Position = -100\n"
                          "Maximum Position = 300\nMin Limit Switch = 1\nLMC Enable = 5\nLMC Value = 12.5\n"
                          "Standard Backporch Distance = 3\nBackporch Distance = 7\n"
                          "Motor Sine Table = a-sine-table-name-longer-than-eighteen\n"
                          "Stepping Current = 0.6\nHolding Current = 0.3\nHome Position Offset = 2.5\n",
                          "Number of X Motors = 1\nLMC Reset = 7\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(x().channel, 6);
  EXPECT_EQ(x().address, 0x308);
  EXPECT_EQ(x().velocityRamp[3], 400);
  EXPECT_EQ(x().accelRamp[0], 10);
  EXPECT_EQ(x().gain, -0.5);
  // inverseGain is the reciprocal of the gain: 1 / -0.5 = -2.
  EXPECT_EQ(x().inverseGain, -2);
  EXPECT_EQ(x().motorType, 16385);
  EXPECT_EQ(x().encoderCountsPerRev, 4000u);
  // An LMC Enable of 5 is stored as the flag 1.
  EXPECT_EQ(x().lmcEnable, 1);
  EXPECT_EQ(x().stdBackporch, 3);
  EXPECT_EQ(x().extBackporch, 7);
  EXPECT_STREQ(x().sineTable, "a-sine-table-name-");  // cut to its field
  EXPECT_EQ(x().emulated, 0);
  // With Minimum Position -100 and Maximum Position 300, (-100 + 300) / 2 = 100.
  EXPECT_EQ(x().position, 100);  // the middle of the travel
  EXPECT_EQ(x().minBoundary, -100);
  EXPECT_EQ(x().maxBoundary, 300);
  EXPECT_EQ(g_LmcReset, 1);
  EXPECT_EQ(g_StageMotorCount, 1);
  EXPECT_EQ(g_StageMotorList[0], g_MotorTable.x);
  EXPECT_EQ(g_XyMotorCount, 1);
  EXPECT_EQ(g_AllMotorCount, 1);
  // With no Y section the Y record keeps the name "Unused" and channel 0.
  EXPECT_STREQ(g_MotorTable.y->name, "Unused");
  EXPECT_EQ(g_MotorTable.y->channel, 0);
}

// The fields after error are the record's values after the read; a refused case expects the
// defaults: channel 0, gain 1, first velocity 1, motion source 2 when no Motion Source key is
// given, and position known 1.
struct SectionCase {
  const char* name;
  std::string section;
  std::string error;  // the first error logged, "" for none
  int channel;
  double gain;
  double velocity1;
  int motionSource;
  int positionKnown;
};

class MotorSection : public StageConfig, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(MotorSection, ReadsOrRefuses) {
  const SectionCase& c = GetParam();
  std::string err = readX(c.section);
  // Keeps the first line with its newline; when nothing was logged, find gives npos, npos + 1
  // wraps to 0, and the empty substring matches the "" of a case without error.
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), c.error);
  EXPECT_EQ(x().channel, c.channel);
  EXPECT_EQ(x().gain, c.gain);
  EXPECT_EQ(x().velocityRamp[0], c.velocity1);
  EXPECT_EQ(x().motionSource, c.motionSource);
  EXPECT_EQ(x().positionKnown, c.positionKnown);
}

// The lambda makes each case's name the test name, so the names must be distinct identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, MotorSection,
    ::testing::Values(
        SectionCase{"Channel17", "Axis Name = X\nMotor Number = 17\nMotor Gain = 3\n",
                    "CONFIG ERROR: the X motor # must be between 0 and 17.\n", 0, 1, 1, 2, 1},
        SectionCase{"ChannelMinus1", "Axis Name = X\nMotor Number = -1\n",
                    "CONFIG ERROR: the X motor # must be between 0 and 17.\n", 0, 1, 1, 2, 1},
        SectionCase{"ThreeVelocities", "Axis Name = X\nMotor Number = 2\nVelocity Table = 1 2 3\nMotor Gain = 3\n",
                    "CONFIG ERROR: motor X, 4 velocity values required.\n", 2, 1, 1, 2, 1},
        SectionCase{"NoVelocityTable", std::string(kMotorized) + "Motor Number = 2\n", "", 2, 1, 1, 1, 1},
        SectionCase{"ZeroRampBesideNonZero",
                    std::string(kMotorized) + "Velocity Table = 0 1 1 1\nAcceleration Table = 5 1 1 1\n",
                    "CONFIG ERROR: motor X, bad velocity and acceleration ramps.  Zero/Non-zero combination.\n", 0, 1,
                    0, 1, 1},
        // Speeds that are no speed are refused with the section and key named; the record
        // keeps its defaults, so that nothing of them reaches the stage controller.
        SectionCase{"NanVelocity", "Axis Name = X\nMotor Number = 2\nVelocity Table = 1 nan 1 1\nMotor Gain = 3\n",
                    "CONFIG ERROR: motor X, [X Axis Motor] \"Velocity Table\" holds nan; speeds and accelerations "
                    "are numbers from 0 to 1000000000.\n",
                    2, 1, 1, 2, 1},
        SectionCase{"NegativeAcceleration",
                    "Axis Name = X\nMotor Number = 2\nVelocity Table = 5 5 5 5\nAcceleration Table = 1 1 -5 1\n",
                    "CONFIG ERROR: motor X, [X Axis Motor] \"Acceleration Table\" holds -5; speeds and "
                    "accelerations are numbers from 0 to 1000000000.\n",
                    2, 1, 5, 2, 1},
        SectionCase{"AbsurdVelocity", "Axis Name = X\nMotor Number = 2\nVelocity Table = 1 1 1 1e300\n",
                    "CONFIG ERROR: motor X, [X Axis Motor] \"Velocity Table\" holds 1e+300; speeds and "
                    "accelerations are numbers from 0 to 1000000000.\n",
                    2, 1, 1, 2, 1},
        SectionCase{"NegativeBaseVelocity", "Axis Name = X\nMotor Number = 2\nBase Velocity = -3\n",
                    "CONFIG ERROR: motor X, [X Axis Motor] \"Base Velocity\" holds -3; speeds and accelerations "
                    "are numbers from 0 to 1000000000.\n",
                    2, 1, 1, 2, 1},
        SectionCase{"DistancePerRevolution",
                    std::string(kMotorized) + "Distance Per Revolution = 1000\nMotor Gain = 7\n", "", 0, 2, 1, 1, 1},
        SectionCase{"GainZeroBecomesOne", std::string(kMotorized) + "Motor Gain = 0\n", "", 0, 1, 1, 1, 1},
        SectionCase{"StepperIsNoMotionSource", "Axis Name = X\nMotion Source = Stepper\n",
                    "CONFIG ERROR: X motion source value is not recognizable.\n", 0, 1, 1, 0, 1},
        SectionCase{"MotorizedAlwaysKnown", std::string(kMotorized) + "Position Known = FALSE\n", "", 0, 1, 1, 1, 1},
        SectionCase{"ManualUnknown", "Axis Name = X\nMotion Source = manual\nPosition Known = false\n", "", 0, 1, 1, 2,
                    0},
        SectionCase{"PositionKnownMaybe", "Axis Name = X\nMotion Source = manual\nPosition Known = maybe\n",
                    "CONFIG ERROR: use either TRUE or FALSE to specify whether X position is known.\n", 0, 1, 1, 2,
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

// Three stops with two names: the third name and the extra fourth slot are both "NoDetent", and
// Value 1, never given, reads 0 at index 1.
TEST_F(StageConfig, RestingPositionsKeepNoDetentForMissingNames) {
  readX(std::string(kMotorized) +
        "Number of Resting Positions = 3\nResting Position Names = Load, Scan\n"
        "Resting Position Locations = 10 20 30\nResting Position Value 2 = 1 2 3\n");
  ASSERT_EQ(x().stopCount, 3);
  ASSERT_EQ(x().stopNames.size(), 4u);
  EXPECT_EQ(x().stopNames[0], "Load");
  EXPECT_EQ(x().stopNames[1], "Scan");
  EXPECT_EQ(x().stopNames[2], "NoDetent");
  EXPECT_EQ(x().stopNames[3], "NoDetent");
  EXPECT_EQ(x().stopPositions[2], 30);
  EXPECT_EQ(x().stopPositions[3], 3);
  EXPECT_EQ(x().stopValues2[1], 2);
  EXPECT_EQ(x().stopValues1[1], 0);
}

// Two values for three stops are reported, yet the rest of the motor section is still read.
TEST_F(StageConfig, StopValuesOfTheWrongCountAreReported) {
  std::string err = readX(std::string(kMotorized) + "Number of Resting Positions = 3\nResting Position Value 1 = 1 2\n");
  EXPECT_NE(err.find("Error reading X motor stop value 1.\n"), std::string::npos) << err;
  // The stop table's failure does not stop the motor section.
  EXPECT_EQ(x().motionSource, 1);
}

// The inf among the Value 1 entries is reported, and its slot stays 0 instead of taking it.
TEST_F(StageConfig, StopValuesThatAreNoNumbersAreReportedAndNotTaken) {
  std::string err = readX(std::string(kMotorized) +
                          "Number of Resting Positions = 3\nResting Position Locations = 10 nan 30\n"
                          "Resting Position Value 1 = 1 2 inf\n");
  EXPECT_NE(err.find("Error reading X motor stop value 1.\n"), std::string::npos) << err;
  EXPECT_EQ(x().stopValues1[2], 0);
  EXPECT_EQ(x().stopPositions[1], 1);
}

// A count of 2000000000 is refused outright and the record keeps no stops.
TEST_F(StageConfig, AbsurdStopCountIsRefused) {
  std::string err = readX(std::string(kMotorized) + "Number of Resting Positions = 2000000000\n");
  EXPECT_NE(err.find("CONFIG ERROR: the X motor cannot have 2000000000 stops."), std::string::npos) << err;
  EXPECT_EQ(x().stopCount, 0);
}

// Without a Number of X Motors key the X section is not read at all, so the record stays unused
// and no list counts it.
TEST_F(StageConfig, MissingAxisCountLeavesTheRecordUnused) {
  readX(std::string(kMotorized) + "Motor Number = 6\n", "");
  EXPECT_STREQ(x().name, "Unused");
  EXPECT_EQ(x().channel, 0);
  EXPECT_EQ(g_StageMotorCount, 0);
  EXPECT_EQ(g_AllMotorCount, 0);
}

// A section without Axis Name gives an empty name, not the "Unused" of an unread record.
TEST_F(StageConfig, MissingAxisNameLeavesTheNameEmpty) {
  readX("Motion Source = Motorized\n");
  EXPECT_STREQ(x().name, "");
}

// 60 characters are cut to the 36 the name field holds.
TEST_F(StageConfig, LongNameIsCutToItsField) {
  readX("Axis Name = " + std::string(60, 'n') + "\nMotion Source = Motorized\n");
  EXPECT_EQ(std::string(x().name), std::string(36, 'n'));
}

// Under emulation the record is marked emulated and its channel is 0 despite Motor Number = 6, yet
// it still counts as a stage motor.
TEST_F(StageConfig, EmulationClearsEveryChannel) {
  g_EmulateStage = 1;
  readX(std::string(kMotorized) + "Motor Number = 6\n");
  EXPECT_EQ(x().emulated, 1);
  EXPECT_EQ(x().channel, 0);
  EXPECT_EQ(g_StageMotorCount, 1);
}

// A count of 2 is reported, then only the first of the two X sections is read; the axis and jog
// counts both become 1.
TEST_F(StageConfig, SeveralMotorsPerAxisTakeTheFirstOnly) {
  rktest::writeProcessIni(
      "[Stage Configuration]\nNumber of X Motors = 2\n"
      "[X Axis Motor 1]\nAxis Name = X1\nMotion Source = Motorized\nMotor Number = 4\n"
      "[X Axis Motor 2]\nAxis Name = X2\nMotion Source = Motorized\nMotor Number = 5\n");
  CaptureStderr();
  EXPECT_EQ(IN_iReadStageConfig(), 0);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("Number of X Motors is 2"), std::string::npos) << err;
  EXPECT_EQ(g_XMotorCount, 1);
  EXPECT_EQ(g_MotorTable.jogCounts[0], 1);
  EXPECT_STREQ(x().name, "X1");
  EXPECT_EQ(x().channel, 4);
  EXPECT_EQ(g_StageMotorCount, 1);
}

// 17 records, all motorized except index 3, which is manual.
TEST(MotorList, NeverHoldsMoreThanSixteen) {
  MotorRecord records[17];
  MotorRecord* pointers[17];
  for (int i = 0; i < 17; ++i) {
    records[i].motionSource = i == 3 ? 2 : 1;
    pointers[i] = &records[i];
  }
  MotorRecord* list[TM_MAX_MOTORS] = {};
  int count = 0;
  // Of the first 16 pointers the manual one is skipped, so 15 are listed.
  EXPECT_EQ(TM_iBuildMotorList(list, pointers, 16, &count), 0);
  EXPECT_EQ(count, 15);  // the manual one is left out
  CaptureStderr();
  // The count passed in is carried over, so this call appends pointers[16] and reaches 16.
  EXPECT_EQ(TM_iBuildMotorList(list, pointers + 16, 1, &count), 0);
  // A 17th entry would pass TM_MAX_MOTORS; the call returns 1, logs the error and leaves the count
  // at 16.
  EXPECT_EQ(TM_iBuildMotorList(list, pointers, 1, &count), 1);
  EXPECT_EQ(GetCapturedStderr(), "ERROR: too many motors. The max is 16.\n");
  EXPECT_EQ(count, 16);
}

}  // namespace
