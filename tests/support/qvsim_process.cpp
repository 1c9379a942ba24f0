#include "tests/support/qvsim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rktest {

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawnQvsim(const std::vector<std::string>& args, const std::filesystem::path& outFile) {
  std::string exe = std::string(RK_BIN_DIR) + "/qvsim";
  std::vector<char*> argv;
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + exe);
  return pid;
}

// The exit status, or -1 after killing a process that did not end in time.
int waitFor(pid_t pid, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  int status;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int connectControl(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.native().size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

int runQvsim(const std::vector<std::string>& args, const std::filesystem::path& outFile) {
  return waitFor(spawnQvsim(args, outFile), std::chrono::seconds(20));
}

QvsimProcess::QvsimProcess(std::filesystem::path folder, std::vector<std::string> devices)
    : folder_(std::move(folder)) {
  std::vector<std::string> args;
  for (const std::string& d : devices) {
    args.push_back("-d");
    args.push_back(d);
  }
  args.push_back(folder_.string());
  std::filesystem::create_directories(folder_);
  pid_ = spawnQvsim(args, folder_ / "qvsim.out");
  auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("qvsim ended at start-up: see " + (folder_ / "qvsim.out").string());
    }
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
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  throw std::runtime_error("qvsim did not come up");
}

QvsimProcess::~QvsimProcess() {
  if (pid_ > 0) quit();
  if (control_ >= 0) close(control_);
}

std::vector<std::string> QvsimProcess::request(const std::string& line) {
  std::string text = line + "\n";
  if (::send(control_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("control socket closed");
  std::vector<std::string> lines;
  std::string partial;
  for (;;) {
    char c;
    ssize_t n = recv(control_, &c, 1, 0);
    if (n <= 0) throw std::runtime_error("control socket closed during \"" + line + "\"");
    if (c != '\n') {
      partial += c;
      continue;
    }
    lines.push_back(partial);
    if (partial == "ok" || partial.compare(0, 6, "error ") == 0) return lines;
    partial.clear();
  }
}

std::vector<std::string> QvsimProcess::ask(const std::string& line) {
  std::vector<std::string> lines = request(line);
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

int QvsimProcess::waitExit() {
  int status = waitFor(pid_, std::chrono::seconds(20));
  pid_ = -1;
  return status;
}

int QvsimProcess::quit() {
  if (pid_ <= 0) return -1;
  try {
    request("quit");
  } catch (const std::runtime_error&) {
    // already gone: its exit status tells
  }
  return waitExit();
}

int QvsimProcess::signal(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  return waitExit();
}

}  // namespace rktest
