// The dark-image statistics of a full 1600 x 1400 frame (every image of the stability test
// and of the dark-current measurement) against a plain sum of the same pixels in the same
// run, the least any pass over the frame costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "imaging/cam_internal.h"

namespace {

constexpr size_t kPixels = 1600 * 1400;

// A dark frame as the emulated camera gives it: uniform noise 32..95, a few hot pixels.
const std::vector<uint16_t>& darkFrame() {
  static const std::vector<uint16_t> frame = [] {
    std::vector<uint16_t> p(kPixels);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> noise(32, 95), spot(0, 9999);
    for (auto& v : p) v = static_cast<uint16_t>(spot(rng) == 0 ? 4000 : noise(rng));
    return p;
  }();
  return frame;
}

void BM_PlainSum(benchmark::State& state) {
  const std::vector<uint16_t>& p = darkFrame();
  for (auto _ : state) {
    uint64_t sum = std::accumulate(p.begin(), p.end(), uint64_t{0});
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPixels * 2));
}
BENCHMARK(BM_PlainSum)->Unit(benchmark::kMicrosecond);

// Argument: the widest vector passes allowed (16 lanes with AVX2, 8, or none); the
// controller uses the processor's widest.
void BM_DarkImageStats(benchmark::State& state) {
  const std::vector<uint16_t>& p = darkFrame();
  const int widest = camdetail::darkStatsLanes();
  const auto lanes = static_cast<int>(state.range(0));
  if (camdetail::darkStatsLanes(lanes) != lanes) {
    camdetail::darkStatsLanes(widest);
    state.SkipWithError("this processor has no such vectors");
    return;
  }
  for (auto _ : state) {
    camdetail::DarkStats s = camdetail::darkImageStats(p.data(), p.size());
    benchmark::DoNotOptimize(s);
  }
  camdetail::darkStatsLanes(widest);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPixels * 2));
}
BENCHMARK(BM_DarkImageStats)->Arg(16)->Arg(8)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
