// The OAI scan's cost per frame: the running controller with the emulated cameras streams a
// one-wave format-1 scan of 200 time points of full 1600 x 1400 frames with one Z step per
// image, so the Z train takes 10 ms of each image. In alternating turns the client takes the
// same frame with "CAM_EXP2,1;" and "CAM_READ2,1;". Counters: milliseconds per scan image
// less the Z train, per exposure and read pair, and their ratio (goal: at most 1.15). The Z,
// wavelength and time scan of 20 planes is measured the same way (zwt_to_pair, goal: at most
// 1.1), and so is the photo-activation scan SAMR of 200 one-image sequences with a 0 s
// activation in one channel (samr_to_pair, goal: at most 1.1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "common/utl_log.h"
#include "tests/support/image_client.h"

namespace {

constexpr int kCols = 1600;
constexpr int kRows = 1400;
constexpr int kTimePoints = 200;
constexpr int kPairsPerTurn = 20;
constexpr double kZTrain = 0.01;

// Camera 1 with a buffer for four time points (the scan runs that far ahead of the client),
// one Z motor, the three filter wheels.
const char* kInstrument =
    "[Camera]\nCamera Type = 99\nBuffer Size Mb = 20\n[Camera 2]\nCamera Type = 99\n"
    "[Stage Configuration]\nNumber of Z Motors = 1\n"
    "[Z Axis Motor]\nAxis Name = Z\nMotor Number = 8\nMotion Source = Motorized\nMotor Type = 1\n"
    "Minimum Position = -2000\nMaximum Position = 2000\n"
    "[Filter Wheel Configuration]\nNumber of ND Filter Wheels = 1\nNumber of EX Filter Wheels = 1\n"
    "Number of EM Filter Wheels = 1\nNumber of EP Filter Wheels = 0\n"
    "[Neutral Density Filter Wheel]\nFilter Name = Neutral\nMotion Source = Motorized\nFull Travel = 4\n"
    "Number of Filters = 1\nFilter Names = Open\nFilter Values 1 = 0\nFilter Pos = 0\n"
    "[Excitation Filter Wheel]\nFilter Name = Excitation\nMotion Source = Motorized\nFull Travel = 4\n"
    "Light Source Type = 100\nNumber of Filters = 1\nFilter Names = DAPI\nFilter Values 1 = 350\n"
    "Filter Values 2 = 460\nFilter Values 3 = 0\nFilter Pos = 0\n"
    "[Emission Filter Wheel]\nFilter Name = Emission\nMotion Source = Motorized\nFull Travel = 4\n"
    "Number of Filters = 1\nFilter Names = DAPI\nFilter Values 1 = 460\nFilter Values 2 = 40\n"
    "Filter Values 3 = 0\nFilter Pos = 0\n"
    "[Eyepiece Filter Wheel]\nFilter Name = Eyepiece\nHome Position Offset = 0\n";

// A full frame of noise as little-endian bytes.
std::string noiseFrame() {
  std::string bytes(static_cast<size_t>(kCols) * kRows * 2, '\0');
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(900, 1100);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const int v = noise(rng);
    bytes[i] = static_cast<char>(v & 0xFF);
    bytes[i + 1] = static_cast<char>(v >> 8);
  }
  return bytes;
}

// One exposure and read pair with the closing variants.
bool pair(rktest::ControllerClient& client, rktest::StreamedImage* image) {
  return client.send("CAM_EXP2,1;") && client.readToBackslash(10) == "AB\\" && client.send("CAM_READ2,1;") &&
         rktest::readImage(client, image, false, true, nullptr, 10) && client.readToBackslash(10) == "\\";
}

// One scan: the start marker, its images, "E" and the reply.
bool scan(rktest::ControllerClient& client, const std::string& command, int images, rktest::StreamedImage* image) {
  if (!client.send(command) || client.readExactly(2, 30) != "\\S") return false;
  for (int i = 0; i < images; ++i)
    if (!rktest::readImage(client, image, false, true, nullptr, 30)) return false;
  return client.readExactly(1, 30) == "E" && client.readToBackslash(30) == "\\";
}

// What one benchmark compares: scansPerTurn scans of imagesPerScan images each (less zTrain
// per image) against kPairsPerTurn pairs, turn by turn.
struct ScanTurns {
  const std::string& instrument;
  std::string command;
  int imagesPerScan, scansPerTurn;
  double zTrain;
  const char* ratioName;
  const char* label;
};

void scanAgainstPairs(benchmark::State& state, const ScanTurns& t) {
  g_LogLevel = 0;
  const std::string pixels = noiseFrame();
  rkbench::RunningController controller(t.instrument, {"-nopw", "-e"}, [&pixels](const rktest::ControllerRoot& root) {
    rktest::writeFile(root.path() / "temp" / "1600_1400.CamEmulImage", pixels);
  });
  rktest::ControllerClient& client = controller.client;
  rktest::StreamedImage image;
  if (!controller.ready || client.request("CAM_SETUP,1,0.001,1600,1400,1,1;") != "\\" || !pair(client, &image) ||
      image.header.cols != kCols) {
    state.SkipWithError("the controller did not take a frame");
    return;
  }
  // The emulated camera reads a file changed within the last second at every exposure.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The first scan takes its slots' memory from the system; the scans after it reuse it.
  bool ok = scan(client, t.command, t.imagesPerScan, &image);

  double scanSeconds = 0, pairSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairsPerTurn && ok; ++i) ok = pair(client, &image);
    pairSeconds += rktest::secondsSince(t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < t.scansPerTurn && ok; ++i) ok = scan(client, t.command, t.imagesPerScan, &image);
    scanSeconds += rktest::secondsSince(t0);
    if (!ok) break;
  }
  if (!ok) {
    state.SkipWithError("a scan or a frame did not arrive whole");
    return;
  }
  const auto turns = static_cast<double>(state.iterations());
  const double perPair = pairSeconds / (turns * kPairsPerTurn);
  const double perImage = scanSeconds / (turns * t.scansPerTurn * t.imagesPerScan) - t.zTrain;
  state.counters["pair_ms"] = perPair * 1e3;
  state.counters["scan_ms"] = perImage * 1e3;
  state.counters[t.ratioName] = perImage / perPair;
  state.SetLabel(t.label);
}

void BM_OaiScanVsExposeRead(benchmark::State& state) {
  const std::string instrument = kInstrument;
  scanAgainstPairs(state, {instrument,
                           "CAM_SCANOAI,0,0,0,1,0.5,0,0,1,0,0,0,0.001,1,-1,0," + std::to_string(kTimePoints) + ",0;",
                           kTimePoints, 1, kZTrain, "scan_to_pair", "1600 x 1400, 200 time points, less the Z train"});
}
BENCHMARK(BM_OaiScanVsExposeRead)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Z, wavelength and time scan: one wave, 20 planes, one time point per scan (the slots
// hold the whole time point: 100 MB).
void BM_ZwtScanVsExposeRead(benchmark::State& state) {
  constexpr int kPlanes = 20;
  const std::string instrument =
      std::regex_replace(kInstrument, std::regex("Buffer Size Mb = 20"), "Buffer Size Mb = 100");
  scanAgainstPairs(state, {instrument,
                           "CAM_SCANZWT,0,0,1," + std::to_string(kPlanes) + ",0.5,0,0,1,0,0,0,0.001,1,-1,0,1,0;",
                           kPlanes, 5, 0, "zwt_to_pair", "1600 x 1400, 20 planes"});
}
BENCHMARK(BM_ZwtScanVsExposeRead)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// SAMR: 200 sequences of a 0 s activation and one image in one channel; the slots hold four
// sequences.
void BM_SamrScanVsExposeRead(benchmark::State& state) {
  const std::string instrument = kInstrument;
  scanAgainstPairs(state, {instrument,
                           "CAM_SCANSAMR,1,0,1,0.05,5," + std::to_string(kTimePoints) + ",0,0,0,0,1,0,0,0,0.001,0,1;",
                           kTimePoints, 1, 0, "samr_to_pair", "1600 x 1400, 200 sequences of one image"});
}
BENCHMARK(BM_SamrScanVsExposeRead)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
