#pragma once
// qvsim serving the stage motor controller (device "tm32") to the code under test in this
// process: RK200_USB_SIM_DIR points at its folder and reads time out after 1 s (or as the
// INI text given says).
#include <memory>
#include <string>
#include <vector>

#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace rktest {

// [Stage Configuration] with three motorized axes on the USB chassis: X on channel 6 with
// an encoder (4000 counts and 200 steps per revolution) and a minimum limit switch, Y on 7
// and Z on 8 without; ramps of 20000 units/s and 100000 units/s2, currents 0.6 and 0.3 A,
// motor type 1. xMore opens the X section (yMore, zMore the Y and Z sections), so its keys
// override these.
std::string stageAxesIni(const std::string& xMore = "", const std::string& yMore = "", const std::string& zMore = "");

// The settings push of one axis of stageAxesIni (channel 6, 7 or 8) as the controller
// receives it, without CR.
std::vector<std::string> axisPushCommands(int channel);

// Whether all of wanted occur in commands in this order (others may come between).
bool inOrder(const std::vector<std::string>& commands, const std::vector<std::string>& wanted);
// Transcript lines without their escaped CR.
std::vector<std::string> withoutCr(const std::vector<std::string>& commands);

class StageSim {
 public:
  // options: "key=value" options of the device; ini: more of the process's INI file.
  explicit StageSim(const std::vector<std::string>& options = {}, const std::string& ini = "");
  ~StageSim();
  StageSim(const StageSim&) = delete;
  StageSim& operator=(const StageSim&) = delete;

  // One request to the device ("busy 3 on"); throws when it fails.
  std::vector<std::string> ask(const std::string& request);
  // The commands the device has received since the last call, escaped as in its transcript.
  std::vector<std::string> newCommands();
  // The device's "key=value" state words.
  std::string state();
  // Whether the state comes to hold word within 10 s (the simulator sees a hang-up in its
  // own time).
  bool waitForState(const std::string& word);

 private:
  TempDir dir_;
  std::unique_ptr<QvsimProcess> sim_;
  size_t seen_ = 0;
};

}  // namespace rktest
