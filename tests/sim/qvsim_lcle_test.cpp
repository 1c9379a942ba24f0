// The simulated light engine in the real qvsim binary, written to through the serial
// ports: how it cuts frames out of whatever arrives, and the state it reports.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/tty.h"
#include "tests/support/child_process.h"
#include "tests/support/ini_root.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_scale.h"

namespace {

using Strings = std::vector<std::string>;

class QvsimLcle : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(dir.path() / "sim", Strings{"lcle:engine,port=COM3"});
    rktest::writeProcessIni("[Serial Ports]\nCOM3 = " + (sim->folder() / "COM3").string() + "\n");
    TTY_iInit();
    ASSERT_EQ(TTY_iOpenPort(2, 9600, 8, TTY_PARITY_NONE, 1, 0), 0);
  }
  void TearDown() override { TTY_iInit(); }

  void write(const std::string& bytes) { ASSERT_EQ(TTY_iSend(2, bytes.data(), static_cast<int>(bytes.size()), 0), 0); }
  // The transcript once it holds n lines (what it holds after the wait otherwise).
  Strings transcript(size_t n) {
    auto t0 = std::chrono::steady_clock::now();
    Strings lines = sim->transcript("engine");
    while (lines.size() < n && rktest::secondsSince(t0) < rktest::scaled(2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = sim->transcript("engine");
    }
    return lines;
  }
  std::string state() { return sim->ask("engine.state").at(0); }

  rktest::TempDir dir;
  std::unique_ptr<rktest::QvsimProcess> sim;
};

TEST_F(QvsimLcle, CutsFramesHoweverTheBytesArrive) {
  // The initialise pair in one write, a channel frame split over two, then garbage: a byte
  // that starts no frame and an intensity frame without its end byte.
  write(std::string("\x57\x02\xFF\x50\x57\x03\xAB\x50", 8));
  write(std::string("\x4F\x7D", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write(std::string("\x50", 1));
  write(std::string("\x11\x53\x18\x03\x0F\xF7\xF0\x51", 8));
  EXPECT_EQ(transcript(5), (Strings{"W\\x02\\xFFP", "W\\x03\\xABP", "O}P", "\\x11", "S\\x18\\x03\\x0F\\xF7\\xF0Q"}));
  std::string s = state();
  EXPECT_NE(s.find(" endpoint=COM3 baud=9600 stopbits=1 xonxoff=0 "), std::string::npos) << s;
  EXPECT_NE(s.find(" remote=1 mask=7D on=1 level=00,00,00,00,00,00,00 garbage=2"), std::string::npos) << s;
}

TEST_F(QvsimLcle, ReportsLevelsPerChannelGroupAndTheEndOfRemoteControl) {
  struct Step {
    std::string frame;
    const char* state;
  };
  const Step steps[] = {
      {std::string("\x57\x02\xFF\x50\x57\x03\xAB\x50", 8), "remote=1 mask=7F on= level=00,00,00,00,00,00,00"},
      {std::string("\x53\x18\x03\x0F\xF7\xF0\x50", 7), "level=7F,7F,7F,7F,00,00,00"},
      {std::string("\x53\x1A\x03\x03\xFF\xF0\x50", 7), "level=7F,7F,7F,7F,FF,FF,FF"},
      {std::string("\x53\x18\x03\x02\xF0\x00\x50", 7), "level=7F,7F,00,7F,FF,FF,FF"},
      {std::string("\x53\x1A\x03\x02\xF1\x20\x50", 7), "level=7F,7F,00,7F,FF,12,FF"},
      {std::string("\x4F\x6D\x50", 3), "mask=6D on=1,4 "},
      {std::string("\x57\x02\x55\x50\x57\x03\x55\x50", 8), "remote=0 mask=6D"},
  };
  size_t lines = 0;
  for (const Step& step : steps) {
    write(step.frame);
    lines += step.frame[0] == '\x57' ? 2 : 1;
    ASSERT_EQ(transcript(lines).size(), lines);
    EXPECT_NE(state().find(step.state), std::string::npos) << state();
  }
  EXPECT_NE(state().find(" garbage=0"), std::string::npos);
}

TEST(QvsimLcleDefault, IsOnCom1OfTheDefaultInstrument) {
  rktest::TempDir dir;
  rktest::QvsimProcess sim(dir.path() / "sim", {});
  bool found = false;
  for (const std::string& line : sim.ask("devices")) found = found || line.find("lcle lcle COM1") == 0;
  EXPECT_TRUE(found) << ::testing::PrintToString(sim.ask("devices"));
}

}  // namespace
