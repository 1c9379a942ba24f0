/*
 * Tests iTransformAndCorrectImage through both overloads. The function cuts an image out of a
 * readout window, reorders it by a transform code and flags saturated pixels. It also applies
 * bias, offset, dark and flat, replaces listed defective pixels, and computes the largest,
 * smallest and mean values. windowOf builds a record with a border of skipped pixels, and
 * readoutOf lays out the matching raw buffer, so each case can predict its output from a small
 * numbered image. Square-only codes are also tried on non-square images, and the saturation flag
 * is checked against the bit depth.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvcam/qvcam.h"

namespace {

using Pixels = std::vector<uint16_t>;

// A record whose readout window holds the image at binned row 1, column 1 (with a
// border), so that every transform but 10 must cut the image out of it.
QVCamInfo windowOf(int nx, int ny, int bits = 14, int border = 1) {
  QVCamInfo r;
  iInitCamInfo(&r);
  r.nx = nx;
  r.ny = ny;
  // sxb and syb are the binned skips; nx0 and ny0 are the window size including them.
  r.sxb = border;
  r.syb = border;
  r.nx0 = nx + border;
  r.ny0 = ny + border;
  r.bits = bits;
  return r;
}

// The readout window around an image: border pixels 90, 91, ... first, then each image
// row after its border pixel.
Pixels readoutOf(const QVCamInfo& r, const Pixels& image) {
  // Only one border row, and one border pixel per row, are written whatever syb and sxb hold, so
  // callers pass a border of 0 or 1.
  Pixels raw;
  uint16_t border = 90;
  if (r.syb > 0) {
    for (int i = 0; i < r.nx0; ++i) raw.push_back(border++);
  }
  for (int j = 0; j < r.ny; ++j) {
    if (r.sxb > 0) raw.push_back(border++);
    for (int i = 0; i < r.nx; ++i) raw.push_back(image[j * r.nx + i]);
  }
  return raw;
}

struct TransformCase {
  const char* name;
  int nx, ny, code;
  Pixels expected;
  bool refused;  // a square-only transform on a non-square image
};

class Transform : public ::testing::TestWithParam<TransformCase> {};

TEST_P(Transform, ReordersTheImage) {
  const TransformCase& c = GetParam();
  QVCamInfo r = windowOf(c.nx, c.ny);
  Pixels image;
  for (int k = 1; k <= c.nx * c.ny; ++k) image.push_back(static_cast<uint16_t>(k));
  // For 3 x 3 with border 1 the buffer is 90 91 92 93, then 94 1 2 3, 95 4 5 6, 96 7 8 9. Code 10
  // copies its first nine values, 90 to 95, as raw_keeps_the_skips expects.
  Pixels raw = readoutOf(r, image);
  Pixels out(static_cast<size_t>(c.nx) * c.ny, 777);  // exact size: ASan sees any overrun
  int sat = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(iTransformAndCorrectImage(r, raw.data(), out.data(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                      0, nullptr, 0, 0, c.code, &sat),
            0);
  std::string err = testing::internal::GetCapturedStderr();
  // A refused square-only code still returns 0 and leaves the plain cut, 1 to 6, in out.
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(sat, 0);
  if (c.refused) {
    EXPECT_EQ(err, "iTransformAndCorrectImage: transform " + std::to_string(c.code) + " needs a square image (" +
                       std::to_string(c.nx) + "x" + std::to_string(c.ny) + ").\n");
  } else {
    EXPECT_EQ(err, "");
  }
}

// 3 x 3 image 1 2 3 / 4 5 6 / 7 8 9 and 3 x 2 image 1 2 3 / 4 5 6.
INSTANTIATE_TEST_SUITE_P(
    Codes, Transform,
    ::testing::Values(
        TransformCase{"none", 3, 3, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
        TransformCase{"transpose", 3, 3, 1, {1, 4, 7, 2, 5, 8, 3, 6, 9}, false},
        TransformCase{"mirror_lr", 3, 3, 2, {3, 2, 1, 6, 5, 4, 9, 8, 7}, false},
        TransformCase{"mirror_tb", 3, 3, 3, {7, 8, 9, 4, 5, 6, 1, 2, 3}, false},
        TransformCase{"rotate_180", 3, 3, 4, {9, 8, 7, 6, 5, 4, 3, 2, 1}, false},
        TransformCase{"rotate_cw", 3, 3, 5, {7, 4, 1, 8, 5, 2, 9, 6, 3}, false},
        TransformCase{"anti_transpose", 3, 3, 6, {9, 6, 3, 8, 5, 2, 7, 4, 1}, false},
        TransformCase{"rotate_ccw", 3, 3, 7, {3, 6, 9, 2, 5, 8, 1, 4, 7}, false},
        TransformCase{"unknown_code_cuts", 3, 3, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
        TransformCase{"raw_keeps_the_skips", 3, 3, 10, {90, 91, 92, 93, 94, 1, 2, 3, 95}, false},
        TransformCase{"saturation_only", 3, 3, 20, {777, 777, 777, 777, 777, 777, 777, 777, 777}, false},
        TransformCase{"wide_mirror_lr", 3, 2, 2, {3, 2, 1, 6, 5, 4}, false},
        TransformCase{"wide_mirror_tb", 3, 2, 3, {4, 5, 6, 1, 2, 3}, false},
        TransformCase{"wide_rotate_180", 3, 2, 4, {6, 5, 4, 3, 2, 1}, false},
        TransformCase{"wide_transpose", 3, 2, 1, {1, 2, 3, 4, 5, 6}, true},
        TransformCase{"wide_rotate_cw", 3, 2, 5, {1, 2, 3, 4, 5, 6}, true},
        TransformCase{"tall_anti_transpose", 2, 3, 6, {1, 2, 3, 4, 5, 6}, true},
        TransformCase{"tall_rotate_ccw", 2, 3, 7, {1, 2, 3, 4, 5, 6}, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct SaturationCase {
  int bits;
  uint16_t pixel;
  int check;
  int code;
  int expected;
};

TEST(TransformSaturation, FlagsAPixelAtTheTopOfTheBitDepth) {
  // A pixel at 2^bits − 1, such as 4095 at 12 bits, sets sat, and 5000 above it does too; 4094
  // does not. A check of 0 clears the flag for every code.
  const SaturationCase cases[] = {
      {12, 4095, 1, 0, 1},  {12, 4094, 1, 0, 0},  {12, 4095, 0, 0, 0},   {12, 4095, 1, 4, 1},
      {12, 4095, 1, 10, 1}, {12, 4095, 1, 20, 1}, {16, 65535, 1, 0, 1},  {16, 65534, 1, 0, 0},
      {14, 16383, 1, 5, 1}, {12, 5000, 1, 2, 1},  {12, 4095, 0, 20, 0},
  };
  for (const auto& c : cases) {
    // QVCamSetSatCheck sets global state, which is put back to 1 after the loop.
    QVCamSetSatCheck(c.check);
    // Codes 10 and 20 look at the start of the buffer: no border here.
    QVCamInfo r = windowOf(2, 2, c.bits, 0);
    Pixels raw = readoutOf(r, {10, 20, c.pixel, 30});
    Pixels out(4, 0);
    int sat = -1;
    EXPECT_EQ(iTransformAndCorrectImage(r, raw.data(), out.data(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0,
                                        nullptr, 0, 0, c.code, &sat),
              0);
    EXPECT_EQ(sat, c.expected) << "bits " << c.bits << " pixel " << c.pixel << " code " << c.code;
  }
  QVCamSetSatCheck(1);

  // Only the pixels looked at count: a saturated pixel of the window outside the image
  // is cut away by code 0 but is among the first pixels that code 10 copies.
  QVCamInfo r = windowOf(2, 2, 12);
  Pixels raw = readoutOf(r, {1, 2, 3, 4});
  // raw[0] is the first border pixel, outside the image.
  raw[0] = 4095;
  Pixels out(4, 0);
  int sat = -1;
  EXPECT_EQ(iTransformAndCorrectImage(r, raw.data(), out.data(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0,
                                      nullptr, 0, 0, QVCAM_XFORM_NONE, &sat),
            0);
  EXPECT_EQ(sat, 0);
  EXPECT_EQ(iTransformAndCorrectImage(r, raw.data(), out.data(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0,
                                      nullptr, 0, 0, QVCAM_XFORM_RAW, &sat),
            0);
  EXPECT_EQ(sat, 1);
}

TEST(TransformSaturation, ExtremesAreFoundAnywhereInLongRows) {
  // Rows longer than the loops' blocks, with and without a remainder; the saturated and
  // the smallest pixel at the first, last and inner places of a block and of a remainder.
  for (int nx : {64, 70, 131}) {
    // at values past the row end are skipped. The 4095 goes at column at of the second row and the
    // 7 at the mirrored column of the third row.
    for (int at : {0, 1, 63, 64, nx - 1}) {
      if (at >= nx) continue;
      QVCamInfo r = windowOf(nx, 3, 12, 0);
      Pixels image(static_cast<size_t>(nx) * 3, 100);
      const size_t hot = static_cast<size_t>(nx) + static_cast<size_t>(at);  // second row
      image[hot] = 4095;
      image[2 * static_cast<size_t>(nx) + static_cast<size_t>(nx - 1 - at)] = 7;
      // For nx 64 this gives (100 × 190 + 4095 + 7) / 192 = 23102 / 192 ≈ 120.32.
      const double expectedMean = (100.0 * (3 * nx - 2) + 4095 + 7) / (3 * nx);
      for (int code : {QVCAM_XFORM_NONE, QVCAM_XFORM_RAW, QVCAM_XFORM_SAT_ONLY}) {
        Pixels out(image.size(), 100);
        int sat = -1;
        float largest = 0, smallest = 0, mean = 0;
        EXPECT_EQ(iTransformAndCorrectImage(r, image.data(), out.data(), &largest, &smallest, &mean, nullptr, nullptr,
                                            0, 0, 0, nullptr, 0, 1, code, &sat),
                  0);
        const std::string where = "nx " + std::to_string(nx) + " at " + std::to_string(at) + " code " +
                                  std::to_string(code);
        EXPECT_EQ(sat, 1) << where;
        if (code == QVCAM_XFORM_SAT_ONLY) continue;  // nothing copied: the statistics are of the old image
        EXPECT_EQ(out, image) << where;
        EXPECT_EQ(largest, 4095) << where;
        EXPECT_EQ(smallest, 7) << where;
        EXPECT_FLOAT_EQ(mean, static_cast<float>(expectedMean)) << where;
      }
    }
  }
}

struct CorrectionCase {
  const char* name;
  int bits;
  Pixels raw;
  bool withDark, withFlat;
  int correct;
  float bias, offset;
  Pixels expected;
};

class Correction : public ::testing::TestWithParam<CorrectionCase> {};

TEST_P(Correction, CorrectsInPlace) {
  const CorrectionCase& c = GetParam();
  // The values form one image row with a 1-pixel border.
  QVCamInfo r = windowOf(static_cast<int>(c.raw.size()), 1, c.bits);
  Pixels raw = readoutOf(r, c.raw);
  Pixels out(c.raw.size(), 0);
  // Every pixel has a dark of 10 and a flat of 2.
  std::vector<float> dark(c.raw.size(), 10.0f);
  std::vector<float> flat(c.raw.size(), 2.0f);
  EXPECT_EQ(iTransformAndCorrectImage(r, raw.data(), out.data(), nullptr, nullptr, nullptr,
                                      c.withDark ? dark.data() : nullptr, c.withFlat ? flat.data() : nullptr, c.bias,
                                      c.offset, 0, nullptr, c.correct, 0, 0, nullptr),
            0);
  EXPECT_EQ(out, c.expected);
}

// The expected values fit (raw − dark − bias) × flat + offset. With bias 100, 1000 becomes (1000 −
// 10 − 100) × 2 = 1780, or 890 without a flat. The 12-bit top value 4095 stays unchanged when a
// flat is given and becomes 3985 without one. Results clamp to 0 and 2^bits − 1, so 50 gives 0 and
// 4000 gives 7780, clamped to 4095. A flat without a dark changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Correction,
    ::testing::Values(
        CorrectionCase{"offset_equals_bias", 16, {0, 7, 65535}, false, false, 0, 100, 100, {0, 7, 65535}},
        CorrectionCase{"offset_clamped", 16, {65535, 65500, 0}, false, false, 0, 0, 50, {65535, 65535, 50}},
        // offset - bias + 0.5 is cut toward zero: -99.5 subtracts 99.
        CorrectionCase{"bias_clamped_at_zero", 12, {30, 200}, false, false, 0, 100, 0, {0, 101}},
        CorrectionCase{"correct_without_dark", 12, {30, 200}, false, true, 1, 100, 0, {0, 101}},
        CorrectionCase{"dark_and_flat_skip_saturated", 12, {1000, 4095}, true, true, 1, 100, 0, {1780, 4095}},
        CorrectionCase{"dark_without_flat_corrects_all", 12, {1000, 4095}, true, false, 1, 100, 0, {890, 3985}},
        CorrectionCase{"dark_clamped", 12, {50, 4000}, true, true, 1, 100, 0, {0, 4095}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each defect is a triple of 0-based indexes: the pixel, then the two pixels it is replaced by.
// Index 5 becomes (100 + 103) / 2 = 101, cut toward zero. The triple naming 40 lies past the 8
// pixels, and the negative and huge entries are skipped.
TEST(TransformDefects, ReplacesListedPixelsAndSkipsForeignEntries) {
  QVCamInfo r = windowOf(8, 1);
  Pixels raw = readoutOf(r, {1, 2, 3, 4, 100, 9, 103, 8});
  Pixels out(8, 0);
  const int defects[] = {
      5, 4, 6,        // 9 becomes (100 + 103) / 2
      2, 40, 1,       // a list made for a larger image
      -1, 0, 1,       // corrupt
      0, 1, 999999,   //
  };
  float largest = 0, smallest = 0, mean = 0;
  // 4 is the number of triples. The statistics are taken after the replacement: 1 + 2 + 3 + 4 +
  // 100 + 101 + 103 + 8 = 322.
  EXPECT_EQ(iTransformAndCorrectImage(r, raw.data(), out.data(), &largest, &smallest, &mean, nullptr, nullptr, 0, 0, 4,
                                      defects, 0, 1, 0, nullptr),
            0);
  EXPECT_EQ(out, (Pixels{1, 2, 3, 4, 100, 101, 103, 8}));
  EXPECT_EQ(smallest, 1);
  EXPECT_EQ(largest, 103);
  EXPECT_FLOAT_EQ(mean, 322.0f / 8);
}

TEST(TransformGlobal, UnknownCameraOrMissingBufferIsRefused) {
  Pixels out(4, 0);
  uint16_t* none = nullptr;
  int sat = -1;
  // Camera 5 is not open, so the camera-number overload returns 1 and still sets sat to 0. The
  // record overload then refuses a null raw buffer.
  EXPECT_EQ(iTransformAndCorrectImage(5, &none, out.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                      0, 0, nullptr, 0, 0, 0, &sat, nullptr),
            1);
  EXPECT_EQ(sat, 0);
  QVCamInfo r = windowOf(2, 2);
  EXPECT_EQ(iTransformAndCorrectImage(r, nullptr, out.data(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0,
                                      nullptr, 0, 0, 0, nullptr),
            1);
}

}  // namespace
