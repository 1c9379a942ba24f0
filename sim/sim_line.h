#pragma once
// The line settings of a terminal as a serial device would meet them. On a pseudo-terminal
// the kernel forces 8 data bits without parity, whatever the host asked for, so those two
// are not among them.

struct SimLineSettings {
  bool valid = false;
  unsigned baud = 0;
  int stopBits = 1;
  bool xonxoff = false;  // IXON and IXOFF
  bool raw = false;      // no echo, no line editing, no signals, no CR/LF translation either way
};
