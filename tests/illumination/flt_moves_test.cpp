// Filter-wheel moves in this process on emulated wheels: the shortest way, re-referencing, the
// light engine standing in for the EX wheel, steps, tracked moves, the ND stops, the tracking
// toggle and the eyepiece chore on the legacy input port.
#include <string>

#include "common/utl.h"
#include "tests/illumination/flt_fixture.h"
#include "tests/support/text_count.h"

namespace {

using rktest::captured;
using rktest::wheelCounts;
using rktest::wheelSection;

// A six-filter wheel of one turn of 6, filters at 0..5, on its filter `at`.
MotorRecord sixFilterWheel(int at) {
  // Six stops at 0..5 over a travel of 6, plus a seventh "NoDetent" entry at 6, so the tables are
  // one longer than stopCount. FLT_iChangeBoundaries must accept the record before the stop and
  // position are set.
  MotorRecord w;
  w.channel = 0;
  w.fullTravel = 6;
  w.halfTravel = 3;
  w.stopCount = 6;
  w.stopNames = {"a", "b", "c", "d", "e", "f", "NoDetent"};
  w.stopValues1 = w.stopValues2 = w.stopValues3 = std::vector<double>(7, 0);
  w.stopPositions = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(FLT_iChangeBoundaries(&w, 0, 0), 0);
  w.currentStop = at;
  w.position = at;
  return w;
}

// moved is the expected change of position; position is used only when from is -1.
struct WayCase {
  const char* name;
  int from;
  double position;  // when from is -1
  int to;
  double moved;
};

void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

class ShortestWay : public rktest::FilterTest, public ::testing::WithParamInterface<WayCase> {};

TEST_P(ShortestWay, TurnsTheShorterWayRound) {
  const WayCase& c = GetParam();
  MotorRecord w = sixFilterWheel(c.from);
  if (c.from < 0) w.position = c.position;
  double before = w.position;
  EXPECT_EQ(FLT_iMoveToFilter(&w, c.to), 0);
  EXPECT_DOUBLE_EQ(w.position - before, c.moved);
  EXPECT_EQ(w.currentStop, c.to);
}

// For example, going 5 to 0 forward is +1 rather than -5, and 1 to 5 back over home is -2. 0 to 3
// at exactly half a turn goes +3, while 3 to 0 goes -3. From position 2.5 with no stop, the way to
// 0 is -2.5 rather than +3.5.
INSTANTIATE_TEST_SUITE_P(Cases, ShortestWay,
                         ::testing::Values(WayCase{"last_to_first_forward", 5, 0, 0, 1},
                                           WayCase{"half_a_turn_keeps_its_sign", 0, 0, 3, 3},
                                           WayCase{"half_a_turn_back", 3, 0, 0, -3},
                                           WayCase{"back_over_home", 1, 0, 5, -2},
                                           WayCase{"same_filter_stays", 4, 0, 4, 0},
                                           WayCase{"unknown_stop_starts_from_the_position", -1, 2.5, 0, -2.5}),
                         [](const auto& info) { return std::string(info.param.name); });

class FilterMoves : public rktest::FilterTest {};

// Back and forth between two filters half a turn apart, whatever the home offset adds to their
// positions: the way back is the way there, so the wheel never walks towards its window's edge.
TEST_F(FilterMoves, ToAndFroHalfATurnApartStaysInItsTurn) {
  // The offsets include a third and a negative value. After 100 round trips, the wheel must stand
  // within 1e-6 of stop 0's own position, not a turn of 6 away from it.
  for (double offset : {0.0, 0.1, 0.25, 0.3, 1.0 / 3, -0.7}) {
    MotorRecord w = sixFilterWheel(0);
    for (double& p : w.stopPositions) p += offset;
    w.position = w.stopPositions[0];
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(FLT_iMoveToFilter(&w, 3), 0);
      ASSERT_EQ(FLT_iMoveToFilter(&w, 0), 0);
    }
    EXPECT_NEAR(w.position, w.stopPositions[0], 1e-6) << offset;
  }
}

// After a motion that moved wheels without their filter moves: each is on the filter it stands
// at, in whatever turn, or on none.
TEST_F(FilterMoves, StandingStopsFollowThePositionsReadBack) {
  struct {
    double position;
    int positionKnown, positionLost;
    int stop;
  } rows[] = {{7, 1, 0, 1}, {-84, 1, 0, 0}, {89, 1, 0, 5}, {7.5, 1, 0, -1}, {7, 0, 0, -1}, {7, 1, 1, -1}};
  for (const auto& r : rows) {
    MotorRecord w = sixFilterWheel(3);
    w.motionSource = 1;
    w.channel = 1;
    w.gain = 0.01;
    w.position = r.position;
    w.positionKnown = r.positionKnown;
    w.positionLost = r.positionLost;
    MotorRecord* one[] = {&w};
    clearFlags();
    FLT_vRecordStandingStops(one, 1);
    EXPECT_EQ(w.currentStop, r.stop) << r.position << " " << r.positionKnown << r.positionLost;
    EXPECT_TRUE(filtersChanged());
  }
}

// From 95 the move to stop 3 ends at 3 itself, not at 3 plus a number of turns. Stops 9 and -1 are
// out of range: result 1, and the stop stays 3.
TEST_F(FilterMoves, AWheelFarOutOfItsWindowIsReReferencedFirst) {
  MotorRecord w = sixFilterWheel(2);
  w.position = 95;  // drifted beyond the window's 90
  EXPECT_EQ(FLT_iMoveToFilter(&w, 3), 0);
  EXPECT_DOUBLE_EQ(w.position, 3);
  EXPECT_EQ(FLT_iMoveToFilter(&w, 9), 1);
  EXPECT_EQ(FLT_iMoveToFilter(&w, -1), 1);
  EXPECT_EQ(w.currentStop, 3);
}

// With light engine type 3 set, moving EX to stop 1 sets the active channel to 2, that stop's
// position in "0 2 3". Neither wheel's position changes, though both stops are recorded.
TEST_F(FilterMoves, TheLightEngineStandsInForTheExWheel) {
  ASSERT_EQ(read(wheelCounts(1, 1, 0, 0) +
                 wheelSection("Excitation Filter Wheel", "EX", "Violet Cyan Green", "395 485 560", "0 2 3",
                              "Motion Source = Motorized\nLight Source Type = 100\nHome Position Offset = 0\n") +
                 wheelSection("Neutral Density Filter Wheel", "ND", "Block Open", "9 0", "0 1",
                              "Motion Source = Motorized\n")),
            0);
  g_LightEngineConfig.type = 3;
  g_LightEngineConfig.activeChannel = 0;
  g_LightEngineConfig.autoTrigger = 0;
  double exAt = ex()->position, ndAt = nd()->position;
  EXPECT_EQ(FLT_iMoveToFilter(ex(), 1), 0);
  EXPECT_EQ(g_LightEngineConfig.activeChannel, 2);
  EXPECT_EQ(ex()->currentStop, 1);
  EXPECT_EQ(FLT_iMoveToFilter(nd(), 1), 0);
  EXPECT_EQ(nd()->currentStop, 1);
  EXPECT_DOUBLE_EQ(ex()->position, exAt);
  EXPECT_DOUBLE_EQ(nd()->position, ndAt);
}

TEST_F(FilterMoves, PositionsDifferBeyondTwoHundredths) {
  MotorRecord w = sixFilterWheel(0);
  // Stops 0 and 1 are 0.02 apart, which does not count as a difference; stops 0 and 2 are 0.03
  // apart, which does.
  w.stopPositions = {1.00, 1.02, 1.03, 0, 0, 0, 6};
  EXPECT_EQ(FLT_iPositionDiffers(&w, 0, 1), 0);
  EXPECT_EQ(FLT_iPositionDiffers(&w, 0, 2), 1);
}

// EX values: Blank 0, DAPI 350, FITC 490, TRITC 550. EM lists the same dyes in reverse order, so a
// group's EM stop differs from its EX stop.
const std::string kTrackedWheels = wheelSection("Neutral Density Filter Wheel", "ND", "Open Block Half", "0 9 0.3",
                                          "0 1 2", "Motion Source = Motorized\n") +
                             wheelSection("Excitation Filter Wheel", "EX", "Blank DAPI FITC TRITC", "0 350 490 550",
                                          "0 1 2 3", "Motion Source = Motorized\nLight Source Type = 100\n") +
                             wheelSection("Emission Filter Wheel", "EM", "TRITC FITC DAPI", "600 525 460", "0 1 2",
                                          "Motion Source = Motorized\n");
const std::string kTracked = wheelCounts(1, 1, 1, 0) + kTrackedWheels;

// Steps start at FITC (stop 2) and go to TRITC (stop 3). The next step wraps past Blank (0) and
// DAPI (350) back to FITC.
TEST_F(FilterMoves, StepsSkipTheExFiltersOfThreeHundredFiftyOrLess) {
  ASSERT_EQ(read(kTracked), 0);
  ex()->currentStop = 2;
  EXPECT_EQ(FLT_iStepFilter(ex(), 1, 0, 0), 0);
  EXPECT_EQ(ex()->currentStop, 3);
  EXPECT_EQ(FLT_iStepFilter(ex(), 1, 0, 0), 0);  // over Blank and DAPI, round to FITC
  EXPECT_EQ(ex()->currentStop, 2);
  EXPECT_EQ(FLT_iStepFilter(em(), -1, 0, 0), 0);  // other wheels take every stop
  EXPECT_EQ(em()->currentStop, 2);
  // Nothing to step to: nothing moves, and the change is still reported.
  for (double& v : ex()->stopValues1) v = 300;
  clearFlags();
  EXPECT_EQ(FLT_iStepFilter(ex(), 1, 0, 0), 0);
  EXPECT_EQ(ex()->currentStop, 2);
  EXPECT_TRUE(filtersChanged());
}

TEST_F(FilterMoves, ATrackedMoveBringsTheGroupAlongBehindTheNdBlock) {
  ASSERT_EQ(read(kTracked), 0);
  // Block is stop 1 (named "Block", value 9) and blank is stop 0 ("Open", value 0).
  captured([] { FLT_iFindNdBlockPositions(); });
  EXPECT_EQ(g_NdBlockStop, 1);
  EXPECT_EQ(g_NdBlankStop, 0);
  struct At {
    MotorRecord* w;
    int stop;
  };
  // ND starts on Half, EX on Blank and EM on FITC. Positions equal the stops because the section
  // positions are "0 1 2".
  for (const At& a : {At{nd(), 2}, At{ex(), 0}, At{em(), 1}}) {
    a.w->currentStop = a.stop;
    a.w->position = a.stop;
  }
  // No illumination shutter: the ND wheel blocks the light and goes back afterwards.
  g_IllumShutterCount = 0;
  g_LogLevel = 2;
  rktest::Output o = captured([this] { EXPECT_EQ(FLT_iMoveTracked(ex(), 1, 0, 0, 0, 0), 0); });
  g_LogLevel = 0;
  EXPECT_EQ(ex()->currentStop, 1);  // group 1: DAPI
  EXPECT_EQ(em()->currentStop, 2);
  EXPECT_EQ(nd()->currentStop, 2);
  // At log level 2 the output must show ND going from stop 2 to the block stop 1 and then back to
  // 2.
  EXPECT_NE(o.out.find("ND: CLoc: 2; RPos: 1.0000; CPos: 1.0000; RLoc: 1\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("ND: CLoc: 1; RPos: 2.0000; CPos: 2.0000; RLoc: 2\n"), std::string::npos) << o.out;

  // A leader with tracking off moves nothing.
  FLT_vToggleTracking(g_MotorTable.exArray, 1);
  o = captured([this] { EXPECT_EQ(FLT_iMoveTracked(ex(), 1, 1, 0, 0, 0), 0); });
  EXPECT_NE(o.err.find("EX tracking is disabled.\n"), std::string::npos);
  EXPECT_EQ(ex()->currentStop, 1);
}

struct NdCase {
  const char* name;
  const char* names;
  const char* values;
  int block;
  int blank;
};

void PrintTo(const NdCase& c, std::ostream* os) { *os << c.name; }

class NdStops : public rktest::FilterTest, public ::testing::WithParamInterface<NdCase> {};

// Each table is read as an ND-only configuration; the block and blank stops are compared after
// FLT_iFindNdBlockPositions.
TEST_P(NdStops, BlockAndBlankStops) {
  const NdCase& c = GetParam();
  ASSERT_EQ(read(wheelCounts(1, 0, 0, 0) + wheelSection("Neutral Density Filter Wheel", "ND", c.names, c.values,
                                                         "0 1 2 3", "Motion Source = Motorized\n")),
            0);
  captured([] { FLT_iFindNdBlockPositions(); });
  EXPECT_EQ(g_NdBlockStop, c.block);
  EXPECT_EQ(g_NdBlankStop, c.blank);
}

// Names match regardless of case: "BLOCK" and "block" both count, and stop 2 is taken. In the
// unnamed case, stop 1 (value 6) is the block although stop 2 holds 7, and 0.0005 at stop 3 is the
// blank. -1 means no block stop was found.
INSTANTIATE_TEST_SUITE_P(
    Cases, NdStops,
    ::testing::Values(NdCase{"named_block_and_100_percent", "Block 10% 100% Open", "9 1 0.05 0", 0, 2},
                      NdCase{"blank_by_its_value", "50% 100% 20% Open", "0.0 0.3 0.7 0", -1, 0},
                      NdCase{"the_last_block_name_wins", "BLOCK Dense block Open", "0.5 7 0.5 0", 2, 3},
                      NdCase{"block_by_its_value_when_unnamed", "A B C D", "0.5 6 7 0.0005", 1, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// With neither a block stop nor an illumination shutter, ND and EP get trackMark1 -1000. That is
// the mark the toggle reports as disabled on this system.
TEST_F(FilterMoves, NoBlockAndNoIlluminationShutterDisablesEyepieceTracking) {
  ASSERT_EQ(read(wheelCounts(1, 0, 0, 0) + wheelSection("Neutral Density Filter Wheel", "ND", "A B", "0.3 0.6", "0 1",
                                                         "Motion Source = Motorized\n")),
            0);
  g_IllumShutterCount = 0;
  rktest::Output o = captured([] { FLT_iFindNdBlockPositions(); });
  EXPECT_NE(o.err.find("WARNING: no blocked positions found in ND filter wheel,\n"), std::string::npos);
  EXPECT_EQ(g_NdBlockStop, 0);
  EXPECT_EQ(ep()->trackMark1, -1000);
  EXPECT_EQ(nd()->trackMark1, -1000);
}

// The message names the first wheel. Marks of -1000 are never changed by the toggle, while the
// other marks go from 0 to 1 and back to 0.
TEST_F(FilterMoves, TrackingToggle) {
  MotorRecord a, b;
  snprintf(a.name, sizeof a.name, "EX");
  MotorRecord* wheels[2] = {&a, &b};
  a.trackMark1 = -1000;
  rktest::Output o = captured([&] { FLT_vToggleTracking(wheels, 2); });
  EXPECT_NE(o.out.find("EX filter tracking is disabled on this system.\n"), std::string::npos);
  a.trackMark1 = 0;
  a.trackMark2 = 0;
  b.trackMark2 = -1000;
  o = captured([&] { FLT_vToggleTracking(wheels, 2); });
  EXPECT_NE(o.out.find("EX filter tracking turned on.\n"), std::string::npos);
  EXPECT_EQ(b.trackMark1, 1);
  EXPECT_EQ(a.trackMark2, 1);
  EXPECT_EQ(b.trackMark2, -1000);
  o = captured([&] { FLT_vToggleTracking(wheels, 2); });
  EXPECT_NE(o.out.find("EX filter tracking turned off.\n"), std::string::npos);
  EXPECT_EQ(b.trackMark1, 0);
}

// ---- the eyepiece chore on the legacy input port ----

unsigned char s_port = 0;
// Counts the reads, so a test can show that the port was not polled.
int s_portReads = 0;
// Given to the module as its eyepiece port reader: each call returns s_port with status 0.
OpStatus readPort(int, unsigned char* value) {
  ++s_portReads;
  *value = s_port;
  return {0};
}
// The port byte of a position code: bits 3, 5 and 7 hold code + 1.
unsigned char portByte(int code) {
  // For example, code 2 gives v = 3, so bits 3 and 5 are set (0x28). Code 6 gives v = 7 and 0xa8,
  // the "a8" that the diagnostics print. Code -1 gives 0.
  int v = code + 1;
  return static_cast<unsigned char>((v & 1) << 3 | (v & 2) << 4 | (v & 4) << 5);
}

class LegacyEyepiece : public rktest::FilterTest {
 protected:
  // The port is installed before the ND search, after which the legacy-port mode must be in force.
  // One pass with code 0 then sets the baseline, so a later code counts as a change.
  void SetUp() override {
    FilterTest::SetUp();
    ASSERT_EQ(read(wheelCounts(1, 1, 1, 1) + kTrackedWheels +
                   wheelSection("Eyepiece Filter Wheel", "EP", "Open DAPI FITC", "0 0 0", "0 1 2",
                                "Motion Source = Manual\nMotor Type = 14002\n")),
              0);
    FLT_vSetEyepiecePort(readPort);
    captured([] { FLT_iFindNdBlockPositions(); });
    ASSERT_EQ(g_EyepieceCheckMode, FLT_EP_LEGACY_PORT);
    ep()->currentStop = 0;
    ep()->shownStop = 0;
    s_port = portByte(0);
    captured([] { FLT_vCheckEyepieceWheel(); });
  }
  rktest::Output pass() {
    return captured([] { FLT_vCheckEyepieceWheel(); });
  }
};

// A new code is recorded at once, but the stop follows only once the code has held for more than
// half a second. Setting the stable time 0.6 s back makes it count on this pass.
TEST_F(LegacyEyepiece, ANewPositionCountsOnceItHeldAndTheWheelsFollow) {
  s_port = portByte(2);
  pass();
  EXPECT_EQ(g_EyepieceLastCode, 2);
  // Still within the half second: not yet.
  g_EyepieceStableSince = UTL_dGetSeconds(0) + 100;
  pass();
  EXPECT_EQ(ep()->currentStop, 0);
  g_EyepieceStableSince = UTL_dGetSeconds(0) - 0.6;
  pass();
  EXPECT_EQ(ep()->currentStop, 2);
  // EP's FITC leads group 2: EX FITC and EM FITC.
  EXPECT_EQ(ex()->currentStop, 2);
  EXPECT_EQ(em()->currentStop, 1);
  EXPECT_EQ(ep()->shownStop, 2);
}

// A byte of 0 (code -1) puts EP on stop 3, one past its three filters. Code 6 keeps stop 3 and
// reports a connection problem; with diagnostics on it also prints the raw byte.
TEST_F(LegacyEyepiece, UnknownAndBrokenSensorCodes) {
  s_port = portByte(-1);
  pass();
  EXPECT_EQ(ep()->currentStop, 3);
  s_port = portByte(6);
  g_EyepieceDiagnostics = 1;
  rktest::Output o = pass();
  EXPECT_EQ(ep()->currentStop, 3);
  EXPECT_NE(o.err.find("Connection problem with eyepiece filter sensor.\n"), std::string::npos);
  EXPECT_NE(o.out.find("EP status:   6, port:   a8, 3-bit pattern: 1 1 1\n"), std::string::npos) << o.out;
}

// Run state 2 skips the chore without reading the port. Without a port the mode's message appears
// once over two passes.
TEST_F(LegacyEyepiece, NothingHappensInRemoteModeOrWithoutAPort) {
  g_RunState = 2;
  int reads = s_portReads;
  pass();
  EXPECT_EQ(s_portReads, reads);
  g_RunState = 1;
  FLT_vSetEyepiecePort(nullptr);
  std::string err = pass().err + pass().err;
  EXPECT_EQ(rktest::countOf(err, "Eyepiece filter check mode 2 is not available on this system.\n"), 1u);
  EXPECT_EQ(s_portReads, reads);
}

}  // namespace
