// The order of the device calls in start-up and shut-down, and what a failing device closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "controller/in_core.h"
#include "illumination/sh_shutter.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/controller_process.h"
#include "tests/support/ini_root.h"

namespace {

// Names of the recorded device calls in the order they were made, arguments cut off; SetUp empties
// it, so each test sees only its own calls.
std::vector<std::string> g_calls;
// The one call name that recordCall answers with 1; SetUp empties it, so a test chooses at most
// one call to fail.
std::string g_failing;

// The function name of a recorded call, without its arguments.
std::string nameOf(const char* call) {
  // If the text has no '(', find gives npos and substr keeps the whole text; "CAM_iOpen(1)" gives
  // "CAM_iOpen".
  std::string s = call;
  return s.substr(0, s.find('('));
}

// The hook handed to IN_vSetCallRecorder: it records the call's name and returns 1 only for the
// name in g_failing, which is how the tests below make a chosen device call fail.
int recordCall(const char* call) {
  g_calls.push_back(nameOf(call));
  return g_calls.back() == g_failing ? 1 : 0;
}

class DeviceOrder : public ::testing::Test {
 protected:
  // The set-up calls run before the recorder is installed, so none of them show up in g_calls.
  void SetUp() override {
    // Device start-up needs a shutter; the configuration phase reads the list afresh.
    rktest::writeProcessIni(std::string("[Microscope Configuration]\nTavimor System = 0\nNetwork Port = 0\n") +
                            rktest::kDefaultShutterIni);
    // The device calls run for real: the motor chassis is emulated, as the file says.
    IN_iReadSystemConfig();
    // The list is freed before the shutter configuration is read, so the read starts from an empty
    // list.
    SH_vFreeShutterList();
    EXPECT_EQ(IN_iReadShutterConfig(), 0);
    g_DiscoveryPause = 0;
    g_calls.clear();
    g_failing.clear();
    // Installed last, after g_calls and g_failing are cleared.
    IN_vSetCallRecorder(recordCall);
  }
  void TearDown() override {
    // The hook is removed so that later code in this process records nothing into g_calls.
    IN_vSetCallRecorder(nullptr);
    SH_vFreeShutterList();
  }
};

using Calls = std::vector<std::string>;

// The full order of IN_iInitializeComponents when no call fails, and also when a failing call does
// not stop start-up (the result-0 cases below).
const Calls kComponents = {
    "MIC_iOpen",         "TTY_iInit",      "PS_iOpen",         "LAMP_iInitialize",        "KP_iInitialize",
    "CAM_iOpen",         "IN_iInitializeStageChassis",         "IN_iPushMotorSettings",   "ST_iInitializeStage",
    "LCLE_iOpen",        "SH_iInitialize", "FI_iInitialize",   "FLT_iPositionOnAxis",     "MT_iInitialize",
    "ST_iEnableLimitSwitches",             "PT_iInitTrail",    "LASER_iInitialize",       "PK_vInitialize",
    "SFIO_iOpen",        "CAM_iFitMinStepTimes",               "JYS_iIsCalibrated"};

TEST_F(DeviceOrder, ConfigurationPhase) {
  // SetUp already filled the shutter list, and the configuration phase reads it again.
  SH_vFreeShutterList();
  EXPECT_EQ(IN_iReadConfiguration(), 0);
  EXPECT_EQ(g_calls, (Calls{"IN_iReadSystemConfig", "IN_iReadStageConfig", "MIC_iReadConfig", "LCLE_iReadConfig",
                            "IN_iReadFilterWheelConfig", "IN_iReadShutterConfig", "LASER_iReadConfig",
                            "FI_iReadConfig", "IN_iReadJoystickConfig", "LENS_iReadConfig", "MT_iReadConfig",
                            "NET_iOpen", "XKD_iSetStartupLeds"}));
}

TEST_F(DeviceOrder, FailingReaderStopsTheConfigurationPhase) {
  g_failing = "LASER_iReadConfig";
  SH_vFreeShutterList();
  EXPECT_EQ(IN_iReadConfiguration(), 1);
  // The failing reader is the last call recorded, so no reader after it ran.
  EXPECT_EQ(g_calls.back(), "LASER_iReadConfig");
}

TEST_F(DeviceOrder, DeviceStartUp) {
  EXPECT_EQ(IN_iInitializeComponents(), 0);
  EXPECT_EQ(g_calls, kComponents);
}

// One failing call, what IN_iInitializeComponents then returns and the calls that follow it.
struct FailureCase {
  const char* failing;
  int result;
  Calls closed;  // the calls after the failing one
};

class FailingDevice : public DeviceOrder, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingDevice, ClosesWhatWasOpened) {
  const FailureCase& c = GetParam();
  g_failing = c.failing;
  EXPECT_EQ(IN_iInitializeComponents(), c.result);
  auto at = std::find(g_calls.begin(), g_calls.end(), c.failing);
  ASSERT_NE(at, g_calls.end());
  // A result of 0 means the failure is passed over: the whole sequence still runs, as with
  // LAMP_iInitialize.
  if (c.result == 0) {
    EXPECT_EQ(g_calls, kComponents);
    return;
  }
  // For example, a failing SH_iInitialize is followed only by CAM_iClose and TM_iClose, a failing
  // MIC_iOpen only by MIC_vClose, and a failing TTY_iInit by nothing.
  EXPECT_EQ(Calls(at + 1, g_calls.end()), c.closed);
}

// Each test is named after its failing call, so the failing names must differ and be valid test
// names.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingDevice,
    ::testing::Values(FailureCase{"MIC_iOpen", 1, {"MIC_vClose"}}, FailureCase{"TTY_iInit", 1, {}},
                      FailureCase{"PS_iOpen", 1, {}}, FailureCase{"LAMP_iInitialize", 0, {}},
                      FailureCase{"KP_iInitialize", 0, {}}, FailureCase{"CAM_iOpen", 0, {}},
                      FailureCase{"IN_iInitializeStageChassis", 1, {"CAM_iClose"}},
                      FailureCase{"SH_iInitialize", 1, {"CAM_iClose", "TM_iClose"}},
                      FailureCase{"FLT_iPositionOnAxis", 0, {}},
                      FailureCase{"MT_iInitialize", 1, {"CAM_iClose", "TM_iClose"}},
                      FailureCase{"LASER_iInitialize", 1, {"CAM_iClose", "TM_iClose"}},
                      FailureCase{"SFIO_iOpen", 1, {"CAM_iClose", "TM_iClose"}}),
    [](const auto& info) { return std::string(info.param.failing); });

TEST_F(DeviceOrder, FailingIoBoardIsQueuedAs1200) {
  // The queues are emptied first, so the failing IO board leaves exactly one entry: code 1200,
  // kind 0, on the network channel.
  COM_iResetStatusQueue(1, 0);
  g_failing = "MIC_iOpen";
  IN_iInitializeComponents();
  EXPECT_EQ(g_StatusQueues[COM_CHANNEL_NETWORK].count, 1);
  EXPECT_EQ(g_StatusQueues[COM_CHANNEL_NETWORK].code[0], 1200);
  EXPECT_EQ(g_StatusQueues[COM_CHANNEL_NETWORK].kind[0], 0);
}

// A step that fails is logged, and the shut-down goes on through every step.
TEST_F(DeviceOrder, OrderlyShutDownRunsOnce) {
  // Only the shutter close fails; the log names it and the calls still run on to XKD_iClose.
  g_failing = "SH_iCloseAll";
  testing::internal::CaptureStderr();
  IN_vShutdownController(IN_SHUTDOWN_ORDERLY, 0, nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ERROR: unable to close the shutters.\n"), std::string::npos) << log;
  EXPECT_EQ(g_calls, (Calls{"LAMP_iSwitchAllOff", "LAMP_iSaveAll", "FLT_iStoreOwedSetIds", "ST_iRetractOnExit",
                            "FLT_vFreeFilterData", "SH_iCloseAll", "TM_iStop", "TM_iWaitForMotors", "CAM_iClose",
                            "PS_iClose", "PK_vFreeEventLists", "LASER_iClose", "SFIO_close", "MT_iClose",
                            "LCLE_iClose", "MIC_vClose", "NET_iRespondToClient", "SH_vFreeShutterList", "TM_iClose",
                            "LENS_vClose", "NET_iClose", "XKD_iClose"}));
  g_calls.clear();
  // A second orderly shut-down makes no device call at all.
  IN_vShutdownController(IN_SHUTDOWN_ORDERLY, 0, nullptr);
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
