// The utilities that act on processes: thread priority and the backup archiver.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/cfg.h"
#include "common/utl.h"
#include "tests/common/cfg_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Runs the levels in order on a thread of its own (the test's thread keeps its priority):
// the last result and the thread's nice value afterwards.
std::pair<int, int> onFreshThread(std::vector<int> levels) {
  std::pair<int, int> out;
  // out is written only by the thread and read after join, so the caller sees the final values.
  std::thread([&] {
    for (int level : levels) out.first = UTL_iSetPriority(level);
    // With gettid and PRIO_PROCESS, Linux returns the nice value of that one thread, not of the
    // whole process.
    out.second = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  }).join();
  return out;
}

TEST(Priority, UnknownLevelIsRefused) {
  CaptureStderr();
  // Level 0 is no known level: the call returns 1 and writes the refusal to stderr.
  EXPECT_EQ(onFreshThread({0}).first, 1);
  EXPECT_NE(GetCapturedStderr().find("Invalid priority level. No fall-back available.\n"), std::string::npos);
}

int ownNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(Priority, LowLevelLowersTheCallingThreadOnly) {
  int before = ownNice();
  auto [result, niceValue] = onFreshThread({10});
  EXPECT_EQ(result, 0);
  // Level 10 gives nice 5; a thread already nicer than 5 may stay where it was, because lowering a
  // nice value needs privilege.
  EXPECT_TRUE(niceValue == 5 || (before > 5 && niceValue == before)) << niceValue;
  // The test's own thread is unchanged, so the setting touched only the fresh thread.
  EXPECT_EQ(ownNice(), before);
}

TEST(Priority, TimeCriticalThenNormalEndsNormalOrWhereARefusalLeftIt) {
  int before = ownNice();
  CaptureStderr();
  auto [result, niceValue] = onFreshThread({100, 50});
  std::string err = GetCapturedStderr();
  EXPECT_EQ(result, 0) << err;
  // Raising needs the privilege; refused, the thread stays where it was.
  EXPECT_TRUE(niceValue == 0 || niceValue == before) << niceValue << err;
}

// A root folder of its own with an archiver script at bin/zip, $rk200_qv pointing at it.
class Backup : public ::testing::Test {
 protected:
  void SetUp() override { useRoot(dir.path()); }
  // Tests call this again to move the root after SetUp; it creates bin/ and repoints the
  // configuration root.
  void useRoot(const fs::path& root) {
    root_ = root;
    fs::create_directories(root / "bin");
    rootFolder_.use(root);
  }
  // The archiver records its arguments and working folder there, then runs body.
  void archiver(const std::string& body) {
    fs::path p = root_ / "bin" / "zip";
    // The script records its arguments one per line and its working folder in files in the folder
    // it runs from, which the first test shows is the root.
    rktest::writeFile(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > archiver.args\npwd > archiver.cwd\n" + body + "\n");
    // Without the execute bit the archiver could not be started.
    chmod(p.c_str(), 0755);
  }
  std::vector<std::string> recordedArgs() const {
    std::vector<std::string> lines;
    std::string all = rktest::readFile(root_ / "archiver.args"), line;
    for (char c : all) {
      // printf ends every argument with a newline, so each argument becomes one complete line.
      if (c != '\n') line += c;
      else lines.push_back(line), line.clear();
    }
    return lines;
  }

  rktest::TempDir dir;
  fs::path root_;
  cfgtest::RootFolder rootFolder_;
  // Receives the archive's path from UTL_iMakeBackup.
  char zip[CFG_PATH_LEN] = "";
};

TEST_F(Backup, ArchiverRunsInTheRootFolderWithItsArguments) {
  // $2 is the archive path, so the archiver leaves a two-byte archive there.
  archiver("printf 'PK' > \"$2\"");
  EXPECT_EQ(UTL_iMakeBackup(zip, sizeof zip), 0);
  EXPECT_EQ(std::string(zip), (root_ / "temp/rk200_qv.zip").string());
  EXPECT_EQ(rktest::readFile(zip), "PK");
  std::vector<std::string> args = recordedArgs();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-ru1");
  EXPECT_EQ(args[1], zip);
  // args[2] is relative to the archiver's folder, so it is resolved from root_ before comparison.
  EXPECT_EQ(fs::weakly_canonical(root_ / args[2]), fs::weakly_canonical(CFG_sGetConfigFileName()))
      << "the INI file, named from the archiver's folder";
  EXPECT_EQ(args[3], "data");
  EXPECT_EQ(rktest::readFile(root_ / "archiver.cwd"), fs::canonical(root_).string() + "\n");
}

TEST_F(Backup, RootFolderNameIsNeverReadByAShell) {
  // If a shell read this name, the semicolon or $() would run touch and create one of the files
  // checked below.
  useRoot(dir.path() / "a b;touch injected;$(touch injected2)'\"");
  archiver("printf 'PK' > \"$2\"");
  EXPECT_EQ(UTL_iMakeBackup(zip, sizeof zip), 0);
  EXPECT_EQ(recordedArgs().at(1), (root_ / "temp/rk200_qv.zip").string());
  for (const char* f : {"injected", "injected2"}) {
    EXPECT_FALSE(fs::exists(dir.path() / f));
    EXPECT_FALSE(fs::exists(root_ / f));
  }
}

TEST_F(Backup, FailedArchiverCountsOnlyAnExistingArchive) {
  archiver("exit 12");
  CaptureStderr();
  // Exit code 12 with no archive present gives 1; once an archive file exists, the same failure
  // gives 0.
  EXPECT_EQ(UTL_iMakeBackup(zip, sizeof zip), 1);
  EXPECT_NE(GetCapturedStderr().find("ended with code 12"), std::string::npos);
  rktest::writeFile(zip, "old archive");
  EXPECT_EQ(UTL_iMakeBackup(zip, sizeof zip), 0);
}

TEST_F(Backup, MissingArchiverGivesNoArchive) {
  // No bin/zip script is written, so starting the archiver fails.
  CaptureStderr();
  EXPECT_EQ(UTL_iMakeBackup(zip, sizeof zip), 1);
  EXPECT_NE(GetCapturedStderr().find("Unable to start"), std::string::npos);
}

}  // namespace
