// The controller with the shutters and the light engine against the simulated IO board and
// light engine: start-up, the shutter and light-engine commands over TCP, continuous
// illumination, the reset of the engine's line, shut-down, and shutter settings that stop
// the controller.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/qvio_board.h"
#include "tests/support/qvsim_process.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;

// The fatal start-up reply, with a double "!", that the controller sends before it exits.
const char* kStartUpFailure =
    "!!400,0,Can not recover from system initialization failure. Check RK display and restart.\n\\";

// Three illumination shutters and one emission shutter; LLE has controller type 2 and no channel,
// and only the emission shutter has hold-voltage settings.
const char* kShutters =
    "[Shutter Configuration]\nNumber of Illumination Shutters = 3\nNumber of Emission Shutters = 1\n"
    "[Illumination Shutter 1]\nShutter Name = LAMP\nController Type = 4\nLight Source Type = 100\nChannel = 2\n"
    "[Illumination Shutter 2]\nShutter Name = TRANS\nController Type = 4\nLight Source Type = 102\nChannel = 1\n"
    "[Illumination Shutter 3]\nShutter Name = LLE\nController Type = 2\nLight Source Type = 101\n"
    "[Emission Shutter 1]\nShutter Name = CAM\nController Type = 4\nLight Source Type = 110\nChannel = 1\n"
    "Hold Voltage = 12\nFull Voltage Time = 20\n";

// Frames as the engine's transcript writes them, from hexadecimal bytes ("4F 7F 50").
std::string frame(const std::string& hex) {
  // Reads whitespace-separated hexadecimal tokens until one fails to parse. A backslash is written
  // doubled, printable ASCII as itself and anything else as \x with two upper-case digits: "5C 41
  // 0A" becomes two backslashes, "A", then "\x0A".
  std::istringstream in(hex);
  std::string out;
  unsigned byte;
  while (in >> std::hex >> byte) {
    char text[8];
    if (byte == '\\') snprintf(text, sizeof text, "\\\\");
    else if (byte >= 0x20 && byte < 0x7F) snprintf(text, sizeof text, "%c", byte);
    else snprintf(text, sizeof text, "\\x%02X", byte);
    out += text;
  }
  return out;
}

// Converts each hexadecimal string with frame, keeping their order.
Strings frames(std::initializer_list<const char*> hex) {
  Strings out;
  for (const char* h : hex) out.push_back(frame(h));
  return out;
}

class ShuttersAndEngine : public rktest::ControllerTest {
 protected:
  void SetUp() override {
    // One simulator process serves both the IO board and the light engine.
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"qvio", "lcle"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }

  // The light engine's COM1 is a path inside the simulator folder, so its serial line goes through
  // qvsim; tests replace only the shutter sections.
  std::string devices(const std::string& shutters = kShutters) {
    return "[MIC]\nChassis Model = 4\nMinimum Intensity = 100\nMaximum Intensity = 2000\n[Serial Ports]\nCOM1 = " +
           (sim->folder() / "COM1").string() +
           "\n[Solid State Illumination]\nType = 3\nControl Channel = 1\nTTL Port = 0\n" + shutters;
  }
  // Started and past the handshake, with what start-up sent taken.
  ControllerClient startInstrument() {
    // The calls to board() and engine() take up what start-up sent, so each test sees only the
    // traffic of its own commands; engine() with no count does not wait for late frames.
    start({"-e"}, devices());
    ControllerClient client = connectAndInit();
    board();
    engine();
    return client;
  }
  // What the board and the engine have received since the last look (the engine's frames
  // arrive asynchronously: wait for at least `atLeast` of them).
  Strings board() { return sim->newCommands("qvio"); }
  // Polls every 10 ms until at least atLeast frames have come or kTimeout has passed; it may
  // return more than asked for, or fewer after a timeout.
  Strings engine(size_t atLeast = 0) {
    Strings got = sim->newCommands("lcle");
    auto t0 = std::chrono::steady_clock::now();
    while (got.size() < atLeast && rktest::secondsSince(t0) < kTimeout) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const std::string& f : sim->newCommands("lcle")) got.push_back(f);
    }
    return got;
  }

  // Waits until the engine's latest frame is the given one.
  bool engineEndsWith(const std::string& last) {
    auto t0 = std::chrono::steady_clock::now();
    // Reads the whole transcript rather than only the new frames, so a frame that has already
    // arrived counts too.
    Strings all = sim->transcript("lcle");
    while ((all.empty() || all.back() != last) && rktest::secondsSince(t0) < kTimeout) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      all = sim->transcript("lcle");
    }
    // Takes up the unread frames, so that a later engine() call starts after this point.
    sim->newCommands("lcle");
    return !all.empty() && all.back() == last;
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(ShuttersAndEngine, StartUpSetsUpTheEngineAndTheShuttersInOrder) {
  start({"-e"}, devices());
  ControllerClient client = connectAndInit();
  // Start-up first sends sysinf, then the board's reset sequence.
  Strings expected{"sysinf,1"};
  for (const std::string& c : rktest::qvioResetCommands()) expected.push_back(c);
  for (const char* c : {"wrb(1,12,1)", "wreg(30,7)", "wspwm(1,1846)", "wsd(1,3)", "wrb(3,6,1)", "wrb(3,7,1)",
                        "wrb(3,8,1)", "wrb(3,9,1)", "wreg(30,7)"})
    expected.push_back(c);
  // Registers 43 to 49 are each written 1, in ascending order.
  for (int r = 43; r <= 49; ++r) expected.push_back("wreg(" + std::to_string(r) + ",1)");
  for (const char* c : {"wreg(53,7)", "wreg(54,1)", "wreg(52,7)", "wrb(5,0,0)", "wtls(0)", "wrb(4,0,0)"})
    expected.push_back(c);
  // The filter wheels' positioning closes every shutter before the ND and the EX move.
  for (int move = 0; move < 2; ++move)
    for (const char* c : {"wrb(5,0,0)", "wtls(0)", "wrb(4,0,0)"}) expected.push_back(c);
  EXPECT_EQ(board(), expected);
  // Remote control and all off from the open, all off again as the LLE shutter closes (at the
  // shutters' start and before each of the two filter moves).
  EXPECT_EQ(engine(6), frames({"57 02 FF 50", "57 03 AB 50", "4F 7F 50", "4F 7F 50", "4F 7F 50", "4F 7F 50"}));
  std::string state = sim->ask("lcle.state").at(0);
  // The engine's state after start-up: 9600 baud, one stop bit, no flow control and remote control
  // on.
  EXPECT_NE(state.find(" baud=9600 stopbits=1 xonxoff=0 remote=1 mask=7F on= "), std::string::npos) << state;
  EXPECT_NE(controller.out().find(" - No lamps configured, assuming external arc lamp source.\n"), std::string::npos);
  // With argument 2 the light-source type follows each shutter; the lower-case name and the
  // argument 7 get the same answer.
  EXPECT_EQ(client.request("GET_ILL_SHUTTERS,2;"), "2,2,LAMP,0,0,1,100,TRANS,0,1,0,102\\");
  EXPECT_EQ(client.request("GET_CAM_SHUTTERS;"), "1,1,CAM,0,0,1\\");
  EXPECT_EQ(client.request("get_ill_shutters,7;"), "2,2,LAMP,0,0,1,100,TRANS,0,1,0,102\\");
}

TEST_F(ShuttersAndEngine, ActiveShuttersOpenAndCloseInOrderAndTheMaskArmsThem) {
  ControllerClient client = startInstrument();
  EXPECT_EQ(client.request("OSH;"), "\\");
  // Opening goes in the order 4 then 5, and CSH closes them in reverse.
  EXPECT_EQ(board(), (Strings{"wrb(4,0,1)", "wrb(5,0,1)"}));
  EXPECT_EQ(client.request("GET_ILL_SHUTTERS;"), "1,2,LAMP,1,0,1,TRANS,0,1,0\\");
  EXPECT_EQ(client.request("CSH;"), "\\");
  EXPECT_EQ(board(), (Strings{"wrb(5,0,0)", "wrb(4,0,0)"}));
  EXPECT_EQ(client.request("SH,18;"), "\\");
  // SH,18 writes the mask registers 53, 54 and 52; afterwards LAMP is no longer active and TRANS
  // shows 2 in its last field.
  EXPECT_EQ(board(), (Strings{"wreg(53,1)", "wreg(54,7)", "wreg(52,7)"}));
  EXPECT_EQ(client.request("GET_ILL_SHUTTERS;"), "1,2,LAMP,0,0,0,TRANS,0,1,2\\");
  EXPECT_EQ(client.request("OSH;"), "\\");
  // With this mask, OSH opens with wrb(4,0,1) and wtls(1) instead of wrb(5,0,1).
  EXPECT_EQ(board(), (Strings{"wrb(4,0,1)", "wtls(1)"}));
  // A mask the board refuses still answers success; the failure is in the log.
  sim->ask("qvio.fail wreg(53");
  EXPECT_EQ(client.request("SH,17;"), "\\");
  EXPECT_EQ(board(), Strings{"wreg(53,7)"});
  EXPECT_NE(controller.err().find("SH_iShutterCommand: unable to set active shutters (0x11).\n"), std::string::npos)
      << controller.err();
}

TEST_F(ShuttersAndEngine, ShuttersByNumberAndWhatTheCommandsRefuse) {
  ControllerClient client = startInstrument();
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"OI,3;", "!Invalid shutter number provided for the OI command.\n\\"},
      {"OI;", "!SNYTAX ERROR: provide a shutter ID for the OI command.\n\\"},
      {"cc,2;", "!Invalid shutter number provided for the cc command.\n\\"},
      {"CI,0;", "!Invalid shutter number provided for the CI command.\n\\"},
      {"SH,x;", "!SNYTAX ERROR: see documentation for the SH command.\\"},
      {"SH;", "!SNYTAX ERROR: see documentation for the SH command.\\"},
      {"SH_SET_INTENSITY,1;",
       "!SNYTAX: SH_SET_INTENSITY,num,power sets the power percentage for shutter 'num' to "
       "'power'.\n\\"},
      {"SH_SET_INTENSITY,5,0.5;", "!Invalid shutter number provided for the SH_SET_INTENSITY command.\n\\"},
      {"SH_SET_INTENSITY,1,0.5;", "!\\"},
      {"SET_CONT_ILL;", "!SYNTAX ERROR: use \"SET_CONT_ILL,state\"\n\\"},
      {"SET_CONT_ILL,1,2;", "!SYNTAX ERROR: use \"SET_CONT_ILL,state\"\n\\"},
      {"SET_CONT_ILL,x;", "!SNYTAX ERROR: provide an argument for the SET_CONT_ILL command.\n\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(client.request(c.command), c.reply) << c.command;
  // None of the refused commands reaches the board.
  EXPECT_EQ(board(), Strings{});
  EXPECT_EQ(client.request("OI,2;"), "\\");
  EXPECT_EQ(board(), Strings{"wtls(1)"});
  EXPECT_EQ(client.request("OC,1;"), "\\");
  EXPECT_EQ(client.request("CC,1;"), "\\");
  EXPECT_EQ(client.request("CI,2;"), "\\");
  // OC and CC on shutter 1 drive wrb(4,...), and CI,2 drives wtls.
  EXPECT_EQ(board(), (Strings{"wrb(4,0,1)", "wrb(4,0,0)", "wtls(0)"}));
  // A shutter whose output the board refuses answers the error form.
  sim->ask("qvio.fail wrb(5");
  EXPECT_EQ(client.request("OI,1;"), "!\\");
}

TEST_F(ShuttersAndEngine, IntensityBehindAShutter) {
  ControllerClient client = startInstrument();
  EXPECT_EQ(client.request("SH_SET_INTENSITY,2,0.5;"), "\\");
  // The level is scaled between the configured intensities: 100 + 0.5 × (2000 − 100) = 1050.
  EXPECT_EQ(board(), Strings{"wtli(1050)"});
  EXPECT_EQ(client.request("SH_SET_INTENSITY,3,0.5;"), "\\");
  // A shutter on the light engine sends two engine frames instead of a board command; 1.5 sends a
  // different pair.
  EXPECT_EQ(engine(2), frames({"53 18 03 0F F7 F0 50", "53 1A 03 03 F7 F0 50"}));
  EXPECT_EQ(client.request("SH_SET_INTENSITY,3,1.5;"), "\\");
  EXPECT_EQ(engine(2), frames({"53 18 03 0F F0 00 50", "53 1A 03 03 F0 00 50"}));
  // A level that is no number is an unreadable argument.
  const char* syntax = "!SNYTAX: SH_SET_INTENSITY,num,power sets the power percentage for shutter 'num' to 'power'.\n\\";
  EXPECT_EQ(client.request("SH_SET_INTENSITY,3,nan;"), syntax);
  EXPECT_EQ(client.request("SH_SET_INTENSITY,2,nan;"), syntax);
  // The refused levels send nothing to the board.
  EXPECT_EQ(board(), Strings{});
  std::string state = sim->ask("lcle.state").at(0);
  // The engine reports all its levels at zero and no unreadable input.
  EXPECT_NE(state.find(" level=00,00,00,00,00,00,00 garbage=0"), std::string::npos) << state;
}

TEST_F(ShuttersAndEngine, LightEngineCommands) {
  ControllerClient client = startInstrument();
  struct Case {
    const char* command;
    const char* reply;
    Strings frames;
  };
  // Each case gives its reply and the frames it must send; refused LLE_PWR and LLE_TRIGGER send
  // none, yet a refused SSIDEMO still sends one frame.
  const Case cases[] = {
      {"LLE_PWR,2,50;", "\\", frames({"53 18 03 02 F7 F0 50"})},
      {"LLE_PWR,5,100;", "\\", frames({"53 1A 03 02 F0 00 50"})},
      {"LLE_PWR,7,50;", "!LLE_TRIGGER: requested channel is not valid (7).\n\\", {}},
      {"LLE_PWR,1,101;", "!LLE_TRIGGER: requested power is not valid (101).\n\\", {}},
      {"LLE_PWR,x;", "!SYNTAX ERROR: use \"LLE_PWR,channel,percent pwr\"\n\\", {}},
      {"LLE_PWR,1;", "!SYNTAX ERROR: use \"LLE_PWR,channel, percent pwr\"\n\\", {}},
      {"LLE_TRIGGER,1,1;", "\\", frames({"4F 7D 50"})},
      {"LLE_TRIGGER,1,0;", "\\", frames({"4F 7F 50"})},
      {"LLE_TRIGGER,-1,1;", "!LLE_TRIGGER: requested channel is not valid (-1).\n\\", {}},
      {"LLE_TRIGGER,4,1;", "!LLE_TRIGGER: requested channel is not valid (4).\n\\", {}},
      {"LLE_TRIGGER,1;", "!SYNTAX ERROR: use \"LLE_TRIGGER,channel,enable_flag\"\n\\", {}},
      {"SSIDEMO,16,20;", "!SSIDEMO: invalid channel mask requested.\n\\", frames({"4F 7F 50"})},
      {"SSIDEMO,1,0;", "!SSIDEMO: invalid display time requested.\n\\", frames({"4F 7F 50"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.request(c.command), c.reply) << c.command;
    // Waits for as many frames as expected; for an empty list it does not wait, so a late frame
    // would show up under a later case.
    EXPECT_EQ(engine(c.frames.size()), c.frames) << c.command;
  }
  EXPECT_EQ(board(), Strings{});
  EXPECT_EQ(client.request("SSI,1,1;"), "\\");
  EXPECT_EQ(board(), Strings{"wrb(2,0,1)"});
  // The reply names 7 as the highest channel allowed.
  EXPECT_EQ(client.request("SSI,8,1;"), "!COMMAND ERROR: requested channel 8 is out of range (7).\n\\");
  EXPECT_EQ(client.request("SSI,1;"), "!SYNTAX ERROR: use \"SSI,channel,state[,duration]\"\n\\");
  // None of the SSI commands sent anything to the engine.
  EXPECT_EQ(engine(), Strings{});
}

TEST_F(ShuttersAndEngine, ContinuousIlluminationHidesTheShuttersUntilItEnds) {
  ControllerClient client = startInstrument();
  EXPECT_EQ(client.request("SET_CONT_ILL,1;"), "\\");
  // Continuous illumination closes every shutter, clears bits 6 to 9 of register 3, then opens 4
  // and 5.
  EXPECT_EQ(board(), (Strings{"wrb(5,0,0)", "wtls(0)", "wrb(4,0,0)", "wrb(3,6,0)", "wrb(3,7,0)", "wrb(3,8,0)",
                              "wrb(3,9,0)", "wrb(4,0,1)", "wrb(5,0,1)"}));
  // While it is on, the shutter list cannot be read, OI answers the error form, and CSH leaves the
  // active shutters open.
  EXPECT_EQ(client.request("GET_ILL_SHUTTERS;"), "!Error encountered looking up shutter 1 index.\n\\");
  EXPECT_EQ(client.request("OI,1;"), "!\\");
  EXPECT_EQ(client.request("CSH;"), "\\");
  EXPECT_EQ(board(), Strings{});  // the active shutters stay open
  EXPECT_EQ(client.request("SET_CONT_ILL,0;"), "\\");
  // Ending it sets the bits again, writes register 30 and closes the shutters, after which the
  // list reads as before.
  EXPECT_EQ(board(), (Strings{"wrb(3,6,1)", "wrb(3,7,1)", "wrb(3,8,1)", "wrb(3,9,1)", "wreg(30,7)", "wrb(5,0,0)",
                              "wtls(0)", "wrb(4,0,0)"}));
  EXPECT_EQ(client.request("GET_ILL_SHUTTERS;"), "1,2,LAMP,0,0,1,TRANS,0,1,0\\");
}

TEST_F(ShuttersAndEngine, ResettingTheEngineLineAndShuttingDown) {
  ControllerClient client = startInstrument();
  EXPECT_EQ(client.request("LLE_RSTCOMM;"), "\\");
  // The reset sends seven frames, ending in the same remote and all-off frames that start-up sent.
  EXPECT_EQ(engine(7),
            frames({"4F 7F 50", "4F 7F 50", "57 02 55 50", "57 03 55 50", "57 02 FF 50", "57 03 AB 50", "4F 7F 50"}));
  EXPECT_EQ(client.request("QUIT;"), "\\");
  // QUIT first answers success, then sends "Q" with its own backslash before the controller exits.
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  // Up to five frames are awaited after the exit, but only the last four are compared.
  Strings last = engine(5);
  ASSERT_GE(last.size(), 4u);
  EXPECT_EQ(Strings(last.end() - 4, last.end()), frames({"4F 7F 50", "4F 7F 50", "57 02 55 50", "57 03 55 50"}));
  // After shutting down, the engine is no longer under remote control.
  EXPECT_NE(sim->ask("lcle.state").at(0).find(" remote=0 "), std::string::npos);
}

TEST_F(ShuttersAndEngine, TheConsoleTestsRunUntilTheirEnd) {
  ControllerClient client = startInstrument();
  // The demonstration cycles channels 0 and 2 until ESC at the console.
  ASSERT_TRUE(client.send("SSIDEMO,5,20;"));
  Strings shown = engine(3);
  EXPECT_EQ(Strings(shown.begin(), shown.begin() + 3), frames({"4F 7E 50", "4F 7B 50", "4F 7E 50"}));
  // ESC at the controller's console ends the demonstration.
  ASSERT_TRUE(controller.sendKeys("\x1b"));
  EXPECT_EQ(client.readToBackslash(kTimeout), "\\");
  // Frames may keep coming after the reply, so the test waits until the last one is the all-off
  // frame.
  EXPECT_TRUE(engineEndsWith(frame("4F 7F 50")));

  // The cycle test asks at the console how often; it answers the error form.
  ASSERT_TRUE(client.send("SHTEST;"));
  ASSERT_TRUE(controller.waitForOutput("How many cycles? ", kTimeout));
  ASSERT_TRUE(controller.sendKeys("2\n"));
  // Two cycles are answered with the error form, yet both ran: each opens 4 and 5 and closes them
  // in reverse.
  EXPECT_EQ(client.readToBackslash(kTimeout), "!\\");
  Strings cycle{"wrb(4,0,1)", "wrb(5,0,1)", "wrb(5,0,0)", "wrb(4,0,0)"};
  Strings twice = cycle;
  twice.insert(twice.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(board(), twice);
  EXPECT_NE(controller.out().find("Cycle:     2\n"), std::string::npos);
}

TEST_F(ShuttersAndEngine, ShutterSettingsThatStopTheController) {
  // Without shutters device start-up fails.
  start({"-e"}, devices("[Shutter Configuration]\nNumber of Illumination Shutters = 0\n"));
  ControllerClient client = connect();
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), kStartUpFailure);
  EXPECT_EQ(controller.waitForExit(kTimeout), 255);
  EXPECT_NE(controller.out().find("SH_iInitialize: no shutters configured.\n"), std::string::npos);

  // An invalid control type ends the configuration phase.
  launch({"-e"},
         rktest::emulatedIni(rktest::freeTcpPort(), devices("[Shutter Configuration]\nNumber of Emission Shutters = 1\n"
                                                            "[Emission Shutter 1]\nShutter Control Type = 6\n")));
  EXPECT_EQ(controller.waitForExit(kTimeout), 1);
  std::string err = controller.err();
  for (const char* line :
       {"ERROR: 6 is an invalid shutter control type.\n",
        "       Specify one of the following values in the shutter configuration file (SHUTTER.CFG).\n",
        "         0 = unknown\n", "         4 = TTL Active Low\n",
        "         2 = TTL Active High: CoolSnap, MicroMax, CH350, ST138, ST133, CE200\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  // It stopped during configuration, before it ever waited for a client.
  EXPECT_EQ(controller.out().find("Waiting for client connection"), std::string::npos);
}

}  // namespace
