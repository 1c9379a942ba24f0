// "QVIO_DBG": the usage, the order of the tests and their verdicts against the simulated
// board, with a board that answers badly and with none.
#include <vector>

#include "controller/com_reply.h"
#include "tests/controller/core_fixture.h"
#include "tests/illumination/qvio_fixture.h"
#include "tests/support/text_count.h"

namespace {

using rktest::countOf;
using Strings = std::vector<std::string>;

// The exact text QVIO_DBG prints when it gets no test number from 1 to 7; the tests compare the
// output with it whole.
const char* kUsage =
    "Usage: QVIO_DBG,func\n"
    " func = 1: Test Triggers.\n"
    " func = 2: Test TTL.\n"
    " func = 3: Test Shutters.\n"
    " func = 4: Test Trans Light.\n"
    " func = 5: Test Eyepiece.\n"
    " func = 6: Test SSI.\n"
    " func = 7: Test Invert Trigger.\n";

class SelfTest : public rktest::QvioBoardTest {
 protected:
  void SetUp() override {
    QvioBoardTest::SetUp();
    // Zeroes registers 2, 9 and 3 of the simulated board before the mark, so every test starts
    // from the same readings and its transcript holds only what the self test sends.
    sim().ask("qvio.reg 2 0");
    sim().ask("qvio.reg 9 0");
    sim().ask("qvio.reg 3 0");
    mark();
  }
  // Runs the command: its output in out, error output in err; the reply status.
  int run(const std::string& line) { return rktest::runCommandCaptured(line, &out, &err); }
  std::string out, err;
};

TEST_F(SelfTest, WithoutATestNumberTheUsageIsPrinted) {
  // A missing, zero, eight, non-numeric or overflowing number is each answered with the usage and
  // status -1, and none of them reaches the board.
  for (const char* line : {"QVIO_DBG;", "QVIO_DBG,0;", "QVIO_DBG,8;", "QVIO_DBG,x;", "QVIO_DBG,99999999999;"}) {
    EXPECT_EQ(run(line), -1) << line;
    EXPECT_EQ(out, kUsage) << line;
  }
  EXPECT_EQ(sent(), Strings{});
}

TEST_F(SelfTest, AllTestsPassOnAWorkingBoard) {
  sim().ask("qvio.reg 3 22");  // eyepiece identifier 2, code 6
  EXPECT_EQ(run("QVIO_DBG,-1;"), 0);  // Test Triggers sets success
  size_t at = 0;
  // Each name must be found after the previous one, so this checks that -1 runs all seven tests
  // and in this order.
  for (const char* name : {"Test Triggers", "Test TTL", "Test Shutters", "Test Trans Light", "Test Eyepiece",
                           "Test SSI", "Test Invert Trigger"}) {
    size_t next = out.find(std::string("Testing: ") + name + "\n", at);
    ASSERT_NE(next, std::string::npos) << name << " after " << at << "\n" << out;
    at = next;
  }
  EXPECT_EQ(countOf(out, "Fail"), 0u) << out;
  // Triggers 2, TTL 3 x 8, shutters 3 x 2, trans light 3 + 2, SSI 3 x 6, inversion 14.
  EXPECT_EQ(countOf(out, "Pass"), 2u + 24 + 6 + 5 + 18 + 14) << out;
  // 960 is the sample count the simulated board gives here; counts from 956 to 964 are accepted,
  // as the next test shows.
  EXPECT_NE(out.find(" - After count 960 value 960000.000000 1000.000000 : Pass\n"), std::string::npos) << out;
  EXPECT_EQ(countOf(out, " - Input Channel\n"), 2u);
  EXPECT_NE(out.find(" - Shutter 1 is now: 1 (~1) - Pass\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" - Shutter 1 is now: 0  (~0) - Pass\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" - Trans Light On: 0 - ~4095\n"), std::string::npos) << out;
  // Register 3 was set to 22; the location printed is one less than the code 6.
  EXPECT_NE(out.find(" - Eyepiece ID: 2\n - Eyepiece Location: 5\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" - Number of SSI Channels: 7\n"), std::string::npos) << out;
  // The shutter drive's hold voltage is refused before anything is sent.
  EXPECT_EQ(countOf(err, "QVIO_SetShutterDrive: requested hold voltage is out of range"), 2u) << err;
  Strings s = sent();
  for (const std::string& c : s) EXPECT_EQ(c.find("wspwm"), std::string::npos) << c;
  // The outputs are left as the last steps set them.
  std::string state = sim().ask("qvio.state").at(0);
  for (const char* field : {" tls=0 ", " tli=1 ", " sampling=0 ", " r54=1"})
    EXPECT_NE(state.find(field), std::string::npos) << field << " in " << state;
}

TEST_F(SelfTest, TheTriggerTestJudgesTheSampleCount) {
  struct Case {
    int count;
    const char* verdict;
  };
  for (const Case& c : {Case{955, "Fail"}, Case{956, "Pass"}, Case{964, "Pass"}, Case{965, "Fail"}}) {
    // Each scripted reply gives the same count to the reset reading and to the later one, so the
    // reset reading fails in every case.
    sim().ask("qvio.reply rpdi ~" + std::to_string(c.count) + ",0");
    EXPECT_EQ(run("QVIO_DBG,1;"), 0);
    EXPECT_NE(out.find(" - Reset count " + std::to_string(c.count) + " value 0.000000 0.000000 : Fail\n"),
              std::string::npos)
        << out;
    // 955 and 965 fail while 956 and 964 pass, so the accepted window is 956 to 964 inclusive.
    EXPECT_NE(out.find(" - After count " + std::to_string(c.count) + " value 0.000000 0.000000 : " + c.verdict),
              std::string::npos)
        << out;
    // Drops the scripted reply before the next case sets its own.
    sim().ask("qvio.clear");
  }
}

TEST_F(SelfTest, InversionPassesFourteenTimes) {
  // The status is -1 even though all fourteen checks pass.
  EXPECT_EQ(run("QVIO_DBG,7;"), -1);
  EXPECT_EQ(out, "Testing: Test Invert Trigger\n" + [] {
    std::string s;
    for (int i = 0; i < 14; ++i) s += " - Invert : - Pass\n";
    return s;
  }());
  // Seven set-and-clear pairs on register 14: bit 0 twice, then bits 4, 5, 6 and 8, then bit 0
  // again.
  EXPECT_EQ(sent(), (Strings{"wrb(14,0,1)", "wrb(14,0,0)", "wrb(14,0,1)", "wrb(14,0,0)", "wrb(14,4,1)",
                             "wrb(14,4,0)", "wrb(14,5,1)", "wrb(14,5,0)", "wrb(14,6,1)", "wrb(14,6,0)",
                             "wrb(14,8,1)", "wrb(14,8,0)", "wrb(14,0,1)", "wrb(14,0,0)"}));
}

TEST_F(SelfTest, OutputsThatDoNotFollowFail) {
  // A TTL output stuck on and an SSI register that always reads one line lit.
  sim().ask("qvio.reply rreg(9) ~1");
  sim().ask("qvio.reply rreg(2) ~4");
  run("QVIO_DBG,2;");
  // Against the fixed reading, 16 of the 24 TTL checks fail and 8 pass; the 18 SSI checks below
  // split 12 to 6 in the same way.
  EXPECT_EQ(countOf(out, " - IO Ports: ~1 - Fail\n"), 16u) << out;
  EXPECT_EQ(countOf(out, " - IO Ports: ~1 - Pass\n"), 8u) << out;
  run("QVIO_DBG,6;");
  EXPECT_EQ(countOf(out, " - SSI Write: ~4 - Fail\n"), 12u) << out;
  EXPECT_EQ(countOf(out, " - SSI Write: ~4 - Pass\n"), 6u) << out;
}

TEST_F(SelfTest, WithTheBoardClosedEveryCheckFails) {
  QVIO_vClose(0);
  // With the board closed the command still returns 0, as on a working board.
  EXPECT_EQ(run("QVIO_DBG,-1;"), 0);
  EXPECT_EQ(countOf(out, "Pass"), 0u) << out;
  // The trans light gives 3 + 2 Fail lines here where a working board gives 5 Pass lines; the
  // eyepiece lines carry no verdict.
  EXPECT_EQ(countOf(out, "Fail"), 2u + 24 + 6 + 3 + 2 + 18 + 14) << out;
  EXPECT_NE(out.find(" - IO Ports: ! - Fail\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" - Trans Light On: -1 - !\n"), std::string::npos) << out;
  // Failed reads give identifier 0 and location -1, the values QVIO_iReadEyepieceId and
  // QVIO_iReadEyepiecePos return on a refused read.
  EXPECT_NE(out.find(" - Eyepiece ID: 0\n - Eyepiece Location: -1\n"), std::string::npos) << out;
  EXPECT_EQ(sent(), Strings{});
}

}  // namespace
