// The coordinate conversions: the four transform types both ways, the slot table, the INI
// sections they are loaded from and saved to.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"
#include "tests/support/ini_root.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Multiplying degrees by this gives radians; the loader's XY angle uses a more precise constant,
// as the load test shows.
constexpr double kRad = 3.141592654 / 180;

// Passes a pointer to a local copy; the tests read the slot after this returns, so they rely on
// the table keeping its own copy.
void store(int slot, CoordConversion c) {
  CoordConversion* p = &c;
  ASSERT_EQ(TM_iGetSetCoordConversion(slot, &p, TM_COORD_STORE), 0);
}

class Coord : public ::testing::Test {
 protected:
  // The Z-tilt result depends on the Z motor gain, so the gain is reset to 1 here, the value the
  // ZTilt cases assume.
  void SetUp() override {
    for (CoordConversion*& c : g_CoordConversions) c = nullptr;
    g_MotorTable.z->gain = 1;
    g_LogLevel = 0;
  }
  void TearDown() override {
    for (CoordConversion*& c : g_CoordConversions) c = nullptr;
  }
  // Reads the whole process INI, so that the save tests can compare its text.
  static std::string iniText() {
    std::ifstream in(rktest::processRoot() / "config" / "rk200_qv.ini");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

CoordConversion scaled(double sx, double sy, double sz, double ox, double oy, double oz) {
  CoordConversion c;
  c.type = TM_COORD_SCALE;
  c.scale[0] = sx;
  c.scale[1] = sy;
  c.scale[2] = sz;
  c.offset[0] = ox;
  c.offset[1] = oy;
  c.offset[2] = oz;
  return c;
}

// The angles are given in degrees and stored in radians; Z keeps a scale of 1 and an offset of 0.
CoordConversion rotated(double cameraDeg, double skewDeg, double sx, double sy, double ox, double oy) {
  CoordConversion c = scaled(sx, sy, 1, ox, oy, 0);
  c.type = TM_COORD_ROTATION;
  c.cameraAngle = cameraDeg * kRad;
  c.xyAngle = skewDeg * kRad;
  return c;
}

// A rotation of 0.3 degrees with 0.1 degrees of skew, plus a ripple of amplitude 1000 and
// frequency 0.0005 on X and Y.
CoordConversion rippled() {
  CoordConversion c = rotated(0.3, 0.1, 1, 1, 5, -5);
  c.type = TM_COORD_RIPPLE;
  c.rippleAmp[0] = c.rippleAmp[1] = 1000;
  c.rippleFreq[0] = c.rippleFreq[1] = 0.0005;
  c.ripplePhase[0] = 0.2;
  c.ripplePhase[1] = -0.1;
  return c;
}

// A 10-degree rotation at scale 2 whose type is then overwritten, so the same values can stand as
// Z tilt, rotation or an unknown type.
CoordConversion tilted(int type, double slope) {
  CoordConversion c = rotated(10, 0, 2, 2, 0, 0);
  c.type = type;
  c.tiltSlope = slope;
  return c;
}

struct ToMotorCase {
  const char* name;
  std::function<void()> setup;
  int n;
  double in[3];
  int useOffsets;
  double out[3];
};

void PrintTo(const ToMotorCase& c, std::ostream* os) { *os << c.name; }

class StageToMotor : public Coord, public ::testing::WithParamInterface<ToMotorCase> {};

// The outputs start at -1, so an output that the conversion never writes fails the comparison.
TEST_P(StageToMotor, ConvertsAsItsTypeSays) {
  const ToMotorCase& c = GetParam();
  c.setup();
  double m[3] = {-1, -1, -1};
  EXPECT_EQ(TM_iStageToMotor(c.n, c.in[0], c.in[1], c.in[2], &m[0], &m[1], &m[2], c.useOffsets), 0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(m[i], c.out[i], 1e-9) << "axis " << i;
}

const double kCos30 = cos(30 * kRad), kSin30 = sin(30 * kRad);

// Stage to motor is (stage - offset) / scale: ScaleWithOffsets gives (30 - 10) / 2 = 10, (0 + 8) /
// 4 = 2 and (3 - 1) / 0.5 = 4. Without offsets it gives 30 / 2, 0 / 4 and 3 / 0.5. The Z tilt
// gives 50 / (100 * 0.001 + 1) = 50 / 1.1 with a Z gain of 1. Slot -1 applies only slot 1's
// scales, so (4, 6) halves and Z keeps scale 1.
INSTANTIATE_TEST_SUITE_P(
    Table, StageToMotor,
    ::testing::Values(
        ToMotorCase{"ScaleWithOffsets", [] { store(1, scaled(2, 4, 0.5, 10, -8, 1)); }, 1, {30, 0, 3}, 1,
                    {10, 2, 4}},
        ToMotorCase{"ScaleWithoutOffsets", [] { store(1, scaled(2, 4, 0.5, 10, -8, 1)); }, 1, {30, 0, 3}, 0,
                    {15, 0, 6}},
        ToMotorCase{"RotationWithoutAnglesOnlyScales", [] { store(1, rotated(0, 0, 2, 4, 0, 0)); }, 1,
                    {10, 20, 5}, 1, {5, 5, 5}},
        ToMotorCase{"CameraTurned30Degrees", [] { store(1, rotated(30, 0, 1, 1, 0, 0)); }, 1, {1, 0, 7}, 1,
                    {kCos30, -kSin30, 7}},
        ToMotorCase{"OtherSlotOwnType", [] { store(3, scaled(2, 2, 2, 0, 0, 0)); }, 3, {2, 4, 6}, 1,
                    {1, 2, 3}},
        ToMotorCase{"EmptySlotPassesThrough", [] { store(1, scaled(2, 2, 2, 0, 0, 0)); }, 3, {2, 4, 6}, 1,
                    {2, 4, 6}},
        ToMotorCase{"SlotOutOfRangePassesThrough", [] {}, 9, {2, 4, 6}, 1, {2, 4, 6}},
        ToMotorCase{"UnknownTypePassesThrough", [] { store(1, tilted(7, 0.5)); }, 1, {2, 4, 6}, 1, {2, 4, 6}},
        ToMotorCase{"ZTilt", [] { store(1, tilted(TM_COORD_Z_TILT, 0.001)); }, 1, {100, 5, 50}, 1,
                    {100, 5, 50 / 1.1}},
        // -4: the tilt of slot 1 whatever slot 1's own type.
        ToMotorCase{"MinusFourTiltsWithSlot1OfType2", [] { store(1, tilted(TM_COORD_ROTATION, 0.001)); }, -4,
                    {100, 5, 50}, 1, {100, 5, 50 / 1.1}},
        ToMotorCase{"MinusFourWithSlot1EmptyPassesThrough", [] {}, -4, {100, 5, 50}, 1, {100, 5, 50}},
        ToMotorCase{"MinusOneScalesWithSlot1", [] { store(1, tilted(TM_COORD_Z_TILT, 0.001)); }, -1, {4, 6, 8},
                    0, {2, 3, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a gain of 2 and a slope of 0.01 at x = 100, z = 2 * 30 / (1 + 2) = 20.
TEST_F(Coord, ZTiltUsesTheZMotorGain) {
  g_MotorTable.z->gain = 2;
  store(1, tilted(TM_COORD_Z_TILT, 0.01));
  double x, y, z;
  TM_iStageToMotor(1, 100, 0, 30, &x, &y, &z, 1);
  EXPECT_NEAR(z, 2 * 30 / (100 * 0.01 + 2), 1e-12);
}

// At x = 5000, with amplitude 1000 and frequency 0.0005, the ripple's arcsine argument falls
// outside [-1, 1], so x comes out as NaN instead of a number.
TEST_F(Coord, RippleOutsideTheArcsineRangeIsNoNumber) {
  CoordConversion c = rippled();
  store(1, c);
  double x, y, z;
  TM_iStageToMotor(1, 5000, 0, 0, &x, &y, &z, 1);
  EXPECT_TRUE(std::isnan(x));
}

struct RoundTripCase {
  const char* name;
  CoordConversion conversion;
  int useOffsets;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public Coord, public ::testing::WithParamInterface<RoundTripCase> {};

// Three points on each side of zero, run both ways through slot 1, must come back within 1e-6.
TEST_P(RoundTrip, MotorToStageUndoesStageToMotor) {
  store(1, GetParam().conversion);
  const int off = GetParam().useOffsets;
  for (const auto& p : {std::array<double, 3>{0, 0, 0}, {120.5, -340.25, 17}, {-900, 750, -3}}) {
    double m[3], s[3];
    TM_iStageToMotor(1, p[0], p[1], p[2], &m[0], &m[1], &m[2], off);
    TM_iMotorToStage(1, m[0], m[1], m[2], &s[0], &s[1], &s[2], off);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s[i], p[i], 1e-6) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, RoundTrip,
    ::testing::Values(RoundTripCase{"Scale", scaled(1.5, 0.75, 2, 12, -7, 3), 1},
                      RoundTripCase{"ScaleDistances", scaled(1.5, 0.75, 2, 12, -7, 3), 0},
                      RoundTripCase{"RotationAndSkew", rotated(2.5, -0.8, 1.02, 0.97, 40, -25), 1},
                      RoundTripCase{"RotationAndSkewDistances", rotated(2.5, -0.8, 1.02, 0.97, 40, -25), 0},
                      RoundTripCase{"Ripple", rippled(), 1}, RoundTripCase{"ZTilt", tilted(TM_COORD_Z_TILT, 0.002), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The derived fields come from the stored values: effectiveOffset X = offset 5 + offset2 2 = 7,
// cosSum = cos(30 + 1 degrees), sinDiff = sin(1 - 30 degrees), and inverseCosXy = 1 / cos(skew).
TEST_F(Coord, StoringCopiesEveryFieldAndDerivesTheRest) {
  CoordConversion c = rotated(30, 1, 1, 1, 5, 6);
  c.offset2[0] = 2;
  c.aux1[1] = 3.5;
  c.aux2[2] = 0.25;  // the gauge calibration's optical factors
  c.tiltSlope = 0.004;
  store(2, c);
  CoordConversion* got = nullptr;
  ASSERT_EQ(TM_iGetSetCoordConversion(2, &got, TM_COORD_GET), 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->aux1[1], 3.5);
  EXPECT_EQ(got->aux2[2], 0.25);
  EXPECT_EQ(got->tiltSlope, 0.004);
  EXPECT_EQ(got->effectiveOffset[0], 7);
  EXPECT_EQ(got->effectiveOffset[1], 6);
  EXPECT_NEAR(got->cosSum, cos(31 * kRad), 1e-12);
  EXPECT_NEAR(got->sinDiff, sin(-29 * kRad), 1e-12);
  EXPECT_NEAR(got->inverseCosXy, 1 / cos(1 * kRad), 1e-12);
}

// Slots 9 and -1 are out of range; the empty slot 4 answers a GET with 1 and a null pointer. The
// three messages are looked for anywhere in the captured text, not tied to a particular call.
TEST_F(Coord, TableRefusesBadSlotsAndWarnsOfAReplacedPointer) {
  CoordConversion c = scaled(1, 1, 1, 0, 0, 0);
  CoordConversion* p = &c;
  CaptureStderr();
  EXPECT_EQ(TM_iGetSetCoordConversion(9, &p, TM_COORD_STORE), 1);
  EXPECT_EQ(TM_iGetSetCoordConversion(-1, &p, TM_COORD_GET), 1);
  EXPECT_EQ(TM_iGetSetCoordConversion(4, &p, TM_COORD_GET), 1);  // empty
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(TM_iGetSetCoordConversion(4, &p, 3), 0);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("TM_iGetSetCoordConversion: invalid conversion number.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Warning: replacing coordinate conversion pointer.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("TM_iGetSetCoordConversion: invalid arguments.\n"), std::string::npos) << err;
}

// A 90-degree skew has a cosine of 0, so the inverse is not computed: it stays 1 and an error is
// logged.
TEST_F(Coord, BrokenSkewIsNotCorrected) {
  CaptureStderr();
  store(1, rotated(0, 90, 1, 1, 0, 0));
  EXPECT_NE(GetCapturedStderr().find("Invalid XY stage angle.\n"), std::string::npos);
  EXPECT_EQ(g_CoordConversions[1]->inverseCosXy, 1);
}

// Section 3 is missing, so loading stops there and section 4 is never read. XY 90.5 is stored as a
// skew of 0.5 degrees, the ripple frequency is multiplied by 2 pi and the phase is given in
// degrees. A Tilt Range of 6880 yields a slope of 0.001.
TEST_F(Coord, LoadsSectionsUpToTheFirstGap) {
  rktest::writeProcessIni(
      "[Coordinate Conversion 1]\nTransform Type = 2\nCamera Stage Angle = 1.5\nXY Stage Angle = 90.5\n"
      "Size Scale X = 1.01\nSize Scale Y = 0.99\nOffset X = 100\nOffset Z = -4\nRipple Amp Y = 3\n"
      "Ripple Freq X = 0.01\nRipple Phase X = 90\nTilt Range = 6880\n"
      "[Coordinate Conversion 2]\nTransform Type = 1\nXY Stage Angle = 30\nSize Scale X = 3\nSize Scale Y = 0\n"
      "[Coordinate Conversion 4]\nTransform Type = 1\n");
  CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(TM_iLoadCoordTransforms(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = GetCapturedStderr();

  const CoordConversion* a = g_CoordConversions[1];
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type, 2);
  EXPECT_DOUBLE_EQ(a->cameraAngle, 1.5 * kRad);
  EXPECT_DOUBLE_EQ(a->xyAngle, 0.5 * 0.017453292522222223);
  EXPECT_DOUBLE_EQ(a->scale[0], 1.01);
  EXPECT_DOUBLE_EQ(a->scale[2], 1);
  EXPECT_EQ(a->effectiveOffset[0], 100);
  EXPECT_EQ(a->effectiveOffset[2], -4);
  EXPECT_EQ(a->rippleAmp[1], 3);
  EXPECT_DOUBLE_EQ(a->rippleFreq[0], 0.01 * 6.283185308);
  EXPECT_DOUBLE_EQ(a->ripplePhase[0], 90 * kRad);
  EXPECT_DOUBLE_EQ(a->tiltSlope, 0.001);
  EXPECT_EQ(a->aux1[0], 1);
  EXPECT_NE(out.find("Slope determined to be 0.00100000.\n"), std::string::npos) << out;

  const CoordConversion* b = g_CoordConversions[2];
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->xyAngle, 0);  // 30 degrees is no stage
  EXPECT_EQ(b->scale[0], 1);  // a scale of 0 resets all three
  EXPECT_EQ(b->scale[1], 1);
  EXPECT_NE(err.find("Invalid XY Stage Angle. Setting at 90 degrees.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Coordinate axis scaling values must be greater than 0. Setting to 1.\n"), std::string::npos)
      << err;
  EXPECT_EQ(g_CoordConversions[3], nullptr);
  EXPECT_EQ(g_CoordConversions[4], nullptr);  // after the gap
}

// The second file has no section 2, so slot 2 keeps its earlier conversion of scale 4 while slot 1
// takes the new 5.
TEST_F(Coord, ReloadOverwritesAndKeepsSlotsBeyondTheSections) {
  rktest::writeProcessIni("[Coordinate Conversion 1]\nTransform Type = 1\nSize Scale X = 2\n"
                          "[Coordinate Conversion 2]\nTransform Type = 1\nSize Scale X = 4\n");
  ASSERT_EQ(TM_iLoadCoordTransforms(), 0);
  // Edited behind the reader's back: the reload must not answer from its cache.
  std::ofstream(rktest::processRoot() / "config" / "rk200_qv.ini")
      << "[Coordinate Conversion 1]\nTransform Type = 1\nSize Scale X = 5\n";
  ASSERT_EQ(TM_iLoadCoordTransforms(), 0);
  EXPECT_EQ(g_CoordConversions[1]->scale[0], 5);
  ASSERT_NE(g_CoordConversions[2], nullptr);
  EXPECT_EQ(g_CoordConversions[2]->scale[0], 4);
}

// The configuration cache is dropped, so the loader looks for the file on disk and finds it
// missing.
TEST_F(Coord, LoadWithoutAnIniFileFails) {
  std::filesystem::remove(rktest::processRoot() / "config" / "rk200_qv.ini");
  CFG_vDropCache();
  CaptureStderr();
  EXPECT_EQ(TM_iLoadCoordTransforms(), 1);
  EXPECT_NE(GetCapturedStderr().find("Unable to find main configuration file.\n"), std::string::npos);
}

// The file has no section 5, so saving must keep the existing text as its prefix and add the
// section after it.
TEST_F(Coord, SaveAppendsAMissingSectionWithItsKeys) {
  const std::string before = "[Microscope Configuration]\nTavimor System = 0\n";
  rktest::writeProcessIni(before);
  CoordConversion c = rotated(1.25, 0.5, 1.01, 0.98, 12.5, -3);
  c.rippleAmp[0] = 0.5;
  c.rippleFreq[0] = 0.02 * 6.283185308;
  c.ripplePhase[1] = 45 * kRad;
  store(5, c);
  ASSERT_EQ(TM_iSaveCoordTransform(5), 0);
  const std::string text = iniText();
  ASSERT_EQ(text.compare(0, before.size(), before), 0) << text;
  const size_t header = text.find("[Coordinate Conversion 5]");
  ASSERT_NE(header, std::string::npos) << text;
  for (const char* key : {"Transform Type", "Camera Stage Angle", "XY Stage Angle", "Size Scale X", "Size Scale Z",
                          "Offset X", "Offset Z", "Ripple Amp X", "Ripple Freq Z", "Ripple Phase Y"})
    EXPECT_GT(text.find(key, header), header) << key << "\n" << text;

  // Loaded as section 1, the saved section is the same conversion.
  for (CoordConversion*& slot : g_CoordConversions) slot = nullptr;
  // The saved section is renamed to section 1 because loading stops at the first missing section
  // number.
  std::string asFirst = text.substr(header);
  asFirst.replace(0, std::string("[Coordinate Conversion 5]").size(), "[Coordinate Conversion 1]");
  rktest::writeProcessIni(asFirst);
  ASSERT_EQ(TM_iLoadCoordTransforms(), 0);
  const CoordConversion* r = g_CoordConversions[1];
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, 2);
  EXPECT_NEAR(r->cameraAngle, c.cameraAngle, 1e-8);
  EXPECT_NEAR(r->xyAngle, c.xyAngle, 1e-8);
  EXPECT_NEAR(r->scale[1], 0.98, 1e-6);
  EXPECT_NEAR(r->offset[0], 12.5, 1e-6);
  EXPECT_NEAR(r->rippleFreq[0], c.rippleFreq[0], 1e-6);
  EXPECT_NEAR(r->ripplePhase[1], c.ripplePhase[1], 1e-6);
}

// Every other file in the config folder is removed first, so that the backup count sees only what
// this save creates.
TEST_F(Coord, SaveRewritesItsSectionOnceWithOneBackup) {
  const std::string head = "[Microscope Configuration]\nTavimor System = 0\n\n";
  const std::string tail = "[Coordinate Conversion 2]\nTransform Type = 1\n";
  rktest::writeProcessIni(head + "[Coordinate Conversion 1]\nTransform Type = 1\nSize Scale X = 3\n\n" + tail);
  const auto config = rktest::processRoot() / "config";
  for (const auto& e : std::filesystem::directory_iterator(config))
    if (e.path().filename() != "rk200_qv.ini") std::filesystem::remove(e.path());
  store(1, rotated(-4, 2, 0.95, 0.9, 0, 0));
  ASSERT_EQ(TM_iSaveCoordTransform(1), 0);
  const std::string text = iniText();
  // The section is rewritten in place: the text before it and the following section 2 stay byte
  // for byte.
  EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(text.find("Transform Type = 2\nSize Scale X =  0.950000\nCamera Stage Angle = -4.000000\n"),
            std::string::npos)
      << text;
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(config))
    if (e.path().filename().string().find("_rplc") != std::string::npos) ++backups;
  EXPECT_EQ(backups, 1);
}

// An empty slot makes the save return 1 and leaves the file unchanged.
TEST_F(Coord, SaveOfAnEmptySlotTouchesNothing) {
  const std::string before = "[Coordinate Conversion 3]\nTransform Type = 2\n";
  rktest::writeProcessIni(before);
  CaptureStderr();
  EXPECT_EQ(TM_iSaveCoordTransform(3), 1);
  EXPECT_NE(GetCapturedStderr().find("Unable to save coordinate transform 3"), std::string::npos);
  EXPECT_EQ(iniText(), before);
}

}  // namespace
