// The focus-tracking board end to end: the controller on an emulated stage with the board
// unconfigured, simulated in the controller's own process ("Type" -1), or served by qvsim.
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"

namespace {

using rktest::ControllerClient;
using rktest::ControllerTest;
using Strings = std::vector<std::string>;

// Every device command answers this while the board is not open; like all replies it ends in the
// backslash that closes an answer.
const char* kNotOpen = "!SFIO device is not open.\n\\";
// An emulated stage with one Z motor.
const char* kZStage =
    "[Stage Configuration]\nNumber of Z Motors = 1\n"
    "[Z Axis Motor]\nAxis Name = Z\nMotor Number = 8\nMotion Source = Motorized\nMotor Type = 1\n"
    "Motor Gain = 1\nMinimum Position = -2000\nMaximum Position = 2000\n";

// Matches the whole text, so every pattern must also cover the closing backslash of a reply.
bool matches(const std::string& text, const char* pattern) { return std::regex_match(text, std::regex(pattern)); }

class SfioE2e : public ControllerTest {
 protected:
  // The controller with [Sharpwell Auto Focus] holding keys, past its handshake.
  ControllerClient startWith(const std::string& keys) {
    // The board's section comes after the one-motor Z stage, and keys become its entries;
    // connectAndInit then gets the client past the handshake before any board command is sent.
    start({}, std::string(kZStage) + "[Sharpwell Auto Focus]\n" + keys);
    return connectAndInit();
  }
  // Splits on '\n' only: a carriage return stays in its line, and text after the last newline is
  // dropped, so only complete lines are counted.
  Strings lines(const std::filesystem::path& file) {
    Strings out;
    std::string text = rktest::readFile(file), line;
    for (char c : text) {
      if (c != '\n') line += c;
      else out.push_back(std::exchange(line, ""));
    }
    return out;
  }
  // One "SFIO_MEASURE" of point 0.
  static double measure(ControllerClient& client) {
    // The reply must have exactly six decimals before the backslash; atof stops at the backslash,
    // so the number alone is returned (0 when the reply holds none).
    std::string reply = client.request("SFIO_MEASURE,0;");
    EXPECT_TRUE(matches(reply, R"(-?\d+\.\d{6}\\)")) << reply;
    return atof(reply.c_str());
  }
  // Counts commas plus one: an empty line counts as one field, and no quoting is taken into
  // account.
  static size_t fields(const std::string& line) { return static_cast<size_t>(std::count(line.begin(), line.end(), ',')) + 1; }
};

TEST_F(SfioE2e, AnUnconfiguredBoardAnswersThatItIsNotOpen) {
  ControllerClient client = startWith("Type = 0\n");
  // An unconfigured board reports 0 with an empty version after the comma.
  EXPECT_EQ(client.request("SFIO_INFO;"), "0,\\");
  for (const char* c : {"SFIO_SET,0,1;", "SFIO_MEASURE,0;", "SFIO_LUT_MOVE;", "SFIO_FF_VAL;"})
    EXPECT_EQ(client.request(c), kNotOpen) << c;
  // SFIO_OPEN answers success here, yet SFIO_INFO still reports the board as not open.
  EXPECT_EQ(client.request("SFIO_OPEN;"), "\\");
  EXPECT_EQ(client.request("SFIO_INFO;"), "0,\\");
  // Without an argument the command answers its usage line, with the limit in force in brackets.
  EXPECT_EQ(client.request("SFIO_SET_MOVE_LIMIT;"), "\"SFIO_SET_MOVE_LIMIT,limit (200.000000)\"\n\\");
  // With no sweep read, any sweep id is unknown and is answered 0.
  EXPECT_EQ(client.request("SFIO_LUT_FIND,none;"), "0\\");
}

TEST_F(SfioE2e, TheSimulatedBoardMeasuresAndRefusesUnknownPoints) {
  ControllerClient client = startWith("Type = -1\n");
  // The start-up lines are read from standard output once the handshake is done, so they are all
  // there by now.
  std::string out = controller.out();
  for (const char* line : {" - Sharpwell Auto Focus Simulation Enabled...", "Opened SFIO device.",
                           " - SFIO HW Version ~3.141."})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  EXPECT_EQ(client.request("SFIO_INFO;"), "1,~3.141\\");
  EXPECT_EQ(client.request("SFIO_SET,0,1.0;"), "\\");
  // Point 0 has just been set at the current Z, so its error reads exactly zero.
  EXPECT_EQ(client.request("SFIO_MEASURE,0;"), "0.000000\\");
  // 0.3 above the point the error is about as much; maintenance moves it back.
  EXPECT_EQ(client.request("RZ,0.3;"), "\\");
  EXPECT_NEAR(measure(client), 0.32, 0.03);
  // The second field of the reply is checked to lie between 1 and 5, the last argument.
  std::string maintained = client.request("SFIO_MAINTAIN,0,0.05,5;");
  EXPECT_TRUE(matches(maintained, R"(-?\d+\.\d{6},[1-5]\\)")) << maintained;
  EXPECT_LT(std::fabs(measure(client)), 0.05);
  // A trailing count asks for statistics over that many readings instead of a single value.
  std::string stats = client.request("SFIO_MEASURE,0,4;");
  EXPECT_TRUE(matches(stats, R"(avg,-?\d+\.\d{6},min,-?\d+\.\d{6},max,-?\d+\.\d{6},stddev,\d+\.\d{6}\\)")) << stats;
  EXPECT_EQ(client.request("SFIO_MAINTAIN,7;"), "!ERROR: point 7 has not been set.  Use the SFIO_SET command.\n\\");
}

TEST_F(SfioE2e, AZSweepStreamsItsProgressAndLeavesItsFiles) {
  ControllerClient client = startWith("Type = -1\n");
  // The reply stream: the start marker's backslash, "S", progress from 2 to 16, then 100, "E" and
  // the closing backslash.
  std::string expected = "\\S";
  for (int p = 2; p <= 16; ++p) expected += "PC," + std::to_string(p) + ";";
  expected += "PC,100;E\\";
  // request returns only up to the first backslash, so the rest of the stream is read separately
  // and joined.
  std::string streamed = client.request("SFIO_ZSWEEP,-2,2,0.25,e2e;");  // the start marker's backslash
  EXPECT_EQ(streamed + client.readToBackslash(), expected);
  // -2 to 2 in steps of 0.25 gives 16 rows, the first at -2 and the last at 1.75: the end value
  // itself is not sampled.
  Strings rows = lines(root.path() / "data" / "sfio" / "e2eW.csv");
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_EQ(rows.front().substr(0, 3), "-2,");
  EXPECT_EQ(rows.back().substr(0, 5), "1.75,");
  for (const std::string& r : rows) EXPECT_EQ(fields(r), 11u) << r;
  // The board saw the Z move: its windows differ along the sweep.
  EXPECT_NE(rows.front().substr(rows.front().find(',')), rows.back().substr(rows.back().find(',')));
  // Once the sweep has finished, the stage stands at the origin again.
  EXPECT_EQ(client.request("C;"), "0.000,0.000,0.000\\");
  Strings raw = lines(root.path() / "rawSweep.csv");
  ASSERT_EQ(raw.size(), 16u);
  // The raw file keeps one row per step, each with 251 fields.
  EXPECT_EQ(fields(raw[0]), 251u);

  // The finished sweep is now known by its id, and reading it back logs its 16 samples.
  EXPECT_EQ(client.request("SFIO_LUT_FIND,e2e;"), "1\\");
  EXPECT_EQ(client.request("SFIO_READSWEEP,e2e;"), "\\");
  EXPECT_NE(root.logText().find("Read 16 samples from e2e"), std::string::npos);
  EXPECT_EQ(client.request("SFIO_SET,0,1;"), "\\");
  std::string lut = client.request("SFIO_LUT_MOVE,0;");
  EXPECT_TRUE(matches(lut, R"(-?\d+\.\d{6},0\\)")) << lut;
}

TEST_F(SfioE2e, AnAbortedZSweepStopsSilentlyWhereItIs) {
  ControllerClient client = startWith("Type = -1\n");
  // 100 units in steps of 0.001 makes a sweep long enough that the "X" arrives while it is still
  // running.
  EXPECT_EQ(client.request("SFIO_ZSWEEP,-50,50,0.001,long;"), "\\");  // the start marker
  ASSERT_TRUE(client.send("X"));
  std::string rest = client.readToBackslash(kTimeout);
  // "S", some progress, "E" and the reply: no abort acknowledgement.
  EXPECT_TRUE(matches(rest, R"(S(PC,\d+;)*E\\)")) << rest;
  // The cut-short sweep leaves no results file, although the raw file is still written.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "data" / "sfio" / "longW.csv"));
  EXPECT_TRUE(std::filesystem::exists(root.path() / "rawSweep.csv"));
  // The stage stays where the sweep stopped and is not sent back to the origin.
  EXPECT_NE(client.request("C;"), "0.000,0.000,0.000\\");
}

TEST_F(SfioE2e, SampleLogsAndSyntaxRefusals) {
  ControllerClient client = startWith("Type = -1\n");
  // Three samples are taken for the count -3, and the reply is the progress-and-end stream alone.
  EXPECT_EQ(client.request("SFIO_SAMPLE,-3,adc;"), "PC,100;E\\");
  Strings raw = lines(root.path() / "rawSweep.csv");
  ASSERT_EQ(raw.size(), 3u);
  // Each raw row holds exactly two fields, and its second field is its index: 0, 1, 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(raw[i].substr(raw[i].find(',')), "," + std::to_string(i)) << raw[i];

  const char* syntax = "!SYNTAX ERROR: use \"SFIO_ZSWEEP,zBegin,zEnd,dz,sweep_id\"\n\\";
  // A step of zero and a sweep id holding a path both get the syntax refusal.
  EXPECT_EQ(client.request("SFIO_ZSWEEP,0,1,0,z;"), syntax);
  EXPECT_EQ(client.request("SFIO_ZSWEEP,0,1,0.5,../x;"), syntax);
  // The bounds are exclusive, so 10 is refused; the accepted 5 is written to the ini file right
  // after Type.
  EXPECT_EQ(client.request("SFIO_SET_WINDOW_OFFSET,10;"), "!ERROR: window offset should be 0 < offset < 10.\n\\");
  EXPECT_EQ(client.request("SFIO_SET_WINDOW_OFFSET,5;"), "\\");
  std::string ini = rktest::readFile(root.iniPath());
  EXPECT_NE(ini.find("[Sharpwell Auto Focus]\nType = -1\nWindow Offset = 5"), std::string::npos) << ini;
}

TEST_F(SfioE2e, TheWatchDisplayPrintsOnIdlePasses) {
  ControllerClient client = startWith("Type = -1\n");
  EXPECT_EQ(client.request("SFIO_WATCH;"), "\\");
  // Position and score of the best sweep row (none read: 0 and -1), the error against an
  // empty point 0, the peak code and the max/min ratio; the line ends in a carriage return.
  ASSERT_TRUE(controller.waitForOutput("     0.00 -1.000           ;   0.00 ;      6 ; ", kTimeout));
  std::string out = controller.out();
  // Finds the first line end after the watch line and checks that it is the carriage return, so no
  // newline comes first.
  size_t at = out.find(" ;      6 ; ");
  EXPECT_EQ(out.find_first_of("\r\n", at), out.find('\r', at));
  EXPECT_EQ(client.request("SFIO_FINDFOCUS,1,9.5;"), "\\");
  std::string value = client.request("SFIO_FF_VAL;");
  // The focus value is answered with exactly one decimal.
  EXPECT_TRUE(matches(value, R"(\d+\.\d\\)")) << value;
}

// The board in qvsim, over the USB transport.
class SfioQvsim : public SfioE2e {
 protected:
  // The simulator folder is put in the environment before the test body calls start, so the
  // controller reaches the board through qvsim.
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"sfio"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  // Removes the variable so that later tests start without the simulator folder.
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }
  // The commands the board has received since the last look, without their CR.
  Strings sent() { return sim->newCommands("sfio"); }
  // The same, gathered until they end with tail (the idle chore runs in its own time).
  Strings sentUntil(const Strings& tail) {
    Strings all;
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      for (std::string& c : sent()) all.push_back(std::move(c));
      // The size check comes first, so that stepping back tail.size() from the end stays inside
      // all; on timeout the gathered commands are returned as they stand, and the caller's
      // comparison then fails, showing them.
      bool done = all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - static_cast<long>(tail.size()));
      if (done || rktest::secondsSince(t0) > kTimeout) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(SfioQvsim, TheBoardIsStartedMeasuredIdledAndClosedOverUsb) {
  ControllerClient client = startWith("Type = 1\nVelocity = 1\nLaser Power = 2500\n");
  // The configured Laser Power 2500 shows up as the argument of AFI.
  Strings start = {"AF,1", "AFC", "AFI,2500", "SBV,1,2048", "BME,1", "SYSINF,1", "GBV,1", "GBRV,1"};
  Strings t = sent();
  ASSERT_GE(t.size(), start.size());
  // Only the start-up prefix is compared, so commands sent after it do not fail the test.
  EXPECT_EQ(Strings(t.begin(), t.begin() + static_cast<long>(start.size())), start);
  EXPECT_EQ(client.request("SFIO_INFO;"), "1,~3.141\\");
  EXPECT_EQ(client.request("SFIO_SET,0,1;"), "\\");
  EXPECT_EQ(client.request("SFIO_MEASURE,0;"), "0.000000\\");
  // Drops what SET and MEASURE sent, so that the next check sees only the command passed through.
  sent();
  // SFIO_CMD hands its text to the board as it stands: the board receives "GBV,1" alone.
  EXPECT_EQ(client.request("SFIO_CMD,GBV,1;\\"), "\\");
  EXPECT_EQ(sent(), Strings{"GBV,1"});

  Strings stop = {"BME,0", "AFI,0", "AF,0"};
  // IDLE only starts the idle chore; the stop sequence arrives later, so it is gathered until it
  // is complete.
  EXPECT_EQ(client.request("IDLE;"), "\\");
  EXPECT_EQ(sentUntil(stop), stop);
  EXPECT_EQ(client.request("SFIO_CLOSE;"), "\\");
  // Closing the board sends the same stop sequence again.
  EXPECT_EQ(sent(), stop);
  EXPECT_EQ(client.request("SFIO_INFO;"), "0,\\");

  sim->ask("sfio.fail AFC");
  EXPECT_EQ(client.request("SFIO_OPEN;"), "!SFIO_OPEN: Failed to open SFIO device.\n\\");
  // When AFC fails, the open still sends the stop sequence before it answers the failure.
  EXPECT_EQ(sent(), (Strings{"AF,1", "AFC", "BME,0", "AFI,0", "AF,0"}));
  EXPECT_EQ(client.request("SFIO_INFO;"), "0,\\");
}

}  // namespace
