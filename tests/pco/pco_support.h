#pragma once
// Fixtures of the PCO camera layer tests: the simulated vendor libraries (loaded through
// the same environment variables as in production) and a simulated camera on a
// pseudo-terminal for the termios back-end.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/pcosim/pcosim.h"
#include "tests/pcosim/sim_camera.h"
#include "tests/support/pty_pair.h"

namespace pcotest {

void* simLibrary(const char* path);

// A control function of a simulated library, found the way the camera layer finds the
// library's own functions.
template <class F>
F simFunction(const char* path, const char* name) {
  void* p = dlsym(simLibrary(path), name);
  if (!p) ADD_FAILURE() << "missing " << name << " in " << path;
  return reinterpret_cast<F>(p);
}

#define SIM_CL(name) (pcotest::simFunction<decltype(&name)>(PCOSIM_CLSER_LIB, #name))
#define SIM_FG(name) (pcotest::simFunction<decltype(&name)>(PCOSIM_FG_LIB, #name))

// Points the camera layer at the simulated libraries and resets both simulations.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A simulated camera on the master side of a pseudo-terminal; RK200_PCO_TTY names the
// slave while the object lives, so the camera layer talks to it through termios.
class PtyCamera {
 public:
  explicit PtyCamera(int model = 55);
  ~PtyCamera();
  PtyCamera(const PtyCamera&) = delete;
  PtyCamera& operator=(const PtyCamera&) = delete;

  const std::string& path() const { return pty_.slavePath(); }
  pcosim::Camera& camera() { return camera_; }
  // Every byte the host has written so far.
  std::vector<uint8_t> Received();
  void ClearReceived();

 private:
  void Run();

  // Its slave stays open, so the line never hangs up between the camera layer's opens.
  rktest::PtyPair pty_;
  int wake_[2] = {-1, -1};
  pcosim::Camera camera_;
  std::mutex mu_;
  std::vector<uint8_t> received_;
  std::thread thread_;
};

std::vector<uint8_t> hex(const char* text);
std::string hexText(const std::vector<uint8_t>& bytes);

}  // namespace pcotest
