// The filter-wheel home search in this process against the simulated stage motor controller
// (one wheel per case, each on a channel of its own), and the offset calibrations at the
// console on emulated wheels.
#include <functional>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "common/usbctl.h"
#include "stagelib/tm32usb.h"
#include "tests/controller/core_fixture.h"
#include "tests/illumination/flt_fixture.h"
#include "tests/support/stage_sim.h"

namespace {

using rktest::captured;
using rktest::wheelCounts;
using rktest::wheelSection;
using Strings = std::vector<std::string>;

// One home search: the wheel's extra section keys, requests made to the simulator before the
// search (such as "travel # -3 100000"), the commands the channel must receive in that order, a
// text the captured output must contain, whether exactly one 901 entry of kind 3 must end up on
// the network status queue, and an optional hook run on the EX wheel record. In every string "#"
// is replaced by the case's channel through onChannel.
struct SearchCase {
  const char* name;
  int channel;
  std::string motor;      // keys of the wheel section
  Strings simRequests;    // before the search
  Strings sentInOrder;    // what the channel must receive, in this order ("#" stands for it)
  const char* logged;     // in the output
  bool reported;          // 901 queued
  std::function<void(MotorRecord*)> prepare;
};

// gtest prints a case by its name alone in failure messages and test names, instead of dumping the
// struct with its std::function.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

// Replaces each "#" with the channel number; for example, "MR,#,      -8.000" on channel 3 becomes
// "MR,3,      -8.000". The search resumes at the inserted digits, which hold no "#", so the loop
// ends after the last one.
std::string onChannel(std::string text, int channel) {
  for (size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at)) text.replace(at, 1, std::to_string(channel));
  return text;
}

// The simulator and the stage library are set up once for the whole suite. The cases use channels
// 1 to 6, one each, so what one case leaves on its channel is not seen by another.
class HomeSearch : public rktest::FilterTest, public ::testing::WithParamInterface<SearchCase> {
 protected:
  // The simulator is created first, then the library is initialised; a nonzero tm_init fails the
  // suite's setup.
  static void SetUpTestSuite() {
    sim_ = new rktest::StageSim();
    ASSERT_EQ(tm_init(), 0);
  }
  // Shuts the library down before deleting the simulator, in the reverse order of the setup.
  static void TearDownTestSuite() {
    tm_exit();
    delete sim_;
    sim_ = nullptr;
  }
  static rktest::StageSim* sim_;
};

rktest::StageSim* HomeSearch::sim_ = nullptr;

TEST_P(HomeSearch, FindsTheReferenceOrReportsTheWheel) {
  const SearchCase& c = GetParam();
  // Stage emulation off sends the wheel's moves through the library to the simulator. The log
  // level is raised only for the search and lowered right after it.
  g_EmulateStage = 0;
  g_ChassisType = 2;
  g_LogLevel = 1;
  // Requests are made before the configuration is read, so the simulator already holds this state
  // when the search starts.
  for (const std::string& r : c.simRequests) sim_->ask(onChannel(r, c.channel));
  // One EX wheel: two filters at 0 and 1, a full travel of 4, a home offset of 0.25 and the case's
  // motor keys. Its motor number is the case's channel.
  ASSERT_EQ(read("[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_TM32) + " Timeout = 1000\n" + wheelCounts(0, 1, 0, 0) +
                 wheelSection("Excitation Filter Wheel", "EX", "DAPI FITC", "350 490", "0 1",
                              "Motor Number = " + std::to_string(c.channel) +
                                  "\nMotion Source = Motorized\nFull Travel = 4\nInitialization Direction = -1\n"
                                  "Velocity Table = 20 20 20 20\nAcceleration Table = 100 100 100 100\n"
                                  "Light Source Type = 100\nHome Position Offset = 0.25\n" +
                                  c.motor)),
            0);
  // Runs after the read because ex() points into the motor table that the read fills; for example,
  // the hard-stop case sets measuredCountsPerStep to 20.
  if (c.prepare) c.prepare(ex());
  // Drains what the configuration read sent, so the next call returns only the search's commands.
  sim_->newCommands();
  int result = -1;
  rktest::Output o = captured([&] { result = FLT_iHomeWheels(g_FilterMotorList, g_FilterMotorCount, 1); });
  g_LogLevel = 0;
  EXPECT_EQ(result, 0);
  Strings sent = rktest::withoutCr(sim_->newCommands());
  Strings wanted;
  for (const std::string& w : c.sentInOrder) wanted.push_back(onChannel(w, c.channel));
  // The wanted commands are checked against what was sent with inOrder; on failure the full list
  // is printed.
  EXPECT_TRUE(rktest::inOrder(sent, wanted)) << ::testing::PrintToString(sent);
  EXPECT_NE((o.out + o.err).find(c.logged), std::string::npos) << o.out << o.err;
  const StatusQueue& q = g_StatusQueues[COM_CHANNEL_NETWORK];
  // reported must match exactly one queued entry with code 901 and kind 3; any other count, code
  // or kind counts as not reported.
  EXPECT_EQ(q.count == 1 && q.code[0] == 901 && q.kind[0] == 3, c.reported) << q.count;
  // Position 0 where the search ended; the wheel on its first filter.
  EXPECT_EQ(ex()->currentStop, 0);
  EXPECT_NE(sim_->ask("channel " + std::to_string(c.channel)).at(0).find(" position=0.250 "), std::string::npos);
}

// Motor type 10003 with a minimum limit switch, shared by the first two cases.
const std::string kSwitch = "Motor Type = 10003\nMin Limit Switch = 1\n";

// In no_reference_within_two_turns the simulator gets no requests, so each relative move of -8
// (twice the full travel of 4) finds nothing, and the search ends by reporting 901. The name
// generator makes each case's name its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, HomeSearch,
    ::testing::Values(
        SearchCase{"switch_wheel_stops_at_its_end", 1, kSwitch, {"travel # -3 100000"},
                   {"WLIME,#,1", "MR,#,      -8.000", "WLIME,#,0", "MR,#,       2.000", "WV1,#,2.000000",
                    "WLIME,#,1", "MR,#,      -8.000", "WLIME,#,0", "WV1,#,20.000000", "MR,#,       0.010", "WP,#,0.000000",
                    "MA,#,       0.250"},
                   "Fine move to limit...\n", false, nullptr},
        SearchCase{"no_reference_within_two_turns", 2, kSwitch, {},
                   {"MR,#,      -8.000", "WV1,#,10.000000", "MR,#,      -8.000", "WP,#,0.000000"},
                   "ERROR: unable to locate EX filter home position.\n", true, nullptr},
        SearchCase{"only_a_maximum_switch", 3, "Motor Type = 10003\nMax Limit Switch = 1\n", {"travel # -3 100000"},
                   {"WLIME,#,2", "MR,#,      -8.000", "WP,#,0.000000"}, "Coarse move to limit...\n", false, nullptr},
        SearchCase{"neither_switch_searches_the_hard_stop", 4, "Motor Type = 10003\n", {"travel # -3 100000"},
                   {"WLIME,#,7", "MR,#,      -8.000", "WP,#,0.000000"}, "Checking that a limit was reached, 2...\n",
                   false, [](MotorRecord* w) { w->measuredCountsPerStep = 20; }},
        SearchCase{"index_pulse_away_from_home", 5, "Motor Type = 10002\nMin Limit Switch = 1\n",
                   {"travel # -3 100000", "index # -3.6"},
                   {"WLIME,#,3", "MR,#,      -8.000", "MR,#,       0.400", "WLIME,#,4", "MR,#,      -8.000",
                    "WP,#,0.000000"},
                   "EX index pulse and home separation=0.600000 (3.0%).\n", false, nullptr},
        SearchCase{"index_pulse_too_close_to_home", 6, "Motor Type = 10002\nMin Limit Switch = 1\n",
                   {"travel # -3 100000", "index # -3.05"},
                   {"WLIME,#,4", "WP,#,0.000000"}, "WARNING: unreliable EX filter home position.\n", false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- emulated wheels ----

class FilterHome : public rktest::FilterTest {};

// Both emulated wheels start on stop 1, so the search has to move them. No network status entry
// may be queued, and EX ends at its 0.25 offset.
TEST_F(FilterHome, EmulatedWheelsAllReachTheirReference) {
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0) +
                 wheelSection("Excitation Filter Wheel", "EX", "DAPI FITC", "350 490", "0 1",
                              "Motion Source = Motorized\nLight Source Type = 100\nHome Position Offset = 0.25\n") +
                 wheelSection("Emission Filter Wheel", "EM", "DAPI FITC", "460 525", "0 1",
                              "Motion Source = Motorized\nHome Position Offset = 0\n")),
            0);
  ex()->currentStop = em()->currentStop = 1;
  EXPECT_EQ(FLT_iHomeWheels(g_FilterMotorList, g_FilterMotorCount, 1), 0);
  EXPECT_EQ(g_StatusQueues[COM_CHANNEL_NETWORK].count, 0);
  EXPECT_EQ(ex()->currentStop, 0);
  EXPECT_DOUBLE_EQ(ex()->position, 0.25);
  // An empty wheel list gives result 1.
  EXPECT_EQ(FLT_iHomeWheels(g_FilterMotorList, 0, 1), 1);
}

// With a full travel of 6 the offsets fold into [-3, 3]: 7.5 - 6 = 1.5 and -4 + 6 = 2. Exactly
// half a turn keeps its sign, so 3 and -3 stay as they are.
TEST_F(FilterHome, OffsetsFoldIntoHalfATurnEitherWay) {
  MotorRecord w;
  w.fullTravel = 6;
  for (auto [offset, folded] : {std::pair{7.5, 1.5}, std::pair{-4.0, 2.0}, std::pair{3.0, 3.0}, std::pair{-3.0, -3.0}}) {
    w.homeOffset = offset;
    FLT_vNormalizeHomeOffset(&w);
    EXPECT_DOUBLE_EQ(w.homeOffset, folded) << offset;
  }
}

// The calibrations at the console (keys from a pipe) on emulated EX, EM and ND wheels; the EX
// wheel has an extra set, which is active.
class OffsetCalibration : public rktest::FilterTest {
 protected:
  // The extra EX set 1 is active, so its 0.25 offset becomes the EX wheel's offset while the EX
  // section itself holds 0. All three wheels are then put on stop 1, so the dialogue's return to
  // the filters can be seen.
  void SetUp() override {
    FilterTest::SetUp();
    ASSERT_EQ(read(wheelCounts(1, 1, 1, 0, "Number of Extra EX Filter Sets = 1\nActive EX Filter Set ID = 1\n") +
                   wheelSection("Neutral Density Filter Wheel", "ND", "Block Open", "9 0", "0 1",
                                "Motion Source = Motorized\nHome Position Offset = 0\n") +
                   wheelSection("Excitation Filter Wheel", "EX", "DAPI FITC", "350 490", "0 1",
                                "Motion Source = Motorized\nLight Source Type = 100\nHome Position Offset = 0\n") +
                   wheelSection("Extra Excitation Filter Set 1", "EX", "CFP YFP", "430 500", "0 1",
                                "Light Source Type = 100\nHome Position Offset = 0.25\n") +
                   wheelSection("Emission Filter Wheel", "EM", "DAPI FITC", "460 525", "0 1",
                                "Motion Source = Motorized\nHome Position Offset = 0\n")),
              0);
    ex()->currentStop = 1;
    em()->currentStop = 1;
    nd()->currentStop = 1;
  }
  void press(const std::string& bytes) { keys_.press(bytes); }
  void endInput() { keys_.end(); }
  // Reads the key from the configuration file on disk, not from memory; -99 is returned if the
  // read leaves v untouched.
  static double offsetIn(const char* section) {
    double v = -99;
    CFG_iReadField(CFG_sGetConfigFileName(), section, "Home Position Offset", nullptr, CFG_TYPE_DOUBLE, nullptr,
                   nullptr, nullptr, &v, 0);
    return v;
  }

 private:
  // As a member the pipe is open before SetUp runs, and the console input is restored when the
  // fixture is destroyed.
  rktest::KeyPipe keys_;
};

// EX goes from 0.25 to 0.26 on two "4" presses, so each is 0.005. The new value is written to the
// active set's section while the EX section keeps 0. EM's one filter back gives -1, so its stop 1
// lies at 1 + (-1) = 0, and EX's at 1 + 0.26 = 1.26.
TEST_F(OffsetCalibration, CentredOffsetsGoIntoTheActiveSetsOnConfirmation) {
  // EX: two small steps left, ENTER; ND: not calibrated; EM: one filter back, ENTER; save.
  press("y44\rny2\ry");
  rktest::Output o = captured([] { FLT_vCalibrateOffsets(); });
  EXPECT_NE(o.out.find("EX wheel position: 0.260\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("New filter offsets saved.\n"), std::string::npos) << o.out;
  EXPECT_DOUBLE_EQ(ex()->homeOffset, 0.26);
  EXPECT_DOUBLE_EQ(em()->homeOffset, -1);
  EXPECT_DOUBLE_EQ(offsetIn("Extra Excitation Filter Set 1"), 0.26);
  EXPECT_DOUBLE_EQ(offsetIn("Excitation Filter Wheel"), 0);
  EXPECT_DOUBLE_EQ(offsetIn("Emission Filter Wheel"), -1);
  // The stops moved with the offsets; the wheels are back on their filters.
  EXPECT_DOUBLE_EQ(ex()->stopPositions[1], 1.26);
  EXPECT_DOUBLE_EQ(em()->stopPositions[1], 0);
  EXPECT_EQ(ex()->currentStop, 1);
  EXPECT_DOUBLE_EQ(ex()->position, 1.26);
  EXPECT_EQ(nd()->currentStop, 1);
}

TEST_F(OffsetCalibration, DecliningRestoresTheOffsetsAndTheFilters) {
  // EX is changed with one "6" and Enter, ND and EM are skipped, and saving is declined.
  press("y6\rnnn");
  rktest::Output o = captured([] { FLT_vCalibrateOffsets(); });
  EXPECT_NE(o.out.find("Filter offsets not saved.\n"), std::string::npos) << o.out;
  EXPECT_DOUBLE_EQ(ex()->homeOffset, 0.25);
  EXPECT_DOUBLE_EQ(offsetIn("Extra Excitation Filter Set 1"), 0.25);
  EXPECT_EQ(ex()->currentStop, 1);
  EXPECT_EQ(em()->currentStop, 1);
}

// End of input arrives in the middle of the EX adjustment; the offsets keep their values.
TEST_F(OffsetCalibration, TheEndOfConsoleInputEndsTheDialogueUnsaved) {
  press("y4");
  endInput();
  rktest::Output o = captured([] { FLT_vCalibrateOffsets(); });
  EXPECT_NE(o.out.find("Filter offsets not saved.\n"), std::string::npos) << o.out;
  EXPECT_DOUBLE_EQ(ex()->homeOffset, 0.25);
}

// "0\n" picks channel 0, then "y8\r" moves one filter forward and "y" saves. The offset goes from
// 0 to 1, so stop 1 moves by exactly 1.
TEST_F(OffsetCalibration, OneWheelByItsChannel) {
  // Emulated wheels have channel 0: the ND wheel, tested first.
  press("0\ny8\ry");
  double before = nd()->stopPositions[1];
  rktest::Output o = captured([] { FLT_vCalibrateOneOffset(); });
  EXPECT_NE(o.out.find("New filter offset saved (1.000, diff=1.000).\n"), std::string::npos) << o.out;
  EXPECT_DOUBLE_EQ(offsetIn("Neutral Density Filter Wheel"), 1);
  EXPECT_DOUBLE_EQ(nd()->stopPositions[1], before + 1);
}

TEST_F(OffsetCalibration, ADeclinedWheelIsOnTheFilterItWasLeftAt) {
  // The position is put exactly on stop 1, so after the keyed move of one filter the wheel stands
  // one filter past stop 1.
  nd()->gain = 0.001;
  nd()->position = nd()->stopPositions[1];
  // One filter's distance on, beyond the table's last filter: on none.
  press("0\ny8\rn");
  rktest::Output o = captured([] { FLT_vCalibrateOneOffset(); });
  EXPECT_NE(o.out.find("Filter offsets not saved.\n"), std::string::npos) << o.out;
  EXPECT_EQ(nd()->currentStop, -1);
}

// 7 matches no wheel: the menu is printed, no "Calibrate" prompt follows, and neither the ND
// position nor the file changes.
TEST_F(OffsetCalibration, ANumberThatIsNoWheelsChannelMovesNothing) {
  press("7\n");
  double at = nd()->position;
  rktest::Output o = captured([] { FLT_vCalibrateOneOffset(); });
  EXPECT_NE(o.out.find("Which filter wheel?\n\n  0=EX\n  0=EM\n  0=ND\n> "), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("Calibrate"), std::string::npos);
  EXPECT_DOUBLE_EQ(nd()->position, at);
  EXPECT_DOUBLE_EQ(offsetIn("Neutral Density Filter Wheel"), 0);
}

}  // namespace
