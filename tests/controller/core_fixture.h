#pragma once
// Shared by the controller's unit tests: a way to run one command in-process and console
// input from a pipe. The root folder is the test program's own (tests/support/ini_root.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "controller/com_command.h"
#include "controller/com_dispatch.h"
#include "controller/com_reply.h"
#include "controller/kp_console.h"

namespace rktest {

// Parses and dispatches one command as the command input does (the raw line included, which
// some handlers read); the reply stays in g_Response.
inline int runCommand(const std::string& line, int portType = COM_PORT_CONSOLE) {
  COM_vResetResponse();
  snprintf(g_pCommand->line, sizeof g_pCommand->line, "%s", line.c_str());
  COM_iParseCommand(g_pCommand->line);
  return COM_iDispatchCommand(g_pCommand, portType);
}

// Runs one command as runCommand does, with the console output the handler printed in *out
// and its error output in *err; the reply status.
inline int runCommandCaptured(const std::string& line, std::string* out, std::string* err) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  runCommand(line);
  *out = ::testing::internal::GetCapturedStdout();
  *err = ::testing::internal::GetCapturedStderr();
  return g_Response.status;
}

// Calls f with its console and error output captured into *out; f's result.
template <typename F>
auto captureOutput(std::string* out, F f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = f();
  std::string o = ::testing::internal::GetCapturedStdout();
  *out = o + ::testing::internal::GetCapturedStderr();
  return r;
}

// Console input from a pipe that the test types into.
class ConsolePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    KP_vSetInputFd(fds_[0]);
  }
  void TearDown() override {
    KP_vSetInputFd(0);
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void type(const std::string& s) { ASSERT_EQ(write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void endInput() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace rktest
