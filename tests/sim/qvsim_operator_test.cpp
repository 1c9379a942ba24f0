// The simulated X-keys keypad and joystick in the real qvsim binary, read and written as the
// controller's keypad and joystick code does: the reports and records they send, the lights
// they take, and their requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

// A datagram socket connected to a simulator endpoint.
int connectTo(const std::filesystem::path& path) {
  // The address struct is zeroed and at most sizeof sun_path - 1 bytes are copied into it, so the
  // path stays NUL-terminated.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // SOCK_SEQPACKET keeps message boundaries, so each send and recv moves one whole report. If
  // connect fails, the descriptor is closed and -1 is returned, which connectHost turns into a
  // test failure.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The next datagram within 10 s, or nothing.
Bytes receive(int fd) {
  // Waits up to 10000 ms. A timeout or poll error yields an empty vector, which fails the
  // comparison instead of hanging the test.
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return {};
  unsigned char buf[128];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? Bytes(buf, buf + n) : Bytes{};
}

// Builds the 20-byte report the keypad sends, all zero except the listed (offset, value) pairs.
// For example, {{11, 0x40}} gives byte 11 = 0x40 and every other byte 0.
Bytes report(std::initializer_list<std::pair<int, int>> bytes) {
  Bytes r(20, 0);
  for (auto [at, value] : bytes) r[static_cast<size_t>(at)] = static_cast<unsigned char>(value);
  return r;
}

class QvsimKeypad : public ::testing::Test {
 protected:
  void start(const std::string& description) {
    sim = std::make_unique<rktest::QvsimProcess>(dir.path() / "sim", Strings{description});
  }
  // Closes the host socket only if connectHost succeeded, because host stays -1 otherwise.
  void TearDown() override {
    if (host >= 0) close(host);
  }
  // The endpoint is relative to the simulator folder, for example "hid/05F3-0251-0" for the
  // default product at index 0.
  void connectHost(const std::string& endpoint) {
    host = connectTo(sim->folder() / endpoint);
    ASSERT_GE(host, 0);
  }
  std::string state() { return sim->ask("xkeys.state").at(0); }

  rktest::TempDir dir;
  std::unique_ptr<rktest::QvsimProcess> sim;
  int host = -1;
};

// Every press, release or stick request sends the full current state. Bytes 1 to 3 hold the stick,
// starting at 0x80, so each expected report repeats them. A release with no key clears key 0 0,
// the one still pressed. The raw hex report goes out unchanged, which makes six reports in all.
TEST_F(QvsimKeypad, ProSeReportsEveryChangeAndTakesItsLightByte) {
  start("xkeys");
  connectHost("hid/05F3-0251-0");
  sim->ask("xkeys.press 7 6");
  EXPECT_EQ(receive(host), report({{1, 0x80}, {2, 0x80}, {3, 0x80}, {11, 0x40}}));
  sim->ask("xkeys.press 0 0");
  EXPECT_EQ(receive(host), report({{1, 0x80}, {2, 0x80}, {3, 0x80}, {4, 0x01}, {11, 0x40}}));
  sim->ask("xkeys.release 7 6");
  EXPECT_EQ(receive(host), report({{1, 0x80}, {2, 0x80}, {3, 0x80}, {4, 0x01}}));
  sim->ask("xkeys.stick 255 0 128");
  EXPECT_EQ(receive(host), report({{1, 0xFF}, {2, 0x00}, {3, 0x80}, {4, 0x01}}));
  sim->ask("xkeys.release");
  EXPECT_EQ(receive(host), report({{1, 0xFF}, {2, 0x00}, {3, 0x80}}));
  sim->ask("xkeys.report 0102030405060708090A0B0C0D0E0F1011121314");
  Bytes raw = receive(host);
  ASSERT_EQ(raw.size(), 20u);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[19], 0x14);

  // An 80-byte output report with 0xA0 at offset 8, which the state shows as light=A0.
  unsigned char out[80] = {};
  out[8] = 0xA0;
  ASSERT_EQ(send(host, out, sizeof out, 0), 80);
  // The simulator handles the write on its own schedule, so the state is polled until it appears.
  // This write is the transcript's only entry, while the six reports sent to the host appear as
  // the reports= count.
  EXPECT_TRUE(rktest::eventually([&] { return state().find(" light=A0 ") != std::string::npos; })) << state();
  EXPECT_EQ(sim->transcript("xkeys").size(), 1u);
  EXPECT_NE(state().find(" reports=6"), std::string::npos) << state();
}

// With product 0429 and index 1 the endpoint is hid/05F3-0429-1. Keys sit at byte 6 and the stick
// at bytes 7 to 9, instead of bytes 1 to 4.
TEST_F(QvsimKeypad, Xk12HasItsKeysAndStickElsewhereAndTakesLedCommands) {
  start("xkeys,product=0429,index=1");
  connectHost("hid/05F3-0429-1");
  sim->ask("xkeys.press 3 1");
  EXPECT_EQ(receive(host), report({{6, 0x02}}));
  sim->ask("xkeys.stick 10 20 30");
  EXPECT_EQ(receive(host), report({{6, 0x02}, {7, 10}, {8, 20}, {9, 30}}));
  // Each command is a full 80-byte output report with byte 0 zero and the command byte at offset
  // 1.
  unsigned char led[80] = {0, 0xB3, 7, 2};
  unsigned char backlight[80] = {0, 0xB8};
  ASSERT_EQ(send(host, led, sizeof led, 0), 80);
  ASSERT_EQ(send(host, backlight, sizeof backlight, 0), 80);
  EXPECT_TRUE(rktest::eventually([&] {
    return state().find(" led1=0 led2=2 backlight=0 ") != std::string::npos;
  })) << state();
}

// Every malformed request must get a reply whose last line starts with "error ". The cases are
// keys outside this product's range, a missing argument, a stick value above 255, and reports that
// are short or not hex.
TEST_F(QvsimKeypad, RefusesRequestsOutsideTheKeypad) {
  start("xkeys,product=0429");
  for (const char* request : {"press 4 0", "press 0 8", "press 1", "release 9 9", "stick 1 2", "stick 256 0 0",
                              "report 0102", "report 0102030405060708090A0B0C0D0E0F10111213ZZ"}) {
    Strings reply = sim->request(std::string("xkeys.") + request);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back().rfind("error ", 0), 0u) << request;
  }
  // A product value the keypad does not accept makes qvsim exit with a nonzero status.
  EXPECT_NE(rktest::runQvsim({"-d", "xkeys,product=0252", (dir.path() / "other").string()}, dir.path() / "out"), 0);
}

class QvsimJoystick : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(dir.path() / "sim", Strings{"joystick"});
    // The read end is non-blocking, so events() can drain the pipe and stop when it is empty
    // instead of blocking.
    reader = open((sim->folder() / "input/js0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  }
  void TearDown() override {
    if (reader >= 0) close(reader);
  }
  // Value, type and number of each record waiting in the pipe.
  struct Event {
    int value, type, number;
    bool operator==(const Event&) const = default;
  };
  // Reads 8-byte records in the Linux joystick event layout. The value is a little-endian signed
  // 16-bit number in bytes 4 and 5, the type is byte 6 and the number is byte 7. For example,
  // bytes 0x01, 0x80 give -32767. Reading stops at the first short or failed read.
  std::vector<Event> events() {
    std::vector<Event> out;
    unsigned char e[8];
    while (read(reader, e, sizeof e) == static_cast<ssize_t>(sizeof e))
      out.push_back({static_cast<int16_t>(e[4] | (e[5] << 8)), e[6], e[7]});
    return out;
  }

  rktest::TempDir dir;
  std::unique_ptr<rktest::QvsimProcess> sim;
  int reader = -1;
};

TEST_F(QvsimJoystick, WritesItsInitialStateThenEachChange) {
  // The initial state comes as three axis records and then four button records. Each type carries
  // the 0x80 init flag over axis (2) or button (1).
  EXPECT_EQ(events(), (std::vector<Event>{{0, 0x82, 0}, {0, 0x82, 1}, {0, 0x82, 2}, {0, 0x81, 0}, {0, 0x81, 1},
                                          {0, 0x81, 2}, {0, 0x81, 3}}));
  sim->ask("joystick.axis 1 -32767");
  sim->ask("joystick.button 3 1");
  EXPECT_EQ(events(), (std::vector<Event>{{-32767, 2, 1}, {1, 1, 3}}));
  std::string s = sim->ask("joystick.state").at(0);
  // buttons=8 is the bit mask with button 3 set (1 << 3). events=9 is the 7 initial records plus
  // the 2 changes.
  EXPECT_NE(s.find(" endpoint=input/js0 axes=0,-32767,0 buttons=8 events=9"), std::string::npos) << s;
  // The cases are an axis index past the three axes, a value outside the signed 16-bit range, a
  // button past the four buttons, a button value other than 0 or 1, and a missing value.
  for (const char* bad : {"axis 3 0", "axis 0 32768", "button 4 1", "button 0 2", "axis 0"})
    EXPECT_EQ(sim->request(std::string("joystick.") + bad).back().rfind("error ", 0), 0u) << bad;
}

TEST_F(QvsimJoystick, NeverBlocksWhenNobodyReadsAndComesBackWithItsState) {
  // Far more events than a pipe holds: the newest state is what stays.
  for (int i = 0; i < 8400; ++i) sim->ask("joystick.axis 0 " + std::to_string(i % 2 ? 100 : 200));
  sim->ask("joystick.axis 0 4321");
  std::vector<Event> all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), (Event{4321, 2, 0}));

  // "lose" removes the endpoint and closes the writer, so the open reader sees end of stream (read
  // returns 0).
  sim->ask("joystick.lose");
  unsigned char e[8];
  EXPECT_EQ(read(reader, e, sizeof e), 0);  // the end of the stream
  EXPECT_FALSE(std::filesystem::exists(sim->folder() / "input/js0"));
  close(reader);
  // After "restore", a new reader gets the 7 initial records again, and they carry the current
  // state: axis 0 is still 4321.
  sim->ask("joystick.restore");
  reader = open((sim->folder() / "input/js0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  all = events();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0], (Event{4321, 0x82, 0}));
}

}  // namespace
