#pragma once
// A client connected over loopback to the command server of this test process, with the
// console read from a pipe: the two ends a long operation listens to.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "controller/com_reply.h"
#include "controller/net.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/controller_process.h"
#include "tests/support/ini_root.h"

namespace rktest {

class ClientLink : public ConsolePipe {
 protected:
  void SetUp() override {
    ConsolePipe::SetUp();
    processRoot();
    // As a command begins: no abort acknowledged by an earlier test's.
    COM_vResetResponse();
    for (int attempt = 0; attempt < 5 && !NET_iIsConnected(); ++attempt) {
      g_NetworkPort = freeTcpPort();
      if (NET_iOpen() != 0) continue;
      ASSERT_TRUE(client.connect(g_NetworkPort, scaled(1)));
      acceptClient();
    }
    ASSERT_EQ(NET_iIsConnected(), 1);
  }
  void TearDown() override {
    // A test may have closed the server itself, which the second close reports.
    (void)NET_iClose(0);
    g_NetworkPort = 0;
    ConsolePipe::TearDown();
  }


 public:
  // Polls the server (without a client) until it has taken the connection waiting for it.
  static bool acceptClient() {
    auto t0 = std::chrono::steady_clock::now();
    while (!NET_iIsConnected()) {
      int received = 0;
      NET_iPoll(&received);
      if (secondsSince(t0) > scaled(1)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Waits until bytes from the client are waiting at the server.
  static bool waitForClientBytes() {
    pollfd fds[2];
    int n = NET_iGetPollFds(fds, 2);
    if (n < 2) return false;
    return poll(&fds[1], 1, static_cast<int>(scaled(1) * 1000)) == 1;
  }

 protected:
  // Ends the client's connection with a reset, as a client that vanishes does.
  void resetClient() {
    linger hard = {1, 0};
    setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.disconnect();
  }

  ControllerClient client;
};

// The same two ends for a test whose fixture is another one: the command server of this
// process on a free port, and a client connected to it; closed again at the end of scope.
struct LoopbackClient {
  LoopbackClient() {
    g_NetworkPort = freeTcpPort();
    connected = NET_iOpen() == 0 && client.connect(g_NetworkPort, scaled(1)) && ClientLink::acceptClient();
  }
  ~LoopbackClient() {
    // The server may never have opened, which the close reports.
    (void)NET_iClose(0);
    g_NetworkPort = 0;
  }
  // Sends bytes and waits until they are waiting at the server.
  bool send(const std::string& bytes) { return client.send(bytes) && ClientLink::waitForClientBytes(); }

  ControllerClient client;
  bool connected = false;
};

}  // namespace rktest
