// Autofocus: the contrast metric against its definition, the best-point pick, the exposure
// floor, and whole sweeps in-process on an emulated camera whose images are sharpest at a
// known Z, one that always saturates and one that fails part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"
#include "qvcam/qvcam_emulator.h"
#include "stage/tm_motor.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/ini_root.h"
#include "tests/support/text_count.h"

namespace {

// ---- The metric -------------------------------------------------------------------------------

// The metric exactly as defined, pixel by pixel.
void definedMetric(const std::vector<uint16_t>& img, int cols, int rows, double threshold, int m, double exponent,
                   int method, double* metric, int* count) {
  // The exponent is rounded to the nearest whole power, so 6 stays 6 and 2.6 becomes 3. This is
  // why the "exponent 2.6 is the cube" case expects 100^3 = 1e6.
  const int n = static_cast<int>(exponent + 0.5);
  double sum = 0;
  int k = 0;
  // Reflects a value against the reference maximum m, so dark pixels score high. Values at or
  // above m give 0. With m = 1000, a pixel of 0 becomes 1000 and a pixel of 1000 becomes 0.
  auto inv = [m](int v) { return v < m ? m - v : 0; };
  // An 8-pixel border is skipped on every side. In a 20 x 20 image only rows and columns 8 to 11
  // are examined, and with 16 rows or fewer no row is examined at all.
  for (int r = 8; r <= rows - 9 && rows > 16; ++r) {
    for (int c = 8; c <= cols - 9; ++c) {
      const int p = img[r * cols + c];
      // Each examined pixel is compared with its right and lower neighbours. These may lie just
      // outside the examined block, as at row 11, column 11, where pixels in row and column 12 are
      // read.
      const int q[2] = {img[r * cols + c + 1], img[(r + 1) * cols + c]};
      if (method == 2) {
        // The level is m minus the threshold when the threshold is below m, and 0 otherwise. With
        // m = 1000 and threshold 900 the level is 100, so an inverted pixel of 1000 passes. With
        // threshold 0 the level is 1000, so nothing passes and the metric is 0.
        const int level = threshold < m ? m - static_cast<int>(threshold) : 0;
        const int P = inv(p);
        // Only pixels below m whose inverted value is strictly above the level take part.
        if (!(p < m && P > level)) continue;
        // Only neighbours whose inverted value is strictly lower add a term. Each term is
        // |difference^n|, and each one raises the count, so the result is the mean term.
        for (int j : q)
          if (inv(j) < P) sum += std::fabs(dIntPower(P - inv(j), n)), ++k;
      } else {
        // For every other method the threshold is truncated and a negative one counts as 0.
        // Threshold -40 on the bright pixel therefore still scores 100^6 = 1e12 from both
        // neighbours.
        const int level = threshold > 0 ? static_cast<int>(threshold) : 0;
        if (!(p > level)) continue;
        for (int j : q)
          if (j < p) sum += std::fabs(dIntPower(p - j, n)), ++k;
      }
    }
  }
  *metric = k ? sum / k : 0;
  *count = k;
}

// A row-major test image, indexed by row times cols plus column.
struct Image {
  int cols, rows;
  std::vector<uint16_t> pixels;
  Image(int c, int r, uint16_t fill) : cols(c), rows(r), pixels(static_cast<size_t>(c) * r, fill) {}
  void set(int r, int c, uint16_t v) { pixels[static_cast<size_t>(r) * cols + c] = v; }
};

// Each case is worked by hand. For example, in the last-examined-pixel case the pixel at (11,11)
// is 10 against neighbours of 0 with exponent 3, so each of the two terms is 1000 and the mean is
// 1000.
TEST(FocusMetric, SmallImagesAsDefined) {
  struct Case {
    const char* name;
    Image image;
    double threshold;
    int referenceMax;
    double exponent;
    int method;
    double metric;
    int count;
  };
  // Equal pixels have no strictly lower neighbour, so no term is counted and the metric is 0.
  Image flat(20, 20, 500);
  Image bright(20, 20, 0);
  bright.set(10, 10, 100);
  Image edgeRow(20, 20, 0);  // row 7 is not examined, and nothing examined is above it
  edgeRow.set(7, 10, 100);
  Image lastExamined(20, 20, 0);  // row 11 and column 11 are the last ones examined
  lastExamined.set(11, 11, 10);
  Image dark(20, 20, 1000);
  dark.set(10, 10, 0);
  Image sixteenRows(20, 16, 0);
  sixteenRows.set(8, 10, 100);
  const Case cases[] = {
      {"flat image", flat, 400, 0, 6, 1, 0, 0},
      {"one bright pixel, both neighbours lower", bright, 50, 0, 6, 1, 1e12, 2},
      {"threshold above every pixel", bright, 150, 0, 6, 1, 0, 0},
      {"negative threshold counts from 0", bright, -40, 0, 6, 1, 1e12, 2},
      {"method 0 as method 1", bright, 50, 0, 6, 0, 1e12, 2},
      {"exponent 2.6 is the cube", bright, 50, 0, 2.6, 1, 1e6, 2},
      {"outside the examined rows", edgeRow, 50, 0, 6, 1, 0, 0},
      {"last examined pixel", lastExamined, 5, 0, 3, 1, 1000, 2},
      {"dark object inverted against the maximum", dark, 900, 1000, 3, 2, 1e9, 2},
      {"dark object above the level", dark, 0, 1000, 3, 2, 0, 0},
      {"sixteen rows: nothing examined", sixteenRows, 50, 0, 6, 1, 0, 0},
  };
  for (const Case& c : cases) {
    // Both outputs start at -1, so a call that leaves them unwritten fails the check.
    double metric = -1;
    int count = -1;
    EXPECT_EQ(dFocusMetric(c.image.pixels.data(), c.image.cols, c.image.rows, c.threshold, c.referenceMax, c.exponent,
                           c.method, &metric, &count),
              0)
        << c.name;
    EXPECT_DOUBLE_EQ(metric, c.metric) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
  }
}

// Every vector width the processor has (16, 8 lanes, none) gives the definition's figures,
// across vector tails and rows of every length.
class FocusLanes : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The width in effect before the test is saved so TearDown can restore it.
    widest_ = camdetail::focusLanes();
    // The width actually set is returned. When it differs from the one asked for, this processor
    // cannot run that width.
    if (camdetail::focusLanes(GetParam()) != GetParam()) GTEST_SKIP() << "this processor has no such vectors";
  }
  void TearDown() override { camdetail::focusLanes(widest_); }

 private:
  int widest_ = 0;
};
// Runs each test at 16 lanes, 8 lanes and without vectors.
INSTANTIATE_TEST_SUITE_P(Widths, FocusLanes, ::testing::Values(16, 8, 0));

TEST_P(FocusLanes, InteriorFiguresAsDefined) {
  // A fixed seed makes every run see the same pixels.
  std::mt19937 rng(5);
  // The sizes include images with no interior at all, such as 1 x 1 and 6 x 9, and 1601 columns,
  // which leaves a partial vector at the end of each row.
  for (auto [cols, rows] : {std::pair{1, 1}, std::pair{6, 9}, std::pair{7, 7}, std::pair{23, 11}, std::pair{64, 40},
                            std::pair{1601, 13}}) {
    Image img(cols, rows, 0);
    std::uniform_int_distribution<int> any(0, 65535);
    for (uint16_t& p : img.pixels) p = static_cast<uint16_t>(any(rng));
    // Minimum and maximum start from the centre pixel. When no pixel lies inside the 3-pixel
    // border, both figures are expected to equal that pixel and the mean is 0.
    int low = img.pixels[static_cast<size_t>(rows / 2) * cols + cols / 2], high = low;
    double sum = 0;
    int n = 0;
    // The figures skip a 3-pixel border, narrower than the metric's 8.
    for (int r = 3; r <= rows - 4; ++r)
      for (int c = 3; c <= cols - 4; ++c) {
        const int v = img.pixels[static_cast<size_t>(r) * cols + c];
        if (v < low)
          low = v;
        else if (v > high)
          high = v;
        sum += v, ++n;
      }
    const camdetail::ImageFigures f = camdetail::imageFigures(img.pixels.data(), cols, rows);
    EXPECT_EQ(f.minimum, low) << cols << " x " << rows;
    EXPECT_EQ(f.maximum, high) << cols << " x " << rows;
    EXPECT_DOUBLE_EQ(f.mean, n ? sum / n : 0) << cols << " x " << rows;
  }
}

TEST_P(FocusLanes, NoiseAndSpotsAgreeWithTheDefinition) {
  std::mt19937 rng(7);
  for (int size : {17, 40, 257}) {
    // Three extra columns make width and height differ, so any swap of rows and columns shows.
    Image img(size + 3, size, 0);
    std::uniform_int_distribution<int> noise(900, 1100), spot(0, 60000);
    for (uint16_t& p : img.pixels) p = static_cast<uint16_t>(noise(rng));
    // One bright spot per row is placed with a column stride of 7, so spots fall at varied vector
    // positions.
    for (int s = 0; s < size; ++s) img.set(s % img.rows, (s * 7) % img.cols, static_cast<uint16_t>(spot(rng)));
    struct Args {
      double threshold;
      int m;
      double exponent;
      int method;
    };
    // The arguments cover a fractional threshold, a threshold above every pixel, a negative
    // threshold with method 2, and exponents of 1, 3, 4 and 6.
    for (const Args& a : {Args{1000.5, 0, 6, 1}, Args{0, 0, 3, 1}, Args{1e9, 0, 6, 1}, Args{1050, 1100, 3, 2},
                          Args{950, 1000, 6, 2}, Args{-5, 1100, 3, 2}, Args{1000, 0, 4, 1}, Args{1000, 1050, 1, 2}}) {
      double metric = 0, expected = 0;
      int count = 0, expectedCount = 0;
      dFocusMetric(img.pixels.data(), img.cols, img.rows, a.threshold, a.m, a.exponent, a.method, &metric, &count);
      definedMetric(img.pixels, img.cols, img.rows, a.threshold, a.m, a.exponent, a.method, &expected, &expectedCount);
      EXPECT_EQ(count, expectedCount) << size << " method " << a.method << " threshold " << a.threshold;
      // The relative tolerance allows for a different order of summation. When the expected metric
      // is 0, the tolerance is 0 and the result must match exactly.
      EXPECT_NEAR(metric, expected, std::fabs(expected) * 1e-12) << size << " method " << a.method;
      // The one pass of a sweep's later images gives the same as the two calls.
      camdetail::ImageFigures both;
      double bothMetric = 0;
      int bothCount = 0;
      // This computes the image figures and the metric together. The checks below compare it with
      // the separate calls.
      camdetail::figuresAndMetric(img.pixels.data(), img.cols, img.rows, a.threshold, a.m, a.exponent, a.method, &both,
                                  &bothMetric, &bothCount);
      const camdetail::ImageFigures apart = camdetail::imageFigures(img.pixels.data(), img.cols, img.rows);
      EXPECT_EQ(both.minimum, apart.minimum);
      EXPECT_EQ(both.maximum, apart.maximum);
      EXPECT_DOUBLE_EQ(both.mean, apart.mean);
      EXPECT_EQ(bothCount, count);
      EXPECT_DOUBLE_EQ(bothMetric, metric);
    }
  }
}

TEST(FocusMetric, IntegerPowerByRepeatedMultiplication) {
  EXPECT_EQ(dIntPower(3, 3), 27);
  EXPECT_EQ(dIntPower(-2, 3), -8);
  EXPECT_EQ(dIntPower(5, 1), 5);
  // An exponent of 0 returns the base itself, not 1.
  EXPECT_EQ(dIntPower(5, 0), 5);
  EXPECT_EQ(dIntPower(10, 6), 1e6);
}

TEST(FocusPoint, LargestOrSmallestWithItsMark) {
  struct Case {
    const char* name;
    std::vector<double> values;
    int minimum;
    int result;
    int index;
    char mark;
  };
  // Fewer than three values give result 1, leave the index at -1 and leave the mark unchanged.
  // Otherwise a flag of 1 picks the smallest value instead of the largest. The mark is '+' for the
  // first point, '-' for the last and '|' for any other, and a tie goes to the earliest point.
  const Case cases[] = {
      {"two points are too few", {1, 2}, 0, 1, -1, '?'},
      {"largest first: top of the sweep", {9, 2, 3, 4}, 0, 0, 0, '+'},
      {"largest last: bottom", {1, 2, 3, 4}, 0, 0, 3, '-'},
      {"between", {1, 5, 3, 4}, 0, 0, 1, '|'},
      {"equal values: the first wins", {1, 5, 5, 4}, 0, 0, 1, '|'},
      {"all equal: the first", {0, 0, 0}, 0, 0, 0, '+'},
      {"smallest", {4, 3, 1, 2}, 1, 0, 2, '|'},
  };
  for (const Case& c : cases) {
    std::vector<double> z;
    // Z falls by 2 from 100 per point, so index 0 is the top of the sweep.
    for (size_t i = 0; i < c.values.size(); ++i) z.push_back(100.0 - 2.0 * static_cast<double>(i));
    double bestZ = -1;
    int index = -1;
    char mark = '?';
    EXPECT_EQ(iPickBestFocusPoint(c.values.data(), z.data(), static_cast<int>(c.values.size()), &bestZ, &index, &mark,
                                  c.minimum),
              c.result)
        << c.name;
    EXPECT_EQ(index, c.index) << c.name;
    EXPECT_EQ(mark, c.mark) << c.name;
    // bestZ is compared only when a point was picked.
    if (c.index >= 0) {
      EXPECT_EQ(bestZ, z[static_cast<size_t>(c.index)]) << c.name;
    }
  }
}

TEST(FocusExposure, RaisedToTheSmallerOfTheFloorAndThirtyMilliseconds) {
  struct Case {
    double floor, exposure, result;
  };
  // An exposure is raised to whichever is smaller, the floor or 0.03 s. Floor 0.1 lifts 0.01 to
  // 0.03, floor 0.02 lifts it to 0.02, and 0.05 or an exposure already above a 0.005 floor stays
  // as it is.
  for (const Case& c : {Case{0.1, 0.01, 0.03}, Case{0.02, 0.01, 0.02}, Case{0.1, 0.05, 0.05}, Case{0.005, 0.01, 0.01},
                        Case{0.1, 0, 0.03}, Case{0.02, 0, 0.02}}) {
    double e = c.exposure;
    vClampMinExposure(c.floor, &e);
    EXPECT_DOUBLE_EQ(e, c.result) << c.floor << " " << c.exposure;
  }
}

// ---- Sweeps on an emulated camera ---------------------------------------------------------

// An emulated camera whose images are a checkerboard on 1000 counts with a contrast that
// peaks at Z = peak (the Z at the exposure); it can report saturation and fail its reads.
class FocusCamera : public EmulatorDriver {
 public:
  // These are static, so each instance the driver factory makes shares them with the tests. SetUp
  // resets all but the exposure list, which each test clears itself.
  static inline double peak = 3.0;
  static inline bool saturated = false;
  static inline int readsLeft = -1;  // -1: never fails
  static inline std::vector<float> exposures;
  static inline double exposedAt = 0;

  int Expose(int camera, void** buffer, int mode) override {
    // The Z at exposure time is kept, so the image reflects where the stage was when exposed
    // rather than when read.
    exposedAt = g_MotorTable.z->position;
    return EmulatorDriver::Expose(camera, buffer, mode);
  }
  int SetExp(int camera, void** buffer, float seconds, int flag) override {
    exposures.push_back(seconds);
    return EmulatorDriver::SetExp(camera, buffer, seconds, flag);
  }
  int Read(int camera, void**, uint16_t* image, float*, float*, float*, float*, float*, float*, float, float, int,
           const int*, int, int, int, int* sat, void*) override {
    // A count of 0 fails every read, a positive count lets that many reads pass before the first
    // failure, and -1 never fails.
    if (readsLeft == 0) return 1;
    if (readsLeft > 0) --readsLeft;
    const QVCamInfo& r = *GetCamInfo(camera);
    const double d = exposedAt - peak;
    // The contrast falls with the square of the distance from the peak: 1000 counts at d = 0, 500
    // at d = 1 and 100 at d = 3.
    const int amplitude = static_cast<int>(std::lround(1000 / (1 + d * d)));
    for (int y = 0; y < r.ny; ++y)
      for (int x = 0; x < r.nx; ++x) image[y * r.nx + x] = static_cast<uint16_t>(1000 + ((x + y) % 2 ? amplitude : 0));
    if (sat) *sat = saturated ? 1 : 0;
    return 0;
  }
};

const char* kCameras =
    "[Microscope Configuration]\nTavimor System = 0\nNetwork Port = 0\n"
    "[Camera]\nCamera Type = 99\nOffset = 50\n[Camera 2]\nCamera Type = 99\n";

class Autofocus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulator's driver factory is replaced for this test and the previous one is kept for
    // TearDown.
    saved_ = QVCamSetDriverFactory(QVCAM_DRIVER_EMULATOR, [] { return std::unique_ptr<QVCamDriver>(new FocusCamera); });
    FocusCamera::peak = 3.0;
    FocusCamera::saturated = false;
    FocusCamera::readsLeft = -1;
    rktest::writeProcessIni(kCameras);
    ASSERT_EQ(CAM_iOpen(nullptr), 0);
    // The Z motor record and the motor count are saved before a single Z motor is set up at 0 with
    // a range of -1000 to 1000.
    savedZ_ = *g_MotorTable.z;
    savedCount_ = g_ZMotorCount;
    g_ZMotorCount = 1;
    MotorRecord& z = *g_MotorTable.z;
    z.position = 0;
    z.lmcValue = 0;
    z.minPosition = -1000;
    z.maxPosition = 1000;
  }
  void TearDown() override {
    (void)CAM_iClose();  // clean-up between tests: the next one opens the cameras afresh
    QVCamSetDriverFactory(QVCAM_DRIVER_EMULATOR, saved_);
    *g_MotorTable.z = savedZ_;
    g_ZMotorCount = savedCount_;
  }
  static std::string run(const std::string& command, std::string* out = nullptr) {
    std::string text, errors;
    rktest::runCommandCaptured(command, &text, &errors);
    if (out) *out = text + errors;
    // A success yields the reply text, and a failure yields the text prefixed with '!'.
    return (g_Response.status == 0 ? "" : "!") + std::string(g_Response.text);
  }
  // The camera is configured as its set-up says.
  static void expectSetUpConfiguration(const char* after) {
    // Compares the camera's reported size, binning and exposure with its stored set-up.
    QVCamInfo i{};
    ASSERT_EQ(QVCamGetCamInfo(1, &i), 0);
    const CamSetup& s = g_CamSetup[0];
    EXPECT_EQ(i.nx, s.imageCols) << after;
    EXPECT_EQ(i.ny, s.imageRows) << after;
    EXPECT_EQ(i.bx, s.binX) << after;
    EXPECT_EQ(i.by, s.binY) << after;
    float seconds = 0;
    ASSERT_EQ(QVCamGetExp(1, &seconds), 0);
    EXPECT_FLOAT_EQ(seconds, static_cast<float>(s.exposure)) << after;
  }

 private:
  QVCamDriverFactory saved_ = nullptr;
  MotorRecord savedZ_;
  int savedCount_ = 0;
};

TEST_F(Autofocus, FindsTheSharpestPlaneWithinTheDepthOfField) {
  ASSERT_EQ(run("CAM_SETUP,1,0.05,64,64,1,1;"), "");
  // Peaks on both sides of the start position check sweeps upward and downward.
  for (double peak : {3.0, -7.5}) {
    FocusCamera::peak = peak;
    g_MotorTable.z->position = 0;
    std::string out;
    std::string reply = run("AUTOFOCUS,1;", &out);
    double start = 0, best = 0;
    int found = 0;
    // The reply is the start Z, the best Z and a found flag.
    ASSERT_EQ(sscanf(reply.c_str(), "%lf,%lf,%d", &start, &best, &found), 3) << reply;
    EXPECT_EQ(start, 0) << peak;
    EXPECT_EQ(found, 1) << peak << "\n" << out;
    EXPECT_NEAR(best, peak, 2.0) << peak << "\n" << out;
    EXPECT_NEAR(g_MotorTable.z->position, best, 0.0005) << peak;
    EXPECT_NE(out.find("Auto focus successful: moving to"), std::string::npos);
    // The passes ran at 2 x 2 binning; the camera is back as the client set it up.
    EXPECT_NE(out.find("2x2 binning"), std::string::npos);
    expectSetUpConfiguration("after the autofocus");
  }
  // An offset is applied after the best plane; the reply reports the plane without it.
  g_MotorTable.z->position = 0;
  // DOF 2, a Z range of 32, calculation method 1 and an offset of -5.
  std::string reply = run("AUTOFOCUS,1,2,32,1,-5;");
  double best = 0;
  ASSERT_EQ(sscanf(reply.c_str(), "0.000,%lf,1", &best), 1) << reply;
  EXPECT_NEAR(g_MotorTable.z->position, best - 5, 0.0005);
}

TEST_F(Autofocus, SaturatedTestImagesHalveTheExposureThenLowerTheBinning) {
  ASSERT_EQ(run("CAM_SETUP,1,1.0,64,64,1,1;"), "");
  FocusCamera::saturated = true;
  FocusCamera::exposures.clear();
  std::string out;
  double best = 0;
  int found = 0;
  rktest::captureOutput(&out, [&] {
    return CAM_iFindBestFocus(1, 1, 1, 0, &best, 8, -4, 16, 2, 2, &found);
  });
  // 1.0 s at 1 x 1 is 0.25 s at 2 x 2; halved while saturated, down to 0.03 s.
  const std::vector<float> tests = {0.25f, 0.125f, 0.0625f, 0.03125f};
  const auto& set = FocusCamera::exposures;
  // The halved exposures must appear consecutively among those the camera was set to.
  EXPECT_NE(std::search(set.begin(), set.end(), tests.begin(), tests.end()), set.end());
  EXPECT_EQ(rktest::countOf(out, "Exposure test: "), 4u) << out;
  EXPECT_NE(out.find("Exposure test results: exp=0.031 secs, bin=1x1, sat=1, bin loops=1, exp loops=4"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("CAM_iFindBestFocus: camera saturated at 0.031 sec exposure, 1x1 binning."), std::string::npos);
  expectSetUpConfiguration("after the saturated sweep");
}

TEST_F(Autofocus, ACameraFailureInASweepLeavesTheCameraAsSetUp) {
  ASSERT_EQ(run("CAM_SETUP,1,0.05,64,64,1,1;"), "");
  // With 0 reads left the exposure test fails. With 3 left the exposure test passes and the sweep
  // fails.
  for (int reads : {0, 3}) {
    FocusCamera::readsLeft = reads;
    double best = -1;
    int found = -1;
    std::string out;
    EXPECT_EQ(rktest::captureOutput(&out, [&] { return CAM_iFindBestFocus(1, 1, 1, 0, &best, 8, -4, 16, 2, 2, &found); }),
              1);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(best, 0) << "the start Z, as no plane was picked";
    expectSetUpConfiguration(reads ? "a failure during the sweep" : "a failure in the exposure test");
  }
  // The command answers the camera's failure, never a focus from images that were not taken.
  FocusCamera::readsLeft = 0;
  // A non-zero start checks that the reply does not report a focus.
  g_MotorTable.z->position = 12;
  EXPECT_EQ(run("AUTOFOCUS,1;"), "!AUTOFOCUS: camera 1 gave no image.\n");
}

TEST_F(Autofocus, RefusalsAndArgumentLimits) {
  std::string out;
  EXPECT_EQ(run("AUTOFOCUS;"),
            "!SYNTAX ERROR: use \"AUTOFOCUS, CAM_NUM "
            "[,DOF,MAX_Z_RANGE,CALCMETHOD,POST_AF_ZOFFSET,BINX,BINY,FOCUSMETHOD]\"\n");
  EXPECT_EQ(run("AUTOFOCUS,x;"), "!SNYTAX ERROR: provide a camera number for the AUTOFOCUS command.\n");
  EXPECT_EQ(run("AUTOFOCUS,3;"), "!AUTOFOCUS: invalid camera number.\n");
  // A sweep of more than 100 steps is cut to 100 steps with the backoff at half of it.
  ASSERT_EQ(run("CAM_SETUP,1,0.05,64,64,1,1;"), "");
  FocusCamera::peak = 1000;  // no contrast anywhere near: the metric stays flat
  run("AUTOFOCUS,1,0.01,10,1,0,2,2,101;", &out);
  EXPECT_NE(out.find("Warning: Depth range 20.000000 is too large for the allowed steps (100)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("       : Resetting range to: 5.000000, backoff 2.500000"), std::string::npos) << out;
  // An unknown method runs method 100, whose first pass starts 24 um up with DOF 2.
  g_MotorTable.z->position = 0;
  // DOF 0, range 0, calculation method 0, an offset of 150, 2 x 2 binning and method 102.
  run("AUTOFOCUS,1,0,0,0,150,2,2,102;", &out);
  EXPECT_NE(out.find("AUTOFOCUS: 102 is an invalid autofocus method."), std::string::npos);
  EXPECT_NE(out.find("zb=8.000, dz=-4.000, zr=8.000"), std::string::npos) << "DOF 0 is 1 and the range 16\n" << out;
  EXPECT_EQ(out.find("AF offset"), std::string::npos) << "an offset of 150 is ignored";
}

}  // namespace
