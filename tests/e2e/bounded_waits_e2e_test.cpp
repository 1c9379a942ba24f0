// Every wait ends: a client that leaves in the middle of a long operation aborts it (the
// light goes off and the next client is served at once), hostile durations are refused or
// cut, and a close request ends pulses, motor waits and held keys, so that the controller
// shuts down in order. Against the simulated devices of qvsim.
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/scan_stream.h"
#include "tests/support/stage_sim.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;

const char kAbortAck[] = "\xFF\xFF\x01\x01\xFE\xFE\x02\x02";

// Generous against the loaded machine; each is far below the waits the operations asked for.
constexpr double kLightOffSeconds = rktest::scaled(0.3);
constexpr double kServedSeconds = rktest::scaled(0.5);
constexpr double kShutDownSeconds = rktest::scaled(1.5);

const char kCameras[] = "Photosensor Type = 0\n[Camera]\nCamera Type = 99\n[Camera 2]\nCamera Type = 99\n";

// The lamp and the camera shutter on the IO board, the laser shutter of the laser module.
const char kShutters[] =
    "[Shutter Configuration]\nNumber of Illumination Shutters = 2\nNumber of Emission Shutters = 1\n"
    "[Illumination Shutter 1]\nShutter Name = LAMP\nController Type = 4\nLight Source Type = 100\nChannel = 2\n"
    "[Illumination Shutter 2]\nShutter Name = LASER\nController Type = 3\nLight Source Type = 104\n"
    "[Emission Shutter 1]\nShutter Name = CAM\nController Type = 4\nLight Source Type = 110\nChannel = 1\n";

const char kOneLaser[] =
    "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 2\n"
    "[Laser 1]\nName = 488\nChannel = 1\nWavelength = 488\nBandpass = 4\nMaximum Power (mw) = 50\n"
    "[Laser 2]\nName = 561\nChannel = 2\nWavelength = 561\nBandpass = 4\nMaximum Power (mw) = 50\n";

// The last of the commands that begin with prefix ("" if none).
std::string lastWith(const Strings& sent, const std::string& prefix) {
  for (auto c = sent.rbegin(); c != sent.rend(); ++c)
    if (c->rfind(prefix, 0) == 0) return *c;
  return "";
}

class BoundedWaits : public rktest::ControllerTest {
 protected:
  void TearDown() override {
    unsetenv("RK200_USB_SIM_DIR");
    unsetenv("RK200_LASER_WARMUP_SECONDS");
  }
  void startSimulator(const Strings& devices) {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", devices);
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  // The whole instrument on the simulated stage motor controller, IO board and laser module,
  // with the laser module's warm-up cut short.
  ControllerClient startInstrument(const std::string& more = "") {
    startSimulator({"tm32", "qvio", "pwx2"});
    setenv("RK200_LASER_WARMUP_SECONDS", "0", 1);
    rktest::writeEmulatorImage(root.path(), 64, 64, 1000);
    rktest::writeEmulatorImage(root.path(), 32, 32, 2000);
    port = rktest::freeTcpPort();
    launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
                   std::to_string(port) + "\nKeypad Type = 0\n" + kCameras + rktest::kScanFilterWheels +
                   rktest::stageAxesIni() + "[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_TM32) +
                   rktest::usbTimeout() + USBCTL_sGuidText(USBCTL_GUID_PWX2) + rktest::usbTimeout() +
                   "[MIC]\nChassis Model = 4\n" + kOneLaser + kShutters + more);
    ControllerClient client = connectAndInit();
    EXPECT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
    return client;
  }
  // Switches laser n on and waits until it is ready (a short pulse is then taken).
  bool laserReady(ControllerClient& client, int n) {
    const std::string number = std::to_string(n);
    std::string reply = client.request("SET_LASER_POWER," + number + ",20;");
    EXPECT_EQ(reply, "\\");
    bool ready = rktest::eventually([&] {
      // A pulse answers the time it took.
      reply = client.request("LASERSHUT," + number + ",0.001;");
      return !reply.empty() && reply[0] != '!' && reply.back() == '\\';
    }, kTimeout);
    EXPECT_TRUE(ready) << reply << "\n" << controller.out() << controller.err();
    return ready;
  }
  // The device's commands so far, without their final CR.
  Strings commands(const std::string& device) {
    Strings lines = sim->transcript(device);
    for (std::string& line : lines)
      if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\\r") == 0) line.resize(line.size() - 2);
    return lines;
  }
  // Whether the device's transcript comes to satisfy done within seconds.
  bool transcriptBecomes(const std::string& device, const std::function<bool(const Strings&)>& done,
                         double seconds) {
    return rktest::eventually([&] { return done(commands(device)); }, seconds);
  }
  // Whether a new client is answered "VERSION;" within seconds.
  bool newClientServed(double seconds) {
    auto t0 = std::chrono::steady_clock::now();
    ControllerClient next;
    if (!next.connect(port, seconds)) return false;
    std::string reply = next.request("VERSION;", seconds);
    return !reply.empty() && reply.back() == '\\' && reply[0] != '!' && rktest::secondsSince(t0) < seconds;
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

// The laser module's shutter is open after the last "wss" with a nonzero mask.
bool laserShutterClosed(const Strings& sent) { return lastWith(sent, "wss,") == "wss,0"; }
bool laserShutterOpen(const Strings& sent) {
  std::string last = lastWith(sent, "wss,");
  return !last.empty() && last != "wss,0";
}
// The lamp is board shutter 2 (register 5, bit 0).
bool lampClosed(const Strings& sent) { return lastWith(sent, "wrb(5,0,") == "wrb(5,0,0)"; }
bool lampOpen(const Strings& sent) { return lastWith(sent, "wrb(5,0,") == "wrb(5,0,1)"; }
// For scans whose laser shines only in short pulses: started is enough.
bool started(const Strings&) { return true; }

// One long operation per row: started, its light seen on, then the client's socket closed.
struct LeavingCase {
  const char* name;
  const char* command;
  bool scan;      // streams: "\S" comes before the images
  const char* device;
  bool (*open)(const Strings&);
  bool (*closed)(const Strings&);
  int lasers;  // lasers 1 to this switched on and made ready first
};

class ClientLeaves : public BoundedWaits, public ::testing::WithParamInterface<LeavingCase> {};

TEST_P(ClientLeaves, TheOperationEndsTheLightGoesOffAndTheNextClientIsServed) {
  const LeavingCase& c = GetParam();
  ControllerClient client = startInstrument();
  for (int n = 1; n <= c.lasers; ++n) ASSERT_TRUE(laserReady(client, n)) << n;
  ASSERT_TRUE(client.send(c.command));
  if (c.scan) {
    ASSERT_EQ(client.readExactly(2, kTimeout), "\\S");
  }
  auto shown = [&] {
    std::string text;
    for (const std::string& line : commands(c.device)) text += line + " ";
    return text + "\n" + controller.out();
  };
  ASSERT_TRUE(transcriptBecomes(c.device, c.open, kTimeout)) << shown();
  client.disconnect();
  EXPECT_TRUE(transcriptBecomes(c.device, c.closed, kLightOffSeconds)) << shown();
  EXPECT_TRUE(newClientServed(kServedSeconds));
  EXPECT_TRUE(controller.waitForOutput("Aborting current operation with code X", kTimeout)) << controller.out();
  ControllerClient last = connectAndInit();
  quit(last);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ClientLeaves,
    ::testing::Values(
        LeavingCase{"laser_pulse", "LASERSHUT,1,100000;", false, "pwx2", laserShutterOpen, laserShutterClosed, 1},
        // Shutter type 3, 30 time points 10 s apart.
        LeavingCase{"zwt", "CAM_SCANZWT,0,3,1,3,0.5,0,0,1,0,0,0,0.05,1,-1,17,30,10;", true, "qvio", lampOpen,
                    lampClosed, 0},
        // A PK event on laser 1 after 2 images, then 100 more spread over 60 s (without a
        // total time they follow each other, and a loaded machine got through all of them
        // before the client left).
        LeavingCase{"pk", "CAM_SCANPK,1,0.02,0,1,-1,0,0,0,0,1,0,0.01,0,3,1,2,100,0.6,60,5,0,0,1,0;", true, "pwx2",
                    started, laserShutterClosed, 1},
        // Imaging on laser 1 (channel 4), 500 sequences of one activation on laser 2.
        LeavingCase{"dssi", "CAM_SCANDSSI,1,-1,0,0,1,50,0,1,0.05,5,4,0,0,0.01,2,0,500,1,5,50,0.01,2;", true, "pwx2",
                    started, laserShutterClosed, 2}),
    [](const auto& info) { return std::string(info.param.name); });


// ---- "X", or the client leaving, a second into a long operation ----

// The board's user TTL output 3 and SSI line 3.
bool ttl3On(const Strings& sent) { return lastWith(sent, "wrb(9,2,") == "wrb(9,2,1)"; }
bool ttl3Off(const Strings& sent) { return lastWith(sent, "wrb(9,2,") == "wrb(9,2,0)"; }
bool ssi3On(const Strings& sent) { return lastWith(sent, "wrb(2,2,") == "wrb(2,2,1)"; }
bool ssi3Off(const Strings& sent) { return lastWith(sent, "wrb(2,2,") == "wrb(2,2,0)"; }
// Some user TTL output switched on; every one switched last to off.
bool anyTtlOn(const Strings& sent) {
  return std::any_of(sent.begin(), sent.end(), [](const std::string& c) {
    return c.rfind("wrb(9,", 0) == 0 && c.size() > 2 && c.compare(c.size() - 2, 2, "1)") == 0;
  });
}
bool allTtlOff(const Strings& sent) {
  for (int bit = 0; bit < 16; ++bit) {
    const std::string prefix = "wrb(9," + std::to_string(bit) + ",";
    const std::string last = lastWith(sent, prefix);
    if (!last.empty() && last != prefix + "0)") return false;
  }
  return true;
}

struct EndingCase {
  const char* name;
  const char* command;
  const char* device;  // whose transcript shows the operation's light
  bool (*on)(const Strings&);
  bool (*off)(const Strings&);
  const char* reply;  // how the final reply after "X" begins; nullptr: an image stream
  int lasers;         // lasers 1 to this switched on and made ready first
};

class LongOperationEnds : public BoundedWaits, public ::testing::WithParamInterface<EndingCase> {
 protected:
  // Starts the operation and returns once its light is on and it has run for a second
  // without answering.
  ControllerClient startOperation() {
    const EndingCase& c = GetParam();
    ControllerClient client = startInstrument();
    for (int n = 1; n <= c.lasers; ++n)
      if (!laserReady(client, n)) return client;
    sim->newCommands(c.device);
    // A scan's stream waits in the socket until the abort has been sent.
    EXPECT_TRUE(client.send(c.command));
    EXPECT_TRUE(transcriptBecomes(c.device, c.on, kTimeout)) << shown();
    if (c.reply) EXPECT_TRUE(client.expectSilence(1.0)) << "ended by itself";
    else std::this_thread::sleep_for(std::chrono::seconds(1));
    return client;
  }
  std::string shown() {
    std::string text;
    for (const std::string& line : commands(GetParam().device)) text += line + " ";
    return text + "\n" + controller.out() + controller.err();
  }
};

TEST_P(LongOperationEnds, OnTheClientsAbort) {
  const EndingCase& c = GetParam();
  ControllerClient client = startOperation();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send("X"));
  if (c.reply) {
    EXPECT_EQ(client.readExactly(8, kTimeout), std::string(kAbortAck, 8));
    const std::string reply = client.readToBackslash(kTimeout);
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
  } else {
    const rktest::ScanStream scan = rktest::readScanStream(client, [] {}, 0, kTimeout);
    EXPECT_TRUE(scan.aborted) << scan.why;
    EXPECT_TRUE(scan.ended) << scan.why;
  }
  EXPECT_LT(rktest::secondsSince(t0), kServedSeconds);
  EXPECT_TRUE(transcriptBecomes(c.device, c.off, kLightOffSeconds)) << shown();
  EXPECT_EQ(client.request("VERSION;", kTimeout).back(), '\\');
  quit(client);
}

TEST_P(LongOperationEnds, WhenTheClientLeaves) {
  const EndingCase& c = GetParam();
  ControllerClient client = startOperation();
  client.disconnect();
  EXPECT_TRUE(transcriptBecomes(c.device, c.off, kLightOffSeconds)) << shown();
  EXPECT_TRUE(newClientServed(kServedSeconds));
  ControllerClient last = connectAndInit();
  quit(last);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, LongOperationEnds,
    ::testing::Values(
        EndingCase{"ttl", "TTL,3,1,2147483647;", "qvio", ttl3On, ttl3Off, "\\", 0},
        EndingCase{"ttlout", "TTLOUT,3,1,30000;", "qvio", ttl3On, ttl3Off, "\\", 0},
        EndingCase{"ssi", "SSI,3,1,2147483647;", "qvio", ssi3On, ssi3Off, "\\", 0},
        EndingCase{"testtl", "TESTTL;", "qvio", anyTtlOn, allTtlOff, "\\", 0},
        // Sync mode, as the controller starts.
        EndingCase{"filtspdtst", "FILTSPDTST,0,1,2147483647;", "tm32", started, started, "\\", 0},
        EndingCase{"testloop", "CAM_TESTLOOP,1,2147483647;", "qvio", started, started,
                   "!CAM_TESTLOOP: ended after ", 0},
        // Camera 1, the laser module's shutter (mask 2), 2147483647 images before the pulses.
        EndingCase{"bleach", "CAM_MEASURE_BLEACH,1,0.05,2,0,0,0,2147483647,1,0,0.01;", "pwx2", started,
                   laserShutterClosed, "!CAM_MEASURE_BLEACH: aborted.\n", 1},
        // Laser 2's activation pulses of 0.9 s between single images, 500 sequences.
        EndingCase{"dssi_pulse", "CAM_SCANDSSI,1,-1,0,0,1,50,0,1,0.05,5,4,0,0,0.01,2,0,500,1,5,50,0.9,1;", "pwx2",
                   started, laserShutterClosed, nullptr, 2},
        // The lamp's activation pulses of 0.9 s, then 500 images of one channel per sequence.
        EndingCase{"samr", "CAM_SCANSAMR,1,0,1,0.05,5,1000,1,0,0.9,1,1,2,1,1,0.01,0,500;", "qvio", lampOpen,
                   lampClosed, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a console no key can end them: the TTL test ends at once, and so does the speed
// test that runs until a key; cycles the client counted still run.
TEST_F(BoundedWaits, TestsThatWaitForAKeyEndWithTheConsoleInput) {
  ControllerClient client = startInstrument();
  controller.closeStdin();
  sim->newCommands("qvio");
  for (const char* command : {"TESTTL;", "FILTSPDTST,0;", "FILTSPDTST,0,1;"}) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.request(command, kTimeout), "\\") << command;
    EXPECT_LT(rktest::secondsSince(t0), kServedSeconds) << command;
  }
  EXPECT_FALSE(anyTtlOn(sim->newCommands("qvio")));
  EXPECT_EQ(client.request("FILTSPDTST,0,1,3;", kTimeout), "\\");
  EXPECT_TRUE(controller.waitForOutput("Cycles: 3 ", kTimeout)) << controller.out();
  quit(client);
}

// Bytes the client sent just before it closed do not hide its leaving: the pulse ends, its
// line is switched back and the next client is served at once.
TEST_F(BoundedWaits, AClientThatSentBytesAndLeftIsSeenAsGone) {
  ControllerClient first = startInstrument();
  struct Case {
    const char* command;
    const char* device;
    bool (*on)(const Strings&);
    bool (*off)(const Strings&);
  };
  const Case cases[] = {{"TTL,3,1,30000;", "qvio", ttl3On, ttl3Off},
                        {"FILTSPDTST,0,1,2147483647;", "tm32", started, started}};
  for (const Case& c : cases) {
    ControllerClient client = &c == cases ? std::move(first) : connectAndInit();
    ASSERT_EQ(client.request("SYNC,1;"), "\\");
    ASSERT_TRUE(client.send(c.command));
    ASSERT_TRUE(transcriptBecomes(c.device, c.on, kTimeout)) << c.command;
    EXPECT_TRUE(client.expectSilence(0.3)) << c.command;
    ASSERT_TRUE(client.send("X"));
    client.disconnect();
    EXPECT_TRUE(transcriptBecomes(c.device, c.off, kLightOffSeconds)) << c.command;
    EXPECT_TRUE(newClientServed(kServedSeconds)) << c.command;
  }
  ControllerClient last = connectAndInit();
  quit(last);
}

// A client that leaves in the middle of a scan leaves no error behind for the next one: the
// sends that failed after it had gone were no fault of the controller.
TEST_F(BoundedWaits, AClientThatLeavesDuringAScanLeavesNoFatalStatus) {
  ControllerClient client = startInstrument();
  ASSERT_EQ(client.request("?;", kTimeout).back(), '\\');
  // A row per chunk: the client leaves in the middle of an image's chunks, and its unread
  // stream makes the close a reset, so that the sends after it fail.
  ASSERT_EQ(client.request("CAM_SET_BTCS,128;"), "\\");
  ASSERT_TRUE(client.send("CAM_SCANSAMR,1,0,1,0.05,5,1000,1,0,0.01,0,1,2,1,1,0.01,0,500;"));
  ASSERT_EQ(client.readExactly(2, kTimeout), "\\S");
  // Gone once the images' chunks come, unread.
  ASSERT_TRUE(rktest::eventually([&] {
    pollfd p = {client.fd(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }, kTimeout));
  client.disconnect();
  ASSERT_TRUE(controller.waitForOutput("Aborting current operation with code X", kTimeout)) << controller.out();
  ControllerClient next = connectAndInit();
  const std::string report = next.request("?;", kTimeout);
  EXPECT_EQ(report.find("401"), std::string::npos) << report;
  EXPECT_EQ(report.find("Fatal"), std::string::npos) << report;
  quit(next);
}


// ---- durations from the client ----


TEST_F(BoundedWaits, HostileDurationsAreRefusedOrCut) {
  startSimulator({"qvio"});
  rktest::writeEmulatorImage(root.path(), 64, 64, 1000);
  start({"-e"}, std::string("[MIC]\nChassis Model = 4\n") + kCameras + rktest::stageAxesIni());
  ControllerClient client = connectAndInit();
  ASSERT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
  sim->newCommands("qvio");
  const char* ttl = "!SYNTAX ERROR: use \"TTL,channel,state[,duration]\"\n\\";
  const char* ssi = "!SYNTAX ERROR: use \"SSI,channel,state[,duration]\"\n\\";
  const char* stability = "!SYNTAX ERROR: use \"CAM_STABILITY, m, duration, delay\"\n\\";
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"TTL,3,1,-5;", ttl},
      {"TTL,3,1,nan;", ttl},
      {"TTL,3,1,inf;", ttl},
      {"SSI,3,1,-1;", ssi},
      {"SSI,3,1,-inf;", ssi},
      {"CAM_STABILITY,1,nan,1;", stability},
      {"CAM_STABILITY,1,1,-1;", stability},
      {"CAM_STABILITY,1,1,inf;", stability},
      {"CAM_STABILITY,1,1e309,1;", stability},
      // A delay longer than the test is cut to its duration.
      {"CAM_STABILITY,1,1,1e300;", "\\"},
  };
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.request(c.command, kTimeout), c.reply) << c.command;
    EXPECT_LT(rktest::secondsSince(t0), kTimeout) << c.command;
  }
  EXPECT_EQ(sim->newCommands("qvio"), Strings{}) << "a refused pulse switched a line";

  // A stability watch of 68 years ends on the client's "X".
  ASSERT_TRUE(client.send("CAM_STABILITY,1,2147483647,0;"));
  EXPECT_TRUE(client.expectSilence(0.5));
  const auto watch0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send("X"));
  EXPECT_EQ(client.readExactly(8, kTimeout), std::string(kAbortAck, 8));
  EXPECT_EQ(client.readToBackslash(kTimeout), "!\\");
  EXPECT_LT(rktest::secondsSince(watch0), kServedSeconds);

  // The retrace's pause: refused beyond a count of milliseconds, ended by "X".
  ASSERT_TRUE(controller.sendKeys("y"));
  ASSERT_TRUE(controller.waitForOutput("Cursor trail turned on.\n", kTimeout)) << controller.out();
  EXPECT_EQ(client.request("BAK,1,1e300;"), "!SYNTAX ERROR: invalid delay for the BAK command.\n\\");
  EXPECT_EQ(client.request("FOR,1,inf;"), "!SYNTAX ERROR: invalid delay for the FOR command.\n\\");
  EXPECT_EQ(client.request("FOR,1,nan;"), "!SYNTAX ERROR: invalid delay for the FOR command.\n\\");
  ASSERT_TRUE(client.send("BAK,1,100000;"));
  EXPECT_TRUE(client.expectSilence(0.5));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send("X"));
  EXPECT_EQ(client.readExactly(8, kTimeout), std::string(kAbortAck, 8));
  EXPECT_EQ(client.readToBackslash(kTimeout), "\\");
  EXPECT_LT(rktest::secondsSince(t0), kServedSeconds);
  EXPECT_EQ(client.request("C;"), "0.000,0.000,0.000\\");
  quit(client);
}

// A pulse of 24 days switches its line; a termination request ends it, switches the line
// back and shuts the controller down in order.
struct PulseCase {
  const char* name;
  const char* command;
  const char* line;  // the board command's prefix that switches the line
};

class LongPulse : public BoundedWaits, public ::testing::WithParamInterface<PulseCase> {};

TEST_P(LongPulse, ATerminationRequestEndsItAndSwitchesTheLineBack) {
  const PulseCase& c = GetParam();
  startSimulator({"qvio"});
  start({"-e"}, "[MIC]\nChassis Model = 4\n");
  ControllerClient client = connectAndInit();
  sim->newCommands("qvio");
  ASSERT_TRUE(client.send(c.command));
  std::string on;
  ASSERT_TRUE(rktest::eventually([&] {
    on = lastWith(commands("qvio"), c.line);
    return !on.empty();
  }, kTimeout));
  EXPECT_TRUE(client.expectSilence(0.3));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(controller.signal(SIGTERM));
  EXPECT_EQ(controller.waitForExit(kShutDownSeconds), 0) << controller.out() << controller.err();
  EXPECT_LT(rktest::secondsSince(t0), kShutDownSeconds);
  const std::string off = lastWith(commands("qvio"), c.line);
  EXPECT_NE(off, on) << "the line stayed switched";
  EXPECT_NE(controller.out().find("Received console closing control event"), std::string::npos) << controller.out();
}

INSTANTIATE_TEST_SUITE_P(Lines, LongPulse,
                         ::testing::Values(PulseCase{"ttl", "TTL,3,1,2147483647;", "wrb(9,2,"},
                                           PulseCase{"ssi", "SSI,3,1,2147483647;", "wrb(2,2,"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- close requests during device waits ----

// The stage motor controller reports X (channel 6) busy for ever: the move's wait still ends
// on a termination request, and the controller shuts down in order.
TEST_F(BoundedWaits, AMotorThatNeverStopsDoesNotKeepTheControllerFromClosing) {
  startSimulator({"tm32"});
  port = rktest::freeTcpPort();
  launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
                 std::to_string(port) + "\nKeypad Type = 0\n" + rktest::stageAxesIni() + "[USB Devices]\n" +
                 USBCTL_sGuidText(USBCTL_GUID_TM32) + rktest::usbTimeout() + rktest::kDefaultShutterIni);
  ControllerClient client = connectAndInit();
  sim->ask("tm32.busy 6 on");
  sim->newCommands("tm32");
  ASSERT_TRUE(client.send("AX,100;"));
  // The wait for the motor holds the controller: nothing more is answered.
  Strings sent;
  ASSERT_TRUE(rktest::waitsForMotor(*sim, 6, kTimeout, &sent)) << ::testing::PrintToString(sent);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(controller.signal(SIGTERM));
  EXPECT_EQ(controller.waitForExit(kTimeout), 0) << controller.out() << controller.err();
  EXPECT_LT(rktest::secondsSince(t0), 30);
  EXPECT_NE(controller.err().find("ended by the close request"), std::string::npos) << controller.err();
}

// A key held on the X-keys keypad steps the stage for as long as it is held; a termination
// request ends the stepping and the controller shuts down in order.
TEST_F(BoundedWaits, AHeldKeypadKeyDoesNotKeepTheControllerFromClosing) {
  startSimulator({"xkeys"});
  port = rktest::freeTcpPort();
  launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 0\nNetwork Port = " +
                 std::to_string(port) + "\nKeypad Type = 4\n" + rktest::stageAxesIni() + rktest::kDefaultShutterIni);
  ControllerClient client = connectAndInit();
  ASSERT_TRUE(rktest::eventually(
      [&] { return sim->ask("xkeys.state").at(0).find(" light=A0 ") != std::string::npos; }, kTimeout));
  // Held, then released: the client is served again.
  sim->ask("xkeys.press 3 5");
  ASSERT_TRUE(controller.waitForOutput("Virt Stage Pos:    +0.00, +100.00,", kTimeout)) << controller.out();
  sim->ask("xkeys.release");
  const std::string at = client.request("C;", kTimeout);
  EXPECT_EQ(at.rfind("0.000,", 0), 0u) << at;

  // Held again: the signal comes once this press has moved Y from where the release left it
  // (the first press may have got as far as 200 before its release was seen).
  const double releasedAt = std::stod(at.substr(at.find(',') + 1));
  const size_t shown = controller.out().size();
  sim->ask("xkeys.press 3 5");
  const std::regex real("Real Stage Pos: *[-+0-9.]+, *([-+0-9.]+),");
  ASSERT_TRUE(rktest::eventually(
      [&] {
        const std::string out = controller.out();
        for (auto it = std::sregex_iterator(out.begin() + static_cast<std::ptrdiff_t>(std::min(shown, out.size())),
                                            out.end(), real);
             it != std::sregex_iterator(); ++it)
          if (std::fabs(std::stod((*it)[1]) - releasedAt) > 0.005) return true;
        return false;
      },
      kTimeout))
      << controller.out();
  ASSERT_TRUE(controller.waitForOutput("Virt Stage Pos:    +0.00, +200.00,", kTimeout)) << controller.out();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(controller.signal(SIGTERM));
  EXPECT_EQ(controller.waitForExit(kShutDownSeconds), 0) << controller.out() << controller.err();
  EXPECT_LT(rktest::secondsSince(t0), kShutDownSeconds);
}

// ---- idle chores ----

// A laser of the module whose emission never comes on: the chore asks again at most every
// 5 s and switches it off after 3 tries, and the client is answered at once throughout.
TEST_F(BoundedWaits, ALaserThatNeverEmitsIsGivenUpWithoutHoldingTheController) {
  ControllerClient client = startInstrument();
  sim->ask("pwx2.emission 2 never");
  EXPECT_EQ(client.request("SET_LASER_POWER,2,20;", kTimeout), "\\");
  auto t0 = std::chrono::steady_clock::now();
  double slowest = 0;
  while (rktest::secondsSince(t0) < 12) {
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(client.request("GET_ACTIVE_LASER;", kTimeout).back(), '\\');
    slowest = std::max(slowest, rktest::secondsSince(asked));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Each try waits at most 0.5 s for the emission.
  EXPECT_LT(slowest, rktest::scaled(0.5));
  // Three tries at most 5 s apart: given up by now, with one error.
  EXPECT_TRUE(controller.waitForOutput("Laser 561 is now standing by.\n", kTimeout)) << controller.out();
  EXPECT_NE(controller.err().find("Laser 561 did not start emitting after 3 attempts; it is switched off.\n"),
            std::string::npos)
      << controller.err();
  const Strings sent = commands("pwx2");
  EXPECT_LE(std::count(sent.begin(), sent.end(), "wlee,2,1"), 4);
  EXPECT_EQ(lastWith(sent, "wlee,2,"), "wlee,2,0");
  ControllerClient last = std::move(client);
  quit(last);
}

// ---- inputs that would block ----

// A point list that is no regular file would hold the controller until someone writes to it;
// a lamp count beyond the instrument's would build lamps for ever.
TEST_F(BoundedWaits, InputsThatWouldBlockAreRefused) {
  start({}, "Number of Lamps = 1\n[Lamp 1]\nInterface = Emulated\nName = Xe\n");
  ControllerClient client = connectAndInit();
  const std::filesystem::path data = root.path() / "data";
  std::filesystem::create_directories(data);
  ASSERT_EQ(mkfifo((data / "pipe.lst").c_str(), 0600), 0);
  std::filesystem::create_directories(data / "folder.lst");
  const std::string ini = rktest::readFile(root.iniPath());
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"LP,pipe;", "!Unable to find point list: pipe.\n\\"},
      {"LP,folder;", "!Unable to find point list: folder.\n\\"},
      {"LAMP_REINIT,2;", "!!705,4,Invalid lamp number.\\"},
      {"LAMP_REINIT,2147483647;", "!!705,4,Invalid lamp number.\\"},
      {"LAMP_REINIT,-1;", "!!705,4,Invalid lamp number.\\"},
      {"LAMP_REINIT,1;", "\\"},
      {"LAMP_REINIT,0;", "\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(client.request(c.command, kTimeout), c.reply) << c.command;
  EXPECT_EQ(client.request("GET_LAMPS;"), "1,Xe\\");
  EXPECT_EQ(rktest::readFile(root.iniPath()), ini);
  EXPECT_NE(controller.err().find("pipe.lst is not a regular file.\n"), std::string::npos) << controller.err();
  quit(client);
}

}  // namespace
