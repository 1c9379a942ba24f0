// The eyepiece chore in this process with the sensor on the simulated IO board: a swapped
// wheel brings its filter sets, Ctrl+TAB (or Shift+TAB) keeps the old ones, and an unplugged
// wheel is reported once.
#include <string>

#include "common/cfg.h"
#include "illumination/mic.h"
#include "tests/illumination/flt_fixture.h"
#include "tests/illumination/qvio_fixture.h"
#include "tests/support/text_count.h"

namespace {

using rktest::captured;
using rktest::wheelCounts;
using rktest::wheelSection;

// Extra EX set 1 and extra EP set 1 share the name "Live" while EM has no extra set, so a swap to
// the EP wheel with MIC ID 3 can change EX by name and fails to match EM.
const std::string kWheels =
    wheelCounts(0, 1, 1, 1, "Number of Extra EX Filter Sets = 1\nNumber of Extra EP Filter Sets = 1\n") +
    wheelSection("Excitation Filter Wheel", "EX", "DAPI FITC", "350 490", "0 1",
                 "Motion Source = Motorized\nLight Source Type = 100\nHome Position Offset = 0\n") +
    wheelSection("Extra Excitation Filter Set 1", "EX", "CFP YFP", "430 500", "0 1",
                 "Filter Set Name = Live\nLight Source Type = 100\nHome Position Offset = 0\n") +
    wheelSection("Emission Filter Wheel", "EM", "DAPI FITC", "460 525", "0 1",
                 "Motion Source = Motorized\nHome Position Offset = 0\n") +
    wheelSection("Eyepiece Filter Wheel", "EP", "DAPI FITC", "0 0", "0 1",
                 "Motion Source = Manual\nMotor Type = 14004\nMIC ID = 2\nHome Position Offset = 0\n") +
    wheelSection("Extra Eyepiece Filter Set 1", "EP", "CFP YFP", "0 0", "0 1",
                 "Filter Set Name = Live\nMIC ID = 3\nHome Position Offset = 0\n");

// Each test starts after one check pass with wheel id 2 already seen, so later passes compare the
// sensor against that id.
class MicEyepiece : public rktest::QvioBoardTest {
 protected:
  void SetUp() override {
    rktest::resetFilterState();
    openBoard("[MIC]\nChassis Model = 4\n" + kWheels);
    ASSERT_EQ(MIC_iReadConfig(), 0);
    captured([] {
      ASSERT_EQ(IN_iReadFilterWheelConfig(), 0);
      FLT_iFindNdBlockPositions();
    });
    ASSERT_EQ(g_EyepieceCheckMode, FLT_EP_MIC);
    // The wheel with id 2 on its first filter.
    sensor(2, 1);
    // With id 2 matching the active EP set's MIC ID, the first pass logs no mismatch and records 2
    // as the last id.
    rktest::Output o = pass();
    EXPECT_EQ(o.err.find("mismatch"), std::string::npos) << o.err;
    EXPECT_EQ(g_EyepieceLastId, 2);
  }
  // The filter state is released first, then the emptied INI must still read back as a valid MIC
  // config so the next test starts without the MIC section.
  void TearDown() override {
    rktest::releaseFilterState();
    rktest::writeProcessIni("");
    EXPECT_EQ(MIC_iReadConfig(), 0);
    QvioBoardTest::TearDown();
  }
  // The register packs the id above the low three bits and the code in them: id 3, code 1 gives 3
  // << 3 | 1 = 25.
  void sensor(int id, int code) { sim().ask("qvio.reg 3 " + std::to_string(id << 3 | code)); }
  void press(const std::string& bytes) { keys_.press(bytes); }
  rktest::Output pass() {
    return captured([] { FLT_vCheckEyepieceWheel(); });
  }

 private:
  rktest::KeyPipe keys_;
};

TEST_F(MicEyepiece, ASwappedWheelBringsTheSetsOfItsName) {
  sensor(3, 1);
  // One pass both activates EP set 1 and moves EX to its set of the same name, whose first filter
  // becomes CFP.
  rktest::Output o = pass();
  EXPECT_NE(o.out.find("Eyepiece filter wheel ID 3 is now connected.\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Unable to match activate EM filter wheel with name, Live\n"), std::string::npos) << o.out;
  EXPECT_EQ(FLT_iGetActiveEpSetId(), 1);
  EXPECT_EQ(FLT_iGetActiveExSetId(), 1);
  EXPECT_EQ(FLT_iGetActiveEmSetId(), 0);
  EXPECT_EQ(g_MotorTable.ex->stopNames[0], "CFP");
}

class SwapKeys : public MicEyepiece, public ::testing::WithParamInterface<const char*> {};

TEST_P(SwapKeys, KeepTheOldSets) {
  press(GetParam());
  sensor(3, 1);
  rktest::Output o = pass();
  EXPECT_NE(o.out.find("Ignoring EP filter wheel swap by request(CTRL+TAB)(ID=3)\n"), std::string::npos) << o.out;
  // The swap still counts as seen even though the active sets stay at 0.
  EXPECT_EQ(g_EyepieceLastId, 3);
  EXPECT_EQ(FLT_iGetActiveEpSetId(), 0);
  EXPECT_EQ(FLT_iGetActiveExSetId(), 0);
}

// The terminal escape sequences for Ctrl+Tab and Shift+Tab (back-tab).
INSTANTIATE_TEST_SUITE_P(Keys, SwapKeys, ::testing::Values("\x1b[9;5u", "\x1b[Z"));

TEST_F(MicEyepiece, AnUnpluggedWheelIsReportedOnce) {
  // The queue starts empty so the count below is exactly the entries from the two passes.
  COM_iResetStatusQueue(1, 0);
  sensor(7, 0);
  // Two passes on the same unplugged reading must produce one message and one queued entry, not
  // one per pass.
  std::string err = pass().err + pass().err;
  EXPECT_EQ(rktest::countOf(err, "The eyepiece filter wheel has been unplugged, please re-connect to continue.\n"), 1u);
  const StatusQueue& q = g_StatusQueues[COM_CHANNEL_NETWORK];
  ASSERT_EQ(q.count, 1);
  EXPECT_EQ(q.code[0], 903);
  EXPECT_EQ(q.kind[0], 5);
  EXPECT_EQ(g_EyepieceLastId, 7);
}

}  // namespace
