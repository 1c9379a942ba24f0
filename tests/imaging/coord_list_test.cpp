// The gauge calibration's point lists: adding and matching, outlier rejection, the error
// report, the coordinate file written and read back, and the gauge log.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/build_info.h"
#include "imaging/coord_list.h"
#include "imaging/gauge.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"
#include "tests/support/ini_root.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Flushes first so writes still buffered in the stream reach the file, rewinds, then reads
// 4096-byte blocks until fread returns 0; the tests use it on tmpfile logs, so the text is
// whatever was written since the file was created.
std::string readAll(FILE* f) {
  fflush(f);
  rewind(f);
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

// Each test starts with an empty log folder under the process root and with every conversion slot
// cleared except conversion 1; TearDown frees the six lists and clears the slots again, so no test
// sees another's lists or fits.
class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = rktest::processRoot();
    // Removing and recreating the folder gives the gauge log test a fresh file, and brings the
    // folder back after that test deletes it.
    fs::remove_all(root_ / "log");
    fs::create_directories(root_ / "log");
    for (CoordConversion*& c : g_CoordConversions) c = nullptr;
    // Conversion 1 passes points through unchanged.
    CoordConversion identity;
    identity.type = TM_COORD_SCALE;
    CoordConversion* p = &identity;
    ASSERT_EQ(TM_iGetSetCoordConversion(1, &p, TM_COORD_STORE), 0);
  }
  void TearDown() override {
    // A list a test never created, or already freed, is still null, and iCoordListFree then only
    // returns 1 (as AFullListRefusesThePoint shows).
    for (CoordList** l : {&e_, &m_, &e2_, &m2_, &e3_, &m3_}) iCoordListFree(l);
    for (CoordConversion*& c : g_CoordConversions) c = nullptr;
  }

  // A pair of the given capacity with the given points (measured = expected + shift).
  void pair(CoordList** e, CoordList** m, int capacity, const char* name, const std::vector<GaugePoint>& points,
            GaugePoint shift) {
    ASSERT_EQ(iCoordListCreate(e, capacity, name, "short", "Expected"), 0);
    ASSERT_EQ(iCoordListCreate(m, capacity, name, "short", "Measured"), 0);
    // Ids count from 0 in the order given, so the i-th expected and measured points share id i.
    // Expected points carry value 0 and measured ones 0.05; e.g. point {10, 5, 0} with shift {1,
    // 0, 0} gives measured {11, 5, 0}.
    int id = 0;
    for (const GaugePoint& p : points) {
      iCoordListAddPoint(*e, id, p[0], p[1], p[2], 0);
      iCoordListAddPoint(*m, id, p[0] + shift[0], p[1] + shift[1], p[2] + shift[2], 0.05);
      ++id;
    }
  }

  fs::path root_;
  // Three expected/measured pairs, null until a test creates them.
  CoordList *e_ = nullptr, *m_ = nullptr, *e2_ = nullptr, *m2_ = nullptr, *e3_ = nullptr, *m3_ = nullptr;
};

// Every point of the first source is paired with each point of the second that has the same id, in
// the first list's order, then the second's. Here the id-5 X values 1 and 2 meet 10 and 30, giving
// 11, 31, 12, 32; id 6 has no partner.
TEST_F(Lists, MatchingSumsEveryPairOfEqualIdsUntilTheDestinationIsFull) {
  ASSERT_EQ(iCoordListCreate(&e_, 2, "a", "a", "Expected"), 0);
  ASSERT_EQ(iCoordListCreate(&m_, 3, "b", "b", "Expected"), 0);
  iCoordListAddPoint(e_, 5, 1, 0, 0, 0);
  iCoordListAddPoint(e_, 5, 2, 0, 0, 0);
  iCoordListAddPoint(m_, 5, 10, 0, 0, 0.5);
  iCoordListAddPoint(m_, 6, 20, 0, 0, 0.6);
  iCoordListAddPoint(m_, 5, 30, 0, 0, 0.7);
  // Capacity 4 holds exactly the four sums; values[1] is 0.7, the value of the measured point 30,
  // so a sum takes the second source's value.
  ASSERT_EQ(iCoordListCreate(&e2_, 4, "sum", "sum", "Expected"), 0);
  EXPECT_EQ(iMatchCoordLists(e2_, e_, m_), 0);
  ASSERT_EQ(e2_->count, 4);
  const double sums[4] = {11, 31, 12, 32};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e2_->points[static_cast<size_t>(i)][0], sums[i]) << i;
  EXPECT_EQ(e2_->values[1], 0.7);
  EXPECT_EQ(e2_->ids[0], 5);

  // With room for three, matching stops after 11, 31, 12 and prints nothing.
  ASSERT_EQ(iCoordListCreate(&m2_, 3, "sum", "sum", "Expected"), 0);
  CaptureStderr();
  iMatchCoordLists(m2_, e_, m_);
  EXPECT_EQ(GetCapturedStderr(), "");  // a full destination ends the matching, nothing refused
  EXPECT_EQ(m2_->count, 3);
  EXPECT_EQ(m2_->points[2][0], 12);
}

// Capacity 1: the second add returns 1 and prints the list name, its capacity and the refused id,
// while count and points keep one entry. Freeing nulls the pointer and returns 0; freeing the null
// pointer returns 1.
TEST_F(Lists, AFullListRefusesThePoint) {
  ASSERT_EQ(iCoordListCreate(&e_, 1, "Gauge Slide Coordinates (no conversion)", "slide", "Expected"), 0);
  EXPECT_EQ(iCoordListAddPoint(e_, 0, 1, 2, 3, 0), 0);
  CaptureStderr();
  EXPECT_EQ(iCoordListAddPoint(e_, 1, 4, 5, 6, 0), 1);
  EXPECT_EQ(GetCapturedStderr(),
            "Coordinate list Gauge Slide Coordinates (no conversion) is full (1 points); point 1 not added.\n");
  EXPECT_EQ(e_->count, 1);
  EXPECT_EQ(e_->points.size(), 1u);
  EXPECT_EQ(iCoordListFree(&e_), 0);
  EXPECT_EQ(e_, nullptr);
  EXPECT_EQ(iCoordListFree(&e_), 1);
}

// Ten points all shifted 1 um in X have equal distances, so nothing is rejected and the call
// returns 1. Moving point 4 to 50 um makes the call return 0, clear index 4's flag in both lists,
// count it as discarded in each and leave 9 active.
TEST_F(Lists, OutliersOnlyWhenTheDistancesSpread) {
  std::vector<GaugePoint> points;
  for (int i = 0; i < 10; ++i) points.push_back({10.0 * i, 5.0 * i, 0});
  pair(&e_, &m_, 10, "p", points, {1, 0, 0});
  EXPECT_EQ(iRejectConversionOutliers(1, e_, m_, 2.5), 1);
  EXPECT_EQ(e_->discarded, 0);
  for (int f : m_->flags) EXPECT_EQ(f, 1);

  m_->points[4][0] += 49;  // 50 um off where the others are 1 um off
  EXPECT_EQ(iRejectConversionOutliers(1, e_, m_, 2.5), 0);
  EXPECT_EQ(e_->flags[4], 0);
  EXPECT_EQ(m_->flags[4], 0);
  EXPECT_EQ(e_->discarded, 1);
  EXPECT_EQ(m_->discarded, 1);
  EXPECT_EQ(e_->active, 9);
  EXPECT_EQ(m_->flags[3], 1);
}

// Expected (0,0), (10,0), (0,10) against measured (0,0), (20,0), (0,13). Before conversion the
// radial errors are 0, 10 and 3: mean 4.333333, and the sample deviation sqrt(52.667 / 2) =
// 5.131601. After conversion 2 only the 3 um Y error remains.
TEST_F(Lists, ReportStatisticsBeforeAndAfterTheConversion) {
  // Conversion 2 doubles X: the measured points are the expected ones in stage units.
  CoordConversion doubling;
  doubling.type = TM_COORD_SCALE;
  doubling.scale[0] = 2;
  CoordConversion* p = &doubling;
  ASSERT_EQ(TM_iGetSetCoordConversion(2, &p, TM_COORD_STORE), 0);
  pair(&e_, &m_, 3, "p", {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}}, {0, 0, 0});
  for (GaugePoint& q : m_->points) q[0] *= 2;
  m_->points[2][1] += 3;  // 3 um off in Y

  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  CaptureStdout();
  // The first argument selects the "Before" or "After" section. The title and rule line appear
  // only in the first call, and the same text goes to stdout and to the log.
  EXPECT_EQ(iReportConversionErrors(0, 2, e_, m_, log, 1, "Title"), 0);
  EXPECT_EQ(iReportConversionErrors(1, 2, e_, m_, log, 0, ""), 0);
  const std::string out = GetCapturedStdout();
  const std::string text = readAll(log);
  fclose(log);
  EXPECT_EQ(out, text);
  const std::string before =
      "............................................................................\n"
      "Title\n"
      "\nBefore Coordinate Conversion:\n"
      "Avg radial error: 4.333333 +/- 5.131601 um (n=3)\n"
      "Avg X error:      3.333333 +/- 5.773503 um\n"
      "Avg Y error:      1.000000 +/- 1.732051 um\n"
      "Avg Z error:      0.000000 +/- 0.000000 um\n"
      "Max radial error: 10.000000 um at (+20.00, +0.00, +0.00)\n"
      "Max X error:     10.00000 um at X= +20.000\n"
      "Max Y error:      3.00000 um at Y= +13.000\n"
      "Max Z error:      0.00000 um at Z=  +0.000\n";
  const std::string after =
      "\nAfter Coordinate Conversion:\n"
      "Avg radial error: 1.000000 +/- 1.732051 um (n=3)\n"
      "Avg X error:      0.000000 +/- 0.000000 um\n"
      "Avg Y error:      1.000000 +/- 1.732051 um\n"
      "Avg Z error:      0.000000 +/- 0.000000 um\n"
      "Max radial error: 3.000000 um at (+0.00, +13.00, +0.00)\n"
      "Max X error:      0.00000 um at X=  +0.000\n"
      "Max Y error:      3.00000 um at Y= +13.000\n"
      "Max Z error:      0.00000 um at Z=  +0.000\n"
      // The forward error less the error taken back: twice the Y error of the last point.
      "Avg transform pair error:  2.000000 um\n"
      "Max transform pair error:  6.000000 um\n\n";
  EXPECT_EQ(text, before + after);

  // Nothing flagged: zeros with n=0. A missing conversion: 1 and its message.
  for (int& f : e_->flags) f = 0;
  log = tmpfile();
  CaptureStdout();
  EXPECT_EQ(iReportConversionErrors(0, 2, e_, m_, log, 0, ""), 0);
  GetCapturedStdout();
  EXPECT_NE(readAll(log).find("Avg radial error: 0.000000 +/- 0.000000 um (n=0)\n"), std::string::npos);
  fclose(log);
  CaptureStderr();
  // Slot 5 was never stored, so the call returns 1 with a message and needs no log file.
  EXPECT_EQ(iReportConversionErrors(0, 5, e_, m_, nullptr, 0, ""), 1);
  EXPECT_EQ(GetCapturedStderr(), "Unable to retrieve the best-fit coordinate conversion.\n");
}

// Lens stop 0 and the X LMC of 50 feed the file header line by line ("10x, #10, 0.6450", "50.0,
// 0.0"). The other two pairs reuse the first pair's stream and name, so all three tables land in
// one file in that order.
TEST_F(Lists, CoordinateFileTablesAreReadBackTableByTable) {
  MotorRecord* lens = g_MotorTable.lens;
  lens->stopCount = 2;
  lens->currentStop = 0;
  lens->stopNames = {"10x", "20x", "NoDetent"};
  lens->stopValues1 = {10, 20, 0};
  lens->stopValues2 = {0.645, 0.3225, 0};
  g_MotorTable.x->lmcValue = 50;
  g_MotorTable.y->lmcValue = 0;

  const char* step = "Gauge Stepping Coordinates (no conversion)";
  const char* slide = "Gauge Slide Coordinates (no conversion)";
  const char* sub = "Gauge Sub-Spot Coordinates (no conversion)";
  pair(&e_, &m_, 4, step, {{0, 0, 0}, {-28.42, 0, 1}, {-56.84, 0, 2}, {0, 0, 3}}, {0.5, -0.25, 0});
  m_->flags[2] = 0;
  pair(&e2_, &m2_, 2, slide, {{-738, -638, 0}, {-738, -638, 0}}, {1, 1, 0});
  pair(&e3_, &m3_, 0, sub, {}, {0, 0, 0});
  CaptureStdout();
  // The error column is the distance between a row's expected and measured point: sqrt(0.5² +
  // 0.25²) = 0.56 for row 1.
  ASSERT_EQ(iCoordListOpenFile(e_, m_, 1), 0);
  ASSERT_NE(e_->fileName, "");
  EXPECT_EQ(m_->file, e_->file);
  for (CoordList* l : {e2_, m2_, e3_, m3_}) {
    l->file = e_->file;
    l->fileName = e_->fileName;
  }
  ASSERT_EQ(iCoordListOpenFile(e2_, m2_, 1), 0);
  ASSERT_EQ(iCoordListOpenFile(e3_, m3_, 1), 0);
  // The rows after the conversion follow under a column header of their own.
  vCoordListPrintHeader(e_);
  FILE* log = tmpfile();
  iReportConversionErrors(1, 1, e_, m_, log, 0, "");
  fclose(log);
  GetCapturedStdout();
  const std::string path = e_->fileName;
  for (CoordList** l : {&e_, &m_, &e2_, &m2_, &e3_, &m3_}) iCoordListFree(l);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string file = text.str();
  const std::string head = std::string("Gauge Slide Coordinate File (rk200_qv, build ") + BUILD_sGetNumber() +
                           ")\n\nType: Gauge Stepping Coordinates (no conversion)\nDate: ";
  EXPECT_EQ(file.compare(0, head.size(), head), 0) << file;
  EXPECT_NE(file.find("File: " + path + "\nObjective: 10x, #10, 0.6450\nX,Y LMC:   50.0, 0.0\n"
                      "Number of           Points: 4\nNumber of Active    Points: 0\n"
                      "Number of Discarded Points: 0\n\n"
                      "-------------------------------------------------------------------------------\n\n"
                      "  Pnt       EX        MX        EY        MY        EZ        MZ  INC  ERROR\n"
                      "    1       +0.00     +0.50     +0.00     -0.25     +0.00     +0.00  1      0.56\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("\nType: Gauge Slide Coordinates (no conversion)\n"), std::string::npos);
  EXPECT_NE(file.find("Type: Gauge Sub-Spot Coordinates (no conversion)"), std::string::npos);

  // The reader looks in the gauge coordinate folder for the name plus ".log" and picks a table by
  // its Type line.
  fs::copy_file(path, CAM_sGaugeCoordFolder() + "/gauge_coords_12_05_2000_14_21_.log");
  // Reading back: measured values take the given 0.3 and expected ones 0. Ids are the 1-based row
  // numbers, a cleared flag reads back cleared in both lists, and measured X is -28.42 + 0.5 =
  // -27.92.
  ASSERT_EQ(iReadGaugeCoordFile(&e_, &m_, "gauge_coords_12_05_2000_14_21_", step, "step_no_conv", 0.3), 0);
  ASSERT_EQ(e_->count, 4);
  EXPECT_EQ(e_->capacity, 4);
  EXPECT_EQ(e_->name, step);
  EXPECT_EQ(m_->label, "Measured");
  EXPECT_DOUBLE_EQ(e_->points[1][0], -28.42);
  EXPECT_DOUBLE_EQ(m_->points[1][0], -27.92);
  EXPECT_DOUBLE_EQ(m_->points[3][2], 3);
  EXPECT_EQ(m_->flags[2], 0);
  EXPECT_EQ(e_->flags[2], 0);
  EXPECT_EQ(m_->values[0], 0.3);
  EXPECT_EQ(e_->values[0], 0);
  EXPECT_EQ(e_->ids[3], 4);  // the row numbers
  ASSERT_EQ(iReadGaugeCoordFile(&e2_, &m2_, "gauge_coords_12_05_2000_14_21_", slide, "slide_no_conv", 0.3), 0);
  ASSERT_EQ(e2_->count, 2);
  EXPECT_DOUBLE_EQ(m2_->points[1][1], -637);
  // A table written from zero-capacity lists reads back with zero count and capacity.
  ASSERT_EQ(iReadGaugeCoordFile(&e3_, &m3_, "gauge_coords_12_05_2000_14_21_", sub, "sub_no_conv", 0.3), 0);
  EXPECT_EQ(e3_->count, 0);
  EXPECT_EQ(e3_->capacity, 0);
  *lens = MotorRecord{};
  g_MotorTable.x->lmcValue = 0;
}

// The header claims 5 points, but the blank line ends the table after two rows. Capacity follows
// the rows read (2), and row 2's INC of 0 becomes flag 0.
TEST_F(Lists, StoredTableEndsAtAShortLine) {
  fs::create_directories(CAM_sGaugeCoordFolder());
  std::ofstream(CAM_sGaugeCoordFolder() + "/short.log")
      << "Type: T\nNumber of           Points: 5\n\n  Pnt       EX        MX        EY        MY        EZ        MZ  "
         "INC  ERROR\n"
      << "    1     +1.00     +2.00     +3.00     +4.00     +5.00     +6.00  1      0.56\n"
      << "    2     +1.50     +2.50     +3.50     +4.50     +5.50     +6.50  0      0.56\n"
      << "\n    3     +9.00     +9.00     +9.00     +9.00     +9.00     +9.00  1      0.00\n";
  ASSERT_EQ(iReadGaugeCoordFile(&e_, &m_, "short", "T", "t", 0.1), 0);
  EXPECT_EQ(e_->count, 2);
  EXPECT_EQ(e_->capacity, 2);
  EXPECT_EQ(m_->capacity, 2);
  EXPECT_DOUBLE_EQ(m_->points[1][2], 6.5);
  EXPECT_EQ(m_->flags[1], 0);

  // A missing file leaves the lists as they were.
  CaptureStderr();
  // A failed read returns 1, prints the message and leaves the earlier lists in place.
  EXPECT_EQ(iReadGaugeCoordFile(&e_, &m_, "none", "T", "t", 0.1), 1);
  EXPECT_EQ(GetCapturedStderr(), "Coord file not found.\n");
  EXPECT_EQ(e_->count, 2);
}

// File names come from the current minute, and a second file opened in the same minute gets "_2"
// before ".log". If the two names differ in their base, the minute turned between opens and the
// attempt is repeated, up to three times.
TEST_F(Lists, ATakenFileNameGetsANumber) {
  // Two files of one minute (tried again when the minute turned in between).
  for (int attempt = 0; attempt < 3; ++attempt) {
    pair(&e_, &m_, 1, "a", {{0, 0, 0}}, {0, 0, 0});
    pair(&e2_, &m2_, 1, "b", {{0, 0, 0}}, {0, 0, 0});
    ASSERT_EQ(iCoordListOpenFile(e_, m_, 0), 0);
    ASSERT_EQ(iCoordListOpenFile(e2_, m2_, 0), 0);
    const std::string first = e_->fileName, second = e2_->fileName;
    for (CoordList** l : {&e_, &m_, &e2_, &m2_}) iCoordListFree(l);
    // The base is the first name without its 4-character ".log".
    const std::string base = first.substr(0, first.size() - 4);
    if (second.compare(0, base.size(), base) != 0) continue;
    EXPECT_EQ(second, base + "_2.log");
    EXPECT_TRUE(fs::exists(first));
    return;
  }
  FAIL() << "the minute kept turning";
}

// The log holds the scan setup and the stored fit. The fit's -4 degree camera angle is expected as
// -4.0000, its 2 degree X/Y angle as +92.0000, and the residual 12.34 as 12.3; the written text
// has no "Ripple" line.
TEST_F(Lists, GaugeLogRecordsTheScanAndTheFit) {
  GaugeScanSetup setup;
  vInitGaugeScanSetup(&setup, 0, 1000, 792, 692, 1.29);
  CoordConversion fit;
  fit.type = TM_COORD_ROTATION;
  fit.cameraAngle = -4 * 3.141592654 / 180;
  fit.xyAngle = 2 * 3.141592654 / 180;
  fit.scale[0] = 0.95;
  fit.aux1[0] = 0.97;
  fit.aux2[0] = 0.98;
  CoordConversion* p = &fit;
  ASSERT_EQ(TM_iGetSetCoordConversion(1, &p, TM_COORD_STORE), 0);
  pair(&e_, &m_, 1, "a", {{0, 0, 0}}, {0, 0, 0});
  e_->fileName = "coords.log";
  FILE* log = nullptr;
  CaptureStdout();
  // The function opens the log itself and hands the stream back through the pointer, which the
  // test then closes.
  EXPECT_EQ(iWriteGaugeLog(&log, &setup, e_, 1.29, 1.29, 1, 12.34, 1), 0);
  GetCapturedStdout();
  ASSERT_NE(log, nullptr);
  fclose(log);
  std::ifstream in(root_ / "log" / "rk200_qv_gauge.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  for (const char* line :
       {"Coordinate File:              coords.log\n", "Nominal Pixel Size:           1.290 x 1.290 um\n",
        "Gauge Slide Type:             0\n", "Step Spots along X/Y:         64 x 64\n",
        "Best-fit Parameters (residual=12.3):\n", "Transform type:     2\n", "Camera/Stage Angle: -4.0000\n",
        "X/Y Stage Angle:    +92.0000\n", "X Distance Scaling: 0.950000 (motor=0.970000, optical=0.980000)\n",
        "Z Origin Offset:    +0.000\n"})
    EXPECT_NE(s.find(line), std::string::npos) << line << s;
  EXPECT_EQ(s.find("Ripple"), std::string::npos);

  // Without the log folder the record goes beside the root folder; a missing conversion is 1.
  fs::remove_all(root_ / "log");
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(iWriteGaugeLog(&log, &setup, e_, 1.29, 1.29, 1, 0, 6), 1);
  GetCapturedStdout();
  EXPECT_NE(GetCapturedStderr().find("Saving log in: " + root_.string() + "_gauge.log...\n"), std::string::npos);
  ASSERT_NE(log, nullptr);
  fclose(log);
  EXPECT_TRUE(fs::exists(root_.string() + "_gauge.log"));
  fs::remove(root_.string() + "_gauge.log");
}

}  // namespace
