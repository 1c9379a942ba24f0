#include "tests/support/demo_instrument.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <regex>

namespace rktest {

namespace fs = std::filesystem;

void DemoInstrumentTest::SetUp() {
  fs::copy(fs::path(RK_SOURCE_DIR) / "demo", root_.path(), fs::copy_options::recursive);
  for (const char* dir : {"log", "data", "temp"}) fs::create_directories(root_.path() / dir);
  sim_ = std::make_unique<QvsimProcess>(root_.path() / "sim", std::vector<std::string>{});
  std::ifstream requests(root_.path() / "qvsim.requests");
  for (std::string line; std::getline(requests, line);)
    if (!line.empty() && line[0] != '#') sim_->ask(line);
  for (const auto& [name, value] : environment()) setenv(name, value.c_str(), 1);
}

void DemoInstrumentTest::TearDown() {
  for (const auto& [name, value] : environment()) unsetenv(name);
  if (controller_.running()) {
    controller_.signal(SIGKILL);
    controller_.waitForExit(10);
  }
}

std::vector<std::pair<const char*, std::string>> DemoInstrumentTest::environment() const {
  return {
      {"RK200_USB_SIM_DIR", sim_->folder().string()},
      {"RK200_PVCAM_LIB", std::string(RK_BIN_DIR) + "/libpvcamsim.so"},
      {"PVCAMSIM_CONFIG", (root_.path() / "pvcamsim-demo.conf").string()},
      {"RK200_CLSER_LIB", std::string(RK_BIN_DIR) + "/libpcosim_clser.so"},
      {"RK200_FGLIB_LIB", std::string(RK_BIN_DIR) + "/libpcosim_fg.so"},
      {"PCOSIM_CONFIG", (root_.path() / "pcosim.conf").string()},
      {"RK200_DIO_LIB", std::string(RK_BIN_DIR) + "/libdiosim.so"},
      {"RK200_LASER_WARMUP_SECONDS", "0"},
  };
}

ControllerClient DemoInstrumentTest::start(const std::string& microscopeKeys, const std::string& sections) {
  port_ = freeTcpPort();
  std::string text = readFile(ini());
  text = std::regex_replace(text, std::regex("Network Port = [0-9]+"),
                            "Network Port = " + std::to_string(port_) + "\n" + microscopeKeys);
  writeFile(ini(), text + "\n" + sections);
  EXPECT_TRUE(controller_.start(root_.path(), {"-nopw", "-nq"}));
  ControllerClient client;
  EXPECT_TRUE(client.connect(port_, kStartSeconds, [&] { return controller_.running(); })) << controller_.out();
  EXPECT_EQ(client.request("INIT,XYZ;", kStartSeconds), "\\") << controller_.err();
  return client;
}

bool DemoInstrumentTest::lampShutterOpen() {
  const std::string r4 = field(sim_->ask("qvio.state").at(0), "r4");
  return !r4.empty() && (std::stoi(r4) & 1) != 0;
}

std::string DemoInstrumentTest::field(const std::string& state, const std::string& key) {
  const size_t at = state.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return state.substr(from, state.find(' ', from) - from);
}

std::string DemoInstrumentTest::drain(ControllerClient& client, double seconds) {
  client.waitForClose(seconds);
  return client.readExactly(std::string::npos / 2, 0.1);
}

}  // namespace rktest
