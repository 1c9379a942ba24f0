#pragma once
#include <filesystem>
#include <string>

namespace rktest {

// This test process's root folder: $rk200_qv pointed at a fresh temporary folder on first
// use. The INI file name is fixed at its first use in a process, so every test of the
// process shares the folder.
const std::filesystem::path& processRoot();
// Writes <root>/config/rk200_qv.ini and empties the INI read cache.
void writeProcessIni(const std::string& text);

}  // namespace rktest
