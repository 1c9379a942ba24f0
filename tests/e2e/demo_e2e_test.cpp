// The newcomer's checks. First: tools/demo itself, headless, on this build. It copies demo/ into its
// run folder, starts qvsim and the controller (without emulation) on it, and the test talks to
// the controller as the imaging client does: INIT, one command per device kind, an image from
// every camera of the demo, QUIT. Every device is reached through its real path (the motors
// through the stage controller library to qvsim's tm32, the cameras through the simulated
// PVCAM and PCO libraries), the controller's log holds no error, and the checkout's demo/
// stays as it was. Second: the configuration tool pressed through with Enter on the demo's
// INI file finishes, archives into that folder and keeps every setting, and the controller
// runs on what it wrote through qvsim without emulation; settings no question can take are
// never written back by Enter.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/controller_process.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"
#include "tests/support/qvsim_process.h"

namespace {

namespace fs = std::filesystem;
using rktest::ControllerClient;
using Strings = std::vector<std::string>;

using rktest::kReplySeconds;
using rktest::kStartSeconds;

const fs::path kBuild = fs::path(RK_BIN_DIR).parent_path();
const fs::path kRun = kBuild / "demo-run";

// Every file below a folder with its content, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = rktest::readFile(e.path());
  return files;
}

// The error lines of a controller log: each error is written after a line of its date
// ("Sun Dec 13 05:45:08 2026"); the header's "Date: ..." and the closing line are not errors.
Strings errorLines(const std::string& log) {
  Strings lines, errors;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  auto isDate = [](const std::string& s) {
    static const char* kDays[] = {"Mon ", "Tue ", "Wed ", "Thu ", "Fri ", "Sat ", "Sun "};
    return s.size() == 24 && std::any_of(std::begin(kDays), std::end(kDays), [&](const char* d) {
             return s.compare(0, 4, d) == 0;
           }) && s[13] == ':' && s[16] == ':';
  };
  for (size_t i = 0; i < lines.size(); ++i)
    if (isDate(lines[i])) errors.push_back(i + 1 < lines.size() ? lines[i + 1] : "(date line at the end)");
  return errors;
}

// Whether the device's transcript holds a command that begins with prefix.
bool received(const std::string& device, const std::string& prefix) {
  std::string text = rktest::readFile(kRun / "sim" / (device + ".transcript"));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The INI file's "Network Port" value, or empty.
std::string networkPort(const std::string& ini) {
  std::smatch m;
  static const std::regex kPort("(^|\n)Network Port *= *([0-9]+)");
  return std::regex_search(ini, m, kPort) ? m[2].str() : std::string();
}

// tools/demo as its own process group (setsid), so that a failed test can stop the demo
// with its controller and qvsim.
class Demo : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!demo_.running()) return;
    kill(-demo_.pid(), SIGTERM);
    if (demo_.wait(rktest::scaled(2)) < 0) kill(-demo_.pid(), SIGKILL);
    demo_.wait(rktest::scaled(1));
  }

  bool start(int port, const fs::path& build = kBuild) {
    rktest::ChildIo io;
    io.inPipe = true;  // a console that is no terminal, as under a service
    io.out = out_.path() / "demo.out";
    io.err = out_.path() / "demo.err";
    return demo_.start("/usr/bin/setsid", {"bash", std::string(RK_SOURCE_DIR) + "/tools/demo", "--build",
                                           build.string(), "--fresh", "--port", std::to_string(port)},
                       io);
  }
  std::string output() const {
    return rktest::readFile(out_.path() / "demo.out") + rktest::readFile(out_.path() / "demo.err");
  }

  rktest::TempDir out_{"rk-demo-"};
  rktest::ChildProcess demo_;
};

struct Exchange {
  const char* device;   // what it reaches
  std::string command;
  std::string reply;    // the exact reply, or empty: any reply that is no refusal
};

TEST_F(Demo, DrivesTheWholeSimulatedInstrumentAndQuits) {
  const auto tracked = snapshot(fs::path(RK_SOURCE_DIR) / "demo");
  const int port = rktest::freeTcpPort();
  ASSERT_TRUE(start(port));
  ControllerClient client;
  ASSERT_TRUE(client.connect(port, kStartSeconds, [&] { return demo_.running(); })) << output();
  ASSERT_EQ(client.request("INIT,XYZ;", kStartSeconds), "\\") << output();

  const std::vector<Exchange> exchanges = {
      {"stage XY", "AXY,100,200;", "\\"},
      {"stage Z", "AZ,50;", "\\"},
      {"stage position", "C;", "100.000,200.000,50.000\\"},
      {"filter wheels", "FILT,2,3,1;", "\\"},
      {"filter positions", "F;", "1,2,3,0\\"},
      {"lens changer", "LENS,2;", "\\"},
      {"illuminator motors", "GET_VXAFI_INFO;", "1,1,1,0,0,0,0\\"},
      // The field stop turns in whole steps of its 91-unit travel: 50 % lands on the step at 51 %.
      {"field stop", "SET_FSTOP_APERTURE,50;", "51\\"},
      {"Kohler switch", "SET_KC_POS,0;", "0\\"},
      {"CVF switch", "SET_CVF_POS,1;", "1\\"},
      {"mirror turret", "MT_SET_POS,2;", "\\"},
      {"mirror position", "MT_GET_POS;", "2\\"},
      {"IO board", "TTL,3,1;", "\\"},
      {"shutters", "OI,1;", "\\"},
      {"shutters", "CI,1;", "\\"},
      {"light engine", "LLE_PWR,1,50;", "\\"},
      {"lasers", "GET_LASER_STATUS,1;", ""},
      {"lamp", "LAMP_STATUS;", ""},
      {"photosensor", "PD,A;", "\\"},
      {"photosensor", "PD,R;", ""},
      {"focus board", "SFIO_INFO;", ""},
  };
  for (const Exchange& e : exchanges) {
    std::string reply = client.request(e.command, kReplySeconds);
    if (e.reply.empty()) {
      EXPECT_TRUE(!reply.empty() && reply[0] != '!' && reply.back() == '\\') << e.device << ": " << e.command << reply;
    } else {
      EXPECT_EQ(reply, e.reply) << e.device << ": " << e.command;
    }
  }

  // An image from each camera: 1 and 2 emulated, 3 PVCAM, 4 PCO edge.
  for (int camera = 1; camera <= 4; ++camera) {
    const std::string n = std::to_string(camera);
    ASSERT_EQ(client.request("CAM_SETUP," + n + ",0.01,64,64,1,1;", kReplySeconds), "\\") << "camera " << n;
    ASSERT_EQ(client.request("CAM_EXP," + n + ";", kReplySeconds), "A\\") << "camera " << n;
    rktest::ImageExchange x = rktest::requestImage(client, "CAM_READ," + n + ";", false, kReplySeconds);
    ASSERT_TRUE(x.streamed && x.complete) << "camera " << n << ": " << x.why << x.reply;
    EXPECT_EQ(x.image.header.cols, 64) << "camera " << n;
    EXPECT_EQ(x.image.header.rows, 64) << "camera " << n;
    EXPECT_EQ(x.reply, "\\") << "camera " << n;
  }

  // The real device paths: every motor channel of the demo and the turret's power output
  // on the stage motor controller, and the serial and USB devices of the illumination.
  for (const char* ch : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"})
    EXPECT_TRUE(received("tm32", std::string("MA,") + ch + ",") || received("tm32", std::string("MR,") + ch + ","))
        << "no move on channel " << ch;
  EXPECT_TRUE(received("tm32", "PWR,14,")) << "the turret's power output";
  for (const char* device : {"qvio", "lcle", "pwx2", "sfio"})
    EXPECT_FALSE(rktest::readFile(kRun / "sim" / (std::string(device) + ".transcript")).empty()) << device;

  // QUIT ends the controller without a question at the console, and with it the demo.
  EXPECT_EQ(client.request("QUIT;", kReplySeconds), "\\");
  EXPECT_EQ(client.readToBackslash(kReplySeconds), "Q\\");
  EXPECT_EQ(demo_.wait(kReplySeconds), 0) << output();
  EXPECT_EQ(output().find("Retract XY stage motors"), std::string::npos);
  EXPECT_FALSE(fs::exists(kRun / "sim" / "control")) << "qvsim still runs";

  const Strings errors = errorLines(rktest::readFile(kRun / "log" / "rk200_qv.log"));
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  EXPECT_EQ(snapshot(fs::path(RK_SOURCE_DIR) / "demo"), tracked) << "tools/demo wrote into the checkout's demo/";
  // --port served this run only: the run folder keeps the demo's port for a later plain run.
  const std::string runIni = rktest::readFile(kRun / "config/rk200_qv.ini");
  EXPECT_EQ(networkPort(runIni), networkPort(rktest::readFile(fs::path(RK_SOURCE_DIR) / "demo/config/rk200_qv.ini")));
  EXPECT_NE(networkPort(runIni), std::to_string(port));
}

// ---- the README's tour ----

// One row of the README's tour table: the commands typed, in order, and the replies shown.
struct TourRow {
  Strings commands;
  Strings replies;
};

// The backticked texts of one table cell.
Strings backticked(const std::string& cell) {
  Strings texts;
  static const std::regex kCode("`([^`]*)`");
  for (auto it = std::sregex_iterator(cell.begin(), cell.end(), kCode); it != std::sregex_iterator(); ++it)
    texts.push_back((*it)[1].str());
  return texts;
}

// The rows of the table under "## A five-minute tour" (the header row and the rule skipped).
std::vector<TourRow> readmeTour() {
  std::istringstream readme(rktest::readFile(fs::path(RK_SOURCE_DIR) / "README.md"));
  std::vector<TourRow> rows;
  bool inSection = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("## ", 0) == 0) {
      if (inSection) break;
      inSection = line == "## A five-minute tour";
      continue;
    }
    if (!inSection || line.rfind("| `", 0) != 0) continue;
    Strings cells;
    size_t at = 1;
    for (size_t bar; (bar = line.find(" | ", at)) != std::string::npos; at = bar + 3) cells.push_back(line.substr(at, bar - at));
    if (cells.size() < 2) continue;
    rows.push_back({backticked(cells[0]), backticked(cells[1])});
  }
  return rows;
}

// A reply shown in the tour as a pattern: "..." stands for whatever follows; in the status
// report, whose numbers are timers (the lasers' warm-up), any decimal number stands for one.
std::regex tourPattern(const std::string& command, const std::string& shown) {
  std::string pattern;
  const bool timers = command == "?;";
  for (size_t i = 0; i < shown.size();) {
    if (shown.compare(i, 3, "...") == 0) {
      pattern += ".*";
      i += 3;
    } else if (timers && isdigit(static_cast<unsigned char>(shown[i])) &&
               shown.find_first_not_of("0123456789", i) != std::string::npos &&
               shown[shown.find_first_not_of("0123456789", i)] == '.') {
      const size_t end = shown.find_first_not_of("0123456789.", i);
      pattern += "[0-9]+\\.[0-9]+";
      i = end == std::string::npos ? shown.size() : end;
    } else {
      if (std::string("\\^$.|?*+()[]{}").find(shown[i]) != std::string::npos) pattern += '\\';
      pattern += shown[i++];
    }
  }
  return std::regex(pattern);
}

// The README's tour, typed into the demo as a newcomer does: every reply as the table shows
// it, so that a changed reply fails here until the README follows.
TEST_F(Demo, AnswersTheReadmeTourAsTheReadmeShowsIt) {
  const std::vector<TourRow> tour = readmeTour();
  ASSERT_GE(tour.size(), 10u) << "the README's tour table was not found";
  ASSERT_EQ(tour.front().commands, Strings{"INIT,XYZ;"});
  ASSERT_EQ(tour.back().commands, Strings{"QUIT;"});
  // A build folder of its own (the same programs), so that its run folder is not the one of
  // the other demo test, which may run at the same time.
  rktest::TempDir build("rk-tour-");
  fs::create_directory_symlink(RK_BIN_DIR, build.path() / "bin");
  const int port = rktest::freeTcpPort();
  ASSERT_TRUE(start(port, build.path()));
  ControllerClient client;
  ASSERT_TRUE(client.connect(port, kStartSeconds, [&] { return demo_.running(); })) << output();
  for (const TourRow& row : tour) {
    ASSERT_FALSE(row.commands.empty());
    // A command answers one reply each, except QUIT's second frame, Q.
    ASSERT_TRUE(row.replies.size() == row.commands.size() ||
                (row.commands.size() == 1 && row.replies.size() == 2))
        << row.commands[0] << ": " << row.replies.size() << " replies shown";
    for (size_t i = 0; i < row.replies.size(); ++i) {
      const std::string& command = row.commands[std::min(i, row.commands.size() - 1)];
      const double seconds = command == "INIT,XYZ;" ? kStartSeconds : kReplySeconds;
      const std::string reply =
          i < row.commands.size() ? client.request(command, seconds) : client.readToBackslash(seconds);
      const bool shown = std::regex_match(reply, tourPattern(command, row.replies[i]));
      EXPECT_TRUE(shown) << command << " answered " << reply << ", the README shows " << row.replies[i];
      // A start-up that failed leaves nothing to tour: its output says why.
      if (!shown && command == "INIT,XYZ;") FAIL() << output();
    }
  }
  EXPECT_EQ(demo_.wait(kReplySeconds), 0) << output();
}

// ---- qvconfig on the demo ----

// The value of key in the first section called section of an INI text ("" when missing).
std::string iniValue(const std::string& text, const std::string& section, const std::string& key) {
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      if (inside) return "";
      inside = line == "[" + section + "]";
      continue;
    }
    size_t eq = line.find('=');
    if (!inside || line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name != key) continue;
    size_t at = line.find_first_not_of(' ', eq + 1);
    return at == std::string::npos ? std::string() : line.substr(at);
  }
  return "";
}

// The demo instrument's simulated camera libraries, for a controller this test starts.
class DemoConfiguration : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : kEnvironment) setenv(name, value.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : kEnvironment) unsetenv(name);
    unsetenv("RK200_USB_SIM_DIR");
  }

  // A copy of the demo root under the temporary folder, as <dir>/rk200_qv, with the text
  // edits applied to its INI file (each "from" must be there).
  void copyDemo(const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    fs::create_directories(software_ / "bin");
    fs::copy(fs::path(RK_SOURCE_DIR) / "demo", software_, fs::copy_options::recursive);
    rktest::writeFile(software_ / "bin/PVCAM.INI", "");
    std::string ini = rktest::readFile(ini_);
    for (const auto& [from, to] : edits) {
      size_t at = ini.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      ini.replace(at, from.size(), to);
    }
    rktest::writeFile(ini_, ini);
    before_ = ini;
  }

  // qvconfig on the copy: "y", then Enter at every question, then the end of input.
  // $rk200_qv names another folder: "-d" decides where the file and its archive are.
  int configure() {
    std::string answers = "y\n";
    for (int i = 0; i < 400; ++i) answers += "\n";
    rktest::writeFile(dir_.path() / "answers.txt", answers);
    rktest::ChildProcess tool;
    rktest::ChildIo io;
    io.in = dir_.path() / "answers.txt";
    io.out = dir_.path() / "qvconfig.out";
    io.err = dir_.path() / "qvconfig.err";
    if (!tool.start(std::string(RK_BIN_DIR) + "/qvconfig", {"-d", dir_.path().string()}, io,
                    rktest::environmentWith("rk200_qv", (dir_.path() / "elsewhere").string())))
      return -1;
    return tool.wait(kReplySeconds);
  }
  std::string toolOut() const { return rktest::readFile(dir_.path() / "qvconfig.out"); }
  std::string toolErr() const { return rktest::readFile(dir_.path() / "qvconfig.err"); }
  std::string after() const { return rktest::readFile(ini_); }
  Strings archives() const {
    Strings found;
    for (const auto& e : fs::directory_iterator(software_ / "config"))
      if (e.path().filename().string().ends_with("_qvcfg.ini")) found.push_back(e.path().string());
    return found;
  }

  const std::vector<std::pair<const char*, std::string>> kEnvironment = {
      {"RK200_PVCAM_LIB", std::string(RK_BIN_DIR) + "/libpvcamsim.so"},
      {"PVCAMSIM_CONFIG", std::string(RK_SOURCE_DIR) + "/demo/pvcamsim-demo.conf"},
      {"RK200_CLSER_LIB", std::string(RK_BIN_DIR) + "/libpcosim_clser.so"},
      {"RK200_FGLIB_LIB", std::string(RK_BIN_DIR) + "/libpcosim_fg.so"},
      {"PCOSIM_CONFIG", std::string(RK_SOURCE_DIR) + "/demo/pcosim.conf"},
  };
  rktest::TempDir dir_;
  const fs::path software_ = dir_.path() / "rk200_qv";
  const fs::path ini_ = software_ / "config/rk200_qv.ini";
  std::string before_;
};

TEST_F(DemoConfiguration, EnterThroughEveryDialogKeepsTheDemoAndItRunsOnTheResult) {
  // Settings no question asks about: what the controller wrote back (lamp hours), a second
  // calibrated conversion slot.
  copyDemo({{"WarmUp Time = 30\n", "WarmUp Time = 30\nBulb Age = 1234\nIgnition Count = 56\n"},
            {"[Filter Wheel Configuration]",
             "[Coordinate Conversion 2]\nTransform Type = 2\nCamera Stage Angle = 0.25\nXY Stage Angle = 90.1\n"
             "Size Scale X = 1.002\nSize Scale Y = 0.998\nSize Scale Z = 1\nOffset X = 12.5\nOffset Y = -7.25\n\n"
             "[Filter Wheel Configuration]"}});
  ASSERT_EQ(configure(), 0) << toolErr();
  EXPECT_NE(toolOut().find("Finished."), std::string::npos);
  const Strings archived = archives();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(rktest::readFile(archived[0]), before_);
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));

  const std::string ini = after();
  struct Kept {
    const char* section;
    const char* key;
  };
  const std::vector<Kept> kept = {
      {"Coordinate Conversion 1", "Transform Type"}, {"Coordinate Conversion 1", "Size Scale X"},
      {"Coordinate Conversion 1", "XY Stage Angle"}, {"Coordinate Conversion 2", "Transform Type"},
      {"Coordinate Conversion 2", "Camera Stage Angle"}, {"Coordinate Conversion 2", "Size Scale Y"},
      {"Coordinate Conversion 2", "Offset Y"},       {"Lamp 1", "Bulb Age"},
      {"Lamp 1", "Ignition Count"},                  {"Excitation Filter Wheel", "Filter Names"},
      {"Emission Filter Wheel", "Filter Names"},     {"Neutral Density Filter Wheel", "Filter Names"},
      {"Extra Excitation Filter Set 1", "Filter Names"}, {"Extra Emission Filter Set 2", "Filter Names"},
      {"Microscope Configuration", "Network Port"},  {"Serial Ports", "COM1"},
      {"Lens Motor", "Motor Number"},                {"Mirror Turret Motor", "Mirror2"},
  };
  for (const Kept& k : kept) {
    EXPECT_FALSE(iniValue(before_, k.section, k.key).empty()) << k.section << " / " << k.key;
    EXPECT_EQ(iniValue(ini, k.section, k.key), iniValue(before_, k.section, k.key)) << k.section << " / " << k.key;
  }
  // The demo is in the tool's layout: Enter through every question writes nothing new.
  EXPECT_EQ(ini, before_) << "the demo INI is no longer what qvconfig writes";

  // The controller on the file the tool wrote, against the demo's simulator, every motor on
  // its real path.
  const int port = rktest::freeTcpPort();
  rktest::writeFile(ini_, std::regex_replace(ini, std::regex("Network Port = [0-9]+"),
                                             "Network Port = " + std::to_string(port)));
  rktest::QvsimProcess sim(software_ / "sim", rktest::demoDevices(dir_.path()));
  std::ifstream requests(fs::path(RK_SOURCE_DIR) / "demo/qvsim.requests");
  for (std::string line; std::getline(requests, line);)
    if (!line.empty() && line[0] != '#') sim.ask(line);
  setenv("RK200_USB_SIM_DIR", sim.folder().c_str(), 1);
  rktest::ControllerProcess controller;
  ASSERT_TRUE(controller.start(software_, {"-nopw", "-nq"}));
  controller.closeStdin();
  ControllerClient client;
  ASSERT_TRUE(client.connect(port, kStartSeconds, [&] { return controller.running(); })) << controller.out();
  ASSERT_EQ(client.request("INIT,XYZ;", kStartSeconds), "\\") << controller.out();
  EXPECT_EQ(client.request("EX,2;", kReplySeconds), "\\");
  EXPECT_EQ(client.request("LENS,2;", kReplySeconds), "\\");
  EXPECT_EQ(client.request("AXY,100,200;", kReplySeconds), "\\");
  EXPECT_EQ(client.request("C;", kReplySeconds), "100.000,200.000,0.000\\");
  for (int camera : {1, 3, 4}) {
    const std::string n = std::to_string(camera);
    ASSERT_EQ(client.request("CAM_SETUP," + n + ",0.01,64,64,1,1;", kReplySeconds), "\\") << "camera " << n;
    ASSERT_EQ(client.request("CAM_EXP," + n + ";", kReplySeconds), "A\\") << "camera " << n;
    rktest::ImageExchange x = rktest::requestImage(client, "CAM_READ," + n + ";", false, kReplySeconds);
    ASSERT_TRUE(x.streamed && x.complete) << "camera " << n << ": " << x.why << x.reply;
    EXPECT_EQ(x.reply, "\\") << "camera " << n;
  }
  // The moves reached the simulated stage controller on the tool's channels: EX wheel 1, stage
  // X 6 and Y 5, the lens on 10.
  for (const char* ch : {"1", "5", "6", "10"}) {
    bool moved = false;
    for (const std::string& c : sim.transcript("tm32"))
      moved = moved || c.starts_with(std::string("MA,") + ch + ",") || c.starts_with(std::string("MR,") + ch + ",");
    EXPECT_TRUE(moved) << "no move on channel " << ch;
  }
  EXPECT_EQ(client.request("QUIT;", kReplySeconds), "\\");
  EXPECT_EQ(client.readToBackslash(kReplySeconds), "Q\\");
  EXPECT_EQ(controller.waitForExit(kReplySeconds), 0);
  const Strings errors = errorLines(rktest::readFile(software_ / "log/rk200_qv.log"));
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
}

// Settings of the demo that no question can take: Enter never writes them back as they are
// nor puts another value in their place unasked. Either the question offers its factory value
// or it comes again until the input ends, which ends the run.
struct OutOfRange {
  const char* name;
  std::string from, to;  // the edit of the demo INI
  int exitCode;
  struct Key {
    const char* section;
    const char* key;
    const char* value;  // "" for missing
  };
  std::vector<Key> keys;
  const char* output;  // a text the questions hold
};

class DemoOutOfRange : public DemoConfiguration, public ::testing::WithParamInterface<OutOfRange> {};

TEST_P(DemoOutOfRange, EnterWritesNoValueTheQuestionCannotTake) {
  const OutOfRange& c = GetParam();
  copyDemo({{c.from, c.to}});
  EXPECT_EQ(configure(), c.exitCode) << toolErr();
  const std::string ini = after();
  for (const OutOfRange::Key& k : c.keys)
    EXPECT_EQ(iniValue(ini, k.section, k.key), k.value) << k.section << " / " << k.key;
  EXPECT_NE(toolOut().find(c.output), std::string::npos) << c.output << "\n--- the tool printed:\n" << toolOut();
  if (c.exitCode != 0) {
    // The run ends on the end of input with one line that names the way back.
    const Strings archived = archives();
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(rktest::readFile(archived[0]), before_);
    EXPECT_NE(toolErr().find("End of input: the configuration is incomplete; the file as it was is archived as " +
                             archived[0] + ".\n"),
              std::string::npos)
        << toolErr();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoOutOfRange,
    ::testing::Values(
        // A Stage3's Z gain and offset on the tilt stage: the tilt stage's factory values.
        OutOfRange{"stage_z_gain",
                   "Distance Per Revolution = 265.00",
                   "Distance Per Revolution = 134.00",
                   0,
                   {{"Z Axis Motor", "Distance Per Revolution", "265.00"}},
                   "\nStage Z Gain (factory: 265.0) [265.00]: "},
        OutOfRange{"stage_z_offset",
                   "Home Position Offset = 750.00",
                   "Home Position Offset = 3120.00",
                   0,
                   {{"Z Axis Motor", "Home Position Offset", "750.00"}},
                   "\nStage Z Offset (factory: 750.0) [750.00]: "},
        // A laser of the other chassis: neither kept nor replaced, and not offered as the
        // default that Enter cannot take.
        OutOfRange{"laser_type",
                   "Type = 7\nChannel = 1",
                   "Type = 2\nChannel = 1",
                   2,
                   {{"Laser 1", "Type", "2"}, {"Laser 1", "Wavelength", "488"}},
                   "Selection? \nLaser Number 1: \n"},
        // No stage type and nothing to tell it by: no default, the stage stays as it is.
        OutOfRange{"unknown_stage_type",
                   "Stage Type = 6\n",
                   "",
                   2,
                   {{"Stage Configuration", "Stage Type", ""}, {"X Axis Motor", "Distance Per Revolution", "500.00"}},
                   "    8. Microtiter Stage\nSelection? Invalid answer. Try again.\n"}),
    [](const ::testing::TestParamInfo<OutOfRange>& info) { return std::string(info.param.name); });

}  // namespace
