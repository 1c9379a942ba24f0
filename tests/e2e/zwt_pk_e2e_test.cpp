// The Z, wavelength and time scan, the PK event lists, the PK scans and the bleach
// measurement end to end: the controller on an emulated stage (X, Y and Z), the EX, EM and ND
// wheels, the two emulated cameras (64 x 64 images of 1000, 32 x 32 images of 2000) and one
// laser of the USB laser module, which is absent, so that no laser is ready; the PK scans that
// fire the laser have the module simulated, the laser switched on behind a laser shutter.
// A Z move refused in the stream runs against the simulated stage motor controller and IO board.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/scan_stream.h"
#include "tests/support/stage_sim.h"
#include "tests/support/text_count.h"

namespace {

using rktest::ControllerClient;
using rktest::ScanStream;
using rktest::StreamedImage;

const char* kCameras = "Photosensor Type = 0\n[Camera]\nCamera Type = 99\n[Camera 2]\nCamera Type = 99\n";

const char* kOneLaser =
    "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 1\n"
    "[Laser 1]\nName = 488\nChannel = 1\nWavelength = 488\nBandpass = 4\nMaximum Power (mw) = 50\n";

class ZwtPk : public rktest::ControllerTest {
 protected:
  void TearDown() override {
    if (!laserModule_) return;
    unsetenv("RK200_USB_SIM_DIR");
    unsetenv("RK200_LASER_WARMUP_SECONDS");
  }
  // The instrument with kOneLaser on the simulated laser module, past its warm-up, switched on
  // and behind the laser shutter: its pulses put light on the sample.
  ControllerClient startWithReadyLaser() {
    laserModule_ = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", std::vector<std::string>{"pwx2"});
    setenv("RK200_USB_SIM_DIR", laserModule_->folder().c_str(), 1);
    setenv("RK200_LASER_WARMUP_SECONDS", "0", 1);
    ControllerClient client = startInstrument(
        std::string(kOneLaser) +
        "[Shutter Configuration]\nNumber of Illumination Shutters = 1\nNumber of Emission Shutters = 0\n"
        "[Illumination Shutter 1]\nShutter Name = LASER\nController Type = 3\nLight Source Type = 104\n"
        "[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_PWX2) + rktest::usbTimeout());
    std::string pulse;
    EXPECT_TRUE(rktest::switchLaserOn(client, 1, kTimeout, &pulse)) << pulse;
    return client;
  }
  ControllerClient startInstrument(const std::string& lasers = kOneLaser) {
    rktest::writeEmulatorImage(root.path(), 64, 64, 1000);
    rktest::writeEmulatorImage(root.path(), 32, 32, 2000);
    start({"-e"}, kCameras + std::string(rktest::kScanFilterWheels) + rktest::stageAxesIni() + lasers);
    ControllerClient client = connectAndInit();
    EXPECT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
    EXPECT_EQ(client.request("CAM_SETUP,2,0.02,32,32,1,1;"), "\\");
    return client;
  }
  template <typename AfterFirst>
  static ScanStream scan(ControllerClient& client, const std::string& command, AfterFirst afterFirstImage) {
    return rktest::readScan(client, command, afterFirstImage, 0, kTimeout);
  }
  static ScanStream scan(ControllerClient& client, const std::string& command) {
    return scan(client, command, [] {});
  }
  static std::string where(ControllerClient& client) { return client.request("C;"); }
  static std::vector<int> columns(const ScanStream& s) {
    std::vector<int> out;
    for (const StreamedImage& image : s.images) out.push_back(image.header.cols);
    return out;
  }
  bool logged(const std::string& text) {
    return rktest::eventually([&] { return (controller.out() + controller.err()).find(text) != std::string::npos; });
  }

 private:
  std::unique_ptr<rktest::QvsimProcess> laserModule_;
};

TEST_F(ZwtPk, EventListsAreSetAndRead) {
  ControllerClient client = startInstrument();
  EXPECT_EQ(client.request("SET_PK_EVENT,2,1,0,3,2,100,200,0,1,0,150,250,0,1,0;"), "\\");
  EXPECT_EQ(client.request("GET_PK_EVENT,2,7;"), "7,2,-1.000\\");
  EXPECT_EQ(client.request("SET_PK_EVENT,5,1,0,0,0;"),
            "!SET_PK_EVENT: 5 is an invalid event list number (valid: 1-4).\n\\");
  EXPECT_EQ(client.request("GET_PK_EVENT,5,1;"), "!GET_PK_EVENT: 5 is an invalid event list number (valid: 0-4).\n\\");
  EXPECT_EQ(client.request("SET_PK_EVENT,1,2,0,0,0;"), "!SET_PK_EVENT: 2 is an invalid format.\n\\");
  EXPECT_EQ(client.request("SET_PK_POINT,2,0,3,1,1,1,1,0;"),
            "!SET_PK_POINT: 3 is an invalid point number (max=2).\n\\");
  EXPECT_EQ(client.request("GET_PK_EVENT,0,1;"), "1,0,-1.000\\");
  EXPECT_TRUE(logged("SET_PK_POINT: 3 is an invalid point number (max=2)."));
}

// Two waves, camera 1 (64 x 64) and camera 2 (32 x 32), three planes 0.5 apart centred on Z.
std::string twoWaves(int order, int firstCamera, int secondCamera) {
  char command[256];
  snprintf(command, sizeof command, "CAM_SCANZWT,0,0,%d,3,0.5,1,1,2,0,0,0,0.05,%d,-1,0,1,1,1,0.02,%d,-1,0,1,0;", order,
           firstCamera, secondCamera);
  return command;
}

TEST_F(ZwtPk, ZwtStreamsPlaneByPlaneOrWaveByWave) {
  ControllerClient client = startInstrument();
  ASSERT_EQ(client.request("AZ,30;"), "\\");
  const std::string before = where(client);
  struct Case {
    int order;
    std::vector<int> columns;
  };
  const Case cases[] = {{1, {64, 32, 64, 32, 64, 32}}, {2, {64, 64, 64, 32, 32, 32}}};
  for (const Case& c : cases) {
    ScanStream s = scan(client, twoWaves(c.order, 1, 2));
    ASSERT_TRUE(s.why.empty()) << s.why;
    EXPECT_TRUE(s.started);
    EXPECT_EQ(columns(s), c.columns) << "order " << c.order;
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.reply, "\\");
    EXPECT_EQ(where(client), before);
  }
  EXPECT_TRUE(logged("SCANZWT: 6 images acquired"));
  // The wave printout has its laser line also when no wave uses a laser.
  EXPECT_TRUE(logged("ND Filters: 1\nLasers:     0\n"));

  // Wave 0 the smaller image: the slots hold the larger one whole.
  ASSERT_EQ(client.request("CAM_EXP2,1;"), "AB\\");
  rktest::ImageExchange single = rktest::requestImage(client, "CAM_READ2,1;");
  ASSERT_TRUE(single.complete) << single.why;
  ScanStream s = scan(client, twoWaves(1, 2, 1));
  ASSERT_TRUE(s.why.empty()) << s.why;
  ASSERT_EQ(columns(s), (std::vector<int>{32, 64, 32, 64, 32, 64}));
  for (const StreamedImage& image : s.images) {
    if (image.header.cols != 64) {
      EXPECT_TRUE(image.allPixels(2000));
      continue;
    }
    EXPECT_EQ(image.header.rows, 64);
    EXPECT_EQ(image.bytes, single.image.bytes);
  }
  EXPECT_EQ(s.reply, "\\");
  EXPECT_EQ(where(client), before);
}

TEST_F(ZwtPk, ZwtRefusalsComeAloneBeforeAnyStream) {
  ControllerClient client = startInstrument();
  ASSERT_EQ(client.request("AZ,-12;"), "\\");
  const std::string before = where(client);
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"CAM_SCANZWT,0,3,1,3,0.5,1,1,2,0,0,0,0.05,1,-1,1,1,1,1,0.02,2,-1,2,1,0;",
       "!CAM_SCANZWT ERROR: invalid combination of shutter control type and shutter pattern.\n\\"},
      {"CAM_SCANZWT,0,7,1,3,0.5,1,1,1,0,0,0,0.05,1,-1,0,1,0;", "!CAM_SCANZWT ERROR: invalid shutter control type.\n\\"},
      {"CAM_SCANZWT,0,0,1,3,0.5,1,1,0,0,0,0,0.05,1,-1,0,1,0;",
       "!CAM_SCANZWT ERROR: 0 is an invalid number of wavelengths.\n\\"},
      {"CAM_SCANZWT,0,0,1,3,0.5,3,1,1,0,0,0,0.05,1,-1,0,1,0;", "!CAM_SCANZWT ERROR: invalid scan type.\n\\"},
      {"CAM_SCANZWT,0,0,1,3,0.5,1,1,1,9,0,0,0.05,1,-1,0,1,0;",
       "!CAM_SCANZWT ERROR: invalid filter, camera number, or exposure time.\n\\"},
      {"CAM_SCANZWT,0,0,1,3,0.5,1,1,1,0,0,0,0.05,1;",
       "!SYNTAX ERROR: use \"CAM_SCANZWT,SAVE,SHTYPE,NUMZ,ZSTEP,ZTYPE,ZBACKLASH,NUMW,EX1,EM1,ND1,EXP1,CAM1,SHUT1,"
       "...EXN,EMN,NDN,EXPN,CAMN,SHUTN,NUMT,TLAPSE\"\n\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.request(c.command), c.reply) << c.command;
    EXPECT_TRUE(client.expectSilence(0.05)) << c.command;
    EXPECT_EQ(where(client), before) << c.command;
  }
}

TEST_F(ZwtPk, ZwtCentredPlanesReturnAndAnAbortEndsTheTimeLapse) {
  ControllerClient client = startInstrument();
  ASSERT_EQ(client.request("AZ,5;"), "\\");
  const std::string before = where(client);
  ScanStream s = scan(client, "CAM_SCANZWT,0,0,1,5,0.5,1,2,1,0,0,0,0.05,1,-1,0,1,0;");
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_EQ(s.images.size(), 5u);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_EQ(where(client), before);

  s = scan(client, "CAM_SCANZWT,0,0,1,5,0.5,1,2,1,0,0,0,0.05,1,-1,0,3,2;", [&] { client.send("X"); });
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.aborted);
  EXPECT_TRUE(s.ended);
  EXPECT_LT(s.images.size(), 15u);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_EQ(where(client), before);
}

// "CAM_SCANPK" with its 24 values: camera 1, 0.02 s, shutters 0, PK mode, readout -1, filters
// 0, laser 1 for 0.01 s, then list, time mode, pre and post images, the plan (base 0.6 s,
// total time, 5 groups, progressive), no pre-event interval, one cycle.
std::string pk(const char* word, int mode, int list, int timeMode, int pre, int post, double total = 0) {
  char command[256];
  snprintf(command, sizeof command, "%s,1,0.02,0,%d,-1,0,0,0,0,1,0,0.01,%d,%d,1,%d,%d,0.6,%g,5,0,0,1,0;", word, mode,
           list, timeMode, pre, post, total);
  return command;
}

TEST_F(ZwtPk, SingleSpotPkScanStreamsAndStoresItsTime) {
  ControllerClient client = startWithReadyLaser();
  ScanStream s = scan(client, pk("CAM_SCANPK", 1, 0, 3, 2, 3));
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.images.size(), 5u);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "\\");
  std::smatch m;
  const std::string time = client.request("GET_PK_EVENT,0,1;");
  ASSERT_TRUE(std::regex_match(time, m, std::regex(R"(1,0,(\d+\.\d{3})\\)"))) << time;
  EXPECT_TRUE(logged("CAM_SCANPK: 5 images acquired"));

  std::string command = pk("CAM_SCANPK", 1, 0, 3, 2, 3);
  command = command.substr(0, command.rfind(',')) + ";";
  EXPECT_EQ(client.request(command), "!SYNTAX ERROR: refer to \"CAM_SCANPK,\" documentation.\n\\");
  EXPECT_EQ(client.request(pk("CAM_SCANPK", 1, 0, 3, 2, -1)), "!CAM_SCANPK ERROR: -1 is an invalid number of images.\n\\");
  EXPECT_EQ(client.request(pk("CAM_FASTPK", 1, 0, 3, 2, -1)), "!CAM_FASTPK ERROR: -1 is an invalid number of images.\n\\");
  EXPECT_TRUE(client.expectSilence(0.05));
}

TEST_F(ZwtPk, ListScanVisitsThePointsAndReturns) {
  ControllerClient client = startWithReadyLaser();
  ASSERT_EQ(client.request("SET_PK_EVENT,2,1,0,3,2,100,200,0,1,0,150,250,0,1,0;"), "\\");
  ASSERT_EQ(client.request("AX,40;"), "\\");
  const std::string before = where(client);
  ScanStream s = scan(client, pk("CAM_SCANPK", 1, 2, 2, 1, 2));
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_EQ(s.images.size(), 3u);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_NE(client.request("GET_PK_EVENT,2,1;"), "1,2,-1.000\\");
  EXPECT_EQ(where(client), before);

  // Points without their actions: the single spot instead.
  ASSERT_EQ(client.request("SET_PK_EVENT,3,1,0,0,2;"), "\\");
  s = scan(client, pk("CAM_SCANPK", 1, 3, 3, 1, 1));
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_EQ(s.images.size(), 2u);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_TRUE(logged("CAM_SCANPK ERROR: event 3 is improperly initialized. Using single spot instead."));
  EXPECT_EQ(client.request("GET_PK_EVENT,3,1;"), "1,3,-1.000\\");

  // An abort among the post-event images, 1 s apart: the end at once, and back to the start.
  s = scan(client, pk("CAM_SCANPK", 1, 2, 2, 0, 6, 5), [&] { client.send("X"); });
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.aborted);
  EXPECT_TRUE(s.ended);
  EXPECT_LT(s.images.size(), 6u);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_EQ(where(client), before);
}

TEST_F(ZwtPk, FastPkKeepsEveryImageAndFiresAtTheSpot) {
  ControllerClient client = startWithReadyLaser();
  for (const std::string& command :
       {pk("CAM_FASTPK", 0, 0, 3, 2, 3), pk("CAM_FASTPK", 0, 3, 1, 2, 3), pk("CAM_SCANPK", 2, 0, 3, 2, 3)}) {
    ScanStream s = scan(client, command);
    ASSERT_TRUE(s.why.empty()) << s.why;
    EXPECT_EQ(s.images.size(), 5u) << command;
    for (const StreamedImage& image : s.images) EXPECT_TRUE(image.allPixels(1000)) << command;
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.reply, "\\");
  }
  EXPECT_TRUE(logged("CAM_vFastPKCommand: event number must be zero."));
  EXPECT_TRUE(logged("CAM_FASTPK: 5 images acquired"));
}

// The module is absent, so the laser is not ready: its pulse puts no light on the sample, and
// the measurement ends with the error instead of a figure.
TEST_F(ZwtPk, BleachWithoutAReadyLaserGivesNoFigure) {
  ControllerClient client = startInstrument();
  EXPECT_EQ(client.request("CAM_MEASURE_BLEACH,1,0.01,0,0,0,0,1,1,0;"), "!\\");
  EXPECT_EQ(client.request("CAM_MEASURE_BLEACH,1,0.01,0,0,0,0,1,1,0,0.01;"),
            "!CAM_MEASURE_BLEACH: the pulse of laser 1 failed.\n\\");
  EXPECT_EQ(client.request("CAM_MEASURE_BLEACH,1,0.01,0,4,0,0,1,1,0,0.01;"),
            "!PK_MEASURE_BLEACH ERROR: invalid filter, camera number, or exposure time.\n\\");
  ASSERT_EQ(client.request("CAM_SETUP,2,0.02,4,32,1,1;"), "\\");
  EXPECT_EQ(client.request("CAM_MEASURE_BLEACH,2,0.01,0,0,0,0,1,1,0,0.01;"),
            "!PK_MEASURE_BLEACH ERROR: the image (4x32) is smaller than 5x5.\n\\");
}

// Client integers at the ends of their range: no arithmetic on them may overflow (the
// sanitized controller stops at the first), and each command answers as for any other value.
TEST_F(ZwtPk, IntegersAtTheEndsOfTheirRangeAreAnsweredNotOverflowed) {
  ControllerClient client = startInstrument();
  ASSERT_EQ(client.request("AZ,7;"), "\\");
  const std::string before = where(client);

  // The lowest plane count, centred: no plane, no move.
  ScanStream s = scan(client, "CAM_SCANZWT,0,0,1,-2147483648,0.5,1,0,1,0,0,0,0.05,1,-1,0,1,0;");
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.started);
  EXPECT_TRUE(s.images.empty());
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_EQ(where(client), before);

  // Eight waves of 2^28 planes each (tiny steps: the train fits Z's travel): a time point far
  // beyond any buffer.
  std::string eight = "CAM_SCANZWT,0,0,1,268435456,0.000001,0,0,8";
  for (int w = 0; w < 8; ++w) eight += ",0,0,0,0.05,1,-1,0";
  const std::string refusal = client.request(eight + ";");
  EXPECT_TRUE(std::regex_match(
      refusal, std::regex(R"(!CAM_SCANZWT ERROR: the camera memory buffer \(\d+Mb\) is too small for the requested )"
                          R"(scan \(16777216Mb\)\.\n\\)")))
      << refusal;
  EXPECT_EQ(where(client), before);

  // The lowest laser number: an invalid laser for the pulses, which put no light on the
  // sample: the scan ends after the pre-event image with the pulse's error.
  for (const std::string word : {"CAM_SCANPK", "CAM_FASTPK"}) {
    s = scan(client, word + ",1,0.02,0,1,-1,0,0,0,0,-2147483648,0,0.01,0,3,1,1,2,0.6,0,5,0,0,1,0;");
    ASSERT_TRUE(s.why.empty()) << word << ": " << s.why;
    EXPECT_EQ(s.images.size(), 1u) << word;
    EXPECT_TRUE(s.ended) << word;
    EXPECT_EQ(s.reply, "!" + word + ": the pulse of laser -2147483648 failed.\n\\") << word;
  }
  // The bleach measurement's pulse is refused: an error, no figure.
  EXPECT_EQ(client.request("CAM_MEASURE_BLEACH,1,0.01,0,0,0,0,1,-2147483648,0,0.01;"),
            "!CAM_MEASURE_BLEACH: the pulse of laser -2147483648 failed.\n\\");
}

// An exposure that is no number is refused before anything moves; the client's "X" ends a
// scan however many repetitions of its pulse it asked for.
TEST_F(ZwtPk, NoNumberExposuresAreRefusedAndEndlessPulseTrainsHearTheAbort) {
  ControllerClient client = startWithReadyLaser();
  const std::string before = where(client);
  EXPECT_EQ(client.request("CAM_SCANPK,1,nan,0,1,-1,0,0,0,0,1,0,0.01,0,3,1,2,3,0.6,0,5,0,0,1,0;"),
            "!CAM_SCANPK ERROR: invalid filter, laser source, camera number, or exposure time.\n\\");
  EXPECT_EQ(client.request("CAM_FASTPK,1,inf,0,0,-1,0,0,0,0,1,0,0.01,0,3,1,2,3,0.6,0,5,0,0,1,0;"),
            "!CAM_FASTPK ERROR: invalid filter, camera number, or exposure time.\n\\");
  EXPECT_EQ(client.request("CAM_SCANPK,1,0.02,0,1,-1,0,0,0,0,1,0,nan,0,3,1,2,3,0.6,0,5,0,0,1,0;"),
            "!CAM_SCANPK ERROR: invalid filter, laser source, camera number, or exposure time.\n\\");
  for (const char* command : {"CAM_SCANPK,1,0.02,0,1,-1,0,0,0,0,1,0,0.01,0,3,2147483647,2,3,0.6,0,5,0,0,1,0;",
                              "CAM_FASTPK,1,0.02,0,0,-1,0,0,0,0,1,0,0.01,0,3,2147483647,2,3,0.6,0,5,0,0,1,0;"}) {
    ASSERT_TRUE(client.send(command));
    // The "X" once the scan is under way.
    ScanStream s =
        rktest::readScanStream(client, [] {}, 0, rktest::scaled(12), [&] { EXPECT_TRUE(client.send("X")); });
    ASSERT_TRUE(s.why.empty()) << command << ": " << s.why;
    EXPECT_TRUE(s.aborted) << command;
    EXPECT_TRUE(s.ended) << command;
    EXPECT_EQ(s.reply, "\\") << command;
  }
  // More pre-event images than the camera's memory buffer holds: refused, not allocated.
  const std::string tooMany =
      client.request("CAM_SCANPK,1,0.02,0,1,-1,0,0,0,0,1,0,0.01,0,3,1,2147483647,3,0.6,0,5,0,0,1,0;");
  EXPECT_TRUE(std::regex_match(
      tooMany, std::regex(R"(!CAM_SCANPK ERROR: the camera memory buffer \(\d+Mb\) is too small for the requested PK scan\.\n\\)")))
      << tooMany;
  EXPECT_EQ(where(client), before);
}

// A readout kind the camera does not take (the emulated camera has kinds 0 to 4) would give
// images of another readout than the client set: the scan is refused before its stream, and
// the stage stays where it was.
TEST_F(ZwtPk, AReadoutKindTheCameraRefusesRefusesTheScan) {
  ControllerClient client = startInstrument();
  const std::string before = where(client);
  const struct {
    const char* command;
    const char* reply;
  } cases[] = {
      {"CAM_SCANOAI,0,0,0,4,0.5,0,0,1,0,0,0,0.02,1,5,0,1,0;",
       "!CAM_SCANOAI ERROR: camera 1 did not take the scan's readout set-up.\n\\"},
      {"CAM_SCANZWT,0,0,1,3,0.5,1,1,1,0,0,0,0.02,1,5,0,1,0;",
       "!CAM_SCANZWT ERROR: camera 1 did not take the scan's readout set-up.\n\\"},
      {"CAM_SCANPK,1,0.02,0,1,5,0,0,0,0,1,0,0.01,0,3,1,2,3,0.6,0,5,0,0,1,0;",
       "!CAM_SCANPK ERROR: camera 1 did not take the scan's readout set-up.\n\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client.request(c.command, kTimeout), c.reply) << c.command;
    EXPECT_TRUE(client.expectSilence(0.05)) << c.command;
    EXPECT_EQ(where(client), before) << c.command;
  }
  // The camera's own readout is back: a scan that leaves it alone streams its images.
  ScanStream s = scan(client, "CAM_SCANZWT,0,0,1,3,0.5,1,1,1,0,0,0,0.02,1,-1,0,1,0;");
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_EQ(s.images.size(), 3u);
  EXPECT_EQ(s.reply, "\\");
}

TEST_F(ZwtPk, WithoutLasersThePkCommandsRefuseWhateverTheirArguments) {
  ControllerClient client = startInstrument("[Laser Configuration]\nChassis Type = 0\n");
  const std::string refusal = "!Error: The current system configuration does not support lasers (0)\n\\";
  for (const char* word : {"CAM_SCANPK", "CAM_FASTPK", "CAM_MEASURE_BLEACH"}) {
    EXPECT_EQ(client.request(std::string(word) + ";"), refusal) << word;
    EXPECT_EQ(client.request(pk(word, 1, 0, 3, 2, 3)), refusal) << word;
    EXPECT_TRUE(logged(std::string("Command was \"") + word + "\""));
  }
}

// The scan on the simulated stage motor controller, which can refuse a Z move, and the
// simulated IO board, whose transcript shows the shutters and the camera-trigger link.
class ZwtOnDevices : public ZwtPk {
 protected:
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", std::vector<std::string>{"tm32", "qvio"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }

  // system: more keys of [Microscope Configuration]; camera: more keys of both cameras.
  ControllerClient startOnDevices(const std::string& system = "", const std::string& camera = "",
                                  const std::string& lasers = "") {
    rktest::writeEmulatorImage(root.path(), 64, 64, 1000);
    port = rktest::freeTcpPort();
    // Both cameras' sections: the first camera's buffer is the larger of the two.
    const std::string cameras = std::regex_replace(std::string(kCameras), std::regex("Camera Type = 99\n"),
                                                   "Camera Type = 99\n" + camera);
    launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
                   std::to_string(port) + "\nKeypad Type = 0\n" + system + cameras + lasers + rktest::kScanFilterWheels +
                   rktest::stageAxesIni() + "[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_TM32) +
                   rktest::usbTimeout() + "[MIC]\nChassis Model = 4\n" + rktest::kLampAndCameraShutters);
    ControllerClient client = connectAndInit();
    EXPECT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
    return client;
  }
  // The last of the board's commands since the last look that begin with prefix ("" if none).
  std::string lastBoard(const std::vector<std::string>& sent, const std::string& prefix) {
    for (auto c = sent.rbegin(); c != sent.rend(); ++c)
      if (c->rfind(prefix, 0) == 0) return *c;
    return "";
  }

  // Register 3 of the IO board (camera triggers and their link), as its state shows it.
  std::string register3() {
    const std::string state = sim->ask("qvio.state").at(0);
    const size_t at = state.find(" r3=");
    return at == std::string::npos ? "0" : state.substr(at + 4, state.find(' ', at + 4) - at - 4);
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(ZwtOnDevices, RefusedZStepClosesTheShuttersItOpenedAndRelinksTheCameraTriggers) {
  ControllerClient client = startOnDevices();
  sim->ask("tm32.refuse MA 8");
  // Shutter types 2 and 3 open the lamp (board shutter 2) and the camera shutter (1) for the
  // images and unlink the camera triggers (register 3, bits 6 to 9); three planes from here.
  for (int shType : {2, 3}) {
    sim->newCommands("qvio");
    char command[128];
    snprintf(command, sizeof command, "CAM_SCANZWT,0,%d,1,3,0.5,0,0,1,0,0,0,0.05,1,-1,17,1,0;", shType);
    ScanStream s = scan(client, command);
    EXPECT_TRUE(s.started) << shType;
    // The first plane is exposed, but the step to the second fails before its image goes out.
    EXPECT_TRUE(s.images.empty()) << shType;
    EXPECT_FALSE(s.ended) << shType;
    EXPECT_EQ(s.reply, "!CAM_SCANZWT Z STEP ERROR.\n\\") << shType;
    const std::vector<std::string> sent = sim->newCommands("qvio");
    EXPECT_NE(std::find(sent.begin(), sent.end(), "wrb(5,0,1)"), sent.end()) << shType << ": the lamp never opened";
    EXPECT_EQ(lastBoard(sent, "wrb(5,0,"), "wrb(5,0,0)") << shType << ": the lamp stays open";
    EXPECT_EQ(lastBoard(sent, "wrb(4,0,"), "wrb(4,0,0)") << shType << ": the camera shutter stays open";
    for (int bit = 6; bit <= 9; ++bit) {
      const std::string trigger = "wrb(3," + std::to_string(bit) + ",";
      EXPECT_EQ(lastBoard(sent, trigger), trigger + "1)") << shType << ": camera trigger " << bit << " stays unlinked";
    }
  }
  EXPECT_TRUE(logged("CAM_SCANZWT Z STEP ERROR."));
  quit(client);
}

// With DIO-card triggering the PK scan unlinks the shutters' camera triggers before it sizes
// its buffers: a refusal there must link them again, or later images get no light. The ZWT
// scan's refusal before the start marker leaves them as they were too.
TEST_F(ZwtOnDevices, RefusalsBeforeTheStartMarkerLeaveTheCameraTriggersLinked) {
  setenv("RK200_DIO_LIB", DIOSIM_LIB, 1);
  rktest::writeEmulatorImage(root.path(), 1024, 1024, 1000);
  ControllerClient client = startOnDevices("Camera Control Model = 1\n", "Buffer Size Mb = 1\n", kOneLaser);
  unsetenv("RK200_DIO_LIB");
  ASSERT_TRUE(controller.waitForOutput("Initializing PCI-DIO....", kTimeout)) << controller.out();
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,1024,1024,1,1;"), "\\");
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"CAM_SCANPK,1,0.02,17,1,-1,0,0,0,0,1,0,0.1,0,3,1,0,3,0.6,0.3,5,0,0,1,0;",
       "!CAM_SCANPK ERROR: the camera memory buffer (1Mb) is too small for the requested PK scan.\n\\"},
      {"CAM_SCANZWT,0,1,1,3,0.5,0,0,1,0,0,0,0.05,1,-1,17,1,0;",
       "!CAM_SCANZWT ERROR: the camera memory buffer (1Mb) is too small for the requested scan (6Mb).\n\\"},
  };
  for (const Case& c : cases) {
    const std::string before = register3();
    EXPECT_EQ(client.request(c.command, kTimeout), c.reply) << c.command;
    EXPECT_EQ(register3(), before) << c.command;
  }
  quit(client);
}

// Event points beyond the stage's travel are stored as unset (the scan then takes the single
// spot), and a list scan whose move the stage refuses ends with the light off, the stage sent
// back and the error, instead of firing at the wrong place. The laser module is absent: a scan
// that gets to its pulse ends with the pulse's error.
TEST_F(ZwtOnDevices, PkPointsStayWithinTheTravelAndARefusedMoveEndsTheScan) {
  ControllerClient client = startOnDevices("", "", kOneLaser);
  const std::string pulseFailed = "!CAM_SCANPK: the pulse of laser 1 failed.\n\\";
  EXPECT_EQ(client.request("SET_PK_EVENT,2,1,0,3,2,100,200,0,1,0,150,250,90000,1,0;"),
            "!SET_PK_EVENT: point 2 lies outside the stage's travel.\n\\");
  ScanStream s = scan(client, pk("CAM_SCANPK", 1, 2, 2, 1, 1));
  EXPECT_EQ(s.reply, pulseFailed);
  EXPECT_TRUE(logged("CAM_SCANPK ERROR: event 2 is improperly initialized. Using single spot instead."));
  ASSERT_EQ(client.request("SET_PK_EVENT,2,1,0,3,2;"), "\\");
  ASSERT_EQ(client.request("SET_PK_POINT,2,0,1,100,200,0,1,0;"), "\\");
  EXPECT_EQ(client.request("SET_PK_POINT,2,0,2,150,-90000,0,1,0;"),
            "!SET_PK_POINT: point 2 lies outside the stage's travel.\n\\");
  ASSERT_EQ(client.request("SET_PK_POINT,2,0,2,150,250,0,1,0;"), "\\");

  // Both points within the travel, but the stage refuses to go.
  ASSERT_EQ(client.request("AX,40;"), "\\");
  const std::string before = where(client);
  sim->ask("tm32.refuse MA");
  sim->newCommands("qvio");
  s = scan(client, pk("CAM_SCANPK", 1, 2, 2, 1, 2));
  EXPECT_TRUE(s.started);
  EXPECT_FALSE(s.ended);
  EXPECT_EQ(s.reply, "!CAM_SCANPK ERROR: unable to move the stage to event point 1.\n\\");
  EXPECT_LE(s.images.size(), 1u) << "no post-event images after the failed event";
  const std::vector<std::string> sent = sim->newCommands("qvio");
  EXPECT_EQ(lastBoard(sent, "wrb(5,0,"), lastBoard(sent, "wrb(5,0,").empty() ? "" : "wrb(5,0,0)");
  for (int bit = 6; bit <= 9; ++bit) {
    const std::string trigger = "wrb(3," + std::to_string(bit) + ",";
    const std::string last = lastBoard(sent, trigger);
    if (!last.empty()) {
      EXPECT_EQ(last, trigger + "1)") << "camera trigger " << bit << " stays unlinked";
    }
  }
  sim->ask("tm32.clear");
  EXPECT_EQ(client.request("GET_PK_EVENT,2,1;"), "1,2,-1.000\\");
  EXPECT_TRUE(logged("CAM_SCANPK ERROR: unable to move the stage to event point 1."));
  // The list's moves are taken again once the stage moves: the scan gets to its pulse, and the
  // stage goes back.
  s = scan(client, pk("CAM_SCANPK", 1, 2, 2, 1, 2));
  EXPECT_EQ(s.reply, pulseFailed);
  EXPECT_EQ(where(client), before);
  quit(client);
}

}  // namespace
