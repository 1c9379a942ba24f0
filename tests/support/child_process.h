#pragma once
// A program of ours run as a child process with an argument vector, its standard streams
// redirected to files or a pipe, and an environment of its own. Header-only and free of the
// test framework, so that the benchmarks use it as well as the tests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace rktest {

inline double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// This process's environment with name set to value, or without name when there is no value.
inline std::vector<std::string> environmentWith(const std::string& name, const std::optional<std::string>& value) {
  std::string prefix = name + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  if (value) env.push_back(prefix + *value);
  return env;
}

// Where the child's standard streams go.
struct ChildIo {
  std::filesystem::path in = "/dev/null";  // read from this file, unless inPipe
  bool inPipe = false;                     // a pipe the parent writes with ChildProcess::write
  std::filesystem::path out;               // empty: inherited
  std::filesystem::path err;               // empty: where standard output goes
  bool append = false;                     // appended to out and err instead of replacing them
  std::filesystem::path dir;               // its working folder; empty: inherited
};

// One child at a time; a running one is killed when the object goes or starts another.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill(); }

  // Starts program (also its argv[0]) with args; env is the whole environment ("NAME=value"),
  // this process's own when absent. False when it cannot be started.
  bool start(const std::string& program, const std::vector<std::string>& args, const ChildIo& io,
             std::optional<std::vector<std::string>> env = std::nullopt) {
    kill();
    exitCode_ = -1;
    outPath_ = io.out;
    errPath_ = io.err.empty() ? io.out : io.err;
    int fds[2] = {-1, -1};
    if (io.inPipe && pipe2(fds, O_CLOEXEC) != 0) return false;
    int mode = O_WRONLY | O_CREAT | (io.append ? O_APPEND : O_TRUNC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (io.inPipe)
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, io.in.c_str(), O_RDONLY, 0);
    if (!io.out.empty()) posix_spawn_file_actions_addopen(&actions, 1, io.out.c_str(), mode, 0644);
    if (io.err.empty())
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, io.err.c_str(), mode, 0644);
    if (!io.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, io.dir.c_str());
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (env) {
      for (auto& e : *env) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (io.inPipe) {
      close(fds[0]);
      input_ = fds[1];
    }
    if (rc != 0) {
      pid_ = -1;
      closeInput();
      return false;
    }
    return true;
  }

  // False once the child has ended (and has been reaped).
  bool running() {
    if (pid_ < 0) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }

  // Its exit code, or 128 + the signal; -1 when it is still running after the time.
  int wait(double seconds) {
    auto t0 = std::chrono::steady_clock::now();
    while (running()) {
      if (secondsSince(t0) > seconds) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exitCode_;
  }
  // As wait, but a child still running after the time is killed.
  int finish(double seconds) {
    int code = wait(seconds);
    if (code == -1) kill();
    return code;
  }

  bool write(const std::string& bytes) {
    return input_ >= 0 && ::write(input_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  bool signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // Only this child is ever signalled.
  void kill() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    closeInput();
  }

  // What it has written so far to its output files.
  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }
  int exitCode() const { return exitCode_; }
  // -1 once it has ended and been reaped.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int exitCode_ = -1;
  std::filesystem::path outPath_, errPath_;
};

}  // namespace rktest
