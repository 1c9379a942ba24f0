// Image streaming: 2048 x 2048 16-bit frames sent through the chunk ring (NET_iWriteChunk in
// 32 KiB chunks, one wait per frame) to a client on loopback, next to a plain writer of the
// same bytes (blocking sends of the same 32 KiB pieces) on a raw loopback socket with the
// same socket settings. Both run in turns in every iteration, so that the load of a shared
// machine falls on both alike; the counters give both rates in GB/s (1e9 bytes) and the
// ring's share of the raw rate (goal: at least 0.8).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/utl_log.h"
#include "controller/net.h"
#include "bench/bench_support.h"
#include "tests/support/controller_process.h"

namespace {

constexpr size_t kFrameBytes = 2048u * 2048u * 2u;
constexpr int kChunkBytes = 32 * 1024;
constexpr int kFramesPerTurn = 16;

// Reads and counts everything that arrives on fd (owned by the caller) until the peer closes.
class Sink {
 public:
  explicit Sink(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Sink() { thread_.join(); }
  uint64_t received() const { return received_.load(std::memory_order_acquire); }
  void waitFor(uint64_t total) const {
    while (received() < total) std::this_thread::yield();
  }

 private:
  void run() {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
    }
  }
  int fd_;
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// The command server with one client connected to it.
struct RingLink {
  rktest::ControllerClient client;
  bool ready = false;
  RingLink() {
    g_LogLevel = 0;
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
      g_NetworkPort = rktest::freeTcpPort();
      if (NET_iOpen() != 0 || !client.connect(g_NetworkPort, 10)) continue;
      for (int i = 0; i < 1000 && !NET_iIsConnected(); ++i) {
        int received = 0;
        NET_iPoll(&received);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ready = NET_iIsConnected();
    }
  }
  ~RingLink() {
    // The server may never have opened, which the close reports.
    (void)NET_iClose(0);
    g_NetworkPort = 0;
  }
};

void BM_StreamFrames(benchmark::State& state) {
  std::vector<char> frame(kFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7);

  RingLink ring;
  rkbench::RawLink raw;
  if (!ring.ready || raw.writer < 0) {
    state.SkipWithError("no loopback connection");
    return;
  }
  double ringSeconds = 0, rawSeconds = 0;
  uint64_t perTurn = kFrameBytes * kFramesPerTurn;
  {
    Sink ringSink(ring.client.fd());
    Sink rawSink(raw.reader.fd());
    uint64_t ringTotal = 0, rawTotal = 0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      bool sent = true;
      for (int f = 0; f < kFramesPerTurn && sent; ++f) {
        for (size_t off = 0; off < kFrameBytes; off += kChunkBytes)
          sent = NET_iWriteChunk(frame.data() + off, kChunkBytes, off + kChunkBytes == kFrameBytes) == 0 && sent;
        sent = NET_iWaitForLastChunk() == 0 && sent;
      }
      if (!sent) {
        state.SkipWithError("the ring's chunks did not go out");
        break;
      }
      ringTotal += perTurn;
      ringSink.waitFor(ringTotal);
      ringSeconds += rktest::secondsSince(t0);

      t0 = std::chrono::steady_clock::now();
      for (int f = 0; f < kFramesPerTurn; ++f) {
        size_t off = 0;
        while (off < kFrameBytes) {
          size_t piece = std::min<size_t>(kFrameBytes - off, kChunkBytes);
          ssize_t n = send(raw.writer, frame.data() + off, piece, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      rawTotal += perTurn;
      rawSink.waitFor(rawTotal);
      rawSeconds += rktest::secondsSince(t0);
    }
    // Only the link of this round ends here: its sends were measured already.
    (void)NET_iClose(0);
    shutdown(raw.writer, SHUT_RDWR);
  }
  double bytes = static_cast<double>(perTurn) * static_cast<double>(state.iterations());
  state.counters["ring_GBps"] = bytes / ringSeconds / 1e9;
  state.counters["raw_GBps"] = bytes / rawSeconds / 1e9;
  state.counters["ring_to_raw"] = rawSeconds / ringSeconds;
  state.SetBytesProcessed(static_cast<int64_t>(2 * bytes));
}
BENCHMARK(BM_StreamFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
BENCHMARK_MAIN();
