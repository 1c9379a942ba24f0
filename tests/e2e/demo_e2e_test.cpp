// The newcomer's checks. First: tools/demo itself, headless, on this build. It copies demo/ into its
// run folder, starts qvsim and the controller (without emulation) on it, and the test talks to
// the controller as the imaging client does: INIT, one command per device kind, an image from
// every camera of the demo, QUIT. Every device is reached through its real path (the motors
// through the stage controller library to qvsim's tm32, the cameras through the simulated
// PVCAM and PCO libraries), the controller's log holds no error, and the checkout's demo/
// stays as it was. Second: the configuration tool pressed through with Enter on the demo's
// INI file finishes, archives into that folder, and the controller starts on what it wrote.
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
#include "tests/support/image_client.h"
#include "tests/support/qvsim_process.h"

namespace {

namespace fs = std::filesystem;
using rktest::ControllerClient;
using Strings = std::vector<std::string>;

// Generous: device start-up under the sanitizers on a shared machine (the stage controller
// library alone waits 4 s after its INIT).
constexpr double kStartSeconds = 240;
constexpr double kReplySeconds = 60;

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
    if (demo_.wait(20) < 0) kill(-demo_.pid(), SIGKILL);
    demo_.wait(10);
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
      {"field stop", "SET_FSTOP_APERTURE,50;", "50\\"},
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
      EXPECT_TRUE(std::regex_match(reply, tourPattern(command, row.replies[i])))
          << command << " answered " << reply << ", the README shows " << row.replies[i];
    }
  }
  EXPECT_EQ(demo_.wait(kReplySeconds), 0) << output();
}

// ---- qvconfig on the demo ----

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
  const std::vector<std::pair<const char*, std::string>> kEnvironment = {
      {"RK200_PVCAM_LIB", std::string(RK_BIN_DIR) + "/libpvcamsim.so"},
      {"PVCAMSIM_CONFIG", std::string(RK_SOURCE_DIR) + "/demo/pvcamsim-demo.conf"},
      {"RK200_CLSER_LIB", std::string(RK_BIN_DIR) + "/libpcosim_clser.so"},
      {"RK200_FGLIB_LIB", std::string(RK_BIN_DIR) + "/libpcosim_fg.so"},
      {"PCOSIM_CONFIG", std::string(RK_SOURCE_DIR) + "/demo/pcosim.conf"},
  };
};

TEST_F(DemoConfiguration, EnterThroughEveryDialogFinishesAndTheControllerStartsOnTheResult) {
  rktest::TempDir dir;
  const fs::path software = dir.path() / "rk200_qv";
  const fs::path demoIni = fs::path(RK_SOURCE_DIR) / "demo/config/rk200_qv.ini";
  fs::create_directories(software / "bin");
  fs::copy(fs::path(RK_SOURCE_DIR) / "demo", software, fs::copy_options::recursive);
  rktest::writeFile(software / "bin/PVCAM.INI", "");
  std::string answers = "y\n";
  for (int i = 0; i < 400; ++i) answers += "\n";  // every question: the default offered
  rktest::writeFile(dir.path() / "answers.txt", answers);

  // $rk200_qv names another folder: "-d" decides where the file and its archive are.
  rktest::ChildProcess tool;
  rktest::ChildIo io;
  io.in = dir.path() / "answers.txt";
  io.out = dir.path() / "qvconfig.out";
  io.err = dir.path() / "qvconfig.err";
  ASSERT_TRUE(tool.start(std::string(RK_BIN_DIR) + "/qvconfig", {"-d", dir.path().string()}, io,
                         rktest::environmentWith("rk200_qv", (dir.path() / "elsewhere").string())));
  ASSERT_EQ(tool.wait(kReplySeconds), 0) << rktest::readFile(dir.path() / "qvconfig.err");
  EXPECT_NE(rktest::readFile(dir.path() / "qvconfig.out").find("Finished."), std::string::npos);
  Strings archives;
  for (const auto& e : fs::directory_iterator(software / "config"))
    if (e.path().filename().string().ends_with("_qvcfg.ini")) archives.push_back(e.path().string());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(rktest::readFile(archives[0]), rktest::readFile(demoIni));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

  // The controller on the file the tool wrote, against the demo's simulator. The tool writes
  // its factory motor layout, which the demo's simulated mechanics do not follow, so the
  // motors run in stage emulation; cameras and every other device take their real paths.
  const int port = rktest::freeTcpPort();
  std::string ini = rktest::readFile(software / "config/rk200_qv.ini");
  ini = std::regex_replace(ini, std::regex("Network Port = [0-9]+"), "Network Port = " + std::to_string(port));
  rktest::writeFile(software / "config/rk200_qv.ini", ini);
  rktest::QvsimProcess sim(software / "sim", {});
  std::ifstream requests(fs::path(RK_SOURCE_DIR) / "demo/qvsim.requests");
  for (std::string line; std::getline(requests, line);)
    if (!line.empty() && line[0] != '#') sim.ask(line);
  setenv("RK200_USB_SIM_DIR", sim.folder().c_str(), 1);
  rktest::ControllerProcess controller;
  ASSERT_TRUE(controller.start(software, {"-e", "-nopw", "-nq"}));
  controller.closeStdin();
  ControllerClient client;
  ASSERT_TRUE(client.connect(port, kStartSeconds, [&] { return controller.running(); })) << controller.out();
  EXPECT_EQ(client.request("INIT,XYZ;", kStartSeconds), "\\") << controller.err();
  EXPECT_EQ(client.request("CAM_SETUP,3,0.01,64,64,1,1;", kReplySeconds), "\\");  // the PVCAM camera
  EXPECT_EQ(client.request("QUIT;", kReplySeconds), "\\");
  EXPECT_EQ(client.readToBackslash(kReplySeconds), "Q\\");
  EXPECT_EQ(controller.waitForExit(kReplySeconds), 0);
}

}  // namespace
