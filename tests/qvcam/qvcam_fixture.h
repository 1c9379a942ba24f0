#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvcam/qvcam.h"
#include "qvcam/qvcam_emulator.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

// Points the root folder at a fresh temporary folder while it lives.
class ScopedRoot {
 public:
  const rktest::TempDir& dir() const { return dir_; }

 private:
  rktest::TempDir dir_;
  rktest::RootFolder root_{dir_.path()};
};

// Little-endian bytes of 16-bit pixels, as the emulator's raw image files hold them.
inline std::string rawImageBytes(const std::vector<uint16_t>& pixels) {
  std::string bytes;
  bytes.reserve(pixels.size() * 2);
  for (uint16_t p : pixels) {
    bytes.push_back(static_cast<char>(p & 0xFF));
    bytes.push_back(static_cast<char>(p >> 8));
  }
  return bytes;
}

// Closes every camera from the highest number down, as the camera start-up does.
inline void closeAll() {
  // Every number, open or not: a camera that was never opened answers 1.
  for (int camera = QVCAM_MAX_CAMERAS; camera >= 1; --camera) (void)QVCamClose(camera);
}

// Both emulated cameras open as global cameras 1 and 2, under a temporary root, with
// a fixed noise seed so that every image is reproducible.
class EmulatorCameras : public ::testing::Test {
 protected:
  void SetUp() override {
    QVCamEmulatorFixSeed(12345);
    const int types[QVCAM_MAX_CAMERAS] = {3, 3, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(QVCamOpen(&count, types), 0);
  }
  void TearDown() override {
    closeAll();
    QVCamEmulatorUnfixSeed();
  }

  // Configures camera 1 and exposes one image into the driver's buffer; the image read
  // back with transform 0 and statistics.
  std::vector<uint16_t> expose(int nx, int ny, float seconds, int bin = 1, int roiType = QVCAM_ROI_SKIP) {
    void* buffer = nullptr;
    EXPECT_EQ(QVCamConfig(1, &buffer, nx, ny, 0, 0, bin, bin, roiType, seconds), 0);
    EXPECT_EQ(QVCamExpose(1, &buffer, 0), 0);
    EXPECT_EQ(QVCamGetStatus(1), QVCAM_STATUS_COMPLETE);
    std::vector<uint16_t> image(static_cast<size_t>(nx) * ny);
    saturated = -1;
    EXPECT_EQ(QVCamRead(1, &buffer, image.data(), &largest, &smallest, &mean, nullptr, nullptr, nullptr, 0, 0, 0,
                        nullptr, 0, 1, QVCAM_XFORM_NONE, &saturated, nullptr),
              0);
    return image;
  }

  void writeRawImage(int nx, int ny, const std::vector<uint16_t>& pixels) {
    root.dir().write("temp/" + std::to_string(nx) + "_" + std::to_string(ny) + ".CamEmulImage",
                     rawImageBytes(pixels));
  }

  ScopedRoot root;
  int count = 0;
  float largest = 0, smallest = 0, mean = 0;
  int saturated = 0;
};

}  // namespace qvtest
