// "CAM_SCANSAMR" in this process with a camera whose exposures fail from a given one on: the
// failure ends the scan with its error, after the images taken so far and "E"; and channel
// exposures against the camera's range.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "controller/com_reply.h"
#include "imaging/cam.h"
#include "qvcam/qvcam_driver.h"
#include "qvcam/qvcam_emulator.h"
#include "tests/controller/core_fixture.h"
#include "tests/illumination/flt_fixture.h"
#include "tests/support/client_link.h"
#include "tests/support/image_client.h"
#include "tests/support/scan_stream.h"

namespace {

// An emulator whose exposures fail once a given number have been taken.
class FailingExposures : public EmulatorDriver {
 public:
  static inline int left = -1;  // -1: never fails
  int Expose(int camera, void** buffer, int mode) override {
    if (left == 0) return 1;
    if (left > 0) --left;
    return EmulatorDriver::Expose(camera, buffer, mode);
  }
};

class Samr : public rktest::ClientLink {
 protected:
  void SetUp() override {
    ClientLink::SetUp();
    saved_ = QVCamSetDriverFactory(QVCAM_DRIVER_EMULATOR,
                                   [] { return std::unique_ptr<QVCamDriver>(new FailingExposures); });
    FailingExposures::left = -1;
    rktest::resetFilterState();
    rktest::writeProcessIni(
        "[Camera]\nCamera Type = 99\nBuffer Size Mb = 8\n" + rktest::wheelCounts(1, 1, 1, 0) +
        rktest::wheelSection("Neutral Density Filter Wheel", "Neutral", "Open 50%", "0 1", "0 1") +
        rktest::wheelSection("Excitation Filter Wheel", "Excitation", "DAPI FITC", "350 490", "0 1") +
        rktest::wheelSection("Emission Filter Wheel", "Emission", "DAPI FITC", "460 525", "0 1"));
    rktest::writeEmulatorImage(rktest::processRoot(), 64, 64, 1000);
    int opened = -1;
    rktest::captured([&] {
      EXPECT_EQ(IN_iReadFilterWheelConfig(), 0);
      opened = CAM_iOpen(nullptr);
    });
    ASSERT_EQ(opened, 0);
    ASSERT_EQ(rktest::runCommand("CAM_SETUP,1,0.01,64,64,1,1;"), 0);
  }
  void TearDown() override {
    (void)CAM_iClose();  // clean-up between tests: the next one opens the cameras afresh
    QVCamSetDriverFactory(QVCAM_DRIVER_EMULATOR, saved_);
    rktest::releaseFilterState();
    ClientLink::TearDown();
  }

 private:
  QVCamDriverFactory saved_ = nullptr;
};

TEST_F(Samr, AnExposureFailureEndsTheRunWithItsError) {
  // Three sequences of two channels of one image: five exposures go well, the sixth (sequence
  // 2, channel 1, image 0) fails.
  FailingExposures::left = 5;
  rktest::ScanStream s;
  std::thread reader([&] { s = rktest::readScanStream(client, [] {}, 0, 60); });
  std::string out, err;
  rktest::runCommandCaptured("CAM_SCANSAMR,1,0,1,0.05,5,3,0,0,0,0,2,0,0,0,0.01,0,1,1,1,1,0.01,0,1;", &out, &err);
  COM_iRespond(COM_PORT_NETWORK);
  reader.join();
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.images.size(), 5u);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "!SCANSAMR: error during image exposure (2,1,0).\n\\");
  EXPECT_NE(err.find("SCANSAMR: error during image exposure (2,1,0)."), std::string::npos) << err;
}

// A channel exposure beyond the camera's longest (the emulator's is 120 s) is refused before
// anything moves or streams: every wait for it would last that long. One below its shortest is
// raised to it, as "CAM_SETUP" raises it.
TEST_F(Samr, ChannelExposuresOutsideTheCamerasRange) {
  struct Case {
    const char* command;
    const char* reply;
    size_t images;
    float exposure;  // the camera's setting afterwards
  };
  const Case cases[] = {
      {"CAM_SCANSAMR,1,0,1,0.05,5,1,0,0,0,0,1,0,0,0,120.5,0,1;", "!SCANSAMR: reporter channel 0 exposure too long.\n\\", 0,
       0.01f},
      {"CAM_SCANSAMR,1,0,1,0.05,5,1,0,0,0,0,2,0,0,0,0.01,0,1,1,1,1,483647.5,0,1;",
       "!SCANSAMR: reporter channel 1 exposure too long.\n\\", 0, 0.01f},
      {"CAM_SCANSAMR,1,0,1,0.05,5,1,0,0,0,0,1,0,0,0,-1,0,1;", "\\", 1, 0.001f},
  };
  for (const Case& c : cases) {
    rktest::ScanStream s;
    std::thread reader([&] { s = rktest::readScanStream(client, [] {}, 0, 60); });
    std::string out, err;
    rktest::runCommandCaptured(c.command, &out, &err);
    COM_iRespond(COM_PORT_NETWORK);
    reader.join();
    ASSERT_TRUE(s.why.empty()) << s.why;
    EXPECT_EQ(s.reply, c.reply) << c.command;
    EXPECT_EQ(s.started, c.images > 0) << c.command;
    EXPECT_EQ(s.images.size(), c.images) << c.command;
    EXPECT_FLOAT_EQ(static_cast<float>(g_CamSetup[0].exposure), c.exposure) << c.command;
  }
}

}  // namespace
