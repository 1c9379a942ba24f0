#pragma once
// The real qvsim binary serving a folder for an end-to-end test: started with the given -d
// device descriptions, ready once its control socket answers "ping", stopped with "quit".
// Its output goes to <folder>/qvsim.out.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace rktest {

class QvsimProcess {
 public:
  // Throws std::runtime_error when qvsim does not come up within 20 s.
  QvsimProcess(std::filesystem::path folder, std::vector<std::string> devices);
  // Stops it ("quit", then SIGKILL if it has not ended after 20 s).
  ~QvsimProcess();
  QvsimProcess(const QvsimProcess&) = delete;
  QvsimProcess& operator=(const QvsimProcess&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  pid_t pid() const { return child_.pid(); }

  // One control request: its reply lines, the last being "ok" or "error ...".
  std::vector<std::string> request(const std::string& line);
  // One request that must succeed: its lines without the final "ok"; throws otherwise.
  std::vector<std::string> ask(const std::string& line);
  // The commands a device has received, as written in its transcript (escaped, one a line).
  std::vector<std::string> transcript(const std::string& device) const;
  // The commands the device has received since the last call for it (all of them at the
  // first), as the transcript writes them but without their final CR ("\\r").
  std::vector<std::string> newCommands(const std::string& device);

  // "quit" and the exit status once it has ended (-1 when it had to be killed).
  int quit();
  // Sends a signal and returns the exit status once it has ended.
  int signal(int sig);

 private:
  std::filesystem::path folder_;
  ChildProcess child_;
  int control_ = -1;
  std::map<std::string, size_t> seen_;  // transcript lines taken by newCommands, by device
};

// Waits (at most seconds) until the device receives a command that begins with prefix, looking
// at its new commands; those looked at are appended to heard when given.
bool commandArrives(QvsimProcess& sim, const std::string& device, const std::string& prefix, double seconds,
                    std::vector<std::string>* heard = nullptr);
// Waits (at most seconds) until the controller waits for the motor on channel of the stage
// motor controller: its move ("MA" or "MR") sent, and its status ("RS") asked twice after it.
bool waitsForMotor(QvsimProcess& sim, int channel, double seconds, std::vector<std::string>* heard = nullptr);

// Runs qvsim with the arguments to its end (at most 20 s) and returns its exit status;
// its output goes to outFile.
int runQvsim(const std::vector<std::string>& args, const std::filesystem::path& outFile);

// The devices of the demo instrument as tools/demo starts qvsim: its default kinds and the
// X-keys keypad (qvsim -l lists them into a file in scratch).
std::vector<std::string> demoDevices(const std::filesystem::path& scratch);

}  // namespace rktest
