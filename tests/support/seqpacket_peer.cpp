/*
 * Plays a USB device's far end inside the test process. The constructor binds and listens on a
 * SOCK_SEQPACKET socket and starts serve() on its own thread. That thread accepts one host at a
 * time, records each datagram under the mutex and answers it with the handler's datagrams. send()
 * and hangUp() act on the current connection from the test's thread. The destructor wakes the poll
 * through an eventfd before joining, so descriptors are closed only once the thread has stopped.
 */
#include "tests/support/seqpacket_peer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "common/usbctl.h"
#include "sim/sim_socket.h"
#include "tests/support/wait_scale.h"

namespace rktest {

namespace {

sockaddr_un unixAddress(const std::filesystem::path& path) {
  sockaddr_un addr;
  // Throws when SIM_bUnixAddress rejects the path, before any socket is made.
  if (!SIM_bUnixAddress(path, &addr)) throw std::runtime_error("socket path too long");
  return addr;
}

}  // namespace

std::filesystem::path usbSocketPath(const std::filesystem::path& simDir, const std::string& guidText, int index) {
  return simDir / USBCTL_sSimSocketName(guidText, index);
}

void leaveStaleSocket(const std::filesystem::path& path, int type) {
  std::filesystem::create_directories(path.parent_path());
  sockaddr_un addr = unixAddress(path);
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  // The socket is bound but never listened on, and it is closed without unlinking, so the file
  // stays behind with no one accepting on it.
  bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  if (!bound) throw std::runtime_error("cannot bind " + path.string());
}

SeqpacketPeer::SeqpacketPeer(const std::filesystem::path& path, Handler handler)
    : path_(path), handler_(std::move(handler)) {
  std::filesystem::create_directories(path.parent_path());
  sockaddr_un addr = unixAddress(path);
  listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 4) != 0)
    throw std::runtime_error("cannot listen on " + path.string());
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

SeqpacketPeer::~SeqpacketPeer() {
  stop_ = true;
  uint64_t one = 1;
  // Makes the eventfd readable, which ends serve()'s poll that has no time-out; stop_ is set first
  // so the loop then exits.
  ssize_t n = write(wake_, &one, sizeof one);
  (void)n;
  thread_.join();
  if (conn_ >= 0) close(conn_);
  close(listen_);
  close(wake_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::vector<std::string> SeqpacketPeer::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void SeqpacketPeer::send(const std::string& datagram) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(rktest::scaled(0.5)));
  while (conn_ < 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (::send(conn_, datagram.data(), datagram.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(datagram.size()))
    throw std::runtime_error("seqpacket send failed");
}

void SeqpacketPeer::hangUp() {
  // shutdown() rather than close(): the serving thread still polls the descriptor.
  int fd = conn_;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void SeqpacketPeer::serve() {
  while (!stop_) {
    int fd = conn_;
    pollfd p[3] = {{wake_, POLLIN, 0}, {listen_, POLLIN, 0}, {fd, POLLIN, 0}};
    // Only the first two descriptors are polled while no host is connected.
    if (poll(p, fd >= 0 ? 3 : 2, -1) <= 0) continue;
    if (p[1].revents & POLLIN) {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // A newer host replaces the old connection, whose descriptor is closed here.
        int old = conn_.exchange(c);
        if (old >= 0) close(old);
      }
      continue;
    }
    // fd is the snapshot taken before poll, so a connection accepted meanwhile is read on the next
    // pass.
    if (fd < 0 || !(p[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    std::string command(65536, '\0');
    ssize_t n = recv(fd, command.data(), command.size(), MSG_DONTWAIT);
    // Both a zero read after hangUp()'s shutdown and a host that closed end here.
    if (n <= 0) {
      conn_ = -1;  // the host has gone; its descriptor is closed here
      close(fd);
      continue;
    }
    command.resize(static_cast<size_t>(n));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(command);
    }
    for (const std::string& d : handler_(command)) ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
  }
}

}  // namespace rktest
