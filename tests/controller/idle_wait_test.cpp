// How long an idle pass of the main loop sleeps, what ends the sleep early, and that the
// timed chores still run on time, all on a scripted clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "controller/com_command.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "stage/tm_motor.h"
#include "tests/controller/core_fixture.h"

namespace {

double s_now = 0;
double scriptedClock() { return s_now; }

// Loop-clock times of each chore call, by function name.
std::map<std::string, std::vector<double>> s_calls;
int recordChore(const char* call) {
  std::string name(call);
  name = name.substr(0, name.find('('));
  s_calls[name].push_back(s_now);
  // The real stroke clears the pending group whenever it waits for it.
  if (name == "TM_iWaitAxisGroup") g_PendingLmcGroup = 0;
  return 0;
}

// Console keys from a pipe (so the test's own standard input never ends a wait), the loop on
// a scripted clock, and every chore run once at t = 1000: the lasers are next due at 1000.5.
class IdleWait : public rktest::ConsolePipe {
 protected:
  void SetUp() override {
    rktest::ConsolePipe::SetUp();
    resetMotion();
    s_calls.clear();
    s_now = 1000;
    MAIN_vSetClock(scriptedClock);
    UTL_vPeriodicTasks();
  }
  void TearDown() override {
    IN_vSetCallRecorder(nullptr);
    MAIN_vSetClock(nullptr);
    resetMotion();
    for (int fd : pipe_) {
      MAIN_vUnwatchDescriptor(fd);
      if (fd >= 0) close(fd);
    }
    rktest::ConsolePipe::TearDown();
  }

 public:
  static void resetMotion() {
    g_SpeedsChanged = 0;
    g_PendingLmcGroup = 0;
    g_LastMoveTime = 0;
    g_LmcDelay = 0;
    g_ConsoleCommandPending = 0;
    g_StageMotorCount = 0;
  }
  // A watched descriptor, readable when ready.
  void watchPipe(bool ready) {
    ASSERT_EQ(pipe(pipe_), 0);
    if (ready) {
      ASSERT_EQ(write(pipe_[1], "x", 1), 1);
    }
    MAIN_vWatchDescriptor(pipe_[0]);
  }
  void typeKeys(const std::string& keys) { type(keys); }
  void keysBuffered() {
    type("ab");
    ASSERT_EQ(KP_iKeyPressed(), 1);  // the keys now wait in the console's own buffer
  }
  // Runs idle passes until the clock reaches `until`, each followed by the wait it asks for.
  int runIdlePasses(double until) {
    int passes = 0;
    while (s_now <= until && passes < 10000) {
      UTL_vPeriodicTasks();
      ++passes;
      s_now += MAIN_dIdleWaitSeconds();
    }
    return passes;
  }

  int pipe_[2] = {-1, -1};
  MotorRecord movingMotor_;
};

struct WaitCase {
  const char* name;
  std::function<void(IdleWait*)> setup;
  double seconds;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class IdleWaitLength : public IdleWait, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(IdleWaitLength, LastsUntilTheEarliestDueTime) {
  GetParam().setup(this);
  EXPECT_NEAR(MAIN_dIdleWaitSeconds(), GetParam().seconds, 1e-9);
}

const WaitCase kWaitCases[] = {
    {"NoChoreDueSoon", [](IdleWait*) {}, 0.5},
    {"ChoreDueIn0_3s", [](IdleWait*) { s_now = 1000.2; }, 0.3},
    {"ChoreOverdue", [](IdleWait*) { s_now = 1003; }, 0},
    {"PendingLmcStroke",
     [](IdleWait*) {
       g_PendingLmcGroup = 7;
       g_LastMoveTime = 999.9;
       g_LmcDelay = 0.25;
     },
     0.151},  // once the quiet time is exceeded: one millisecond tick past it
    {"LmcStrokeFellDueAfterTheChoresRan",
     [](IdleWait*) {
       g_PendingLmcGroup = 7;
       g_LastMoveTime = 999.9;
       g_LmcDelay = 0.25;
       s_now = 1000.2;
     },
     0},
    {"LmcStrokeAfterTheJoystickNotYetDue",
     [](IdleWait*) {
       g_PendingLmcGroup = 7;
       g_LastMoveTime = 1000;
       g_LmcDelay = 10;
     },
     0.5},
    {"LmcStrokeHeldUpByAMovingStage",
     [](IdleWait* t) {
       t->movingMotor_.busy = 1;
       g_StageMotorList[0] = &t->movingMotor_;
       g_StageMotorCount = 1;
       g_PendingLmcGroup = 4;
       g_LastMoveTime = 990;
       g_LmcDelay = 0;
     },
     0.1},
    {"LmcStrokeAfterAStrokeRan",
     [](IdleWait*) {
       g_PendingLmcGroup = 7;
       g_LastMoveTime = 999;
       g_LmcDelay = -FLT_MAX;
     },
     0.1},
    {"SpeedRestorePending", [](IdleWait*) { g_SpeedsChanged = 1; }, 0.1},
    {"ModuleWakeBy", [](IdleWait*) { MAIN_vWakeBy(0.02); }, 0.02},
    {"EarliestWakeByWins",
     [](IdleWait*) {
       MAIN_vWakeBy(0.3);
       MAIN_vWakeBy(0.05);
       MAIN_vWakeBy(0.2);
     },
     0.05},
    {"LaterWakeByDoesNotPutOffAChore", [](IdleWait*) { MAIN_vWakeBy(3); }, 0.5},
    {"NegativeWakeByMeansNow", [](IdleWait*) { MAIN_vWakeBy(-1); }, 0},
    {"ConsoleCommandLinePending", [](IdleWait*) { g_ConsoleCommandPending = 1; }, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, IdleWaitLength, ::testing::ValuesIn(kWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct InputCase {
  const char* name;
  std::function<void(IdleWait*)> setup;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class IdleWaitInput : public IdleWait, public ::testing::WithParamInterface<InputCase> {};

// The wait would last 0.5 s; input ends it, which it reports (a wait that ran out reports 0).
TEST_P(IdleWaitInput, EndsTheWaitAtOnce) {
  GetParam().setup(this);
  EXPECT_EQ(MAIN_iIdleWait(), 1);
}

const InputCase kInputCases[] = {
    {"WatchedDescriptorReadable", [](IdleWait* t) { t->watchPipe(true); }},
    {"KeysBuffered", [](IdleWait* t) { t->keysBuffered(); }},
    {"ConsoleKeyArrives", [](IdleWait* t) { t->typeKeys("k"); }},
    {"LoopWoken", [](IdleWait*) { MAIN_vWakeLoop(); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, IdleWaitInput, ::testing::ValuesIn(kInputCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdleWait, QuietDescriptorsAndAnUnwatchedOneLetTheWaitRunOut) {
  int other[2];
  ASSERT_EQ(pipe(other), 0);
  watchPipe(false);
  MAIN_vWatchDescriptor(other[0]);
  ASSERT_EQ(write(other[1], "x", 1), 1);
  MAIN_vUnwatchDescriptor(other[0]);
  MAIN_vWakeBy(0.01);
  EXPECT_EQ(MAIN_iIdleWait(), 0);
  close(other[0]);
  close(other[1]);
}

TEST_F(IdleWait, AWakeUpAndAWakeByEndOnlyTheNextWait) {
  MAIN_vWakeLoop();
  MAIN_vWakeBy(0.01);
  EXPECT_EQ(MAIN_iIdleWait(), 1);
  // The wake-up has been taken and the request forgotten: the next wait lasts until a chore.
  EXPECT_NEAR(MAIN_dIdleWaitSeconds(), 0.5, 1e-9);
  MAIN_vWakeBy(0.01);
  EXPECT_EQ(MAIN_iIdleWait(), 0);
}

TEST_F(IdleWait, AnotherThreadWakesALongWait) {
  std::thread closer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MAIN_vWakeLoop();
  });
  EXPECT_EQ(MAIN_iWaitForInput(120000), 1);
  closer.join();
}

TEST_F(IdleWait, TimedChoresRunOnTimeWhileTheLoopSleepsBetweenThem) {
  s_now = 2000;
  MAIN_vSetClock(scriptedClock);
  IN_vSetCallRecorder(recordChore);
  int passes = runIdlePasses(2010);
  std::vector<double> lasers, supervision;
  for (int i = 0; i <= 20; ++i) lasers.push_back(2000 + 0.5 * i);
  for (int i = 0; i <= 2; ++i) supervision.push_back(2000 + 5 * i);
  EXPECT_EQ(s_calls["LASER_vCheckChassis"], lasers);
  EXPECT_EQ(s_calls["TM_iCheckMotorStatus"], supervision);
  EXPECT_EQ(s_calls["CAM_iCheckTemperature"], supervision);
  EXPECT_EQ(passes, 21);  // one pass per laser check: the others fall on the same passes
}

TEST_F(IdleWait, PendingLmcStrokeRunsWhenTheQuietTimeIsOver) {
  s_now = 3000;
  MAIN_vSetClock(scriptedClock);
  IN_vSetCallRecorder(recordChore);
  g_PendingLmcGroup = 7;
  g_LastMoveTime = 3000.2;
  g_LmcDelay = 1.5;
  runIdlePasses(3003);
  ASSERT_EQ(s_calls["TM_iWaitAxisGroup"].size(), 1u);
  EXPECT_NEAR(s_calls["TM_iWaitAxisGroup"][0], 3001.701, 1e-9);
}

}  // namespace
