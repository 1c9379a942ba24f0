// links: rk_sim
// The simulated stage motor controller: any commands and fault requests, at growing times.
// Every command gets its replies at once and none of them is empty (an empty transfer would
// be lost, and a host reading the queue would take the next command's reply instead).
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/sim_tm32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SimTm32 dev("tm32");
  std::string text(reinterpret_cast<const char*>(data), size);
  double now = 0;
  size_t at = 0;
  // One line each: "#verb args" is a request, anything else a command (CR added).
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    at = eol == std::string::npos ? text.size() : eol + 1;
    if (!line.empty() && line[0] == '#') {
      size_t blank = line.find(' ');
      SimReply reply;
      dev.control(line.substr(1, blank == std::string::npos ? std::string::npos : blank - 1),
                  blank == std::string::npos ? "" : line.substr(blank + 1), reply);
      continue;
    }
    now += static_cast<double>(line.size() % 7) * 0.05;
    for (const std::string& reply : dev.answer(line + "\r", now))
      if (reply.empty()) __builtin_trap();
  }
  return 0;
}
