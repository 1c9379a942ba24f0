// Serial ports COM1..COM6 over the kernel's termios2.
#include "controller/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/tty_line.h"

namespace {

struct TtyPort {
  int handle = -1;
  int open = 0;
  std::string rxTerminator;  // empty: none
  std::string path;          // the device it was last opened on ("" before)
};

TtyPort g_ports[TTY_PORT_COUNT];
bool g_initialised = false;

// An open port of an initialised module; otherwise "<function>: invalid port (<port>)".
bool checkPort(const char* function, int port) {
  if (g_initialised && port >= 0 && port < TTY_PORT_COUNT && g_ports[port].open) return true;
  UTL_vLogError("%s: invalid port (%d)\n", function, port);
  return false;
}

// Frames are binary: the messages show them with every byte outside printable ASCII as \xHH.
std::string printable(const char* bytes, int length) {
  std::string out;
  for (int i = 0; i < length && out.size() < 200; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// The kernel's TCFLSH, as tcflush() makes it.
int flushLine(int fd, int queue) { return ioctl(fd, TCFLSH, queue); }

// Releases the entry's handle with its exclusive lock and forgets the entry: 0, or the
// error of a failed close. Linux releases the descriptor even when close reports an error,
// so the entry is forgotten either way and never touches the number once it is reused.
int closeEntry(TtyPort& p) {
  int err = 0;
  if (p.handle >= 0) {
    ioctl(p.handle, TIOCNXCL);
    if (close(p.handle) != 0) err = errno;
  }
  p = TtyPort{};
  return err;
}

bool isCommonRate(long rate) {
  static const long kRates[] = {300, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};
  for (long r : kRates)
    if (r == rate) return true;
  return false;
}

// Reads one byte, waiting at most until the deadline (program clock): 1 with a byte, 0
// without.
int readByte(int fd, char* byte, double deadline) {
  for (;;) {
    ssize_t n = read(fd, byte, 1);
    if (n == 1) return 1;
    bool failed = n < 0 && errno != EAGAIN && errno != EINTR;
    double left = deadline - UTL_dGetSeconds(0);
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (!failed && poll(&p, 1, static_cast<int>(std::lround(left * 1000))) > 0 && p.revents == POLLIN) continue;
    // A hung-up line keeps reporting so at once: wait a little instead of spinning.
    if (failed || p.revents != 0) UTL_vSleep(0.01);
  }
}

}  // namespace

int TTY_iMakeLineSettings(struct termios2& tio, int dataBits, int parity, int stopBits, int flow) {
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | IGNPAR);
  tio.c_iflag |= INPCK;
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR | OCRNL);
  tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;

  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
  switch (parity) {
    case TTY_PARITY_ODD: tio.c_cflag |= PARENB | PARODD; break;
    case TTY_PARITY_NONE: break;
    case TTY_PARITY_EVEN: tio.c_cflag |= PARENB; break;
    case TTY_PARITY_MARK: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case TTY_PARITY_SPACE: tio.c_cflag |= PARENB | CMSPAR; break;
    default: return TTY_ERR_PARITY;
  }
  if (stopBits == 1) tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  else if (stopBits == 2) tio.c_cflag |= CSTOPB;
  else return TTY_ERR_STOP_BITS;
  if (flow & 1) tio.c_iflag |= IXON | IXOFF;

  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  if (dataBits < 5 || dataBits > 8) return TTY_ERR_SET_STATE;
  tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | kSizes[dataBits - 5];
  return 0;
}

void TTY_vSetLineRate(struct termios2& tio, long baudRate) {
  static const struct {
    long rate;
    tcflag_t code;
  } kStandard[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
                   {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
                   {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
                   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
                   {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
  tcflag_t code = BOTHER;
  for (const auto& s : kStandard)
    if (s.rate == baudRate) code = s.code;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
  tio.c_cflag |= code | (code << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(baudRate);
  tio.c_ospeed = static_cast<speed_t>(baudRate);
}

int TTY_iPortDeviceGone(int port, int lastOpened) {
  if (port < 0 || port >= TTY_PORT_COUNT) return 0;
  // The path the port was opened on is kept: the INI file is read only when asked for the
  // configured one (a scan looks at every image).
  const std::string path = lastOpened ? g_ports[port].path : TTY_sGetPortPath(port);
  if (path.empty()) return 0;
  return access(path.c_str(), F_OK) != 0 ? 1 : 0;
}

std::string TTY_sGetPortPath(int port) {
  std::string def = "/dev/ttyS" + std::to_string(port);
  const char* ini = CFG_sGetConfigFileName();
  if (!UTL_iFileExists(ini)) return def;
  std::string key = "COM" + std::to_string(port + 1);
  char text[CFG_TEXT_LEN];
  if (CFG_iReadField(ini, "Serial Ports", key.c_str(), text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, 0) != 0)
    return def;
  // A relative path lies under the root folder (the simulator's ports in a demo folder).
  if (text[0] != '/') return std::string(CFG_sGetRootFolder()) + "/" + text;
  return text;
}

int TTY_iInit() {
  for (TtyPort& p : g_ports) closeEntry(p);
  g_initialised = true;
  return 0;
}

int TTY_iOpenPort(int port, long baudRate, int dataBits, int parity, int stopBits, int flow) {
  if (!g_initialised || port < 0 || port >= TTY_PORT_COUNT || g_ports[port].open) {
    UTL_vLogError("TTY_iOpenPort: invalid port (%d)\n", port);
    return TTY_ERR_INVALID_PORT;
  }
  std::string path = TTY_sGetPortPath(port);
  // Non-blocking open: a line without carrier must not hold the open.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && ioctl(fd, TIOCEXCL) != 0) {
    int err = errno;
    close(fd);
    fd = -1;
    errno = err;
  }
  if (fd < 0) {
    UTL_vLogError("TTY_iOpenPort: could not create tty port %d, err=%d.\n", port, errno);
    return TTY_ERR_OPEN;
  }
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) {
    UTL_vLogError("TTY_iOpenPort: could not get tty port %d state, err=%d.\n", port, errno);
    ioctl(fd, TIOCNXCL);
    close(fd);  // not recorded, so nobody else could close it
    return TTY_ERR_GET_STATE;
  }
  g_ports[port].handle = fd;
  g_ports[port].open = 1;
  g_ports[port].path = path;

  if (baudRate > 0) {
    if (!isCommonRate(baudRate)) UTL_vLogError("TTY_iOpenPort: warning - unusual baud rate (%ld).\n", baudRate);
    TTY_vSetLineRate(tio, baudRate);
  }
  int status = TTY_iMakeLineSettings(tio, dataBits, parity, stopBits, flow);
  if (status == TTY_ERR_PARITY) UTL_vLogError("TTY_iOpenPort: %d is an unsupported parity flag.\n", parity);
  if (status == TTY_ERR_STOP_BITS) UTL_vLogError("TTY_iOpenPort: %d stop bits is not supported.\n", stopBits);
  if (status == TTY_ERR_PARITY || status == TTY_ERR_STOP_BITS) return status;
  int err = status != 0 ? EINVAL : ioctl(fd, TCSETS2, &tio) != 0 ? errno : 0;
  if (err != 0) {
    UTL_vLogError("TTY_iOpenPort: unable to set port %d attributes. err=%d.\n", port, err);
    return TTY_ERR_SET_STATE;
  }
  // Only what arrived before the open is stale. A new descriptor has no output of its own:
  // flushing output would throw away what the port's last user wrote before closing (on a
  // pseudo-terminal, whatever the device side had not read yet).
  flushLine(fd, TCIFLUSH);
  return 0;
}

int TTY_iSetPortRXTerminator(int port, const char* terminator, int length) {
  if (!checkPort("TTY_iSetPortRXTerminator", port)) return TTY_ERR_CLOSE;
  if (!terminator) {
    UTL_vLogError("TTY_iSetPortRXTerminator: requested terminator array was invalid.\n");
    return TTY_ERR_CLOSE;
  }
  try {
    g_ports[port].rxTerminator.assign(terminator, static_cast<size_t>(length > 0 ? length : 0));
  } catch (const std::bad_alloc&) {
    UTL_vLogError("TTY_iSetPortRXTerminator: unable to allocate RX terminator storage.\n");
    return TTY_ERR_CLOSE;
  }
  return 0;
}

int TTY_iSend(int port, const char* command, int length, int echo) {
  if (!checkPort("TTY_iSend", port)) return TTY_ERR_INVALID_PORT;
  if (!command) {
    UTL_vLogError("TTY_iSend: invalid command string!\n");
    return TTY_ERR_NO_COMMAND;
  }
  int fd = g_ports[port].handle;
  int written = 0;
  int err = 0;
  // Each call waits as long as the line needs for what is left (2 ms a byte, plus 2 ms).
  for (int call = 0; call < 100 && written < length; ++call) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 2 * (length - written) + 2) <= 0) continue;
    ssize_t n = write(fd, command + written, static_cast<size_t>(length - written));
    if (n > 0) written += static_cast<int>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) err = errno;
  }
  if (length > 0 && written == length) return 0;
  std::string shown = printable(command, length > 0 ? length : 0);
  if (written == 0)
    UTL_vLogError("TTY_iSend: write failure error %lu on \"%s\".\n", static_cast<unsigned long>(err), shown.c_str());
  else
    UTL_vLogError("TTY_iSend: incomplete write at char %d (len=%d) on \"%s\".\n", written, length, shown.c_str());
  return TTY_ERR_WRITE;
}

int TTY_iRead(int port, char* buffer, int maxLength, int timeoutMs, int* received) {
  if (received) *received = 0;
  if (!checkPort("TTY_iRead", port) || !buffer) return TTY_ERR_INVALID_PORT;
  const TtyPort& p = g_ports[port];
  const std::string& term = p.rxTerminator;
  double deadline = UTL_dGetSeconds(0) + timeoutMs / 1000.0;
  int count = 0;
  bool terminated = false;
  bool timedOut = false;
  while (count < maxLength) {
    char byte;
    if (!readByte(p.handle, &byte, deadline)) {
      timedOut = true;
      break;
    }
    buffer[count++] = byte;
    // The stored bytes end with the terminator: a byte that breaks a partial match may
    // itself begin the next one ("\r\r\n" ends a CR LF reply).
    if (!term.empty() && count >= static_cast<int>(term.size()) &&
        memcmp(buffer + count - term.size(), term.data(), term.size()) == 0) {
      terminated = true;
      break;
    }
  }
  if (count < maxLength) buffer[count] = '\0';
  if (received) *received = count;

  int status = 0;
  if (timedOut) {
    UTL_vLogError("TTY_iRead: no response within %d msecs.\n", timeoutMs);
    status = TTY_ERR_TIMEOUT;
  } else if (count >= maxLength && terminated) {
    UTL_vLogError("TTY_iRead: receive buffer overrun.\n");
    status = TTY_ERR_OVERRUN;
  } else if (!terminated) {
    UTL_vLogError("TTY_iRead: no termination within %d bytes.\n", maxLength);
    status = TTY_ERR_NO_TERMINATOR;
  }
  if (status != 0) flushLine(p.handle, TCIOFLUSH);
  return status;
}

int TTY_iPurgePort(int port, int which) {
  if (port < 0 || port >= TTY_PORT_COUNT) {
    errno = EBADF;
    return -1;
  }
  int queue = which == 1 ? TCIFLUSH : which == 2 ? TCOFLUSH : TCIOFLUSH;
  return flushLine(g_ports[port].handle, queue);
}

int TTY_iIsPortOpen(int port) {
  return g_initialised && port >= 0 && port < TTY_PORT_COUNT && g_ports[port].open ? 1 : 0;
}

int TTY_iClosePort(int port) {
  if (!checkPort("TTY_iClosePort", port)) return TTY_ERR_INVALID_PORT;
  if (int err = closeEntry(g_ports[port])) {
    UTL_vLogError("TTY_iClosePort: unable to close port %d. err=%d.\n", port, err);
    return TTY_ERR_CLOSE;
  }
  return 0;
}
