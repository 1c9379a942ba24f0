// Camera and pulse failures end their commands with the error, end to end on the demo's
// configuration: qvsim serves every device, camera 3 runs on the simulated PVCAM library, which
// here reports every readout as failed, and the lasers on the simulated laser module. Each row
// asks qvsim for a fault, sends the command as the imaging client does, and checks the error
// reply and what the controller reads back afterwards: no bleach figure from a pulse that put no
// light on the sample, no image from a failed readout, nothing saved from a gauge scan whose
// image failed, the laser shutter closed and the controller still serving.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/controller_process.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using rktest::ControllerClient;
using Strings = std::vector<std::string>;

using rktest::kReplySeconds;
using rktest::kStartSeconds;

std::string lastWith(const Strings& sent, const std::string& prefix) {
  for (auto c = sent.rbegin(); c != sent.rend(); ++c)
    if (c->rfind(prefix, 0) == 0) return *c;
  return "";
}

// The demo instrument in a temporary root folder, camera 3's readouts failing.
class CameraFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(fs::path(RK_SOURCE_DIR) / "demo", rk_, fs::copy_options::recursive);
    port_ = rktest::freeTcpPort();
    const fs::path ini = rk_ / "config/rk200_qv.ini";
    std::string text = rktest::readFile(ini);
    text = std::regex_replace(text, std::regex("Network Port = [0-9]+"), "Network Port = " + std::to_string(port_));
    rktest::writeFile(ini, text);
    const fs::path pvcam = rk_ / "pvcamsim-demo.conf";
    rktest::writeFile(pvcam, "readout_fails = 1\n" + rktest::readFile(pvcam));
    sim_ = std::make_unique<rktest::QvsimProcess>(rk_ / "sim", Strings{});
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
  // Switches laser 1 on and waits until a short pulse goes through.
  void laserReady() {
    std::string reply;
    EXPECT_TRUE(rktest::switchLaserOn(client_, 1, kReplySeconds, &reply)) << reply;
  }
  // The laser module's shutters: closed, or never opened, since the last look.
  bool laserShutterClosed() {
    const std::string last = lastWith(sim_->newCommands("pwx2"), "wss,");
    return last.empty() || last == "wss,0";
  }

  rktest::TempDir dir_{"rk-camera-failures-"};
  const fs::path rk_ = dir_.path() / "rk200_qv";
  int port_ = 0;
  std::unique_ptr<rktest::QvsimProcess> sim_;
  rktest::ControllerProcess controller_;
  ControllerClient client_;
};

// One fault: what qvsim is asked first, the command, the error it must answer, and what the
// status report holds afterwards (empty: not looked at).
struct Row {
  const char* item;
  Strings faults;
  std::string command;
  std::string reply;
  std::string posted;
};

TEST_F(CameraFailures, FailuresEndTheCommandWithTheErrorAndNothingIsKept) {
  laserReady();
  const std::string bleach = "CAM_MEASURE_BLEACH,%d,0.01,0,0,0,0,1,%d,0,0.01;";
  auto bleachOf = [&](int camera, int laser) {
    char text[96];
    snprintf(text, sizeof text, bleach.c_str(), camera, laser);
    return std::string(text);
  };
  // The measurement as it goes when nothing fails: a figure.
  const std::string figure = client_.request(bleachOf(1, 1), kReplySeconds);
  EXPECT_TRUE(std::regex_match(figure, std::regex(R"([-0-9.]+,[0-9.]+,[0-9.]+,[-0-9.]+,[0-9.]+\\)"))) << figure;
  const std::string at = client_.request("C;", kReplySeconds);

  const std::vector<Row> rows = {
      // The pulse put no light on the sample: no bleach figure.
      {"4 interlock open", {"pwx2.interlock open"}, bleachOf(1, 1),
       "!CAM_MEASURE_BLEACH: the pulse of laser 1 failed.\n\\", ""},
      {"4 laser refused", {}, bleachOf(1, 9), "!CAM_MEASURE_BLEACH: the pulse of laser 9 failed.\n\\", ""},
      {"4 camera", {}, bleachOf(3, 1), "!CAM_MEASURE_BLEACH: camera 3 gave no image.\n\\",
       ",604,3,CAM_MEASURE_BLEACH: camera 3 gave no image."},
      // The gauge and rotation calibrations end at the first image that failed.
      {"9 gauge", {}, "CAM_SCANGAUGE,3;", "!CAM_SCANGAUGE: camera 3 gave no image.\n\\",
       ",604,3,CAM_SCANGAUGE: camera 3 gave no image."},
      {"9 rotation", {}, "CAM_SCANROT,3;", "!CAM_SCANROT: camera 3 gave no image.\n\\",
       ",604,3,CAM_SCANROT: camera 3 gave no image."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.item);
    sim_->newCommands("pwx2");
    client_.request("?;", kReplySeconds);  // what was posted before
    for (const std::string& f : r.faults) sim_->ask(f);
    EXPECT_EQ(client_.request(r.command, 3 * kReplySeconds), r.reply);
    EXPECT_TRUE(laserShutterClosed());
    if (!r.posted.empty()) {
      const std::string report = client_.request("?;", kReplySeconds);
      EXPECT_NE(report.find(r.posted), std::string::npos) << report;
    }
    EXPECT_TRUE(controller_.running());
    // The stage is back where the calibrations found it.
    EXPECT_EQ(client_.request("C;", kReplySeconds), at);
    if (!r.faults.empty()) {
      sim_->ask("pwx2.clear");
      laserReady();
    }
  }
  // Nothing of the failed gauge scan was kept.
  EXPECT_FALSE(fs::exists(rk_ / "log" / "gauge_coords")) << "the gauge scan saved a coordinate file";
  EXPECT_FALSE(fs::exists(rk_ / "log" / "rk200_qv_gauge.log")) << "the gauge scan wrote its log";

  // A readout the library reports as failed is no image: the read answers the error, posted
  // with 604, and the client is never told the pixels are one.
  ASSERT_EQ(client_.request("CAM_SETUP,3,0.01,64,64,1,1;", kReplySeconds), "\\");
  client_.request("?;", kReplySeconds);
  EXPECT_EQ(client_.request("CAM_EXP,3;", kReplySeconds), "A\\");
  rktest::ImageExchange x = rktest::requestImage(client_, "CAM_READ,3;", false, kReplySeconds);
  ASSERT_TRUE(x.complete) << x.why << x.reply;
  EXPECT_EQ(x.reply, "!CAM_READ: camera 3 failed to read its image.\n\\");
  const std::string report = client_.request("?;", kReplySeconds);
  EXPECT_NE(report.find(",604,3,CAM_READ: camera 3 failed to read its image."), std::string::npos) << report;

  // The other cameras are unaffected: the controller still measures with them.
  const std::string again = client_.request(bleachOf(1, 1), kReplySeconds);
  EXPECT_TRUE(std::regex_match(again, std::regex(R"([-0-9.]+,[0-9.]+,[0-9.]+,[-0-9.]+,[0-9.]+\\)"))) << again;
}

}  // namespace
