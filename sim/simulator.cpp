/*
 * Runs the simulated devices of one folder and serves the text control socket that drives them.
 * addDevice turns a description into a device through the kind registry and gives the device a
 * name lookup into this simulator. start creates the folder and the listening socket, starts each
 * device on the shared loop, and only then watches the socket. Each client keeps an input buffer
 * and an output buffer: complete lines go through request, and their formatted replies are queued
 * and written out as the socket accepts them. shutdown undoes start and returns at once on a
 * second call.
 */
#include "sim/simulator.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sim/sim_registry.h"
#include "sim/sim_socket.h"

namespace {

// A client whose unfinished line grows past this many bytes is disconnected.
constexpr size_t kMaxRequest = 4096;

bool validName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// Strips spaces, tabs and carriage returns from both ends, so "ping\r" becomes "ping"; a blank
// string gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string SIM_sFormatReply(const SimReply& reply) {
  std::string out;
  for (const std::string& l : reply.lines) out += l + "\n";
  // For example, lines {"pong"} with no error format as "pong\nok\n".
  out += reply.error.empty() ? "ok\n" : "error " + reply.error + "\n";
  return out;
}

Simulator::Simulator(std::filesystem::path folder) : folder_(std::move(folder)) {}

Simulator::~Simulator() { shutdown(); }

bool Simulator::addDevice(const std::string& description, std::string& error) {
  // For example, "xkeys:pad1,product=0429" gives head "xkeys:pad1", kind "xkeys" and name "pad1";
  // plain "xkeys" is named after its kind.
  std::string head = description.substr(0, description.find(','));
  std::string kind = head.substr(0, head.find(':'));
  std::string name = head.find(':') == std::string::npos ? kind : head.substr(head.find(':') + 1);
  const SimDeviceKind* k = SIM_FindDeviceKind(kind);
  if (!k) {
    error = "unknown device kind \"" + kind + "\"";
    return false;
  }
  if (!validName(name)) {
    error = "bad device name \"" + name + "\" (letters, digits, - and _)";
    return false;
  }
  std::unique_ptr<SimDevice> device = k->create(name);
  // at sits on the comma before each option. For "a:b,x=1,y=2", at is 3, next is 7 and the option
  // is "x=1"; the last option runs to the end. A trailing comma yields an empty option with no
  // '=', which is refused.
  size_t at = head.size();
  while (at < description.size()) {
    size_t next = description.find(',', at + 1);
    std::string option = description.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    size_t eq = option.find('=');
    if (eq == std::string::npos) {
      error = "option \"" + option + "\" of " + name + " is not key=value";
      return false;
    }
    if (!device->configure(option.substr(0, eq), option.substr(eq + 1), error)) return false;
    at = next == std::string::npos ? description.size() : next;
  }
  return addDevice(std::move(device), error);
}

bool Simulator::addDevice(std::unique_ptr<SimDevice> device, std::string& error) {
  // A duplicate name is refused before the device is kept, and devices_ stays unchanged.
  if (this->device(device->name())) {
    error = "two devices named \"" + device->name() + "\"";
    return false;
  }
  device->setDirectory([this](const std::string& name) { return this->device(name); });
  devices_.push_back(std::move(device));
  return true;
}

SimDevice* Simulator::device(const std::string& name) const {
  for (const auto& d : devices_)
    if (d->name() == name) return d.get();
  return nullptr;
}

bool Simulator::start(std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) {
    error = "cannot create " + folder_.string() + ": " + ec.message();
    return false;
  }
  // The control socket first: a live one means another run serves the folder, whose files
  // must stay untouched. Requests wait in its backlog until the devices are up.
  control_ = SIM_iListen(folder_ / "control", SOCK_STREAM, error);
  if (control_ < 0) return false;
  for (const auto& d : devices_)
    if (!d->start(loop_, folder_, error)) return false;
  // If a device fails to start, control_ is already set, so shutdown still closes the socket,
  // removes it and stops the devices.
  loop_.watch(control_, POLLIN, [this](short) { acceptClient(); });
  return true;
}

void Simulator::run() {
  loop_.run();
  // After this, control_ is -1, so the destructor's own call to shutdown does nothing.
  shutdown();
}

void Simulator::shutdown() {
  if (control_ < 0) return;  // not started, or shut down already
  for (auto& [fd, client] : clients_) close(fd);
  clients_.clear();
  close(control_);
  control_ = -1;
  std::error_code ec;
  std::filesystem::remove(folder_ / "control", ec);
  for (const auto& d : devices_) d->stop();
  std::filesystem::remove(folder_ / "usb", ec);  // only when empty
}

SimReply Simulator::request(const std::string& line) {
  SimReply reply;
  std::string text = trim(line);
  size_t blank = text.find_first_of(" \t");
  std::string word = text.substr(0, blank);
  std::string args = blank == std::string::npos ? "" : trim(text.substr(blank));
  // A dot sends the request to a device: "pad1.press 3 2" goes to "pad1" with verb "press" and
  // args "3 2". A false return from control means the device does not know the verb.
  size_t dot = word.find('.');
  if (dot != std::string::npos) {
    SimDevice* d = device(word.substr(0, dot));
    std::string verb = word.substr(dot + 1);
    if (!d) reply.error = "no device \"" + word.substr(0, dot) + "\"";
    else if (!d->control(verb, args, reply)) reply.error = "unknown request \"" + verb + "\" for " + d->name();
  } else if (word == "ping") {
    reply.lines.push_back("pong");
  } else if (word == "devices") {
    for (const auto& d : devices_) reply.lines.push_back(d->name() + " " + d->kind() + " " + d->endpoint());
  } else if (word == "state") {
    for (const auto& d : devices_) reply.lines.push_back(d->name() + " " + d->state());
  } else if (word == "quit") {
    stop();
  } else {
    reply.error = "unknown request \"" + word + "\"";
  }
  return reply;
}

void Simulator::acceptClient() {
  // A failed accept is ignored, and the listening socket stays watched.
  int fd = accept4(control_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  clients_[fd] = Client{};
  loop_.watch(fd, POLLIN, [this, fd](short revents) { serveClient(fd, revents); });
}

void Simulator::closeClient(int fd) {
  loop_.unwatch(fd);
  close(fd);
  clients_.erase(fd);
}

void Simulator::serveClient(int fd, short revents) {
  Client& c = clients_[fd];
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // recv returning 0, or an error other than EAGAIN, closes the client. EAGAIN only means there
    // is nothing to read now.
    if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
      closeClient(fd);
      return;
    }
    if (n > 0) c.in.append(buf, static_cast<size_t>(n));
    size_t eol;
    // Each complete line is answered in order; a partial line stays in c.in for the next read.
    while ((eol = c.in.find('\n')) != std::string::npos) {
      std::string line = c.in.substr(0, eol);
      c.in.erase(0, eol + 1);
      c.out += SIM_sFormatReply(request(line));
    }
    // The check runs after complete lines are taken out, so only unterminated text counts.
    if (c.in.size() > kMaxRequest) {
      closeClient(fd);
      return;
    }
  }
  while (!c.out.empty()) {
    ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Whatever the socket did not take stays in c.out, and POLLOUT is added below so the client is
    // served again when it can take more.
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      closeClient(fd);
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
  loop_.setEvents(fd, c.out.empty() ? POLLIN : POLLIN | POLLOUT);
}
