// The simulated Olympus control unit: its replies in this process, and the unit on its
// pseudo-terminal in the real qvsim binary.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/tty.h"
#include "sim/sim_oly.h"
#include "tests/support/ini_root.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Turns a false return from SimOly::control, which means the verb was not recognised, into the
// error text "unknown request". The tests can then check only reply.error, where an empty string
// means the request was accepted.
SimReply control(SimOly& dev, const std::string& verb, const std::string& args = "") {
  SimReply reply;
  if (!dev.control(verb, args, reply)) reply.error = "unknown request";
  return reply;
}

// One device answers every exchange in order, so later queries return the position that "1MU 3"
// stored. The refused values 7, 0 and 33 leave it at 3. A command the unit does not know gets the
// same E0001 error, prefixed with its own name.
TEST(OlyModel, AnswersTheMirrorUnitCommands) {
  SimOly dev("oly");
  const struct {
    const char* command;
    const char* reply;
  } exchanges[] = {
      {"1LOG IN\r\n", "1LOG +\r\n"}, {"1MU?\r\n", "1MU 1\r\n"},     {"1MU 3\r\n", "1MU +\r\n"},
      {"1MU?\r\n", "1MU 3\r\n"},     {"1MU 7\r\n", "1MU !,E0001\r\n"}, {"1MU 0\r\n", "1MU !,E0001\r\n"},
      {"1MU 33\r\n", "1MU !,E0001\r\n"}, {"1MU?\r\n", "1MU 3\r\n"}, {"2FOO BAR\r\n", "2FOO !,E0001\r\n"},
      {"1LOG OUT\r\n", "1LOG +\r\n"},
  };
  for (const auto& e : exchanges) EXPECT_EQ(dev.answer(e.command), e.reply) << e.command;
}

TEST(OlyModel, RequestsSetThePositionAndTheNextReply) {
  SimOly dev("oly");
  EXPECT_EQ(control(dev, "position", "5").error, "");
  EXPECT_EQ(dev.answer("1MU?\r\n"), "1MU 5\r\n");
  // The argument is escaped text: \s is a space, and \r and \n are the control bytes. It replaces
  // only the following reply, while the command itself still acts, as the next query shows.
  EXPECT_EQ(control(dev, "next", "1MU\\s3\\r\\r\\n").error, "");
  EXPECT_EQ(dev.answer("1MU 2\r\n"), "1MU 3\r\r\n");  // the move still happened
  EXPECT_EQ(dev.answer("1MU?\r\n"), "1MU 2\r\n");
  // An override of "nothing" is accepted and then dropped by clear, so the next query gets the
  // model's own answer again.
  EXPECT_EQ(control(dev, "next", "nothing").error, "");
  EXPECT_EQ(control(dev, "clear").error, "");
  EXPECT_EQ(dev.answer("1MU?\r\n"), "1MU 2\r\n");
  // An empty value, out-of-range values (0 and 7), and values that are not numbers or are only
  // partly numeric are each refused, while 5 was accepted above.
  for (const char* bad : {"", "0", "7", "x", "2x"}) EXPECT_NE(control(dev, "position", bad).error, "") << bad;
  EXPECT_NE(control(dev, "next", "").error, "");
  EXPECT_NE(control(dev, "next", "bad\\q").error, "");
  EXPECT_EQ(control(dev, "jump").error, "unknown request");
}

// ---- the unit in qvsim, through the serial ports ----

class QvsimOly : public ::testing::Test {
 protected:
  // Starts qvsim with one oly unit and points the process ini's COM2 at the endpoint created in
  // the simulator's folder. It then resets the tty layer and opens port 1 at 19200 baud, even
  // parity and 2 stop bits. The state line checked later reports baud=19200 stopbits=2, so it
  // shows these settings.
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(dir.path() / "sim", std::vector<std::string>{"oly"});
    rktest::writeProcessIni("[Serial Ports]\nCOM2 = " + (sim->folder() / "COM2").string() + "\n");
    TTY_iInit();
    ASSERT_EQ(TTY_iOpenPort(1, 19200, 8, TTY_PARITY_EVEN, 2, 0), 0);
    // With CR LF as the receive terminator, each read can end at a reply's line ending.
    ASSERT_EQ(TTY_iSetPortRXTerminator(1, "\r\n", 2), 0);
  }
  void TearDown() override { TTY_iInit(); }

  // Appends the CR LF the unit expects and reads at most 64 bytes within 5000 ms. A failed send or
  // read returns a marker string, so the comparison shows which step broke instead of aborting the
  // test.
  std::string exchange(const std::string& command) {
    std::string line = command + "\r\n";
    if (TTY_iSend(1, line.data(), static_cast<int>(line.size()), 0) != 0) return "(send failed)";
    char buf[65];
    int n = 0;
    if (TTY_iRead(1, buf, 64, 5000, &n) != 0) return "(read failed)";
    return std::string(buf, static_cast<size_t>(n));
  }

  rktest::TempDir dir;
  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(QvsimOly, ServesOnComTwoAndShowsItsState) {
  EXPECT_EQ(exchange("1LOG IN"), "1LOG +\r\n");
  EXPECT_EQ(exchange("1MU 4"), "1MU +\r\n");
  // Makes the unit answer the next "1MU?" with an error reply. The state read afterwards still
  // shows position 4 and loggedin=1 from the earlier exchanges.
  sim->ask("oly.fail 1MU?");
  EXPECT_EQ(exchange("1MU?"), "1MU? !,E0001\r\n");
  std::string state = sim->ask("oly.state").at(0);
  for (const char* word : {" endpoint=COM2 ", " baud=19200 stopbits=2 ", " position=4 ", " loggedin=1 "})
    EXPECT_NE(state.find(word), std::string::npos) << state;
  // The transcript keeps each received command in arrival order, with CR LF written out as escaped
  // text.
  EXPECT_EQ(sim->transcript("oly"), (std::vector<std::string>{"1LOG IN\\r\\n", "1MU 4\\r\\n", "1MU?\\r\\n"}));
}

TEST(QvsimDefaultOly, TheDefaultInstrumentHasTheUnitOnComTwo) {
  rktest::TempDir dir;
  rktest::QvsimProcess sim(dir.path() / "sim", {});
  std::vector<std::string> devices = sim.ask("devices");
  bool found = false;
  // A device line counts only if it names both the oly unit and COM2.
  for (const std::string& d : devices) found = found || (d.find("oly") != std::string::npos && d.find("COM2") != std::string::npos);
  EXPECT_TRUE(found) << ::testing::PrintToString(devices);
}

}  // namespace
