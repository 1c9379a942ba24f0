// The MIC front: the [MIC] reader, the open with its trigger and TTL settings, the model
// gate of the operations and the TTL commands, in this process (the board is qvsim's).
#include "illumination/mic.h"

#include <cmath>
#include <functional>
#include <limits>

#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "tests/controller/core_fixture.h"
#include "tests/illumination/qvio_fixture.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using Strings = std::vector<std::string>;

// Reads [MIC] from the given section text; the log lines go to out and err.
int readMic(const std::string& section, std::string* out = nullptr, std::string* err = nullptr) {
  // Writes only a [MIC] section, so sections left by earlier tests are gone. Both streams are
  // captured; out and err are filled only when given.
  rktest::writeProcessIni("[MIC]\n" + section);
  CaptureStdout();
  CaptureStderr();
  int r = MIC_iReadConfig();
  std::string o = GetCapturedStdout(), e = GetCapturedStderr();
  if (out) *out = o;
  if (err) *err = e;
  return r;
}

// Each case reads a section and checks the return value, the model, and lines that must or must
// not be logged.
TEST(MicConfig, TheReaderChecksTheSection) {
  struct Case {
    const char* section;
    int result;
    int model;
    Strings logged;     // lines that must be in the output
    Strings notLogged;  // and lines that must not
  };
  // An empty section gives model 0 and no TTL configuration; a non-numeric model reads as 0
  // without error. Camera Trigger Control needs four numbers. With three it fails reporting 3 and
  // never reaches the TTL lists; with "4 x 2 0" it reports 1, the count read before the x. A zero
  // ends a channel list, so the 7 after it is ignored. Model 2 skips TTL configuration even for
  // channel 15. Maximum 300 fails on model 3 but passes on 4, and 2041 fails on 4.
  const Case cases[] = {
      {"", 0, 0, {}, {"Configuring TTL channel settings"}},
      {"Chassis Model = x\n", 0, 0, {}, {}},
      {"Chassis Model = 4\nCamera Trigger Control = 4 2 -2 0\nActive Low TTL Channels = 3 7\n"
       "Auto Trigger TTL Channels = 2\n",
       0,
       4,
       {"Configuring TTL channel settings...\n", " - Configuring TTL channel 3 for active low...\n",
        " - Configuring TTL channel 7 for active low...\n", " - Configuring TTL channel 2 for auto trigger...\n",
        " - Completed TTL channel configuration...\n"},
       {}},
      {"Chassis Model = 4\nCamera Trigger Control = 4 2 -2\nActive Low TTL Channels = 3\n",
       1,
       4,
       {"MIC_iReadConfig: error during configuration of camera trigger control (3).\n"},
       {"for active low"}},
      {"Chassis Model = 4\nCamera Trigger Control = 4 x 2 0\n",
       1,
       4,
       {"MIC_iReadConfig: error during configuration of camera trigger control (1).\n"},
       {}},
      {"Chassis Model = 4\nActive Low TTL Channels = 2 15\nAuto Trigger TTL Channels = 5\n",
       1,
       4,
       {" - Configuring TTL channel 2 for active low...\n",
        "MIC_iReadConfig: Unrecognized channel encountered during inverted channel parsing.\n"},
       {"for auto trigger"}},
      {"Chassis Model = 3\nActive Low TTL Channels = 3 0 7\nAuto Trigger TTL Channels = 0\n",
       0,
       3,
       {" - Configuring TTL channel 3 for active low...\n",
        " - Found zero, no further channels will be set active low.\n",
        " - Found zero, no further channels will be set for auto trigger.\n"},
       {"channel 7"}},
      {"Chassis Model = 4\nAuto Trigger TTL Channels = 1 -1\n",
       1,
       4,
       {" - Configuring TTL channel 1 for auto trigger...\n",
        "MIC_iReadConfig: Unrecognized channel encountered during inverted channel parsing.\n"},
       {}},
      {"Chassis Model = 2\nActive Low TTL Channels = 15\n", 0, 2, {}, {"Unrecognized", "TTL channel settings"}},
      {"Chassis Model = 3\nMaximum Intensity = 300\n",
       1,
       3,
       {"MIC_iReadConfig: Trans LED configuration maximum exceeds device limit."},
       {}},
      {"Chassis Model = 4\nMaximum Intensity = 300\n", 0, 4, {}, {}},
      {"Chassis Model = 4\nMaximum Intensity = 2041\n",
       1,
       4,
       {"MIC_iReadConfig: Trans LED configuration maximum exceeds device limit."},
       {}},
      {"Chassis Model = 4\nMinimum Intensity = 200\nMaximum Intensity = 100\n",
       1,
       4,
       {"MIC_iReadConfig: Trans LED configuration minimum greater than maximum error!"},
       {}},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(readMic(c.section, &out, &err), c.result) << c.section;
    EXPECT_EQ(MIC_iGetModel(), c.model) << c.section;
    std::string all = out + err;
    // Logged lines are matched as substrings of stdout and stderr joined, so order between the
    // streams is not checked.
    for (const std::string& line : c.logged) EXPECT_NE(all.find(line), std::string::npos) << c.section << line;
    for (const std::string& line : c.notLogged) EXPECT_EQ(all.find(line), std::string::npos) << c.section << line;
  }
}

// ---- with the board ----

class Mic : public rktest::QvioBoardTest {
 protected:
  void TearDown() override {
    // Leaves model 0 behind before the board fixture's own teardown.
    readMic("");
    QvioBoardTest::TearDown();
  }
  // Reads the section and opens the front: its result.
  int openMic(const std::string& section, std::string* out = nullptr, std::string* err = nullptr) {
    // Closes the board so MIC_iOpen does the open itself. The reader must run before
    // writeUsbSettings, which replaces the whole ini with only the USB section and its 2000
    // timeout.
    QVIO_vClose(0);
    EXPECT_EQ(readMic(section), 0);
    writeUsbSettings();
    CaptureStdout();
    CaptureStderr();
    int r = MIC_iOpen();
    std::string o = GetCapturedStdout(), e = GetCapturedStderr();
    if (out) *out = o;
    if (err) *err = e;
    return r;
  }
  void writeUsbSettings() {
    rktest::writeProcessIni("[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_QVIO) + " Timeout = 2000\n");
  }
  // The commands since the mark that follow the 41 of the board's own open.
  Strings sentAfterOpen() {
    Strings all = sent();
    // With fewer than 41 commands the whole list is returned unchanged.
    return all.size() >= 41 ? Strings(all.begin() + 41, all.end()) : all;
  }
};

TEST_F(Mic, OpenAppliesTheTriggerAndTtlSettings) {
  ASSERT_EQ(openMic("Chassis Model = 4\nCamera Trigger Control = 4 2 -2 0\nActive Low TTL Channels = 3 7\n"
                    "Auto Trigger TTL Channels = 2\n"),
            0);
  // For this section, the camera trigger values, active-low channels 3 and 7 and auto trigger
  // channel 2 produce these eleven commands in exactly this order.
  EXPECT_EQ(sentAfterOpen(), (Strings{"wrb(1,12,1)", "wrb(14,0,1)", "wrb(1,8,0)", "wrb(14,1,0)", "wrb(1,9,0)",
                                      "wrb(14,2,0)", "wrb(1,10,1)", "wrb(15,6,1)", "wrb(15,9,1)", "wreg(57,7)",
                                      "wreg(30,7)"}));
  EXPECT_EQ(MIC_iCheckDeviceLost(), 0);
  MIC_vClose();
  // sentAfterOpen already consumed the open's commands, so the 40 here are all sent by MIC_vClose.
  EXPECT_EQ(sent().size(), 40u);
  EXPECT_EQ(MIC_iCheckDeviceLost(), 1);  // model 4 with the board closed
}

TEST_F(Mic, OpenFailsOnChannelsTheBoardDoesNotHave) {
  std::string out;
  // Fails after one command. In the second open, auto trigger channel 1 is linked with one
  // register write before channel 5 is refused as an input.
  EXPECT_EQ(openMic("Chassis Model = 4\nActive Low TTL Channels = 12\n", &out), -1);
  EXPECT_NE(out.find("MIC_iOpen: configured user TTL channel 12 invalid for inverted active state. (0)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(sentAfterOpen(), Strings{"wrb(1,12,1)"});
  // An input channel cannot follow the triggers.
  std::string err;
  EXPECT_EQ(openMic("Chassis Model = 4\nAuto Trigger TTL Channels = 1 5\n", nullptr, &err), -1);
  EXPECT_NE(err.find("QVIO_LinkTtlTrigger: user TTL channel 5 is not an output channel.\n"),
            std::string::npos);
  EXPECT_EQ(sentAfterOpen(), (Strings{"wrb(1,12,1)", "wreg(56,7)"}));
}

TEST_F(Mic, ModelsWithoutTheBoardOpenNothing) {
  std::string out;
  // Models 0, 3 and 5 open with 0 and send no board command, and closing only logs its line.
  for (const char* model : {"0", "3", "5"}) {
    EXPECT_EQ(openMic(std::string("Chassis Model = ") + model + "\n"), 0) << model;
    EXPECT_EQ(MIC_iCheckDeviceLost(), 0) << model;
    CaptureStdout();
    MIC_vClose();
    EXPECT_EQ(GetCapturedStdout(), "Closing the MIC...\n");
  }
  EXPECT_EQ(sent(), Strings{});
}

TEST_F(Mic, ALostBoardIsNoticed) {
  ASSERT_EQ(openMic("Chassis Model = 4\n"), 0);
  // After the simulator disconnects the board, the next operation fails with -1 and the loss is
  // then reported.
  sim().ask("qvio.disconnect");
  CaptureStderr();
  EXPECT_EQ(MIC_iOpenShutter(1), -1);
  GetCapturedStderr();
  EXPECT_EQ(MIC_iCheckDeviceLost(), 1);
}

TEST_F(Mic, TransmittedLightIntensityIsAFractionOfTheConfiguredRange) {
  // 0.5 of the range 100 to 2000 gives 100 + 0.5 × 1900 = 1050. 1.2 and 1e300 are clamped to the
  // 2000 maximum.
  ASSERT_EQ(openMic("Chassis Model = 4\nMinimum Intensity = 100\nMaximum Intensity = 2000\n"), 0);
  sent();
  EXPECT_EQ(MIC_iSetTransLEDIntensity(1, 0.5), 0);
  EXPECT_EQ(MIC_iSetTransLEDIntensity(1, 1.2), 0);
  EXPECT_EQ(MIC_iSetTransLEDIntensity(1, 1e300), 0);
  EXPECT_EQ(sent(), (Strings{"wtli(1050)", "wtli(2000)", "wtli(2000)"}));
  CaptureStderr();
  // NaN and infinity are refused before any command is sent.
  EXPECT_EQ(MIC_iSetTransLEDIntensity(1, std::numeric_limits<double>::quiet_NaN()), -1);
  EXPECT_EQ(MIC_iSetTransLEDIntensity(1, std::numeric_limits<double>::infinity()), -1);
  EXPECT_EQ(MIC_iSetTransLEDIntensity(1, -1e300), -1);  // below the range: the board's check
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("QVIO_SetTransLightIntensity: invalid trans light intensity"), std::string::npos) << err;
  EXPECT_EQ(sent(), Strings{});
}

// On model 4 each operation returns 0 and sends exactly the listed commands; an empty list means
// none.
TEST_F(Mic, OperationsReachTheBoardOnModel4) {
  ASSERT_EQ(openMic("Chassis Model = 4\n"), 0);
  sent();
  struct Case {
    std::function<int()> call;
    Strings commands;
  };
  const Case cases[] = {
      {[] { return MIC_iOpenShutter(2); }, {"wrb(5,0,1)"}},
      {[] { return MIC_iCloseShutter(1); }, {"wrb(4,0,0)"}},
      {[] { return MIC_iCheckShutterStatus(1); }, {"rss()"}},
      {[] { return MIC_iSetShutterActive(2, 0, 1); }, {"wreg(53,7)"}},
      {[] { return MIC_iSetShutterActive(1, 1, 0); }, {"wreg(54,1)"}},
      {[] { return MIC_iSetShutterDrive(1, 12.0, 20); }, {"wspwm(1,1846)", "wsd(1,3)"}},
      {[] { return MIC_iActivateTransLight(1); }, {"wtls(1)"}},
      {[] { return MIC_iEnableCameraTriggers(); }, {"wrb(3,6,1)", "wrb(3,7,1)", "wrb(3,8,1)", "wrb(3,9,1)", "wreg(30,7)"}},
      {[] { return MIC_iDisableCameraTriggers(); }, {"wrb(3,6,0)", "wrb(3,7,0)", "wrb(3,8,0)", "wrb(3,9,0)"}},
      {[] { return MIC_iEnableSsiChannel(1); }, {"wrb(2,1,1)"}},
      {[] { return MIC_iDisableSsiChannel(1); }, {"wrb(2,1,0)"}},
      {[] { return MIC_iEnableSsiTriggers(1); }, {"ssi(1, 7)"}},
      {[] { return MIC_iDisableSsiTriggers(1); }, {"wreg(44,1)"}},
      {[] { return MIC_iEnableTtlChannel(0); }, {"wreg(56,1)", "wrb(9,0,1)"}},
      {[] { return MIC_iDisableTtlChannel(0); }, {"wrb(9,0,0)", "wreg(56,1)"}},
      {[] { return MIC_iEnableTtlTriggers(0); }, {"wreg(56,7)"}},
      {[] { return MIC_iReadEyepieceFwId(); }, {"rreg(3)"}},
      {[] { return MIC_iPwxIsOn(); }, {"rrb(9,4)"}},
      {[] { return MIC_iSetLaserActive(0); }, {"wrb(9,0,0)", "wreg(56,1)", "wrb(9,1,0)", "wreg(57,1)"}},
      {[] { return MIC_iSetLaserPower(0, 10, 0); }, {"sdac(10,3)"}},
      {[] { return MIC_iInitializePWX(); }, {}},
      {[] { return MIC_iLinkPciDioTriggers(); }, {"wreg(55,128)", "wreg(41,1)", "wreg(42,1)"}},
      {[] { return MIC_iUnlinkPciDioTriggers(); }, {"wreg(55,0)"}},
      {[] { return MIC_iNoOp(); }, {}},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    int r = c.call();
    GetCapturedStdout();
    EXPECT_EQ(r, 0) << ::testing::PrintToString(c.commands);
    EXPECT_EQ(sent(), c.commands);
  }
  // The first case opened shutter 2, so its status now reads 1.
  EXPECT_EQ(MIC_iCheckShutterStatus(2), 1);  // opened above
  sim().ask("qvio.reg 3 22");  // identifier 2, code 6
  // With register 3 set in the simulator, both eyepiece reads take their values from that one
  // register.
  EXPECT_EQ(MIC_iReadEyepieceFwPos(), 5);
  EXPECT_EQ(MIC_iReadEyepieceFwId(), 2);
}

// Each case compares the result and the whole joined log exactly, with "" meaning nothing may be
// logged. Some absent-model calls still return 0, such as enabling camera triggers on models 0 and
// 3, or linking PCI DIO triggers on model 0 with a message. A model of -1 is reported as no MIC
// present.
TEST_F(Mic, TheModelGateAnswersForModelsWithoutTheBoard) {
  struct Case {
    int model;
    std::function<int()> call;
    int result;
    const char* message;  // logged (error or info), "" for nothing
  };
  const Case cases[] = {
      {0, [] { return MIC_iOpenShutter(1); }, -1, "MIC_iOpenShutter: no MIC is present (0).\n"},
      {0, [] { return MIC_iCloseShutter(1); }, -1, "MIC_iCloseShutter: no MIC is present (0).\n"},
      {0, [] { return MIC_iCheckShutterStatus(1); }, -1, "MIC_iCheckShutterStatus: no MIC is present (0).\n"},
      {3, [] { return MIC_iOpenShutter(1); }, -1, ""},
      {0, [] { return MIC_iSetShutterActive(1, 0, 1); }, -1,
       "MIC_iSetShutterActive: MIC shutters are not currently supported (0).\n"},
      {2, [] { return MIC_iSetShutterDrive(1, 12.0, 20); }, -1,
       "MIC_iSetShutterDrive: IO device does not support shutter drive setting (2).\n"},
      {5, [] { return MIC_iSetShutterDrive(1, 12.0, 20); }, -1, ""},  // the board path, with no board open
      {4, [] { return MIC_iSetShutterHoldCurrent(1, 0.2); }, -1,
       "MIC_iSetShutterHoldCurrent: configured MIC 4 does not support this action.\n"},
      {0, [] { return MIC_iSetShutterHoldCurrent(1, 0.2); }, -1, "MIC_iSetShutterHoldCurrent: No MIC present (0).\n"},
      {2, [] { return MIC_iSetShutterHoldCurrent(1, 0.01); }, 0,
       "MIC_iSetShutterHoldCurrent: warning, requested current 0.01000 is near zero.\n"},
      {2, [] { return MIC_iSetShutterHoldCurrent(1, 0.2); }, -1, ""},
      {5, [] { return MIC_iSetShutterOpenCurrent(1, 0.01); }, -1,
       "MIC_iSetShutterOpenCurrent: configured MIC 5 does not support this action.\n"},
      {-1, [] { return MIC_iSetShutterOpenCurrent(1, 0.01); }, -1, "MIC_iSetShutterOpenCurrent: No MIC present (-1).\n"},
      {1, [] { return MIC_iSetShutterOpenCurrent(1, 0.01); }, 0, ""},  // the warning only above log level 0
      {4, [] { return MIC_iSetShutterOpenPulseWidth(1, 10); }, -1,
       "MIC_iSetShutterOpenPulseWidth: configured MIC 4 does not support this action.\n"},
      {0, [] { return MIC_iSetShutterOpenPulseWidth(1, 10); }, -1,
       "MIC_iSetShutterOpenPulseWidth: no MIC is present (0).\n"},
      {3, [] { return MIC_iSetShutterOpenPulseWidth(1, 256); }, -1,
       "MIC_iSetShutterOpenPulseWidth: requested pulse width 256 not valid.\n"},
      {3, [] { return MIC_iSetShutterOpenPulseWidth(1, 255); }, -1, ""},
      {0, [] { return MIC_iActivateTransLight(1); }, -1,
       "MIC_iActivateTransLight: a MIC is not currently configured (0).\n"},
      {2, [] { return MIC_iActivateTransLight(1); }, -1,
       "MIC_iActivateTransLight: not implemented for parallel IO device.\n"},
      {1, [] { return MIC_iSetTransLEDIntensity(1, 0.5); }, -1,
       "MIC_iSetTransLEDIntensity: current MIC chassis model 1 does not support Trans LED.\n"},
      {2, [] { return MIC_iSetTransLEDIntensity(1, 0.5); }, -1, ""},
      {0, [] { return MIC_iEnableCameraTriggers(); }, 0, ""},
      {3, [] { return MIC_iEnableCameraTriggers(); }, 0, ""},
      {0, [] { return MIC_iDisableCameraTriggers(); }, -1,
       "MIC_iDisableCameraTriggers: a MIC is not currently configured (0).\n"},
      {2, [] { return MIC_iEnableSsiChannel(1); }, -1,
       "MIC_iEnableSsiChannel: currently configured MIC model 2 does not support user TTL.\n"},
      {3, [] { return MIC_iEnableSsiChannel(1); }, -1, ""},
      {0, [] { return MIC_iDisableSsiChannel(1); }, -1,
       "MIC_iDisableSsiChannel: currently configured MIC model 0 does not support user TTL.\n"},
      {0, [] { return MIC_iEnableSsiTriggers(1); }, -1,
       "MIC_iEnableSsiTriggers: currently configured MIC model 0 does not support user SSI channels.\n"},
      {0, [] { return MIC_iDisableSsiTriggers(-1); }, -1,
       "MIC_iDisableSsiTriggers: currently configured MIC model 0 does not support user SSI channels.\n"},
      {1, [] { return MIC_iEnableTtlChannel(1); }, -1,
       "MIC_iEnableTtlChannel: currently configured MIC model 1 does not support user TTL.\n"},
      {5, [] { return MIC_iEnableTtlChannel(1); }, -1, ""},
      {2, [] { return MIC_iDisableTtlChannel(1); }, -1,
       "MIC_iDisableTtlChannel: currently configured MIC model 2 does not support user TTL.\n"},
      {0, [] { return MIC_iEnableTtlTriggers(1); }, -1,
       "MIC_iEnableTtlTriggers: currently configured MIC model 0 does not support user TTL channels.\n"},
      {0, [] { return MIC_iReadEyepieceFwId(); }, -1,
       "MIC_iReadEyepieceFwId: a MIC is not currently configured (0).\n"},
      {0, [] { return MIC_iReadEyepieceFwPos(); }, -1,
       "MIC_iReadEyepieceFwPos: a MIC is not currently configured (0).\n"},
      {0, [] { return MIC_iPwxIsOn(); }, -1, "MIC_iPwxIsOn: no MIC is present (0).\n"},
      {0, [] { return MIC_iSetLaserActive(1); }, -1, "MIC_iSetLaserActive: no MIC is present (0).\n"},
      {0, [] { return MIC_iSetLaserPower(1, 10, 0); }, -1, "MIC_iSetLaserPower: no MIC is present (0).\n"},
      {4, [] { return MIC_iSetLaserStrobe(1); }, -1,
       "MIC_iSetLaserStrobe: is not needed for current MIC model 4 with PWX.\n"},
      {0, [] { return MIC_iSetLaserStrobe(1); }, -1, "MIC_iSetLaserStrobe: no MIC is present (0).\n"},
      {0, [] { return MIC_iInitializePWX(); }, -1, "MIC_iInitializePWX: A MIC is not currently configured (0).\n"},
      {2, [] { return MIC_iInitializePWX(); }, -1, ""},
      {4, [] { return MIC_iGetBeamExpanderPos(); }, -1,
       "MIC_iGetBeamExpanderPos: current MIC model 4 does not support the PWX.\n"},
      {0, [] { return MIC_iGetBeamExpanderPos(); }, -1, "MIC_iGetBeamExpanderPos: no MIC is present (0).\n"},
      {0, [] { return MIC_iLinkPciDioTriggers(); }, 0,
       "MIC_iLinkPciDioTriggers: a MIC is not currently configured (0).\n"},
      {3, [] { return MIC_iUnlinkPciDioTriggers(); }, 0,
       "MIC_iUnlinkPciDioTriggers: not implemented for parallel IO device.\n"},
  };
  // With the board closed, the model 4 and 5 cases take the board path with nothing open and fail
  // quietly; the final sent() proves no command left.
  QVIO_vClose(0);
  for (const Case& c : cases) {
    // Rereads [MIC] for each case so the gate sees that case's model.
    readMic("Chassis Model = " + std::to_string(c.model) + "\n");
    CaptureStdout();
    CaptureStderr();
    int r = c.call();
    std::string all = GetCapturedStdout() + GetCapturedStderr();
    EXPECT_EQ(r, c.result) << c.model << ": " << c.message;
    EXPECT_EQ(all, c.message) << c.model;
  }
  EXPECT_EQ(sent(), Strings{});
}

// ---- commands ----

TEST_F(Mic, TestTtlCyclesTheOutputsUntilAKeyAndEndsAtOnceWithoutConsoleInput) {
  ASSERT_EQ(openMic("Chassis Model = 4\n"), 0);
  sent();
  int keys[2];
  // Console input that has ended: nothing is switched.
  ASSERT_EQ(pipe(keys), 0);
  close(keys[1]);
  KP_vSetInputFd(keys[0]);
  rktest::runCommand("TESTTL;");
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_EQ(sent(), Strings{});
  KP_vSetInputFd(0);
  close(keys[0]);
  // A key waiting: the test stops after its first pass.
  ASSERT_EQ(pipe(keys), 0);
  // One byte is waiting, so the test stops after its first pass: iteration 2 never appears.
  ASSERT_EQ(write(keys[1], "a", 1), 1);
  KP_vSetInputFd(keys[0]);
  CaptureStdout();
  CaptureStderr();
  rktest::runCommand("TESTTL;");
  KP_vSetInputFd(0);
  close(keys[0]);
  close(keys[1]);
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_NE(out.find("Initializing TTL test configuration...\n"
                     "Press any key to cancel test after this iteration (1).\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("iteration (2)"), std::string::npos);
  EXPECT_NE(out.find(" - Test completed\n"), std::string::npos);
  // The two inputs are refused on every switch: twice on and off, once on, once off.
  size_t refusals = 0;
  // Counts every occurrence of the refusal. Two inputs refused on six switches each, two on-off
  // pairs plus one on and one off, gives 2 × 6 = 12.
  for (size_t at = 0; (at = err.find("is not an output channel", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, 12u);
  Strings s = sent();
  // 8 outputs switched on and off three times, two commands a switch.
  EXPECT_EQ(s.size(), 8u * 3 * 2 * 2);
  // Channel 0 is switched on and then off, with its two commands in reversed order between on and
  // off. The run ends with channel 11 switched off.
  EXPECT_EQ(Strings(s.begin(), s.begin() + 4), (Strings{"wreg(56,1)", "wrb(9,0,1)", "wrb(9,0,0)", "wreg(56,1)"}));
  EXPECT_EQ(Strings(s.end() - 2, s.end()), (Strings{"wrb(9,11,0)", "wreg(63,1)"}));
}

}  // namespace
