/*
 * Builds the stage tests' INI text and expected command lists, and runs qvsim as the tm32 device
 * for the code in this process. StageSim writes the process INI, starts qvsim in a folder under
 * its TempDir and points RK200_USB_SIM_DIR at it. Its members are destroyed in reverse order, so
 * qvsim stops before the folder is removed.
 */
#include "tests/support/stage_sim.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/usbctl.h"
#include "tests/support/ini_root.h"
#include "tests/support/wait_scale.h"

namespace rktest {

std::string stageAxesIni(const std::string& xMore, const std::string& yMore, const std::string& zMore) {
  auto axis = [](const char* name, int channel, const std::string& more) {
    // The INI reader takes a key's first occurrence: what comes first overrides the rest.
    return std::string("[") + name + " Axis Motor]\n" + more + "Axis Name = " + name + "\nMotor Number = " +
           std::to_string(channel) +
           "\nMotion Source = Motorized\nMotor Type = 1\nSteps per Revolution = 200\n"
           "Velocity Table = 20000 20000 20000 20000\nAcceleration Table = 100000 100000 100000 100000\n"
           "Stepping Current = 0.6\nHolding Current = 0.3\n";
  };
  return "[Stage Configuration]\nNumber of X Motors = 1\nNumber of Y Motors = 1\nNumber of Z Motors = 1\n" +
         axis("X", 6, xMore + "Encoder Counts per Revolution = 4000\nMin Limit Switch = 1\n") + axis("Y", 7, yMore) +
         axis("Z", 8, zMore);
}

std::vector<std::string> axisPushCommands(int channel) {
  const std::string ch = std::to_string(channel);
  // This order is the one checked against the transcript; the four WA and WV pairs come
  // interleaved by table index, 1 to 4.
  std::vector<std::string> push = {"RS," + ch, "WU," + ch + ",MI", "RP," + ch, "WLT," + ch + ",10",
                                   "WLM," + ch + ",0", "WB," + ch + ",1.000000"};
  for (int n = 1; n <= 4; ++n) {
    push.push_back("WA" + std::to_string(n) + "," + ch + ",100000.000000");
    push.push_back("WV" + std::to_string(n) + "," + ch + ",20000.000000");
  }
  push.push_back("WAL," + ch + ",-12500.000000");
  push.push_back("WAR," + ch + ",12500.000000");
  return push;
}

bool inOrder(const std::vector<std::string>& commands, const std::vector<std::string>& wanted) {
  auto at = commands.begin();
  for (const std::string& w : wanted) {
    // Each wanted line is looked for only after the previous match, so a repeated line needs as
    // many occurrences: {a,b,a} holds {a,a} but not {b,b}, and an empty wanted always holds.
    at = std::find(at, commands.end(), w);
    if (at == commands.end()) return false;
    ++at;
  }
  return true;
}

std::vector<std::string> withoutCr(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  // The escaped CR is two characters, a backslash and r; a line shorter than two is kept as it is.
  for (const std::string& c : commands) out.push_back(c.size() >= 2 ? c.substr(0, c.size() - 2) : c);
  return out;
}

StageSim::StageSim(const std::vector<std::string>& options, const std::string& ini) {
  writeProcessIni(ini + "\n[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_TM32) + " Timeout = 1000\n");
  std::string device = "tm32";
  // Options join the device name with commas, e.g. {"x=1"} gives "tm32,x=1".
  for (const std::string& o : options) device += "," + o;
  sim_ = std::make_unique<QvsimProcess>(dir_.path() / "sim", std::vector<std::string>{device});
  setenv("RK200_USB_SIM_DIR", sim_->folder().c_str(), 1);
}

StageSim::~StageSim() { unsetenv("RK200_USB_SIM_DIR"); }

std::vector<std::string> StageSim::ask(const std::string& request) { return sim_->ask("tm32." + request); }

std::vector<std::string> StageSim::newCommands() {
  std::vector<std::string> all = sim_->transcript("tm32");
  // min keeps the start inside the transcript should it be shorter than what was seen.
  std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
  seen_ = all.size();
  return fresh;
}

// Takes the first reply line; at(0) throws when the reply has none.
std::string StageSim::state() { return ask("state").at(0); }

bool StageSim::waitForState(const std::string& word) {
  // scaled(1) is 10 s, polled every 10 ms; word need only be a substring of the state.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(rktest::scaled(1)));
  while (state().find(word) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace rktest
