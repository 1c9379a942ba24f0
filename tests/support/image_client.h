#pragma once
// The image stream as the imaging client reads it: "1", a 128-byte header, the pixel rows
// and, for the closing variants and the scans, "2". Parsed by structure, never by looking
// for a backslash (pixels may hold 0x5C, and a scan's start marker begins with one).
// Header-only and free of the test framework, so that the benchmarks use it too.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/controller_process.h"

namespace rktest {

struct ImageHeader {
  uint16_t cols = 0;
  uint16_t rows = 0;
  int32_t lightValue = 0;
  uint16_t multiplier = 0;
  uint16_t rowsPerChunk = 0;
  uint16_t pixelCode = 0;
  int32_t seconds = 0;
  int32_t nanoseconds = 0;
  unsigned char bytes[128] = {};

  // Decodes the fields, big-endian when the client asked for swapped images.
  void decode(bool swapped) {
    auto u16 = [&](int at) {
      return static_cast<uint16_t>(swapped ? bytes[at] << 8 | bytes[at + 1] : bytes[at + 1] << 8 | bytes[at]);
    };
    auto i32 = [&](int at) {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[at + (swapped ? 3 - i : i)]) << (8 * i);
      return static_cast<int32_t>(v);
    };
    cols = u16(0);
    rows = u16(2);
    lightValue = i32(4);
    multiplier = u16(8);
    rowsPerChunk = u16(10);
    pixelCode = u16(12);
    seconds = i32(16);
    nanoseconds = i32(20);
  }
  // The bytes that carry no field (14-15 and 24-127) are all zero.
  bool reservedZero() const {
    if (bytes[14] || bytes[15]) return false;
    for (int i = 24; i < 128; ++i)
      if (bytes[i]) return false;
    return true;
  }
};

struct StreamedImage {
  ImageHeader header;
  // The pixel bytes as they arrived, two per pixel (reused from image to image).
  std::vector<unsigned char> bytes;
  bool swapped = false;

  size_t pixelCount() const { return bytes.size() / 2; }
  uint16_t pixel(size_t i) const {
    unsigned lo = bytes[2 * i], hi = bytes[2 * i + 1];
    return static_cast<uint16_t>(swapped ? lo << 8 | hi : hi << 8 | lo);
  }
  // True when every pixel has the value.
  bool allPixels(uint16_t value) const {
    for (size_t i = 0; i < pixelCount(); ++i)
      if (pixel(i) != value) return false;
    return true;
  }
};

// The rest of an image after its "1": the header, cols x rows pixels and, with closed, "2".
// False with the reason in *why when the stream does not have that structure or ends early.
inline bool readImageBody(ControllerClient& client, StreamedImage* image, bool swapped, bool closed,
                          std::string* why, double seconds = 20) {
  auto fail = [why](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (!client.readInto(image->header.bytes, sizeof image->header.bytes, seconds)) return fail("short header");
  image->header.decode(swapped);
  image->swapped = swapped;
  image->bytes.resize(static_cast<size_t>(image->header.cols) * image->header.rows * 2);
  if (!client.readInto(image->bytes.data(), image->bytes.size(), seconds)) return fail("short pixels");
  if (closed) {
    char marker = 0;
    if (!client.readInto(&marker, 1, seconds)) return fail("no end marker");
    if (marker != '2') return fail(std::string("end marker is '") + marker + "'");
  }
  return true;
}

// One image: "1", then the rest as readImageBody reads it.
inline bool readImage(ControllerClient& client, StreamedImage* image, bool swapped, bool closed, std::string* why,
                      double seconds = 20) {
  char marker = 0;
  if (!client.readInto(&marker, 1, seconds)) {
    if (why) *why = "no image marker";
    return false;
  }
  if (marker != '1') {
    if (why) *why = std::string("image marker is '") + marker + "'";
    return false;
  }
  return readImageBody(client, image, swapped, closed, why, seconds);
}

// The raw image file of the emulated cameras for nx x ny images under a root folder, every
// pixel the same value.
inline void writeEmulatorImage(const std::filesystem::path& root, int nx, int ny, uint16_t value) {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(nx) * ny * 2);
  for (int i = 0; i < nx * ny; ++i) {
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  writeFile(root / "temp" / (std::to_string(nx) + "_" + std::to_string(ny) + ".CamEmulImage"), bytes);
}

// One "CAM_READ"/"CAM_READ2" exchange: the image when the controller streams one, then the
// command's reply (a refusal comes alone, as the reply).
struct ImageExchange {
  bool streamed = false;
  bool complete = false;  // the image had the structure it announced
  StreamedImage image;
  std::string reply;
  std::string why;
};

inline ImageExchange requestImage(ControllerClient& client, const std::string& command, bool swapped = false,
                                  double seconds = 20) {
  ImageExchange x;
  if (!client.send(command)) {
    x.why = "send failed";
    return x;
  }
  // An image begins with "1", a refusal with "!".
  std::string first = client.readExactly(1, seconds);
  if (first != "1") {
    x.reply = first == "\\" || first.empty() ? first : first + client.readToBackslash(seconds);
    return x;
  }
  x.streamed = true;
  bool closed = command.size() > 8 && command[8] == '2';  // "CAM_READ2"
  x.complete = readImageBody(client, &x.image, swapped, closed, &x.why, seconds);
  if (x.complete) x.reply = client.readToBackslash(seconds);
  return x;
}

}  // namespace rktest
