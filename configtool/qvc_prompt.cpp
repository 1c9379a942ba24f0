/*
 * Reads every answer a dialog gets from the console: each reader drops pending input, then cuts
 * the line to a fixed length. CT_iAskMenu loops on CT_iGetSelection until an accept callback takes
 * a number, and CT_iAskRange, CT_iAskMenuLines and CT_bAskYes are built on it. The section helpers
 * search the INI file through the CFG module and append headers at its end. The two generation
 * values are file-local state shared by every getter and setter.
 */
#include "configtool/qvc_prompt.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/cfg.h"
#include "configtool/qvc_tool.h"

namespace {

int g_channelGeneration = 3;
int g_velocityGeneration = 3;

// One answer line cut to what the question takes.
std::string readAnswer(CT_Console& con, size_t length = CT_ANSWER_LEN) {
  // A longer line is cut, not refused: with the default length 6, "1234567" reaches the caller as
  // "123456".
  std::string line = con.readLine();
  if (line.size() > length) line.resize(length);
  return line;
}

}  // namespace

int CT_iGetSelection(CT_Console& con, std::string& answer, int showPrompt, int reportUnreadable, int defaultValue,
                     int* result) {
  con.discardTypeAhead();
  if (showPrompt) {
    if (defaultValue < 0) con.print("Selection? ");
    else con.print("Selection [%d]? ", defaultValue);
  }
  answer = readAnswer(con);
  // An empty line returns the default as it is, even a negative one, with success; callers such as
  // CT_iAskMenu then put it through their own check.
  if (answer.empty()) {
    *result = defaultValue;
    return 1;
  }
  int value;
  // sscanf takes only the leading integer, so "12ab" gives 12 while "ab12" is unreadable.
  if (sscanf(answer.c_str(), "%d", &value) == 1) {
    *result = value;
    return 1;
  }
  if (reportUnreadable) con.print("Unrecognized answer. Try again.\n");
  return 0;
}

int CT_iGetDouble(CT_Console& con, std::string& answer, double minimum, double maximum, double defaultValue,
                  double* result) {
  con.discardTypeAhead();
  answer = readAnswer(con);
  // The default is tested like a typed value: a default outside the range is no answer, so a
  // wrong value in the file is never written back by pressing Enter.
  double value = answer.empty() ? defaultValue : strtod(answer.c_str(), nullptr);
  // Written this way round so that a "nan" answer is out of range as well.
  if (!(value >= minimum && value <= maximum)) {
    con.print("Invalid entry. Provide a value between %.2f and %.2f.\n", minimum, maximum);
    *result = defaultValue;
    return 0;
  }
  *result = value;
  return 1;
}

int CT_iGetString(CT_Console& con, const char* prompt, std::string& answer) {
  answer.clear();
  con.discardTypeAhead();
  if (prompt) con.print("%s", prompt);
  answer = readAnswer(con, CT_TEXT_ANSWER_LEN);
  while (answer.empty()) {
    con.print("Input was empty, please try again.\n");
    if (prompt) con.print("%s", prompt);
    answer = readAnswer(con, CT_TEXT_ANSWER_LEN);
  }
  return 0;
}

int CT_iWaitForKey(CT_Console& con, int showText) {
  if (showText) con.print("\nPress any key to continue.");
  return con.readKey();
}

bool CT_bIsYes(const std::string& answer) { return !answer.empty() && answer[0] == 'y'; }

int CT_iAddSectionIfMissing(CT_Console& con, const char* section, const char* file, int* status) {
  if (CT_bFileNames(file, section)) {
    *status = 1;
    return 0;
  }
  if (CT_iAppendSection(con, section, file) != 0) {
    *status = 0;
    con.printError("Unable to add laser section (%s).\n", CT_sFormat("\n\n[%s]", section).c_str());
    return 1;
  }
  *status = 2;
  return 0;
}

bool CT_bFileNames(const char* file, const char* text) {
  int found = 0, unused = 0;
  // A nonzero status from CFG_iFindStrings gives false whatever found holds.
  return CFG_iFindStrings(file, text, &found, nullptr, &unused) == 0 && found != 0;
}

int CT_iAppendSection(CT_Console& con, const char* section, const char* file) {
  con.printError("Adding [%s] section to %s.\n", section, file);
  return CT_iNoteRewrite(CT_iAppendHeader(file, section));
}

int CT_iAppendHeader(const char* file, const char* section) {
  std::string text = CT_sFormat("\n\n[%s]", section);
  int inserted = 0;
  return CFG_iInsertAfterSectionHeader(file, CT_kNoSection, text.c_str(), &inserted, 1);
}

int CT_iPrintError(const char* text) { return fprintf(stderr, "%s", text ? text : ""); }

int CT_iGetChannelGeneration() { return g_channelGeneration; }
int CT_iGetVelocityGeneration() { return g_velocityGeneration; }
void CT_vSetChannelGeneration(int generation) { g_channelGeneration = generation; }
void CT_vSetVelocityGeneration(int generation) { g_velocityGeneration = generation; }

int CT_iAskMenu(CT_Console& con, const std::function<void()>& printMenu, int defaultValue,
                const std::function<bool(int answer, int& defaultValue)>& accept, int showPrompt,
                int reportUnreadable) {
  std::string answer;
  for (;;) {
    printMenu();
    int value = 0;
    // An unreadable answer shows the menu again without reaching accept; a readable one, including
    // the default taken from an empty line, goes to accept.
    if (!CT_iGetSelection(con, answer, showPrompt, reportUnreadable, defaultValue, &value)) continue;
    // The loop ends only here. Because accept gets the default by reference, askArcShutterType's
    // next = answer turns a refused 5 into "Selection [5]? " on the next round.
    if (accept(value, defaultValue)) return value;
  }
}

int CT_iAskRange(CT_Console& con, const std::function<void()>& printMenu, int defaultValue, int low, int high,
                 const char* invalidMessage, int showPrompt) {
  return CT_iAskMenu(
      con, printMenu, defaultValue,
      [&](int answer, int&) {
        // With low 1 and high 6, both 1 and 6 are taken, while 0 or 7 print invalidMessage.
        if (answer >= low && answer <= high) return true;
        if (invalidMessage) con.print("%s", invalidMessage);
        return false;
      },
      showPrompt);
}

const std::vector<CT_MenuLine> CT_kComPortLines = {
    {"     %d. COM1\n", 1}, {"     %d. COM2\n", 2}, {"     %d. COM3\n", 3},
    {"     %d. COM4\n", 4}, {"     %d. COM5\n", 5}, {"     %d. COM6\n", 6},
};

void CT_vPrintMenu(CT_Console& con, const char* heading, const std::vector<CT_MenuLine>& lines) {
  con.print("%s", heading);
  for (const CT_MenuLine& line : lines) con.print(line.format, line.number);
}

int CT_iAskMenuLines(CT_Console& con, const char* heading, const std::vector<CT_MenuLine>& lines, int defaultValue,
                     const char* invalidMessage) {
  return CT_iAskMenu(
      con, [&] { CT_vPrintMenu(con, heading, lines); }, defaultValue,
      [&](int answer, int&) {
        // The default is not checked against the lines beforehand: an empty answer whose default
        // is no line's number is refused like a typed one, which makes the operator choose.
        for (const CT_MenuLine& line : lines)
          if (line.number == answer) return true;
        con.print("%s", invalidMessage);
        return false;
      });
}

bool CT_bAskYes(CT_Console& con) {
  std::string answer;
  int unused = 0;
  // No prompt and no unreadable message are shown, and the number is thrown away; only the text
  // decides, so "yes" means yes while "Y" or "1" mean no.
  CT_iGetSelection(con, answer, 0, 0, 0, &unused);
  return CT_bIsYes(answer);
}
