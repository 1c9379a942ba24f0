/*
 * Tests how QVCamSetupCCDCoords turns image size, binning, skip and ROI type into a readout
 * window. The record comes either from sensor() or from an emulated camera. The parameterised
 * cases compare every field the call writes and the exact stderr text. The refusal cases compare
 * the record byte for byte before and after a bad request. Further tests round-trip pixel indexes
 * through QVCamConvertCoords, keep the constant origin on the usable sensor, and read the camera
 * report through a POSIX memory stream.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "qvcam/qvcam.h"
#include "tests/qvcam/qvcam_fixture.h"

namespace {

using qvtest::EmulatorCameras;

// A 1610 x 1410 sensor with 1600 x 1400 usable pixels.
QVCamInfo sensor() {
  // iInitCamInfo fills in the defaults first, so only the sensor sizes below differ from a fresh
  // record.
  QVCamInfo r;
  iInitCamInfo(&r);
  // The 10 spare columns and rows leave a 5-pixel margin on each side of the centred usable area,
  // so the central case starts at 6 and ends at 1605.
  r.maxCols = r.nomCols = 1610;
  r.maxRows = r.nomRows = 1410;
  r.maxUsableCols = 1600;
  r.maxUsableRows = 1400;
  return r;
}

struct GeometryCase {
  const char* name;
  int nx, ny, bx, by, sx, sy, type;
  int ox, oy;  // constant origin
  // expected
  int sxOut, sxb, roiX1, roiY1, roiX2, roiY2, nx0, ny0, xc, yc, typeOut;
};

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, ComputesTheWindow) {
  const GeometryCase& c = GetParam();
  QVCamInfo r = sensor();
  r.ox = c.ox;
  r.oy = c.oy;
  // Stderr is captured so that the invalid-type warning can be compared exactly and valid types
  // can be shown to print nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamSetupCCDCoords(r, c.nx, c.ny, c.bx, c.by, c.sx, c.sy, c.type), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.sx, c.sxOut);
  EXPECT_EQ(r.sxb, c.sxb);
  EXPECT_EQ(r.roiX1, c.roiX1);
  EXPECT_EQ(r.roiY1, c.roiY1);
  EXPECT_EQ(r.roiX2, c.roiX2);
  EXPECT_EQ(r.roiY2, c.roiY2);
  EXPECT_EQ(r.nx0, c.nx0);
  EXPECT_EQ(r.ny0, c.ny0);
  EXPECT_EQ(r.xc, c.xc);
  EXPECT_EQ(r.yc, c.yc);
  EXPECT_EQ(r.roiType, c.typeOut);
  // The invariants every reader of the record relies on.
  EXPECT_EQ(r.mx, r.bx * r.nx0);
  EXPECT_EQ(r.my, r.by * r.ny0);
  if (c.type != c.typeOut) {
    EXPECT_EQ(err, "QVCamSetupCCDCoords: invalid CCD ROI type (" + std::to_string(c.type) +
                       "). Using CENTRAL_CCD_ROI.\n");
  } else {
    EXPECT_EQ(err, "");
  }
}

// In central_skip_below_bin the skip 1 rises to the bin 4, giving nx0 101 and a 404-wide window
// centred on 806, from 604 to 1007. In origin the skip 5 drops to 4, a multiple of bin 2, so the
// window starts at 300 − 4 = 296. In origin_raised_to_1 the start 100 − 150 would be below 1, so
// it becomes 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Geometry,
    ::testing::Values(
        GeometryCase{"central_full", 1600, 1400, 1, 1, 0, 0, 0, 0, 0,
                     0, 0, 6, 6, 1605, 1405, 1600, 1400, 806, 706, 0},
        GeometryCase{"central_skip_below_bin", 100, 100, 4, 4, 1, 0, 0, 0, 0,
                     4, 1, 604, 506, 1007, 905, 101, 100, 806, 706, 0},
        GeometryCase{"skip_based", 100, 50, 4, 1, 10, 0, 1, 0, 0,
                     8, 2, 1, 1, 408, 50, 102, 50, 204, 25, 1},
        GeometryCase{"origin_raised_to_1", 100, 100, 1, 1, 150, 0, 2, 100, 100,
                     150, 150, 1, 100, 250, 199, 250, 100, 125, 50, 2},
        GeometryCase{"origin", 100, 100, 2, 2, 5, 0, 2, 300, 200,
                     4, 2, 296, 200, 499, 399, 102, 100, 102, 100, 2},
        GeometryCase{"invalid_type_is_central", 1600, 1400, 1, 1, 0, 0, 7, 0, 0,
                     0, 0, 6, 6, 1605, 1405, 1600, 1400, 806, 706, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A valid 64 x 32 setup comes first so that the record holds non-default values, which every
// refused call must leave exactly as they were.
TEST(GeometryRefusal, BadRequestsLeaveTheRecordUntouched) {
  struct {
    int nx, ny, bx, by, sx, sy, type;
  } cases[] = {
      {1600, 1400, 2, 1, 0, 0, 0},             // twice the sensor
      {1600, 1400, 1, 1, 20, 0, 1},            // skip pushes the window off
      {INT_MAX, 10, INT_MAX, 1, 0, 0, 1},      // sizes that would overflow
      {100, 100, 1, 1, -10, 0, 1},             // a skip before the readout
      {0, 100, 1, 1, 0, 0, 0},                 // no image
      {100, -3, 1, 1, 50, 50, 1},
  };
  for (const auto& c : cases) {
    QVCamInfo r = sensor();
    ASSERT_EQ(QVCamSetupCCDCoords(r, 64, 32, 1, 1, 0, 0, 1), 0);
    QVCamInfo before;
    memcpy(&before, &r, sizeof r);
    testing::internal::CaptureStderr();
    EXPECT_EQ(QVCamSetupCCDCoords(r, c.nx, c.ny, c.bx, c.by, c.sx, c.sy, c.type), QVCAM_ERR_GEOMETRY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "QVCamSetupCCDCoords: inappropriate combination of image size and binning.\n");
    EXPECT_EQ(memcmp(&before, &r, sizeof r), 0) << c.nx << "x" << c.ny << " bin " << c.bx << " skip " << c.sx;
  }
}

TEST(GeometryRefusal, BinningBelowOneResetsOnlyTheBinning) {
  QVCamInfo r = sensor();
  ASSERT_EQ(QVCamSetupCCDCoords(r, 64, 32, 4, 2, 0, 0, 1), 0);
  testing::internal::CaptureStderr();
  // A bin of 0 fails with 1 rather than QVCAM_ERR_GEOMETRY. Both bins go back to 1, while mx keeps
  // the 256 = 4 × 64 of the earlier call.
  EXPECT_EQ(QVCamSetupCCDCoords(r, 64, 32, 0, 2, 0, 0, 1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "QVCamSetupCCDCoords: bin size must be greater than 0.\n");
  EXPECT_EQ(r.bx, 1);
  EXPECT_EQ(r.by, 1);
  EXPECT_EQ(r.mx, 256);
}

TEST_F(EmulatorCameras, RefusedGeometryKeepsTheCameraRecordByteForByte) {
  QVCamInfo before, after;
  ASSERT_EQ(QVCamGetCamInfo(1, &before), 0);
  testing::internal::CaptureStderr();
  // The camera-number overload refuses the same request, and QVCamConfig returns 1 with a hint
  // about the coordinates. The record copied out by QVCamGetCamInfo must not change.
  EXPECT_EQ(QVCamSetupCCDCoords(1, 1600, 1400, 2, 2, 0, 0, 0), QVCAM_ERR_GEOMETRY);
  void* buffer = nullptr;
  EXPECT_EQ(QVCamConfig(1, &buffer, 1600, 1400, 0, 0, 2, 2, 0, 0.1f), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Invalid CCD coordinates. Check:\n  CCD array size, image size, binning, and skip size.\n"),
            std::string::npos);
  ASSERT_EQ(QVCamGetCamInfo(1, &after), 0);
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

TEST(ConvertCoords, PixelToSensorAndBackGivesTheSameIndex) {
  struct {
    int nx, ny, bx, by, sx, sy, type;
  } cases[] = {{7, 5, 2, 3, 4, 6, 1}, {7, 5, 2, 3, 4, 6, 0}, {9, 4, 1, 2, 3, 0, 2}};
  for (const auto& c : cases) {
    QVCamInfo r = sensor();
    r.ox = r.oy = 40;
    ASSERT_EQ(QVCamSetupCCDCoords(r, c.nx, c.ny, c.bx, c.by, c.sx, c.sy, c.type), 0);
    // Mode 0 turns a 0-based index into x, y and prints them, hence the captured stdout. Mode 1
    // turns x, y back into the same index.
    testing::internal::CaptureStdout();
    for (int index = 0; index < c.nx * c.ny; ++index) {
      int xy[2] = {0, 0};
      int i = index;
      ASSERT_EQ(QVCamConvertCoords(r, &i, xy, 0), 0) << index;
      int back = -1;
      ASSERT_EQ(QVCamConvertCoords(r, &back, xy, 1), 0) << index;
      EXPECT_EQ(back, index) << "type " << c.type;
    }
    testing::internal::GetCapturedStdout();
  }
}

TEST(ConvertCoords, OutsideTheImageGivesOne) {
  QVCamInfo r = sensor();
  ASSERT_EQ(QVCamSetupCCDCoords(r, 10, 10, 1, 1, 0, 0, 1), 0);
  int index = 99;
  int xy[2] = {11, 5};
  // Column 11 lies past the 10 columns, so mode 1 fails and zeroes index. Index 100 is one past
  // the last pixel, so mode 0 fails and sets xy to 1, 1.
  EXPECT_EQ(QVCamConvertCoords(r, &index, xy, 1), 1);
  EXPECT_EQ(index, 0);
  index = 100;
  EXPECT_EQ(QVCamConvertCoords(r, &index, xy, 0), 1);
  EXPECT_EQ(xy[0], 1);
  EXPECT_EQ(xy[1], 1);
  testing::internal::CaptureStdout();
  // Index 12 on a 10-wide image gives x = 12 % 10 + 1 = 3 and y = 12 / 10 + 1 = 2, so x and y
  // count from 1.
  index = 12;
  EXPECT_EQ(QVCamConvertCoords(r, &index, xy, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "XY=3,2\n");
  EXPECT_EQ(QVCamConvertCoords(r, &index, xy, 5), 0);  // unknown mode: nothing happens
}

TEST_F(EmulatorCameras, ConstantOriginMustLieOnTheUsableSensor) {
  EXPECT_EQ(QVCamSetConstOrigin(1, 200, 300), 0);
  QVCamInfo info;
  ASSERT_EQ(QVCamGetCamInfo(1, &info), 0);
  EXPECT_EQ(info.ox, 200);
  EXPECT_EQ(info.oy, 300);
  testing::internal::CaptureStderr();
  // 1601 is one past the 1600 usable columns, and row 0 lies before the first row, so both are
  // refused.
  EXPECT_EQ(QVCamSetConstOrigin(1, 1601, 300), 1);
  EXPECT_EQ(QVCamSetConstOrigin(1, 200, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QVCamSetConstOrigin: invalid origin.\nQVCamSetConstOrigin: invalid origin.\n");
}

TEST_F(EmulatorCameras, ReportListsTheRecord) {
  char* text = nullptr;
  size_t size = 0;
  // The report is collected in memory; text and size are valid only after fclose.
  FILE* stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(QVCamReportCamInfo(1, stream), 0);
  fclose(stream);
  std::string report(text, size);
  free(text);
  EXPECT_EQ(report.rfind("QV Camera 1\n============\nType:             Emulator\n", 0), 0u) << report;
  EXPECT_NE(report.find("Speeds (KHz):     1000.000 5000.000 20000.000 \n"), std::string::npos);
  EXPECT_NE(report.find("Gains:            1.00 4.00 0.50 \n"), std::string::npos);
  EXPECT_NE(report.find("Temp Adjustable:  yes\nTemp Range:       -60.00 -> 60.00 C\n"), std::string::npos);
  EXPECT_NE(report.find("Bits per Pixel:   14 (2 bytes)\nWell Depth:       229376 e-\n"), std::string::npos);
  // Camera 3 is not open and a null stream is refused; both return 1.
  EXPECT_EQ(QVCamReportCamInfo(3, stdout), 1);
  EXPECT_EQ(QVCamReportCamInfo(1, nullptr), 1);
}

}  // namespace
