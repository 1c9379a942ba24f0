// Autofocus, the Z step time and the OAI scans end to end: the controller on an emulated
// stage with one Z motor, three filter wheels and the two emulated cameras, a client that
// reads the scan stream by its structure (start marker, images, end marker, reply).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdlib.h>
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

const std::string kInstrument =
    "Photosensor Type = 0\n"
    "[Camera]\nCamera Type = 99\n[Camera 2]\nCamera Type = 99\n"
    "[Stage Configuration]\nNumber of Z Motors = 1\n"
    "[Z Axis Motor]\nAxis Name = Z\nMotor Number = 8\nMotion Source = Motorized\nMotor Type = 1\n"
    "Motor Gain = 1\nMinimum Position = -2000\nMaximum Position = 2000\n"
    + std::string(rktest::kScanFilterWheels);

class Scans : public rktest::ControllerTest {
 protected:
  // Raw image files of the emulated cameras: every pixel of an nx x ny image the same.
  void rawImage(int nx, int ny, uint16_t value) { rktest::writeEmulatorImage(root.path(), nx, ny, value); }
  // cameraKeys go to both cameras' sections (the first camera's buffer size is the larger).
  ControllerClient startScans(const std::string& cameraKeys = "") {
    rawImage(64, 64, 1000);
    std::string ini = kInstrument;
    ini = std::regex_replace(ini, std::regex("Camera Type = 99\n"), "Camera Type = 99\n" + cameraKeys);
    start({"-e"}, ini);
    return connectAndInit();
  }

  // A scan as the client reads it; afterFirstImage runs once the first image has arrived,
  // pause slows the reading down.
  template <typename AfterFirst>
  static ScanStream scan(ControllerClient& client, const std::string& command, AfterFirst afterFirstImage,
                         double pause = 0, double seconds = kTimeout) {
    return rktest::readScan(client, command, afterFirstImage, pause, seconds);
  }
  static ScanStream scan(ControllerClient& client, const std::string& command) {
    return scan(client, command, [] {});
  }
  static std::string z(ControllerClient& client) { return client.request("C;"); }
  // Whether text shows up on the console, on either output.
  bool logged(const std::string& text) {
    return rktest::eventually([&] { return (controller.out() + controller.err()).find(text) != std::string::npos; });
  }
};

TEST_F(Scans, TheStepTableIsMeasuredAtStartUpAndLookedUp) {
  ControllerClient client = startScans();
  ASSERT_TRUE(controller.waitForOutput("Min Step Times (n=4):", kTimeout));
  ASSERT_TRUE(controller.waitForOutput(" 20  2.00 ", kTimeout)) << controller.out();
  // One line per step size, 0.1 to 2.0 um.
  const std::string out = controller.out();
  for (int k = 1; k <= 20; ++k) {
    char line[32];
    snprintf(line, sizeof line, "\n%3d %5.2f ", k, k / 10.0);
    EXPECT_EQ(rktest::countOf(out, line), 1u) << line;
  }
  ASSERT_EQ(client.request("AZ,100;"), "\\");
  const std::string before = z(client);
  EXPECT_EQ(client.request("GET_Z_STEP_TIME,1;"),
            "!SYNTAX ERROR: use \"GET_Z_STEP_TIME,cam_num,step_size[,remeasure,num_steps]\"\n\\");
  EXPECT_EQ(client.request("GET_Z_STEP_TIME,9,0.4;"), "!GET_Z_STEP_TIME: invalid camera number.\n\\");
  EXPECT_TRUE(std::regex_match(client.request("GET_Z_STEP_TIME,1,0.4;"), std::regex(R"(\d+\.\d{5}\\)")));
  EXPECT_EQ(z(client), before);
  EXPECT_EQ(rktest::countOf(controller.out(), "Min Step Times (n=4):"), 1u);
  EXPECT_TRUE(std::regex_match(client.request("GET_Z_STEP_TIME,1,0.4,1,0;"), std::regex(R"(\d+\.\d{5}\\)")));
  EXPECT_TRUE(rktest::eventually([&] { return rktest::countOf(controller.out(), "Min Step Times (n=4):") == 2; }));
  EXPECT_EQ(z(client), before);
}

TEST_F(Scans, AutofocusAnswersTheStartAndTheBestPlane) {
  ControllerClient client = startScans();
  EXPECT_EQ(client.request("AUTOFOCUS;"),
            "!SYNTAX ERROR: use \"AUTOFOCUS, CAM_NUM "
            "[,DOF,MAX_Z_RANGE,CALCMETHOD,POST_AF_ZOFFSET,BINX,BINY,FOCUSMETHOD]\"\n\\");
  EXPECT_EQ(client.request("AUTOFOCUS,3;"), "!AUTOFOCUS: invalid camera number.\n\\");
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
  ASSERT_EQ(client.request("AZ,25;"), "\\");
  std::string reply = client.request("AUTOFOCUS,1,2,32,0,0,2,2,102;", rktest::kReplySeconds);
  double start = 0, best = 0;
  int found = -1;
  ASSERT_EQ(sscanf(reply.c_str(), "%lf,%lf,%d\\", &start, &best, &found), 3) << reply;
  EXPECT_EQ(start, 25);
  EXPECT_EQ(found, 1) << "a flat image's metric picks the first analysed plane";
  char expected[64];
  snprintf(expected, sizeof expected, "0.000,0.000,%.3f\\", best);
  EXPECT_EQ(z(client), expected);
  EXPECT_TRUE(logged("AUTOFOCUS: 102 is an invalid autofocus method."));
  // The camera streams the set-up image afterwards.
  EXPECT_EQ(client.request("CAM_EXP,1;"), "A\\");
  rktest::ImageExchange x = rktest::requestImage(client, "CAM_READ,1;");
  ASSERT_TRUE(x.complete) << x.why;
  EXPECT_EQ(x.image.header.cols, 64);
  EXPECT_EQ(x.image.header.rows, 64);
}

TEST_F(Scans, OneWaveScanStreamsItsImageBetweenTheMarkers) {
  ControllerClient client = startScans();
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
  ASSERT_EQ(client.request("AZ,-40;"), "\\");
  const std::string before = z(client);
  ScanStream s = scan(client, "CAM_SCANOAI,0,0,0,10,0.5,0,0,1,0,0,0,0.05,1,-1,0,1,0;");
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.started);
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.images[0].header.cols, 64);
  EXPECT_EQ(s.images[0].header.rows, 64);
  EXPECT_EQ(s.images[0].bytes.size(), 8192u);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_TRUE(controller.waitForOutput("OAI step time (0.0050) too short.  Setting to 0.0100...", kTimeout));
  EXPECT_TRUE(controller.waitForOutput("OAI Scan: w=0, n=10, dz=0.500, dt=0.010", kTimeout));
  EXPECT_EQ(z(client), before);

  // Two waves, centred on the start with a backlash take-up: Z ends where it began. Wave 0's
  // camera has the smaller image; the slots hold the larger one of wave 1.
  ASSERT_EQ(client.request("CAM_SETUP,2,0.05,32,32,1,1;"), "\\");
  s = scan(client, "CAM_SCANOAI,0,0,0,4,-0.5,1,2,2,0,0,0,0.05,2,-1,0,3,1,1,0.02,1,-1,0,2,0;");
  ASSERT_TRUE(s.why.empty()) << s.why;
  ASSERT_EQ(s.images.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.images[i].header.cols, i % 2 ? 64 : 32) << i;
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_EQ(z(client), before);
  EXPECT_TRUE(controller.waitForOutput("State Changes During Scan Wave 1:", kTimeout));

  // The count asks 6 values of every wave after the first: the second wave's readout kind
  // and shutters left out leave the readout alone and the shutters at 0.
  s = scan(client, "CAM_SCANOAI,0,0,0,2,0.5,0,0,2,0,0,0,0.05,1,-1,0,1,0,0,0.05,1;");
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_EQ(s.images.size(), 2u);
  EXPECT_EQ(s.reply, "\\");
}

TEST_F(Scans, RefusalsComeAloneBeforeAnyStartMarker) {
  ControllerClient client = startScans();
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
  const std::string invalid = "!CAM_SCANOAI ERROR: invalid filter, camera number, or exposure time.\n\\";
  struct Case {
    const char* command;
    std::string reply;
  };
  const Case cases[] = {
      {"CAM_SCANOAI,0,0,0,10,0.5,0,0,9,0,0,0,0.05,1,-1,0,1,0;",
       "!CAM_SCANOAI ERROR: 9 is an invalid number of wavelengths.\n\\"},
      {"CAM_SCANOAI,0,0,0,10,0.5,0,0,0,0,0,0,0.05,1,-1,0,1,0;",
       "!CAM_SCANOAI ERROR: 0 is an invalid number of wavelengths.\n\\"},
      {"CAM_SCANOAI,0,0,0,10,0.5,0,0,1,0,0,0,12,1,-1,0,1,0;", invalid},
      {"CAM_SCANOAI,0,0,0,10,0.5,0,0,1,0,0,0,0.0005,1,-1,0,1,0;", invalid},
      {"CAM_SCANOAI,0,0,0,10,0.5,0,0,1,4,0,0,0.05,1,-1,0,1,0;", invalid},
      {"CAM_SCANOAI,0,0,0,10,0.5,0,0,1,0,3,0,0.05,1,-1,0,1,0;", invalid},
      {"CAM_SCANOAI,0,0,0,10,0.5,0,0,1,0,0,2,0.05,1,-1,0,1,0;", invalid},
      {"CAM_SCANOAI,0,0,0,10,0.5,0,0,1,0,0,0,0.05,3,-1,0,1,0;", invalid},
      // The count check asks for 6 more per wave; an unreadable camera stays invalid.
      {"CAM_SCANOAI,0,0,0,10,0.5,0,0,2,0,0,0,0.05,1,-1,0,1,0,0,0.05,x;", invalid},
      {"CAM_SCANOAI,0,0,0,10,0.5,5,0,1,0,0,0,0.05,1,-1,0,1,0;", "!CAM_SCANOAI ERROR: invalid scan type.\n\\"},
      {"CAM_SCANOAI,0,0,0,10,0.5,0,0,1,0,0,0,0.05,1;",
       "!SCANOAI syntax error. Refer to macro command reference document.\n\\"},
      {"CAM_SCANOAI,0,0,0,10,0.5,0,0,2,0,0,0,0.05,1,-1,0,1,0;",
       "!SCANOAI syntax error. Refer to macro command reference document.\n\\"},
      {"CAM_SCANOAI2,1;", "!SCANOAI2 syntax error. Refer to macro command reference document.\n\\"},
      // No time point: nothing to take, whatever the camera buffer holds.
      {"CAM_SCANOAI2,5,1,0,1,0,0,0,0.05,1,-1,0,0;", "!CAM_SCANOAI ERROR: 0 is an invalid number of time points.\n\\"},
      {"CAM_SCANOAI,0,0,0,10,0.5,1,0,1,0,0,0,0.05,1,-1,0,-3,0;",
       "!CAM_SCANOAI ERROR: -3 is an invalid number of time points.\n\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.request(c.command), c.reply) << c.command;
    EXPECT_TRUE(client.expectSilence(0.05)) << c.command;
  }
  EXPECT_TRUE(controller.waitForOutput("SYNTAX ERROR: use \"CAM_SCANOAI2,ZDEPTH,", kTimeout));
}

TEST_F(Scans, AnAbortEndsTheScanWithTheEndMarker) {
  ControllerClient client = startScans();
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
  ASSERT_EQ(client.request("AZ,10;"), "\\");
  const std::string before = z(client);
  // A long time-lapse keeps the second time point away until the abort has come.
  ScanStream s = scan(client, "CAM_SCANOAI,0,0,0,10,0.5,1,1,1,0,0,0,0.05,1,-1,0,5,5;", [&] { client.send("X"); });
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_EQ(s.images.size(), 1u);
  EXPECT_TRUE(s.aborted);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_EQ(z(client), before);
}

// A Z train of 2^31 - 1 steps (tiny ones, centred, so that the train fits Z's travel) hears the
// client's "X" between its steps: the image, the end marker and the reply follow, and Z is back
// at the start.
TEST_F(Scans, AnEndlessZTrainEndsOnTheAbort) {
  ControllerClient client = startScans();
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
  ASSERT_EQ(client.request("AZ,10;"), "\\");
  const std::string before = z(client);
  ASSERT_TRUE(client.send("CAM_SCANOAI,0,0,0,2147483647,0.000001,1,0,1,0,0,0,0.05,1,-1,0,1,0;"));
  // The "X" once the train is under way.
  ScanStream s = rktest::readScanStream(client, [] {}, 0, rktest::scaled(12), [&] { EXPECT_TRUE(client.send("X")); });
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.aborted);
  EXPECT_EQ(s.images.size(), 1u);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_EQ(z(client), before);
}

TEST_F(Scans, SlotSetsWaitForASlowReader) {
  ControllerClient client = startScans("Buffer Size Mb = 1\n");
  rawImage(512, 512, 700);
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,512,512,1,1;"), "\\");
  // Two time points fit the buffer: the third refills the first set once the network has
  // sent it. Any slot reused too early would show another image's time stamp.
  ScanStream s = scan(client, "CAM_SCANOAI,0,0,0,10,0.5,0,0,1,0,0,0,0.05,1,-1,0,5,0;", [] {}, 0.2);
  ASSERT_TRUE(s.why.empty()) << s.why;
  ASSERT_EQ(s.images.size(), 5u);
  int64_t previous = 0;
  for (const StreamedImage& image : s.images) {
    EXPECT_EQ(image.header.cols, 512);
    EXPECT_TRUE(image.allPixels(image.pixel(0)));
    const int64_t stamp = static_cast<int64_t>(image.header.seconds) * 1000000000 + image.header.nanoseconds;
    EXPECT_GT(stamp, previous);
    previous = stamp;
  }
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "\\");

  // A time point larger than the buffer is refused, with Z back where it was.
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,1024,1024,1,1;"), "\\");
  const std::string before = z(client);
  EXPECT_EQ(client.request("CAM_SCANOAI,0,0,0,10,0.5,1,0,1,0,0,0,0.05,1,-1,0,5,0;"),
            "!CAM_SCANOAI ERROR: the camera memory buffer (1Mb) is too small for the requested scan (2.00Mb).\n\\");
  EXPECT_EQ(z(client), before);
}

TEST_F(Scans, FormatTwoPlansFromTheMeasuredStepTime) {
  ControllerClient client = startScans();
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
  const std::string before = z(client);
  ScanStream s = scan(client, "CAM_SCANOAI2,10,0,0,1,0,0,0,0.05,1,-1,0;");
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_EQ(s.images.size(), 1u);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "\\");
  std::smatch m;
  const std::string out = controller.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(OAI Scan: w=0, n=(\d+), dz=(-[0-9.]+), dt=)")));
  EXPECT_LE(std::stoi(m[1]), 27);
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_EQ(z(client), before);
}

TEST_F(Scans, TestScanSweepsThirtyTimesAndReturns) {
  ControllerClient client = startScans();
  ASSERT_EQ(client.request("AZ,7;"), "\\");
  const std::string before = z(client);
  EXPECT_EQ(client.request("OAI_TEST_SCAN;", rktest::scaled(12)), "\\");
  EXPECT_EQ(rktest::countOf(controller.out(), "OAI Scan: n=8, dz=7.143, dt=0.050"), 30u);
  EXPECT_EQ(z(client), before);
}

// The scans on the simulated stage motor controller, whose Z channel queues the moves sent
// without waits as a real one does, and the simulated IO board: Z (channel 8, gain 0.1) with
// an LMC stroke of 2 um between -2000 and 8000 um, as in the demo's instrument.
class ScansOnDevices : public rktest::ControllerTest {
 protected:
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", std::vector<std::string>{"tm32", "qvio"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }

  ControllerClient startOnDevices() {
    rktest::writeEmulatorImage(root.path(), 64, 64, 1000);
    port = rktest::freeTcpPort();
    launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 103\nNetwork Port = " +
                   std::to_string(port) +
                   "\nKeypad Type = 0\nPhotosensor Type = 0\n[Camera]\nCamera Type = 99\n[Camera 2]\n"
                   "Camera Type = 99\n" +
                   rktest::kScanFilterWheels +
                   rktest::stageAxesIni("", "",
                                        "Motor Gain = 0.1\nMinimum Position = -2000\nMaximum Position = 8000\n"
                                        "Velocity Table = 2000 2000 2000 2000\nLMC Enable = 1\nLMC Value = 2\n") +
                   "[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_TM32) +
                   rktest::usbTimeout() + "[MIC]\nChassis Model = 4\n" + rktest::kLampAndCameraShutters);
    ControllerClient client = connectAndInit();
    EXPECT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
    return client;
  }
  // Z as the client reads it ("C;"), and as the stage controller's channel counts it.
  static double clientZ(ControllerClient& client) {
    const std::string reply = client.request("C;");
    double x = 0, y = 0, z = NAN;
    if (sscanf(reply.c_str(), "%lf,%lf,%lf\\", &x, &y, &z) != 3) return NAN;
    return z;
  }
  double channelZ() {
    const std::string line = sim->ask("tm32.channel 8").at(0);
    const size_t at = line.find("position=");
    return at == std::string::npos ? NAN : atof(line.c_str() + at + 9) * 0.1;
  }
  bool logged(const std::string& text) {
    return rktest::eventually([&] { return (controller.out() + controller.err()).find(text) != std::string::npos; });
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

// Every scan ends with Z where it belongs: the autofocus on the plane it reports, the OAI
// scans (one and two waves, from below and centred with a backlash take-up) and a ZWT scan
// back at their start. The stage controller queues the moves each scan sends without waits.
TEST_F(ScansOnDevices, ZEndsWhereItBelongsAfterEachScan) {
  ControllerClient client = startOnDevices();
  struct Case {
    const char* command;
    bool focus;  // ends on the reply's best plane; the others end at the start
  };
  const Case cases[] = {
      {"AUTOFOCUS,1;", true},
      {"AUTOFOCUS,1,2,32,0,0,2,2,101;", true},
      {"CAM_SCANOAI,0,0,0,10,0.5,2,0,1,0,0,0,0.05,1,-1,17,1,0;", false},
      {"CAM_SCANOAI,0,0,0,10,0.5,2,0,2,0,0,0,0.05,1,-1,17,1,1,0,0.05,1,-1,17,1,0;", false},
      {"CAM_SCANOAI,0,0,0,10,-0.5,1,2,2,0,0,0,0.05,1,-1,17,1,1,0,0.05,1,-1,17,1,0;", false},
      {"CAM_SCANZWT,0,1,1,3,0.5,0,0,1,0,0,0,0.05,1,-1,17,1,0;", false},
      {"OAI_TEST_SCAN;", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(client.request("AZ,100;", kTimeout), "\\") << c.command;
    ASSERT_NEAR(clientZ(client), 100, 0.001) << c.command;
    double expected = 100;
    if (c.focus) {
      const std::string reply = client.request(c.command, rktest::scaled(12));
      double start = 0, best = 0;
      int found = -1;
      ASSERT_EQ(sscanf(reply.c_str(), "%lf,%lf,%d\\", &start, &best, &found), 3) << c.command << ": " << reply;
      EXPECT_EQ(found, 1) << c.command;
      expected = best;
    } else if (std::string(c.command) == "OAI_TEST_SCAN;") {
      // Thirty sweeps of moves sent without waits, answered without waiting for the last ones.
      EXPECT_EQ(client.request(c.command, rktest::scaled(12)), "\\");
      rktest::eventually([&] { return std::fabs(channelZ() - expected) < 0.01; }, kTimeout);
    } else {
      ScanStream s = rktest::readScan(client, c.command, [] {}, 0, rktest::scaled(12));
      ASSERT_TRUE(s.why.empty()) << c.command << ": " << s.why;
      EXPECT_TRUE(s.ended) << c.command;
      EXPECT_EQ(s.reply, "\\") << c.command;
    }
    EXPECT_NEAR(clientZ(client), expected, 0.01) << c.command;
    EXPECT_NEAR(channelZ(), expected, 0.01) << c.command;
  }
  EXPECT_EQ((controller.out() + controller.err()).find("Autofocus Z position discrepancy"), std::string::npos);
  quit(client);
}

// A depth of field whose sweep would run Z past an end of its travel is refused before Z moves.
TEST_F(ScansOnDevices, AutofocusRefusesASweepPastTheTravel) {
  ControllerClient client = startOnDevices();
  ASSERT_EQ(client.request("AZ,100;", kTimeout), "\\");
  sim->newCommands("tm32");
  EXPECT_EQ(client.request("AUTOFOCUS,1,1000;", kTimeout), "!Invalid argument provided to the AUTOFOCUS command.\n\\");
  // Depth of field 400: the first sweep would reach 3200 um below the start.
  EXPECT_EQ(client.request("AUTOFOCUS,1,400;", kTimeout), "!Invalid argument provided to the AUTOFOCUS command.\n\\");
  for (const std::string& command : sim->newCommands("tm32"))
    EXPECT_NE(command.rfind("M", 0), 0u) << command << ": Z moved for a refused autofocus";
  EXPECT_NEAR(clientZ(client), 100, 0.001);
  EXPECT_TRUE(logged("Invalid argument provided to the AUTOFOCUS command."));
  // Near the bottom the range below the start counts the same way.
  ASSERT_EQ(client.request("AZ,-1990;", kTimeout), "\\");
  EXPECT_EQ(client.request("AUTOFOCUS,1;", kTimeout), "!Invalid argument provided to the AUTOFOCUS command.\n\\");
  quit(client);
}

}  // namespace
