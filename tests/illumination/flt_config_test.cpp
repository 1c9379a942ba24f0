// The filter-wheel configuration in this process: the reader's counts and lists, filter-set
// activation, the filter groups and the travel window, on emulated wheels.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "illumination/flt_internal.h"
#include "tests/illumination/flt_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using rktest::wheelCounts;
using rktest::wheelSection;

const std::string kEx = wheelSection("Excitation Filter Wheel", "Excitation", "DAPI FITC TRITC", "350 490 550",
                                     "0 1 2", "Motion Source = Motorized\nFull Travel = 10\nHome Position Offset = 0.25\n"
                                     "Light Source Type = 100\n");
const std::string kEm = wheelSection("Emission Filter Wheel", "Emission", "DAPI FITC", "460 525", "0 1",
                                     "Motion Source = Motorized\nHome Position Offset = 0\n");

class FilterConfig : public rktest::FilterTest {};

struct ReaderCase {
  const char* name;
  std::string counts;
  int result;
  const char* logged;
  int exSets;
  int activeEx;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class FilterReader : public rktest::FilterTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(FilterReader, CountsAndIds) {
  const ReaderCase& c = GetParam();
  EXPECT_EQ(read(c.counts + kEx + kEm), c.result);
  EXPECT_NE(readOutput.err.find(c.logged), std::string::npos) << readOutput.err;
  if (c.result != 0) return;
  EXPECT_EQ(FLT_iGetSetCount(FLT_SET_EX), c.exSets);
  EXPECT_EQ(FLT_iGetActiveExSetId(), c.activeEx);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterReader,
    ::testing::Values(
        ReaderCase{"too_many_extra_sets", wheelCounts(0, 1, 1, 0, "Number of Extra EX Filter Sets = 5\n"), 0,
                   "Requested number of extra EX filter sets (5) is out of range, setting maximum (3).\n", 4, 0},
        ReaderCase{"negative_extra_sets", wheelCounts(0, 1, 1, 0, "Number of Extra EM Filter Sets = -2\n"), 0,
                   "Requested number of extra EM filter sets (-2) is out of range, setting zero\n", 1, 0},
        ReaderCase{"two_em_wheels", wheelCounts(0, 1, 2, 0), 1, "The # of EM motors must be between 0 or 1\n", 0, 0},
        ReaderCase{"negative_em_wheels", wheelCounts(0, 1, -1, 0), 1, "The # of EM motors must be between 0 or 1\n", 0,
                   0},
        ReaderCase{"active_id_beyond_the_sets",
                   wheelCounts(0, 1, 1, 0, "Number of Extra EX Filter Sets = 2\nActive EX Filter Set ID = 3\n"), 0,
                   "ERROR: the recorded Active Ex Filter Set ID (3) is invalid, using default.\n", 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilterConfig, ReaderFillsTheWheelsListsAndWindow) {
  g_AllMotorCount = 0;
  ASSERT_EQ(read(wheelCounts(1, 1, 1, 0) +
                 wheelSection("Neutral Density Filter Wheel", "ND", "Block 100%", "9 0", "0 1",
                              "Motion Source = Motorized\nFilter Set Name = A set name far longer than twenty\n") +
                 kEx + kEm),
            0);
  EXPECT_STREQ(ex()->name, "Excitation");
  EXPECT_STREQ(ex()->setName, "Set 0");  // the active set has no name
  EXPECT_STREQ(nd()->setName, "A set name far longe");
  ASSERT_EQ(ex()->stopCount, 3);
  // The home offset is added to every stop; the window is 29 turns around home.
  EXPECT_DOUBLE_EQ(ex()->stopPositions[0], 0.25);
  EXPECT_DOUBLE_EQ(ex()->stopPositions[2], 2.25);
  EXPECT_DOUBLE_EQ(ex()->minPosition, -140);
  EXPECT_DOUBLE_EQ(ex()->maxPosition, 150);
  EXPECT_DOUBLE_EQ(ex()->homeOffset, 0.25);
  ASSERT_EQ(g_FilterMotorCount, 3);
  EXPECT_EQ(g_FilterMotorList[0], ex());
  EXPECT_EQ(g_FilterMotorList[1], em());
  EXPECT_EQ(g_FilterMotorList[2], nd());
  ASSERT_EQ(g_AllMotorCount, 3);
  EXPECT_EQ(g_AllMotorList[2], nd());
  EXPECT_EQ(FLT_iGetActiveExSetId(), 0);
  EXPECT_EQ(FLT_iGetActiveEmSetId(), 0);
  // No eyepiece section: that kind stays unloaded.
  EXPECT_EQ(FLT_iGetActiveEpSetId(), -1);
  EXPECT_NE(readOutput.err.find("The requested EP set configuration file section was not found.\n"), std::string::npos);
}

TEST_F(FilterConfig, AKindWithoutAWheelStillLoadsItsActiveSet) {
  ASSERT_EQ(read(wheelCounts(0, 0, 1, 0) + kEx + kEm), 0);
  EXPECT_EQ(g_FilterMotorCount, 1);
  EXPECT_EQ(ex()->stopCount, 3);
  EXPECT_DOUBLE_EQ(ex()->stopPositions[1], 1.25);
  // Unread and uncompleted: the window of the record's defaults, and its kind for a name.
  EXPECT_STREQ(ex()->name, "Excitation");
}

TEST_F(FilterConfig, ActivationLoadsASetAndRecordsItsId) {
  const std::string blue = wheelSection("Extra Excitation Filter Set 1", "x", "BFP CFP GFP", "380 430 470", "0 2 4",
                                        "Filter Set Name = Blue\nLight Source Type = 100\nHome Position Offset = 0.5\n");
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0, "Number of Extra EX Filter Sets = 1\n") + kEx + blue + kEm), 0);
  clearFlags();
  EXPECT_EQ(FLT_iActivateFilterSet(0, 0, -1), 1);  // already active: nothing to do
  EXPECT_EQ(FLT_iActivateFilterSet(1, -1, -1), 0);
  EXPECT_STREQ(ex()->setName, "Blue");
  ASSERT_EQ(ex()->stopCount, 3);
  EXPECT_EQ(ex()->stopNames[2], "GFP");
  EXPECT_DOUBLE_EQ(ex()->stopPositions[2], 4.5);
  EXPECT_DOUBLE_EQ(ex()->homeOffset, 0.5);
  EXPECT_EQ(FLT_iGetActiveExSetId(), 1);
  // Groups follow the new names; the set change is reported.
  EXPECT_EQ(em()->groupMembers[0], -1);
  EXPECT_TRUE(g_StatusChannels[COM_CHANNEL_NETWORK]->filterSetsChanged);
  int id = -1;
  CFG_iReadField(CFG_sGetConfigFileName(), "Filter Wheel Configuration", "Active EX Filter Set ID", nullptr,
                 CFG_TYPE_INT, &id, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(id, 1);
  // A set without a section changes nothing of its kind and fails.
  rktest::Output o = rktest::captured([] { EXPECT_EQ(FLT_iActivateFilterSet(-1, -1, 0), -1); });
  EXPECT_NE(o.err.find("The requested EP set configuration file section was not found.\n"), std::string::npos);
  EXPECT_EQ(FLT_iGetActiveEpSetId(), -1);
}

// A set in use whose id the file cannot take (an eyepiece wheel put in by hand): the first
// failure is logged, the retries say nothing, and the write the file takes at last is logged
// once. An id the file already holds owes it nothing, so a start-up logs no failed write.
TEST_F(FilterConfig, AnOwedIdIsLoggedWhenItFirstFailsAndOnceStored) {
  const std::string blue = wheelSection("Extra Excitation Filter Set 1", "x", "BFP CFP GFP", "380 430 470", "0 2 4",
                                        "Filter Set Name = Blue\nLight Source Type = 100\nHome Position Offset = 0.5\n");
  const std::string ini = wheelCounts(0, 1, 1, 0, "Number of Extra EX Filter Sets = 1\nActive EX Filter Set ID = 0\n"
                                      "Active EM Filter Set ID = 0\n") + kEx + blue + kEm;
  rktest::writeProcessIni(ini);
  const std::string lock = std::string(CFG_sGetConfigFileName()) + ".lock";
  // Root writes through permission bits; no writer opens a folder as its lock file.
  std::filesystem::remove(lock);
  ASSERT_TRUE(std::filesystem::create_directory(lock));
  struct Unlock {
    std::string path;
    ~Unlock() { std::filesystem::remove(path); }
  } unlock{lock};
  ASSERT_EQ(read(ini), 0);
  const char* kFailed = "Error opening temporary configuration file.";
  EXPECT_EQ(readOutput.err.find(kFailed), std::string::npos) << readOutput.err;
  EXPECT_EQ(FLT_iStoreOwedSetIds(), 0);

  rktest::Output o = rktest::captured([] { EXPECT_EQ(flt::activateFilterSets(1, -1, -1, false), 0); });
  EXPECT_NE(o.err.find(kFailed), std::string::npos) << o.err;
  EXPECT_EQ(FLT_iGetActiveExSetId(), 1);
  for (int pass = 0; pass < 3; ++pass) {
    o = rktest::captured([] { EXPECT_EQ(FLT_iStoreOwedSetIds(), -1); });
    EXPECT_EQ(o.out + o.err, "") << "pass " << pass;
  }

  std::filesystem::remove(lock);
  o = rktest::captured([] { EXPECT_EQ(FLT_iStoreOwedSetIds(), 1); });
  EXPECT_EQ(o.out + o.err, "The active Ex filter set ID 1 is stored.\n");
  int id = -1;
  CFG_iReadField(CFG_sGetConfigFileName(), "Filter Wheel Configuration", "Active EX Filter Set ID", nullptr,
                 CFG_TYPE_INT, &id, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(FLT_iStoreOwedSetIds(), 0);
}

struct EngineSetCase {
  double offset;
  const char* protocol;
};

class LightEngineSet : public rktest::FilterTest, public ::testing::WithParamInterface<EngineSetCase> {};

TEST_P(LightEngineSet, WritesTheMissingProtocolFromItsOffset) {
  char offset[32];
  snprintf(offset, sizeof offset, "%g", GetParam().offset);
  ASSERT_EQ(read(wheelCounts(0, 1, 0, 0) + wheelSection("Excitation Filter Wheel", "SSI", "Violet Blue", "395 470",
                                                        "0 1",
                                                        "Light Source Type = 101\nHome Position Offset = " +
                                                            std::string(offset) + "\n")),
            0);
  char text[CFG_TEXT_LEN] = "";
  CFG_iReadField(CFG_sGetConfigFileName(), "Excitation Filter Wheel", "SSI Protocol", text, CFG_TYPE_TEXT, nullptr,
                 nullptr, nullptr, nullptr, 0);
  EXPECT_STREQ(text, GetParam().protocol);
  EXPECT_EQ(g_LightEngineConfig.ttlSelect, atoi(GetParam().protocol));
  EXPECT_DOUBLE_EQ(ex()->homeOffset, 0);
  EXPECT_DOUBLE_EQ(ex()->stopPositions[1], 1);  // the channel numbers stay as they are
  EXPECT_EQ(g_ActiveLightSource, SH_LIGHT_ENGINE);
}

INSTANTIATE_TEST_SUITE_P(Offsets, LightEngineSet, ::testing::Values(EngineSetCase{0.2, "1"}, EngineSetCase{0.7, "0"}));

TEST_F(FilterConfig, GroupsByNameAndByTheGroupKey) {
  // Group i is EX filter i with the EM filters whose names are part of its name.
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0) +
                 wheelSection("Excitation Filter Wheel", "EX", "DAPI-FITC TRITC", "350 550", "0 1") +
                 wheelSection("Emission Filter Wheel", "EM", "FITC DAPI", "525 460", "0 1")),
            0);
  EXPECT_EQ(em()->groupMembers[0], 0);
  EXPECT_EQ(em()->groupMembers[1], -1);
  EXPECT_EQ(em()->stopGroups[0], 0);
  EXPECT_EQ(em()->stopGroups[1], -1);

  // The "Group" key names 1-based the stop of each group; 0 is none; the rest keep the names'.
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0) + wheelSection("Excitation Filter Wheel", "EX", "A B C D", "1 2 3 4", "0 1 2 3") +
                 wheelSection("Emission Filter Wheel", "EM", "W X Y D", "1 2 3 4", "0 1 2 3", "Group = 2, 0 1\n")),
            0);
  EXPECT_EQ(std::vector<int>(em()->groupMembers, em()->groupMembers + 4), (std::vector<int>{1, -1, 0, 3}));
  EXPECT_EQ(std::vector<int>(em()->stopGroups, em()->stopGroups + 4), (std::vector<int>{0, 1, 2, 3}));

  // An entry that is no number stops the reading (the reader goes on).
  EXPECT_EQ(read(wheelCounts(0, 1, 1, 0) + wheelSection("Excitation Filter Wheel", "EX", "A B", "1 2", "0 1") +
                 wheelSection("Emission Filter Wheel", "EM", "A B", "1 2", "0 1", "Group = 2 x\n")),
            0);
  EXPECT_EQ(IN_iReadFilterGroups(CFG_sGetConfigFileName(), "Emission Filter Wheel", g_MotorTable.emArray, 1), 1);
}

TEST_F(FilterConfig, WheelsWithMoreThanSixteenStopsKeepTheGroupTablesInBounds) {
  std::string names, values, positions;
  for (int i = 0; i < 20; ++i) {
    char name[8];
    snprintf(name, sizeof name, "F%02d", i);
    names += (i ? " " : "") + std::string(name);
    values += (i ? " " : "") + std::to_string(400 + i);
    positions += (i ? " " : "") + std::to_string(i);
  }
  std::string groups = "Group =";
  for (int i = 0; i < 20; ++i) groups += " " + std::to_string(20 - i);
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 1) + wheelSection("Excitation Filter Wheel", "EX", names, values, positions) +
                 wheelSection("Emission Filter Wheel", "EM", names, values, positions, groups + "\n") +
                 wheelSection("Eyepiece Filter Wheel", "EP", names, values, positions)),
            0);
  EXPECT_EQ(ex()->stopCount, 20);
  EXPECT_EQ(ex()->groupMembers[15], 15);
  EXPECT_EQ(em()->groupMembers[15], 4);  // entry 16 of the key
  EXPECT_EQ(ep()->stopGroups[15], 15);
  // Groups and stops beyond 16 wrote nothing past the tables (the next table is intact).
  for (const MotorRecord* w : {ex(), em(), ep()}) {
    EXPECT_EQ(w->stopGroups[0], 0) << w->name;
    EXPECT_EQ(w->stopGroups[1], 1) << w->name;
  }
}

TEST_F(FilterConfig, TheWindowAndTheOffsetOfAWheel) {
  MotorRecord w;
  w.fullTravel = 10;
  w.stopCount = 2;
  w.stopPositions = {0, 1, 2};
  EXPECT_EQ(FLT_iChangeBoundaries(&w, 0.25, 0), 0);
  EXPECT_DOUBLE_EQ(w.minPosition, -140);
  EXPECT_DOUBLE_EQ(w.maxBoundary, 150);
  EXPECT_EQ(w.stopPositions, (std::vector<double>{0.25, 1.25, 2}));
}

TEST_F(FilterConfig, ReleasedTablesCannotBeIndexed) {
  ASSERT_EQ(read(wheelCounts(0, 1, 1, 0) + kEx + kEm), 0);
  FLT_vFreeFilterData();
  EXPECT_EQ(ex()->stopCount, 0);
  EXPECT_TRUE(ex()->stopNames.empty());
  EXPECT_EQ(FLT_iMoveToFilter(ex(), 0), 1);
}

}  // namespace
