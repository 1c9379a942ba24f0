// The controller with the photosensor and the IO board's self-tests, as the client and the
// operator use them: "PD", "PSMON", "PSTEST" and "QVIO_DBG" over TCP, keys at the console.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/text_count.h"

namespace {

using rktest::ControllerClient;
using rktest::countOf;
using Strings = std::vector<std::string>;

// Config text given to start; type 100 is the simulated sensor and type 0 is none.
std::string photosensor(int type) { return "Photosensor Type = " + std::to_string(type) + "\n"; }

// "PD" of the simulated sensor (type 100) and of none (type 0).
class PhotosensorWithoutBoard : public rktest::ControllerTest {
 protected:
  struct Case {
    const char* command;
    // Matched with regex_match against the whole reply, so a literal backslash is written "\\\\"
    // in source.
    const char* reply;  // a regular expression
  };
  // Starts the controller, so each test calls it once; the cases run in order on one connection.
  void check(int type, std::initializer_list<Case> cases) {
    start({"-e"}, photosensor(type));
    ControllerClient client = connectAndInit();
    for (const Case& c : cases) {
      std::string reply = client.request(c.command);
      EXPECT_TRUE(std::regex_match(reply, std::regex(c.reply))) << type << " " << c.command << ": " << reply;
    }
    // "PD,A" sends its one reply and nothing more.
    EXPECT_TRUE(client.expectSilence(0.3));
  }
};

TEST_F(PhotosensorWithoutBoard, TheSimulatedSensorReadsWholeNumbers) {
  // The reading must be a whole number shown with ".00".
  check(100, {{"PD,R;", "[0-9]+\\.00\\\\"},
              {"PD,A;", "\\\\"},
              {"PD;", "!SYNTAX ERROR: use \"PD,A\" or \"PD,R\"\\.\\\\"},
              {"PD,X;", "!SYNTAX ERROR: use \"PD,A\" or \"PD,R\"\\.\\\\"}});
  EXPECT_NE(controller.err().find("Invalid photosensor command.\n"), std::string::npos) << controller.err();
  // A second connection; its five readings must each be whole and within 0..32767.
  ControllerClient client = connect();
  for (int i = 0; i < 5; ++i) {
    double v = atof(client.request("PD,R;").c_str());
    EXPECT_TRUE(v >= 0 && v <= 32767 && v == static_cast<int>(v)) << v;
  }
}

TEST_F(PhotosensorWithoutBoard, WithoutASensorTheReadingIsOneAndAnError) {
  // Without a sensor the reading carries the error mark with value 1, and PSTEST replies only "!".
  check(0, {{"PD,R;", "!1\\.00\\\\"}, {"PD,A;", "\\\\"}, {"PSTEST;", "!\\\\"}});
  EXPECT_NE(controller.err().find("Photosensor not defined in system configuration.\n"), std::string::npos);
}

class PhotosensorOnBoard : public rktest::ControllerTest {
 protected:
  void SetUp() override {
    // The simulated "qvio" board runs before the controller starts, and the environment tells the
    // controller its folder.
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"qvio"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }

  ControllerClient startWith(int type) {
    start({"-e"}, photosensor(type) + "[MIC]\nChassis Model = 4\n");
    ControllerClient client = connectAndInit();
    // Drops the start-up commands, so later calls see only what each test causes.
    sent();
    return client;
  }
  // The commands the board has received since the last call, without their CR.
  Strings sent() { return sim->newCommands("qvio"); }
  // Waits until the board has received n more commands; all of them.
  Strings sentAtLeast(size_t n) {
    Strings all;
    auto t0 = std::chrono::steady_clock::now();
    // Polls every 10 ms until n commands arrive or kTimeout passes; it can return fewer on
    // timeout, or more than n when extras arrive in one poll, which the equality checks then
    // catch.
    while (all.size() < n && rktest::secondsSince(t0) < kTimeout) {
      Strings more = sent();
      all.insert(all.end(), more.begin(), more.end());
      if (all.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return all;
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(PhotosensorOnBoard, PdReadsAndArmsThePhotodiode) {
  ControllerClient client = startWith(5);
  sim->ask("qvio.photodiode 4 100.0");
  // The value set in the simulator comes back unchanged, read with rpdi() and followed by cpd().
  EXPECT_EQ(client.request("PD,R;"), "100.00\\");
  EXPECT_EQ(sent(), (Strings{"rpdi()", "cpd()"}));
  // The reply comes before the arming.
  EXPECT_EQ(client.request("PD,A;"), "\\");
  // Polled, since these commands can reach the board after the reply.
  EXPECT_EQ(sentAtLeast(2), (Strings{"wpds(1)", "wreg(51,6)"}));
  EXPECT_TRUE(client.expectSilence(0.3));
  // The monitor logs the next reading.
  EXPECT_EQ(client.request("PSMON;"), "!\\");
  EXPECT_EQ(client.request("PD,R;"), "0.00\\");
  // The monitor's line reports n=0 for the reading just taken.
  EXPECT_TRUE(controller.waitForOutput("PS mV=0.0, sum=0.00e+00, n=0, lo=0, hi=0\n", kTimeout)) << controller.out();
}

TEST_F(PhotosensorOnBoard, TheSelfTestsPassOnTheSimulatedBoard) {
  ControllerClient client = startWith(5);
  // Without a function, QVIO_DBG replies "!" and prints its usage.
  EXPECT_EQ(client.request("QVIO_DBG;"), "!\\");
  std::string out = controller.out();
  EXPECT_NE(out.find("Usage: QVIO_DBG,func\n func = 1: Test Triggers.\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" func = 7: Test Invert Trigger.\n"), std::string::npos) << out;

  EXPECT_EQ(client.request("QVIO_DBG,7;"), "!\\");
  EXPECT_EQ(countOf(controller.out(), " - Invert : - Pass\n"), 14u);

  // -1 runs every test; only output from the first "Testing:" header onward is counted.
  EXPECT_EQ(client.request("QVIO_DBG,-1;", kTimeout), "\\");
  out = controller.out();
  size_t first = out.find("Testing: Test Triggers\n");
  ASSERT_NE(first, std::string::npos) << out;
  std::string all = out.substr(first);
  EXPECT_EQ(countOf(all, "Fail"), 0u) << all;
  EXPECT_EQ(countOf(all, "Pass"), 69u) << all;
  EXPECT_NE(all.find(" - After count 960 "), std::string::npos) << all;
  EXPECT_NE(all.find("Testing: Test Invert Trigger\n"), std::string::npos);
}

TEST_F(PhotosensorOnBoard, TheResponseTestSwitchesTheLineForEachOnTime) {
  ControllerClient client = startWith(5);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client.request("PSTEST,2;", kTimeout), "!\\");
  // The ten on-times from 0.1 to 1.0 s add up to 5.5 s; 5.4 leaves slack.
  EXPECT_GE(rktest::secondsSince(t0), 5.4);
  std::string out = controller.out();
  size_t header = out.find("Testing MIC USB Photosensor\nOn Time(sec),  Response, Unscaled response\n");
  ASSERT_NE(header, std::string::npos) << out;
  std::string lines = out.substr(header);
  for (const char* t : {"0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9", "1.0"})
    EXPECT_NE(lines.find(std::string(10 - strlen(t), ' ') + t + " "), std::string::npos) << t << "\n" << lines;
  EXPECT_NE(lines.find("Returning to normal operation...\n"), std::string::npos);
  Strings s = sent();
  // Each on-time switches the line on once and off once.
  EXPECT_EQ(std::count(s.begin(), s.end(), "wrb(2,2,1)"), 10);
  EXPECT_EQ(std::count(s.begin(), s.end(), "wrb(2,2,0)"), 10);
}

TEST_F(PhotosensorOnBoard, TheNoiseTestServesKeysUntilEsc) {
  ControllerClient client = startWith(100);
  ASSERT_TRUE(client.send("PSTEST;"));
  // The row of pass 2: a newline, the pass number right-aligned in eight characters, then two
  // spaces.
  ASSERT_TRUE(controller.waitForOutput("\n       2  ", kTimeout)) << controller.out();
  // F1 starts minimum, maximum and mean afresh while the pass number goes on.
  ASSERT_TRUE(controller.sendKeys("\x1bOP"));
  std::smatch m;
  auto t0 = std::chrono::steady_clock::now();
  // The lazy [\s\S]*? takes the first row after the reset message; its three values after the pass
  // number are minimum, maximum and mean.
  std::regex afterF1("RK reset to normal operating mode[\\s\\S]*?\n +([0-9]+)  ([0-9.]+)  ([0-9.]+)  ([0-9.]+)  ");
  std::string out;
  while (rktest::secondsSince(t0) < kTimeout) {
    out = controller.out();
    if (std::regex_search(out, m, afterF1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(m.empty()) << out;
  // A pass number of at least 3 shows numbering went on across the reset.
  EXPECT_GE(atoi(m[1].str().c_str()), 3);
  EXPECT_EQ(m[2].str(), m[3].str()) << m[0];
  EXPECT_EQ(m[2].str(), m[4].str()) << m[0];
  // ESC ends it, and its own reply comes last.
  ASSERT_TRUE(controller.sendKeys("\x1b"));
  EXPECT_EQ(client.readToBackslash(kTimeout), "!\\");
  EXPECT_TRUE(controller.waitForOutput("Returning to normal operation...\n", kTimeout));
  // A reply ending in a backslash shows commands are served again.
  EXPECT_EQ(client.request("PD,R;").back(), '\\');
}

// The client's bytes during the noise test are its control, never commands: a command among
// them gets no reply of its own, and "X" behind it ends the test with one acknowledgement and
// the test's own reply; a client that leaves ends it too.
class NoiseTestEnd : public PhotosensorOnBoard, public ::testing::WithParamInterface<bool> {};

TEST_P(NoiseTestEnd, OnTheClientsAbortOrLeaving) {
  const bool leave = GetParam();
  ControllerClient client = startWith(100);
  ASSERT_TRUE(client.send("PSTEST;"));
  ASSERT_TRUE(controller.waitForOutput("\n       2  ", kTimeout)) << controller.out();
  if (leave) {
    client.disconnect();
  } else {
    ASSERT_TRUE(client.send("TTL,1,1;X"));
    // The length is given so exactly the eight acknowledgement bytes are taken, followed by the
    // test's own reply.
    EXPECT_EQ(client.readToBackslash(kTimeout), std::string("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8) + "!\\");
    // Silence shows TTL,1,1 got no reply of its own.
    EXPECT_TRUE(client.expectSilence(0.5));
  }
  EXPECT_TRUE(controller.waitForOutput("Returning to normal operation...\n", kTimeout)) << controller.out();
  // After leaving, a fresh connection is needed; otherwise the same client is moved in.
  ControllerClient next = leave ? connect() : std::move(client);
  EXPECT_EQ(next.request("PD,R;", kTimeout).back(), '\\');
}

// Instances are named "Abort" for false and "Leaving" for true.
INSTANTIATE_TEST_SUITE_P(PhotosensorOnBoard, NoiseTestEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Leaving" : "Abort"; });

TEST_F(PhotosensorOnBoard, TheNoiseTestEndsWithTheConsoleInput) {
  ControllerClient client = startWith(100);
  // With stdin closed before PSTEST, the test prints the row of pass 1 and no pass 2 before
  // returning.
  controller.closeStdin();
  EXPECT_EQ(client.request("PSTEST;", kTimeout), "!\\");
  std::string out = controller.out();
  EXPECT_NE(out.find("Testing Unrecognized Photosensor\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n       1  "), std::string::npos) << out;
  EXPECT_EQ(out.find("\n       2  "), std::string::npos) << out;
  EXPECT_NE(out.find("Returning to normal operation...\n"), std::string::npos) << out;
}

}  // namespace
