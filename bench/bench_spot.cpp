// The gauge calibrations' spot search over a whole 2 x 2-binned image (792 x 692), with a plain
// sum of the same pixels in the same run as the yardstick: the search runs on every step of a
// scan, hundreds of images, so it should cost little more than reading the image once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "imaging/spot.h"

namespace {

constexpr int kCols = 792;
constexpr int kRows = 692;
constexpr int kWindow = 77;  // the gauge scan's window at 1.29 um per binned pixel

// Noise about 100 with one spot, as the scans see a gauge slide.
std::vector<uint16_t> scene() {
  std::vector<uint16_t> image(static_cast<size_t>(kCols) * kRows);
  uint32_t state = 12345;
  for (uint16_t& p : image) {
    state = state * 214013u + 2531011u;
    p = static_cast<uint16_t>(90 + ((state >> 16) & 0x1F));
  }
  for (int y = 330; y < 350; ++y)
    for (int x = 500; x < 520; ++x) {
      const double r2 = (x - 509.6) * (x - 509.6) + (y - 339.3) * (y - 339.3);
      image[static_cast<size_t>(y) * kCols + static_cast<size_t>(x)] += static_cast<uint16_t>(3000 * exp(-r2 / 5));
    }
  return image;
}

void BM_FindBrightestSpot(benchmark::State& state) {
  const std::vector<uint16_t> image = scene();
  double x = 0, y = 0;
  for (auto _ : state) {
    int found = iFindBrightestSpot(image.data(), kCols, kRows, 0, kCols - 1, 0, kRows - 1, kWindow, kWindow, &x, &y);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(x);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size() * 2));
}
BENCHMARK(BM_FindBrightestSpot)->Unit(benchmark::kMicrosecond);

void BM_PlainSum(benchmark::State& state) {
  const std::vector<uint16_t> image = scene();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint16_t p : image) sum += p;
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size() * 2));
}
BENCHMARK(BM_PlainSum)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
