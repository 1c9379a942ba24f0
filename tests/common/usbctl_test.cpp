/*
 * Tests the USB control layer against a simulated device. Each fixture test writes a process INI
 * entry giving kDevice a time-out and points RK200_USB_SIM_DIR at a temporary folder. In that
 * folder a peer thread serves a seqpacket socket and answers each received command with canned
 * datagrams. The reporter hooks installed in SetUp collect failure texts and echoed traffic in two
 * global vectors, which SetUp clears and TearDown detaches. plug must run before any exchange,
 * because it creates the peer and opens the device that TearDown closes.
 */
#include "common/usbctl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ini_root.h"
#include "tests/support/seqpacket_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_scale.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Filled by captureError with "function: text" entries, so tests search them by substring through
// logged.
std::vector<std::string> g_errors;
std::vector<std::string> g_echoes;

void captureError(const char* function, const char* text) {
  // A null function name is recorded as "-", so every entry still has a function part before the
  // colon.
  g_errors.push_back(std::string(function ? function : "-") + ": " + text);
}
// Echo lines keep their own trailing newline, as the exchange test's expected "USB XMIT: ...\r\n"
// shows.
void captureEcho(const char* line) { g_echoes.emplace_back(line); }

// Matching a substring lets a test check one sentence of a multi-line failure text, or a fragment
// such as "at most 1048576".
bool logged(const std::string& text) {
  for (const std::string& e : g_errors)
    if (e.find(text) != std::string::npos) return true;
  return false;
}

// Only kDevice gets an entry in SetUp's INI and a socket in plug; kOther has neither, so it keeps
// the default time-out and has no vendor:product id.
const UsbGuid kDevice = USBCTL_GUID_QVIO;
const UsbGuid kOther = USBCTL_GUID_PWX2;

// The device is a socket under a simulation folder, played by the test (a thread of this
// process); its replies are looked up by command. Reads time out after kTimeoutMs, which a
// reply the test's thread sends at once meets on a loaded machine too.
class UsbCtl : public ::testing::Test {
 protected:
  static constexpr int kTimeoutMs = rktest::kUsbTimeoutMs;

  void SetUp() override {
    // The section keys the device by its GUID text and gives only a Timeout, so kDevice opens with
    // kTimeoutMs.
    rktest::writeProcessIni("[USB Devices]\n" + USBCTL_sGuidText(kDevice) + " Timeout = " +
                            std::to_string(kTimeoutMs) + "\n");
    // With this folder set, opening connects to a socket under it instead of real hardware; the
    // overwrite flag replaces any value an earlier test left.
    setenv("RK200_USB_SIM_DIR", sim.str().c_str(), 1);
    USBCTL_vSetReporter(captureError, captureEcho);
    g_errors.clear();
    g_echoes.clear();
  }
  void TearDown() override {
    USBCTL_vCloseDevice(dev);
    // With no hooks the library writes its messages to stderr, which the enumeration test
    // captures.
    USBCTL_vSetReporter(nullptr, nullptr);
    unsetenv("RK200_USB_SIM_DIR");
  }

  // The index picks among devices sharing a GUID; only index 0 is ever served here.
  std::filesystem::path socketPath(const UsbGuid& guid, int index) const {
    return rktest::usbSocketPath(sim.path(), USBCTL_sGuidText(guid), index);
  }
  // The device answers each command with the datagrams given for it (nothing for others).
  void plug(std::map<std::string, std::vector<std::string>> replies) {
    // The lambda copies the map, so it lives as long as the peer thread; keys are the exact
    // command bytes, trailing "\r" included.
    peer = std::make_unique<rktest::SeqpacketPeer>(socketPath(kDevice, 0), [replies](const std::string& c) {
      auto it = replies.find(c);
      return it == replies.end() ? std::vector<std::string>{} : it->second;
    });
    // Opened only after the peer listens, since a socket nobody serves cannot be opened.
    dev = USBCTL_iOpenDevice(&kDevice, 0);
    // An ASSERT inside a helper returns only from plug; the test is marked failed but its body
    // goes on with a null dev.
    ASSERT_NE(dev, nullptr);
  }

  rktest::TempDir sim;
  std::unique_ptr<rktest::SeqpacketPeer> peer;
  UsbDevice* dev = nullptr;
};

TEST_F(UsbCtl, TextExchangeWritesTheCommandAndNulTerminatesTheReply) {
  plug({{"SYSINF,1\r", {"0123456789"}}});
  // One byte past the 10 requested, pre-filled with '#', shows the NUL lands at index 10 and
  // nothing beyond it.
  char reply[11];
  memset(reply, '#', sizeof reply);
  EXPECT_EQ(USBCTL_iSendCommand(dev, "SYSINF,1\r", reply, 10, 1), 0);
  EXPECT_EQ(std::string(reply, 11), std::string("0123456789\0", 11));
  EXPECT_EQ(peer->commands(), std::vector<std::string>{"SYSINF,1\r"});  // no NUL on the wire
  // The echo appends "\n" to the traffic, so the command's "\r" shows as "\r\n".
  EXPECT_EQ(g_echoes, (std::vector<std::string>{"USB XMIT: SYSINF,1\r\n", "USB RECV: 0123456789\n"}));
}

struct BinaryCase {
  const char* name;
  std::vector<std::string> reply;  // datagrams
  // The expected return: the number of words read, 0 for a reply with no binary part, or -1 on
  // failure.
  int result;
  std::vector<uint16_t> words;
  const char* message;  // expected among the failure texts ("" for none)
};

class UsbCtlBinary : public UsbCtl, public ::testing::WithParamInterface<BinaryCase> {};

TEST_P(UsbCtlBinary, ReadsTheTextAndTheAnnouncedWords) {
  const BinaryCase& c = GetParam();
  plug({{"cmd", c.reply}});
  std::vector<char> text;
  // Starting non-empty shows that each passing case replaces the vector rather than appending to
  // it.
  std::vector<uint16_t> words{99};
  EXPECT_EQ(USBCTL_iSendBinaryCommand(dev, "cmd", text, words), c.result);
  if (c.result >= 0) {
    EXPECT_EQ(words, c.words);
    // The text holds the whole first datagram plus a NUL, even when words follow it.
    ASSERT_EQ(text.size(), c.reply[0].size() + 1);
    EXPECT_EQ(std::string(text.data(), text.size() - 1), c.reply[0]);
    EXPECT_EQ(text.back(), '\0');
  }
  // An empty message means no failure may be logged at all.
  if (*c.message) {
    EXPECT_TRUE(logged(c.message)) << ::testing::PrintToString(g_errors);
  } else {
    EXPECT_TRUE(g_errors.empty()) << ::testing::PrintToString(g_errors);
  }
}

// In three_words the bytes 01 02 03 04 05 06 become 0x0201, 0x0403, 0x0605, low byte first. A
// header not at the start, a negative count or a 512-byte text take no second read and give 0. A
// 513-byte text, or more bytes than announced, fail as read errors. Four bytes for three words
// fail as missing data.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbCtlBinary,
    ::testing::Values(
        BinaryCase{"three_words", {"~{3}", "\x01\x02\x03\x04\x05\x06"}, 3, {0x0201, 0x0403, 0x0605}, ""},
        // A second read would time out and fail the exchange.
        BinaryCase{"zero_words", {"~{0}"}, 0, {}, ""},
        BinaryCase{"negative_count", {"~{-2}"}, 0, {}, ""},
        BinaryCase{"header_not_at_start", {"OK~{3}", "\x01\x02\x03\x04\x05\x06"}, 0, {}, ""},
        BinaryCase{"text_fills_the_transfer", {std::string(512, 'x')}, 0, {}, ""},
        BinaryCase{"short_binary_part",
                   {"~{3}", "\x01\x02\x03\x04"},
                   -1,
                   {},
                   "Missing data in response to cmd command.\nExpected 6 bytes. Received 4 bytes.\n"},
        BinaryCase{"binary_part_too_long",
                   {"~{1}", "\x01\x02\x03\x04"},
                   -1,
                   {},
                   "Failed to read binary response to command cmd.\nUSB read error = 75\n"},
        BinaryCase{"text_too_long", {std::string(513, 'x')}, -1, {}, "Failed to send command cmd.\nUSB read error = 75\n"},
        BinaryCase{"too_many_words", {"~{1048577}"}, -1, {}, "Announced 1048577 words, at most 1048576."},
        BinaryCase{"count_overflows", {"~{99999999999999999999}"}, -1, {}, "at most 1048576"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbCtl, ASilentDeviceFailsAfterItsTimeOut) {
  plug({});
  // The device reports the Timeout that SetUp wrote for it.
  EXPECT_EQ(USBCTL_iGetTimeout(dev), kTimeoutMs);
  // A silent device fails after its time-out however busy the machine: a short one will do.
  USBCTL_vSetTimeout(dev, 300);
  std::vector<char> text;
  std::vector<uint16_t> words;
  EXPECT_EQ(USBCTL_iSendBinaryCommand(dev, "cmd", text, words), -1);
  EXPECT_TRUE(logged("readData: USB read error = 110).\n"));
  EXPECT_TRUE(logged("Failed to send command cmd.\nUSB read error = 110\n"));
  char reply[65];
  // With the shorter time-out, the text exchange fails the same way.
  EXPECT_EQ(USBCTL_iSendCommand(dev, "cmd", reply, 64, 0), -1);
}

TEST_F(UsbCtl, TheTimeOutDefaultsToFiveSeconds) {
  // Served only for the open; the peer is destroyed after the device is closed, at the end of the
  // test.
  rktest::SeqpacketPeer other(socketPath(kOther, 0), [](const std::string&) { return std::vector<std::string>{}; });
  UsbDevice* d = USBCTL_iOpenDevice(&kOther, 0);
  ASSERT_NE(d, nullptr);
  // SetUp's INI has no entry for kOther, so it gets the library default.
  EXPECT_EQ(USBCTL_iGetTimeout(d), USBCTL_DEFAULT_TIMEOUT_MS);
  USBCTL_vCloseDevice(d);
}

TEST_F(UsbCtl, AnEmptyCommandWritesNothingAndReadsTheNextReply) {
  plug({});
  // The datagram is queued before any command, so the empty command only reads it.
  peer->send("~42");
  char reply[65];
  EXPECT_EQ(USBCTL_iSendCommand(dev, "", reply, 64, 0), 0);
  EXPECT_STREQ(reply, "~42");
  EXPECT_TRUE(peer->commands().empty());
}

TEST_F(UsbCtl, AnUnpluggedDeviceFailsTheExchange) {
  plug({{"cmd", {"~"}}});
  char reply[65];
  ASSERT_EQ(USBCTL_iSendCommand(dev, "cmd", reply, 64, 0), 0);
  // After the hang-up the next exchange fails and reports something; the exact text is not fixed
  // by this test.
  peer->hangUp();
  EXPECT_EQ(USBCTL_iSendCommand(dev, "cmd", reply, 64, 0), -1);
  EXPECT_FALSE(g_errors.empty());
}

TEST_F(UsbCtl, OpeningAnAbsentIndexFailsWithTheEnumerationMessage) {
  plug({});
  USBCTL_vSetReporter(nullptr, nullptr);  // the log's form
  CaptureStderr();
  // Only index 0 has a socket, so the lookup for index 1 fails, and both the lookup's message and
  // the open's own message appear.
  EXPECT_EQ(USBCTL_iOpenDevice(&kDevice, 1), nullptr);
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("USBCTL_iGetDevicePath: unable to enumerate device interfaces (err = 2).\n"), std::string::npos);
  EXPECT_NE(log.find("USBCTL_iOpenDevice: unable to get requested device path.\n"), std::string::npos);
}

TEST_F(UsbCtl, ASocketNobodyServesCannotBeOpened) {
  // A socket file left behind by a simulator that was killed.
  rktest::leaveStaleSocket(socketPath(kDevice, 0), SOCK_SEQPACKET);
  // The file exists but nothing accepts connections, so the open fails at connecting, not at the
  // lookup.
  EXPECT_EQ(USBCTL_iOpenDevice(&kDevice, 0), nullptr);
  EXPECT_TRUE(logged("USBCTL_iOpenDevice: unable to create a connection to the requested device (err = 111).\n"));
}

TEST_F(UsbCtl, WithoutSimulationADeviceNeedsItsVendorAndProductId) {
  // Without simulation the lookup needs a vendor:product id from [USB Devices], and SetUp's entry
  // gives kOther none.
  unsetenv("RK200_USB_SIM_DIR");
  EXPECT_EQ(USBCTL_iOpenDevice(&kOther, 0), nullptr);
  EXPECT_TRUE(logged("no vendor:product id for \"{CEE4B1E6-D6B6-4BBC-ADE9-A18A04058178}\" in [USB Devices]"));
  EXPECT_TRUE(logged("USBCTL_iGetDevicePath: unable to get device class information (err = 2).\n"));

  // A mapping with no such device present (or no USB at all on this machine).
  rktest::writeProcessIni("[USB Devices]\n" + USBCTL_sGuidText(kOther) + " = ffff:fffe\n");
  // Cleared so that the checks below see only the second attempt's messages.
  g_errors.clear();
  EXPECT_EQ(USBCTL_iOpenDevice(&kOther, 0), nullptr);
  // Either message is accepted, since which step fails depends on the machine's USB setup.
  EXPECT_TRUE(logged("unable to enumerate device interfaces") || logged("unable to get device class information"));
  EXPECT_TRUE(logged("USBCTL_iOpenDevice: unable to get requested device path.\n"));
}

TEST(UsbGuidText, FormatsAndParses) {
  EXPECT_EQ(USBCTL_sGuidText(USBCTL_GUID_TM32), "{34CEF5BF-3F51-4E40-B6E6-A17D3524FF79}");
  struct Case {
    const char* text;
    bool ok;
  };
  // Braces are optional and case is free; a missing brace, a short last group, trailing text, a
  // wrong separator, a non-hex digit or empty text each fail.
  const Case cases[] = {{"{34CEF5BF-3F51-4E40-B6E6-A17D3524FF79}", true},
                        {"34cef5bf-3f51-4e40-b6e6-a17d3524ff79", true},
                        {"{34CEF5BF-3F51-4E40-B6E6-A17D3524FF79", false},
                        {"{34CEF5BF-3F51-4E40-B6E6-A17D3524FF7}", false},
                        {"{34CEF5BF-3F51-4E40-B6E6-A17D3524FF79}x", false},
                        {"{34CEF5BF+3F51-4E40-B6E6-A17D3524FF79}", false},
                        {"{34CEF5BG-3F51-4E40-B6E6-A17D3524FF79}", false},
                        {"", false}};
  for (const Case& c : cases) {
    UsbGuid g{};
    EXPECT_EQ(USBCTL_bParseGuid(c.text, &g), c.ok) << c.text;
    if (c.ok) {
      // g is compared only after a successful parse; failed cases leave it unchecked.
      EXPECT_EQ(g, USBCTL_GUID_TM32) << c.text;
    }
  }
}

}  // namespace
