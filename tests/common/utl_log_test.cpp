// The log file: level gating, rotation, fallback and message length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/utl_log.h"
#include "tests/common/cfg_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// Each test gets its own root folder with a log subfolder and starts at level 0; TearDown closes
// the log so the next test opens a fresh one.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.use(dir.path());
    std::filesystem::create_directories(dir.path() / "log");
    // g_LogLevel is a global shared by all tests, so it is reset both here and in TearDown.
    g_LogLevel = 0;
  }
  void TearDown() override {
    UTL_iCloseLog();
    g_LogLevel = 0;
  }
  std::string log() const { return dir.read("log/rk200_qv.log"); }
  rktest::TempDir dir;

 private:
  cfgtest::RootFolder root_;
};

TEST_F(Log, InformationReachesTheFileFromLevel1) {
  ASSERT_EQ(UTL_iOpenLog(), 0);
  UTL_vLogInfo("quiet %d\n", 0);
  g_LogLevel = 1;
  UTL_vLogInfo("loud %d\n", 1);
  UTL_vLogError("bad %s\n", "thing");
  UTL_vLogWrite("plain\n", 0);
  std::string text = log();
  EXPECT_EQ(text.find("quiet 0"), std::string::npos);
  EXPECT_NE(text.find("loud 1\n"), std::string::npos);
  EXPECT_NE(text.find("\n bad thing\n"), std::string::npos);  // after its date line
  EXPECT_NE(text.find("plain\n"), std::string::npos);
  // rfind at position 0 checks that the file begins with the banner written on open.
  EXPECT_EQ(text.rfind("======================================================\nInstrument Controller Log (rk200_qv, ", 0),
            0u);
}

TEST_F(Log, EchoedWriteAppearsTwiceAboveLevel0) {
  ASSERT_EQ(UTL_iOpenLog(), 0);
  g_LogLevel = 2;
  // With the echo flag set and a level above 0 the line is written twice; the second search starts
  // past the first hit.
  UTL_vLogWrite("twice\n", 1);
  std::string text = log();
  size_t first = text.find("twice\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("twice\n", first + 1), std::string::npos);
}

TEST_F(Log, DebugSinkWritesOnlyAtOrAboveTheLevel) {
  ASSERT_EQ(UTL_iOpenLog(), 0);
  g_LogLevel = 3;
  // Level 2 is below the level 3 now set, so only the second call is written, as " level file:line
  // function:> text".
  UTL_vLogDebug(2, "f.cpp", 7, "fn", "low");
  UTL_vLogDebug(3, "f.cpp", 8, "fn", "high");
  std::string text = log();
  EXPECT_EQ(text.find("low"), std::string::npos);
  EXPECT_NE(text.find(" 3 f.cpp:8 fn:> high\n"), std::string::npos);
}

TEST_F(Log, LongMessageIsCutTo1023Characters) {
  ASSERT_EQ(UTL_iOpenLog(), 0);
  // The 2000-character argument is cut so that a run of 1023 'm's appears but a run of 1024 does
  // not.
  UTL_vLogWriteF(0, "%s", std::string(2000, 'm').c_str());
  std::string text = log();
  EXPECT_NE(text.find(std::string(1023, 'm')), std::string::npos);
  EXPECT_EQ(text.find(std::string(1024, 'm')), std::string::npos);
}

TEST_F(Log, LargeLogIsKeptAsTheOldLogAndRestarted) {
  // A file of 5242881 bytes counts as large: opening moves it whole to rk200_qv_old.log and starts
  // a new file holding little more than the banner.
  dir.write("log/rk200_qv.log", std::string(5242881, 'x'));
  ASSERT_EQ(UTL_iOpenLog(), 0);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "log" / "rk200_qv_old.log"), 5242881u);
  EXPECT_LT(log().size(), 1000u);
}

TEST_F(Log, MissingLogFolderFallsBackBesideTheRoot) {
  std::filesystem::remove_all(dir.path() / "log");
  ASSERT_EQ(UTL_iOpenLog(), 0);
  // Without log/, the path is the root folder's own path plus ".log", outside the temporary
  // folder, so the test removes that file itself.
  EXPECT_EQ(std::string(UTL_sGetLogPath()), dir.str() + ".log");
  UTL_iCloseLog();
  std::filesystem::remove(dir.str() + ".log");
}

}  // namespace
