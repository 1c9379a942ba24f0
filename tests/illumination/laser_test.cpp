// The lasers in this process: the reader's cases, and on a scripted clock against qvsim's
// laser module (chassis 3) and IO board (chassis 2): start-up, warm-up, settle and dormant
// timers, power, activation, the chassis check with a lost module and an open interlock,
// the ready wait and the shutter pulses.
#include "illumination/laser.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/com_reply.h"
#include "controller/kp_console.h"
#include "illumination/mic.h"
#include "illumination/pwx2.h"
#include "illumination/sh_shutter.h"
#include "tests/controller/core_fixture.h"
#include "tests/illumination/pwx2_fixture.h"

namespace {

using Strings = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The commands without the interlock and emission polls a pulse makes while it waits, and how
// many those were.
std::vector<std::string> withoutInterlockPolls(const std::vector<std::string>& sent, size_t* polls = nullptr) {
  std::vector<std::string> out;
  for (const std::string& c : sent)
    if (c != "ris" && c.rfind("rls,", 0) != 0) out.push_back(c);
  if (polls) *polls = sent.size() - out.size();
  return out;
}

const std::string kLaserShutter =
    "[Shutter Configuration]\nNumber of Illumination Shutters = 1\nNumber of Emission Shutters = 0\n"
    "[Illumination Shutter 1]\nShutter Name = LASER\nController Type = 3\nLight Source Type = 104\n";

// Two lasers of the laser module: 488 settles for 2 s and goes down to 10 %.
const std::string kTwoLasers =
    "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 2\n"
    "[Laser 1]\nName = 488\nDescription = Diode, blue\nChannel = 1\nWavelength = 488\nBandpass = 4\n"
    "Maximum Power (mw) = 50\nMinimum Power (pct) = 10\nPower Change Delay = 2\n"
    "[Laser 2]\nName = 561, green\nChannel = 2\nWavelength = 561\nMaximum Power (mw) = 50\n";

void clearLaserFlags() {
  for (StatusChannel* c : g_StatusChannels) c->laserChanged = 0;
}

bool laserFlagsRaised() {
  for (StatusChannel* c : g_StatusChannels)
    if (!c->laserChanged) return false;
  return true;
}

class Lasers : public rktest::Pwx2ModuleTest {
 protected:
  void TearDown() override {
    (void)LASER_iClose(1);  // clean-up between tests: the module may be gone
    g_LasersReady = g_LaserChassisOn = g_LaserChassis = 0;
    g_ExpanderPosition = 1;
    SH_vFreeShutterList();
    g_ShuttersReady = 0;
    g_ActiveLightSource = 0;
    MIC_vClose();
    clearLaserFlags();
    Pwx2ModuleTest::TearDown();
  }

  // Writes the INI file and reads the shutters and the lasers from it: the laser reader's
  // result, its output in out and err.
  int load(const std::string& ini) {
    (void)LASER_iClose(1);  // clean-up before the next configuration: the module may be gone
    SH_vFreeShutterList();
    useIni(ini);
    return captured([] {
      EXPECT_EQ(IN_iReadShutterConfig(), 0);
      return LASER_iReadConfig();
    });
  }
  // The two lasers of the module and the laser shutter, started; what they sent is taken.
  void startUsb(const std::string& more = "") {
    ASSERT_EQ(load(kTwoLasers + kLaserShutter + more), 0) << err;
    ASSERT_EQ(captured(LASER_iInitialize), 0) << err;
    mark();
  }
  void check() {
    captured([] {
      LASER_vCheckChassis();
      return 0;
    });
  }
  // After the warm-up: laser n switched on at 20 % and settled.
  void makeReady(int n) {
    s_now += 61;
    check();
    ASSERT_EQ(LASER_iSetPower(n, 20), 0);
    s_now += g_Lasers[n].powerChangeDelay;
    check();
    ASSERT_EQ(g_Lasers[n].status, LASER_READY);
    mark();
  }
};

// ---- the reader ----

TEST_F(Lasers, TheReaderCases) {
  auto lasers = [](int chassis, int count, const std::string& sections = "") {
    return "[Laser Configuration]\nChassis Type = " + std::to_string(chassis) +
           "\nNumber Of Lasers = " + std::to_string(count) + "\n" + sections;
  };
  const std::string strobed2 =
      "[Laser 1]\nChannel = 1\nControl Method = Strobed\n[Laser 2]\nChannel = 2\nControl Method = Strobed\n";
  struct Case {
    std::string ini;
    int result;
    int chassis;
    int count;
    const char* message;
  };
  // The module is available whenever the chassis type is 3, lasers or not.
  const Case cases[] = {
      {"", 0, 0, 0, ""},
      {lasers(1, 2), 0, 1, 0, ""},
      {lasers(4, 1), 1, 0, 0, "Invalid laser chassis type (4)...\n"},
      {lasers(-1, 1), 1, 0, 0, "Invalid laser chassis type (-1)...\n"},
      {lasers(2, 4), 1, 2, 3, "Too many lasers in configuration (4).  Maximum allowed is 3.\n"},
      {lasers(3, 5), 1, 3, 4, "Too many lasers in configuration (5).  Maximum allowed is 4.\n"},
      {lasers(3, 0), 0, 0, 0, ""},
      {lasers(2, 2, strobed2), -1, 2, 2, "Only 1 laser can have strobed control (1,2)\n"},
      {lasers(3, 2, strobed2), 0, 3, 2, ""},  // the module has no such limit
      {lasers(3, 1, "Input Triggers = 5\n"), 0, 3, 1,
       "PWX2_SetTriggerMask: requested trigger mask is invalid (5,4).\n"},
      {lasers(3, 1, "Input Triggers = 40\n"), 0, 3, 1,
       "PWX2_SetTriggerMask: requested trigger mask is invalid (40,4).\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(c.ini), c.result) << c.ini;
    EXPECT_EQ(g_LaserChassis, c.chassis) << c.ini;
    EXPECT_EQ(g_LaserCount, c.count) << c.ini;
    EXPECT_EQ(err, c.message) << c.ini;
    EXPECT_EQ(PWX2_iIsAvailable(), c.ini.find("Type = 3") != std::string::npos ? 1 : 0) << c.ini;
  }
  load(lasers(3, 0));
  EXPECT_TRUE(has(out, "No lasers are configured, ignoring laser hardware.\n")) << out;
  load(lasers(2, 2));
  EXPECT_TRUE(has(out, " - configuring a type 2 PWX with 2 laser(s).\n")) << out;
}

TEST_F(Lasers, TheReaderFillsTheRecords) {
  ASSERT_EQ(load("[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 3\nNumber of Expander Positions = 2\n"
                 "[Laser 1]\nName =\nDescription = Diode, blue\nChannel = 4\nControl Method = strobed\n"
                 "Type = 7\nWavelength = 488\nBandpass = 4\nMin MilliVolts = 10\nMax MilliVolts = 900\n"
                 "Strobe Polarity = 0\nStrobe Time = 0.5\nMaximum Power (mw) = 50\nMinimum Power (pct) = 10\n"
                 "Maximum Power (pct) = 90\nPower Mode = 2\nPulse Rate Min = 1\nPulse Rate Max = 9\n"
                 "Power Change Delay = 3\nMax Dormant Time = 600\n"
                 "[Laser 2]\nName = 561, green\nControl Method = Strobed\n"),
            0);
  const LaserRecord& a = g_Lasers[0];
  EXPECT_STREQ(a.name, "Diode- blue");
  EXPECT_STREQ(a.description, "Diode- blue");
  EXPECT_EQ(a.channel, 4);
  EXPECT_EQ(a.controlMethod, 1);  // only "Strobed" exactly
  EXPECT_EQ(a.type, 7);
  EXPECT_EQ(a.minMilliVolts, 10);
  EXPECT_EQ(a.maxMilliVolts, 900);
  EXPECT_EQ(a.strobePolarity, 0);
  EXPECT_EQ(a.strobeTime, 0.5);
  EXPECT_EQ(a.maxPowerPct, 90);
  EXPECT_EQ(a.powerMode, 2);
  EXPECT_EQ(a.pulseRateMax, 9);
  EXPECT_EQ(a.powerChangeDelay, 3);
  EXPECT_EQ(a.maxDormant, 600);
  EXPECT_EQ(a.powerPct, 50);
  EXPECT_EQ(a.lastUse, LASER_NEVER_USED);
  const LaserRecord& b = g_Lasers[1];
  EXPECT_STREQ(b.name, "561- green");
  EXPECT_STREQ(b.description, "561- green");
  EXPECT_EQ(b.controlMethod, 2);
  EXPECT_EQ(b.channel, -1);
  EXPECT_EQ(b.maxDormant, 1800);
  EXPECT_STREQ(g_Lasers[2].name, "Unknown");  // no section
  EXPECT_STREQ(g_Lasers[2].description, "Unknown");
  EXPECT_EQ(g_ExpanderCount, 2);
}

// ---- the laser module ----

TEST_F(Lasers, StartUpWarmsTheLasersAndTheChassisCheckActivatesOne) {
  ASSERT_EQ(load(kTwoLasers + kLaserShutter), 0);
  ASSERT_EQ(captured(LASER_iInitialize), 0) << err;
  EXPECT_EQ(sent(), (Strings{"sysinf,1", "wt,240", "wlps,1,1", "wte,1", "wlps,2,1", "wte,1"}));
  EXPECT_EQ(g_LasersReady, 1);
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(g_Lasers[n].status, LASER_WARMING_UP);
    EXPECT_EQ(g_Lasers[n].timerLeft, 60);
    EXPECT_EQ(g_Lasers[n].chassis, 3);
  }
  EXPECT_EQ(LASER_iGetActiveLaser(), -2);
  clearLaserFlags();
  check();
  EXPECT_EQ(sent(), (Strings{"ris", "wss,0", "wse,1"}));
  EXPECT_EQ(LASER_iGetActiveLaser(), 1);
  EXPECT_TRUE(laserFlagsRaised());
  check();
  EXPECT_EQ(sent(), Strings{"ris"});  // the idle chore's only traffic
  s_now += 30;
  check();
  EXPECT_EQ(LASER_dGetLaserValue(1), 30);
  // The warm-up ends with the lasers off (the module logs nothing about it).
  s_now += 31;
  clearLaserFlags();
  check();
  EXPECT_EQ(g_Lasers[0].status, LASER_OFF);
  EXPECT_EQ(g_Lasers[1].timerLeft, 0);
  EXPECT_TRUE(laserFlagsRaised());
  EXPECT_EQ(err, "");
}

TEST_F(Lasers, TheTriggerInputsGiveTheCameraTriggerMask) {
  ASSERT_EQ(load("[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 1\nInput Triggers = 4\n"
                 "[Laser 1]\nChannel = 1\n" +
                 kLaserShutter),
            0);
  ASSERT_EQ(captured(LASER_iInitialize), 0);
  EXPECT_EQ(sent(), (Strings{"sysinf,1", "wt,240", "wlps,1,1", "wte,15"}));
  ASSERT_EQ(PWX2_SetTriggerMask(1), 0);
}

TEST_F(Lasers, PowerSwitchesOnSettlesAndSendsItsLevel) {
  startUsb();
  s_now += 61;
  check();
  mark();
  // At most 0.1 % leaves an unpowered laser off and only sends the level.
  EXPECT_EQ(LASER_iSetPower(1, 0.1), 0);
  EXPECT_EQ(sent(), Strings{"wlep,2,0.05"});
  EXPECT_EQ(g_Lasers[1].powered, 0);
  // Above it, the laser is switched on and the level waits for the settle time.
  EXPECT_EQ(LASER_iSetPower(0, 20), 0);
  EXPECT_EQ(sent(), (Strings{"wlee,1,1", "rls,1"}));
  const LaserRecord& l = g_Lasers[0];
  EXPECT_EQ(l.powered, 1);
  EXPECT_EQ(l.status, LASER_SETTLING);
  EXPECT_EQ(l.powerPct, 20);
  EXPECT_EQ(l.timerLeft, 2);
  s_now += 1;
  check();
  EXPECT_EQ(l.status, LASER_SETTLING);
  EXPECT_EQ(l.timerLeft, 1);
  s_now += 1;
  check();
  EXPECT_EQ(sent(), (Strings{"ris", "ris", "rls,1", "wlep,1,10.00"}));
  EXPECT_EQ(l.status, LASER_READY);
  EXPECT_EQ(l.lastUse, s_now);
  // The laser's range clamps the setting; a change restarts the settle timer.
  EXPECT_EQ(LASER_iSetPower(0, 5), 0);
  EXPECT_EQ(sent(), Strings{"wlep,1,5.00"});
  EXPECT_EQ(l.powerPct, 10);
  EXPECT_EQ(l.status, LASER_SETTLING);
  EXPECT_EQ(captured([] { return LASER_iSetPower(2, 5); }), -1);
  EXPECT_EQ(err, "LASER_iSetPower: Requested laser ID 2 is invalid.\n");
}

// Switched on during the warm-up, a laser's settle timer was held back by the longer
// warm-up; it must not end the warm-up off while emitting.
TEST_F(Lasers, ALaserSwitchedOnDuringTheWarmUpSettlesAfterIt) {
  startUsb();
  EXPECT_EQ(LASER_iSetPower(0, 20), 0);
  EXPECT_EQ(g_Lasers[0].status, LASER_WARMING_UP);
  EXPECT_EQ(g_Lasers[0].powered, 1);
  s_now += 60;
  check();
  EXPECT_EQ(g_Lasers[0].status, LASER_SETTLING);
  EXPECT_EQ(g_Lasers[1].status, LASER_OFF);
  s_now += 2;
  check();
  EXPECT_EQ(g_Lasers[0].status, LASER_READY);
}

TEST_F(Lasers, AReadyLaserStandsByAfterItsDormantTime) {
  startUsb();
  check();
  makeReady(0);
  s_now += 1799;
  check();
  EXPECT_EQ(g_Lasers[0].status, LASER_READY);
  s_now += 2;
  clearLaserFlags();
  check();
  EXPECT_EQ(sent(), (Strings{"ris", "ris", "wss,0", "wse,0", "wlee,1,0"}));
  EXPECT_EQ(g_Lasers[0].status, LASER_OFF);
  EXPECT_EQ(g_Lasers[0].powered, 0);
  EXPECT_EQ(g_Lasers[0].active, 0);
  EXPECT_TRUE(has(out, "Laser 488 is now standing by.\n")) << out;
  EXPECT_TRUE(laserFlagsRaised());
  // One that never was used stays ready.
  g_Lasers[1].status = LASER_READY;
  g_Lasers[1].lastUse = LASER_NEVER_USED;
  EXPECT_EQ(LASER_iUpdatetimers(), 0);
  EXPECT_EQ(g_Lasers[1].status, LASER_READY);
}

TEST_F(Lasers, ALowPowerCommandPutsTheLaserOnStandbyAtTheNextCheck) {
  startUsb();
  check();
  makeReady(0);
  std::string o, e;
  EXPECT_EQ(rktest::runCommandCaptured("SET_LASER_POWER,1,0.01;", &o, &e), 0);
  EXPECT_EQ(sent(), Strings{});
  EXPECT_EQ(g_Lasers[0].status, LASER_READY);
  s_now += 0.5;
  check();
  EXPECT_EQ(g_Lasers[0].status, LASER_OFF);
}

TEST_F(Lasers, ActivationReturnsTheResultOfTheRequestedLaser) {
  startUsb();
  check();
  mark();
  EXPECT_EQ(LASER_iSetActiveLaser(1), 0);
  EXPECT_EQ(LASER_iGetActiveLaser(), 2);
  // The module refuses laser 1's selection; laser 2 after it must not hide that.
  sim().ask("pwx2.fail wse,1");
  EXPECT_EQ(captured([] { return LASER_iSetActiveLaser(0); }), -1);
  EXPECT_EQ(LASER_iGetActiveLaser(), 0);
  EXPECT_EQ(sent(), (Strings{"wss,0", "wse,2", "wss,0", "wse,1"}));
  sim().ask("pwx2.clear");
  // Deactivating all gives the module's result.
  sim().ask("pwx2.fail wse");
  EXPECT_EQ(captured([] { return LASER_iSetActiveLaser(-1); }), -1);
  EXPECT_EQ(LASER_iFindActiveIndex(), -1);
  sim().ask("pwx2.clear");
  EXPECT_EQ(LASER_iSetActiveLaser(-1), 0);
  EXPECT_EQ(LASER_iGetActiveLaser(), 0);
  struct Case {
    int n;
    const char* message;
  };
  g_Lasers[1].status = LASER_OFF;
  const Case cases[] = {
      {2, "LASER_iSetActiveLaser: 2 is an invalid laser ID.\n"},
      {-2, "LASER_iSetActiveLaser: -2 is an invalid laser ID.\n"},
      {1, "LASER_iSetActiveLaser: Requested laser 1 is not ready.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captured([&] { return LASER_iSetActiveLaser(c.n); }), -1);
    EXPECT_EQ(err, c.message);
  }
}

TEST_F(Lasers, SelectionAndTheAlternateShutterOfTheScans) {
  startUsb();
  check();
  makeReady(0);
  EXPECT_EQ(captured([] { return LASER_iSelectLaser(1); }), -1);
  EXPECT_EQ(err, "LASER_iSelectLaser: requested laser is not ready (1).\n");
  EXPECT_EQ(LASER_iSelectLaser(0), 0);
  EXPECT_EQ(LASER_iOpen2ndShutter(1, 0), -1);  // laser 2 is off
  g_Lasers[1].status = LASER_WARMING_UP;
  EXPECT_EQ(LASER_iOpen2ndShutter(1, 1), 0);
  EXPECT_EQ(LASER_iClose2ndShutter(1), 0);
  EXPECT_EQ(sent(), (Strings{"wse,1", "wse,3", "wss,3", "wse,1"}));
  g_Lasers[1].chassis = 2;
  EXPECT_EQ(captured([] { return LASER_iOpen2ndShutter(1, 0); }), -1);
  EXPECT_EQ(err, "LASER_iOpen2ndShutter: the configured model does not support this type of selection. (2)\n");
  EXPECT_EQ(captured([] { return LASER_iClose2ndShutter(1); }), -1);
  EXPECT_EQ(err, "LASER_iClose2ndShutter: the configured model does not support this type of selection. (2)\n");
}

TEST_F(Lasers, ALostModuleSwitchesTheLasersOffUntilItIsConnectedAgain) {
  startUsb();
  check();
  mark();
  sim().ask("pwx2.lose");
  clearLaserFlags();
  check();
  EXPECT_TRUE(has(err, "The X4 laser chassis appears to have been powered off.\n")) << err;
  EXPECT_EQ(LASER_iGetActiveLaser(), -1);
  EXPECT_EQ(PWX2_iIsOpen(), 0);
  EXPECT_EQ(g_LaserChassisOn, 0);
  EXPECT_TRUE(laserFlagsRaised());
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(g_Lasers[n].status, LASER_OFF);
    EXPECT_EQ(g_Lasers[n].active, 0);
  }
  sim().ask("pwx2.restore");
  // The close the loss could not send is sent once the module is back: shutters closed,
  // emission and supplies off.
  check();
  EXPECT_EQ(sent(), (Strings{"wss,0", "wlee,1,0", "wlee,2,0", "wlps,1,0", "wlps,2,0", "wte,0"}));
  EXPECT_EQ(PWX2_iAwaitsReturn(), 0);
  check();
  EXPECT_EQ(sent(), Strings{});  // nothing is watched while the lasers are not ready
  ASSERT_EQ(captured(LASER_iInitialize), 0);
  check();
  EXPECT_EQ(sent(), (Strings{"sysinf,1", "wt,240", "wlps,1,1", "wte,1", "wlps,2,1", "wte,1", "ris", "wss,0", "wse,1"}));
  EXPECT_EQ(LASER_iGetActiveLaser(), 1);
}

TEST_F(Lasers, AnOpenInterlockSeesTheChassisOffAndBackOn) {
  startUsb();
  check();
  mark();
  sim().ask("pwx2.interlock open");
  check();
  EXPECT_EQ(sent(), (Strings{"ris", "wse,0"}));
  EXPECT_EQ(LASER_iGetActiveLaser(), -2);
  EXPECT_EQ(g_Lasers[0].active, 1);
  check();
  EXPECT_EQ(sent(), Strings{"ris"});
  sim().ask("pwx2.interlock ready");
  check();
  EXPECT_EQ(sent(), (Strings{"ris", "wse,1"}));
  EXPECT_EQ(LASER_iGetActiveLaser(), 1);
  // A latched event is cleared on the way.
  sim().ask("pwx2.latch");
  check();
  EXPECT_EQ(sent(), (Strings{"ris", "cis", "ris"}));
  EXPECT_EQ(LASER_iGetActiveLaser(), 1);
}

TEST_F(Lasers, TheCameraTriggerCountsAsUseOfTheActiveLaser) {
  startUsb();
  check();
  makeReady(0);
  double used = g_Lasers[0].lastUse;
  s_now += 100;
  ASSERT_EQ(LASER_iEnableCameraTrigger(), 0);
  check();
  EXPECT_EQ(g_Lasers[0].lastUse, s_now);
  EXPECT_GT(g_Lasers[0].lastUse, used);
  EXPECT_EQ(LASER_iDisableCameraTrigger(), 0);
  EXPECT_EQ(sent(), (Strings{"wte,1", "ris", "wte,0"}));
}

TEST_F(Lasers, TheReadyWait) {
  startUsb();
  check();
  makeReady(0);
  EXPECT_EQ(LASER_iWaitForLaserReady(0, 5), 0);
  ASSERT_EQ(LASER_iSetPower(0, 40), 0);
  double start = s_now;
  EXPECT_EQ(captured([] { return LASER_iWaitForLaserReady(0, -1); }), 0);
  EXPECT_GE(s_now - start, 2);
  EXPECT_LT(s_now - start, 2.1);
  // A host that is slow between any two steps (each look at the clock finds it further on,
  // by each of these lags): the settle time ends before the wait's, and the laser is ready.
  static double lag = 0;
  LASER_vSetClock(
      [] {
        const double t = s_now;
        s_now += lag;
        return t;
      },
      [](double s) { s_now += s; });
  int percent = 40;
  for (const double l : {0.1, 0.3, 0.5, 0.7, 0.9, 1.1}) {
    SCOPED_TRACE(l);
    lag = 0;
    percent = percent == 40 ? 60 : 40;
    ASSERT_EQ(LASER_iSetPower(0, percent), 0);
    ASSERT_EQ(g_Lasers[0].status, LASER_SETTLING);
    lag = l;
    EXPECT_EQ(captured([] { return LASER_iWaitForLaserReady(0, -1); }), 0) << err;
    EXPECT_EQ(g_Lasers[0].status, LASER_READY);
  }
  lag = 0;
  // A wait shorter than the settle time gives up.
  ASSERT_EQ(LASER_iSetPower(0, 60), 0);
  EXPECT_EQ(captured([] { return LASER_iWaitForLaserReady(0, 0.5); }), -1);
  struct Case {
    int n;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {1, LASER_OFF, "LASER_iWaitForLaserReady: Laser 2 is off and will not reach ready!\n"},
      {1, LASER_WARMING_UP, "LASER_iWaitForLaserReady: Laser 2 is currently off and in controller warm up.\n"},
      {1, 7, "LASER_iWaitForLaserReady: Laser 2 indicates an unknown status 7 -- aborting wait.\n"},
      {2, 0, "LASER_iWaitForLaserReady: Invalid laser ID 2.\n"},
  };
  for (const Case& c : cases) {
    if (c.n < 2) g_Lasers[c.n].status = c.status;
    EXPECT_EQ(captured([&] { return LASER_iWaitForLaserReady(c.n, 1); }), -1);
    EXPECT_EQ(err, c.message);
  }
}

TEST_F(Lasers, PulsesOpenTheLaserShutterForTheirTimeAndWaitBetween) {
  startUsb();
  check();
  makeReady(1);
  double start = s_now;
  EXPECT_EQ(LASER_iPulse(1, 0.5, 2, 1, 1), 0);
  EXPECT_GE(s_now - start, 3.0);
  EXPECT_LT(s_now - start, 3.01);
  size_t polls = 0;
  EXPECT_EQ(withoutInterlockPolls(sent(), &polls),
            (Strings{"wss,0", "wss,0", "wse,2", "wss,2", "wss,0", "wss,2", "wss,0"}));
  EXPECT_GT(polls, 0u);  // the interlock is watched while the laser shines
  EXPECT_EQ(LASER_iGetActiveLaser(), 2);
  EXPECT_EQ(g_Lasers[1].lastUse, s_now);
}

TEST_F(Lasers, PulsesThatCannotStart) {
  startUsb();
  check();
  mark();
  struct Case {
    int n;
    int count;
    const char* message;
  };
  const Case cases[] = {
      {0, 0, "LASER_iPulse: requested number of pulses is invalid (0).\n"},
      {2, 1, "LASER_iPulse: requested laser is invalid (2).\n"},
      {0, 1, "LASER_iPulse: requested laser is not ready (0).\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captured([&] { return LASER_iPulse(c.n, 0.5, c.count, 0, 0); }), -1);
    EXPECT_EQ(err, c.message);
  }
  // Refused, the laser still counts as used.
  EXPECT_EQ(g_Lasers[0].lastUse, s_now);
  SH_vFreeShutterList();
  EXPECT_EQ(captured([] { return LASER_iPulse(0, 0.5, 1, 0, 0); }), -1);
  EXPECT_EQ(err, "LASER_iPulse: a laser shutter has not been configured!\n");
  EXPECT_EQ(sent(), Strings{});
}

TEST_F(Lasers, AnEscapeAtTheConsoleAbortsThePulses) {
  startUsb();
  check();
  makeReady(0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  KP_vSetInputFd(fds[0]);
  ASSERT_EQ(write(fds[1], "\x1b", 1), 1);
  double start = s_now;
  EXPECT_EQ(captured([] { return LASER_iPulse(0, 5, 3, 1, 0); }), LASER_PULSE_ABORTED);
  KP_vSetInputFd(0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(has(out, "LASER_iPulse: requested pulse command aborted by client.\n")) << out;
  EXPECT_LT(s_now - start, 1);
  EXPECT_EQ(withoutInterlockPolls(sent()), (Strings{"wss,0", "wss,0", "wse,1", "wss,1", "wss,0"}));
}

// The interlock opening while the shutter is open ends the pulse as a failure, shutter closed:
// the laser no longer shines, and the time asked for is not waited out.
TEST_F(Lasers, AnInterlockThatOpensEndsThePulseWithItsShutterClosed) {
  startUsb();
  check();
  makeReady(0);
  s_slept = 0;
  static rktest::QvsimProcess* simulator = nullptr;
  simulator = &sim();
  // A second into the pulse the interlock opens.
  LASER_vSetClock([] { return s_now; }, [](double s) {
    s_now += s;
    s_slept += s;
    if (s_slept >= 1 && s_slept - s < 1) simulator->ask("pwx2.interlock open");
  });
  const double start = s_now;
  EXPECT_EQ(captured([] { return LASER_iPulse(0, 20, 1, 0, 0); }), -1);
  EXPECT_LT(s_now - start, 2);
  EXPECT_TRUE(has(err, "LASER_iPulse: the laser interlock opened during the pulse (0).\n")) << err;
  Strings commands = sent();
  std::string lastShutter;
  for (const std::string& c : commands)
    if (c.rfind("wss,", 0) == 0) lastShutter = c;
  EXPECT_EQ(lastShutter, "wss,0") << ::testing::PrintToString(commands);
}

TEST_F(Lasers, TheSecondLaserShutterOpensAroundThePulse) {
  ASSERT_EQ(load(kTwoLasers +
                 "[Shutter Configuration]\nNumber of Illumination Shutters = 2\nNumber of Emission Shutters = 0\n"
                 "[Illumination Shutter 1]\nShutter Name = L1\nController Type = 3\nLight Source Type = 104\n"
                 "[Illumination Shutter 2]\nShutter Name = L2\nController Type = 3\nLight Source Type = 104\n"),
            0);
  captured(SH_iInitialize);
  ASSERT_EQ(SH_iGetLaserShutterIndex(), 1);
  ASSERT_EQ(captured(LASER_iInitialize), 0);
  check();
  makeReady(0);
  EXPECT_EQ(LASER_iPulse(0, 0.25, 1, 0, 1), 0);
  // Both are the module's shutter: the second opens the selected laser's shutter too.
  EXPECT_EQ(withoutInterlockPolls(sent()), (Strings{"wss,0", "wss,0", "wse,1", "wss,1", "wss,1", "wss,0", "wss,0"}));
}

// ---- the chassis wired to the IO board ----

class MicLasers : public Lasers {
 protected:
  void TearDown() override {
    Lasers::TearDown();
    // No board for the tests that follow.
    useIni("");
    captured(MIC_iReadConfig);
  }
  // Two lasers on the board's laser interface, the first 100..1100 mV over 0..100 %.
  void startMic(const std::string& laser1 = "Min MilliVolts = 100\nMax MilliVolts = 1100\n") {
    ASSERT_EQ(load("[MIC]\nChassis Model = 4\n[Laser Configuration]\nChassis Type = 2\nNumber Of Lasers = 2\n"
                   "[Laser 1]\nName = 405\nChannel = 1\n" +
                   laser1 + "[Laser 2]\nName = 640\nChannel = 2\n" + kLaserShutter),
              0)
        << err;
    ASSERT_EQ(captured(MIC_iReadConfig), 0) << err;
    ASSERT_EQ(captured(MIC_iOpen), 0) << err;
    sim().ask("qvio.reg 9 0");
    ASSERT_EQ(captured(LASER_iInitialize), 0) << err;
    board();
  }
  Strings board() { return sim().newCommands("qvio"); }
  // The DAC value the board was given last.
  bool dacGot(const std::string& value) {
    for (const std::string& c : board())
      if (c == "sdac(" + value + ",3)") return true;
    return false;
  }
};

TEST_F(MicLasers, TheChassisPowerActivatesAndSetsTheFirstLaserInMillivolts) {
  startMic();
  check();
  EXPECT_EQ(LASER_iGetActiveLaser(), -2);
  EXPECT_EQ(board(), Strings{"rrb(9,4)"});
  sim().ask("qvio.reg 9 16");  // the laser module's on bit
  check();
  EXPECT_EQ(LASER_iGetActiveLaser(), 1);
  const LaserRecord& l = g_Lasers[0];
  EXPECT_EQ(l.powered, 1);
  EXPECT_EQ(l.status, LASER_READY);  // no settle time
  EXPECT_EQ(LASER_iSetPower(0, 25), 0);
  EXPECT_TRUE(dacGot("350"));
  // Another laser switches the first off.
  EXPECT_EQ(LASER_iSetActiveLaser(1), 0);
  EXPECT_EQ(l.powered, 0);
  EXPECT_EQ(l.status, LASER_OFF);
  EXPECT_EQ(captured([] { return LASER_iSetPower(0, 25); }), -1);
  EXPECT_EQ(err, "LASER_iSetPower: Attempted to adjust power of inactive laser.\n");
  // The chassis switched off: every laser off.
  sim().ask("qvio.reg 9 0");
  check();
  EXPECT_EQ(LASER_iGetActiveLaser(), -2);
  EXPECT_EQ(g_Lasers[1].powered, 0);
  EXPECT_EQ(g_Lasers[1].status, LASER_OFF);
}

// Equal limits used to divide by zero.
TEST_F(MicLasers, EqualPowerLimitsUseTheMinimumMillivolts) {
  startMic("Min MilliVolts = 200\nMax MilliVolts = 900\nMinimum Power (pct) = 50\nMaximum Power (pct) = 50\n");
  sim().ask("qvio.reg 9 16");
  check();
  board();
  ASSERT_EQ(LASER_iSetPower(0, 70), 0);
  EXPECT_TRUE(dacGot("200"));
}

TEST_F(MicLasers, WithoutABoardTheChassisCannotStart) {
  ASSERT_EQ(load("[Laser Configuration]\nChassis Type = 2\nNumber Of Lasers = 1\n[Laser 1]\nChannel = 1\n"), 0);
  ASSERT_EQ(captured(MIC_iReadConfig), 0);
  EXPECT_EQ(captured(LASER_iInitialize), -1);
  EXPECT_EQ(err, "LASER_iInitialize: a MIC is not configured for this system.\n");
  EXPECT_EQ(g_LasersReady, 0);
}

// ---- chassis without lasers ----

TEST_F(Lasers, ChassisTypeOneStartsAndWatchesNothing) {
  ASSERT_EQ(load("[Laser Configuration]\nChassis Type = 1\nNumber Of Lasers = 1\n"), 0);
  EXPECT_EQ(captured(LASER_iInitialize), 0);
  EXPECT_TRUE(has(out, "WARNING")) << out;
  EXPECT_EQ(err, "");
  check();
  EXPECT_EQ(err, "");
  EXPECT_EQ(LASER_iGetActiveLaser(), -1);
  EXPECT_EQ(LASER_iGetChassisType(), 1);
  EXPECT_EQ(sent(), Strings{});
}

}  // namespace
