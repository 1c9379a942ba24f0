#pragma once
// The demo instrument in a temporary root folder, for end-to-end tests: qvsim's default
// instrument with the mechanics of demo/qvsim.requests, and the controller ("-nopw -nq") on a
// copy of demo/ with a free port, the cameras on the simulated vendor libraries and the lasers'
// warm-up cut short. By default the controller starts in SetUp and the client (client_) is past
// "INIT,XYZ;", QUIT at the end; a test that sets its instrument up first overrides
// startsInSetUp() and calls start() itself (the controller is then killed at the end).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/controller_process.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace rktest {

// The value of key in a qvsim state line ("" when it is not there).
std::string stateField(const std::string& state, const std::string& key);

class DemoInstrumentTest : public ::testing::Test {
 protected:
  // Generous: the whole instrument starts under the sanitizers on a shared machine (the stage
  // searches the ends of its travel, the wheels their home flags).
  static constexpr double kStartSeconds = rktest::kStartSeconds;
  static constexpr double kReplySeconds = rktest::kReplySeconds;

  void SetUp() override;
  void TearDown() override;
  // Runs before the controller starts: a test adds to the INI file (iniPath()) or the
  // environment here.
  virtual void prepare() {}
  // Whether SetUp starts the controller (with client_); otherwise the test calls start().
  virtual bool startsInSetUp() const { return true; }
  // The controller on a free port with more keys of [Microscope Configuration] (extra), and a
  // client past "INIT,XYZ;".
  ControllerClient start(const std::string& extra = "");
  // Starts the controller and only connects client: the test sends "INIT,XYZ;" itself, and
  // calls startUpEnded() once start-up is over. closeInput: its console input ends; options:
  // more of the controller's command-line options.
  void connect(ControllerClient& client, const std::string& extra, bool closeInput,
               const std::vector<std::string>& options = {});
  // What the stage motor controller counts from here on is the controller's serving, not its
  // start-up (violations(), stageCommandsSent()).
  void startUpEnded();

  std::filesystem::path iniPath() const { return root_ / "config/rk200_qv.ini"; }
  // The INI file takes no rewrite while a folder stands where its lock file goes (the tests
  // run as root, whom permission bits do not stop); TearDown makes it writable again.
  void iniUnwritable();
  void iniWritable();
  // The stage motor controller's violations (qvsim's count, start-up included).
  long violations();
  // Its "#violation" transcript lines.
  std::string violationLines();
  // The commands the stage motor controller received since the last look (without CR).
  std::vector<std::string> stageCommandsSent();
  // Register 4 bit 0 of the IO board: its shutter channel 1, the lamp's shutter.
  bool lampShutterOpen();
  // Waits until the laser module is told to open a shutter (a "wss" other than 0): the light
  // of the command sent is on.
  bool laserShutterOpens();
  // The value of key in a qvsim state line ("" when it is not there).
  static std::string field(const std::string& state, const std::string& key) { return stateField(state, key); }
  // Everything the client receives until the controller closes the connection.
  static std::string drain(ControllerClient& client, double seconds);

  TempDir dir_{"rk-demo-instrument-"};
  std::filesystem::path root_ = dir_.path() / "rk200_qv";
  std::unique_ptr<QvsimProcess> sim_;
  ControllerProcess controller_;
  ControllerClient client_;
  int port_ = 0;

 private:
  // Starts the controller and brings client past INIT; closeInput: its console input ends.
  void launch(ControllerClient& client, const std::string& extra, bool closeInput);
  std::vector<std::pair<std::string, std::string>> environment() const;
};

inline bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The last of the commands that begin with prefix ("" if none).
inline std::string lastWith(const std::vector<std::string>& sent, const std::string& prefix) {
  for (auto c = sent.rbegin(); c != sent.rend(); ++c)
    if (c->rfind(prefix, 0) == 0) return *c;
  return "";
}

// The demo instrument for tables of laser and light-path faults.
class DemoLaserInstrument : public DemoInstrumentTest {
 protected:
  // Switches laser n on and waits until a short pulse goes through.
  void laserReady(int n) {
    std::string reply;
    EXPECT_TRUE(switchLaserOn(client_, n, kReplySeconds, &reply)) << reply;
  }
  // The laser module's shutters: closed after the last "wss" of the command sent them 0.
  bool laserShutterClosed() { return lastWith(sim_->newCommands("pwx2"), "wss,") == "wss,0"; }
};

}  // namespace rktest
