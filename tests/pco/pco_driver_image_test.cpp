// The PCO edge driver's passes over a readout frame, on frames made in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "qvcam/qvcam_pco_edge_internal.h"

namespace {

// A frame whose pixel (row, column) is row * 1000 + column.
std::vector<uint16_t> indexFrame(int mx, int my) {
  // Sizes are multiplied as size_t so wide frames cannot overflow int. A pixel value fits 16 bits
  // only while row * 1000 + column stays under 65536, which holds for the frames here, which have
  // at most 12 rows.
  std::vector<uint16_t> f(static_cast<size_t>(mx) * static_cast<size_t>(my));
  for (int r = 0; r < my; ++r)
    for (int c = 0; c < mx; ++c) f[static_cast<size_t>(r) * mx + c] = static_cast<uint16_t>(r * 1000 + c);
  return f;
}

// All other fields are value-initialised to zero, and the image size comes from the window and the
// binning. For example, window(16, 8, 2, 14, 0, 8, 2, 2) gives nx = 12 / 2 = 6 and ny = 8 / 2 = 4.
QVCamInfo window(int mx, int my, int x1, int x2, int y1, int y2, int bx, int by) {
  QVCamInfo r{};
  r.mx = mx;
  r.my = my;
  r.roiX1 = x1;
  r.roiX2 = x2;
  r.roiY1 = y1;
  r.roiY2 = y2;
  r.bx = bx;
  r.by = by;
  r.nx = (x2 - x1) / bx;
  r.ny = (y2 - y1) / by;
  return r;
}

struct CropCase {
  const char* name;
  QVCamInfo r;
  int transform;
  // Expected image pixel (i, j) of an index frame, binning 1.
  int (*pixel)(int i, int j);
  const char* message;
};

void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }

class BinFlipAndCrop : public testing::TestWithParam<CropCase> {};

TEST_P(BinFlipAndCrop, CutsTheWindowOutOfTheFrame) {
  const CropCase& c = GetParam();
  const std::vector<uint16_t> frame = indexFrame(c.r.mx, c.r.my);
  // The image has one slot beyond nx * ny, and every slot starts as 0xEEEE, so the last one
  // catches any write past the image.
  std::vector<uint16_t> image(static_cast<size_t>(c.r.nx) * c.r.ny + 1, 0xEEEE);
  // Stderr is captured so that the unsupported-transform warning, and its absence for the other
  // cases, can be compared exactly.
  testing::internal::CaptureStderr();
  pcoedge::vBinFlipAndCrop(image.data(), frame.data(), &c.r, c.transform);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  int wrong = 0;
  for (int j = 0; j < c.r.ny; ++j)
    for (int i = 0; i < c.r.nx; ++i)
      if (image[static_cast<size_t>(j) * c.r.nx + i] != c.pixel(i, j)) ++wrong;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(image.back(), 0xEEEE) << "nothing written past the image";
}

// Transform 0 copies the window, and 2 reverses its columns: in crop_mirrored, i = 0 takes column
// 51, the window's last. Transform 7 is reported but still yields the plain crop. For binned,
// block (0, 0) is pixels 2, 3, 1002 and 1003: the sum is 2010 and the mean 502.5 is stored as 502.
// For binned_mirrored, i = 0 takes columns 12 and 13, which gives 512.
INSTANTIATE_TEST_SUITE_P(
    Windows, BinFlipAndCrop,
    testing::Values(
        CropCase{"crop", window(56, 12, 4, 52, 0, 12, 1, 1), 0, [](int i, int j) { return j * 1000 + 4 + i; }, ""},
        CropCase{"crop_mirrored", window(56, 12, 4, 52, 0, 12, 1, 1), 2,
                 [](int i, int j) { return j * 1000 + 51 - i; }, ""},
        CropCase{"whole_frame", window(16, 8, 0, 16, 0, 8, 1, 1), 0, [](int i, int j) { return j * 1000 + i; }, ""},
        CropCase{"rows_and_columns", window(16, 8, 2, 14, 1, 7, 1, 1), 0,
                 [](int i, int j) { return (j + 1) * 1000 + 2 + i; }, ""},
        CropCase{"unsupported_transform", window(56, 12, 4, 52, 0, 12, 1, 1), 7,
                 [](int i, int j) { return j * 1000 + 4 + i; },
                 "vBinFlipAndCrop: 7 is an unsupported readout transform.\n"},
        // 2 x 2 blocks of an index frame: the mean of (r, c), (r, c+1), (r+1, c), (r+1, c+1).
        CropCase{"binned", window(16, 8, 2, 14, 0, 8, 2, 2), 0,
                 [](int i, int j) { return (2 * j) * 1000 + 500 + 2 + 2 * i; }, ""},
        CropCase{"binned_mirrored", window(16, 8, 2, 14, 0, 8, 2, 2), 2,
                 [](int i, int j) { return (2 * j) * 1000 + 500 + 12 - 2 * i; }, ""}),
    [](const testing::TestParamInfo<CropCase>& i) { return std::string(i.param.name); });

// A 2 x 2 frame binned 2 x 2 gives a single output pixel, since nx = ny = 1.
TEST(BinFlipAndCropMean, TruncatesTheBlockMean) {
  const uint16_t frame[] = {1, 2, 3, 5};
  const QVCamInfo r = window(2, 2, 0, 2, 0, 2, 2, 2);
  uint16_t image = 0;
  pcoedge::vBinFlipAndCrop(&image, frame, &r, 0);
  EXPECT_EQ(image, 2);  // 11 / 4
  // 65535 * 3 + 65534 = 262139 needs more than 16 bits; its mean, 65534.75, truncates to 65534.
  const uint16_t bright[] = {65535, 65535, 65535, 65534};
  pcoedge::vBinFlipAndCrop(&image, bright, &r, 0);
  EXPECT_EQ(image, 65534);  // the sum does not overflow
}

TEST(ImageStats, SaturationOnlyAtFullScale) {
  std::vector<uint16_t> image = {10, 65535, 20, 30};
  float lo = 0, hi = 0, mean = 0;
  int saturated = -1;
  pcoedge::vImageStats(image.data(), 4, &lo, &hi, &mean, &saturated);
  EXPECT_FLOAT_EQ(lo, 10);
  EXPECT_FLOAT_EQ(hi, 65535);
  // The mean is not truncated: 10 + 65535 + 20 + 30 = 65595 over 4 pixels gives 16398.75.
  EXPECT_FLOAT_EQ(mean, 65595 / 4.0f);
  EXPECT_EQ(saturated, 1);
  image[1] = 65534;
  // Null is passed for the outputs not needed here. Only pixels equal to 65535 count, so 65534
  // leaves the count at 0.
  pcoedge::vImageStats(image.data(), 4, nullptr, nullptr, nullptr, &saturated);
  EXPECT_EQ(saturated, 0);
}

TEST(HotPixelPass, NeighboursAndEdges) {
  std::vector<uint16_t> frame = {7, 100, 5, 103, 9};
  // Index 2 between 100 and 103; 0 and 4 have a neighbour outside the frame.
  pcoedge::vFixHotPixels(frame.data(), frame.size(), {2, 0, 4, -3, 99});
  // Index 2 becomes the truncated mean of its neighbours, (100 + 103) / 2 = 101. The edge indices
  // 0 and 4 stay as they were, and -3 and 99 change nothing.
  EXPECT_EQ(frame, (std::vector<uint16_t>{7, 100, 101, 103, 9}));
  // The neighbour sum, 131070, exceeds 16 bits, yet the replacement is still 65535.
  std::vector<uint16_t> bright = {65535, 0, 65535};
  pcoedge::vFixHotPixels(bright.data(), bright.size(), {1});
  EXPECT_EQ(bright[1], 65535);
}

TEST(OffsetPass, TakesTheMapsCentreAndWraps) {
  // The map holds 2560 values per row. Frame pixel (0, 0) sits at map row 824, column 1000, which
  // is (2160 - 512) / 2 and (2560 - 560) / 2: the 560 x 512 frame centred on a 2560 x 2160 sensor.
  std::vector<int16_t> map(static_cast<size_t>(pcoedge::kMapValues), 0);
  const int mx = 560, my = 512;
  map[824 * 2560 + 1000] = 20;  // frame pixel (0, 0)
  map[(824 + 511) * 2560 + 1000 + 559] = -5;
  std::vector<uint16_t> frame(static_cast<size_t>(mx) * my, 10);
  pcoedge::vSubtractOffsets(frame.data(), mx, my, map.data());
  // 10 - 20 wraps modulo 65536 to 65526 instead of stopping at 0, and subtracting -5 from the last
  // pixel gives 10 + 5 = 15.
  EXPECT_EQ(frame[0], 65526);
  EXPECT_EQ(frame.back(), 15);
  EXPECT_EQ(frame[1], 10);
  // A region larger than the map has no map to take.
  std::vector<uint16_t> wide(2568, 10);
  pcoedge::vSubtractOffsets(wide.data(), 2568, 1, map.data());
  EXPECT_EQ(wide[0], 10);
}

}  // namespace
