// The status channels, the message queue and the "?" report.
#include <gtest/gtest.h>

#include <string>

#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "stage/tm_motor.h"
#include "tests/controller/core_fixture.h"

namespace {

// One incremental report on the network port; it expects success and returns the reply text.
std::string report() {
  COM_vResetResponse();
  EXPECT_EQ(COM_iReportStatusChanges(0, COM_PORT_NETWORK), 0);
  EXPECT_EQ(g_Response.status, 0);
  return g_Response.text;
}

// Every test starts with nothing to report.
class StatusReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queues are emptied and a full report is requested; draining that report leaves nothing,
    // which the second call checks.
    COM_iResetStatusQueue(1, 0);
    COM_iReportStatusChanges(1, COM_PORT_NETWORK);
    report();
    ASSERT_EQ(report(), "");
  }
};

TEST_F(StatusReport, AfterTheResetEverythingIsReportedOnce) {
  COM_iReportStatusChanges(1, COM_PORT_NETWORK);
  // The full report after the reset: one entry per item, each ending with ';'.
  EXPECT_EQ(report(), "N;M;C,0.00,0.00,0.00;F,0,0,0,0;m,-1;L;G;");
  EXPECT_EQ(report(), "");
  // After the full report the channel's resetMode is 2.
  EXPECT_EQ(g_StatusChannels[COM_CHANNEL_NETWORK]->resetMode, 2);
}

TEST_F(StatusReport, QueuedMessagesAndTheOverflowEntry) {
  for (int i = 0; i < 3; ++i) COM_iPostStatus(901 + i, 3, ("msg" + std::to_string(i)).c_str(), 0);
  EXPECT_EQ(report(), "E,901,3,msg0;E,902,3,msg1;E,903,3,msg2;");
  EXPECT_EQ(report(), "");
  for (int i = 0; i < 5; ++i) COM_iPostStatus(500, 0, "x", 0);
  // Three messages fit, but after five posts the report holds only this fatal entry, with no
  // trailing ';', and every queue is emptied.
  EXPECT_EQ(report(), "Fatal Controller Software Error,0,E,401");
  EXPECT_EQ(report(), "");
  for (const StatusQueue& q : g_StatusQueues) EXPECT_EQ(q.count, 0);
}

TEST_F(StatusReport, QueuedTextKeeps79Characters) {
  COM_iPostStatus(607, 3, std::string(100, 't').c_str(), 0);
  // Queued text is cut to 79 characters.
  EXPECT_EQ(report(), "E,607,3," + std::string(79, 't') + ";");
}

TEST_F(StatusReport, ChangedPositionIsReportedEvenWhenItPrintsAlike) {
  // 1e-9 prints as 0.00 yet is reported, so the change is judged on the value rather than on the
  // printed text.
  g_MotorTable.x->position = 1e-9;
  EXPECT_EQ(report(), "C,0.00,0.00,0.00;");
  EXPECT_EQ(report(), "");
  g_MotorTable.x->position = 0;
  // Drains the change back to 0 so no later report carries it.
  report();
}

TEST_F(StatusReport, EntryThatDoesNotFitWaitsForTheNextReport) {
  // Values this large make the entries long: the C entry fits in the reply and the X entry waits
  // for the next report.
  g_MotorTable.x->position = g_MotorTable.y->position = g_MotorTable.z->position = 1e300;
  StatusChannel* ch = g_StatusChannels[COM_CHANNEL_NETWORK];
  ch->zMark1Set = 1;
  ch->zMark1 = -1e300;
  std::string first = report();
  EXPECT_LE(first.size() + 1, static_cast<size_t>(COM_REPLY_LEN - 1));
  EXPECT_EQ(first.rfind("C,", 0), 0u);
  EXPECT_EQ(first.find("X,"), std::string::npos);
  std::string second = report();
  EXPECT_EQ(second.rfind("X,-1", 0), 0u);
  EXPECT_EQ(report(), "");
  g_MotorTable.x->position = g_MotorTable.y->position = g_MotorTable.z->position = 0;
}

TEST_F(StatusReport, ConsoleReportNeedsLogLevel2) {
  // At log level 1 a console report fails with 1; the level is set back to 0 afterwards.
  g_LogLevel = 1;
  EXPECT_EQ(COM_iReportStatusChanges(0, COM_PORT_CONSOLE), 1);
  g_LogLevel = 0;
}

TEST_F(StatusReport, RequestsAreClearedInAllChannels) {
  for (StatusChannel* c : g_StatusChannels) c->acquireRequest = c->saveRequest = 1;
  // A and S appear once though every channel raised them, and the report clears them in all
  // channels.
  EXPECT_EQ(report(), "A;S;");
  for (StatusChannel* c : g_StatusChannels) {
    EXPECT_EQ(c->acquireRequest, 0);
    EXPECT_EQ(c->saveRequest, 0);
  }
}

TEST(Reply, SilentStatusSendsNothingAndKeepsTheRecord) {
  COM_vResetResponse();
  g_Response.status = COM_STATUS_SILENT;
  snprintf(g_Response.text, sizeof g_Response.text, "kept");
  // A silent status sends nothing and leaves the text as it was.
  EXPECT_EQ(COM_iRespond(COM_PORT_NETWORK), 0);
  EXPECT_STREQ(g_Response.text, "kept");
  g_Response.status = 0;
  EXPECT_EQ(COM_iRespond(COM_PORT_CONSOLE), 0);
  // After an ordinary response the record is reset to status -1 and empty text.
  EXPECT_EQ(g_Response.status, -1);
  EXPECT_STREQ(g_Response.text, "");
}

}  // namespace
