// The photosensor: its functions by type and read method, the MIC front's photodiode
// operations against the simulated board, "PD", "PSMON" and the two tests.
#include "illumination/ps_photosensor.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <vector>

#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "illumination/mic.h"
#include "tests/controller/core_fixture.h"
#include "tests/illumination/qvio_fixture.h"
#include "tests/support/text_count.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using rktest::countOf;
using Strings = std::vector<std::string>;

// Accepts only whole numbers from 0 to 32767, the form of a reading whose exact value the test
// cannot predict: 100.0 passes, while 100.5 and -1.0 do not.
bool isSimulatedValue(double v) { return v >= 0 && v <= 32767 && v == std::floor(v); }

// The board on model 4; each test sets the type, the read method and the board's readings.
class Photosensor : public rktest::QvioBoardTest {
 protected:
  // Every test starts on chassis model 4 with the board holding 4 samples totalling 100. The mark
  // is set after that, so the set-up's own commands never show in sent().
  void SetUp() override {
    QvioBoardTest::SetUp();
    setModel(4);
    sim().ask("qvio.photodiode 4 100.0");
    mark();
  }
  void TearDown() override {
    // The globals are cleared so the next test starts with type 0, read method 0, the monitor off
    // and an empty reading, whatever this test set.
    g_PhotosensorType = 0;
    g_PhotosensorReadMethod = 0;
    g_PhotosensorMonitor = 0;
    g_PhotosensorReading = PhotosensorReading{};
    // Console input goes back to descriptor 0 before the pipe end it was reading from is closed.
    KP_vSetInputFd(0);
    if (consoleFd_ >= 0) close(consoleFd_);
    consoleFd_ = -1;
    // An empty INI must still be read back with a result of 0, so the board configuration of one
    // test does not carry over to the next.
    rktest::writeProcessIni("");
    EXPECT_EQ(MIC_iReadConfig(), 0);
    QvioBoardTest::TearDown();
  }
  void setModel(int model) {
    // The INI names only the chassis model in its [MIC] section. Models 0 and 2 serve the cases
    // without a board below, and 4 serves the rest.
    openBoard("[MIC]\nChassis Model = " + std::to_string(model) + "\n");
    ASSERT_EQ(MIC_iReadConfig(), 0);
  }
  void use(int type, int method = 0) {
    // The PS_ functions follow these globals from one call to the next, so a loop can switch
    // sensors between calls without reopening anything.
    g_PhotosensorType = type;
    g_PhotosensorReadMethod = method;
  }
  // Console input that has already ended, after the given keys.
  void consoleKeys(const std::string& keys) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The whole key text must go out in one write. Closing the write end afterwards makes the
    // reader see end of input right after the last key.
    ASSERT_EQ(write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    close(fds[1]);
    KP_vSetInputFd(fds[0]);
    // Only the newest pipe is kept: a second call closes the earlier read end, and TearDown closes
    // the last one.
    if (consoleFd_ >= 0) close(consoleFd_);
    consoleFd_ = fds[0];
  }
  // Runs the command: its output in out, error output in err; the reply status.
  int run(const std::string& line) { return rktest::runCommandCaptured(line, &out, &err); }
  std::string out, err;

 private:
  // -1 while no pipe is held.
  int consoleFd_ = -1;
};

// The lines of the noise test's passes.
Strings passLines(const std::string& text) {
  Strings lines;
  // A pass line is a right-aligned test number followed by five decimal columns. For example, "
  // 2  0.065535  0.065535  0.065535  0.065535  0.1269841" with its newline matches, while the
  // heading lines do not.
  std::regex line(" +[0-9]+  [0-9.]+  [0-9.]+  [0-9.]+  [0-9.]+  [0-9.]+\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    lines.push_back(it->str());
  return lines;
}

TEST_F(Photosensor, FunctionsByTypeAndReadMethod) {
  // No case can return -1000, so this value marks the cases that are checked with isSimulatedValue
  // instead of against an exact result.
  const double kRandom = -1000;  // a simulated value 0..32767 is expected
  struct Case {
    int type;
    int method;
    const char* call;
    std::function<double()> run;
    double result;
    Strings commands;
  };
  // With clearing, starting releases the triggers, clears the accumulator with cpd(), then re-arms
  // and starts with wrb(10,3,1). The case given 0 expects the same list without cpd().
  const Strings start{"wpds(0)", "wreg(51,1)", "cpd()", "wpds(1)", "wreg(51,1)", "wrb(10,3,1)"};
  const Strings stop{"wreg(10,0)", "wreg(51,0)", "wpds(0)"};
  auto readInto = [] {
    PhotosensorReading r;
    // The lambda fails the case if PS_iReadInto does not return 0, then hands back only the value
    // it stored.
    EXPECT_EQ(PS_iReadInto(&r), 0);
    return r.value;
  };
  // Types 5 and 4 drive the board, 100 sends nothing and reads an unpredictable value, and 0 and 3
  // send nothing and give fixed results. Method 0 averages, 100/4 = 25, then clears. Method 1 with
  // PS_dRead(0) returns the raw total 100 with no cpd(), while PS_iReadInto clears even then.
  const Case cases[] = {
      {5, 0, "reset", [] { return PS_iReset(); }, 0, {}},
      {5, 0, "triggers", [] { return PS_iEnableTriggers(1); }, 0, {"wpds(1)", "wreg(51,6)"}},
      {4, 0, "triggers off", [] { return PS_iEnableTriggers(0); }, 0, {"wpds(0)", "wreg(51,1)"}},
      {5, 0, "start", [] { return PS_iStartSampling(1); }, 0, start},
      {4, 0, "start without clearing", [] { return PS_iStartSampling(0); }, 0,
       {"wpds(0)", "wreg(51,1)", "wpds(1)", "wreg(51,1)", "wrb(10,3,1)"}},
      {5, 0, "stop", [] { return PS_iStopSampling(); }, 0, stop},
      {4, 0, "stop if on the board", [] { return PS_iStopSamplingIfMic(); }, 0, stop},
      {5, 0, "average", [] { return PS_dRead(1); }, 25.0, {"rpdi()", "cpd()"}},
      {4, 1, "value, kept", [] { return PS_dRead(0); }, 100.0, {"rpdi()"}},
      {5, 0, "average into", readInto, 25.0, {"rpdi()", "cpd()"}},
      {4, 1, "value into", readInto, 100.0, {"rpdi()", "cpd()"}},
      {5, 0, "arm", [] { return PS_iArm(); }, 0, {"wpds(1)", "wreg(51,6)"}},
      {100, 0, "reset", [] { return PS_iReset(); }, 0, {}},
      {100, 0, "triggers", [] { return PS_iEnableTriggers(1); }, 0, {}},
      {100, 0, "start", [] { return PS_iStartSampling(1); }, -1, {}},
      {100, 0, "stop", [] { return PS_iStopSampling(); }, -1, {}},
      {100, 0, "stop if on the board", [] { return PS_iStopSamplingIfMic(); }, 0, {}},
      {100, 1, "read", [] { return PS_dRead(1); }, kRandom, {}},
      {100, 0, "read into", readInto, kRandom, {}},
      {100, 0, "arm", [] { return PS_iArm(); }, 1, {}},
      {0, 0, "start", [] { return PS_iStartSampling(1); }, -1, {}},
      {0, 0, "stop if on the board", [] { return PS_iStopSamplingIfMic(); }, 0, {}},
      {0, 0, "read", [] { return PS_dRead(1); }, 0.0, {}},
      {3, 1, "read into", readInto, 1.0, {}},
      {3, 0, "arm", [] { return PS_iArm(); }, 1, {}},
  };
  for (const Case& c : cases) {
    use(c.type, c.method);
    // The samples are reloaded and the mark reset for each case, so a cpd() from an earlier case
    // neither empties this case's total nor shows in its command list.
    sim().ask("qvio.photodiode 4 100.0");
    mark();
    // No case stores 7, so the arm check below can tell a kept reading from a cleared one.
    g_PhotosensorReading.value = 7;
    double r = c.run();
    std::string what = std::to_string(c.type) + " " + c.call;
    if (c.result == kRandom) {
      EXPECT_TRUE(isSimulatedValue(r)) << what << ": " << r;
    } else {
      EXPECT_EQ(r, c.result) << what;
    }
    EXPECT_EQ(sent(), c.commands) << what;
    // Arming a sensor that is not on the board forgets the last reading.
    if (std::string(c.call) == "arm") {
      EXPECT_EQ(g_PhotosensorReading.value, c.type == 5 ? 7 : 0) << what;
    }
  }
}

TEST_F(Photosensor, TheBoardsFailuresAreReported) {
  struct Case {
    const char* refused;  // commands the board refuses
    std::function<double()> run;
    double result;
    const char* error;
  };
  // Each injected refusal is matched to the error it prints. An average read without clearing
  // never sends cpd(), so refusing cpd leaves it at 25 and silent. Starting fails only when wrb(10
  // itself is refused.
  const Case cases[] = {
      {"rpdi", [] { return MIC_dReadPhotosensorValue(1); }, -1.0,
       "MIC_dReadPhotosensorValue: unable to get value from device.\n"},
      {"cpd", [] { return MIC_dReadPhotosensorValue(1); }, -1.0,
       "MIC_dReadPhotosensorValue: unable to reset photosensor value.\n"},
      {"cpd", [] { return MIC_dReadPhotosensorAverage(0); }, 25.0, ""},
      {"cpd", [] { return MIC_dReadPhotosensorAverage(1); }, -1.0,
       "MIC_dReadPhotosensorAverage: unable to reset photosensor value.\n"},
      {"rpdi", [] { return MIC_dReadPhotosensorAverage(1); }, -1.0,
       "MIC_dReadPhotosensorAverage: unable to get value from device.\n"},
      // Releasing the triggers or clearing may fail: sampling is still reported started.
      {"wpds(0)", [] { return MIC_iStartPhotosensorSampling(1); }, 0,
       "MIC_iStartPhotosensorSampling: unable to disable triggers.\n"},
      {"cpd", [] { return MIC_iStartPhotosensorSampling(1); }, 0,
       "MIC_iStartPhotosensorSampling: unable to reset photosensor value.\n"},
      {"wrb(10", [] { return MIC_iStartPhotosensorSampling(1); }, -1,
       "MIC_iStartPhotosensorSampling: unable to start photosensor sampling.\n"},
      {"wpds(0)", [] { return MIC_iStopPhotosensorSampling(); }, -1,
       "MIC_iStopPhotosensorSampling: unable to stop photosensor sampling.\n"},
  };
  for (const Case& c : cases) {
    // Faults from the previous case are dropped and the samples reloaded before the next refusal
    // is injected.
    sim().ask("qvio.clear");
    sim().ask("qvio.photodiode 4 100.0");
    sim().ask(std::string("qvio.fail ") + c.refused);
    CaptureStderr();
    EXPECT_EQ(c.run(), c.result) << c.refused << " " << c.error;
    // The captured stderr must equal the message exactly, so an empty error also checks that
    // nothing was printed.
    EXPECT_EQ(GetCapturedStderr(), c.error) << c.refused;
  }
  sim().ask("qvio.clear");
  // The average of 4 samples totalling 100, and the accumulator cleared after it.
  sim().ask("qvio.photodiode 4 100.0");
  mark();
  EXPECT_EQ(MIC_dReadPhotosensorAverage(1), 25.0);
  EXPECT_EQ(sent(), (Strings{"rpdi()", "cpd()"}));
  // Reading the raw total without clearing right after the average shows 0, which proves that the
  // cpd() above emptied the accumulator.
  EXPECT_EQ(MIC_dReadPhotosensorValue(0), 0.0);
}

TEST_F(Photosensor, TheMicFrontWithoutTheBoard) {
  struct Case {
    int model;
    std::function<double()> run;
    double result;
    const char* error;
  };
  // With model 0, every MIC_ call prints that no MIC is configured. With model 2, the same calls
  // fail without a word, except that starting returns 0.
  const Case cases[] = {
      {0, [] { return MIC_dReadPhotosensorValue(1); }, -1.0,
       "MIC_dReadPhotosensorValue: a MIC is not currently configured (0).\n"},
      {0, [] { return MIC_dReadPhotosensorAverage(1); }, -1.0,
       "MIC_dReadPhotosensorAverage: a MIC is not currently configured (0).\n"},
      {0, [] { return MIC_iResetPhotosensor(); }, -1, "MIC_iResetPhotosensor: a MIC is not currently configured (0).\n"},
      {0, [] { return MIC_iEnablePhotosensorTriggers(1); }, -1,
       "MIC_iEnablePhotosensorTriggers: a MIC is not currently configured (0).\n"},
      {0, [] { return MIC_iStartPhotosensorSampling(1); }, -1,
       "MIC_iStartPhotosensorSampling: a MIC is not currently configured (0).\n"},
      {0, [] { return MIC_iStopPhotosensorSampling(); }, -1,
       "MIC_iStopPhotosensorSampling: a MIC is not currently configured (0).\n"},
      {2, [] { return MIC_dReadPhotosensorValue(1); }, -1.0, ""},
      {2, [] { return MIC_iResetPhotosensor(); }, -1, ""},
      {2, [] { return MIC_iStartPhotosensorSampling(1); }, 0, ""},
      {2, [] { return MIC_iStopPhotosensorSampling(); }, -1, ""},
  };
  for (const Case& c : cases) {
    setModel(c.model);
    mark();
    CaptureStderr();
    EXPECT_EQ(c.run(), c.result) << c.model << " " << c.error;
    EXPECT_EQ(GetCapturedStderr(), c.error) << c.model;
    // With either model, nothing reaches the board.
    EXPECT_EQ(sent(), Strings{});
  }
  // The open never fails the start-up: a board type without a board only says so.
  use(5);
  // The last case left model 2 configured, so type 5 names a board that is not there.
  CaptureStderr();
  EXPECT_EQ(PS_iOpen(), 0);
  EXPECT_NE(GetCapturedStderr().find("Error opening MIC photosensor.\n"), std::string::npos);
  EXPECT_EQ(PS_iClose(), 0);
}

TEST_F(Photosensor, PdArmsAndReads) {
  struct Case {
    int type;
    const char* command;
    int status;
    std::regex text;
    const char* logged;
  };
  // Type 100 reads an unpredictable whole value shown with two decimals. Types 0 and 7 fail with
  // 1.00, and type 5 shows 100.00 from the board. PD,A replies with the silent status and no text.
  const Case cases[] = {
      {100, "PD,R;", 0, std::regex("[0-9]+\\.00"), ""},
      {0, "PD,R;", -1, std::regex("1\\.00"), ""},
      {7, "PD,R;", -1, std::regex("1\\.00"), ""},
      {5, "PD,R;", 0, std::regex("100\\.00"), ""},
      {100, "PD;", -1, std::regex("SYNTAX ERROR: use \"PD,A\" or \"PD,R\"\\."), ""},
      {100, "PD,X;", -1, std::regex("SYNTAX ERROR: use \"PD,A\" or \"PD,R\"\\."), "Invalid photosensor command.\n"},
      {100, "PD,A;", COM_STATUS_SILENT, std::regex(""), ""},
  };
  for (const Case& c : cases) {
    use(c.type);
    run(c.command);
    EXPECT_EQ(g_Response.status, c.status) << c.type << " " << c.command;
    EXPECT_TRUE(std::regex_match(g_Response.text, c.text)) << c.type << " " << c.command << ": " << g_Response.text;
    // An empty logged string is always found, so this check only has effect for PD,X.
    EXPECT_NE((out + err).find(c.logged), std::string::npos) << c.command;
  }
  // The reading is emptied so the millivolts checked below start from 0.
  g_PhotosensorReading = PhotosensorReading{};
  use(100);
  run("PD,R;");
  // The reply text is the reading itself, parsed back with atof, and the reply is not deferred.
  EXPECT_TRUE(isSimulatedValue(atof(g_Response.text))) << g_Response.text;
  EXPECT_EQ(g_Response.deferred, 0);
  // A reading without a sensor shows 1 mV.
  EXPECT_EQ(g_PhotosensorReading.millivolts, 0.0);
  use(0);
  run("PD,R;");
  EXPECT_EQ(g_PhotosensorReading.millivolts, 1.0);
}

TEST_F(Photosensor, TheMonitorLogsEachReading) {
  use(100);
  // PSMON replies -1 yet switches the monitor on.
  EXPECT_EQ(run("PSMON;"), -1);
  EXPECT_NE(g_PhotosensorMonitor, 0);
  run("PD,A;");
  run("PD,R;");
  std::smatch m;
  // The line logged after PD,R carries the sum in a capture group. For this sensor, mV, n, lo and
  // hi are fixed.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("PS mV=0\\.0, sum=(.*), n=1, lo=0, hi=0\n"))) << out;
  char sum[32];
  // The sum is expected in the %#5.2e form of the reply's value: a reply of 1234.00 would log
  // sum=1.23e+03.
  snprintf(sum, sizeof sum, "%#5.2e", atof(g_Response.text));
  EXPECT_EQ(m[1].str(), sum);
  // Without a sensor to read nothing is logged.
  use(0);
  run("PD,R;");
  // out holds only this command's output; otherwise the line logged by the earlier PD,R would
  // still be found.
  EXPECT_EQ(out.find("PS mV"), std::string::npos) << out;
  // A second toggle turns it off.
  use(100);
  run("PSMON;");
  EXPECT_EQ(g_PhotosensorMonitor, 0);
  run("PD,R;");
  EXPECT_EQ(out.find("PS mV"), std::string::npos) << out;
}

TEST_F(Photosensor, TheResponseTestReadsEachOnTime) {
  use(0);
  CaptureStderr();
  // Without a sensor, both tests return 1 at once and each prints the same error, hence the count
  // of 2.
  EXPECT_EQ(PS_vTestResponse(2, 0.1, 1.0, 0.1), 1);
  EXPECT_EQ(PS_vTestNoise(1, 0.4), 1);
  EXPECT_EQ(countOf(GetCapturedStderr(), "Photosensor not defined in system configuration.\n"), 2u);

  // Ten on-times summed from a hundredth: the last, just below a tenth, still runs.
  use(5);
  // Each rpdi() is answered with 4 samples totalling 100, so every row shows the same response.
  sim().ask("qvio.reply rpdi ~4,100");
  CaptureStdout();
  EXPECT_EQ(PS_vTestResponse(2, 0.01, 0.1, 0.01), 0);
  std::string text = GetCapturedStdout();
  std::string expected = "Testing MIC USB Photosensor\nOn Time(sec),  Response, Unscaled response\n";
  int lines = 0;
  // The expected rows are built with the same repeated += 0.01 as the test. The rounding that
  // leaves the tenth value just under 0.1 therefore matches, and that row is included in both.
  for (double t = 0.01; t <= 0.1; t += 0.01, ++lines) {
    char line[64];
    // The on time is printed to one decimal, so 0.01 shows as 0.0 and the tenth on time as 0.1.
    snprintf(line, sizeof line, "%10.1f %12.2lf %12.0lf\n", t, 0.0001, 100.0);
    expected += line;
  }
  EXPECT_EQ(lines, 10);
  EXPECT_EQ(text, expected + "Returning to normal operation...\n");
  Strings s = sent();
  // Each on time switches wrb(2,2,...) on once and off once, giving 10 of each.
  EXPECT_EQ(std::count(s.begin(), s.end(), "wrb(2,2,1)"), 10);
  EXPECT_EQ(std::count(s.begin(), s.end(), "wrb(2,2,0)"), 10);
  // The test must end with the stop sequence as its last three commands.
  EXPECT_EQ(Strings(s.end() - 3, s.end()), (Strings{"wreg(10,0)", "wreg(51,0)", "wpds(0)"}));
}

TEST_F(Photosensor, TheNoiseTestRunsUntilTheConsoleInputEnds) {
  // Two keys that do nothing in REMOTE mode, then the end of input: a pass per key and one
  // more at most.
  struct RunState {
    // The previous run state is saved on construction and put back by the destructor, so the next
    // test sees it unchanged.
    int saved = g_RunState;
    RunState() { g_RunState = 2; }
    ~RunState() { g_RunState = saved; }
  } remote;
  consoleKeys("xx");
  use(5);
  // Every rpdi() now answers one sample of 65535. Pass 2's row below shows this as 0.065535 in its
  // four middle columns, with noise 0.1269841.
  sim().ask("qvio.reply rpdi ~1,65535");
  EXPECT_EQ(run("PSTEST;"), -1);
  EXPECT_NE(out.find("Testing MIC USB Photosensor\n   Test#  Response    Min       Max       Mean      Noise\n"),
            std::string::npos)
      << out;
  // Every one of the 64 samples at full scale.
  EXPECT_NE(out.find("       2  0.065535  0.065535  0.065535  0.065535  0.1269841\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Returning to normal operation...\n"), std::string::npos);
  // The copy lets back() read the list; the stop sequence's final wpds(0) must be the last command
  // sent.
  EXPECT_EQ(Strings(sent()).back(), "wpds(0)");

  // A type that never fills the samples reads no noise, and one that is not known ends
  // after its first pass.
  for (int type : {100, 7}) {
    consoleKeys("xx");
    use(type);
    EXPECT_EQ(run("PSTEST;"), -1);
    // Both type 100 and type 7 print the unrecognised heading.
    EXPECT_NE(out.find("Testing Unrecognized Photosensor\n"), std::string::npos) << out;
    Strings passes = passLines(out);
    if (type == 7) {
      EXPECT_EQ(passes.size(), 1u) << out;
    } else {
      EXPECT_GE(passes.size(), 2u) << out;
    }
    // The last 12 characters are two spaces, 0.0000000 and the newline, so every pass must report
    // zero noise.
    for (const std::string& p : passes) EXPECT_EQ(p.substr(p.size() - 12), "  0.0000000\n") << p;
  }
}

}  // namespace
