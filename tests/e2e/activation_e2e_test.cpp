// The photo-activation scans end to end: the controller on an emulated instrument with the two
// emulated cameras, excitation, emission and neutral-density wheels and one lamp shutter, a
// client that reads the scan stream by its structure.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/scan_stream.h"

namespace {

using rktest::ControllerClient;
using rktest::ScanStream;

// Builds one motorized wheel section whose positions run from 0 to filters-1, for example filters
// 3 gives "Filter Pos = 0 1 2".
std::string wheel(const char* section, const char* name, int filters, const char* names) {
  std::string positions;
  for (int k = 0; k < filters; ++k) positions += (k ? " " : "") + std::to_string(k);
  return std::string("[") + section + "]\nFilter Name = " + name +
         "\nMotion Source = Motorized\nFull Travel = 4\nNumber of Filters = " + std::to_string(filters) +
         "\nFilter Names = " + names + "\nFilter Pos = " + positions + "\n";
}

// Two emulated cameras (type 99) with 8 MB buffers each, three motorized wheels (ND 3, EX 4, EM 3)
// and one lamp shutter on channel 2. The "Light Source Type = 100" line falls after the excitation
// wheel's entries, so it lands in that wheel's section.
const std::string kInstrument =
    "Photosensor Type = 0\nCamera Control Model = 0\n"
    "[Camera]\nCamera Type = 99\nBuffer Size Mb = 8\n[Camera 2]\nCamera Type = 99\nBuffer Size Mb = 8\n"
    "[Filter Wheel Configuration]\nNumber of ND Filter Wheels = 1\nNumber of EX Filter Wheels = 1\n"
    "Number of EM Filter Wheels = 1\nNumber of EP Filter Wheels = 0\n" +
    wheel("Neutral Density Filter Wheel", "Neutral", 3, "Open 50% 10%") +
    wheel("Excitation Filter Wheel", "Excitation", 4, "DAPI FITC TRITC Cy5") + "Light Source Type = 100\n" +
    wheel("Emission Filter Wheel", "Emission", 3, "DAPI FITC TRITC") +
    "[Eyepiece Filter Wheel]\nFilter Name = Eyepiece\nHome Position Offset = 0\n"
    "[Shutter Configuration]\nNumber of Illumination Shutters = 1\nNumber of Emission Shutters = 0\n"
    "[Illumination Shutter 1]\nShutter Name = Lamp\nController Type = 4\nLight Source Type = 100\nChannel = 2\n";

// Two lasers on channels 1 and 2, used where the DSSI and SAMR refusals must get past the
// laser-model check and reach the argument and laser-readiness checks.
const char* kTwoLasersWithoutModule =
    "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 2\n"
    "[Laser 1]\nName = 488\nChannel = 1\nWavelength = 488\nMaximum Power (mw) = 50\n"
    "[Laser 2]\nName = 561\nChannel = 2\nWavelength = 561\nMaximum Power (mw) = 50\n";

// One imaging laser (channel 4: laser 1), one sequence event on laser 2: 22 + 4 arguments.
const std::vector<std::string> kDssi = {"1",    "-1", "0", "0", "1", "50", "0",  "1",    "0.05", "5", "4", "0", "0",
                                        "0.01", "1",  "0", "2", "1", "5",  "50", "0.01", "2"};
// Two sequences of one channel of two images on the EX filter 2.
const char* kSamr = "CAM_SCANSAMR,1,0,1,0.05,5,2,1,0,0.01,0,1,2,1,1,0.5,0,2;";

// Joins the word and the arguments with commas and ends the result with ';', for example
// "CAM_SCANDSSI,1,-1,...;".
std::string command(const char* word, const std::vector<std::string>& args) {
  std::string c = word;
  for (const std::string& a : args) c += "," + a;
  return c + ";";
}

// The arguments with position p replaced.
std::vector<std::string> with(std::vector<std::string> args, size_t p, const std::string& value) {
  // The vector is taken by value, so the kDssi constant never changes. A position past the end
  // pads with "0", for example with({"a"}, 3, "b") gives {"a", "0", "0", "b"}.
  if (p >= args.size()) args.resize(p + 1, "0");
  args[p] = value;
  return args;
}

// The lamp shutter is on the simulated IO board.
class ActivationScans : public rktest::ControllerTest {
 protected:
  // The simulated IO process and RK200_USB_SIM_DIR must be in place before start(), so the
  // controller finds the lamp shutter's board when it starts.
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", std::vector<std::string>{"qvio"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  // Unset so later tests do not start a controller against this test's simulation folder.
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }

  ControllerClient startScans(const std::string& more = "", int cols = 64, int rows = 64) {
    // The emulator image has the same size as the camera setup below, with a level of 1000.
    rktest::writeEmulatorImage(root.path(), cols, rows, 1000);
    start({"-e"}, "[MIC]\nChassis Model = 4\n" + kInstrument + more);
    ControllerClient client = connectAndInit();
    EXPECT_EQ(client.request("CAM_SETUP,1,0.01," + std::to_string(cols) + "," + std::to_string(rows) + ",1,1;"),
              "\\");
    return client;
  }
  bool logged(const std::string& text) {
    // Polls both output streams, because the scan messages may arrive after the reply that
    // triggered them.
    return rktest::eventually([&] { return (controller.out() + controller.err()).find(text) != std::string::npos; });
  }

  // The mean pixel of a "CAM_EXP"/"CAM_READ" pair at the camera's set-up exposure.
  static double meanOfNextImage(ControllerClient& client) {
    EXPECT_EQ(client.request("CAM_EXP,1;"), "A\\");
    rktest::ImageExchange x = rktest::requestImage(client, "CAM_READ,1;");
    EXPECT_TRUE(x.complete) << x.why;
    double sum = 0;
    for (size_t i = 0; i < x.image.pixelCount(); ++i) sum += x.image.pixel(i);
    // Returns 0 for an empty image, avoiding a division by zero.
    return x.image.pixelCount() ? sum / static_cast<double>(x.image.pixelCount()) : 0;
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(ActivationScans, DssiNeedsAllItsArgumentsAndTheLaserModuleAndStillEnds) {
  ControllerClient client = startScans("[Laser Configuration]\nChassis Type = 0\n");
  // Only 21 of the 22 required arguments. The scan neither starts nor streams, but its end is
  // still signalled, and the reply gives both counts.
  std::vector<std::string> args(kDssi.begin(), kDssi.begin() + 21);
  ScanStream s = rktest::readScan(client, command("CAM_SCANDSSI", args), [] {}, 0, kTimeout);
  EXPECT_FALSE(s.started);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "!SCANDSSI: Syntax error, not enough arguments (21,22).\n\\");
  args.push_back("0");
  s = rktest::readScan(client, command("CAM_SCANDSSI", args), [] {}, 0, kTimeout);
  EXPECT_TRUE(s.ended);
  // With all 22 arguments the next refusal comes from Chassis Type 0. The silence afterwards shows
  // that nothing more was streamed.
  EXPECT_EQ(s.reply, "!SCANDSSI: configured laser model does not support concurrent lasers.\n\\");
  EXPECT_TRUE(client.expectSilence(0.3));
}

TEST_F(ActivationScans, RefusalsNameTheFirstArgumentThatFails) {
  ControllerClient client = startScans(kTwoLasersWithoutModule);
  struct Case {
    std::string command;
    std::string reply;  // the whole answer
  };
  // Two activation events (position 17) need a second event's four arguments appended. That makes
  // this the only case that reaches the continuous-activation check.
  std::vector<std::string> twoEvents = with(with(kDssi, 17, "2"), 20, "0.00005");
  for (const char* v : {"5", "50", "0.01", "2"}) twoEvents.push_back(v);
  // Each case changes one argument of a command that passes otherwise, so the reply names the
  // check that argument fails. The DSSI refusals start with "E", and the SAMR refusals do not.
  const Case cases[] = {
      {command("CAM_SCANDSSI", with(kDssi, 0, "3")), "E!SCANDSSI: Unable to determine the requested camera ID.\n\\"},
      {command("CAM_SCANDSSI", with(kDssi, 6, "1")),
       "E!SCANDSSI: Sharpwell Focus has not been configured for this system.\n\\"},
      {command("CAM_SCANDSSI", with(kDssi, 11, "9")), "E!SCANDSSI: Requested report image EM filter 9 is invalid.\n\\"},
      {command("CAM_SCANDSSI", with(kDssi, 17, "6")),
       "E!SCANDSSI: The requested number of activation events 6 exceeds the maximum 5.\n\\"},
      {command("CAM_SCANDSSI", twoEvents),
       "E!SCANDSSI: Requested continuous activation is only valid for single event sequences.\n\\"},
      {command("CAM_SCANDSSI", with(kDssi, 19, "101")),
       "E!SCANDSSI: Requested activation power level 101% is invalid.\n\\"},
      // An event pulse of any length passes (here 100 s, beyond what a "D" packet sets): the
      // next check answers.
      {command("CAM_SCANDSSI", with(kDssi, 20, "100")), "E!SCANDSSI: Requested activation laser 2 is not ready.\n\\"},
      {command("CAM_SCANDSSI", kDssi), "E!SCANDSSI: Requested activation laser 2 is not ready.\n\\"},
      {command("CAM_SCANDSSI", with(kDssi, 13, "nan")),
       "E!SCANDSSI: Unable to determine the requested report image exposure.\n\\"},
      {"CAM_SCANSAMR,1,0,1,0.05,5,2,1,0,0.01,0,1,2,1,1;",
       "!SCANSAMR: Syntax error, not enough arguments (14,15).\n\\"},
      {"CAM_SCANSAMR,3,0,1,0.05,5,2,1,0,0.01,0,1,2,1,1,0.5,0,2;",
       "!SCANSAMR: Unable to determine the requested camera ID.\n\\"},
      {"CAM_SCANSAMR,1,1,1,0.05,5,2,1,0,0.01,0,1,2,1,1,0.5,0,2;",
       "!SCANSAMR: Sharpwell Focus has not been configured for this system.\n\\"},
      {"CAM_SCANSAMR,1,0,1,0.05,5,2,1,9,0.01,0,1,2,1,1,0.5,0,2;",
       "!SCANSAMR: Requested report image ND filter 9 is invalid.\n\\"},
      {"CAM_SCANSAMR,1,0,1,0.05,5,2,1,0,0.01,0,6,2,1,1,0.5,0,2;",
       "!SCANSAMR: The requested number of reporter channels 6 exceeds the maximum 5.\n\\"},
      {"CAM_SCANSAMR,1,0,1,0.05,5,2,1,0,nan,0,1,2,1,1,0.5,0,2;",
       "!SCANSAMR: Unable to determine the requested activation pulse duration.\n\\"},
      // An activation pulse of any length passes: the next check answers.
      {"CAM_SCANSAMR,1,0,1,0.05,5,2,5,0,100,0,1,2,1,1,0.5,0,2;",
       "!SCANSAMR: requested activation laser 2 is not at ready status.\n\\"},
      {"CAM_SCANSAMR,1,0,1,0.05,5,2,5,0,0.01,0,1,2,1,1,0.5,0,2;",
       "!SCANSAMR: requested activation laser 2 is not at ready status.\n\\"},
      {"CAM_SCANSAMR,1,0,1,0.05,5,2,1,0,0.01,0,1,2,1,1,nan,0,2;",
       "!SCANSAMR: Unable to determine activation event 0 duration.\n\\"},
      {"CAM_SCANSAMR,1,0,1,0.05,5,2147483647,1,0,0.01,0,1,2,1,1,0.5,0,2;",
       "!SCANSAMR: Unable to determine the requested number of activation sequences.\n\\"},
      {"CAM_SCANSAMR,1,0,1,0.05,5,2,1,0,0.01,0,2,2,1,1,0.5,0,2147483647,2,1,1,0.5,0,1;",
       "!SCANSAMR: Unable to determine reporter channel 1 number of images.\n\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.request(c.command), c.reply) << c.command;
    // The short silence shows that a refusal ends the exchange with no scan packets after it.
    EXPECT_TRUE(client.expectSilence(0.1)) << c.command;
  }
}

TEST_F(ActivationScans, SamrStreamsItsSequencesAndGivesBackMaskAndExposure) {
  ControllerClient client = startScans();
  ASSERT_EQ(client.request("SH,1;"), "\\");
  ScanStream s = rktest::readScan(client, kSamr, [] {}, 0, kTimeout);
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.started);
  // Two sequences of one channel with two images each give 4 images. Each is 64 x 64 pixels at two
  // bytes per pixel, so 64 × 64 × 2 = 8192 bytes.
  ASSERT_EQ(s.images.size(), 4u);
  for (const rktest::StreamedImage& image : s.images) {
    EXPECT_EQ(image.header.cols, 64);
    EXPECT_EQ(image.header.rows, 64);
    EXPECT_EQ(image.header.rowsPerChunk, 256);
    EXPECT_EQ(image.header.pixelCode, 1);
    EXPECT_EQ(image.bytes.size(), 8192u);
  }
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_TRUE(logged("SCANSAMR: total number of requested images is 4."));
  EXPECT_EQ(client.request("GET_ILL_SHUTTERS;"), "1,1,Lamp,0,0,1\\");

  // The channel's exposure is the camera's now, for the driver as for the settings. Without an
  // image file the emulated camera makes 64 x 48 images whose level follows the exposure.
  ASSERT_EQ(client.request("CAM_SETUP,1,0.01,64,48,1,1;"), "\\");
  // Measured at the new 0.01 s set-up exposure. After the scan, the same request must be more than
  // 300 brighter, because the scan leaves its 0.5 s channel exposure set on the camera.
  const double shortLevel = meanOfNextImage(client);
  s = rktest::readScan(client, kSamr, [] {}, 0, kTimeout);
  EXPECT_EQ(s.images.size(), 4u);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_GT(meanOfNextImage(client), shortLevel + 300) << "the image of a 0.5 s exposure";
}

TEST_F(ActivationScans, SamrRefusesABufferTooSmallForOneSequence) {
  ControllerClient client = startScans("", 512, 512);
  // Twenty 512 × 512 images at two bytes per pixel are 20 × 524288 bytes, which is 10 Mb. That
  // does not fit the 8 Mb camera buffer set in kInstrument.
  EXPECT_EQ(client.request("CAM_SCANSAMR,1,0,1,0.05,5,2,1,0,0.01,0,1,2,1,1,0.01,0,20;"),
            "!SCANSAMR: the camera buffer (8Mb) is too small to support at least one sequence of images (10Mb).\n\\");
  EXPECT_TRUE(client.expectSilence(0.3));
}

TEST_F(ActivationScans, SamrAbortedAfterTheFirstImage) {
  ControllerClient client = startScans();
  // A thousand sequences are requested, and the callback sends "X" during the stream. The scan
  // must report the abort, still end with "\\", and deliver fewer than 1000 images.
  ScanStream s = rktest::readScan(client, "CAM_SCANSAMR,1,0,1,0.05,5,1000,1,0,0,0,1,2,1,1,0.01,0,1;",
                                  [&] { client.send("X"); }, 0, kTimeout);
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.aborted);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_LT(s.images.size(), 1000u);
}

// An activation pulse of an hour runs until the client's "X", which ends the scan before its
// first image, with the lamp's shutter closed again.
TEST_F(ActivationScans, ALongSamrPulseLastsUntilTheClientsAbort) {
  ControllerClient client = startScans();
  // Recorded before the scan, so the shutters can be compared once the abort has closed the lamp's
  // shutter again.
  const std::string closed = client.request("GET_ILL_SHUTTERS;");
  ASSERT_TRUE(client.send("CAM_SCANSAMR,1,0,1,0.05,5,1,1,0,3600,1,1,2,1,1,0.01,0,1;"));
  // The first two bytes show the command was accepted and the scan started, before any image could
  // arrive during the 3600 s pulse.
  ASSERT_EQ(client.readExactly(2, kTimeout), "\\S");
  ASSERT_TRUE(client.send("X"));
  const std::string rest = client.readToBackslash(kTimeout);
  EXPECT_EQ(rest.find("1"), std::string::npos) << "no image";
  // After the abort the stream must hold no image, must contain this byte sequence, and must end
  // with "E\\".
  EXPECT_NE(rest.find("\xFF\xFF\x01\x01\xFE\xFE\x02\x02"), std::string::npos) << "the abort acknowledged";
  EXPECT_EQ(rest.substr(rest.size() - 2), "E\\");
  EXPECT_EQ(client.request("GET_ILL_SHUTTERS;"), closed);
}

TEST_F(ActivationScans, SamrKeepsTheSimulatedFocusBoardOnItsPoint) {
  // A focus board of Type -1 is simulated. Before any scan it answers a measurement with '!'.
  ControllerClient client = startScans("[Sharpwell Auto Focus]\nType = -1\n");
  const std::string before = client.request("SFIO_MEASURE,0;");
  EXPECT_EQ(before.front(), '!') << before;
  ScanStream s =
      rktest::readScan(client, "CAM_SCANSAMR,1,1,1,0.05,5,2,1,0,0.01,0,1,2,1,1,0.01,0,2;", [] {}, 0, kTimeout);
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_EQ(s.images.size(), 4u);
  EXPECT_EQ(s.reply, "\\");
  const std::string after = client.request("SFIO_MEASURE,0;");
  EXPECT_TRUE(std::regex_match(after, std::regex(R"(-?[0-9.]+\\)"))) << after;
  EXPECT_EQ((controller.out() + controller.err()).find("maintenance failed"), std::string::npos);
}

}  // namespace
