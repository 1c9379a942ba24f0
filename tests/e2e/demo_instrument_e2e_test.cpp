// The demo instrument under every move a newcomer may type, end to end: the controller on a
// copy of demo/ with qvsim's mechanics of demo/qvsim.requests. Every filter wheel goes to every
// stop from every other one, steps by one unit both ways from every stop and is homed again;
// the system test runs until "X"; the turret, the lens changer, the illuminator motors and the
// stage go to every position and to the ends of their travel. Every command answers as the
// docs say, nothing reaches the stage motor controller that it counts as a violation, and the
// controller still serves at the end. Then the client's numbers that no device takes: refused
// with the command's error, nothing on the wire.
#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/demo_instrument.h"
#include "tests/support/e2e_harness.h"

namespace {

using Strings = std::vector<std::string>;

class NewcomerOnTheDemo : public rktest::DemoInstrumentTest {
 protected:
  // The reply to command: exactly reply, or matching it as a regular expression when pattern.
  void expectReply(const std::string& command, const std::string& reply, bool pattern = false) {
    const std::string got = client_.request(command, kReplySeconds);
    if (pattern)
      EXPECT_TRUE(std::regex_match(got, std::regex(reply))) << command << " answered " << got;
    else
      EXPECT_EQ(got, reply) << command;
  }
  std::string stops() const {
    return std::to_string(nd_) + "," + std::to_string(ex_) + "," + std::to_string(em_) + ",0\\";
  }
  // However the moves went: nothing the stage motor controller counts as a violation, no
  // encoder error or shut-down, and the controller still serves.
  void expectStillServing() {
    EXPECT_EQ(violations(), 0) << violationLines();
    EXPECT_TRUE(controller_.running());
    const std::string log = controller_.out() + controller_.err();
    for (const char* fatal : {"Encoder error", "Shutting down"})
      EXPECT_EQ(log.find(fatal), std::string::npos) << fatal;
  }

  // The stops "F" reports: after start-up ND on its blank stop, EX and EM on their filter 1.
  int nd_ = 0, ex_ = 1, em_ = 1;
};

struct Wheel {
  const char* move;      // its move command
  const char* relative;  // its relative move
  int stops;
  int* stop;  // what "F" shows for it
};

// The moves of each motor kind are a test of their own, each on a fresh demo instrument, so
// that each ends well within a test's time-out on a loaded machine.
class EveryMove : public NewcomerOnTheDemo {
 protected:
  void moveWheel(const Wheel& w, int stop) {
    expectReply(std::string(w.move) + "," + std::to_string(stop) + ";", "\\");
    *w.stop = stop;
    expectReply("F;", stops());
  }
  const Wheel wheels[3] = {{"ND", "RND", 3, &nd_}, {"EX", "REX", 4, &ex_}, {"EM", "REM", 4, &em_}};
};

TEST_F(EveryMove, OfEveryFilterWheelWorksAndTheControllerGoesOn) {
  expectReply("F;", stops());
  // Every stop from every other one: the shorter way round goes both ways, also below the
  // home flag where start-up left the wheel.
  for (const Wheel& w : wheels)
    for (int from = 0; from < w.stops; ++from)
      for (int to = 0; to < w.stops; ++to)
        if (to != from) {
          moveWheel(w, from);
          moveWheel(w, to);
        }
  // A unit either way from every stop leaves the wheel between filters (-1 in "F"); the next
  // move goes from where it stands.
  for (const Wheel& w : wheels)
    for (int stop = 0; stop < w.stops; ++stop)
      for (const char* distance : {"-1", "1"}) {
        moveWheel(w, stop);
        expectReply(std::string(w.relative) + "," + distance + ";", "\\");
        *w.stop = -1;
        expectReply("F;", stops());
      }
  // Beyond the wheel's travel window (-14..+15 turns) a relative move is refused unsent.
  stageCommandsSent();
  expectReply("REX,1000;", "!REX,REM,RND: unable to move the requested filter wheel\n\\");
  for (const std::string& c : stageCommandsSent()) EXPECT_NE(c.rfind("MR,", 0), 0u) << c;
  // Homed again, with and without reading their offsets, from wherever they stand.
  for (const char* rehome : {"REHOME,1;", "REHOME,1,1;"}) {
    moveWheel(wheels[0], 2);
    expectReply(rehome, "\\");
    nd_ = 0, ex_ = 1, em_ = 1;
    expectReply("F;", stops());
  }
  expectStillServing();
}

TEST_F(EveryMove, OfTheTurretLensesIlluminatorAndStageWorksAndTheControllerGoesOn) {
  // The turret's detents, the lenses, the illuminator motors' ends.
  for (int p = 0; p < 6; ++p) {
    expectReply("MT_SET_POS," + std::to_string(p) + ";", "\\");
    expectReply("MT_GET_POS;", std::to_string(p) + "\\");
  }
  for (int lens = 0; lens < 3; ++lens) expectReply("LENS," + std::to_string(lens) + ";", "\\");
  for (const char* fi : {"SET_FSTOP_APERTURE,0;", "SET_FSTOP_APERTURE,100;", "SET_KC_POS,1;", "SET_KC_POS,0;",
                         "SET_CVF_POS,0;", "SET_CVF_POS,1;"})
    expectReply(fi, "[0-9]+\\\\", true);

  // The stage to both ends of each axis's travel.
  const struct {
    const char* command;
    const char* position;
  } ends[] = {{"AX,-12500;", "-12500.000,0.000,0.000\\"}, {"AX,12500;", "12500.000,0.000,0.000\\"},
              {"AXY,0,-12500;", "0.000,-12500.000,0.000\\"}, {"AY,12500;", "0.000,12500.000,0.000\\"},
              {"AXYZ,0,0,-500;", "0.000,0.000,-500.000\\"},  {"AZ,500;", "0.000,0.000,500.000\\"},
              {"AZ,0;", "0.000,0.000,0.000\\"}};
  for (const auto& e : ends) {
    expectReply(e.command, "\\");
    expectReply("C;", e.position);
  }
  expectStillServing();
}

TEST_F(EveryMove, OfTheSystemTestEndsOnXAndTheControllerGoesOn) {
  // The system test drives every motor between the ends of its travel until "X".
  stageCommandsSent();
  ASSERT_TRUE(client_.send("SYSTEST;"));
  Strings sent;
  ASSERT_TRUE(rktest::eventually(
      [&] {
        for (const std::string& c : stageCommandsSent()) sent.push_back(c);
        // A move of each wheel and of the X axis.
        for (const std::string motor : {"MA,1,", "MA,2,", "MA,3,", "MA,6,"})
          if (std::none_of(sent.begin(), sent.end(), [&](const std::string& c) { return c.rfind(motor, 0) == 0; }))
            return false;
        return true;
      },
      kReplySeconds));
  ASSERT_TRUE(client_.send("X"));
  const std::string ended = client_.readToBackslash(kReplySeconds);
  EXPECT_EQ(ended, std::string("\xFF\xFF\x01\x01\xFE\xFE\x02\x02!\\", 10));
  expectReply("INIT,XYZ;", "\\");

  // Still serving. "F" names the filter each wheel stands on where the test stopped it, or -1
  // between two, and each goes to its last filter from there.
  const std::string standing = client_.request("F;", kReplySeconds);
  ASSERT_EQ(sscanf(standing.c_str(), "%d,%d,%d,", &nd_, &ex_, &em_), 3) << standing;
  for (const Wheel& w : wheels) moveWheel(w, w.stops - 1);
  expectReply("AXYZ,100,200,0;", "\\");
  expectReply("C;", "100.000,200.000,0.000\\");
  expectStillServing();
}

}  // namespace

// Client numbers no device takes, each refused with its command's error before anything
// reaches the stage motor controller or the focus board; the controller goes on.
TEST_F(NewcomerOnTheDemo, NumbersBeyondWhatTheCommandTakesAreRefusedUnsent) {
  // The lasers ready: on, and a short pulse through.
  for (const char* n : {"1", "2"}) {
    expectReply(std::string("SET_LASER_POWER,") + n + ",20;", "\\");
    std::string reply;
    EXPECT_TRUE(rktest::eventually(
        [&] {
          reply = client_.request(std::string("LASERSHUT,") + n + ",0.001;", kReplySeconds);
          return !reply.empty() && reply[0] != '!';
        },
        kReplySeconds))
        << reply;
  }
  expectReply("SFIO_OPEN;", "\\");
  // No depletion, imaging channel c, one event of two images on laser 2 (channel 5).
  auto dssi = [](const std::string& c) {
    return "CAM_SCANDSSI,1,-1,0,0,1,50,0,1,0.05,5," + c + ",0,0,0.01,4,0,2,1,5,50,0.01,2;";
  };
  const std::string sweepSyntax = "!SYNTAX ERROR: use \"SFIO_ZSWEEP,zBegin,zEnd,dz,sweep_id\"\n\\";
  const struct {
    std::string command, reply;
  } rows[] = {
      // Channels below the excitation wheel's 4 stops are filters, from 4 on lasers 1, 2, ...
      {dssi("-2147483648"), "E!SCANDSSI: requested imaging laser -2147483651 is invalid.\n\\"},
      {dssi("2147483647"), "E!SCANDSSI: requested imaging laser 2147483644 is invalid.\n\\"},
      // Z's configured travel is -500..500, X's -12500..12500.
      {"WAL,Z,-2147483648;", "!Unable to change min position of the Z axis.\n\\"},
      {"WAL,Z,-500.001;", "!Unable to change min position of the Z axis.\n\\"},
      {"WAR,X,1e300;", "!Unable to change max position of the X axis.\n\\"},
      {"WAR,Y,12501;", "!Unable to change max position of the Y axis.\n\\"},
      {"RLZ;", "\\"},
      {"AZ,-1000000;", "!Unable to move outside of stage boundaries.\n\\"},
      // A step that overflows, and steps that never get to the end: towards -134 going down by
      // 1 they shrink and never pass it, from 460 down by 10 they climb.
      {"SFIO_ZSWEEP,10,-10,1e308,1;", sweepSyntax},
      {"SFIO_ZSWEEP,0,-200,1,down;", sweepSyntax},
      {"SFIO_ZSWEEP,480,0,10,up;", sweepSyntax},
  };
  stageCommandsSent();
  sim_->newCommands("sfio");
  for (const auto& row : rows) {
    expectReply(row.command, row.reply);
    for (const std::string& c : stageCommandsSent())
      for (const char* word : {"MA,", "MR,", "WAL,", "WAR,", "WP,"}) EXPECT_NE(c.rfind(word, 0), 0u) << row.command << ": " << c;
    EXPECT_EQ(sim_->newCommands("sfio"), Strings{}) << row.command;
  }
  // Within the configured travel a controller limit is taken, and widens again up to it.
  for (const char* limit : {"WAL,Z,-400;", "WAL,Z,-500;", "WAR,X,12500;"}) expectReply(limit, "\\");
  expectReply("RLZ;", "\\");
  expectReply("AZ,-500;", "\\");
  expectReply("C;", "0.000,0.000,-500.000\\");
  EXPECT_EQ(violations(), 0) << violationLines();
  EXPECT_TRUE(controller_.running());
}
