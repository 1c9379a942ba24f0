/*
 * Builds a fixture that runs the real controller against simulators in a copy of the demo folder.
 * SetUp copies the folder, starts the simulator process and feeds it the requests file, then
 * exports the simulator environment that the controller inherits. When startsInSetUp() holds, it
 * also launches the controller, otherwise tests call start() themselves. A launch writes a fresh
 * port into the INI, starts the controller, connects, sends the initial command and checks the
 * stage saw no violations. TearDown undoes each of these steps.
 */
#include "tests/support/demo_instrument.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <regex>

#include "tests/support/stage_sim.h"

namespace rktest {

namespace fs = std::filesystem;

// The same list is set in SetUp and unset in TearDown, so adding a variable here covers both.
std::vector<std::pair<std::string, std::string>> DemoInstrumentTest::environment() const {
  const std::string bin = RK_BIN_DIR;
  return {{"RK200_USB_SIM_DIR", (root_ / "sim").string()},
          {"RK200_PVCAM_LIB", bin + "/libpvcamsim.so"},
          {"PVCAMSIM_CONFIG", (root_ / "pvcamsim-demo.conf").string()},
          {"RK200_CLSER_LIB", bin + "/libpcosim_clser.so"},
          {"RK200_FGLIB_LIB", bin + "/libpcosim_fg.so"},
          {"PCOSIM_CONFIG", (root_ / "pcosim.conf").string()},
          {"RK200_DIO_LIB", bin + "/libdiosim.so"},
          {"RK200_LASER_WARMUP_SECONDS", "0"}};
}

// Finds " key=" and returns the value up to the next space, or to the end. Example: "a r4=5 b=1"
// with key "r4" gives at=1, from=5, so "5". A key at the very start has no leading space and
// yields "".
std::string stateField(const std::string& state, const std::string& key) {
  const size_t at = state.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return state.substr(from, state.find(' ', from) - from);
}

void DemoInstrumentTest::SetUp() {
  fs::copy(fs::path(RK_SOURCE_DIR) / "demo", root_, fs::copy_options::recursive);
  for (const char* dir : {"log", "data", "temp"}) fs::create_directories(root_ / dir);
  sim_ = std::make_unique<QvsimProcess>(root_ / "sim", std::vector<std::string>{});
  std::ifstream requests(root_ / "qvsim.requests");
  // Empty lines and lines starting with '#' are skipped; every other line goes to the simulator as
  // one request.
  for (std::string line; std::getline(requests, line);)
    if (!line.empty() && line[0] != '#') sim_->ask(line);
  // This runs before launching because the controller's environment is copied from this process's
  // own.
  for (const auto& [name, value] : environment()) setenv(name.c_str(), value.c_str(), 1);
  prepare();
  if (startsInSetUp()) launch(client_, "", true);
}

ControllerClient DemoInstrumentTest::start(const std::string& extra) {
  ControllerClient client;
  launch(client, extra, false);
  return client;
}

void DemoInstrumentTest::connect(ControllerClient& client, const std::string& extra, bool closeInput,
                                 const std::vector<std::string>& options) {
  const std::string ini = readFile(iniPath());
  std::vector<std::string> args{"-nopw", "-nq"};
  args.insert(args.end(), options.begin(), options.end());
  // A port taken by someone else between choosing and binding it is retried with another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freeTcpPort();
    // The original INI text is rewritten on every attempt, so extra is inserted only once, right
    // after the port line.
    writeFile(iniPath(), std::regex_replace(ini, std::regex("Network Port = [0-9]+"),
                                            "Network Port = " + std::to_string(port_) +
                                                (extra.empty() ? "" : "\n" + extra)));
    ASSERT_TRUE(controller_.start(root_, args));
    if (closeInput) controller_.closeStdin();
    if (controller_.waitForPort(port_, kStartSeconds)) break;
    // Only an early exit whose stderr reports the port failure is retried; anything else falls
    // through to the connect below, which reports it.
    const bool portTaken = controller_.waitForExit(kReplySeconds) >= 0 &&
                           controller_.err().find("unable to initialize network port") != std::string::npos;
    if (!portTaken) break;
  }
  // The lambda stops the retries as soon as the controller has died, and the failure message shows
  // its console output.
  ASSERT_TRUE(client.connect(port_, kStartSeconds, [&] { return controller_.running(); })) << controller_.out();
}

void DemoInstrumentTest::launch(ControllerClient& client, const std::string& extra, bool closeInput) {
  connect(client, extra, closeInput);
  // An ASSERT inside connect returns only from connect, so the failure is checked again here.
  if (HasFatalFailure()) return;
  ASSERT_EQ(client.request("INIT,XYZ;", kStartSeconds), "\\") << controller_.err();
  startUpEnded();
}

void DemoInstrumentTest::startUpEnded() {
  // Fetching the stage commands from start-up discards them, so later reads hold only the test's
  // own commands.
  sim_->newCommands("tm32");
  // The start-up's limit searches aim at the ends whose switches stop them: the idle demo has
  // sent nothing the stage motor controller counts as a violation.
  EXPECT_EQ(violations(), 0) << "at start-up:\n" << violationLines();
}

namespace {
std::filesystem::path lockPath(const std::filesystem::path& ini) { return std::filesystem::path(ini.string() + ".lock"); }
}  // namespace

void DemoInstrumentTest::iniUnwritable() {
  std::filesystem::remove(lockPath(iniPath()));
  // Any file at the lock path is removed first so that the directory can take its place.
  std::filesystem::create_directory(lockPath(iniPath()));
}

void DemoInstrumentTest::iniWritable() {
  std::error_code ec;
  // Only a directory is removed, so a real lock file left there stays.
  if (std::filesystem::is_directory(lockPath(iniPath()), ec)) std::filesystem::remove(lockPath(iniPath()), ec);
}

void DemoInstrumentTest::TearDown() {
  iniWritable();
  if (controller_.running()) {
    if (startsInSetUp()) {
      client_.request("QUIT;", kReplySeconds);
      client_.readToBackslash(kReplySeconds);
    } else {
      // The test's own clients may be anywhere in their exchange.
      controller_.signal(SIGKILL);
    }
    // waitForExit closes stdin first, and if the controller is still running afterwards it is
    // killed.
    if (controller_.waitForExit(kReplySeconds) < 0) controller_.kill();
  }
  for (const auto& [name, value] : environment()) unsetenv(name.c_str());
}

// The first line of the answer is parsed; an empty answer throws from at().
long DemoInstrumentTest::violations() { return std::stol(sim_->ask("tm32.violations").at(0)); }

std::string DemoInstrumentTest::violationLines() {
  std::string lines;
  for (const std::string& l : sim_->transcript("tm32"))
    if (l.rfind("#violation", 0) == 0) lines += l + "\n";
  return lines;
}

// newCommands drops the CR already.
std::vector<std::string> DemoInstrumentTest::stageCommandsSent() { return sim_->newCommands("tm32"); }

bool DemoInstrumentTest::lampShutterOpen() {
  const std::string r4 = field(sim_->ask("qvio.state").at(0), "r4");
  // Bit 0 of r4 is the lamp shutter: r4=3 means open, r4=2 means closed.
  return !r4.empty() && (std::stoi(r4) & 1) != 0;
}

bool DemoInstrumentTest::laserShutterOpens() {
  return eventually([&] {
    // Any wss command other than "wss,0" counts as opening, and the check is repeated until
    // kReplySeconds runs out.
    for (const std::string& c : sim_->newCommands("pwx2"))
      if (c.rfind("wss,", 0) == 0 && c != "wss,0") return true;
    return false;
  }, kReplySeconds);
}

std::string DemoInstrumentTest::drain(ControllerClient& client, double seconds) {
  client.waitForClose(seconds);
  // Once the connection has closed, no further bytes can arrive, so this huge count returns
  // whatever is pending.
  return client.readExactly(std::string::npos / 2, 0.1);
}

}  // namespace rktest
