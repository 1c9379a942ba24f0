// The simulated focus-tracking board in qvsim, through the real USB transport.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/ini_root.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_scale.h"

namespace {

using Strings = std::vector<std::string>;

class QvsimSfio : public ::testing::Test {
 protected:
  // Each test must call start first: the ini gives both the focus board and the stage controller a
  // 1000 ms timeout, and RK200_USB_SIM_DIR points the USB layer at this sim's folder before the
  // board is opened.
  void start(const Strings& devices) {
    rktest::writeProcessIni("[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_SFIO) + " Timeout = 1000\n" +
                            USBCTL_sGuidText(USBCTL_GUID_TM32) + " Timeout = 1000\n");
    sim = std::make_unique<rktest::QvsimProcess>(dir.path() / "sim", devices);
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
    board = USBCTL_iOpenDevice(&USBCTL_GUID_SFIO, 0);
    ASSERT_NE(board, nullptr);
  }
  // The variable is removed so a later test cannot reach this sim's folder; board is still nullptr
  // here if start never ran.
  void TearDown() override {
    USBCTL_vCloseDevice(board);
    unsetenv("RK200_USB_SIM_DIR");
  }
  // One binary exchange: the reply text up to its first NUL (the words land in words).
  std::string ask(const char* command) {
    std::vector<char> text;
    words.clear();
    // A negative count means the exchange failed; otherwise text is read only up to its first NUL,
    // and any binary words land in the words member.
    int n = USBCTL_iSendBinaryCommand(board, command, text, words);
    if (n < 0) return "(failed)";
    return text.data();
  }
  // The device's state line once it holds want (the stage moves in its own time).
  bool stateHolds(const std::string& want) {
    auto t0 = std::chrono::steady_clock::now();
    // Polls the sim's state every 20 ms for up to a scaled two seconds, returning as soon as the
    // line contains want.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(rktest::scaled(2))) {
      if (sim->ask("sfio.state").at(0).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  rktest::TempDir dir;
  std::unique_ptr<rktest::QvsimProcess> sim;
  UsbDevice* board = nullptr;
  std::vector<uint16_t> words;
};

TEST_F(QvsimSfio, AnswersTheBoardsCommandsAndKeepsItsTranscript) {
  start({"sfio"});
  // Each setting command is acknowledged with a bare "~".
  for (const char* c : {"AF,1\r", "AFC\r", "AFI,2500\r", "BME,1\r"}) EXPECT_EQ(ask(c), "~") << c;
  EXPECT_EQ(ask("SBV,1,2048\r"), "~");
  EXPECT_EQ(ask("GBV,1\r"), "~2048");
  EXPECT_EQ(ask("SYSINF,1\r"), "~3.141");
  // Uppercase and lowercase GET_ADC1 get different replies, and only the part before the NUL is
  // compared.
  EXPECT_EQ(ask("GET_ADC1\r"), "0\n");  // the text before its NUL
  EXPECT_EQ(ask("get_adc1\r"), "1\n");
  // By default, GBRV and STALE_TRACE are refused with "!"; GBRV answers only after sfio.gbrv sets
  // a speed.
  EXPECT_EQ(ask("GBRV,1\r"), "!");
  EXPECT_EQ(ask("STALE_TRACE\r"), "!");
  EXPECT_EQ(ask("SEND_TRACE\r"), "~{250}");
  ASSERT_EQ(words.size(), 250u);
  // The first 25 words share one value and word 25 starts a different one, as the built-in table
  // gives at Z 0.
  EXPECT_EQ(words[0], 10993);  // window 1 at Z 0 of the built-in table
  EXPECT_EQ(words[24], 10993);
  EXPECT_EQ(words[25], 5807);
  // The state line reflects the speed set by SBV earlier in this test.
  EXPECT_NE(sim->ask("sfio.state").at(0).find("z=0 speed=2048 adc=2"), std::string::npos);
  EXPECT_EQ(sim->transcript("sfio")[0], "AF,1\\r");

  sim->ask("sfio.gbrv 1990");
  EXPECT_EQ(ask("GBRV,1\r"), "~1990");
  sim->ask("sfio.gbrv off");
  EXPECT_EQ(ask("GBRV,1\r"), "!");
  sim->ask("sfio.fail AFC");
  EXPECT_EQ(ask("AFC\r"), "!");
  // A malformed control request comes back as an error line, not as a refusal from the board.
  EXPECT_EQ(sim->request("sfio.gbrv fast").back(), "error gbrv needs a speed or off");
}

TEST_F(QvsimSfio, TheTraceComesFromTheSweepFileAtTheBoardsZ) {
  std::string sweep = dir.write("sweep.csv", "0,1,2,3,4,5,6,7,8,9,10\n10,11,12,13,14,15,16,17,18,19,20\n");
  // The expected trace words depend on the board's z, so moving it with sfio.z changes the first
  // word of the next trace.
  start({"sfio,z=5,sweep=" + sweep});
  EXPECT_EQ(ask("SEND_TRACE\r"), "~{250}");
  ASSERT_EQ(words.size(), 250u);
  EXPECT_EQ(words[0], 6);
  EXPECT_EQ(words[249], 15);
  sim->ask("sfio.z 10");
  ask("SEND_TRACE\r");
  EXPECT_EQ(words[0], 11);
}

TEST_F(QvsimSfio, FollowsAStageChannelTimesItsGain) {
  // The board follows channel 8 of tm32 with gain 0.001, so MA to 2000 should bring z to 2;
  // stateHolds waits for this because the stage takes time to get there.
  start({"tm32", "sfio,follow=tm32:8,zgain=0.001"});
  UsbDevice* stage = USBCTL_iOpenDevice(&USBCTL_GUID_TM32, 0);
  ASSERT_NE(stage, nullptr);
  char reply[129];
  ASSERT_EQ(USBCTL_iSendCommand(stage, "MA,8,2000\r", reply, 128, 0), 0);
  EXPECT_STREQ(reply, "~");
  USBCTL_vCloseDevice(stage);
  ASSERT_TRUE(stateHolds(" z=2 "));
  ask("SEND_TRACE\r");
  ASSERT_EQ(words.size(), 250u);
  EXPECT_NE(words[0], 10993);  // no longer the trace at Z 0
}

TEST(QvsimSfioOptions, RefusesBadValues) {
  rktest::TempDir dir;
  // qvsim must exit with a nonzero status for each malformed sfio option.
  for (const char* o : {"z=x", "zgain=", "follow=tm32", "follow=:8", "follow=tm32:16", "gbrv=fast"})
    EXPECT_NE(rktest::runQvsim({"-d", std::string("sfio,") + o, (dir.path() / "s").string()}, dir.path() / "out"), 0)
        << o;
}

TEST(QvsimSfioDefault, TheDefaultInstrumentHasTheBoard) {
  rktest::TempDir dir;
  rktest::QvsimProcess sim(dir.path() / "sim", {});
  bool found = false;
  for (const std::string& line : sim.ask("devices"))
    found = found || line.find("sfio sfio usb/{1A29A4C1-43F4-43E8-AAF1-5C5C4C89C6AB}-0") != std::string::npos;
  EXPECT_TRUE(found) << ::testing::PrintToString(sim.ask("devices"));
}

}  // namespace
