// The serial ports against the real qvsim binary's pseudo-terminals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/tty.h"
#include "tests/support/ini_root.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// COM2 is qvsim's scripted serial device, opened as the Olympus unit opens its port.
class QvsimSerial : public ::testing::Test {
 protected:
  // Starts qvsim with the scripted device on COM2 and writes the ini that maps COM2 to that
  // device's pseudo-terminal before the TTY layer is reset and port 1 is opened; the test below
  // checks that the device saw 19200 baud and 2 stop bits.
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(dir.path() / "sim",
                                                 std::vector<std::string>{"scripted-serial:unit,port=COM2"});
    rktest::writeProcessIni("[Serial Ports]\nCOM2 = " + (sim->folder() / "COM2").string() + "\n");
    TTY_iInit();
    ASSERT_EQ(TTY_iOpenPort(1, 19200, 8, TTY_PARITY_EVEN, 2, 0), 0);
    // With "\r\n" as the receive terminator, a read ends at each line end, so one exchange takes
    // exactly one reply line.
    ASSERT_EQ(TTY_iSetPortRXTerminator(1, "\r\n", 2), 0);
  }
  void TearDown() override { TTY_iInit(); }

  // Sends the command with CR LF and reads the reply: the status, and the reply in text.
  int exchange(const std::string& command, std::string* reply, int timeoutMs = 5000) {
    std::string line = command + "\r\n";
    int status = TTY_iSend(1, line.data(), static_cast<int>(line.size()), 0);
    // If the send fails, its status is returned without a read, and reply keeps its old value.
    if (status != 0) return status;
    char buf[65];
    int n = 0;
    // The read takes at most 64 bytes, and the reply is built from the n bytes read rather than
    // from a terminating NUL.
    status = TTY_iRead(1, buf, 64, timeoutMs, &n);
    *reply = std::string(buf, static_cast<size_t>(n));
    return status;
  }

  rktest::TempDir dir;
  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(QvsimSerial, ExchangesCommandsAndShowsTheLine) {
  std::string reply;
  EXPECT_EQ(exchange("1LOG IN", &reply), 0);
  EXPECT_EQ(reply, "1LOG IN +\r\n");
  // The command carries backslash escapes as plain text; the device answers with those escapes
  // turned into CR and LF, while the transcript shows CR LF as "\r\n" and doubles each literal
  // backslash.
  EXPECT_EQ(exchange("text,OK\\r\\r\\n", &reply), 0);
  EXPECT_EQ(reply, "OK\r\r\n");
  std::string state = sim->ask("unit.state").at(0);
  EXPECT_NE(state.find(" baud=19200 stopbits=2 "), std::string::npos) << state;
  EXPECT_NE(state.find(" xonxoff=0"), std::string::npos) << state;
  EXPECT_EQ(sim->transcript("unit"), (std::vector<std::string>{"1LOG IN\\r\\n", "text,OK\\\\r\\\\r\\\\n\\r\\n"}));
}

TEST_F(QvsimSerial, SilenceTimesOutAndALostDeviceFailsTheSend) {
  sim->ask("unit.silence");
  std::string reply;
  // Stderr is captured so the timeout and write errors the TTY layer reports do not clutter the
  // test output.
  CaptureStderr();
  EXPECT_EQ(exchange("1MU?", &reply, 200), TTY_ERR_TIMEOUT);
  sim->ask("unit.answer");
  EXPECT_EQ(exchange("1MU?", &reply), 0);
  sim->ask("unit.lose");
  // Once the device is lost, the send itself fails with TTY_ERR_WRITE before any read, and the
  // device's path disappears from the folder.
  EXPECT_EQ(exchange("1MU?", &reply, 200), TTY_ERR_WRITE);
  GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(sim->folder() / "COM2"));
}

}  // namespace
