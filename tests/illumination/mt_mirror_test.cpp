// The mirror turret: its configuration, the commands and the keypad step (emulated motor),
// the "MT" filter entry, and the motor back end on the simulated stage motor controller.
#include "illumination/mt_mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "illumination/oly_unit.h"
#include "stagelib/tm32usb.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/ini_root.h"
#include "tests/support/stage_sim.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using Strings = std::vector<std::string>;

// These tests drive the mirror turret module through its configuration reader, the command
// dispatcher and direct calls, and check the replies, the log lines, the chosen motor back end and
// the INI file the module rewrites. readTurret writes an INI into the process root and rereads it,
// so each test first picks its configuration. The Turret fixture covers a turret with no back end
// and one with an emulated motor. TurretMotor starts a simulated stage controller and checks the
// power and limit writes each move sends. The three mirror lines here use space, comma and tab
// between fields, so the reader is checked on each separator.
const char kThreeMirrors[] =
    "[Mirror Turret Motor]\nNumber of Filters = 3\nMirror1 = 0 DAPI 350 460 0\nMirror2 = 1,FITC,490,525,0\n"
    "Mirror3 = 2\tTRITC 550 600 0\n";

// Reads the turret's configuration from the INI text: the result, with the output in *log.
int readTurret(const std::string& ini, std::string* log = nullptr) {
  // The file is written before the reader runs because MT_iReadConfig takes its settings from the
  // process configuration file.
  rktest::writeProcessIni(ini);
  std::string l;
  // Output is captured even when the caller wants no log, so the console stays quiet.
  int r = rktest::captureOutput(&l, [] { return MT_iReadConfig(); });
  if (log) *log = l;
  return r;
}

// Runs a command: "status|text".
std::string run(const std::string& command) {
  std::string out, err;
  rktest::runCommandCaptured(command, &out, &err);
  // The captured streams are dropped and only the global response is compared; a success with no
  // text reads "0|".
  return std::to_string(g_Response.status) + "|" + g_Response.text;
}

class Turret : public ::testing::Test {
 protected:
  void TearDown() override {
    // Rereading an empty INI leaves no turret configured, and clearing the Olympus unit undoes the
    // unit sections some cases read, so the next test starts bare.
    g_EmulateStage = 0;
    g_LogLevel = 0;
    readTurret("");
    OLY_vClearConfig();
  }
};

TEST_F(Turret, ConfigurationChoosesTheBackEndAndReadsTheMirrors) {
  const std::string unit = "[Olympus Control Unit]\nMotorized Mirror Unit = 1\nOlympus Control Channel = 2\n";
  struct Case {
    std::string ini;
    int result;
    int backend;
    const char* mirrors;  // GET_MT
    Strings lines;
  };
  // In order: nothing configured gives back end 0 and no mirrors; the unit with mirrors gives back
  // end 1; a motor number and axis name give back end 2 even with the unit present; a motor number
  // of 0 gives no back end; a list missing Mirror3 makes the read return 1 and GET_MT shows the
  // three entries it did read, with a non-numeric stop read as 0, absent values as BLANK or 0 and
  // surplus fields dropped; a unit with no channel returns -1.
  const Case cases[] = {
      {"", 0, 0, "0;",
       {"Determining mirror turret configuration...\n", " - Olympus Control Unit is not configured.\n",
        " - Motorized mirror turret information is not available.\n"}},
      {unit + kThreeMirrors, 0, 1, "3,DAPI,350,460,0,0,FITC,490,525,0,1,TRITC,550,600,0,2;",
       {" - Tavimor motor is not configured.\n", " - Reading installed mirror information...\n"}},
      {unit + kThreeMirrors + "Motor Number = 14\nAxis Name = MIRROR\n", 0, 2,
       "3,DAPI,350,460,0,0,FITC,490,525,0,1,TRITC,550,600,0,2;",
       {" - Configuring Tavimor motorized mirror turret...\n"}},
      {std::string(kThreeMirrors) + "Motor Number = 0\n", 0, 0, "3,DAPI,350,460,0,0,FITC,490,525,0,1,TRITC,550,600,0,2;",
       {" - Tavimor motor is not available.\n"}},
      {"[Mirror Turret Motor]\nNumber of Filters = 4\nMirror1 = 4\nMirror2 = x Cy5,,670\nMirror4 = 5 A B C D E F\n", 1,
       0, "3,BLANK,0,0,0,4,Cy5,670,0,0,0,A,B,C,D,5;",
       {"[Mirror Turret Motor] stop information missing for \"Mirror3\".\n"}},
      {"[Olympus Control Unit]\nMotorized Mirror Unit = 1\n", -1, 0, "0;",
       {" - Motorized mirror turret information is not available.\n"}},
      {unit, 0, 1, "0;", {}},
  };
  for (const Case& c : cases) {
    std::string log;
    EXPECT_EQ(readTurret(c.ini, &log), c.result) << c.ini;
    EXPECT_EQ(g_MirrorTurretBackend, c.backend) << c.ini;
    EXPECT_EQ(run("GET_MT;"), std::string("0|") + c.mirrors) << c.ini;
    // Each expected line is searched for, not matched whole, so other log lines may come between
    // them.
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << c.ini << line << log;
  }
}

TEST_F(Turret, WithoutABackEndNothingMoves) {
  readTurret(kThreeMirrors);
  // The network status channel's mirrorChanged flag records that a move was reported to clients.
  StatusChannel* ch = g_StatusChannels[COM_CHANNEL_NETWORK];
  ch->mirrorChanged = 0;
  // With no back end the command still succeeds and reports a change, yet the position stays
  // unknown (-1).
  EXPECT_EQ(run("MT_SET_POS,2;"), "0|");
  EXPECT_EQ(ch->mirrorChanged, 1);
  EXPECT_EQ(run("MT_GET_POS;"), "0|-1");
  ch->mirrorChanged = 0;
  // Outside 0..5 is refused before anything happens.
  for (const char* p : {"9", "6", "-1"})
    EXPECT_EQ(run(std::string("MT_SET_POS,") + p + ";"),
              std::string("-1|MT_SET_POS: Unable to move to requested position (") + p + ")\n");
  // A refused position sets no change flag.
  EXPECT_EQ(ch->mirrorChanged, 0);
  EXPECT_EQ(run("MT_SET_POS;"), "-1|SYNTAX ERROR: use \"MT_SET_POS,position\"\n");
  EXPECT_EQ(run("MT_SET_POS,x;"), "-1|SYNTAX ERROR: use \"MT_SET_POS,position\"\n");
}

TEST_F(Turret, AnEmulatedMotorHomesAtOnceAndCountsItsSteps) {
  g_EmulateStage = 1;
  readTurret(std::string(kThreeMirrors) + "Motor Number = 14\nAxis Name = MIRROR\n");
  // Before MT_iInitialize homes the motor the position is unknown.
  EXPECT_EQ(run("MT_GET_POS;"), "0|-1");
  CaptureStdout();
  EXPECT_EQ(MT_iInitialize(), 0);
  GetCapturedStdout();
  EXPECT_EQ(run("MT_GET_POS;"), "0|0");
  EXPECT_EQ(run("MT_SET_POS,4;"), "0|");
  EXPECT_EQ(run("MT_GET_POS;"), "0|4");
  EXPECT_EQ(MT_iClose(), 0);
}

TEST_F(Turret, KeypadStepsGoToTheNextConfiguredMirror) {
  g_EmulateStage = 1;
  struct Case {
    const char* mirrors;  // "Mirror%d" values
    int from;
    int direction;
    int to;
    const char* line;
  };
  // Each case homes, moves to from, takes one step in direction and checks where it lands and what
  // it prints; with stops 0, 2 and 4, a -1 step from 0 wraps round the ring to 4 and a +1 step
  // from 4 wraps to 0.
  const Case cases[] = {
      {"0 A|2 B|4 C", 0, 1, 2, "Mirror: B\n"},
      {"0 A|2 B|4 C", 0, -1, 4, "Mirror: C\n"},
      {"0 A|2 B|4 C", 4, 1, 0, "Mirror: A\n"},
      {"0 A|5 B", 5, 1, 0, "Mirror: A\n"},
      {"3 A", 0, 1, 0, "Warning: No other mirror positions found (0).\n"},
      {"3 A|3 B", 3, 1, 3, "Warning: No other mirror positions found (3).\n"},  // back where it started
      {"7 A|8 B", 1, 1, 1, "Warning: No other mirror positions found (1).\n"},  // no listed mirror on the ring
  };
  for (const Case& c : cases) {
    std::string ini = "[Mirror Turret Motor]\nMotor Number = 14\nAxis Name = MIRROR\n";
    std::string list = c.mirrors;
    int n = 0;
    // Splits the list on '|' into numbered lines, so "0 A|2 B|4 C" becomes Mirror1 = 0 A, Mirror2
    // = 2 B, Mirror3 = 4 C with n = 3; on the last piece substr(at, npos) takes the rest and at =
    // npos ends the loop.
    for (size_t at = 0; at != std::string::npos;) {
      size_t bar = list.find('|', at);
      ini += "Mirror" + std::to_string(++n) + " = " + list.substr(at, bar == std::string::npos ? bar : bar - at) + "\n";
      at = bar == std::string::npos ? bar : bar + 1;
    }
    ini += "Number of Filters = " + std::to_string(n) + "\n";
    ASSERT_EQ(readTurret(ini), 0);
    CaptureStdout();
    EXPECT_EQ(MT_iInitialize(), 0);
    // The step starts from a known stop, set directly rather than by stepping.
    EXPECT_EQ(MT_iSetPosition(c.from), 0);
    EXPECT_EQ(MT_iStep(c.direction), 0) << c.mirrors;
    std::string out = GetCapturedStdout();
    EXPECT_EQ(MT_iGetPosition(), c.to) << c.mirrors << " from " << c.from;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.mirrors << out;
  }
}

// "SET_FILTER,MT,...", as the filter command hands it over.
int setFilter(const std::string& line) {
  // The response is reset so text from an earlier command cannot pass for this one's.
  COM_vResetResponse();
  snprintf(g_pCommand->line, sizeof g_pCommand->line, "%s", line.c_str());
  // The line is parsed into fields here and MT_iSetFilterCommand is called directly, skipping the
  // filter command's own dispatch.
  COM_iParseCommand(g_pCommand->line);
  std::string log;
  return rktest::captureOutput(&log, [] { return MT_iSetFilterCommand(); });
}

TEST_F(Turret, AFilterEntryIsWrittenSoThatItLasts) {
  readTurret(kThreeMirrors);
  EXPECT_EQ(setFilter("SET_FILTER,MT,1,GFP,488,510,0;"), 0);
  // The client gets the error form with an empty text.
  EXPECT_EQ(g_Response.status, -1);
  EXPECT_STREQ(g_Response.text, "");
  // Only stop 1's entry changes; DAPI and TRITC keep their values.
  EXPECT_EQ(run("GET_MT;"), "0|3,DAPI,350,460,0,0,GFP,488,510,0,1,TRITC,550,600,0,2;");
  std::string ini = rktest::readFile(rktest::processRoot() / "config" / "rk200_qv.ini");
  // The change is written both as the per-filter list lines and as the Mirror2 line in
  // space-separated form.
  for (const char* line : {"Filter Names = DAPI,GFP,TRITC\n", "Filter Values 1 = 350,488,550\n",
                           "Filter Values 2 = 460,510,600\n", "Filter Values 3 = 0,0,0\n", "Mirror2 = 1 GFP 488 510 0\n"})
    EXPECT_NE(ini.find(line), std::string::npos) << line << ini;
  // A restart reads the new entry.
  std::string log;
  // The reader runs on the file as written, so the new entry is shown to come from the INI.
  EXPECT_EQ(rktest::captureOutput(&log, [] { return MT_iReadConfig(); }), 0);
  EXPECT_EQ(run("GET_MT;"), "0|3,DAPI,350,460,0,0,GFP,488,510,0,1,TRITC,550,600,0,2;");
}

TEST_F(Turret, FilterEntryRefusals) {
  readTurret(kThreeMirrors);
  // Refusals that are not about the stop number share this text.
  const std::string syntax = "SYNTAX_ERROR: use \"SET_FILTER,Turret,pos,name,val1,val2,val3\"\n";
  const struct {
    const char* line;
    std::string text;
  } cases[] = {
      {"SET_FILTER,MT,3,GFP,488,510,0;", "SYNTAX_ERROR: invalid stop 3 max(3)\n"},
      {"SET_FILTER,MT,-1,GFP,488,510,0;", "SYNTAX_ERROR: invalid stop -1 max(3)\n"},
      {"SET_FILTER,MT,1,GFP,488,510;", syntax},
      {"SET_FILTER,MT,x,GFP,488,510,0;", syntax},
      // The checks of the wheels' form: values that are numbers within +/-1e9, a name with
      // something printable in it.
      {"SET_FILTER,MT,1,GFP,1e10,510,0;", syntax},
      {"SET_FILTER,MT,1,GFP,488,-1e300,0;", syntax},
      {"SET_FILTER,MT,1,GFP,488,510,nan;", syntax},
      {"SET_FILTER,MT,1,GFP,488,510,abc;", syntax},
      {"SET_FILTER,MT,1,\x01\x1b,488,510,0;", syntax},
  };
  std::string before = rktest::readFile(rktest::processRoot() / "config" / "rk200_qv.ini");
  for (const auto& c : cases) {
    EXPECT_EQ(setFilter(c.line), 1) << c.line;
    EXPECT_EQ(g_Response.status, -1) << c.line;
    EXPECT_EQ(g_Response.text, c.text) << c.line;
  }
  // After all the refusals the INI is unchanged byte for byte.
  EXPECT_EQ(rktest::readFile(rktest::processRoot() / "config" / "rk200_qv.ini"), before);
}

// Control bytes are dropped from the name and the values; a change whose INI lines the
// reader would cut is refused and nothing of it is kept or written.
TEST_F(Turret, EntriesAreCleanedAndKeepToLinesTheReaderReadsWhole) {
  readTurret(kThreeMirrors);
  // The "" splits the literal so F is not read as a third hex digit of \x1b; \x01, \x1b, \x7f and
  // \x02 are all dropped, leaving GFP and 510.
  EXPECT_EQ(setFilter("SET_FILTER,MT,1,\x01G\x1b""F\x7fP,488,510\x02,0;"), 0);
  EXPECT_EQ(run("GET_MT;"), "0|3,DAPI,350,460,0,0,GFP,488,510,0,1,TRITC,550,600,0,2;");
  const std::string name127(127, 'n');
  // One 127-character name is taken at stop 0.
  EXPECT_EQ(setFilter("SET_FILTER,MT,0," + name127 + ",1,2,3;"), 0);
  const std::string ini = rktest::readFile(rktest::processRoot() / "config" / "rk200_qv.ini");
  const std::string turret = run("GET_MT;");
  // A second 127-character name at stop 2 is refused, since the Filter Names line would then hold
  // both of them.
  EXPECT_EQ(setFilter("SET_FILTER,MT,2," + name127 + ",1,2,3;"), 1);
  EXPECT_EQ(g_Response.text, std::string("SYNTAX_ERROR: use \"SET_FILTER,Turret,pos,name,val1,val2,val3\"\n"));
  EXPECT_EQ(rktest::readFile(rktest::processRoot() / "config" / "rk200_qv.ini"), ini);
  EXPECT_EQ(run("GET_MT;"), turret);
}

// ---- the motor on the simulated stage motor controller ----

// The turret on channel 14 of qvsim's controller (its ring starts at detent 3).
class TurretMotor : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& options) {
    // Both are cleared so the turret uses the real motor back end on the simulator.
    g_LogLevel = 0;
    g_EmulateStage = 0;
    sim = std::make_unique<rktest::StageSim>(
        options, std::string(kThreeMirrors) + "Motor Number = 14\nAxis Name = MIRROR\n");
    sim->ask("turret 14 on");
    // The stage library connects to the simulator before the turret configuration is read.
    ASSERT_EQ(tm_init(), 0);
    std::string log;
    // The INI is read back from the process root as the simulator left it, so the turret sees
    // motor 14 and axis MIRROR.
    ASSERT_EQ(readTurret(rktest::readFile(rktest::processRoot() / "config" / "rk200_qv.ini"), &log), 0) << log;
    ASSERT_EQ(g_MirrorTurretBackend, 2);
    // Commands sent so far are drained so that sent() returns only what the test itself triggers.
    sim->newCommands();
  }
  void TearDown() override {
    tm_exit();
    readTurret("");
  }
  Strings sent() {
    Strings all = rktest::withoutCr(sim->newCommands());
    Strings out;
    for (const std::string& c : all)
      if (c.compare(0, 3, "RS,") != 0) out.push_back(c);  // the status polls
    return out;
  }
  // The detent the ring stands nearest to (the power goes off once the ring is within the
  // detent's window, so it may stand a little before it).
  int detent() {
    std::string line = sim->ask("channel 14").at(0);
    size_t at = line.find(" detent=");
    if (at == std::string::npos) return -1;
    // Takes the number after " detent=", rounds it and reduces it modulo 6; a ring standing at 5.8
    // rounds to 6 and reads as detent 0.
    return static_cast<int>(std::lround(std::stod(line.substr(at + 8)))) % 6;
  }
  // A move to position p: the power writes it made.
  Strings moveTo(int p) {
    EXPECT_EQ(MT_iSetPosition(p), 0) << p;
    // The position is read back through the module, not from the simulator.
    EXPECT_EQ(MT_iGetPosition(), p);
    return sent();
  }

  std::unique_ptr<rktest::StageSim> sim;
};

TEST_F(TurretMotor, OldFirmwareHomesThroughTheControllerAndStepsByTheRightLimit) {
  start({});
  CaptureStdout();
  EXPECT_EQ(MT_iInitialize(), 0);
  GetCapturedStdout();
  // Older firmware homes with one HOME command and then switches the power off.
  EXPECT_EQ(sent(), (Strings{"HOME,14", "PWR,14,0.0000"}));
  EXPECT_EQ(detent(), 0);
  EXPECT_EQ(MT_iGetPosition(), 0);
  // Each detent passed is one power write of +1 or -1; a move ends with power 0.
  const Strings up3(3, "PWR,14,1.0000"), down2(2, "PWR,14,-1.0000");
  auto then = [](Strings powers) {
    powers.push_back("PWR,14,0.0000");
    return powers;
  };
  // The shortest way round: +3 from 0, -2 to 4 from 0, -1 to 5 from 0.
  EXPECT_EQ(moveTo(3), then(up3));
  // From 3 to 0 is three detents either way, and the move goes down.
  EXPECT_EQ(moveTo(0), then(Strings(3, "PWR,14,-1.0000")));
  EXPECT_EQ(moveTo(4), then(down2));
  EXPECT_EQ(moveTo(0), then(Strings(2, "PWR,14,1.0000")));
  EXPECT_EQ(moveTo(5), then({"PWR,14,-1.0000"}));
  // A move to the stop already reached writes only power 0.
  EXPECT_EQ(moveTo(5), then({}));
}

TEST_F(TurretMotor, NewFirmwareUsesTheLimitTypes) {
  start({"firmware=6"});
  CaptureStdout();
  EXPECT_EQ(MT_iInitialize(), 0);
  GetCapturedStdout();
  // Newer firmware homes by setting limit type 0 and powering at 1, then setting limit type 8 and
  // powering at 2 before switching off.
  EXPECT_EQ(sent(), (Strings{"WLIME,14,0", "PWR,14,1.0000", "WLIME,14,8", "PWR,14,2.0000", "PWR,14,0.0000"}));
  EXPECT_EQ(detent(), 0);  // limit type 8 holds the ring there
  EXPECT_EQ(moveTo(1), (Strings{"WLIME,14,0", "PWR,14,1.0000", "WLIME,14,3", "PWR,14,2.0000", "PWR,14,0.0000"}));
  EXPECT_EQ(detent(), 1);  // limit type 3 holds the ring on its last detent
  // From 1 to 3 the ring takes one +1 step, then limit type 3 and power 2 carry it onto the final
  // detent.
  EXPECT_EQ(moveTo(3), (Strings{"WLIME,14,0", "PWR,14,1.0000", "PWR,14,1.0000", "WLIME,14,3", "PWR,14,2.0000",
                                "PWR,14,0.0000"}));
}

}  // namespace
