// The PCO edge driver against the simulated libraries: open, readout region, pixel rate
// and data format, image read.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "qvcam/pco.edge/pco_err.h"
#include "qvcam/pco.edge/pco_vendor.h"
#include "tests/pco/pco_driver_fixture.h"

namespace {

using pcotest::camGet;
using pcotest::camRequests;
using pcotest::camSet;
using pcotest::DriverTest;

// Reads a parameter of simulated grabber board 0. FG_WIDTH comes back in bytes: 5120 for 2560
// pixels of two bytes.
int64_t fgParameter(int32_t id) { return SIM_FG(pcosim_fg_parameter)(0, id); }

// What the simulated camera sends for a sensor pixel (0-based), 16-bit packing.
uint16_t sensorPixel(int col, int row) { return pcosim_pixel(col, row, 5); }

// Pixels of an image that differ from the sensor region starting at (col0, row0).
int wrongPixels(const std::vector<uint16_t>& image, int nx, int ny, int col0, int row0, int packing = 5) {
  // Each image pixel (i, j) is compared with what the simulator sends at sensor column col0 + i,
  // row row0 + j. The caller must therefore give the zero-based sensor corner and the packing the
  // camera used.
  int wrong = 0;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i)
      if (image[static_cast<size_t>(j) * nx + i] != pcosim_pixel(col0 + i, row0 + j, packing)) ++wrong;
  return wrong;
}

TEST_F(DriverTest, OpensTheEdge55ForTheWholeSensor) {
  ASSERT_TRUE(open());
  const QVCamInfo& r = info();
  EXPECT_STREQ(r.typeName, "EDGE");
  EXPECT_STREQ(r.ccdName, "sCMOS_5.5");
  EXPECT_EQ(r.typeNum, 1);
  EXPECT_EQ(r.maxCols, 2560);
  EXPECT_EQ(r.maxRows, 2160);
  EXPECT_EQ(r.maxUsableCols, 2560);
  EXPECT_EQ(r.bits, 15);
  EXPECT_EQ(r.bytesPerPixel, 2);
  ASSERT_EQ(r.numSpeeds, 2);
  // Speeds are in kHz: 95333.333 matches the pixel_rate of 95333333 Hz checked below.
  EXPECT_DOUBLE_EQ(r.speeds[0], 95333.333);
  EXPECT_DOUBLE_EQ(r.speeds[1], 286000.0);
  EXPECT_FLOAT_EQ(r.electronsPerCount, 0.46f);
  ASSERT_EQ(r.numGains, 1);
  EXPECT_FLOAT_EQ(r.gains[0], 1.0f);
  EXPECT_EQ(r.maxBinX, 8);
  EXPECT_FLOAT_EQ(r.tempMin, -10);
  EXPECT_FLOAT_EQ(r.tempMax, 25);
  EXPECT_EQ(r.tempAdjustable, 1);
  EXPECT_FLOAT_EQ(r.exposure, 0.01f);
  EXPECT_EQ(r.nx, 2560);
  EXPECT_EQ(r.ny, 2160);
  EXPECT_EQ(r.mx, 2560);
  EXPECT_EQ(r.my, 2160);
  EXPECT_EQ(r.roiX1, 0);
  EXPECT_EQ(r.roiX2, 2560);
  // The camera: whole sensor, 10 ms, software trigger, edge-to-centre line order, armed and
  // recording, shutter output on.
  EXPECT_EQ(camGet("x0"), 1);
  EXPECT_EQ(camGet("x1"), 2560);
  EXPECT_EQ(camGet("y1"), 2160);
  // The camera holds the exposure in microseconds, so 0.01 s is 10000; 0.05 s later gives 50000.
  EXPECT_EQ(camGet("exposure"), 10000);
  EXPECT_EQ(camGet("trigger_mode"), 1);
  EXPECT_EQ(camGet("line_order"), 0x100);
  EXPECT_EQ(camGet("format"), 5);
  EXPECT_EQ(camGet("pixel_rate"), 95333333);
  EXPECT_EQ(camGet("recording"), 1);
  EXPECT_EQ(camGet("wavetable"), 1);
  EXPECT_EQ(camGet("shutter_signal"), 1);
  // 5120 bytes per grabber line is 2560 pixels at two bytes each under format 5.
  EXPECT_EQ(fgParameter(FG_WIDTH), 5120);
  EXPECT_EQ(fgParameter(FG_HEIGHT), 2160);
}

TEST_F(DriverTest, AnEdge42KeepsAUsableWidthOfWholeFortyColumns) {
  camSet("model", 42);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(open());
  // Its horizontal step of 4 is no multiple of 8.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("QVCamConfig: unhandled hstep condition (4)"),
            std::string::npos);
  const QVCamInfo& r = info();
  EXPECT_STREQ(r.ccdName, "sCMOS_4.2");
  EXPECT_EQ(r.maxCols, 2048);
  // 2040 is the largest multiple of 40 within 2048 (51 x 40), so the whole-sensor region ends at
  // x1 = 2040.
  EXPECT_EQ(r.maxUsableCols, 2040);
  EXPECT_EQ(r.bits, 16);
  EXPECT_EQ(camGet("x1"), 2040);
  // 2648 clocks per row at the first rate: half the rows sweep in 1024 row times.
  double ms = 0;
  ASSERT_EQ(QVCamGetRollShtrSweepTime(1, &ms), 0);
  // 1024 rows, half of 2048, times 2648 clocks over 95333.333 kHz gives about 28.44 ms.
  EXPECT_NEAR(ms, 1024 * 2648 / 95333.333, 1e-6);
}

TEST_F(DriverTest, SweepTimeIsHalfTheRowsAtTheRowTime) {
  ASSERT_TRUE(open());
  double ms = 0;
  ASSERT_EQ(QVCamGetRollShtrSweepTime(1, &ms), 0);
  // Half of 2160 rows is 1080; at 2624 clocks per row and 95333.333 kHz, the sweep takes about
  // 29.73 ms.
  EXPECT_NEAR(ms, 1080 * 2624 / 95333.333, 1e-6);
}

TEST_F(DriverTest, WithoutTheSerialLibraryOpenReportsAndFails) {
  // The serial-library path points at a file under the fixture's root that does not exist, so
  // opening the camera fails.
  setenv(PCO_CLSER_ENV, (root.str() + "/no-such-library.so").c_str(), 1);
  const int types[QVCAM_MAX_CAMERAS] = {QVCAM_DRIVER_PCO_EDGE, 0, 0, 0, 0, 0, 0, 0};
  int count = -1;
  testing::internal::CaptureStderr();
  // The failed open returns 1 and counts no camera. The report splits 0x80332006 into error flag
  // 1, device 51 (0x33), layer 2 and error 6. The hint prints the same code as the signed value
  // -2144133114.
  EXPECT_EQ(QVCamOpen(&count, types), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count, 0);
  for (const char* text :
       {"Open->camera.Open_Cam->0x80332006\n", "Error    = 1\n", "Dev Code = 51\n", "Lyr Code = 2\n",
        "Err Code = 6\n",
        "PCO Error= \"Driver error 80332006 at device 'CameraLink driver': Open driver or driver class failed.\"\n",
        "Known causes of camera initialization error -2144133114:\n",
        "1. the user is not part of the \"video\" group.\n", "   The typical location is \"/opt/siso\"\n"})
    EXPECT_NE(err.find(text), std::string::npos) << text << "\nin:\n" << err;
  EXPECT_EQ(QVCamGetNumCams(), 0);
}

struct OpenFailure {
  const char* name;
  void (*arrange)();
  const char* message;
};

void PrintTo(const OpenFailure& f, std::ostream* os) { *os << f.name; }

class FailedOpen : public DriverTest, public testing::WithParamInterface<OpenFailure> {};

// A failed open leaves neither camera nor grabber connected: the next open finds both free.
TEST_P(FailedOpen, ClosesWhatItOpened) {
  // Each case breaks one step of the open before the open starts.
  GetParam().arrange();
  const int types[QVCAM_MAX_CAMERAS] = {QVCAM_DRIVER_PCO_EDGE, 0, 0, 0, 0, 0, 0, 0};
  int count = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamOpen(&count, types), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(GetParam().message), std::string::npos);
  EXPECT_EQ(count, 0);

  // Resetting both simulated libraries removes the arranged failure, so only something held over
  // from the failed open could make this open fail.
  SIM_CL(pcosim_reset)();
  SIM_FG(pcosim_fg_reset)();
  ASSERT_TRUE(open());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedOpen,
    testing::Values(OpenFailure{"grabber", [] { SIM_FG(pcosim_fg_fail)("Fg_Init", 1); },
                                "Open->grabber.Open_Grabber->0x80332006"},
                    OpenFailure{"no_pixel_rate",
                                [] {
                                  // Both of the camera's pixel rates are zeroed, so it reports
                                  // none.
                                  camSet("pixel_rate_0", 0);
                                  camSet("pixel_rate_1", 0);
                                },
                                "Open: the camera reports no pixel rate.\n"},
                    OpenFailure{"recording_state",
                                [] {
                                  // The state query fails, so the request goes out, and is refused.
                                  SIM_CL(pcosim_cam_inject_error)(0, 0x0514, 0x80001016, 0, 1);
                                  SIM_CL(pcosim_cam_inject_error)(0, 0x0614, 0x80001016, 0, 1);
                                },
                                "Open->camera.PCO_SetRecordingState(0)->0x80001016"}),
    [](const testing::TestParamInfo<OpenFailure>& i) { return std::string(i.param.name); });

TEST_F(DriverTest, VersionNamesTheFirmwareAndKeepsItsNumber) {
  // 516 shows in the version text as processor 05.16 and is stored as 5.16.
  camSet("firmware", 516);
  ASSERT_TRUE(open());
  EXPECT_EQ(QVCamGetVersion(1), "4.00, Build: 1, Type: QVCAM_PCO 1.00, Cam 1, PCO processor 05.16, fpga 02.05");
  EXPECT_DOUBLE_EQ(pcoedge::S().gdFirmwareVersion, 5.16);
}

TEST(PcoErrorReport, SplitsTheCodeAndAddsTheHint) {
  testing::internal::CaptureStderr();
  // A null call name leaves the part between the arrows empty. Code 0 is not reported at all, so
  // "Quiet" never appears.
  pcoedge::vReportPCOError("Label", nullptr, 0x80332001);
  pcoedge::vReportPCOError("Quiet", "call", 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Quiet"), std::string::npos);
  const std::string expected =
      "===============================================================\n"
      "Label->->0x80332001\n"
      "Error    = 1\n"
      "Warning  = 0\n"
      "Err Flag = 0\n"
      "Dev Code = 51\n"
      "Lyr Code = 2\n"
      "Err Code = 1\n";
  // Only the head of the report is compared; the hint for 0x80332001 comes after it.
  EXPECT_EQ(err.substr(0, expected.size()), expected);
  EXPECT_NE(err.find("Is the camera power on?\n"), std::string::npos);
}

// ---- readout region ----

struct RegionCase {
  const char* name;
  int model;
  int stepH, stepV;  // -1: the model's
  // roiMethod is written into the driver state. A value of 1 programs a camera region around the
  // request, while 0 keeps the whole sensor, as in whole_sensor_method_0.
  int roiMethod;
  int nx, ny, bin;
  int x0, y0, x1, y1;  // region on the camera, 1-based inclusive
  // These give the offset of the requested window inside the camera region, in unbinned sensor
  // pixels.
  int roiX1, roiY1;
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

class Region : public DriverTest, public testing::WithParamInterface<RegionCase> {};

TEST_P(Region, IsCentredOnTheSensorOnItsSteps) {
  const RegionCase& c = GetParam();
  camSet("model", c.model);
  if (c.stepH >= 0) camSet("roi_step_h", c.stepH);
  if (c.stepV >= 0) camSet("roi_step_v", c.stepV);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(open());
  // The method is changed after open has set the whole-sensor region, and before config uses it.
  pcoedge::S().giRoiMethod = c.roiMethod;
  ASSERT_TRUE(config(c.nx, c.ny, c.bin));
  // Warnings differ from case to case and are discarded.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(camGet("x0"), c.x0);
  EXPECT_EQ(camGet("y0"), c.y0);
  EXPECT_EQ(camGet("x1"), c.x1);
  EXPECT_EQ(camGet("y1"), c.y1);
  const QVCamInfo& r = info();
  // mx and my are the inclusive extents of the camera region, for example 1600 - 961 + 1 = 640.
  EXPECT_EQ(r.mx, c.x1 - c.x0 + 1);
  EXPECT_EQ(r.my, c.y1 - c.y0 + 1);
  EXPECT_EQ(r.roiX1, c.roiX1);
  EXPECT_EQ(r.roiX2, c.roiX1 + c.nx * c.bin);
  EXPECT_EQ(r.roiY1, c.roiY1);
  EXPECT_EQ(r.roiY2, c.roiY1 + c.ny * c.bin);
  EXPECT_EQ(r.roiType, 0);
  EXPECT_EQ(camGet("recording"), 1);
}

// In default_steps_512, the 512 centred columns start at zero-based 1024. The region widens to 640
// columns from zero-based 960 (x0 = 961), so roiX1 = 1024 - 960 = 64. With step 40, the region is
// 560 columns from 1000, which gives 24. binned_2x2 covers 512 x 400 sensor pixels starting at row
// (2160 - 400) / 2 = 880. The Edge 4.2 centres 512 within its usable 2040: (2040 - 512) / 2 = 764.
INSTANTIATE_TEST_SUITE_P(
    Cases, Region,
    testing::Values(RegionCase{"default_steps_512", 55, -1, -1, 1, 512, 512, 1, 961, 825, 1600, 1336, 64, 0},
                    RegionCase{"step_20_used_as_40", 55, 20, 1, 1, 512, 512, 1, 1001, 825, 1560, 1336, 24, 0},
                    RegionCase{"step_40", 55, 40, 1, 1, 512, 512, 1, 1001, 825, 1560, 1336, 24, 0},
                    RegionCase{"whole_sensor_method_0", 55, 20, 1, 0, 512, 512, 1, 1, 1, 2560, 2160, 1024, 824},
                    RegionCase{"binned_2x2", 55, -1, -1, 1, 256, 200, 2, 961, 881, 1600, 1280, 64, 0},
                    RegionCase{"edge42_width_2040", 42, -1, -1, 1, 512, 512, 1, 765, 769, 1276, 1280, 0, 0},
                    RegionCase{"step_0_used_as_1", 55, 0, 8, 1, 511, 512, 1, 1025, 825, 1536, 1336, 0, 0}),
    [](const testing::TestParamInfo<RegionCase>& i) { return std::string(i.param.name); });

TEST_F(DriverTest, ARepeatedRegionOnlySetsTheExposure) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(config(512, 512, 1, 0.01f));
  // A refusal of 0x0311 later shows as PCO_SetROI. Its count must not move when only the exposure
  // changes, while 0x0212 goes out once more.
  const int roi = camRequests(0x0311), delay = camRequests(0x0212);
  ASSERT_TRUE(config(512, 512, 1, 0.05f));
  EXPECT_EQ(camRequests(0x0311), roi);
  EXPECT_EQ(camRequests(0x0212), delay + 1);
  EXPECT_EQ(camGet("exposure"), 50000);
  EXPECT_FLOAT_EQ(info().exposure, 0.05f);
}

TEST_F(DriverTest, RefusedRegionsLeaveTheRecordAsTheCameraIs) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(config(512, 512));
  struct Refusal {
    int nx, ny, bin;
    const char* message;
  };
  // 1200 rows at binning 2 need 2400 sensor rows, more than the 2160 available.
  const Refusal refusals[] = {{64, 64, 16, "Config: invalid binning 16x16 (max is 8x8)\n"},
                              {2561, 64, 1, "Config: too many cols (2561 requested, 2560 available)\n"},
                              {64, 1200, 2, "Config: too many rows (2400 requested, 2160 available)\n"}};
  for (const Refusal& f : refusals) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config(f.nx, f.ny, f.bin));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(f.message), std::string::npos) << f.message;
    // Each refusal leaves the earlier record in place: 512 columns, binning 1 and the 640-column
    // camera region.
    EXPECT_EQ(info().nx, 512);
    EXPECT_EQ(info().bx, 1);
    EXPECT_EQ(info().mx, 640);
  }
  // A region the camera refuses: asking again for the old one programs the camera again.
  SIM_CL(pcosim_cam_inject_error)(0, 0x0311, 0x80001016, 0, 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(config(256, 256));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Config->camera.PCO_SetROI->0x80001016"), std::string::npos);
  ASSERT_TRUE(config(512, 512));
  // The camera is back on the default-step region for 512 columns, and recording again.
  EXPECT_EQ(info().mx, 640);
  EXPECT_EQ(camGet("x0"), 961);
  EXPECT_EQ(camGet("recording"), 1);
}

TEST_F(DriverTest, RoiTypesOtherThanCentralAreCentralAllTheSame) {
  ASSERT_TRUE(open());
  void* buffer = nullptr;
  testing::internal::CaptureStderr();
  // The ninth argument is the ROI type. Type 2 draws a warning, yet the call succeeds with the
  // central region at x0 = 961 and roiType recorded as 0.
  EXPECT_EQ(QVCamConfig(1, &buffer, 512, 512, 0, 0, 1, 1, 2, 0.01f), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Config: ROI type 2 not supported. Only central ROI type (0) is allowed.\n"),
            std::string::npos);
  EXPECT_EQ(camGet("x0"), 961);
  EXPECT_EQ(info().roiType, 0);
}

// ---- pixel rate and data format ----

TEST_F(DriverTest, FastRateOverAWideRegionSendsPacked12BitPixels) {
  ASSERT_TRUE(open());
  ASSERT_EQ(QVCamSetSpeed(1, 2), 0);
  // Speed 2 selects 286 MHz and, over the full 2560 columns, format 7 with 12-bit pixels.
  EXPECT_EQ(camGet("pixel_rate"), 286000000);
  EXPECT_EQ(camGet("format"), 7);
  EXPECT_EQ(info().bits, 12);
  // The grabber's lines follow the packing at once (2560 pixels in 3840 bytes).
  EXPECT_EQ(fgParameter(FG_WIDTH), 3840);
  EXPECT_EQ(camGet("recording"), 1);
  // The packed frame still decodes to the simulator's values for every pixel.
  std::vector<uint16_t> image = exposeAndRead();
  EXPECT_EQ(wrongPixels(image, 2560, 2160, 0, 0, 7), 0);

  // Going back to speed 1 restores format 5, 15 bits and 5120-byte grabber lines.
  ASSERT_EQ(QVCamSetSpeed(1, 1), 0);
  EXPECT_EQ(camGet("format"), 5);
  EXPECT_EQ(info().bits, 15);
  EXPECT_EQ(fgParameter(FG_WIDTH), 5120);
  image = exposeAndRead();
  EXPECT_EQ(wrongPixels(image, 2560, 2160, 0, 0), 0);
}

TEST_F(DriverTest, NarrowRegionsStayUncompressedAtTheFastRate) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(config(1920, 1024));
  ASSERT_EQ(QVCamSetSpeed(1, 2), 0);
  // At 1920 columns, the fast rate keeps format 5. expMin is one row time: 2624 clocks / 286000
  // kHz is about 0.00917 ms, or 9.17e-6 s after the division by 1000.
  EXPECT_EQ(info().mx, 1920);
  EXPECT_EQ(camGet("format"), 5);
  EXPECT_EQ(info().bits, 15);
  // Row time at the fast rate.
  EXPECT_FLOAT_EQ(info().expMin, static_cast<float>(2624 / 286000.0 / 1000));
}

TEST_F(DriverTest, SpeedNumbersOutsideTheRatesAreRefused) {
  ASSERT_TRUE(open());
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamSetSpeed(1, 3), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("SetSpeed: 3 is an invalid speed number. Valid Range: 1-2.\n"),
            std::string::npos);
  // The refused number leaves the speed at 1.
  EXPECT_EQ(info().speed, 1);
}

TEST_F(DriverTest, ReadoutModes) {
  ASSERT_TRUE(open());
  EXPECT_EQ(QVCamSetReadoutMode(1, 0x200), 0);
  EXPECT_EQ(camGet("line_order"), 0x200);
  // Mode 3 leaves the camera's line order at 0x100.
  EXPECT_EQ(QVCamSetReadoutMode(1, 3), 0);
  EXPECT_EQ(camGet("line_order"), 0x100);
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamSetReadoutMode(1, 0x500), 1);  // the camera refuses it
  const std::string err = testing::internal::GetCapturedStderr();
  // 0x500 is printed in decimal as 1280. It is sent anyway, and the camera's refusal comes back
  // through the transfer-parameter call.
  EXPECT_NE(err.find("SetReadoutMode: 1280 may be an invalid PCO readout mode. Trying anyway...\n"), std::string::npos);
  EXPECT_NE(err.find("iSetPCOImageFormat->camera.PCO_SetTransferParameter"), std::string::npos);
  // The mode that failed is tried again, not taken as set.
  EXPECT_EQ(QVCamSetReadoutMode(1, 0x100), 0);
  EXPECT_EQ(camGet("line_order"), 0x100);
}

// ---- image read ----

TEST_F(DriverTest, ReadsTheCentreOfTheSensorDecodedFromItsLineOrder) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(config(512, 512));
  std::vector<uint16_t> image = exposeAndRead();
  EXPECT_EQ(wrongPixels(image, 512, 512, 1024, 824), 0);
  // The corner is sensor column (2560 - 512) / 2 = 1024 and row (2160 - 512) / 2 = 824. The
  // simulator's pixel there joins the low bytes of row and column.
  EXPECT_EQ(image[0], ((824 & 0xFF) << 8) | (1024 & 0xFF));
  EXPECT_EQ(saturated, 1);  // row 1023, column 1279 holds 0xFFFF
  // smallest, largest and saturated are fixture fields filled in by the read.
  EXPECT_FLOAT_EQ(smallest, 0);
  EXPECT_FLOAT_EQ(largest, 65535);

  // Mirrored left to right.
  image = exposeAndRead(2);
  // Transform 2 puts the last column, 1024 + 511 = 1535, first and column 1024 at index 511.
  EXPECT_EQ(image[0], sensorPixel(1535, 824));
  EXPECT_EQ(image[511], sensorPixel(1024, 824));
}

struct CropCase {
  const char* name;
  int stepH;
  int nx, ny, speed;
  int packing;
};

void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }

class Crop : public DriverTest, public testing::WithParamInterface<CropCase> {};

// With a step of 2 the readout is 4 columns off a multiple of 8: the grabber's lines are
// longer than the region and the frame is cut back to it.
TEST_P(Crop, RegionsOffTheGrabbersLineLengthReadWhole) {
  const CropCase& c = GetParam();
  camSet("roi_step_h", c.stepH);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(open());
  ASSERT_TRUE(config(c.nx, c.ny));
  ASSERT_EQ(QVCamSetSpeed(1, c.speed), 0);
  testing::internal::GetCapturedStderr();
  const QVCamInfo& r = info();
  // The region width must be off a multiple of 8 for the grabber lines to be longer than the
  // region.
  ASSERT_NE(r.mx % 8, 0);
  const std::vector<uint16_t> image = exposeAndRead();
  // This is the sensor column of the first image pixel: the camera's 1-based x0 made zero-based,
  // plus the window's offset in the region. Rows are handled the same way.
  const int col0 = static_cast<int>(camGet("x0")) - 1 + r.roiX1, row0 = static_cast<int>(camGet("y0")) - 1 + r.roiY1;
  EXPECT_EQ(wrongPixels(image, c.nx, c.ny, col0, row0, c.packing), 0);
}

// 506 columns at speed 1 arrive as 16-bit pixels. 1986 columns at speed 2 arrive packed as 12-bit,
// whereas 1920 columns did not.
INSTANTIATE_TEST_SUITE_P(Cases, Crop,
                         testing::Values(CropCase{"16bit", 2, 506, 300, 1, 5},
                                         CropCase{"12bit", 2, 1986, 100, 2, 7}),
                         [](const testing::TestParamInfo<CropCase>& i) { return std::string(i.param.name); });

TEST_F(DriverTest, BinnedImagesAreMeansOfTheirBlocks) {
  ASSERT_TRUE(open());
  // 256 x 256 at binning 2 covers the same 512 x 512 sensor window as the unbinned read.
  ASSERT_TRUE(config(256, 256, 2));
  const std::vector<uint16_t> image = exposeAndRead();
  // Region columns 961.., rows 825..: block (0,0) is sensor columns 1024-1025, rows 824-825.
  const int sum = sensorPixel(1024, 824) + sensorPixel(1025, 824) + sensorPixel(1024, 825) + sensorPixel(1025, 825);
  // The integer division truncates, as the driver's block mean does.
  EXPECT_EQ(image[0], sum / 4);
}

TEST_F(DriverTest, ReadWithoutAnExposureFailsAfterTheWait) {
  // Simulated time runs at a hundredth of real time, so the failed wait ends quickly.
  SIM_CL(pcosim_set_time_scale)(0.01);
  ASSERT_TRUE(open());
  ASSERT_TRUE(config(64, 64));
  testing::internal::CaptureStderr();
  std::vector<uint16_t> image = read(0, 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("iReadSingleImageFromME4:->grabber->Wait_For_Image"),
            std::string::npos);
  EXPECT_EQ(image[0], 0xABCD);  // untouched
}

TEST_F(DriverTest, SavesTheLastImageWhenAsked) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(config(64, 32));
  // This is set directly in the driver state after open. The next read then writes the image to
  // data/qvcam_pco_edge.img under the root.
  pcoedge::S().giSaveLastImage = 1;
  // Writing a placeholder file creates the data directory the image goes into.
  root.write("data/.keep", "");
  testing::internal::CaptureStdout();
  const std::vector<uint16_t> image = exposeAndRead();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Saving last image to " + root.str() +
                                                        "/data/qvcam_pco_edge.img...\n"),
            std::string::npos);
  const std::string bytes = root.read("data/qvcam_pco_edge.img");
  ASSERT_EQ(bytes.size(), image.size() * 2);
  // The file holds two bytes per pixel, low byte first.
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), image[0] & 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), image[0] >> 8);
}

}  // namespace
