// The console status display's items in this process: the stage limits, the filters, the
// backlash axes, the mirror and the control mode; and the filter wheels' re-read home offsets
// of "REHOME".
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/utl_display.h"
#include "illumination/mt_mirror.h"
#include "stage/jys_joystick.h"
#include "stage/st_stage.h"
#include "stage/tm_motor.h"
#include "tests/controller/core_fixture.h"
#include "tests/illumination/flt_fixture.h"
#include "tests/support/ini_root.h"

namespace {

// Runs one display update with output captured and returns what it printed; an empty string means
// no item was redrawn. readPositions is passed straight to UTL_vUpdateDisplay.
std::string refresh(int readPositions = 0) {
  std::string out;
  rktest::captureOutput(&out, [readPositions] {
    UTL_vUpdateDisplay(readPositions);
    return 0;
  });
  return out;
}

// The seven records the display reads; both fixtures save and restore them in this order.
std::array<MotorRecord*, 7> shownRecords() {
  return {g_MotorTable.x, g_MotorTable.y, g_MotorTable.z, g_MotorTable.nd, g_MotorTable.ex, g_MotorTable.em,
          g_MotorTable.ep};
}

// The display started afresh and drawn once, on records that the test may change and that
// are put back afterwards.
class StatusDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The records are copied by value before a test changes them.
    for (size_t i = 0; i < saved_.size(); ++i) saved_[i] = *shownRecords()[i];
    savedMask_ = g_LmcMask;
    savedRunState_ = g_RunState;
    savedSpeedLevel_ = g_Joystick.speedLevel;
    // Mode 2 with run state 1 and mask 0 gives the "Control: Local" and "Backlash: None" lines of
    // the opening; the refresh that follows the opening makes every item count as shown, so later
    // refreshes print only changes.
    g_DisplayMode = 2;
    g_RunState = 1;
    g_LmcMask = 0;
    rktest::captureOutput(&opened_, [] { return UTL_iOpenDisplayWindow(1, 1); });
    opened_ += refresh();
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) *shownRecords()[i] = saved_[i];
    g_LmcMask = savedMask_;
    g_RunState = savedRunState_;
    // Both speed fields get the same value, so the next test sees no pending speed change.
    g_Joystick.speedLevel = g_Joystick.shownSpeedLevel = savedSpeedLevel_;
    g_DisplayMode = 2;
    for (StatusChannel* c : g_StatusChannels) c->boundariesChanged = c->filtersChanged = 0;
  }
  // Sets one flag, chosen by pointer to member, on the display channel only; for example
  // raise(&StatusChannel::filtersChanged).
  static void raise(int StatusChannel::*flag) { g_StatusChannels[COM_CHANNEL_DISPLAY]->*flag = 1; }

  std::string opened_;

 private:
  std::array<MotorRecord, 7> saved_;
  int savedMask_ = 0;
  int savedRunState_ = 0;
  int savedSpeedLevel_ = 0;
};

TEST_F(StatusDisplay, OpeningShowsEveryItemOnceAndAnIdleRefreshNothing) {
  for (const char* line : {"Stage X Limits: -12500, +12500\n", "Stage Y Limits: -12500, +12500\n",
                           "Stage Z Limits: -12500, +12500\n", "Backlash: None    \n", "Control: Local   \n", "Ready.\n"})
    EXPECT_NE(opened_.find(line), std::string::npos) << line << "\n" << opened_;
  // With nothing changed, each refresh prints nothing.
  EXPECT_EQ(refresh(), "");
  EXPECT_EQ(refresh(), "");
}

TEST_F(StatusDisplay, LimitLinesComeWithTheirFlagAndOnlyForTheAxesThatChanged) {
  g_MotorTable.x->maxBoundary = 5000;
  // A changed limit stays unprinted until boundariesChanged is raised.
  EXPECT_EQ(refresh(), "");  // no flag, no look at the limits
  raise(&StatusChannel::boundariesChanged);
  EXPECT_EQ(refresh(), "Stage X Limits: -12500, +5000\n");
  // The refresh clears the flag it acted on.
  EXPECT_EQ(g_StatusChannels[COM_CHANNEL_DISPLAY]->boundariesChanged, 0);
  raise(&StatusChannel::boundariesChanged);
  // A raised flag with unchanged limits prints nothing: each axis is compared with what was last
  // shown, so only X printed before and only Z prints below.
  EXPECT_EQ(refresh(), "");
  g_MotorTable.z->minBoundary = -2000;
  g_MotorTable.z->maxBoundary = 2000;
  raise(&StatusChannel::boundariesChanged);
  EXPECT_EQ(refresh(), "Stage Z Limits: -2000, +2000\n");
}

// A wheel's name, its filters (names, first and second values) and the filter it stands on.
void setWheel(MotorRecord* w, const char* name, std::vector<std::string> names, std::vector<double> values1,
              std::vector<double> values2, int current) {
  // snprintf cuts the name to the buffer's size and always ends it with a NUL.
  snprintf(w->name, sizeof w->name, "%s", name);
  w->stopNames = std::move(names);
  w->stopValues1 = std::move(values1);
  w->stopValues2 = std::move(values2);
  w->currentStop = current;
}

TEST_F(StatusDisplay, FilterLinesNameTheFilterAndSkipAWheelThatLeftIt) {
  // Neutral stands on stop 1 and prints its first value with three decimals ("10% 1.000");
  // Excitation prints both values ("490/525").
  setWheel(g_MotorTable.nd, "Neutral", {"Block", "10%", "NoDetent"}, {9, 1, 0}, {0, 0, 0}, 1);
  setWheel(g_MotorTable.ex, "Excitation", {"DAPI", "FITC", "NoDetent"}, {350, 490, 0}, {460, 525, 0}, 1);
  MotorRecord* em = g_MotorTable.em;
  // A current stop of -1 is between filters: the wheel prints nothing and its shown stop stays 2.
  setWheel(em, "Emission", {"A", "B", "C", "NoDetent"}, {1, 2, 3, 0}, {1, 2, 3, 0}, -1);  // between filters
  em->shownStop = 2;
  MotorRecord* ep = g_MotorTable.ep;
  // ep stands where it was last shown, so it adds no line.
  ep->currentStop = ep->shownStop;

  EXPECT_EQ(refresh(), "");  // no flag, no look at the wheels
  raise(&StatusChannel::filtersChanged);
  EXPECT_EQ(refresh(), "Neutral: 10% 1.000\nExcitation: FITC 490/525\n");
  EXPECT_EQ(em->shownStop, 2);
  EXPECT_EQ(g_StatusChannels[COM_CHANNEL_DISPLAY]->filtersChanged, 0);
  em->currentStop = 0;
  raise(&StatusChannel::filtersChanged);
  // Once em stands on stop 0, its line appears, each value three characters wide.
  EXPECT_EQ(refresh(), "Emission: A   1/  1\n");
}

// Each item pads its value to a fixed width: 8 characters for Backlash and Control, 6 for Stage
// speed. Mask 5 (X and Z without Y) and run state 0 have no name here and show as "Unknown".
TEST_F(StatusDisplay, ChangedItemsPrintTheirLineOnce) {
  struct Change {
    std::function<void()> apply;
    const char* line;
  };
  const Change changes[] = {
      {[] { g_LmcMask = 3; }, "Backlash: X, Y    \n"},
      {[] { g_LmcMask = 4; }, "Backlash: Z       \n"},
      {[] { g_LmcMask = 7; }, "Backlash: X, Y, Z \n"},
      {[] { g_LmcMask = 5; }, "Backlash: Unknown \n"},
      {[] { g_LmcMask = 0; }, "Backlash: None    \n"},
      {[] { g_RunState = 2; }, "Control: Remote  \n"},
      {[] { g_RunState = 0; }, "Control: Unknown \n"},
      {[] { g_RunState = 1; }, "Control: Local   \n"},
      {[] { JYS_iSetSpeedLevel(2); }, "Stage speed: Fast  \n"},
      {[] { JYS_iSetSpeedLevel(0); }, "Stage speed: Slow  \n"},
      {[] { JYS_iSetSpeedLevel(1); }, "Stage speed: Medium\n"},
  };
  for (const Change& c : changes) {
    c.apply();
    EXPECT_EQ(refresh(), c.line);
    EXPECT_EQ(refresh(), "") << c.line;
  }
}

TEST_F(StatusDisplay, AnotherModeReadsButPrintsNothing) {
  g_DisplayMode = 0;
  g_LmcMask = 7;
  // In mode 0 the refresh prints nothing and the change is not marked as shown, so switching back
  // to mode 2 prints the mask-7 line.
  EXPECT_EQ(refresh(1), "");
  g_DisplayMode = 2;
  EXPECT_EQ(refresh(1), "Backlash: X, Y, Z \n");
}

TEST_F(StatusDisplay, MirrorIsShownOnEveryRefreshThatReadsPositions) {
  // Set for the mirror calls below and cleared at the end.
  g_EmulateStage = 1;
  rktest::writeProcessIni(
      "[Mirror Turret Motor]\nNumber of Filters = 2\nMirror1 = 0 DAPI 350 460 0\nMirror2 = 3 FITC 490 525 0\n"
      "Motor Number = 14\nAxis Name = MIRROR\n");
  std::string log;
  rktest::captureOutput(&log, [] { return MT_iReadConfig() + MT_iInitialize(); });
  // At position 0 no mirror line is printed.
  EXPECT_EQ(refresh(1), "");  // position 0 is not shown
  ASSERT_EQ(MT_iSetPosition(3), 0);
  EXPECT_EQ(refresh(1), "Mirror: 3\n");
  // Unlike the other items the mirror line repeats on each refresh that reads positions, and is
  // absent when positions are not read.
  EXPECT_EQ(refresh(1), "Mirror: 3\n");
  EXPECT_EQ(refresh(0), "");
  EXPECT_EQ(MT_iClose(), 0);
  // Reading an empty file leaves the mirror unconfigured for the tests that follow.
  rktest::writeProcessIni("");
  rktest::captureOutput(&log, [] { return MT_iReadConfig(); });
  g_EmulateStage = 0;
}

// "REHOME" re-reads a wheel's home offset from its active set and moves the stops with it.
class RehomeWheels : public rktest::FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    for (size_t i = 0; i < saved_.size(); ++i) saved_[i] = *shownRecords()[i];
  }
  // The wheels as the other suites of this program expect them: not configured.
  void TearDown() override {
    // After the records are restored, an empty configuration is read so the wheels end up
    // unconfigured.
    FilterTest::TearDown();
    for (size_t i = 0; i < saved_.size(); ++i) *shownRecords()[i] = saved_[i];
    rktest::resetFilterState();
    rktest::writeProcessIni("");
    rktest::readFilterConfig("", &readOutput);
    rktest::releaseFilterState();
  }

 private:
  std::array<MotorRecord, 7> saved_;
};

TEST_F(RehomeWheels, ReloadTakesTheOffsetOfTheActiveSetAndMovesTheStops) {
  // Only the excitation offset and the offset of extra EM set 1 change between calls; the emission
  // wheel's own offset of 7 stays.
  auto ini = [](const std::string& exOffset, const std::string& extraEmOffset) {
    return rktest::wheelCounts(0, 1, 1, 0, "Number of Extra EM Filter Sets = 1\nActive EM Filter Set ID = 1\n") +
           rktest::wheelSection("Excitation Filter Wheel", "EX", "DAPI FITC", "350 490", "0 1",
                                "Motion Source = Motorized\nFull Travel = 4\nLight Source Type = 100\n"
                                "Home Position Offset = " + exOffset + "\n") +
           rktest::wheelSection("Emission Filter Wheel", "EM", "A B", "460 525", "0 1",
                                "Motion Source = Motorized\nFull Travel = 4\nHome Position Offset = 7\n") +
           "[Extra Emission Filter Set 1]\nFilter Set Name = Red\nNumber of Filters = 2\nFilter Names = C D\n"
           "Filter Values 1 = 600 700\nFilter Pos = 0 2\nHome Position Offset = " + extraEmOffset + "\n";
  };
  ASSERT_EQ(read(ini("0.25", "0.5")), 0) << readOutput.out << readOutput.err;
  // The active EM set is the extra one, so stop 1 lies at its position 2 plus its offset 0.5 =
  // 2.5, and the wheel's own offset of 7 is not used.
  ASSERT_EQ(em()->stopPositions.at(1), 2.5);
  rktest::writeProcessIni(ini("0.75", "1"));
  std::string out, err;
  // The trailing 1 is the reload flag; the reply is deferred (deferred == 1).
  rktest::runCommandCaptured("REHOME,1,1;", &out, &err);
  EXPECT_EQ(g_Response.status, 0) << g_Response.text << err;
  EXPECT_EQ(g_Response.deferred, 1);
  EXPECT_NE(out.find("Rehome done.\n"), std::string::npos) << out;
  EXPECT_EQ(ex()->homeOffset, 0.75);
  // Stop 1 moves with the new offsets: excitation 1 + 0.75 = 1.75, emission 2 + 1 = 3.
  EXPECT_EQ(ex()->stopPositions.at(1), 1.75);
  EXPECT_EQ(em()->homeOffset, 1);
  EXPECT_EQ(em()->stopPositions.at(1), 3);

  // Without the reload flag the file is not read again.
  rktest::writeProcessIni(ini("2", "2"));
  rktest::runCommandCaptured("REHOME,1;", &out, &err);
  EXPECT_EQ(g_Response.status, 0);
  // Without the flag, the offsets and stops read before stay.
  EXPECT_EQ(ex()->homeOffset, 0.75);
  EXPECT_EQ(em()->stopPositions.at(1), 3);
}

}  // namespace
