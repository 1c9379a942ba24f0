// The focus board: a trace request through the focus code next to the in-process board's
// bare transfer, and the controller's CPU use with the watch display on against off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "controller/simusb.h"
#include "imaging/sfio.h"
#include "tests/support/controller_process.h"
#include "tests/support/proc_stat.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename F>
double microsecondsPer(int n, F f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return rktest::secondsSince(t0) * 1e6 / n;
}

// Alternates batches of trace requests with batches of the board's bare "SEND_TRACE"
// transfer, so both see the same machine load; reports both medians and their ratio.
void BM_TraceRequestVsBareTransfer(benchmark::State& state) {
  rktest::TempDir root("rk200_qv-bench-");
  rktest::RootFolder folder(root.path());
  rktest::writeFile(root.path() / "config" / "rk200_qv.ini", "[Sharpwell Auto Focus]\nType = -1\n");
  CFG_vDropCache();
  g_LogLevel = 0;
  g_SfioSleep = [](double) {};
  if (SFIO_iOpen() != 0) {
    state.SkipWithError("the in-process board did not open");
    return;
  }
  constexpr int kBatch = 200;
  FocusSample sample;
  std::vector<uint16_t> words;
  std::vector<char> text;
  std::vector<double> viaFocusCode, bare;
  for (auto _ : state) {
    viaFocusCode.push_back(microsecondsPer(kBatch, [&] { benchmark::DoNotOptimize(SFIO_iSendTrace(&sample, &words)); }));
    bare.push_back(microsecondsPer(kBatch, [&] {
      text.clear();
      benchmark::DoNotOptimize(g_UsbDeviceOps.sendBinaryCommand(g_SfioDevice, "SEND_TRACE\r", text, words).code);
    }));
  }
  SFIO_close();
  double f = median(viaFocusCode), b = median(bare);
  state.counters["trace_request_us"] = f;
  state.counters["bare_transfer_us"] = b;
  state.counters["ratio"] = b > 0 ? f / b : 0;
}
BENCHMARK(BM_TraceRequestVsBareTransfer)->Iterations(200)->Unit(benchmark::kMillisecond);

// CPU the controller's main loop uses over a span, as a share of one core.
double cpuPercent(pid_t pid, double seconds) {
  double before = rktest::mainThreadCpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return (rktest::mainThreadCpuSeconds(pid) - before) / seconds * 100;
}

// The idle controller with the in-process board, 10 s with the watch display off and 10 s
// with it on (one trace and one console line per idle pass, a pass at least every 0.5 s).
void BM_WatchDisplayCpu(benchmark::State& state) {
  rktest::ControllerRoot root;
  rktest::ControllerProcess process;
  rktest::ControllerClient client;
  int port = rktest::freeTcpPort();
  root.writeIni(rktest::emulatedIni(port, "[Sharpwell Auto Focus]\nType = -1\n"));
  if (!process.start(root.path(), {"-nopw"}) || !client.connect(port, 30, [&] { return process.running(); }) ||
      client.request("INIT,XYZ;") != "\\") {
    state.SkipWithError("the controller did not answer");
    return;
  }
  const double seconds = 10;
  double off = 0, on = 0;
  for (auto _ : state) {
    client.request("SFIO_WATCH,0;");
    off = cpuPercent(process.pid(), seconds);
    client.request("SFIO_WATCH,1;");
    on = cpuPercent(process.pid(), seconds);
  }
  client.send("QUIT;");
  process.waitForExit(10);
  state.counters["watch_off_cpu_percent"] = off;
  state.counters["watch_on_cpu_percent"] = on;
  state.counters["ratio"] = off > 0 ? on / off : 0;
}
BENCHMARK(BM_WatchDisplayCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
