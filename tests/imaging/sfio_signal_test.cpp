// Focus signal processing: window means, samples, the focus error, the sweep matches and
// the sweep files.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "tests/imaging/sfio_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using rktest::SfioTest;

// Words 0, 1, 2, ...: a window's mean is the mean of its word positions (no wrap).
std::vector<uint16_t> ramp(int n) {
  // Each word equals its index, so a window's mean is the mean of the word indices it covers.
  std::vector<uint16_t> w(static_cast<size_t>(n));
  std::iota(w.begin(), w.end(), 0);
  return w;
}

// The mean of listed word indices, used for windows that wrap past the end of the trace.
double meanOf(std::initializer_list<int> positions) {
  double s = 0;
  for (int p : positions) s += p;
  return s / static_cast<double>(positions.size());
}

// One call of SFIO_vWindowMeans. The trace length, wheel offset and fraction are passed in, the
// window offset goes through g_SfioSettings, and one window is checked against its expected mean.
struct MeansCase {
  const char* what;
  int n;
  int wheelOffset;
  int windowOffset;
  double fraction;
  int window;
  double expected;
};

class WindowMeans : public SfioTest, public ::testing::WithParamInterface<MeansCase> {};

TEST_P(WindowMeans, AverageTheWordsAroundEachCentre) {
  const MeansCase& c = GetParam();
  // The window offset comes from the settings, not from the call.
  g_SfioSettings.windowOffset = c.windowOffset;
  std::vector<uint16_t> w = ramp(c.n);
  FocusSample s;
  SFIO_vWindowMeans(&s, w.data(), c.n, c.wheelOffset, c.fraction);
  EXPECT_DOUBLE_EQ(s[c.window], c.expected) << c.what;
}

// With 250 words, window k reads 12 + 25k: window 0 reads 12, window 9 reads 237, and a window
// offset of 1 moves window 0 to 37. 240 − 250 × 4000 equals 240 modulo 250, so it wraps the same
// way. A fraction of 0.01 still reads 12, and five words leave window 3 at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowMeans,
    ::testing::Values(MeansCase{"first window: words 9..15", 250, 0, 0, 0.28, 0, 12},
                      MeansCase{"last window: words 234..240", 250, 0, 0, 0.28, 9, 237},
                      // The half-width 3.5 is a hair above it in binary: the window starts at -2.
                      MeansCase{"wheel offset 240 wraps: words 248, 249, 0..4", 250, 240, 0, 0.28, 0,
                                meanOf({248, 249, 0, 1, 2, 3, 4})},
                      MeansCase{"a large negative wheel offset wraps the same way", 250, 240 - 250 * 4000, 0, 0.28, 0,
                                meanOf({248, 249, 0, 1, 2, 3, 4})},
                      MeansCase{"window offset 1 moves every window one tenth on", 250, 0, 1, 0.28, 0, 37},
                      MeansCase{"a narrow fraction still takes one word", 250, 0, 0, 0.01, 0, 12},
                      MeansCase{"a trace shorter than ten words", 5, 0, 0, 0.28, 3, 0}));

TEST_F(SfioTest, ASampleIsTheMeanOfTheFirstTwoTracesThatAgree) {
  ASSERT_EQ(openBoard(), 0);
  std::vector<double> levels[] = {{1000}, {1149}, {5000}, {5100}};
  int trace = 0;
  // trace is captured by reference, so the test can rewind the script between calls. Past the
  // fourth trace, the last level repeats.
  handler = [&](const std::string& c, std::string& reply, std::vector<uint16_t>& words) {
    if (c != "SEND_TRACE\r") return reply = "~", 0;
    words = rktest::traceOf(levels[std::min(trace++, 3)]);
    return 250;
  };
  FocusSample s;
  // 1000 and 1149 differ by 149, which is within 150, so the first pair agrees: the call returns 1
  // and keeps their mean.
  EXPECT_EQ(SFIO_iSample(&s, 150, 30, nullptr), 1);
  EXPECT_DOUBLE_EQ(s[0], (1000 + 1149) / 2.0);

  trace = 1;  // 1149, 5000, 5100: the second pair agrees
  // Starting from 1149, the first pair differs by 3851 and the second pair (5000, 5100) by 100, so
  // the call returns 2.
  EXPECT_EQ(SFIO_iSample(&s, 150, 30, nullptr), 2);
  trace = 0;  // no pair within 10
  // With 10 and 3, no pair agrees. The call returns 3 and keeps the mean of the last two traces
  // taken.
  EXPECT_EQ(SFIO_iSample(&s, 10, 3, nullptr), 3);
  EXPECT_DOUBLE_EQ(s[0], (1149 + 5000) / 2.0);  // the last two

  handler = [](const std::string&, std::string& reply, std::vector<uint16_t>&) { return reply = "!", 0; };
  // Refused traces with a short wait make the sample fail with -1.
  g_SfioSettings.maxSampleWait = 0.02;
  EXPECT_EQ(SFIO_iSample(&s, 150, 30, nullptr), -1);
}

TEST_F(SfioTest, ATraceRequestOfAClosedBoardFailsAtOnce) {
  FocusSample s;
  // SetUp resets the module, so the board is closed and the request fails before any command is
  // sent.
  EXPECT_EQ(SFIO_iSendTrace(&s, nullptr), -1);
  EXPECT_TRUE(commands.empty());
}

TEST_F(SfioTest, TheFocusErrorFollowsTheCurveAndThePeakTestGuardsIt) {
  SfioPoint p;
  for (int i = 0; i < SFIO_WINDOWS; ++i) p.reference[i] = 100;
  p.reference[0] = 400;  // brightest: window 0, peak code 5
  p.curve[1] = 2;
  p.delta = 4;
  p.norm = 8;
  // The reference itself gives a zero error.
  EXPECT_EQ(SFIO_dFocusError(p.reference, p), 0);

  FocusSample s = p.reference;
  s[1] += 10;  // e = 2 * 10 * 4 / 8
  EXPECT_DOUBLE_EQ(SFIO_dFocusError(s, p), 10);
  s[6] = 1000;  // brightest now window 6, peak code 8
  EXPECT_DOUBLE_EQ(SFIO_dFocusError(s, p), 10);  // no check threshold: no peak test
  // A check threshold of 1.5 turns on the peak test. With window 6 brightest the code is 8, and on
  // that side a positive error is replaced by -delta.
  g_SfioSettings.checkThreshold = 1.5;
  EXPECT_EQ(SFIO_iPeakTest(s), 8);
  EXPECT_DOUBLE_EQ(SFIO_dFocusError(s, p), -4);  // a positive error becomes -delta
  s[1] = 100 - 10;  // a negative error is left alone on this side
  EXPECT_DOUBLE_EQ(SFIO_dFocusError(s, p), -10);

  FocusSample flat;
  for (double& v : flat.v) v = 100;
  flat[3] = 120;  // max/min 1.2: below the threshold
  EXPECT_EQ(SFIO_iPeakTest(flat), 0);
  SfioPoint unset;  // never set: no curve, no error
  // An unset point has a zero curve, so its error is 0 whatever the sample.
  EXPECT_EQ(SFIO_dFocusError(s, unset), 0);
}

TEST_F(SfioTest, TheBestMatchTakesTheLastOfEqualScoresAndSkipsDarkRows) {
  double z = 7;
  // An empty sweep has no match: the call returns -1 and sets z to 0.
  EXPECT_EQ(SFIO_dLutFind(FocusSample(), &z), -1);
  EXPECT_EQ(z, 0);

  FocusSample a, b;
  a[0] = 1;
  b[1] = 1;
  // The rows at -1 and 1 match a equally, so the later row wins and z is 1. The all-zero row at 2
  // is skipped as dark.
  g_SfioSweep = {{-1, a}, {0, b}, {1, a}, {2, FocusSample()}};
  EXPECT_DOUBLE_EQ(SFIO_dLutFind(a, &z), 1);
  EXPECT_EQ(z, 1);
  // b matches only the row at 0.
  EXPECT_DOUBLE_EQ(SFIO_dLutFind(b, &z), 1);
  EXPECT_EQ(z, 0);
}

TEST_F(SfioTest, TheWeightedMatchShiftsTowardsTheRowsThatKeepMatching) {
  // Rows at 0..9: window k bright at position k.
  for (int k = 0; k < 10; ++k) {
    FocusSample v;
    v[k] = 100;
    v[(k + 1) % 10] = 10;
    g_SfioSweep.push_back({static_cast<double>(k), v});
  }
  FocusSample s = g_SfioSweep[3].values;
  double z = 0;
  // A sample equal to row 3 lands on position 3.
  SFIO_dLutMove(s, &z);
  EXPECT_EQ(z, 3);
  // From an offset with no rows within 1000 every weight stays neutral: the last of the
  // equal weights wins.
  g_SfioLutWeights.assign(10, 1.0);
  // With ten neutral weights and no rows within 1000 of 5000, the result is 5009: the start plus
  // 9, the last row's position.
  z = 5000;
  EXPECT_EQ(SFIO_dLutMove(s, &z), 1.0);
  EXPECT_EQ(z, 5009);
}

// ---- sweep files ----

TEST_F(SfioTest, SweepIdsBecomeFileNamesOnlyWhenPlain) {
  // Plain ids use letters, digits, underscores, dashes and single dots.
  for (const char* ok : {"run1", "run_2-b.x", "a", "e2e"}) EXPECT_TRUE(SFIO_bPlainSweepId(ok)) << ok;
  std::string tooLong(65, 'a');
  // The call refuses an empty id, slashes, double dots, spaces, other punctuation, and any id over
  // 64 characters.
  for (const char* bad : {"", "../x", "a/b", "..", "a..b", "a b", "x;y", tooLong.c_str()})
    EXPECT_FALSE(SFIO_bPlainSweepId(bad)) << bad;
  std::string folder = (rktest::processRoot() / "data" / "sfio").string();
  // The path adds W.csv unless the id already ends in it, and run1w.csv is also kept as given.
  EXPECT_EQ(SFIO_sSweepPath("run1"), folder + "/run1W.csv");
  EXPECT_EQ(SFIO_sSweepPath("run1W.csv"), folder + "/run1W.csv");
  EXPECT_EQ(SFIO_sSweepPath("run1w.csv"), folder + "/run1w.csv");
  // After the path calls, the sweep folder exists.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

class SweepFile : public SfioTest {
 protected:
  void write(const std::string& text) { rktest::writeFile(SFIO_sSweepPath("t"), text); }
  // A row is z followed by ten values v, v+1, ..., v+9: eleven numbers in all.
  static std::string row(double z, double v) {
    std::string r = std::to_string(z);
    for (int i = 0; i < SFIO_WINDOWS; ++i) r += "," + std::to_string(v + i);
    return r + "\n";
  }
};

TEST_F(SweepFile, ReadingEndsAtTheFirstLineThatIsNotElevenNumbers) {
  // The fifth line has twelve numbers, so reading stops after four rows. Row 3's last value is 3 +
  // 9 = 12.
  write(row(0, 0) + row(1, 1) + row(2, 2) + row(3, 3) + "4,1,2,3,4,5,6,7,8,9,10,11\n" + row(5, 5));
  EXPECT_EQ(SFIO_iReadSweep("t", 0), 4);
  EXPECT_EQ(g_SfioSweep[3].position, 3);
  EXPECT_EQ(g_SfioSweep[3].values[9], 12);

  // A non-number or an empty field also ends the table. CRLF line ends read as plain lines, and a
  // missing file gives 0 rows.
  write(row(0, 0) + "1,2,x,4,5,6,7,8,9,10,11\n" + row(2, 2));
  EXPECT_EQ(SFIO_iReadSweep("t", 0), 1);
  write(row(0, 0) + "1,,3,4,5,6,7,8,9,10,11\n");
  EXPECT_EQ(SFIO_iReadSweep("t", 0), 1);
  write("0,1,2,3,4,5,6,7,8,9,10\r\n1,1,2,3,4,5,6,7,8,9,10\r\n");  // CRLF lines
  EXPECT_EQ(SFIO_iReadSweep("t", 0), 2);
  EXPECT_EQ(SFIO_iReadSweep("missing", 0), 0);
}

TEST_F(SweepFile, AFilterWidthOfThreeTakesTheMeanOfEachRowAndItsNeighbours) {
  // Window 0 reads 0, 10, 40, 10, 100 down the rows.
  write(row(0, 0) + row(1, 10) + row(2, 40) + row(3, 10) + row(4, 100));
  ASSERT_EQ(SFIO_iReadSweep("t", 3), 5);
  // Each inner row takes the mean of itself and its neighbours: (0 + 10 + 40) / 3 = 50/3, then 20,
  // then 50. The end rows stay at 0 and 100.
  double expected[] = {0, 50.0 / 3, 20, 50, 100};
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(g_SfioSweep[i].values[0], expected[i]) << i;
    // Filtering changes values only, never positions.
    EXPECT_EQ(g_SfioSweep[i].position, i);
  }
  EXPECT_EQ(SFIO_iReadSweep("t", 6), 5);  // wider than the table: unchanged
  EXPECT_EQ(g_SfioSweep[1].values[0], 10);
}

TEST(SfioRows, RowsUseTheStreamsDefaultNotation) {
  rktest::TempDir dir;
  std::string path = (dir.path() / "rows.csv").string();
  FILE* f = fopen(path.c_str(), "w");
  FocusSample s;
  // Default stream notation keeps six significant digits, so 151.428571 prints as 151.429 and 1e-7
  // as 1e-07.
  s[0] = 151.428571;
  s[9] = 1e-7;
  SFIO_vWriteSampleRow(f, -0.25, s);
  // A trace row is the position followed by the raw words, and 1234567 prints as 1.23457e+06.
  SFIO_vWriteTraceRow(f, 1234567, {0, 65535});
  fclose(f);
  EXPECT_EQ(rktest::readFile(path), "-0.25,151.429,0,0,0,0,0,0,0,0,1e-07\n1.23457e+06,0,65535\n");
}

}  // namespace
