/*
 * Tests the console prompt helpers by feeding each one a script of answers through a Console of
 * string streams, then comparing what it returns, what it stores and what it prints. Table cases
 * cover number and range reading, and direct tests cover long lines, end of input, key decoding,
 * menus and yes/no answers. The AddSection tests use a qvctest::Run instead, so they can check the
 * INI file, the error output and later reads of the file.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "configtool/qvc_console.h"
#include "configtool/qvc_prompt.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

// in, out and err are declared before con, so they are built before con is constructed from them;
// moving con above them would hand it unbuilt streams.
struct Console {
  explicit Console(const std::string& answers) : in(answers), con(in, out, err) {}
  std::istringstream in;
  std::ostringstream out, err;
  CT_Console con;
};

struct SelectionCase {
  const char* name;
  const char* input;
  int showPrompt;
  int report;
  int defaultValue;
  int returned;
  // The test presets result to 777, so a case expecting 777 shows that the call left it untouched,
  // as for letters or a CR-ended "y".
  int result;  // preset 777: unchanged
  const char* answer;
  const char* output;
};

class Selection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, ReadsOneAnswer) {
  const SelectionCase& c = GetParam();
  Console k(c.input);
  std::string answer;
  int result = 777;
  // A parsed number returns 1 and a refused answer returns 0. answer keeps the line without its
  // line end, cut to six characters: "1234567" leaves "123456" and the result 123456, and "12ab"
  // still gives 12 from its leading digits.
  EXPECT_EQ(CT_iGetSelection(k.con, answer, c.showPrompt, c.report, c.defaultValue, &result), c.returned);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(k.out.str(), c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Selection,
    ::testing::Values(SelectionCase{"empty_takes_default", "\n", 1, 1, 4, 1, 4, "", "Selection [4]? "},
                      SelectionCase{"negative_default_no_brackets", "\n", 1, 1, -1, 1, -1, "", "Selection? "},
                      SelectionCase{"leading_number", "12ab\n", 0, 1, 0, 1, 12, "12ab", ""},
                      SelectionCase{"letters_reported", "abc\n", 0, 1, 3, 0, 777, "abc",
                                    "Unrecognized answer. Try again.\n"},
                      SelectionCase{"letters_silent", "abc\n", 0, 0, 3, 0, 777, "abc", ""},
                      SelectionCase{"seven_digits_cut_to_six", "1234567\n", 0, 1, 0, 1, 123456, "123456", ""},
                      SelectionCase{"crlf_answer", "y\r\n", 0, 0, 0, 0, 777, "y", ""},
                      SelectionCase{"last_line_without_line_end", "42", 0, 1, 0, 1, 42, "42", ""},
                      SelectionCase{"negative_number", "-1\n", 0, 1, 5, 1, -1, "-1", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The first line is cut to 123456, and its leftover "7890" is dropped rather than read next, so
// the second call gets 5.
TEST(Prompt, RestOfALongLineDoesNotAnswerTheNextQuestion) {
  Console k("1234567890\n5\n");
  std::string answer;
  int result = 0;
  CT_iGetSelection(k.con, answer, 0, 1, 0, &result);
  EXPECT_EQ(result, 123456);
  CT_iGetSelection(k.con, answer, 0, 1, 0, &result);
  EXPECT_EQ(result, 5);
}

// An empty input throws at the first question. GetString asks again while the line is empty, so
// "\n\n" runs out of lines and throws too.
TEST(Prompt, EndOfInputAtAQuestionEndsTheDialog) {
  Console k("");
  std::string answer;
  int result = 0;
  EXPECT_THROW(CT_iGetSelection(k.con, answer, 1, 1, 0, &result), CT_EndOfInput);
  double d = 0;
  EXPECT_THROW(CT_iGetDouble(k.con, answer, 0, 1, 0, &d), CT_EndOfInput);
  Console empties("\n\n");
  EXPECT_THROW(CT_iGetString(empties.con, "Part? ", answer), CT_EndOfInput);
}

struct DoubleCase {
  const char* name;
  const char* input;
  double minimum, maximum, defaultValue;
  int returned;
  double result;
  bool rangeMessage;
};

class Double : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(Double, ChecksTheRange) {
  const DoubleCase& c = GetParam();
  Console k(c.input);
  std::string answer;
  double result = -1;
  EXPECT_EQ(CT_iGetDouble(k.con, answer, c.minimum, c.maximum, c.defaultValue, &result), c.returned);
  EXPECT_EQ(result, c.result);
  // The bounds print with two decimals: 240 and 290 give "between 240.00 and 290.00".
  std::string message = CT_sFormat("Invalid entry. Provide a value between %.2f and %.2f.\n", c.minimum, c.maximum);
  EXPECT_EQ(k.out.str(), c.rangeMessage ? message : std::string());
}

// An Enter takes the default even outside the range: 300 with range 240–290 is stored but returns
// 0 with the message. "abc" is read as 0, which lies inside -1..1, so no message appears. "nan" is
// refused and the default is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, Double,
    ::testing::Values(DoubleCase{"default_outside_range", "\n", 240, 290, 300, 0, 300, true},
                      DoubleCase{"default_inside_range", "\n", 240, 290, 265, 1, 265, false},
                      DoubleCase{"upper_bound_included", "290\n", 240, 290, 265, 1, 290, false},
                      DoubleCase{"negative_range", "-500.5\n", -515, -485, -500, 1, -500.5, false},
                      DoubleCase{"below_range", "100\n", 240, 290, 265, 0, 265, true},
                      DoubleCase{"letters_read_as_zero", "abc\n", -1, 1, 0.5, 1, 0, false},
                      DoubleCase{"not_a_number_refused", "nan\n", 240, 290, 265, 0, 265, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each empty line repeats both the message and the prompt. A 13-character answer is kept whole
// here, unlike the six-character cut applied to selections.
TEST(Prompt, GetStringAsksAgainWhileEmptyAndKeepsLongAnswers) {
  Console k("\n\nU-MWIBA3-1234\n");
  std::string answer = "old";
  EXPECT_EQ(CT_iGetString(k.con, "Part? ", answer), 0);
  EXPECT_EQ(answer, "U-MWIBA3-1234");
  EXPECT_EQ(k.out.str(), "Part? Input was empty, please try again.\nPart? Input was empty, please try again.\nPart? ");
}

// The 1 makes the call print the "Press any key" prompt. Once the one byte is read, the next call
// finds no input and returns -1.
TEST(Prompt, WaitForKeyReadsOneByteAndReturnsAtEndOfInput) {
  Console k("x");
  EXPECT_EQ(CT_iWaitForKey(k.con, 1), 'x');
  EXPECT_EQ(k.out.str(), "\nPress any key to continue.");
  EXPECT_EQ(CT_iWaitForKey(k.con, 0), -1);
}

struct KeyCase {
  const char* name;
  const char* bytes;
  int code;
};

class DecodeKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DecodeKey, GivesConsoleKeyCodes) {
  const KeyCase& c = GetParam();
  std::string b = c.bytes;
  // The bytes are passed as unsigned char with an explicit length, so the escape sequences decode
  // from raw bytes. Both F1 forms give 315, and an unknown sequence falls back to plain Escape,
  // 27.
  EXPECT_EQ(CT_iDecodeKey(reinterpret_cast<const unsigned char*>(b.data()), b.size()), c.code);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeKey,
                         ::testing::Values(KeyCase{"letter", "a", 'a'}, KeyCase{"enter", "\n", 13},
                                           KeyCase{"escape", "\x1b", 27}, KeyCase{"f1_xterm", "\x1bOP", 315},
                                           KeyCase{"f1_console", "\x1b[[A", 315}, KeyCase{"up", "\x1b[A", 0x148},
                                           KeyCase{"delete", "\x1b[3~", 0x153}, KeyCase{"f10", "\x1b[21~", 0x144},
                                           KeyCase{"unknown_sequence", "\x1b[99~", 27}),
                         [](const auto& info) { return std::string(info.param.name); });

// "abc" is refused by the number reader ("Unrecognized"), 7 is refused as no item ("Invalid"), and
// Enter takes the default 3. Each attempt redraws the whole menu, and "    %3d" pads 3 to six
// spaces.
TEST(Prompt, MenuRepeatsUntilAValidNumber) {
  Console k("abc\n7\n\n");
  int value = CT_iAskMenuLines(k.con, "\nHead:\n", {{"    %d. One\n", 1}, {"    %3d. Three\n", 3}}, 3,
                               "Invalid answer. Try again.\n");
  EXPECT_EQ(value, 3);
  const std::string menu = "\nHead:\n    1. One\n      3. Three\nSelection [3]? ";
  EXPECT_EQ(k.out.str(), menu + "Unrecognized answer. Try again.\n" + menu + "Invalid answer. Try again.\n" + menu);
}

// Only lowercase "y" or "yes" counts as yes. "Y", an empty answer and "n" are no.
TEST(Prompt, OnlyALowerCaseYIsYes) {
  for (auto [answer, yes] : {std::pair{"y", true}, {"yes", true}, {"Y", false}, {"", false}, {"n", false}}) {
    Console k(std::string(answer) + "\n");
    EXPECT_EQ(CT_bAskYes(k.con), yes) << answer;
  }
}

// "Lamp 1" is found inside the value "xe lamp 1", in lowercase, so the section counts as present:
// status 1 and the file is left as it was.
TEST(AddSection, ASectionNamedOnAnyLineCountsAsPresent) {
  qvctest::Run r("[Lamp 2]\nName = xe lamp 1\n", "");
  int status = 0;
  EXPECT_EQ(CT_iAddSectionIfMissing(r.con, "Lamp 1", r.tool.ini(), &status), 0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(r.iniText(), "[Lamp 2]\nName = xe lamp 1\n");
}

// Status 2 means the section was appended and reported on the error output. The later write and
// reads show that both the new section and the old one can still be read.
TEST(AddSection, AMissingSectionIsAppendedAndUsable) {
  qvctest::Run r("[Lamp 2]\nName = Xe Lamp 2\n", "");
  int status = 0;
  EXPECT_EQ(CT_iAddSectionIfMissing(r.con, "Laser Configuration", r.tool.ini(), &status), 0);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(r.err.str(), "Adding [Laser Configuration] section to " + r.tool.iniPath + ".\n");
  CT_iWrite(r.tool.ini(), "Laser Configuration", "Chassis Type", "3");
  EXPECT_EQ(r.value("Laser Configuration", "Chassis Type"), "3");
  EXPECT_EQ(r.value("Lamp 2", "Name"), "Xe Lamp 2");
}

// When the folder does not exist, the call returns 1 and sets status to 0 over the preset 9.
TEST(AddSection, AMissingFileFails) {
  qvctest::Run r("", "");
  std::string missing = r.dir.str() + "/nowhere/rk200_qv.ini";
  int status = 9;
  EXPECT_EQ(CT_iAddSectionIfMissing(r.con, "Lamp 1", missing.c_str(), &status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_NE(r.err.str().find("Unable to add laser section (\n\n[Lamp 1]).\n"), std::string::npos);
}

}  // namespace
