// The PCO edge driver's exposure control against the simulated camera: timing methods,
// triggers, camera set-up words, sequences, dark exposures, waits; and the camera settings.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "tests/pco/pco_driver_fixture.h"

namespace {

using pcotest::camGet;
using pcotest::camRequests;
using pcotest::camSet;
using pcotest::DriverTest;
using pcotest::lastRequest;
using pcotest::u32At;

// Request codes the simulated camera counts and keeps the last payload of; camRequests and
// lastRequest look requests up by these values.
constexpr uint16_t kSetDelayExposure = 0x0212;
constexpr uint16_t kSetRowTiming = 0x2312;
constexpr uint16_t kSetNumRows = 0x2512;
constexpr uint16_t kSetCameraSetup = 0x1210;
constexpr uint16_t kSetFan = 0x0C10;

// Row time of the edge 5.5 at its first rate, seconds.
constexpr double kRowTime = 2624 / 95333.333 / 1000;

TEST_F(DriverTest, ConventionalExposureSendsDelayAndExposureInMicroseconds) {
  ASSERT_TRUE(open());
  // Set after open, so the next SetExp uses it: 0.002 s reaches the camera as a delay of 2000 µs,
  // just as 0.1 s becomes 100000 µs.
  info().openDelay = 0.002f;
  void* buffer = nullptr;
  ASSERT_EQ(QVCamSetExp(1, &buffer, 0.1f, 0), 0);
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(camGet("delay"), 2000);
  EXPECT_EQ(camGet("exposure"), 100000);

  // Unchanged: nothing is sent unless forced.
  const int sent = camRequests(kSetDelayExposure);
  EXPECT_EQ(QVCamSetExp(1, &buffer, 0.1f, 0), 0);
  EXPECT_EQ(camRequests(kSetDelayExposure), sent);
  // The last argument forces a send: with the value unchanged it still adds exactly one
  // delay/exposure request.
  EXPECT_EQ(QVCamSetExp(1, &buffer, 0.1f, 1), 0);
  EXPECT_EQ(camRequests(kSetDelayExposure), sent + 1);

  // Inside a sequence the camera keeps its exposure; the one for the triggers changes.
  ASSERT_EQ(QVCamSetTriggerMode(1, 1, 3), 0);
  ASSERT_EQ(QVCamStartImageGrabSequence(1), 0);
  EXPECT_EQ(QVCamSetExp(1, &buffer, 0.2f, 0), 0);
  EXPECT_EQ(camGet("exposure"), 100000);
  // EXPECT_DOUBLE_EQ widens 0.2f to double, so this holds only if the driver stores the float's
  // own value rather than a double 0.2.
  EXPECT_DOUBLE_EQ(pcoedge::S().gdCamExposure[0], 0.2f);
  ASSERT_EQ(QVCamStopImageGrabSequence(1), 0);
}

TEST_F(DriverTest, RowDelayMethodSpreadsTheExposureOverTheRows) {
  ASSERT_TRUE(open());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Last argument 2 selects the row delay method: 0.5 s over 2160 rows is 0.5 / 2160 s ≈ 231481 ns
  // per row, which the row timing request carries at byte 8, with 1 (on) in the word at byte 4.
  ASSERT_EQ(QVCamSetClrModeEx(1, 2160, 0.5f, 2), 1);
  void* buffer = nullptr;
  ASSERT_EQ(QVCamSetExp(1, &buffer, 0.5f, 0), 0);
  testing::internal::GetCapturedStdout();
  // The readout mode set at open is not 0: the combination is warned about.
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "*** SetExp: invalid combination of row delay exp (2) and sCMOS readout (256)... *** \n"),
            std::string::npos);
  std::vector<uint8_t> t = lastRequest(kSetRowTiming);
  EXPECT_EQ(PCO_wGetU16(t.data(), 4), 1);
  EXPECT_EQ(u32At(t, 8), static_cast<uint32_t>(0.5 / 2160 * 1e9));
  EXPECT_EQ(u32At(lastRequest(kSetNumRows), 4), 2160u);
  // After the row settings the camera is recording again.
  EXPECT_EQ(camGet("recording"), 1);

  // Shorter than the row time: one row time and a percent.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // 0.001 s over 2160 rows is about 463 ns per row, below the row time of about 27524 ns, so about
  // 27524 × 1.01 ≈ 27800 ns is sent; the 1 ns tolerance absorbs rounding.
  ASSERT_EQ(QVCamSetExp(1, &buffer, 0.001f, 0), 0);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  t = lastRequest(kSetRowTiming);
  EXPECT_NEAR(u32At(t, 8), kRowTime * 1.01 * 1e9, 1.0);

  // Back to the conventional method: row timing off.
  testing::internal::CaptureStdout();
  // Last argument 1 is the conventional method; the row timing request is still sent, with 0 in
  // its word at byte 4.
  ASSERT_EQ(QVCamSetClrModeEx(1, 2160, 0.5f, 1), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(PCO_wGetU16(lastRequest(kSetRowTiming).data(), 4), 0);
}

TEST_F(DriverTest, RollingShutterRowsSetTheTriggeredExposure) {
  ASSERT_TRUE(open());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The rows count from the call before.
  ASSERT_EQ(QVCamSetClrModeEx(1, 100, 0.05f, 3), 1);
  // The first call stores 0.05 s as the triggered exposure unchanged.
  EXPECT_DOUBLE_EQ(pcoedge::S().gdCamExposure[0], 0.05f);
  // 10 s cannot be reached within the frame limit; the stored exposure shows one frame of the 100
  // rows: 100 × 2624 / 95333333 s ≈ 2.752 ms.
  ASSERT_EQ(QVCamSetClrModeEx(1, 100, 10.0f, 3), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  // 10 s on 2160 rows would take 168 frames.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("vCalcFrameIntegrationVals: too many frames. Max=15\n"),
            std::string::npos);
  const double exposure = 100 * 2624 / 95333333.0;
  EXPECT_DOUBLE_EQ(pcoedge::S().gdCamExposure[0], exposure);
  EXPECT_NE(out.find("SetClrMode: rolling shutter rows=100, frames=1"), std::string::npos);

  ASSERT_EQ(QVCamSetTriggerMode(1, 2, 1), 0);
  // Trigger mode 2 sends that exposure truncated to whole microseconds, 2752 µs, and a delay of 0.
  EXPECT_EQ(camGet("exposure"), static_cast<int64_t>(exposure * 1e6));
  EXPECT_EQ(camGet("delay"), 0);
}

TEST_F(DriverTest, NegativeRowCountsCountAsOne) {
  ASSERT_TRUE(open());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // A negative row count is warned about on stderr, yet the call still returns 1, and the row
  // count request carries 1.
  EXPECT_EQ(QVCamSetClrModeEx(1, -5, 0.1f, 2), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "SetClrMode: -5 is an invalid number of rows. Setting to 1...\n"),
            std::string::npos);
  EXPECT_EQ(u32At(lastRequest(kSetNumRows), 4), 1u);
}

// One trigger argument with what it must produce: the camera's trigger_mode and giTriggerMode, the
// shutter_signal output, and whether a delay/exposure request goes out.
struct TriggerCase {
  int argument;
  int cameraMode;
  int shutterOutput;
  bool sendsExposure;
};

// Names each instance by its argument in test output.
void PrintTo(const TriggerCase& c, std::ostream* os) { *os << "argument " << c.argument; }

class Trigger : public DriverTest, public testing::WithParamInterface<TriggerCase> {};

TEST_P(Trigger, ArgumentsMapToCameraModesAndTheShutterOutput) {
  const TriggerCase& c = GetParam();
  ASSERT_TRUE(open());
  void* buffer = nullptr;
  // A known exposure first, so a case that resends can be seen to carry 250000 µs.
  ASSERT_EQ(QVCamSetExp(1, &buffer, 0.25f, 0), 0);
  const int sent = camRequests(kSetDelayExposure);
  // The third argument becomes giSeqImages, checked as 5 below.
  ASSERT_EQ(QVCamSetTriggerMode(1, c.argument, 5), 0);
  EXPECT_EQ(camGet("trigger_mode"), c.cameraMode);
  EXPECT_EQ(pcoedge::S().giTriggerMode, c.cameraMode);
  EXPECT_EQ(camGet("shutter_signal"), c.shutterOutput);
  EXPECT_EQ(camRequests(kSetDelayExposure), sent + (c.sendsExposure ? 1 : 0));
  if (c.sendsExposure) {
    EXPECT_EQ(camGet("exposure"), 250000);
  }
  EXPECT_EQ(pcoedge::S().giSeqImages, 5);
  EXPECT_EQ(camGet("recording"), 1);
}

// Arguments 0 and 4 both give camera mode 2 with shutter output 1; only 2 and 3 resend the
// exposure, and both clear the shutter output.
INSTANTIATE_TEST_SUITE_P(Arguments, Trigger,
                         testing::Values(TriggerCase{1, 1, 1, false}, TriggerCase{2, 0, 0, true},
                                         TriggerCase{3, 3, 0, true}, TriggerCase{4, 2, 1, false},
                                         TriggerCase{0, 2, 1, false}));

// One camera: model and firmware set before open, the trigger argument and row count used, whether
// a set-up request is expected, and the two 32-bit words it must carry at bytes 6 and 10.
struct SetupCase {
  const char* name;
  int model;
  int firmware;  // major x 100 + minor
  int trigger;
  int rows;
  bool sent;
  uint32_t first, second;
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class CameraSetup : public DriverTest, public testing::WithParamInterface<SetupCase> {};

TEST_P(CameraSetup, WordsGoOnlyToAnEdge55FromFirmware516) {
  const SetupCase& c = GetParam();
  // Set before open so the driver reads this model and firmware while opening.
  camSet("model", c.model);
  camSet("firmware", c.firmware);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(open());
  testing::internal::GetCapturedStderr();
  QVCamGetVersion(1);  // reads the firmware version
  // Full usable width with the case's row count; the row count is what separates the 2160- and
  // 512-row cases.
  ASSERT_TRUE(config(info().maxUsableCols, c.rows));
  ASSERT_EQ(QVCamSetTriggerMode(1, c.trigger, 1), 0);
  // Exactly one set-up request when sent, none otherwise; model 42, or firmware 515, gets none.
  ASSERT_EQ(camRequests(kSetCameraSetup), c.sent ? 1 : 0);
  if (c.sent) {
    const std::vector<uint8_t> t = lastRequest(kSetCameraSetup);
    // Every sent case carries 3 in the word at byte 4.
    EXPECT_EQ(PCO_wGetU16(t.data(), 4), 3);
    EXPECT_EQ(u32At(t, 6), c.first);
    EXPECT_EQ(u32At(t, 10), c.second);
  }
}

// Firmware is major × 100 + minor, so 516 and 515 stand for 5.16 and 5.15; trigger 3 gives 8 and 8
// at full height and 8 and 0 at 512 rows, and trigger 1 gives 2 and 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraSetup,
    testing::Values(SetupCase{"external_control_full_height", 55, 516, 3, 2160, true, 8, 8},
                    SetupCase{"external_control_512_rows", 55, 516, 3, 512, true, 8, 0},
                    SetupCase{"software_trigger", 55, 516, 1, 2160, true, 2, 0},
                    SetupCase{"firmware_515", 55, 515, 3, 2160, false, 0, 0},
                    SetupCase{"edge42", 42, 516, 3, 2048, false, 0, 0}),
    [](const testing::TestParamInfo<SetupCase>& i) { return std::string(i.param.name); });

TEST_F(DriverTest, ExternallyTriggeredSequenceWalksThroughTheImages) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(config(128, 64));
  ASSERT_EQ(QVCamSetTriggerMode(1, 3, 3), 0);
  ASSERT_EQ(QVCamStartImageGrabSequence(1), 0);
  // Sensor column and row of image pixel 0: the camera's 1-based window start, made 0-based, plus
  // the ROI offset the driver keeps.
  const int col0 = static_cast<int>(camGet("x0")) - 1 + info().roiX1;
  const int row0 = static_cast<int>(camGet("y0")) - 1 + info().roiY1;
  // Three exposures, matching the 3 images given to the trigger mode.
  for (int n = 1; n <= 3; ++n) {
    void* buffer = nullptr;
    const int64_t triggers = camGet("triggers");
    ASSERT_EQ(QVCamExpose(1, &buffer, 0), 0);
    // Each Expose sends one DIO pulse, which the fixture routes to the simulated camera's trigger
    // input.
    EXPECT_EQ(camGet("triggers"), triggers + 1) << "the DIO pulse reached the camera";
    // giImageNumber names the next image of the sequence: 2, 3 and 4 after the three exposures,
    // then 1 again once the sequence stops.
    EXPECT_EQ(pcoedge::S().giImageNumber, n);
    const std::vector<uint16_t> image = read();
    EXPECT_EQ(image[0], pcosim_pixel(col0, row0, 5)) << "image " << n;
  }
  EXPECT_EQ(pcoedge::S().giImageNumber, 4);
  ASSERT_EQ(QVCamStopImageGrabSequence(1), 0);
  EXPECT_EQ(pcoedge::S().giImageNumber, 1);
  EXPECT_EQ(pcoedge::S().giSequenceActive, 0);
  // Stopping the sequence puts the camera back into trigger mode 1.
  EXPECT_EQ(camGet("trigger_mode"), 1);
  // Single exposures work again.
  EXPECT_EQ(exposeAndRead()[0], pcosim_pixel(col0, row0, 5));
}

TEST_F(DriverTest, DarkExposureClosesTheShutterOutputAndRestoresIt) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(config(64, 64, 1, 0.02f));
  void* buffer = nullptr;
  ASSERT_EQ(QVCamDark(1, &buffer, 0.05f, 2), 0);
  // After the dark exposure the shutter output is back at 1 and the camera again holds the
  // configured 20000 µs, not the dark's 0.05 s.
  EXPECT_EQ(camGet("shutter_signal"), 1);
  EXPECT_EQ(camGet("recording"), 1);
  // The timing method is back at 1, the conventional method.
  EXPECT_EQ(pcoedge::S().giExpTimingMethod, 1);
  EXPECT_FLOAT_EQ(info().exposure, 0.02f);
  EXPECT_EQ(camGet("exposure"), 20000);
  // The dark image is read like any other.
  EXPECT_EQ(read().size(), 64u * 64u);
}

TEST_F(DriverTest, DarkExposureThatCannotStartFailsAfterRestoring) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(config(64, 64, 1, 0.02f));
  // Makes the grabber's Fg_AcquireEx call fail, so the dark exposure cannot start.
  SIM_FG(pcosim_fg_fail)("Fg_AcquireEx", 1);
  void* buffer = nullptr;
  testing::internal::CaptureStderr();
  // Returns 1, and the stderr message names the start of acquisition as the failing step.
  EXPECT_EQ(QVCamDark(1, &buffer, 0.05f, 2), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Expose->grabber->Start_Aquire(giNumFramesToAdd)"),
            std::string::npos);
  // Even on failure the shutter output, the exposure and recording are put back as before.
  EXPECT_EQ(camGet("shutter_signal"), 1);
  EXPECT_EQ(camGet("exposure"), 20000);
  EXPECT_EQ(camGet("recording"), 1);
}

TEST_F(DriverTest, StatusAndWaitReportAMissingImage) {
  SIM_CL(pcosim_set_time_scale)(0.001);
  ASSERT_TRUE(open());
  ASSERT_TRUE(config(64, 64));
  testing::internal::CaptureStderr();
  // Before any exposure the status is already reported as exposing.
  EXPECT_EQ(QVCamGetStatus(1), QVCAM_STATUS_EXPOSING);
  // No trigger reaches a camera that is not recording.
  ASSERT_EQ(pcoedge::Cam(1).PCO_SetRecordingState(0), 0u);
  void* buffer = nullptr;
  ASSERT_EQ(QVCamExpose(1, &buffer, 0), 0);
  PCOEdgeDriver* driver = static_cast<PCOEdgeDriver*>(QVCamGetDriver(1));
  // No image arrives, so Wait returns 1, and both the status query and the readout wait print the
  // grabber's error code.
  EXPECT_EQ(driver->Wait(1, 2), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("GetStatus:->grabber->Wait_For_Image->0xa0332005"), std::string::npos);
  EXPECT_NE(err.find("Wait READOUT->grabber->Wait_For_Image->0xa0332005"), std::string::npos);
  // With 0 as the second argument Wait returns 0 even though no image came.
  EXPECT_EQ(driver->Wait(1, 0), 0);
}

// ---- camera settings ----

TEST_F(DriverTest, CoolingSetPointStaysInTheCamerasRange) {
  ASSERT_TRUE(open());
  float t = 0;
  ASSERT_EQ(QVCamGetTemp(1, &t), 0);
  // The simulated camera reads 5.0 degrees.
  EXPECT_FLOAT_EQ(t, 5.0f);
  // 25 is accepted as the upper end of the range.
  EXPECT_EQ(QVCamSetTemp(1, 25.0f), 0);
  EXPECT_EQ(camGet("setpoint"), 25);
  EXPECT_EQ(QVCamSetTemp(1, -5.5f), 0);
  // The camera takes a whole number of degrees: -5.5 reaches it as -5, truncated toward zero,
  // while info keeps -5.5.
  EXPECT_EQ(camGet("setpoint"), -5);
  EXPECT_FLOAT_EQ(info().tempSetPoint, -5.5f);
  testing::internal::CaptureStderr();
  // Just above 25 is refused, and refusals leave the camera's set point at -5.
  EXPECT_EQ(QVCamSetTemp(1, 25.01f), 1);
  EXPECT_EQ(QVCamSetTemp(1, 30.0f), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SetTemp: requested temp 30.00 out of range (min -10.00, max 25.00).\n"), std::string::npos);
  EXPECT_EQ(camGet("setpoint"), -5);

  // A failed reading gives the set point.
  SIM_CL(pcosim_cam_inject_error)(0, 0x0610, 0x80001016, 0, 1);
  testing::internal::CaptureStderr();
  // The reading fails with 1 and gives back the stored -5.5, not the camera's -5.
  EXPECT_EQ(QVCamGetTemp(1, &t), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_FLOAT_EQ(t, -5.5f);
}

TEST_F(DriverTest, FanValuesAreCheckedBeforeTheCameraIsAsked) {
  ASSERT_TRUE(open());
  testing::internal::CaptureStdout();
  // A value of 101 and a mode of 2 are both refused before any request is sent, so only the USER
  // 40 call reaches the camera, giving one fan request in all.
  EXPECT_EQ(QVCamSetFan(1, 0, 101), 1);
  EXPECT_EQ(QVCamSetFan(1, 2, 50), 1);
  // Prints the camera's present mode and value, AUTO and 100 before any change.
  EXPECT_EQ(QVCamGetFanStatus(1), 0);
  EXPECT_EQ(QVCamSetFan(1, 1, 40), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Invalid fan value entry!\n"), std::string::npos);
  EXPECT_NE(out.find("Invalid fan mode entry!\n"), std::string::npos);
  EXPECT_NE(out.find("Current fan mode: AUTO  value: 100\n"), std::string::npos);
  EXPECT_NE(out.find("Current fan mode: USER  value: 40\n"), std::string::npos);
  EXPECT_EQ(camRequests(kSetFan), 1);
}

TEST_F(DriverTest, NoiseFilterAndPowerDownModesReArmTheCamera) {
  ASSERT_TRUE(open());
  testing::internal::CaptureStdout();
  // Mode 2 is refused and 1 accepted; power down likewise refuses 5 and accepts 1.
  EXPECT_EQ(QVCamSetNoiseFilterMode(1, 2), 1);
  EXPECT_EQ(QVCamSetNoiseFilterMode(1, 1), 0);
  EXPECT_EQ(QVCamSetPowerDownMode(1, 5), 1);
  EXPECT_EQ(QVCamSetPowerDownMode(1, 1), 0);
  // Returns 0 and prints the mode read back, 1.
  EXPECT_EQ(QVCamGetPowerDownMode(1), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Invalid noise filter correction mode entry!\n"), std::string::npos);
  EXPECT_NE(out.find("Current noise filter correction mode: 1\n"), std::string::npos);
  EXPECT_NE(out.find("Invalid power down mode entry!\n"), std::string::npos);
  EXPECT_NE(out.find("Current power down mode: 1\n"), std::string::npos);
  EXPECT_EQ(camGet("noise_filter"), 1);
  EXPECT_EQ(camGet("power_down"), 1);
  // Recording is back on after these setting changes.
  EXPECT_EQ(camGet("recording"), 1);
}

TEST_F(DriverTest, BadPixelCorrectionModes) {
  ASSERT_TRUE(open());
  testing::internal::CaptureStdout();
  // 257 is refused, and the camera is still recording afterwards.
  EXPECT_EQ(QVCamSetBadPixelCorrectionMode(1, 257), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("SetBadPixelCorrectionMode: Invalid entry!\n"),
            std::string::npos);
  EXPECT_EQ(camGet("recording"), 1);

  testing::internal::CaptureStdout();
  // 256 is accepted: the camera's correction drops to 0 and its hot_pixel setting becomes 256.
  EXPECT_EQ(QVCamSetBadPixelCorrectionMode(1, 256), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Hot pixel  mode: 256\n"), std::string::npos);
  EXPECT_NE(out.find("Warning: Please restart RK when finished to resume normal camera operation!\n"),
            std::string::npos);
  EXPECT_EQ(camGet("correction"), 0);
  EXPECT_EQ(camGet("hot_pixel"), 256);
  EXPECT_EQ(camGet("recording"), 1);
}

TEST_F(DriverTest, GainNumbers) {
  ASSERT_TRUE(open());
  float factor = 0;
  testing::internal::CaptureStdout();
  // Gain number 0 is refused with 1, yet the factor is still set to 1.0.
  EXPECT_EQ(QVCamGetGain(1, 0, &factor), 1);
  EXPECT_FLOAT_EQ(factor, 1.0f);
  // Only gain number 1 exists, so 2 is refused.
  EXPECT_EQ(QVCamSetGain(1, 2), 1);
  EXPECT_EQ(QVCamSetGain(1, 1), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("GetGain 1: 0 is an invalid gain number.\n"), std::string::npos);
  EXPECT_NE(out.find("SetGain: 2 is an invalid gain number. Valid Range: 1-1.\n"), std::string::npos);
}

}  // namespace
