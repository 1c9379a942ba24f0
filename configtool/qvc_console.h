#pragma once
// The tool's console: questions and menus go to an output stream, answers come from an
// input stream, one line each. Streams are injected so that the dialogs can be driven
// from a script of answers.
#include <cstddef>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

// Thrown when the input ends while the tool waits for an answer: a run cannot go on
// without one, and everything answered so far is already in the files.
class CT_EndOfInput : public std::runtime_error {
 public:
  CT_EndOfInput() : std::runtime_error("end of input") {}
};

class CT_Console {
 public:
  // terminalFd is the descriptor behind `in` when that is a terminal, else -1; only a
  // terminal has typed-ahead keys to discard and a raw mode for single keys.
  CT_Console(std::istream& in, std::ostream& out, std::ostream& err, int terminalFd = -1);

  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void printError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Drops keys typed before the question was asked (terminal only: on a pipe or file
  // they are the scripted answers still to come).
  void discardTypeAhead();
  // One line without its line end (LF or CRLF); throws CT_EndOfInput at end of input.
  std::string readLine();
  // One key: in raw mode on a terminal (escape sequences decoded to console key codes),
  // else one byte of the input. -1 at end of input.
  int readKey();

 private:
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  int terminalFd_;
};

// printf into a string (C locale numbers).
std::string CT_sFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Decodes the bytes one key press delivered in raw mode: a plain key is its code, an
// extended key (function and cursor keys) 0x100 plus its second console code (F1 = 315).
// An unknown escape sequence is ESC (27).
int CT_iDecodeKey(const unsigned char* bytes, size_t count);
