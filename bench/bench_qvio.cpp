// IO board transactions: QVIO_sCommand("rreg(3)") against the simulated board, next to the
// same bytes ("rreg(3)\r") sent with USBCTL_iSendBinaryCommand on a handle of the same
// device. The board serves one host at a time, so each iteration runs a turn of each on its
// own open handle; the load of a shared machine falls on both alike. The counters give the
// microseconds per exchange of both and the transaction's cost against the raw exchange
// (goal: at most 1.2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/usbctl.h"
#include "common/utl_log.h"
#include "illumination/qvio.h"
#include "sim/simulator.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kPerTurn = 200;

// The simulated board in this process, its loop on a thread of its own.
class Board {
 public:
  Board() : sim_(dir_.path() / "sim") {
    setenv("rk200_qv", dir_.str().c_str(), 1);
    std::string error;
    ready_ = sim_.addDevice("qvio", error) && sim_.start(error);
    if (!ready_) return;
    setenv("RK200_USB_SIM_DIR", sim_.folder().c_str(), 1);
    loop_ = std::thread([this] { sim_.run(); });
  }
  ~Board() {
    if (loop_.joinable()) {
      sim_.stop();
      loop_.join();
    }
  }
  bool ready() const { return ready_; }

 private:
  rktest::TempDir dir_{"rk200_qv-bench-"};
  Simulator sim_;
  bool ready_ = false;
  std::thread loop_;
};

// Standard output goes nowhere while it lives: the open and close lines of every turn would
// bury the results.
class Quiet {
 public:
  Quiet() : saved_(dup(1)) {
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  ~Quiet() {
    fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }

 private:
  int saved_;
};

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_QvioCommandVsRawExchange(benchmark::State& state) {
  g_LogLevel = 0;
  Board board;
  if (!board.ready()) {
    state.SkipWithError("the simulated board did not start");
    return;
  }
  std::vector<char> text;
  std::vector<uint16_t> words;
  double qvioSeconds = 0, rawSeconds = 0;
  long exchanges = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bool opened;
    {
      Quiet quiet;
      opened = QVIO_iOpen() == 0;
    }
    state.ResumeTiming();
    if (!opened) {
      state.SkipWithError("QVIO_iOpen failed");
      break;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerTurn; ++i) benchmark::DoNotOptimize(QVIO_sCommand("rreg(%d)", 3));
    qvioSeconds += secondsSince(t0);
    state.PauseTiming();
    {
      Quiet quiet;
      QVIO_vClose(0);
    }
    UsbDevice* raw = USBCTL_iOpenDevice(&USBCTL_GUID_QVIO, 0);
    state.ResumeTiming();
    if (!raw) {
      state.SkipWithError("USBCTL_iOpenDevice failed");
      break;
    }
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerTurn; ++i) benchmark::DoNotOptimize(USBCTL_iSendBinaryCommand(raw, "rreg(3)\r", text, words));
    rawSeconds += secondsSince(t0);
    USBCTL_vCloseDevice(raw);
    exchanges += kPerTurn;
  }
  if (exchanges == 0) return;
  state.counters["qvio_us"] = qvioSeconds / exchanges * 1e6;
  state.counters["raw_us"] = rawSeconds / exchanges * 1e6;
  state.counters["qvio_vs_raw"] = qvioSeconds / rawSeconds;
}
BENCHMARK(BM_QvioCommandVsRawExchange)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
