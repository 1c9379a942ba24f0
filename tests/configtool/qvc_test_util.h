#pragma once
// A tool run in-process: an INI file (and PVCAM.INI) in a temporary software folder, a
// script of answers, and the console's output and error output kept for inspection.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "configtool/qvc_console.h"
#include "configtool/qvc_tool.h"
#include "tests/support/temp_dir.h"

namespace qvctest {

// Errors of the INI module, kept instead of printed.
std::vector<std::string>& iniErrors();

// A key's value as the controller reads it, or "<missing>" when it cannot be read.
std::string readKey(const std::string& path, const char* section, const char* key);

struct Run {
  Run(const std::string& ini, const std::string& answers, const std::string& pvcam = std::string());
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The key's value, or "<missing>" when it cannot be read.
  std::string value(const char* section, const char* key) const;
  std::string iniText() const;
  std::string pvcamText() const;

  rktest::TempDir dir;
  // The archive copies land in the root folder's config folder: the same software folder.
  rktest::RootFolder root{dir.path() / "rk200_qv"};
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

// One dialog step run in-process: (file, tool state, answers) -> written keys, questions and
// messages. The Dialog suite (dialogs_test.cpp) runs every case.
struct DialogCase {
  const char* name;
  int (*step)(CT_Tool&);
  const char* ini;
  std::function<void(CT_State&)> setup;
  const char* answers;
  std::vector<Key> keys;
  std::vector<const char*> output;  // texts the questions and messages must hold
  std::vector<const char*> errors;  // texts the error output must hold
  std::function<void(const CT_State&)> check;
};

class Dialog : public ::testing::TestWithParam<DialogCase> {};

// The test name of a case.
std::string caseName(const ::testing::TestParamInfo<DialogCase>& info);

// The archive copies of the tag in a config folder (their names carry date and time).
std::vector<std::filesystem::path> archives(const std::filesystem::path& configFolder, const std::string& tag);

// Checks every key of the INI file (or of PVCAM.INI).
void expectKeys(const Run& r, const std::vector<Key>& keys);
void expectPvcamKeys(const Run& r, const std::vector<Key>& keys);

}  // namespace qvctest
