// The USB transport against the real qvsim binary.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/usbctl.h"
#include "sim/sim_scripted.h"
#include "tests/support/ini_root.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<std::string> g_errors;
void captureError(const char* function, const char* text) {
  g_errors.push_back(std::string(function ? function : "-") + ": " + text);
}
bool logged(const std::string& text) {
  for (const std::string& e : g_errors)
    if (e.find(text) != std::string::npos) return true;
  return false;
}

constexpr UsbGuid kGuid = SimScriptedUsb::kGuid;

// A reply may take seconds to come from a simulator that shares a loaded machine: only the
// read that is meant to time out gets a short time-out.
constexpr int kShortTimeoutMs = 300;

// qvsim serving the scripted device (index 0) and a second one that reads 8 bytes at a
// time (index 1); reads time out after the transport's default 5 s.
class QvsimUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    rktest::writeProcessIni("[USB Devices]\n");
    sim = std::make_unique<rktest::QvsimProcess>(dir.path() / "sim",
                                                 std::vector<std::string>{"scripted", "scripted:small,index=1,reader=8"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
    USBCTL_vSetReporter(captureError, nullptr);
    g_errors.clear();
    dev = USBCTL_iOpenDevice(&kGuid, 0);
    ASSERT_NE(dev, nullptr);
  }
  void TearDown() override {
    USBCTL_vCloseDevice(dev);
    USBCTL_vSetReporter(nullptr, nullptr);
    unsetenv("RK200_USB_SIM_DIR");
  }

  int binary(const char* command) {
    text.clear();
    words.clear();
    return USBCTL_iSendBinaryCommand(dev, command, text, words);
  }
  std::string exchange(const std::string& command, UsbDevice* d = nullptr) {
    char reply[513];
    if (USBCTL_iSendCommand(d ? d : dev, command.c_str(), reply, 512, 0) != 0) return "(failed)";
    return reply;
  }

  rktest::TempDir dir;
  std::unique_ptr<rktest::QvsimProcess> sim;
  UsbDevice* dev = nullptr;
  std::vector<char> text;
  std::vector<uint16_t> words;
};

TEST_F(QvsimUsb, WordsArriveInDeviceOrder) {
  EXPECT_EQ(binary("words,3,0x0102,0x0304,0xFFFE"), 3);
  EXPECT_STREQ(text.data(), "~{3}");
  EXPECT_EQ(words, (std::vector<uint16_t>{0x0102, 0x0304, 0xFFFE}));
  EXPECT_EQ(binary("words,0"), 0);  // no second read: it would time out
  EXPECT_STREQ(text.data(), "~{0}");
  EXPECT_EQ(binary("plain"), 0);
  EXPECT_STREQ(text.data(), "~plain");
}

TEST_F(QvsimUsb, AShortBinaryPartFails) {
  sim->ask("scripted.short 4");
  EXPECT_EQ(binary("words,3"), -1);
  EXPECT_TRUE(logged("Missing data in response to words,3 command.\nExpected 6 bytes. Received 4 bytes.\n"));
  EXPECT_EQ(binary("words,2"), 2);  // only the next one was short
}

TEST_F(QvsimUsb, ASilentDeviceFailsAfterTheTimeOut) {
  sim->ask("scripted.silence 1");
  const int timeout = USBCTL_iGetTimeout(dev);
  USBCTL_vSetTimeout(dev, kShortTimeoutMs);
  EXPECT_EQ(binary("words,1"), -1);
  EXPECT_TRUE(logged("readData: USB read error = 110).\n"));
  USBCTL_vSetTimeout(dev, timeout);
  EXPECT_EQ(exchange("again"), "~again");
  // The silenced command is in the transcript all the same.
  EXPECT_EQ(sim->transcript("scripted"), (std::vector<std::string>{"words,1", "again"}));
}

TEST_F(QvsimUsb, OpeningAnAbsentIndexFails) {
  EXPECT_EQ(USBCTL_iOpenDevice(&USBCTL_GUID_QVIO, 0), nullptr);
  g_errors.clear();
  // Index 1 of the scripted GUID exists; index 2 does not.
  EXPECT_EQ(USBCTL_iOpenDevice(&kGuid, 2), nullptr);
  EXPECT_TRUE(logged("USBCTL_iGetDevicePath: unable to enumerate device interfaces (err = 2).\n"));
  EXPECT_TRUE(logged("USBCTL_iOpenDevice: unable to get requested device path.\n"));
}

TEST_F(QvsimUsb, RepliesAreCutToTheReadersSize) {
  UsbDevice* small = USBCTL_iOpenDevice(&kGuid, 1);
  ASSERT_NE(small, nullptr);
  char reply[9];
  EXPECT_EQ(USBCTL_iSendCommand(small, "text,0123456789", reply, 8, 0), 0);
  EXPECT_STREQ(reply, "01234567");
  USBCTL_vCloseDevice(small);
}

TEST_F(QvsimUsb, ARefusedCommandGetsTheRefusal) {
  sim->ask("scripted.fail get\\sx");
  EXPECT_EQ(exchange("GET X,1"), "!");
  EXPECT_EQ(exchange("GET Y"), "~GET Y");
  sim->ask("scripted.clear");
  EXPECT_EQ(exchange("GET X"), "~GET X");
}

// A request armed on a trigger is made once the trigger has been answered.
TEST_F(QvsimUsb, AnArmedRequestIsMadeAfterItsTrigger) {
  sim->ask("scripted.after open fail close");
  EXPECT_EQ(exchange("close"), "~close");
  EXPECT_EQ(exchange("open"), "~open");
  EXPECT_EQ(exchange("close"), "!");
  std::string state = sim->ask("scripted.state").at(0);
  EXPECT_EQ(state.find(" after="), std::string::npos) << state;
}

// A silence aimed at a prefix leaves only those commands unanswered, as many as asked.
TEST_F(QvsimUsb, ASilenceForAPrefixLeavesOnlyThoseCommandsUnanswered) {
  sim->ask("scripted.silence 1 close");
  EXPECT_EQ(exchange("read"), "~read");
  const int timeout = USBCTL_iGetTimeout(dev);
  USBCTL_vSetTimeout(dev, kShortTimeoutMs);
  EXPECT_EQ(exchange("close"), "(failed)");
  USBCTL_vSetTimeout(dev, timeout);
  EXPECT_EQ(exchange("close"), "~close");
}

// A fault armed on a trigger holds from the command after it, not before and not for the
// trigger itself.
TEST_F(QvsimUsb, AnArmedRefusalHoldsFromTheCommandAfterItsTrigger) {
  sim->ask("scripted.fail close after open\\s1");
  EXPECT_EQ(exchange("close"), "~close");
  EXPECT_EQ(exchange("open 2"), "~open 2");
  EXPECT_EQ(exchange("open 1"), "~open 1");
  EXPECT_EQ(exchange("close"), "!");
  EXPECT_EQ(exchange("close"), "!");
  EXPECT_EQ(exchange("open 1"), "~open 1");
  sim->ask("scripted.clear");
  EXPECT_EQ(exchange("close"), "~close");
}

TEST_F(QvsimUsb, AReadWithoutCommandTakesTheNextReply) {
  sim->ask("scripted.push ~7\\r");
  EXPECT_EQ(exchange(""), "~7\r");
  EXPECT_TRUE(sim->transcript("scripted").empty());
}

TEST_F(QvsimUsb, TheTranscriptHoldsTheExactBytes) {
  EXPECT_EQ(exchange(std::string("A\r\x01\\ \xFF", 6)), std::string("~A\r\x01\\ \xFF", 7));
  EXPECT_EQ(sim->transcript("scripted"), std::vector<std::string>{"A\\r\\x01\\\\ \\xFF"});
}

TEST_F(QvsimUsb, ADisconnectFailsTheExchangeUntilTheDeviceIsReopened) {
  sim->ask("scripted.disconnect");
  EXPECT_EQ(exchange("x"), "(failed)");
  USBCTL_vCloseDevice(dev);
  dev = USBCTL_iOpenDevice(&kGuid, 0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(exchange("x"), "~x");
  std::string state = sim->ask("scripted.state").at(0);
  EXPECT_NE(state.find(" opens=2"), std::string::npos) << state;
}

TEST_F(QvsimUsb, ALostDeviceIsGoneUntilRestored) {
  sim->ask("scripted.lose");
  EXPECT_EQ(exchange("x"), "(failed)");
  EXPECT_EQ(USBCTL_iOpenDevice(&kGuid, 0), nullptr);
  sim->ask("scripted.restore");
  USBCTL_vCloseDevice(dev);
  dev = USBCTL_iOpenDevice(&kGuid, 0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(exchange("back"), "~back");
}

}  // namespace
