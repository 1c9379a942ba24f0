#pragma once
// The filter-wheel module in this process on emulated wheels: an INI text read by the
// configuration reader, the output of a call captured, and the module's state (and the bits
// of other modules it reads) reset around each test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "illumination/flt_filter.h"
#include "illumination/lcle.h"
#include "illumination/sh_shutter.h"
#include "stage/tm_motor.h"
#include "tests/support/ini_root.h"

namespace rktest {

struct Output {
  std::string out;
  std::string err;
};

// What f wrote to the console and the error output.
template <typename F>
Output captured(F f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  f();
  Output o;
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// A wheel section: name, the stop table (names, first values, positions) and more keys.
inline std::string wheelSection(const std::string& section, const std::string& name, const std::string& names,
                                const std::string& values, const std::string& positions, const std::string& more = "") {
  int count = 1;
  for (char c : names) count += c == ' ';
  return "[" + section + "]\nFilter Name = " + name + "\nNumber of Filters = " + std::to_string(count) +
         "\nFilter Names = " + names + "\nFilter Values 1 = " + values + "\nFilter Pos = " + positions + "\n" + more;
}

// Counts of the four kinds and further [Filter Wheel Configuration] keys.
inline std::string wheelCounts(int nd, int ex, int em, int ep, const std::string& more = "") {
  return "[Filter Wheel Configuration]\nNumber of ND Filter Wheels = " + std::to_string(nd) +
         "\nNumber of EX Filter Wheels = " + std::to_string(ex) + "\nNumber of EM Filter Wheels = " + std::to_string(em) +
         "\nNumber of EP Filter Wheels = " + std::to_string(ep) + "\n" + more;
}

// Console keys from a pipe that the test types into, as a member any fixture can hold.
class KeyPipe {
 public:
  KeyPipe() {
    if (pipe(fds_) == 0) KP_vSetInputFd(fds_[0]);
  }
  ~KeyPipe() {
    KP_vSetInputFd(0);
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  KeyPipe(const KeyPipe&) = delete;
  KeyPipe& operator=(const KeyPipe&) = delete;

  void press(const std::string& bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The end of console input.
  void end() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The module's state and what it reads of other modules, as a fresh start has them.
inline void resetFilterState() {
  g_LogLevel = 0;
  g_CfgWarn = 0;
  g_EmulateStage = 1;
  g_ChassisType = 0;
  g_SyncMode = 1;
  g_RunState = 1;
  g_AllMotorCount = 0;
  g_FilterMotorCount = 0;
  g_IllumShutterCount = 1;
  g_EyepieceCheckMode = FLT_EP_NONE;
  g_EyepieceLastId = -1;
  g_EyepieceLastCode = -1;
  g_EyepieceDiagnostics = 0;
  g_LightEngineConfig.type = 0;
  g_LightEngineConfig.activeChannel = -1;
  COM_iResetStatusQueue(1, 0);
  for (StatusChannel* c : g_StatusChannels) c->filtersChanged = c->filterSetsChanged = 0;
}

inline void releaseFilterState() {
  FLT_vFreeFilterData();
  FLT_vSetEyepiecePort(nullptr);
  g_ActiveLightSource = 0;
  g_IllumShutterCount = 0;
  g_LightEngineConfig.type = 0;
  g_LightEngineConfig.activeChannel = -1;
  g_EyepieceDiagnostics = 0;
}

// Writes the INI text and reads it with the configuration reader; its result, the output in
// *output.
inline int readFilterConfig(const std::string& ini, Output* output) {
  writeProcessIni(ini);
  int result = 0;
  *output = captured([&] { result = IN_iReadFilterWheelConfig(); });
  return result;
}

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override { resetFilterState(); }
  void TearDown() override { releaseFilterState(); }

  // Writes the INI text and reads it with the configuration reader; its result.
  int read(const std::string& ini) { return readFilterConfig(ini, &readOutput); }
  static void clearFlags() {
    COM_iResetStatusQueue(1, 0);
    for (StatusChannel* c : g_StatusChannels) c->filtersChanged = c->filterSetsChanged = 0;
  }
  static bool filtersChanged() {
    for (StatusChannel* c : g_StatusChannels)
      if (!c->filtersChanged) return false;
    return true;
  }

  MotorRecord* nd() { return g_MotorTable.nd; }
  MotorRecord* ex() { return g_MotorTable.ex; }
  MotorRecord* em() { return g_MotorTable.em; }
  MotorRecord* ep() { return g_MotorTable.ep; }

  Output readOutput;
};

}  // namespace rktest
