// The simulated stage motor controller: its model at chosen times, and the device in the
// real qvsim binary.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/usbctl.h"
#include "sim/sim_tm32.h"
#include "tests/support/ini_root.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

using Strings = std::vector<std::string>;

// A request "verb args" to the device.
SimReply control(SimTm32& dev, const std::string& line) {
  SimReply reply;
  size_t blank = line.find(' ');
  if (!dev.control(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1), reply))
    reply.error = "unknown request";
  return reply;
}

// One command at a time (seconds) and the one reply it must get ("" for any).
struct Step {
  double t;
  const char* command;
  const char* reply;
};

// The model without a host: each command answered at a given time.
class Tm32Model : public ::testing::Test {
 protected:
  Strings at(double t, const std::string& command) { return dev.answer(command + "\r", t); }
  std::string one(double t, const std::string& command) {
    Strings r = at(t, command);
    return r.size() == 1 ? r[0] : "(" + std::to_string(r.size()) + " replies)";
  }
  void request(const std::string& line) { ASSERT_EQ(control(dev, line).error, "") << line; }
  void play(std::initializer_list<Step> steps) {
    for (const Step& s : steps) {
      std::string reply = one(s.t, s.command);
      if (*s.reply) {
        EXPECT_EQ(reply, s.reply) << "at " << s.t << ": " << s.command;
      }
    }
  }

  SimTm32 dev{"tm32"};
};

TEST_F(Tm32Model, AChannelMovesAtItsFirstRampVelocity) {
  play({{0, "WV1,3,1000", "~"},   {0, "MA,3,     500.000", "~"}, {0.1, "RBUSY,3", "~3,1"}, {0.1, "RS,3", "~3,1"},
        {0.1, "RP,3", "~3,100.000"}, {0.6, "RBUSY,3", "~3,0"},      {0.6, "RP,3", "~3,500.000"},
        {0.6, "MR,3,-1000", "~"},  {0.8, "S3", "~"},               {5, "RP,3", "~3,300.000"},
        {5, "MA,3,0", "~"},        {5.1, "S", "~"},  // every channel
        {5.2, "RP,3", "~3,200.000"}, {6, "HOME,3", "~"},           {7, "RP,3", "~3,0.000"}});
}

// Moves sent without waiting: "MR" counts from the target of the move in progress and
// replaces it, "MA" replaces the target; the channel ends at the sum of what it was told.
TEST_F(Tm32Model, MovesSentWhileMovingReplaceTheTarget) {
  play({{0, "WV1,3,1000", "~"}, {0, "MR,3,500", "~"}, {0.1, "MR,3,-2", "~"}, {0.1, "RP,3", "~3,100.000"},
        {0.2, "RBUSY,3", "~3,1"}, {1, "RP,3", "~3,498.000"}, {1, "RBUSY,3", "~3,0"},
        // The autofocus stroke: up past the plane by the backlash, then down by it.
        {1, "MA,3,102", "~"}, {1.1, "MR,3,-2", "~"}, {2, "RP,3", "~3,100.000"},
        // An absolute move while moving: its target alone counts.
        {2, "MR,3,300", "~"}, {2.1, "MA,3,50", "~"}, {3, "RP,3", "~3,50.000"},
        // Stopped part-way, a relative move counts from where it stands.
        {3, "MR,3,400", "~"}, {3.1, "S3", "~"}, {3.1, "MR,3,10", "~"}, {4, "RP,3", "~3,160.000"}});
}

TEST_F(Tm32Model, TravelEndsStopTheChannelAsItsSwitchesAndEncoderSay) {
  request("travel 3 -100 100");
  // Limit switches: the end's bit and the short move's, which the next move clears.
  play({{0, "WV1,3,1000", "~"}, {0, "WLIME,3,3", "~"}, {0, "MA,3,1000", "~"}, {2, "RS,3", "~3,204"},
        {2, "RP,3", "~3,100.000"}, {2, "MA,3,-1000", "~"}, {2, "RS,3", "~3,1"}, {4, "RS,3", "~3,202"},
        {4, "RP,3", "~3,-100.000"}, {4, "MA,3,-50", "~"}, {5, "RS,3", "~3,0"}});
  // Encoder only: a hard stop latches the encoder error until "RSTENC".
  play({{4, "WLIME,3,0", "~"}, {4, "WENCE,3,ON", "~"}, {4, "MA,3,1000", "~"}, {6, "RS,3", "~3,600"},
        {6, "RP,3", "~3,100.000"}, {6, "MA,3,0", "~"}, {7, "RS,3", "~3,600"}, {7, "RSTENC,3", "~"},
        {7, "RS,3", "~3,0"}});
}

TEST_F(Tm32Model, WithoutSwitchesOrEncoderAStallLosesSteps) {
  request("travel 3 -100 100");
  play({{0, "WV1,3,1000", "~"}, {0, "MA,3,-1000", "~"}, {2, "RP,3", "~3,-1000.000"}, {2, "RS,3", "~3,0"}});
  // It stands at its minimum end while it counts -1000: with the encoder on, the maximum end
  // stops it 200 counts later.
  play({{2, "WENCE,3,ON", "~"}, {2, "MA,3,0", "~"}, {4, "RP,3", "~3,-800.000"}, {4, "RS,3", "~3,600"}});
}

TEST_F(Tm32Model, AnIndexWheelStopsAtItsIndexWhileTheIndexSwitchIsOn) {
  request("travel 3 -100 100");
  request("index 3 30");
  // Without the index switch it passes the index; with only the index switch on it turns on
  // past its travel end, and then stops at the index with 0x80 + 0x200.
  play({{0, "WV1,3,1000", "~"}, {0, "MA,3,50", "~"}, {1, "RS,3", "~3,0"}, {1, "RP,3", "~3,50.000"},
        {1, "WLIME,3,4", "~"}, {1, "MA,3,150", "~"}, {2, "RS,3", "~3,0"}, {2, "RP,3", "~3,150.000"},
        {2, "MR,3,-200", "~"}, {3, "RS,3", "~3,280"}, {3, "RP,3", "~3,30.000"},
        // Switches and index: whichever comes first, here the minimum end.
        {3, "WLIME,3,7", "~"}, {3, "MA,3,-200", "~"}, {4, "RS,3", "~3,202"}, {4, "RP,3", "~3,-100.000"},
        {4, "MA,3,200", "~"}, {5, "RS,3", "~3,280"}, {5, "RP,3", "~3,30.000"}});
  request("index 3 off");
  play({{5, "MA,3,200", "~"}, {6, "RS,3", "~3,204"}});
}

// A filter wheel of 100 units a turn with its home flag at -3: it turns on through many turns
// with its encoder on and no violation, and its minimum switch stops a move downwards at the
// next flag (its maximum switch one upwards), also when the move starts on a flag.
TEST_F(Tm32Model, AFilterWheelTurnsFreelyAndStopsAtItsHomeFlag) {
  request("travel 3 -10 10");
  request("wheel 3 100 -3");
  play({{0, "WV1,3,1000", "~"},     {0, "WENCE,3,ON", "~"},      {0, "MA,3,-950", "~"}, {1, "RS,3", "~3,0"},
        {1, "RP,3", "~3,-950.000"}, {1, "MA,3,1450", "~"},       {4, "RS,3", "~3,0"},   {4, "RP,3", "~3,1450.000"},
        {4, "WLIME,3,1", "~"},      {4, "MR,3,-1200", "~"},      {5, "RS,3", "~3,202"}, {5, "RP,3", "~3,1397.000"},
        {5, "MR,3,-1200", "~"},     {6, "RS,3", "~3,202"},       {6, "RP,3", "~3,1297.000"},
        {6, "MR,3,50", "~"},        {7, "RS,3", "~3,0"},         {7, "WLIME,3,2", "~"}, {7, "MR,3,500", "~"},
        {8, "RS,3", "~3,204"},      {8, "RP,3", "~3,1397.000"}});
  EXPECT_EQ(control(dev, "violations").lines, Strings{"0"});
  request("wheel 3 off");
  play({{8, "WLIME,3,0", "~"}, {8, "MA,3,-1000", "~"}, {10, "RS,3", "~3,600"}});
  for (const char* bad : {"wheel 3", "wheel 3 0", "wheel 3 -5 1", "wheel 3 x", "wheel 16 100", "wheel 3 100 1 2"})
    EXPECT_NE(control(dev, bad).error, "") << bad;
}

TEST_F(Tm32Model, SoftwareLimitsCutAMove) {
  play({{0, "WAL,3,-50", "~"}, {0, "WAR,3,50", "~"}, {0, "RAR,3", "~3,50.000000"}, {0, "MA,3,80", "~"},
        {1, "RP,3", "~3,50.000"}, {1, "RS,3", "~3,40"}});
}

// What no sound controller sends is counted: numbers that are not finite or too long, and move
// targets beyond the travel, unless the switch of that end stops the search there (however far
// it was aimed), or the other switch or the encoder stops a search less than a travel beyond.
TEST_F(Tm32Model, ValuesNoControllerShouldSendAreCountedAsViolations) {
  struct Row {
    std::vector<const char*> setup;  // commands before
    const char* command;
    bool violation;
  };
  const Row rows[] = {
      {{}, "MA,3,   99999.000", false},
      {{}, "MA,3,  100001.000", true},
      {{}, "MA,3,nan", true},
      {{}, "MR,3,        -inf", true},
      {{}, "WV1,3,1e300", true},
      {{}, "WAL,3,-100000000.000000", false},
      {{}, "WAR,3,1000000000000.000000", true},
      {{}, "MR,3,  -50000.000", false},
      {{}, "MR,3, -150000.000", true},
      // A limit search into an end whose switch is on, however far beyond it: the coarse move
      // of the stage start-up goes ten travel lengths.
      {{"WLIME,3,3"}, "MR,3, -250000.000", false},
      {{"WLIME,3,3"}, "MR,3, -450000.000", false},
      {{"WLIME,3,1"}, "MR,3,-2000000.000", false},
      {{"WLIME,3,2"}, "MR,3, 2000000.000", false},
      // Only the other end's switch, or the encoder: less than a travel length beyond...
      {{"WLIME,3,1"}, "MR,3,  250000.000", false},
      {{"WLIME,3,1"}, "MR,3,  450000.000", true},
      {{"WLIME,3,2"}, "MR,3, -450000.000", true},
      {{"WENCE,3,ON"}, "MR,3, -250000.000", false},
      {{"WENCE,3,ON"}, "MR,3, -450000.000", true},
      // ... unless the boundaries were widened to the target for the search: the stall at the
      // end stops it. Without a switch or the encoder nothing would.
      {{"WENCE,3,ON", "WAL,3,-100000000", "WAR,3,100000000"}, "MR,3,-2000000.000", false},
      {{"WENCE,3,ON", "WAL,3,-1000000", "WAR,3,1000000"}, "MR,3,-2000000.000", true},
      {{"WAL,3,-100000000", "WAR,3,100000000"}, "MR,3,-2000000.000", true},
      // The counted position is the mechanical one plus the offset a "WP" set.
      {{"WP,3,1000"}, "MA,3,  100500.000", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    SimTm32 fresh("tm32");
    for (const char* command : row.setup) fresh.answer(std::string(command) + "\r", 0);
    fresh.answer(std::string(row.command) + "\r", 0);
    SimReply reply = control(fresh, "violations");
    ASSERT_EQ(reply.lines.size(), 1u);
    EXPECT_EQ(std::stol(reply.lines[0]), row.violation ? 1 : 0);
  }
}

TEST_F(Tm32Model, AParkedChannelRefusesMoves) {
  play({{0, "P,3", "~"}, {0, "RS,3", "~3,100"}, {0, "MA,3,5", "!"}, {0, "U,3", "~"}, {0, "MA,3,5", "~"}});
}

TEST_F(Tm32Model, SettingsAreKeptPerChannel) {
  const struct {
    const char* write;
    const char* read;
    const char* value;
  } settings[] = {
      {"WA2,4,12.5", "RA2,4", "~4,12.500000"},  {"WV4,4,300", "RV4,4", "~4,300.000000"},
      {"WB,4,25", "RB,4", "~4,25.000000"},        {"WSCUR,4,1.23", "RSCUR,4", "~4,1.230000"},
      {"WHCUR,4,0.5", "RHCUR,4", "~4,0.500000"},  {"WUSTP,4,250", "RUSTP,4", "~4,250"},
      {"WSTP,4,400", "RSTP,4", "~4,400"},         {"WENCC,4,17", "RENCC,4", "~4,17"},
      {"WLM,4,-3", "RLM,4", "~4,-3"},             {"WGAIN,4,0.25", "RGAIN,4", "~4,0.250000"},
      {"WU,4,NM", "RU,4", "~4,NM"},               {"WP,4,  12.5", "RP,4", "~4,12.500"},
  };
  for (const auto& s : settings) {
    EXPECT_EQ(one(0, s.write), "~") << s.write;
    EXPECT_EQ(one(0, s.read), s.value) << s.read;
  }
  EXPECT_EQ(one(0, "RUSTP,5"), "~5,50");  // another channel keeps its own
  EXPECT_EQ(one(0, "RVER,4"), "~4,5.02");
  EXPECT_EQ(one(0, "RRES,4"), "~4,1.000000");
  EXPECT_EQ(one(0, "PWR,12,0.7500"), "~");
  EXPECT_EQ(one(0, "RREG,4,9"), "4,0");
  SimReply reply = control(dev, "channel 4");
  ASSERT_EQ(reply.lines.size(), 1u);
  EXPECT_NE(reply.lines[0].find("accel2=12.5 vel2=20000"), std::string::npos) << reply.lines[0];
  EXPECT_NE(reply.lines[0].find(" units=NM "), std::string::npos) << reply.lines[0];
}

TEST_F(Tm32Model, TheEncoderCountsAreMeasuredInTheBackground) {
  request("counts 3 30");
  EXPECT_EQ(one(0, "DENCCN,3"), "~");
  EXPECT_EQ(one(0.1, "RENCCN,3"), "~3,-1");
  EXPECT_EQ(one(0.5, "RENCCN,3"), "~3,30");
  EXPECT_EQ(one(0.5, "RENCC,3"), "~3,30");
  request("counts 3 25");
  EXPECT_EQ(one(1, "DENCC,3"), "~3,25");
  EXPECT_EQ(one(1, "DSTP,3"), "~3,200");
}

TEST_F(Tm32Model, TheRealTimeLogIsOneReplyPerSampleAndOneMore) {
  request("rtlog 3");
  EXPECT_EQ(at(0, "rtlog,3,2"), (Strings{"~3", "2000.000", "2001.000", "2002.000", "~"}));
  request("rtlog 0");
  EXPECT_EQ(at(0, "rtlog,3,2"), (Strings{"~0", "~"}));
}

TEST_F(Tm32Model, WhatTheControllerRefuses) {
  // Not one command ended by CR.
  for (const char* bad : {"MA,3,1", "MA,3,1\n", "MA,3,1\r\r", "\r"}) EXPECT_EQ(dev.answer(bad, 0), Strings{"!"}) << bad;
  for (const char* bad : {"FOO,3", "MA,16,1", "MA,0,1", "MA,3,nan", "MA,3,1,2", "MA3,3,1", "PWR,10,1", "WA5,3,1",
                          "WV1,3,0", "WENCE,3,MAYBE", "SYSINF,2", "RP"})
    EXPECT_EQ(one(0, bad), "!") << bad;
}

TEST_F(Tm32Model, AChecksummingControllerWaitsForChecksumsOff) {
  std::string error;
  ASSERT_TRUE(dev.configure("ver", "!S\\s1.0", error));
  EXPECT_EQ(one(0, "WNV,VXA"), "!");
  EXPECT_EQ(one(0, "ver"), "!S 1.0");
  EXPECT_EQ(one(0, "8,CKS,OFF"), "~");
  EXPECT_EQ(one(0, "WNV,VXA"), "~");
  EXPECT_EQ(one(0, "INIT"), "~");
  EXPECT_EQ(one(0, "SYSINF,1"), "~1,2.37,15");
  dev.reset();  // a new host
  EXPECT_EQ(one(0, "INIT"), "!");
}

TEST_F(Tm32Model, FaultsChangeTheAnswers) {
  struct Case {
    Strings requests;
    const char* command;
    Strings replies;
  };
  const Case cases[] = {
      {{"refuse MA 3"}, "MA,3,1", {"!"}},
      {{"refuse MA 3"}, "MA,4,1", {"~"}},
      {{"refuse RS"}, "RS,9", {"!"}},
      {{"refuse S 2"}, "S2", {"!"}},
      {{"mute RP"}, "RP,3", {}},
      {{"refuse MR 3 0"}, "MR,3,1", {"!"}},
      {{"refuse MR * 1"}, "MR,3,1", {"~"}},
      {{"echo RP 3 9"}, "RP,3", {"~9,0.000"}},
      {{"nocomma RS *"}, "RS,3", {"~30"}},
      {{"value RS 3 PK"}, "RS,3", {"~3,PK"}},
      {{"value RS 3 PK"}, "RS,4", {"~4,0"}},
      {{"setbits 3 0x806"}, "RS,3", {"~3,806"}},
      {{"setbits 3 0xC00", "clearbits 3 0x400"}, "RS,3", {"~3,800"}},
      {{"busy 3 on"}, "RBUSY,3", {"~3,1"}},
      {{"busy 3 on", "busy 3 off"}, "RBUSY,3", {"~3,0"}},
      {{"absent 5 on"}, "RVER,5", {"!"}},
      {{"dio 3 6"}, "RDIO,3", {"~3,6"}},
      {{"refuse RP", "clear"}, "RP,3", {"~3,0.000"}},
  };
  for (const Case& c : cases) {
    SimTm32 fresh("tm32");
    for (const std::string& r : c.requests) ASSERT_EQ(control(fresh, r).error, "") << r;
    EXPECT_EQ(fresh.answer(std::string(c.command) + "\r", 0), c.replies) << c.command;
  }
}

// A refusal or silence that lets the next commands of its kind through first: a move that goes
// and the one after it that does not.
TEST_F(Tm32Model, AFaultMayLetCommandsThroughFirst) {
  request("refuse MR 3 1");
  request("mute MA * 2");
  EXPECT_EQ(one(0, "MR,4,1"), "~") << "another channel counts for nothing";
  EXPECT_EQ(one(0, "MR,3,1"), "~");
  EXPECT_EQ(one(0, "MR,3,-1"), "!");
  EXPECT_EQ(one(0, "MR,3,-1"), "!");
  EXPECT_EQ(one(0, "MA,3,0"), "~");
  EXPECT_EQ(one(0, "MA,5,0"), "~");
  EXPECT_EQ(dev.answer("MA,3,1\r", 0), Strings{});
}

// ---- the mirror turret ring on a power output ----

TEST_F(Tm32Model, ATurretRingTurnsWithItsPowerAndShowsItsDetents) {
  request("turret 14 on");  // at detent 3
  play({{0, "RS,14", "~14,6"},  {0, "PWR,14,1.0000", "~"}, {0.1, "RS,14", "~14,0"}, {0.2, "RS,14", "~14,6"},
        {0.3, "RS,14", "~14,0"}, {0.6, "RS,14", "~14,26"},  // detent 0: the middle limit too
        {0.7, "PWR,14,0.0000", "~"}, {5, "RS,14", "~14,0"}, {5, "PWR,14,-1.0000", "~"}, {5.1, "RS,14", "~14,26"},
        {5.3, "RS,14", "~14,6"}, {5.3, "PWR,14,2.0000", "~"}, {9, "RS,14", "~14,6"}});
  SimReply reply = control(dev, "channel 14");
  ASSERT_EQ(reply.lines.size(), 1u);
  EXPECT_NE(reply.lines[0].find(" detent=5.00 stuck=0 homing=0"), std::string::npos) << reply.lines[0];
}

TEST_F(Tm32Model, LimitTypesStopTheTurningRing) {
  request("turret 13 on 1");
  // Type 3: the next detent, and there it waits for the power to be written again.
  play({{0, "WLIME,13,3", "~"}, {0, "PWR,13,1.0000", "~"}, {0.1, "RS,13", "~13,0"}, {1, "RS,13", "~13,6"},
        {1, "PWR,13,1.0000", "~"}, {1.1, "RS,13", "~13,0"}, {1.5, "RS,13", "~13,6"}});
  EXPECT_NE(control(dev, "channel 13").lines.at(0).find(" detent=3.00 "), std::string::npos);
  // Type 8: detent 0, forwards or backwards.
  play({{2, "WLIME,13,8", "~"}, {2, "PWR,13,1.0000", "~"}, {2.3, "RS,13", "~13,0"}, {3, "RS,13", "~13,26"},
        {3, "WLIME,13,0", "~"}, {3, "PWR,13,1.0000", "~"}, {3.1, "RS,13", "~13,0"}, {3.1, "WLIME,13,8", "~"},
        {3.1, "PWR,13,-1.0000", "~"}, {4, "RS,13", "~13,26"}});
}

TEST_F(Tm32Model, HomeTurnsTheRingToDetentZeroWhileBusy) {
  request("turret 15 on 4");
  play({{0, "HOME,15", "~"}, {0.1, "RS,15", "~15,1"}, {0.2, "RBUSY,15", "~15,1"}, {0.4, "RS,15", "~15,26"},
        {0.4, "RBUSY,15", "~15,0"}, {1, "HOME,15", "~"}, {1, "RS,15", "~15,26"}});
}

TEST_F(Tm32Model, AStuckRingStaysBetweenDetents) {
  // The requests too act at chosen times, not at the machine's.
  double now = 0;
  dev.setClock([&now] { return now; });
  request("turret 14 on 2");
  request("turret 14 stuck");
  play({{0, "PWR,14,1.0000", "~"}, {1, "RS,14", "~14,0"}, {1, "HOME,14", "~"}, {30, "RS,14", "~14,1"}});
  now = 30;
  request("turret 14 on");  // free again, where it stood
  std::string line = control(dev, "channel 14").lines.at(0);
  EXPECT_NE(line.find(" detent=2.50 stuck=0 homing=1"), std::string::npos) << line;
  // Freed, it goes on homing.
  now = 30.1;
  line = control(dev, "channel 14").lines.at(0);
  EXPECT_NE(line.find(" detent=3.00 stuck=0 homing=1"), std::string::npos) << line;
  request("turret 14 stuck");
  request("clear");
  EXPECT_NE(control(dev, "channel 14").lines.at(0).find(" stuck=0 "), std::string::npos);
  request("turret 14 off");
  EXPECT_EQ(one(40, "RS,14"), "~14,0");
  EXPECT_EQ(control(dev, "channel 14").lines.at(0).find(" detent="), std::string::npos);
}

TEST_F(Tm32Model, BadRequestsAndOptionsAreRefused) {
  for (const char* r : {"refuse", "echo RP 3", "echo RP 16 4", "value RS 3", "setbits 3 0x1", "setbits 0 0x2",
                        "busy 3 maybe", "travel 3 5 1", "rtlog -1", "counts 3 x", "channel 16", "ver", "turret 10 on",
                        "turret 14", "turret 14 maybe", "turret 14 on 6", "turret 14 stuck", "turret 14 off 2", "refuse MR 3 x",
                        "mute MR 3 -1", "refuse MR 3 1 2"}) {
    std::string error = control(dev, r).error;
    EXPECT_NE(error, "") << r;
    EXPECT_NE(error, "unknown request") << r;
  }
  std::string error;
  for (const char* o : {"eprom=x", "travel=5:1", "travel=5", "rtlog=-2", "firmware=", "ver="})
    EXPECT_FALSE(dev.configure(std::string(o).substr(0, std::string(o).find('=')),
                               std::string(o).substr(std::string(o).find('=') + 1), error))
        << o;
  EXPECT_TRUE(dev.configure("eprom", "3.07", error));
  EXPECT_EQ(one(0, "RVER,15"), "~15,3.07");
}

// ---- the device in qvsim ----

class QvsimTm32 : public ::testing::Test {
 protected:
  void SetUp() override {
    rktest::writeProcessIni("[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_TM32) + " Timeout = 1000\n");
    sim = std::make_unique<rktest::QvsimProcess>(dir.path() / "sim", Strings{"tm32,rtlog=2,ver=!S\\sTM32"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
    reopen();
  }
  // A new host connection in place of the current one.
  void reopen() {
    USBCTL_vCloseDevice(dev);
    dev = USBCTL_iOpenDevice(&USBCTL_GUID_TM32, 0);
    ASSERT_NE(dev, nullptr);
  }
  void TearDown() override {
    USBCTL_vCloseDevice(dev);
    unsetenv("RK200_USB_SIM_DIR");
  }
  std::string exchange(const std::string& command) {
    char reply[129];
    if (USBCTL_iSendCommand(dev, command.c_str(), reply, 128, 0) != 0) return "(failed)";
    return reply;
  }

  rktest::TempDir dir;
  std::unique_ptr<rktest::QvsimProcess> sim;
  UsbDevice* dev = nullptr;
};

TEST_F(QvsimTm32, RepliesQueueSoThatAReadWithoutCommandTakesTheNext) {
  EXPECT_EQ(exchange("8,CKS,OFF\r"), "~");
  EXPECT_EQ(exchange("rtlog,3,1\r"), "~2");
  EXPECT_EQ(exchange(""), "1000.000");
  EXPECT_EQ(exchange(""), "1001.000");
  EXPECT_EQ(exchange(""), "~");
  EXPECT_EQ(exchange(""), "(failed)");  // nothing left: the read times out
  EXPECT_EQ(sim->transcript("tm32"), (Strings{"8,CKS,OFF\\r", "rtlog,3,1\\r"}));
}

TEST_F(QvsimTm32, EachOpenStartsInChecksumMode) {
  EXPECT_EQ(exchange("WNV,VXA\r"), "!");
  EXPECT_EQ(exchange("8,CKS,OFF\r"), "~");
  EXPECT_EQ(exchange("WNV,VXA\r"), "~");
  reopen();
  EXPECT_EQ(exchange("WNV,VXA\r"), "!");
  sim->ask("tm32.ver ~plain");  // its checksum mode from the next open on
  EXPECT_EQ(exchange("ver\r"), "~plain");
  EXPECT_EQ(exchange("WNV,VXA\r"), "!");
  reopen();
  EXPECT_EQ(exchange("WNV,VXA\r"), "~");
}

TEST(QvsimDefault, TheDefaultInstrumentHasTheStageMotorController) {
  rktest::TempDir dir;
  rktest::QvsimProcess sim(dir.path() / "sim", {});
  bool found = false;
  for (const std::string& line : sim.ask("devices"))
    found = found || line.find("tm32 tm32 usb/{34CEF5BF-3F51-4E40-B6E6-A17D3524FF79}-0") != std::string::npos;
  EXPECT_TRUE(found) << ::testing::PrintToString(sim.ask("devices"));
}

}  // namespace
