// The focus board's device layer against a scripted board: the start and stop lists, the
// wheel-speed check, idling and closing.
#include <gtest/gtest.h>

#include <deque>

#include "tests/imaging/sfio_fixture.h"
#include "tests/support/fresh_process.h"

namespace {

using rktest::SfioTest;
using Strings = std::vector<std::string>;

// The stop list as the fixture records it, in send order, with every command ending in a carriage
// return.
const Strings kStop = {"BME,0\r", "AFI,0\r", "AF,0\r"};

// One open: the extra [Sharpwell Auto Focus] keys, and the start list those keys must build.
struct VelocityCase {
  const char* keys;
  Strings start;
};

class StartList : public SfioTest, public ::testing::WithParamInterface<VelocityCase> {};

TEST_P(StartList, SpeedIsSentOnlyForAVelocityFrom1To40) {
  // openBoard puts "Type = 1" first, so the section holds Type, then Laser Power, then the case's
  // keys. Laser Power 2500 shows up as AFI,2500, where the default gives AFI,3000.
  ASSERT_EQ(openBoard("Laser Power = 2500\n" + std::string(GetParam().keys)), 0);
  EXPECT_EQ(g_SfioStartCommands, GetParam().start);
  // The stop list comes out the same for every velocity.
  EXPECT_EQ(g_SfioStopCommands, kStop);
  EXPECT_EQ(SFIO_iIsOpen(), 1);
}

// Only 1.0 and 39.99 add an SBV command; 0.5 and 40 do not. The expected numbers fit velocity
// times 2048 with the fraction dropped: 39.99 × 2048 = 81899.52, which gives 81899.
INSTANTIATE_TEST_SUITE_P(
    Velocities, StartList,
    ::testing::Values(VelocityCase{"", {"AF,1\r", "AFC\r", "AFI,2500\r", "BME,1\r"}},
                      VelocityCase{"Velocity = 0.5\n", {"AF,1\r", "AFC\r", "AFI,2500\r", "BME,1\r"}},
                      VelocityCase{"Velocity = 40\n", {"AF,1\r", "AFC\r", "AFI,2500\r", "BME,1\r"}},
                      VelocityCase{"Velocity = 1.0\n", {"AF,1\r", "AFC\r", "AFI,2500\r", "SBV,1,2048\r", "BME,1\r"}},
                      VelocityCase{"Velocity = 39.99\n",
                                   {"AF,1\r", "AFC\r", "AFI,2500\r", "SBV,1,81899\r", "BME,1\r"}}));

TEST_F(SfioTest, OpeningStartsTheBoardAndLogsItsVersion) {
  ASSERT_EQ(openBoard(), 0);
  // After the start list, the open asks for system info and runs the speed check: GBV once, then
  // GBRV polls. One GBRV reply from the model board is enough here.
  EXPECT_EQ(commands, (Strings{"AF,1\r", "AFC\r", "AFI,3000\r", "BME,1\r", "SYSINF,1\r", "GBV,1\r", "GBRV,1\r"}));
  EXPECT_EQ(SFIO_sGetSystemInfo(), "~3.141");
}

TEST_F(SfioTest, TypeZeroOpensNothingAndEveryBoardCommandSaysSo) {
  // Type 0 means no board. SFIO_iOpen still returns 0, but the USB open is never called.
  rktest::writeProcessIni("[Sharpwell Auto Focus]\nType = 0\n");
  EXPECT_EQ(SFIO_iOpen(), 0);
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(SFIO_iIsOpen(), 0);
  // A board command then fails with status -1 and the not-open text, and the system info stays
  // empty.
  rktest::runCommand("SFIO_MEASURE,0;\\");
  EXPECT_EQ(g_Response.status, -1);
  EXPECT_STREQ(g_Response.text, "SFIO device is not open.\n");
  EXPECT_EQ(SFIO_sGetSystemInfo(), "");
}

TEST_F(SfioTest, ARefusedStartCommandEndsTheListAndClosesTheBoard) {
  // Copy the model handler before replacing it. Calling handler from inside the new lambda would
  // call that lambda itself.
  auto model = handler;
  handler = [model](const std::string& c, std::string& reply, std::vector<uint16_t>& words) {
    // The "!" reply refuses AFC. The comma expression sets the reply and yields 0 as the transfer
    // result.
    if (c == "AFC\r") return reply = "!", 0;
    return model(c, reply, words);
  };
  EXPECT_EQ(openBoard(), -1);
  // The refusal cuts the start list before AFI and BME. The full stop list still goes out, and the
  // handle is closed once.
  EXPECT_EQ(commands, (Strings{"AF,1\r", "AFC\r", "BME,0\r", "AFI,0\r", "AF,0\r"}));
  EXPECT_EQ(SFIO_iIsOpen(), 0);
  EXPECT_EQ(closes, 1);
}

TEST_F(SfioTest, NoDeviceFailsTheOpenWithoutTraffic) {
  // The device lookup finds nothing, so no command is sent, and with no handle, close is never
  // called.
  g_UsbDeviceOps.open = [](const UsbGuid*, int) -> void* { return nullptr; };
  EXPECT_EQ(openBoard(), -1);
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(closes, 0);
}

// A board that reports the set speed 2000 and then the measured speeds in turn.
class SpeedCheck : public SfioTest {
 protected:
  // set is the GBV reply, and a set of "fail" also makes the GBV exchange return -1. Each GBRV
  // pops the next scripted reading, and once they run out it reads "~0".
  void speeds(std::deque<std::string> replies, const char* gbv = "~2000") {
    std::string set = gbv;
    handler = [set, replies](const std::string& c, std::string& reply, std::vector<uint16_t>&) mutable {
      if (c == "GBV,1\r") reply = set;
      else if (c != "GBRV,1\r") reply = "~";
      else if (replies.empty()) reply = "~0";
      else {
        reply = replies.front();
        replies.pop_front();
      }
      return set == "fail" && c == "GBV,1\r" ? -1 : 0;
    };
    // Only the configuration is read here; each test opens through open().
    rktest::writeProcessIni("[Sharpwell Auto Focus]\nType = 1\n");
    SFIO_iReadConfig();
  }
  int open() { return SFIO_iOpen(); }
};

TEST_F(SpeedCheck, SixGoodPollsInARowMakeTheWheelStable) {
  // With a set speed of 2000, both 1601 and 2300 count as good, but 1600 in the next test does
  // not. Six good polls in a row end the check.
  speeds({"~1700", "~1900", "~2100", "~2300", "~1650", "~1601"});
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(count("GBRV"), 6);
}

TEST_F(SpeedCheck, ABadPollStartsTheRunAgain) {
  // Five good polls, one bad poll at 1600, then six more good ones. The run restarts at the bad
  // poll, so there are 12 polls in all.
  speeds({"~2000", "~2000", "~2000", "~2000", "~2000", "~1600", "~2000", "~2000", "~2000", "~2000", "~2000",
          "~2000"});
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(count("GBRV"), 12);
}

TEST_F(SpeedCheck, AWheelThatNeverGetsThereFailsTheOpenAfter200Polls) {
  // Every poll reads "~0", so the check stops at 200 polls and the open fails.
  speeds({});
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(count("GBRV"), 200);
  EXPECT_EQ(sent("BME,0"), Strings{"BME,0\r"});  // the stop list after the failure
  EXPECT_EQ(SFIO_iIsOpen(), 0);
}

TEST_F(SpeedCheck, OldFirmwareCountsAsStarted) {
  // A GBRV refused with "!" ends the check after one poll, and the open succeeds.
  speeds({"!"});
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(count("GBRV"), 1);
  // Close first so the second open starts from a closed board; speeds then reads the section
  // again.
  SFIO_close();
  commands.clear();
  // A failed GBV skips the polls entirely and still counts as started.
  speeds({}, "fail");
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(count("GBRV"), 0);
}

TEST_F(SfioTest, IdlingSendsTheStopListAndRestartingTheStartListAsBuilt) {
  ASSERT_EQ(openBoard("Velocity = 1\n"), 0);
  rktest::writeProcessIni("[Sharpwell Auto Focus]\nType = 1\nVelocity = 2\nLaser Power = 1\n");  // lists stay as built
  commands.clear();
  SFIO_idle(1);
  EXPECT_EQ(commands, kStop);
  EXPECT_EQ(SFIO_iIsIdle(), 1);
  commands.clear();
  // Waking sends the saved start list, still AFI,3000 and SBV,1,2048 despite the new file. The
  // speed check follows, but SYSINF does not.
  SFIO_idle(0);
  EXPECT_EQ(commands, (Strings{"AF,1\r", "AFC\r", "AFI,3000\r", "SBV,1,2048\r", "BME,1\r", "GBV,1\r", "GBRV,1\r"}));
  EXPECT_EQ(SFIO_iIsIdle(), 0);

  SFIO_close();
  commands.clear();
  // Idling and closing a board that is already closed send nothing, and closes stays at the one
  // from the first close.
  SFIO_idle(1);
  SFIO_close();
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(closes, 1);
}

TEST_F(SfioTest, AnIdleBoardExplainsAFailedTrace) {
  ASSERT_EQ(openBoard(), 0);
  SFIO_idle(1);
  // Every exchange is refused; the short sample wait keeps the failing trace quick.
  handler = [](const std::string&, std::string& reply, std::vector<uint16_t>&) { return reply = "!", 0; };
  g_SfioSettings.maxSampleWait = 0.01;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SFIO_iSendTrace(nullptr, nullptr), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("SFIO SEND_TRACE Failed: Sharpwell Focus is idle.\n"),
            std::string::npos);
}

TEST_F(SfioTest, ReadingTheSectionAgainKeepsWhatItLacks) {
  // Max Sample Wait 500 in the file is held as 0.5.
  rktest::writeProcessIni("[Sharpwell Auto Focus]\nType = 1\nMax Sample Wait = 500\nVelocity = 3\nDamper = 0.5\n");
  SFIO_iReadConfig();
  EXPECT_DOUBLE_EQ(g_SfioSettings.maxSampleWait, 0.5);
  rktest::writeProcessIni("[Sharpwell Auto Focus]\nType = 1\n");
  // A section with only Type keeps the earlier wait and damper, and a second read changes nothing
  // more.
  SFIO_iReadConfig();
  SFIO_iReadConfig();
  EXPECT_DOUBLE_EQ(g_SfioSettings.maxSampleWait, 0.5);
  EXPECT_DOUBLE_EQ(g_SfioSettings.damper, 0.5);
  EXPECT_EQ(g_SfioSettings.velocity, 0);  // the one key that falls back to its default
  // With no [Sharpwell Auto Focus] section, the type read earlier stays.
  rktest::writeProcessIni("[Other]\nType = 7\n");
  SFIO_iReadConfig();
  EXPECT_EQ(g_SfioSettings.type, 1);
}

// The switch to the simulated board lasts for the rest of the process.
TEST(SfioSimulation, OpeningTheSimulatedBoardFirstReleasesAUsbHandle) {
  // The switch to simulation is never undone, so this test runs only in its own process.
  if (!rktest::inFreshProcess()) return;
  // These are static so the captureless lambdas below can reach them and still convert to plain
  // function pointers.
  static int usbCloses = 0;
  static int dummy;
  g_UsbDeviceOps.open = [](const UsbGuid*, int) -> void* { return &dummy; };
  g_UsbDeviceOps.close = [](void*) { ++usbCloses; };
  g_UsbDeviceOps.sendBinaryCommand = [](void*, const char* c, std::vector<char>& text, std::vector<uint16_t>&) {
    text = {std::string(c) == "GBRV,1\r" ? '!' : '~', '\0'};  // a board that cannot report its speed
    return OpStatus{0};
  };
  // No waits between speed polls.
  g_SfioSleep = [](double) {};
  rktest::writeProcessIni("[Sharpwell Auto Focus]\nType = 1\n");
  // The open succeeds on the dummy handle, and GBRV's "!" ends the speed check after one poll.
  ASSERT_EQ(SFIO_iOpen(), 0);
  rktest::runCommand("SFIO_OPEN,Sim;\\");  // not the word that selects simulation
  EXPECT_EQ(usbCloses, 1);  // reopened over USB
  EXPECT_NE(g_UsbDeviceOps.sendBinaryCommand, SIMUSB_DeviceOps.sendBinaryCommand);
  // Lowercase "sim" closes the USB handle through the USB close, then installs the simulated
  // operations.
  rktest::runCommand("SFIO_OPEN,sim;\\");
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_EQ(usbCloses, 2);  // the USB handle went through the USB close
  EXPECT_EQ(g_UsbDeviceOps.sendBinaryCommand, SIMUSB_DeviceOps.sendBinaryCommand);
  rktest::runCommand("SFIO_INFO;\\");
  // The info reply is the type, a comma, then the simulated board's version.
  EXPECT_STREQ(g_Response.text, "1,~3.141");
  SFIO_close();
  // The close now goes through the simulated operations, so the USB count stays at 2.
  EXPECT_EQ(usbCloses, 2);
}

}  // namespace
