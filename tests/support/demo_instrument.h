#pragma once
// The demo instrument in a temporary root folder, for end-to-end tables of device faults:
// qvsim serves every device with the demo's mechanics, the cameras run on the simulated
// libraries, the controller runs on a copy of demo/ with a free port and the lasers' warm-up
// cut short, and the client has initialised the stage.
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
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace rktest {

inline bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The last of the commands that begin with prefix ("" if none).
inline std::string lastWith(const std::vector<std::string>& sent, const std::string& prefix) {
  for (auto c = sent.rbegin(); c != sent.rend(); ++c)
    if (c->rfind(prefix, 0) == 0) return *c;
  return "";
}

class DemoInstrument : public ::testing::Test {
 protected:
  // Generous: the whole instrument starts under the sanitizers on a shared machine.
  static constexpr double kStartSeconds = 240;
  static constexpr double kReplySeconds = 60;

  void SetUp() override {
    namespace fs = std::filesystem;
    fs::copy(fs::path(RK_SOURCE_DIR) / "demo", rk_, fs::copy_options::recursive);
    port_ = freeTcpPort();
    const fs::path ini = rk_ / "config/rk200_qv.ini";
    std::string text = readFile(ini);
    text = std::regex_replace(text, std::regex("Network Port = [0-9]+"), "Network Port = " + std::to_string(port_));
    writeFile(ini, text);
    sim_ = std::make_unique<QvsimProcess>(rk_ / "sim", std::vector<std::string>{});
    std::ifstream requests(rk_ / "qvsim.requests");
    for (std::string line; std::getline(requests, line);)
      if (!line.empty() && line[0] != '#') sim_->ask(line);
    for (const auto& [name, value] : environment()) setenv(name, value.c_str(), 1);
    ASSERT_TRUE(controller_.start(rk_, {"-nopw", "-nq"}));
    controller_.closeStdin();
    ASSERT_TRUE(client_.connect(port_, kStartSeconds, [&] { return controller_.running(); })) << controller_.out();
    ASSERT_EQ(client_.request("INIT,XYZ;", kStartSeconds), "\\") << controller_.err();
  }
  void TearDown() override {
    if (controller_.running()) {
      client_.request("QUIT;", kReplySeconds);
      client_.readToBackslash(kReplySeconds);
      controller_.waitForExit(kReplySeconds);
    }
    for (const auto& [name, value] : environment()) unsetenv(name);
  }
  std::vector<std::pair<const char*, std::string>> environment() const {
    const std::string bin = RK_BIN_DIR;
    return {{"RK200_USB_SIM_DIR", (rk_ / "sim").string()},
            {"RK200_PVCAM_LIB", bin + "/libpvcamsim.so"},
            {"PVCAMSIM_CONFIG", (rk_ / "pvcamsim-demo.conf").string()},
            {"RK200_CLSER_LIB", bin + "/libpcosim_clser.so"},
            {"RK200_FGLIB_LIB", bin + "/libpcosim_fg.so"},
            {"PCOSIM_CONFIG", (rk_ / "pcosim.conf").string()},
            {"RK200_DIO_LIB", bin + "/libdiosim.so"},
            {"RK200_LASER_WARMUP_SECONDS", "0"}};
  }
  // Switches laser n on and waits until a short pulse goes through.
  void laserReady(int n) {
    const std::string number = std::to_string(n);
    ASSERT_EQ(client_.request("SET_LASER_POWER," + number + ",20;", kReplySeconds), "\\");
    std::string reply;
    EXPECT_TRUE(eventually([&] {
      reply = client_.request("LASERSHUT," + number + ",0.001;", kReplySeconds);
      return !reply.empty() && reply[0] != '!';
    }, kReplySeconds)) << reply;
  }
  // The laser module's shutters: closed after the last "wss" of the command sent them 0.
  bool laserShutterClosed() { return lastWith(sim_->newCommands("pwx2"), "wss,") == "wss,0"; }

  TempDir dir_{"rk-demo-"};
  const std::filesystem::path rk_ = dir_.path() / "rk200_qv";
  int port_ = 0;
  std::unique_ptr<QvsimProcess> sim_;
  ControllerProcess controller_;
  ControllerClient client_;
};

}  // namespace rktest
