#pragma once
// A tool run in-process: an INI file (and PVCAM.INI) in a temporary software folder, a
// script of answers, and the console's output and error output kept for inspection.
#include <sstream>
#include <string>
#include <vector>

#include "configtool/qvc_console.h"
#include "configtool/qvc_tool.h"
#include "tests/support/temp_dir.h"

namespace qvctest {

// Errors of the INI module, kept instead of printed.
std::vector<std::string>& iniErrors();

struct Run {
  Run(const std::string& ini, const std::string& answers, const std::string& pvcam = std::string());
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The key's value, or "<missing>" when it cannot be read.
  std::string value(const char* section, const char* key) const;
  std::string pvcamValue(const char* section, const char* key) const;
  std::string iniText() const;
  std::string pvcamText() const;

  rktest::TempDir dir;
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  CT_Console con;
  CT_Tool tool;
};

// One expected key: value nullptr means the key must be missing.
struct Key {
  const char* section;
  const char* key;
  const char* value;
};

}  // namespace qvctest
