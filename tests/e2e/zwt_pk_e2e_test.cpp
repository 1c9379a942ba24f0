// The Z, wavelength and time scan, the PK event lists, the PK scans and the bleach
// measurement end to end: the controller on an emulated stage (X, Y and Z), the EX, EM and ND
// wheels, the two emulated cameras (64 x 64 images of 1000, 32 x 32 images of 2000) and one
// laser of the USB laser module, which is absent, so that no laser is ready.
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"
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

}  // namespace
