#pragma once
// Fixtures of the PVCAM driver tests: the simulated camera library (loaded through the
// same environment variable as in production), a DIO card that triggers the simulation,
// and sleeps that only count.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvcam/qvcam.h"
#include "qvcam/qvcam_pvcam.h"
#include "tests/pvcamsim/pvcamsim.h"

namespace pvtest {

inline void* simLibrary(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
  return h;
}

// A control function of the simulated library, found the way the driver finds the
// library's own functions.
template <class F>
F simFunction(const char* name) {
  void* p = dlsym(simLibrary(PVCAMSIM_LIB), name);
  if (!p) throw std::runtime_error(std::string("missing ") + name);
  return reinterpret_cast<F>(p);
}
#define SIM(name) (pvtest::simFunction<decltype(&name)>(#name))

// The DIO card the driver sees: a pulse triggers the simulated cameras and raises the
// interrupt flag, as the card's interrupt would once the frame is in.
struct FakeDio {
  int pulses = 0;
  int installs = 0;
  int lastSource = -1;
  int removes = 0;
  int flag = 0;
  bool pulseFails = false;
  bool installFails = false;
};
inline FakeDio g_dio;

inline const PVCamDioOps kFakeDio = {
    [](int) {
      ++g_dio.pulses;
      if (g_dio.pulseFails) return 1;
      SIM(pvcamsim_trigger)();
      g_dio.flag = 1;
      return 0;
    },
    [](int sourceOne) {
      ++g_dio.installs;
      g_dio.lastSource = sourceOne;
      return g_dio.installFails ? 1 : 0;
    },
    [] {
      ++g_dio.removes;
      return 0;
    },
    [] { return g_dio.flag; },
    [](int value) { return g_dio.flag = value ? 1 : 0; },
};

inline std::vector<int> g_sleeps;
inline void countSleep(int us) { g_sleeps.push_back(us); }

inline void closeAll() {
  // Every number, open or not: a camera that was never opened answers 1.
  for (int camera = QVCAM_MAX_CAMERAS; camera >= 1; --camera) (void)QVCamClose(camera);
}

// The CoolSNAP HQ2 of the client's checks.
constexpr const char* kCoolSnap =
    "[camera]\nname = CoolSNAP HQ2\nchip = ICX285\nsize = 1392 1040\npixel = 6450 6450\nbits = 12\n"
    "speeds = 50 100\nmax_gain = 3\ntemp_range = -8000 2500\n";
// An EMCCD camera with a 4095-step multiplier.
constexpr const char* kCascade =
    "[camera]\nname = Cascade 512B\nchip = CCD97\nsize = 512 512\npixel = 16000 16000\nbits = 16\n"
    "speeds = 100 200\nmax_gain = 3\nem_max = 4095\ntemp_range = -7000 2500\n";

// Points the driver at the simulated library with counted sleeps and the fake DIO card.
class PvcamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(PVCAM_LIB_ENV, PVCAMSIM_LIB, 1);
    unsetenv("PVCAMSIM_CONFIG");
    unsetenv("PVCAMSIM_TRANSCRIPT");
    SIM(pvcamsim_reset)();
    g_dio = FakeDio{};
    g_sleeps.clear();
    PVCamSetDioOps(&kFakeDio);
    PVCamSetSleep(&countSleep);
  }
  void TearDown() override {
    closeAll();
    QVCamSetVerbose(0);
    PVCamSetDioOps(nullptr);
    PVCamSetSleep(nullptr);
    SIM(pvcamsim_reset)();
    unsetenv(PVCAM_LIB_ENV);
  }

  // Configures the simulation and opens the driver for `sections` cameras of type 1;
  // the camera count, or -1 when the open failed.
  int open(const std::string& config, int sections = 1) {
    EXPECT_EQ(SIM(pvcamsim_configure)(config.c_str()), 0) << config;
    int types[QVCAM_MAX_CAMERAS] = {};
    for (int n = 0; n < sections; ++n) types[n] = QVCAM_DRIVER_PVCAM;
    int count = 0;
    if (QVCamOpen(&count, types) != 0) return -1;
    SIM(pvcamsim_clear_transcript)();
    return count;
  }

  static std::string transcript() {
    const size_t n = SIM(pvcamsim_transcript)(nullptr, 0);
    std::string text(n + 1, '\0');
    SIM(pvcamsim_transcript)(text.data(), text.size());
    text.resize(n);
    return text;
  }
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(transcript());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static void clearTranscript() { SIM(pvcamsim_clear_transcript)(); }

  static PVCamDriver& driver() { return *static_cast<PVCamDriver*>(QVCamGetDriver(1)); }
  static QVCamInfo& info(int camera) { return *QVCamGetInfoPtr(camera); }
};

}  // namespace pvtest
