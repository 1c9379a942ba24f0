/*
 * Runs the current test alone in a new run of this same program, marked by an environment variable
 * that holds the test's full name. Inside that run the call returns true; elsewhere it starts the
 * run with a gtest filter, reports its result and returns false.
 */
#include "tests/support/fresh_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace rktest {

namespace {

// Names the test the new process is started for.
constexpr char kMarker[] = "RK_FRESH_PROCESS_TEST";

}  // namespace

bool inFreshProcess() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  const char* marked = getenv(kMarker);
  // Only an exact match with suite.name counts, so any other test still starts its own process.
  if (marked && name == marked) return true;

  TempDir dir;
  ChildIo io;
  io.out = dir.path() / "output.txt";
  ChildProcess child;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  bool started = child.start(self, {"--gtest_filter=" + name, "--gtest_color=no"}, io, environmentWith(kMarker, name));
  EXPECT_TRUE(started) << self;
  if (started) EXPECT_EQ(child.finish(240), 0) << name << " in a new process:\n" << child.out();
  // False even when the child passed: the caller ends the test here.
  return false;
}

}  // namespace rktest
