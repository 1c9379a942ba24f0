// Tokeniser, argument reader and the console command input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/com_command.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/client_link.h"

namespace {

// Arguments a0, a1, ... joined by commas.
std::string numberedArgs(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::string("a") + std::to_string(i);
  return s;
}

struct ParseCase {
  std::string name;
  std::string line;
  int result;
  std::string word;
  std::vector<std::string> args;
  bool overflow = false;
  // An argument read afterwards: slot, type, expected result and the value read ("%d",
  // "%g", the text or the character).
  int readIndex = -1;
  int readType = COM_ARG_INT;
  int readResult = 0;
  std::string readValue = "";
};

std::vector<std::string> filled(int count, const std::string& first = "a0") {
  std::vector<std::string> v;
  for (int i = 0; i < count; ++i) v.push_back(i == 0 ? first : "a" + std::to_string(i));
  return v;
}

const std::string k126(126, 'W');
const std::string k127(127, 'W');
const std::string kArg127(127, 'x');
const std::string kArg128(128, 'x');

std::vector<ParseCase> parseCases() {
  return {
      {"blank", "AX 100;", 0, "AX", {"100"}, false, 0, COM_ARG_INT, 0, "100"},
      {"comma", "AX,100;", 0, "AX", {"100"}},
      {"comma_blank_leaves_empty_slot", "AX, 100;", 0, "AX", {"", "100"}, false, 0, COM_ARG_INT, 1, ""},
      {"blank_before_end_adds_none", "AX 1 2 ;", 0, "AX", {"1", "2"}},
      {"no_terminator", "AX 100", -4, "AX", {"100"}},
      {"backslash_ends", "AX 5\\rest;", -4, "AX", {"5"}},
      {"word_only", "AX;", 0, "AX", {}},
      {"empty", ";", 0, "", {}},
      {"word_126", k126 + ";", 0, k126, {}},
      {"word_127_overflows", k127 + ";", -5, k127, {}, true},
      {"word_without_end_overflows", std::string(200, 'W'), -5, k127, {}, true},
      {"arg_127", "AX," + kArg127 + ";", 0, "AX", {kArg127}, false, 0, COM_ARG_TEXT, 0, kArg127},
      {"arg_128_overflows", "AX," + kArg128 + ";", -5, "AX", {}, true},
      {"args_64", "AX," + numberedArgs(64) + ";", 0, "AX", filled(64)},
      {"args_65_overflow", "AX," + numberedArgs(65) + ";", -5, "AX", {}, true},
      {"read_double_as_int", "AX,3.7;", 0, "AX", {"3.7"}, false, 0, COM_ARG_INT, 0, "3"},
      {"read_leading_int", "AX,12abc;", 0, "AX", {"12abc"}, false, 0, COM_ARG_INT, 0, "12"},
      {"read_letters_as_int", "AX,abc;", 0, "AX", {"abc"}, false, 0, COM_ARG_INT, 1, ""},
      {"read_double", "AX,-2.5e1;", 0, "AX", {"-2.5e1"}, false, 0, COM_ARG_DOUBLE, 0, "-25"},
      {"read_char", "AX,yes;", 0, "AX", {"yes"}, false, 0, COM_ARG_CHAR, 0, "y"},
      {"read_beyond_count", "AX,1,2;", 0, "AX", {"1", "2"}, false, 5, COM_ARG_INT, 1, ""},
      {"read_bad_type", "AX,1;", 0, "AX", {"1"}, false, 0, 7, 1, ""},
  };
}

// Hostile numbers: what int or a finite double cannot hold is unreadable, never a wrapped or
// infinite value (the destination keeps what it held); the limits themselves still read.
std::vector<ParseCase> hostileCases() {
  auto row = [](const std::string& name, const std::string& value, int type, int result, const std::string& read) {
    return ParseCase{name, "AX," + value + ";", 0, "AX", {value}, false, 0, type, result, read};
  };
  return {
      row("int_max", "2147483647", COM_ARG_INT, 0, "2147483647"),
      row("int_min", "-2147483648", COM_ARG_INT, 0, "-2147483648"),
      row("int_above_max", "2147483648", COM_ARG_INT, 1, ""),
      row("int_below_min", "-2147483649", COM_ARG_INT, 1, ""),
      row("int_wraps_to_2", "4294967298", COM_ARG_INT, 1, ""),
      row("int_far_beyond_long", "99999999999999999999999", COM_ARG_INT, 1, ""),
      row("int_beyond_with_letters", "4294967297abc", COM_ARG_INT, 1, ""),
      row("int_of_huge_double", "1e300", COM_ARG_INT, 0, "1"),
      row("int_of_nan", "nan", COM_ARG_INT, 1, ""),
      row("int_plus_sign", "+7x", COM_ARG_INT, 0, "7"),
      row("int_tab_only", "\t", COM_ARG_INT, 1, ""),
      row("double_nan", "nan", COM_ARG_DOUBLE, 1, ""),
      row("double_negative_nan", "-nan", COM_ARG_DOUBLE, 1, ""),
      row("double_inf", "inf", COM_ARG_DOUBLE, 1, ""),
      row("double_minus_infinity", "-infinity", COM_ARG_DOUBLE, 1, ""),
      row("double_overflows", "1e400", COM_ARG_DOUBLE, 1, ""),
      row("double_huge_finite", "1e300", COM_ARG_DOUBLE, 0, "1e+300"),
      row("double_underflow_reads_tiny", "1e-400", COM_ARG_DOUBLE, 0, "0"),
      row("double_int_beyond_int", "4294967296", COM_ARG_DOUBLE, 0, "4.29497e+09"),
      row("double_hex", "0x10", COM_ARG_DOUBLE, 0, "16"),
      row("double_leading_number", "2.5mm", COM_ARG_DOUBLE, 0, "2.5"),
      row("text_of_nan_is_text", "nan", COM_ARG_TEXT, 0, "nan"),
  };
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, FillsTheRecord) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(COM_iParseCommand(c.line.c_str()), c.result);
  const CommandRecord* r = g_pCommand;
  EXPECT_EQ(r->word, c.word);
  EXPECT_EQ(r->overflow != 0, c.overflow);
  ASSERT_EQ(r->argCount, static_cast<int>(c.args.size()));
  for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(r->args[i], c.args[i]) << "slot " << i;
  for (int i = r->argCount; i < COM_MAX_ARGS; ++i) EXPECT_EQ(r->args[i][0], '\0') << "slot " << i;
  if (c.readIndex < 0) return;

  int i = -99;
  double d = -99;
  char text[COM_ARG_LEN] = "unchanged";
  EXPECT_EQ(COM_iGetArgument(r, c.readIndex, c.readType, &i, &d, text, 1), c.readResult);
  if (c.readResult != 0) {
    EXPECT_EQ(i, -99);
    EXPECT_EQ(d, -99);
    return;
  }
  char value[COM_ARG_LEN + 8];
  if (c.readType == COM_ARG_INT) snprintf(value, sizeof value, "%d", i);
  else if (c.readType == COM_ARG_DOUBLE) snprintf(value, sizeof value, "%g", d);
  else if (c.readType == COM_ARG_CHAR) snprintf(value, sizeof value, "%c", text[0]);
  else snprintf(value, sizeof value, "%s", text);
  EXPECT_EQ(value, c.readValue);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTable, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Hostile, ParseTable, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return info.param.name; });

// A number the type cannot hold is told from letters and from a missing argument, so that a
// handler that takes an unreadable optional argument as absent can still refuse it.
TEST(ParseRecord, NumbersBeyondRangeAreToldFromLettersAndGaps) {
  COM_iParseCommand("AX,nan,abc,4294967298,,3.7,-inf,1e400,12;");
  const struct {
    int index, type;
    bool beyond;
  } rows[] = {{0, COM_ARG_DOUBLE, true},  {1, COM_ARG_DOUBLE, false}, {2, COM_ARG_INT, true},
              {2, COM_ARG_DOUBLE, false}, {3, COM_ARG_DOUBLE, false}, {4, COM_ARG_INT, false},
              {5, COM_ARG_DOUBLE, true},  {6, COM_ARG_DOUBLE, true},  {7, COM_ARG_INT, false},
              {9, COM_ARG_INT, false}};
  for (const auto& r : rows)
    EXPECT_EQ(COM_bArgumentBeyondRange(g_pCommand, r.index, r.type), r.beyond) << r.index << "/" << r.type;
}

// Every type against the values a client may send that are no value of it: the status, and an
// output that keeps what it held whenever the status says nothing was read (a handler that
// goes on without looking would otherwise work with nan, an infinity or a wrapped int).
struct UnreadRow {
  const char* slot;
  int type;
  int status;
  const char* value;  // as read, when the status is 0
};

const UnreadRow kUnreadRows[] = {
    {"nan", COM_ARG_CHAR, 0, "n"},           {"nan", COM_ARG_INT, 1, ""},
    {"nan", COM_ARG_DOUBLE, 1, ""},          {"nan", COM_ARG_TEXT, 0, "nan"},
    {"inf", COM_ARG_CHAR, 0, "i"},           {"inf", COM_ARG_INT, 1, ""},
    {"inf", COM_ARG_DOUBLE, 1, ""},          {"inf", COM_ARG_TEXT, 0, "inf"},
    {"-inf", COM_ARG_CHAR, 0, "-"},          {"-inf", COM_ARG_INT, 1, ""},
    {"-inf", COM_ARG_DOUBLE, 1, ""},         {"-inf", COM_ARG_TEXT, 0, "-inf"},
    // "%d" takes the leading integer of 1e999, as it takes 3 of 3.7.
    {"1e999", COM_ARG_CHAR, 0, "1"},         {"1e999", COM_ARG_INT, 0, "1"},
    {"1e999", COM_ARG_DOUBLE, 1, ""},        {"1e999", COM_ARG_TEXT, 0, "1e999"},
    {"2147483648", COM_ARG_CHAR, 0, "2"},    {"2147483648", COM_ARG_INT, 1, ""},
    {"2147483648", COM_ARG_DOUBLE, 0, "2147483648"}, {"2147483648", COM_ARG_TEXT, 0, "2147483648"},
    {"", COM_ARG_CHAR, 1, ""},               {"", COM_ARG_INT, 1, ""},
    {"", COM_ARG_DOUBLE, 1, ""},             {"", COM_ARG_TEXT, 1, ""},
    {"abc", COM_ARG_CHAR, 0, "a"},           {"abc", COM_ARG_INT, 1, ""},
    {"abc", COM_ARG_DOUBLE, 1, ""},          {"abc", COM_ARG_TEXT, 0, "abc"},
};

TEST(ArgumentReader, WhatIsNotReadLeavesTheOutputAsItWas) {
  for (const UnreadRow& row : kUnreadRows) {
    SCOPED_TRACE(std::string(row.slot) + " as type " + std::to_string(row.type));
    // The slot first, then one more so that an empty slot is a slot.
    COM_iParseCommand((std::string("AX,") + row.slot + ",1;").c_str());
    int i = -99;
    double d = -99;
    char text[COM_ARG_LEN] = "unchanged";
    ASSERT_EQ(COM_iGetArgument(g_pCommand, 0, row.type, &i, &d, text, 1), row.status);
    char value[COM_ARG_LEN + 8];
    if (row.status != 0) {
      EXPECT_EQ(i, -99);
      EXPECT_EQ(d, -99);
      EXPECT_STREQ(text, "unchanged");
      continue;
    }
    if (row.type == COM_ARG_INT) snprintf(value, sizeof value, "%d", i);
    else if (row.type == COM_ARG_DOUBLE) snprintf(value, sizeof value, "%.0f", d);
    else if (row.type == COM_ARG_CHAR) snprintf(value, sizeof value, "%c", text[0]);
    else snprintf(value, sizeof value, "%s", text);
    EXPECT_STREQ(value, row.value);
  }
}

// An optional argument: absent or no number at all keeps the default; a number the type cannot
// hold is refused (false) and keeps it too.
TEST(ArgumentReader, OptionalArgumentsKeepTheDefaultOrRefuseANumberBeyondTheirType) {
  const struct {
    const char* slot;
    bool intRead;
    int intValue;
    bool doubleRead;
    double doubleValue;
  } rows[] = {
      {"", true, -7, true, -7},           {"abc", true, -7, true, -7},
      {"12", true, 12, true, 12},         {"2.5", true, 2, true, 2.5},
      {"nan", false, -7, false, -7},      {"inf", false, -7, false, -7},
      {"-inf", false, -7, false, -7},     {"1e999", true, 1, false, -7},
      {"2147483648", false, -7, true, 2147483648.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.slot);
    COM_iParseCommand((std::string("AX,") + row.slot + ",1;").c_str());
    int i = -7;
    double d = -7;
    EXPECT_EQ(COM_bOptionalArgument(0, &i), row.intRead);
    EXPECT_EQ(i, row.intValue);
    EXPECT_EQ(COM_bOptionalArgument(0, &d), row.doubleRead);
    EXPECT_EQ(d, row.doubleValue);
  }
  // Beyond the last argument is absent.
  COM_iParseCommand("AX;");
  int i = 3;
  EXPECT_TRUE(COM_bOptionalArgument(5, &i));
  EXPECT_EQ(i, 3);
}

TEST(ParseRecord, OverflowLeavesNoBackslashInTheWord) {
  COM_iParseCommand(("AX," + kArg128 + ";").c_str());
  EXPECT_EQ(std::string(g_pCommand->word).find('\\'), std::string::npos);
  EXPECT_EQ(g_pCommand->argCount, 0);
}

// The console command input: a line read from the console input replaces its line feed
// by ";" and a backslash and is served as a console command.
using ConsoleInput = rktest::ConsolePipe;

TEST_F(ConsoleInput, PendingConsoleLineIsServedAsConsoleCommand) {
  g_RunState = 1;
  type("quit\n");
  g_ConsoleCommandPending = 1;
  int received = 0;
  EXPECT_EQ(COM_iPollAndParse(COM_PORT_NETWORK, &received), 0);
  EXPECT_EQ(received, 1);
  EXPECT_STREQ(g_pCommand->line, "quit;\\");
  EXPECT_EQ(g_RunState, 0);
  EXPECT_EQ(g_ConsoleCommandPending, 0);
}

TEST_F(ConsoleInput, LongLineIsCutAndItsRestDropped) {
  type(std::string(3000, 'A') + "\nVERSION\n");
  int received = 0;
  COM_iPollAndParse(COM_PORT_CONSOLE, &received);
  EXPECT_EQ(received, 1);
  std::string line = g_pCommand->line;
  EXPECT_EQ(line.size(), static_cast<size_t>(COM_LINE_LEN - 1));
  EXPECT_EQ(line.substr(line.size() - 2), ";\\");
  COM_iPollAndParse(COM_PORT_CONSOLE, &received);
  EXPECT_STREQ(g_pCommand->line, "VERSION;\\");
}

TEST_F(ConsoleInput, EndOfInputIsNoCommand) {
  type("LOCAL");
  endInput();
  int received = 0;
  COM_iPollAndParse(COM_PORT_CONSOLE, &received);
  EXPECT_EQ(received, 1);
  EXPECT_STREQ(g_pCommand->line, "LOCAL;\\");
  COM_iPollAndParse(COM_PORT_CONSOLE, &received);
  EXPECT_EQ(received, 0);
}

// A block from the client as the command reader serves it. An "X" or "C" at its head came after
// the last command had been answered: acknowledged once, never a command, and the command
// behind it is served. One behind the command's ";" is that command's abort, as it would be a
// moment later; the rest of the block is not read.
struct BlockCase {
  const char* name;
  const char* block;
  std::string answer;  // what the client receives: acknowledgements and replies
  int syncMode;        // the sync mode afterwards ("SYNC,1;" and "SYNC,0;" say which ran)
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

const std::string kAck("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8);
const std::string kUnknownX = "!\nUnrecognized command: X\n\\";

class CommandBlock : public rktest::ClientLink, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(CommandBlock, LateAbortsAreNeverCommands) {
  const BlockCase& c = GetParam();
  g_SyncMode = 0;
  ASSERT_TRUE(client.send(c.block));
  ASSERT_TRUE(waitForClientBytes());
  int received = 0;
  ::testing::internal::CaptureStderr();
  COM_iPollAndParse(COM_PORT_NETWORK, &received);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(received, 1);
  EXPECT_EQ(client.readExactly(c.answer.size()), c.answer);
  EXPECT_TRUE(client.expectSilence(0.1));
  EXPECT_EQ(g_SyncMode, c.syncMode);
  g_SyncMode = 1;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandBlock,
    ::testing::Values(BlockCase{"late_x_alone", "X", kAck, 0},
                      BlockCase{"late_c_alone_from_a_terminal", "C\n", kAck, 0},
                      BlockCase{"late_x_then_command", "XSYNC,1;", kAck + "\\", 1},
                      BlockCase{"late_c_then_command", "CSYNC,1;", kAck + "\\", 1},
                      BlockCase{"two_late_aborts_one_acknowledgement", "XCSYNC,1;", kAck + "\\", 1},
                      BlockCase{"late_x_and_its_line_end_then_command", "X\r\nSYNC,1;", kAck + "\\", 1},
                      BlockCase{"late_x_blank_then_command", "X SYNC,1;", kAck + "\\", 1},
                      BlockCase{"late_x_comma_then_command", "X,SYNC,1;", kAck + "\\", 1},
                      BlockCase{"x_with_an_argument_is_a_command", "X,QQ;", "!\nUnrecognized command: X,QQ\n\\", 0},
                      BlockCase{"x_as_a_command", "X;", kUnknownX, 0},
                      BlockCase{"unknown_word_of_x", "XQQ;", "!\nUnrecognized command: XQQ\n\\", 0},
                      BlockCase{"x_behind_the_command", "SYNC,1;X", kAck + "\\", 1},
                      BlockCase{"x_behind_the_command_from_a_terminal", "SYNC,1;\nX\n", kAck + "\\", 1},
                      BlockCase{"x_behind_the_command_then_more", "SYNC,1;X?;", kAck + "\\", 1},
                      // A deferred reply without a motion has no wait to take the "X".
                      BlockCase{"x_behind_a_deferred_reply_without_motion", "RESYNC;X", kAck + "\\", 0},
                      BlockCase{"command_of_x_behind_the_command", "SYNC,1;XP,1;", "\\", 1},
                      BlockCase{"second_command_not_read", "SYNC,1;SYNC,0;", "\\", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandInput, UnknownPortTypeIsRefused) {
  int received = 7;
  EXPECT_EQ(COM_iPollAndParse(5, &received), 1);
  EXPECT_EQ(received, 0);
}

}  // namespace
