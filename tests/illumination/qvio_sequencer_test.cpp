// The IO board's event sequencer: the program each pattern and trigger mode writes, read as
// the simulated board's transcript, and the MIC front that routes to it.
#include <limits>
#include <string>
#include <vector>

#include "illumination/mic.h"
#include "tests/illumination/qvio_fixture.h"
#include "tests/support/client_link.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using Strings = std::vector<std::string>;

// One call of the board function with its arrays.
struct Request {
  // Seconds, rounded to whole milliseconds at ten ticks each: 0.001 gives 10 ticks, 0.0005 also
  // 10, and 0.00049 gives 0.
  std::vector<double> exposures;
  std::vector<int> ssi;
  // In pattern 1 the whole list runs this many times and in pattern 2 each event is repeated this
  // many times; 0 gives no passes.
  int repeatCount = 1;
  int triggerMode = 0;
  int pattern = 1;
  // Pattern 3 takes each event's count from here instead of repeatCount, and a count of 0 skips
  // that event.
  std::vector<int> repeats;
  std::vector<int> light;
  // Multiplied by ten into ticks and added to each step of the list: 0.5 gives 5, 0.2 gives 2.
  double delay = 0;
};

// An empty vector goes to the board function as a null pointer, which is how a request leaves out
// an array its mode does not read.
const int* orNull(const std::vector<int>& v) { return v.empty() ? nullptr : v.data(); }

int setUp(const Request& r) {
  return QVIO_iSetupEventSequence(static_cast<int>(r.exposures.size()), r.exposures.data(), orNull(r.ssi),
                                  r.repeatCount, r.triggerMode, r.pattern, orNull(r.repeats), orNull(r.light),
                                  r.delay);
}

// Every programming pass that gets past the argument checks starts with these six commands,
// reading registers 2, 1 and 10 first.
const Strings kOpening{"rreg(2)", "rreg(1)", "rreg(10)", "res(-1)", "stb(100)", "wecc(32767)"};

Strings opening(std::initializer_list<const char*> program) {
  Strings s = kOpening;
  for (const char* c : program) s.push_back(c);
  return s;
}

class Sequencer : public rktest::QvioBoardTest {
 protected:
  void SetUp() override {
    QvioBoardTest::SetUp();
    // Zeroes the three registers the opening reads, so the step values in the expected programs
    // carry no bits left by an earlier test.
    for (int r : {1, 2, 10}) sim().ask("qvio.reg " + std::to_string(r) + " 0");
    mark();
  }
};

TEST_F(Sequencer, ProgramsFollowThePatternAndTriggerMode) {
  struct Case {
    const char* what;
    Request request;
    Strings program;
  };
  // In the first case the 0.1 s exposure is 1000 ticks and the 0.5 delay 5 ticks: the line writes
  // come at tick 5, the registers are reset at 1005, and weht ends the step there. Each following
  // step starts one tick after the previous one ends.
  const Case cases[] = {
      {"one light-engine event, lit after the delay",
       {{0.1}, {2}, 1, 1, 1, {}, {101}, 0.5},
       opening({"wewr(0,1,7360)", "wewr(5,2,4)", "wewr(5,10,9)", "wewr(1005,1,0)", "wewr(1005,10,0)",
                "wewr(1005,2,0)", "weht(1005)"})},
      {"transmitted light, laser and an unknown code",
       {{0.002, 0.003, 0.001}, {}, 1, 1, 1, {}, {102, 104, 99}, 0},
       opening({"wewr(0,1,7360)", "wetl(0,1)", "wewr(20,1,0)", "wetl(20,0)", "weht(20)", "wewr(21,1,7360)",
                "wewr(21,8,3)", "wewr(51,1,0)", "wewr(51,8,0)", "weht(51)", "wewr(52,1,7360)", "wewr(62,1,0)",
                "weht(62)"})},
      {"trigger mode 0 switches no light, twice through the list",
       {{0.001, 0.002}, {}, 2, 0, 1, {}, {}, 0},
       opening({"wewr(0,1,7360)", "wewr(10,1,0)", "weht(10)", "wewr(11,1,7360)", "wewr(31,1,0)", "weht(31)",
                "wewr(32,1,7360)", "wewr(42,1,0)", "weht(42)", "wewr(43,1,7360)", "wewr(63,1,0)", "weht(63)"})},
      {"trigger mode 2 leads the list once",
       {{0.001, 0.002}, {}, 1, 2, 1, {}, {}, 0},
       opening({"wewr(0,1,7360)", "wewr(10,1,0)", "weht(10)", "wewr(11,1,7360)", "wewr(21,1,0)", "weht(21)",
                "wewr(22,1,7360)", "wewr(42,1,0)", "weht(42)"})},
      {"trigger mode 2 leads every event of pattern 2",
       {{0.001, 0.002}, {}, 2, 2, 2, {}, {}, 0},
       opening({"wewr(0,1,7360)", "wewr(10,1,0)", "weht(10)", "wewr(11,1,7360)", "wewr(21,1,0)", "weht(21)",
                "wewr(22,1,7360)", "wewr(32,1,0)", "weht(32)", "wewr(33,1,7360)", "wewr(53,1,0)", "weht(53)",
                "wewr(54,1,7360)", "wewr(74,1,0)", "weht(74)", "wewr(75,1,7360)", "wewr(95,1,0)", "weht(95)"})},
      {"trigger mode 3 leads from tick 0; no passes",
       {{0.001}, {}, 0, 3, 1, {}, {}, 0},
       opening({"wewr(0,1,7360)", "wewr(10,1,0)", "weht(10)"})},
      {"trigger mode 3 before the list",
       {{0.001}, {}, 1, 3, 1, {}, {}, 0.2},
       opening({"wewr(0,1,7360)", "wewr(10,1,0)", "weht(10)", "wewr(11,1,7360)", "wewr(23,1,0)", "weht(23)"})},
      {"pattern 1 without passes",
       {{0.001}, {0}, 0, 1, 1, {}, {101}, 0},
       opening({})},
      {"pattern 3 repeats each event, skips a zero and adds the delay",
       {{0.001, 0.002, 0.003}, {0, 1, 2}, 9, 1, 3, {2, 0, 1}, {101, 101, 101}, 0.3},
       opening({"wewr(0,1,7360)", "wewr(13,1,0)", "weht(13)", "wewr(14,1,7360)", "wewr(27,1,0)", "weht(27)",
                "wewr(28,1,7360)", "wewr(61,1,0)", "weht(61)"})},
      {"an unknown pattern programs nothing",
       {{0.001}, {}, 1, 0, 4, {}, {}, 0},
       opening({})},
      {"half a millisecond rounds up, just below it down",
       {{0.0005, 0.00049}, {}, 1, 0, 1, {}, {}, 0},
       opening({"wewr(0,1,7360)", "wewr(10,1,0)", "weht(10)", "wewr(11,1,7360)", "wewr(11,1,0)", "weht(11)"})},
  };
  // Trigger mode 2 adds a lead step of the first exposure (10, 10, 20 ticks for pattern 1), and
  // with pattern 2 each event gets its own lead before its repeats (10, 10, 10, 20, 20, 20). Mode
  // 3's lead step takes no delay, so with delay 0.2 the next step lasts 12 ticks.
  for (const Case& c : cases) {
    EXPECT_EQ(setUp(c.request), 0) << c.what;
    // The programs are compared whole, so an extra, absent or reordered command fails the case.
    EXPECT_EQ(sent(), c.program) << c.what;
  }
}

TEST_F(Sequencer, StepsBuildOnTheRegistersReadFirst) {
  sim().ask("qvio.reg 1 256");
  sim().ask("qvio.reg 2 1");
  sim().ask("qvio.reg 10 8");
  mark();
  // Lines 7 and 9: the two bits of line 7, and a line the board does not have (unchanged).
  Request r{{0.001, 0.001}, {7, 9}, 1, 1, 1, {}, {101, 101}, 0};
  EXPECT_EQ(setUp(r), 0);
  // Register 1's 256 is ORed into 7360 to give 7616, and register 10's 8 becomes 9; at each step's
  // end every register gets back the value read: 256, 8 and 1.
  EXPECT_EQ(sent(), opening({"wewr(0,1,7616)", "wewr(0,2,19)", "wewr(0,10,9)", "wewr(10,1,256)", "wewr(10,10,8)",
                             "wewr(10,2,1)", "weht(10)", "wewr(11,1,7616)", "wewr(11,2,1)", "wewr(11,10,9)",
                             "wewr(21,1,256)", "wewr(21,10,8)", "wewr(21,2,1)", "weht(21)"}));
}

TEST_F(Sequencer, ARefusedCommandFailsThePassWhichStillRunsToItsEnd) {
  // The refusal hits the write at tick 5, yet all seven writes of the step are sent and the call
  // returns -1.
  sim().ask("qvio.fail wewr(5,");
  Request r{{0.1}, {2}, 1, 1, 1, {}, {101}, 0.5};
  EXPECT_EQ(setUp(r), -1);
  EXPECT_EQ(sent().size(), kOpening.size() + 7);
  // A refused read gives 0 for the register.
  sim().ask("qvio.clear");
  sim().ask("qvio.reg 1 256");
  sim().ask("qvio.fail rreg(1)");
  mark();
  r.light = {99};
  // With rreg(1) refused the register counts as 0, so the step writes 7360 without the 256, and
  // light code 99 adds no line writes.
  EXPECT_EQ(setUp(r), -1);
  EXPECT_EQ(sent(), opening({"wewr(0,1,7360)", "wewr(1005,1,0)", "weht(1005)"}));
}

TEST_F(Sequencer, RequestsThatLackWhatTheirModeReadsAreRefused) {
  struct Case {
    Request request;
    const char* error;
  };
  const Case cases[] = {
      {{{0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, {}, 1, 0, 1, {}, {}, 0},
       "QVIO_iSetupEventSequence: 6 events requested, at most 5 can be programmed.\n"},
      {{{0.1}, {}, 1, 0, 3, {}, {}, 0}, "QVIO_iSetupEventSequence: pattern 3 needs the repeats of every event.\n"},
      {{{0.1}, {}, 1, 1, 1, {}, {}, 0},
       "QVIO_iSetupEventSequence: trigger mode 1 needs the light code of every event.\n"},
      {{{0.1, 0.1}, {}, 1, 1, 1, {}, {102, 101}, 0},
       "QVIO_iSetupEventSequence: light code 101 needs the SSI line of its event.\n"},
  };
  // Each refused request prints one error line and returns -1, and no command of any of them
  // reaches the board.
  for (const Case& c : cases) {
    CaptureStderr();
    EXPECT_EQ(setUp(c.request), -1) << c.error;
    EXPECT_EQ(GetCapturedStderr(), c.error);
  }
  EXPECT_EQ(sent(), Strings{});
  // What the mode does not read may be missing: five events, no light codes in mode 0.
  EXPECT_EQ(setUp({{0.001, 0.001, 0.001, 0.001, 0.001}, {}, 0, 0, 1, {}, {}, 0}), 0);
}

// Exposures and repeats whose ticks the board's int counter cannot hold: refused before
// anything is sent, where the running tick would otherwise wrap past its end.
TEST_F(Sequencer, ProgramsBeyondTheBoardsCounterAreRefusedBeforeAnythingIsSent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const char* exposure = "an exposure of";
  const char* delay = "a delay of";
  const char* end = "the program would end at tick";
  struct Case {
    Request request;
    const char* error;
  };
  // An exposure of 1e6 s is 10^10 ticks, beyond the int limit of 2147483647; NaN, negative and
  // infinite values are refused in the same way.
  const Case cases[] = {
      {{{1e300}, {}, 1, 0, 1, {}, {}, 0}, exposure},
      {{{1e6}, {}, 1, 0, 1, {}, {}, 0}, exposure},
      {{{nan}, {}, 1, 0, 1, {}, {}, 0}, exposure},
      {{{-inf}, {}, 1, 0, 1, {}, {}, 0}, exposure},
      {{{-0.1}, {}, 1, 0, 1, {}, {}, 0}, exposure},
      {{{0.001}, {}, 1, 0, 1, {}, {}, inf}, delay},
      {{{0.001}, {}, 1, 0, 1, {}, {}, -1}, delay},
      // 200000 s fits one step, not two; the lead step of trigger mode 2 is the second.
      {{{200000}, {}, 2, 0, 1, {}, {}, 0}, end},
      {{{200000}, {}, 1, 2, 1, {}, {}, 0}, end},
      {{{200000}, {}, 1, 3, 2, {}, {}, 0}, end},
      {{{0.1, 0.1}, {}, 2147483647, 0, 2, {}, {}, 0}, end},
      {{{100000, 0.1}, {}, 1, 0, 3, {3, 0}, {}, 0}, end},
  };
  for (const Case& c : cases) {
    CaptureStderr();
    EXPECT_EQ(setUp(c.request), -1) << c.error;
    // Only the start of the reason is matched, wherever it appears in the error output.
    EXPECT_NE(GetCapturedStderr().find(c.error), std::string::npos) << c.error;
  }
  EXPECT_EQ(sent(), Strings{});
  // The longest single step that fits is programmed as asked.
  EXPECT_EQ(setUp({{214748.3}, {}, 1, 0, 1, {}, {}, 0}), 0);
  // 214748.3 s is 2147483000 ticks, 647 below the int limit.
  EXPECT_EQ(sent(), opening({"wewr(0,1,7360)", "wewr(2147483000,1,0)", "weht(2147483000)"}));
}

// A scan of many images is a program of millions of round trips: the client's "X" ends the
// pass within a few dozen commands (acknowledged), and fails it.
TEST_F(Sequencer, TheClientsAbortEndsALongPass) {
  rktest::LoopbackClient link;
  ASSERT_TRUE(link.connected);
  // The X is sent before the call starts, so it is already waiting when programming begins.
  ASSERT_TRUE(link.send("X"));
  CaptureStderr();
  // A million passes of one event come to three million step commands after the opening; the abort
  // stops the pass after 64.
  const int r = setUp({{0.001}, {}, 1000000, 0, 1, {}, {}, 0});
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(r, -1);
  EXPECT_NE(log.find("programming aborted after 64 commands"), std::string::npos) << log;
  EXPECT_LE(sent().size(), 66u);  // the step in progress is completed
  // The client receives these eight bytes as the acknowledgement of its abort.
  EXPECT_EQ(link.client.readExactly(8, 5), std::string("\xff\xff\x01\x01\xfe\xfe\x02\x02", 8));
}

TEST_F(Sequencer, StartAndStop) {
  EXPECT_EQ(QVIO_iStartEventSequence(), 0);
  EXPECT_EQ(sent(), (Strings{"res(0)", "eei(1)"}));
  EXPECT_EQ(QVIO_iStopEventSequence(), 0);
  EXPECT_EQ(sent(), (Strings{"stop()", "eei(0)"}));
  // Only the enable's reply decides.
  sim().ask("qvio.fail res(0)");
  EXPECT_EQ(QVIO_iStartEventSequence(), 0);
  sim().ask("qvio.fail eei");
  EXPECT_EQ(QVIO_iStartEventSequence(), -1);
  EXPECT_EQ(QVIO_iStopEventSequence(), -1);
}

TEST_F(Sequencer, TheMicFrontRoutesByModel) {
  const double exposure[] = {0.1};
  const int ssi[] = {2};
  const int light[] = {101};
  auto setUpFront = [&] { return MIC_iSetupEventSequence(1, exposure, ssi, 1, 1, 1, nullptr, light, 0.5); };
  // Chassis model 4 routes the MIC calls to this board.
  openBoard("[MIC]\nChassis Model = 4\n");
  ASSERT_EQ(MIC_iReadConfig(), 0);
  mark();
  EXPECT_EQ(setUpFront(), 0);
  EXPECT_EQ(MIC_iStartEventSequence(), 0);
  EXPECT_EQ(MIC_iStopEventSequence(), 0);
  // The six opening commands, the seven step commands, and two commands each for start and stop.
  EXPECT_EQ(sent().size(), kOpening.size() + 7 + 4);

  struct Case {
    int model;
    const char* setUp;
    const char* start;
    const char* stop;
  };
  const Case cases[] = {
      {2, "MIC_iSetupEventSequence: not implemented for parallel IO device.\n",
       "MIC_iStartEventSequence: not implemented for parallel IO device.\n",
       "MIC_iStopEventSequence: not implemented for parallel IO device.\n"},
      {0, "MIC_iSetupEventSequence: a MIC is not currently configured (0).\n",
       "MIC_iStartEventSequence: a MIC is not currently configured (0).\n",
       "MIC_iStopEventSequence: a MIC is not currently configured (0).\n"},
  };
  for (const Case& c : cases) {
    // Models 2 and 0 print one line per call and return 0, and none of their calls reach the
    // board.
    rktest::writeProcessIni("[MIC]\nChassis Model = " + std::to_string(c.model) + "\n");
    ASSERT_EQ(MIC_iReadConfig(), 0);
    CaptureStderr();
    EXPECT_EQ(setUpFront(), 0);
    EXPECT_EQ(MIC_iStartEventSequence(), 0);
    EXPECT_EQ(MIC_iStopEventSequence(), 0);
    EXPECT_EQ(GetCapturedStderr(), std::string(c.setUp) + c.start + c.stop);
  }
  EXPECT_EQ(sent(), Strings{});
  // An empty configuration is written and read again, so the model set here does not carry over to
  // later tests.
  rktest::writeProcessIni("");
  EXPECT_EQ(MIC_iReadConfig(), 0);
}

}  // namespace
