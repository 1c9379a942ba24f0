// links: rk_sim
// qvsim's control requests and device specifications from arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/sim_text.h"
#include "sim/simulator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  if (SIM_bUnescape(text, bytes)) {
    std::string back;
    if (!SIM_bUnescape(SIM_sEscape(bytes), back) || back != bytes) abort();
  }
  // The first line is a device description, the rest are requests.
  Simulator sim("/nonexistent/qvsim-fuzz");
  std::string error;
  sim.addDevice("scripted", error);
  sim.addDevice("scripted-serial:unit,port=COM1", error);
  size_t eol = text.find('\n');
  sim.addDevice(text.substr(0, eol), error);
  while (eol != std::string::npos) {
    size_t next = text.find('\n', eol + 1);
    sim.request(text.substr(eol + 1, next == std::string::npos ? std::string::npos : next - eol - 1));
    eol = next;
  }
  return 0;
}
