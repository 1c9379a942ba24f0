/*
 * Implements the serial transport interface with two back-ends. One forwards each call to the
 * function table of the loaded Camera Link serial library. The other opens the terminal paths it
 * was given with termios, keeps a heap-allocated descriptor holder behind the opaque port pointer,
 * and reports its own small negative statuses or errno values folded below kErrnoBase.
 * PCO_pOpenSerialTransport picks the back-end: a non-empty terminal list in the environment
 * selects termios, otherwise the library is loaded. A port pointer comes from Open and goes back
 * to Close once; the termios Close deletes the holder, so the pointer must not be used after it.
 */
#include "qvcam/pco.edge/pco_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controller/tty.h"
#include "controller/tty_line.h"
#include "qvcam/pco.edge/pco_vendor.h"

namespace {

// ---- Camera Link serial library ----

class LibraryTransport final : public CPcoSerialTransport {
 public:
  // The table pointer is kept but not owned; the loader never unloads libraries, so the table
  // outlives the transport.
  explicit LibraryTransport(const PcoClSerLib* lib) : lib_(lib) {}
  // Each method forwards to the library function of the same role and returns its status
  // untouched, so library codes reach callers as they are.
  int32_t GetNumPorts(uint32_t* count) override { return lib_->clGetNumSerialPorts(count); }
  int32_t GetManufacturerInfo(char* text, uint32_t* size, uint32_t* version) override {
    return lib_->clGetManufacturerInfo(text, size, version);
  }
  int32_t GetPortIdentifier(uint32_t index, char* text, uint32_t* size) override {
    return lib_->clGetSerialPortIdentifier(index, text, size);
  }
  int32_t Open(uint32_t index, void** port) override { return lib_->clSerialInit(index, port); }
  void Close(void* port) override { lib_->clSerialClose(port); }
  int32_t Flush(void* port) override { return lib_->clFlushPort(port); }
  int32_t Write(void* port, const uint8_t* data, uint32_t* count, uint32_t timeoutMs) override {
    return lib_->clSerialWrite(port, reinterpret_cast<const char*>(data), count, timeoutMs);
  }
  int32_t Read(void* port, uint8_t* data, uint32_t* count, uint32_t timeoutMs) override {
    return lib_->clSerialRead(port, reinterpret_cast<char*>(data), count, timeoutMs);
  }
  int32_t GetSupportedBaudRates(void* port, uint32_t* codes) override {
    return lib_->clGetSupportedBaudRates(port, codes);
  }
  int32_t SetBaudRate(void* port, uint32_t code) override { return lib_->clSetBaudRate(port, code); }
  // room is the library's in/out size, kept apart so that size still bounds the fallback text and
  // the final zero. When the library fails, the text becomes, for example, "status -7". The last
  // byte is forced to zero in every case rather than trusting the library's terminator.
  void GetErrorText(int32_t status, char* text, uint32_t size) override {
    if (!text || size == 0) return;
    text[0] = '\0';
    uint32_t room = size;
    if (lib_->clGetErrorText(status, text, &room) != 0) snprintf(text, size, "status %d", status);
    text[size - 1] = '\0';
  }

 private:
  const PcoClSerLib* lib_;
};

// ---- termios ----

// Statuses of the terminal back-end; below kErrnoBase they carry an errno.
constexpr int32_t kTtyBadIndex = -1;
constexpr int32_t kTtyBadPort = -2;
constexpr int32_t kTtyTimeout = -3;
constexpr int32_t kTtyBadRate = -4;
constexpr int32_t kErrnoBase = -1000;

// Folds errno into the range at or below kErrnoBase: errno 5 gives -1005, and GetErrorText maps it
// back with kErrnoBase - status = 5.
int32_t errnoStatus() { return kErrnoBase - errno; }

// The object behind an opaque port pointer: Open allocates one per successful open, and Close
// closes its descriptor and deletes it.
struct TtyPort {
  int fd;
};

using Clock = std::chrono::steady_clock;

// Clamped to 0 once the deadline has passed, so poll makes a non-blocking check instead of
// receiving a negative timeout, which would make it wait indefinitely.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

class TtyTransport final : public CPcoSerialTransport {
 public:
  // Port n is paths_[n]; the list is fixed at construction.
  explicit TtyTransport(std::vector<std::string> paths) : paths_(std::move(paths)) {}

  int32_t GetNumPorts(uint32_t* count) override {
    *count = static_cast<uint32_t>(paths_.size());
    return 0;
  }
  int32_t GetManufacturerInfo(char* text, uint32_t* size, uint32_t* version) override {
    if (version) *version = 0;
    return copyText("termios", text, size);
  }
  int32_t GetPortIdentifier(uint32_t index, char* text, uint32_t* size) override {
    if (index >= paths_.size()) return kTtyBadIndex;
    return copyText(paths_[index].c_str(), text, size);
  }

  int32_t Open(uint32_t index, void** port) override {
    *port = nullptr;
    if (index >= paths_.size()) return kTtyBadIndex;
    // O_NONBLOCK keeps open, read and write from blocking, and transfer waits with poll instead.
    // O_NOCTTY keeps the terminal from becoming the controlling terminal.
    int fd = open(paths_[index].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errnoStatus();
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) {
      // The status is taken before close, which could otherwise change errno.
      int32_t status = errnoStatus();
      close(fd);
      return status;
    }
    // Raw 8N1 at the first rate of the table, without flow control of either kind.
    TTY_iMakeLineSettings(t, 8, TTY_PARITY_NONE, 1, 0);
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    // Every open starts at PCO_BAUD_RATES[0], 9600 bit/s; SetBaudRate changes it afterwards.
    TTY_vSetLineRate(t, PCO_BAUD_RATES[0]);
    if (ioctl(fd, TCSETS2, &t) != 0) {
      int32_t status = errnoStatus();
      close(fd);
      return status;
    }
    *port = new TtyPort{fd};
    return 0;
  }

  // A null port is ignored.
  void Close(void* port) override {
    if (!port) return;
    auto* p = static_cast<TtyPort*>(port);
    close(p->fd);
    delete p;
  }

  int32_t Flush(void* port) override {
    if (!port) return kTtyBadPort;
    // TCIOFLUSH discards both unread input and unsent output.
    return ioctl(static_cast<TtyPort*>(port)->fd, TCFLSH, TCIOFLUSH) == 0 ? 0 : errnoStatus();
  }

  int32_t Write(void* port, const uint8_t* data, uint32_t* count, uint32_t timeoutMs) override {
    // The const_cast only lets both directions share transfer; the write direction passes data to
    // write and never stores into it.
    return transfer(port, const_cast<uint8_t*>(data), count, timeoutMs, POLLOUT);
  }

  int32_t Read(void* port, uint8_t* data, uint32_t* count, uint32_t timeoutMs) override {
    return transfer(port, data, count, timeoutMs, POLLIN);
  }

  int32_t GetSupportedBaudRates(void* port, uint32_t* codes) override {
    if (!port) return kTtyBadPort;
    *codes = (1u << PCO_BAUD_RATE_COUNT) - 1;
    return 0;
  }

  int32_t SetBaudRate(void* port, uint32_t code) override {
    if (!port) return kTtyBadPort;
    int index = -1;
    // code must be exactly one bit. For example, 0x10 selects index 4, 115200 bit/s, while 0x18 or
    // 0 matches no entry and yields kTtyBadRate.
    for (int i = 0; i < PCO_BAUD_RATE_COUNT; ++i)
      if (code == (1u << i)) index = i;
    if (index < 0) return kTtyBadRate;
    int fd = static_cast<TtyPort*>(port)->fd;
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return errnoStatus();
    TTY_vSetLineRate(t, PCO_BAUD_RATES[index]);
    // Like TCSADRAIN: what is queued still goes out at the old rate.
    return ioctl(fd, TCSETSW2, &t) == 0 ? 0 : errnoStatus();
  }

  // A status at or below kErrnoBase becomes an errno text, so -1005 gives strerror(5). Positive
  // values, and negative values other than -1 to -4 that lie above kErrnoBase, give "unknown
  // status".
  void GetErrorText(int32_t status, char* text, uint32_t size) override {
    if (!text || size == 0) return;
    const char* what = "unknown status";
    if (status == 0) what = "no error";
    else if (status == kTtyBadIndex) what = "no terminal for this port number";
    else if (status == kTtyBadPort) what = "port not open";
    else if (status == kTtyTimeout) what = "time-out";
    else if (status == kTtyBadRate) what = "baud rate not supported";
    else if (status <= kErrnoBase) what = strerror(kErrnoBase - status);
    snprintf(text, size, "%s", what);
  }

 private:
  // *size becomes the length of what was copied plus the terminator, so a truncated copy reports
  // the truncated length. A null buffer, null size or zero size returns kTtyBadIndex.
  static int32_t copyText(const char* s, char* text, uint32_t* size) {
    if (!text || !size || *size == 0) return kTtyBadIndex;
    snprintf(text, *size, "%s", s);
    *size = static_cast<uint32_t>(strlen(text) + 1);
    return 0;
  }

  // Moves *count bytes in the poll direction `events` before the time-out; *count becomes
  // what was moved.
  static int32_t transfer(void* port, uint8_t* data, uint32_t* count, uint32_t timeoutMs, short events) {
    if (!port) return kTtyBadPort;
    const int fd = static_cast<TtyPort*>(port)->fd;
    const uint32_t wanted = *count;
    uint32_t done = 0;
    // One deadline covers the whole transfer rather than each poll. A 100 ms time-out for 10 bytes
    // that arrive in pieces therefore ends 100 ms after the call, however many polls ran.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int32_t status = 0;
    while (done < wanted) {
      pollfd p{fd, events, 0};
      int r = poll(&p, 1, remainingMs(deadline));
      // A signal interrupted poll; the loop polls again with only the time that is left.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        status = errnoStatus();
        break;
      }
      if (r == 0) {
        status = kTtyTimeout;
        break;
      }
      // The same loop serves both directions: POLLIN reads, and any other event mask writes.
      ssize_t n = (events == POLLIN) ? read(fd, data + done, wanted - done) : write(fd, data + done, wanted - done);
      // A non-blocking descriptor can still report EAGAIN after poll; continuing returns to poll
      // with the remaining time.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        // A transfer of 0 bytes ends the loop and is reported as a time-out.
        status = n < 0 ? errnoStatus() : kTtyTimeout;
        break;
      }
      done += static_cast<uint32_t>(n);
    }
    *count = done;
    return status;
  }

  std::vector<std::string> paths_;
};

}  // namespace

std::shared_ptr<CPcoSerialTransport> PCO_pMakeTtyTransport(std::vector<std::string> paths) {
  return std::make_shared<TtyTransport>(std::move(paths));
}

std::shared_ptr<CPcoSerialTransport> PCO_pMakeLibraryTransport(const PcoClSerLib* lib) {
  return std::make_shared<LibraryTransport>(lib);
}

// error receives a message only when the library path is taken and loading fails; the terminal
// path leaves it untouched.
std::shared_ptr<CPcoSerialTransport> PCO_pOpenSerialTransport(std::string* error) {
  const char* ttys = getenv(PCO_TTY_ENV);
  if (ttys && *ttys) {
    std::vector<std::string> paths;
    std::string list(ttys);
    size_t start = 0;
    // Empty fields are dropped: "a,,b" gives two ports, 0 = "a" and 1 = "b", and a value of only
    // commas gives a transport with no ports. start <= size lets the field after the last comma be
    // taken, and start ends at size + 1.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      if (comma > start) paths.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
    return PCO_pMakeTtyTransport(std::move(paths));
  }
  const PcoClSerLib* lib = PCO_pClSerLib(error);
  if (!lib) return nullptr;
  return PCO_pMakeLibraryTransport(lib);
}
