// The PK event lists: the post-event group plan, the ordering flags, the usability check and
// the three list commands.
#include "imaging/pk_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/com_reply.h"
#include "tests/controller/core_fixture.h"

namespace {

TEST(PkPlan, GroupsCountsIntervalsAndTotal) {
  struct Case {
    const char* name;
    int n, limit, progressive;
    double base, total;
    int groups;
    std::vector<int> counts;
    std::vector<double> intervals;
    double totalAfter;
    int result;
  };
  const Case cases[] = {
      {"20 progressive", 20, 5, 1, 0.6, 99, 4, {6, 6, 6, 2}, {0.1, 0.2, 0.5, 1.0}, 6.8, 0},
      {"20 in two groups", 20, 2, 1, 0.6, 99, 2, {6, 14}, {0.1, 0.2}, 3.4, 0},
      {"11 spread evenly", 11, 5, 0, 0.6, 5, 1, {11}, {0.5}, 5, 0},
      {"no image", 0, 5, 1, 0.6, 7, 1, {0}, {0}, 7, 0},
      {"one image", 1, 5, 1, 0.6, 7, 1, {1}, {0}, 7, 0},
      // A limit outside the five groups the arrays hold is brought into 1..5.
      {"limit 0", 20, 0, 1, 0.6, 99, 1, {20}, {0.1}, 2.0, 0},
      {"limit 9", 40, 9, 1, 0.6, 99, 5, {6, 6, 6, 6, 16}, {0.1, 0.2, 0.5, 1.0, 1.7}, 38.0, 0},
      {"negative", -1, 5, 1, 0.6, 7, 5, {}, {}, 7, 1},
  };
  for (const Case& c : cases) {
    int groups = c.limit < 0 ? 0 : c.limit;
    double total = c.total;
    int counts[PK_MAX_GROUPS] = {};
    double intervals[PK_MAX_GROUPS] = {};
    EXPECT_EQ(PK_iPlanSteps(c.n, &groups, c.progressive, c.base, &total, counts, intervals), c.result) << c.name;
    if (c.result != 0) continue;
    ASSERT_EQ(groups, c.groups) << c.name;
    for (int g = 0; g < groups; ++g) {
      EXPECT_EQ(counts[g], c.counts[static_cast<size_t>(g)]) << c.name << " group " << g;
      EXPECT_NEAR(intervals[g], c.intervals[static_cast<size_t>(g)], 1e-9) << c.name << " group " << g;
    }
    EXPECT_NEAR(total, c.totalAfter, 1e-9) << c.name;
  }
}

TEST(PkSort, FlagModesAndSortTypes) {
  struct Case {
    int sortType, flagMode;
    std::vector<int> lmcWait;
  };
  // Actions 1, 2, 1; every flag starts at 7 to show what is left alone.
  const Case cases[] = {
      {0, 0, {0, 0, 0}}, {0, 1, {1, 1, 1}}, {0, 2, {1, 0, 1}}, {0, 3, {1, 0, 0}}, {0, 4, {7, 7, 7}},
      {1, 1, {7, 7, 7}}, {2, 1, {0, 0, 0}}, {5, 1, {7, 7, 7}},
  };
  for (const Case& c : cases) {
    PKEventPoint points[3] = {};
    const int actions[3] = {1, 2, 1};
    for (int k = 0; k < 3; ++k) {
      points[k].action = actions[k];
      points[k].lmcWait = 7;
      points[k].stageX = k;
    }
    EXPECT_EQ(PK_iSortEventList(points, 3, c.sortType, c.flagMode), 0);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(points[k].lmcWait, c.lmcWait[static_cast<size_t>(k)]) << c.sortType << "/" << c.flagMode << " " << k;
      EXPECT_EQ(points[k].stageX, k) << "the order stays";
    }
  }
  PKEventPoint none[1] = {};
  EXPECT_EQ(PK_iSortEventList(none, 0, 0, 1), 1);
}

class PkLists : public ::testing::Test {
 protected:
  void SetUp() override { PK_vInitialize(); }
  void TearDown() override { PK_vFreeEventLists(); }
  // The reply as the client would read it, without the closing backslash.
  static std::string reply(const std::string& command) {
    std::string out;
    rktest::captureOutput(&out, [&] { return rktest::runCommand(command); });
    return (g_Response.status == 0 ? "" : "!") + std::string(g_Response.text);
  }
};

TEST_F(PkLists, StartUpEmptiesEveryList) {
  for (int n = 0; n < PK_LIST_COUNT; ++n) {
    EXPECT_EQ(g_PKEventLists[n].number, n);
    EXPECT_EQ(g_PKEventLists[n].pkTime, -1.0);
    EXPECT_EQ(g_PKEventLists[n].points, nullptr);
    EXPECT_EQ(PK_iCheckEventList(n), n == 0 ? 0 : 1) << n;
  }
  EXPECT_EQ(PK_iCheckEventList(5), 1);
  EXPECT_EQ(PK_iCheckEventList(-1), 1);
}

TEST_F(PkLists, AFullPointSetIsStoredOrderedAndUsable) {
  EXPECT_EQ(reply("SET_PK_EVENT,2,1,0,3,2,100,200,0,1,0,150,250,0,1,0;"), "");
  const PKEventList& list = g_PKEventLists[2];
  ASSERT_EQ(list.count, 2);
  ASSERT_NE(list.points, nullptr);
  EXPECT_EQ(list.points[0].lmcWait, 1);
  EXPECT_EQ(list.points[1].lmcWait, 0);
  EXPECT_EQ(list.points[1].stageX, 150);
  EXPECT_EQ(list.points[1].motorY, 250) << "no conversion stored: motor and stage coordinates agree";
  EXPECT_EQ(list.points[1].action, 1);
  EXPECT_EQ(PK_iCheckEventList(2), 0);
  EXPECT_EQ(reply("GET_PK_EVENT,2,7;"), "7,2,-1.000");
  g_PKEventLists[0].pkTime = 12.3456;
  EXPECT_EQ(reply("GET_PK_EVENT,0,1;"), "1,0,12.346");
}

TEST_F(PkLists, PointsLeftOutWaitForSetPkPoint) {
  // 14 arguments: two points with their actions unset, which no scan may use.
  EXPECT_EQ(reply("SET_PK_EVENT,3,1,0,1,2,100,200,0,1,0,150,250,0,1;"), "");
  EXPECT_EQ(g_PKEventLists[3].count, 2);
  EXPECT_EQ(g_PKEventLists[3].points[0].action, -1);
  EXPECT_EQ(g_PKEventLists[3].points[0].stageX, 0);
  EXPECT_EQ(PK_iCheckEventList(3), 1);
  EXPECT_EQ(reply("SET_PK_POINT,3,0,1,10,20,30,1,0;"), "");
  EXPECT_EQ(PK_iCheckEventList(3), 1);
  // An unreadable value keeps the stored one.
  EXPECT_EQ(reply("SET_PK_POINT,3,0,2,11,x,31,2,1;"), "");
  EXPECT_EQ(PK_iCheckEventList(3), 0);
  const PKEventPoint& p = g_PKEventLists[3].points[1];
  EXPECT_EQ(p.stageX, 11);
  EXPECT_EQ(p.stageY, 0);
  EXPECT_EQ(p.motorZ, 31);
  EXPECT_EQ(p.action, 2);
  EXPECT_EQ(p.relative, 1);

  // A new set resets the PK time and drops the old points.
  g_PKEventLists[3].pkTime = 4;
  EXPECT_EQ(reply("SET_PK_EVENT,3,1,0,0,0;"), "");
  EXPECT_EQ(g_PKEventLists[3].points, nullptr);
  EXPECT_EQ(g_PKEventLists[3].pkTime, -1.0);
  EXPECT_EQ(PK_iCheckEventList(3), 1);
}

TEST_F(PkLists, RefusalsLeaveTheListAsItWas) {
  ASSERT_EQ(reply("SET_PK_EVENT,2,1,0,3,2,100,200,0,1,0,150,250,0,1,0;"), "");
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"SET_PK_EVENT,2,1,0,0;", "!SYNTAX ERROR: not enough arguments for SET_PK_EVENT command.\n"},
      {"SET_PK_EVENT,5,1,0,0,0;", "!SET_PK_EVENT: 5 is an invalid event list number (valid: 1-4).\n"},
      {"SET_PK_EVENT,0,1,0,0,0;", "!SET_PK_EVENT: 0 is an invalid event list number (valid: 1-4).\n"},
      {"SET_PK_EVENT,2,1,0,0,-1;", "!SET_PK_EVENT: -1 is an invalid number of points.\n"},
      {"SET_PK_EVENT,2,1,0,0,10001;", "!SET_PK_EVENT: 10001 is an invalid number of points.\n"},
      {"SET_PK_EVENT,2,2,0,0,0;", "!SET_PK_EVENT: 2 is an invalid format.\n"},
      {"GET_PK_EVENT,2;", "!SYNTAX ERROR: not enough arguments for GET_PK_EVENT command.\n"},
      {"GET_PK_EVENT,5,1;", "!GET_PK_EVENT: 5 is an invalid event list number (valid: 0-4).\n"},
      // A count or echo beyond int is no value: nothing of the list changes.
      {"GET_PK_EVENT,2,4294967296;", "!SYNTAX ERROR: invalid arguments for the GET_PK_EVENT command.\n"},
      {"SET_PK_EVENT,2,1,0,0,4294967297;", "!SYNTAX ERROR: invalid arguments for the SET_PK_EVENT command.\n"},
      {"SET_PK_POINT,2,0,1,1,1,1,1;", "!SYNTAX ERROR: not enough arguments for SET_PK_POINT command.\n"},
      {"SET_PK_POINT,0,0,1,1,1,1,1,0;", "!SET_PK_POINT: 0 is an invalid event list number (valid: 1-4).\n"},
      {"SET_PK_POINT,2,0,3,1,1,1,1,0;", "!SET_PK_POINT: 3 is an invalid point number (max=2).\n"},
      {"SET_PK_POINT,2,0,0,1,1,1,1,0;", "!SET_PK_POINT: 0 is an invalid point number (max=2).\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.command), c.reply) << c.command;
  ASSERT_EQ(g_PKEventLists[2].count, 2);
  EXPECT_EQ(g_PKEventLists[2].points[1].stageX, 150);
  EXPECT_EQ(PK_iCheckEventList(2), 0);

  // A list of 10000 points is allowed, and then a coordinate that cannot be read stops the
  // full set at that point.
  EXPECT_EQ(reply("SET_PK_EVENT,4,1,0,0,10000;"), "");
  EXPECT_EQ(g_PKEventLists[4].count, 10000);
  EXPECT_EQ(reply("SET_PK_EVENT,4,1,0,0,2,1,2,3,1,0,4,y,6,1,0;"),
            "!SYNTAX ERROR: provide XYZ coordinates for the SET_PK_EVENT command.\n");
  EXPECT_EQ(g_PKEventLists[4].points[0].action, 1);
  EXPECT_EQ(g_PKEventLists[4].points[1].action, -1);
  EXPECT_EQ(PK_iCheckEventList(4), 1);
}

// A coordinate that is no finite number would send the stage nowhere when the scan visits the
// point: it counts as a value that cannot be read.
TEST_F(PkLists, CoordinatesThatAreNoNumberAreNotRead) {
  for (const char* value : {"nan", "inf", "-inf"}) {
    const std::string point = std::string("4,") + value + ",6,1,0;";
    EXPECT_EQ(reply("SET_PK_EVENT,4,1,0,0,2,1,2,3,1,0," + point),
              "!SYNTAX ERROR: provide XYZ coordinates for the SET_PK_EVENT command.\n")
        << value;
    EXPECT_EQ(g_PKEventLists[4].points[1].action, -1) << value;
    EXPECT_EQ(PK_iCheckEventList(4), 1) << value;

    ASSERT_EQ(reply("SET_PK_EVENT,3,1,0,0,1,10,20,30,1,0;"), "");
    // A number beyond a double is refused, and the point keeps every value it held.
    EXPECT_EQ(reply(std::string("SET_PK_POINT,3,0,1,") + value + "," + value + "," + value + ",2,1;"),
              "!SYNTAX ERROR: invalid arguments for the SET_PK_POINT command.\n")
        << value;
    const PKEventPoint& p = g_PKEventLists[3].points[0];
    EXPECT_EQ(p.stageX, 10) << value;
    EXPECT_EQ(p.stageY, 20) << value;
    EXPECT_EQ(p.motorZ, 30) << value;
    EXPECT_EQ(p.action, 1) << value;
    EXPECT_EQ(p.relative, 0) << value;
  }
}

}  // namespace
