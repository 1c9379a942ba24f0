#pragma once
// The laser module in this process against qvsim's laser module (and its IO board, for the
// lasers wired to the board), started once per test suite. Each test opens nothing itself;
// it sees the commands the module received since its mark. Sleeps and the lasers' clock are
// scripted: a sleep moves the clock on at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/usbctl.h"
#include "illumination/laser.h"
#include "illumination/pwx2.h"
#include "tests/support/ini_root.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace rktest {

class Pwx2ModuleTest : public ::testing::Test {
 protected:
  using Strings = std::vector<std::string>;

  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    sim_ = std::make_unique<QvsimProcess>(dir_->path() / "sim", Strings{"pwx2", "qvio"});
  }
  static void TearDownTestSuite() {
    sim_.reset();
    dir_.reset();
  }
  void SetUp() override {
    s_now = 1000;
    s_slept = 0;
    LASER_vSetClock([] { return s_now; }, [](double s) {
      s_now += s;
      s_slept += s;
    });
    useIni("");
  }
  void TearDown() override {
    // A module left silent or lost still owes its close: it is back for the next test.
    if (PWX2_iClose() != 0) {
      sim_->ask("pwx2.clear");
      sim_->ask("pwx2.restore");
      EXPECT_EQ(PWX2_iClose(), 0);
    }
    PWX2_vSetAvailable(0);
    LASER_vSetClock(nullptr, nullptr);
    unsetenv("RK200_USB_SIM_DIR");
  }
  // The INI file: the module's transfers time out after 2 s; moreIni follows [USB Devices].
  // The simulated module forgets its injected faults and the mark is set.
  void useIni(const std::string& moreIni) {
    writeProcessIni("[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_PWX2) + " Timeout = 2000\n" +
                    USBCTL_sGuidText(USBCTL_GUID_QVIO) + " Timeout = 2000\n" + moreIni);
    setenv("RK200_USB_SIM_DIR", sim_->folder().c_str(), 1);
    sim_->ask("pwx2.clear");
    sim_->ask("pwx2.restore");
    // Emission comes on at once: the scripted sleeps take no real time.
    sim_->ask("pwx2.delay 0");
    PWX2_vSetAvailable(1);
    mark();
  }

  QvsimProcess& sim() { return *sim_; }
  void mark() { sim_->newCommands("pwx2"); }
  // The commands the module has received since the mark, without their CR; marks again.
  Strings sent() { return sim_->newCommands("pwx2"); }

  // Runs the call with its console output captured: its result, the output in out and err.
  int captured(const std::function<int()>& call) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int r = call();
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  std::string out, err;

  static inline double s_now = 0;
  static inline double s_slept = 0;

 private:
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<QvsimProcess> sim_;
};

}  // namespace rktest
