// Operator stage control end to end: the client's point and trail commands, the console keys
// on the controller's standard input, the simulated X-keys keypad and joystick, and the
// joystick calibration at the console.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/stage_sim.h"
#include "tests/support/text_count.h"

namespace {

using rktest::ControllerClient;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Cursor keys as a terminal sends them.
const char kRight[] = "\x1b[C";
const char kF3[] = "\x1bOR";

// A calibration that spans the whole reading range of every axis: 1..65535 about 32768.
const char kFullRangeCalibration[] =
    "X minimum= 1\nX maximum= 65535\nX center = 32768\nY minimum= 1\nY maximum= 65535\nY center = 32768\n"
    "Z minimum= 1\nZ maximum= 65535\nZ center = 32768\nNumber of divisions = 11\nNumber of inactive bins = 3\n";

const char kUsbJoystick[] = "[Joystick Configuration]\nType = 3\nMedium Speed Multiplier = 0.5\n";

class Operator : public rktest::ControllerTest {
 protected:
  ~Operator() override { unsetenv("RK200_USB_SIM_DIR"); }

  // The emulated controller with its three stage axes (and more INI text).
  void startStage(const std::string& more = "") { start({}, rktest::stageAxesIni() + more); }
  // The controller with this keypad type and stage motor controller kind (0 emulated, 2 the simulated
  // chassis), the stage axes and the INI text given.
  void launchWith(int keypadType, int tavimorSystem, const std::string& more) {
    port = rktest::freeTcpPort();
    launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = " + std::to_string(tavimorSystem) +
                   "\nNetwork Port = " + std::to_string(port) + "\nKeypad Type = " + std::to_string(keypadType) +
                   "\n" + rktest::stageAxesIni() + more + "[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_TM32) +
                   rktest::usbTimeout() + rktest::kDefaultShutterIni);
  }

  // The simulator with the devices given (their descriptions as for qvsim -d).
  void startSimulator(const Strings& devices) {
    sim_ = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", devices);
    setenv("RK200_USB_SIM_DIR", sim_->folder().c_str(), 1);
  }
  std::string state(const std::string& device) { return sim_->ask(device + ".state").at(0); }
  void writeCalibration(const std::string& text = kFullRangeCalibration) {
    rktest::writeFile(root.path() / "config" / "joycal_usb_rm.dat", text);
  }
  // The client's view of the stage position.
  std::string position(ControllerClient& client) { return client.request("C;"); }
  bool positionBecomes(ControllerClient& client, const std::string& wanted) {
    return rktest::eventually([&] { return position(client) == wanted; }, kTimeout);
  }
  // Whether the console output comes to hold text at least n times.
  bool outputCount(const std::string& text, size_t n) {
    return rktest::eventually([&] { return rktest::countOf(controller.out(), text) >= n; }, kTimeout);
  }

  // Takes JOYCAL's readings, each after its key as the prompt before it asks: every axis held
  // at one end, released, held at the other and released (the stick has no twist: Z reads 0).
  void takeCalibrationReadings() {
    size_t holds = 0, releases = 0;
    auto reading = [&](const std::string& prompt, size_t* count, int axis, int value) {
      ASSERT_TRUE(outputCount(prompt, ++*count)) << prompt << "\n" << controller.out();
      sim_->ask("joystick.axis " + std::to_string(axis) + " " + std::to_string(value));
      ASSERT_TRUE(controller.sendKeys("k"));
    };
    const char* hold = "Hold the joystick position and press any key to continue.";
    const char* release = "Release the joystick and press any key to continue.";
    for (int axis = 0; axis < 3; ++axis) {
      const int far = axis == 2 ? 0 : 32767;
      reading(hold, &holds, axis, -far);
      reading(release, &releases, axis, 0);
      reading(hold, &holds, axis, far);
      reading(release, &releases, axis, 0);
    }
  }

  std::unique_ptr<rktest::QvsimProcess> sim_;
};

struct Exchange {
  std::string request;
  std::string reply;
};

TEST_F(Operator, PointCommandsMarkListSaveAndLoad) {
  startStage();
  ControllerClient client = connectAndInit();
  const std::vector<Exchange> marks = {
      {"NP;", "0\\"},
      {"GP,1;", "!No points are available.\n\\"},
      {"MP;", "1,0.00,0.00,0.00,1.00,-\\"},
      {"MP,10,20,30,slideA;", "2,10.00,20.00,30.00,1.00,slideA\\"},
      {"MP,1,2;", "!SYNTAX ERROR: provide XYZ coordinates for the MP command.\n\\"},
      {"MP,1,2,nan;", "!SYNTAX ERROR: provide XYZ coordinates for the MP command.\n\\"},
      {"NP;", "2\\"},
      {"GP,2;", "2,10.00,20.00,30.00,1.00,slideA\\"},
      {"GP2,1;", "1,0.00,0.00,0.00,1.00,-\\"},
      {"GP2,0;", "!Invalid point number (0).\n\\"},
      {"GP,9;", "!Unable to locate point 9.\n\\"},
      {"GP;", "!SYNTAX ERROR: provide a point number for the GP command\\"},
      {"GP2;", "!SYNTAX ERROR: provide a point number for the GP2 command\\"},
      {"XP,7;", "!Point 7 not found.\n\\"},
      {"XP;", "!SNYTAX ERROR: provide a point number for the XP command.\\"},
      {"CP;", "!SNYTAX ERROR: provide a point number for the CP command.\\"},
      {"CP,1,5;", "!SYNTAX ERROR, provide XYZ coordinates for the CP command option.\\"},
      {"CP,1,5,6,x;", "!Unable to parse new Z position for CP command!\\"},
      {"CP,1,5,6,7;", "1,5.00,6.00,7.00,1.00,-\\"},
      {"VP;", "!SNYTAX ERROR: provide a point number for the VP command.\n\\"},
      {"VP,8;", "!Point 8 not found.\n\\"},
      {"SP,test;", "2\\"},
      {"SP,a.b;", "!Use names without a '.' extension\n\\"},
      {"SP,sub/x;", "!Invalid point list name: sub/x\n\\"},
      {"DP;", "\\"},
      {"NP;", "0\\"},
      {"DP;", "!No points to delete.\n\\"},
      {"SP,test;", "!No points are available to save.\n\\"},
      {"LP,test;", "2\\"},
      {"VP,2;", "10.00,20.00,30.00,1.00,slideA\\"},
      {"C;", "10.000,20.000,30.000\\"},
      {"LP,missing;", "!Unable to find point list: missing.\n\\"},
      {"NP;", "2\\"},
      {"XP,1;", "\\"},
      {"MP;", "3,10.00,20.00,30.00,1.00,-\\"},
      {"GP2,1;", "2,10.00,20.00,30.00,1.00,slideA\\"},
  };
  for (const Exchange& e : marks) EXPECT_EQ(client.request(e.request, kTimeout), e.reply) << e.request;
  EXPECT_EQ(rktest::readFile(root.path() / "data" / "test.lst"),
            "1      +5.00      +6.00      +7.00      +1.00  -\n"
            "2     +10.00     +20.00     +30.00      +1.00  slideA\n");
  // Lookups of numbers that are not there are logged with the lookup's own line.
  EXPECT_NE(controller.err().find("PT_iFindPointStructure: numbering error while searching for point 8.\n"),
            std::string::npos);
  quit(client);
}

TEST_F(Operator, SavedListAsTheIssueShowsIt) {
  startStage();
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("MP;"), "1,0.00,0.00,0.00,1.00,-\\");
  EXPECT_EQ(client.request("MP,10,20,30,slideA;"), "2,10.00,20.00,30.00,1.00,slideA\\");
  EXPECT_EQ(client.request("SP,test;"), "2\\");
  EXPECT_EQ(rktest::readFile(root.path() / "data" / "test.lst"),
            "1      +0.00      +0.00      +0.00      +1.00  -\n"
            "2     +10.00     +20.00     +30.00      +1.00  slideA\n");
  // Without a console the name dialogue ends at once: nothing is saved or loaded.
  controller.closeStdin();
  EXPECT_EQ(client.request("SP;", kTimeout), "!No point list was saved.\n\\");
  EXPECT_EQ(client.request("LP;", kTimeout), "!\\");
  EXPECT_EQ(client.request("NP;"), "2\\");
  quit(client);
}

TEST_F(Operator, ConsoleKeysStepSwitchModesAndRetraceTheTrail) {
  startStage();
  ControllerClient client = connectAndInit();
  ASSERT_TRUE(controller.sendKeys(kRight));
  EXPECT_TRUE(positionBecomes(client, "50.000,0.000,0.000\\")) << position(client);
  ASSERT_TRUE(controller.sendKeys("5"));
  EXPECT_TRUE(controller.waitForOutput("Current step size is 100.0 um...\n", kTimeout)) << controller.out();

  ASSERT_TRUE(controller.sendKeys(kF3));
  EXPECT_TRUE(controller.waitForOutput("Control: Remote  \n", kTimeout)) << controller.out();
  ASSERT_TRUE(controller.sendKeys(kRight));
  EXPECT_TRUE(rktest::eventually(
      [&] { return controller.err().find("Keyboard inactivated while in REMOTE mode.\n") != std::string::npos; },
      kTimeout))
      << controller.err();
  EXPECT_EQ(position(client), "50.000,0.000,0.000\\");
  ASSERT_TRUE(controller.sendKeys(kF3));
  EXPECT_TRUE(outputCount("Control: Local   \n", 2)) << controller.out();  // the first came at start-up

  // The trail records where the display saw the stage; retracing goes back along it.
  EXPECT_EQ(client.request("BAK;"), "!\\");  // the trail is off
  ASSERT_TRUE(controller.sendKeys("y"));
  EXPECT_TRUE(controller.waitForOutput("Cursor trail turned on.\n", kTimeout)) << controller.out();
  for (const char* x : {"100", "200", "300", "400"}) {
    EXPECT_EQ(client.request(std::string("AX,") + x + ";", kTimeout), "\\");
    EXPECT_TRUE(controller.waitForOutput(std::string("Virt Stage Pos:  +") + x + ".00,", kTimeout)) << x;
  }
  EXPECT_EQ(client.request("BAK,3;", kTimeout), "\\");
  EXPECT_EQ(position(client), "100.000,0.000,0.000\\");
  EXPECT_EQ(client.request("FOR;", kTimeout), "\\");
  EXPECT_EQ(position(client), "200.000,0.000,0.000\\");
  // Back to the node recorded at start-up and beyond it.
  EXPECT_EQ(client.request("BAK,9;", kTimeout), "\\");
  EXPECT_EQ(position(client), "0.000,0.000,0.000\\");
  EXPECT_TRUE(controller.waitForOutput("At start of stage trail.\n", kTimeout)) << controller.out();
  EXPECT_EQ(client.request("CLRTRAIL;"), "\\");
  EXPECT_EQ(client.request("FOR,2;", kTimeout), "\\");
  EXPECT_TRUE(controller.waitForOutput("At end of stage trail.\n", kTimeout)) << controller.out();

  // ESC asks; "y" ends the controller in order.
  ASSERT_TRUE(controller.sendKeys("\x1b"));
  ASSERT_TRUE(controller.waitForOutput("Are you sure that you want to quit (y/n)? ", kTimeout));
  ASSERT_TRUE(controller.sendKeys("y"));
  controller.closeStdin();
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
}

TEST_F(Operator, ProSeKeypadMarksSwitchesLightsAndStepsWhileHeld) {
  startSimulator({"xkeys"});
  launchWith(4, 0, "");
  ControllerClient client = connectAndInit();
  EXPECT_NE(controller.out().find("Opened Device: X-Keys Pro SE keypad...\n"), std::string::npos);
  // Start-up leaves the ready pattern on: backlight and LED 2.
  EXPECT_TRUE(rktest::eventually([&] { return state("xkeys").find(" light=A0 ") != std::string::npos; }, kTimeout))
      << state("xkeys");

  sim_->ask("xkeys.press 7 6");  // F12
  EXPECT_TRUE(rktest::eventually([&] { return client.request("?;").find("I,+,1;") != std::string::npos; }, kTimeout));
  sim_->ask("xkeys.release");
  sim_->ask("xkeys.press 1 0");  // F3
  EXPECT_TRUE(controller.waitForOutput("Control: Remote  \n", kTimeout)) << controller.out();
  sim_->ask("xkeys.release");
  // The backlight key is the keypad's own: no key reaches the handler (in REMOTE it would warn).
  sim_->ask("xkeys.press 6 0");
  EXPECT_TRUE(rktest::eventually([&] { return state("xkeys").find(" light=80 ") != std::string::npos; }, kTimeout))
      << state("xkeys");
  sim_->ask("xkeys.release");
  sim_->ask("xkeys.press 1 0");
  EXPECT_TRUE(outputCount("Control: Local   \n", 2)) << controller.out();  // the first came at start-up
  sim_->ask("xkeys.release");
  EXPECT_EQ(controller.err().find("Keyboard inactivated"), std::string::npos) << controller.err();

  // Up steps Y for as long as it is held.
  sim_->ask("xkeys.press 3 5");
  EXPECT_TRUE(controller.waitForOutput("Virt Stage Pos:    +0.00, +100.00,", kTimeout)) << controller.out();
  sim_->ask("xkeys.release");
  std::string held;
  EXPECT_TRUE(rktest::eventually([&] {
    held = position(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return position(client) == held;
  }, kTimeout));
  double y = std::stod(held.substr(held.find(',') + 1));
  EXPECT_GE(y, 100);
  EXPECT_EQ(static_cast<int>(y) % 50, 0) << held;
  quit(client);
}

TEST_F(Operator, JoystickJogsTheEmulatedStageOnceABinChanges) {
  startSimulator({"joystick"});
  writeCalibration();
  startStage(kUsbJoystick);
  ControllerClient client = connectAndInit();
  sim_->ask("joystick.axis 0 32767");
  EXPECT_TRUE(positionBecomes(client, "2.500,0.000,0.000\\")) << position(client);
  sim_->ask("joystick.axis 0 0");
  sim_->ask("joystick.axis 1 0");  // an unchanged bin moves nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(position(client), "2.500,0.000,0.000\\");
  EXPECT_EQ(client.request("JOYMON;"), "!\\");
  EXPECT_EQ(client.request("JOYMON;"), "!\\");

  // Pulled, it is reported once and looked for again; back, it jogs again.
  sim_->ask("joystick.lose");
  const char* unplugged = "MMIO: The joystick appears to be unplugged.\n";
  EXPECT_TRUE(rktest::eventually([&] { return controller.err().find(unplugged) != std::string::npos; }, kTimeout));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(rktest::countOf(controller.err(), unplugged), 1u);
  sim_->ask("joystick.restore");
  sim_->ask("joystick.axis 0 -32767");
  EXPECT_TRUE(positionBecomes(client, "0.000,0.000,0.000\\")) << position(client);
  quit(client);
}

TEST_F(Operator, JoystickJogDrivesTheSimulatedChassisAndHoldsOffMoves) {
  startSimulator({"tm32", "joystick"});
  writeCalibration();
  launchWith(0, 2, kUsbJoystick);
  ControllerClient client = connectAndInit();
  sim_->newCommands("tm32");
  // A joystick at rest sends nothing to the chassis.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const std::string& c : sim_->newCommands("tm32")) EXPECT_EQ(c.find("WV"), std::string::npos) << c;
  sim_->ask("joystick.axis 0 32767");
  Strings sent;
  EXPECT_TRUE(rktest::eventually([&] {
    Strings more = sim_->newCommands("tm32");
    sent.insert(sent.end(), more.begin(), more.end());
    return rktest::inOrder(sent, {"WV1,6,10000.000000", "MA,6,   12500.000"});
  }, kTimeout)) << ::testing::PrintToString(sent);
  EXPECT_EQ(client.request("AX,0;", kTimeout), "!Stage is in motion (AX).\\");
  sim_->ask("joystick.axis 0 0");
  EXPECT_TRUE(rktest::eventually([&] { return client.request("AX,0;", kTimeout) == "\\"; }, kTimeout));
  Strings after = sim_->newCommands("tm32");
  EXPECT_TRUE(rktest::inOrder(after, {"WV1,6,20000.000000"})) << ::testing::PrintToString(after);
  quit(client);
}

TEST_F(Operator, JoystickWithoutCalibrationIsDisabledAtStartUp) {
  startStage(kUsbJoystick);
  ControllerClient client = connectAndInit();
  EXPECT_NE(client.request("?;").find("403"), std::string::npos);
  EXPECT_NE(controller.err().find("WARNING: The joystick is not calibrated, it has been disabled.\n"),
            std::string::npos);
  quit(client);
}

// A calibration file with a value the stick cannot read is no calibration, and a console
// calibration that is not saved leaves the joystick as it was: uncalibrated, never jogging
// with bins of no width.
TEST_F(Operator, JoystickCalibrationNotSavedLeavesAnUncalibratedJoystickAlone) {
  startSimulator({"joystick"});
  const std::string hostile = std::string("X minimum= 4294967295\n") + (kFullRangeCalibration + 13);
  writeCalibration(hostile);
  startStage(kUsbJoystick);
  ControllerClient client = connectAndInit();
  EXPECT_NE(controller.err().find("Invalid joystick calibration file:"), std::string::npos) << controller.err();
  ASSERT_TRUE(client.send("JOYCAL;"));
  ASSERT_NO_FATAL_FAILURE(takeCalibrationReadings());
  ASSERT_TRUE(controller.waitForOutput("Change the joystick resolution (yes is OK, no is recommended)? ", kTimeout));
  ASSERT_TRUE(controller.sendKeys("n"));
  ASSERT_TRUE(controller.waitForOutput("Save the calibration results (yes/no)? ", kTimeout));
  ASSERT_TRUE(controller.sendKeys("n"));
  EXPECT_EQ(client.readToBackslash(kTimeout), "!\\");
  EXPECT_EQ(rktest::readFile(root.path() / "config" / "joycal_usb_rm.dat"), hostile);
  // Deflected, the stick moves nothing, and the controller keeps serving.
  sim_->ask("joystick.axis 1 -32767");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(position(client), "0.000,0.000,0.000\\");
  EXPECT_TRUE(controller.running());
  quit(client);
}

TEST_F(Operator, JoystickCalibrationAtTheConsoleWritesTheFileAndKeepsTheOldOne) {
  startSimulator({"joystick"});
  writeCalibration("X minimum= 100\n");  // an old file the dialogue replaces
  startStage(kUsbJoystick);
  ControllerClient client = connectAndInit();
  ASSERT_TRUE(client.send("JOYCAL;"));
  ASSERT_NO_FATAL_FAILURE(takeCalibrationReadings());
  ASSERT_TRUE(controller.waitForOutput("Change the joystick resolution (yes is OK, no is recommended)? ", kTimeout));
  ASSERT_TRUE(controller.sendKeys("n"));
  ASSERT_TRUE(controller.waitForOutput("Save the calibration results (yes/no)? ", kTimeout));
  ASSERT_TRUE(controller.sendKeys("y"));
  EXPECT_EQ(client.readToBackslash(kTimeout), "!\\");
  EXPECT_NE(controller.err().find("Assuming that the joystick has only XY."), std::string::npos);

  const fs::path file = root.path() / "config" / "joycal_usb_rm.dat";
  EXPECT_EQ(rktest::readFile(file),
            "X minimum= 1\nX maximum= 65535\nX center = 32768\nY minimum= 1\nY maximum= 65535\nY center = 32768\n"
            "Z minimum= 0\nZ maximum= 65535\nZ center = 32768\nNumber of divisions = 11\n"
            "Number of inactive bins = 3\n");
  EXPECT_EQ(
      fs::status(file).permissions() & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
      fs::perms::none);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(root.path() / "config")) {
    if (e.path().filename().string().rfind("joycal_usb_rm.dat_", 0) != 0) continue;
    ++backups;
    EXPECT_EQ(rktest::readFile(e.path()), "X minimum= 100\n");
  }
  EXPECT_EQ(backups, 1);
  // Calibrated now: the stick jogs.
  sim_->ask("joystick.axis 1 -32767");
  EXPECT_TRUE(positionBecomes(client, "0.000,2.500,0.000\\")) << position(client);
  EXPECT_EQ(client.request("WFS;", kTimeout), "\\");
  quit(client);
}

}  // namespace
