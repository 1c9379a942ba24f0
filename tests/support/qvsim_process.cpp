/*
 * Starts the qvsim program as a child and talks to it over a Unix socket named "control" in its
 * folder. request sends one line and collects reply lines up to "ok" or "error ..."; ask requires
 * "ok". Per-device transcript files in the folder are read back, and newCommands keeps, per
 * device, how many lines earlier calls returned, so each call yields only lines added since.
 * heardUntil polls those new lines for commandArrives and waitsForMotor.
 */
#include "tests/support/qvsim_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "sim/sim_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_scale.h"

namespace rktest {

namespace {

using Clock = std::chrono::steady_clock;

// The limit for qvsim's start-up and for every wait on its exit.
constexpr double kLimitSeconds = scaled(2);

// Output and errors both go to outFile, appended.
void startQvsim(ChildProcess& child, const std::vector<std::string>& args, const std::filesystem::path& outFile) {
  ChildIo io;
  io.out = outFile;
  // Appended, so output from earlier runs into the same file stays.
  io.append = true;
  std::string exe = std::string(RK_BIN_DIR) + "/qvsim";
  if (!child.start(exe, args, io)) throw std::runtime_error("cannot start " + exe);
}

int connectControl(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!SIM_bUnixAddress(path, &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

// Returns what finish gives for the child within kLimitSeconds.
int runQvsim(const std::vector<std::string>& args, const std::filesystem::path& outFile) {
  ChildProcess child;
  startQvsim(child, args, outFile);
  return child.finish(kLimitSeconds);
}

std::vector<std::string> demoDevices(const std::filesystem::path& scratch) {
  // Each listed line ending in "[default]" contributes its first word; "xkeys" is added after them
  // in every case.
  runQvsim({"-l"}, scratch / "qvsim-kinds.txt");
  std::vector<std::string> kinds;
  std::istringstream in(readFile(scratch / "qvsim-kinds.txt"));
  for (std::string line; std::getline(in, line);)
    if (line.ends_with("[default]")) kinds.push_back(line.substr(0, line.find(' ')));
  kinds.push_back("xkeys");
  return kinds;
}

QvsimProcess::QvsimProcess(std::filesystem::path folder, std::vector<std::string> devices)
    : folder_(std::move(folder)) {
  std::vector<std::string> args;
  for (const std::string& d : devices) {
    args.push_back("-d");
    args.push_back(d);
  }
  // The folder comes last, after the "-d" pairs.
  args.push_back(folder_.string());
  std::filesystem::create_directories(folder_);
  startQvsim(child_, args, folder_ / "qvsim.out");
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kLimitSeconds));
  while (Clock::now() < until) {
    if (!child_.running())
      throw std::runtime_error("qvsim ended at start-up: see " + (folder_ / "qvsim.out").string());
    // A fresh connection each round: while the socket is not yet listening, this gives -1 and the
    // loop waits 10 ms.
    control_ = connectControl(folder_ / "control");
    try {
      // Answered only once every device is up.
      if (control_ >= 0 && request("ping").front() == "pong") return;
    } catch (const std::runtime_error&) {
      // ended during start-up: the next round reaps it
    }
    if (control_ >= 0) close(control_);
    control_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Killed before throwing, since a throwing constructor leaves no destructor to call quit.
  child_.kill();
  throw std::runtime_error("qvsim did not come up");
}

QvsimProcess::~QvsimProcess() {
  if (child_.pid() > 0) quit();
  if (control_ >= 0) close(control_);
}

std::vector<std::string> QvsimProcess::request(const std::string& line) {
  std::string text = line + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send also counts as
  // closed.
  if (::send(control_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("control socket closed");
  std::vector<std::string> lines;
  std::string partial;
  for (;;) {
    char c;
    // One byte at a time, so nothing beyond the reply's final newline is taken from the socket.
    ssize_t n = recv(control_, &c, 1, 0);
    if (n <= 0) throw std::runtime_error("control socket closed during \"" + line + "\"");
    if (c != '\n') {
      partial += c;
      continue;
    }
    lines.push_back(partial);
    // The closing line stays in the result: "a\nok\n" gives {"a", "ok"}.
    if (partial == "ok" || partial.compare(0, 6, "error ") == 0) return lines;
    partial.clear();
  }
}

std::vector<std::string> QvsimProcess::ask(const std::string& line) {
  std::vector<std::string> lines = request(line);
  // An "error ..." reply becomes an exception that names the request.
  if (lines.back() != "ok") throw std::runtime_error("\"" + line + "\": " + lines.back());
  lines.pop_back();
  return lines;
}

std::vector<std::string> QvsimProcess::transcript(const std::string& device) const {
  std::ifstream in(folder_ / (device + ".transcript"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> QvsimProcess::newCommands(const std::string& device) {
  std::vector<std::string> all = transcript(device);
  // operator[] starts an unseen device at 0, so its first call returns the whole transcript.
  size_t& seen = seen_[device];
  std::vector<std::string> out;
  for (size_t i = seen; i < all.size(); ++i) {
    std::string c = all[i];
    // Strips the two characters backslash and r that end a transcript line.
    if (c.size() >= 2 && c.compare(c.size() - 2, 2, "\\r") == 0) c.resize(c.size() - 2);
    out.push_back(c);
  }
  // Set to the current size even if the file got shorter, so later calls count from there.
  seen = all.size();
  return out;
}

int QvsimProcess::quit() {
  if (child_.pid() <= 0) return -1;
  try {
    // A socket already closed throws here; the exit status from finish still tells how qvsim
    // ended.
    request("quit");
  } catch (const std::runtime_error&) {
    // already gone: its exit status tells
  }
  return child_.finish(kLimitSeconds);
}

int QvsimProcess::signal(int sig) {
  if (child_.pid() <= 0) return -1;
  child_.signal(sig);
  return child_.finish(kLimitSeconds);
}

namespace {

// Whether done(all heard so far) comes true within seconds, looking at the device's new commands.
template <typename Done>
bool heardUntil(QvsimProcess& sim, const std::string& device, double seconds, std::vector<std::string>* heard,
                Done done) {
  std::vector<std::string> own;
  // With heard given, lines gathered in earlier calls count toward done as well.
  std::vector<std::string>& all = heard ? *heard : own;
  const auto t0 = Clock::now();
  for (;;) {
    for (std::string& c : sim.newCommands(device)) all.push_back(std::move(c));
    // done is checked before the time limit, so even zero seconds looks once.
    if (done(all)) return true;
    if (std::chrono::duration<double>(Clock::now() - t0).count() > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool commandArrives(QvsimProcess& sim, const std::string& device, const std::string& prefix, double seconds,
                    std::vector<std::string>* heard) {
  return heardUntil(sim, device, seconds, heard, [&](const std::vector<std::string>& all) {
    return std::any_of(all.begin(), all.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  });
}

bool waitsForMotor(QvsimProcess& sim, int channel, double seconds, std::vector<std::string>* heard) {
  const std::string ch = "," + std::to_string(channel);
  return heardUntil(sim, "tm32", seconds, heard, [&](const std::vector<std::string>& all) {
    const auto move = std::find_if(all.begin(), all.end(), [&](const std::string& c) {
      return c.rfind("MA" + ch + ",", 0) == 0 || c.rfind("MR" + ch + ",", 0) == 0;
    });
    // Needs an "MA" or "MR" move on the channel and then at least two "RS" lines for that channel
    // after it: "MA,3,100", "RS,3", "RS,3" is true.
    return move != all.end() && std::count(move, all.end(), "RS" + ch) >= 2;
  });
}

}  // namespace rktest
