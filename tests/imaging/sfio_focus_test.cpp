// Focus points and maintenance against a scripted board and a model Z stage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "controller/com_reply.h"
#include "tests/imaging/sfio_fixture.h"
#include "tests/support/client_link.h"

namespace {

using rktest::SfioTest;

TEST_F(SfioTest, UpwardMovesOvershootByTheLmcAndComeBackDown) {
  g_SfioSettings.zLmc = 1.5;
  g_MotorTable.z->position = 10;
  EXPECT_EQ(SFIO_vMoveZ(4), 0);
  EXPECT_EQ(moves, (std::vector<double>{4}));
  moves.clear();
  EXPECT_EQ(SFIO_vMoveZ(6), 0);
  EXPECT_EQ(moves, (std::vector<double>{7.5, 6}));
  EXPECT_EQ(SFIO_dReadZ(), 6);
}

TEST_F(SfioTest, SettingAPointRecordsItsCurveAndReturnsToItsZ) {
  ASSERT_EQ(openBoard(), 0);
  g_MotorTable.z->position = 0.5;
  ASSERT_EQ(SFIO_Set(3, 1.0, 1), 0);
  // Up 1 (over and back), down 2, back up (over and back).
  EXPECT_EQ(moves, (std::vector<double>{2.5, 1.5, -0.5, 1.5, 0.5}));
  EXPECT_EQ(count("STALE_TRACE"), 3);
  EXPECT_EQ(g_SfioCurrentPoint, 3);
  const SfioPoint& p = g_SfioPoints[3];
  EXPECT_EQ(p.startZ, 0.5);
  EXPECT_EQ(p.delta, 2);
  EXPECT_EQ(p.threshold, 0);  // the model board's traces do not vary
  for (int j = 0; j < SFIO_WINDOWS; ++j) EXPECT_EQ(p.curve[j], p.plus[j] - p.minus[j]) << j;
  EXPECT_EQ(p.norm, SFIO_dDot(p.curve, p.curve));
  // At the point the error is 0; nearer the plus side it is positive.
  double e = -1;
  ASSERT_EQ(SFIO_iMeasure(p, &e), 0);
  EXPECT_NEAR(e, 0, 1e-9);
  g_MotorTable.z->position = 0.8;
  ASSERT_EQ(SFIO_iMeasure(p, &e), 0);
  EXPECT_GT(e, 0.1);
}

TEST_F(SfioTest, TheCurveFilterDropsSteepWindowsAndAFlatCurveHasNorm1) {
  ASSERT_EQ(openBoard(), 0);
  handler = steadyBoard({100, 100, 100, 100, 100, 100, 100, 100, 100, 100});
  g_SfioSettings.curveFactor = 0.5;
  ASSERT_EQ(SFIO_Set(0, 1.0, 1), 0);
  EXPECT_EQ(g_SfioPoints[0].norm, 1);
  // Both windows rise by 100 per unit of Z; only the first does so from a low level.
  handler = [](const std::string& c, std::string& reply, std::vector<uint16_t>& words) {
    if (c != "SEND_TRACE\r") return reply = "~", 0;
    double d = g_MotorTable.z->position;
    words = rktest::traceOf({100 + 100 * d, 1000 + 100 * d});
    return 250;
  };
  ASSERT_EQ(SFIO_Set(1, 1.0, 1), 0);
  EXPECT_EQ(g_SfioPoints[1].curve[0], 0);
  EXPECT_EQ(g_SfioPoints[1].curve[1], 200);
  g_SfioSettings.curveFactor = 0;
  ASSERT_EQ(SFIO_Set(1, 1.0, 1), 0);
  EXPECT_EQ(g_SfioPoints[1].curve[0], 200);
}

TEST_F(SfioTest, AFailedTraceWhileSettingLeavesTheReplyText) {
  ASSERT_EQ(openBoard(), 0);
  handler = [](const std::string&, std::string& reply, std::vector<uint16_t>&) { return reply = "!", 0; };
  g_SfioSettings.maxSampleWait = 0.01;
  EXPECT_EQ(SFIO_Set(2, 1.0, 1), -1);
  EXPECT_STREQ(g_Response.text, "SFIO_Set: unable to sample windows (z0).\n");
  EXPECT_EQ(g_SfioCurrentPoint, -1);
  SFIO_close();
  EXPECT_EQ(SFIO_Set(2, 1.0, 1), -1);
  EXPECT_EQ(SFIO_Maintain(2, 0, 1, 0, 1), -1);
}

// A board that stops answering gives no focus error at all: never the 0 of "in focus".
TEST_F(SfioTest, ABoardThatStopsAnsweringFailsTheMeasurementAndTheMaintenance) {
  ASSERT_EQ(openBoard(), 0);
  ASSERT_EQ(SFIO_Set(1, 1.0, 1), 0);
  handler = [](const std::string&, std::string& reply, std::vector<uint16_t>&) { return reply = "!", 0; };
  g_SfioSettings.maxSampleWait = 0.01;
  double e = 12345;
  EXPECT_EQ(SFIO_iMeasure(g_SfioPoints[1], &e), -1);
  EXPECT_EQ(e, 12345);
  moves.clear();
  EXPECT_EQ(SFIO_Maintain(1, 0, 3, 0, 1), -1);
  EXPECT_STREQ(g_Response.text, "SEND_TRACE command failed.\n");
  EXPECT_TRUE(moves.empty());
}

// A Z move that did not arrive fails the point: its samples would be of the wrong distances.
TEST_F(SfioTest, AZMoveThatFailsWhileSettingFailsThePointAndGoesBack) {
  ASSERT_EQ(openBoard(), 0);
  g_MotorTable.z->position = 0.5;
  static std::vector<double>* tried = nullptr;
  tried = &moves;
  g_SfioMoveMotorZ = [](double z) {
    tried->push_back(z);
    return OpStatus{1};  // refused: the record stays where it was
  };
  EXPECT_EQ(SFIO_Set(3, 1.0, 1), -1);
  EXPECT_STREQ(g_Response.text, "Unable to position stage (SFIO_SET).\n");
  // Up 1 (over and back), then straight back to where it started.
  EXPECT_EQ(moves, (std::vector<double>{2.5, 1.5, 0.5}));
  EXPECT_EQ(count("SEND_TRACE"), 30);  // the reference only
}

// Maintenance of a point whose error is window 0's level.
class Maintain : public SfioTest {
 protected:
  void SetUp() override {
    SfioTest::SetUp();
    ASSERT_EQ(openBoard(), 0);
    g_SfioPoints[1] = window0Point();
  }
  std::string maintain(double moveThreshold, int maxIterations, double iterationThreshold) {
    EXPECT_EQ(SFIO_Maintain(1, moveThreshold, maxIterations, iterationThreshold, 1), 0);
    return g_Response.text;
  }
};

TEST_F(Maintain, TheDampedErrorMovesZAgainstIt) {
  handler = steadyBoard({3.0});
  g_SfioSettings.damper = 0.5;
  EXPECT_EQ(maintain(1.0, 1, 1.0), "-1.500000,1");
  EXPECT_EQ(moves, (std::vector<double>{-1.5}));
}

// A steady error never falls below an iteration threshold of 0: the client's abort ends the
// iterations after the first, acknowledged, and the command's reply becomes its error.
TEST_F(Maintain, TheClientsAbortEndsTheIterations) {
  handler = steadyBoard({3.0});
  g_SfioSettings.damper = 0.5;
  rktest::LoopbackClient link;
  ASSERT_TRUE(link.connected);
  ASSERT_TRUE(link.send("X"));
  rktest::runCommand("SFIO_MAINTAIN,1,1.0,1000000,0;\\");
  EXPECT_EQ(moves, (std::vector<double>{-1.5}));
  EXPECT_EQ(COM_iInterrupted(), 1);
  COM_vSettleResponse();
  EXPECT_EQ(g_Response.status, -1);
  EXPECT_STREQ(g_Response.text, "SFIO_MAINTAIN: ended by the client.\n");
  EXPECT_EQ(link.client.readExactly(8, 5), std::string("\xff\xff\x01\x01\xfe\xfe\x02\x02", 8));
  COM_vResetResponse();
}

TEST_F(Maintain, StopsOnceTheErrorIsBelowTheIterationThreshold) {
  // The error is the Z itself: each move takes it to 0.
  handler = [](const std::string& c, std::string& reply, std::vector<uint16_t>& words) {
    if (c != "SEND_TRACE\r") return reply = "~", 0;
    words = rktest::traceOf({std::max(0.0, g_MotorTable.z->position)});
    return 250;
  };
  g_MotorTable.z->position = 40;
  EXPECT_EQ(maintain(0.5, 5, 0.5), "-40.000000,1");
  EXPECT_EQ(count("SEND_TRACE"), 4);  // two samples of two traces
}

TEST_F(Maintain, ZeroIterationsReportANegativeZero) {
  EXPECT_EQ(maintain(0, 0, 0), "-0.000000,0");
  EXPECT_EQ(count("SEND_TRACE"), 0);
}

TEST_F(Maintain, NoMoveBeyondTheMoveLimit) {
  handler = steadyBoard({3.0});
  g_SfioPoints[1].startZ = 250;
  EXPECT_EQ(maintain(1.0, 3, 0), "-3.000000,0");
  EXPECT_TRUE(moves.empty());
  EXPECT_EQ(count("SEND_TRACE"), 6);
}

TEST_F(Maintain, AMovingStageOrAnUnknownPointIsNotMaintained) {
  MotorRecord moving;
  moving.busy = 1;
  g_StageMotorList[0] = &moving;
  g_StageMotorCount = 1;
  EXPECT_EQ(maintain(0, 1, 0), "0,-1");
  g_StageMotorCount = 0;
  EXPECT_EQ(SFIO_Maintain(7, 0, 1, 0, 1), -1);
  EXPECT_STREQ(g_Response.text, "ERROR: point 7 has not been set.  Use the SFIO_SET command.\n");
}

// The look-up-table approach over a sweep whose row at position k has window k bright.
class LutMove : public SfioTest {
 protected:
  void SetUp() override {
    SfioTest::SetUp();
    ASSERT_EQ(openBoard(), 0);
    for (int k = 0; k < 10; ++k) g_SfioSweep.push_back({static_cast<double>(k), brightAt(k)});
    g_SfioPoints[0] = window0Point();
    g_SfioPoints[0].reference = brightAt(6);
    g_SfioCurrentPoint = 0;
    // The board sees the window of the stage's whole Z.
    handler = [](const std::string& c, std::string& reply, std::vector<uint16_t>& words) {
      if (c != "SEND_TRACE\r") return reply = "~", 0;
      FocusSample s = brightAt(static_cast<int>(std::lround(g_MotorTable.z->position)));
      words = rktest::traceOf(std::vector<double>(s.v, s.v + SFIO_WINDOWS));
      return 250;
    };
  }
  static FocusSample brightAt(int k) {
    FocusSample s;
    for (double& v : s.v) v = 10;
    if (k >= 0 && k < SFIO_WINDOWS) s[k] = 1000;
    return s;
  }
};

TEST_F(LutMove, WithoutMovingItReportsTheDistanceToTheReference) {
  g_MotorTable.z->position = 2;
  rktest::runCommand("SFIO_LUT_MOVE,0;\\");
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_STREQ(g_Response.text, "4.000000,0");  // best match 2, reference at 6
  EXPECT_TRUE(moves.empty());
  EXPECT_EQ(count("SEND_TRACE"), 2);
}

TEST_F(LutMove, StepsTowardsTheReference) {
  g_MotorTable.z->position = 2;
  rktest::runCommand("SFIO_LUT_MOVE;\\");
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_STREQ(g_Response.text, "4.000000,2");
  EXPECT_EQ(g_MotorTable.z->position, 6);
}

TEST_F(LutMove, RefusesWithoutASweepOrAPoint) {
  rktest::runCommand("SFIO_LUT_MOVE,1,9;\\");
  EXPECT_STREQ(g_Response.text, "ERROR: point 9 has not been set.  Use the SFIO_SET command.\n");
  g_SfioSweep.resize(9);
  rktest::runCommand("SFIO_LUT_MOVE;\\");
  EXPECT_EQ(g_Response.status, -1);
  EXPECT_STREQ(g_Response.text,
               "ERROR: sweep has not been read or is not valid(9).  Use the SFIO_READSWEEP command.\n");
}

}  // namespace
