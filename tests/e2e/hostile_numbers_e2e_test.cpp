// Hostile numbers from the client and from the INI file, end to end on the simulated stage
// motor controller and IO board: each is refused or held to what the device takes, nothing
// that is no number or beyond its field reaches a device, and the controller keeps serving.
// Stored points, the filter entries of every form, the PK exposure at the IO board's
// sequencer, and the speed tables of the INI file.
#include <stdlib.h>

#include <climits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/scan_stream.h"
#include "tests/support/stage_sim.h"

namespace {

using rktest::ControllerClient;
using rktest::ScanStream;
using Strings = std::vector<std::string>;

const char kCameras[] = "Photosensor Type = 0\n[Camera]\nCamera Type = 99\n";
const char kOneLaser[] =
    "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 1\n"
    "[Laser 1]\nName = 488\nChannel = 1\nWavelength = 488\nBandpass = 4\nMaximum Power (mw) = 50\n";
// Two mirrors of the turret, without a motor: "SET_FILTER,MT" changes their entries.
const char kMirrors[] =
    "[Mirror Turret Motor]\nNumber of Filters = 2\nMirror1 = 0 DAPI 350 460 0\nMirror2 = 1 FITC 490 525 0\n";

class HostileNumbers : public rktest::ControllerTest {
 protected:
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", std::vector<std::string>{"tm32", "qvio"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
  }
  void TearDown() override { unsetenv("RK200_USB_SIM_DIR"); }

  // The demo's kind of instrument: the stage on the simulated controller, the IO board as
  // the MIC, one emulated camera, the scan wheels, a laser and the mirror list. xMore, yMore
  // and zMore open the axes' sections (their keys win).
  ControllerClient startInstrument(const std::string& xMore = "", const std::string& yMore = "",
                                   const std::string& zMore = "") {
    rktest::writeEmulatorImage(root.path(), 64, 64, 1000);
    port = rktest::freeTcpPort();
    launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
                   std::to_string(port) + "\nKeypad Type = 0\n" + kCameras + kOneLaser + kMirrors +
                   rktest::kScanFilterWheels + rktest::stageAxesIni(xMore, yMore, zMore) + "[USB Devices]\n" +
                   USBCTL_sGuidText(USBCTL_GUID_TM32) + rktest::usbTimeout() + "[MIC]\nChassis Model = 4\n" +
                   rktest::kLampAndCameraShutters);
    ControllerClient client = connectAndInit();
    EXPECT_EQ(client.request("CAM_SETUP,1,0.05,64,64,1,1;"), "\\");
    return client;
  }

  std::string log() { return controller.out() + controller.err(); }

  // Every number in the stage controller's transcript is a finite one of at most 12 digits.
  void expectStageTranscriptClean() {
    const std::regex number(R"([-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?)");
    for (const std::string& c : rktest::withoutCr(sim->transcript("tm32"))) {
      EXPECT_EQ(c.find("nan"), std::string::npos) << c;
      EXPECT_EQ(c.find("inf"), std::string::npos) << c;
      for (auto m = std::sregex_iterator(c.begin(), c.end(), number); m != std::sregex_iterator(); ++m) {
        const std::string digits = std::regex_replace(m->str(), std::regex("[^0-9]"), "");
        EXPECT_LE(digits.size(), 12u) << c;
        EXPECT_EQ(m->str().find_first_of("eE"), std::string::npos) << c;
      }
    }
  }

  // Every tick the IO board's sequencer was given is one its int counter holds.
  void expectSequencerTicksClean(const Strings& sent) {
    const std::regex write(R"((wewr|wetl|weht)\((-?[0-9]+)[,)])");
    for (const std::string& c : sent) {
      std::smatch m;
      if (!std::regex_search(c, m, write)) continue;
      const long long tick = std::stoll(m[2]);
      EXPECT_GE(tick, 0) << c;
      EXPECT_LE(tick, INT_MAX) << c;
    }
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

// The client's hostile values: each answered with its refusal (or stored as it can be read
// back), the tables and files unchanged by a refusal, the stage controller never given a
// number that is none.
TEST_F(HostileNumbers, PointsAndFilterEntriesRefuseWhatTheyCannotStoreAndReadBack) {
  ControllerClient client = startInstrument();
  const std::string mtSyntax = "!SYNTAX_ERROR: use \"SET_FILTER,Turret,pos,name,val1,val2,val3\"\n\\";
  const std::string wheelSyntax = "!SYNTAX_ERROR: use \"SET_FILTER,Turret,pos,name,val1,val2,val3,[stop]\"\n\\";
  const std::string mpRefusal = "!MP: coordinates beyond +/-1000000000 cannot be stored in a point list.\n\\";
  struct Row {
    std::string command;
    std::string reply;
  };
  const Row rows[] = {
      {"MP,1e300,1,1,a;", mpRefusal},
      {"MP,1,-1e300,1;", mpRefusal},
      {"MP,1,2,3,far;", "1,1.00,2.00,3.00,1.00,far\\"},
      {"MP,1000000000,-1000000000,0,edge;", "2,1000000000.00,-1000000000.00,0.00,1.00,edge\\"},
      {"CP,1,1e300,1,1;", "!CP: coordinates beyond +/-1000000000 cannot be stored in a point list.\n\\"},
      {"SP,far;", "2\\"},
      {"DP;", "\\"},
      {"LP,far;", "2\\"},
      {"GP,1;", "1,1.00,2.00,3.00,1.00,far\\"},
      {"GP,2;", "2,1000000000.00,-1000000000.00,0.00,1.00,edge\\"},
      // The mirror form takes the wheels' checks; control bytes leave every name.
      {"SET_FILTER,MT,1,GFP,1e300,510,0;", mtSyntax},
      {"SET_FILTER,MT,1,GFP,488,-1e10,0;", mtSyntax},
      {"SET_FILTER,MT,1,GFP,488,510,1e300;", mtSyntax},
      {"SET_FILTER,MT,1,\x01\x1b,488,510,0;", mtSyntax},
      {"SET_FILTER,MT,1,G\x01" "F\x1bP,488,510\x02,0;", "!\\"},
      {"GET_MT;", "2,DAPI,350,460,0,0,GFP,488,510,0,1;\\"},
      {"SET_FILTER,EX,1,F\x01I\x7fTC,490,525,0;", "!\\"},
      {"SET_FILTER,EX,1,FITC,490,525,1e300;", wheelSyntax},
  };
  for (const Row& r : rows) EXPECT_EQ(client.request(r.command), r.reply) << r.command;
  const std::string ex = client.request("GET_EX;");
  EXPECT_NE(ex.find(",FITC,490,525,0,"), std::string::npos) << ex;
  EXPECT_EQ(ex.find('\x01'), std::string::npos) << ex;
  expectStageTranscriptClean();
  quit(client);
}

// A PK exposure far beyond the camera's range is held to it before the IO board's sequencer
// sees it: the scan runs, every tick fits the board's counter, and the controller goes on.
TEST_F(HostileNumbers, PkExposuresAreClampedBeforeTheSequencer) {
  ControllerClient client = startInstrument();
  ASSERT_EQ(client.request("CAM_SET_HTM,1,1,0,0.1,1;", kTimeout), "\\");
  for (const char* exposure : {"1e6", "1e300", "2147483647"}) {
    sim->newCommands("qvio");
    const std::string command =
        std::string("CAM_FASTPK,1,") + exposure + ",0,0,-1,0,0,0,0,1,0,0.01,0,3,1,1,1,0.6,0,5,0,0,1,0;";
    ScanStream s = rktest::readScan(client, command, [] {}, 0, kTimeout);
    ASSERT_TRUE(s.why.empty()) << exposure << ": " << s.why;
    EXPECT_TRUE(s.started) << exposure;
    // No laser module here: the pulse fails and ends the scan after the pre-event image, with
    // the sequencer programmed by then.
    EXPECT_EQ(s.images.size(), 1u) << exposure;
    EXPECT_TRUE(s.ended) << exposure;
    EXPECT_EQ(s.reply, "!CAM_FASTPK: the pulse of laser 1 failed.\n\\") << exposure;
    const Strings sent = sim->newCommands("qvio");
    expectSequencerTicksClean(sent);
    // The emulated camera's longest exposure, 120 s, in tenths of a millisecond.
    EXPECT_TRUE(rktest::inOrder(sent, {"res(-1)", "weht(1200000)", "eei(1)"})) << exposure;
  }
  EXPECT_EQ(client.request("C;"), client.request("C;"));
  expectStageTranscriptClean();
  quit(client);
}

// Speed tables that are no speeds are a CONFIG ERROR naming the section and the key, and
// nothing of them reaches the stage controller.
TEST_F(HostileNumbers, IniSpeedsThatAreNoSpeedsAreRefusedAndNeverSent) {
  ControllerClient client = startInstrument("Base Velocity = -3\n", "Velocity Table = 20000 nan 20000 20000\n",
                                            "Acceleration Table = 100000 100000 100000 1e300\n");
  const std::string text = log();
  for (const char* error :
       {"CONFIG ERROR: motor X, [X Axis Motor] \"Base Velocity\" holds -3;",
        "CONFIG ERROR: motor Y, [Y Axis Motor] \"Velocity Table\" holds nan;",
        "CONFIG ERROR: motor Z, [Z Axis Motor] \"Acceleration Table\" holds 1e+300;"})
    EXPECT_NE(text.find(error), std::string::npos) << error << "\n" << text;
  expectStageTranscriptClean();
  for (const std::string& c : rktest::withoutCr(sim->transcript("tm32")))
    EXPECT_EQ(c.find("-3."), std::string::npos) << c;
  EXPECT_EQ(client.request("C;"), client.request("C;"));
  quit(client);
}

}  // namespace
