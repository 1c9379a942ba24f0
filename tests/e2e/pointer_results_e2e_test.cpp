// What a device did not do is the command's error, and what it still owes is done once it
// answers again, end to end on the demo instrument (qvsim's default devices): an OAI scan
// whose Z steps the stage controller leaves unanswered, an LMC stroke the controller refuses
// (from its first move, or only on the way back), the three scans run while the light
// engine's line is lost, a SAMR scan whose lamp-shutter close the IO board refuses, and the
// focus board unplugged and back. Each row brings the device back and waits for the state
// the controller must reach by itself, without a command of the client's.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/demo_instrument.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/scan_stream.h"

namespace {

using rktest::ControllerClient;
using Requests = std::vector<std::string>;

// The stage controller answers within 2 s or has failed: an unanswered move costs the rows
// that little.
const char kStageTimeout[] =
    "[USB Devices]\n"
    "{34CEF5BF-3F51-4E40-B6E6-A17D3524FF79} Timeout = 2000\n";

// Camera 1 (emulated), one wave on the lamp path, one time point: the Z train of four steps
// (a 1 um take-up first), the ND wheel set to the wave's filter, the shutters armed by mask 1.
const char kOai[] = "CAM_SCANOAI,0,0,0,4,0.5,0,1,1,0,0,0,0.05,1,-1,1,1,0;";
const char kZwt[] = "CAM_SCANZWT,0,0,1,2,0.5,1,1,1,0,0,0,0.02,1,-1,1,1,0;";
// One sequence: the activation through no shutter, then one reporter channel of two images
// (or three hundred, which hold the lamp shutter open for long enough to refuse its close).
const char kSamr[] = "CAM_SCANSAMR,1,0,1,0.05,5,1,1,0,0.01,0,1,2,1,1,0.02,1,2;";
const char kLongSamr[] = "CAM_SCANSAMR,1,0,1,0.05,5,1,1,0,0.01,0,1,2,1,1,0.05,1,300;";

class PointerResults;

struct Row {
  const char* name;
  const char* prelude;     // a command answered "\\" before the fault ("" for none)
  Requests faults;         // qvsim requests before the command
  const char* command;
  bool scan;               // read as a scan stream (the reply follows "E")
  const char* faultAfter;  // with faultSeen: the request once the device has seen that command
  const char* faultSeen;   // "" for none: the fault is in place before the command
  int seenTimes;           // how many commands beginning with faultSeen come first
  const char* device;      // the device faultSeen is looked for on
  const char* reply;       // the command's whole reply
  Requests comeBack;       // qvsim requests that bring the device back
  // What the controller reaches by itself once the device is back (looked at until true).
  std::function<bool(PointerResults&, ControllerClient&)> recovered;
  const char* recoveredWhat;
  const char* next;        // a command answered as it should after the return ("" for none)
  const char* nextReply;   // its whole reply (a scan's: what follows its "E")
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class PointerResults : public rktest::DemoInstrumentTest, public ::testing::WithParamInterface<Row> {
 public:
  // Since the last look: how many commands beginning with prefix the device received.
  int received(const std::string& device, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : sim_->newCommands(device))
      if (line.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  using DemoInstrumentTest::lampShutterOpen;

 protected:
  bool startsInSetUp() const override { return false; }
  void prepare() override { rktest::writeFile(iniPath(), rktest::readFile(iniPath()) + "\n" + kStageTimeout); }

  // The reply of a command or of a scan; for a scan, what broke its structure (if anything).
  std::string run(ControllerClient& client, const Row& row, std::string* why) {
    if (!row.scan) return client.readToBackslash(kReplySeconds);
    rktest::ScanStream s = rktest::readScanStream(client, [] {}, 0, kReplySeconds);
    *why = s.why;
    if (!s.started || !s.ended)
      *why += " (started " + std::to_string(s.started) + ", ended " + std::to_string(s.ended) + ")";
    return s.reply;
  }
};

// The light engine's all-off frame (4F 7F 50), as the simulator's transcript writes it.
const char kEngineAllOff[] = "O\\x7FP";

bool engineSwitchedOff(PointerResults& t, ControllerClient&) { return t.received("lcle", kEngineAllOff) > 0; }
bool lampShutterClosed(PointerResults& t, ControllerClient&) { return !t.lampShutterOpen(); }
bool focusBoardAnswers(PointerResults&, ControllerClient& client) {
  return client.request("SFIO_INFO;", rktest::kReplySeconds) == "1,~3.141\\";
}
bool stageServes(PointerResults&, ControllerClient& client) {
  return client.request("C;", rktest::kReplySeconds).rfind("!", 0) != 0;
}

TEST_P(PointerResults, TheCommandAnswersWhatWasNotDoneAndTheOwedIsDone) {
  const Row& row = GetParam();
  ControllerClient client = start();
  ASSERT_EQ(client.request("?;", kReplySeconds).back(), '\\');  // what the start-up posted
  if (*row.prelude) {
    ASSERT_EQ(client.request(row.prelude, kReplySeconds), "\\") << row.prelude;
  }
  for (const std::string& f : row.faults) sim_->ask(f);
  if (*row.faultSeen) sim_->newCommands(row.device);
  ASSERT_TRUE(client.send(row.command));
  if (*row.faultSeen) {
    int seen = 0;
    ASSERT_TRUE(rktest::eventually([&] { return (seen += received(row.device, row.faultSeen)) >= row.seenTimes; },
                                   kReplySeconds))
        << row.faultSeen << " reached " << row.device << " " << seen << " times";
    sim_->ask(row.faultAfter);
  }
  std::string why;
  EXPECT_EQ(run(client, row, &why), row.reply);
  EXPECT_TRUE(why.empty()) << why;

  // The device back: the controller does what it owes without being asked.
  sim_->newCommands("lcle");
  for (const std::string& r : row.comeBack) sim_->ask(r);
  EXPECT_TRUE(rktest::eventually([&] { return row.recovered(*this, client); }, kReplySeconds))
      << row.recoveredWhat;
  if (*row.next) {
    std::string nextWhy;
    ASSERT_TRUE(client.send(row.next));
    EXPECT_EQ(run(client, row, &nextWhy), row.nextReply) << row.next;
    EXPECT_TRUE(nextWhy.empty()) << nextWhy;
  }
  EXPECT_TRUE(controller_.running());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PointerResults,
    ::testing::Values(
        // The take-up move goes, the train's first step is left unanswered, and the controller
        // answers again while the train would still run: no image of a depth never swept, the
        // scan's end, "E" and the error. No LMC stroke moves Z meanwhile ("LMC,0;" first).
        Row{"OaiZStepsUnanswered", "LMC,0;", {"tm32.mute MR 4 1"}, kOai, true, "tm32.clear", "MR,4,", 2, "tm32",
            "!CAM_SCANOAI: the Z stage did not take the steps of image 0.\n\\", {"tm32.clear"}, stageServes,
            "the stage serves again", kOai, "\\"},
        // The stroke of LMC,7: X, Y and Z out by their LMC value and back. X refuses the stroke
        // from its first move, or takes it out and refuses the way back (50 um off).
        Row{"LmcStrokeRefused", "", {"tm32.refuse MR 6"}, "LMC,7;", false, "", "", 0, "",
            "!Unable to position stage (LMC).\n\\", {"tm32.clear"}, stageServes, "the stage serves again", "LMC,7;",
            "\\"},
        Row{"LmcStrokeRefusedAfterItsFirstMove", "", {"tm32.refuse MR 6 1"}, "LMC,7;", false, "", "", 0, "",
            "!Unable to position stage (LMC).\n\\", {"tm32.clear"}, stageServes, "the stage serves again", "LMC,7;",
            "\\"},
        Row{"LmcStrokeUnanswered", "", {"tm32.mute MR 6"}, "LMC,7;", false, "", "", 0, "",
            "!Unable to position stage (LMC).\n\\", {"tm32.clear"}, stageServes, "the stage serves again", "LMC,7;",
            "\\"},
        // The light engine's line lost: its intensity (set with the ND wheel) and its close do
        // not go out. Each scan ends with its error; the engine's all-off is sent once its line
        // is back, and the scan runs again.
        Row{"OaiLightEngineLineLost", "", {"lcle.lose"}, kOai, true, "", "", 0, "",
            "!CAM_SCANOAI: unable to close the EX shutter.\n\\", {"lcle.restore"}, engineSwitchedOff,
            "the light engine switched off", kOai, "\\"},
        Row{"ZwtLightEngineLineLost", "", {"lcle.lose"}, kZwt, true, "", "", 0, "",
            "!CAM_SCANZWT: unable to close the EX shutter.\n\\", {"lcle.restore"}, engineSwitchedOff,
            "the light engine switched off", "", ""},
        Row{"SamrLightEngineLineLost", "", {"lcle.lose"}, kSamr, true, "", "", 0, "",
            "!SCANSAMR: unable to close the EX shutter.\n\\", {"lcle.restore"}, engineSwitchedOff,
            "the light engine switched off", "", ""},
        // The IO board refuses the lamp shutter's close once the reporter channel has opened it:
        // the scan's error, and the shutter closed once the board takes commands again.
        Row{"SamrLampCloseRefused", "", {}, kLongSamr, true, "qvio.fail wrb", "wrb(4,0,1)", 1, "qvio",
            "!SCANSAMR: unable to close the EX shutter.\n\\", {"qvio.clear"}, lampShutterClosed,
            "the lamp shutter closed without CSH", "", ""},
        // The focus board unplugged and plugged in again: opened and started by the controller.
        Row{"FocusBoardLostAndBack", "", {"sfio.lose"}, "SFIO_INFO;", false, "", "", 0, "",
            "1,Failed to get SFIO SYSINFO.\\", {"sfio.restore"}, focusBoardAnswers,
            "SFIO_INFO answered without SFIO_OPEN", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
