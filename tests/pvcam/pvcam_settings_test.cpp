/*
 * Checks that the PVCAM driver's settings calls reach the simulated camera library as intended.
 * Each test configures the simulation with camera text and opens the driver through the fixture,
 * which clears the transcript afterwards, so lines() shows only what the test's own calls sent. A
 * test then calls a QVCam setter or getter and compares four things: the exact text the driver
 * printed to stderr, the last transcript lines, the simulated camera's fields read with
 * pvcamsim_get, and the driver's QVCamInfo. Each test calls closeAll before it opens a different
 * configuration.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "tests/pvcam/pvcam_support.h"

namespace {

using pvtest::PvcamTest;

// Builds the configuration for one camera of 100 by 100 pixels with a speed-table gain limit of 4.
// The extra text is appended verbatim after the last newline, so each of its lines except the last
// must end in a newline of its own.
std::string camera(const char* name, const char* extra = "") {
  return std::string("[camera]\nname = ") + name + "\nsize = 100 100\nmax_gain = 4\n" + extra;
}

// One table row: the camera name, the chip text (empty means no chip or em_max line), the gain
// number passed to QVCamSetGain, the last transcript line expected, and the exact stderr text
// expected (empty when nothing should be printed).
struct GainCase {
  const char* name;
  const char* chip;
  int n;
  const char* line;     // what reaches the camera last
  const char* message;  // on the error output
};

// A fixture parameterised by GainCase, so each table row runs as its own test with fresh setup and
// teardown.
class Gains : public PvcamTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(Gains, GainNumberSelectsTheModelsSetting) {
  const GainCase& c = GetParam();
  // em_max = 1000 gives the simulated camera an EM multiplier, which makes its gain parameters
  // available and gives it two readout ports.
  const std::string chip = std::string("chip = ") + c.chip + "\nem_max = 1000\n";
  testing::internal::CaptureStderr();
  // The chip and em_max lines are added only when the row names a chip, because an empty chip
  // would otherwise still switch on the EM multiplier.
  ASSERT_EQ(open(camera(c.name, *c.chip ? chip.c_str() : "")), 1);
  // Drops whatever the open printed, so the capture that follows holds only the gain call's
  // output.
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  // The rows hold refusals and successes alike: what was printed and sent is what they check.
  (void)QVCamSetGain(1, c.n);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  // Checked first because back() on an empty vector is undefined.
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines().back(), c.line);
}

// With em_max = 1000, the last EVOLVE row asks for the simulation's upper bound. pl_set_param
// refuses any multiplier above em_max with a range error, so that row would then leave no new
// transcript line.
INSTANTIATE_TEST_SUITE_P(
    Table, Gains,
    ::testing::Values(GainCase{"Quantix", "", 1, "pl_spdtab_set_gain 0 2", ""},
                      GainCase{"Quantix", "", 3, "pl_spdtab_set_gain 0 1", ""},
                      GainCase{"CoolSNAP HQ2", "", 3, "pl_spdtab_set_gain 0 3", ""},
                      GainCase{"CoolSNAP HQ2", "", 1, "pl_spdtab_set_gain 0 1", ""},
                      GainCase{"PXL", "", 2, "pl_spdtab_set_gain 0 4", ""},
                      GainCase{"CH300", "", 2, "pl_spdtab_set_gain 0 2", ""},
                      GainCase{"Mystery", "", 4, "pl_spdtab_set_gain 0 1",
                               "SetGain: camera 1 has an unknown camera type (0).\n"},
                      // EVOLVE cameras step their multiplier: 1, then 5 per gain up to 100,
                      // then 50, then 100.
                      GainCase{"PM1394CAM", "EVOLVE- 512", 1, "pl_set_param 0 0x06020219 1", ""},
                      GainCase{"PM1394CAM", "EVOLVE- 512", 21, "pl_set_param 0 0x06020219 100", ""},
                      GainCase{"PM1394CAM", "EVOLVE- 512", 22, "pl_set_param 0 0x06020219 150", ""},
                      GainCase{"PM1394CAM", "EVOLVE- 512", 32, "pl_set_param 0 0x06020219 1000", ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// kCoolSnap allows speed-table gains 1 to 3, so 4 and 0 are refused with a return of 1 and one
// line each on stderr.
TEST_F(PvcamTest, RefusedGains) {
  ASSERT_EQ(open(pvtest::kCoolSnap), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamSetGain(1, 4), 1);
  EXPECT_EQ(QVCamSetGain(1, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "SetGain: invalid gain number (4, max=3).\nSetGain: invalid gain number (0, max=3).\n");
  float factor = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamGetGain(1, 4, &factor), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "GetGain 1: 4 is an invalid gain number.\n");
  pvtest::closeAll();

  // An EM multiplier whose maximum cannot be read keeps the gain it had.
  ASSERT_EQ(open(pvtest::kCascade, 2), 2);
  const int before = info(1).gain;
  // Arms one injected failure, so the driver's next pl_get_param call fails with the simulation's
  // injected error.
  SIM(pvcamsim_fail)("pl_get_param", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamSetGain(1, 7), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "GetGain: invalid EMCCD gain parameter...\n");
  EXPECT_EQ(info(1).gain, before);
}

// A setpoint goes to the library in hundredths of a degree: -70.55 becomes -7055, and the same
// value is read back from both the info record and QVCamGetTemp.
TEST_F(PvcamTest, TemperatureSetPoint) {
  ASSERT_EQ(open(pvtest::kCoolSnap), 1);
  EXPECT_EQ(QVCamSetTemp(1, -70.55f), 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"pl_ccd_set_tmp_setpoint 0 -7055"});
  EXPECT_FLOAT_EQ(info(1).tempSetPoint, -70.55f);
  float celsius = 0;
  EXPECT_EQ(QVCamGetTemp(1, &celsius), 0);
  EXPECT_FLOAT_EQ(celsius, -70.55f);

  // Beyond 16 bits the hundredths would wrap into the range (650 became -536).
  clearTranscript();
  testing::internal::CaptureStderr();
  // Against kCoolSnap's range of -8000 to 2500 hundredths, 650 degrees gives 65000, which is too
  // high, and -80.01 gives -8001, which is too low.
  EXPECT_EQ(QVCamSetTemp(1, 650.0f), 1);
  EXPECT_EQ(QVCamSetTemp(1, -80.01f), 1);
  // NaN is refused even though its printed request of 0 lies inside the range.
  EXPECT_EQ(QVCamSetTemp(1, std::nanf("")), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "SetTemp: requested temp 65000 out of min -8000 max 2500 range.\n"
            "SetTemp: requested temp -8001 out of min -8000 max 2500 range.\n"
            "SetTemp: requested temp 0 out of min -8000 max 2500 range.\n");
  // A refused setpoint sends nothing to the library.
  EXPECT_EQ(transcript(), "");
  EXPECT_EQ(QVCamSetTemp(1, 25.0f), 0);
  pvtest::closeAll();

  // With a range of 0 to 1, the simulation clamps its initial setpoint of 2000 to 1 hundredth.
  // pl_ccd_get_tmp returns that 1, which the message shows as 0.01C.
  ASSERT_EQ(open(camera("MicroMAX", "temp_range = 0 1\n")), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamSetTemp(1, 0.0f), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "SetTemp: \"MicroMAX\" temp not adjustable. Current temp=0.01C\n");
}

// One QVCamSetClear case: the camera configuration, the pre, cycles and post arguments, the
// clear_mode and clear_cycles the simulation should then hold, and the name and expected value of
// the simulated field that goes with that mode.
struct ClearCase {
  const char* camera;
  int pre, cycles, post;
  int mode, sentCycles;
  const char* extra;  // the parameter that goes with the mode
  int extraValue;
};

// The EVOLVE configuration is held in a named string so that the c_str pointers stored in the
// table stay valid for the whole loop.
TEST_F(PvcamTest, ClearModes) {
  const std::string evolve = camera("PM1394CAM", "chip = EVOLVE- 512\nem_max = 1000\n");
  // The row with cycles of -5 expects 0 cycles to reach the camera. The Cascade and EVOLVE rows
  // check pclock in place of pmode.
  const ClearCase table[] = {
      {pvtest::kCoolSnap, 0, 2, 0, 0, 2, "pmode", 4},   {pvtest::kCoolSnap, 0, 2, 1, 3, 2, "pmode", 4},
      {pvtest::kCoolSnap, 2, 3, 0, 2, 3, "pmode", 0},   {pvtest::kCoolSnap, 2, 3, 1, 5, 3, "pmode", 4},
      {pvtest::kCoolSnap, 1, -5, 0, 1, 0, "pmode", 4},  {pvtest::kCoolSnap, 7, 1, 1, 5, 1, "pmode", 4},
      {pvtest::kCascade, 0, 2, 0, 0, 2, "pclock", 1},   {pvtest::kCascade, 1, 2, 0, 1, 2, "pclock", 0},
      {evolve.c_str(), 0, 4, 0, 1, 1, "pclock", 1},     {evolve.c_str(), 1, 4, 1, 5, 4, "pclock", 1},
  };
  for (const ClearCase& c : table) {
    // Every row opens the cameras afresh, so no clear setting carries over from the previous row.
    ASSERT_GE(open(c.camera), 1);
    EXPECT_EQ(QVCamSetClear(1, c.pre, c.cycles, c.post), 0);
    // On failure, the pre and post arguments printed after the check identify the row.
    EXPECT_EQ(SIM(pvcamsim_get)(0, "clear_mode"), c.mode) << c.pre << "," << c.post;
    EXPECT_EQ(SIM(pvcamsim_get)(0, "clear_cycles"), c.sentCycles) << c.pre << "," << c.post;
    EXPECT_EQ(SIM(pvcamsim_get)(0, c.extra), c.extraValue) << c.pre << "," << c.post;
    // The camera is set up again for its next exposure.
    EXPECT_EQ(lines().back().rfind("pl_exp_setup_seq 0 1 1 ", 0), 0u);
    pvtest::closeAll();
  }

  ASSERT_EQ(open(pvtest::kCoolSnap), 1);
  int pre = -1, cycles = -1, post = -1;
  // Setting pre to 2 reads back as 1, while a pre of 0 reads back as 0, so a round trip does not
  // always return what was set.
  ASSERT_EQ(QVCamSetClear(1, 2, 3, 1), 0);
  EXPECT_EQ(QVCamGetClear(1, &pre, &cycles, &post), 0);
  EXPECT_EQ(pre, 1);
  EXPECT_EQ(cycles, 3);
  EXPECT_EQ(post, 1);
  ASSERT_EQ(QVCamSetClear(1, 0, 3, 1), 0);
  EXPECT_EQ(QVCamGetClear(1, &pre, &cycles, &post), 0);
  EXPECT_EQ(pre, 0);
  EXPECT_EQ(post, 1);
}

TEST_F(PvcamTest, CameraSettingsReachTheLibrary) {
  ASSERT_EQ(open(pvtest::kCoolSnap), 1);
  // Delays are given in seconds and reach the library in milliseconds: 0.025 becomes 25 and 0.04
  // becomes 40.
  EXPECT_EQ(QVCamSetShutterOpenDelay(1, 0.025f), 0);
  EXPECT_EQ(QVCamSetShutterCloseDelay(1, 0.04f), 0);
  EXPECT_EQ(SIM(pvcamsim_get)(0, "open_delay"), 25);
  EXPECT_EQ(SIM(pvcamsim_get)(0, "close_delay"), 40);
  float seconds = 0;
  EXPECT_EQ(QVCamGetShutterOpenDelay(1, &seconds), 0);
  EXPECT_FLOAT_EQ(seconds, 0.025f);
  EXPECT_EQ(QVCamGetShutterCloseDelay(1, &seconds), 0);
  EXPECT_FLOAT_EQ(seconds, 0.04f);

  // A speed change applies the gain again.
  clearTranscript();
  // Speed numbers start at 1 while table entries start at 0, so speed 1 selects entry 0. The
  // speed-table gain of 2 is then sent again.
  EXPECT_EQ(QVCamSetSpeed(1, 1), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"pl_spdtab_set_num 0 0", "pl_spdtab_set_gain 0 2"}));
  EXPECT_EQ(info(1).speed, 1);
  // Speeds outside the table are refused before anything is formed from them (2 speeds here).
  for (int speed : {3, 0, -5, INT_MIN}) {
    clearTranscript();
    testing::internal::CaptureStderr();
    EXPECT_EQ(QVCamSetSpeed(1, speed), 1) << speed;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SetSpeed: " + std::to_string(speed) + " is an invalid speed number. Valid Range: 1-2.\n");
    EXPECT_TRUE(lines().empty()) << speed;
    EXPECT_EQ(info(1).speed, 1) << speed;
  }
  // A speed the library refused is not kept.
  SIM(pvcamsim_fail)("pl_spdtab_set_num", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamSetSpeed(1, 2), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("SetSpeed: unable to switch to speed number 2.\n"),
            std::string::npos);
  EXPECT_EQ(info(1).speed, 1);
  EXPECT_EQ(QVCamSetSpeed(1, 2), 0);
  EXPECT_EQ(info(1).speed, 2);

  // Interline cameras know readout modes 0 to 4 only.
  testing::internal::CaptureStderr();
  // kCoolSnap is taken by the driver as an interline camera, which accepts readout modes 0 to 4
  // only.
  EXPECT_EQ(QVCamSetReadoutMode(1, 7), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "SetReadoutMode: invalid readout mode (7).\n");
  EXPECT_EQ(QVCamSetReadoutMode(1, 4), 0);
  double ms = -1;
  EXPECT_EQ(QVCamGetRollShtrSweepTime(1, &ms), 0);
  EXPECT_EQ(ms, 0);
  // The third value passed to QVCamSetBinMethod is stored in binMethod[2].
  EXPECT_EQ(QVCamSetBinMethod(1, 3, 4, 5), 0);
  EXPECT_EQ(info(1).binMethod[2], 5);
  int gains = 0;
  // The number of gains follows max_gain = 3 in kCoolSnap.
  EXPECT_EQ(QVCamGetNumGains(1, &gains), 0);
  EXPECT_EQ(gains, 3);
  testing::internal::CaptureStderr();
  // QVCamReadNext returns 1 and prints a message without reading any of its null arguments.
  EXPECT_EQ(QVCamReadNext(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr,
                          0, 0, 0, nullptr, nullptr),
            1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ReadNext: not yet implemented in qvcam_pvcam.\n");
  pvtest::closeAll();

  ASSERT_EQ(open(pvtest::kCascade, 2), 2);
  // The Cascade accepts readout mode 7, which the interline camera refused.
  EXPECT_EQ(QVCamSetReadoutMode(1, 7), 0);
  pvtest::closeAll();
  // A chip named EVOLVE-512-DELTA gives a roll-shutter sweep time of 0.3 ms and an initial
  // setpoint of -80 degrees.
  ASSERT_EQ(open(camera("PM1394CAM", "chip = EVOLVE-512-DELTA\nem_max = 1000\n"), 2), 2);
  EXPECT_EQ(QVCamGetRollShtrSweepTime(1, &ms), 0);
  EXPECT_DOUBLE_EQ(ms, 0.3);
  EXPECT_EQ(info(1).tempSetPoint, -80);
}

}  // namespace
