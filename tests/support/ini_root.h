#pragma once
#include <filesystem>
#include <string>

namespace rktest {

// This test process's root folder: a fresh temporary folder, made on first use; every call
// points $rk200_qv at it again.
const std::filesystem::path& processRoot();
// Writes <root>/config/rk200_qv.ini and empties the INI read cache.
void writeProcessIni(const std::string& text);

}  // namespace rktest
