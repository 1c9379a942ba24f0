#include "tests/support/ini_root.h"

#include <stdlib.h>

#include "common/cfg.h"
#include "tests/support/temp_dir.h"

namespace rktest {

const std::filesystem::path& processRoot() {
  static TempDir root;
  // Set on every use: other tests of the same process point rk200_qv at their own folders.
  setenv("rk200_qv", root.str().c_str(), 1);
  return root.path();
}

void writeProcessIni(const std::string& text) {
  writeFile(processRoot() / "config" / "rk200_qv.ini", text);
  CFG_vDropCache();
}

}  // namespace rktest
