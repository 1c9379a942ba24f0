/*
 * Implements the in-process tool harness. Run writes the INI and PVCAM.INI into a temporary
 * software folder, collects the INI module's error messages in a list instead of printing them,
 * and drops the INI cache both when it is built and when it is destroyed. readKey reads a key with
 * the same CFG reader the controller uses, and the expect helpers compare lists of keys through
 * it.
 */
#include "tests/configtool/qvc_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/cfg.h"

namespace qvctest {

namespace {

// Set as the INI module's error printer by each Run and reset to nullptr by its destructor.
void keepError(const char* text) { iniErrors().emplace_back(text); }

void expectKeysIn(const std::string& path, const std::vector<Key>& keys) {
  for (const Key& k : keys)
    EXPECT_EQ(readKey(path, k.section, k.key), k.value ? k.value : "<missing>") << "[" << k.section << "] " << k.key;
}

}  // namespace

std::string readKey(const std::string& path, const char* section, const char* key) {
  char text[CFG_TEXT_LEN];
  // Any nonzero return code, such as a missing section or key, gives "<missing>" instead of the
  // text.
  int rc = CFG_iReadField(path.c_str(), section, key, text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, 0);
  return rc == 0 ? std::string(text) : std::string("<missing>");
}

void expectKeys(const Run& r, const std::vector<Key>& keys) { expectKeysIn(r.tool.iniPath, keys); }
void expectPvcamKeys(const Run& r, const std::vector<Key>& keys) { expectKeysIn(r.tool.pvcamPath, keys); }

std::vector<std::filesystem::path> archives(const std::filesystem::path& configFolder, const std::string& tag) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::directory_iterator(configFolder)) {
    std::string name = e.path().filename().string();
    // Only names of the form "rk200_qv_…_<tag>.ini" match, whatever date and time sit between the
    // two parts.
    if (name.starts_with("rk200_qv_") && name.ends_with("_" + tag + ".ini")) found.push_back(e.path());
  }
  return found;
}

std::string caseName(const ::testing::TestParamInfo<DialogCase>& info) { return info.param.name; }

std::vector<std::string>& iniErrors() {
  // A single list shared by all runs; each Run constructor clears it, so it holds only the current
  // run's errors.
  static std::vector<std::string> errors;
  return errors;
}

Run::Run(const std::string& ini, const std::string& answers, const std::string& pvcam)
    : in(answers), con(in, out, err), tool(con) {
  // The list is cleared and the error printer set before the files are written, so errors from
  // writing them are collected too.
  iniErrors().clear();
  CFG_vSetErrorPrint(keepError);
  CFG_vDropCache();
  tool.iniPath = dir.write("rk200_qv/config/rk200_qv.ini", ini);
  tool.pvcamPath = dir.write("rk200_qv/bin/PVCAM.INI", pvcam);
}

Run::~Run() {
  CFG_vDropCache();
  CFG_vSetErrorPrint(nullptr);
}

std::string Run::value(const char* section, const char* key) const { return readKey(tool.iniPath, section, key); }
std::string Run::iniText() const { return rktest::readFile(tool.iniPath); }
std::string Run::pvcamText() const { return rktest::readFile(tool.pvcamPath); }

}  // namespace qvctest
