/*
 * Serves a simulated USB device over a local sequenced-packet socket whose path comes from the
 * GUID and index. accept keeps one host connection at a time, dropping any earlier one, and
 * receive passes each incoming datagram to dispatch as one command. Replies go through queue and
 * flush as one datagram per IN transfer. They wait in out_ while the socket is full, and POLLOUT
 * is watched only then.
 */
#include "sim/sim_usb_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/sim_loop.h"
#include "sim/sim_socket.h"

namespace {

constexpr size_t kMaxCommand = 65536;

// Accepts only a whole decimal string from 0 to 2^30: strtol stops at the first non-digit, so
// "12x" leaves end on 'x' and fails, and an empty string fails too.
bool parseCount(const std::string& text, int* out) {
  char* end;
  long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || v < 0 || v > (1L << 30)) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

SimUsbDevice::SimUsbDevice(std::string kind, std::string name, const UsbGuid& guid, int readerSize)
    : SimDevice(std::move(kind), std::move(name)), guid_(guid), readerSize_(readerSize) {}

SimUsbDevice::~SimUsbDevice() { closeEndpoint(); }

bool SimUsbDevice::configure(const std::string& key, const std::string& value, std::string& error) {
  if (key == "index" || key == "reader") {
    int v;
    // A reader size of 0 is refused because sendText cuts every text reply to readerSize_ bytes.
    if (!parseCount(value, &v) || (key == "reader" && v == 0)) {
      error = "bad " + key + " \"" + value + "\"";
      return false;
    }
    (key == "index" ? index_ : readerSize_) = v;
    return true;
  }
  if (key == "guid") {
    if (!USBCTL_bParseGuid(value.c_str(), &guid_)) {
      error = "bad GUID \"" + value + "\"";
      return false;
    }
    return true;
  }
  return SimDevice::configure(key, value, error);
}

std::string SimUsbDevice::endpoint() const { return USBCTL_sSimSocketName(USBCTL_sGuidText(guid_), index_); }

bool SimUsbDevice::openEndpoint(std::string& error) {
  std::error_code ec;
  // Errors are ignored here and left to SIM_iListen, which reports through error if the folder is
  // missing.
  std::filesystem::create_directories((folder() / endpoint()).parent_path(), ec);
  listen_ = SIM_iListen(folder() / endpoint(), SOCK_SEQPACKET, error);
  if (listen_ < 0) return false;
  loop().watch(listen_, POLLIN, [this](short) { accept(); });
  return true;
}

void SimUsbDevice::closeEndpoint() {
  dropConnection();
  if (listen_ < 0) return;
  loop().unwatch(listen_);
  close(listen_);
  listen_ = -1;
  std::error_code ec;
  std::filesystem::remove(folder() / endpoint(), ec);
}

void SimUsbDevice::accept() {
  // Non-blocking, so neither receive nor flush ever blocks the loop.
  int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  dropConnection();
  conn_ = fd;
  ++opens_;
  // Room for the largest binary part a device may send in one datagram.
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // A datagram longer than this buffer has its excess discarded by recv, as sequenced packets are.
  inbox_.resize(kMaxCommand);  // once, for every command of every host
  loop().watch(fd, POLLIN, [this](short revents) { receive(revents); });
  onConnect();
}

void SimUsbDevice::dropConnection() {
  if (conn_ < 0) return;
  loop().unwatch(conn_);
  close(conn_);
  conn_ = -1;
  out_.clear();
  shortNext_ = -1;
}

void SimUsbDevice::receive(short revents) {
  if (revents & POLLOUT) flush();
  // POLLHUP and POLLERR also lead to recv, whose 0 or error result then drops the connection.
  if (conn_ < 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
  ssize_t n = recv(conn_, inbox_.data(), inbox_.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {  // the host has closed the device
    dropConnection();
    return;
  }
  dispatch(std::string(inbox_.data(), static_cast<size_t>(n)));
}

std::string SimUsbDevice::refusal(const std::string&) const { return "!"; }

void SimUsbDevice::sendText(std::string_view text) {
  if (text.empty()) return;
  // Cuts the reply to the reader size: with reader 128, a 200-byte reply sends its first 128
  // bytes.
  queue(std::string(text.substr(0, static_cast<size_t>(readerSize_))));
}

void SimUsbDevice::sendWords(const std::vector<uint16_t>& words) {
  // A "~{N}" header with the word count comes first, then the words little-endian; 0x1234 becomes
  // bytes 0x34, 0x12.
  sendText("~{" + std::to_string(words.size()) + "}");
  if (words.empty()) return;
  std::string bytes;
  bytes.reserve(words.size() * 2);
  for (uint16_t w : words) {
    bytes += static_cast<char>(w & 0xFF);
    bytes += static_cast<char>(w >> 8);
  }
  // The "short" request truncates only this one binary part, then resets to -1.
  if (shortNext_ >= 0 && static_cast<size_t>(shortNext_) < bytes.size()) bytes.resize(static_cast<size_t>(shortNext_));
  shortNext_ = -1;
  if (!bytes.empty()) queue(std::move(bytes));
}

void SimUsbDevice::queue(std::string datagram) {
  if (conn_ < 0) return;  // nobody to read it
  out_.push_back(std::move(datagram));
  flush();
}

void SimUsbDevice::flush() {
  while (conn_ >= 0 && !out_.empty()) {
    const std::string& d = out_.front();
    ssize_t n = send(conn_, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // The datagram stays at the front, and watching POLLOUT brings receive back to call flush once
    // the socket has room.
    if (n < 0 && errno == EAGAIN) {
      loop().setEvents(conn_, POLLIN | POLLOUT);
      return;
    }
    // An oversized datagram is reported and dropped, and the datagrams after it still go out.
    if (n < 0 && errno == EMSGSIZE) {
      fprintf(stderr, "qvsim: %s: a transfer of %zu bytes is too large for the socket; dropped\n", name().c_str(),
              d.size());
    } else if (n < 0) {
      dropConnection();
      return;
    }
    out_.pop_front();
  }
  // POLLOUT is dropped once the queue is empty, or the always-writable socket would wake the loop
  // without end.
  if (conn_ >= 0) loop().setEvents(conn_, POLLIN);
}

bool SimUsbDevice::control(const std::string& verb, const std::string& args, SimReply& reply) {
  if (verb == "short") {
    if (!parseCount(args, &shortNext_)) reply.error = "short needs a byte count";
  } else if (verb == "disconnect") {
    dropConnection();
  } else {
    return SimDevice::control(verb, args, reply);
  }
  return true;
}

std::string SimUsbDevice::state() const {
  return SimDevice::state() + " endpoint=" + endpoint() + " connected=" + (connected() ? "1" : "0") +
         " opens=" + std::to_string(opens_) + " reader=" + std::to_string(readerSize_);
}
