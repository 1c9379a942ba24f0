// The dispatcher, the reply frame and the commands the core serves itself.
#include <gtest/gtest.h>

#include <string>

#include "common/build_info.h"
#include "common/utl_log.h"
#include "controller/com_dispatch.h"
#include "controller/in_core.h"
#include "controller/net.h"
#include "illumination/flt_filter.h"
#include "tests/controller/core_fixture.h"

namespace {

using rktest::runCommand;

// The frame is built into a buffer one byte longer than COM_REPLY_LEN. The returned length, not a
// terminator, sets how many bytes are kept.
std::string frame(int status, int kind, const std::string& text) {
  char out[COM_REPLY_LEN + 1];
  int n = NET_iBuildFrame(status, kind, text.c_str(), out);
  return std::string(out, static_cast<size_t>(n));
}

// Status 0 gives the text followed by a backslash, and -1 adds a leading "!". Any other status
// gives "!!status,kind,text", with a blank in place of empty text: (400, 0, "") gives "!!400,0,
// \\".
TEST(ReplyFrame, Forms) {
  EXPECT_EQ(frame(0, 4, "12.5"), "12.5\\");
  EXPECT_EQ(frame(0, 4, ""), "\\");
  EXPECT_EQ(frame(-1, 4, ""), "!\\");
  EXPECT_EQ(frame(-1, 4, "T"), "!T\\");
  EXPECT_EQ(frame(901, 2, "Unable to reinitialize the filter wheel(s).\n"),
            "!!901,2,Unable to reinitialize the filter wheel(s).\n\\");
  EXPECT_EQ(frame(400, 0, ""), "!!400,0, \\");
  EXPECT_EQ(frame(-3, 4, "x"), "!!-3,4,x\\");
}

// 3000 characters of text are cut so that the whole frame is COM_REPLY_LEN-1 bytes. Its single
// backslash is the last byte, so a client sees exactly one frame.
TEST(ReplyFrame, LongTextStaysWithinOneFrame) {
  std::string f = frame(-1, 4, std::string(3000, 'a'));
  EXPECT_EQ(f.size(), static_cast<size_t>(COM_REPLY_LEN - 1));
  EXPECT_EQ(f.back(), '\\');
  EXPECT_EQ(f.find('\\'), f.size() - 1);
}

// The dispatcher returns 1 and the reply echoes the line without its ";".
TEST(Dispatcher, UnknownWordGetsTheUnrecognizedText) {
  EXPECT_EQ(runCommand("FOO,1,2;"), 1);
  EXPECT_EQ(g_Response.status, -1);
  EXPECT_STREQ(g_Response.text, "\nUnrecognized command: FOO,1,2\n");
}

// "quit" matches in lower case and ends the run (g_RunState 0), but "w" is refused while "W" is
// served.
TEST(Dispatcher, CaseRules) {
  g_RunState = 1;
  EXPECT_EQ(runCommand("quit;"), 0);  // words of two or more characters ignore case
  EXPECT_EQ(g_RunState, 0);
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_EQ(runCommand("w;"), 1);  // single characters match exactly
  EXPECT_EQ(runCommand("W;"), 0);
  EXPECT_EQ(g_Response.status, 0);
}

// A word of 5 digits is acknowledged with status 0 and empty text, while one of 12 digits is
// unrecognized.
TEST(Dispatcher, Acknowledgements) {
  EXPECT_EQ(runCommand("12345;"), 0);
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_STREQ(g_Response.text, "");
  EXPECT_EQ(runCommand("123456789012;"), 1);
}

// The dispatcher counts this as served (0), but the reply is status -1 with empty text, which
// frames as "!\\".
TEST(Dispatcher, EmptyWordIsAnsweredWithTheBareErrorForm) {
  EXPECT_EQ(runCommand(";"), 0);
  EXPECT_EQ(g_Response.status, -1);
  EXPECT_STREQ(g_Response.text, "");
}

// A normal ADJ gets no reply at all. An ADJ whose argument overflowed (128 characters) is still
// answered as unrecognized, so the client is not left waiting.
TEST(Dispatcher, AdjIsNeverAnswered) {
  EXPECT_EQ(runCommand("adj,1,2;"), COM_NO_REPLY);
  EXPECT_EQ(runCommand(("ADJ," + std::string(128, 'x') + ";").c_str()), 1);  // overflow: answered
}

// Each EPC flips g_EyepieceDiagnostics, so the second call restores the value the test found.
TEST(Dispatcher, EpcTogglesAndAnswersTheErrorForm) {
  int before = g_EyepieceDiagnostics;
  runCommand("EPC;");
  EXPECT_EQ(g_Response.status, -1);
  EXPECT_NE(g_EyepieceDiagnostics, before);
  runCommand("EPC;");
  EXPECT_EQ(g_EyepieceDiagnostics, before);
}

// A 127-character word overflows. The echoed text must hold no backslash, because one would end
// the reply frame early.
TEST(Dispatcher, OverflowIsUnrecognizedWithoutBackslash) {
  EXPECT_EQ(runCommand(std::string(127, 'Q') + ";"), 1);
  std::string text = g_Response.text;
  EXPECT_EQ(text.rfind("\nUnrecognized command: ", 0), 0u);
  EXPECT_EQ(text.find('\\'), std::string::npos);
}

// 63 arguments of 127 characters make a line of over 8000 characters. The echo is cut so that the
// text plus the "!" and the closing backslash fits COM_REPLY_LEN-1, and it still ends in a line
// feed.
TEST(Dispatcher, UnrecognizedTextStaysWithinOneFrame) {
  std::string line = "FOO";
  for (int i = 0; i < 63; ++i) line += "," + std::string(127, static_cast<char>('a' + i % 26));
  EXPECT_EQ(runCommand(line + ";"), 1);
  std::string text = g_Response.text;
  EXPECT_LE(text.size() + 2, static_cast<size_t>(COM_REPLY_LEN - 1));
  EXPECT_EQ(text.back(), '\n');
}

// deferred is the g_Response flag expected after the command. A null text skips the text
// comparison.
struct CoreCase {
  const char* name;
  const char* line;
  int status;
  int deferred;
  const char* text;
};

class CoreCommands : public ::testing::TestWithParam<CoreCase> {};

// g_LogLevel is put back after each command because a VERBOSE case may change it, and later tests
// would otherwise log at that level.
TEST_P(CoreCommands, Reply) {
  const CoreCase& c = GetParam();
  int level = g_LogLevel;
  EXPECT_EQ(runCommand(c.line), 0);
  g_LogLevel = level;
  EXPECT_EQ(g_Response.status, c.status);
  EXPECT_EQ(g_Response.deferred, c.deferred);
  if (c.text) {
    EXPECT_STREQ(g_Response.text, c.text);
  }
}

// RESYNC and VERBOSE,1 are the only cases with a deferred reply. SETMODDBG takes XKD and QVIO in
// either case, and INIT ignores its argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreCommands,
    ::testing::Values(
        CoreCase{"sync_missing", "SYNC;", -1, 0, "SYNTAX ERROR: provide a sync mode for the SYNC command.\n"},
        CoreCase{"sync_2", "SYNC,2;", -1, 0, "SYNTAX ERROR: use SYNC,0 or SYNC,1.\n"},
        CoreCase{"sync_1", "SYNC,1;", 0, 0, ""},
        CoreCase{"resync", "RESYNC;", 0, 1, ""},
        CoreCase{"verbose_missing", "VERBOSE;", -1, 0, "SYNTAX ERROR: use \"VERBOSE,LEVEL\"\n"},
        CoreCase{"verbose_4", "VERBOSE,4;", -1, 0, "Invalid verbose level (4).\n"},
        CoreCase{"verbose_1", "verbose,1;", 0, 1, ""},
        CoreCase{"setmoddbg_short", "SETMODDBG,XKD;", -1, 0,
                 "SYNTAX_ERROR: use \"SETMODDBG,module<XKD>,verbose_value\"\n"},
        CoreCase{"setmoddbg_xkd", "SETMODDBG,xkd,2;", 0, 0, ""},
        CoreCase{"setmoddbg_qvio", "SETMODDBG,QVIO,1;", 0, 0, ""},
        CoreCase{"setmoddbg_other", "SETMODDBG,CAM,1;", -1, 0,
                 "Command Error: SETMODDBG does not support requested target.\n"},
        CoreCase{"local", "LOCAL;", 0, 0, ""}, CoreCase{"remote", "REMOTE;", 0, 0, ""},
        CoreCase{"blite", "BLITE;", 0, 0, ""}, CoreCase{"rst", "RST;", 0, 0, ""},
        CoreCase{"blank", "BLANK;", 0, 0, ""}, CoreCase{"idle", "IDLE;", 0, 0, ""},
        CoreCase{"init", "INIT,anything;", 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The reply is deferred and ends with the build number from BUILD_sGetNumber.
TEST(CoreCommand, VersionRepliesTheVersionLine) {
  runCommand("VERSION;");
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_EQ(g_Response.deferred, 1);
  EXPECT_EQ(std::string(g_Response.text),
            std::string("Instrument Controller Version 5.40, sub a, build ") + BUILD_sGetNumber() + "\n");
}

// REMOTE sets g_RunState to 2 and LOCAL sets it to 1. The test ends on SYNC,0 and so leaves sync
// mode at 0.
TEST(CoreCommand, ControlModeAndSyncModeAreKept) {
  runCommand("REMOTE;");
  EXPECT_EQ(g_RunState, 2);
  runCommand("LOCAL;");
  EXPECT_EQ(g_RunState, 1);
  runCommand("SYNC,1;");
  EXPECT_EQ(g_SyncMode, 1);
  runCommand("SYNC,0;");
  EXPECT_EQ(g_SyncMode, 0);
}

// A periodic pass leaves idle mode off until the IDLE command has run; the next pass after it
// turns idle mode on.
TEST(IdleChores, IdleModeStartsOnlyAfterActivityOrTheIdleCommand) {
  // As at program start (other tests may have run "IDLE" before).
  g_IdleMode = 0;
  g_LastActivityTime = 1e38;
  UTL_vPeriodicTasks();
  EXPECT_EQ(g_IdleMode, 0);  // no activity yet: never idle
  runCommand("IDLE;");
  UTL_vPeriodicTasks();
  EXPECT_EQ(g_IdleMode, 1);
}

}  // namespace
