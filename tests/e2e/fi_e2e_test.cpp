// The fluorescence illuminator end to end: start-up homing, the client commands, the console
// calibration and the beam concentrator, on simulated motors (emulated stage) and on real
// channels of the simulated stage motor controller.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/stage_sim.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;

// One motor section: 200 steps per unit. more comes first, so its keys override these.
std::string motor(const char* name, int channel, double min, double max, double homingMove,
                  const std::string& more = "") {
  // Trims the six decimals that std::to_string gives down to the last non-zero character, stopping
  // at the point: 10 gives "10.000000" and then "10.", -20 gives "-20.", 0 gives "0.", and 0.5
  // would give "0.5".
  auto number = [](double v) {
    std::string s = std::to_string(v);
    return s.substr(0, s.find_last_not_of('0') + 1);
  };
  // With one unit per revolution and 200 steps per revolution, a maximum of 10 lies at step 2000
  // on a real channel. The channel argument becomes the section's Motor Number.
  return std::string("[") + name + "]\n" + more + "Motor Number = " + std::to_string(channel) +
         "\nDistance Per Revolution = 1\nSteps per Revolution = 200\nMinimum Position = " + number(min) +
         "\nMaximum Position = " + number(max) + "\nHoming Move = " + number(homingMove) + "\n";
}

// The illuminator of the emulated tests: every motor simulated, each "Homing Move" past
// its travel end. fieldStopMore and tirfZMore open their sections.
std::string emulatedFi(int type, const std::string& fieldStopMore = "", const std::string& tirfZMore = "") {
  // Type 4 is the illuminator the positive tests configure, and NoIlluminator passes 0 and -1
  // through these same sections. The Tirf Motor's "Maximum TIRF Position = 40" comes back as the
  // third field of GET_TIRF_INFO. Here the concentrator sits on motor number 0, like every motor.
  return "[Fluorescence Illuminator]\nType = " + std::to_string(type) + "\n" +
         motor("Field Stop Motor", 0, 0, 10, -20, fieldStopMore) + motor("Kohler Critical Motor", 0, -40, 0, 60) +
         motor("Broadband CVF Motor", 0, 0, 20, -30) +
         motor("Tirf Motor", 0, 0, 50, -60, "Maximum TIRF Position = 40\n") +
         motor("Tirf Z Motor", 0, -10, 10, -30, tirfZMore) + motor("Tirf Half Wave 1 Motor", 0, 0, 90, -100) +
         motor("Tirf Half Wave 2 Motor", 0, 0, 90, -100) + "[Beam Concentrator]\nMotor Number = 0\nDelay = 10\n";
}

// Adds to the controller fixture the helpers the illuminator tests share: polling the console for
// repeated text, checking a list of request and reply pairs, and a clean QUIT.
class Illuminator : public rktest::ControllerTest {
 protected:
  // Whether the console output holds text at least n times within the deadline.
  bool waitForCount(const std::string& text, size_t n) {
    // Every 10 ms it takes the whole console output again and recounts from the start, so a caller
    // waiting for the n-th repeat of a prompt passes the running total, not an increment.
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      std::string out = controller.out();
      size_t count = 0;
      // Each search resumes one character after the previous hit, so overlapping occurrences are
      // counted too.
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
      if (count >= n) return true;
      // A controller that has exited prints nothing more, so the wait gives up at once instead of
      // running out the deadline.
      if (rktest::secondsSince(t0) > kTimeout || !controller.running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Each command in turn, with the reply it must get.
  static void expectReplies(ControllerClient& client, const std::vector<Strings>& exchange) {
    // Each entry needs at least two strings: the command and its whole reply, closing backslash
    // included. The command is streamed into the failure message so the failing exchange is named.
    for (const Strings& e : exchange) EXPECT_EQ(client.request(e[0]), e[1]) << e[0];
  }
  // A clean shutdown: QUIT gets an empty reply, then the controller sends an unsolicited "Q\" and
  // exits with 0. The start-up failures below exit with 255 instead.
  void quit(ControllerClient& client) {
    EXPECT_EQ(client.request("QUIT;"), "\\");
    EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
    EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  }
};

TEST_F(Illuminator, StartsHomedAndReportsItsMotors) {
  start({}, emulatedFi(4));
  ControllerClient client = connectAndInit();
  // By the time connectAndInit returns, the console already holds the motor initialization line.
  EXPECT_NE(controller.out().find("Initializing Fluorescence Illumination motors..."), std::string::npos);
  // The start positions: aperture fully open, Kohler on, plates at full and zero range.
  expectReplies(client, {
      {"GET_VXAFI_INFO;", "0,0,0,0,0,0,1\\"},
      {"GET_TIRF_INFO;", "50.000,0.000,40.000,0.000,50.000\\"},
      {"GET_FSTOP_INFO;", "100.000000,0.000000,100.000000\\"},
      {"GET_KC_INFO;", "1.000000,0.000000,1.000000\\"},
      {"GET_CVF_INFO;", "0.000000,0.000000,1.000000\\"},
      {"FI_GET_WAVE_INFO;", "100.000000,0.000000\\"},
      {"FI_GET_TIRF_Z_INFO;", "0.000000,-10.000000,10.000000\\"},
      {"FI_GET_LBC_POS;", "0\\"},
  });
  quit(client);
}

TEST_F(Illuminator, PositionsMotorsInTheClientsUnits) {
  start({}, emulatedFi(4));
  ControllerClient client = connectAndInit();
  // The field stop is answered in percent of its 0 to 10 travel, so 50 is half open and 120 is
  // refused. The wave plates take one percentage and report its complement, so 30 gives "30,70".
  // Homing motor 1, the field stop, leaves it at 100, fully open.
  expectReplies(client, {
      {"SET_FSTOP_APERTURE,50;", "50\\"},
      {"GET_FSTOP_INFO;", "50.000000,0.000000,100.000000\\"},
      {"SET_FSTOP_APERTURE,120;", "!Unable to move outside of motor boundaries.\n\\"},
      {"FI_SET_MOTOR_POS,9,1;", "!MOVE_MOTOR: (9) is an invalid motor type id.\n\\"},
      {"SET_KC_POS,0;", "0\\"},
      {"SET_CVF_POS,1;", "1\\"},
      {"FI_SET_MOTOR_POS,5,-3;", "-3\\"},
      {"FI_SET_WAVE_POS,30;", "30,70\\"},
      {"FI_GET_WAVE_INFO;", "30.000000,70.000000\\"},
      {"FI_SET_WAVE_POS,101;", "!Unable to move outside of motor boundaries.\n\\"},
      {"FI_SET_TIRF_Z_POS,5;", "5\\"},
      {"FI_SET_TIRF_Z_POS,11;", "!Unable to move outside of motor boundaries.\n\\"},
      {"FI_HOME_MOTOR,1;", "100\\"},
      {"FI_HOME_MOTOR,8;", "!FI_HOME_MOTOR: (8) is an invalid motor type id.\n\\"},
  });
  quit(client);
}

TEST_F(Illuminator, TirfDepthAndStops) {
  start({}, emulatedFi(4));
  ControllerClient client = connectAndInit();
  // Depth is checked against the TIRF travel of 0 to 50, and 20 plus the relative 5 gives the 25
  // that GET_TIRF_INFO reports first. Stop ID 10 is accepted while 0 and 11 are refused, and a
  // stop position must also lie inside the travel.
  expectReplies(client, {
      {"SET_TIRF_DEPTH,20;", "20.000\\"},
      {"MOVE_TIRF_DEPTH_REL,5;", "25.000\\"},
      {"SET_TIRF_DEPTH,60;", "!Unable to move outside of tirf boundaries (0.0,50.0).\n\\"},
      {"GET_TIRF_INFO;", "25.000,0.000,40.000,0.000,50.000\\"},
      {"SET_TIRF_STOP,10,30;", "\\"},
      {"SET_TIRF_STOP,0,1;", "!SET_TIRF_STOP: requested stop ID 0 is invalid (10)\n\\"},
      {"SET_TIRF_STOP,11,1;", "!SET_TIRF_STOP: requested stop ID 11 is invalid (10)\n\\"},
      {"SET_TIRF_STOP,1,55;", "!SET_TIRF_STOP: requested motor position 55.00 is invalid (0.00,50.00)\n\\"},
      {"SET_TIRF_STOP,1;", "!SYNTAX ERROR: use \"SET_TIRF_STOP,STOP_ID,POS\"\n\\"},
  });
  quit(client);
}

TEST_F(Illuminator, ConcentratorAndLimitChanges) {
  start({}, emulatedFi(4));
  ControllerClient client = connectAndInit();
  // Position 1 is set and read back on the emulated concentrator, and the console says it is
  // emulated.
  EXPECT_EQ(client.request("FI_SET_LBC_POS,1;"), "1\\");
  EXPECT_EQ(client.request("FI_GET_LBC_POS;"), "1\\");
  EXPECT_NE(controller.out().find(" - Concentrator is being emulated!"), std::string::npos);
  // 50 cycles from "in": the first toggle goes out, so the test ends in.
  EXPECT_EQ(client.request("FI_TEST_LBC,50;"), "\\");
  EXPECT_EQ(client.request("FI_GET_LBC_POS;"), "1\\");
  std::string out = controller.out();
  // The console marks cycles 25 and 50 and then the end of the run.
  for (const char* line : {"   - Beam Concentrator cycle 25.\n", "   - Beam Concentrator cycle 50.\n",
                           "    - requested cycles completed.\n   - beam concentrator test completed 50 cycles.\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;

  EXPECT_EQ(client.request("SET_FSTOP_APERTURE,50;"), "50\\");
  // The MAX change is relative: the field stop's maximum of 10 grows by 5 to 15. The reply still
  // gives the aperture as 50 on a 0 to 100 scale.
  EXPECT_EQ(client.request("FI_SET_MOTOR_INFO,1,MAX,5;"), "50.000000,0.000000,100.000000\\");
  EXPECT_NE(controller.out().find("Resetting Field Stop Motor Max Position from 10.000000 to 15.000000"),
            std::string::npos);
  // An unknown motor id gets its own error naming the command.
  EXPECT_EQ(client.request("FI_SET_MOTOR_INFO,9,max,5;"), "!FI_SET_MOTOR_INFO: (9) is an invalid motor type id.\n\\");
  // The new range is only in memory until saved.
  EXPECT_EQ(rktest::readFile(root.iniPath()).find("Maximum Position = 15"), std::string::npos);
  // "save" writes the in-memory range into the INI file and answers with the same aperture triple.
  EXPECT_EQ(client.request("FI_SET_MOTOR_INFO,1,save;"), "50.000000,0.000000,100.000000\\");
  std::string ini = rktest::readFile(root.iniPath());
  EXPECT_NE(ini.find("Maximum Position = 15"), std::string::npos) << ini;
  quit(client);
}

// name labels the test case, and type is the illuminator Type written into the INI.
struct WithoutFi {
  const char* name;
  int type;
};

// googletest prints a parameter through PrintTo, so failure messages show the case name.
void PrintTo(const WithoutFi& w, std::ostream* os) { *os << w.name; }

// Runs the illuminator helpers once per WithoutFi value.
class NoIlluminator : public Illuminator, public ::testing::WithParamInterface<WithoutFi> {};

TEST_P(NoIlluminator, AnswersAsWithoutAnIlluminator) {
  // Every motor section is still present and only Type differs from the positive tests. The
  // replies are those of a controller without the module: zeros, -1 first in the TIRF info, or "!"
  // with or without a message, depending on the command.
  start({}, emulatedFi(GetParam().type));
  ControllerClient client = connectAndInit();
  expectReplies(client, {
      {"GET_VXAFI_INFO;", "0,0,0,0,0,0,0\\"},
      {"GET_TIRF_INFO;", "-1.000,0.000,0.000,0.000,0.000\\"},
      {"SET_TIRF_DEPTH,1;", "0.0\\"},
      {"FI_SET_MOTOR_POS,1,50;", "!FI Module not available.\n\\"},
      {"FI_SET_WAVE_POS,30;", "!\\"},
      {"FI_SET_TIRF_Z_POS,1;", "!\\"},
      {"FI_HOME_MOTOR,1;", "!\\"},
      {"FI_GET_LBC_POS;", "0.0\\"},
      {"FI_SET_MOTOR_INFO,1,max,1;", "!FI Module not available.\n\\"},
      {"SET_TIRF_STOP,1,1;", "!ERROR: SET_TIRF_STOP: TIRF motor has not been configured for this system.\n\\"},
  });
  // Without the module, start-up homes nothing.
  EXPECT_EQ(controller.out().find("Initializing Fluorescence Illumination motors"), std::string::npos);
  quit(client);
}

// The name generator gives the cases the names TypeZero and Negative instead of indexes.
INSTANTIATE_TEST_SUITE_P(Types, NoIlluminator,
                         ::testing::Values(WithoutFi{"TypeZero", 0}, WithoutFi{"Negative", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// fieldStopMore opens the Field Stop Motor section, so its keys come before the defaults and
// override them. logged is text expected somewhere in the console or error output.
struct StartFailure {
  const char* name;
  std::string fieldStopMore;
  std::string logged;
};

void PrintTo(const StartFailure& f, std::ostream* os) { *os << f.name; }

class FailedHoming : public Illuminator, public ::testing::WithParamInterface<StartFailure> {};

// A failed homing turns INIT into posted error 1403, after which the controller sends "Q\" and
// exits with 255.
TEST_P(FailedHoming, EndsTheStartUp) {
  const StartFailure& f = GetParam();
  // The test launches with an emulated INI on a fresh port and connects without INIT, so it can
  // send INIT itself and check the failing reply.
  port = rktest::freeTcpPort();
  launch({}, rktest::emulatedIni(port, emulatedFi(4, f.fieldStopMore)));
  ControllerClient client = connect();
  controller.closeStdin();
  // INIT gets the long start-up timeout, since the failed homing is reported in its reply.
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds),
            "!!1403,1,Unable to initialize FI Motor(Field Stop Motor)...Unable to home motor.\n\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 255);
  // The expected text may land on either stream, so the test searches both.
  std::string all = controller.out() + controller.err();
  EXPECT_NE(all.find(f.logged), std::string::npos) << all;
}

// "Homing Move = 5" stays inside the 0 to 10 travel, so the homing move ends without meeting a
// limit.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailedHoming,
    ::testing::Values(StartFailure{"HomingMoveInsideTravel", "Homing Move = 5\n",
                                   "Limit not found while homing Field Stop Motor motor.\n"},
                      // No step size: the motor layer refuses the section, the motor is missing.
                      StartFailure{"SectionWithoutSteps", "Steps per Revolution = 0\n",
                                   "Unable to set up the FI motor \"Field Stop Motor\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Illuminator, PkPathOnlyStartsWithoutTirfMotors) {
  // An INI file of an older release: the section's old spelling is mended in the file.
  std::string fi = "[Fluorescense Illuminator]\nType = 3\n" + motor("Field Stop Motor", 0, 0, 10, -20) +
                   motor("Kohler Critical Motor", 0, -40, 0, 60) + motor("Broadband CVF Motor", 0, 0, 20, -30);
  start({}, fi);
  ControllerClient client = connectAndInit();
  EXPECT_NE(root.logText().find(" - TIRF motors are not configured assuming PK path only.\n"), std::string::npos);
  // Here TIRF reads as all zeros, whereas a controller without the module puts -1 first.
  EXPECT_EQ(client.request("GET_TIRF_INFO;"), "0.000,0.000,0.000,0.000,0.000\\");
  EXPECT_EQ(client.request("GET_VXAFI_INFO;"), "0,0,0,0,0,0,0\\");  // no concentrator section: not present
  // The request is still answered with 1, although the console says the concentrator is not
  // present.
  EXPECT_EQ(client.request("FI_SET_LBC_POS,1;"), "1\\");
  EXPECT_NE(controller.out().find(" - Concentrator not present!"), std::string::npos);
  std::string ini = rktest::readFile(root.iniPath());
  // The file on disk now carries the corrected section name and no trace of the old one.
  EXPECT_NE(ini.find("[Fluorescence Illuminator]"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("Fluorescense"), std::string::npos) << ini;
  quit(client);
}

TEST_F(Illuminator, TirfZCalibrationAtTheConsoleSavesTheNewOffset) {
  // A TIRF Z travel wide enough for the raw steps; "45 degrees" is plate 1's range, 90.
  start({}, emulatedFi(4, "", "Minimum Position = -1000\nMaximum Position = 1000\nHoming Move = -3000\n"));
  ControllerClient client = connectAndInit();
  // The test uses send, not request, because the reply arrives only when the console dialogue
  // ends; it is read with readToBackslash after the save.
  ASSERT_TRUE(client.send("FI_CAL_TIRF_Z;"));
  ASSERT_TRUE(waitForCount("Calibrate the Tirf Z Motor motor (y/n)? ", 1));
  controller.sendKeys("y");
  ASSERT_TRUE(waitForCount("Press ENTER when the motor is at optimal position.\n", 1));
  // One key at a time: the dialogue drops keys typed ahead while the motor moves.
  const char* keys[] = {"6", "6", "8", "\x1b[4~", "\x1b[4~", "h", "\r"};
  // n counts the "Motor position:" lines expected so far, and each key must produce one more line
  // before the next key is typed.
  size_t n = 0;
  for (const char* key : keys) {
    controller.sendKeys(key);
    ASSERT_TRUE(waitForCount("Motor position:", ++n)) << "after key " << n;
  }
  ASSERT_TRUE(waitForCount("Save the new offset (y/n)? ", 1));
  controller.sendKeys("y");
  EXPECT_EQ(client.readToBackslash(kTimeout), "!\\");  // the calibration never answers success
  std::string out = controller.out();
  // On the way the console shows positions 110 and 20. The second End key reports that the end is
  // reached, and "h" moves 45 degrees and then back home.
  for (const char* line : {"Tirf Z Motor Motor position:        110 \r", "Tirf Z Motor Motor position:         20 \r",
                           "\nAlready at end\n", "Home: Move 45 degrees\n", "\nMoving back home\n", "\nDone\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // Raw 0 became 110 (back home after End): the range and home move by -110.
  EXPECT_EQ(client.request("FI_GET_TIRF_Z_INFO;"), "0.000000,-1110.000000,890.000000\\");
  std::string ini = rktest::readFile(root.iniPath());
  size_t section = ini.find("[Tirf Z Motor]");
  ASSERT_NE(section, std::string::npos);
  // substr clamps its length, so if Tirf Z were the last section, the npos from find would still
  // take the rest of the file.
  std::string tirfZ = ini.substr(section, ini.find('[', section + 1) - section);
  // The saved section carries the shifted numbers: home -110, minimum -1000 - 110 = -1110, maximum
  // 1000 - 110 = 890.
  for (const char* key : {"Homing Position = -110", "Minimum Position = -1110", "Maximum Position = 890"})
    EXPECT_NE(tirfZ.find(key), std::string::npos) << tirfZ;
  quit(client);
}

TEST_F(Illuminator, TirfZCalibrationEndsAtTheEndOfConsoleInput) {
  // Tirf Z keeps its default travel of -10 to 10 here.
  start({}, emulatedFi(4));
  ControllerClient client = connectAndInit();
  ASSERT_TRUE(client.send("FI_CAL_TIRF_Z;"));
  ASSERT_TRUE(waitForCount("Calibrate the Tirf Z Motor motor (y/n)? ", 1));
  controller.sendKeys("y6");  // the second key is read by the motor loop, then input ends
  // With stdin closed, the dialogue reaches the save prompt, gets no answer, and the command
  // replies with a bare "!".
  controller.closeStdin();
  EXPECT_EQ(client.readToBackslash(kTimeout), "!\\");
  EXPECT_NE(controller.out().find("Save the new offset (y/n)? "), std::string::npos);
  EXPECT_EQ(client.request("FI_GET_TIRF_Z_INFO;"), "0.000000,-10.000000,10.000000\\");  // not saved, homed again
  quit(client);
}

// Real channels of the simulated stage motor controller: the field stop homes against a
// limit switch, the others with their encoders against a hard stop a few steps away.
class IlluminatorOnController : public Illuminator {
 protected:
  // startSimulator sets the variable for the whole process, so it is removed when each test of
  // this fixture ends.
  ~IlluminatorOnController() override { unsetenv("RK200_USB_SIM_DIR"); }

  // Runs one simulated stage motor controller, "tm32", in its own folder, and hands that folder to
  // the controller through the environment variable. It must run before launchSimulated.
  void startSimulator() {
    sim_ = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"tm32"});
    setenv("RK200_USB_SIM_DIR", sim_->folder().c_str(), 1);
    // Each line gives a channel and the two ends of its travel around the start. Channel 2, the
    // Kohler motor, has its end 20 away on the positive side, where its homing move of 60 goes;
    // the others have theirs on the negative side.
    for (const char* travel : {"1 -50 100000", "2 -100000 20", "3 -20 100000", "4 -10 100000", "5 -10 100000",
                               "9 -10 100000"})
      sim_->ask(std::string("tm32.travel ") + travel);
  }
  void launchSimulated() {
    // Every channel except the field stop and the CVF gets an encoder. The CVF stays on motor 0,
    // and the concentrator is channel 13, which has no travel line.
    const std::string encoder = "Encoder Counts per Revolution = 4000\n";
    port = rktest::freeTcpPort();
    launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
                   std::to_string(port) + "\nKeypad Type = 0\n" + rktest::stageAxesIni() + "[USB Devices]\n" +
                   USBCTL_sGuidText(USBCTL_GUID_TM32) + rktest::usbTimeout() + "[Fluorescence Illuminator]\nType = 4\n" +
                   motor("Field Stop Motor", 1, 0, 10, -20) + motor("Kohler Critical Motor", 2, -40, 0, 60, encoder) +
                   motor("Broadband CVF Motor", 0, 0, 20, -30) +
                   motor("Tirf Motor", 3, 0, 50, -60, encoder + "Maximum TIRF Position = 40\n") +
                   motor("Tirf Z Motor", 4, -10, 10, -30, encoder) +
                   motor("Tirf Half Wave 1 Motor", 5, 0, 90, -100, encoder) +
                   motor("Tirf Half Wave 2 Motor", 9, 0, 90, -100, encoder) +
                   "[Beam Concentrator]\nMotor Number = 13\nDelay = 10\n" + rktest::kDefaultShutterIni);
  }
  // The tm32 transcript as a list of commands with carriage returns removed, ready for inOrder.
  Strings commands() { return rktest::withoutCr(sim_->transcript("tm32")); }
  std::unique_ptr<rktest::QvsimProcess> sim_;
};

TEST_F(IlluminatorOnController, HomesRealChannelsAndPulsesTheConcentrator) {
  startSimulator();
  launchSimulated();
  ControllerClient client = connect();
  // INIT runs the homing on the simulated channels, with the long start-up timeout.
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\");
  // With every motor on number 0 the reply was "0,0,0,0,0,0,1". Here each field is 1 except the
  // third, which belongs to the CVF motor still on number 0.
  EXPECT_EQ(client.request("GET_VXAFI_INFO;"), "1,1,0,1,1,1,1\\");
  EXPECT_EQ(client.request("GET_FSTOP_INFO;"), "100.000000,0.000000,100.000000\\");
  EXPECT_EQ(client.request("GET_KC_INFO;"), "1.000000,0.000000,1.000000\\");
  EXPECT_EQ(client.request("GET_TIRF_INFO;"), "50.000,0.000,40.000,0.000,50.000\\");
  EXPECT_EQ(client.request("SET_FSTOP_APERTURE,50;"), "50\\");
  EXPECT_EQ(client.request("FI_SET_LBC_POS,1;"), "1\\");
  Strings sent = commands();
  // The field stop: into the limit switch, out by one step, declared home, opened fully.
  EXPECT_TRUE(rktest::inOrder(sent, {"WLIME,1,6", "WLIME,1,0", "WP,1,0.000000", "WAL,1,0.000000",
                                     "WAR,1,2000.000000", "WLIME,1,6", "MA,1,    2000.000", "MA,1,    1000.000"}))
      << ::testing::PrintToString(sent);
  // The TIRF motor: its encoder finds the stop (stalled, stopped, reset), then the maximum.
  EXPECT_TRUE(rktest::inOrder(sent, {"WENCE,3,ON", "RSTENC,3", "MA,3,  -12000.000", "S3", "RSTENC,3",
                                     "WP,3,0.000000", "MA,3,   10000.000"}))
      << ::testing::PrintToString(sent);
  // Out at start-up, in on request: each a pulse of the power output.
  EXPECT_TRUE(rktest::inOrder(sent, {"PWR,13,-1.0000", "PWR,13,0.0000", "PWR,13,1.0000", "PWR,13,0.0000"}))
      << ::testing::PrintToString(sent);
  quit(client);
}

TEST_F(IlluminatorOnController, EndlessConcentratorTestStopsOnEscapeAndAtTheEndOfInput) {
  startSimulator();
  launchSimulated();
  ControllerClient client = connect();
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\");
  // A count of 0 runs until stopped, and the reply comes only when the run ends.
  ASSERT_TRUE(client.send("FI_TEST_LBC,0;"));
  ASSERT_TRUE(waitForCount("   - Beam Concentrator cycle 25.\n", 1));
  // Escape ends the run, and the pending command answers with an empty reply.
  controller.sendKeys("\x1b");
  EXPECT_EQ(client.readToBackslash(kTimeout), "\\");
  controller.closeStdin();
  // With console input closed, this run also ends by itself, so "user request to exit test"
  // appears a second time.
  EXPECT_EQ(client.request("FI_TEST_LBC,-1;", kTimeout), "\\");
  EXPECT_TRUE(waitForCount("    - user request to exit test.\n", 2));
  quit(client);
}

// The console calibration whose step the controller refused: the motor stands short of where
// the operator was taking it, so no offset is offered for saving and the file keeps its own.
TEST_F(IlluminatorOnController, TirfZCalibrationWhoseMoveFailedOffersNoSave) {
  startSimulator();
  launchSimulated();
  ControllerClient client = connect();
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\");
  // Keeps the INI as it stood after start-up, for a byte-for-byte comparison at the end.
  const std::string ini = rktest::readFile(root.iniPath());
  ASSERT_TRUE(client.send("FI_CAL_TIRF_Z;"));
  ASSERT_TRUE(waitForCount("Calibrate the Tirf Z Motor motor (y/n)? ", 1));
  controller.sendKeys("y");
  ASSERT_TRUE(waitForCount("Press ENTER when the motor is at optimal position.\n", 1));
  controller.sendKeys("6");
  ASSERT_TRUE(waitForCount("Motor position:", 1));
  // From here the simulator refuses MA on channel 4, the Tirf Z motor, so the second step fails.
  sim_->ask("tm32.fail MA,4");
  controller.sendKeys("6");
  // The refused step ends the dialogue.
  ASSERT_TRUE(waitForCount("\nDone\n", 1)) << controller.out();
  // Lifts the refusal before the controller moves any motor again.
  sim_->ask("tm32.clear");
  const std::string reply = client.readToBackslash(kTimeout);
  // Any error reply passes, as long as it starts with "!" and is closed by the backslash.
  EXPECT_TRUE(reply.size() >= 2 && reply[0] == '!' && reply.back() == '\\') << reply;
  EXPECT_EQ(controller.out().find("Save the new offset"), std::string::npos);
  EXPECT_EQ(rktest::readFile(root.iniPath()), ini);
  controller.closeStdin();
  quit(client);
}

// channel is the stage controller channel whose status is altered, command is a client command
// that moves the motor on it, and posted is the error text expected back.
struct EncoderFault {
  const char* name;
  int channel;
  std::string command;
  std::string posted;
};

void PrintTo(const EncoderFault& f, std::ostream* os) { *os << f.name; }

class MoveErrorWhileWaiting : public IlluminatorOnController,
                              public ::testing::WithParamInterface<EncoderFault> {};

TEST_P(MoveErrorWhileWaiting, PostsAndShutsDown) {
  const EncoderFault& f = GetParam();
  startSimulator();
  launchSimulated();
  ControllerClient client = connect();
  EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\");
  // Sets the bits 0x600 in that channel's status on the simulator before the move; the controller
  // reports them with the posted text.
  sim_->ask("tm32.setbits " + std::to_string(f.channel) + " 0x600");
  ASSERT_TRUE(client.send(f.command));
  // The move is answered with posted error 502. As on a failed start-up, "Q\" and exit code 255
  // follow.
  EXPECT_EQ(client.readToBackslash(kTimeout), "!!502,1," + f.posted + "\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 255);
}

// Channels 2, 3, 4 and 5 are the Kohler, TIRF, Tirf Z and first half-wave motors of
// launchSimulated.
INSTANTIATE_TEST_SUITE_P(
    Commands, MoveErrorWhileWaiting,
    ::testing::Values(
        EncoderFault{"Kohler", 2, "SET_KC_POS,0;",
                     "Unable to position Motor (Kohler Critical Motor) due to encoder error.\n"},
        EncoderFault{"TirfDepth", 3, "SET_TIRF_DEPTH,10;", "Unable to position FI (TIRF) due to encoder error.\n"},
        EncoderFault{"TirfZ", 4, "FI_SET_TIRF_Z_POS,1;", "Unable to position Tirf Z Motor: Tavimor Move Error.\n"},
        EncoderFault{"WavePlates", 5, "FI_SET_WAVE_POS,30;",
                     "Unable to position Tirf Wave Motors due to encoder error.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
