// A light the controller could not switch off is switched off as soon as its device takes
// commands again, and a scan lit by the light engine ends when the engine's line is lost.
// The demo instrument on qvsim: the laser module refuses the close of its shutter (a scan's
// end, a timed opening, the alternate shutter of a scan's pulses), and later takes it again:
// the shutter closes without a command of the client's, and the shutter list says it is open
// until then; a laser's standby it refuses is done the same way, the laser powered in the
// laser status until then, unless the laser is used meanwhile: then it stays on. The light
// engine, the light source of the excitation set "Fixed", loses its line after a scan's first
// image: the scan ends there with its error, and once the line is back the engine is switched
// off; a scan begun right after the line's return runs through.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/demo_instrument.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/scan_stream.h"

namespace {

using rktest::ControllerClient;
using rktest::ScanStream;

class OwedClose : public rktest::DemoLaserInstrument {
 protected:
  // The demo's second extra excitation set lit by the light engine.
  void prepare() override {
    std::string ini = rktest::readFile(iniPath());
    const std::string lamp = "Filter Set Name = Fixed\nLight Source Type = 100\n";
    const size_t at = ini.find(lamp);
    ASSERT_NE(at, std::string::npos);
    ini.replace(at, lamp.size(), "Filter Set Name = Fixed\nLight Source Type = 101\n");
    rktest::writeFile(iniPath(), ini);
  }
  std::string state(const std::string& device) { return sim_->ask(device + ".state").at(0); }
  std::string flags(ControllerClient& client) { return rktest::openFlags(client.request("GET_ILL_SHUTTERS;")); }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// ---- a refused close of the laser shutter ----

struct RefusedClose {
  const char* name;
  const char* command;
  bool scan;
  const char* reply;
  int lasers;         // lasers 1.. the command needs ready
  const char* fault;  // what the module is asked to do: refuse or leave unanswered
};

TEST_F(OwedClose, ARefusedLaserCloseIsDoneOnceTheModuleTakesIt) {
  const RefusedClose rows[] = {
      // Shutter type 3: the laser shutter (mask 4) open through 3 planes at 2 time points.
      {"zwt", "CAM_SCANZWT,0,3,1,3,0.5,0,0,1,0,0,0,0.05,1,-1,4,2,0;", true,
       "!CAM_SCANZWT: unable to close the LASER shutter.\n\\", 1, "fail wss,0 after wss,1"},
      {"lasershut", "LASERSHUT,1,1;", false, "!LASERSHUT: error encountered during laser operation.\n\\", 1,
       "fail wss,0 after wss,1"},
      // Imaged with laser 1 (channel 4, mask 4), two sequences of one event of laser 2 (channel
      // 5), pulsed through its alternate shutter: the scan's last close is refused.
      {"dssi", "CAM_SCANDSSI,1,-1,0,0,1,50,0,1,0.05,5,4,0,0,0.01,4,0,2,1,5,50,0.01,2;", true,
       "!SCANDSSI: unable to close the LASER shutter.\n\\", 2, "fail wss,0 after wss,2"},
      // The same close left unanswered.
      {"dssi_unanswered", "CAM_SCANDSSI,1,-1,0,0,1,50,0,1,0.05,5,4,0,0,0.01,4,0,2,1,5,50,0.01,2;", true,
       "!SCANDSSI: unable to close the LASER shutter.\n\\", 2, "after wss,2 silence -1 wss,0"},
  };
  for (const RefusedClose& row : rows) {
    SCOPED_TRACE(row.name);
    for (int n = 1; n <= row.lasers; ++n) laserReady(n);
    sim_->ask(std::string("pwx2.") + row.fault);
    ASSERT_TRUE(client_.send(row.command));
    std::string reply;
    if (row.scan) {
      ScanStream s = rktest::readScanStream(client_, [] {}, 0, kReplySeconds);
      EXPECT_TRUE(s.why.empty()) << s.why;
      EXPECT_TRUE(s.ended);
      reply = s.reply;
    } else {
      reply = client_.readToBackslash(kReplySeconds);
    }
    EXPECT_EQ(reply, row.reply);
    // Open while the module refuses, and said so.
    EXPECT_NE(field(state("pwx2"), "shutters"), "0") << state("pwx2");
    EXPECT_TRUE(has(flags(client_), "LASER=1")) << flags(client_);
    sim_->ask("pwx2.clear");
    // Closed by the controller itself once the module takes the close.
    EXPECT_TRUE(rktest::eventually([&] { return field(state("pwx2"), "shutters") == "0"; }, kReplySeconds))
        << state("pwx2");
    // A module that did not answer closes as a whole when it answers again; the shutter's
    // record takes the close on the controller's next pass.
    EXPECT_TRUE(rktest::eventually([&] { return has(flags(client_), "LASER=0"); }, kReplySeconds)) << flags(client_);
  }
}

// ---- a refused standby of a laser ----

struct RefusedStandby {
  const char* name;
  const char* use;    // what the client does with laser 1 while its standby is owed; "" nothing
  const char* reply;  // its reply; "" a pulse's, the controller's clock at its end
};

TEST_F(OwedClose, ARefusedStandbyKeepsTheLaserOnUntilTheModuleTakesItOrTheLaserIsUsed) {
  const RefusedStandby rows[] = {
      {"unused", "", ""},
      // Used again, by a pulse or its selection: it stays on once the module takes commands.
      {"pulse", "LASERSHUT,1,0.1;", ""},
      {"selection", "SET_ACTIVE_LASER,1;", "1\\"},
  };
  // Channel c of the module emits.
  auto emitting = [&](int c) {
    return field(state("pwx2"), "emission").substr(2 * static_cast<size_t>(c - 1), 1) == "1";
  };
  // "powered" of laser 1 in the long laser status.
  auto powered = [&] {
    const std::string status = client_.request("GET_LASER_STATUS,1;", kReplySeconds);
    size_t at = 0;
    for (int comma = 0; comma < 4 && at != std::string::npos; ++comma) at = status.find(',', at + 1);
    return at == std::string::npos ? status : status.substr(at + 1, 1);
  };
  const std::regex pulseEnd(R"(\d+\.\d{6}\\)");
  for (const RefusedStandby& row : rows) {
    SCOPED_TRACE(row.name);
    laserReady(1);
    laserReady(2);
    ASSERT_TRUE(emitting(1) && emitting(2)) << state("pwx2");
    // Laser 2 is never used while its standby is owed: its off, done once the module takes
    // commands, shows that the pass that does the owed offs has come.
    sim_->ask("pwx2.fail wlee,1,0");
    sim_->ask("pwx2.fail wlee,2,0");
    (void)sim_->newCommands("pwx2");  // only what comes after the standby is asked for counts
    ASSERT_EQ(client_.request("SET_LASER_POWER,1,0.01;", kReplySeconds), "\\");
    ASSERT_EQ(client_.request("SET_LASER_POWER,2,0.01;", kReplySeconds), "\\");
    // The standbys were asked for and refused.
    std::vector<std::string> sent;
    ASSERT_TRUE(rktest::eventually(
        [&] {
          for (const std::string& c : sim_->newCommands("pwx2")) sent.push_back(c);
          return std::find(sent.begin(), sent.end(), "wlee,1,0") != sent.end() &&
                 std::find(sent.begin(), sent.end(), "wlee,2,0") != sent.end();
        },
        kReplySeconds));
    // Still emitting, and said so.
    EXPECT_TRUE(emitting(1)) << state("pwx2");
    EXPECT_EQ(powered(), "1");
    const bool used = row.use[0] != '\0';
    if (used) {
      const std::string reply = client_.request(row.use, kReplySeconds);
      if (row.reply[0]) EXPECT_EQ(reply, row.reply);
      else EXPECT_TRUE(std::regex_match(reply, pulseEnd)) << reply;
    }
    sim_->ask("pwx2.clear");
    // Switched off by the controller itself once the module takes it, laser 1 in the same pass
    // as laser 2 unless it was used: then it stays on, and pulses.
    EXPECT_TRUE(rktest::eventually([&] { return !emitting(2); }, kReplySeconds)) << state("pwx2");
    if (used) {
      EXPECT_TRUE(emitting(1)) << state("pwx2");
      EXPECT_EQ(powered(), "1");
      const std::string reply = client_.request("LASERSHUT,1,0.1;", kReplySeconds);
      EXPECT_TRUE(std::regex_match(reply, pulseEnd)) << reply;
    } else {
      EXPECT_TRUE(rktest::eventually([&] { return !emitting(1); }, kReplySeconds)) << state("pwx2");
      EXPECT_TRUE(rktest::eventually([&] { return powered() == "0"; }, kReplySeconds)) << powered();
    }
  }
}

// ---- the light engine's line lost during a scan ----

struct EngineLost {
  const char* name;
  const char* scan;
  size_t images;  // what the whole scan streams
  const char* reply;
  // The line is lost and back just before the scan, the engine's off refused meanwhile: the
  // scan, the first to send it a frame, takes it at once and streams every image.
  bool before;
};

TEST_F(OwedClose, AScanEndsWhenTheLightEngineIsLost) {
  const EngineLost rows[] = {
      // Lost and back, then each scan after it takes the engine again at once.
      {"oai", "CAM_SCANOAI,0,0,0,1,0,0,0,1,0,0,0,0.02,1,-1,1,40,0.5;", 40,
       "!CAM_SCANOAI: the light engine's line did not take its frames.\n\\", false},
      // One reporter channel of 300 images through the engine's output.
      {"samr", "CAM_SCANSAMR,1,0,1,0.05,5,1,1,0,0.01,0,1,0,0,0,0.05,1,300;", 300,
       "!SCANSAMR: the light engine's line did not take its frames.\n\\", false},
      // The engine's output (mask 1) open through 40 time points half a second apart.
      {"zwt", "CAM_SCANZWT,0,3,1,1,0,0,0,1,0,0,0,0.02,1,-1,1,40,0.5;", 40,
       "!CAM_SCANZWT: the light engine's line did not take its frames.\n\\", false},
      // The same through 3 time points: the engine's off, sent first on the dead line and then
      // on the line opened afresh, is no frame the engine missed.
      {"zwt after the return", "CAM_SCANZWT,0,3,1,1,0,0,0,1,0,0,0,0.02,1,-1,1,3,0.5;", 3, "\\", true},
  };
  ASSERT_EQ(client_.request("SET_ACTV_FILT_SET,2,-1,-1;", kReplySeconds), "2,0,0\\");
  for (const EngineLost& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.before) {
      sim_->ask("lcle.lose");
      EXPECT_EQ(client_.request("LLE_TRIGGER,0,0;", kReplySeconds),
                "!LLE_TRIGGER: Unable to communicate with remote device.\n\\");
      sim_->ask("lcle.restore");
    }
    ScanStream s = rktest::readScan(
        client_, row.scan, [&] { if (!row.before) sim_->ask("lcle.lose"); }, 0, kReplySeconds);
    EXPECT_TRUE(s.why.empty()) << s.why;
    EXPECT_TRUE(s.started);
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.reply, row.reply);
    if (row.before) {
      EXPECT_EQ(s.images.size(), row.images);
    } else {
      EXPECT_FALSE(s.images.empty());
      EXPECT_LT(s.images.size(), row.images);
      sim_->ask("lcle.restore");
    }
    // Switched off once its line is back, and its output then shows closed.
    EXPECT_TRUE(rktest::eventually([&] { return has(state("lcle"), " remote=1 ") && field(state("lcle"), "on").empty(); },
                                   kReplySeconds))
        << state("lcle");
    EXPECT_TRUE(rktest::eventually([&] { return has(flags(client_), "EX=0"); }, kReplySeconds)) << flags(client_);
  }
}

}  // namespace
