#pragma once
// End-to-end fixture: the real controller on a temporary root folder, talked to over TCP
// on 127.0.0.1 and through its console input, as the imaging client and the operator do.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/controller_process.h"
#include "tests/support/wait_scale.h"

namespace rktest {

// Whether done() comes true within seconds (looked at every 20 ms).
template <typename Done>
bool eventually(Done done, double seconds = scaled(3)) {
  auto t0 = std::chrono::steady_clock::now();
  while (!done()) {
    if (secondsSince(t0) > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Switches laser n on at 20 % and waits until a short pulse of it goes through: false, with the
// last pulse's reply in *reply, when none did within seconds.
inline bool switchLaserOn(ControllerClient& client, int n, double seconds, std::string* reply) {
  const std::string number = std::to_string(n);
  *reply = client.request("SET_LASER_POWER," + number + ",20;", seconds);
  if (*reply != "\\") return false;
  return eventually([&] {
    *reply = client.request("LASERSHUT," + number + ",0.001;", seconds);
    return !reply->empty() && (*reply)[0] != '!';
  }, seconds);
}

class ControllerTest : public ::testing::Test {
 protected:
  // A step of a test: a few seconds on an idle machine.
  static constexpr double kTimeout = scaled(3);

  // Starts the controller ("-nopw" and args) on an emulated INI with a free port (plus
  // moreIni) and waits until its port accepts connections. A port taken by someone else
  // between choosing and binding it is retried with another.
  void start(const std::vector<std::string>& args = {}, const std::string& moreIni = "");
  // Starts the controller without waiting for its port (for runs that end early).
  void launch(const std::vector<std::string>& args, const std::string& ini);
  // A new client connection (retried until the port accepts).
  ControllerClient connect();
  // A connected client past the handshake: "INIT,XYZ;" answered with its lone backslash.
  ControllerClient connectAndInit();
  // The orderly end without an operator (the retract question reads as "no"): "QUIT;"
  // answered, then "Q" and exit code 0.
  void quit(ControllerClient& client);

  ControllerRoot root;
  ControllerProcess controller;
  int port = 0;
};

}  // namespace rktest
