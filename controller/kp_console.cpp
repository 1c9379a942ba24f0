#include "controller/kp_console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/in_core.h"
#include "stage/xkd_keypad.h"

namespace {

int s_fd = 0;
unsigned char s_buf[4096];
int s_len = 0;
bool s_eof = false;
int s_peek = -1;  // a key decoded by KP_iKeyPressed and not yet taken
termios s_savedTerm;
bool s_termSaved = false;

// An escape sequence's last byte follows the first within this time.
constexpr int kSequenceGapMs = 30;
// Waits for keys wake this often to see a close request.
constexpr int kWaitSliceMs = 100;

// Second codes of the extended keys: plain, with Shift, Ctrl and Alt.
struct Extended {
  int plain, shift, ctrl, alt;
};
enum NamedKey { F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, HOME, UP, PGUP, LEFT, CENTER, RIGHT, END, DOWN,
                PGDN, INS, DEL, NONE };
constexpr Extended kExtended[] = {
    {59, 84, 94, 104},   {60, 85, 95, 105},   {61, 86, 96, 106},   {62, 87, 97, 107},   {63, 88, 98, 108},
    {64, 89, 99, 109},   {65, 90, 100, 110},  {66, 91, 101, 111},  {67, 92, 102, 112},  {68, 93, 103, 113},
    {133, 135, 137, 139}, {134, 136, 138, 140}, {71, 71, 119, 151},  {72, 72, 141, 152},  {73, 73, 132, 153},
    {75, 75, 115, 155},  {76, 76, 143, 76},   {77, 77, 116, 157},  {79, 79, 117, 159},  {80, 80, 145, 160},
    {81, 81, 118, 161},  {82, 82, 146, 162},  {83, 83, 147, 163},
};

// xterm modifier parameter: 2 Shift, 3 Alt, 5 Ctrl (others count as plain).
int extendedCode(NamedKey k, int modifier) {
  const Extended& e = kExtended[k];
  int second = modifier == 2 ? e.shift : modifier == 3 ? e.alt : modifier == 5 ? e.ctrl : e.plain;
  return 0x100 + second;
}

NamedKey tildeKey(int n) {
  switch (n) {
    case 1: case 7: return HOME;
    case 2: return INS;
    case 3: return DEL;
    case 4: case 8: return END;
    case 5: return PGUP;
    case 6: return PGDN;
    case 11: return F1;
    case 12: return F2;
    case 13: return F3;
    case 14: return F4;
    case 15: return F5;
    case 17: return F6;
    case 18: return F7;
    case 19: return F8;
    case 20: return F9;
    case 21: return F10;
    case 23: return F11;
    case 24: return F12;
    default: return NONE;
  }
}

NamedKey letterKey(unsigned char c) {
  switch (c) {
    case 'A': return UP;
    case 'B': return DOWN;
    case 'C': return RIGHT;
    case 'D': return LEFT;
    case 'E': case 'G': return CENTER;
    case 'F': return END;
    case 'H': return HOME;
    case 'P': return F1;
    case 'Q': return F2;
    case 'R': return F3;
    case 'S': return F4;
    default: return NONE;
  }
}

// Alt with a letter or digit gives the key's scan code as second code.
int altCode(unsigned char c) {
  static const char* const kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static const int kRowStart[] = {16, 30, 44};
  if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
  for (int r = 0; r < 3; ++r)
    if (const char* p = strchr(kRows[r], c); p && c) return 0x100 + kRowStart[r] + static_cast<int>(p - kRows[r]);
  if (c >= '1' && c <= '9') return 0x100 + 120 + (c - '1');
  if (c == '0') return 0x100 + 129;
  return -1;
}

// ESC [ params final, with the Linux console's ESC [ [ A..E for F1..F5.
int decodeCsi(const unsigned char* b, int length, int* used) {
  if (length >= 3 && b[2] == '[') {
    if (length < 4) return KP_NEED_MORE;
    *used = 4;
    return (b[3] >= 'A' && b[3] <= 'E') ? extendedCode(static_cast<NamedKey>(F1 + (b[3] - 'A')), 1) : KP_IGNORED;
  }
  int params[2] = {0, 1};
  int count = 0;
  for (int i = 2; i < length; ++i) {
    unsigned char c = b[i];
    if (c >= '0' && c <= '9') {
      if (count == 0) count = 1;
      if (count <= 2) params[count - 1] = params[count - 1] * 10 + (c - '0');
      if (params[count - 1] > 1000) params[count - 1] = 1000;
      continue;
    }
    if (c == ';') {
      if (count == 0) count = 1;
      ++count;
      if (count == 2) params[1] = 0;
      continue;
    }
    *used = i + 1;
    if (c < 0x40 || c > 0x7E) return KP_IGNORED;
    int modifier = count >= 2 ? params[1] : 1;
    // Terminals that report modified keys send Ctrl+TAB as ESC [ 9 ; 5 u; every terminal
    // sends Shift+TAB as ESC [ Z.
    if (c == 'u') return params[0] == 9 && modifier == 5 ? KP_CTRL_TAB : KP_IGNORED;
    if (c == 'Z' && count == 0) return KP_SHIFT_TAB;
    NamedKey k = c == '~' ? tildeKey(params[0]) : letterKey(c);
    return k == NONE ? KP_IGNORED : extendedCode(k, modifier);
  }
  return KP_NEED_MORE;
}

bool fill(int timeoutMs) {
  if (s_eof || s_len == static_cast<int>(sizeof s_buf)) return false;
  pollfd p = {s_fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  ssize_t n = read(s_fd, s_buf + s_len, sizeof s_buf - static_cast<size_t>(s_len));
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) s_eof = true;
  if (n <= 0) return false;
  s_len += static_cast<int>(n);
  return true;
}

void drop(int n) {
  memmove(s_buf, s_buf + n, static_cast<size_t>(s_len - n));
  s_len -= n;
}

// Decodes the key at the front of the buffer (waiting briefly for the rest of an escape
// sequence) and drops its bytes; KP_IGNORED for bytes that make no key.
int takeKey() {
  int used = 1;
  int key = KP_iDecodeKey(s_buf, s_len, s_eof, &used);
  while (key == KP_NEED_MORE) {
    bool more = fill(kSequenceGapMs);
    key = KP_iDecodeKey(s_buf, s_len, !more || s_eof, &used);
  }
  drop(used);
  return key;
}

// The next key from the buffer, or -1 when none is complete.
int decodeNext() {
  while (s_len > 0) {
    int key = takeKey();
    if (key != KP_IGNORED) return key;
  }
  return -1;
}

void setTerminal(bool keys) {
  if (!s_termSaved) return;
  termios t = s_savedTerm;
  if (keys) {
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  tcsetattr(s_fd, TCSANOW, &t);
}

}  // namespace

int KP_iDecodeKey(const unsigned char* b, int length, int complete, int* used) {
  *used = 1;
  if (length <= 0) return KP_NEED_MORE;
  if (b[0] == '\n') return '\r';
  if (b[0] == 0x7F) return '\b';
  if (b[0] != KP_ESC) return b[0];
  if (length == 1) return complete ? KP_ESC : KP_NEED_MORE;
  int key = KP_NEED_MORE;
  if (b[1] == '[') {
    key = decodeCsi(b, length, used);
  } else if (b[1] == 'O') {
    if (length >= 3) {
      *used = 3;
      NamedKey k = letterKey(b[2]);
      key = k == NONE ? KP_IGNORED : extendedCode(k, 1);
    }
  } else {
    int alt = altCode(b[1]);
    if (alt < 0) return KP_ESC;
    *used = 2;
    return alt;
  }
  if (key == KP_NEED_MORE && complete) {
    *used = 1;
    return KP_ESC;
  }
  return key;
}

int KP_iKeyPressed() {
  if (s_peek >= 0) return 1;
  fill(0);
  s_peek = decodeNext();
  return s_peek >= 0 ? 1 : 0;
}

int KP_iGetKey() {
  for (;;) {
    if (KP_iKeyPressed()) {
      int key = s_peek;
      s_peek = -1;
      return key;
    }
    if (s_eof) return KP_END_OF_INPUT;
    // A pending close turns every wait for the operator into an abort.
    if (UTL_iClosePending()) return KP_ESC;
    fill(kWaitSliceMs);
  }
}

int KP_iGetKeyEcho() {
  int key = KP_iGetKey();
  if (key > 0 && key < 0x100) {
    fputc(key, stdout);
    fflush(stdout);
  }
  return key;
}

int KP_iGetAnswerKey(int echo) {
  if (!KP_iIsTerminal() && !KP_iKeyPressed()) return KP_END_OF_INPUT;
  return echo ? KP_iGetKeyEcho() : KP_iGetKey();
}

int KP_iPressAnyKey(int prompt) {
  if (prompt) UTL_vLogInfo("Press any key to continue.\n");
  return KP_iGetKey();
}

int KP_iWaitKeyPressed() {
  for (;;) {
    if (KP_iKeyPressed()) return 1;
    if (s_eof) return 0;
    fill(kWaitSliceMs);
  }
}

void KP_vFlushKeys() {
  // Keys that wait on a keypad that does not answer are as gone as the ones drained.
  if (XKD_iIsOpen()) (void)XKD_iDrainBuffer(0);
  while (KP_iKeyPressed()) KP_iGetKey();
}

int KP_iReadLine(char* out, int maxChars) {
  int n = 0;
  bool taken = false;
  if (s_peek >= 0) {
    int key = s_peek;
    s_peek = -1;
    if (key == '\r') return 0;
    if (key > 0 && key < 0x100 && maxChars > 0) out[n++] = static_cast<char>(key);
    taken = true;
  }
  setTerminal(false);
  for (;;) {
    if (s_len == 0) {
      if (s_eof || UTL_iClosePending()) break;
      fill(kWaitSliceMs);
      continue;
    }
    unsigned char c = s_buf[0];
    taken = true;
    if (c == 0x1b) {
      // A function or cursor key typed at the prompt ends the line; its bytes are no text.
      takeKey();
      break;
    }
    drop(1);
    if (c == '\n') break;
    if (n < maxChars) out[n++] = static_cast<char>(c);
  }
  setTerminal(true);
  if (!taken) return -1;
  if (n > 0 && out[n - 1] == '\r') --n;
  return n;
}

int KP_iIsTerminal() { return isatty(s_fd) ? 1 : 0; }

int KP_iGetWaitFd() {
  if (s_peek >= 0 || s_len > 0) return -2;
  return s_eof ? -1 : s_fd;
}

void KP_vRestoreConsole() {
  if (s_termSaved) tcsetattr(s_fd, TCSANOW, &s_savedTerm);
}

void KP_vOpenConsole() {
  if (isatty(s_fd) && tcgetattr(s_fd, &s_savedTerm) == 0) {
    s_termSaved = true;
    setTerminal(true);
  }
  UTL_vSetKeyWaitHook(KP_iGetKey);
  UTL_vSetExitHook(KP_vRestoreConsole);
  atexit(KP_vRestoreConsole);
}

void KP_vSetInputFd(int fd) {
  s_fd = fd;
  s_len = 0;
  s_eof = false;
  s_peek = -1;
}
