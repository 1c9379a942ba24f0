// A light source that stops answering and comes back ends with its light off. The demo
// instrument on qvsim (cameras 3 and 4 on the simulated PVCAM and PCO edge libraries): the
// laser module falls silent in the middle of a laser pulse, the light engine's line is lost
// while it shines, the IO board misses a command with the lamp shutter open. Each table row
// brings the device back and checks the simulator's state: shutters closed and emission
// off, whether the controller serves on (the next command works) or exits in order. A PVCAM
// camera that keeps refusing to start its exposure is given up within a bound of its own,
// and at once on the client's "X" or its leaving, with the command's error.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/demo_instrument.h"

namespace {

namespace fs = std::filesystem;
using rktest::ControllerClient;

// A reply that waits out a device's time-out (5 s) or a camera's retries (at most 10 s).
// How long a device back from a fault may take to be seen off in the simulator's state:
// the controller asks every 2 s, so this is ample on a loaded machine.
constexpr double kLightOffSeconds = rktest::scaled(6);
// The abort acknowledgement, as it precedes the reply of an aborted command.
const std::string kAbortAck("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8);

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}


class DemoInstrument : public rktest::DemoInstrumentTest {
 protected:
  // Each test sets its instrument up, then starts the controller itself.
  bool startsInSetUp() const override { return false; }
  std::string state(const std::string& device) { return sim_->ask(device + ".state").at(0); }

  // Waits (at most seconds) until the condition holds; whether it did.
  static bool await(const std::function<bool()>& condition, double seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!condition()) {
      if (secondsSince(t0) > seconds) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
};

// ---- a light source that comes back ----

enum class Source { kLaserModule, kLightEngine, kIoBoard };
// How the row ends once the device is back: the controller serves the next command, is
// terminated, is told to quit, or shuts itself down (a lost IO board).
enum class End { kServes, kTerm, kQuit, kShutsDown };

struct ReturnRow {
  const char* name;
  Source source;
  const char* fault;       // the qvsim request that makes the device fail
  const char* operation;   // the command that runs into the fault
  const char* reply;       // the start of its reply ("" when the controller shuts down)
  const char* comeBack;    // the qvsim request that brings the device back
  End end;
  const char* next;        // kServes: the next command
  const char* nextReply;   // and its reply
};

class LightSourceComesBack : public DemoInstrument, public ::testing::WithParamInterface<ReturnRow> {
 protected:
  // The laser module: laser 1 emitting and ready for a pulse.
  void laserOn(ControllerClient& client) {
    ASSERT_EQ(client.request("SET_LASER_POWER,1,20;", kReplySeconds), "\\");
    // Its settle time (3 s) ends in the chassis check: its status entry says when.
    std::string report;
    ASSERT_TRUE(await(
        [&] {
          report += client.request("?;", kReplySeconds);
          return report.find("Z,1,2,") != std::string::npos;
        },
        kReplySeconds))
        << report;
    ASSERT_NE(field(state("pwx2"), "emission").find('1'), std::string::npos) << state("pwx2");
  }
  // The light engine: channel 0 on through its serial line.
  void engineOn(ControllerClient& client) {
    ASSERT_EQ(client.request("LLE_TRIGGER,0,1;", kReplySeconds), "\\");
    ASSERT_EQ(field(state("lcle"), "on"), "0") << state("lcle");
  }
  // The lamp shutter of the IO board (and the laser module's) open, as GET_ILL_SHUTTERS
  // numbers them (1 and 3).
  void lampOn(ControllerClient& client) {
    ASSERT_EQ(client.request("SH,5;", kReplySeconds), "\\");
    ASSERT_EQ(client.request("OSH;", kReplySeconds), "\\");
    ASSERT_TRUE(lampShutterOpen());
  }

  // Register 4 bit 0 of the IO board: its shutter channel 1, the lamp's shutter.
  bool lampShutterOpen() {
    const std::string r4 = field(state("qvio"), "r4");
    return !r4.empty() && (std::stoi(r4) & 1) != 0;
  }
  bool lightOff(Source source) {
    switch (source) {
      case Source::kLaserModule: {
        const std::string s = state("pwx2");
        return field(s, "shutters") == "0" && field(s, "emission").find('1') == std::string::npos;
      }
      case Source::kLightEngine: return field(state("lcle"), "on").empty();
      case Source::kIoBoard: return !lampShutterOpen();
    }
    return false;
  }
  std::string lightState(Source source) {
    return source == Source::kLaserModule ? state("pwx2") : source == Source::kLightEngine ? state("lcle") : state("qvio");
  }
};

TEST_P(LightSourceComesBack, WithItsLightOff) {
  const ReturnRow& row = GetParam();
  ControllerClient client = start();
  switch (row.source) {
    case Source::kLaserModule: laserOn(client); break;
    case Source::kLightEngine: engineOn(client); break;
    case Source::kIoBoard: lampOn(client); break;
  }
  if (HasFatalFailure()) return;

  if (row.source == Source::kLaserModule) {
    // The module falls silent with the pulse's shutter open.
    ASSERT_TRUE(client.send(row.operation));
    ASSERT_TRUE(await([&] { return field(state("pwx2"), "shutters") != "0"; }, kReplySeconds)) << state("pwx2");
    sim_->ask(row.fault);
  } else {
    sim_->ask(row.fault);
    ASSERT_TRUE(client.send(row.operation));
  }
  if (row.end != End::kShutsDown) {
    const std::string reply = client.readToBackslash(kReplySeconds);
    EXPECT_EQ(reply.rfind(row.reply, 0), 0u) << reply;
  } else {
    // No reply tells when the board missed the close: its count of commands to miss does.
    // Brought back before that, on a loaded machine, it would take the close after all.
    ASSERT_TRUE(await([&] { return field(lightState(row.source), "silence") == "0"; }, kReplySeconds))
        << lightState(row.source);
  }
  EXPECT_FALSE(lightOff(row.source)) << "the fault left the light on, as it was\n" << lightState(row.source);
  if (row.source == Source::kLaserModule) {
    // The module comes back only once the chassis check has given it up, its close failed.
    EXPECT_TRUE(await([&] { return client.request("GET_ACTIVE_LASER;", kReplySeconds) == "-1\\"; }, kReplySeconds));
    EXPECT_FALSE(lightOff(row.source)) << lightState(row.source);
  }
  sim_->ask(row.comeBack);

  switch (row.end) {
    case End::kServes:
      EXPECT_TRUE(await([&] { return lightOff(row.source); }, kLightOffSeconds)) << lightState(row.source);
      EXPECT_EQ(client.request(row.next, kReplySeconds), row.nextReply);
      EXPECT_TRUE(controller_.running());
      break;
    case End::kTerm:
    case End::kQuit: {
      if (row.end == End::kTerm) {
        ASSERT_TRUE(controller_.signal(SIGTERM));
      } else {
        ASSERT_EQ(client.request("QUIT;", kReplySeconds), "\\");
      }
      const std::string rest = drain(client, kReplySeconds);
      EXPECT_EQ(rest.substr(rest.size() >= 2 ? rest.size() - 2 : 0), "Q\\") << rest;
      EXPECT_EQ(controller_.waitForExit(kReplySeconds), 0) << controller_.err();
      EXPECT_TRUE(lightOff(row.source)) << lightState(row.source);
      break;
    }
    case End::kShutsDown: {
      const std::string rest = drain(client, kReplySeconds);
      EXPECT_EQ(rest.substr(rest.size() >= 2 ? rest.size() - 2 : 0), "Q\\") << rest;
      EXPECT_EQ(controller_.waitForExit(kReplySeconds), 0) << controller_.err();
      EXPECT_TRUE(lightOff(row.source)) << lightState(row.source);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LightSourceComesBack,
    ::testing::Values(
        // Silent in the middle of the pulse: the pulse ends with its error, and once the
        // module answers again its shutters close and its lasers stop emitting; a reconnect
        // brings the lasers back.
        ReturnRow{"LaserModuleSilentDuringPulseServesOn", Source::kLaserModule, "pwx2.silence", "LASERSHUT,1,6;", "!",
                  "pwx2.restore", End::kServes, "LASER_CONNECT;", "\\"},
        // The same, and the controller is terminated (or told to quit) at once: the close
        // the module owes is done at the shut-down.
        ReturnRow{"LaserModuleSilentDuringPulseThenTerm", Source::kLaserModule, "pwx2.silence", "LASERSHUT,1,6;", "!",
                  "pwx2.restore", End::kTerm, "", ""},
        ReturnRow{"LaserModuleSilentDuringPulseThenQuit", Source::kLaserModule, "pwx2.silence", "LASERSHUT,1,6;", "!",
                  "pwx2.restore", End::kQuit, "", ""},
        // The light engine's line lost while it shines: switching it off fails; once the
        // line is back the engine is switched off on it, and takes the next frame.
        ReturnRow{"LightEngineLostServesOn", Source::kLightEngine, "lcle.lose", "LLE_TRIGGER,0,0;",
                  "!LLE_TRIGGER: Unable to communicate with remote device.\n", "lcle.restore", End::kServes,
                  "LLE_PWR,1,50;", "\\"},
        ReturnRow{"LightEngineLostThenTerm", Source::kLightEngine, "lcle.lose", "LLE_TRIGGER,0,0;",
                  "!LLE_TRIGGER: Unable to communicate with remote device.\n", "lcle.restore", End::kTerm, "", ""},
        // The IO board misses one command with the lamp shutter open (the close's bit write,
        // not an idle read that may come first): the lost board shuts the controller down,
        // and the board, answering again, has its registers cleared.
        ReturnRow{"IoBoardMissesACommandShutsDownWithTheLampOff", Source::kIoBoard, "qvio.silence 1 wrb", "CSH;", "",
                  "qvio.restore", End::kShutsDown, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a PVCAM camera that keeps refusing to start ----

// How the client meets the retries: it waits, sends "X", or leaves.
enum class Client { kWaits, kAborts, kLeaves };

struct RetryRow {
  const char* name;
  Client client;
};

class RefusedExposure : public DemoInstrument, public ::testing::WithParamInterface<RetryRow> {};

TEST_P(RefusedExposure, EndsWithTheCommandsErrorAndTheLightOff) {
  const RetryRow& row = GetParam();
  // Camera 3 of the demo refuses every start of its exposures.
  const fs::path cameras = root_ / "pvcamsim-demo.conf";
  rktest::writeFile(cameras, "fail = pl_exp_start_seq 1000000\n" + rktest::readFile(cameras));
  ControllerClient client = start();
  ASSERT_EQ(client.request("SH,5;", kReplySeconds), "\\");
  client.request("?;", kReplySeconds);  // what the start-up posted

  ASSERT_TRUE(client.send("CAM_EXP,3;"));
  ASSERT_EQ(client.readExactly(1, kReplySeconds), "A");
  const std::string error = "!CAM_EXP: camera 3 did not start the exposure.\n\\";
  ControllerClient next;
  ControllerClient* served = &client;
  switch (row.client) {
    case Client::kWaits:
      // Given up within its own bound (it took two minutes).
      EXPECT_EQ(client.readToBackslash(kReplySeconds), error);
      break;
    case Client::kAborts:
      ASSERT_TRUE(client.send("X"));
      EXPECT_EQ(client.readExactly(kAbortAck.size(), kReplySeconds), kAbortAck);
      EXPECT_EQ(client.readToBackslash(kReplySeconds), error);
      break;
    case Client::kLeaves: {
      client.disconnect();
      // The next client is served, once the retries have seen the first one leave.
      ASSERT_TRUE(next.connect(port_, kReplySeconds, [&] { return controller_.running(); }));
      EXPECT_EQ(next.request("?;", kReplySeconds).back(), '\\');
      served = &next;
      break;
    }
  }
  if (row.client != Client::kLeaves) {
    const std::string report = served->request("?;", kReplySeconds);
    EXPECT_NE(report.find(",604,3,CAM_EXP: camera 3 did not start the exposure."), std::string::npos) << report;
  }
  EXPECT_EQ(served->request("VERSION;", kReplySeconds).rfind("Instrument Controller Version", 0), 0u);
  const std::string r4 = field(state("qvio"), "r4");
  EXPECT_TRUE(r4.empty() || (std::stoi(r4) & 1) == 0) << "the lamp shutter is open: " << state("qvio");
  EXPECT_EQ(field(state("pwx2"), "shutters"), "0") << state("pwx2");
}

INSTANTIATE_TEST_SUITE_P(Clients, RefusedExposure,
                         ::testing::Values(RetryRow{"ClientWaits", Client::kWaits},
                                           RetryRow{"ClientAborts", Client::kAborts},
                                           RetryRow{"ClientLeaves", Client::kLeaves}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
