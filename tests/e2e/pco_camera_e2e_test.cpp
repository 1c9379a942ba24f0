// The PCO edge camera end to end: the controller with [Camera] "Camera Type" 200 on the
// simulated Camera Link serial and grabber libraries, a client that sets the camera up,
// exposes and reads images over TCP, and the camera's bad-pixel files.
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"

namespace {

using rktest::ControllerClient;
using rktest::ControllerTest;
using rktest::ImageExchange;

const char* kCamera = "Photosensor Type = 0\n[Camera]\nCamera Type = 200\n";
const char* kHeader = "#pco.edge defective pixel list\n";

class PcoCamera : public ControllerTest {
 protected:
  // Each path is set with overwrite on, so a value already in the environment is replaced; the
  // file named by PCOSIM_CONFIG is written later by startCamera, before the controller starts.
  void SetUp() override {
    setenv("RK200_CLSER_LIB", PCOSIM_CLSER_LIB, 1);
    setenv("RK200_FGLIB_LIB", PCOSIM_FG_LIB, 1);
    setenv("PCOSIM_CONFIG", (root.path() / "pcosim.conf").c_str(), 1);
  }
  // Unsetting all three keeps later tests in the same process from inheriting the simulated
  // library paths, including the missing library that the last test puts in RK200_CLSER_LIB.
  void TearDown() override {
    unsetenv("RK200_CLSER_LIB");
    unsetenv("RK200_FGLIB_LIB");
    unsetenv("PCOSIM_CONFIG");
  }
  // Starts the controller with the camera; simulated camera settings and "qvcam.ini" as given.
  void startCamera(const std::string& sim = "", const std::string& qvcam = "") {
    // The simulator file is written even when sim is empty, so the file named by PCOSIM_CONFIG
    // exists before the controller starts.
    rktest::writeFile(root.path() / "pcosim.conf", sim);
    // qvcam.ini is written only when text is given; otherwise the file is left untouched.
    if (!qvcam.empty()) rktest::writeFile(root.path() / "config" / "qvcam.ini", qvcam);
    start({"-e"}, kCamera);
  }
  static ImageExchange exposeAndRead(ControllerClient& client) {
    EXPECT_EQ(client.request("CAM_EXP,1;", kTimeout), "A\\");
    return rktest::requestImage(client, "CAM_READ,1;", false, kTimeout);
  }
  // The dated backups in <root>/data.
  std::vector<std::filesystem::path> backups() const {
    // regex_match needs the whole file name to fit: eight digits, an underscore, then five or six
    // digits, so bad_pixel_list.txt and bad_pixel_factory_list.txt are never counted.
    static const std::regex name("bad_pixel_list_[0-9]{8}_[0-9]{4}[0-9]{1,2}\\.txt");
    std::vector<std::filesystem::path> found;
    // directory_iterator gives no set order, so callers only rely on the number of backups found.
    for (const auto& e : std::filesystem::directory_iterator(root.path() / "data"))
      if (std::regex_match(e.path().filename().string(), name)) found.push_back(e.path());
    return found;
  }
  std::string dataFile(const std::string& name) const { return rktest::readFile(root.path() / "data" / name); }
};

// Pixels of an image that differ from what the camera sends for the sensor region that
// starts at (col0, row0), 0-based.
int wrongPixels(const rktest::StreamedImage& image, int col0, int row0, bool packed12) {
  int wrong = 0;
  const int cols = image.header.cols, rows = image.header.rows;
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < cols; ++i) {
      const int c = col0 + i, r = row0 + j;
      // Packed 12-bit takes the low 6 bits of row and column, so r=65, c=130 gives (1<<6)|2 = 66;
      // otherwise the low bytes are used, so r=825, c=1025 gives (57<<8)|1 = 14593.
      const int expected = packed12 ? ((r & 0x3F) << 6) | (c & 0x3F) : ((r & 0xFF) << 8) | (c & 0xFF);
      // Pixels are indexed row-major; the cast keeps the index arithmetic out of int.
      if (image.pixel(static_cast<size_t>(j) * cols + i) != expected) ++wrong;
    }
  return wrong;
}

TEST_F(PcoCamera, CentredRegionsAndThePacked12BitMode) {
  startCamera("", "[Camera 1]\nVerbose = 1\n");
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_GETNUM;"), "1\\");
  // The sixth field reads 15 here and 12 after CAM_SETSPEED,1,2; it is the only field these checks
  // see change.
  EXPECT_EQ(client.request("CAM_GETINFO,1,1;"), "2560,2160,8,8,2,15,2\\");

  ASSERT_EQ(client.request("CAM_SETUP,1,0.01,512,512,1,1;"), "\\");
  // The sensor region is 640 columns wide while the image keeps 512: the rows are centred as
  // (2160-512)/2+1 = 825, and the image's first column is 961+64 = 1025, which wrongPixels takes
  // as 1024 0-based.
  EXPECT_TRUE(controller.waitForOutput("Sensor coords: cols 961-1600, rows 825-1336\n", kTimeout))
      << controller.out();
  ImageExchange x = exposeAndRead(client);
  ASSERT_TRUE(x.streamed && x.complete) << x.why << x.reply;
  EXPECT_EQ(x.image.header.cols, 512);
  EXPECT_EQ(x.image.header.rows, 512);
  // Sensor columns 1025..1536 and rows 825..1336, decoded from the camera's line order.
  EXPECT_EQ(wrongPixels(x.image, 1024, 824, false), 0);
  EXPECT_EQ(x.reply, "\\");

  ASSERT_EQ(client.request("CAM_SETUP,1,0.01,2560,2160,1,1;"), "\\");
  // Speed 2 selects the packed 12-bit pattern on the full frame, and speed 1 below returns to the
  // 16-bit one.
  ASSERT_EQ(client.request("CAM_SETSPEED,1,2;"), "\\");
  EXPECT_EQ(client.request("CAM_GETINFO,1,1;"), "2560,2160,8,8,2,12,2\\");
  x = exposeAndRead(client);
  ASSERT_TRUE(x.complete) << x.why;
  EXPECT_EQ(x.image.pixelCount(), 2560u * 2160u);
  EXPECT_EQ(wrongPixels(x.image, 0, 0, true), 0);

  ASSERT_EQ(client.request("CAM_SETSPEED,1,1;"), "\\");
  EXPECT_EQ(client.request("CAM_GETINFO,1,1;"), "2560,2160,8,8,2,15,2\\");
  x = exposeAndRead(client);
  ASSERT_TRUE(x.complete) << x.why;
  EXPECT_EQ(wrongPixels(x.image, 0, 0, false), 0);
}

TEST_F(PcoCamera, SettingsOutsideTheirRangesAreRefused) {
  startCamera();
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_SET_FAN,1,0,101;"), "!Failed to set camera fan.\n\\");
  EXPECT_TRUE(controller.waitForOutput("Invalid fan value entry!\n", kTimeout));
  // Nothing reached the camera.
  EXPECT_EQ(client.request("CAM_GET_FANSTATUS,1;"), "\\");
  // The fan status comes only on the controller's output, and it still shows the simulated default
  // after the refused 101.
  EXPECT_TRUE(controller.waitForOutput("Current fan mode: AUTO  value: 100\n", kTimeout));

  EXPECT_EQ(client.request("CAM_SET_BADPIXCORMODE,1,257;"), "!Failed to set camera bad pixel correction mode.\n\\");
  EXPECT_TRUE(controller.waitForOutput("SetBadPixelCorrectionMode: Invalid entry!\n", kTimeout));

  EXPECT_EQ(client.request("CAM_SETTEMP,1,-5;"), "\\");
  // The second number follows the set point that was just accepted.
  EXPECT_EQ(client.request("CAM_GETTEMP,1;"), "5.000000 -5.000000\\");
  // An out-of-range temperature still gets a plain acknowledgement; the refusal shows only on
  // stderr and in the log, and the set point stays at -5.
  EXPECT_EQ(client.request("CAM_SETTEMP,1,30;"), "\\");
  EXPECT_NE(controller.err().find("SetTemp: requested temp 30.00 out of range (min -10.00, max 25.00).\n"),
            std::string::npos)
      << controller.err();
  EXPECT_NE(root.logText().find("Error setting camera 1 temperature to 30.0C."), std::string::npos);
  EXPECT_EQ(client.request("CAM_GETTEMP,1;"), "5.000000 -5.000000\\");
}

TEST_F(PcoCamera, BadPixelListsInTheCameraAndInFiles) {
  startCamera("bad_pixels_1 = 100,200 1300,900\nbad_pixels_0 = 50,60\n");
  ControllerClient client = connectAndInit();
  ASSERT_EQ(client.request("CAM_SAVE_BADPIXLIST,1;"), "\\");
  std::vector<std::filesystem::path> saved = backups();
  ASSERT_EQ(saved.size(), 1u);
  const std::string first = rktest::readFile(saved[0]);
  // List 1 comes first, as "col;row;1" lines, then a blank line and list 0 with ";0".
  EXPECT_EQ(first, std::string(kHeader) + "100;200;1\n1300;900;1\n\n50;60;0\n");
  // The first save also writes the factory list, identical to the backup.
  EXPECT_EQ(dataFile("bad_pixel_factory_list.txt"), first);

  // The working list, written into the camera sorted and without duplicates.
  rktest::writeFile(root.path() / "data" / "bad_pixel_list.txt", std::string(kHeader) + "5;9;1\n3;9;1\n5;9;1\n7;2;1\n");
  ASSERT_EQ(client.request("CAM_UPDATE_BADPIXLIST,1,0;"), "\\");
  // Sorted by the second number, then by the first, with the duplicate 5;9 kept once; list 0's
  // section is left empty.
  EXPECT_EQ(dataFile("bad_pixel_list.txt"), std::string(kHeader) + "7;2;1\n3;9;1\n5;9;1\n\n");

  // Removing the first backup makes the single file found next the new one.
  std::filesystem::remove(saved[0]);
  ASSERT_EQ(client.request("CAM_SAVE_BADPIXLIST,1;"), "\\");
  saved = backups();
  ASSERT_EQ(saved.size(), 1u);
  // List 0 was empty in the working list: the camera's own list 0 stays.
  EXPECT_EQ(rktest::readFile(saved[0]), std::string(kHeader) + "7;2;1\n3;9;1\n5;9;1\n\n50;60;0\n");
  // A later save leaves the factory list as first written.
  EXPECT_EQ(dataFile("bad_pixel_factory_list.txt"), first);
}

TEST_F(PcoCamera, WithoutTheSerialLibraryTheControllerServesWithoutCamera) {
  // Set after SetUp and before start, so opening the serial library fails.
  setenv("RK200_CLSER_LIB", (root.path() / "bin" / "no-such-library.so").c_str(), 1);
  startCamera();
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_GETNUM;"), "0\\");
  const std::string err = controller.err();
  for (const char* text :
       {"Open->camera.Open_Cam->0x80332006\n",
        "PCO Error= \"Driver error 80332006 at device 'CameraLink driver': Open driver or driver class failed.\"\n",
        "1. the user is not part of the \"video\" group.\n",
        "2. the env var \"SISODIR5\" is not defined or points to the wrong location.\n"})
    EXPECT_NE(err.find(text), std::string::npos) << text << "\nin:\n" << err;
  EXPECT_NE(root.logText().find("ERROR: unable to open a camera."), std::string::npos);
  // Asked again after the errors to show the controller keeps serving.
  EXPECT_EQ(client.request("CAM_GETNUM;"), "0\\");
}

}  // namespace
