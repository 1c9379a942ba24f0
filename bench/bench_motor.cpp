// The motor wait's poll rate on a busy channel of the simulated stage motor controller, next
// to raw status reads of the same channel in the same run: the wait should cost nothing on
// top of the status exchange (goal: at least 0.9 of the raw rate).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "common/cfg.h"
#include "common/usbctl.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "stage/tm_motor.h"
#include "stagelib/tm32usb.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kChannel = 3;
constexpr double kBusySeconds = 0.5;

// The simulator on a temporary root, the library opened on it (once: the controller's
// start-up pause is 4 s).
struct Stage {
  rktest::TempDir root{"rk200_qv-bench-"};
  std::unique_ptr<rktest::QvsimProcess> sim;
  bool ready = false;

  Stage() {
    root.write("config/rk200_qv.ini", "[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_TM32) + " Timeout = 2000\n");
    setenv("rk200_qv", root.str().c_str(), 1);
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", std::vector<std::string>{"tm32"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
    ready = tm_init() == 0;
  }
  ~Stage() { tm_exit(); }

  long statusReads() {
    auto lines = sim->transcript("tm32");
    return std::count(lines.begin(), lines.end(), "RS," + std::to_string(kChannel) + "\\r");
  }
};

Stage& stage() {
  static Stage s;
  return s;
}

void BM_WaitPollsVsRawStatusReads(benchmark::State& state) {
  Stage& s = stage();
  if (!s.ready) {
    state.SkipWithError("the simulated stage motor controller did not open");
    return;
  }
  g_LogLevel = 0;
  MotorRecord motor;
  motor.channel = kChannel;
  motor.emulated = 0;
  MotorRecord* list[1] = {&motor};
  double waitSeconds = 0, rawSeconds = 0;
  long polls = 0, raw = 0;
  for (auto _ : state) {
    s.sim->ask("tm32.busy " + std::to_string(kChannel) + " on");
    long before = s.statusReads();
    std::thread release([&s] {
      std::this_thread::sleep_for(std::chrono::duration<double>(kBusySeconds));
      s.sim->ask("tm32.busy " + std::to_string(kChannel) + " off");
    });
    double t0 = UTL_dGetSeconds(0);
    if (TM_iWaitForMotors(list, 1, 1, 0, 0) != 0) std::fprintf(stderr, "the wait ended early\n");
    double waited = UTL_dGetSeconds(t0);
    waitSeconds += waited;
    release.join();
    polls += s.statusReads() - before;

    // Raw reads for as long as the wait took, so both see the same share of the machine.
    int word = 0;
    t0 = UTL_dGetSeconds(0);
    do {
      // Only the rate counts here; every read's answer is thrown away alike.
      for (int i = 0; i < 100; ++i) (void)tm_read_status(kChannel, &word);
      raw += 100;
    } while (UTL_dGetSeconds(t0) < waited);
    rawSeconds += UTL_dGetSeconds(t0);
  }
  double waitRate = polls / waitSeconds, rawRate = raw / rawSeconds;
  state.counters["wait_polls_per_s"] = waitRate;
  state.counters["raw_reads_per_s"] = rawRate;
  state.counters["wait_vs_raw"] = waitRate / rawRate;
}
BENCHMARK(BM_WaitPollsVsRawStatusReads)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
