// The client's "X" or "C" is an abort, never a command. One that comes once its command has
// been answered (the client meant to stop it as the reply was on its way) is acknowledged
// once and dropped, also when the client's next command follows it in the same read ("X?;"):
// that command is served as it is, with its own reply. "X;", "C;" and the words of the command
// table that begin with those letters stay commands. An "X" that comes in the same read as the
// command it follows, behind its ";", stops that command as it would a moment later. On the
// demo instrument; every row ends with a position request answered as its own reply.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/demo_instrument.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/scan_stream.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kAck("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8);
// A status report: entries ended by ";", or nothing changed; never an error.
const char kReport[] = "([^!\\\\][^\\\\]*)?\\\\";
const char kPosition[] = "-?[0-9]+\\.[0-9]{3},-?[0-9]+\\.[0-9]{3},-?[0-9]+\\.[0-9]{3}\\\\";

const char kVersion[] = "Instrument Controller Version [^\\\\]*\\\\";

struct LateRow {
  const char* name;
  const char* before;  // a command answered first ("": none)
  Strings writes;      // what the client then sends, one write each, without waiting
  bool ack;            // the abort acknowledgement comes first
  const char* reply;   // then this reply (regular expression; "": none)
  // A command that runs until the client's abort, sent before the writes, which go once it has
  // sent the stage a move ("": none); reply is its reply.
  const char* running = "";
  const char* next = "";  // then the reply of the command behind the abort ("": none)
};

const LateRow kLateRows[] = {
    // The "X" meant for the autofocus comes behind its reply, merged with the next command.
    {"AfterAutofocusMergedWithTheNextCommand", "AUTOFOCUS,1;", {"X?;"}, true, kReport},
    {"AfterAutofocusThenTheNextCommandInTwoWrites", "AUTOFOCUS,1;", {"X", "?;"}, true, kReport},
    {"AfterAQuickCommand", "C;", {"X"}, true, ""},
    {"CAfterAQuickCommand", "C;", {"C?;"}, true, kReport},
    // A terminal's "X" and its line end, or an "X" parted by a blank or a comma, read together
    // with the next command: the abort, and that command served.
    {"FromATerminalWithTheNextCommand", "C;", {"X\r\n?;"}, true, kReport},
    {"BlankThenTheNextCommand", "C;", {"X ?;"}, true, kReport},
    {"CommaThenTheNextCommand", "C;", {"X,?;"}, true, kReport},
    {"XAloneIsACommand", "", {"X;"}, false, "!\nUnrecognized command: X\n\\\\"},
    {"PositionCommand", "", {"C;"}, false, kPosition},
    {"ShutterCommand", "", {"CSH;"}, false, "\\\\"},
    {"PointCommand", "", {"XP,1;"}, false, "!(No points to delete|Point 1 not found)\\.\n?\\\\"},
    // Behind a command that starts no motion, though its reply is deferred: acknowledged first.
    {"BehindACommandWithoutMotion", "", {"VERSION;X"}, true, kVersion},
    // The system test's abort as a terminal sends it, and with the next command behind it: one
    // acknowledgement, the test's reply, then the command behind served, and nothing else.
    {"SystemTestEndedFromATerminal", "", {"X\r\n"}, true, "!\\\\", "SYSTEST;"},
    {"SystemTestEndedWithTheNextCommandBehind", "", {"X VERSION;"}, true, "!\\\\", "SYSTEST;", kVersion},
};

class LateAbort : public rktest::DemoLaserInstrument {
 protected:
  std::string channelState(int ch) { return sim_->ask("tm32.channel " + std::to_string(ch)).at(0); }
  bool resting(int ch) { return (std::stoi(field(channelState(ch), "status"), nullptr, 16) & 1) == 0; }
  // Whether the stage motor controller is told to move a motor from here on.
  bool movesAMotor() {
    return rktest::eventually([&] { return !rktest::lastWith(sim_->newCommands("tm32"), "MA,").empty(); },
                              kReplySeconds);
  }
};

TEST_F(LateAbort, AnXIsNeverACommandAndStopsTheCommandItCameWith) {
  for (const LateRow& row : kLateRows) {
    SCOPED_TRACE(row.name);
    if (*row.before) {
      const std::string answered = client_.request(row.before, kReplySeconds);
      ASSERT_TRUE(rktest::endsWith(answered, "\\")) << answered;
    }
    if (*row.running) {
      sim_->newCommands("tm32");
      ASSERT_TRUE(client_.send(row.running));
      ASSERT_TRUE(movesAMotor());
    }
    for (const std::string& w : row.writes) ASSERT_TRUE(client_.send(w));
    if (row.ack) {
      EXPECT_EQ(client_.readExactly(kAck.size(), kReplySeconds), kAck);
    }
    if (*row.reply) {
      const std::string reply = client_.readToBackslash(kReplySeconds);
      EXPECT_TRUE(std::regex_match(reply, std::regex(row.reply))) << reply;
    }
    if (*row.next) {
      const std::string reply = client_.readToBackslash(kReplySeconds);
      EXPECT_TRUE(std::regex_match(reply, std::regex(row.next))) << reply;
    }
    // Nothing else came: the next reply is the next command's own.
    const std::string position = client_.request("C;", kReplySeconds);
    EXPECT_TRUE(std::regex_match(position, std::regex(kPosition))) << position;
  }

  // A laser pulse with the "X" behind it: acknowledged, the pulse cut short (a pulse that ran
  // its time answers the clock) well before its 30 s, the laser's shutter closed again.
  laserReady(1);
  sim_->newCommands("pwx2");
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_.send("LASERSHUT,1,30;X"));
  EXPECT_EQ(client_.readExactly(kAck.size(), kReplySeconds), kAck);
  EXPECT_EQ(client_.readToBackslash(kReplySeconds), "!LASERSHUT: error encountered during laser operation.\n\\");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(15));
  EXPECT_TRUE(laserShutterClosed());
  EXPECT_TRUE(std::regex_match(client_.request("C;", kReplySeconds), std::regex(kPosition)));

  // A stage move with the "X" behind it in sync mode: the move's reply, then its wait stops
  // the stage on the "X" as on one that came a moment later, short of the far target.
  ASSERT_EQ(client_.request("SYNC,1;", kReplySeconds), "\\");
  ASSERT_EQ(client_.request("AX,0;", kReplySeconds), "\\");
  ASSERT_TRUE(client_.send("AX,-5000;X"));
  EXPECT_EQ(client_.readExactly(1 + kAck.size(), kReplySeconds), "\\" + kAck);
  const std::string stopped = client_.request("C;", kReplySeconds);
  ASSERT_TRUE(std::regex_match(stopped, std::regex(kPosition))) << stopped;
  EXPECT_GT(std::stod(stopped), -4999.0) << stopped;
  EXPECT_TRUE(resting(6)) << channelState(6);

  // The system test with the "X" behind it: acknowledged and ended, every motor at rest.
  ASSERT_TRUE(client_.send("SYSTEST;X"));
  const std::string ack = client_.readExactly(kAck.size(), kReplySeconds);
  EXPECT_EQ(ack, kAck);
  if (ack == kAck) {
    EXPECT_EQ(client_.readToBackslash(kReplySeconds), "!\\");
  } else {
    ASSERT_TRUE(client_.send("X"));  // the test still runs: end it
    client_.readToBackslash(kReplySeconds);
  }
  for (int ch = 1; ch <= 9; ++ch) EXPECT_TRUE(resting(ch)) << channelState(ch);
  EXPECT_TRUE(std::regex_match(client_.request("C;", kReplySeconds), std::regex(kPosition)));

  // An OAI scan with two "X" in one write: one acknowledgement, and Z back where the scan found
  // it. The scan's long backlash makes Z's way back long: an "X" taken there would stop it.
  ASSERT_EQ(client_.request("AZ,0;", kReplySeconds), "\\");
  const std::string start = client_.request("C;", kReplySeconds);
  ASSERT_TRUE(client_.send("CAM_SCANOAI,0,0,0,4,0.5,0,400,1,0,0,0,0.02,1,-1,0,5,5;"));
  const rktest::ScanStream scan =
      rktest::readScanStream(client_, [&] { EXPECT_TRUE(client_.send("XX")); }, 0, kReplySeconds);
  EXPECT_TRUE(scan.why.empty()) << scan.why;
  EXPECT_EQ(scan.images.size(), 1u);
  EXPECT_EQ(scan.acks, 1);
  EXPECT_TRUE(scan.ended);
  EXPECT_EQ(scan.reply, "\\");
  EXPECT_EQ(client_.request("C;", kReplySeconds), start);
  EXPECT_TRUE(controller_.running());
}

}  // namespace
