// links: rk_ctl
// The simulated focus board's commands, at any Z position (NaN and infinities included).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "controller/simusb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  double z = 0;
  if (size >= sizeof z) {
    memcpy(&z, data, sizeof z);
    data += sizeof z;
    size -= sizeof z;
  }
  SimSFIO board("/nonexistent/sweep10x.csv", [z] { return z; });
  std::string command(reinterpret_cast<const char*>(data), size);
  std::vector<char> text;
  std::vector<uint16_t> words;
  int n = board.transfer(command.c_str(), text, words);
  if (n != static_cast<int>(words.size())) __builtin_trap();
  return 0;
}
