#pragma once
// qvsim's host: the simulated devices of one folder, their loop and the control socket.
//
// The control socket <folder>/control takes one text line per request and answers with
// zero or more lines and then "ok" or "error <reason>":
//   ping                   "pong"
//   devices                one line per device: name, kind, endpoint
//   state                  one line per device: name and its "key=value" words
//   quit                   stops the simulator
//   <device>.<verb> [args] a request to one device (sim_device.h and the device's own)
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_device.h"
#include "sim/sim_loop.h"

class Simulator {
 public:
  explicit Simulator(std::filesystem::path folder);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // A device from its description "KIND[:NAME][,key=value...]" (the name defaults to the
  // kind); false with the reason.
  bool addDevice(const std::string& description, std::string& error);
  bool addDevice(std::unique_ptr<SimDevice> device, std::string& error);

  // Creates the folder, the control socket, and every device's endpoint and transcript. The
  // control socket answers once everything is up.
  bool start(std::string& error);
  // Serves until "quit" or stop(), then removes what start created (the transcripts stay).
  void run();
  // Safe from any thread and from a signal handler's loop callback.
  void stop() { loop_.stop(); }
  void shutdown();

  SimReply request(const std::string& line);
  SimDevice* device(const std::string& name) const;
  const std::vector<std::unique_ptr<SimDevice>>& devices() const { return devices_; }
  SimLoop& loop() { return loop_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Client {
    std::string in;
    std::string out;
  };
  void acceptClient();
  void serveClient(int fd, short revents);
  void closeClient(int fd);

  std::filesystem::path folder_;
  SimLoop loop_;
  std::vector<std::unique_ptr<SimDevice>> devices_;
  int control_ = -1;  // the control socket, from start to shutdown
  std::map<int, Client> clients_;
};

// A reply as the control socket sends it.
std::string SIM_sFormatReply(const SimReply& reply);
