// The motor chassis start-up against the simulated stage motor controller: what it writes,
// in which order, and how each refusal ends it. Every case opens the library afresh (the
// controller's 4 s start-up pause).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "stage/tm_motor.h"
#include "stagelib/tm32usb.h"
#include "tests/support/stage_sim.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using Strings = std::vector<std::string>;

// The start's settings as the options leave them.
void defaultSettings() {
  // Each test sets these again because every option is a global that a previous test may have
  // changed.
  g_LogLevel = 0;
  g_EmulateStage = 0;
  g_ChassisType = 2;
  g_EncoderCheck = 1;
  g_StatusSupervision = 1;
  g_MeasureEncoderCounts = 1;
  g_PresetCurrents = 0;
  g_AllMotorCount = 0;
  COM_iResetStatusQueue(1, 0);
}


// Motor 6 is X and 7 is Y, as the refusal messages below show; "wanted" gives the order in which
// the start must send these writes.
TEST(Chassis, StartWritesEveryMotorThenMeasuresAndSwitchesTheEncoders) {
  defaultSettings();
  rktest::StageSim sim({}, rktest::stageAxesIni());
  ASSERT_EQ(IN_iReadStageConfig(), 0);
  // The axes INI is expected to configure three motors.
  ASSERT_EQ(g_AllMotorCount, 3);
  CaptureStderr();
  EXPECT_EQ(IN_iInitializeStageChassis(), 0);
  GetCapturedStderr();
  Strings commands = rktest::withoutCr(sim.newCommands());
  Strings push = rktest::axisPushCommands(6);
  Strings wanted = {"WSCUR,6,0.600000", "WSCUR,8,0.600000", "WHCUR,6,0.300000", "WHCUR,8,0.300000"};
  wanted.insert(wanted.end(), push.begin(), push.end());
  Strings after = {"RS,7",     "WAR,8,12500.000000", "WLIME,6,0", "WUSTP,6,250", "WUSTP,8,250", "WEBPE,6,OFF",
                   "WEBP,6,0", "WSTP,6,200",         "WSTP,8,200", "DENCCN,6",   "RENCCN,6",    "WSTP,6,200",
                   "WENCE,6,ON", "RSTENC,6",         "WENCE,7,OFF", "WENCE,8,OFF"};
  wanted.insert(wanted.end(), after.begin(), after.end());
  EXPECT_TRUE(rktest::inOrder(commands, wanted)) << ::testing::PrintToString(commands);
  // Only X has switches; only X an encoder to measure.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "WLIME,7,0"), 0);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "DENCCN,7"), 0);
  // The configured 4000 encoder counts over 200 motor steps give 20 counts per step, which the
  // simulator's measurement reports; a reply of 21 is refused below.
  EXPECT_EQ(g_MotorTable.x->measuredCountsPerStep, 20u);
  EXPECT_DOUBLE_EQ(g_MotorTable.x->eprom, 5.02);
  EXPECT_EQ(g_MotorSupervision, 1);
  EXPECT_EQ(tm_get_initialized(), 1);
  tm_exit();
}

TEST(Chassis, WithoutMeasuringTheConfiguredCountsAreWritten) {
  defaultSettings();
  g_MeasureEncoderCounts = 0;
  rktest::StageSim sim({}, rktest::stageAxesIni());
  ASSERT_EQ(IN_iReadStageConfig(), 0);
  CaptureStderr();
  EXPECT_EQ(IN_iInitializeStageChassis(), 0);
  GetCapturedStderr();
  Strings commands = rktest::withoutCr(sim.newCommands());
  // Without a measurement, the configured 20 counts per step are written with WENCC between the
  // two step writes, and DENCCN is never sent.
  EXPECT_TRUE(rktest::inOrder(commands, {"WSTP,6,200", "WENCC,6,20", "WSTP,6,200", "WENCE,6,ON"}));
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "DENCCN,6"), 0);
  tm_exit();
}

// In an emulated system nothing reaches the controller, encoder checking and supervision are
// switched off, and the library stays uninitialized.
TEST(Chassis, EmulatedSystemSendsNothingAndEndsSupervision) {
  defaultSettings();
  g_ChassisType = 0;
  g_EmulateStage = 1;
  rktest::StageSim sim({}, rktest::stageAxesIni());
  ASSERT_EQ(IN_iReadStageConfig(), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(IN_iInitializeStageChassis(), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Initializing Tavimor 0 system...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Opened Tavimor version 0x 710, build 35, firmware "), std::string::npos) << out;
  EXPECT_TRUE(sim.newCommands().empty());
  EXPECT_EQ(g_EncoderCheck, 0);
  EXPECT_EQ(g_MotorSupervision, 0);
  EXPECT_EQ(g_MotorTable.x->encoderCountsPerRev, 0u);
  EXPECT_EQ(tm_get_initialized(), 0);
}

// Chassis type 1 accepts X at EPROM 2.05 beside Y at 5.02, a mix that type 2 refuses in the
// MismatchedEprom case.
TEST(Chassis, SerialGenerationOnePassesMixedEproms) {
  defaultSettings();
  g_ChassisType = 1;
  rktest::StageSim sim({}, rktest::stageAxesIni());
  sim.ask("value RVER 6 2.05");
  ASSERT_EQ(IN_iReadStageConfig(), 0);
  CaptureStderr();
  EXPECT_EQ(IN_iInitializeStageChassis(), 0);
  GetCapturedStderr();
  tm_exit();
}

// Each field changes one part of a failing start; settings, when it is set, runs after
// defaultSettings so that it can override one option.
struct Refusal {
  const char* name;
  std::vector<std::string> requests;  // to the simulator before the start
  std::string xMore;                  // more of the X section
  // The lines are searched in this order, each one after the end of the previous match, so other
  // output may sit between them.
  std::vector<std::string> errors;    // lines the start logs, in this order
  int queued;                         // the status code queued, 0 for none
  void (*settings)();
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ChassisRefusal : public ::testing::TestWithParam<Refusal> {};

// Every refusal must make the start return 1 and leave the library uninitialized.
TEST_P(ChassisRefusal, FailsTheStartAndClosesTheLibrary) {
  const Refusal& c = GetParam();
  defaultSettings();
  if (c.settings) c.settings();
  rktest::StageSim sim({}, rktest::stageAxesIni(c.xMore));
  for (const std::string& r : c.requests) sim.ask(r);
  ASSERT_EQ(IN_iReadStageConfig(), 0);
  CaptureStderr();
  EXPECT_EQ(IN_iInitializeStageChassis(), 1);
  std::string err = GetCapturedStderr();
  size_t at = 0;
  for (const std::string& line : c.errors) {
    size_t found = err.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << err;
    if (found != std::string::npos) at = found + line.size();
  }
  // Only the network channel's queue is checked, and a queued code must be the only entry, with
  // kind 0.
  const StatusQueue& q = g_StatusQueues[COM_CHANNEL_NETWORK];
  EXPECT_EQ(q.count, c.queued ? 1 : 0);
  if (c.queued) {
    EXPECT_EQ(q.code[0], c.queued);
    EXPECT_EQ(q.kind[0], 0);
  }
  EXPECT_EQ(tm_get_initialized(), 0);
}

// Codes 501 (library does not open) and 500 (mismatched EPROMs) are the only ones queued; the
// velocity case fails through the extra X line "Velocity Table = 0 1 1 1", MicrostepsRefused
// checks only the return value, and RENCCN answering -1 stands for a measurement that never ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChassisRefusal,
    ::testing::Values(
        Refusal{"LibraryDoesNotOpen",
                {"refuse INIT"},
                "",
                {"ERROR: unable to initialize the Tavimor system.\nIs the Tavimor Chassis on?\n"},
                501,
                nullptr},
        Refusal{"PresetCurrentsBeforeTheLibraryIsOpen",
                {},
                "",
                {"ERROR: problem setting X stepping current.\n"},
                0,
                [] { g_PresetCurrents = 1; }},
        Refusal{"CurrentRefused", {"refuse WHCUR 7"}, "", {"ERROR: problem setting Y holding current.\n"}, 0, nullptr},
        Refusal{"VelocityRampRefused",
                {},
                "Velocity Table = 0 1 1 1\n",
                {"ERROR: Unable to change velocity ramp 0 of X motor.\n", "ERROR: unable to set Tavimor motor values.\n"},
                0,
                nullptr},
        Refusal{"LimitSwitchesRefused", {"refuse WLIME"}, "", {"ERROR: unable to turn off limit switches.\n"}, 0, nullptr},
        Refusal{"MicrostepsRefused", {"refuse WUSTP 8"}, "", {}, 0, nullptr},
        Refusal{"MismatchedEprom",
                {"value RVER 6 2.05"},
                "",
                {"ERROR: Mismatched EPROMs found in the Tavimor Chassis.\n", "       EPROMS detected:\n",
                 "          X motor has version 2.05\n", "          Y motor has version 5.02\n",
                 "       Note: Tavi2 EPROMS are between 3.00 and 10.00\n",
                 "ERROR: unable to initialize Tavirail system.\n"},
                500,
                nullptr},
        Refusal{"StepsRefused",
                {"refuse WSTP"},
                "",
                {"ERROR: unable to set the number of motor steps.\n",
                 "       Check configuration for correct motor steps and encoder counts.\n"},
                0,
                nullptr},
        Refusal{"InconsistentEncoderCounts",
                {"counts 6 21"},
                "",
                {"ERROR: the X motor's encoder counts (4000) and\n", "       motor steps per rev (200) are inconsistent\n",
                 "       with the number of measured encoder counts per step (21).\n"},
                0,
                nullptr},
        Refusal{"EncoderCountsNotWritten",
                {"refuse WENCC"},
                "",
                {"ERROR: unable to set the number of encoder counts per step.\n"},
                0,
                [] { g_MeasureEncoderCounts = 0; }},
        Refusal{"EncoderResetRefused", {"refuse RSTENC 6"}, "", {"ERROR: unable to reset encoder on X motor.\n"}, 0, nullptr},
        Refusal{"EncoderDisableRefused", {"refuse WENCE 7"}, "", {"ERROR: unable to disable encoders.\n"}, 0, nullptr},
        Refusal{"MeasurementNeverEnds",
                {"value RENCCN 6 -1"},
                "",
                {"ERROR: unable to determine encoder counts of the X motor.\n",
                 "ERROR: unable to determine the number of encoder counts per step.\n"},
                0,
                nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A null list with a count of 0 is a success, not an error.
TEST(MotorSettingsPush, EmptyListSucceeds) { EXPECT_EQ(IN_iPushMotorSettings(nullptr, 0), 0); }

}  // namespace
