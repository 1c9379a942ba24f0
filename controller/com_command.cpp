#include "controller/com_command.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/utl_log.h"
#include "controller/com_dispatch.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/kp_console.h"
#include "controller/net.h"

namespace {
CommandRecord s_command;

void clearRecord(CommandRecord* r) {
  r->argCount = 0;
  r->overflow = 0;
  r->word[0] = '\0';
  for (auto& a : r->args) a[0] = '\0';
}

bool isSeparator(char c) { return c == ' ' || c == ','; }
bool endsCommand(char c) { return c == '\0' || c == '\\'; }

// Reads one console line as a command: its line feed becomes ";" and a backslash follows.
// The line takes at most COM_LINE_LEN - 3 characters so that both and the NUL fit.
bool readConsoleCommand(char* line) {
  UTL_vLogInfo("Command: ");
  int n = KP_iReadLine(line, COM_LINE_LEN - 3);
  if (n < 0) return false;
  line[n] = ';';
  line[n + 1] = '\\';
  line[n + 2] = '\0';
  return true;
}

void logCommand(const CommandRecord* r) {
  if (g_LogLevel == 0 || r->word[0] == '?') return;
  char text[2 * COM_LINE_LEN];
  int used = snprintf(text, sizeof text, "Client command: %s", r->word);
  for (int i = 0; i < r->argCount && used < static_cast<int>(sizeof text); ++i)
    used += snprintf(text + used, sizeof text - used, ",%s", r->args[i]);
  UTL_vLogInfo("%s\n", text);
}

constexpr int kNoDestination = -2;

// Converts the slot into *out, which is written only when the conversion succeeds.
template <typename T>
int scanInto(const char* slot, const char* format, T* out) {
  if (!out) return kNoDestination;
  T value;
  int n = sscanf(slot, format, &value);
  if (n == 1) *out = value;
  return n;
}

// Where the number of the slot begins: EOF when the slot holds only white space.
int numberStart(const char* slot, const char** start) {
  const char* p = slot;
  while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
  *start = p;
  return *p == '\0' ? EOF : 0;
}

// A leading integer as "%d" takes it ("12abc" is 12, "3.7" is 3), but one that int cannot
// hold is no value at all: a wrapped 4294967298 would be a valid-looking 2.
int readInt(const char* slot, int* out) {
  if (!out) return kNoDestination;
  const char* p = nullptr;
  if (numberStart(slot, &p) == EOF) return EOF;
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(p, &end, 10);
  if (end == p) return 0;
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
  *out = static_cast<int>(value);
  return 1;
}

// A leading floating-point number as "%lf" takes it; nan, an infinity or a number beyond
// the range of double is no value, and the output keeps what it held.
int readDouble(const char* slot, double* out) {
  if (!out) return kNoDestination;
  const char* p = nullptr;
  if (numberStart(slot, &p) == EOF) return EOF;
  char* end = nullptr;
  const double value = strtod(p, &end);
  if (end == p || !std::isfinite(value)) return 0;
  *out = value;
  return 1;
}

// The number of values the type's conversion read (as sscanf counts them), or
// kNoDestination for an unknown type or a missing destination.
int convertArgument(const char* slot, int type, int* intOut, double* doubleOut, char* textOut) {
  switch (type) {
    case COM_ARG_CHAR:
      return scanInto(slot, "%c", textOut);
    case COM_ARG_INT:
      return readInt(slot, intOut);
    case COM_ARG_DOUBLE:
      return readDouble(slot, doubleOut);
    case COM_ARG_TEXT:
      return textOut ? sscanf(slot, "%127s", textOut) : kNoDestination;
    default:
      return kNoDestination;
  }
}
}  // namespace

CommandRecord* g_pCommand = &s_command;
int g_ConsoleCommandPending = 0;

bool COM_bEndsWord(char c) { return isSeparator(c) || endsCommand(c) || c == ';'; }

bool COM_bIsAbortByte(int c) { return c == 'X' || c == 'C'; }

namespace {

int wordLength(const char* text, int length) {
  int n = 0;
  while (n < length && !COM_bEndsWord(text[n])) ++n;
  return n;
}

// Whether text begins a command of the client's: a word of the command table, or "X" or "C"
// alone before its separator. A lone "X" or "C" where the text ends is no command: it is the
// abort itself.
bool beginsCommand(const char* text, int length) {
  const int word = wordLength(text, length);
  if (word == 1 && COM_bIsAbortByte(text[0])) return word < length;
  return word > 0 && COM_bIsCommandWord(text, static_cast<size_t>(word));
}

// White space and commas part an abort from what follows it: a terminal's "X" and its line
// end, or "X AX,100;", read together with the next command.
bool partsAbort(char c) { return c == ',' || isspace(static_cast<unsigned char>(c)); }
}  // namespace

int COM_iLeadingAborts(const char* text, int length, bool commandRuns) {
  int taken = 0;
  while (taken < length && COM_bIsAbortByte(text[taken])) {
    const int word = wordLength(text + taken, length - taken);
    // "C;", "CSH;" and "XP,1;" are commands; so is the letter alone before its ";" ("X;").
    // While a command runs the letter is the abort also where another abort or a command
    // follows it at once: "CC;" and "CSH,17;" are the abort and "C;" or "SH,17;", "CC" two
    // aborts; "CAM_EXP,1;" and "XP,1;" stay commands.
    const int next = taken + 1;
    const bool abortFirst = commandRuns && next < length &&
                            (COM_bIsAbortByte(text[next]) || beginsCommand(text + next, length - next));
    if (word > 1 && COM_bIsCommandWord(text + taken, static_cast<size_t>(word)) && !abortFirst) break;
    if (word == 1 && next < length && !partsAbort(text[next])) break;
    taken = next;
    while (taken < length && partsAbort(text[taken])) ++taken;
  }
  if (taken == 0 || taken == length) return taken;
  // "XQQ;" and "X,QQ;" are commands of their own, unrecognised.
  return beginsCommand(text + taken, length - taken) ? taken : 0;
}

namespace {
int s_commandRuns = 0;
}  // namespace

COM_CommandRuns::COM_CommandRuns() { ++s_commandRuns; }
COM_CommandRuns::~COM_CommandRuns() { --s_commandRuns; }

bool COM_bCommandRuns() { return s_commandRuns > 0; }

int COM_iParseCommand(const char* line) {
  CommandRecord* r = g_pCommand;
  clearRecord(r);
  int result = 0;

  // The word: at most COM_WORD_LEN positions, the ending character included.
  int pos = 0;
  bool commandEnded = false;
  bool ended = false;
  for (; pos < COM_WORD_LEN; ++pos) {
    char c = line[pos];
    if (endsCommand(c)) {
      result = -4;
      commandEnded = ended = true;
      break;
    }
    if (c == ';') {
      commandEnded = ended = true;
      break;
    }
    if (isSeparator(c)) {
      ended = true;
      break;
    }
    r->word[pos] = c;
  }
  int consumed = ended ? pos + 1 : pos;
  r->word[pos < COM_WORD_LEN ? pos : COM_WORD_LEN - 1] = '\0';
  if (consumed >= COM_WORD_LEN) {
    UTL_vLogError("Client command exceeded buffer (1,%d).\n", consumed);
    r->overflow = 1;
    return -5;
  }
  if (commandEnded) return result;

  // Arguments, from the character after the word's separator.
  int separators = 0;
  int slotLen = 0;
  const char* p = line + consumed;
  for (;; ++p) {
    char c = *p;
    if (endsCommand(c)) {
      result = -4;
      break;
    }
    if (c == ';') break;
    if (isSeparator(c)) {
      ++separators;
      if (separators >= COM_MAX_ARGS) {
        UTL_vLogInfo("%s", line);
        UTL_vLogError("Too many command arguments (max allowed=%d).\n", COM_MAX_ARGS);
        break;
      }
      slotLen = 0;
      continue;
    }
    if (slotLen == COM_ARG_LEN - 1) {
      UTL_vLogInfo("%s", line);
      UTL_vLogError("Command exceeded buffer (2,%d).\n", COM_ARG_LEN);
      slotLen = COM_ARG_LEN;
      break;
    }
    r->args[separators][slotLen++] = c;
    r->args[separators][slotLen] = '\0';
  }
  if (slotLen == COM_ARG_LEN || separators >= COM_MAX_ARGS) {
    for (auto& a : r->args) a[0] = '\0';
    r->argCount = 0;
    r->overflow = 1;
    return -5;
  }
  r->argCount = separators + (slotLen > 0 ? 1 : 0);
  if (g_LogLevel > 2) UTL_vLogInfo("Number of arguments=%d\n", r->argCount);
  return result;
}

int COM_iGetArgument(const CommandRecord* record, int index, int type, int* intOut, double* doubleOut,
                     char* textOut, int reportMissing) {
  if (!record || index < 0 || index >= COM_MAX_ARGS) return 1;
  const char* slot = record->args[index];
  if (slot[0] == '\0' || slot[0] == ';' || slot[0] == '\\') {
    if (reportMissing) UTL_vLogInfo("Premature end of command.\n");
    return 1;
  }
  int n = convertArgument(slot, type, intOut, doubleOut, textOut);
  if (n == kNoDestination) {
    UTL_vLogError("Internal error getting command arguments.\n");
    return 1;
  }
  if (n == 1) return 0;
  UTL_vLogError("Invalid command arguments.\n");
  if (n == EOF) UTL_vLogError("Unexpected termination of command.\n");
  return 1;
}

bool COM_bArgumentBeyondRange(const CommandRecord* record, int index, int type) {
  if (!record || index < 0 || index >= COM_MAX_ARGS) return false;
  const char* slot = record->args[index];
  if (slot[0] == '\0' || slot[0] == ';' || slot[0] == '\\') return false;
  int i = 0;
  double d = 0;
  char text[COM_ARG_LEN];
  if (convertArgument(slot, type, &i, &d, text) == 1) return false;
  // Unreadable; a number all the same when strtod takes a leading part of it.
  const char* p = nullptr;
  if (numberStart(slot, &p) == EOF) return false;
  char* end = nullptr;
  strtod(p, &end);
  return end != p;
}

namespace {
template <typename T>
bool readOptional(int index, int type, T* out, int reportMissing) {
  int* intOut = nullptr;
  double* doubleOut = nullptr;
  if constexpr (std::is_same_v<T, int>) intOut = out;
  else doubleOut = out;
  if (COM_iGetArgument(g_pCommand, index, type, intOut, doubleOut, nullptr, reportMissing) == 0) return true;
  return !COM_bArgumentBeyondRange(g_pCommand, index, type);
}
}  // namespace

bool COM_bOptionalArgument(int index, int* out, int reportMissing) {
  return readOptional(index, COM_ARG_INT, out, reportMissing);
}

bool COM_bOptionalArgument(int index, double* out, int reportMissing) {
  return readOptional(index, COM_ARG_DOUBLE, out, reportMissing);
}

namespace {
// An "X" or "C" that heads the block came after the last command had been answered: the abort
// of that command, acknowledged here, and the command behind it is served as it is. False when
// nothing but the abort came.
bool takeLateAborts(char* line) {
  const int length = static_cast<int>(strlen(line));
  const int aborts = COM_iLeadingAborts(line, length, false);
  if (aborts == 0) return true;
  COM_vTakeAbort(line[0]);
  memmove(line, line + aborts, static_cast<size_t>(length - aborts) + 1);
  return line[0] != '\0';
}

// An "X" or "C" that came in the same read as the command, behind its ";", is that command's
// abort, as it would be a moment later: the abort polls find it before the socket's bytes.
// The rest of the block is not read.
void keepAbortsBehind(const char* line, int parsed) {
  const char* end = parsed == 0 ? strchr(line, ';') : nullptr;
  if (!end) return;
  const char* behind = end + 1;
  while (*behind != '\0' && isspace(static_cast<unsigned char>(*behind))) ++behind;
  const int aborts = COM_iLeadingAborts(behind, static_cast<int>(strlen(behind)), true);
  if (aborts > 0) NET_vKeepUnread(behind, aborts);
}

// Whether the reply about to go is deferred behind a motion, this command's or one that ran
// already (RESYNC while a move runs): the wait for it takes an abort kept behind the command as
// one that arrives then, and stops the motors. Taken here instead, the abort would be
// acknowledged and the motion run on to its end. Behind a deferred reply with nothing moving
// (VERSION) the abort is acknowledged first. Asked only when an abort waits.
bool motionWaitFollows() {
  COM_vSettleResponse();
  return g_Response.status != COM_STATUS_SILENT && g_Response.deferred != 0 && NET_bMotionAfterReply();
}
}  // namespace

int COM_iPollAndParse(int portType, int* received) {
  CommandRecord* r = g_pCommand;
  *received = 0;
  r->line[0] = '\0';
  if (g_ConsoleCommandPending) {
    g_ConsoleCommandPending = 0;
    if (readConsoleCommand(r->line)) *received = 1;
    portType = COM_PORT_CONSOLE;
  } else if (portType == COM_PORT_NETWORK) {
    NET_iPoll(received);
  } else if (portType == COM_PORT_CONSOLE) {
    if (readConsoleCommand(r->line)) *received = 1;
  } else {
    UTL_vLogError("COM_iPollAndParse: unrecognized port type.\n");
    return 1;
  }
  if (!*received) return 0;

  if (portType == COM_PORT_NETWORK && !takeLateAborts(r->line)) return 0;

  COM_vResetResponse();
  int result = 0;
  if (r->line[0] != '\0') {
    const int parsed = COM_iParseCommand(r->line);
    logCommand(r);
    {
      COM_CommandRuns running;
      if (portType == COM_PORT_NETWORK) keepAbortsBehind(r->line, parsed);
      result = COM_iDispatchCommand(r, portType);
      if (portType == COM_PORT_NETWORK) COM_vTakeLateAbort(result != COM_NO_REPLY ? motionWaitFollows : nullptr);
    }
    if (result == COM_NO_REPLY) return result;
  }
  COM_iRespond(portType);
  return result;
}
