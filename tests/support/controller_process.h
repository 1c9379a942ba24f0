#pragma once
// The real controller as an outside process, and a client that talks to it over TCP the
// way the imaging client does. Header-only and free of the test framework, so that the
// benchmarks use it as well as the end-to-end tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_scale.h"

namespace rktest {

// Milliseconds left until a deadline of `seconds` after start, at least 0.
inline int msLeft(std::chrono::steady_clock::time_point start, double seconds) {
  double left = seconds - secondsSince(start);
  return left > 0 ? static_cast<int>(left * 1000) + 1 : 0;
}

inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A socket listening on 127.0.0.1 at port, or -1.
inline int listenLoopback(int port, int backlog = 1) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopbackAddress(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A free TCP port on the loopback interface (free when asked; the caller binds it soon).
inline int freeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddress(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Whether process pid listens on the TCP port: a listening socket of the port (in
// /proc/net/tcp) among the process's descriptors. A port chosen free may be taken by another
// test's controller before ours binds it, and a client connected there talks to that one (and
// takes its client's place): a test connects only once its own controller listens.
inline bool listensOn(pid_t pid, int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  std::vector<std::string> sockets;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const size_t colon = local.find(':');
    if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
      sockets.push_back("socket:[" + inode + "]");
  }
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) return true;
  }
  return false;
}

// A temporary root folder for the controller with config/, log/, data/ and bin/.
class ControllerRoot {
 public:
  ControllerRoot() : dir_("rk200_qv-root-") {
    for (const char* sub : {"config", "log", "data", "bin"}) std::filesystem::create_directories(path() / sub);
  }

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path iniPath() const { return path() / "config" / "rk200_qv.ini"; }
  std::filesystem::path logPath() const { return path() / "log" / "rk200_qv.log"; }
  void writeIni(const std::string& text) const { writeFile(iniPath(), text); }
  std::string logText() const { return readFile(logPath()); }

 private:
  TempDir dir_;
};

// One run of the controller binary: stdout and stderr go to files below the root, stdin is
// a pipe for keys, the root is its working folder (for the files it writes there). Only this
// process is ever signalled.
class ControllerProcess {
 public:
  bool start(const std::filesystem::path& root, const std::vector<std::string>& args,
             const std::string& binary = std::string(RK_BIN_DIR) + "/rk200_qv_tavi102") {
    ChildIo io;
    io.inPipe = true;
    io.out = root / "console.out";
    io.err = root / "console.err";
    io.dir = root;
    return child_.start(binary, args, io, environmentWith("rk200_qv", root.string()));
  }

  bool running() { return child_.running(); }
  bool sendKeys(const std::string& bytes) { return child_.write(bytes); }
  void closeStdin() { child_.closeInput(); }
  bool signal(int sig) { return child_.signal(sig); }

  // Waits for the process to end (closing stdin first, so that a final "press any key"
  // returns); its exit code, or 128 + the signal; -1 when it is still running.
  int waitForExit(double seconds, bool endInput = true) {
    if (endInput) closeStdin();
    return child_.wait(seconds);
  }

  void kill() { child_.kill(); }

  std::string out() const { return child_.out(); }
  std::string err() const { return child_.err(); }
  // Waits until the console output holds text.
  bool waitForOutput(const std::string& text, double seconds) {
    auto t0 = std::chrono::steady_clock::now();
    while (out().find(text) == std::string::npos) {
      if (secondsSince(t0) > seconds || !running()) return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  int exitCode() const { return child_.exitCode(); }
  pid_t pid() const { return child_.pid(); }
  // Waits until this controller listens on port: false once it has ended, or after seconds.
  bool waitForPort(int port, double seconds) {
    auto t0 = std::chrono::steady_clock::now();
    while (!listensOn(pid(), port)) {
      if (secondsSince(t0) > seconds || !running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  ChildProcess child_;
};

// A TCP client of the controller on 127.0.0.1.
class ControllerClient {
 public:
  ControllerClient() = default;
  ControllerClient(ControllerClient&& o) noexcept : fd_(o.fd_), closed_(o.closed_), pending_(std::move(o.pending_)) {
    o.fd_ = -1;
  }
  ControllerClient(const ControllerClient&) = delete;
  ControllerClient& operator=(const ControllerClient&) = delete;
  ~ControllerClient() { disconnect(); }

  // Connects, retrying while the port is not yet open; gives up early when alive() is false.
  template <typename Alive>
  bool connect(int port, double seconds, Alive alive) {
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      disconnect();
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopbackAddress(port);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
      }
      if (secondsSince(t0) > seconds || !alive()) {
        disconnect();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool connect(int port, double seconds) {
    return connect(port, seconds, [] { return true; });
  }
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    closed_ = false;
    pending_.clear();
  }

  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Everything up to and including the next backslash; what came before a time-out or the
  // end of the connection otherwise.
  std::string readToBackslash(double seconds = kReplySeconds) {
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      size_t at = pending_.find('\\');
      if (at != std::string::npos) return take(at + 1);
      if (!receive(msLeft(t0, seconds))) return take(pending_.size());
    }
  }
  // Exactly n bytes, or fewer after a time-out or the end of the connection.
  std::string readExactly(size_t n, double seconds = kReplySeconds) {
    auto t0 = std::chrono::steady_clock::now();
    while (pending_.size() < n)
      if (!receive(msLeft(t0, seconds))) break;
    return take(std::min(n, pending_.size()));
  }
  // Exactly n bytes into out: what arrived ahead first, the rest straight from the socket
  // (no copy on the way, for large transfers). False after a time-out or the end of the
  // connection.
  bool readInto(void* out, size_t n, double seconds = kReplySeconds) {
    auto* dst = static_cast<char*>(out);
    size_t got = std::min(n, pending_.size());
    memcpy(dst, pending_.data(), got);
    pending_.erase(0, got);
    auto t0 = std::chrono::steady_clock::now();
    while (got < n) {
      if (fd_ < 0 || closed_) return false;
      ssize_t r = recv(fd_, dst + got, n - got, MSG_DONTWAIT);
      if (r > 0) {
        got += static_cast<size_t>(r);
        continue;
      }
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
        return false;
      }
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, msLeft(t0, seconds)) <= 0) return false;
    }
    return true;
  }
  // Sends a command and reads its reply.
  std::string request(const std::string& command, double seconds = kReplySeconds) {
    return send(command) ? readToBackslash(seconds) : std::string();
  }
  // True when nothing arrives (and the connection stays open) for the given time.
  bool expectSilence(double seconds) {
    if (!pending_.empty()) return false;
    auto t0 = std::chrono::steady_clock::now();
    while (msLeft(t0, seconds) > 0) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, msLeft(t0, seconds)) > 0) return false;
    }
    return true;
  }
  // True when the controller closes the connection within the time (bytes before the end
  // are kept for the reads).
  bool waitForClose(double seconds = kReplySeconds) {
    auto t0 = std::chrono::steady_clock::now();
    while (fd_ >= 0) {
      if (!receive(msLeft(t0, seconds))) return closed_;
    }
    return true;
  }
  int fd() const { return fd_; }

 private:
  bool receive(int timeoutMs) {
    if (fd_ < 0 || closed_) return false;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  std::string take(size_t n) {
    std::string s = pending_.substr(0, n);
    pending_.erase(0, n);
    return s;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

// The one shutter a controller needs to start: an emission shutter on TTL output 1 of the
// IO board (without a board it only logs that no MIC is present).
inline const char* kDefaultShutterIni =
    "[Shutter Configuration]\nNumber of Illumination Shutters = 0\nNumber of Emission Shutters = 1\n"
    "[Emission Shutter 1]\nShutter Name = CAM\nController Type = 4\nLight Source Type = 110\nChannel = 1\n";

// The INI file of a controller in emulation listening on port, with further text appended,
// and the default shutter unless that text configures the shutters itself.
inline std::string emulatedIni(int port, const std::string& more = "") {
  std::string shutters = more.find("[Shutter Configuration]") == std::string::npos ? kDefaultShutterIni : "";
  return "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 0\nNetwork Port = " +
         std::to_string(port) + "\nKeypad Type = 0\n" + more + shutters;
}

}  // namespace rktest
