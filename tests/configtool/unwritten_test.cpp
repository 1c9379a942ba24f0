// A run whose INI file does not take the changes says so and ends with its own exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "configtool/qvc_tool.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

namespace fs = std::filesystem;

// The demo's file, configured with Enter through every question after the confirmation: the
// same run on a writable file ends with 0 and leaves it byte for byte (layouts_test.cpp).
TEST(Unwritten, ARunTheFileDidNotTakeSaysSoAndEndsWithThree) {
  const std::string ini = rktest::readFile(fs::path(RK_SOURCE_DIR) / "demo/config/rk200_qv.ini");
  qvctest::Run r(ini, "y\n" + std::string(1000, '\n'));
  // Its lock a folder: no writer can open it, root included (the archive is a plain copy).
  const std::string lock = r.tool.iniPath + ".lock";
  fs::remove(lock);
  fs::create_directory(lock);
  EXPECT_EQ(CT_iMain({"-d", r.dir.str()}, r.con), 3) << r.err.str();
  EXPECT_EQ(r.iniText(), ini);
  const std::string err = r.err.str();
  EXPECT_NE(err.find("\nThe configuration file could not be written: "), std::string::npos) << err;
  EXPECT_NE(err.find(" change(s) were not saved; the file as it was is archived as "), std::string::npos) << err;
  EXPECT_EQ(r.out.str().find("Finished."), std::string::npos);
  EXPECT_GT(CT_iUnwrittenCount(), 0);
  fs::remove(lock);
}

}  // namespace
