#pragma once
// One acquisition scan as the imaging client reads it: a refusal alone, or the start marker
// (a backslash and "S"), the images, perhaps the abort acknowledgement, "E" and the reply.
// Read by structure, never by looking for a backslash in the pixels.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/image_client.h"

namespace rktest {

// The EX (4 filters), EM (3) and ND (2) wheels the scans change between waves, and the
// eyepiece wheel's section, as INI text.
inline constexpr char kScanFilterWheels[] =
    "[Filter Wheel Configuration]\nNumber of ND Filter Wheels = 1\nNumber of EX Filter Wheels = 1\n"
    "Number of EM Filter Wheels = 1\nNumber of EP Filter Wheels = 0\n"
    "[Neutral Density Filter Wheel]\nFilter Name = Neutral\nMotion Source = Motorized\nFull Travel = 4\n"
    "Number of Filters = 2\nFilter Names = Open 10%\nFilter Values 1 = 0 1\nFilter Pos = 0 2\n"
    "[Excitation Filter Wheel]\nFilter Name = Excitation\nMotion Source = Motorized\nFull Travel = 4\n"
    "Light Source Type = 100\nNumber of Filters = 4\nFilter Names = DAPI FITC TRITC Cy5\n"
    "Filter Values 1 = 350 490 550 650\nFilter Values 2 = 460 525 600 670\nFilter Values 3 = 0 0 0 0\n"
    "Filter Pos = 0 1 2 3\n"
    "[Emission Filter Wheel]\nFilter Name = Emission\nMotion Source = Motorized\nFull Travel = 4\n"
    "Number of Filters = 3\nFilter Names = DAPI FITC TRITC\nFilter Values 1 = 460 525 600\n"
    "Filter Values 2 = 40 30 40\nFilter Values 3 = 0 0 0\nFilter Pos = 0 1 2\n"
    "[Eyepiece Filter Wheel]\nFilter Name = Eyepiece\nHome Position Offset = 0\n";

// The lamp shutter and the camera's shutter on the IO board's TTL outputs (channels 2 and 1),
// as INI text.
inline constexpr char kLampAndCameraShutters[] =
    "[Shutter Configuration]\nNumber of Illumination Shutters = 1\nNumber of Emission Shutters = 1\n"
    "[Illumination Shutter 1]\nShutter Name = LAMP\nController Type = 4\nLight Source Type = 100\nChannel = 2\n"
    "[Emission Shutter 1]\nShutter Name = CAM\nController Type = 4\nLight Source Type = 110\nChannel = 1\n";

struct ScanStream {
  bool started = false;  // a backslash and "S" came first
  std::vector<StreamedImage> images;
  bool aborted = false;  // the abort acknowledgement came
  int acks = 0;          // how many times it came
  bool ended = false;    // "E" came
  std::string reply;
  std::string why;  // what broke the structure, if anything
};

// Reads what follows a scan command already given. afterStart runs once the start marker has
// come (the scan is under way: a byte sent now is no part of its command); afterFirstImage
// once the first image has arrived; pause slows the reading down after each image. A scan
// that refuses with "E" before any start marker (the photo-activation scans) reads as ended,
// with its reply.
template <typename AfterFirst>
ScanStream readScanStream(ControllerClient& client, AfterFirst afterFirstImage, double pause, double seconds,
                          const std::function<void()>& afterStart = {}) {
  ScanStream s;
  std::string first = client.readExactly(1, seconds);
  if (first == "E") {
    s.ended = true;
    s.reply = client.readToBackslash(seconds);
    return s;
  }
  if (first != "\\") {
    s.reply = first + (first == "!" ? client.readToBackslash(seconds) : "");
    return s;
  }
  s.started = client.readExactly(1, seconds) == "S";
  if (s.started && afterStart) afterStart();
  for (;;) {
    std::string marker = client.readExactly(1, seconds);
    if (marker == "1") {
      StreamedImage image;
      if (!readImageBody(client, &image, false, true, &s.why, seconds)) return s;
      s.images.push_back(image);
      if (s.images.size() == 1) afterFirstImage();
      if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    } else if (marker == "\xFF") {
      s.aborted = client.readExactly(7, seconds) == std::string("\xFF\x01\x01\xFE\xFE\x02\x02", 7);
      if (s.aborted) ++s.acks;
    } else if (marker == "E") {
      s.ended = true;
      s.reply = client.readToBackslash(seconds);
      return s;
    } else {
      s.why = "unexpected '" + marker + "'";
      s.reply = marker + client.readToBackslash(seconds);
      return s;
    }
  }
}

// Sends a scan command and reads what follows, as readScanStream does.
template <typename AfterFirst>
ScanStream readScan(ControllerClient& client, const std::string& command, AfterFirst afterFirstImage, double pause,
                    double seconds) {
  if (!client.send(command)) {
    ScanStream s;
    s.why = "send failed";
    return s;
  }
  return readScanStream(client, afterFirstImage, pause, seconds);
}

// The shutters' open flags as "GET_ILL_SHUTTERS;" or "GET_CAM_SHUTTERS;" reports them:
// name=open, ...
inline std::string openFlags(const std::string& reply) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (at <= reply.size()) {
    size_t end = reply.find_first_of(",\\", at);
    if (end == std::string::npos) end = reply.size();
    fields.push_back(reply.substr(at, end - at));
    at = end + 1;
  }
  std::string out;
  for (size_t i = 2; i + 3 < fields.size(); i += 4)
    out += (out.empty() ? "" : " ") + fields[i] + "=" + fields[i + 1];
  return out;
}

}  // namespace rktest
