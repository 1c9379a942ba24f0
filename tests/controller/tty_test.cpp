/*
 * Tests the serial-port layer against a pseudo-terminal that stands in for the device on COM1.
 * SetUp writes [Serial Ports] into the process INI and calls TTY_iInit, which maps port index 0 to
 * COM1, 1 to COM2 and so on. The tests then check the path lookup, the open and close rules and
 * their error codes and stderr lines, and the line settings the pty observes. They also check that
 * sends pass bytes through unchanged, and how terminated reads end on the terminator, a full
 * buffer or a timeout. TearDown runs TTY_iInit again so each test starts from a fresh init.
 */
#include "controller/tty.h"

#include "controller/tty_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/ini_root.h"
#include "tests/support/pty_pair.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The CR LF receive terminator is passed as data() with an explicit length of 2, so the layer is
// given its length rather than relying on a terminating zero.
const std::string kCrLf = "\r\n";

// COM1 is a pseudo-terminal played by the test; COM2 names no device.
class Tty : public ::testing::Test {
 protected:
  // COM1 is the pty's slave path, and COM2 is a path that cannot be opened, so opening port 1
  // fails. COM4 is a relative path, which the layer resolves under the process root.
  void SetUp() override {
    rktest::writeProcessIni("[Serial Ports]\nCOM1 = " + pty.slavePath() +
                            "\nCOM2 = /nonexistent/tty\nCOM4 = sim/COM4\n");
    TTY_iInit();
  }
  void TearDown() override { TTY_iInit(); }

  // COM1 as the Olympus unit uses it: 19200 8E2, CR LF terminator.
  void openOlympusLine() {
    // Port index 0 is COM1. The last argument, 0, turns off flow control, and the xon_xoff row
    // shows that 1 turns on XON/XOFF.
    ASSERT_EQ(TTY_iOpenPort(0, 19200, 8, TTY_PARITY_EVEN, 2, 0), 0);
    ASSERT_EQ(TTY_iSetPortRXTerminator(0, kCrLf.data(), 2), 0);
  }

  // Constructed before SetUp runs, so the slave path already exists when the INI is written.
  rktest::PtyPair pty;
};

TEST_F(Tty, OpensWithTheLineAskedForInRawMode) {
  // Port 2 has no entry and falls back to /dev/ttyS2. Port 3's relative "sim/COM4" is joined to
  // the process root.
  EXPECT_EQ(TTY_sGetPortPath(0), pty.slavePath());
  EXPECT_EQ(TTY_sGetPortPath(2), "/dev/ttyS2");  // not in [Serial Ports]
  EXPECT_EQ(TTY_sGetPortPath(3), (rktest::processRoot() / "sim/COM4").string());
  ASSERT_EQ(TTY_iOpenPort(0, 19200, 8, TTY_PARITY_EVEN, 2, 0), 0);
  SimLineSettings s = pty.settings();
  EXPECT_EQ(s.baud, 19200u);
  EXPECT_EQ(s.stopBits, 2);
  EXPECT_FALSE(s.xonxoff);
  EXPECT_TRUE(s.raw);
}

TEST_F(Tty, RefusesInvalidPorts) {
  CaptureStderr();
  // Indexes 6 and -1 are out of range. A second open of an already open port is also refused with
  // TTY_ERR_INVALID_PORT.
  EXPECT_EQ(TTY_iOpenPort(6, 9600, 8, TTY_PARITY_NONE, 1, 0), TTY_ERR_INVALID_PORT);
  EXPECT_EQ(TTY_iOpenPort(-1, 9600, 8, TTY_PARITY_NONE, 1, 0), TTY_ERR_INVALID_PORT);
  EXPECT_EQ(TTY_iOpenPort(0, 9600, 8, TTY_PARITY_NONE, 1, 0), 0);
  EXPECT_EQ(TTY_iOpenPort(0, 9600, 8, TTY_PARITY_NONE, 1, 0), TTY_ERR_INVALID_PORT);
  // Port 3 was never opened, so send, read and close report an invalid port, but setting its
  // terminator reports TTY_ERR_CLOSE instead.
  EXPECT_EQ(TTY_iSend(3, "x", 1, 0), TTY_ERR_INVALID_PORT);
  char buf[8];
  EXPECT_EQ(TTY_iRead(3, buf, sizeof buf, 10), TTY_ERR_INVALID_PORT);
  EXPECT_EQ(TTY_iClosePort(3), TTY_ERR_INVALID_PORT);
  EXPECT_EQ(TTY_iSetPortRXTerminator(3, "\r", 1), TTY_ERR_CLOSE);
  // COM2's path does not exist, so the open fails with TTY_ERR_OPEN, and the log shows err=2.
  EXPECT_EQ(TTY_iOpenPort(1, 9600, 8, TTY_PARITY_NONE, 1, 0), TTY_ERR_OPEN);
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("TTY_iOpenPort: invalid port (6)\n"), std::string::npos);
  EXPECT_NE(log.find("TTY_iOpenPort: could not create tty port 1, err=2.\n"), std::string::npos);
  EXPECT_NE(log.find("TTY_iClosePort: invalid port (3)\n"), std::string::npos);
}

TEST_F(Tty, ClosingReleasesThePortForTheNextOpen) {
  ASSERT_EQ(TTY_iOpenPort(0, 9600, 8, TTY_PARITY_NONE, 1, 0), 0);
  EXPECT_EQ(TTY_iClosePort(0), 0);
  CaptureStderr();
  // A second close of the same port is refused like a port that was never open.
  EXPECT_EQ(TTY_iClosePort(0), TTY_ERR_INVALID_PORT);
  GetCapturedStderr();
  // The exclusive lock went with the close.
  EXPECT_EQ(TTY_iOpenPort(0, 9600, 8, TTY_PARITY_NONE, 1, 0), 0);
}

// A pseudo-terminal keeps the rate, the stop bits and the flow control; its driver forces
// 8 data bits without parity, so those are checked on the settings the port is given.
struct LineCase {
  const char* name;
  long baud;
  int dataBits, parity, stopBits, flow;
  // The return TTY_iOpenPort must give. The frame, line and xonxoff fields are compared only when
  // it is 0, and frame only when TTY_iMakeLineSettings succeeds.
  int status;
  tcflag_t frame;  // CSIZE and parity bits of the settings
  // The rate and the stop bits, read back from the pty as "baud stopbits", for example "19200 2".
  const char* line;  // as the device sees it afterwards
  bool xonxoff;
};

class TtyLine : public Tty, public ::testing::WithParamInterface<LineCase> {};

TEST_P(TtyLine, SetsTheLine) {
  const LineCase& c = GetParam();
  struct termios2 tio {};
  // All frame bits start set, so each row shows that TTY_iMakeLineSettings clears stale ones. For
  // example, the "odd" row must end with CS7|PARENB|PARODD, with CMSPAR cleared.
  tio.c_cflag = CS8 | PARENB | PARODD | CMSPAR;  // whatever was there before
  int made = TTY_iMakeLineSettings(tio, c.dataBits, c.parity, c.stopBits, c.flow);
  if (made == 0) {
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR), c.frame);
  }

  // Stderr is captured so warnings such as the unusual-rate message do not clutter the output.
  CaptureStderr();
  EXPECT_EQ(TTY_iOpenPort(0, c.baud, c.dataBits, c.parity, c.stopBits, c.flow), c.status);
  GetCapturedStderr();
  if (c.status == 0) {
    SimLineSettings s = pty.settings();
    EXPECT_EQ(std::to_string(s.baud) + " " + std::to_string(s.stopBits), c.line);
    EXPECT_EQ(s.xonxoff, c.xonxoff);
    EXPECT_TRUE(s.raw);
  }
}

// Mark parity must set PARENB|PARODD|CMSPAR, and space parity PARENB|CMSPAR. Parity 3, 3 stop bits
// and 9 data bits each make the open fail with its own code. Rates of 250000 and 14400 must still
// reach the pty unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, TtyLine,
    ::testing::Values(
        LineCase{"olympus", 19200, 8, TTY_PARITY_EVEN, 2, 0, 0, CS8 | PARENB, "19200 2", false},
        LineCase{"light_engine", 9600, 8, TTY_PARITY_NONE, 1, 0, 0, CS8, "9600 1", false},
        LineCase{"odd", 4800, 7, TTY_PARITY_ODD, 1, 0, 0, CS7 | PARENB | PARODD, "4800 1", false},
        LineCase{"mark", 1200, 7, TTY_PARITY_MARK, 1, 0, 0, CS7 | PARENB | PARODD | CMSPAR, "1200 1", false},
        LineCase{"space", 2400, 5, TTY_PARITY_SPACE, 2, 0, 0, CS5 | PARENB | CMSPAR, "2400 2", false},
        LineCase{"xon_xoff", 115200, 6, TTY_PARITY_NONE, 1, 1, 0, CS6, "115200 1", true},
        LineCase{"unusual_rate", 250000, 8, TTY_PARITY_NONE, 1, 0, 0, CS8, "250000 1", false},
        LineCase{"windows_rate", 14400, 8, TTY_PARITY_NONE, 1, 0, 0, CS8, "14400 1", false},
        LineCase{"bad_parity", 9600, 8, 3, 1, 0, TTY_ERR_PARITY, 0, "", false},
        LineCase{"bad_stop_bits", 9600, 8, TTY_PARITY_NONE, 3, 0, TTY_ERR_STOP_BITS, 0, "", false},
        LineCase{"bad_data_bits", 9600, 9, TTY_PARITY_NONE, 1, 0, TTY_ERR_SET_STATE, 0, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tty, WarnsOfAnUnusualRateAndKeepsTheRateForZero) {
  CaptureStderr();
  ASSERT_EQ(TTY_iOpenPort(0, 250000, 8, TTY_PARITY_NONE, 1, 0), 0);
  EXPECT_EQ(GetCapturedStderr(), "TTY_iOpenPort: warning - unusual baud rate (250000).\n");
  ASSERT_EQ(TTY_iClosePort(0), 0);
  // A rate of 0 keeps the rate the line already has, here the 250000 left by the previous open.
  // The stop bits are still changed to 2.
  ASSERT_EQ(TTY_iOpenPort(0, 0, 7, TTY_PARITY_EVEN, 2, 0), 0);
  EXPECT_EQ(pty.settings().baud, 250000u);
  EXPECT_EQ(pty.settings().stopBits, 2);
}

TEST_F(Tty, AFailedSettingLeavesThePortOpenForClose) {
  CaptureStderr();
  // The unsupported parity is reported after the port was opened, so the port stays open and the
  // close must return 0.
  EXPECT_EQ(TTY_iOpenPort(0, 9600, 8, 9, 1, 0), TTY_ERR_PARITY);
  EXPECT_EQ(GetCapturedStderr(), "TTY_iOpenPort: 9 is an unsupported parity flag.\n");
  EXPECT_EQ(TTY_iClosePort(0), 0);
}

TEST_F(Tty, SendsEveryByteAsItIs) {
  openOlympusLine();
  // The frame holds NUL, LF, CR, XON (0x11), XOFF (0x13) and 0xFF. Its size is given explicitly
  // because the embedded NUL would otherwise end the literal at one byte.
  const std::string frame("\x57\x00\x0A\x0D\x11\x13\xFF\r\n", 9);
  EXPECT_EQ(TTY_iSend(0, frame.data(), static_cast<int>(frame.size()), 0), 0);
  EXPECT_EQ(pty.read(frame.size()), frame);
}

TEST_F(Tty, RefusesEmptySends) {
  openOlympusLine();
  CaptureStderr();
  // A length of 0 is a write failure logged with error 0 and an empty string, while a null buffer
  // is TTY_ERR_NO_COMMAND. The pty read with a short wait then confirms that neither call wrote a
  // byte.
  EXPECT_EQ(TTY_iSend(0, "1MU?", 0, 0), TTY_ERR_WRITE);
  EXPECT_EQ(TTY_iSend(0, nullptr, 4, 0), TTY_ERR_NO_COMMAND);
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("TTY_iSend: write failure error 0 on \"\".\n"), std::string::npos);
  EXPECT_NE(log.find("TTY_iSend: invalid command string!\n"), std::string::npos);
  EXPECT_EQ(pty.read(1, 100), "");
}

struct ReadCase {
  const char* name;
  std::string reply;  // what the device sends
  // Passed as the buffer size to TTY_iRead. Received bytes plus the terminating zero must fit in
  // it.
  int maxLength;
  int status;
  int received;
};

class TtyRead : public Tty, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(TtyRead, ReadsUntilTheTerminator) {
  const ReadCase& c = GetParam();
  openOlympusLine();
  pty.write(c.reply);
  char buf[80];
  // Filling the buffer with '#' shows where the reader put its zero. It follows the data when
  // received is below maxLength. When all maxLength bytes were used (64 of 64), the zero is
  // missing and buf[64] still holds '#'.
  memset(buf, '#', sizeof buf);
  int received = -1;
  CaptureStderr();
  EXPECT_EQ(TTY_iRead(0, buf, c.maxLength, 300, &received), c.status);
  GetCapturedStderr();
  ASSERT_EQ(received, c.received);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(received)), c.reply.substr(0, static_cast<size_t>(received)));
  EXPECT_EQ(buf[received], received < c.maxLength ? '\0' : '#');
}

// A lone CR does not end a read; only CR LF does, so "OK\r\r\n" returns all 5 bytes. In
// binary_bytes the earlier LF and CR are data and the read ends at the final pair, at 7 bytes. 62
// bytes plus CR LF is exactly 64, which leaves no room for the zero and gives TTY_ERR_OVERRUN. 70
// bytes without a terminator stop at 64 with TTY_ERR_NO_TERMINATOR. A CR with no LF waits out the
// timeout but still reports its 6 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, TtyRead,
    ::testing::Values(ReadCase{"ok", "OK\r\n", 64, 0, 4},
                      ReadCase{"cr_before_terminator", "OK\r\r\n", 64, 0, 5},
                      ReadCase{"binary_bytes", std::string("\x00\x0A\x11\x13\x0D\x0D\x0A", 7), 64, 0, 7},
                      ReadCase{"terminator_fills_buffer", std::string(62, 'a') + "\r\n", 64, TTY_ERR_OVERRUN, 64},
                      ReadCase{"no_terminator_in_buffer", std::string(70, 'a'), 64, TTY_ERR_NO_TERMINATOR, 64},
                      ReadCase{"silence", "", 64, TTY_ERR_TIMEOUT, 0},
                      ReadCase{"partial_then_silence", "1MU 3\r", 64, TTY_ERR_TIMEOUT, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tty, LeavesTheBytesAfterTheTerminatorForTheNextRead) {
  openOlympusLine();
  pty.write("1LOG +\r\n1MU 4\r\n");
  // 65 bytes leave room for the zero after a 64-byte read.
  char buf[65];
  int n;
  // The first read stops at the first CR LF. The bytes after it stay queued and make up the whole
  // second reply.
  ASSERT_EQ(TTY_iRead(0, buf, 64, 1000, &n), 0);
  EXPECT_STREQ(buf, "1LOG +\r\n");
  ASSERT_EQ(TTY_iRead(0, buf, 64, 1000, &n), 0);
  EXPECT_STREQ(buf, "1MU 4\r\n");
}

TEST_F(Tty, ATimeOutIsLoggedAndPurgesTheLine) {
  openOlympusLine();
  char buf[64];
  CaptureStderr();
  // The timeout in milliseconds appears in the log line. Purging an open port returns 0, and
  // purging index 9 returns -1.
  EXPECT_EQ(TTY_iRead(0, buf, 64, 200), TTY_ERR_TIMEOUT);
  EXPECT_EQ(GetCapturedStderr(), "TTY_iRead: no response within 200 msecs.\n");
  EXPECT_EQ(TTY_iPurgePort(0, 3), 0);
  EXPECT_EQ(TTY_iPurgePort(9, 3), -1);
}

TEST_F(Tty, ReopeningDropsStaleInputButNotWhatTheLastUserWrote) {
  // A device reset closes and reopens at once: its last frames must still reach the device.
  ASSERT_EQ(TTY_iOpenPort(0, 9600, 8, TTY_PARITY_NONE, 1, 0), 0);
  // Sent just before the close. It must still reach the device along with the frame sent after the
  // reopen.
  ASSERT_EQ(TTY_iSend(0, "bye\r", 4, 0), 0);
  ASSERT_EQ(TTY_iClosePort(0), 0);
  // The device writes while the port is closed. The reopen must discard this, so the later read
  // sees only "new\r\n".
  pty.write("stale\r\n");
  ASSERT_EQ(TTY_iOpenPort(0, 9600, 8, TTY_PARITY_NONE, 1, 0), 0);
  ASSERT_EQ(TTY_iSend(0, "hello\r", 6, 0), 0);
  EXPECT_EQ(pty.read(10), "bye\rhello\r");
  ASSERT_EQ(TTY_iSetPortRXTerminator(0, kCrLf.data(), 2), 0);
  pty.write("new\r\n");
  char buf[64];
  ASSERT_EQ(TTY_iRead(0, buf, 64, 1000), 0);
  EXPECT_STREQ(buf, "new\r\n");
}

}  // namespace
