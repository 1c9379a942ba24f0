// The autofocus loop. The contrast metric of a full 1600 x 1400 frame (fluorescence, the
// sixth power, and transmitted light, the cube) against one plain pass summing the same
// pixels, the least any pass over the frame costs (goal: at most 4x). A 40-image autofocus
// sweep on the emulated camera against bare expose, read and metric calls on the same images,
// per image (goal: at most 1.2x; BM_AutofocusSweepOverBare gives the ratio with both taken in
// turn), and the one pass of interior figures and metric that the sweep takes of an image.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "controller/in_core.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kCols = 1600;
constexpr int kRows = 1400;
constexpr size_t kPixels = static_cast<size_t>(kCols) * kRows;
constexpr int kSweepImages = 40;

// A fluorescence field: background noise around 1000 with bright spots of a few pixels.
const std::vector<uint16_t>& frame() {
  static const std::vector<uint16_t> pixels = [] {
    std::vector<uint16_t> p(kPixels);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> noise(950, 1050), spot(0, 399), bright(2000, 30000);
    for (auto& v : p) v = static_cast<uint16_t>(noise(rng));
    for (size_t i = 0; i + 2 * kCols + 2 < kPixels; i += 1 + static_cast<size_t>(spot(rng)) * 4) {
      const auto b = static_cast<uint16_t>(bright(rng));
      p[i] = p[i + 1] = p[i + kCols] = p[i + kCols + 1] = b;
    }
    return p;
  }();
  return pixels;
}

void BM_PlainSum(benchmark::State& state) {
  const std::vector<uint16_t>& p = frame();
  for (auto _ : state) {
    uint64_t sum = std::accumulate(p.begin(), p.end(), uint64_t{0});
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPixels * 2));
}
BENCHMARK(BM_PlainSum)->Unit(benchmark::kMicrosecond);

// Argument: the calculation method (1 bright objects, sixth power; 2 dark objects, cube),
// with the thresholds autofocus would take from this frame.
void BM_FocusMetric(benchmark::State& state) {
  const std::vector<uint16_t>& p = frame();
  const int method = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double metric = 0;
    int count = 0;
    if (method == 2)
      dFocusMetric(p.data(), kCols, kRows, 975, 1050, 3, 2, &metric, &count);
    else
      dFocusMetric(p.data(), kCols, kRows, 1100, 0, 6, 1, &metric, &count);
    benchmark::DoNotOptimize(metric);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPixels * 2));
}
BENCHMARK(BM_FocusMetric)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// What the sweep computes of each image from its third on: the interior figures and the
// metric in one pass (fluorescence), to set against the metric alone above.
void BM_FiguresAndMetric(benchmark::State& state) {
  const std::vector<uint16_t>& p = frame();
  for (auto _ : state) {
    camdetail::ImageFigures f;
    double metric = 0;
    int count = 0;
    camdetail::figuresAndMetric(p.data(), kCols, kRows, 1100, 0, 6, 1, &f, &metric, &count);
    benchmark::DoNotOptimize(metric);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPixels * 2));
}
BENCHMARK(BM_FiguresAndMetric)->Unit(benchmark::kMicrosecond);

// The emulated cameras on a root whose raw file gives every exposure the same frame, camera 1
// set up for full frames at 1 x 1; an emulated Z motor.
struct Instrument {
  rktest::TempDir dir{"rk200_qv-bench-"};
  rktest::RootFolder root{dir.path()};
  bool ready = false;
  Instrument() {
    std::string raw(kPixels * 2, '\0');
    const std::vector<uint16_t>& p = frame();
    for (size_t i = 0; i < kPixels; ++i) {
      raw[2 * i] = static_cast<char>(p[i] & 0xFF);
      raw[2 * i + 1] = static_cast<char>(p[i] >> 8);
    }
    rktest::writeFile(dir.path() / "temp" / "1600_1400.CamEmulImage", raw);
    rktest::writeFile(dir.path() / "config" / "rk200_qv.ini",
                      "[Microscope Configuration]\nTavimor System = 0\nNetwork Port = 0\n"
                      "[Camera]\nCamera Type = 99\n[Camera 2]\nCamera Type = 99\n");
    CFG_vDropCache();
    g_LogLevel = 0;
    if (CAM_iOpen(nullptr) != 0) return;
    CamSetup& s = g_CamSetup[0];
    s.imageCols = s.binnedCols = kCols;
    s.imageRows = s.binnedRows = kRows;
    s.binX = s.binY = 1;
    s.exposure = 0.05;
    g_ZMotorCount = 1;
    g_MotorTable.z->minPosition = -1000;
    g_MotorTable.z->maxPosition = 1000;
    ready = CAM_iConfigureFromSetup(1) == 0;
  }
  // The benchmark is over: a camera that does not close changes no figure.
  ~Instrument() { (void)CAM_iClose(); }
};

// The 40 images without the sweep: bare expose, read and metric calls. False when the camera
// gave no image (the bench is then no measurement).
[[nodiscard]] bool bareImages(double threshold, int maximum) {
  for (int i = 0; i < kSweepImages; ++i) {
    if (QVCamExpose(1, &g_CamDriverBuffer, 2) != 0 ||
        QVCamRead(1, &g_CamDriverBuffer, g_CamImageBuffer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                  0, 0, nullptr, 0, 0, 0, nullptr, nullptr) != 0)
      return false;
    double metric = 0;
    int count = 0;
    dFocusMetric(g_CamImageBuffer, kCols, kRows, threshold, maximum, 6, 1, &metric, &count);
    benchmark::DoNotOptimize(metric);
  }
  return true;
}

// The sweep: steps of 1 um from 1 um above Z down to 38 below, 40 images of the same frame.
// Its lines are formatted and written as on the console, to a sink. False when the camera gave no
// image.
[[nodiscard]] bool sweepImages() {
  double best = 0;
  int found = 0;
  g_MotorTable.z->position = 0;
  fflush(stdout);
  const int console = dup(1);
  const int sink = open("/dev/null", O_WRONLY);
  dup2(sink, 1);
  const int swept = CAM_iFindBestFocus(1, 1, 0, 0, &best, 0, -1, 38, 1, 1, &found);
  fflush(stdout);
  dup2(console, 1);
  close(console);
  close(sink);
  return swept == 0;
}

// The threshold and reference the sweep takes from its first images.
struct Reference {
  camdetail::ImageFigures f = camdetail::imageFigures(frame().data(), kCols, kRows);
  double threshold = f.mean + (f.maximum - f.mean) * g_CamSetup[0].contrastFactorFL;
};

// Argument 0: bare expose, read and metric calls per image; 1: the sweep, per image.
void BM_AutofocusSweep(benchmark::State& state) {
  static Instrument instrument;
  if (!instrument.ready) {
    state.SkipWithError("the emulated camera did not open");
    return;
  }
  const bool sweep = state.range(0) == 1;
  const Reference r;
  int images = 0;
  for (auto _ : state) {
    if (!(sweep ? sweepImages() : bareImages(r.threshold, r.f.maximum))) {
      state.SkipWithError("the emulated camera gave no image");
      break;
    }
    images += kSweepImages;
  }
  benchmark::DoNotOptimize(images);
  state.SetLabel(sweep ? "CAM_iFindBestFocus, 40 images" : "expose, read and metric, 40 images");
}
BENCHMARK(BM_AutofocusSweep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Both in turn in every iteration, so that a machine whose load changes weighs on both alike:
// "ratio" is the median of the iterations' sweep time over their bare time (goal: at most 1.2).
void BM_AutofocusSweepOverBare(benchmark::State& state) {
  static Instrument instrument;
  if (!instrument.ready) {
    state.SkipWithError("the emulated camera did not open");
    return;
  }
  const Reference r;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool bare = bareImages(r.threshold, r.f.maximum);
    const auto t1 = std::chrono::steady_clock::now();
    if (!bare || !sweepImages()) {
      state.SkipWithError("the emulated camera gave no image");
      break;
    }
    const auto t2 = std::chrono::steady_clock::now();
    ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
  }
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<long>(ratios.size() / 2), ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.SetLabel("sweep over bare calls, 40 images each");
}
BENCHMARK(BM_AutofocusSweepOverBare)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
