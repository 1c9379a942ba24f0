// The shutter list in this process: the reader, start-up, numbering by light source, the
// mask, the open and close order, and the single-shutter operations against qvsim's board.
#include "illumination/sh_shutter.h"

#include <functional>
#include <string>
#include <vector>

#include "controller/com_reply.h"
#include "controller/tty.h"
#include "illumination/lcle.h"
#include "illumination/mic.h"
#include "stage/tm_motor.h"
#include "tests/controller/core_fixture.h"
#include "tests/illumination/qvio_fixture.h"
#include "tests/support/ini_root.h"
#include "tests/support/pty_pair.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using Strings = std::vector<std::string>;

// One shutter section: name, controller type, letter, channel, then any further keys.
struct Shutter {
  const char* name;
  int type;
  // The letter goes into the INI as its character code, so 'd' is written as "Light Source Type =
  // 100"; the reader later gives it back as the character.
  int letter;
  int channel;
  // Appended verbatim after the Channel line, so each key in it must end with its own newline.
  std::string more;
};

// [Shutter Configuration] and the sections of the illumination, then the emission shutters.
std::string shutterIni(const std::vector<Shutter>& illumination, const std::vector<Shutter>& emission) {
  // The two counts come from the vector sizes, so any section text appended later beyond those
  // counts is extra to what the header declares.
  std::string ini =
      "[Shutter Configuration]\nNumber of Illumination Shutters = " + std::to_string(illumination.size()) +
      "\nNumber of Emission Shutters = " + std::to_string(emission.size()) + "\n";
  // Sections are numbered from 1 within each kind, so the second emission entry becomes "[Emission
  // Shutter 2]".
  auto add = [&ini](const char* kind, size_t n, const Shutter& s) {
    ini += "[" + std::string(kind) + " " + std::to_string(n) + "]\nShutter Name = " + s.name +
           "\nController Type = " + std::to_string(s.type) + "\nLight Source Type = " + std::to_string(s.letter) +
           "\nChannel = " + std::to_string(s.channel) + "\n" + s.more;
  };
  // Illumination sections are written before emission ones; the reader's records follow the same
  // order, so emission shutters sit at the end of g_Shutters.
  for (size_t i = 0; i < illumination.size(); ++i) add("Illumination Shutter", i + 1, illumination[i]);
  for (size_t i = 0; i < emission.size(); ++i) add("Emission Shutter", i + 1, emission[i]);
  return ini;
}

// Reads a fresh list from the INI text (its output swallowed): the reader's result.
int readList(const std::string& ini) {
  // The list is freed before reading because the reader refuses to build a second list while one
  // exists (see CountsTheReaderCannotUse).
  rktest::writeProcessIni(ini);
  SH_vFreeShutterList();
  CaptureStdout();
  CaptureStderr();
  int r = IN_iReadShutterConfig();
  // The captured text is fetched only to end the capture; the reader's messages are thrown away.
  GetCapturedStdout();
  GetCapturedStderr();
  return r;
}

// The ready flag and the active light source are cleared as well as the list, so the next start-up
// begins from no source and no initialised shutters.
void forgetShutters() {
  SH_vFreeShutterList();
  g_ShuttersReady = 0;
  g_ActiveLightSource = 0;
}

// An index of -1, which SH_iFindShutter gives for a shutter it cannot find, maps to an empty name,
// so cases can expect "" for a missing shutter.
std::string nameAt(int index) { return index < 0 ? "" : g_Shutters[index].name; }

// ---- the reader, no devices ----

class ShutterList : public ::testing::Test {
 protected:
  void TearDown() override { forgetShutters(); }
};

// The stray "[Illumination Shutter 3]" lies beyond the declared illumination count of 2 and is not
// read. The second name is cut to its first 19 characters.
TEST_F(ShutterList, TheReaderFillsTheRecords) {
  ASSERT_EQ(readList(shutterIni({{"A", 4, 'd', 2, "Full Voltage Time = 80\nHold Voltage = 12\nHolding Current = 3\n"},
                                 {"A shutter with a name far too long", 1, 'f', 1,
                                  "Shutter Control Type = 4\nHold Voltage = 12\nHolding Current = 0.5\n"
                                  "Opening Current = 0.25\nOpen Time = 7\nClose Time = 9\nCycle Count = 42\n"
                                  "Shutter Diameter = 12.5\n"}},
                                {{"CAM", 4, 'n', 1, "Shutter Control Type = 2\n"}}) +
                     "[Illumination Shutter 3]\nShutter Name = ignored\n"),
            0);
  ASSERT_EQ(g_ShutterCount, 3);
  const ShutterRecord& a = g_Shutters[0];
  EXPECT_STREQ(a.name, "A");
  // For controller type 4 the configured Full Voltage Time of 80 is not kept; the record holds 50,
  // and open time and diameter hold 25 although neither was configured.
  EXPECT_EQ(a.fullVoltageTime, 50);
  EXPECT_EQ(a.holdVoltage, 12);
  EXPECT_EQ(a.holdingCurrent, 0);  // a TTL output reads the hold voltage only
  EXPECT_EQ(a.active, 1);          // the first record
  EXPECT_EQ(a.openTime, 25);
  EXPECT_EQ(a.diameter, 25.0);
  const ShutterRecord& b = g_Shutters[1];
  EXPECT_STREQ(b.name, "A shutter with a na");
  EXPECT_EQ(b.controllerType, 1);
  EXPECT_EQ(b.transmitted, 1);
  // For controller type 1 the Hold Voltage of 12 is not kept, while the currents and timings are
  // read as given.
  EXPECT_EQ(b.holdVoltage, 0);
  EXPECT_EQ(b.holdingCurrent, 0.5);
  EXPECT_EQ(b.openingCurrent, 0.25);
  EXPECT_EQ(b.openTime, 7);
  EXPECT_EQ(b.closeTime, 9);
  EXPECT_EQ(b.cycleCount, 42);
  EXPECT_EQ(b.diameter, 12.5);
  EXPECT_EQ(b.controlType, 4);
  EXPECT_EQ(b.active, 0);
  EXPECT_EQ(g_Shutters[2].lightSource, 'n');
  EXPECT_EQ(g_Shutters[2].controlType, 2);
  EXPECT_EQ(g_Shutters[2].transmitted, 0);
}

// Each case frees and rereads the list, so the checks after the loop see the records from the last
// case.
TEST_F(ShutterList, CountsTheReaderCannotUse) {
  struct Case {
    std::string ini;
    int result;
    int count;
  };
  // An empty INI and a zero count both give no records. A declared count of 2 with no sections
  // still gives 2 records built from defaults.
  const Case cases[] = {
      {"", 0, 0},
      {"[Shutter Configuration]\nNumber of Illumination Shutters = 0\n", 0, 0},
      // A negative count is none: the emission section still lands in the list.
      {"[Shutter Configuration]\nNumber of Illumination Shutters = -1\nNumber of Emission Shutters = 1\n"
       "[Emission Shutter 1]\nShutter Name = CAM\nLight Source Type = 110\n",
       0, 1},
      {"[Shutter Configuration]\nNumber of Illumination Shutters = 2\n", 0, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readList(c.ini), c.result) << c.ini;
    EXPECT_EQ(g_ShutterCount, c.count) << c.ini;
  }
  // This is a record from the last case: its section is missing, so the name is "Unknown" and the
  // light source is 'd'.
  EXPECT_STREQ(g_Shutters[1].name, "Unknown");
  EXPECT_EQ(g_Shutters[1].lightSource, 'd');
  // A second list while one exists is refused, and so is the reader's result.
  CaptureStderr();
  // This read skips readList, so the list from the last case still exists; the reader returns 1
  // and the count stays 2.
  EXPECT_EQ(IN_iReadShutterConfig(), 1);
  EXPECT_NE(GetCapturedStderr().find("SH_iAllocateShutterList: Shutter list already exists!\n"), std::string::npos);
  EXPECT_EQ(g_ShutterCount, 2);
}

// With no board configured, start-up reports the first record it cannot drive and leaves
// g_ShuttersReady at 0.
TEST_F(ShutterList, StartUpFailsOnWhatItCannotDrive) {
  struct Case {
    std::string ini;
    const char* error;
  };
  const Case cases[] = {
      {"", "SH_iInitialize: no shutters configured.\n"},
      {shutterIni({{"A", 4, 'd', 1, ""}, {"LASER", 3, 'h', 1, ""}}, {}),
       "SH_iInitialize: Configured shutter 1 controller PWX2 is not available.\n"},
      {shutterIni({{"A", 7, 'd', 1, ""}}, {}), "SH_iInitialize: Unknown shutter controller 7 specified.\n"},
  };
  rktest::writeProcessIni("");
  // An empty INI is read into the MIC configuration so that no IO board is configured for any
  // case.
  EXPECT_EQ(MIC_iReadConfig(), 0);
  for (const Case& c : cases) {
    readList(c.ini);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(SH_iInitialize(), -1) << c.ini;
    std::string text = GetCapturedStdout() + GetCapturedStderr();
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(g_ShuttersReady, 0);
  }
}

// The command switches the active shutters between both records 10000 times, reports the rate, and
// must leave the mask as it found it.
TEST_F(ShutterList, TheSwitchTestReportsAndRestoresTheMask) {
  readList(shutterIni({{"A", 0, 'd', 1, ""}}, {{"CAM", 0, 'n', 1, ""}}));
  int before = 0;
  EXPECT_EQ(SH_iGetActiveMask(&before), 0);
  CaptureStdout();
  rktest::runCommand("SHUTTER_SWITCH_TEST;");
  std::string out = GetCapturedStdout();
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_NE(out.find("Testing Time Required to Switch Active Shutters...\n"), std::string::npos);
  EXPECT_NE(out.find(" KHz (n=10000)\n"), std::string::npos) << out;
  int after = 0;
  EXPECT_EQ(SH_iGetActiveMask(&after), 0);
  // Comparing with the mask read before the command checks that the switching loop put back the
  // original arming.
  EXPECT_EQ(after, before);
}

// ---- with the IO board and the light engine ----

const char* kBoard = "[MIC]\nChassis Model = 4\nMinimum Intensity = 100\nMaximum Intensity = 2000\n";

class Shutters : public rktest::QvioBoardTest {
 protected:
  // Every test starts with the default list on a fresh board; tests that need a different list
  // call use() again.
  void SetUp() override { use(defaultList()); }
  // The list is freed before the serial ports are reset, and empty configurations are reread so
  // that later tests see no board and no engine.
  void TearDown() override {
    forgetShutters();
    TTY_iInit();
    rktest::writeProcessIni("");
    EXPECT_EQ(MIC_iReadConfig(), 0);
    EXPECT_EQ(LCLE_iReadConfig(), 0);
    QvioBoardTest::TearDown();
  }
  // LAMP 'd' on output 2, LLE (the light engine), TRANS the LED; CAM and CAM2 on outputs 1, 2.
  static std::string defaultList() {
    return shutterIni({{"LAMP", 4, 'd', 2, ""}, {"LLE", 2, 'e', 0, ""}, {"TRANS", 4, 'f', 1, ""}},
                      {{"CAM", 4, 'n', 1, ""}, {"CAM2", 4, 'n', 2, ""}});
  }
  // The board, the engine on a pseudo-terminal, and the list, started (with the start-up
  // result expected); the marks set.
  void use(const std::string& list, int expected = 0) {
    // COM1 is pointed at the pseudo-terminal's slave side, so the bytes the light engine is sent
    // can be read back from pty.
    openBoard(std::string(kBoard) + "[Serial Ports]\nCOM1 = " + pty.slavePath() +
              "\n[Solid State Illumination]\nType = 3\nControl Channel = 1\nTTL Port = 0\n" + list);
    ASSERT_EQ(MIC_iReadConfig(), 0);
    // use() can run more than once in a test, and the reader refuses while a list exists, so the
    // old list goes first.
    forgetShutters();
    TTY_iInit();
    CaptureStdout();
    CaptureStderr();
    ASSERT_EQ(LCLE_iReadConfig(), 0);
    ASSERT_EQ(LCLE_iOpen(), 0);
    ASSERT_EQ(IN_iReadShutterConfig(), 0);
    int r = SH_iInitialize();
    startOut = GetCapturedStdout();
    startErr = GetCapturedStderr();
    // The result is checked only after both captures are taken, so a failure can print the
    // start-up errors.
    ASSERT_EQ(r, expected) << startErr;
    mark();
    // Bytes sent to the engine during start-up are read and dropped, so a test's first engine()
    // call shows only its own traffic.
    engine();
  }
  // Reads up to 4096 bytes, passing 200 to PtyPair::read as its wait.
  std::string engine() { return pty.read(4096, 200); }
  // Returns -1 when no record has that name, matching what nameAt treats as missing.
  int index(const char* name) {
    for (int i = 0; i < g_ShutterCount; ++i)
      if (nameAt(i) == name) return i;
    return -1;
  }
  int active(const char* name) { return g_Shutters[index(name)].active; }

  rktest::PtyPair pty;
  std::string startOut;
  std::string startErr;
};

// There are three illumination records but only two count under source 'd': LLE, with source 'e',
// is left out, while TRANS counts as well.
TEST_F(Shutters, StartUpArmsIlluminationAndEmissionShutterOneAndClosesAll) {
  EXPECT_NE(startOut.find(" - No lamps configured, assuming external arc lamp source.\n"), std::string::npos)
      << startOut;
  EXPECT_EQ(g_ActiveLightSource, 'd');
  EXPECT_EQ(SH_iGetNumIllumShutters(), 2);
  EXPECT_EQ(g_EmissionShutterCount, 2);
  EXPECT_EQ(active("LAMP"), 1);
  EXPECT_EQ(active("TRANS"), 0);
  EXPECT_EQ(active("CAM"), 1);
  EXPECT_EQ(active("CAM2"), 0);
  EXPECT_EQ(SH_iAnyShutterOpen(), 0);
}

TEST_F(Shutters, NumberingFollowsTheLightSource) {
  struct Case {
    int source;
    int kind;
    int n;
    const char* name;
  };
  // TRANS is illumination shutter 2 under both 'd' and 'e', and LLE is shutter 1 only under 'e'. A
  // number of 0, or one past the last, gives -1. Emission numbering does not change with the
  // source.
  const Case cases[] = {
      {'d', 0, 1, "LAMP"},  {'d', 0, 2, "TRANS"}, {'d', 0, 3, ""},     {'d', 1, 1, "CAM"},
      {'d', 1, 2, "CAM2"},  {'d', 1, 3, ""},      {'d', 0, 0, ""},     {'e', 0, 1, "LLE"},
      {'e', 0, 2, "TRANS"}, {'e', 0, 3, ""},      {'e', 1, 2, "CAM2"}, {'d', 0, 1, "LAMP"},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    ASSERT_EQ(SH_iSetActiveLightSource(c.source), 0);
    GetCapturedStdout();
    EXPECT_EQ(nameAt(SH_iFindShutter(c.kind, c.n)), c.name) << char(c.source) << c.kind << c.n;
    EXPECT_EQ(SH_iGetNumIllumShutters(), 2);
  }
}

TEST_F(Shutters, TheMaskArmsTheNumberedShutters) {
  struct Case {
    int mask;
    int lamp, trans, cam, cam2;  // active values
    int reported;
    Strings board;
  };
  // Bits 0 to 3 select illumination shutters by number, and bits 4 and 5 select emission shutters.
  // For example, 0x12 arms TRANS (illumination 2, active 2) and CAM (emission 1). Board writes
  // follow record order, LAMP, TRANS, CAM, CAM2: 7 for armed and 1 for disarmed, and LLE writes
  // nothing.
  const Case cases[] = {
      {0x12, 0, 2, 1, 0, 0x12, {"wreg(53,1)", "wreg(54,7)", "wreg(52,7)", "wreg(53,1)"}},
      {0x11, 1, 0, 1, 0, 0x11, {"wreg(53,7)", "wreg(54,1)", "wreg(52,7)", "wreg(53,1)"}},
      // Bits of shutters that do not exist arm nothing.
      {0x2F, 1, 2, 0, 1, 0x23, {"wreg(53,7)", "wreg(54,7)", "wreg(52,1)", "wreg(53,7)"}},
      {0x00, 0, 0, 0, 0, 0x00, {"wreg(53,1)", "wreg(54,1)", "wreg(52,1)", "wreg(53,1)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SH_iSetActiveShutters(c.mask), 0);
    EXPECT_EQ(active("LAMP"), c.lamp) << c.mask;
    EXPECT_EQ(active("TRANS"), c.trans) << c.mask;
    EXPECT_EQ(active("CAM"), c.cam) << c.mask;
    EXPECT_EQ(active("CAM2"), c.cam2) << c.mask;
    int mask = -1;
    EXPECT_EQ(SH_iGetActiveMask(&mask), 0);
    EXPECT_EQ(mask, c.reported);
    EXPECT_EQ(sent(), c.board) << c.mask;
  }
  // 0x06 resolves through TRANS, its only existing bit, to 'f'. 0x13 sets illumination bits 1 and
  // 2 and gives LAMP's 'd'. A mask whose only illumination bit names no shutter (0x04), or that
  // has no illumination bit at all (0x10), gives -1.
  EXPECT_EQ(SH_iGetLightSourceForMask(0x06), 'f');
  EXPECT_EQ(SH_iGetLightSourceForMask(0x13), 'd');
  EXPECT_EQ(SH_iGetLightSourceForMask(0x04), -1);
  EXPECT_EQ(SH_iGetLightSourceForMask(0x10), -1);
  // A refusal stops the arming at once.
  sim().ask("qvio.fail wreg(54");
  CaptureStderr();
  EXPECT_EQ(SH_iSetActiveShutters(0x12), -1);
  GetCapturedStderr();
  // The failed write for TRANS is the last one sent; CAM and CAM2 are not touched.
  EXPECT_EQ(sent(), (Strings{"wreg(53,1)", "wreg(54,7)"}));
}

TEST_F(Shutters, EmissionOpensFirstAndClosesLast) {
  CaptureStdout();
  EXPECT_EQ(SH_OpenActive(0), 0);
  // CAM is on byte 4 and LAMP on byte 5: opening writes CAM before LAMP, and closing reverses that
  // order.
  EXPECT_EQ(sent(), (Strings{"wrb(4,0,1)", "wrb(5,0,1)"}));
  EXPECT_EQ(SH_iAnyShutterOpen(), 1);
  EXPECT_EQ(SH_CloseActive(0), 0);
  EXPECT_EQ(sent(), (Strings{"wrb(5,0,0)", "wrb(4,0,0)"}));

  // An illumination shutter that does not close still lets the emission shutter close.
  EXPECT_EQ(SH_OpenActive(0), 0);
  // Drains the writes from the reopen so the next check sees only the close.
  sent();
  sim().ask("qvio.fail wrb(5,0,0)");
  CaptureStderr();
  COM_vResetResponse();
  // The close still returns 0 and leaves the response status at 0, although LAMP failed and its
  // record stays open.
  EXPECT_EQ(SH_CloseActive(1), 0);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_EQ(sent(), (Strings{"wrb(5,0,0)", "wrb(4,0,0)"}));
  EXPECT_NE(err.find("SH_Close: Unable to close the LAMP shutter.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("SH_CloseActive: unable to close LAMP shutter.\n"), std::string::npos) << err;
  EXPECT_EQ(g_Shutters[index("LAMP")].open, 1);
  EXPECT_EQ(g_Shutters[index("CAM")].open, 0);

  // An emission shutter that does not open keeps the illumination shutters shut.
  sim().ask("qvio.clear");
  sim().ask("qvio.fail wrb(4,0,1)");
  CaptureStderr();
  COM_vResetResponse();
  EXPECT_EQ(SH_OpenActive(1), -1);
  err = GetCapturedStderr();
  GetCapturedStdout();
  EXPECT_EQ(g_Response.status, -1);
  // Only CAM's open is tried; LAMP is never written once the emission shutter fails.
  EXPECT_EQ(sent(), Strings{"wrb(4,0,1)"});
  EXPECT_NE(err.find("SH_OpenActive: unable to open CAM shutter.\n"), std::string::npos) << err;
}

TEST_F(Shutters, OneShutterByIndex) {
  CaptureStdout();
  CaptureStderr();
  // Index -1 returns 0, and index 5 is one past the five records (0 to 4); none of these calls
  // reaches the board.
  EXPECT_EQ(SH_Open(-1), 0);
  EXPECT_EQ(SH_Open(5), -1);
  EXPECT_EQ(SH_Close(5), -1);
  EXPECT_EQ(SH_iSetShutterActive(5, 1), -1);
  EXPECT_EQ(SH_iSetShutterActive(-1, 1), -1);
  EXPECT_EQ(sent(), Strings{});
  EXPECT_EQ(SH_Open(index("TRANS")), 0);  // the LED itself
  EXPECT_EQ(SH_Open(index("LLE")), -1);   // no channel selected on the lamp path
  EXPECT_EQ(SH_CheckStatus(index("LAMP")), 0);
  EXPECT_EQ(SH_CheckStatus(index("LLE")), 0);
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("SH_iSetShutterActive: requested channel is invalid (5,5).\n"), std::string::npos) << err;
  EXPECT_NE(err.find("SH_Open: Unable to open the LLE shutter.\n"), std::string::npos) << err;
  EXPECT_NE(out.find("TRANS: Open\n"), std::string::npos) << out;
  EXPECT_EQ(sent(), (Strings{"wtls(1)", "rss()"}));
  // SH_iAnyOpen counts only armed shutters: TRANS is open but unarmed until the mask 0x02 arms it
  // as illumination 2.
  EXPECT_EQ(SH_iAnyOpen(), 0);  // TRANS is open but not armed
  EXPECT_EQ(SH_iSetActiveShutters(0x02), 0);
  EXPECT_EQ(SH_iAnyOpen(), 1);
}

TEST_F(Shutters, ADriverShutterIsLinkedWhileOpenUnlessArmed) {
  // The board takes no drive currents, so start-up fails; the list still serves.
  use(shutterIni({{"DRV", 1, 'd', 1, ""}}, {{"CAM", 4, 'n', 2, ""}}), -1);
  EXPECT_NE(startErr.find("MIC_iSetShutterHoldCurrent: configured MIC 4 does not support this action.\n"),
            std::string::npos);
  g_Shutters[0].active = 0;
  CaptureStdout();
  EXPECT_EQ(SH_Open(0), 0);
  EXPECT_EQ(SH_Close(0), 0);
  GetCapturedStdout();
  // With the record disarmed, opening sets register 52 to 7 before the open, and closing puts it
  // back to 1 after the close.
  EXPECT_EQ(sent(), (Strings{"wreg(52,7)", "wrb(4,0,1)", "wrb(4,0,0)", "wreg(52,1)"}));
}

TEST_F(Shutters, ChangingTheLightSourceDisarmsTheOldPath) {
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(SH_iSetActiveLightSource('e'), 0);
  EXPECT_EQ(active("LAMP"), 0);
  EXPECT_EQ(LCLE_iIsChannelActive(), 1);
  // Selecting 'e' disarms LAMP (register 53 back to 1) after the write to the engine's side of the
  // board.
  EXPECT_EQ(sent(), (Strings{"wrb(2,4,1)", "wreg(53,1)"}));
  // Under 'e', bit 0 names LLE, so 0x11 arms LLE and CAM.
  EXPECT_EQ(SH_iSetActiveShutters(0x11), 0);
  EXPECT_EQ(active("LLE"), 1);
  // 'x' appears as 120 in the messages; the failed change keeps 'e' as the active source.
  EXPECT_EQ(SH_iSetActiveLightSource('x'), -1);
  EXPECT_EQ(g_ActiveLightSource, 'e');
  std::string err = GetCapturedStderr();
  GetCapturedStdout();
  EXPECT_NE(err.find("SH_iSetActiveLightSource: requested light source 120 not available.\n"), std::string::npos);
  EXPECT_NE(err.find("SH_iSetActiveLightSource: unable to set active light source 120.\n"), std::string::npos);
}

TEST_F(Shutters, TogglingAShutterReportsIt) {
  g_PendingLmcGroup = 0;
  CaptureStdout();
  // Emission shutter 2 is CAM2 on byte 5; the first toggle opens it and the second closes it.
  // Emission shutter 3 does not exist.
  EXPECT_EQ(SH_iToggleShutter(1, 2), 0);
  EXPECT_EQ(g_StatusChannels[COM_CHANNEL_NETWORK]->shutterToggled, 1);
  EXPECT_EQ(g_PendingLmcGroup, 0);
  EXPECT_EQ(SH_iToggleShutter(1, 2), 0);
  EXPECT_EQ(g_StatusChannels[COM_CHANNEL_DISPLAY]->shutterToggled, 2);
  // The second toggle leaves the pending group at 7 and the display channel's mark at 2, while the
  // first set only the network channel's mark.
  EXPECT_EQ(g_PendingLmcGroup, 7);
  EXPECT_EQ(SH_iToggleShutter(1, 3), -1);
  GetCapturedStdout();
  EXPECT_EQ(sent(), (Strings{"wrb(5,0,1)", "wrb(5,0,0)"}));
  // These globals outlive the test, so they are cleared for the tests that follow.
  g_PendingLmcGroup = 0;
  for (StatusChannel* c : g_StatusChannels) c->shutterToggled = 0;
}

TEST_F(Shutters, SavedStatesComeBackAndTheEyepieceClosesWhatIsOpen) {
  CaptureStdout();
  EXPECT_EQ(SH_Open(index("LAMP")), 0);
  EXPECT_EQ(SH_Open(index("CAM2")), 0);
  sent();
  EXPECT_EQ(SH_iSaveRestoreShutters(1), 0);
  EXPECT_EQ(SH_iAnyShutterOpen(), 0);
  // Saving closes everything, including the shutters that were already shut: LAMP and CAM2 on byte
  // 5, TRANS with wtls(0), and CAM on byte 4. It also sends the engine its own bytes.
  EXPECT_EQ(sent(), (Strings{"wrb(5,0,0)", "wtls(0)", "wrb(4,0,0)", "wrb(5,0,0)"}));
  EXPECT_EQ(engine(), std::string("\x4F\x7F\x50", 3));
  EXPECT_EQ(SH_iSaveRestoreShutters(2), 0);
  // Restoring reopens only the two shutters that were open when saved, both on byte 5.
  EXPECT_EQ(sent(), (Strings{"wrb(5,0,1)", "wrb(5,0,1)"}));

  // The network queue is emptied first, so the single entry checked below is the eyepiece report.
  COM_iResetStatusQueue(1, 0);
  EXPECT_EQ(SH_iCloseForEPStatus(1), 0);
  EXPECT_EQ(sent(), (Strings{"wrb(5,0,0)", "wrb(5,0,0)"}));
  const StatusQueue& q = g_StatusQueues[COM_CHANNEL_NETWORK];
  ASSERT_EQ(q.count, 1);
  EXPECT_EQ(q.code[0], 902);
  EXPECT_EQ(q.kind[0], 5);
  EXPECT_STREQ(q.text[0], "The EP filter wheel is unplugged forcing all shutters closed.\n");
  // Nothing open: nothing to close and nothing to report.
  EXPECT_EQ(SH_iCloseForEPStatus(0), 0);
  GetCapturedStdout();
  EXPECT_EQ(q.count, 1);
  COM_iResetStatusQueue(1, 0);
}

TEST_F(Shutters, TheLaserShutterIndexNamesTheLastOfSeveral) {
  struct Case {
    std::vector<Shutter> illumination;
    int found;
    int index;
    int inMask2;
  };
  // The expected found value is the index of the first 'h' record. The index is set only when
  // there are two or more lasers, and then names the last one. With no laser, both are -1.
  const Case cases[] = {
      {{{"LAMP", 4, 'd', 2, ""}, {"L1", 4, 'h', 1, ""}}, 1, -1, 1},
      {{{"LAMP", 4, 'd', 2, ""}, {"L1", 4, 'h', 1, ""}, {"L2", 4, 'h', 1, ""}}, 1, 2, 1},
      {{{"L1", 4, 'h', 1, ""}, {"LAMP", 4, 'd', 2, ""}}, 0, -1, 0},
      {{{"LAMP", 4, 'd', 2, ""}}, -1, -1, 0},
  };
  for (const Case& c : cases) {
    // use() frees the previous case's list, so each case starts from its own list.
    use(shutterIni(c.illumination, {{"CAM", 4, 'n', 1, ""}}));
    EXPECT_EQ(SH_iFindLaserShutter(), c.found);
    EXPECT_EQ(SH_iGetLaserShutterIndex(), c.index);
    EXPECT_EQ(SH_iLaserShutterInMask(0x02), c.inMask2);
  }
}

TEST_F(Shutters, TheNeutralDensityFilterSetsTheEngineAndTheLed) {
  MotorRecord& nd = *g_MotorTable.nd;
  std::vector<double> kept = nd.stopValues1;
  // The real stop values are swapped for a known table and put back at the end; filter 1 selects
  // 0.3.
  nd.stopValues1 = {0.0, 0.3, 1.0};
  SH_vSetNdIntensity(&nd, 1);
  EXPECT_EQ(sent(), Strings{"wtli(1052)"});
  EXPECT_EQ(engine(), std::string("\x53\x18\x03\x0F\xF7\xF0\x50\x53\x1A\x03\x03\xF7\xF0\x50", 14));
  // Another wheel, or a filter the table does not have, changes nothing.
  SH_vSetNdIntensity(g_MotorTable.ex, 1);
  SH_vSetNdIntensity(&nd, 3);
  SH_vSetNdIntensity(&nd, -1);
  EXPECT_EQ(sent(), Strings{});
  EXPECT_EQ(engine(), "");
  nd.stopValues1 = kept;
}

}  // namespace
