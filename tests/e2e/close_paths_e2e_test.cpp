// However the controller is told to end, the light goes off. The demo instrument (every device
// on qvsim, cameras 3 and 4 on the simulated PVCAM and PCO edge libraries, whose threads start
// when the cameras open) with the lamp shutter and the laser module's shutter open and a laser
// emitting: a termination or hang-up, idle or in the middle of an operation, shuts down in
// order, and a stage controller that has stopped answering does not keep the shut-down from
// switching the light off. A busy or silent stage controller does not deafen the controller.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/demo_instrument.h"
#include "tests/support/text_count.h"

namespace {

namespace fs = std::filesystem;
using rktest::ControllerClient;


double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}


class DemoInstrument : public rktest::DemoInstrumentTest {
 protected:
  // Each test sets its instrument up, then starts the controller itself.
  bool startsInSetUp() const override { return false; }
  void TearDown() override {
    unsetenv("RK200_CLOSE_STEP_SECONDS");
    rktest::DemoInstrumentTest::TearDown();
  }

  // Cameras 3 and 4 set up through their libraries, the lamp and laser shutters open and
  // laser 1 emitting.
  void lightOn(ControllerClient& client) {
    for (const char* camera : {"3", "4"})
      ASSERT_EQ(client.request(std::string("CAM_SETUP,") + camera + ",0.01,64,64,1,1;", kReplySeconds), "\\") << camera;
    // Warmed up: a pulse of a laser not yet ready is refused, and no light would be on.
    std::string reply;
    ASSERT_TRUE(rktest::switchLaserOn(client, 1, kReplySeconds, &reply)) << reply;
    // The lamp and the laser module's shutter, as GET_ILL_SHUTTERS numbers them (1 and 3).
    ASSERT_EQ(client.request("SH,5;", kReplySeconds), "\\");
    ASSERT_EQ(client.request("OSH;", kReplySeconds), "\\");
    ASSERT_TRUE(lampShutterOpen());
    const std::string pwx2 = sim_->ask("pwx2.state").at(0);
    ASSERT_NE(field(pwx2, "shutters"), "0") << pwx2 << "\n" << controller_.out();
  }

  // Register 4 bit 0 of the IO board: its shutter channel 1, the lamp's shutter.
  bool lampShutterOpen() {
    const std::string r4 = field(sim_->ask("qvio.state").at(0), "r4");
    return !r4.empty() && (std::stoi(r4) & 1) != 0;
  }

  // Waits until the controller waits for the EX wheel (channel 1).
  bool waitsForTheWheel() { return rktest::waitsForMotor(*sim_, 1, kReplySeconds); }

  void expectLightOff() {
    EXPECT_FALSE(lampShutterOpen()) << "the lamp shutter stayed open";
    const std::string pwx2 = sim_->ask("pwx2.state").at(0);
    EXPECT_EQ(field(pwx2, "shutters"), "0") << pwx2;
    EXPECT_EQ(field(pwx2, "emission").find('1'), std::string::npos) << pwx2;
  }

};

// ---- termination and hang-up ----

struct CloseRow {
  const char* name;
  int sig;
  const char* extraIni;    // more keys of [Microscope Configuration]
  const char* operation;   // sent before the signal ("" for idle)
  const char* stageFault;  // a qvsim request before the operation ("" for none)
  bool streams;            // the operation is a scan: its start marker comes before the signal
  const char* underway;    // the stage controller hears a command beginning so once the operation
                           // runs (nullptr: the laser module opens a shutter)
  int exitCode;            // the orderly end; -1: any end, within the time
  double within;           // seconds from the signal to the exit
};

class CloseWithLightOn : public DemoInstrument, public ::testing::WithParamInterface<CloseRow> {};

TEST_P(CloseWithLightOn, EndsWithTheLightOff) {
  const CloseRow& row = GetParam();
  if (std::string(row.stageFault).size() > 0) setenv("RK200_CLOSE_STEP_SECONDS", "0.05", 1);
  ControllerClient client = start(row.extraIni);
  lightOn(client);
  if (*row.stageFault) sim_->ask(row.stageFault);
  // The signal comes once the operation runs: its scan has started, its pulse has opened the
  // laser shutter, its move has gone to the stage motor controller.
  std::string received;
  if (*row.operation) {
    sim_->newCommands("pwx2");
    sim_->newCommands("tm32");
    ASSERT_TRUE(client.send(row.operation));
    if (row.streams) {
      received = client.readExactly(2, kReplySeconds);
    } else if (row.underway) {
      ASSERT_TRUE(rktest::commandArrives(*sim_, "tm32", row.underway, kReplySeconds));
    } else {
      ASSERT_TRUE(laserShutterOpens()) << controller_.out();
    }
    ASSERT_TRUE(controller_.running());
  }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(controller_.signal(row.sig));
  received += drain(client, row.within + 5);
  if (row.streams) {
    EXPECT_EQ(received.rfind("\\S", 0), 0u) << "the scan had not started";
  }
  const int code = controller_.waitForExit(row.within + 5);
  EXPECT_LT(secondsSince(t0), row.within) << controller_.out() << controller_.err();
  if (row.exitCode >= 0) {
    EXPECT_EQ(code, row.exitCode) << controller_.out() << controller_.err();
    EXPECT_GE(received.size(), 2u);
    EXPECT_EQ(received.substr(received.size() >= 2 ? received.size() - 2 : 0), "Q\\") << received.size();
    EXPECT_NE(rktest::readFile(iniPath()).find("Bulb Age"), std::string::npos) << "the lamp hours were not saved";
  } else {
    EXPECT_GE(code, 0) << "still running";
  }
  expectLightOff();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CloseWithLightOn,
    ::testing::Values(
        CloseRow{"TermIdle", SIGTERM, "", "", "", false, nullptr, 0, 25},
        CloseRow{"HupIdle", SIGHUP, "", "", "", false, nullptr, 0, 25},
        CloseRow{"TermDuringLaserShut", SIGTERM, "", "LASERSHUT,1,600;", "", false, nullptr, 0, 25},
        CloseRow{"HupDuringZwt", SIGHUP, "", "CAM_SCANZWT,0,2,1,3,0.5,0,0,1,0,0,0,0.05,3,-1,17,1000,1;", "", true,
                 nullptr, 0, 25},
        // Its three images after the event spread over 60 s: the signal comes while it runs,
        // however slow the machine.
        CloseRow{"TermDuringDioPk", SIGTERM, "Camera Control Model = 1\n",
                 "CAM_SCANPK,3,0.02,17,1,-1,0,0,0,0,1,0,0.1,0,3,1,2,3,0.6,60,500,0,0,1,0;", "", true, nullptr, 0, 25},
        // The stage controller stops answering in the middle of a timed move: the close
        // handshake runs short and its fatal end still switches the light off.
        CloseRow{"TermDuringMoveOnASilentStage", SIGTERM, "", "RXYZT,3000,3000,100,20;", "tm32.silence", false,
                 "", -1, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a busy or silent stage controller ----

TEST_F(DemoInstrument, BusyOrSilentStageControllerDoesNotDeafenTheController) {
  ControllerClient client = start();
  // A wheel that never arrives: "X" ends the wait with the motor stopped and an error.
  sim_->ask("tm32.busy 1 on");
  sim_->newCommands("tm32");
  ASSERT_TRUE(client.send("EX,3;"));
  ASSERT_TRUE(waitsForTheWheel());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send("X"));
  std::string reply = client.readToBackslash(kReplySeconds);
  EXPECT_LT(secondsSince(t0), rktest::scaled(0.3));
  EXPECT_NE(reply.find('!'), std::string::npos) << reply;
  EXPECT_NE(reply.find("ended by the client"), std::string::npos) << reply;
  EXPECT_EQ(client.request("SYNC,1;", kReplySeconds), "\\") << "the controller serves on";

  // The same, and the client leaves: the next client is served at once.
  sim_->newCommands("tm32");
  ASSERT_TRUE(client.send("EX,2;"));
  ASSERT_TRUE(waitsForTheWheel());
  client.disconnect();
  ControllerClient next;
  ASSERT_TRUE(next.connect(port_, kReplySeconds, [&] { return controller_.running(); }));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(next.request("?;", kReplySeconds).back(), '\\');
  EXPECT_LT(secondsSince(t0), rktest::scaled(0.3));
  sim_->ask("tm32.busy 1 off");

  // Silent while idle: once an exchange has timed out the controller answers at once, a move
  // answers its error, and a termination still shuts down in order.
  const char* failed = "T3USB: error during device communication.";
  const size_t failures = rktest::countOf(controller_.err(), failed);
  sim_->ask("tm32.silence");
  // The next supervision pass (within 5 s) waits out one time-out (5 s); from then on every
  // exchange fails at once until a probe answers.
  ASSERT_TRUE(rktest::eventually([&] { return rktest::countOf(controller_.err(), failed) > failures; }, kReplySeconds))
      << controller_.err();
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(next.request("?;", kReplySeconds).back(), '\\');
  EXPECT_LT(secondsSince(t0), rktest::scaled(0.2));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(next.request("VERSION;", kReplySeconds).rfind("Instrument Controller Version", 0), 0u);
  EXPECT_LT(secondsSince(t0), rktest::scaled(0.2));
  // At most one probe's time-out (5 s) before the error.
  t0 = std::chrono::steady_clock::now();
  reply = next.request("AX,100;", kReplySeconds);
  EXPECT_EQ(reply.rfind("!", 0), 0u) << reply;
  EXPECT_LT(secondsSince(t0), 5 + rktest::scaled(0.3));
  EXPECT_TRUE(controller_.running()) << "a silent stage controller is no power loss";
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(controller_.signal(SIGTERM));
  EXPECT_EQ(drain(next, kReplySeconds), "Q\\");
  EXPECT_EQ(controller_.waitForExit(kReplySeconds), 0) << controller_.out() << controller_.err();
  EXPECT_LT(secondsSince(t0), 25);
}

}  // namespace
