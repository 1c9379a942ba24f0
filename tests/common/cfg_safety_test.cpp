// The INI file holds a microscope's calibrations: these tests check that no rewrite loses
// or half-writes it, whatever happens to the writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <thread>

#include "common/cfg.h"
#include "tests/common/cfg_fixture.h"

namespace {

namespace fs = std::filesystem;
using CfgSafety = cfgtest::IniFile;

std::string backupName(time_t when, const char* tag) {
  struct tm t;
  localtime_r(&when, &t);
  char name[64];
  snprintf(name, sizeof name, "rk200_qv_%04d-%02d-%02d-%02d%02d_%s", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, tag);
  return name;
}

// Runs fn in a child process and returns its exit status (the child never returns into the
// test, so the temporary folder is not removed twice).
template <typename Fn>
int inChild(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CfgSafety, RemovedSectionIsKeptInATimedBackup) {
  const std::string old = "[Stage]\nType = 1\n[Old]\nx = 1\n[Old]\ny = 2\n";
  put(old);
  time_t before = time(nullptr);
  ASSERT_EQ(CFG_iRemoveEntireSection(path.c_str(), "Old", 1, 1), 0);
  time_t after = time(nullptr);
  EXPECT_EQ(text(), "[Stage]\nType = 1\n");
  auto stray = strayFiles();
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_TRUE(stray[0] == backupName(before, "rmv") + ".ini" || stray[0] == backupName(after, "rmv") + ".ini")
      << stray[0];
  EXPECT_EQ(rktest::readFile(dir.path() / "config" / stray[0]), old);
}

TEST_F(CfgSafety, BackupNeverReplacesOneOfTheSameMinute) {
  put("new");
  // Earlier backups for this minute and the next, so a minute change during the test
  // does not matter.
  time_t now = time(nullptr);
  for (time_t t : {now, now + 60}) rktest::writeFile(dir.path() / "config" / (backupName(t, "qvcfg") + ".ini"), "old");
  ASSERT_EQ(CFG_iBackupConfigFile(path.c_str(), "qvcfg"), 0);
  ASSERT_EQ(CFG_iBackupConfigFile(path.c_str(), "qvcfg"), 0);
  int kept = 0, copies = 0;
  for (const std::string& name : strayFiles()) {
    std::string content = rktest::readFile(dir.path() / "config" / name);
    kept += content == "old";
    copies += content == "new";
    if (content == "new") {
      EXPECT_TRUE(name.find("_qvcfg_2.ini") != std::string::npos || name.find("_qvcfg_3.ini") != std::string::npos)
          << name;
    }
  }
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(CFG_iBackupConfigFile((dir.path() / "none.ini").c_str(), "x"), 1);
  EXPECT_FALSE(cfgtest::errors().empty());
}

TEST_F(CfgSafety, FailedWriteLeavesFileAndNoTemporary) {
  std::string big = "[Big]\n";
  for (int i = 0; i < 2000; ++i) big += "Key " + std::to_string(i) + " = " + std::to_string(i) + "\n";
  put(big);
  // The file size limit makes the write of the temporary file fail half-way.
  int status = inChild([&] {
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    signal(SIGXFSZ, SIG_IGN);
    return CFG_iWriteField(path.c_str(), "Big", "Key 0", "changed", 1, 1, 0, 0);
  });
  EXPECT_EQ(status, 12);
  EXPECT_EQ(text(), big);
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(CfgSafety, TemporaryOfAKilledWriterIsClearedByTheNextWrite) {
  put("[A]\nx = 1\n");
  rktest::writeFile(path + ".tmp.AbC123", "half");
  rktest::writeFile(dir.path() / "config" / "other.tmp.AbC123", "not ours");
  ASSERT_EQ(CFG_iWriteField(path.c_str(), "A", "x", "2", 1, 1, 0, 0), 0);
  EXPECT_EQ(strayFiles(), std::vector<std::string>{"other.tmp.AbC123"});
}

TEST_F(CfgSafety, ConcurrentWritersLoseNoUpdate) {
  put("[S]\n");
  auto writer = [&](char tag) {
    return [&, tag] {
      int failed = 0;
      for (int i = 0; i < 30; ++i) {
        std::string key = std::string(1, tag) + std::to_string(i);
        failed |= CFG_iWriteField(path.c_str(), "S", key.c_str(), "1", 1, 1, 0, 0);
      }
      return failed;
    };
  };
  pid_t a = fork();
  if (a == 0) _exit(writer('A')());
  EXPECT_EQ(inChild(writer('B')), 0);
  int status = 0;
  waitpid(a, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (char tag : {'A', 'B'})
    for (int i = 0; i < 30; ++i) EXPECT_EQ(read("S", (tag + std::to_string(i)).c_str()), "1") << tag << i;
}

TEST_F(CfgSafety, WriterKilledAtRandomLeavesAWholeFile) {
  constexpr int kKeys = 12;
  std::string ini = "[Motor]\n";
  for (int k = 0; k < kKeys; ++k) ini += "Key " + std::to_string(k) + " = v0\n";
  ini += "[Filler]\n";
  for (int i = 0; i < 4000; ++i) ini += "Calibration " + std::to_string(i) + " = 0.125 0.250 0.500\n";
  ini += "Last = end\n";
  put(ini);
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int n = 1;; ++n) {
        // Values of changing length, so a half-written file could not pass for a whole one.
        std::string value = "v" + std::string(static_cast<size_t>(n % 9), 'x') + std::to_string(n);
        std::string key = "Key " + std::to_string(n % kKeys);
        // The writer is killed at any point: only the file's wholeness afterwards counts.
        (void)CFG_iWriteField(path.c_str(), "Motor", key.c_str(), value.c_str(), 0, 1, 0, 0);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    CFG_vDropCache();
    for (int k = 0; k < kKeys; ++k) {
      std::string v = read("Motor", ("Key " + std::to_string(k)).c_str());
      EXPECT_EQ(v[0], 'v') << "round " << round << " key " << k << ": " << v;
    }
    EXPECT_EQ(read("Filler", "Calibration 3999"), "0.125 0.250 0.500");
    EXPECT_EQ(read("Filler", "Last"), "end");
  }
  ASSERT_EQ(CFG_iWriteField(path.c_str(), "Motor", "Key 0", "final", 0, 1, 0, 0), 0);
  EXPECT_EQ(read("Motor", "Key 0"), "final");
  EXPECT_TRUE(strayFiles().empty());
}

}  // namespace
