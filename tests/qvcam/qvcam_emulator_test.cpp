#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qvcam/qvcam.h"
#include "qvcam/qvcam_emulator.h"
#include "tests/qvcam/qvcam_fixture.h"

namespace {

using Pixels = std::vector<uint16_t>;
using qvtest::EmulatorCameras;

struct Moments {
  double mean, sd;
};

// Mean and standard deviation of every step-th pixel from first on.
Moments moments(const Pixels& p, size_t first, size_t step) {
  double sum = 0, sum2 = 0;
  size_t n = 0;
  for (size_t k = first; k < p.size(); k += step, ++n) {
    sum += p[k];
    sum2 += static_cast<double>(p[k]) * p[k];
  }
  const double mean = sum / n;
  return {mean, std::sqrt(sum2 / n - mean * mean)};
}

TEST_F(EmulatorCameras, NonSquareImageIsAUniformFieldWithTheCamerasNoise) {
  Pixels image = expose(64, 32, 0.1f);
  // 50 + gain x exposure x 1000; the Box-Muller angle runs over half a turn, so the
  // second value of each pair sits a little above it.
  EXPECT_NEAR(mean, 150.0, 3.0);
  // The first value of each pair has the camera's noise: sqrt(8^2 + 100 x 7 + 0.1 x
  // 0.09) / 7 = 3.95 counts.
  Moments first = moments(image, 0, 2);
  EXPECT_NEAR(first.mean, 150.0, 1.0);
  EXPECT_NEAR(first.sd, 3.95, 0.45);
  EXPECT_GT(largest, smallest);
  EXPECT_EQ(saturated, 0);
  EXPECT_EQ(image.back(), image[image.size() - 3]);

  // The same seed gives the same image.
  EXPECT_EQ(expose(64, 32, 0.1f), image);
}

TEST_F(EmulatorCameras, SquareImageIsACentredGaussianSpot) {
  Pixels image = expose(32, 32, 0.1f);
  const auto at = [&](int x, int y) { return image[y * 32 + x]; };
  const auto peak = std::max_element(image.begin(), image.end()) - image.begin();
  EXPECT_NEAR(peak % 32, 16, 1);
  EXPECT_NEAR(peak / 32, 16, 1);
  // Peak about 50 + 1.5 + gain x exposure x 1000 plus up to sqrt(v x 7) / 7 of noise;
  // the edges fall to the 51.5 floor.
  EXPECT_GE(at(16, 16), 151);
  EXPECT_LE(at(16, 16), 156);
  for (int corner : {at(0, 0), at(31, 0), at(0, 31), at(31, 31)}) {
    EXPECT_GE(corner, 51);
    EXPECT_LE(corner, 53);
  }
  // Symmetric about the centre within the noise.
  EXPECT_NEAR(at(16, 10), at(16, 22), 4);
  EXPECT_NEAR(at(10, 16), at(22, 16), 4);
  EXPECT_GT(at(16, 10), at(16, 4));
}

TEST_F(EmulatorCameras, RawFileOfTheImageSizeIsDeliveredAsItIs) {
  Pixels file(64 * 32);
  for (size_t k = 0; k < file.size(); ++k) file[k] = static_cast<uint16_t>((k * 37) % 16000 + 256);
  file[100] = 16383;
  writeRawImage(64, 32, file);
  EXPECT_EQ(expose(64, 32, 0.1f), file);
  EXPECT_EQ(saturated, 1);
  EXPECT_EQ(largest, 16383);

  // A file one byte short is not an image of that size.
  std::string bytes = qvtest::rawImageBytes(file);
  bytes.pop_back();
  root.dir().write("temp/64_32.CamEmulImage", bytes);
  expose(64, 32, 0.1f);
  EXPECT_NEAR(mean, 150.0, 3.0);
}

// Every exposure delivers the file as it is now: also when it was rewritten in place right
// after the last exposure read it, and when an unchanged file is not read again.
TEST_F(EmulatorCameras, EveryExposureDeliversTheFileAsItIsNow) {
  for (uint16_t value = 1; value <= 20; ++value) {
    writeRawImage(64, 32, Pixels(64 * 32, value));
    ASSERT_EQ(expose(64, 32, 0.1f), Pixels(64 * 32, value)) << value;
    ASSERT_EQ(expose(64, 32, 0.1f), Pixels(64 * 32, value)) << value;
  }
  // A file that has settled (its time stamps over a second old).
  Pixels file(1600 * 1400, 7);
  writeRawImage(1600, 1400, file);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(expose(1600, 1400, 0.5f), file);
  EXPECT_EQ(expose(1600, 1400, 0.5f), file);
  // Hot pixels written into the image: the next exposure takes the file again.
  EXPECT_NE(expose(1600, 1400, 2.0f), file);
  EXPECT_EQ(expose(1600, 1400, 0.5f), file);
  // So does a generated image of another size in the shared buffer.
  expose(32, 32, 0.1f);
  EXPECT_EQ(expose(1600, 1400, 0.5f), file);
  writeRawImage(1600, 1400, Pixels(1600 * 1400, 9));
  EXPECT_EQ(expose(1600, 1400, 0.5f), Pixels(1600 * 1400, 9));
}

TEST_F(EmulatorCameras, GainMultipliesEveryPixelClampedToTheBitDepth) {
  Pixels file(64 * 32, 100);
  file[0] = 0;
  file[1] = 4000;
  file[2] = 4096;
  file[3] = 16383;
  writeRawImage(64, 32, file);

  ASSERT_EQ(QVCamSetGain(1, 2), 0);
  Pixels image = expose(64, 32, 0.1f);
  EXPECT_EQ(image[0], 0);
  EXPECT_EQ(image[1], 16000);
  EXPECT_EQ(image[2], 16383);
  EXPECT_EQ(image[3], 16383);
  EXPECT_TRUE(std::all_of(image.begin() + 4, image.end(), [](uint16_t p) { return p == 400; }));

  // An invalid gain number changes nothing.
  EXPECT_EQ(QVCamSetGain(1, 4), 1);
  EXPECT_EQ(QVCamSetGain(1, 0), 1);
  float factor = 0;
  EXPECT_EQ(QVCamGetGain(1, 4, &factor), 1);
  EXPECT_EQ(factor, 1.0f);
  QVCamInfo info;
  ASSERT_EQ(QVCamGetCamInfo(1, &info), 0);
  EXPECT_EQ(info.gain, 2);
  EXPECT_EQ(expose(64, 32, 0.1f), image);

  // A factor below 1 leaves the image alone.
  ASSERT_EQ(QVCamSetGain(1, 3), 0);
  EXPECT_EQ(expose(64, 32, 0.1f), file);
}

TEST_F(EmulatorCameras, HotPixelsGrowWithTheSquareOfTheExposure) {
  writeRawImage(1600, 1400, Pixels(1600 * 1400, 0));
  Pixels image = expose(1600, 1400, 10.0f);
  struct {
    int x, y, amount;
  } hot[] = {{80, 100, 1000}, {390, 120, 1200}, {650, 500, 1400}, {450, 600, 1600}, {700, 640, 1800}};
  for (const auto& h : hot) EXPECT_EQ(image[(h.y - 1) * 1600 + (h.x - 1)], h.amount) << h.x << "," << h.y;
  EXPECT_EQ(std::count(image.begin(), image.end(), 0), 1600 * 1400 - 5);

  // Below one second the amount is 0.
  image = expose(1600, 1400, 0.5f);
  EXPECT_EQ(std::count(image.begin(), image.end(), 0), 1600 * 1400);
}

TEST_F(EmulatorCameras, DarkImageIsLowNoiseWithTheHotPixels) {
  void* buffer = nullptr;
  ASSERT_EQ(QVCamConfig(1, &buffer, 1600, 1400, 0, 0, 1, 1, 1, 0.1f), 0);
  ASSERT_EQ(QVCamDark(1, &buffer, 5.0f, 0), 0);  // the record's exposure counts, not this one
  Pixels dark(1600 * 1400);
  ASSERT_EQ(QVCamRead(1, &buffer, dark.data(), &largest, &smallest, &mean, nullptr, nullptr, nullptr, 0, 0, 0,
                      nullptr, 0, 1, 0, &saturated, nullptr),
            0);
  EXPECT_GE(smallest, 32);
  EXPECT_LE(largest, 95);

  void* unused = nullptr;
  ASSERT_EQ(QVCamSetExp(1, &unused, 10.0f, 0), 0);
  ASSERT_EQ(QVCamDark(1, &buffer, 0, 0), 0);
  Pixels hot(1600 * 1400);
  ASSERT_EQ(QVCamRead(1, &buffer, hot.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0,
                      0, 0, nullptr, nullptr),
            0);
  EXPECT_EQ(hot[99 * 1600 + 79], dark[99 * 1600 + 79] + 1000);
  hot[99 * 1600 + 79] = dark[99 * 1600 + 79];
  EXPECT_NE(hot, dark);  // the other four
}

TEST_F(EmulatorCameras, GeneratedImagesStayInsideTheirPixels) {
  // Odd pixel counts leave the last Box-Muller pair half used; tiny images have no
  // pixel two before the last. The exact-size buffers let ASan see any overrun.
  void* driverBuffer = nullptr;
  const struct {
    int nx, ny;
  } sizes[] = {{33, 31}, {1, 1}, {2, 1}, {3, 1}, {5, 1}};
  for (auto [nx, ny] : sizes) {
    ASSERT_EQ(QVCamConfig(1, &driverBuffer, nx, ny, 0, 0, 1, 1, 1, 0.1f), 0);
    Pixels image(static_cast<size_t>(nx) * ny, 0);
    void* own = image.data();
    ASSERT_EQ(QVCamExpose(1, &own, 0), 0);
    EXPECT_GT(*std::min_element(image.begin(), image.end()), 0) << nx << "x" << ny;
  }
}

TEST_F(EmulatorCameras, BinningAveragesWholeBlocks) {
  Pixels image = expose(64, 32, 0.1f, 2);
  for (int top = 0; top < 30; top += 2) {
    for (int left = 0; left < 62; left += 2) {
      const uint16_t p = image[top * 64 + left];
      EXPECT_EQ(image[top * 64 + left + 1], p);
      EXPECT_EQ(image[(top + 1) * 64 + left], p);
      EXPECT_EQ(image[(top + 1) * 64 + left + 1], p);
    }
  }
  QVCamInfo info;
  ASSERT_EQ(QVCamGetCamInfo(1, &info), 0);
  EXPECT_EQ(info.mx, 128);
  EXPECT_EQ(info.my, 64);
}

TEST_F(EmulatorCameras, SettingsAreRangeChecked) {
  EXPECT_EQ(QVCamSetTemp(1, 70), 1);
  EXPECT_EQ(QVCamSetTemp(1, -20), 0);
  float celsius = 0;
  EXPECT_EQ(QVCamGetTemp(1, &celsius), 0);
  EXPECT_EQ(celsius, -20);
  EXPECT_EQ(QVCamSetSpeed(1, 4), 1);
  EXPECT_EQ(QVCamSetSpeed(1, 3), 0);
  EXPECT_EQ(QVCamSetReadoutMode(1, 4), 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamSetReadoutMode(1, 5), 1);
  EXPECT_EQ(QVCamReadNext(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0,
                          nullptr, 0, 0, 0, nullptr, nullptr),
            1);
  void* none = nullptr;
  EXPECT_EQ(QVCamDark(1, &none, 0.1f, 0), 1);
  EXPECT_EQ(QVCamExpose(1, nullptr, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "SetReadoutMode: invalid readout mode.\n"
            "ReadNext: not yet implemented in qvcam_emulator.\n"
            "Dark: invalid image pointer.\n"
            "Expose: invalid image pointer.\n");

  // Getters always give their output a value.
  float seconds = 99;
  double ms = 99;
  EXPECT_EQ(QVCamGetShutterCloseDelay(1, &seconds), 0);
  EXPECT_EQ(seconds, 0);
  seconds = 99;
  EXPECT_EQ(QVCamGetShutterOpenDelay(1, &seconds), 0);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(QVCamGetRollShtrSweepTime(1, &ms), 0);
  EXPECT_EQ(ms, 0);
  int pre = 0, cycles = 0, post = 0;
  EXPECT_EQ(QVCamGetClear(1, &pre, &cycles, &post), 0);
  EXPECT_EQ(pre * 100 + cycles * 10 + post, 121);

  EXPECT_EQ(QVCamSetBinMethod(2, 7, 8, 9), 0);
  QVCamInfo info;
  ASSERT_EQ(QVCamGetCamInfo(2, &info), 0);
  EXPECT_EQ(info.binMethod[0] * 100 + info.binMethod[1] * 10 + info.binMethod[2], 789);
}

TEST_F(EmulatorCameras, RowsFollowTheExposureOutsideRowMode) {
  void* buffer = nullptr;
  ASSERT_EQ(QVCamConfig(1, &buffer, 64, 32, 0, 0, 1, 1, 1, 0.1f), 0);
  Pixels row(64);
  ASSERT_EQ(QVCamReadRow(1, row.data(), 0), 0);
  for (uint16_t p : row) EXPECT_NEAR(p, 450, 33);  // exposure x 4000 + 50 +- 32

  ASSERT_EQ(QVCamStartRowMode(1, 0, nullptr, 0, 0), 0);
  ASSERT_EQ(QVCamReadRow(1, row.data(), 0), 0);
  for (uint16_t p : row) EXPECT_NEAR(p, 50, 33);

  ASSERT_EQ(QVCamFinishRowMode(1, 0, 0), 0);
  ASSERT_EQ(QVCamReadRow(1, row.data(), 0), 0);
  EXPECT_NEAR(row[0], 450, 33);
}

}  // namespace
