// PVCAM cameras end to end: the controller loads the simulated camera library, the client
// sets the cameras up, exposes and reads images over TCP, and the library's transcript shows
// what reached each camera.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"

namespace {

using rktest::ControllerClient;
using rktest::ControllerTest;

const char* kCoolSnap =
    "[camera]\nname = CoolSNAP HQ2\nchip = ICX285\nsize = 1392 1040\npixel = 6450 6450\nbits = 12\n"
    "speeds = 50 100\nmax_gain = 3\ntemp_range = -8000 2500\n";
const char* kCascade =
    "[camera]\nname = Cascade 512B\nchip = CCD97\nsize = 512 512\npixel = 16000 16000\nbits = 16\n"
    "speeds = 100 200\nmax_gain = 3\nem_max = 4095\ntemp_range = -7000 2500\n";

// INI sections for n cameras of the PVCAM library.
std::string pvcamSections(int n) {
  std::string ini = "Photosensor Type = 0\n";
  for (int camera = 1; camera <= n; ++camera) {
    ini += camera == 1 ? "[Camera]\n" : "[Camera " + std::to_string(camera) + "]\n";
    ini += "Camera Type = 1\n";
  }
  return ini;
}

class Pvcam : public ControllerTest {
 protected:
  void SetUp() override {
    setenv("RK200_PVCAM_LIB", RK_BIN_DIR "/libpvcamsim.so", 1);
    setenv("PVCAMSIM_CONFIG", cameraFile().c_str(), 1);
    setenv("PVCAMSIM_TRANSCRIPT", transcriptFile().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("RK200_PVCAM_LIB");
    unsetenv("PVCAMSIM_CONFIG");
    unsetenv("PVCAMSIM_TRANSCRIPT");
  }

  std::string cameraFile() const { return (root.path() / "pvcamsim.conf").string(); }
  std::string transcriptFile() const { return (root.path() / "pvcam.transcript").string(); }

  // The controller on the simulated library with these cameras and INI sections.
  void startWith(const std::string& cameras, const std::string& sections) {
    rktest::writeFile(cameraFile(), cameras);
    start({"-e"}, sections);
  }
  std::vector<std::string> transcript() const {
    std::vector<std::string> lines;
    std::istringstream in(rktest::readFile(transcriptFile()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool transcriptHas(const std::string& line) const {
    for (const std::string& l : transcript())
      if (l == line) return true;
    return false;
  }
  // Ends the controller so that its log is complete.
  void quit(ControllerClient& client) {
    EXPECT_EQ(client.request("QUIT;", kTimeout), "\\");
    controller.waitForExit(kTimeout);
  }
};

// The temperature read of the 5 s chore gives up after about half a second when the library
// keeps failing it: the client's commands are answered at once throughout.
TEST_F(Pvcam, AFailingTemperatureReadDoesNotHoldTheClient) {
  startWith(std::string("fail = pl_ccd_get_tmp 100000\n") + kCoolSnap, pvcamSections(1));
  ControllerClient client = connectAndInit();
  auto t0 = std::chrono::steady_clock::now();
  double slowest = 0;
  while (rktest::secondsSince(t0) < 12) {
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(client.request("CAM_GETNUM;", kTimeout), "1\\");
    slowest = std::max(slowest, rktest::secondsSince(asked));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // At most half a second behind a chore.
  EXPECT_LT(slowest, rktest::scaled(0.5));
  EXPECT_NE(controller.err().find("GetTemp: pl_ccd_get_tmp() failed for 0.5 s"), std::string::npos)
      << controller.err();
  quit(client);
}

TEST_F(Pvcam, CoolSnapDescribedToTheClient) {
  startWith(kCoolSnap, pvcamSections(1));
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_GETNUM;"), "1\\");
  EXPECT_EQ(client.request("CAM_GETINFO,1,1;"), "1392,1040,4,4,2,12,2\\");
  EXPECT_EQ(client.request("CAM_GETINFO,1,3;"),
            "3,1392,1040,4,4,2,12,2,6.450000,6.450000,0.001000,30.000000,-80.000000,25.000000,\"CoolSNAP HQ2\","
            "\"ICX285\",3,0.500000,1.000000,4.000000,2,20000.000000,10000.000000,-30.000000,1\\");
}

TEST_F(Pvcam, ExposureStreamsTheCamerasRegion) {
  startWith(kCoolSnap, pvcamSections(1));
  ControllerClient client = connectAndInit();
  ASSERT_EQ(client.request("CAM_SETUP,1,0.01,256,256,2,2;"), "\\");
  EXPECT_TRUE(transcriptHas("pl_exp_setup_seq 0 1 1 440 951 2 264 775 2 0 10"));
  ASSERT_EQ(client.request("CAM_EXP,1;", kTimeout), "A\\");
  rktest::ImageExchange x = rktest::requestImage(client, "CAM_READ,1;", false, kTimeout);
  ASSERT_TRUE(x.streamed && x.complete) << x.why << x.reply;
  EXPECT_EQ(x.image.header.cols, 256);
  EXPECT_EQ(x.image.header.rows, 256);
  ASSERT_EQ(x.image.pixelCount(), 256u * 256u);
  int wrong = 0;
  for (int j = 0; j < 256; ++j) {
    for (int i = 0; i < 256; ++i) {
      const auto expected = static_cast<uint16_t>(((264 + 2 * j) & 0xFF) << 8 | ((440 + 2 * i) & 0xFF));
      if (x.image.pixel(static_cast<size_t>(j) * 256 + i) != expected && wrong++ < 5) {
        ADD_FAILURE() << "pixel " << i << "," << j << " is " << x.image.pixel(static_cast<size_t>(j) * 256 + i);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(x.reply, "\\");
}

TEST_F(Pvcam, TemperatureSetPointInRangeOnly) {
  startWith(kCoolSnap, pvcamSections(1));
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_SETTEMP,1,-70.55;"), "\\");
  EXPECT_TRUE(transcriptHas("pl_ccd_set_tmp_setpoint 0 -7055"));
  const std::string temp = client.request("CAM_GETTEMP,1;", kTimeout);
  double reading = 0, target = 0;
  ASSERT_EQ(sscanf(temp.c_str(), "%lf %lf", &reading, &target), 2) << temp;
  EXPECT_NEAR(reading, -70.55, 1e-4);
  EXPECT_NEAR(target, -70.55, 1e-9);

  // 650 degrees is far out of range: refused before it reaches the camera.
  const size_t lines = transcript().size();
  EXPECT_EQ(client.request("CAM_SETTEMP,1,650;"), "\\");
  EXPECT_EQ(transcript().size(), lines);
  quit(client);
  EXPECT_NE(root.logText().find("Error setting camera 1 temperature to 650.0C."), std::string::npos);
}

TEST_F(Pvcam, EmccdCameraIsTwoCameras) {
  startWith(kCascade, pvcamSections(2));
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_GETNUM;"), "2\\");
  const std::string first = client.request("CAM_GETINFO,1,2;");
  const std::string second = client.request("CAM_GETINFO,2,2;");
  EXPECT_EQ(first.rfind("2,512,512,6,6,2,16,2,", 0), 0u) << first;
  EXPECT_NE(first.find(",\"Cascade 512B EMCCD\",\"CCD97\"\\"), std::string::npos) << first;
  EXPECT_NE(second.find(",\"Cascade 512B Conv.\",\"CCD97\"\\"), std::string::npos) << second;
  EXPECT_EQ(client.request("CAM_SETGAIN,1,31;"), "\\");
  EXPECT_EQ(transcript().back(), "pl_set_param 0 0x06020219 4094");
}

TEST_F(Pvcam, EmccdListedFirstFollowsTheOtherCamera) {
  startWith(std::string("first_handle = 5\n") + kCascade + kCoolSnap, pvcamSections(3));
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_GETNUM;"), "3\\");
  EXPECT_NE(client.request("CAM_GETINFO,1,2;").find("\"CoolSNAP HQ2\""), std::string::npos);
  EXPECT_NE(client.request("CAM_GETINFO,2,2;").find("\"Cascade 512B EMCCD\""), std::string::npos);
  EXPECT_NE(client.request("CAM_GETINFO,3,2;").find("\"Cascade 512B Conv.\""), std::string::npos);
  EXPECT_EQ(client.request("CAM_SETGAIN,1,3;"), "\\");
  EXPECT_EQ(transcript().back(), "pl_spdtab_set_gain 6 3");
}

// A camera library that is not there leaves no PVCAM camera; the controller serves on, and
// an emulated camera in a later section stays unnumbered (the cameras count from 1).
class MissingLibrary : public Pvcam, public ::testing::WithParamInterface<const char*> {};

TEST_P(MissingLibrary, ControllerServesWithoutTheCameras) {
  setenv("RK200_PVCAM_LIB", "/no/such/libpvcam64.so", 1);
  startWith(kCoolSnap, pvcamSections(1) + GetParam());
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_GETNUM;"), "0\\");
  EXPECT_EQ(client.request("CAM_EXP,1;").rfind("!", 0), 0u);
  EXPECT_EQ(client.request("CAM_GETNUM;"), "0\\");
  EXPECT_TRUE(controller.running());
  quit(client);
  EXPECT_NE(controller.err().find("Open: unable to load the camera library /no/such/libpvcam64.so: "),
            std::string::npos)
      << controller.err();
  EXPECT_NE(root.logText().find("ERROR: unable to open a camera."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sections, MissingLibrary, ::testing::Values("", "[Camera 2]\nCamera Type = 99\n"),
                         [](const auto& info) { return info.index == 0 ? "alone" : "with_emulated_camera"; });

// A camera whose exposures never complete no longer holds the controller: the start-up's
// settling exposure gives up and the client is served.
TEST_F(Pvcam, CameraThatNeverCompletesDoesNotHangTheStartUp) {
  startWith(std::string("never_complete = 1\n") + kCoolSnap, pvcamSections(1));
  ControllerClient client = connect();
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\");
  EXPECT_EQ(client.request("CAM_GETNUM;"), "1\\");
  quit(client);
  EXPECT_NE(controller.err().find("Wait: camera 1 timed out after "), std::string::npos) << controller.err();
}

}  // namespace
