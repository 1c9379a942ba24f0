#pragma once
// The IO board module in this process against the simulated board in qvsim (started once
// per test suite). Each test opens the board and sees the commands sent since its mark.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/usbctl.h"
#include "illumination/qvio.h"
#include "tests/support/ini_root.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace rktest {

class QvioBoardTest : public ::testing::Test {
 protected:
  using Strings = std::vector<std::string>;

  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    sim_ = std::make_unique<QvsimProcess>(dir_->path() / "sim", Strings{"qvio"});
  }
  static void TearDownTestSuite() {
    sim_.reset();
    dir_.reset();
  }
  void SetUp() override { openBoard(""); }
  void TearDown() override {
    QVIO_vClose(0);
    QVIO_vSetLogLevel(0);
    unsetenv("RK200_USB_SIM_DIR");
  }
  // Opens the board with reads that time out after 2 s; moreIni follows [USB Devices].
  void openBoard(const std::string& moreIni) {
    writeProcessIni("[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_QVIO) + " Timeout = 2000\n" + moreIni);
    setenv("RK200_USB_SIM_DIR", sim_->folder().c_str(), 1);
    sim_->ask("qvio.clear");
    sim_->ask("qvio.restore");
    ASSERT_EQ(QVIO_iOpen(), 0);
    mark();
  }

  QvsimProcess& sim() { return *sim_; }
  void mark() { sim_->newCommands("qvio"); }
  // The commands the board has received since the mark, without their CR; marks again.
  Strings sent() { return sim_->newCommands("qvio"); }

 private:
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<QvsimProcess> sim_;
};

}  // namespace rktest
