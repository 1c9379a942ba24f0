// The controller with the lasers of the USB laser module against the simulated module:
// start-up and the chassis check, the laser commands over TCP, a module lost and connected
// again, a module absent at start-up, shut-down, and laser settings that stop the
// controller.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;

// One laser shutter (type 3, letter 104), the only shutter; no IO board.
const char* kLaserShutter =
    "[Shutter Configuration]\nNumber of Illumination Shutters = 1\nNumber of Emission Shutters = 0\n"
    "[Illumination Shutter 1]\nShutter Name = LASER\nController Type = 3\nLight Source Type = 104\n";

// Two lasers on channels 1 and 2. Laser 2 has no Minimum Power or Description line, and its name
// holds a comma. GET_LASER_INFO shows 0.00 for that minimum, shows commas turned into "- "
// ("Diode- blue", "561- green"), and repeats "561- green" in laser 2's description slot.
const char* kTwoLasers =
    "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 2\n"
    "[Laser 1]\nName = 488\nDescription = Diode, blue\nChannel = 1\nWavelength = 488\nBandpass = 4\n"
    "Maximum Power (mw) = 50\nMinimum Power (pct) = 10\n"
    "[Laser 2]\nName = 561, green\nChannel = 2\nWavelength = 561\nBandpass = 4\nMaximum Power (mw) = 50\n";

// Takes the left list by value, so kStartUp + kFirstCheck builds a new list and leaves both
// constants untouched. Here 6 + 3 gives the 9 commands that module(9) waits for.
Strings operator+(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// At start-up the module gets "sysinf,1" and "wt,240", then "wlps,N,1" followed by "wte,1" for
// each of the two lasers. The first chassis check then sends "ris" and closes the shutter
// ("wss,0") before it selects laser 1 ("wse,1").
const Strings kStartUp{"sysinf,1", "wt,240", "wlps,1,1", "wte,1", "wlps,2,1", "wte,1"};
const Strings kFirstCheck{"ris", "wss,0", "wse,1"};

class LasersOfTheModule : public rktest::ControllerTest {
 protected:
  // The variable is set here, before any test starts the controller, so the controller launched
  // afterwards finds the simulator's folder.
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"pwx2"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  // Unset so that no later fixture in the same test binary points at this test's removed simulator
  // folder.
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }

  // The defaults give the two-laser module with the laser shutter as the only shutter. Tests that
  // check other configurations pass their own laser or shutter sections.
  std::string devices(const std::string& lasers = kTwoLasers, const std::string& shutters = kLaserShutter) {
    return "[MIC]\nChassis Model = 0\n[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_PWX2) + rktest::usbTimeout() +
           lasers + shutters;
  }
  // Started, past the handshake and the first chassis check; what was sent is taken.
  ControllerClient startInstrument() {
    start({"-e"}, devices());
    ControllerClient client = connectAndInit();
    // Waiting for 9 keeps the first check's "ris" (the 7th command) in the list. Idle "ris" polls
    // that come after it are dropped.
    EXPECT_EQ(module(9), kStartUp + kFirstCheck);
    return client;
  }
  // The module's commands since the last look, waiting for at least `atLeast` of them (the
  // chassis check runs on its own); the idle chore's "ris" are left out.
  Strings module(size_t atLeast = 0) {
    // Commands gather across polls, so ones that arrive in separate reads still count toward
    // atLeast.
    Strings got;
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      for (const std::string& c : sim->newCommands("pwx2"))
        if (c != "ris" || got.size() < atLeast) got.push_back(c);
      // With atLeast 0 this returns after the first read. module() then just drains whatever has
      // come so far.
      if (got.size() >= atLeast || rktest::secondsSince(t0) > kTimeout) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits until the reply to the command is the expected one (the chassis check runs every
  // 0.5 s); the last reply.
  std::string awaitReply(ControllerClient& client, const std::string& command, const std::string& expected) {
    // Returns the last reply even on time-out, so the caller's EXPECT shows the reply that was
    // actually seen.
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = client.request(command);
    while (reply != expected && rktest::secondsSince(t0) < kTimeout) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reply = client.request(command);
    }
    return reply;
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(LasersOfTheModule, StartUpWarmsTheLasersAndTheChassisCheckActivatesTheFirst) {
  start({"-e"}, devices());
  ControllerClient client = connectAndInit();
  // Within the first chore the laser shutter is closed and laser 1 selected.
  EXPECT_EQ(module(9), kStartUp + kFirstCheck);
  // Laser 1 becomes active only once the chassis check has run on its own, so the reply is polled
  // until it appears.
  EXPECT_EQ(awaitReply(client, "GET_ACTIVE_LASER;", "1\\"), "1\\");
  std::string status = client.request("?;");
  EXPECT_NE(status.find("Z,1,1,0,1,"), std::string::npos) << status;
  EXPECT_NE(status.find(",1,1;Z,2,1,0,0,"), std::string::npos) << status;
  EXPECT_NE(controller.out().find(" - PWX system information: ~PWX X4 laser module 2.0\n"), std::string::npos);
}

TEST_F(LasersOfTheModule, TheLaserListAndItsStatus) {
  ControllerClient client = startInstrument();
  // Without a laser number the list query answers a summary of the form "Y,<count>,<n>".
  EXPECT_EQ(client.request("GET_LASER;"), "Y,2,0\\");
  EXPECT_EQ(client.request("GET_LASER,1;"), client.request("GET_LASER_INFO;"));
  EXPECT_EQ(client.request("GET_LASER_INFO;"),
            "1,3,2,488,1,488.00,4.000,50.00,10.00,100.00,0.00,0.00,Diode- blue,"
            "561- green,1,561.00,4.000,50.00,0.00,100.00,0.00,0.00,561- green\\");
  // A laser number of 0 gets the same summary as no number, for both the info and the status
  // query.
  EXPECT_EQ(client.request("GET_LASER_INFO,0;"), "Y,2,0\\");
  EXPECT_EQ(client.request("GET_LASER_STATUS;"), "Y,2,0\\");
  std::string status = client.request("GET_LASER_STATUS,1;");
  // rfind at position 0 checks that the reply starts with this text.
  EXPECT_EQ(status.rfind("1,1,2,1,0,1,", 0), 0u) << status;
  EXPECT_EQ(client.request("GET_LASER_NAME,2;"), "561,0\\");
  EXPECT_EQ(client.request("GET_LASER_NAME,3;"), "!GET_LASER_NAME: 3 is an invalid laser number. Valid lasers: 1-2\\");
  EXPECT_EQ(client.request("GET_LASER_NAME;"), "!SNYTAX ERROR: use GET_LASER_NAME,LASER_NUM\n\\");
  EXPECT_EQ(client.request("GET_LASER_OPTICS_INFO;"), "0,1\\");
  // All of these queries are answered without sending anything to the module.
  EXPECT_EQ(module(), Strings{});
}

TEST_F(LasersOfTheModule, PowerSwitchesALaserOn) {
  ControllerClient client = startInstrument();
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"SET_LASER_POWER,3,20;", "!SET_LASER_POWER: 3 is an invalid laser (valid 1-2)\"\n\\"},
      {"SET_LASER_POWER,0,20;", "!SET_LASER_POWER: 0 is an invalid laser (valid 1-2)\"\n\\"},
      {"SET_LASER_POWER,1;", "!SYNTAX ERROR: use \"SET_LASER_POWER,laser_num,power_pct\"\n\\"},
      {"SET_LASER_POWER,1,abc;", "!SYNTAX ERROR: use \"SET_LASER_POWER,laser_num,power_pct\"\n\\"},
      {"SET_LASER_POWER,1,nan;", "!SYNTAX ERROR: use \"SET_LASER_POWER,laser_num,power_pct\"\n\\"},
      {"SET_LASER_POWER,1,inf;", "!SYNTAX ERROR: use \"SET_LASER_POWER,laser_num,power_pct\"\n\\"},
  };
  // Every case is a bad laser number or a bad power value (missing, non-numeric, nan, inf).
  for (const Case& c : cases) EXPECT_EQ(client.request(c.command), c.reply) << c.command;
  // A rejected request sends the module nothing.
  EXPECT_EQ(module(), Strings{});
  EXPECT_NE(controller.err().find("SET_LASER_POWER: 3 is an invalid laser (valid 1-2)\"\n"), std::string::npos);

  EXPECT_EQ(client.request("SET_LASER_POWER,1,20;"), "\\");
  // Emission is switched on and awaited: the module takes 0.3 s to report it.
  Strings sent = module();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "wlee,1,1");
  // After "wlee,1,1" the controller polls with "rls,1" until emission is reported. How many polls
  // arrive depends on timing, which is why only a minimum of 2 commands is asserted.
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], "rls,1");
  EXPECT_EQ(sim->ask("pwx2.channel 1"), Strings{"supply=1 emission=1 power=0.00"});
  // The summary's last field goes from 0 to 1 once laser 1 is emitting.
  EXPECT_EQ(client.request("GET_LASER_STATUS;"), "Y,2,1\\");
}

TEST_F(LasersOfTheModule, DuringTheWarmUpNoLaserPulses) {
  ControllerClient client = startInstrument();
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"LASERSHUT,1,0.5;", "!LASERSHUT: laser 1 is not ready.\n\\"},
      {"LASERSHUT,3,0.5;", "!LASERSHUT: 3 is an invalid laser number.\n\\"},
      {"LASERSHUT;", "!SNYTAX ERROR: use LASERSHUT,LASER_NUM,DURATION\n\\"},
      {"OLS,1,0;", "!OLS: open duration too short (0.000000).\n\\"},
      {"OLS,1;", "!SNYTAX ERROR: use OLS,LASER_NUM,DURATION\n\\"},
      {"OLS,1,nan;", "!SNYTAX ERROR: use OLS,LASER_NUM,DURATION\n\\"},
      {"OLS,1,0.5;", "!OLS: error encountered during laser operation.\n\\"},
      {"SET_ACTIVE_LASER,3;", "!SET_ACTIVE_LASER: 3 is an invalid laser number.\n\\"},
      {"SET_ACTIVE_LASER;", "!SNYTAX ERROR: use SET_ACTIVE_LASER,active_laser_num\n\\"},
  };
  // During the warm-up every case is refused, either as invalid input or because the laser is not
  // ready.
  for (const Case& c : cases) EXPECT_EQ(client.request(c.command), c.reply) << c.command;
  EXPECT_EQ(module(), Strings{});
  // The reply is the new active laser. The controller closes the shutter before selecting it, the
  // same pair the first chassis check sends for laser 1.
  EXPECT_EQ(client.request("SET_ACTIVE_LASER,2;"), "2\\");
  EXPECT_EQ(module(), (Strings{"wss,0", "wse,2"}));
  EXPECT_EQ(client.request("GET_ACTIVE_LASER;"), "2\\");
}

TEST_F(LasersOfTheModule, RawCommandsReachTheModuleWithoutTheLineEnding) {
  ControllerClient client = startInstrument();
  // Both the comma form and the blank form pass the text after "QT" on unchanged, as the next two
  // module() checks show.
  EXPECT_EQ(client.request("QT,rls,1;"), "\\");
  EXPECT_EQ(module(), Strings{"rls,1"});
  EXPECT_EQ(client.request("QT rse;"), "\\");
  EXPECT_EQ(module(), Strings{"rse"});
  EXPECT_EQ(client.request("QT;"), "!SYNTAX ERROR: use \"QT,cmd_string\".\n\\");
  // An empty raw command is refused the same way as none at all.
  EXPECT_EQ(client.request("QT,;"), "!SYNTAX ERROR: use \"QT,cmd_string\".\n\\");
  EXPECT_EQ(module(), Strings{});
  EXPECT_NE(controller.out().find("~1\n"), std::string::npos);  // the answer is logged
  // The debug switch echoes the exchanges and answers the error form.
  EXPECT_EQ(client.request("LDBG;"), "!\\");
  EXPECT_EQ(client.request("QT,ris;"), "\\");
  // The echoed transmission ends in "\r\n" even though the module transcript shows no line ending.
  // The wait is needed because the echo can come after the reply.
  EXPECT_TRUE(controller.waitForOutput("USB XMIT: ris\r\n", kTimeout));
}

TEST_F(LasersOfTheModule, ALostModuleIsReportedAndConnectedAgain) {
  ControllerClient client = startInstrument();
  // Waits for the first check's result, so the loss happens with laser 1 already active.
  EXPECT_EQ(awaitReply(client, "GET_ACTIVE_LASER;", "1\\"), "1\\");
  sim->ask("pwx2.lose");
  // The loss shows up as active laser -1 once a chassis check has failed.
  EXPECT_EQ(awaitReply(client, "GET_ACTIVE_LASER;", "-1\\"), "-1\\");
  EXPECT_NE(controller.err().find("The X4 laser chassis appears to have been powered off.\n"), std::string::npos)
      << controller.err();
  std::string status = client.request("?;");
  EXPECT_NE(status.find("Z,1,0,0,0,"), std::string::npos) << status;
  EXPECT_NE(status.find(",-1,1;"), std::string::npos) << status;
  // Reconnecting fails with "!" while the simulator still refuses the module.
  EXPECT_EQ(client.request("LASER_CONNECT;"), "!\\");

  sim->ask("pwx2.restore");
  EXPECT_EQ(client.request("LASER_CONNECT;"), "\\");
  // The close the loss could not send comes first (from the idle chore, or at the latest
  // from the reconnect): the module starts again from its light off.
  const Strings kOwedClose{"wss,0", "wlee,1,0", "wlee,2,0", "wlps,1,0", "wlps,2,0", "wte,0"};
  // The wait is for 15 commands: the 6 of the owed close (shutter closed, emission then supply off
  // for each laser, "wte,0"), then the 6 start-up commands and the 3 of the first check.
  EXPECT_EQ(module(15), kOwedClose + kStartUp + kFirstCheck);
  EXPECT_EQ(awaitReply(client, "GET_ACTIVE_LASER;", "1\\"), "1\\");
  // When already connected, the command succeeds without sending anything.
  EXPECT_EQ(client.request("LASER_CONNECT;"), "\\");  // connected already
  EXPECT_EQ(module(), Strings{});
}

TEST_F(LasersOfTheModule, AnAbsentModuleLeavesTheLasersOff) {
  // The module is refused before the controller starts, so start-up runs without it and still
  // accepts the connection.
  sim->ask("pwx2.lose");
  start({"-e"}, devices());
  ControllerClient client = connectAndInit();
  EXPECT_NE(controller.err().find(" - Unable to connect to PWX device.  It might be disconnected or powered off.\n"),
            std::string::npos)
      << controller.err();
  EXPECT_EQ(client.request("GET_ACTIVE_LASER;"), "-1\\");
  // Reconnecting fails while the module stays lost.
  EXPECT_EQ(client.request("LASER_CONNECT;"), "!\\");
  EXPECT_EQ(client.request("QUIT;"), "\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
}

TEST_F(LasersOfTheModule, ShutDownClosesTheShutterAndSwitchesTheLasersOff) {
  ControllerClient client = startInstrument();
  EXPECT_EQ(client.request("QUIT;"), "\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  // At shut-down the shutter close is sent twice, then each laser's supply is switched off and
  // "wte,0" is sent. Unlike kOwedClose, this list has no "wlee" commands.
  EXPECT_EQ(module(), (Strings{"wss,0", "wss,0", "wlps,1,0", "wlps,2,0", "wte,0"}));
}

TEST_F(LasersOfTheModule, WithoutTheModuleChassisTheCommandsSaySo) {
  // No laser shutter either: without the module it could not start.
  start({"-e"}, devices("[Laser Configuration]\nChassis Type = 0\n", rktest::kDefaultShutterIni));
  ControllerClient client = connectAndInit();
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"QT,rls,1;", "!QT: a PWX X4 chassis has not been configured for this system.\n\\"},
      {"GET_LASER;", "N,0,0\\"},
      {"GET_LASER_INFO;", "1,0,0\\"},
      {"GET_ACTIVE_LASER;", "!Error: The current system configuration does not support lasers (0)\n\\"},
      {"GET_LASER_STATUS;", "!Error: The current system configuration does not support lasers (0)\n\\"},
      {"SET_ACTIVE_LASER,1;", "!Error: The current system configuration does not support lasers.\n\\"},
      {"LASERSHUT,1,1;", "!Error: The current system configuration does not support lasers.\n\\"},
      {"LASER_CONNECT;", "!LASER_CONNECT: a supported PWX model has not been configured for this system.\n\\"},
      {"LDBG;", "!\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(client.request(c.command), c.reply) << c.command;
  // The error log records the command that caused the error.
  EXPECT_NE(controller.err().find("Command was \"GET_ACTIVE_LASER\"\n"), std::string::npos);
  // No command of any kind reached the simulated module.
  EXPECT_EQ(sim->transcript("pwx2"), Strings{});
}

TEST_F(LasersOfTheModule, TooManyLasersForTheBoardChassisStopTheController) {
  // launch is used without connecting, because the controller is expected to exit before it waits
  // for a client.
  launch({"-e"}, rktest::emulatedIni(rktest::freeTcpPort(),
                                     devices("[Laser Configuration]\nChassis Type = 2\nNumber Of Lasers = 4\n")));
  // With Chassis Type 2 and 4 lasers the controller stops with exit code 1.
  EXPECT_EQ(controller.waitForExit(kTimeout), 1);
  EXPECT_NE(controller.err().find("Too many lasers in configuration (4).  Maximum allowed is 3.\n"), std::string::npos)
      << controller.err();
  // It never reached the point of waiting for a client.
  EXPECT_EQ(controller.out().find("Waiting for client connection"), std::string::npos);
}

}  // namespace
