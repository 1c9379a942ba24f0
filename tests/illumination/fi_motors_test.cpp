// The illuminator's motors in-process: the conversions between the client's units and motor
// positions, the configuration reader, the capabilities, the TIRF stops, the commands'
// refusals and limit changes, and the half-wave plate calibration at the console.
#include "illumination/fi_motors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "stagelib/tm32usb.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/ini_root.h"
#include "tests/support/stage_sim.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_scale.h"

namespace {

// One motor section, 200 steps per unit; more comes first and overrides these keys.
std::string section(const char* name, int channel, double min, double max, double homingMove,
                    const std::string& more = "") {
  char text[512];
  snprintf(text, sizeof text,
           "[%s]\n%sMotor Number = %d\nDistance Per Revolution = 1\nSteps per Revolution = 200\n"
           "Minimum Position = %g\nMaximum Position = %g\nHoming Move = %g\n",
           name, more.c_str(), channel, min, max, homingMove);
  return text;
}

// Every section; the plates on their own channels.
std::string allSections(int channel = 0, int plate1 = 0, int plate2 = 0) {
  return section("Field Stop Motor", channel, 0, 10, -20) + section("Kohler Critical Motor", channel, -40, 0, 60) +
         section("Broadband CVF Motor", channel, 0, 20, -30) +
         section("Tirf Motor", channel, 0, 50, -60, "Minimum TIRF Position = 5\nMaximum TIRF Position = 40\n") +
         section("Tirf Z Motor", channel, -10, 10, -30) + section("Tirf Half Wave 1 Motor", plate1, 0, 90, -100) +
         section("Tirf Half Wave 2 Motor", plate2, 0, 90, -100) + "[Beam Concentrator]\nMotor Number = 0\nDelay = 5\n";
}

std::string withType(int type, const std::string& sections) {
  return "[Microscope Configuration]\nTavimor System = 0\n[Fluorescence Illuminator]\nType = " + std::to_string(type) +
         "\n" + sections;
}

// One section of an INI text, its header included.
std::string sectionText(const std::string& ini, const std::string& name) {
  size_t at = ini.find("[" + name + "]");
  if (at == std::string::npos) return "";
  return ini.substr(at, ini.find("\n[", at) - at);
}

// The reply as the client reads it: "!" for an error, then the text.
std::string reply(const std::string& command) {
  rktest::runCommand(command);
  return (g_Response.status == 0 ? "" : "!") + std::string(g_Response.text);
}

class FiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_LogLevel = 0;
    g_EmulateStage = 1;
  }
  void TearDown() override {
    g_FI.reset();
    g_FiType = 0;
    g_EmulateStage = 0;
  }
  static void readConfig(const std::string& ini) {
    rktest::writeProcessIni(ini);
    ASSERT_EQ(FI_iReadConfig(), 0);
  }
};

// ---- conversions ----

FiMotorConfigs oneMotor(int type, double min, double max) {
  FiMotorConfigs records;
  FullStepMotorConfig* r = records.record(type);
  r->distPerRev = 1;
  r->stepsPerRev = 200;
  r->minPosition = min;
  r->maxPosition = max;
  return records;
}

struct Move {
  const char* name;
  int type;
  double min, max;
  double x;
  int rc;
  double target;  // motor position afterwards, user units
};

void PrintTo(const Move& m, std::ostream* os) { *os << m.name; }

class Conversion : public FiTest, public ::testing::WithParamInterface<Move> {};

TEST_P(Conversion, MovesToTheConvertedTarget) {
  const Move& m = GetParam();
  FiMotorConfigs records = oneMotor(m.type, m.min, m.max);
  FI fi(records);
  EXPECT_EQ(fi.setSoftLimits(m.type, true), 0);
  COM_vResetResponse();
  EXPECT_EQ(fi.moveMotor(m.type, m.x, true), m.rc);
  EXPECT_DOUBLE_EQ(fi.findMotor(m.type)->getPosition(), m.target);
  if (m.rc == 2) {
    EXPECT_STREQ(g_Response.text, "Unable to move outside of motor boundaries.\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, Conversion,
    ::testing::Values(Move{"FieldStopPercent", 1, 2, 12, 50, 0, 7}, Move{"FieldStopFull", 1, 2, 12, 100, 0, 12},
                      Move{"FieldStopBeyond", 1, 0, 10, 120, 2, 0}, Move{"FieldStopZeroRange", 1, 5, 5, 50, 0, 5},
                      Move{"KohlerOn", 2, -40, 0, 1, 0, -40}, Move{"CvfOn", 3, 0, 20, 1, 0, 20},
                      Move{"TirfUnits", 4, 0, 50, 33, 0, 33}, Move{"TirfZBelow", 5, -10, 10, -11, 2, 0},
                      Move{"PlateHalf", 6, 0, 90, 50, 0, 45}, Move{"PlateFull", 7, 0, 90, 100, 0, 90},
                      Move{"PlateBeyond", 6, 0, 90, 101, 2, 0}, Move{"PlateZeroRange", 7, 0, 0, 50, 0, 0},
                      // 0.1 + (0.3 - 0.1) is a rounding error above 0.3: still fully open.
                      Move{"FieldStopOneTenth", 1, 0.1, 0.3, 100, 0, 0.3}),
    [](const auto& info) { return std::string(info.param.name); });

struct Reading {
  const char* name;
  int type;
  double min, max;
  double position;  // user units
  double converted, low, high;
};

void PrintTo(const Reading& r, std::ostream* os) { *os << r.name; }

class Readback : public FiTest, public ::testing::WithParamInterface<Reading> {};

TEST_P(Readback, ConvertsThePositionAndGivesTheRange) {
  const Reading& r = GetParam();
  FiMotorConfigs records = oneMotor(r.type, r.min, r.max);
  FI fi(records);
  EXPECT_EQ(fi.setSoftLimits(r.type, true), 0);
  fi.findMotor(r.type)->setPosition(r.position);
  EXPECT_NEAR(fi.getPosition(r.type), r.converted, 1e-9);
  EXPECT_EQ(fi.getMinPosition(r.type), r.low);
  EXPECT_EQ(fi.getMaxPosition(r.type), r.high);
}

INSTANTIATE_TEST_SUITE_P(
    Types, Readback,
    ::testing::Values(Reading{"FieldStop", 1, 2, 12, 9.5, 75, 0, 100},
                      Reading{"FieldStopZeroRange", 1, 5, 5, 5, 0, 0, 100},
                      Reading{"KohlerWellIn", 2, -40, 0, -30, 1, 0, 1},
                      Reading{"KohlerAtEdge", 2, -40, 0, -25, 1, 0, 1},
                      Reading{"KohlerOut", 2, -40, 0, -24.9, 0, 0, 1}, Reading{"CvfIn", 3, 0, 20, 12, 1, 0, 1},
                      Reading{"CvfOut", 3, 0, 20, 11.9, 0, 0, 1}, Reading{"Tirf", 4, 0, 50, 33, 33, 0, 50},
                      Reading{"TirfZ", 5, -10, 10, -3, -3, -10, 10}, Reading{"Plate", 6, 0, 90, 45, 50, 0, 1},
                      Reading{"PlateZeroRange", 7, 0, 0, 0, 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FiTest, RefusedRecordLeavesTheMotorMissing) {
  FiMotorConfigs records = oneMotor(FI_FIELD_STOP, 0, 10);
  records.fieldStop.stepsPerRev = 0;
  ::testing::internal::CaptureStderr();
  FI fi(records);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable to set up the FI motor \"Field Stop Motor\""), std::string::npos) << err;
  EXPECT_EQ(fi.findMotor(FI_FIELD_STOP), nullptr);
  EXPECT_NE(fi.findMotor(FI_KOHLER), nullptr);
  EXPECT_EQ(fi.homeMotor(FI_FIELD_STOP), 1);
  COM_vResetResponse();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fi.moveMotor(FI_FIELD_STOP, 50, true), 1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_STREQ(g_Response.text, "Unable to move invalid motor\n");
  EXPECT_EQ(fi.getPosition(FI_FIELD_STOP), 0);
  EXPECT_TRUE(fi.checkMotorStatus(FI_FIELD_STOP));
}

// ---- configuration ----

struct TypeReading {
  int type;
  std::vector<int> fromSections;
  int concentrator;  // channel after the read
};

class ConfigByType : public FiTest, public ::testing::WithParamInterface<TypeReading> {};

TEST_P(ConfigByType, ReadsTheSectionsOfItsType) {
  const TypeReading& t = GetParam();
  // Type 1 without sections first: every record back to the missing-section defaults.
  readConfig(withType(1, ""));
  g_FiMotorConfigs.tirf.tirfStops[3] = 7;
  readConfig(withType(t.type, allSections(3, 3, 3)));
  EXPECT_EQ(g_FiType, t.type);
  for (int type = 1; type <= FI_MOTOR_TYPES; ++type) {
    bool read = std::find(t.fromSections.begin(), t.fromSections.end(), type) != t.fromSections.end();
    EXPECT_EQ(FI_bMotorConfigured(type), read) << type;
    EXPECT_EQ(g_FiMotorConfigs.record(type)->channel, read ? 3 : 0) << type;
    EXPECT_EQ(g_FiMotorConfigs.record(type)->stepsPerRev, 200) << type;
  }
  EXPECT_EQ(g_BeamConcentrator.channel, t.concentrator);
  EXPECT_EQ(g_FiMotorConfigs.tirf.tirfStops[3], 0);
}

INSTANTIATE_TEST_SUITE_P(Types, ConfigByType,
                         ::testing::Values(TypeReading{2, {1, 2, 3}, -1}, TypeReading{3, {1, 2, 3, 4, 5}, 0},
                                           TypeReading{4, {1, 2, 3, 4, 5, 6, 7}, 0},
                                           TypeReading{1, {1, 2, 3, 4, 5, 6, 7}, 0},
                                           TypeReading{5, {1, 2, 3, 4, 5}, 0}),
                         [](const auto& info) { return "Type" + std::to_string(info.param.type); });

TEST_F(FiTest, MissingSectionsGetTheirDefaultsAndTheTirfRange) {
  readConfig(withType(4, section("Tirf Motor", 0, 0, 50, -60, "Maximum TIRF Position = 40\n")));
  const FullStepMotorConfig& fieldStop = g_FiMotorConfigs.fieldStop;
  EXPECT_EQ(fieldStop.distPerRev, 200);
  EXPECT_EQ(fieldStop.stepsPerRev, 200);
  EXPECT_EQ(fieldStop.maxPosition, 0);
  EXPECT_EQ(fieldStop.encoderCounts, 800);
  EXPECT_EQ(g_FiMotorConfigs.tirf.maxTirfPosition, 40);
  EXPECT_EQ(g_FiMotorConfigs.tirf.minTirfPosition, 0);
  EXPECT_EQ(g_FiMotorConfigs.tirf.maxPosition, 50);
  // Without the section: the PK path only, written to the log file alone.
  readConfig(withType(3, ""));
  EXPECT_EQ(g_FiMotorConfigs.tirf.maxTirfPosition, 0);
  EXPECT_FALSE(FI_bMotorConfigured(FI_TIRF));
}

struct ConcentratorCase {
  const char* name;
  std::string section;
  int channel, delayMs, capability;
  const char* logged;
};

void PrintTo(const ConcentratorCase& c, std::ostream* os) { *os << c.name; }

class Concentrator : public FiTest, public ::testing::WithParamInterface<ConcentratorCase> {};

TEST_P(Concentrator, TakesValidSettingsOnly) {
  const ConcentratorCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  readConfig(withType(3, c.section));
  std::string logged = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_BeamConcentrator.channel, c.channel);
  EXPECT_EQ(g_BeamConcentrator.delayMs, c.delayMs);
  EXPECT_EQ(FI_getCapability(9), c.capability);
  EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Concentrator,
    ::testing::Values(
        ConcentratorCase{"Channel12", "[Beam Concentrator]\nMotor Number = 12\nDelay = 50\n", -1, 50, 0,
                         " - invalid concentrator channel (12), setting not present.\n"},
        ConcentratorCase{"EmulatedWithoutDelay", "[Beam Concentrator]\nMotor Number = 0\n", 0, 0, 1,
                         " - invalid concentrator delay time (-1), setting minimum (0).\n"},
        ConcentratorCase{"DelayTooLong", "[Beam Concentrator]\nMotor Number = 14\nDelay = 10000\n", 14, 0, 1,
                         " - invalid concentrator delay time (10000), setting minimum (0).\n"},
        ConcentratorCase{"NoSection", "", -1, 0, 0,
                         "Could not find config section [Beam Concentrator]. Setting not present.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FiTest, CapabilitiesFollowTheRecordsChannels) {
  readConfig(withType(4, section("Field Stop Motor", 1, 0, 10, -20) + section("Broadband CVF Motor", 3, 0, 20, -30) +
                             section("Tirf Z Motor", 5, -10, 10, -30) + "[Beam Concentrator]\nMotor Number = 13\n"));
  // Ids 0..9: any, field stop, CVF, TIRF, TIRF Z, plate 1, any, any (plate 2 unconfigured), Kohler, concentrator.
  const int expected[] = {1, 1, 1, 0, 1, 0, 1, 1, 0, 1};
  for (unsigned id = 0; id < 10; ++id) EXPECT_EQ(FI_getCapability(id), expected[id]) << id;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(FI_getCapability(10), 0);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("FI_getCapability: received unknown capability ID (10).\n"),
            std::string::npos);
  readConfig(withType(0, ""));
  for (unsigned id = 0; id < 10; ++id) EXPECT_EQ(FI_getCapability(id), 0) << id;
}

// ---- start-up and the scans' functions ----

TEST_F(FiTest, StartUpHomesOnlyMotorsWithSections) {
  // The PK path only: no TIRF section; the TIRF motor stays simulated and unhomed.
  readConfig(withType(3, section("Field Stop Motor", 0, 0, 10, -20) + section("Tirf Z Motor", 0, -10, 10, -30)));
  ASSERT_EQ(FI_iInitialize(), 0);
  ASSERT_NE(g_FI, nullptr);
  EXPECT_EQ(g_FI->getPosition(FI_FIELD_STOP), 100);
  EXPECT_EQ(g_FI->findMotor(FI_TIRF_Z)->leftLimit, -2000);  // homed: the configured limits
  EXPECT_EQ(g_FI->findMotor(FI_KOHLER)->leftLimit, 0);     // no section: never homed
  EXPECT_EQ(FI_getCapability(3), 0);
  EXPECT_EQ(FI_iGetTirfDepth(), 1);  // waits for all seven, gives no depth
  for (double stop : g_FiMotorConfigs.tirf.tirfStops) EXPECT_EQ(stop, 0);
}

// A homing that fails before it moves anything (a motor without its section has no travel to
// home in) leaves no stopped move behind: the motor's last move state is as it was. Such a motor
// never counted from a home point, so it moves afterwards as it did before (it used to refuse
// every move until a restart, since its homing can never complete).
TEST_F(FiTest, AHomingThatMovedNothingLeavesTheMoveStateAsItWas) {
  readConfig(withType(3, section("Field Stop Motor", 0, 0, 10, -20)));
  ASSERT_EQ(FI_iInitialize(), 0);
  FullStepMotor* m = g_FI->findMotor(FI_TIRF_Z);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->moveState, FullStepMotor::kMoveRunning);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g_FI->homeMotor(FI_TIRF_Z), 1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(m->moveState, FullStepMotor::kMoveRunning);
  EXPECT_FALSE(m->homingLost);
  EXPECT_EQ(g_FI->moveMotor(FI_TIRF_Z, 0, true), 0);
  EXPECT_EQ(m->moveState, FullStepMotor::kMoveRunning);

  // A motor with its section whose homing fails is not moved until it is homed again.
  FullStepMotor* field = g_FI->findMotor(FI_FIELD_STOP);
  COM_vNoteInterrupted("Waiting for Field Stop Motor ended by the client.\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g_FI->homeMotor(FI_FIELD_STOP), 1);
  COM_vResetResponse();
  EXPECT_EQ(g_FI->moveMotor(FI_FIELD_STOP, 50, true), FI::kMoveRefused);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(field->homingLost);
}

// The client's "X" (or its leaving) before or during the start-up's homing: no shut-down, no
// motor homed after it, each of them refused and reported unknown, one error queued for the
// client; the next start-up homes them all again.
TEST_F(FiTest, AHomingTheClientCutShortLeavesTheMotorsUnhomedAndQueuesItsError) {
  readConfig(withType(2, allSections()));
  COM_iResetStatusQueue(1, 0);
  COM_vNoteInterrupted("Waiting for Field Stop Motor ended by the client.\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(FI_iInitialize(), 1);
  ::testing::internal::GetCapturedStderr();
  const StatusQueue& q = g_StatusQueues[COM_CHANNEL_NETWORK];
  ASSERT_EQ(q.count, 1);
  EXPECT_EQ(q.code[0], 1403);
  EXPECT_EQ(q.kind[0], 3);
  COM_vResetResponse();
  for (int type : {FI_FIELD_STOP, FI_KOHLER, FI_CVF}) {
    EXPECT_TRUE(g_FI->findMotor(type)->homingLost) << type;
    EXPECT_EQ(g_FI->getPosition(type), -1) << type;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g_FI->moveMotor(FI_CVF, 1, true), FI::kMoveRefused);
  ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(FI_iInitialize(), 0);
  for (int type : {FI_FIELD_STOP, FI_KOHLER, FI_CVF}) EXPECT_FALSE(g_FI->findMotor(type)->homingLost) << type;
  EXPECT_EQ(g_FI->getPosition(FI_FIELD_STOP), 100);
  EXPECT_EQ(g_FI->moveMotor(FI_CVF, 1, true), 0);
  EXPECT_EQ(g_FI->getPosition(FI_CVF), 1);
  COM_iResetStatusQueue(1, 0);
}

TEST_F(FiTest, TirfStopsAreBoundByTheTirfMinimumAndTheMotorMaximum) {
  readConfig(withType(4, allSections()));
  ASSERT_EQ(FI_iInitialize(), 0);
  // The start-up stored the TIRF position (its maximum, 50) in every stop.
  for (double stop : g_FiMotorConfigs.tirf.tirfStops) EXPECT_EQ(stop, 50);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g_FI->setTirfStop(9, 45), 0);  // above the TIRF maximum 40, below the motor's 50
  EXPECT_EQ(g_FI->setTirfStop(0, 4), -1);
  EXPECT_EQ(g_FI->setTirfStop(0, 51), -1);
  EXPECT_EQ(g_FI->setTirfStop(10, 10), -1);
  EXPECT_EQ(g_FI->moveTirfToStop(10, true), -1);
  EXPECT_EQ(FI_iMoveTirfToStop(-1, 0), -1);
  std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* line : {"setTirfStop: requested position 4.00 is invalid (5.00,50.00).\n",
                           "setTirfStop: requested stop ID 10 is invalid (10).\n",
                           "moveTirfToStop: requested stop ID 10 is invalid (10).\n",
                           "moveTirfToStop: requested stop ID -1 is invalid (10).\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line;
  EXPECT_EQ(FI_iMoveTirfToStop(9, 1), 0);
  EXPECT_EQ(g_FI->getTirfPosition(nullptr), 45);
  g_FiType = 0;  // without an illuminator, whatever object is left
  EXPECT_EQ(FI_iMoveTirfToStop(0, 1), 1);
  EXPECT_EQ(FI_iGetTirfDepth(), -1);
}

// ---- commands ----

class Commands : public FiTest {
 protected:
  void SetUp() override {
    FiTest::SetUp();
    readConfig(withType(4, allSections()));
    ASSERT_EQ(FI_iInitialize(), 0);
  }
};

TEST_F(Commands, RefuseBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"FI_SET_MOTOR_POS;", "!SYNTAX ERROR: use \"MOVE_MOTOR,TYPE ID,POS\"\n"},
      {"FI_SET_MOTOR_POS,x,1;", "!SYNTAX ERROR: use \"MOVE_MOTOR,TYPE ID,POS\"\n"},
      {"FI_SET_MOTOR_POS,0,1;", "!MOVE_MOTOR: (0) is an invalid motor type id.\n"},
      {"FI_SET_MOTOR_POS,1;", "!SYNTAX ERROR: use \"MOVE_MOTOR,TYPE ID,POS\"\n"},
      {"SET_CVF_POS;", "!SYNTAX ERROR: use \"MOVE_MOTOR,TYPE ID,POS\"\n"},
      {"FI_MOTOR_INFO;", "!SYNTAX ERROR: use \"FI_MOTOR_INFO,MOTOR\"\n"},
      {"FI_MOTOR_INFO,0;", "0.000000,0.000000,1.000000"},
      {"FI_HOME_MOTOR;", "!SYNTAX ERROR: use \"FI_HOME_MOTOR,TYPE ID\"\n"},
      {"FI_HOME_MOTOR,0;", "!FI_HOME_MOTOR: (0) is an invalid motor type id.\n"},
      {"SET_TIRF_DEPTH;", "!SYNTAX ERROR: use \"SET_TIRF_DEPTH,POS\"\n"},
      {"MOVE_TIRF_DEPTH_REL,abc;", "!SYNTAX ERROR: use \"MOVE_TIRF_DEPTH_REL,POS\"\n"},
      {"MOVE_TIRF_DEPTH_REL,-60;", "!Unable to move outside of tirf boundaries (0.0,50.0).\n"},
      {"SET_TIRF_STOP,1,x;", "!SYNTAX ERROR: use \"SET_TIRF_STOP,STOP_ID,POS\"\n"},
      {"FI_SET_LBC_POS;", "!SYNTAX ERROR: use \"FI_SET_LBC_POS,POS\"\n"},
      {"FI_TEST_LBC;", "!SYNTAX ERROR: use \"FI_TEST_LBC,CYCLES\"\n"},
      {"FI_SET_WAVE_POS;", "!SYNTAX ERROR: use \"FI_SET_WAVE_POS,POS\"\n"},
      {"FI_SET_WAVE_POS,-1;", "!Unable to move outside of motor boundaries.\n"},
      {"FI_SET_TIRF_Z_POS;", "!SYNTAX ERROR: use \"FI_SET_TIRF_Z_POS,POS\"\n"},
      {"FI_SET_MOTOR_INFO;", "!SYNTAX ERROR: use \"FI_SET_MOTOR_INFO,MOTOR,[max|min|save|reload],[value]\"\n"},
      {"FI_SET_MOTOR_INFO,1;", "!SYNTAX ERROR: use \"FI_SET_MOTOR_INFO,MOTOR,[max|min|save|reload],[value]\"\n"},
      {"FI_SET_MOTOR_INFO,0,max,1;", "!FI_SET_MOTOR_INFO: (0) is an invalid motor type id.\n"},
      {"FI_SET_MOTOR_INFO,1,grow,1;", "!SYNTAX ERROR: Command must be \"max\",\"min\",\"save\" or \"reload\"\n"},
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> got;
  for (const auto& c : cases) got.push_back(reply(c[0]));
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i][1]) << cases[i][0];
  // Refused plates and positions stay where they were.
  EXPECT_EQ(reply("FI_GET_WAVE_INFO;"), "100.000000,0.000000");
  EXPECT_EQ(reply("GET_TIRF_INFO;"), "50.000,5.000,40.000,0.000,50.000");
}

struct LimitAction {
  const char* name;
  std::string fieldStopMore;  // opens [Field Stop Motor]
  std::string command;
  std::string iniBefore;  // the field stop's section as the command finds it, when changed
  std::string answer;
  double min, max;    // the field stop's record afterwards
  std::string inIni;  // in the INI file afterwards
};

void PrintTo(const LimitAction& a, std::ostream* os) { *os << a.name; }

class MotorInfo : public FiTest, public ::testing::WithParamInterface<LimitAction> {};

TEST_P(MotorInfo, ChangesSavesAndReloadsTheLimits) {
  const LimitAction& a = GetParam();
  readConfig(withType(2, section("Field Stop Motor", 0, 0, 10, -20, a.fieldStopMore)));
  ASSERT_EQ(FI_iInitialize(), 0);
  if (!a.iniBefore.empty()) rktest::writeProcessIni(withType(2, a.iniBefore));
  ::testing::internal::CaptureStdout();
  std::string answer = reply(a.command);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, a.answer) << out;
  EXPECT_EQ(g_FiMotorConfigs.fieldStop.minPosition, a.min);
  EXPECT_EQ(g_FiMotorConfigs.fieldStop.maxPosition, a.max);
  std::string ini = rktest::readFile(rktest::processRoot() / "config" / "rk200_qv.ini");
  if (!a.inIni.empty()) {
    EXPECT_NE(ini.find(a.inIni), std::string::npos) << ini;
  }
}

const char kAtFull[] = "100.000000,0.000000,100.000000";
const char kNoSection[] = "!Config Section does not exist!\n";

INSTANTIATE_TEST_SUITE_P(
    Actions, MotorInfo,
    ::testing::Values(
        LimitAction{"MaxUp", "", "FI_SET_MOTOR_INFO,1,max,5;", "", kAtFull, 0, 15, ""},
        LimitAction{"MinDownAnyCase", "", "FI_SET_MOTOR_INFO,1,MIN,-2;", "", kAtFull, -2, 10, ""},
        LimitAction{"MaxWithoutChange", "", "FI_SET_MOTOR_INFO,1,max;", "", kAtFull, 0, 10, ""},
        LimitAction{"SaveCutsToWholeUnits", "Maximum Position = 10.5\n", "FI_SET_MOTOR_INFO,1,save;", "", kAtFull, 0,
                    10.5, "Maximum Position = 10\n"},
        LimitAction{"SaveWithoutSection", "", "FI_SET_MOTOR_INFO,2,save;", "", kNoSection, 0, 10, ""},
        LimitAction{"Reload", "", "FI_SET_MOTOR_INFO,1,reload;", section("Field Stop Motor", 0, 0, 20, -20), kAtFull, 0,
                    20, ""},
        LimitAction{"ReloadWithoutSection", "", "FI_SET_MOTOR_INFO,3,reload;", "", kNoSection, 0, 10, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FiTest, ReloadedMotorIsRebuiltAndHomed) {
  readConfig(withType(2, section("Field Stop Motor", 0, 0, 10, -20)));
  ASSERT_EQ(FI_iInitialize(), 0);
  rktest::writeProcessIni(withType(2, section("Field Stop Motor", 0, 0, 20, -20)));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(reply("FI_SET_MOTOR_INFO,1,reload;"), kAtFull);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_FI->findMotor(FI_FIELD_STOP)->getPosition(), 20);  // fully open in the new range
  EXPECT_EQ(g_FI->findMotor(FI_FIELD_STOP)->travelHigh, 4000);
}

// A real channel of the simulated stage motor controller: an encoder error on the way back
// restores the limits and homes the motor again.
TEST_F(FiTest, LimitChangeRevertsOnAMoveError) {
  g_EmulateStage = 0;
  rktest::StageSim sim({}, withType(2, section("Field Stop Motor", 3, 0, 10, -20,
                                                "Encoder Counts per Revolution = 4000\n")));
  sim.ask("travel 3 -10 100000");  // the hard stop a few steps below the start
  ASSERT_EQ(tm_init(), 0);
  ASSERT_EQ(FI_iReadConfig(), 0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(FI_iInitialize(), 0);
  std::string near = reply("SET_FSTOP_APERTURE,1;");
  sim.ask("setbits 3 0x600");
  std::string reverted = reply("FI_SET_MOTOR_INFO,1,max,5;");
  std::string after = reply("GET_FSTOP_INFO;");
  std::string logged = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  tm_exit();
  EXPECT_EQ(near, "1");
  EXPECT_EQ(reverted, "!Move exception: Tavimor Move Error. Reverting back to original limit (0.000000, 10.000000)\n")
      << logged;
  EXPECT_EQ(g_FiMotorConfigs.fieldStop.maxPosition, 10);
  EXPECT_EQ(after, kAtFull);  // homed again: fully open
}

// ---- the console calibration of the half-wave plates ----

// Console output goes to a pipe that the test reads while a dialogue runs on a thread of
// its own; keys go in through another pipe, one at a time once the dialogue has shown what
// it waits for (it drops keys typed ahead).
class ConsoleDialogue {
 public:
  ConsoleDialogue() {
    if (pipe(keys_) != 0 || pipe(out_) != 0) return;
    KP_vSetInputFd(keys_[0]);
    fflush(stdout);
    saved_ = dup(1);
    dup2(out_[1], 1);
    close(out_[1]);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(out_[0], buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~ConsoleDialogue() {
    endInput();
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    if (reader_.joinable()) reader_.join();
    close(out_[0]);
    KP_vSetInputFd(0);
    close(keys_[0]);
  }
  // Waits until the output holds text count times, then types key.
  bool after(const std::string& text, size_t count, const std::string& key) {
    auto t0 = std::chrono::steady_clock::now();
    while (occurrences(text) < count) {
      if (std::chrono::steady_clock::now() - t0 > std::chrono::duration<double>(rktest::scaled(3))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return write(keys_[1], key.data(), key.size()) == static_cast<ssize_t>(key.size());
  }
  // The dialogue's last lines may still sit in stdout's buffer, or in the pipe, when it ends.
  bool shows(const std::string& text) {
    fflush(stdout);
    auto t0 = std::chrono::steady_clock::now();
    while (occurrences(text) == 0) {
      if (std::chrono::steady_clock::now() - t0 > std::chrono::duration<double>(rktest::scaled(3))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void endInput() {
    if (keys_[1] >= 0) close(keys_[1]);
    keys_[1] = -1;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  size_t occurrences(const std::string& s) {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }
  int keys_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

TEST_F(FiTest, WavePlateCalibrationStoresWrappedHomingPositions) {
  // Channels 5 and 9 make the plates available; under stage emulation they are simulated.
  readConfig(withType(4, allSections(0, 5, 9)));
  ASSERT_EQ(FI_iInitialize(), 0);
  ASSERT_EQ(reply("FI_SET_WAVE_POS,50;"), "50,50");  // both plates off their travel ends
  std::string out;
  bool typed = false;
  {
    ConsoleDialogue console;
    std::thread dialogue(FI_vCalibrateWavePlates);
    const char* pos = "Motor position:";
    typed = console.after("Calibrate the Tirf Half Wave 1 Motor motor (y/n)? ", 1, "y") &&
            console.after("Press ENTER", 1, "6") && console.after(pos, 1, "\r") &&
            console.after("Calibrate the Tirf Half Wave 2 Motor motor (y/n)? ", 1, "Y") &&
            console.after("Press ENTER", 2, "3") && console.after(pos, 3, "\r") &&
            console.after("Save the new offsets (y/n)? ", 1, "y");
    console.endInput();  // a dialogue still waiting ends as with ESC
    dialogue.join();
    out = console.text();
  }
  EXPECT_TRUE(typed) << out;
  // Plate 1 moved +5 units: 0 - 5 wraps to 175 within twice its range; plate 2 moved -5.
  EXPECT_EQ(g_FiMotorConfigs.wave1.homingPosition, 175);
  EXPECT_EQ(g_FiMotorConfigs.wave2.homingPosition, 5);
  std::string ini = rktest::readFile(rktest::processRoot() / "config" / "rk200_qv.ini");
  EXPECT_NE(sectionText(ini, "Tirf Half Wave 1 Motor").find("Homing Position = 175\n"), std::string::npos) << ini;
  EXPECT_NE(sectionText(ini, "Tirf Half Wave 2 Motor").find("Homing Position = 5\n"), std::string::npos) << ini;
  // Both homed again, to their start positions.
  EXPECT_EQ(reply("FI_GET_WAVE_INFO;"), "100.000000,0.000000");
  EXPECT_NE(out.find("Tirf Half Wave 1 Motor Motor position:         50 \r"), std::string::npos) << out;
}

TEST_F(FiTest, WavePlateCalibrationWithoutChangesSavesNothing) {
  readConfig(withType(4, allSections(0, 5, 9)));
  ASSERT_EQ(FI_iInitialize(), 0);
  std::string out;
  {
    ConsoleDialogue console;
    std::thread dialogue(FI_vCalibrateWavePlates);
    console.after("Calibrate the Tirf Half Wave 1 Motor motor (y/n)? ", 1, "n");
    console.after("Calibrate the Tirf Half Wave 2 Motor motor (y/n)? ", 1, "n");
    dialogue.join();
    console.shows("\nNo position offset changes were made.\n");
    out = console.text();
  }
  EXPECT_NE(out.find("\nNo position offset changes were made.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Save the new offsets"), std::string::npos) << out;
  // Plates without a channel: not available at all.
  readConfig(withType(4, allSections()));
  ::testing::internal::CaptureStdout();
  FI_vCalibrateWavePlates();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FI Wave Plates not available.\n");
}

}  // namespace
