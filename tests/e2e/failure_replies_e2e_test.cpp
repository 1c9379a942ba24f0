// Failures answered as failures, end to end on the demo's configuration: qvsim serves every
// device, the cameras run on the simulated libraries, and each row asks qvsim for a fault,
// sends the command as the imaging client does, and checks the error reply and the state the
// controller reads back afterwards. Illuminator motors and a filter wheel whose move the stage
// motor controller refused or never answered, limits it refused, the laser interlock opening
// during a pulse, the focus board lost or silent, a camera speed out of range, a calibration
// scan whose return move was refused, and a stage move refused after another axis started.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/demo_instrument.h"
#include "tests/support/scan_stream.h"

namespace {

namespace fs = std::filesystem;
using rktest::ControllerClient;
using Strings = std::vector<std::string>;

using rktest::endsWith;
using rktest::lastWith;

class FailureReplies : public rktest::DemoLaserInstrument {};

// One fault: what qvsim is asked first, the command, the error it must answer (the reply's
// end: a streamed command sends its markers first), what is read back afterwards, and the
// next command once the fault is cleared.
struct Row {
  const char* item;
  Strings faults;          // qvsim requests before the command
  std::string command;
  Strings during;          // qvsim requests once the command has switched the laser on
  std::string reply;       // the reply's end
  std::string query;       // the state read back
  std::string state;       // its reply (a regular expression)
  std::string next;        // after qvsim's "clear" of the faulted devices: a command...
  std::string nextReply;   // ...and its reply
  std::string before = "";  // a command that sets the scene first, answered "\"
};

TEST_F(FailureReplies, FailuresAreAnsweredAsFailuresAndTheStateIsReadBack) {
  laserReady(1);
  laserReady(2);
  ASSERT_EQ(client_.request("SFIO_SET,0,1;", kReplySeconds), "\\");
  const std::string bias = client_.request("CAM_GETBIAS,3;", kReplySeconds);
  const std::string lost = "SEND_TRACE command failed.\n\\";
  // Depletion by laser 1 for 5 s, then two sequences of one event (laser 2) on camera 1,
  // imaged with laser 1 through the LASER shutter (mask 4: the third shutter of the lamp's path);
  // the lasers' channels follow the 4 filters of the excitation set 0.
  const std::string dssi = "CAM_SCANDSSI,1,1,50,5,1,50,0,1,0.05,5,4,0,0,0.01,4,0,2,1,5,50,0.01,2;";
  // The excitation wheel away from filter 1, where the filter set's activation sends it.
  ASSERT_EQ(client_.request("EX,3;", kReplySeconds), "\\");
  const std::vector<Row> rows = {
      // Illuminator motors: the position stays the one the controller reads back.
      {"4 field stop", {"tm32.refuse MA 7"}, "SET_FSTOP_APERTURE,50;", {},
       "!Field Stop Motor Exception: Tavimor Move Error\n\\", "GET_FSTOP_INFO;",
       R"(100\.000000,0\.000000,100\.000000\\)", "SET_FSTOP_APERTURE,50;", "51\\"},
      {"4 Kohler", {"tm32.mute MA 8"}, "SET_KC_POS,0;", {}, "!Kohler Critical Motor Exception: Tavimor Move Error\n\\",
       "GET_KC_INFO;", R"(-?1\.000000,0\.000000,1\.000000\\)", "SET_KC_POS,0;", "0\\"},
      {"4 CVF", {"tm32.refuse MA 9"}, "SET_CVF_POS,1;", {}, "!Broadband CVF Motor Exception: Tavimor Move Error\n\\",
       "GET_CVF_INFO;", R"(0\.000000,0\.000000,1\.000000\\)", "SET_CVF_POS,1;", "1\\"},
      {"4 limits", {"tm32.refuse WAL 7", "tm32.refuse WAR 7"}, "FI_SET_MOTOR_INFO,1,max,-1;", {},
       "!FI_SET_MOTOR_INFO: unable to set the limits of Field Stop Motor.\n\\", "GET_FSTOP_INFO;",
       R"(5[01]\.[0-9]+,0\.000000,100\.000000\\)", "SET_FSTOP_APERTURE,100;", "100\\"},
      // The field stop fully open (at its maximum): the move back to 100% under the lowered
      // maximum is refused, and the old maximum is back (with -1 kept it would stand at 101%).
      {"4 limits, move back", {"tm32.refuse MA 7"}, "FI_SET_MOTOR_INFO,1,max,-1;", {},
       "!Field Stop Motor Exception: Tavimor Move Error\n\\", "GET_FSTOP_INFO;",
       R"(100\.000000,0\.000000,100\.000000\\)", "SET_FSTOP_APERTURE,100;", "100\\"},
      // The set names the filters in the wheel: in use, though the wheel could not turn to its
      // filter 1 and reads as off its filters ("F" reads ND, EX, EM, EP).
      {"5 filter set", {"tm32.refuse MA 1"}, "SET_ACTV_FILT_SET,1,-1,-1;", {}, "1,0,0\\", "F;",
       R"(\d+,-1,1,\d+\\)", "EX,0;", "\\"},
      // The same for the emission wheel, sent off its filter 1 first.
      {"5 filter set, EM", {"tm32.refuse MA 3"}, "SET_ACTV_FILT_SET,-1,1,-1;", {}, "1,1,0\\", "F;",
       R"(\d+,\d+,-1,\d+\\)", "EM,0;", "\\", "EM,3;"},
      // The interlock opens during a pulse of ten minutes: the pulse ends at once (its reply
      // comes within the reply time), shutter closed.
      {"6 LASERSHUT", {}, "LASERSHUT,1,600;", {"pwx2.interlock open"},
       "!LASERSHUT: error encountered during laser operation.\n\\", "", "", "", ""},
      // The focus board: no reading is ever answered as "in focus".
      {"7 measure, silent", {"sfio.silence"}, "SFIO_MEASURE,0;", {}, "!" + lost, "", "", "SFIO_MEASURE,0;",
       "0.000000\\"},
      {"7 maintain, silent", {"sfio.silence"}, "SFIO_MAINTAIN,0;", {}, "!" + lost, "", "", "", ""},
      {"7 measure series, lost", {"sfio.lose"}, "SFIO_MEASURE,0,3;", {}, "!" + lost, "", "", "", ""},
      {"7 sample, lost", {"sfio.lose"}, "SFIO_SAMPLE,2,failed;", {}, "!" + lost, "", "", "", ""},
      {"7 set, Z refused", {"tm32.refuse MA 4"}, "SFIO_SET,0,1;", {}, "!Unable to position stage (SFIO_SET).\n\\",
       "C;", R"([-0-9.]+,[-0-9.]+,[-0-9.]+\\)", "SFIO_SET,0,1;", "\\"},
      // A speed out of range is refused before anything is formed from it, and not kept.
      {"10 speed INT_MIN", {}, "CAM_SETSPEED,3,-2147483648;", {},
       "!CAM_SETSPEED: invalid speed number (-2147483648) for camera 3.\n\\", "CAM_GETBIAS,3;", "", "", ""},
      {"10 speed -5", {}, "CAM_SETSPEED,3,-5;", {}, "!CAM_SETSPEED: invalid speed number (-5) for camera 3.\n\\",
       "CAM_GETBIAS,3;", "", "CAM_SETSPEED,3,1;", "\\"},
      // The calibration scans: their return move refused ends them with the stage's error.
      {"9 rotation", {"tm32.refuse MA 6"}, "CAM_SCANROT,1;", {}, "!Unable to position stage (CAM_SCANROT).\n\\", "", "",
       "", ""},
      {"9 gauge", {"tm32.refuse MA 6"}, "CAM_SCANGAUGE,1,1,1000;", {},
       "!Unable to position stage (CAM_SCANGAUGE).\n\\", "", "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.item);
    sim_->newCommands("pwx2");
    if (!r.before.empty()) {
      EXPECT_EQ(client_.request(r.before, kReplySeconds), "\\") << r.before;
    }
    for (const std::string& f : r.faults) sim_->ask(f);
    std::string reply;
    if (r.during.empty()) {
      reply = client_.request(r.command, kReplySeconds);
    } else {
      ASSERT_TRUE(client_.send(r.command));
      ASSERT_TRUE(laserShutterOpens());
      for (const std::string& d : r.during) sim_->ask(d);
      reply = client_.readToBackslash(kReplySeconds);
      EXPECT_TRUE(laserShutterClosed());
    }
    EXPECT_TRUE(endsWith(reply, r.reply)) << reply;
    if (!r.query.empty()) {
      const std::string state = client_.request(r.query, kReplySeconds);
      if (r.query == "CAM_GETBIAS,3;") EXPECT_EQ(state, bias);
      else EXPECT_TRUE(std::regex_match(state, std::regex(r.state))) << state;
    }
    for (const char* device : {"tm32", "pwx2", "sfio"}) sim_->ask(std::string(device) + ".clear");
    if (!r.faults.empty() && r.faults[0] == "sfio.lose") {
      sim_->ask("sfio.restore");
      EXPECT_EQ(client_.request("SFIO_OPEN;", kReplySeconds), "\\");
    }
    if (!r.during.empty()) laserReady(1);
    if (r.next.empty()) continue;
    // A controller that no longer answered may take a moment to be asked again.
    std::string after;
    EXPECT_TRUE(rktest::eventually([&] { return (after = client_.request(r.next, kReplySeconds)) == r.nextReply; },
                                   kReplySeconds))
        << r.next << ": " << after;
  }
  // Nothing of the refused gauge scan was kept.
  EXPECT_FALSE(fs::exists(root_ / "log" / "gauge_coords")) << "the gauge scan saved its conversion";

  // DSSI: the interlock opens during the depletion pulse; the scan ends with the error.
  const std::string sets = client_.request("SET_ACTV_FILT_SET,0,-1,-1;", kReplySeconds);
  ASSERT_NE(sets.front(), '!') << sets;
  laserReady(2);
  sim_->newCommands("pwx2");
  ASSERT_TRUE(client_.send(dssi));
  ASSERT_TRUE(laserShutterOpens());
  sim_->ask("pwx2.interlock open");
  rktest::ScanStream s = rktest::readScanStream(client_, [] {}, 0, kReplySeconds);
  EXPECT_TRUE(s.images.empty());
  EXPECT_TRUE(endsWith(s.reply, "SCANDSSI: error encountered during laser operation.\n\\")) << s.reply << s.why;
  EXPECT_EQ(s.reply.front(), '!') << s.reply;
  EXPECT_TRUE(laserShutterClosed());
  sim_->ask("pwx2.clear");
}

// AS1, RS1 and a visit to a stored point: the axis that started before another was refused is
// stopped, and the reply comes once it stands, with its position read back.
TEST_F(FailureReplies, AStageMoveRefusedAfterAnotherAxisStartedStopsIt) {
  ASSERT_EQ(client_.request("AXYZ,0,0,0;", kReplySeconds), "\\");
  ASSERT_EQ(client_.request("MP,10000,100,50;", kReplySeconds), "1,10000.00,100.00,50.00,1.00,-\\");
  struct Move {
    std::string command;
    std::string fault;
    std::string reply;
  };
  const Move moves[] = {
      {"AS1,-1,-1,-1,-1,10000,100,50;", "refuse MA 5", "!Unable to position stage (AS1).\n\\"},
      {"RS1,-1,-1,-1,-1,-10000,100,50;", "refuse MR 5", "!Unable to position stage (RS1).\n\\"},
      {"VP,1;", "refuse MA 5", "!Unable to position stage (VP).\n\\"},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.command);
    const std::string before = client_.request("C;", kReplySeconds);
    sim_->ask("tm32." + m.fault);
    EXPECT_EQ(client_.request(m.command, kReplySeconds), m.reply);
    sim_->ask("tm32.clear");
    // X stands where it was stopped, short of the target, and the client reads that place.
    const std::string at = client_.request("C;", kReplySeconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(client_.request("C;", kReplySeconds), at);
    double x = 0, y = 0, z = 0, x0 = 0, y0 = 0, z0 = 0;
    ASSERT_EQ(sscanf(at.c_str(), "%lf,%lf,%lf", &x, &y, &z), 3) << at;
    ASSERT_EQ(sscanf(before.c_str(), "%lf,%lf,%lf", &x0, &y0, &z0), 3) << before;
    EXPECT_GT(std::abs(x - x0), 0) << at;
    EXPECT_LT(std::abs(x - x0), 10000) << at;
    EXPECT_EQ(y, y0);
    EXPECT_EQ(z, z0);
    // The X motor is not busy (status bit 0x1).
    const std::string channel = sim_->ask("tm32.channel 6").at(0);
    const size_t status = channel.find(" status=0x");
    ASSERT_NE(status, std::string::npos) << channel;
    EXPECT_EQ(std::stoul(channel.substr(status + 10), nullptr, 16) & 1u, 0u) << channel;
  }
}

}  // namespace
