#include "controller/com_longop.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_dispatch.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/net.h"

namespace {

constexpr int kNoByte = -1;

// Reads a waiting console key, whatever it is: true when it is ESC or a close request is
// pending (the operator closing the console must not wait for a scan to end).
bool consoleAbort() {
  bool esc = KP_iKeyPressed() && KP_iGetKey() == KP_ESC;
  return esc || UTL_iClosePending();
}

// How much of the client's input a reader looks at for its abort: more than any command word.
constexpr int kLook = 64;

// What a reader took of the client's input: the abort (its first letter), or one other byte (a
// stray, a parameter packet's letter).
struct Taken {
  int abort = kNoByte;
  int byte = kNoByte;
};

// Reads count bytes that a look has seen waiting: they are there, those kept unread first.
bool takeSeen(int count) {
  char sink[kLook];
  int got = 0;
  while (got < count) {
    const int n = NET_iRead(sink, count - got);
    if (n <= 0) break;
    got += n;
  }
  return got > 0;
}

// Every reader's way into the client's input: one look, and only what that look saw is taken,
// so that a byte arriving meanwhile waits for the next look. The run of "X" and "C" at the head
// that is the abort (while a command runs, the command's) is taken with the white space and
// commas that part it from a command behind: one abort however many letters, and that command
// stays for the command reader. Which bytes they are is the command reader's rule
// (COM_iLeadingAborts); bytes the command reader kept behind a command were judged its abort
// then and belong to the run whatever has come since. Without a run, a reader of single bytes
// (oneByte) takes the first byte seen; an "X" or "C" there ("XQQ;") is the abort all the same,
// never dropped as a stray. Where leave() says that another reader takes the abort (the wait
// after a deferred reply), it stays.
Taken takeFromOneLook(bool oneByte, bool (*leave)() = nullptr) {
  char head[kLook];
  const int seen = NET_iPeek(head, kLook);
  if (seen <= 0) return {};
  const int kept = std::min(NET_iKeptUnread(), seen);
  const int run = std::max(COM_iLeadingAborts(head, seen, COM_bCommandRuns()), kept);
  Taken taken;
  if (run > 0) {
    if (leave && leave()) return taken;
    if (takeSeen(run)) taken.abort = static_cast<unsigned char>(head[0]);
  } else if (oneByte && takeSeen(1)) {
    (COM_bIsAbortByte(head[0]) ? taken.abort : taken.byte) = static_cast<unsigned char>(head[0]);
  }
  return taken;
}

// The client closing or losing its connection aborts as its "X" does; nobody is left to
// take the acknowledgement.
constexpr char kClientGoneCode = 'X';
bool clientGone() { return NET_iClientGone() != 0; }

void logAbort(int code) { UTL_vLogInfo("Aborting current operation with code %c...\n", code); }
void logStray(int c) { UTL_vLogError("Warning: unrecognized character (%c) received.\n", c); }

// How long the rest of a parameter packet may take after its letter. TCP may split the packet
// between segments; the client sends it in one go, so anything longer is a broken packet.
constexpr double kPacketSeconds = 0.1;

// Reads exactly count decimal digits into *value, waiting for bytes still on their way until
// the deadline: false when they do not all come in time or one of them is not a digit.
bool readDigits(int count, int* value, double deadline) {
  char digits[4];
  int got = 0;
  while (got < count) {
    int n = NET_iRead(digits + got, count - got);
    if (n > 0) {
      got += n;
      continue;
    }
    if (n == 0) return false;  // no client, or it has closed: nothing more will come
    double left = deadline - UTL_dGetSeconds(0);
    if (left <= 0 || !NET_iWaitForInput(left)) return false;
  }
  int v = 0;
  for (int i = 0; i < count; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    v = v * 10 + (digits[i] - '0');
  }
  *value = v;
  return true;
}

int sendText(const char* text, double budgetSeconds) {
  return NET_iSendData(text, static_cast<int>(strlen(text)), budgetSeconds);
}

// The client's half of an abort check: its abort (logged and acknowledged), or a client that
// has gone (as its "X": nobody is left to take the acknowledgement); with strays, a byte that
// heads no abort is taken and logged as stray.
bool clientAbort(bool strays) {
  if (COM_iInterrupted()) return true;  // a device wait took the abort already
  const Taken taken = takeFromOneLook(strays);
  if (taken.abort != kNoByte) {
    logAbort(taken.abort);
    COM_vSendAbortAck();
    return true;
  }
  if (clientGone()) {
    logAbort(kClientGoneCode);
    return true;
  }
  if (taken.byte != kNoByte) logStray(taken.byte);
  return false;
}

}  // namespace

int COM_iAbortRequested() {
  if (COM_iInterrupted()) return 1;
  bool esc = consoleAbort();
  const Taken taken = takeFromOneLook(true);
  if (taken.abort != kNoByte) return 1;  // any other byte is dropped
  return (clientGone() || esc) ? 1 : 0;
}

int COM_iCheckAbort() {
  bool esc = consoleAbort();
  if (clientAbort(true)) return 1;
  if (!esc) return 0;
  logAbort(COM_CONSOLE_ABORT_CODE);
  COM_vSendAbortAck();
  return 1;
}

int COM_iCheckAbortKeepingPackets() {
  bool esc = consoleAbort();
  if (clientAbort(false)) return 1;
  if (!esc) return 0;
  logAbort(COM_CONSOLE_ABORT_CODE);
  COM_vSendAbortAck();
  return 1;
}

int COM_iCheckClientAbort() {
  if (clientAbort(true)) return 1;
  if (UTL_iClosePending()) {
    logAbort(COM_CONSOLE_ABORT_CODE);
    return 1;
  }
  return 0;
}

int COM_iCheckWaitAbort() {
  if (COM_iInterrupted()) return 1;
  if (clientGone()) {
    logAbort(kClientGoneCode);
    COM_vNoteClientAbort();
    return 1;
  }
  // The wait may run after its command's reply (a deferred reply, an idle chore), when the
  // client's next command ("C;", "CAM_EXP,1;") may already be here: that stays for the reader.
  // A wait after the command's acknowledged abort puts back what the command changed: a
  // further "X" of the client's is taken without cutting it short.
  const bool again = COM_iAbortAcknowledged() != 0;
  const int code = takeFromOneLook(false).abort;
  if (code == kNoByte) return 0;
  logAbort(code);
  if (again) return 0;
  COM_vSendAbortAck();
  COM_vNoteClientAbort();
  return 1;
}

int COM_iReadClientControl(char* letter, int* first, int* second) {
  if (COM_iInterrupted()) return -1;
  bool esc = consoleAbort();
  const Taken taken = takeFromOneLook(true);
  if (taken.abort != kNoByte) {
    logAbort(taken.abort);
    return -1;
  }
  const int c = taken.byte;
  if (c == kNoByte && clientGone()) {
    logAbort(kClientGoneCode);
    return -1;
  }
  if (c == kNoByte) {
    if (!esc) return 0;
    logAbort(COM_CONSOLE_ABORT_CODE);
    return -1;
  }
  if (c == 'A' || c == 'D') {
    *letter = static_cast<char>(c);
    double deadline = UTL_dGetSeconds(0) + kPacketSeconds;
    if (!readDigits(1, first, deadline) || !readDigits(c == 'A' ? 3 : 4, second, deadline)) {
      logAbort(c);
      return -1;
    }
    return 1;
  }
  logStray(c);
  if (!esc) return 0;
  logAbort(COM_CONSOLE_ABORT_CODE);
  return -1;
}

int COM_iPause(double seconds, int abortable) {
  constexpr double kSlice = 0.05;
  // A day at most keeps the slice count a finite whole number, whatever number arrives; the
  // client's abort, its leaving and a close request end a long pause sooner.
  constexpr double kLongest = 86400;
  if (!(seconds > 0)) return 0;  // also NaN
  if (!(seconds <= kLongest)) seconds = kLongest;
  // Counted in slices rather than read off the clock, so that a scripted sleep runs it too.
  const int64_t whole = static_cast<int64_t>(seconds / kSlice);
  const double rest = seconds - static_cast<double>(whole) * kSlice;
  for (int64_t i = 0; i <= whole; ++i) {
    const double slice = i < whole ? kSlice : rest;
    if (slice <= 0) break;
    UTL_vSleep(slice);
    if (UTL_iClosePending() || COM_iInterrupted()) return 1;
    if (clientGone()) {
      logAbort(kClientGoneCode);
      return 1;
    }
    if (abortable == COM_PAUSE_KEEP_PACKETS ? COM_iCheckAbortKeepingPackets() : abortable && COM_iCheckAbort())
      return COM_PAUSE_ABORTED;
  }
  return 0;
}

void COM_vSendAbortAck() {
  static const char kAck[] = {'\xFF', '\xFF', '\x01', '\x01', '\xFE', '\xFE', '\x02', '\x02'};
  COM_vNoteAbortAcknowledged();
  // A client gone before its acknowledgement went out has nothing left waiting for it.
  if (NET_iIsConnected()) (void)NET_iSendData(kAck, sizeof kAck, 300.0);
}

void COM_vTakeLateAbort(bool (*leaveToWait)()) {
  const int code = takeFromOneLook(false, leaveToWait).abort;
  if (code == kNoByte) return;
  logAbort(code);
  if (!COM_iAbortAcknowledged()) COM_vSendAbortAck();
}

void COM_vTakeAbort(int code) {
  logAbort(code);
  COM_vSendAbortAck();
}

int COM_iSendProgress(int percent, const char* text) {
  constexpr int kMessageLen = 80;
  char message[kMessageLen];
  if (text) {
    int head = snprintf(message, sizeof message, "PC,%d,", percent);
    int room = kMessageLen - 2 - head;  // the ";" and the NUL
    snprintf(message + head, sizeof message - static_cast<size_t>(head), "%.*s;", room > 0 ? room : 0, text);
  } else {
    snprintf(message, sizeof message, "PC,%d;", percent);
  }
  return NET_iIsConnected() ? sendText(message, 2.0) : 0;
}

int COM_iSendStartMarker() {
  if (!NET_iIsConnected()) return 0;
  int sent = sendText("\\", 10.0);
  return sent + sendText("S", 2.0);
}

int COM_iSendEndMarker() { return NET_iIsConnected() ? sendText("E", 2.0) : 0; }
