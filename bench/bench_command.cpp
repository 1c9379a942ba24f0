// Command throughput in-process, the "?;" round trip of the running controller next to a
// raw TCP echo over loopback, and the controller's CPU use while idle.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_dispatch.h"
#include "controller/com_reply.h"
#include "controller/net.h"
#include "bench/bench_support.h"
#include "tests/support/controller_process.h"
#include "tests/support/proc_stat.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

using rkbench::RunningController;

void BM_TokeniseAndDispatch(benchmark::State& state) {
  const char* line = "SYNC,1;\\";
  char frame[COM_REPLY_LEN + 1];
  g_LogLevel = 0;
  for (auto _ : state) {
    COM_vResetResponse();
    COM_iParseCommand(line);
    COM_iDispatchCommand(g_pCommand, COM_PORT_NETWORK);
    benchmark::DoNotOptimize(NET_iBuildFrame(g_Response.status, g_Response.kind, g_Response.text, frame));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokeniseAndDispatch);

// A plain echo server on loopback in a process of its own, as the controller is: the
// floor under any request-reply exchange between two processes.
struct EchoServer {
  int port = 0;
  pid_t pid = -1;

  EchoServer() {
    port = rktest::freeTcpPort();
    int listenFd = rktest::listenLoopback(port);
    if (listenFd < 0) return;
    pid = fork();
    if (pid == 0) {
      int fd = accept(listenFd, nullptr, nullptr);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      _exit(0);
    }
    close(listenFd);
  }
  ~EchoServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename F>
double timeOnce(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return rktest::secondsSince(t0) * 1e6;
}

// Keeps this thread (and the processes it starts) on one CPU while it lives.
struct OneCpu {
  cpu_set_t saved;
  bool active;
  explicit OneCpu(bool on) : active(on) {
    if (!active) return;
    sched_getaffinity(0, sizeof saved, &saved);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCpu() {
    if (active) sched_setaffinity(0, sizeof saved, &saved);
  }
};

// Alternates "?;" to the controller with the same two bytes through the echo server, so
// both see the same machine load; reports both medians and their ratio. With the argument
// 1 the client, the controller and the echo server share one CPU: what is left is the
// controller's own work, without the cost of waking a process on another CPU.
void BM_StatusRoundTripVsEcho(benchmark::State& state) {
  OneCpu pinned(state.range(0) == 1);
  RunningController controller;
  EchoServer echo;
  rktest::ControllerClient echoClient;
  if (!controller.ready || !echoClient.connect(echo.port, 10)) {
    state.SkipWithError("the controller or the echo server did not answer");
    return;
  }
  std::vector<double> viaController, viaEcho;
  for (auto _ : state) {
    viaController.push_back(timeOnce([&] { controller.client.request("?;"); }));
    viaEcho.push_back(timeOnce([&] {
      echoClient.send("?;");
      echoClient.readExactly(2);
    }));
  }
  double c = median(viaController), e = median(viaEcho);
  state.counters["controller_median_us"] = c;
  state.counters["echo_median_us"] = e;
  state.counters["ratio"] = e > 0 ? c / e : 0;
}
BENCHMARK(BM_StatusRoundTripVsEcho)->Arg(0)->Arg(1)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// CPU time of the connected, idle controller over a few seconds, as a share of one core.
void BM_IdleCpu(benchmark::State& state) {
  RunningController controller;
  if (!controller.ready) {
    state.SkipWithError("the controller did not answer");
    return;
  }
  pid_t pid = controller.process.pid();
  const double seconds = 5;
  double percent = 0;
  for (auto _ : state) {
    double before = rktest::cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    percent = (rktest::cpuSeconds(pid) - before) / seconds * 100;
  }
  state.counters["idle_cpu_percent_of_core"] = percent;
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

// The idle controller on qvsim's IO board, first without and then with a manual eyepiece
// wheel on the board's sensor (mode 4: two board reads on every idle pass, which comes ten
// times a second while the sensor is watched): CPU as a share of one core over 20 s each,
// their ratio, and the main loop's wake-ups per second.
void BM_IdleCpuEyepieceCheck(benchmark::State& state) {
  rktest::TempDir dir("rk200_qv-bench-");
  rktest::QvsimProcess sim(dir.path() / "sim", {"qvio"});
  setenv("RK200_USB_SIM_DIR", sim.folder().c_str(), 1);
  auto ini = [](int eyepieceWheels) {
    return "[MIC]\nChassis Model = 4\n[Filter Wheel Configuration]\nNumber of EX Filter Wheels = 1\n"
           "Number of EM Filter Wheels = 1\nNumber of EP Filter Wheels = " + std::to_string(eyepieceWheels) +
           "\n[Excitation Filter Wheel]\nFilter Name = EX\nMotion Source = Motorized\nLight Source Type = 100\n"
           "Number of Filters = 2\nFilter Names = DAPI FITC\nFilter Pos = 0 1\nHome Position Offset = 0\n"
           "[Emission Filter Wheel]\nFilter Name = EM\nMotion Source = Motorized\nNumber of Filters = 2\n"
           "Filter Names = DAPI FITC\nFilter Pos = 0 1\nHome Position Offset = 0\n"
           "[Eyepiece Filter Wheel]\nFilter Name = EP\nMotion Source = Manual\nMotor Type = 14004\n"
           "Number of Filters = 2\nFilter Names = DAPI FITC\nFilter Pos = 0 1\nMIC ID = 0\nHome Position Offset = 0\n";
  };
  // CPU (clock ticks of 10 ms: a long window) and wake-ups of the main loop per second.
  struct Idle {
    double cpuPercent = -1;
    double wakeups = -1;
  };
  auto idle = [&](int eyepieceWheels) {
    Idle r;
    RunningController controller(ini(eyepieceWheels));
    if (!controller.ready) return r;
    pid_t pid = controller.process.pid();
    const double seconds = 20;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the start-up's last chores
    double cpu = rktest::cpuSeconds(pid);
    long switches = rktest::voluntarySwitches(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    r.cpuPercent = (rktest::cpuSeconds(pid) - cpu) / seconds * 100;
    r.wakeups = static_cast<double>(rktest::voluntarySwitches(pid) - switches) / seconds;
    return r;
  };
  Idle without, with;
  for (auto _ : state) {
    without = idle(0);
    with = idle(1);
  }
  unsetenv("RK200_USB_SIM_DIR");
  if (without.cpuPercent < 0 || with.cpuPercent < 0) {
    state.SkipWithError("the controller did not answer");
    return;
  }
  state.counters["without_cpu_percent"] = without.cpuPercent;
  state.counters["eyepiece_cpu_percent"] = with.cpuPercent;
  state.counters["cpu_ratio"] = without.cpuPercent > 0 ? with.cpuPercent / without.cpuPercent : 0;
  state.counters["without_wakeups_per_s"] = without.wakeups;
  state.counters["eyepiece_wakeups_per_s"] = with.wakeups;
}
BENCHMARK(BM_IdleCpuEyepieceCheck)->Iterations(1)->Unit(benchmark::kSecond);

// The "?;" round trip after the controller has been idle for a second, so that its loop is
// asleep when the request arrives.
void BM_StatusAfterQuietSecond(benchmark::State& state) {
  RunningController controller;
  if (!controller.ready) {
    state.SkipWithError("the controller did not answer");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.ResumeTiming();
    times.push_back(timeOnce([&] { controller.client.request("?;"); }));
  }
  state.counters["median_us"] = median(times);
  state.counters["max_us"] = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
}
BENCHMARK(BM_StatusAfterQuietSecond)->Iterations(5)->Unit(benchmark::kMicrosecond);

// From SIGTERM to the loop's "Received console closing control event" in the log, with the
// controller idle for a second before (the counters hold the figure; the time column also
// counts the start-ups).
void BM_CloseRequestWhileIdle(benchmark::State& state) {
  const std::string line = "Received console closing control event";
  std::vector<double> times;
  for (auto _ : state) {
    RunningController controller;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!controller.ready) {
      state.SkipWithError("the controller did not answer");
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    controller.process.signal(SIGTERM);
    while (controller.root.logText().find(line) == std::string::npos && rktest::secondsSince(t0) < 30)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    times.push_back(rktest::secondsSince(t0) * 1e3);
  }
  state.counters["median_ms"] = median(times);
  state.counters["max_ms"] = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
}
BENCHMARK(BM_CloseRequestWhileIdle)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
