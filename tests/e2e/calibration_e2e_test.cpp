// The bias and dark-current calibrations and the camera and trigger tests end to end: the
// controller with two emulated cameras (dark images of uniform noise, 32..95 counts), a
// client over TCP, the INI file and the record files of its root folder.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"

namespace {

using rktest::ControllerClient;
using rktest::ControllerTest;

// Camera 1's Offset of 50 is the level the bias tests get back for every binning level not
// measured ("50.000000"); camera 2 makes 2 a valid camera number, so the refusals use 0, 3, 4, 5
// and 9.
const char* kCameras =
    "Photosensor Type = 0\n"
    "[Camera]\nCamera Type = 99\nOffset = 50\n"
    "[Camera 2]\nCamera Type = 99\n";

// The values of a " %f" list.
std::vector<double> values(const std::string& list) {
  std::vector<double> v;
  const char* p = list.c_str();
  char* end = nullptr;
  // strtod skips leading spaces and leaves end at p once it can read no number, which ends the
  // loop; " 63.12 63.48\" gives {63.12, 63.48} and stops at the backslash.
  for (double d = strtod(p, &end); end != p; d = strtod(p, &end)) {
    v.push_back(d);
    p = end;
  }
  return v;
}

// The value of a key in the INI text (the first line that starts with it).
std::string iniValue(const std::string& ini, const std::string& key) {
  std::smatch m;
  // The key goes into the pattern as it stands; the keys used here hold only letters, digits and
  // spaces. The value stops before CR or LF and keeps any spaces after "= ".
  std::regex line("(^|\n)" + key + " = ([^\r\n]*)");
  // "<missing>" never equals a reply, so an absent key fails the comparison and shows up in its
  // message.
  return std::regex_search(ini, m, line) ? m[2].str() : std::string("<missing>");
}

class Calibration : public ControllerTest {
 protected:
  // Every test's later expectClientImage relies on this setup: camera 1, 0.01 s exposure, 64 x 64.
  ControllerClient startAndSetUp(const std::string& moreIni = "") {
    start({"-e"}, kCameras + moreIni);
    ControllerClient client = connectAndInit();
    EXPECT_EQ(client.request("CAM_SETUP,1,0.01,64,64,1,1;"), "\\");
    return client;
  }
  // Read anew on each call, so a check sees what the controller has saved by then.
  std::string ini() const { return rktest::readFile(root.iniPath()); }
  std::string record(const char* name) const { return rktest::readFile(root.path() / "log" / name); }
  // The next image is the client's 64 x 64 one, exposed for its 0.01 s: the emulated
  // camera's spot rises about 1000 counts per second of exposure above its dark level.
  static void expectClientImage(ControllerClient& client) {
    EXPECT_EQ(client.request("CAM_EXP,1;"), "A\\");
    rktest::ImageExchange x = rktest::requestImage(client, "CAM_READ,1;", false, kTimeout);
    ASSERT_TRUE(x.complete) << x.why;
    EXPECT_EQ(x.image.header.cols, 64);
    EXPECT_EQ(x.image.header.rows, 64);
    // Pixel (32, 32) is index 32 * 64 + 32 = 2080. A dark level of at most 95 plus about 10 counts
    // for 0.01 s stays below 200; an exposure of 1 s left behind by a test would add about 1000.
    EXPECT_LT(x.image.pixel(32 * 64 + 32), 200);
  }
};

TEST_F(Calibration, RefusalsAnswerTheirTexts) {
  ControllerClient client = startAndSetUp();
  const std::pair<const char*, const char*> cases[] = {
      {"CAM_FINDBIAS;", "!SYNTAX ERROR: use \"CAM_FINDBIAS,m,num_binning_levels,save_flag,all\"\n\\"},
      {"CAM_FINDBIAS,x;", "!SNYTAX ERROR: provide a camera number for the CAM_FINDBIAS command.\n\\"},
      {"CAM_FINDBIAS,3;", "!CAM_FINDBIAS: invalid camera number.\n\\"},
      {"CAM_SETBIAS;", "!SYNTAX ERROR: use \"CAM_SETBIAS, m,binning_level,save_flag\"\n\\"},
      {"CAM_SETBIAS,0;", "!CAM_SETBIAS: invalid camera number.\n\\"},
      {"CAM_GETBIAS;", "!SYNTAX ERROR: use \"CAM_GETBIAS,m[,binning,gain_num,speed_num]\"\n\\"},
      {"CAM_GETBIAS,y;", "!SNYTAX ERROR: provide a camera number for the CAM_GETBIAS command.\n\\"},
      {"CAM_STABILITY;", "!SYNTAX ERROR: use \"CAM_STABILITY, m, duration, delay\"\n\\"},
      {"CAM_STABILITY,5;", "!CAM_STABILITY: invalid camera number.\n\\"},
      {"CAM_MEASUREDC;", "!SYNTAX ERROR: use \"CAM_MEASUREDC, m,num_binning_levels,save_flag\"\n\\"},
      {"CAM_MEASUREDC,z;", "!SNYTAX ERROR: provide a camera number for the CAM_MEASUREDC command.\n\\"},
      {"CAM_MEASUREDC,4;", "!CAM_MEASUREDC: invalid camera number.\n\\"},
      {"CAM_TEST_RESPONSE;", "!SYNTAX ERROR: use \"CAM_TEST_RESPONSE,cam_num[,exp_min,exp_max,exp_inc]\"\n\\"},
      {"CAM_TEST_RESPONSE,3;", "!CAM_TEST_RESPONSE: 3 is an invalid camera number.\n\\"},
      {"CAM_TEST_RESPONSE,1,0.1,10,0.000001;",
       "!SYNTAX ERROR: use \"CAM_TEST_RESPONSE,cam_num[,exp_min,exp_max,exp_inc]\"\n\\"},
      {"CAM_TESTLOOP,9;", "!CAM_TESTLOOP: invalid camera number.\n\\"},
      {"PCIDIO_TEST,3;", "!PCIDIO_TEST: 3 is an invalid interrupt (use 1 or 2).\n\\"},
      {"PCIDIO_TEST;", "!SNYTAX ERROR: use PCIDIO_TEST,interrupt num\n\\"},
      {"PCIDIO_TRIGGER;", "!SNYTAX ERROR: use PCIDIO_TRIGGER,onTimeMSecs\n\\"},
      {"PCIDIO_TRIGGER,60001;", "!PCIDIO_TRIGGER: 60001 is an invalid (use 0-60000).\n\\"},
      {"PCIDIO_TRIGGER,-1;", "!PCIDIO_TRIGGER: -1 is an invalid (use 0-60000).\n\\"},
  };
  for (const auto& [command, answer] : cases) {
    EXPECT_EQ(client.request(command), answer) << command;
    // Nothing may follow the refusal's text, such as a second reply.
    EXPECT_TRUE(client.expectSilence(0.1)) << command;
  }
  // An empty status list shows that no refusal posted anything.
  EXPECT_EQ(client.request("?;"), "\\");
}

TEST_F(Calibration, CameraTestsRunAndLeaveTheClientsExposure) {
  ControllerClient client = startAndSetUp();
  EXPECT_EQ(client.request("CAM_TEST_RESPONSE,1,0.1,1.0;", kTimeout), "\\");
  // The row labelled Dk, at 0.001 s, comes before row 1.
  EXPECT_TRUE(controller.waitForOutput("Dk      0.0010", kTimeout));
  EXPECT_TRUE(controller.waitForOutput("  1     0.1000", kTimeout));
  // Thirteen exposures 0.9 / 11 s apart: the series runs one step past the longest.
  EXPECT_TRUE(controller.waitForOutput(" 12     1.0000", kTimeout));
  EXPECT_TRUE(controller.waitForOutput(" 13     1.0818", kTimeout));
  // No row 14: the series ends one step past the longest exposure and goes no further.
  EXPECT_EQ(controller.out().find("\n 14     "), std::string::npos);
  // The test's exposures of up to 1.08 s must not remain as the client's exposure.
  expectClientImage(client);

  EXPECT_EQ(client.request("CAM_TESTLOOP,1,5;", kTimeout), "\\");
  // Five emulated images may take less than the clock's millisecond: "Done. (? fps)".
  EXPECT_TRUE(controller.waitForOutput("Done", kTimeout));
  EXPECT_NE(controller.out().find(" fps)\n"), std::string::npos);
  expectClientImage(client);
}

TEST_F(Calibration, FindBiasStoresReportsAndSavesTheLevels) {
  ControllerClient client = startAndSetUp();
  const std::string found = client.request("CAM_FINDBIAS,1,2,1;", kTimeout);
  // Two " %f" values, one per binning level asked for, then the closing backslash.
  ASSERT_TRUE(std::regex_match(found, std::regex("( [0-9]+\\.[0-9]{6}){2}\\\\"))) << found;
  const std::vector<double> levels = values(found);
  for (double v : levels) {
    // Uniform noise from 32 to 95 averages (32 + 95) / 2 = 63.5; each level must lie within a
    // count of it.
    EXPECT_GT(v, 62.5);
    EXPECT_LT(v, 64.5);
  }
  EXPECT_NE(client.request("?;").find("E,620,5,Measured camera bias level(s).;"), std::string::npos);
  // The INI key holds the whole list, which is the reply without its closing backslash.
  EXPECT_EQ(iniValue(ini(), "Bias Level 1 1"), found.substr(0, found.size() - 1));
  char second[32];
  // GETBIAS answers with "%f", so the expected text uses the same six decimals as the FINDBIAS
  // reply.
  snprintf(second, sizeof second, "%f\\", levels[1]);
  EXPECT_EQ(client.request("CAM_GETBIAS,1,2;"), second);
  // Levels beyond the binning and gains and speeds beyond the camera's are held to them.
  EXPECT_EQ(client.request("CAM_GETBIAS,1,20,0,1;"), "50.000000\\");
  EXPECT_EQ(client.request("CAM_GETBIAS,1,1,99,99;"), "50.000000\\");
  expectClientImage(client);

  // Refused: no post, nothing changed.
  EXPECT_EQ(client.request("CAM_FINDBIAS,1,17;"), "!CAM_FINDBIAS: invalid number of binning levels.\n\\");
  EXPECT_EQ(client.request("?;"), "\\");
  EXPECT_EQ(client.request("CAM_SETBIAS,1,17;"), "!CAM_SETBIAS: invalid binning level.\n\\");
  EXPECT_EQ(client.request("CAM_GETBIAS,1,2;"), second);

  // One level measured, every level answered.
  const std::string set = client.request("CAM_SETBIAS,1,2;", kTimeout);
  const std::vector<double> all = values(set);
  // One value for each of the 16 binning levels; 17 is refused above.
  ASSERT_EQ(all.size(), 16u) << set;
  // Level 1 keeps exactly what FINDBIAS saved, level 2 is measured again, and levels 3 to 16 still
  // hold 50.
  EXPECT_EQ(all[0], levels[0]);
  EXPECT_GT(all[1], 62.5);
  EXPECT_LT(all[1], 64.5);
  for (size_t i = 2; i < all.size(); ++i) EXPECT_EQ(all[i], 50.0) << i;
  EXPECT_EQ(client.request("?;"), "\\");
  expectClientImage(client);
}

TEST_F(Calibration, DarkCurrentMeasuredRecordedAndSaved) {
  ControllerClient client = startAndSetUp();
  const std::string rates = client.request("CAM_MEASUREDC,1,1,1;", kTimeout);
  // A single binning level gives a single rate, which may be negative.
  ASSERT_TRUE(std::regex_match(rates, std::regex(" -?[0-9]+\\.[0-9]{6}\\\\"))) << rates;
  // The emulated dark level does not grow with the exposure.
  EXPECT_LT(std::abs(values(rates)[0]), 0.05);
  EXPECT_NE(client.request("?;").find("E,620,5,Measured camera DC.;"), std::string::npos);
  // The saved key matches the reply without its closing backslash.
  EXPECT_EQ(iniValue(ini(), "DC Rate"), rates.substr(0, rates.size() - 1));

  const std::string text = record("dc_rate_record.txt");
  EXPECT_TRUE(std::regex_search(
      text, std::regex("^-{69}\n[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n\n"
                       "\nBin Slope Intercept R     Gain   Temp Hot_Pix\n1 +-?[0-9.]+ .*\n\n"
                       "\nNum Exp Bias BiasSD MaxInten\n1  0\\.001 +6[0-4]\\.[0-9]{2} ")))
      << text;
  // The record also has a row 10, at an exposure of 8 s.
  EXPECT_NE(text.find("\n10  8.000 "), std::string::npos) << text;
  expectClientImage(client);

  // Refused: the key stays, nothing is posted.
  const std::string saved = iniValue(ini(), "DC Rate");
  // Both 17 and 0 binning levels are refused, and the key read before them must stay as it was.
  EXPECT_EQ(client.request("CAM_MEASUREDC,1,17,1;"), "!Invalid number of binning levels.\n\\");
  EXPECT_EQ(client.request("CAM_MEASUREDC,1,0,1;"), "!Invalid number of binning levels.\n\\");
  EXPECT_EQ(iniValue(ini(), "DC Rate"), saved);
  EXPECT_EQ(client.request("?;"), "\\");
}

TEST_F(Calibration, StabilityRecordsTheDarkLevel) {
  ControllerClient client = startAndSetUp();
  EXPECT_EQ(client.request("CAM_STABILITY,1,1,0.2;", kTimeout), "\\");
  const std::string text = record("bias_stability_record.txt");
  std::smatch m;
  // Row 1 of the record must show a dark level from 60.00 to 64.99 in its third number column.
  ASSERT_TRUE(std::regex_search(text, m,
                                std::regex("^-{69}\n[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n\n"
                                           "( {5}1  +[0-9]+\\.[0-9]{2}  +-?[0-9]+\\.[0-9]{2}  +(6[0-4]\\.[0-9]{2})  .*\n)")))
      << text;
  expectClientImage(client);
}

TEST_F(Calibration, ShutterLifeTestCountsItsCyclesAndEndsTheController) {
  ControllerClient client =
      startAndSetUp("[Shutter Lifetest]\nTotal Cycles = 150\nNum Test Cycles = 300\n");
  // SLT answers "Q\" instead of "\" and then ends the controller, so the wait is doubled and the
  // exit is checked next.
  EXPECT_EQ(client.request("SLT;", kTimeout * 2), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  // 150 earlier cycles plus the 300 of this run give 450.
  EXPECT_EQ(iniValue(ini(), "Total Cycles"), " 450");
  const std::string out = controller.out();
  EXPECT_NE(out.find("Beginning Shutter Lifetest - num cycles - 300 - previous cycles 150"), std::string::npos);
  EXPECT_NE(out.find("Shutter Life Test Complete\n - Current Test Cycles: 300\n - Total Test Cycles: 450\n"),
            std::string::npos)
      << out;
}

TEST_F(Calibration, ShutterLifeTestWithoutTargetRunsUntilEsc) {
  ControllerClient client = startAndSetUp("[Shutter Lifetest]\nNum Test Cycles = 5\n");
  ASSERT_TRUE(client.send("SLT;"));
  // With no Total Cycles key the test has no target, so only the Esc key below ends it.
  ASSERT_TRUE(controller.waitForOutput("Shutter Lifetest Cycle: 150", kTimeout));
  controller.sendKeys("\x1b");
  EXPECT_EQ(client.readToBackslash(kTimeout * 2), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  const std::string total = iniValue(ini(), "Total Cycles");
  EXPECT_GE(atoi(total.c_str()), 150);
  // The total grows in whole steps of 150 cycles.
  EXPECT_EQ(atoi(total.c_str()) % 150, 0) << total;
}

// A close request (SIGTERM) ends a long measurement and then the controller, in order.
TEST_F(Calibration, CloseRequestEndsTheStabilityTest) {
  ControllerClient client = startAndSetUp();
  // A 600 s run with 10 s between rows is far longer than the test, so only the signal can end it.
  ASSERT_TRUE(client.send("CAM_STABILITY,1,600,10;"));
  ASSERT_TRUE(controller.waitForOutput("\n     1  ", kTimeout));
  ASSERT_TRUE(controller.signal(SIGTERM));
  // The measurement's own reply "!\" comes first, then "Q\" as the controller closes.
  EXPECT_EQ(client.readToBackslash(kTimeout), "!\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  // The row written before the signal stays in the record.
  EXPECT_NE(record("bias_stability_record.txt").find("\n     1  "), std::string::npos);
}

// The shutter life test ended by a close request still counts its cycles.
TEST_F(Calibration, CloseRequestEndsTheShutterLifeTestWithItsCount) {
  ControllerClient client = startAndSetUp("[Shutter Lifetest]\nTotal Cycles = 1000\n");
  ASSERT_TRUE(client.send("SLT;"));
  ASSERT_TRUE(controller.waitForOutput("Shutter Lifetest Cycle: 150", kTimeout));
  ASSERT_TRUE(controller.signal(SIGTERM));
  EXPECT_EQ(client.readToBackslash(kTimeout * 2), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
  const long total = atol(iniValue(ini(), "Total Cycles").c_str());
  EXPECT_GE(total, 1150);
  // Cycles are added in steps of 150, so the total keeps 1000's remainder: 1000 % 150 = 100.
  EXPECT_EQ(total % 150, 1000 % 150);
}

// The trigger card of the simulated library, its output wired to its interrupt input; the
// cameras' start-up initialises it ("Camera Control Model" 1).
TEST_F(Calibration, TriggerCardTestAndPulse) {
  // Set before start so the launched controller inherits them, and unset right after so later
  // tests do not.
  setenv("RK200_DIO_LIB", DIOSIM_LIB, 1);
  setenv("DIOSIM_WIRED", "1", 1);
  start({"-e"}, std::string("Camera Control Model = 1\n") + kCameras);
  unsetenv("RK200_DIO_LIB");
  unsetenv("DIOSIM_WIRED");
  ControllerClient client = connectAndInit();
  EXPECT_TRUE(controller.waitForOutput("Initializing PCI-DIO....(PCI-DIO48 (sim))", kTimeout));
  // Since the output is wired to the interrupt input, each interrupt reports its flag as 1.
  EXPECT_EQ(client.request("PCIDIO_TEST,1;", kTimeout), "Interrupt flag: 1\n\\");
  EXPECT_EQ(client.request("PCIDIO_TEST,2;", kTimeout), "Interrupt flag: 1\n\\");
  EXPECT_EQ(client.request("PCIDIO_TRIGGER,0;"), "\\");
  // QUIT first answers "\" and then "Q\" before the controller exits.
  EXPECT_EQ(client.request("QUIT;"), "\\");
  EXPECT_EQ(client.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
}

}  // namespace
