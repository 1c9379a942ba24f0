#pragma once
// What the IO board receives from the controller in fixed sequences, for the tests that
// read the simulated board's transcript. Header-only.
#include <string>
#include <vector>

namespace rktest {

// The register reset of every open and of the close at shut-down: 40 commands.
inline std::vector<std::string> qvioResetCommands() {
  std::vector<std::string> out;
  for (int r : {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
                50, 2,  51, 52, 53, 4,  5,  54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 9,  14, 15})
    out.push_back("wreg(" + std::to_string(r) + ", 0)");
  return out;
}

}  // namespace rktest
