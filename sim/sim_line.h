#pragma once
// The line settings of a terminal as a serial device would meet them. On a pseudo-terminal
// the kernel forces 8 data bits without parity, whatever the host asked for.
#include <cstdio>
#include <string>

struct SimLineSettings {
  bool valid = false;
  unsigned baud = 0;
  int dataBits = 0;
  char parity = 'N';  // N, E, O, M (mark), S (space)
  int stopBits = 1;
  bool xonxoff = false;  // IXON and IXOFF
  bool raw = false;      // no echo, no line editing, no signals, no CR/LF translation either way
  // "19200 8E2"
  std::string text() const {
    char t[40];
    snprintf(t, sizeof t, "%u %d%c%d", baud, dataBits, parity, stopBits);
    return t;
  }
};
