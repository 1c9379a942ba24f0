// The library's connection: the start-up dialogue against the simulated stage motor
// controller, without the controller's pause after "INIT".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/utl.h"
#include "stagelib/tm_link.h"
#include "tests/support/stage_sim.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using Strings = std::vector<std::string>;

// Expected opening of every start-up whose version answer does not ask for the checksum to be
// switched off, in the order sent; the simulator records each command with its terminator written
// as the two characters backslash and r.
const Strings kHead{"ver\\r", "WNV,VXA\\r", "INIT\\r", "SYSINF,1\\r"};

// One RVER query per channel, 1 through 15 in order, matching the 15 channels the simulated
// controller reports; these follow the head in every full start-up transcript.
Strings versionQueries() {
  Strings out;
  for (int ch = 1; ch <= 15; ++ch) out.push_back("RVER," + std::to_string(ch) + "\\r");
  return out;
}

// Taking the left list by value lets kHead + versionQueries() build a new expected transcript
// without changing the shared constant.
Strings operator+(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A version answer beginning "!S" puts "8,CKS,OFF" second, before "WNV,VXA"; a second init() on a
// started link sends nothing; 2.37 and 5.02 are what the simulator answers when no firmware or
// eprom is set.
TEST(StartUp, AChecksummingControllerIsToldToStopFirst) {
  rktest::StageSim sim({"ver=!S\\sTM32\\schecksum"});
  TmLink link(0);
  EXPECT_EQ(link.init(), 0);
  const Strings head{"ver\\r", "8,CKS,OFF\\r", "WNV,VXA\\r", "INIT\\r", "SYSINF,1\\r"};
  EXPECT_EQ(sim.newCommands(), head + versionQueries());
  EXPECT_EQ(link.init(), 0);  // already initialised: nothing sent
  EXPECT_TRUE(sim.newCommands().empty());
  EXPECT_EQ(link.channelCount(), 15);
  EXPECT_DOUBLE_EQ(link.firmware(), 2.37);
  for (int ch = 1; ch <= 15; ++ch) EXPECT_DOUBLE_EQ(link.eprom(ch), 5.02) << ch;
}

// Each answer differs from "!S" by prefix, case or order, and none adds the checksum command: the
// transcript is exactly kHead plus the 15 queries.
TEST(StartUp, AnyOtherVersionAnswerGoesStraightOn) {
  for (const char* ver : {"~TM32", "!", "!s\\slower\\scase", "S!"}) {
    rktest::StageSim sim({std::string("ver=") + ver});
    TmLink link(0);
    EXPECT_EQ(link.init(), 0) << ver;
    EXPECT_EQ(sim.newCommands(), kHead + versionQueries()) << ver;
  }
}

// fault is the instruction given to the simulator, sent the whole transcript up to and including
// the refused command, message the text both printed to stderr and kept as lastError().
struct RefusedStep {
  const char* name;
  const char* fault;
  Strings sent;
  const char* message;
  int channels;  // the channel count it leaves
};

class StartUpRefused : public ::testing::TestWithParam<RefusedStep> {};

// Every refused step makes init() return 666 and leaves initialized() at 0; nothing after the
// refused command is sent.
TEST_P(StartUpRefused, EndsTheDialogueWithItsText) {
  const RefusedStep& c = GetParam();
  rktest::StageSim sim({"ver=!S"});
  sim.ask(c.fault);
  TmLink link(0);
  CaptureStderr();
  EXPECT_EQ(link.init(), 666);
  EXPECT_EQ(GetCapturedStderr(), c.message);
  EXPECT_STREQ(link.lastError(), c.message);
  EXPECT_EQ(sim.newCommands(), c.sent);
  EXPECT_EQ(link.channelCount(), c.channels);
  EXPECT_EQ(link.initialized(), 0);
}

// Each case's transcript is the previous one plus one command, so the dialogue stops right at the
// refused step; only the SYSINF refusal leaves a channel count of 15, the earlier ones leave 0.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartUpRefused,
    ::testing::Values(
        RefusedStep{"checksum", "fail 8,CKS", {"ver\\r", "8,CKS,OFF\\r"}, "T3USB: unable to disable command checksum.\n", 0},
        RefusedStep{"vxa", "refuse WNV", {"ver\\r", "8,CKS,OFF\\r", "WNV,VXA\\r"}, "T3USB: failed to enable VXA commands.\n", 0},
        RefusedStep{"init",
                    "refuse INIT",
                    {"ver\\r", "8,CKS,OFF\\r", "WNV,VXA\\r", "INIT\\r"},
                    "T3USB: error requesting tavimor init.\n",
                    0},
        RefusedStep{"sysinf",
                    "refuse SYSINF",
                    {"ver\\r", "8,CKS,OFF\\r", "WNV,VXA\\r", "INIT\\r", "SYSINF,1\\r"},
                    "T3USB: unable to enable tavimor command set.\n",
                    15}),
    [](const auto& info) { return std::string(info.param.name); });

// Four unusable answers: channel 4 is refused, 5 gets its command echoed, 6 an answer without a
// comma, 7 the value "unknown"; only the refusal is printed.
TEST(StartUp, ChannelVersionsThatCannotBeReadLeaveTheChannelInvalid) {
  rktest::StageSim sim({"firmware=3.5", "eprom=3.07"});
  sim.ask("absent 4 on");
  sim.ask("echo RVER 5 6");
  sim.ask("nocomma RVER 6");
  sim.ask("value RVER 7 unknown");
  TmLink link(0);
  CaptureStderr();
  EXPECT_EQ(link.init(), 0);
  // Only the refusal is reported; the loop runs to the end.
  EXPECT_EQ(GetCapturedStderr(), "T3USB: error requesting channel 4 EPROM version.\n");
  EXPECT_EQ(sim.newCommands(), kHead + versionQueries());
  EXPECT_DOUBLE_EQ(link.firmware(), 3.5);
  for (int ch = 1; ch <= 15; ++ch) {
    // Example: channel 7 parses to 0.0, so expected > 0 fails and validChannel(7) must be false
    // just as for the -1.0 channels.
    double expected = ch == 4 || ch == 5 || ch == 6 ? -1.0 : ch == 7 ? 0.0 : 3.07;
    EXPECT_DOUBLE_EQ(link.eprom(ch), expected) << ch;
    CaptureStderr();
    EXPECT_EQ(link.validChannel(ch), expected > 0) << ch;
    GetCapturedStderr();
  }
  CaptureStderr();
  EXPECT_FALSE(link.validChannel(5));
  // The message carries the channel count and the stored eprom value, here 15 and -1.0000 for
  // channel 5.
  EXPECT_EQ(GetCapturedStderr(), "Invalid stepper motor number: 5 (Max Channels=15, EPROM -1.0000)\n");
}

// "silence 1" mutes only the first exchange, "ver": init() still returns 0 and sends the full
// transcript, prints a general message, and keeps the transport's detail with read error 110 as
// lastError().
TEST(StartUp, ASilentControllerFailsEachExchangeButTheDialogueGoesOn) {
  rktest::StageSim sim;
  sim.ask("silence 1");  // "ver"
  TmLink link(0);
  CaptureStderr();
  EXPECT_EQ(link.init(), 0);
  EXPECT_EQ(GetCapturedStderr(), "T3USB: error during device communication.\n");
  EXPECT_STREQ(link.lastError(), "T3USB: USB read error = 110).\n");
  EXPECT_EQ(sim.newCommands(), kHead + versionQueries());
}

// The reply buffer still holds the system information reply, so channel 1 must read -1.0 rather
// than a value parsed from that stale text; channel 2 shows the loop went on.
TEST(StartUp, AVersionQueryWithoutReplyTakesNothingFromTheLastOne) {
  rktest::StageSim sim;
  sim.ask("mute RVER 1");  // the reply buffer still holds "~1,2.37,15" of the system information
  TmLink link(0);
  CaptureStderr();
  EXPECT_EQ(link.init(), 0);
  EXPECT_EQ(GetCapturedStderr(), "T3USB: error during device communication.\n");
  EXPECT_DOUBLE_EQ(link.eprom(1), -1.0);
  EXPECT_DOUBLE_EQ(link.eprom(2), 5.02);
}

// An empty folder as the simulator directory gives no device to open; the failure is silent on
// stderr and only lastError() holds the reason.
TEST(StartUp, NoControllerFailsWithTheTransportsReason) {
  rktest::TempDir empty;
  setenv("RK200_USB_SIM_DIR", empty.str().c_str(), 1);
  TmLink link(0);
  CaptureStderr();
  EXPECT_EQ(link.init(), 666);
  EXPECT_EQ(GetCapturedStderr(), "");  // the reason is only kept
  EXPECT_STREQ(link.lastError(), "T3USB: unable to enumerate device interfaces (err = 2).\n");
  EXPECT_FALSE(link.connected());
  unsetenv("RK200_USB_SIM_DIR");
}

// A start-up refused at SYSINF leaves its connection open; the next init() opens a second one, so
// the simulator counts two opens with one connection live.
TEST(StartUp, AConnectionLeftByAFailedStartUpIsReleased) {
  rktest::StageSim sim;
  sim.ask("refuse SYSINF");
  TmLink link(0);
  CaptureStderr();
  EXPECT_EQ(link.init(), 666);
  GetCapturedStderr();
  EXPECT_TRUE(link.connected());
  sim.ask("clear");
  EXPECT_EQ(link.init(), 0);  // a new connection replaces the old one
  std::string state = sim.state();
  EXPECT_NE(state.find(" opens=2"), std::string::npos) << state;
  EXPECT_NE(state.find(" connected=1"), std::string::npos) << state;

  sim.ask("refuse INIT");
  // exit() before the refused INIT start-up, and again after it, must close that failed start-up's
  // connection and reset the channel count, while firmware and eprom values from the last good
  // start-up stay readable.
  link.exit();
  EXPECT_EQ(link.init(), 666);
  link.exit();  // even after a failed start-up
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(link.channelCount(), 0);
  EXPECT_TRUE(sim.waitForState(" connected=0")) << sim.state();
  EXPECT_DOUBLE_EQ(link.firmware(), 2.37);  // kept after the exit
  EXPECT_DOUBLE_EQ(link.eprom(1), 5.02);
}

// With echo on, the sent command appears with its CR LF and the reply on its own line.
TEST(Exchange, TheDebugEchoShowsCommandAndReply) {
  rktest::StageSim sim;
  TmLink link(0);
  ASSERT_EQ(link.init(), 0);
  link.setEcho(1);
  ASSERT_TRUE(link.format("RP,%d", 3));
  CaptureStdout();
  EXPECT_EQ(link.exchange(), 0);
  EXPECT_EQ(GetCapturedStdout(), "USB XMIT: RP,3\r\nUSB RECV: ~3,0.000\n");
}

// 1e200 printed with %12.3f needs over 200 characters, so format() refuses it before anything is
// sent; 126 characters plus CR and NUL fill the 128 exactly, 127 do not.
TEST(Exchange, ACommandThatDoesNotFitIsNotSent) {
  rktest::StageSim sim;
  TmLink link(0);
  ASSERT_EQ(link.init(), 0);
  sim.newCommands();
  CaptureStderr();
  EXPECT_FALSE(link.format("MA,%d,%12.3f", 3, 1e200));
  EXPECT_EQ(GetCapturedStderr(), "T3USB: command too long for the 128-character command buffer.\n");
  EXPECT_TRUE(link.format("%s", std::string(126, 'x').c_str()));  // with CR and NUL: 128
  EXPECT_FALSE(link.format("%s", std::string(127, 'x').c_str()));
  EXPECT_TRUE(sim.newCommands().empty());
}

// init() is never called: each case is written straight into the reply buffer and parsed for
// channel 3.
TEST(Exchange, RepliesAreInterpretedByTheCommonGrammar) {
  rktest::StageSim sim;
  TmLink link(0);
  struct Case {
    const char* reply;
    int result;
    const char* value;
  };
  // 0 with the text after the first comma (a space after "~" is allowed, later commas kept), -1
  // for "!" or an empty reply, -2 when no comma follows the channel, -3 for another or an empty
  // channel.
  const Case cases[] = {{"~3,12.5", 0, "12.5"}, {"~3,", 0, ""},      {"~ 3,x,y", 0, "x,y"}, {"!", -1, ""},
                        {"", -1, ""},           {"~312.5", -2, ""}, {"~4,12.5", -3, ""},   {"~,1", -3, ""}};
  for (const Case& c : cases) {
    snprintf(link.replyBuffer(), TmLink::kReplySize, "%s", c.reply);
    const char* value = nullptr;
    EXPECT_EQ(link.parseValue(3, &value), c.result) << c.reply;
    if (c.result == 0) {
      EXPECT_STREQ(value, c.value) << c.reply;
    }
  }
  // Out-of-range input clamps to the int limits, and NaN truncates to 0.
  EXPECT_EQ(TM_iDecimal("99999999999"), 2147483647);
  EXPECT_EQ(TM_iTruncate(-1e300), -2147483647 - 1);
  EXPECT_EQ(TM_iTruncate(std::nan("")), 0);
}



// ---- a controller that stops answering ----

double s_now = 1000;
// A scripted clock shared by the Silence tests: sleeps advance s_now instead of waiting, and each
// test counts only offsets from wherever it stands.
double scriptedNow() { return s_now; }
void scriptedSleep(double seconds) { s_now += seconds; }

// It holds a caller for one time-out and one short probe; then every exchange fails at once,
// sending nothing, until the next probe, 2 s later, is answered. "ver" on request tells a
// controller that answers nothing.
TEST(Silence, AfterAFailedProbeExchangesFailAtOnceUntilTheNextProbeAnswers) {
  // Once silent, exchanges fail and send nothing: after RP,3 and RP,4 the only command recorded
  // before the answer returns is one "ver", so neither the 20 exchanges nor RP,6, 1.9 s on,
  // reached the controller.
  rktest::StageSim sim;
  TmLink link(0);
  ASSERT_EQ(link.init(), 0);
  sim.newCommands();
  UTL_vSetClock(scriptedNow, scriptedSleep);
  sim.ask("silence");
  CaptureStderr();
  for (const char* command : {"RP,3", "RP,4"}) {  // the time-out, then the probe
    ASSERT_TRUE(link.format("%s", command));
    EXPECT_EQ(link.exchange(), -1) << command;
    EXPECT_FALSE(link.silent()) << command;
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(link.format("RP,5"));
    EXPECT_EQ(link.exchange(), -1);
    EXPECT_TRUE(link.silent());
  }
  EXPECT_EQ(link.probe(), -1);
  s_now += 1.9;
  ASSERT_TRUE(link.format("RP,6"));
  EXPECT_EQ(link.exchange(), -1);
  EXPECT_TRUE(link.silent()) << "a probe came before its turn";
  GetCapturedStderr();
  EXPECT_EQ(sim.newCommands(), (Strings{"RP,3\\r", "RP,4\\r", "ver\\r"}));

  // After the probe is answered, one lost reply (RP,8) does not make the link silent, so RP,9 goes
  // out at once.
  sim.ask("answer");
  EXPECT_EQ(link.probe(), 0);
  ASSERT_TRUE(link.format("RP,7"));
  EXPECT_EQ(link.exchange(), 0);
  sim.ask("silence");
  CaptureStderr();
  ASSERT_TRUE(link.format("RP,8"));
  EXPECT_EQ(link.exchange(), -1);
  sim.ask("answer");
  ASSERT_TRUE(link.format("RP,9"));
  EXPECT_EQ(link.exchange(), 0) << "the exchange after a lost reply is sent at once";
  GetCapturedStderr();
  EXPECT_EQ(sim.newCommands(), (Strings{"ver\\r", "RP,7\\r", "RP,8\\r", "RP,9\\r"}));
  UTL_vSetClock(nullptr, nullptr);
}

}  // namespace

namespace {

// A controller whose device goes away is gone as soon as the link finds no device to open
// again; one that the system re-creates is opened again by the next attempt, brought back to
// the dialogue's settings and answers as before.
TEST(Silence, AControllerThatWentAwayIsGoneUntilItsDeviceIsThereAgain) {
  // The first failure after "lose" keeps the connection; the second finds no device and marks it
  // Gone, and a probe leaves it Gone.
  rktest::StageSim sim;
  TmLink link(0);
  ASSERT_EQ(link.init(), 0);
  sim.newCommands();
  UTL_vSetClock(scriptedNow, scriptedSleep);
  CaptureStderr();
  sim.ask("lose");
  ASSERT_TRUE(link.format("RP,3"));
  EXPECT_EQ(link.exchange(), -1);
  EXPECT_TRUE(link.connected()) << "a broken connection is still the link's to open again";
  ASSERT_TRUE(link.format("RP,3"));
  EXPECT_EQ(link.exchange(), -1);
  EXPECT_EQ(link.state(), TmLink::State::Gone);
  EXPECT_EQ(link.probe(), -1);
  EXPECT_EQ(link.state(), TmLink::State::Gone);

  // After the probe interval the exchange reopens the device and resends only "ver" and "WNV,VXA"
  // before RP,3; INIT and SYSINF are not repeated.
  sim.ask("restore");
  s_now += TmLink::kProbeSeconds;
  ASSERT_TRUE(link.format("RP,3"));
  EXPECT_EQ(link.exchange(), 0);
  EXPECT_EQ(link.state(), TmLink::State::Answering);
  EXPECT_EQ(link.silentSeconds(), 0.0);
  GetCapturedStderr();
  EXPECT_EQ(sim.newCommands(), (Strings{"ver\\r", "WNV,VXA\\r", "RP,3\\r"}));
  EXPECT_NE(sim.state().find(" opens=2"), std::string::npos) << sim.state();
  UTL_vSetClock(nullptr, nullptr);
}

// How long the controller has not answered counts from the first failed exchange; a silence
// is no removal, and an answer ends it.
TEST(Silence, TheSilenceIsTimedFromTheFirstFailure) {
  // The probe 12 s in fails without restarting the timer, so 24 s are counted from the first
  // failed exchange; an answered probe resets it to 0.
  rktest::StageSim sim;
  TmLink link(0);
  ASSERT_EQ(link.init(), 0);
  UTL_vSetClock(scriptedNow, scriptedSleep);
  CaptureStderr();
  EXPECT_EQ(link.state(), TmLink::State::Answering);
  sim.ask("silence");
  ASSERT_TRUE(link.format("RP,3"));
  EXPECT_EQ(link.exchange(), -1);
  EXPECT_EQ(link.state(), TmLink::State::Silent);
  s_now += 12;
  EXPECT_EQ(link.probe(), -1);
  s_now += 12;
  EXPECT_EQ(link.state(), TmLink::State::Silent);
  EXPECT_NEAR(link.silentSeconds(), 24, 1e-6);
  sim.ask("restore");
  EXPECT_EQ(link.probe(), 0);
  EXPECT_EQ(link.state(), TmLink::State::Answering);
  EXPECT_EQ(link.silentSeconds(), 0.0);
  GetCapturedStderr();
  UTL_vSetClock(nullptr, nullptr);
}

}  // namespace
