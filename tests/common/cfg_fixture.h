#pragma once
// A root folder with config/rk200_qv.ini for the INI module's tests, the module's error
// output captured, and a few helpers to look at the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "tests/support/temp_dir.h"

namespace cfgtest {

inline std::vector<std::string>& errors() {
  static std::vector<std::string> list;
  return list;
}
inline void captureError(const char* text) { errors().emplace_back(text); }

using RootFolder = rktest::RootFolder;

class IniFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.use(dir.path());
    std::filesystem::create_directories(dir.path() / "config");
    path = (dir.path() / "config" / "rk200_qv.ini").string();
    CFG_vDropCache();
    CFG_vSetErrorPrint(captureError);
    errors().clear();
  }
  void TearDown() override {
    CFG_vDropCache();
    CFG_vSetErrorPrint(nullptr);
  }

  void put(const std::string& text) const { rktest::writeFile(path, text); }
  std::string text() const { return rktest::readFile(path); }
  // The value of a key as the reader sees it ("<status>" when it does not read).
  std::string read(const char* section, const char* key) const {
    char value[CFG_TEXT_LEN];
    int status = CFG_iReadField(path.c_str(), section, key, value, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, 0);
    return status == 0 ? std::string(value) : "<" + std::to_string(status) + ">";
  }
  struct Value {
    const char* section;
    const char* key;
    const char* value;  // as read(): "<status>" when it must not read
  };
  void expectValues(std::initializer_list<Value> values) const {
    for (const Value& v : values) EXPECT_EQ(read(v.section, v.key), v.value) << "[" << v.section << "] " << v.key;
  }
  // Names in the config folder other than the INI file and its lock file.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "config")) {
      std::string name = e.path().filename().string();
      if (name != "rk200_qv.ini" && name != "rk200_qv.ini.lock") names.push_back(name);
    }
    return names;
  }

  rktest::TempDir dir;
  std::string path;

 private:
  RootFolder root_;
};

}  // namespace cfgtest
