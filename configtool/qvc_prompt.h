#pragma once
// The only input paths of the tool: menu selections, numbers, texts and key waits, the
// numbered-menu pattern every dialog follows, and the tool's error printer.
#include <functional>
#include <string>
#include <vector>

#include "configtool/qvc_console.h"

// Characters of an answer line that reach a dialog; the rest of a longer line is dropped.
constexpr size_t CT_ANSWER_LEN = 6;
// The same for a text answer (CT_iGetString): a mirror part number has 13 characters, and
// nothing longer is written into the INI file.
constexpr size_t CT_TEXT_ANSWER_LEN = 13;

// Reads one answer into `answer`. showPrompt prints "Selection? " (negative default) or
// "Selection [%d]? ". An empty answer gives defaultValue; otherwise the leading integer
// ("%d"). Returns 1 with *result set, or 0 for an unreadable answer (result unchanged,
// "Unrecognized answer. Try again.\n" when reportUnreadable). No range check.
int CT_iGetSelection(CT_Console& con, std::string& answer, int showPrompt, int reportUnreadable, int defaultValue,
                     int* result);

// Reads a number (the caller has printed the question). An empty answer means defaultValue;
// a value outside [minimum, maximum], the default included, prints the range message,
// *result becomes defaultValue and 0 is returned; inside, *result is the value and 1 is
// returned.
int CT_iGetDouble(CT_Console& con, std::string& answer, double minimum, double maximum, double defaultValue,
                  double* result);

// Prints the prompt (when given) and reads a non-empty line into answer, cut to
// CT_TEXT_ANSWER_LEN characters; asks again after "Input was empty, please try again.\n".
// Returns 0.
int CT_iGetString(CT_Console& con, const char* prompt, std::string& answer);

// "\nPress any key to continue." (when showText) and one key; returns its code, or -1
// when the input has ended.
int CT_iWaitForKey(CT_Console& con, int showText);

// True when an answer to a yes/no question means yes: only a lower-case "y" first.
bool CT_bIsYes(const std::string& answer);

// Makes sure some line of the file names the section; appends "\n\n[section]" at the end
// of the file when none does. status: 1 present, 2 added, 0 failed. Returns 0, or 1 when
// the file could not be rewritten.
int CT_iAddSectionIfMissing(CT_Console& con, const char* section, const char* file, int* status);

// A section name no file holds: an insertion after its header always lands at the end of
// the file.
constexpr const char* CT_kNoSection = "[BOGUSasdfkljqewr]";

// True when some line of the file contains the text, without regard to case.
bool CT_bFileNames(const char* file, const char* text);
// Prints "Adding [section] section to file." on the error output and appends
// "\n\n[section]" at the end of the INI file; the insertion's status (0 done), counted
// among the run's unsaved changes when the file did not take it.
int CT_iAppendSection(CT_Console& con, const char* section, const char* file);
// The append alone, without the message and not counted (any file).
int CT_iAppendHeader(const char* file, const char* section);

// The INI module's error output in this program: the text unchanged on standard error.
int CT_iPrintError(const char* text);

// Motor-channel and motion-profile generations of the files the tool writes. Both are 3
// for a whole run: the generation of the "Motor Number" keys and the fast motion tables.
int CT_iGetChannelGeneration();
int CT_iGetVelocityGeneration();
void CT_vSetChannelGeneration(int generation);
void CT_vSetVelocityGeneration(int generation);

// The numbered-menu pattern: printMenu shows the heading and the choices, the answer is
// read with the default, an unreadable answer shows the menu again, and accept decides on a
// number: it returns true to take it, or prints its own message (and may change the
// default for the next round) and returns false to show the menu again.
int CT_iAskMenu(CT_Console& con, const std::function<void()>& printMenu, int defaultValue,
                const std::function<bool(int answer, int& defaultValue)>& accept, int showPrompt = 1,
                int reportUnreadable = 1);

// A range of valid numbers, bounds included, and one message (nullptr: none) for others.
int CT_iAskRange(CT_Console& con, const std::function<void()>& printMenu, int defaultValue, int low, int high,
                 const char* invalidMessage, int showPrompt = 1);

// One line of a numbered menu: its format, printed with its number.
struct CT_MenuLine {
  const char* format;
  int number;
};
// The six serial ports, "     1. COM1\n" to "     6. COM6\n".
extern const std::vector<CT_MenuLine> CT_kComPortLines;

void CT_vPrintMenu(CT_Console& con, const char* heading, const std::vector<CT_MenuLine>& lines);
// A menu whose valid answers are the numbers of its lines.
int CT_iAskMenuLines(CT_Console& con, const char* heading, const std::vector<CT_MenuLine>& lines, int defaultValue,
                     const char* invalidMessage);

// Asks a yes/no question (the caller has printed it); true for yes.
bool CT_bAskYes(CT_Console& con);
