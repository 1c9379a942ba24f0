/*
 * Reads a Linux joystick device without blocking and keeps the last known axes and buttons.
 * JYS_iGetJoystickPosition opens the device when it is closed, no sooner than one second after the
 * last attempt, and asks the main loop to wake it for the next try. It then drains every waiting
 * event into the shared state and copies that state out. A read can end in the middle of a record,
 * so the leftover bytes are kept and put in front of the next read. The end of the stream or a
 * read failure closes the device, and a later call reopens it.
 */
#include "stage/jys_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/utl.h"
#include "controller/in_core.h"

namespace {

// One record of the Linux joystick interface: 32-bit time in ms, signed 16-bit value, type
// and number, little-endian.
constexpr int kEventSize = 8;
constexpr int kButtonEvent = 0x01;
constexpr int kAxisEvent = 0x02;
constexpr int kInitialState = 0x80;
// Axis values run from -32768 to 32767, and adding the offset maps them to 0..65535: -32768
// becomes 0 and 0 becomes 32768.
constexpr int kAxisOffset = 32768;
constexpr double kReopenSeconds = 1.0;

int s_fd = -1;
// Far in the past, so the first open is never held back.
double s_lastOpen = -1e300;
JoystickPosition s_state;
unsigned char s_partial[kEventSize];
int s_partialLength = 0;

void closeDevice() {
  if (s_fd < 0) return;
  MAIN_vUnwatchDescriptor(s_fd);
  close(s_fd);
  s_fd = -1;
  s_partialLength = 0;
}

void apply(const unsigned char* e) {
  int16_t value = static_cast<int16_t>(static_cast<uint16_t>(e[4] | (e[5] << 8)));
  // Records sent at open have the initial-state bit added to their type; masking it off applies
  // them like live events.
  int type = e[6] & ~kInitialState;
  int number = e[7];
  if (type == kAxisEvent) {
    unsigned v = static_cast<unsigned>(value + kAxisOffset);
    if (number == 0) s_state.x = v;
    else if (number == 1) s_state.y = v;
    else if (number == 2) s_state.z = v;
  } else if (type == kButtonEvent && number < 32) {
    // Only buttons 0 to 31 reach here, each kept as one bit of the 32-bit mask.
    if (value) s_state.buttons |= 1u << number;
    else s_state.buttons &= ~(1u << number);
  }
}

bool open() {
  double now = UTL_dGetSeconds(0);
  // Example: an open tried at 10.0 and again at 10.3 gives a wait of 0.7, so the main loop is
  // asked to wake then and the device stays closed.
  double wait = s_lastOpen + kReopenSeconds - now;
  if (wait > 0) {
    MAIN_vWakeBy(wait);
    return false;
  }
  s_lastOpen = now;
  s_fd = ::open(JYS_sJoystickDevicePath(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (s_fd < 0) {
    MAIN_vWakeBy(kReopenSeconds);
    return false;
  }
  // A reopened device reports its state again through initial-state events, so the old state is
  // cleared.
  s_state = JoystickPosition{};
  s_partialLength = 0;
  MAIN_vWatchDescriptor(s_fd);
  return true;
}

// Reads every waiting event: JYS_JOY_OK, or the failure after closing the device.
int drain() {
  for (;;) {
    unsigned char buf[64 * kEventSize];
    // Bytes of a record cut off by the previous read go first, so the new bytes complete it.
    memcpy(buf, s_partial, static_cast<size_t>(s_partialLength));
    ssize_t n = read(s_fd, buf + s_partialLength, sizeof buf - static_cast<size_t>(s_partialLength));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return JYS_JOY_OK;
    if (n <= 0) {
      // The end of the stream (the writer has gone) or a device that was pulled.
      int result = (n == 0 || errno == ENODEV) ? JYS_JOY_UNPLUGGED : JYS_JOY_UNRECOGNIZED;
      closeDevice();
      return result;
    }
    int total = s_partialLength + static_cast<int>(n);
    // Example: 3 leftover bytes and 22 read make 25, so 24 bytes (three records) are applied and 1
    // byte is kept.
    int whole = total - total % kEventSize;
    for (int at = 0; at < whole; at += kEventSize) apply(buf + at);
    s_partialLength = total - whole;
    memcpy(s_partial, buf + whole, static_cast<size_t>(s_partialLength));
  }
}

}  // namespace

const char* JYS_sJoystickDevicePath() {
  // Static so the returned pointer stays valid after the call; each call assigns the string again.
  static std::string path;
  const char* dir = getenv("RK200_USB_SIM_DIR");
  path = (dir && *dir) ? std::string(dir) + "/input/js0" : "/dev/input/js0";
  return path.c_str();
}

int JYS_iGetJoystickPosition(JoystickPosition* pos) {
  if (s_fd < 0 && !open()) return JYS_JOY_UNPLUGGED;
  int result = drain();
  // On a failure the caller's position is left untouched.
  if (result == JYS_JOY_OK) *pos = s_state;
  return result;
}

void JYS_vCloseJoystickDevice() {
  closeDevice();
  // Closed on purpose, the device may be opened again at once.
  s_lastOpen = -1e300;
}
