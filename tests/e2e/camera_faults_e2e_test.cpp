// Hostile set-ups and failing cameras end to end, on each of the three drivers: the emulated
// camera ("Camera Type" 99), a camera of the simulated PVCAM library and the PCO edge on the
// simulated Camera Link libraries. A set-up the camera cannot image is refused and leaves
// the previous one; an exposure that gives no image is an error, and the pixels read after
// it come with an error reply.
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"

namespace {

using rktest::ControllerClient;
using rktest::ControllerTest;
using rktest::ImageExchange;

struct Driver {
  const char* name;
  const char* ini;  // the camera sections
};

const Driver kEmulator{"emulator", "Photosensor Type = 0\n[Camera]\nCamera Type = 99\n[Camera 2]\nCamera Type = 99\n"};
const Driver kPvcam{"pvcam", "Photosensor Type = 0\n[Camera]\nCamera Type = 1\n"};
const Driver kPco{"pco_edge", "Photosensor Type = 0\n[Camera]\nCamera Type = 200\n"};

const char* kPvcamCamera = "[camera]\nname = MicroMAX\nchip = test\nsize = 512 512\nbits = 16\nspeeds = 10\nmax_gain = 1\n";

// The controller on one driver; simulated-library settings as given.
class CameraDriver : public ControllerTest {
 protected:
  void TearDown() override {
    for (const char* name : {"RK200_PVCAM_LIB", "PVCAMSIM_CONFIG", "RK200_CLSER_LIB", "RK200_FGLIB_LIB", "PCOSIM_CONFIG"})
      unsetenv(name);
  }
  // pvcam: extra lines of the PVCAM simulator's file; pco: the PCO simulator's file.
  void startOn(const Driver& d, const std::string& pvcam = "", const std::string& pco = "") {
    const std::string name = d.name;
    if (name == "emulator") {
      rktest::writeEmulatorImage(root.path(), 64, 64, 1000);
      rktest::writeEmulatorImage(root.path(), 32, 32, 1000);
    } else if (name == "pvcam") {
      rktest::writeFile(root.path() / "pvcamsim.conf", pvcam + kPvcamCamera);
      setenv("RK200_PVCAM_LIB", RK_BIN_DIR "/libpvcamsim.so", 1);
      setenv("PVCAMSIM_CONFIG", (root.path() / "pvcamsim.conf").c_str(), 1);
    } else {
      rktest::writeFile(root.path() / "pcosim.conf", pco);
      setenv("RK200_CLSER_LIB", PCOSIM_CLSER_LIB, 1);
      setenv("RK200_FGLIB_LIB", PCOSIM_FG_LIB, 1);
      setenv("PCOSIM_CONFIG", (root.path() / "pcosim.conf").c_str(), 1);
    }
    start({"-e"}, d.ini);
  }
  static ImageExchange exposeAndRead(ControllerClient& client) {
    EXPECT_EQ(client.request("CAM_EXP,1;", kTimeout), "A\\");
    return rktest::requestImage(client, "CAM_READ,1;", false, kTimeout);
  }
};

class HostileSetup : public CameraDriver, public ::testing::WithParamInterface<Driver> {};

// Each row after the same 64 x 64 set-up: the reply, and the image the next exposure streams
// (0 x 0: the one of the 64 x 64 set-up, byte for byte).
struct SetupRow {
  const char* command;
  const char* reply;
  int cols, rows;
};

TEST_P(HostileSetup, RefusedOrImagedAsDescribed) {
  startOn(GetParam());
  ControllerClient client = connectAndInit();
  const char* kBaseline = "CAM_SETUP,1,0.05,64,64,1,1,0,0,2;";
  ASSERT_EQ(client.request(kBaseline), "\\");
  ImageExchange reference = exposeAndRead(client);
  ASSERT_TRUE(reference.complete) << reference.why << reference.reply;
  ASSERT_EQ(reference.image.pixelCount(), 64u * 64u);
  ASSERT_EQ(reference.reply, "\\");

  const char* refused = "!CAM_SETUP: invalid image size or binning.\n\\";
  const SetupRow rows[] = {
      // Negative software factors: the image read would be negative, the image sent huge.
      {"CAM_SETUP,1,0.05,1600,2000,-1,-1,0,1,1;", refused, 0, 0},
      {"CAM_SETUP,1,0.05,300,300,-1,-1,0,1,1;", refused, 0, 0},
      {"CAM_SETUP,1,0.05,2560,2560,-1,-1,0,1,1;", refused, 0, 0},
      {"CAM_SETUP,1,0.05,32,32,2,-3,0,1,1;", refused, 0, 0},
      {"CAM_SETUP,1,0.05,-32,32,2,2,0,1,1;", refused, 0, 0},
      // Hardware sizes and binnings below 1.
      {"CAM_SETUP,1,0.05,-5,-5,1,1;", refused, 0, 0},
      {"CAM_SETUP,1,0.05,0,64,1,1;", refused, 0, 0},
      {"CAM_SETUP,1,0.05,64,64,0,0;", refused, 0, 0},
      {"CAM_SETUP,1,0.05,300,300,-1,-1;", refused, 0, 0},
      {"CAM_SETUP,1,0.05,64,64,1,-2147483647;", refused, 0, 0},
      // Larger than any sensor or the image buffer, also through overflowing products.
      {"CAM_SETUP,1,0.05,3000,3000,1,1;", refused, 0, 0},
      {"CAM_SETUP,1,0.05,2147483647,2,1,1;", refused, 0, 0},
      {"CAM_SETUP,1,0.05,65536,65536,65536,65536,0,1,1;", refused, 0, 0},
      {"CAM_SETUP,1,0.05,2,2,1073741824,1073741824,0,1,1;", refused, 0, 0},
      // What a camera can image is taken; zeros keep a software set-up's values.
      {"CAM_SETUP,1,0.05,32,32,2,2,0,1,1;", "\\", 32, 32},
      {"CAM_SETUP,1,0.05,32,32,0,0,0,1,1;", "\\", 32, 32},
      {"CAM_SETUP,1,0.05,32,32,1,1;", "\\", 32, 32},
  };
  for (const SetupRow& row : rows) {
    SCOPED_TRACE(row.command);
    ASSERT_EQ(client.request(kBaseline), "\\");
    EXPECT_EQ(client.request(row.command), row.reply);
    ImageExchange x = exposeAndRead(client);
    ASSERT_TRUE(x.streamed && x.complete) << x.why << x.reply;
    EXPECT_EQ(x.reply, "\\");
    if (row.cols == 0) {
      EXPECT_EQ(x.image.header.cols, 64);
      EXPECT_EQ(x.image.header.rows, 64);
      EXPECT_TRUE(x.image.bytes == reference.image.bytes);
    } else {
      EXPECT_EQ(x.image.header.cols, row.cols);
      EXPECT_EQ(x.image.header.rows, row.rows);
      EXPECT_EQ(x.image.pixelCount(), static_cast<size_t>(row.cols) * row.rows);
    }
  }
  EXPECT_TRUE(controller.running());
}

INSTANTIATE_TEST_SUITE_P(Drivers, HostileSetup, ::testing::Values(kEmulator, kPvcam, kPco),
                         [](const auto& info) { return std::string(info.param.name); });

// A chunk size whose row count does not fit the header's 16 bits: the whole image goes in
// one chunk and the header says so.
TEST_F(CameraDriver, ChunkRowsBeyondTheHeaderFieldBecomeTheImageRows) {
  startOn(kEmulator);
  ControllerClient client = connectAndInit();
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
  ASSERT_EQ(client.request("CAM_SET_BTCS,8388608;"), "\\");
  ImageExchange x = exposeAndRead(client);
  ASSERT_TRUE(x.complete) << x.why;
  EXPECT_EQ(x.image.header.rowsPerChunk, 64);
  EXPECT_TRUE(x.image.allPixels(1000));
  EXPECT_EQ(x.reply, "\\");
  // 2147483647 bytes would be 671088 rows of 1600 columns.
  ASSERT_EQ(client.request("CAM_SETUP,1,0.01,1600,1400,1,1;"), "\\");
  ASSERT_EQ(client.request("CAM_SET_BTCS,2147483647;"), "\\");
  x = exposeAndRead(client);
  ASSERT_TRUE(x.complete) << x.why;
  EXPECT_EQ(x.image.header.rowsPerChunk, 1400);
  EXPECT_EQ(x.reply, "\\");
}

// A camera whose exposure never ends: the exposure answers the error after "A", 604 is
// posted, and the read that follows keeps the stream's structure but ends with an error.
struct TimeOutCase {
  Driver driver;
  const char* pvcam;
  const char* pco;
};

class TimedOutAcquisition : public CameraDriver, public ::testing::WithParamInterface<TimeOutCase> {};

TEST_P(TimedOutAcquisition, IsAnErrorAndItsPixelsAreNoImage) {
  const TimeOutCase& c = GetParam();
  startOn(c.driver, c.pvcam, c.pco);
  ControllerClient client = connect();
  ASSERT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\");
  ASSERT_EQ(client.request("CAM_GETNUM;"), "1\\");
  ASSERT_EQ(client.request("CAM_SETUP,1,0.01,64,64,1,1;"), "\\");
  client.request("?;");  // what the start-up posted

  EXPECT_EQ(client.request("CAM_EXP,1;", 3 * kTimeout), "A!Camera 1 timed-out during 0.010 sec exposure.\n\\");
  const std::string report = client.request("?;");
  EXPECT_NE(report.find(",604,3,Camera 1 timed-out during 0.010 sec exposure."), std::string::npos) << report;
  ImageExchange x = rktest::requestImage(client, "CAM_READ,1;", false, kTimeout);
  ASSERT_TRUE(x.streamed && x.complete) << x.why << x.reply;
  EXPECT_EQ(x.image.header.cols, 64);
  EXPECT_EQ(x.image.header.rows, 64);
  EXPECT_EQ(x.reply.rfind("!CAM_READ: camera 1 ", 0), 0u) << x.reply;
  EXPECT_EQ(x.reply.back(), '\\');

  // The closing variants alike: "B" once the camera was given up, "2" still ends the image.
  EXPECT_EQ(client.request("CAM_EXP2,1;", 3 * kTimeout), "AB!Camera 1 timed-out during 0.010 sec exposure.\n\\");
  x = rktest::requestImage(client, "CAM_READ2,1;", false, kTimeout);
  ASSERT_TRUE(x.streamed && x.complete) << x.why << x.reply;
  EXPECT_EQ(x.reply.rfind("!CAM_READ: camera 1 ", 0), 0u) << x.reply;

  // The test loop took no image at all.
  EXPECT_EQ(client.request("CAM_TESTLOOP,1,1;", 3 * kTimeout), "!CAM_TESTLOOP: no exposure of camera 1 succeeded.\n\\");
}

INSTANTIATE_TEST_SUITE_P(Drivers, TimedOutAcquisition,
                         ::testing::Values(TimeOutCase{kPvcam, "never_complete = 1\n", ""},
                                           TimeOutCase{kPco, "", "fg_fail = Fg_getLastPicNumberBlockingEx 1000000\n"}),
                         [](const auto& info) { return std::string(info.param.driver.name); });

// An exposure that works keeps the test loop's success.
TEST_F(CameraDriver, TestLoopSucceedsWithImages) {
  startOn(kEmulator);
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_TESTLOOP,1,3;", kTimeout), "\\");
  EXPECT_EQ(client.request("CAM_TEST_RESPONSE,1,0.01,0.02,0.01;", kTimeout), "\\");
}

// Skips that leave nothing of the sensor: the camera is not used (no empty buffers for the
// calibrations), the other camera serves on.
TEST_F(CameraDriver, SkipsBeyondTheSensorLeaveTheCameraUnused) {
  rktest::writeEmulatorImage(root.path(), 64, 64, 1000);
  start({"-e"},
        "Photosensor Type = 0\n[Camera]\nCamera Type = 99\nSkip Columns = 5000\n[Camera 2]\nCamera Type = 99\n");
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_STABILITY,1,0.5,0.1;", kTimeout), "!CAM_STABILITY: camera 1 not available.\n\\");
  EXPECT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "!No available cameras.\n\\");
  // The second camera measures its stability over its whole sensor.
  EXPECT_EQ(client.request("CAM_STABILITY,2,0.5,0.1;", kTimeout), "\\");
  ASSERT_EQ(client.request("CAM_SETUP,2,0.05,64,64,1,1;"), "\\");
  EXPECT_EQ(client.request("CAM_EXP,2;", kTimeout), "A\\");
  quit(client);
  EXPECT_NE(root.logText().find("CONFIG ERROR: [Camera] \"Skip Columns\" 5000 and \"Skip Rows\" 0 leave no image of the "
                                "1600x1400 sensor; camera 1 is not used."),
            std::string::npos);
}

}  // namespace
