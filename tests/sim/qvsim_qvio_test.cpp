// The simulated IO board: its model command by command, and the device in the real qvsim
// binary.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/usbctl.h"
#include "sim/sim_qvio.h"
#include "tests/support/ini_root.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

using Strings = std::vector<std::string>;

// Splits "verb args" at the first space, with empty args when there is none. A false return
// becomes "unknown request".
SimReply control(SimQvio& dev, const std::string& line) {
  SimReply reply;
  size_t blank = line.find(' ');
  if (!dev.control(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1), reply))
    reply.error = "unknown request";
  return reply;
}

class QvioModel : public ::testing::Test {
 protected:
  // Appends the single CR that ends each command. A missing CR, extra bytes after it, or a bare CR
  // are refused, as WhatTheBoardRefuses shows.
  std::string one(const std::string& command) { return dev.answer(command + "\r"); }
  void request(const std::string& line) { ASSERT_EQ(control(dev, line).error, "") << line; }
  // Commands in order, each with the reply it must get.
  void play(std::initializer_list<std::pair<const char*, const char*>> steps) {
    for (const auto& [command, reply] : steps) EXPECT_EQ(one(command), reply) << command;
  }

  SimQvio dev{"qvio"};
};

// Registers hold 32-bit unsigned values: -1 reads back as 4294967295. Setting bit 8 of register 9
// reads back as 256. ssi(3, 7) shows up in register 46. Commands are accepted with surrounding
// spaces or in upper case.
TEST_F(QvioModel, RegistersAndBitsAreWrittenAndReadBack) {
  play({{"rreg(2)", "~0"},        {"wreg(2,5)", "~"},      {"rreg(2)", "~5"},        {"wreg(2, 0)", "~"},
        {"rreg(2)", "~0"},        {"wrb(9,8,1)", "~"},     {"rrb(9,8)", "~1"},       {"rreg(9)", "~256"},
        {"wrb(9,8,0)", "~"},      {"rrb(9,8)", "~0"},      {"wreg(30,-1)", "~"},     {"rreg(30)", "~4294967295"},
        {"ssi(3, 7)", "~"},       {"rreg(46)", "~7"},      {"  rreg(46) ", "~7"},    {"WREG(63,128)", "~"},
        {"rreg(63)", "~128"}});
}

TEST_F(QvioModel, InputBitsKeepTheirValueWhenTheHostWrites) {
  request("reg 3 45");  // eyepiece identifier 5, code 5
  request("reg 9 0x1010");
  // The low six bits of register 3 are inputs. Writing 0 leaves 45, and writing 1023 changes only
  // bits 6 to 9, giving 960 + 45 = 1005. In register 9, bits 4 and 12 (0x1010 = 4112) ignore host
  // writes, so setting bit 5 gives 4112 + 32 = 4144.
  play({{"wreg(3,0)", "~"}, {"rreg(3)", "~45"}, {"wreg(3,1023)", "~"}, {"rreg(3)", "~1005"}, {"wreg(9, 0)", "~"},
        {"rreg(9)", "~4112"}, {"wrb(9,4,0)", "~"}, {"rrb(9,4)", "~1"}, {"wrb(9,5,1)", "~"}, {"rreg(9)", "~4144"}});
  request("reg 9 0");  // the request sets every bit
  EXPECT_EQ(one("rreg(9)"), "~0");
}

TEST_F(QvioModel, ShutterLedAndLaserModuleWords) {
  // wrb(5,0,1) makes rss report 0,1. In the state, wspwm(2,…) and wsd(2,…) fill the second field
  // of pwm and sd.
  play({{"rss()", "~0,0"}, {"wrb(5,0,1)", "~"}, {"rss()", "~0,1"}, {"wtls(1)", "~"}, {"wtli(1050)", "~"},
        {"rtls()", "~1050"}, {"sdac(4095,3)", "~"}, {"wspwm(2,1846)", "~"}, {"wsd(2,3)", "~"},
        {"sysinf,1", "~QVIO USB IO board 1.0"}});
  std::string state = control(dev, "state").lines.at(0);
  for (const char* word : {" tls=1 ", " tli=1050 ", " dac=4095,3 ", " pwm=0,1846 ", " sd=0,3 ", " r5=1"})
    EXPECT_NE(state.find(word), std::string::npos) << word << " in " << state;
}

TEST_F(QvioModel, PhotodiodeAndSequencerWordsAreAccepted) {
  request("photodiode 4 1000.5");
  // The photodiode request sets a count and value that rpdi returns as they are, and the sequencer
  // and photodiode words are each answered "~".
  play({{"rpdi()", "~4,1000.5"}, {"wpds(1)", "~"}, {"wpdf(8000)", "~"}, {"cpd()", "~"}, {"res(-1)", "~"},
        {"stb(2)", "~"}, {"wecc(3)", "~"}, {"wewr(0,1,7)", "~"}, {"weht(10)", "~"}, {"wetl(0,5)", "~"},
        {"eei(1)", "~"}, {"stop()", "~"}, {"res(0)", "~"}});
}

TEST_F(QvioModel, ThePhotodiodeCountsOnlyWhileSampling) {
  auto has = [&](const char* word) {
    std::string state = control(dev, "state").lines.at(0);
    return state.find(word) != std::string::npos;
  };
  // The trigger self-test's frequency gives 960 samples of full light; stopped, none.
  play({{"wpdf(8000)", "~"}, {"rpdi()", "~0,0"}, {"wpds(1)", "~"}, {"wpdf(8000)", "~"}, {"rpdi()", "~960,960000"}});
  EXPECT_TRUE(has(" photodiode=960,960000 sampling=1 "));
  // cpd clears the reading. Once sampling is stopped, wpdf adds nothing. wpds accepts only 0 or 1,
  // and wpdf refuses negative values.
  play({{"wpdf(25)", "~"}, {"rpdi()", "~963,963000"}, {"cpd()", "~"}, {"rpdi()", "~0,0"}, {"wpds(0)", "~"},
        {"wpdf(8000)", "~"}, {"rpdi()", "~0,0"}, {"wpds(2)", "!"}, {"wpdf(-1)", "!"}});
  EXPECT_TRUE(has(" sampling=0 "));
  // A reading set from outside is cleared like a sampled one.
  request("photodiode 4 100.0");
  play({{"rpdi()", "~4,100"}, {"cpd()", "~"}, {"rpdi()", "~0,0"}});
}

TEST_F(QvioModel, TheSequencerKeepsItsProgramAndRunState) {
  // Cuts the "steps=… running=…" words out of the state line, from " steps=" up to " replies=". If
  // there is no steps word, it returns the whole line so the failure shows it.
  auto sequencer = [&]() {
    std::string state = control(dev, "state").lines.at(0);
    size_t at = state.find(" steps=");
    return at == std::string::npos ? state : state.substr(at + 1, state.find(" replies=") - at - 1);
  };
  // Five program words follow res(-1), giving steps=5. res(0) and eei(1) start the run, and stop()
  // or eei(0) ends it. res(-1) clears the program, and res and eei refuse values other than those
  // used here.
  play({{"res(-1)", "~"}, {"stb(100)", "~"}, {"wecc(32767)", "~"}, {"wewr(0,1,7360)", "~"}, {"wetl(5,1)", "~"},
        {"weht(1005)", "~"}});
  EXPECT_EQ(sequencer(), "steps=5 running=0");
  play({{"res(0)", "~"}, {"eei(1)", "~"}});
  EXPECT_EQ(sequencer(), "steps=5 running=1");
  play({{"stop()", "~"}});
  EXPECT_EQ(sequencer(), "steps=5 running=0");
  play({{"eei(1)", "~"}, {"eei(0)", "~"}});
  EXPECT_EQ(sequencer(), "steps=5 running=0");
  play({{"res(0)", "~"}, {"res(-1)", "~"}});
  EXPECT_EQ(sequencer(), "steps=0 running=0");
  play({{"res(3)", "!"}, {"eei(2)", "!"}});
}

TEST_F(QvioModel, WhatTheBoardRefuses) {
  // Only a command ended by exactly one CR is accepted.
  for (const char* bad : {"rreg(2)", "rreg(2)\n", "rreg(2)\r\r", "\r"})
    EXPECT_EQ(dev.answer(bad), "!") << "not one command ended by CR: " << bad;
  for (const char* bad :
       {"rreg(64)",     "rreg(-1)",     "wrb(2,32,1)",  "wrb(2,0,2)",   "rrb(2,-1)",       "ssi(7,1)",
        "wspwm(3,100)", "wspwm(0,100)", "wsd(1,4096)",  "wtli(4096)",   "wtli(-1)",        "wtls(5000)",
        "sdac(5000,3)", "foo()",        "rreg(2",       "rreg(x)",      "rreg()",          "rreg(2,3)",
        "wreg(2,%d)",   "wreg(2,4294967296)", "sysinf,2", "sysinf",   "rreg,2",          "rss",
        "wreg(,)",      "rpdi(1)",      "stop"})
    EXPECT_EQ(one(bad), "!") << bad;
  // rreg(2) still reads 0, so none of the refused writes, including wreg(2,%d) and an out-of-range
  // value, changed register 2.
  EXPECT_EQ(one("rreg(2)"), "~0");  // nothing was written
}

TEST_F(QvioModel, ReplyRulesAnswerForTheModelWhichStillActs) {
  // A reply rule's first word is matched against the start of the command, and its reply text is
  // escaped. "RTLS()" also matching shows the match ignores case.
  request("reply wreg(2 ~12\\r\\n");
  request("reply rtls \\r\\n");
  request("reply sysinf ~QVIO\\s2.0");
  EXPECT_EQ(one("wreg(2,9)"), "~12\r\n");
  EXPECT_EQ(one("RTLS()"), "\r\n");
  EXPECT_EQ(one("sysinf,1"), "~QVIO 2.0");
  // The rule only replaced the reply: wreg(2,9) still stored 9. clear removes the rules, so rtls()
  // gets the model's "~0" again.
  EXPECT_EQ(one("rreg(2)"), "~9");
  request("clear");
  EXPECT_EQ(one("rtls()"), "~0");
}

TEST_F(QvioModel, BadRequestsAndOptionsAreRefused) {
  // Each of these requests is recognised but has bad arguments, so its error must be its own text
  // and not "unknown request".
  for (const char* r : {"reg", "reg 64", "reg 3 -1", "reg 3 0x100000000", "reg 1 2 3", "photodiode 1",
                        "photodiode x 1", "photodiode 1 nan", "reply rreg", "binary -1", "binary 65537"}) {
    std::string error = control(dev, r).error;
    EXPECT_NE(error, "") << r;
    EXPECT_NE(error, "unknown request") << r;
  }
  std::string error;
  EXPECT_FALSE(dev.configure("firmware", "bad\\q", error));
  EXPECT_TRUE(dev.configure("firmware", "FW\\s7", error));
  EXPECT_EQ(one("sysinf,1"), "~FW 7");
  // reg with only a register number reads the register, which is 0 on a fresh board.
  SimReply reply = control(dev, "reg 3");
  EXPECT_EQ(reply.lines, Strings{"0"});
}

// ---- the device in qvsim ----

TEST(QvsimQvio, BinaryRepliesAndTheDefaultInstrument) {
  // Writes a process ini giving the QVIO device a 2000 ms timeout before qvsim starts.
  rktest::writeProcessIni("[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_QVIO) + " Timeout = 2000\n");
  rktest::TempDir dir;
  rktest::QvsimProcess sim(dir.path() / "sim", {});
  bool found = false;
  for (const std::string& line : sim.ask("devices"))
    found = found || line.find("qvio qvio usb/{10E0AD08-7F56-4ED1-B9E7-3749879FECE5}-0") != std::string::npos;
  EXPECT_TRUE(found) << ::testing::PrintToString(sim.ask("devices"));

  // The environment variable points the USB layer at the simulator folder, so USBCTL_iOpenDevice
  // finds qvsim's endpoint. It is unset at the end.
  setenv("RK200_USB_SIM_DIR", sim.folder().c_str(), 1);
  UsbDevice* dev = USBCTL_iOpenDevice(&USBCTL_GUID_QVIO, 0);
  ASSERT_NE(dev, nullptr);
  std::vector<char> text;
  std::vector<uint16_t> words;
  // Makes the next reply carry 3 binary words, 0, 1 and 2. The text shows "~{3}", and the call
  // returns the word count, 3. The following rreg reply has no words and returns 0.
  sim.ask("qvio.binary 3");
  EXPECT_EQ(USBCTL_iSendBinaryCommand(dev, "wreg(2,7)\r", text, words), 3);
  EXPECT_STREQ(text.data(), "~{3}");
  EXPECT_EQ(words, (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(USBCTL_iSendBinaryCommand(dev, "rreg(2)\r", text, words), 0);
  EXPECT_STREQ(text.data(), "~7");
  EXPECT_EQ(sim.ask("qvio.reg 2"), Strings{"7"});
  std::string state = sim.ask("qvio.state").at(0);
  EXPECT_NE(state.find(" r2=7"), std::string::npos) << state;
  USBCTL_vCloseDevice(dev);
  unsetenv("RK200_USB_SIM_DIR");
  // The transcript lists both commands in the order they were sent, with the CR written out as
  // escaped text.
  EXPECT_EQ(sim.transcript("qvio"), (Strings{"wreg(2,7)\\r", "rreg(2)\\r"}));
}

}  // namespace
