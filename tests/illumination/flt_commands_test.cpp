// The filter commands in this process on emulated wheels: the speed test, the axis travel
// dialogue, the set lists, set changes that change nothing, bounded filter lists and the
// exact "F".
#include <cstring>
#include <string>

#include "tests/controller/core_fixture.h"
#include "tests/illumination/flt_fixture.h"
#include "tests/support/text_count.h"

namespace {

using rktest::captured;
using rktest::wheelCounts;
using rktest::wheelSection;

const std::string kSixFilters =
    wheelSection("Excitation Filter Wheel", "EX", "A B C D E F", "400 410 420 430 440 450", "0 1 2 3 4 5",
                 "Motion Source = Motorized\nFull Travel = 6\nLight Source Type = 100\nHome Position Offset = 0\n");
const std::string kEm = wheelSection("Emission Filter Wheel", "EM", "DAPI FITC", "460 525", "0 1",
                                     "Motion Source = Motorized\nFull Travel = 4\nHome Position Offset = 0\n");

class FilterCommands : public rktest::FilterTest {
 protected:
  void press(const std::string& bytes) { keys_.press(bytes); }
  void endInput() { keys_.end(); }
  // Runs a command: its output, the reply in g_Response.
  rktest::Output run(const std::string& line) {
    return captured([&] { rktest::runCommand(line); });
  }

 private:
  rktest::KeyPipe keys_;
};

TEST_F(FilterCommands, SpeedTestSwingsBackAndForthInSyncMode) {
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0) + kSixFilters + kEm), 0);
  ex()->currentStop = 3;
  ex()->position = 3;
  g_LogLevel = 2;
  rktest::Output o = run("FILTSPDTST,0,-2,3;");
  g_LogLevel = 0;
  EXPECT_EQ(g_Response.status, 0);
  // Filter 0 first, then 1, 5 (1 - 2 wrapped, the short way back) and 1 again.
  size_t a = o.out.find("EX: CLoc: 3; RPos: 0.0000; CPos: 0.0000; RLoc: 0\n");
  size_t b = o.out.find("EX: CLoc: 0; RPos: 1.0000; CPos: 1.0000; RLoc: 1\n");
  size_t c = o.out.find("EX: CLoc: 1; RPos: -1.0000; CPos: -1.0000; RLoc: 5\n");
  size_t d = o.out.find("EX: CLoc: 5; RPos: 1.0000; CPos: 1.0000; RLoc: 1\n");
  EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" Cycles: 3 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Change direction is on\n"), std::string::npos);
}

TEST_F(FilterCommands, SpeedTestWithoutSyncModeWaitsForAKeyOrTheEndOfInput) {
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0) + kSixFilters + kEm), 0);
  g_SyncMode = 0;
  press("x");
  rktest::Output o = run("FILTSPDTST,1;");
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_NE(o.out.find(" Cycles: 0 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("FILTSPDTEST: Using default value for number of test cylces.\n"), std::string::npos);
  endInput();
  KP_vFlushKeys();
  o = run("FILTSPDTST,0,1,50;");
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_NE(o.out.find(" Cycles: 0 "), std::string::npos) << o.out;
}

TEST_F(FilterCommands, SpeedTestRefusals) {
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0) + kSixFilters + kEm), 0);
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"FILTSPDTST;", "SYNTAX ERROR: use \"FILTSPDTST, iFilterMotorID, [iCycleIncrement=1, iNumTestCycles=infinite]\"\n"},
      {"FILTSPDTST,2;", "Unable to determine motor ID for FILTSPDTEST command."},
      {"FILTSPDTST,x;", "Unable to determine motor ID for FILTSPDTEST command."},
      {"FILTSPDTST,0,6;", "6 is an invalid test cycle increment value."},
      {"FILTSPDTST,1,-2;", "-2 is an invalid test cycle increment value."},
  };
  for (const Case& c : cases) {
    rktest::Output o = run(c.command);
    EXPECT_EQ(g_Response.status, -1) << c.command;
    EXPECT_STREQ(g_Response.text, c.reply) << c.command;
    EXPECT_NE(o.err.find(c.reply), std::string::npos) << c.command;
  }
}

TEST_F(FilterCommands, TravelMovesTheChosenAxisAndAnswersWithTheErrorReply) {
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0) + kSixFilters + kEm), 0);
  press("2\n1.5\n");
  double at = em()->position;
  rktest::Output o = run("TRAVEL;");
  EXPECT_NE(o.out.find("\nAxis number ( 1=EX 2=EM)? "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\nTravel distance (full travel=4.0)? "), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("NOTE: motor coordinates now invalid.\n"), std::string::npos);
  EXPECT_DOUBLE_EQ(em()->position, at + 1.5);
  EXPECT_EQ(g_Response.status, -1);
  EXPECT_STREQ(g_Response.text, "");
  // A number beyond the list moves nothing.
  press("3\n");
  at = em()->position;
  o = run("TRAVEL;");
  EXPECT_EQ(o.out.find("Travel distance"), std::string::npos);
  EXPECT_DOUBLE_EQ(em()->position, at);
}

TEST_F(FilterCommands, SetListsNameEverySet) {
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0) + kSixFilters + kEm), 0);
  run("GET_FILT_SET_INFO;");
  EXPECT_STREQ(g_Response.text, "1,0,0,0");
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0, "Number of Extra EX Filter Sets = 2\nActive EX Filter Set ID = 1\n") +
                 kSixFilters + kEm +
                 wheelSection("Extra Excitation Filter Set 1", "x", "P Q", "1 2", "0 1",
                              "Filter Set Name = Blue\nLight Source Type = 100\nHome Position Offset = 0\n") +
                 wheelSection("Extra Excitation Filter Set 2", "x", "R S", "1 2", "0 1",
                              "Light Source Type = 100\nHome Position Offset = 0\n")),
            0);
  run("GET_FILT_SET_INFO;");
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_STREQ(g_Response.text, "1,3,1,Standard,Blue,EX Set 2,0,0");
  // Nothing to change: nothing moves, the ids come back.
  ex()->currentStop = 0;
  run("SET_ACTV_FILT_SET,-1,-1,-1;");
  EXPECT_STREQ(g_Response.text, "1,0,-1");
  EXPECT_EQ(ex()->currentStop, 0);
  run("GET_EM;");
  EXPECT_STREQ(g_Response.text, "2,DAPI,460,0,0,FITC,525,0,0;");
}

TEST_F(FilterCommands, ListsThatDoNotFitAReplyKeepWholeEntries) {
  std::string names, values, positions;
  for (int i = 0; i < 40; ++i) {
    names += (i ? " " : "") + std::string(30, static_cast<char>('a' + i % 26));
    values += (i ? " " : "") + std::to_string(i);
    positions += (i ? " " : "") + std::to_string(i);
  }
  ASSERT_EQ(read(wheelCounts(0, 1, 0, 0) +
                 wheelSection("Excitation Filter Wheel", "EX", names, values, positions, "Light Source Type = 100\n")),
            0);
  run("GET_EX;");
  std::string text = g_Response.text;
  EXPECT_LE(text.size(), 1021u);
  EXPECT_EQ(text.substr(0, 3), "40,");
  EXPECT_EQ(text.back(), ';');
  // Each entry is a name and three values.
  EXPECT_EQ(rktest::countOf(text, ",") % 4, 0u) << text;
}

// A stop moved by "SET_FILTER" leaves the wheel where it stands: off that filter, and the next
// move to the filter reaches its new position.
TEST_F(FilterCommands, StopMovedFromUnderTheWheelIsLeftAndReachedAgain) {
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0) + kSixFilters + kEm), 0);
  // A wheel that meets its stops to a thousandth, as a real one does.
  ex()->gain = 0.001;
  ex()->inverseGain = 1000;
  ASSERT_EQ(rktest::runCommand("EX,1;"), 0);
  ASSERT_DOUBLE_EQ(ex()->position, 1);
  ASSERT_EQ(rktest::runCommand("SET_FILTER,EX,1,GFP,488,510,0,2.5;"), 0);
  EXPECT_DOUBLE_EQ(ex()->position, 1);
  ASSERT_EQ(rktest::runCommand("F;"), 0);
  EXPECT_STREQ(g_Response.text, "0,-1,0,0");
  ASSERT_EQ(rktest::runCommand("EX,1;"), 0);
  EXPECT_DOUBLE_EQ(ex()->position, 2.5);
  EXPECT_EQ(ex()->currentStop, 1);
  // A stop moved elsewhere than under the wheel leaves it on its filter.
  ASSERT_EQ(rktest::runCommand("SET_FILTER,EX,4,GFP,488,510,0,4.5;"), 0);
  EXPECT_EQ(ex()->currentStop, 1);
}

TEST_F(FilterCommands, FIsTheExactWord) {
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0) + kSixFilters + kEm), 0);
  EXPECT_EQ(rktest::runCommand("F;"), 0);
  EXPECT_STREQ(g_Response.text, "0,0,0,0");
  EXPECT_EQ(rktest::runCommand("f;"), 1);
}

}  // namespace

namespace {

// A filter name as "SET_FILTER" keeps it in every form: white space becomes "_" (the INI
// list is split at it), other control bytes and bytes beyond ASCII are dropped.
TEST(FilterNames, WhiteSpaceBecomesAnUnderscoreAndControlBytesAreDropped) {
  const struct {
    const char* given;
    const char* kept;
  } cases[] = {
      {"GFP", "GFP"},         {"a b\tc", "a_b_c"},  {"\x01G\x1b[A\x7f", "G[A"},
      {"\xc2\xb5m", "m"},     {"\r\n", "__"},       {"\x01\x02", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FLT_sFilterName(c.given), c.kept) << c.given;
}

}  // namespace
