#pragma once
// The demo instrument for an end-to-end test that sets its INI file up before the start (see
// demo_instrument.h for one started in SetUp): a copy of demo/ as the root folder, qvsim with
// the default instrument and the demo's requests, the simulated camera and trigger-card
// libraries, and the controller on a free port, past INIT.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/controller_process.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace rktest {

// The value of key in a qvsim state line ("" when it is not there).
inline std::string stateField(const std::string& state, const std::string& key) {
  const size_t at = state.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return state.substr(from, state.find(' ', from) - from);
}

class DemoInstrument : public ::testing::Test {
 protected:
  // Generous: device start-up under the sanitizers on a shared machine (the stage controller
  // library alone waits 4 s after its INIT).
  static constexpr double kStartSeconds = 240;

  void SetUp() override {
    namespace fs = std::filesystem;
    fs::copy(fs::path(RK_SOURCE_DIR) / "demo", root_.path(), fs::copy_options::recursive);
    for (const char* dir : {"log", "data", "temp"}) fs::create_directories(root_.path() / dir);
    sim_ = std::make_unique<QvsimProcess>(root_.path() / "sim", std::vector<std::string>{});
    std::ifstream requests(root_.path() / "qvsim.requests");
    for (std::string line; std::getline(requests, line);)
      if (!line.empty() && line[0] != '#') sim_->ask(line);
    for (const auto& [name, value] : environment()) setenv(name, value.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : environment()) unsetenv(name);
    if (controller_.running()) {
      controller_.signal(SIGKILL);
      controller_.waitForExit(10);
    }
  }
  std::vector<std::pair<const char*, std::string>> environment() const {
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
  std::filesystem::path ini() const { return root_.path() / "config/rk200_qv.ini"; }

  // The demo's controller on a free port, past INIT; extra: more keys of [Microscope
  // Configuration].
  ControllerClient start(const std::string& extra = "") {
    port_ = freeTcpPort();
    std::string text = readFile(ini());
    text = std::regex_replace(text, std::regex("Network Port = [0-9]+"),
                              "Network Port = " + std::to_string(port_) + "\n" + extra);
    writeFile(ini(), text);
    EXPECT_TRUE(controller_.start(root_.path(), {"-nopw", "-nq"}));
    ControllerClient client;
    EXPECT_TRUE(client.connect(port_, kStartSeconds, [&] { return controller_.running(); })) << controller_.out();
    EXPECT_EQ(client.request("INIT,XYZ;", kStartSeconds), "\\") << controller_.err();
    return client;
  }

  // Everything the client receives until the controller closes the connection.
  static std::string drain(ControllerClient& client, double seconds) {
    client.waitForClose(seconds);
    return client.readExactly(std::string::npos / 2, 0.1);
  }

  int port_ = 0;
  TempDir root_{"rk-demo-"};
  std::unique_ptr<QvsimProcess> sim_;
  ControllerProcess controller_;
};

}  // namespace rktest
