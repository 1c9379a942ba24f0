#pragma once

// One command at a time: the parsed command record, the tokeniser, the typed argument
// reader and the command input that ties them to the reply.

constexpr int COM_LINE_LEN = 1024;
constexpr int COM_WORD_LEN = 128;
constexpr int COM_MAX_ARGS = 64;
constexpr int COM_ARG_LEN = 128;

// Where a command came from and where its reply goes.
enum : int { COM_PORT_NETWORK = 2, COM_PORT_CONSOLE = 3 };

// Argument types of COM_iGetArgument.
enum : int { COM_ARG_CHAR = 0, COM_ARG_INT = 1, COM_ARG_DOUBLE = 2, COM_ARG_TEXT = 3 };

struct CommandRecord {
  char line[COM_LINE_LEN];
  char word[COM_WORD_LEN];
  char args[COM_MAX_ARGS][COM_ARG_LEN];
  int argCount;
  // Set when the word, an argument or the argument count overflowed: the command is then
  // answered as unrecognised whatever its word.
  int overflow;
};

extern CommandRecord* g_pCommand;
// Set by the console key handler: the next command poll reads a line from the console.
extern int g_ConsoleCommandPending;

// Polls for one command, parses, dispatches and replies (see the implementation).
int COM_iPollAndParse(int portType, int* received);
// Fills the word, arguments and count of the command record from the text: 0, -4 (no ";"
// before the end of the text or a backslash) or -5 (overflow).
int COM_iParseCommand(const char* line);
// True for a character that ends the command word: a separator (blank, comma), the ";", a
// backslash or the end of the text.
bool COM_bEndsWord(char c);
// The client's "X" and "C" at the head of what it sent: the count of those bytes that are the
// abort of the command before, 0 for none. Between commands (the head of a block the command
// reader takes, a wait of an idle chore, the wait after a deferred reply) each "X" or "C" is an
// abort unless it begins a command itself, a word of the command table ("C;", "CC;", "CSH;",
// "XP,1;", "CAM_EXP,1;") or the letter alone before its separator ("X;"), and only when what
// follows them is nothing, white space or a command ("X", "X?;", "XAUTOFOCUS,1;", "XX?;");
// "XQQ;" is a command of its own.
// While a command runs (commandRuns, COM_bCommandRuns: before its reply) the client sends no
// command, so a letter with a command behind it is the abort also where the two read as a word
// of the table: "CC;" and "CSH,17;" are the abort and "C;" or "SH,17;", "CC" two aborts ("C;"
// and "X;" stay commands, "CAM_EXP,1;" and "XP,1;" too).
// White space and commas after an abort part it from the command behind and count with it
// ("X\r\n?;", "X AX,100;" and "X,AX,100;" give 3, 2 and 2); "X,QQ;" is the command "X".
// A word ends at a separator or where length ends, as the command reader takes it: a lone
// letter where the text ends is the abort.
int COM_iLeadingAborts(const char* text, int length, bool commandRuns);
// While one lives, a command runs: from its read until its reply goes out. The client's input is
// then that command's, read by its rule (COM_iLeadingAborts). Once the reply has gone (the wait
// for the motion of a deferred reply) the client may send its next command, and its input is
// read as between commands.
class COM_CommandRuns {
 public:
  COM_CommandRuns();
  ~COM_CommandRuns();
  COM_CommandRuns(const COM_CommandRuns&) = delete;
  COM_CommandRuns& operator=(const COM_CommandRuns&) = delete;
};
bool COM_bCommandRuns();
// The client's abort bytes: "X" and "C".
bool COM_bIsAbortByte(int c);
// Reads argument slot index as one character, an integer, a double or a text of at most
// 127 characters (textOut holds 128 bytes). 0 when read, 1 otherwise: the output is then
// unchanged, so a number that int or a finite double cannot hold (nan, an infinity, beyond
// range) leaves no value behind for a handler to go on with.
[[nodiscard]] int COM_iGetArgument(const CommandRecord* record, int index, int type, int* intOut, double* doubleOut,
                                   char* textOut, int reportMissing);
// True when slot index holds a number that the type cannot hold (an integer beyond int, nan, an
// infinity, a double beyond range): a handler that takes an unreadable optional argument as
// absent refuses this one instead, as it did when such numbers were read.
[[nodiscard]] bool COM_bArgumentBeyondRange(const CommandRecord* record, int index, int type);
// An optional argument of the current command: an empty slot, or one that holds no number at
// all ("abc"), keeps the default preset in *out; a readable one is stored. False only for a
// number that the type cannot hold (see COM_bArgumentBeyondRange): the handler then answers
// its syntax error, as it does for an unreadable required argument.
[[nodiscard]] bool COM_bOptionalArgument(int index, int* out, int reportMissing = 0);
[[nodiscard]] bool COM_bOptionalArgument(int index, double* out, int reportMissing = 0);
