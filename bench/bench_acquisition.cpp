// Image acquisition end to end: the running controller with the emulated cameras serving a
// client that loops "CAM_EXP,1;" and "CAM_READ,1;" on full 1600 x 1400 frames (from a raw
// image file of noise, so every exposure reads the file) and parses the stream by its
// structure. In the same run, in alternating turns, a plain writer sends the same bytes per
// frame ("A" and its reply, "1", the header, the pixels in the same chunks, the reply) on a
// raw loopback socket set up as the server sets up its client, and the same parser reads
// them. Counters: frames/s and GB/s (1e9 bytes) of both, and their ratio (goal: the full
// cycle at least 0.8 of raw loopback). Argument 1 measures "CAM_READ" alone (the exposure
// once, then reads of it); argument 2 the full cycle with a bias to subtract and byte-swapped
// images, so that the correction and the swap run on every pixel. BM_PvcamVsRaw runs the
// same cycle on a 2048 x 2048 16-bit camera of the simulated PVCAM library, whose own work
// per exposure is one copy of a prepared frame. BM_PcoVsRaw runs it on the simulated PCO edge
// 5.5, full frame (2560 x 2160), with 16-bit pixels (argument 5) and with packed 12-bit
// pixels at the fast rate (argument 7); the simulated grabber copies a prepared frame per
// image, the driver reorders, unpacks and crops it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/utl_log.h"
#include "qvcam/qvcam.h"
#include "tests/support/image_client.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kCols = 1600;
constexpr int kRows = 1400;
constexpr size_t kPixelBytes = static_cast<size_t>(kCols) * kRows * 2;
constexpr int kFramesPerTurn = 8;
constexpr int kPvcamSide = 2048;
constexpr int kPcoCols = 2560;
constexpr int kPcoRows = 2160;

// A full frame of the emulated camera's own noise (a uniform field), as little-endian bytes.
std::string noiseFrame() {
  rktest::TempDir dir("rk200_qv-bench-");
  rktest::RootFolder root(dir.path());
  const int types[QVCAM_MAX_CAMERAS] = {3, 3, 0, 0, 0, 0, 0, 0};
  int count = 0;
  void* buffer = nullptr;
  std::vector<uint16_t> image(static_cast<size_t>(kCols) * kRows);
  if (QVCamOpen(&count, types) == 0 && QVCamConfig(1, &buffer, kCols, kRows, 0, 0, 1, 1, QVCAM_ROI_SKIP, 0.1f) == 0 &&
      QVCamExpose(1, &buffer, 0) == 0 &&
      QVCamRead(1, &buffer, image.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0,
                QVCAM_XFORM_NONE, nullptr, nullptr) != 0)
    image.assign(image.size(), 0);  // no image: the file is written flat, as when the camera did not open
  // Every number, open or not: a camera that was never opened answers 1.
  for (int camera = QVCAM_MAX_CAMERAS; camera >= 1; --camera) (void)QVCamClose(camera);
  std::string bytes(kPixelBytes, '\0');
  for (size_t i = 0; i < image.size(); ++i) {
    bytes[2 * i] = static_cast<char>(image[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(image[i] >> 8);
  }
  return bytes;
}

// The bytes of one frame as the controller sends them, in its pieces.
struct RawFrame {
  std::string exposeReply = "A\\";
  std::string start = "1";
  unsigned char header[128] = {};
  const std::string* pixels;
  size_t chunkBytes;
  std::string reply = "\\";

  RawFrame(const std::string* p, int cols, int rows)
      : pixels(p), chunkBytes(32768 / (2 * cols) * (2 * cols)) {  // whole rows, as the controller sends
    header[0] = cols & 0xFF;
    header[1] = cols >> 8;
    header[2] = rows & 0xFF;
    header[3] = rows >> 8;
    header[4] = 1;  // light value
    header[8] = 1;  // multiplier
    header[10] = static_cast<unsigned char>(chunkBytes / (2 * cols));
    header[12] = 1;  // pixel code
  }
  bool send(rkbench::RawLink& link, bool expose) const {
    if (expose && !link.write(exposeReply.data(), exposeReply.size())) return false;
    if (!link.write(start.data(), 1) || !link.write(reinterpret_cast<const char*>(header), sizeof header)) return false;
    for (size_t off = 0; off < pixels->size(); off += chunkBytes) {
      size_t piece = std::min<size_t>(chunkBytes, pixels->size() - off);
      if (!link.write(pixels->data() + off, piece)) return false;
    }
    return link.write(reply.data(), reply.size());
  }
};

// The client's side of one frame: the exposure's reply (when exposing), the image, the reply.
bool readFrame(rktest::ControllerClient& client, rktest::StreamedImage* image, bool expose, bool swapped) {
  if (expose && client.readToBackslash(10) != "A\\") return false;
  return rktest::readImage(client, image, swapped, false, nullptr, 10) && client.readToBackslash(10) == "\\";
}

// The bytes the client should receive: the file less the bias above the offset, swapped
// when asked.
std::string expectedPixels(const std::string& file, int subtract, bool swapped) {
  std::string out(file.size(), '\0');
  for (size_t i = 0; i + 1 < file.size(); i += 2) {
    auto v = static_cast<uint16_t>((static_cast<unsigned char>(file[i]) | static_cast<unsigned char>(file[i + 1]) << 8) -
                                   subtract);
    out[swapped ? i + 1 : i] = static_cast<char>(v & 0xFF);
    out[swapped ? i : i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

// Alternating turns of frames from the controller and the same bytes on raw loopback, with
// their counters; false (the benchmark skipped) when a frame did not arrive whole.
bool measure(benchmark::State& state, rktest::ControllerClient& client, const RawFrame& frame, bool expose,
             bool swapped) {
  rkbench::RawLink raw;
  if (raw.writer < 0) {
    state.SkipWithError("the loopback pair did not connect");
    return false;
  }
  rktest::StreamedImage image;
  double controllerSeconds = 0, rawSeconds = 0;
  bool ok = true;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < kFramesPerTurn && ok; ++f) {
      ok = (!expose || client.send("CAM_EXP,1;")) && (!expose || client.readToBackslash(10) == "A\\") &&
           client.send("CAM_READ,1;") && readFrame(client, &image, false, swapped);
    }
    controllerSeconds += rktest::secondsSince(t0);

    t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
      for (int f = 0; f < kFramesPerTurn; ++f)
        if (!frame.send(raw, expose)) return;
    });
    for (int f = 0; f < kFramesPerTurn && ok; ++f) ok = readFrame(raw.reader, &image, expose, false);
    writer.join();
    rawSeconds += rktest::secondsSince(t0);
    if (!ok) break;
  }
  if (!ok) {
    state.SkipWithError("a frame did not arrive whole");
    return false;
  }
  const double frames = static_cast<double>(kFramesPerTurn) * static_cast<double>(state.iterations());
  const double frameBytes = static_cast<double>(frame.pixels->size() + 128 + 2 + (expose ? 2 : 0));
  state.counters["ctl_fps"] = frames / controllerSeconds;
  state.counters["raw_fps"] = frames / rawSeconds;
  state.counters["ctl_GBps"] = frames * frameBytes / controllerSeconds / 1e9;
  state.counters["raw_GBps"] = frames * frameBytes / rawSeconds / 1e9;
  state.counters["ctl_to_raw"] = rawSeconds / controllerSeconds;
  return true;
}

void BM_AcquisitionVsRaw(benchmark::State& state) {
  const bool expose = state.range(0) != 1;
  const bool corrected = state.range(0) == 2;
  g_LogLevel = 0;
  const std::string pixels = noiseFrame();
  rkbench::RunningController controller(
      std::string("[Camera]\nCamera Type = 99\nOffset = 50\n") + (corrected ? "Bias Level 1 1 = 100\n" : "") +
          "[Camera 2]\nCamera Type = 99\n",
      {"-nopw"},
      [&pixels](const rktest::ControllerRoot& root) {
        rktest::writeFile(root.path() / "temp" / (std::to_string(kCols) + "_" + std::to_string(kRows) + ".CamEmulImage"),
                          pixels);
      });
  rktest::ControllerClient& client = controller.client;
  if (!controller.ready ||
      client.request("CAM_SETUP,1,0.01," + std::to_string(kCols) + "," + std::to_string(kRows) + ",1,1," +
                     (corrected ? "1" : "0") + ";") != "\\") {
    state.SkipWithError("the controller did not answer");
    return;
  }
  rktest::StreamedImage image;
  // Without a "Bias Level" the bias equals the offset: the client receives the file itself.
  const std::string expected = expectedPixels(pixels, corrected ? 50 : 0, corrected);
  if (client.request("CAM_EXP,1;") != "A\\" || !client.send("CAM_READ,1;") ||
      !readFrame(client, &image, false, corrected) || memcmp(image.bytes.data(), expected.data(), kPixelBytes) != 0) {
    state.SkipWithError("the controller's image is not the file's");
    return;
  }

  // The emulated camera reads a file changed within the last second at every exposure; the
  // frames are measured once it has settled, as a file prepared beforehand would have.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  const bool ok = measure(state, controller.client, RawFrame(&pixels, kCols, kRows), expose, corrected);
  if (ok) state.SetLabel(!expose ? "CAM_READ alone" : corrected ? "CAM_EXP + CAM_READ, bias and swap" : "CAM_EXP + CAM_READ");
}
BENCHMARK(BM_AcquisitionVsRaw)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// A simulated camera's frame as the client receives it, little-endian: each pixel encodes
// its column and row, in the 12 bits of the packed mode or in 16.
std::string patternFrame(int cols, int rows, bool packed12) {
  std::string bytes(static_cast<size_t>(cols) * rows * 2, '\0');
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) {
      const auto v = static_cast<uint16_t>(packed12 ? (row & 0x3F) << 6 | (col & 0x3F) : (row & 0xFF) << 8 | (col & 0xFF));
      const size_t at = 2 * (static_cast<size_t>(row) * cols + col);
      bytes[at] = static_cast<char>(v & 0xFF);
      bytes[at + 1] = static_cast<char>(v >> 8);
    }
  }
  return bytes;
}

// The simulated PVCAM library's frame: the pixels of the binned region, frame 0 (its bias
// equals the offset, so nothing is subtracted).
std::string pvcamFrame(int side) { return patternFrame(side, side, false); }

void BM_PvcamVsRaw(benchmark::State& state) {
  g_LogLevel = 0;
  const std::string pixels = pvcamFrame(kPvcamSide);
  const std::string side = std::to_string(kPvcamSide);
  setenv("RK200_PVCAM_LIB", RK_BIN_DIR "/libpvcamsim.so", 1);
  rkbench::RunningController controller(
      "[Camera]\nCamera Type = 1\n", {"-nopw"}, [&side](const rktest::ControllerRoot& root) {
        const auto file = root.path() / "pvcamsim.conf";
        rktest::writeFile(file, "[camera]\nname = MicroMAX\nchip = bench\nsize = " + side + " " + side +
                                    "\nbits = 16\nspeeds = 10\nmax_gain = 1\n");
        setenv("PVCAMSIM_CONFIG", file.c_str(), 1);
      });
  rktest::ControllerClient& client = controller.client;
  rktest::StreamedImage image;
  if (!controller.ready || client.request("CAM_SETUP,1,0.001," + side + "," + side + ",1,1;") != "\\" ||
      client.request("CAM_EXP,1;") != "A\\" || !client.send("CAM_READ,1;") ||
      !readFrame(client, &image, false, false) || image.bytes.size() != pixels.size() ||
      memcmp(image.bytes.data(), pixels.data(), pixels.size()) != 0) {
    state.SkipWithError("the controller did not deliver the simulated camera's frame");
    return;
  }
  if (measure(state, client, RawFrame(&pixels, kPvcamSide, kPvcamSide), true, false))
    state.SetLabel("PVCAM " + side + " x " + side + ": CAM_EXP + CAM_READ");
}
BENCHMARK(BM_PvcamVsRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_PcoVsRaw(benchmark::State& state) {
  const bool packed = state.range(0) == 7;
  g_LogLevel = 0;
  const std::string pixels = patternFrame(kPcoCols, kPcoRows, packed);
  setenv("RK200_CLSER_LIB", RK_BIN_DIR "/libpcosim_clser.so", 1);
  setenv("RK200_FGLIB_LIB", RK_BIN_DIR "/libpcosim_fg.so", 1);
  unsetenv("PCOSIM_CONFIG");
  rkbench::RunningController controller("[Camera]\nCamera Type = 200\n");
  rktest::ControllerClient& client = controller.client;
  rktest::StreamedImage image;
  if (!controller.ready ||
      client.request("CAM_SETUP,1,0.001," + std::to_string(kPcoCols) + "," + std::to_string(kPcoRows) + ",1,1;") !=
          "\\" ||
      client.request(packed ? "CAM_SETSPEED,1,2;" : "CAM_SETSPEED,1,1;") != "\\" ||
      client.request("CAM_EXP,1;") != "A\\" || !client.send("CAM_READ,1;") ||
      !readFrame(client, &image, false, false) || image.bytes.size() != pixels.size() ||
      memcmp(image.bytes.data(), pixels.data(), pixels.size()) != 0) {
    state.SkipWithError("the controller did not deliver the simulated camera's frame");
    return;
  }
  if (measure(state, client, RawFrame(&pixels, kPcoCols, kPcoRows), true, false))
    state.SetLabel(packed ? "PCO edge 5.5, packed 12-bit: CAM_EXP + CAM_READ" : "PCO edge 5.5, 16-bit: CAM_EXP + CAM_READ");
}
BENCHMARK(BM_PcoVsRaw)->Arg(5)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
