// The camera commands end to end: the controller with two emulated cameras, a client that
// sets them up, exposes and reads images over TCP, parsing the stream by its structure.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"

namespace {

using rktest::ControllerClient;
using rktest::ControllerTest;
using rktest::ImageExchange;

const char* kCameras =
    "Photosensor Type = 0\n"
    "[Camera]\nCamera Type = 99\nOffset = 50\nBias Level 1 1 = 100\n"
    "[Camera 2]\nCamera Type = 99\n";

class Camera : public ControllerTest {
 protected:
  // Raw image files of the emulated cameras: every pixel of an nx x ny image the same.
  void rawImage(int nx, int ny, uint16_t value) { rktest::writeEmulatorImage(root.path(), nx, ny, value); }
  void startWithCameras() {
    rawImage(64, 64, 1000);
    start({"-e"}, kCameras);
  }
  // "CAM_EXP" then "CAM_READ" (or their closing variants); the image exchange.
  static ImageExchange exposeAndRead(ControllerClient& client, int camera = 1, bool closing = false,
                                     bool swapped = false) {
    std::string n = std::to_string(camera);
    std::string exposed = client.request(closing ? "CAM_EXP2," + n + ";" : "CAM_EXP," + n + ";", kTimeout);
    EXPECT_EQ(exposed, closing ? "AB\\" : "A\\");
    return rktest::requestImage(client, (closing ? "CAM_READ2," : "CAM_READ,") + n + ";", swapped, kTimeout);
  }
};

TEST_F(Camera, QueriesDescribeTheEmulatedCameras) {
  startWithCameras();
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_GETNUM;"), "2\\");
  EXPECT_EQ(client.request("CAM_GETINFO,1,1;"), "1600,1400,16,16,2,14,2\\");
  EXPECT_EQ(client.request("CAM_GETINFO,2,3;"),
            "3,1600,1400,16,16,2,14,2,6.800000,6.800000,0.001000,120.000000,-60.000000,60.000000,\"Emulator\","
            "\"Emulator\",3,1.000000,4.000000,0.500000,3,1000.000000,5000.000000,20000.000000,0.000000,1\\");
  // The largest image CAM_GETINFO reports is the largest CAM_SETUP takes: the sensor's 1610 x
  // 1410 holds 1600 x 1400 usable pixels.
  const char* refused = "!CAM_SETUP: invalid image size or binning.\n\\";
  EXPECT_EQ(client.request("CAM_SETUP,1,0.05,1610,1410,1,1;"), refused);
  EXPECT_EQ(client.request("CAM_SETUP,1,0.05,1601,1400,1,1;"), refused);
  EXPECT_EQ(client.request("CAM_SETUP,1,0.05,800,701,2,2;"), refused);
  EXPECT_EQ(client.request("CAM_SETUP,1,0.05,1600,1400,1,1;"), "\\");
  EXPECT_EQ(client.request("CAM_SETUP,1,0.05,800,700,2,2;"), "\\");
  EXPECT_EQ(client.request("CAM_GETOFFSET,1;"), "50.0\\");
  EXPECT_EQ(client.request("CAM_GETTEMP,1;"), "0.000000 9999.000000\\");
  EXPECT_EQ(client.request("CAM_STATUS,2;"), "0\\");
  EXPECT_EQ(client.request("CAM_STATUS,3;"), "!CAM_STATUS: invalid camera number.\n\\");
  EXPECT_TRUE(controller.waitForOutput("Found 2 camera(s).", kTimeout));
}

TEST_F(Camera, ExposeAndReadStreamTheCorrectedImage) {
  startWithCameras();
  ControllerClient client = connectAndInit();
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
  ImageExchange x = exposeAndRead(client);
  ASSERT_TRUE(x.streamed && x.complete) << x.why;
  const rktest::ImageHeader& h = x.image.header;
  EXPECT_EQ(h.cols, 64);
  EXPECT_EQ(h.rows, 64);
  EXPECT_EQ(h.lightValue, 1);
  EXPECT_EQ(h.multiplier, 1);
  EXPECT_EQ(h.rowsPerChunk, 256);
  EXPECT_EQ(h.pixelCode, 1);
  EXPECT_TRUE(h.reservedZero());
  EXPECT_GT(static_cast<int64_t>(h.seconds) * 1000000000 + h.nanoseconds, 0);
  EXPECT_LT(h.nanoseconds, 1000000000);
  // 1000 less the bias (100) above the offset (50).
  EXPECT_EQ(x.image.pixelCount(), 4096u);
  EXPECT_TRUE(x.image.allPixels(950));
  EXPECT_EQ(x.reply, "\\");

  // The closing variants: "B" once the exposure is over, "2" after the pixels.
  ImageExchange closed = exposeAndRead(client, 1, true);
  ASSERT_TRUE(closed.complete) << closed.why;
  EXPECT_TRUE(closed.image.allPixels(950));
  EXPECT_EQ(closed.reply, "\\");
  // A later exposure starts later.
  EXPECT_GE(static_cast<int64_t>(closed.image.header.seconds) * 1000000000 + closed.image.header.nanoseconds,
            static_cast<int64_t>(h.seconds) * 1000000000 + h.nanoseconds);
}

TEST_F(Camera, ByteSwappedImagesUntilTheClientAsksOtherwise) {
  startWithCameras();
  ControllerClient client = connectAndInit();
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1,1;"), "\\");
  for (int i = 0; i < 2; ++i) {
    ImageExchange x = exposeAndRead(client, 1, false, true);
    ASSERT_TRUE(x.complete) << x.why;
    const unsigned char start[14] = {0x00, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01};
    EXPECT_EQ(std::vector<unsigned char>(x.image.header.bytes, x.image.header.bytes + 14),
              std::vector<unsigned char>(start, start + 14));
    EXPECT_EQ(x.image.bytes[0], 0x03);
    EXPECT_EQ(x.image.bytes[1], 0xB6);
    EXPECT_TRUE(x.image.allPixels(950));
    // A later set-up without the swap argument keeps it.
    ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
  }
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1,0;"), "\\");
  ImageExchange x = exposeAndRead(client);
  ASSERT_TRUE(x.complete) << x.why;
  EXPECT_EQ(x.image.bytes[0], 0xB6);
  EXPECT_EQ(x.image.header.cols, 64);
}

TEST_F(Camera, SoftwareBinningAndChunkSizes) {
  startWithCameras();
  ControllerClient client = connectAndInit();
  // 2 x 2 software binning by the mean of a 64 x 64 readout.
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,32,32,2,2,0,1,1;"), "\\");
  ImageExchange x = exposeAndRead(client);
  ASSERT_TRUE(x.complete) << x.why;
  EXPECT_EQ(x.image.header.cols, 32);
  EXPECT_EQ(x.image.header.rowsPerChunk, 512);
  EXPECT_TRUE(x.image.allPixels(950));

  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1,0,0;"), "\\");
  ASSERT_EQ(client.request("CAM_SET_BTCS,4096;"), "\\");
  x = exposeAndRead(client);
  ASSERT_TRUE(x.complete) << x.why;
  EXPECT_EQ(x.image.header.rowsPerChunk, 32);
  EXPECT_TRUE(x.image.allPixels(950));

  // A row (128 bytes) longer than the chunk goes alone: the whole image still arrives.
  ASSERT_EQ(client.request("CAM_SET_BTCS,100;"), "\\");
  x = exposeAndRead(client, 1, true);
  ASSERT_TRUE(x.complete) << x.why;
  EXPECT_EQ(x.image.header.rowsPerChunk, 1);
  EXPECT_TRUE(x.image.allPixels(950));
  EXPECT_EQ(x.reply, "\\");

  EXPECT_EQ(client.request("CAM_SET_BTCS,0;"), "!SYNTAX ERROR: use \"CAM_SET_BTCS,chunksize\"\n\\");
  x = exposeAndRead(client);
  ASSERT_TRUE(x.complete) << x.why;
  EXPECT_EQ(x.image.header.rowsPerChunk, 1);
}

TEST_F(Camera, RefusalsSendNothingElse) {
  startWithCameras();
  ControllerClient client = connectAndInit();
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
  const std::pair<const char*, const char*> cases[] = {
      {"CAM_EXP,1,500;", "!GET_EXP: exposure too long.\n\\"},
      {"CAM_SETUP,1,500,64,64,1,1;", "!CAM_SETUP: exposure too long.\n\\"},
      {"CAM_EXP,5;", "!CAM_EXP: camera number num 5 is invalid.\n\\"},
      {"CAM_READ,3;", "!CAM_READ: invalid camera number.\n\\"},
      {"CAM_READ2,x;", "!SNYTAX ERROR: provide a camera number for the CAM_READ command.\n\\"},
      {"CAM_SETGAIN,1,4;", "!CAM_SETGAIN: invalid gain number (4) for camera 1.\n\\"},
      {"CAM_SETUP,1,0.05,2000,2000,1,1;", "!CAM_SETUP: invalid image size or binning.\n\\"},
  };
  for (const auto& [command, answer] : cases) {
    EXPECT_EQ(client.request(command), answer) << command;
    EXPECT_TRUE(client.expectSilence(0.2)) << command;
  }
  // The refused set-up left the camera as it was.
  ImageExchange x = exposeAndRead(client);
  ASSERT_TRUE(x.complete) << x.why;
  EXPECT_EQ(x.image.header.cols, 64);
  EXPECT_EQ(x.image.header.rows, 64);
  EXPECT_TRUE(x.image.allPixels(950));
}

TEST_F(Camera, TemperatureSetPoint) {
  startWithCameras();
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_SETTEMP,1,-20;"), "\\");
  EXPECT_EQ(client.request("CAM_GETTEMP,1;"), "-20.000000 -20.000000\\");
  EXPECT_EQ(client.request("CAM_SETTEMP,1,70;"), "\\");
  EXPECT_EQ(client.request("CAM_GETTEMP,1;"), "-20.000000 -20.000000\\");
  EXPECT_EQ(client.request("QUIT;", kTimeout), "\\");
  controller.waitForExit(kTimeout);
  EXPECT_NE(root.logText().find("Error setting camera 1 temperature to 70.0C."), std::string::npos);
}

TEST_F(Camera, EmulatedCameraTakesThePcoWords) {
  startWithCameras();
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("CAM_SET_NOISEFILTERMODE,1,1;"), "\\");
  EXPECT_EQ(client.request("CAM_GET_FANSTATUS,1;"), "\\");
  EXPECT_EQ(client.request("CAM_GET_POWERDOWNMODE,2;"), "\\");
  EXPECT_EQ(client.request("CAM_SAVE_BADPIXLIST,1,2;"), "!SYNTAX ERROR: use \"CAM_SAVE_BADPIXLIST,cam num\"\n\\");
}

// A client that goes away in the middle of a full image: the controller keeps serving, and
// the next client reads whole images.
TEST_F(Camera, ClientClosingInTheMiddleOfAnImage) {
  startWithCameras();
  {
    ControllerClient client = connectAndInit();
    ASSERT_EQ(client.request("CAM_SETUP,1,0.01,1600,1400,1,1;"), "\\");
    ASSERT_EQ(client.request("CAM_EXP,1;"), "A\\");
    ASSERT_TRUE(client.send("CAM_READ,1;"));
    std::string part = client.readExactly(100000, kTimeout);
    ASSERT_EQ(part.size(), 100000u);
    // Closed with unread bytes: the controller's sends fail with a reset.
    struct linger hard = {1, 0};
    setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ControllerClient next = connect();
  for (int i = 0; i < 2; ++i) {
    ImageExchange x = exposeAndRead(next);
    ASSERT_TRUE(x.complete) << x.why;
    EXPECT_EQ(x.image.header.cols, 1600);
    EXPECT_EQ(x.image.header.rows, 1400);
    EXPECT_EQ(x.image.header.rowsPerChunk, 10);
    EXPECT_EQ(x.reply, "\\");
  }
  EXPECT_TRUE(controller.running());
}

}  // namespace
