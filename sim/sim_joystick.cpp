/*
 * Simulates a joystick whose endpoint is a named pipe that the simulator itself holds open for
 * reading and writing. Axis and button requests are written into that pipe as 8-byte events.
 * openEndpoint recreates the pipe and writes the full initial state. send writes one change; when
 * the pipe is full because no host reads, it drains the pipe and rewrites the whole current state
 * from axes_ and buttons_, which state() also reports.
 */
#include "sim/sim_joystick.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sim/sim_text.h"

namespace {

constexpr int kButton = 0x01;
constexpr int kAxis = 0x02;
constexpr int kInitial = 0x80;
constexpr int kLargestValue = 32767;


// Milliseconds since the first call, truncated to 32 bits, so the first event carries a time near
// 0.
uint32_t milliseconds() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

SimJoystick::SimJoystick(std::string name) : SimDevice("joystick", std::move(name)) {}

// closeEndpoint returns at once when fd_ is -1, so this does nothing after stop or lose.
SimJoystick::~SimJoystick() { closeEndpoint(); }

bool SimJoystick::configure(const std::string& key, const std::string& value, std::string& error) {
  if (key == "index") {
    // The index is 0..99; index=2 gives the endpoint input/js2.
    if (!SIM_bParseInt(value, 0, 99, &index_)) {
      error = "bad index \"" + value + "\"";
      return false;
    }
    return true;
  }
  return SimDevice::configure(key, value, error);
}

std::string SimJoystick::endpoint() const { return "input/js" + std::to_string(index_); }

bool SimJoystick::openEndpoint(std::string& error) {
  std::filesystem::path path = folder() / endpoint();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Removes any stale file at the path, since mkfifo fails on an existing name.
  std::filesystem::remove(path, ec);
  if (mkfifo(path.c_str(), 0666) != 0) {
    error = "cannot make the pipe " + path.string() + ": " + strerror(errno);
    return false;
  }
  // Held for reading and writing: opening needs no reader, and the pipe never reports an end
  // while the simulator has it.
  fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    error = "cannot open the pipe " + path.string() + ": " + strerror(errno);
    std::filesystem::remove(path, ec);
    return false;
  }
  // Every open or reopen starts with the initial-state events flagged 0x80, which stay buffered
  // for a host that opens the pipe later.
  writeAll(true);
  return true;
}

void SimJoystick::closeEndpoint() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  std::error_code ec;
  std::filesystem::remove(folder() / endpoint(), ec);
}

bool SimJoystick::write(int type, int number, int value) {
  uint32_t t = milliseconds();
  // Goes through int16_t, so -1 becomes 0xFFFF and is written low byte first as FF FF.
  uint16_t v = static_cast<uint16_t>(static_cast<int16_t>(value));
  unsigned char e[8] = {static_cast<unsigned char>(t),       static_cast<unsigned char>(t >> 8),
                        static_cast<unsigned char>(t >> 16), static_cast<unsigned char>(t >> 24),
                        static_cast<unsigned char>(v),       static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(type),    static_cast<unsigned char>(number)};
  // A pipe write of 8 bytes is whole or not at all.
  if (::write(fd_, e, sizeof e) != static_cast<ssize_t>(sizeof e)) return false;
  // events_ counts only writes that succeeded.
  ++events_;
  return true;
}

void SimJoystick::writeAll(bool initial) {
  const int flag = initial ? kInitial : 0;
  for (int i = 0; i < kAxes; ++i) write(kAxis | flag, i, axes_[static_cast<size_t>(i)]);
  for (int i = 0; i < kButtons; ++i) write(kButton | flag, i, buttons_[static_cast<size_t>(i)]);
}

void SimJoystick::send(int type, int number, int value) {
  // Does nothing when no pipe is open (lost or stopped). A successful write needs no recovery.
  if (fd_ < 0 || write(type, number, value)) return;
  // Nobody reads: the old events go, the whole newest state takes their place.
  unsigned char drop[4096];
  // The pipe is nonblocking, so this loop ends once the pipe is empty and read fails.
  while (read(fd_, drop, sizeof drop) > 0) {
  }
  // Rewritten as plain events without the 0x80 flag.
  writeAll(false);
}

bool SimJoystick::control(const std::string& verb, const std::string& args, SimReply& reply) {
  std::vector<std::string> w = SIM_Words(args);
  int n = 0, value = 0;
  if (verb == "axis") {
    if (w.size() != 2 || !SIM_bParseInt(w[0], 0, kAxes - 1, &n) ||
        !SIM_bParseInt(w[1], -kLargestValue, kLargestValue, &value)) {
      reply.error = "axis needs an axis (0-2) and a value (-32767..32767)";
      return true;
    }
    // The value is stored before sending, so a rewrite after a full pipe already includes it.
    axes_[static_cast<size_t>(n)] = value;
    send(kAxis, n, value);
  } else if (verb == "button") {
    if (w.size() != 2 || !SIM_bParseInt(w[0], 0, kButtons - 1, &n) || !SIM_bParseInt(w[1], 0, 1, &value)) {
      reply.error = "button needs a button (0-3) and 0 or 1";
      return true;
    }
    buttons_[static_cast<size_t>(n)] = value;
    send(kButton, n, value);
  } else {
    return SimDevice::control(verb, args, reply);
  }
  return true;
}

std::string SimJoystick::state() const {
  int buttons = 0;
  for (int i = 0; i < kButtons; ++i) buttons |= buttons_[static_cast<size_t>(i)] << i;
  return SimDevice::state() + " endpoint=" + endpoint() + " axes=" + std::to_string(axes_[0]) + "," +
         std::to_string(axes_[1]) + "," + std::to_string(axes_[2]) + " buttons=" + std::to_string(buttons) +
         " events=" + std::to_string(events_);
}
