#pragma once
// Shared by the benchmarks that measure the running controller against raw loopback.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/net.h"
#include "tests/support/controller_process.h"

namespace rkbench {

// The controller started on a temporary root (an emulated INI plus moreIni; prepare may
// add files to the root first), past its handshake.
struct RunningController {
  rktest::ControllerRoot root;
  rktest::ControllerProcess process;
  rktest::ControllerClient client;
  bool ready = false;

  explicit RunningController(const std::string& moreIni = "", std::vector<std::string> args = {"-nopw"},
                             const std::function<void(const rktest::ControllerRoot&)>& prepare = {}) {
    int port = rktest::freeTcpPort();
    root.writeIni(rktest::emulatedIni(port, moreIni));
    if (prepare) prepare(root);
    if (!process.start(root.path(), args)) return;
    if (!client.connect(port, 30, [this] { return process.running(); })) return;
    ready = client.request("INIT,XYZ;", 60) == "\\";
  }
  ~RunningController() {
    client.send("QUIT;");
    process.waitForExit(10);
  }
};

// A plain connected pair on loopback, the writer set up as the server sets up its client.
struct RawLink {
  rktest::ControllerClient reader;
  int writer = -1;
  RawLink() {
    int port = rktest::freeTcpPort();
    int listenFd = rktest::listenLoopback(port);
    if (listenFd < 0 || !reader.connect(port, 10)) return;
    writer = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    close(listenFd);
    int size = NET_iGetSendBufferSize();
    if (setsockopt(writer, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int one = 1;
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawLink() {
    if (writer >= 0) close(writer);
  }
  // Writes all bytes with blocking sends; false when the connection failed.
  bool write(const char* data, size_t length) {
    while (length > 0) {
      ssize_t n = send(writer, data, length, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
};

}  // namespace rkbench
