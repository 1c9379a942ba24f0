// How the stage's motions end on the demo instrument: a move sent while a timed "RXYZT" runs
// is waited for at the speeds the controller wrote for it, and ends where it was sent together
// with the timed move, and so does a move answered at once ("SYNC,0") while a move of another
// axis follows it; a stroke or an axis-group wait that the stage controller leaves
// unanswered answers its command's own error; and the client's "X" during a motor wait of the
// wheel speed test ends it as its documented abort does.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/demo_instrument.h"
#include "tests/support/e2e_harness.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kAbortAck("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8);

// The demo's stage moves take 15 s at most here, its X and Y axes' base velocity being 3 um/s;
// the tests slow Z down where a move of another axis has to find it still moving.
constexpr double kMotionSeconds = rktest::scaled(4);

class MotionEnds : public rktest::DemoInstrumentTest {
 protected:
  // Whether the motor on channel still moves: qvsim's busy bit.
  bool moves(int channel) {
    const std::string state = sim_->ask("tm32.channel " + std::to_string(channel)).at(0);
    return (std::stoi(field(state, "status"), nullptr, 16) & 0x1) != 0;
  }

  // Waits until the controller waits for the motor on channel after its move that begins with
  // move ("" any move of the channel): that move is the channel's last, and its status (poll)
  // has been asked polls times since (a wait polls without end while the motor stays busy).
  bool waitsAfter(int channel, const std::string& move, const std::string& poll = "RS", int polls = 5) {
    const std::string ch = "," + std::to_string(channel);
    Strings heard;
    return rktest::eventually(
        [&] {
          for (std::string& c : sim_->newCommands("tm32")) heard.push_back(std::move(c));
          const auto last = std::find_if(heard.rbegin(), heard.rend(), [&](const std::string& c) {
            return c.rfind("MA" + ch + ",", 0) == 0 || c.rfind("MR" + ch + ",", 0) == 0;
          });
          return last != heard.rend() && last->rfind(move, 0) == 0 && std::count(heard.rbegin(), last, poll + ch) >= polls;
        },
        kReplySeconds);
  }
};

// The timed move's ramps stay in force until the stage has stopped: an axis the timed move
// does not move runs at its base velocity meanwhile, and one it moves at the timed speed. The
// next move is sent once the controller's idle chores have looked whether the stage stopped
// (as the client's next command would come), and the client's next command is read once
// both motions have ended where they were sent, with no motor stopped on the way. An absolute
// move of one axis sends the others on to where the timed move sends them.
TEST_F(MotionEnds, AMoveSentDuringATimedMoveEndsWhereItWasSentAndSoDoesTheTimedMove) {
  const struct {
    const char* name;
    const char* timed;
    const char* then;
    int moving;      // the channel of the timed move still under way once then is answered (0: none)
    const char* at;  // the position once both have ended
  } rows[] = {
      // X's 45 um over 15 s; Y's 45 um at its base velocity take 15 s too.
      {"another_axis", "RXYZT,45,0,0,15;", "RY,45;", 6, "45.000,45.000,0.000\\"},
      // Y's 15 um over 5 s, then 30 um more at that speed from the end of the first: 15 s.
      {"same_axis", "RXYZT,0,15,0,5;", "RY,30;", 0, "45.000,90.000,0.000\\"},
      // An absolute move of Y after a timed move of Z: Z's 30 um over 10 s, and Y's 30 um at its
      // base velocity, which the timed move's ramps leave it, take 10 s.
      {"absolute_another_axis", "RXYZT,0,0,30,10;", "AY,120;", 4, "45.000,120.000,30.000\\"},
      // The same after a timed move of X: its 1000 um over 10 s, and Y's 30 um.
      {"absolute_after_x", "RXYZT,1000,0,0,10;", "AY,150;", 6, "1045.000,150.000,30.000\\"},
  };
  // Z as slow as X and Y when a timed move runs it at its base velocity.
  ASSERT_EQ(client_.request("SET_BASEVEL,Z,3;", kReplySeconds), "\\");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    stageCommandsSent();
    ASSERT_EQ(client_.request(row.timed, kReplySeconds), "\\");
    // The idle chores' look at the stage (its busy flags, which decide the ramps' return).
    ASSERT_TRUE(waitsAfter(5, "MR,5,", "RBUSY", 2));
    ASSERT_EQ(client_.request(row.then, kReplySeconds), "\\");
    if (row.moving) {
      EXPECT_TRUE(moves(row.moving)) << "the timed move no longer runs once " << row.then << " is answered";
    }
    EXPECT_EQ(client_.request("C;", kMotionSeconds), row.at);
    const std::string report = client_.request("?;", kReplySeconds);
    EXPECT_EQ(report.find("E,105"), std::string::npos) << report;
  }
  EXPECT_EQ(violations(), 0) << violationLines();
}

// A move answered at once ("SYNC,0"), then a move of another axis while the first runs: both
// end where they were sent, the first going on to its end; under a rotated conversion, which
// sends the moving axis on to a target of its own, too.
TEST_F(MotionEnds, AMoveOfAnotherAxisLetsAMoveAnsweredAtOnceEndWhereItWasSent) {
  const struct {
    const char* name;
    bool rotated;  // the client's axes turned by 10 degrees against the motors' from here on
    const char* first;
    int moving;  // the channel of the first move, still under way once then is answered
    const char* then;
    double at[3];  // the position once both have ended
  } rows[] = {
      // Z's 400 um take 10 s.
      {"absolute", false, "AZ,-400;", 4, "AX,100;", {100, 0, -400}},
      // Z's 300 um back take 7.5 s.
      {"relative", false, "RZ,300;", 4, "AY,100;", {100, 100, -100}},
      // The X motor's 900 um take 9 s; the Y motor follows X's target and the new Y.
      {"rotated", true, "AX,1000;", 6, "AY,200;", {1000, 200, -100}},
  };
  ASSERT_EQ(client_.request("SET_VELOCITY,X,100;", kReplySeconds), "\\");
  ASSERT_EQ(client_.request("SET_VELOCITY,Z,40;", kReplySeconds), "\\");
  ASSERT_EQ(client_.request("SYNC,0;", kReplySeconds), "\\");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.rotated) {
      std::string ini = rktest::readFile(iniPath());
      ini = std::regex_replace(ini, std::regex("Transform Type = 1"), "Transform Type = 2");
      ini = std::regex_replace(ini, std::regex("Camera Stage Angle = 0"), "Camera Stage Angle = 10");
      rktest::writeFile(iniPath(), ini);
      // Its reply is the error form whatever it read.
      ASSERT_EQ(client_.request("RELOAD_COORD_CAL;", kReplySeconds), "!\\");
    }
    ASSERT_EQ(client_.request(row.first, kReplySeconds), "\\");
    ASSERT_EQ(client_.request(row.then, kReplySeconds), "\\");
    EXPECT_TRUE(moves(row.moving)) << "the first move no longer runs once " << row.then << " is answered";
    // Its reply goes at once; the next command is read once the stage has stopped.
    ASSERT_EQ(client_.request("RESYNC;", kReplySeconds), "\\");
    const std::string at = client_.request("C;", kMotionSeconds);
    double x = NAN, y = NAN, z = NAN;
    ASSERT_EQ(std::sscanf(at.c_str(), "%lf,%lf,%lf", &x, &y, &z), 3) << at;
    // The stage motor controller takes targets to a thousandth of its units.
    EXPECT_NEAR(x, row.at[0], 0.01) << at;
    EXPECT_NEAR(y, row.at[1], 0.01) << at;
    EXPECT_NEAR(z, row.at[2], 0.01) << at;
    const std::string report = client_.request("?;", kReplySeconds);
    EXPECT_EQ(report.find("E,105"), std::string::npos) << report;
  }
  EXPECT_EQ(client_.request("SYNC,1;", kReplySeconds), "\\");
  EXPECT_EQ(violations(), 0) << violationLines();
}

// The stage controller stops answering during the wait of a command whose reply is still to
// come: the command answers its own error, not an empty one, and the stage serves again once
// the controller answers.
TEST_F(MotionEnds, AWaitTheStageControllerLeavesUnansweredIsTheCommandsError) {
  const struct {
    const char* name;
    const char* fault;
    const char* command;
    const char* reply;
  } rows[] = {
      // Silent from the start: the stroke's wait finds no controller.
      {"lmc", "tm32.silence", "LMC,7;", "!Unable to position stage (LMC).\n\\"},
      // Silent once the last axis's move has gone: the axis-group wait after the moves.
      {"as1", "tm32.after MA,4 silence", "AS1,-1,-1,-1,-1,100,100,0,-1,1;", "!Unable to position stage (AS1).\n\\"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim_->ask(row.fault);
    EXPECT_EQ(client_.request(row.command, kReplySeconds), row.reply);
    sim_->ask("tm32.restore");
    sim_->ask("tm32.clear");
    std::string position;
    EXPECT_TRUE(rktest::eventually(
        [&] {
          position = client_.request("C;", kReplySeconds);
          return !position.empty() && position[0] != '!';
        },
        kReplySeconds))
        << position;
  }
}

// The client's "X" while the command waits for a motor that stays busy (qvsim holds its busy
// bit once the move has gone): acknowledged at once, then the command's documented end. The
// wheel speed test answers as after a full run.
TEST_F(MotionEnds, AnXDuringAMotorWaitEndsTheOperationAsDocumented) {
  const struct {
    const char* name;
    const char* command;
    int channel;
    const char* move;    // the move after which the channel stays busy
    const char* before;  // what comes before the acknowledgement
    const char* reply;   // what comes after it
  } rows[] = {
      // The emission wheel (channel 3), the first move of its test.
      {"filtspdtst", "FILTSPDTST,1,1,3;", 3, "MA,3,", "", "\\"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string busy = "busy " + std::to_string(row.channel);
    stageCommandsSent();
    sim_->ask(std::string("tm32.after ") + row.move + " " + busy + " on");
    ASSERT_TRUE(client_.send(row.command));
    ASSERT_TRUE(waitsAfter(row.channel, row.move)) << controller_.out();
    ASSERT_TRUE(client_.send("X"));
    const std::string before(row.before);
    EXPECT_EQ(client_.readExactly(before.size() + kAbortAck.size(), kReplySeconds), before + kAbortAck);
    sim_->ask("tm32." + busy + " off");
    sim_->ask("tm32.clear");
    EXPECT_EQ(client_.readToBackslash(kReplySeconds), row.reply);
    EXPECT_TRUE(rktest::endsWith(client_.request("VERSION;", kReplySeconds), "\\"));
  }
  EXPECT_EQ(violations(), 0) << violationLines();
}

}  // namespace
