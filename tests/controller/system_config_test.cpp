// [Microscope Configuration] and the command-line options.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/utl_log.h"
#include "controller/in_core.h"
#include "controller/net.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/ini_root.h"

namespace {

// One row of the table: the keys written under [Microscope Configuration] and the global values
// expected after IN_iReadSystemConfig reads them.
struct SystemCase {
  const char* name;
  const char* keys;
  int chassis, emulate, keypad, port;
  double timeout;
};

class SystemConfig : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SystemConfig, Reads) {
  const SystemCase& c = GetParam();
  // Each global is preset to the value the "defaults" row expects, so that an empty key list must
  // leave exactly these values and every other row differs only by what its keys change.
  g_ChassisType = 2;
  g_EmulateStage = 0;
  g_KeypadType = 3;
  g_NetworkPort = 0;
  g_InactivityTimeout = 14400;
  rktest::writeProcessIni(std::string("[Microscope Configuration]\n") + c.keys);
  EXPECT_EQ(IN_iReadSystemConfig(), 0);
  EXPECT_EQ(g_ChassisType, c.chassis);
  EXPECT_EQ(g_EmulateStage, c.emulate);
  EXPECT_EQ(g_KeypadType, c.keypad);
  EXPECT_EQ(g_NetworkPort, c.port);
  EXPECT_EQ(g_InactivityTimeout, c.timeout);
  // Puts the port back to 0 so that later tests in the process do not inherit 7100 from the
  // "emulated" row.
  g_NetworkPort = 0;
}

// Out-of-range values fall back: a keypad type of 7 or -1 reads as 0, and an inactivity timeout of
// 5 reads as the 14400 default. The "timeout" row ends its line with CR LF, which must still parse
// as 600.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemConfig,
    ::testing::Values(SystemCase{"defaults", "", 2, 0, 3, 0, 14400},
                      SystemCase{"emulated", "Tavimor System = 0\nNetwork Port = 7100\n", 0, 1, 3, 7100, 14400},
                      SystemCase{"keypad_7_becomes_0", "Keypad Type = 7\n", 2, 0, 0, 0, 14400},
                      SystemCase{"keypad_negative_becomes_0", "Keypad Type = -1\n", 2, 0, 0, 0, 14400},
                      SystemCase{"short_timeout_becomes_default", "Inactivity Timeout = 5\n", 2, 0, 3, 0, 14400},
                      SystemCase{"timeout", "Inactivity Timeout = 600\r\n", 2, 0, 3, 0, 600}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemConfigFile, SerialStageControllerPortBecomesZeroBased) {
  // Each pair is the configured comm port and the expected zero-based value: 3 gives 2, 1 gives 0,
  // and 9 gives -1. Tavimor System 102 must leave emulation off.
  for (auto [configured, port] : {std::pair{3, 2}, std::pair{1, 0}, std::pair{9, -1}}) {
    g_EmulateStage = 0;
    rktest::writeProcessIni("[Microscope Configuration]\nTavimor System = 102\nTavimor Comm Port = " +
                         std::to_string(configured) + "\nTavimor Comm Baud = 38400\n");
    EXPECT_EQ(IN_iReadSystemConfig(), 0);
    EXPECT_EQ(g_TavimorCommPort, port);
    EXPECT_EQ(g_TavimorCommBaud, 38400);
    EXPECT_EQ(g_EmulateStage, 0);
  }
}

TEST(SystemConfigFile, MissingFileFailsTheReader) {
  // With the INI file removed, the reader reports 1 instead of 0.
  std::filesystem::remove(rktest::processRoot() / "config" / "rk200_qv.ini");
  EXPECT_EQ(IN_iReadSystemConfig(), 1);
}

// Builds argv with the program name in slot 0. The pointers come from the strings in the by-value
// args, which outlive the call.
int parse(std::vector<std::string> args, int* exitCode) {
  std::vector<char*> argv = {const_cast<char*>("rk200_qv_tavi102")};
  for (auto& a : args) argv.push_back(a.data());
  return IN_iParseOptions(static_cast<int>(argv.size()), argv.data(), exitCode);
}

TEST(Options, LevelsFlagsAndName) {
  int code = -5;
  // The 40-character name must come back cut to 31 characters. "-nq" and "-f" are expected to set
  // the two startup flags together.
  EXPECT_EQ(parse({"-v", "-V", "-e", "-nopw", "-i0", "-nq", "-name", std::string(40, 'N'), "-f", "-oem"}, &code), 0);
  EXPECT_EQ(g_LogLevel, 3);
  EXPECT_EQ(g_CfgWarn, 1);
  EXPECT_EQ(g_EmulateStage, 1);
  EXPECT_EQ(g_DiscoveryPause, 0);
  EXPECT_EQ(g_StartupFlags, IN_NO_QUESTIONS | IN_INITIAL_POSITION_RUN);
  EXPECT_EQ(std::string(g_ProductName), std::string(31, 'N'));
  // Resets the log level so later tests log at level 0.
  g_LogLevel = 0;
}

TEST(Options, UnknownOptionIsReportedAndSkipped) {
  int code = -5;
  // An unknown "-x", and a trailing "-name" with no value, must still parse to 0 and leave the
  // exit code at the caller's -5.
  EXPECT_EQ(parse({"-x", "-name"}, &code), 0);
  EXPECT_EQ(code, -5);
}

}  // namespace
