// Reordering one edge 5.5 frame (2560 x 2160) from the grabber's line order into sensor
// rows, next to a plain copy of the same bytes: 16-bit lines should move at close to copy
// speed, 12-bit lines are unpacked on the way.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qvcam/pco.edge/pco_reorder.h"

namespace {

constexpr int kWidth = 2560;
constexpr int kLines = 2160;
constexpr size_t kPixels = static_cast<size_t>(kWidth) * kLines;

std::vector<uint8_t> sourceFrame(size_t bytes) {
  std::vector<uint8_t> f(bytes);
  for (size_t i = 0; i < bytes; ++i) f[i] = static_cast<uint8_t>(i * 31 + 7);
  return f;
}

size_t frameBytes(int packing) { return packing == PCO_PACKING_5X12 ? kPixels * 3 / 2 : kPixels * 2; }

void BM_Memcpy(benchmark::State& state, int packing) {
  const std::vector<uint8_t> src = sourceFrame(frameBytes(packing));
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}

// The argument is the line-order mode.
void BM_Reorder(benchmark::State& state, int packing) {
  const int format = static_cast<int>(state.range(0)) | packing;
  const std::vector<uint8_t> src = sourceFrame(frameBytes(packing));
  std::vector<uint16_t> dst(kPixels);
  for (auto _ : state) {
    reorder_image(dst.data(), src.data(), kWidth, kLines, format, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Memcpy, 16bit, PCO_PACKING_5X16)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Reorder, 16bit, PCO_PACKING_5X16)
    ->Arg(PCO_ORDER_TOP_DOWN)
    ->Arg(PCO_ORDER_EDGES_TO_CENTRE)
    ->Arg(PCO_ORDER_CENTRE_OUT)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Memcpy, 12bit, PCO_PACKING_5X12)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Reorder, 12bit, PCO_PACKING_5X12)
    ->Arg(PCO_ORDER_TOP_DOWN)
    ->Arg(PCO_ORDER_CENTRE_OUT)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
