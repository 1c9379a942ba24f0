/*
 * Serial transport shared by the serial models. openEndpoint makes a pseudo-terminal, links its
 * slave as <folder>/COMn and watches the master on the event loop. receive reads what arrived and
 * passes it to onBytes, which gathers it in pending_ and dispatches each complete,
 * terminator-ended command; sendBytes writes replies back on the master. closeEndpoint undoes the
 * open and empties the buffer. Because it resets every descriptor to -1, it can run both on an
 * explicit close and again from the destructor.
 */
#include "sim/sim_serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/sim_line_io.h"
#include "sim/sim_loop.h"

SimSerialDevice::SimSerialDevice(std::string kind, std::string name, int port, std::string terminator)
    : SimDevice(std::move(kind), std::move(name)), port_(port), terminator_(std::move(terminator)) {}

SimSerialDevice::~SimSerialDevice() { closeEndpoint(); }

// Accepts "COM7", "com7" or "7"; every other key goes to SimDevice.
bool SimSerialDevice::configure(const std::string& key, const std::string& value, std::string& error) {
  if (key != "port") return SimDevice::configure(key, value, error);
  const char* digits = value.c_str();
  if (strncasecmp(digits, "COM", 3) == 0) digits += 3;
  char* end;
  long n = strtol(digits, &end, 10);
  // Refuses an empty number, trailing text and anything outside 1..99, such as "COM0", "COM100" or
  // "COM3x".
  if (end == digits || *end || n < 1 || n > 99) {
    error = "bad port \"" + value + "\"";
    return false;
  }
  port_ = static_cast<int>(n);
  return true;
}

std::string SimSerialDevice::endpoint() const { return "COM" + std::to_string(port_); }

bool SimSerialDevice::openEndpoint(std::string& error) {
  // port_ stays 0 when neither the constructor nor a port= option named a port.
  if (port_ < 1) {
    error = name() + " needs port=COMn";
    return false;
  }
  if (!SIM_bOpenPty(O_NONBLOCK, &master_, &slave_, &slavePath_)) {
    error = "cannot make a pseudo-terminal: " + std::string(strerror(errno));
    return false;
  }
  std::filesystem::path link = folder() / endpoint();
  std::error_code ec;
  // Only an existing symlink at the COMn name is replaced. A regular file there makes
  // create_symlink fail, which is reported below.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec))) std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(slavePath_, link, ec);
  if (ec) {
    error = "cannot link " + link.string() + ": " + ec.message();
    closeEndpoint();
    return false;
  }
  // The callback captures this, which is why closeEndpoint unwatches the master before closing it.
  loop().watch(master_, POLLIN, [this](short) { receive(); });
  return true;
}

void SimSerialDevice::closeEndpoint() {
  if (master_ >= 0) {
    // Removes the link only while it still points at this device's slave, so a link pointing
    // elsewhere is left alone.
    if (!slavePath_.empty()) {
      std::error_code ec;
      std::filesystem::path link = folder() / endpoint();
      if (std::filesystem::read_symlink(link, ec) == slavePath_) std::filesystem::remove(link, ec);
    }
    loop().unwatch(master_);
    close(master_);
  }
  if (slave_ >= 0) close(slave_);
  // Reset to -1 so that a later call, such as the one from the destructor, closes nothing twice.
  master_ = slave_ = -1;
  slavePath_.clear();
  pending_.clear();
}

void SimSerialDevice::receive() {
  char buf[4096];
  // The master is non-blocking: an empty read or an error gives n <= 0 and is ignored.
  ssize_t n = read(master_, buf, sizeof buf);
  if (n > 0) onBytes(std::string_view(buf, static_cast<size_t>(n)));
}

void SimSerialDevice::onBytes(std::string_view bytes) {
  pending_.append(bytes);
  size_t at;
  // With an empty terminator nothing is ever dispatched and bytes only pile up in pending_. With
  // "\r\n", the pending text "A\r\nB" dispatches "A\r\n" and keeps "B" for the next read.
  while (!terminator_.empty() && (at = pending_.find(terminator_)) != std::string::npos) {
    std::string command = pending_.substr(0, at + terminator_.size());
    pending_.erase(0, at + terminator_.size());
    dispatch(command);
  }
}

void SimSerialDevice::sendBytes(std::string_view bytes) {
  // A pseudo-terminal takes a few kilobytes at once, far more than any reply.
  while (master_ >= 0 && !bytes.empty()) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    // An interrupted write is retried; any other failure, EAGAIN on a full buffer included, drops
    // the rest of the reply.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Without a slave descriptor the settings come back default-constructed; state() prints the line
// fields only when valid is set.
SimLineSettings SimSerialDevice::line() const { return slave_ >= 0 ? SIM_ReadLineSettings(slave_) : SimLineSettings{}; }

std::string SimSerialDevice::state() const {
  SimLineSettings l = line();
  std::string s = SimDevice::state() + " endpoint=" + endpoint();
  if (l.valid) {
    s += " baud=" + std::to_string(l.baud) + " stopbits=" + std::to_string(l.stopBits) +
         " xonxoff=" + (l.xonxoff ? "1" : "0");
  }
  return s;
}
