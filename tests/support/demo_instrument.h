#pragma once
// End-to-end fixture: the demo instrument. The demo root folder copied into a temporary one,
// qvsim serving every device of its default instrument with the demo's requests, cameras 3
// and 4 on the simulated PVCAM and PCO edge libraries, the DIO card on its simulated library,
// and the real controller on that folder, talked to over TCP as the imaging client does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/controller_process.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace rktest {

class DemoInstrumentTest : public ::testing::Test {
 protected:
  // Generous: device start-up under the sanitizers on a shared machine (the stage controller
  // library alone waits 4 s after its INIT, the demo stage searches its travel ends).
  static constexpr double kStartSeconds = 240;
  static constexpr double kReplySeconds = 60;

  void SetUp() override;
  void TearDown() override;

  // The controller on a free port, past INIT. microscopeKeys: more keys of [Microscope
  // Configuration]; sections: more sections at the end of the INI file.
  ControllerClient start(const std::string& microscopeKeys = "", const std::string& sections = "");

  // Register 4 bit 0 of the IO board: its shutter channel 1, the lamp's shutter.
  bool lampShutterOpen();
  // The value of key in a qvsim state line ("" when it is not there).
  static std::string field(const std::string& state, const std::string& key);
  // Everything the client receives until the controller closes the connection.
  static std::string drain(ControllerClient& client, double seconds);

  std::filesystem::path ini() const { return root_.path() / "config/rk200_qv.ini"; }

  int port_ = 0;
  TempDir root_{"rk-demo-"};
  std::unique_ptr<QvsimProcess> sim_;
  ControllerProcess controller_;

 private:
  std::vector<std::pair<const char*, std::string>> environment() const;
};

}  // namespace rktest
