// The "SFIO_" commands in-process against a scripted board and a model Z stage; the files
// of the working folder land in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "common/cfg.h"
#include "controller/kp_console.h"
#include "tests/imaging/sfio_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using rktest::SfioTest;
using Strings = std::vector<std::string>;

struct RawCase {
  const char* line;
  const char* sent;
};

class RawCommand : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawCommand, DropsTheWordAndTurnsTheLastTerminatorIntoACarriageReturn) {
  EXPECT_EQ(SFIO_sRawCommand(GetParam().line), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Lines, RawCommand,
                         ::testing::Values(RawCase{"SFIO_CMD,GBV,1;\\", "GBV,1\r"},
                                           RawCase{"sfio_cmd,GBV,1", "GBV,1"},
                                           RawCase{"SFIO_CMD,  SBV,1,2 ;\\ ", "SBV,1,2 \r"},
                                           RawCase{"SFIO_CMD,a;\\b;\\", "a;\\b\r"},
                                           RawCase{"SFIO_CMD,GBV;", "GBV;"},
                                           RawCase{"X SFIO_CMD,GBV", "X GBV"}));

// Reads a whole file as lines.
Strings linesOf(const std::string& path) {
  std::istringstream in(rktest::readFile(path));
  Strings out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string firstField(const std::string& line) { return line.substr(0, line.find(',')); }

class SfioCommands : public SfioTest {
 protected:
  void SetUp() override {
    SfioTest::SetUp();
    ASSERT_TRUE(getcwd(oldCwd_, sizeof oldCwd_));
    ASSERT_EQ(chdir(cwd.str().c_str()), 0);
    ASSERT_EQ(openBoard(), 0);
    commands.clear();
  }
  void TearDown() override {
    EXPECT_EQ(chdir(oldCwd_), 0);
    SfioTest::TearDown();
  }
  // The reply as the client sees it: "!" before an error's text.
  std::string run(const std::string& line) {
    rktest::runCommand(line + "\\");
    return (g_Response.status == 0 ? "" : "!") + std::string(g_Response.text);
  }
  std::string sweepFile(const char* id) { return SFIO_sSweepPath(id); }
  // A trace of ten pulses whose centres put the wheel offset at 5.
  static Handler pulsesWithWheelOffset5() {
    return [](const std::string& c, std::string& reply, std::vector<uint16_t>& words) {
      if (c != "SEND_TRACE\r") return reply = "~", 0;
      words.assign(250, 100);
      for (int k = 0; k < 10; ++k)
        for (int i = 15; i <= 19; ++i) words[static_cast<size_t>(k * 25 + i)] = 3000;
      return 250;
    };
  }

  rktest::TempDir cwd;

 private:
  char oldCwd_[4096] = "";
};

TEST_F(SfioCommands, RawCommandsReachTheBoardAndDataWordsLandInTheDumpFile) {
  rktest::runCommand("SFIO_CMD,SEND_TRACE;\\");
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_EQ(commands.back(), "SEND_TRACE\r");
  Strings dump = linesOf("sfio.txt");
  ASSERT_EQ(dump.size(), 250u);
  EXPECT_EQ(dump[0], "10993");
  handler = [](const std::string&, std::string&, std::vector<uint16_t>&) { return -1; };
  rktest::runCommand("SFIO_CMD,GBV,1;\\");
  EXPECT_STREQ(g_Response.text, "Failed to send SFIO command.\n");
  // Nothing left to send: refused without a transfer the board would never answer.
  const size_t sent = commands.size();
  for (const char* empty : {"SFIO_CMD,", "sfio_cmd,  "}) {
    rktest::runCommand(empty);
    EXPECT_NE(g_Response.status, 0) << empty;
    EXPECT_STREQ(g_Response.text, "Failed to send SFIO command.\n") << empty;
  }
  EXPECT_EQ(commands.size(), sent);
}

TEST_F(SfioCommands, MeasurementStatisticsUseThePopulationDeviation) {
  g_SfioPoints[1] = window0Point();
  int traces = 0;
  handler = [&](const std::string& c, std::string& reply, std::vector<uint16_t>& words) {
    if (c != "SEND_TRACE\r") return reply = "~", 0;
    words = rktest::traceOf({static_cast<double>(traces++ / 2 + 1)});  // measurements 1, 2, 3, 4
    return 250;
  };
  EXPECT_EQ(run("SFIO_MEASURE,1,4;"), "avg,2.500000,min,1.000000,max,4.000000,stddev,1.118034");
  EXPECT_EQ(run("SFIO_MEASURE,1;"), "5.000000");
  EXPECT_EQ(run("SFIO_MEASURE,1,2,3;"), "6.000000");  // a count only with exactly two arguments
  EXPECT_EQ(run("SFIO_MEASURE;"), "!SYNTAX ERROR: use \"SFIO_MEASURE,pointNum,[count]\"\n");
  EXPECT_EQ(run("SFIO_MEASURE,2;"), "!ERROR: point 2 has not been set.  Use the SFIO_SET command.\n");
}

// Counts of 2147483647 exchanges with the board end when the operator (or the client) aborts.
TEST_F(SfioCommands, LongSeriesEndOnAnAbort) {
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  KP_vSetInputFd(keys[0]);
  auto escape = [&] { ASSERT_EQ(write(keys[1], "\x1b", 1), 1); };
  escape();
  EXPECT_EQ(run("SFIO_SAMPLE,2147483647,long;"), "");
  EXPECT_EQ(count("SEND_TRACE"), 0);
  g_SfioPoints[1] = window0Point();
  run("SFIO_MEASURE,1;");
  const int oneMeasurement = count("SEND_TRACE");
  commands.clear();
  escape();
  EXPECT_EQ(run("SFIO_MEASURE,1,2147483647;").substr(0, 4), "avg,");
  EXPECT_EQ(count("SEND_TRACE"), oneMeasurement);  // the first measurement, then the abort
  KP_vSetInputFd(0);
  ::close(keys[0]);
  ::close(keys[1]);
}

TEST_F(SfioCommands, AZSweepDownwardsTurnsItsStepAndEndsAtZero) {
  EXPECT_EQ(run("SFIO_ZSWEEP,10,-10,2,down;"), "");
  Strings rows = linesOf(sweepFile("down"));
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(firstField(rows[0]), "10");
  EXPECT_EQ(firstField(rows[9]), "-8");
  EXPECT_EQ(linesOf("rawSweep.csv").size(), 10u);
  EXPECT_EQ(g_MotorTable.z->position, 0);
  EXPECT_EQ(g_SfioSweep.size(), 10u);  // read back unsmoothed
}

TEST_F(SfioCommands, BeyondAHundredTheSweepsStepGrows) {
  EXPECT_EQ(run("SFIO_ZSWEEP,0,300,50,far;"), "");
  Strings rows = linesOf(sweepFile("far"));
  Strings positions;
  for (const std::string& r : rows) positions.push_back(firstField(r));
  // The next step would stand at 314.70, beyond the end; the sweep ends at Z 0.
  EXPECT_EQ(positions, (Strings{"0", "50", "100", "151.429", "204.327", "258.736"}));
  EXPECT_EQ(moves.back(), 0);
}

TEST_F(SfioCommands, AZSweepRefusesStepsThatNeverEndAndIdsThatAreNotPlain) {
  const std::string syntax = "!SYNTAX ERROR: use \"SFIO_ZSWEEP,zBegin,zEnd,dz,sweep_id\"\n";
  for (const char* c : {"SFIO_ZSWEEP,0,1,0,z;", "SFIO_ZSWEEP,0,1,0.0009,z;", "SFIO_ZSWEEP,0,1,1,../x;",
                        "SFIO_ZSWEEP,0,inf,1,z;", "SFIO_ZSWEEP,0,1,1;",
                        // A step whose growth beyond 100 overflows to infinity.
                        "SFIO_ZSWEEP,10,-10,1e308,z;",
                        // Going down, the steps shrink towards -100 - 34 x 1 = -134 and never pass it...
                        "SFIO_ZSWEEP,0,-134,1,z;", "SFIO_ZSWEEP,0,-500,1,z;",
                        // ...and from 100 + 36 x 10 = 460 up they climb instead.
                        "SFIO_ZSWEEP,460,0,10,z;"})
    EXPECT_EQ(run(c), syntax) << c;
  EXPECT_TRUE(moves.empty());
  EXPECT_FALSE(std::filesystem::exists(sweepFile("z")));
  // Just short of where they turn, they still arrive.
  EXPECT_EQ(run("SFIO_ZSWEEP,0,-133.9,1,near;"), "");
  EXPECT_EQ(run("SFIO_ZSWEEP,459,0,10,high;"), "");
  EXPECT_EQ(moves.back(), 0);
}

// The client's "X" during a Z move stops Z and ends that move's wait, whose note would make the
// reply an error: the sweep still ends as an abort does, its unfinished file deleted, with
// success and "E".
TEST_F(SfioCommands, AZSweepAbortedDuringAZMoveAnswersSuccess) {
  // Z moves below 2 (motor units); the move beyond is the one the client aborts.
  static double last = 0;
  g_SfioMoveMotorZ = [](double z) -> OpStatus {
    last = z;
    if (z < 2) {
      g_MotorTable.z->position = z;
      return {0};
    }
    COM_vNoteClientAbort();
    COM_vNoteInterrupted("Waiting for Z ended by the client.\n");
    return {1};
  };
  rktest::runCommand("SFIO_ZSWEEP,0,10,1,cut;\\");
  COM_vSettleResponse();
  EXPECT_EQ(g_Response.status, 0) << g_Response.text;
  EXPECT_FALSE(std::filesystem::exists(sweepFile("cut")));
  EXPECT_TRUE(std::filesystem::exists("rawSweep.csv"));
  EXPECT_NE(last, 0);  // the sweep ended there: no move back to 0

  // Another cause of the interruption (a stage controller gone silent) stays an error.
  g_SfioMoveMotorZ = [](double z) -> OpStatus {
    if (z < 2) {
      g_MotorTable.z->position = z;
      return {0};
    }
    COM_vNoteInterrupted("Waiting for Z ended because the stage controller does not answer.\n");
    return {1};
  };
  rktest::runCommand("SFIO_ZSWEEP,0,10,1,silent;\\");
  COM_vSettleResponse();
  EXPECT_NE(g_Response.status, 0);
  EXPECT_STREQ(g_Response.text, "Waiting for Z ended because the stage controller does not answer.\n");
}

TEST_F(SfioCommands, AFailedSampleDropsTheUnfinishedSweepFile) {
  handler = [](const std::string&, std::string& reply, std::vector<uint16_t>&) { return reply = "!", 0; };
  g_SfioSettings.maxSampleWait = 0.01;
  EXPECT_EQ(run("SFIO_ZSWEEP,0,1,0.5,gone;"), "!SEND_TRACE command failed.\n");
  EXPECT_FALSE(std::filesystem::exists(sweepFile("gone")));
  EXPECT_TRUE(std::filesystem::exists("rawSweep.csv"));
}

TEST_F(SfioCommands, TheSampleLogWritesTracesOrAdcValues) {
  EXPECT_EQ(run("SFIO_SAMPLE,5;"), "");  // the count needs the id too: 20 traces
  EXPECT_EQ(count("SEND_TRACE"), 20);
  EXPECT_EQ(linesOf(sweepFile("sfioSample")).size(), 20u);
  EXPECT_EQ(linesOf("rawSweep.csv").size(), 20u);

  g_SfioPoints[0] = window0Point();
  g_SfioCurrentPoint = 0;
  EXPECT_EQ(run("SFIO_SAMPLE,2,withErr;"), "");
  Strings rows = linesOf(sweepFile("withErr"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(firstField(rows[0]), "10993");  // the error against point 0 comes first: 12 fields
  EXPECT_EQ(std::count(rows[0].begin(), rows[0].end(), ','), 11);

  EXPECT_EQ(run("SFIO_SAMPLE,-3,adc;"), "");
  Strings adc = linesOf("rawSweep.csv");
  ASSERT_EQ(adc.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(adc[i].substr(adc[i].find(',')), "," + std::to_string(i)) << adc[i];
  EXPECT_TRUE(linesOf(sweepFile("adc")).empty());

  EXPECT_EQ(run("SFIO_SAMPLE,0,none;"), "");
  EXPECT_EQ(run("SFIO_SAMPLE,3,../up;"), "!SYNTAX ERROR: use \"SFIO_SAMPLE[,count,sample_id]\"\n");
}

TEST_F(SfioCommands, SweepFilesAreFoundAndReadByPlainIdOnly) {
  EXPECT_EQ(run("SFIO_LUT_FIND;"), "0");
  EXPECT_EQ(run("SFIO_ZSWEEP,-1,1,0.5,known;"), "");
  EXPECT_EQ(run("SFIO_LUT_FIND,known;"), "1");
  EXPECT_EQ(run("SFIO_LUT_FIND,../sfio/known;"), "0");
  g_SfioSweep.clear();
  EXPECT_EQ(run("SFIO_READSWEEP,known;"), "");
  EXPECT_EQ(g_SfioSweep.size(), 4u);
  EXPECT_EQ(run("SFIO_READSWEEP;"), "!SYNTAX ERROR: use \"SFIO_READSWEEP,sweep_id\"\n");
  EXPECT_EQ(run("SFIO_READSWEEP,../known;"), "!SYNTAX ERROR: use \"SFIO_READSWEEP,sweep_id\"\n");
}

TEST_F(SfioCommands, SettersChangeMemoryOnly) {
  EXPECT_EQ(run("SFIO_SET_MOVE_LIMIT;"), "\"SFIO_SET_MOVE_LIMIT,limit (200.000000)\"\n");
  EXPECT_EQ(run("SFIO_SET_MOVE_LIMIT,50;"), "");
  EXPECT_EQ(g_SfioSettings.moveLimit, 50);
  EXPECT_EQ(run("SFIO_SET_MOVE_LIMIT,1,2;"), "\"SFIO_SET_MOVE_LIMIT,limit (50.000000)\"\n");
  EXPECT_EQ(run("SFIO_SET_NORMALIZE,1;"), "");
  EXPECT_EQ(g_SfioSettings.normalizeMeasure, 1);
  EXPECT_EQ(run("SFIO_SET_NORMALIZE;"), "!SYNTAX ERROR: use \"SFIO_SET_NORMALIZE,normalize\"\n");
  EXPECT_EQ(run("SFIO_SET;"), "!SYNTAX ERROR: use \"SFIO_SET,pointNum,dz\"\n");
  EXPECT_EQ(run("SFIO_MAINTAIN;"),
            "!SYNTAX ERROR: use \"SFIO_MAINTAIN,pointNum,[moveThreshold],[maxIterations],[iterationThreshold]\"\n");
  EXPECT_EQ(rktest::readFile(CFG_sGetConfigFileName()), "[Sharpwell Auto Focus]\nType = 1\n");
}

TEST_F(SfioCommands, TheWindowOffsetIsSetDirectlyOrFoundByAZScan) {
  EXPECT_EQ(run("SFIO_SET_WINDOW_OFFSET,5;"), "");
  EXPECT_EQ(g_SfioSettings.windowOffset, 5);
  EXPECT_NE(rktest::readFile(CFG_sGetConfigFileName()).find("Window Offset = 5"), std::string::npos);
  EXPECT_TRUE(moves.empty());
  for (const char* bad : {"SFIO_SET_WINDOW_OFFSET,10;", "SFIO_SET_WINDOW_OFFSET,-1;"})
    EXPECT_EQ(run(bad), "!ERROR: window offset should be 0 < offset < 10.\n") << bad;
  EXPECT_EQ(run("SFIO_SET_WINDOW_OFFSET;"), "!SYNTAX ERROR: use \"SFIO_SetWindowOffset,offset\"\n");

  EXPECT_EQ(run("SFIO_SET_WINDOW_OFFSET,50;"), "");
  EXPECT_EQ(moves.front(), -50);
  EXPECT_EQ(moves.back(), 0);
  EXPECT_EQ(count("STALE"), 0);
  moves.clear();
  EXPECT_EQ(SFIO_iScoreOffsets(11), SFIO_iScoreOffsets(11));  // a step of 1: it ends
  // Per scan: down to -11, 22 upward moves of two, and back down to 0.
  EXPECT_EQ(moves.size(), 2u * (1 + 2 * 22 + 1));
}

// With the INI file unwritable (its lock a folder): the error, the file as it was, and the
// offset in use still the one the file holds.
TEST_F(SfioCommands, AnOffsetTheFileDidNotTakeIsNotUsed) {
  const std::string ini = CFG_sGetConfigFileName();
  const std::string before = rktest::readFile(ini);
  std::filesystem::remove(ini + ".lock");
  std::filesystem::create_directory(ini + ".lock");
  EXPECT_EQ(run("SFIO_SET_WINDOW_OFFSET,5;"), "!ERROR: Error writing the window offset.\n");
  EXPECT_EQ(g_SfioSettings.windowOffset, 0);
  handler = pulsesWithWheelOffset5();
  EXPECT_EQ(run("SFIO_CAL_WHEEL;"), "!ERROR: Error writing the wheel offset.\n");
  EXPECT_EQ(rktest::readFile(ini), before);
  std::filesystem::remove(ini + ".lock");
}

TEST(SfioWindowScores, TheBestOffsetPutsThePeaksInDisplayOrder) {
  // Display order 3, 7, 4, 9, 0, 8, 1, 6, 5, 2: peaks falling along it, shifted by 4.
  const int order[10] = {3, 7, 4, 9, 0, 8, 1, 6, 5, 2};
  double peaks[10];
  for (int k = 0; k < 10; ++k) peaks[(order[k] + 4) % 10] = 10 - k;
  int scores[10];
  EXPECT_EQ(SFIO_iBestWindowOffset(peaks, scores), 4);
  EXPECT_EQ(scores[4], 9);
  double flat[10] = {};
  EXPECT_EQ(SFIO_iBestWindowOffset(flat, scores), 0);  // a tie: the first
}

TEST(SfioWheel, ThePulseCentresGiveTheWheelOffset) {
  std::vector<uint16_t> words(250, 100);
  for (int k = 0; k < 10; ++k)
    for (int i = 10; i <= 14; ++i) words[static_cast<size_t>(k * 25 + i)] = 3000;
  int offset = -1;
  ASSERT_TRUE(SFIO_bWheelOffset(words, &offset));
  EXPECT_EQ(offset, 0);  // centre 12 less half a segment (12)
  for (uint16_t& w : words) w = static_cast<uint16_t>(w == 3000 ? 100 : w);
  EXPECT_FALSE(SFIO_bWheelOffset(words, &offset));
  EXPECT_FALSE(SFIO_bWheelOffset({}, &offset));
}

TEST_F(SfioCommands, TheWheelCalibrationWritesTheFileOnly) {
  handler = pulsesWithWheelOffset5();
  EXPECT_EQ(run("SFIO_CAL_WHEEL;"), "");
  EXPECT_NE(rktest::readFile(CFG_sGetConfigFileName()).find("Wheel Offset = 5"), std::string::npos);
  EXPECT_EQ(g_SfioSettings.wheelOffset, 0);
  handler = steadyBoard({100});
  EXPECT_EQ(run("SFIO_CAL_WHEEL;"), "!Unable to find center");
}

TEST_F(SfioCommands, DisplayPassesPrintOneLineEndingInACarriageReturn) {
  ::testing::internal::CaptureStdout();
  SFIO_vMonitor();  // every mode off: nothing
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(count("SEND_TRACE"), 0);

  EXPECT_EQ(run("SFIO_WATCHADC;"), "");
  ::testing::internal::CaptureStdout();
  SFIO_vMonitor();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(out.size() - 13), "         0  \r");

  EXPECT_EQ(run("SFIO_WATCHADC,1,2;"), "");  // window 2 alone
  ::testing::internal::CaptureStdout();
  SFIO_vMonitor();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(out.size() - 36), "2:   5807" + std::string(26, ' ') + "\r");

  EXPECT_EQ(run("SFIO_WATCH;"), "");
  EXPECT_EQ(run("SFIO_WATCHADC,0;"), "");
  ::testing::internal::CaptureStdout();
  SFIO_vMonitor();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.back(), '\r');
  EXPECT_NE(out.find(" ;   0.00 ;      6 ; "), std::string::npos) << out;  // brightest: window 8
  EXPECT_EQ(g_SfioPoints.count(0), 1u);  // the watch display enters point 0

  SFIO_close();
  commands.clear();
  ::testing::internal::CaptureStdout();
  SFIO_vMonitor();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(commands.empty());
}

TEST_F(SfioCommands, FindFocusInterpolatesWithinTheDisplayOrder) {
  for (const char* c : {"SFIO_FINDFOCUS,2,9.5;", "SFIO_FINDFOCUS,2,-1;", "SFIO_FINDFOCUS;"}) {
    EXPECT_EQ(run(c), "") << c;
    ::testing::internal::CaptureStdout();
    SFIO_vMonitor();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.back(), '\r') << c;
    std::string value = run("SFIO_FF_VAL;");
    EXPECT_GT(std::stod(value), 0) << c;
    EXPECT_LE(std::stod(value), 100) << c;
  }
  // Position 5, the default: windows 8 and 1 of the display order with fraction 0, window
  // 8 at 12507 doubling the scale twice.
  EXPECT_EQ(g_SfioFindFocusPosition, 5);
  EXPECT_NEAR(g_SfioFindFocusLevel, 12507.0 / 16384, 1e-9);
}

}  // namespace
