// The gauge-slide and rotation calibrations end to end: the controller on the emulated stage
// with two emulated cameras whose images come from fixture files, a manual lens changer for the
// pixel size, the client over TCP and the operator's keys on the console.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdlib.h>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/stage_sim.h"
#include "tests/support/text_count.h"

namespace {

namespace fs = std::filesystem;
using rktest::ControllerClient;

const char* kCameras =
    "Photosensor Type = 0\n"
    "[Camera]\nCamera Type = 99\n[Camera 2]\nCamera Type = 99\nSkip Columns = 1560\n";
const char* kLens =
    "[Lens Motor]\nAxis Name = Lens\nMotion Source = Manual\nNumber of Resting Positions = 2\n"
    "Resting Position Names = 10x 20x\nResting Position Value 1 = 10 20\nResting Position Value 2 = 0.645 0.3225\n";
const char* kConversions =
    "[Coordinate Conversion 1]\nTransform Type = 1\n\n[Coordinate Conversion 2]\nTransform Type = 1\n"
    "Size Scale X = 1.5\n";

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines of text from the one that holds `from` up to (without) the first after it that holds `to`.
std::vector<std::string> linesBetween(const std::string& text, const std::string& from, const std::string& to) {
  std::vector<std::string> lines;
  std::istringstream in(text.substr(std::min(text.find(from), text.size())));
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!first && line.find(to) != std::string::npos) break;
    first = false;
    lines.push_back(line);
  }
  return lines;
}

// The number after the first label at or after from; not a number when there is none.
double valueAfter(const std::string& text, const std::string& label, size_t from = 0) {
  size_t at = text.find(label, from);
  return at == std::string::npos ? NAN : atof(text.c_str() + at + label.size());
}

class Gauge : public rktest::ControllerTest {
 protected:
  // A raw image file of the emulated cameras: background 100 and 3 x 3 spots of 3000.
  void image(int nx, int ny, const std::vector<std::pair<int, int>>& spots) {
    std::vector<uint16_t> pixels(static_cast<size_t>(nx * ny), 100);
    for (auto [x, y] : spots)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) pixels[static_cast<size_t>((y + dy) * nx + x + dx)] = 3000;
    std::string bytes;
    for (uint16_t p : pixels) {
      bytes.push_back(static_cast<char>(p & 0xFF));
      bytes.push_back(static_cast<char>(p >> 8));
    }
    rktest::writeFile(root.path() / "temp" / (std::to_string(nx) + "_" + std::to_string(ny) + ".CamEmulImage"),
                      bytes);
  }
  // The controller with its cameras set up small, the stage moved away from 0.
  ControllerClient startWith(const std::string& more) {
    image(64, 64, {});
    start({"-e"}, kCameras + rktest::stageAxesIni() + more);
    ControllerClient client = connectAndInit();
    EXPECT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
    EXPECT_EQ(client.request("AXY,1000,2000;"), "\\");
    return client;
  }
  // The camera reads 64 x 64 again, as set up.
  void expectCameraAsSetUp(ControllerClient& client) {
    EXPECT_EQ(client.request("CAM_EXP,1;", kTimeout), "A\\");
    rktest::ImageExchange x = rktest::requestImage(client, "CAM_READ,1;", false, kTimeout);
    ASSERT_TRUE(x.complete) << x.why;
    EXPECT_EQ(x.image.header.cols, 64);
    EXPECT_EQ(x.image.header.rows, 64);
  }
  fs::path coordFolder() const { return root.path() / "log" / "gauge_coords"; }
  std::vector<fs::path> coordFiles() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(coordFolder(), ec), end; !ec && it != end; it.increment(ec))
      files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
  }
  fs::path gaugeLog() const { return root.path() / "log" / "rk200_qv_gauge.log"; }
  // The gauge scan's fixture: a spot in the central half and one in box A, where the scan puts
  // the first spot. This one sits to the right of and below box A's centre (738, 638), so a
  // step's shifted box no longer holds it: every spot adds only its two origins.
  void gaugeFixture() { image(792, 692, {{396, 346}, {760, 660}}); }
};

TEST_F(Gauge, RefusalsAndImpossibleScans) {
  ControllerClient client = startWith(kLens);
  EXPECT_EQ(client.request("CAM_SCANGAUGE;"),
            "!SYNTAX ERROR: use \"CAM_SCANGAUGE,m[,gauge_type,scan_type,conv_type]\"\n\\");
  EXPECT_EQ(client.request("CAM_SCANGAUGE,q;"),
            "!SNYTAX ERROR: provide a camera number for the CAM_SCANGAUGE command.\n\\");
  EXPECT_EQ(client.request("CAM_SCANGAUGE,3;"), "!CAM_SCANGAUGE: invalid camera number.\n\\");
  EXPECT_EQ(client.request("CAM_SCANROT,3;"), "!CAM_SCANROT: invalid camera number.\n\\");
  // Camera 2 skips all but 40 columns: box A would lie outside its image.
  EXPECT_EQ(client.request("CAM_SCANGAUGE,2;", kTimeout), "!\\");
  EXPECT_TRUE(rktest::eventually([&] { return root.logText().find("Invalid scan conditions.\n") != std::string::npos; }));
  EXPECT_NE(controller.out().find("Image size 12 x 692 (2 x 2 binning).\n"), std::string::npos);
  expectCameraAsSetUp(client);
  EXPECT_TRUE(coordFiles().empty());
}

TEST_F(Gauge, WithoutTheLensChangerNothingIsMeasured) {
  ControllerClient client = startWith("");
  EXPECT_EQ(client.request("CAM_SCANGAUGE,1;", kTimeout), "!\\");
  EXPECT_EQ(client.request("CAM_SCANROT;", kTimeout), "!\\");
  const std::string text = "Lens and pixel size information is missing. Unable to continue with measurement.\n";
  EXPECT_TRUE(rktest::eventually([&] {
    std::string log = root.logText();
    size_t first = log.find(text);
    return first != std::string::npos && log.find(text, first + 1) != std::string::npos;
  }));
}

TEST_F(Gauge, RotationWithoutASpotGivesUp) {
  image(533, 466, {});
  ControllerClient client = startWith(kLens);
  const std::string before = client.request("C;");
  EXPECT_EQ(client.request("CAM_SCANROT;", kTimeout), "\\");
  EXPECT_NE(root.logText().find("Unable to find initial spot in the 64x64 center of the image.\n"),
            std::string::npos);
  EXPECT_EQ(client.request("C;"), before);
  expectCameraAsSetUp(client);
}

TEST_F(Gauge, RotationRunsUntilEscape) {
  // Spots at the image centre and the centres of the four corner boxes.
  image(533, 466, {{266, 233}, {453, 396}, {80, 396}, {453, 70}, {80, 70}});
  ControllerClient client = startWith(kLens);
  const std::string before = client.request("C;");
  ASSERT_TRUE(client.send("CAM_SCANROT,1;"));
  ASSERT_TRUE(controller.waitForOutput("  1: initial rot=", kTimeout)) << controller.out() << controller.err();
  controller.sendKeys("\x1b");
  EXPECT_EQ(client.readToBackslash(kTimeout), "\\");
  const std::string out = controller.out();
  const size_t at = out.find("Camera rotation = 0.00 (sx=");
  ASSERT_NE(at, std::string::npos) << out;
  double sx = 0, sy = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "Camera rotation = 0.00 (sx=%lf, sy=%lf)", &sx, &sy), 2);
  EXPECT_NEAR(sx, 1, 0.001);
  EXPECT_NEAR(sy, 1, 0.001);
  EXPECT_NE(out.find("Beginning continuous rotation measurements...\nRotate the camera to achieve 0 degree "
                     "rotation...\nPress ESC to cancel.\n"),
            std::string::npos);
  EXPECT_EQ(client.request("C;"), before);
  expectCameraAsSetUp(client);

  // The client's abort ends the passes too (no console needed), acknowledged before the reply.
  ASSERT_TRUE(client.send("CAM_SCANROT;"));
  ASSERT_TRUE(rktest::eventually(
      [&] { return rktest::countOf(controller.out(), "  1: initial rot=") > 1; }, kTimeout));
  ASSERT_TRUE(client.send("X"));
  EXPECT_EQ(client.readToBackslash(kTimeout), std::string("\xFF\xFF\x01\x01\xFE\xFE\x02\x02\\", 9));
  EXPECT_EQ(client.request("C;"), before);
}

TEST_F(Gauge, EscapeCancelsTheGridScan) {
  gaugeFixture();
  ControllerClient client = startWith(kLens);
  const std::string before = client.request("C;");
  ASSERT_TRUE(client.send("CAM_SCANGAUGE,1,1,4;"));
  ASSERT_TRUE(controller.waitForOutput("Scanning spot (  1,  1)", kTimeout)) << controller.out() << controller.err();
  controller.sendKeys("\x1b");
  EXPECT_EQ(client.readToBackslash(rktest::scaled(12)), "\\");
  EXPECT_EQ(controller.out().find("Scan complete."), std::string::npos);
  EXPECT_TRUE(coordFiles().empty());
  EXPECT_FALSE(fs::exists(gaugeLog()));
  EXPECT_EQ(client.request("C;"), before);
  expectCameraAsSetUp(client);
}

TEST_F(Gauge, F1AnalysesTooFewPointsAndKeepsTheConversion) {
  gaugeFixture();
  ControllerClient client = startWith(kLens + std::string(kConversions));
  const std::string before = client.request("C;");
  const std::string ini = readText(root.iniPath());
  ASSERT_TRUE(client.send("CAM_SCANGAUGE,1,1,4;"));
  ASSERT_TRUE(controller.waitForOutput("Scanning spot (  1,  1)", kTimeout)) << controller.out() << controller.err();
  controller.sendKeys("\x1bOP");
  EXPECT_EQ(client.readToBackslash(rktest::scaled(12)), "\\");
  EXPECT_NE(controller.out().find("Scan complete."), std::string::npos);
  EXPECT_NE(root.logText().find("Insufficient number of points for coordinate transform best-fit. Min=51\n"),
            std::string::npos);
  const std::vector<fs::path> files = coordFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string coords = readText(files[0]);
  for (const char* table : {"Type: Gauge Stepping Coordinates (no conversion)\n",
                            "Type: Gauge Slide Coordinates (no conversion)\n",
                            "Type: Gauge Sub-Spot Coordinates (no conversion)\n"})
    EXPECT_NE(coords.find(table), std::string::npos) << table;
  EXPECT_FALSE(fs::exists(gaugeLog()));
  EXPECT_EQ(readText(root.iniPath()), ini);
  EXPECT_EQ(client.request("C;"), before);
}

TEST_F(Gauge, SelfTestFitsTheSimulatedConversionAndTheStoredFileAgain) {
  ControllerClient client = startWith(kLens + std::string(kConversions));
  // At the origin, where every conversion of this kind leaves the position as it is.
  ASSERT_EQ(client.request("AXYZ,0,0,0;"), "\\");
  const std::string ini = readText(root.iniPath());
  EXPECT_EQ(client.request("CAM_SCANGAUGE,1,0,1000,2;", rktest::scaled(12)), "\\");
  EXPECT_EQ(client.request("C;"), "0.000,0.000,0.000\\");

  std::vector<fs::path> files = coordFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string coords = readText(files[0]);
  EXPECT_EQ(coords.rfind("Gauge Slide Coordinate File (rk200_qv, build ", 0), 0u) << coords.substr(0, 200);
  EXPECT_NE(coords.find("Objective: 10x, #10, 0.6450\n"), std::string::npos);
  const std::vector<std::string> table = linesBetween(coords, "Type: Gauge Stepping", "Gauge Slide Coordinate File");
  ASSERT_GT(table.size(), 12u);
  EXPECT_EQ(table[5], "Number of           Points: 128");
  EXPECT_EQ(table.size(), 12u + 128u);  // the nine lines, the header's three, the rows

  const std::string log = readText(gaugeLog());
  for (const char* line : {"Nominal Pixel Size:           1.290 x 1.290 um\n",
                           "Step Spots along X/Y:         64 x 64\n", "Transform type:     2\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  EXPECT_NEAR(valueAfter(log, "Camera/Stage Angle: "), -4, 0.05) << log;
  EXPECT_NEAR(valueAfter(log, "X/Y Stage Angle:    "), 92, 0.05);
  EXPECT_NE(log.find("Coordinate File:              " + files[0].string() + "\n"), std::string::npos);

  // Conversion 1 in the INI file; the text before and after its section as it was.
  const std::string now = readText(root.iniPath());
  const size_t own = ini.find("[Coordinate Conversion 1]"), next = ini.find("[Coordinate Conversion 2]");
  EXPECT_EQ(now.compare(0, own, ini, 0, own), 0);
  EXPECT_EQ(now.substr(now.find("[Coordinate Conversion 2]")), ini.substr(next));
  const std::string section = now.substr(own, now.find("[Coordinate Conversion 2]") - own);
  double angle = 0, xy = 0, sx = 0, sy = 0, sz = 0, ox = 1;
  int type = 0;
  ASSERT_EQ(sscanf(section.c_str(),
                   "[Coordinate Conversion 1]\nTransform Type = %d\nCamera Stage Angle = %lf\nXY Stage Angle = %lf\n"
                   "Size Scale X = %lf\nSize Scale Y = %lf\nSize Scale Z = %lf\nOffset X = %lf",
                   &type, &angle, &xy, &sx, &sy, &sz, &ox),
            7)
      << section;
  EXPECT_EQ(type, 2);
  EXPECT_NEAR(angle, -4, 0.05);
  EXPECT_NEAR(xy, 92, 0.05);
  EXPECT_NEAR(sx, 0.95, 0.001);
  EXPECT_NEAR(sy, 0.9, 0.001);
  EXPECT_EQ(sz, 1);
  EXPECT_EQ(ox, 0);
  EXPECT_NE(section.find("Offset Y = +0.000000\nOffset Z = +0.000000\n"), std::string::npos) << section;

  // The repeated analysis of the stored file gives the same fit once more.
  fs::copy_file(files[0], coordFolder() / "gauge_coords_12_05_2000_14_21_.log");
  EXPECT_EQ(client.request("CAM_SCANGAUGE,1,0,0,2;", rktest::scaled(12)), "\\");
  const std::string again = readText(gaugeLog());
  const size_t second = again.find("Best-fit Parameters", again.find("Best-fit Parameters") + 1);
  ASSERT_NE(second, std::string::npos) << again;
  EXPECT_NEAR(valueAfter(again, "Camera/Stage Angle: ", second), -4, 0.05) << again.substr(second);
  EXPECT_NEAR(valueAfter(again, "X/Y Stage Angle:    ", second), 92, 0.05);
  EXPECT_EQ(coordFiles().size(), 3u);  // the copy and a new file of the second analysis
}

// The operator's keys at chosen moments of the scans: typed into the console pipe a few
// milliseconds after the scan has announced itself, again and again, each key must end its
// scan as it says and never be taken for the client's abort. ESC cancels the gauge scan (no
// coordinate file, no gauge log record) and the rotation passes; F1 ends the gauge scan and
// analyses what was measured. A lost key lets the short grid scan run to its end.
TEST_F(Gauge, KeysTypedDuringTheScansAreNeverLostNorTakenForTheClientsAbort) {
  gaugeFixture();
  image(533, 466, {{266, 233}, {453, 396}, {80, 396}, {453, 70}, {80, 70}});
  ControllerClient client = startWith(kLens);
  const std::string before = client.request("C;");
  struct Case {
    const char* command;
    const char* announced;  // the scan's line once it measures
    const char* key;
    int delayMs;
    int repeats;
  };
  const char* const kGrid = "CAM_SCANGAUGE,1,1,2;";
  const char* const kGridStarted = "Scanning spot (  1,  1)";
  const char* const kRot = "CAM_SCANROT;";
  const char* const kRotStarted = "Beginning continuous rotation measurements...";
  const Case cases[] = {
      {kGrid, kGridStarted, "\x1b", 0, 10},   {kGrid, kGridStarted, "\x1b", 5, 20},
      {kGrid, kGridStarted, "\x1b", 20, 10},  {kGrid, kGridStarted, "\x1bOP", 5, 5},
      {kGrid, kGridStarted, "\x1bOP", 0, 3},  {kRot, kRotStarted, "\x1b", 5, 5},
      {kRot, kRotStarted, "\x1b", 0, 3},
  };
  size_t announced = 0, completes = 0, records = 0;
  for (const Case& c : cases) {
    for (int r = 0; r < c.repeats; ++r) {
      const std::string what = std::string(c.command) + " key " + std::to_string(c.key[1] ? 1 : 27) + " at " +
                               std::to_string(c.delayMs) + " ms, run " + std::to_string(r);
      const std::vector<fs::path> filesBefore = coordFiles();
      const std::string logBefore = fs::exists(gaugeLog()) ? readText(gaugeLog()) : "";
      const size_t seen = rktest::countOf(controller.out(), c.announced);
      ASSERT_TRUE(client.send(c.command)) << what;
      ASSERT_TRUE(rktest::eventually([&] { return rktest::countOf(controller.out(), c.announced) > seen; }, kTimeout))
          << what << controller.out().substr(controller.out().size() > 2000 ? controller.out().size() - 2000 : 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
      controller.sendKeys(c.key);
      // No abort acknowledgement before the reply, whatever the key met.
      EXPECT_EQ(client.readToBackslash(rktest::scaled(12)), "\\") << what;
      const bool f1 = c.key[1] != 0;
      const size_t nowComplete = rktest::countOf(controller.out(), "Scan complete.");
      if (f1) {
        EXPECT_EQ(nowComplete, completes + 1) << what << ": F1 analyses what was measured";
        EXPECT_EQ(coordFiles().size(), filesBefore.size() + 1) << what;
        // The grid has 12 spots: F1 after the first one stops the scan well before its last.
        EXPECT_EQ(controller.out().find("Scanning spot (  4,  3)"), std::string::npos) << what;
      } else {
        EXPECT_EQ(nowComplete, completes) << what << ": the key was lost and the scan ran on";
        EXPECT_EQ(coordFiles(), filesBefore) << what;
        EXPECT_EQ(fs::exists(gaugeLog()) ? readText(gaugeLog()) : "", logBefore) << what;
      }
      completes = nowComplete;
      ++announced;
      EXPECT_EQ(client.request("C;"), before) << what;
    }
  }
  // Too few points for a fit: F1's analyses write no gauge log record either.
  records = fs::exists(gaugeLog()) ? rktest::countOf(readText(gaugeLog()), "Coordinate Gauge Log") : 0;
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(rktest::countOf(root.logText(), "Aborting current operation"), 0u);
  EXPECT_GE(announced, 50u);
}

// A stored coordinate file that claims two thousand million points and holds three rows: the
// repeated analysis reads the rows there are, without asking for room for the claim.
TEST_F(Gauge, AStoredFileIsReadForTheRowsItHoldsWhateverCountItClaims) {
  ControllerClient client = startWith(kLens + std::string(kConversions));
  fs::create_directories(coordFolder());
  std::string table =
      "Gauge Slide Coordinate File (rk200_qv, build 1)\n\nType: %s\nDate: Sun Jan  1 00:00:00 2000\nFile: x\n"
      "Objective: 10x, #10, 0.6450\nX,Y LMC:   0.0, 0.0\nNumber of           Points: 2000000000\n"
      "Number of Active    Points: 3\nNumber of Discarded Points: 0\n\n"
      "-------------------------------------------------------------------------------\n\n"
      "  Pnt       EX        MX        EY        MY        EZ        MZ  INC  ERROR\n"
      "    1      +0.00     +0.10     +0.00     +0.00     +0.00     +0.00  1      0.10\n"
      "    2    +100.00   +100.20     +0.00     +0.10     +0.00     +0.00  1      0.22\n"
      "    3      +0.00     +0.00   +100.00    +99.90     +0.00     +0.00  1      0.10\n\n";
  std::string file;
  for (const char* name : {"Gauge Stepping Coordinates (no conversion)", "Gauge Slide Coordinates (no conversion)",
                           "Gauge Sub-Spot Coordinates (no conversion)"}) {
    char text[2048];
    snprintf(text, sizeof text, table.c_str(), name);
    file += text;
  }
  rktest::writeFile(coordFolder() / "gauge_coords_12_05_2000_14_21_.log", file);
  const std::string ini = readText(root.iniPath());
  EXPECT_EQ(client.request("CAM_SCANGAUGE,1,0,0,2;", rktest::scaled(12)), "\\");
  // Three rows are too few for a fit: nothing is saved, and the controller serves on.
  EXPECT_TRUE(rktest::eventually([&] {
    return root.logText().find("Insufficient number of points for coordinate transform best-fit. Min=51\n") !=
           std::string::npos;
  }));
  EXPECT_EQ(readText(root.iniPath()), ini);
  EXPECT_FALSE(fs::exists(gaugeLog()));
  EXPECT_EQ(client.request("C;"), "1000.000,2000.000,0.000\\");
}

// The calibrations on the simulated stage motor controller, which can refuse a move.
class GaugeOnDevices : public Gauge {
 protected:
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", std::vector<std::string>{"tm32", "qvio"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }

  ControllerClient startOnDevices() {
    image(64, 64, {});
    port = rktest::freeTcpPort();
    launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
                   std::to_string(port) + "\nKeypad Type = 0\n" + kCameras + rktest::stageAxesIni() + kLens +
                   kConversions + "[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_TM32) +
                   rktest::usbTimeout() + "[MIC]\nChassis Model = 4\n[Shutter Configuration]\n"
                   "Number of Illumination Shutters = 1\nNumber of Emission Shutters = 0\n"
                   "[Illumination Shutter 1]\nShutter Name = LAMP\nController Type = 4\nLight Source Type = 100\n"
                   "Channel = 2\n");
    ControllerClient client = connectAndInit();
    EXPECT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
    EXPECT_EQ(client.request("AXY,1000,2000;"), "\\");
    return client;
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

// The stage refuses its moves from the second spot on: the scan ends there without an analysis,
// with the error and the stage sent back as far as it lets itself be; nothing is saved.
TEST_F(GaugeOnDevices, ARefusedMoveEndsTheScanWithoutAnalysisOrSaving) {
  gaugeFixture();
  image(533, 466, {{266, 233}, {453, 396}, {80, 396}, {453, 70}, {80, 70}});
  ControllerClient client = startOnDevices();
  const std::string ini = readText(root.iniPath());
  ASSERT_TRUE(client.send("CAM_SCANGAUGE,1,1,2;"));
  ASSERT_TRUE(controller.waitForOutput("Scanning spot (  2,  1)", rktest::scaled(12))) << controller.out() << controller.err();
  sim->ask("tm32.refuse MA");
  sim->ask("tm32.refuse MR");
  EXPECT_EQ(client.readToBackslash(rktest::scaled(12)), "!Unable to position stage (CAM_SCANGAUGE).\n\\");
  EXPECT_EQ(controller.out().find("Scan complete."), std::string::npos);
  EXPECT_TRUE(coordFiles().empty());
  EXPECT_FALSE(fs::exists(gaugeLog()));
  EXPECT_EQ(readText(root.iniPath()), ini);
  sim->ask("tm32.clear");
  expectCameraAsSetUp(client);

  // The rotation scan alike: refused from its first corner on.
  sim->ask("tm32.refuse MA");
  EXPECT_EQ(client.request("CAM_SCANROT;", rktest::scaled(12)), "!Unable to position stage (CAM_SCANROT).\n\\");
  EXPECT_EQ(controller.out().find("Beginning continuous rotation measurements"), std::string::npos);
  sim->ask("tm32.clear");
  expectCameraAsSetUp(client);
  EXPECT_TRUE(rktest::eventually([&] {
    const std::string log = root.logText();
    return log.find("Unable to position stage (CAM_SCANGAUGE).") != std::string::npos &&
           log.find("Unable to position stage (CAM_SCANROT).") != std::string::npos;
  }));
  quit(client);
}

}  // namespace
