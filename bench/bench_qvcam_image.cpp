// Emulated image generation and the image transform of the camera layer, with memcpy
// of the same bytes in the same run as the yardstick for the transform.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qvcam/qvcam.h"

namespace {

constexpr int kCols = 1600;
constexpr int kRows = 1400;
constexpr size_t kPixels = static_cast<size_t>(kCols) * kRows;

// Both emulated cameras open at full size, under an empty root folder (no raw image
// files, so every exposure is generated).
class Cameras {
 public:
  Cameras() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rk200_qv-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data())) root_ = tmpl;
    setenv("rk200_qv", root_.c_str(), 1);
    const int types[QVCAM_MAX_CAMERAS] = {3, 3, 0, 0, 0, 0, 0, 0};
    int count = 0;
    ok_ = QVCamOpen(&count, types) == 0 &&
          QVCamConfig(1, &buffer_, kCols, kRows, 0, 0, 1, 1, QVCAM_ROI_SKIP, 0.1f) == 0 &&
          QVCamExpose(1, &buffer_, 0) == 0;
  }
  ~Cameras() {
    // Every number, open or not: a camera that was never opened answers 1.
    for (int camera = QVCAM_MAX_CAMERAS; camera >= 1; --camera) (void)QVCamClose(camera);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  bool ok() const { return ok_; }
  void** buffer() { return &buffer_; }

 private:
  std::string root_;
  void* buffer_ = nullptr;
  bool ok_ = false;
};

void BM_EmulatorFullImage(benchmark::State& state) {
  Cameras cams;
  if (!cams.ok()) {
    state.SkipWithError("emulator did not open");
    return;
  }
  for (auto _ : state) {
    if (QVCamExpose(1, cams.buffer(), 0) != 0) {
      state.SkipWithError("the emulated camera gave no image");
      break;
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmulatorFullImage)->Unit(benchmark::kMillisecond);

void BM_Transform(benchmark::State& state) {
  const int transform = static_cast<int>(state.range(0));
  const int check = static_cast<int>(state.range(1));
  const int stats = static_cast<int>(state.range(2));
  Cameras cams;
  if (!cams.ok()) {
    state.SkipWithError("emulator did not open");
    return;
  }
  QVCamSetSatCheck(check);
  std::vector<uint16_t> image(kPixels);
  int saturated = 0;
  float largest = 0, smallest = 0, mean = 0;
  for (auto _ : state) {
    if (QVCamRead(1, cams.buffer(), image.data(), &largest, &smallest, &mean, nullptr, nullptr, nullptr, 0, 0, 0,
                  nullptr, 0, stats, transform, &saturated, nullptr) != 0) {
      state.SkipWithError("the emulated camera gave no image");
      break;
    }
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  QVCamSetSatCheck(1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPixels * 2));
  state.SetLabel("code " + std::to_string(transform) + (check ? " +sat" : "") + (stats ? " +stats" : ""));
}
// Transform code, saturation check, statistics.
BENCHMARK(BM_Transform)
    ->Args({0, 1, 0})
    ->Args({0, 0, 0})
    ->Args({0, 1, 1})
    ->Args({2, 1, 0})
    ->Args({4, 1, 0})
    ->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint16_t> src(kPixels, 123), dst(kPixels);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), kPixels * 2);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPixels * 2));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
