#include "configtool/qvc_console.h"

#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::string vformat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[256];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  vsnprintf(big.data(), big.size(), format, ap);
  return std::string(big.data(), static_cast<size_t>(n));
}

// Second console codes of the extended keys, by the final byte of "ESC O x" / "ESC [ x".
int letterKey(unsigned char c) {
  switch (c) {
    case 'P': return 59;  // F1
    case 'Q': return 60;
    case 'R': return 61;
    case 'S': return 62;  // F4
    case 'A': return 72;  // up
    case 'B': return 80;  // down
    case 'C': return 77;  // right
    case 'D': return 75;  // left
    case 'H': return 71;  // home
    case 'F': return 79;  // end
    default: return 0;
  }
}

// Second console codes by the number of "ESC [ n ~".
int tildeKey(int n) {
  switch (n) {
    case 1: case 7: return 71;   // home
    case 2: return 82;           // insert
    case 3: return 83;           // delete
    case 4: case 8: return 79;   // end
    case 5: return 73;           // page up
    case 6: return 81;           // page down
    case 11: return 59;          // F1..F4 on some terminals
    case 12: return 60;
    case 13: return 61;
    case 14: return 62;
    case 15: return 63;          // F5
    case 17: return 64;
    case 18: return 65;
    case 19: return 66;
    case 20: return 67;
    case 21: return 68;          // F10
    case 23: return 133;         // F11
    case 24: return 134;         // F12
    default: return 0;
  }
}

}  // namespace

std::string CT_sFormat(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = vformat(format, ap);
  va_end(ap);
  return s;
}

int CT_iDecodeKey(const unsigned char* bytes, size_t count) {
  if (count == 0) return -1;
  if (bytes[0] == '\n') return '\r';  // Enter, as the console reports it
  if (bytes[0] != 27 || count < 3) return bytes[0];
  int code = 0;
  if (bytes[1] == 'O') {
    code = letterKey(bytes[2]);
  } else if (bytes[1] == '[') {
    if (bytes[2] == '[' && count >= 4 && bytes[3] >= 'A' && bytes[3] <= 'E') {
      code = 59 + (bytes[3] - 'A');  // Linux console F1..F5
    } else if (bytes[2] >= '0' && bytes[2] <= '9') {
      int n = 0;
      size_t i = 2;
      while (i < count && bytes[i] >= '0' && bytes[i] <= '9' && n < 1000) n = n * 10 + (bytes[i++] - '0');
      if (i < count && bytes[i] == '~') code = tildeKey(n);
    } else {
      code = letterKey(bytes[2]);
    }
  }
  return code ? 0x100 + code : 27;
}

CT_Console::CT_Console(std::istream& in, std::ostream& out, std::ostream& err, int terminalFd)
    : in_(in), out_(out), err_(err), terminalFd_(terminalFd) {}

void CT_Console::print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  out_ << vformat(format, ap);
  va_end(ap);
}

void CT_Console::printError(const char* format, ...) {
  out_.flush();  // keep the order of questions and messages on a shared screen
  va_list ap;
  va_start(ap, format);
  err_ << vformat(format, ap);
  va_end(ap);
  err_.flush();
}

void CT_Console::discardTypeAhead() {
  if (terminalFd_ >= 0) tcflush(terminalFd_, TCIFLUSH);
}

std::string CT_Console::readLine() {
  out_.flush();
  std::string line;
  if (!std::getline(in_, line)) throw CT_EndOfInput();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int CT_Console::readKey() {
  out_.flush();
  if (terminalFd_ < 0) {
    int c = in_.get();
    return c == std::char_traits<char>::eof() ? -1 : c;
  }
  termios saved;
  if (tcgetattr(terminalFd_, &saved) != 0) return -1;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(terminalFd_, TCSANOW, &raw);
  // One read takes a whole escape sequence: the terminal sends it in one piece.
  unsigned char bytes[16];
  ssize_t n = read(terminalFd_, bytes, sizeof bytes);
  tcsetattr(terminalFd_, TCSANOW, &saved);
  if (n <= 0) return -1;
  return CT_iDecodeKey(bytes, static_cast<size_t>(n));
}
