// A stage controller that refuses every position read, over the demo instrument: a command
// that aims from where the axes stand, checks their travel from there, or stores where they
// stand answers its error and sends no move; the controller serves on, and once the reads
// are answered again the same commands do their work.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/demo_instrument.h"
#include "tests/support/e2e_harness.h"

namespace {

struct UnreadRow {
  const char* command;
  const char* reply;  // while positions are refused
};

const char kUnread[] = "!Unable to read the stage position.\n\\";

const UnreadRow kRows[] = {
    {"AX,100;", kUnread},       // Y and Z would be sent where they were last read
    {"AXY,100,100;", kUnread},  // Z likewise
    {"RX,100;", kUnread},       // travel checked from where X stands
    {"RXY,100,100;", kUnread},
    {"RXYZT,100,100,0,1;", kUnread},
    {"MP;", kUnread},  // a point is where the stage stood
    {"RS1,-1,-1,-1,-1,100,100,0;", "!Unable to position stage (RS1).\n\\"},
};

class UnreadPosition : public rktest::DemoInstrumentTest {};

TEST_F(UnreadPosition, CommandsThatStartFromThePositionRefuseAndSendNoMove) {
  const std::string points = client_.request("NP;", kReplySeconds);
  sim_->ask("tm32.refuse RP");
  stageCommandsSent();
  for (const UnreadRow& row : kRows) {
    EXPECT_EQ(client_.request(row.command, kReplySeconds), row.reply) << row.command;
    for (const std::string& c : stageCommandsSent())
      EXPECT_TRUE(c.rfind("MA,", 0) != 0 && c.rfind("MR,", 0) != 0) << row.command << " sent " << c;
  }
  EXPECT_EQ(client_.request("NP;", kReplySeconds), points);

  // Answered again, the same commands move and store.
  sim_->ask("tm32.clear");
  for (const UnreadRow& row : kRows)
    EXPECT_NE(client_.request(row.command, kReplySeconds).rfind('!', 0), 0u) << row.command;
  EXPECT_NE(client_.request("NP;", kReplySeconds), points);
}

}  // namespace
