// Device failures of the light path that scans and pulses used to answer as success, end to end
// on the demo instrument: a filter-wheel move the stage motor controller refuses, the IO
// board refusing the shutters, a laser that stops emitting or an interlock that opens, a pulse
// of a laser that is not there, a Z that does not arrive until the client's "X" or the stage
// controller's silence ends the wait. Each row asks qvsim for the fault (before the command or
// once it runs), sends the command as the imaging client does, and checks the error form (a
// scan: its start, no image through the failed set-up, "E", then "!" and the text), nothing
// sent to the stage after a wait that ended early stopped it, the shutters read back closed,
// the wheels read back ("F;") and the controller still serving.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/demo_instrument.h"
#include "tests/support/scan_stream.h"

namespace {

using rktest::endsWith;
using Strings = std::vector<std::string>;

// Every shutter of a "GET_ILL_SHUTTERS;" or "GET_CAM_SHUTTERS;" reply closed.
bool allClosed(const std::string& reply) {
  const std::string flags = rktest::openFlags(reply);
  return !flags.empty() && flags.find("=1") == std::string::npos;
}

struct Row {
  const char* item;
  Strings faults;       // qvsim requests before the command
  std::string command;  // a scan (its stream is read) or a plain command
  Strings during;       // qvsim requests once the command has run for a moment
  std::string reply;    // how the error ends
  bool scan;
  std::string wheels;   // "F;" afterwards (a regular expression), "" to skip
  std::string close = "";  // once the fault is cleared: closes what the device kept open
  bool clientAbort = false;  // the client's "X" once the command has run for a moment
  size_t images = 0;         // images streamed before the failure (rows without "during")
  bool zStops = false;       // a wait for Z (channel 4) ends early: no move at all after it
  Strings orReplies = {};    // other endings as true to the fault (where in the scan it lands)
};

// The moves among the stage motor controller's commands once the wait for Z (channel 4) has
// begun (its first status read after Z's move); *waited tells whether it began, *stopped
// whether Z was told to stop after it.
Strings movesAfterZWait(const Strings& sent, bool* waited, bool* stopped) {
  Strings moves;
  *waited = *stopped = false;
  // The wait is the status polls of Z after its move: the idle supervision's sweep reads Z's
  // status too, and may come first.
  bool zMoved = false;
  for (const std::string& c : sent) {
    if (c.rfind("MA,4,", 0) == 0 || c.rfind("MR,4,", 0) == 0) zMoved = true;
    if (zMoved && c == "RS,4") *waited = true;
    if (*waited && c == "S4") *stopped = true;
    if (*waited && (c.rfind("MA,", 0) == 0 || c.rfind("MR,", 0) == 0)) moves.push_back(c);
  }
  return moves;
}

// The rows run in three parts, each on a fresh instrument, so that each ends well within a
// test's time-out on a loaded machine; every row starts from the wheel at 0 and ends with its
// faults cleared, whatever ran before it.
struct Part {
  const char* name;
  size_t first, end;  // the rows [first, end)
};

void PrintTo(const Part& h, std::ostream* os) { *os << h.name; }

class DroppedStatusIllumination : public rktest::DemoLaserInstrument, public ::testing::WithParamInterface<Part> {};

TEST_P(DroppedStatusIllumination, LightPathFailuresEndTheOperationWithTheirError) {
  // The lasers' channels follow the 4 filters of the excitation set 0.
  const std::string sets = client_.request("SET_ACTV_FILT_SET,0,-1,-1;", kReplySeconds);
  ASSERT_NE(sets.front(), '!') << sets;
  laserReady(1);
  laserReady(2);
  // Each scan's first wave asks for excitation filter 1; the wheel (channel 1) stands at 0.
  const Strings refuseEx{"tm32.refuse MA 1"};
  const std::string ex0 = R"(\d+,0,\d+,\d+\\)";
  // One sequence: activation through excitation filter 1 and shutter 1 (mask 1), then one
  // reporter channel.
  const std::string samr = "CAM_SCANSAMR,1,0,1,0.05,5,1,1,0,0.01,1,1,2,1,1,0.02,1,2;";
  const std::vector<Row> rows = {
      // A refused excitation wheel: no image, the error names the wheel, the wheel reads the
      // filter it stands at.
      {"OAI", refuseEx, "CAM_SCANOAI,0,0,0,4,0.5,0,0,1,1,0,0,0.02,1,-1,1,1,0;", {},
       "!CAM_SCANOAI: unable to move the Excitation filter wheel.\n\\", true, ex0},
      {"ZWT", refuseEx, "CAM_SCANZWT,0,0,1,3,0.5,1,1,2,1,0,0,0.02,1,-1,1,0,0,0,0.02,1,-1,1,1,0;", {},
       "!CAM_SCANZWT: unable to move the Excitation filter wheel.\n\\", true, ex0},
      {"PK", refuseEx, "CAM_SCANPK,1,0.02,1,1,-1,1,0,0,0,1,0,0.01,0,3,1,2,3,0.6,0,5,0,0,1,0;", {},
       "!CAM_SCANPK: unable to move the Excitation filter wheel.\n\\", true, ex0},
      {"FASTPK", refuseEx, "CAM_FASTPK,1,0.02,1,0,-1,1,0,0,0,1,0,0.01,0,3,1,2,3,0.6,0,5,0,0,1,0;", {},
       "!CAM_FASTPK: unable to move the Excitation filter wheel.\n\\", true, ex0},
      {"SAMR", refuseEx, samr, {}, "!SCANSAMR: unable to move the Excitation filter wheel.\n\\", true, ex0},
      // The IO board refuses to open, or to close, SAMR's activation shutter (EX, its shutter
      // channel 1): no reporter image is taken, the lamp never open behind it.
      {"SAMR activation open", {"qvio.fail wrb(4,0,1)"}, samr, {},
       "!SCANSAMR: unable to open the activation shutters.\n\\", true, ""},
      {"SAMR activation close", {"qvio.fail wrb(4,0,0)"}, samr, {}, "!SCANSAMR: unable to close the EX shutter.\n\\",
       true, "", "CI,1;"},
      // The laser stops emitting while its shutter is open: the pulse ends with its error.
      {"LASERSHUT", {}, "LASERSHUT,1,20;", {"pwx2.emission 1 never"},
       "!LASERSHUT: error encountered during laser operation.\n\\", false, ""},
      // DSSI without depletion: the interlock opens during the pulses and the images between
      // them, or the module falls silent; the scan's error, never an abort acknowledgement.
      {"DSSI interlock", {}, "CAM_SCANDSSI,1,-1,0,0,1,50,0,1,0.05,5,4,0,0,0.01,4,0,2,1,5,50,0.01,2;",
       {"pwx2.interlock open"}, "!SCANDSSI: error encountered during laser operation.\n\\", true, ""},
      // The module's shutters are its own: silent before the scan sets or opens them, the scan
      // ends there (a loaded machine may get that far before the silence).
      {"DSSI silent", {}, "CAM_SCANDSSI,1,-1,0,0,1,50,0,1,0.05,5,4,0,0,0.01,4,0,2,1,5,50,0.01,2;",
       {"pwx2.silence"}, "!SCANDSSI: error encountered during laser operation.\n\\", true, "", "", false, 0, false,
       {"!SCANDSSI: unable to set the active shutters.\n\\", "!SCANDSSI: unable to open the active shutters.\n\\"}},
      // The event pulse of a laser the module does not have: no light reached the sample, so
      // no image follows the pre-event one.
      {"PK pulse", {}, "CAM_SCANPK,1,0.02,0,1,-1,0,0,0,0,9,0,0.01,0,3,1,1,3,0.6,0,5,0,0,1,0;", {},
       "!CAM_SCANPK: the pulse of laser 9 failed.\n\\", true, ex0, "", false, 1},
      {"FASTPK pulse", {}, "CAM_FASTPK,1,0.02,0,0,-1,0,0,0,0,9,0,0.01,0,3,1,1,3,0.6,0,5,0,0,1,0;", {},
       "!CAM_FASTPK: the pulse of laser 9 failed.\n\\", true, ex0, "", false, 1},
      // Z (channel 4) does not arrive at the scan's first plane: the client's "X" or the stage
      // controller falling silent ends the wait, the scan ends there with that reason, no image,
      // and Z is sent nowhere after its stop.
      {"ZWT Z ended by the client", {"tm32.busy 4 on"}, "CAM_SCANZWT,0,0,1,3,0.5,1,1,1,0,0,0,0.02,1,-1,0,1,0;", {},
       "ended by the client.\n\\", true, ex0, "", true, 0, true},
      {"ZWT Z silent controller", {"tm32.busy 4 on"}, "CAM_SCANZWT,0,0,1,3,0.5,1,1,1,0,0,0,0.02,1,-1,0,1,0;",
       {"tm32.silence"}, "ended because the stage controller does not answer.\n\\", true, "", "", false, 0, true},
      {"OAI Z ended by the client", {"tm32.busy 4 on"}, "CAM_SCANOAI,0,0,0,4,0.5,1,1,1,0,0,0,0.02,1,-1,0,1,0;", {},
       "ended by the client.\n\\", true, ex0, "", true, 0, true},
      {"OAI Z silent controller", {"tm32.busy 4 on"}, "CAM_SCANOAI,0,0,0,4,0.5,1,1,1,0,0,0,0.02,1,-1,0,1,0;",
       {"tm32.silence"}, "ended because the stage controller does not answer.\n\\", true, "", "", false, 0, true},
  };
  ASSERT_LT(GetParam().first, rows.size());
  for (size_t i = GetParam().first; i < std::min(GetParam().end, rows.size()); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.item);
    ASSERT_EQ(client_.request("EX,0;", kReplySeconds), "\\");
    sim_->newCommands("pwx2");
    sim_->newCommands("tm32");
    for (const std::string& f : r.faults) sim_->ask(f);
    // What the stage motor controller has heard of the command so far.
    Strings stageHeard;
    ASSERT_TRUE(client_.send(r.command));
    // The fault, or the client's "X", once the scan waits for Z (the move to its first plane
    // sent, its status asked after it), once a scan has started, or once the pulse's light is
    // on.
    const bool zStays = std::find(r.faults.begin(), r.faults.end(), "tm32.busy 4 on") != r.faults.end();
    const bool midway = !r.during.empty() || r.clientAbort;
    auto fault = [&] {
      for (const std::string& d : r.during) sim_->ask(d);
      if (r.clientAbort) {
        EXPECT_TRUE(client_.send("X"));
      }
    };
    if (midway && (zStays || !r.scan)) {
      ASSERT_TRUE(zStays ? rktest::waitsForMotor(*sim_, 4, kReplySeconds, &stageHeard) : laserShutterOpens())
          << ::testing::PrintToString(stageHeard);
      fault();
    }
    std::string reply;
    if (r.scan) {
      // A scan's fault comes once it is under way: at its first image the laser's part may
      // already be over on a loaded machine.
      rktest::ScanStream s = rktest::readScanStream(client_, [] {}, 0, kReplySeconds, [&] {
        if (midway && !zStays) fault();
      });
      EXPECT_TRUE(s.why.empty()) << s.why;
      EXPECT_TRUE(s.started);
      EXPECT_TRUE(s.ended);
      EXPECT_EQ(s.aborted, r.clientAbort) << "an abort acknowledgement only for the client's X";
      if (r.during.empty() || r.zStops) {
        EXPECT_EQ(s.images.size(), r.images);
      }
      reply = s.reply;
    } else {
      reply = client_.readToBackslash(kReplySeconds);
    }
    EXPECT_TRUE(endsWith(reply, r.reply) || std::any_of(r.orReplies.begin(), r.orReplies.end(),
                                                        [&](const std::string& e) { return endsWith(reply, e); }))
        << reply;
    if (r.zStops) {
      bool waited = false, stopped = false;
      Strings sent = stageHeard;
      for (const std::string& c : sim_->newCommands("tm32")) sent.push_back(c);
      EXPECT_EQ(movesAfterZWait(sent, &waited, &stopped), Strings{}) << ::testing::PrintToString(sent);
      EXPECT_TRUE(waited) << ::testing::PrintToString(sent);
      // A silent controller takes no stop; one that answers is told to stop Z.
      if (r.clientAbort) {
        EXPECT_TRUE(stopped) << ::testing::PrintToString(sent);
      }
    } else if (!r.during.empty()) {
      EXPECT_TRUE(laserShutterClosed());
    }
    for (const char* device : {"tm32", "qvio", "pwx2"}) sim_->ask(std::string(device) + ".clear");
    sim_->ask("pwx2.answer");
    sim_->ask("tm32.answer");
    if (!r.close.empty()) {
      EXPECT_EQ(client_.request(r.close, kReplySeconds), "\\");
    }
    if (!r.wheels.empty()) {
      const std::string wheels = client_.request("F;", kReplySeconds);
      EXPECT_TRUE(std::regex_match(wheels, std::regex(r.wheels))) << wheels;
    }
    const std::string ill = client_.request("GET_ILL_SHUTTERS;", kReplySeconds);
    EXPECT_TRUE(allClosed(ill)) << ill;
    const std::string cam = client_.request("GET_CAM_SHUTTERS;", kReplySeconds);
    EXPECT_TRUE(allClosed(cam)) << cam;
    EXPECT_TRUE(controller_.running());
    if (!r.during.empty() && !r.zStops) {
      // The module back: the lasers are switched on again for the next row.
      EXPECT_TRUE(rktest::eventually([&] { return client_.request("LASER_CONNECT;", kReplySeconds) == "\\"; },
                                     kReplySeconds));
      laserReady(1);
      laserReady(2);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DroppedStatusIllumination,
                         ::testing::Values(Part{"rows_1_to_6", 0, 6}, Part{"rows_7_to_11", 6, 11},
                                           Part{"rows_12_on", 11, SIZE_MAX}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
