// qvsim: the instrument simulator. It stands at the far end of the controller's device
// transports and speaks each device's wire protocol.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/sim_registry.h"
#include "sim/simulator.h"

namespace {

void usage(FILE* out) {
  fprintf(out,
          "usage: qvsim [-d KIND[:NAME][,key=value...]]... [-r FILE] FOLDER\n"
          "       qvsim -l | -h\n"
          "Simulates the devices given with -d (without -d: the default instrument) under FOLDER:\n"
          "USB devices as FOLDER/usb/<GUID>-<index>, serial devices as FOLDER/COMn, a transcript\n"
          "FOLDER/<name>.transcript per device, and the control socket FOLDER/control. Runs until\n"
          "\"quit\" on the control socket, SIGTERM or SIGINT, and then removes what it created\n"
          "(the transcripts stay).\n"
          "  -d DEVICE  simulate a device; options: index=N reader=N guid={...} (USB), port=COMn (serial)\n"
          "  -r FILE  run the control requests of FILE (one a line, # comments) before serving\n"
          "  -l       list the device kinds\n");
}

// Runs the control requests of a file in order; false (with the failing line) at the first
// one that fails, so that a set-up never half applies unnoticed.
bool runRequests(Simulator& sim, const std::string& file, std::string& error) {
  // An unreadable file fails the whole run before any request is sent.
  std::ifstream in(file);
  if (!in) {
    error = "cannot read " + file;
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Strips a trailing carriage return so files with CRLF line endings read the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    // Blank and comment lines are skipped but still counted, so an error names the file's real
    // line.
    if (first == std::string::npos || line[first] == '#') continue;
    // The request is sent without its leading whitespace, and the error text quotes that same
    // trimmed line.
    SimReply reply = sim.request(line.substr(first));
    if (!reply.error.empty()) {
      error = file + ":" + std::to_string(number) + ": " + line.substr(first) + ": " + reply.error;
      return false;
    }
  }
  return true;
}

void listKinds() {
  for (const SimDeviceKind& k : SIM_DeviceKinds())
    printf("%-16s %s%s\n", k.kind, k.description, k.inDefaultSet ? " [default]" : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> descriptions;
  std::string folder, requests;
  // -d and -r each take the following argument; -d may repeat, and a repeated -r keeps the last.
  // Only the first non-option becomes the folder, and any other argument prints usage and exits 2.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "-l") {
      listKinds();
      return 0;
    } else if (a == "-d" && i + 1 < argc) {
      descriptions.push_back(argv[++i]);
    } else if (a == "-r" && i + 1 < argc) {
      requests = argv[++i];
    } else if (!a.empty() && a[0] != '-' && folder.empty()) {
      folder = a;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (folder.empty()) {
    usage(stderr);
    return 2;
  }
  // Without -d, every kind marked for the default set is simulated, in the registry's order.
  if (descriptions.empty())
    for (const SimDeviceKind& k : SIM_DeviceKinds())
      if (k.inDefaultSet) descriptions.push_back(k.kind);

  // SIGTERM, SIGINT and SIGHUP end the run in order, through the loop.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  // Blocked before the simulator is built, so any thread it starts inherits the mask and these
  // signals arrive only through the descriptor below.
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a peer that has gone away then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  int signals = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);

  Simulator sim(folder);
  std::string error;
  for (const std::string& description : descriptions) {
    if (!sim.addDevice(description, error)) {
      fprintf(stderr, "qvsim: %s\n", error.c_str());
      return 2;
    }
  }
  if (!sim.start(error)) {
    fprintf(stderr, "qvsim: %s\n", error.c_str());
    // After a failed start, shutdown removes whatever was already created under the folder.
    sim.shutdown();
    return 1;
  }
  // Set-up requests run after start but before the signal watch and the serving loop, so a failing
  // line ends the run with status 2.
  if (!requests.empty() && !runRequests(sim, requests, error)) {
    fprintf(stderr, "qvsim: %s\n", error.c_str());
    sim.shutdown();
    return 2;
  }
  // A readable signal descriptor stops the simulator, which ends run() below and leads to the
  // normal exit.
  sim.loop().watch(signals, POLLIN, [&](short) { sim.stop(); });
  printf("qvsim: serving %s\n", folder.c_str());
  for (const auto& d : sim.devices()) printf("  %-16s %-16s %s\n", d->name().c_str(), d->kind().c_str(), d->endpoint().c_str());
  // Flushed so that a parent reading through a pipe sees the device list before the loop blocks.
  fflush(stdout);
  sim.run();
  close(signals);
  printf("qvsim: stopped\n");
  return 0;
}
