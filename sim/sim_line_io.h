#pragma once
// Reading and setting a terminal's line through the kernel's termios2, which holds any rate.
// Header-only, so that test fixtures read a pseudo-terminal the same way the simulator does;
// a file that includes it must not include <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sim/sim_line.h"

inline SimLineSettings SIM_ReadLineSettings(int fd) {
  SimLineSettings s;
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return s;
  s.valid = true;
  s.baud = t.c_ospeed;
  s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  s.xonxoff = (t.c_iflag & IXON) && (t.c_iflag & IXOFF);
  s.raw = !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_iflag & (ICRNL | INLCR | IGNCR)) &&
          !(t.c_oflag & OPOST);
  return s;
}

// Raw mode both ways at 9600 8N1, as a line is before a host sets it.
inline bool SIM_SetRawLine(int fd) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CBAUD | CIBAUD);
  t.c_cflag |= CS8 | B9600;
  t.c_ispeed = t.c_ospeed = 9600;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return ioctl(fd, TCSETS2, &t) == 0;
}

// A pseudo-terminal standing in for a serial line: the master (opened with O_RDWR, O_NOCTTY,
// O_CLOEXEC and masterFlags), its slave opened and set raw, and the slave's path. False with
// errno set and nothing left open.
inline bool SIM_bOpenPty(int masterFlags, int* master, int* slave, std::string* slavePath) {
  *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | masterFlags);
  *slave = -1;
  char path[128];
  if (*master >= 0 && grantpt(*master) == 0 && unlockpt(*master) == 0 && ptsname_r(*master, path, sizeof path) == 0 &&
      (*slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC)) >= 0 && SIM_SetRawLine(*slave)) {
    *slavePath = path;
    return true;
  }
  int error = errno;
  if (*slave >= 0) close(*slave);
  if (*master >= 0) close(*master);
  *master = *slave = -1;
  errno = error;
  return false;
}
