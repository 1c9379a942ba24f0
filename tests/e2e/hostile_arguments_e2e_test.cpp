// Hostile numbers against the demo instrument, end to end: the controller on a copy of demo/
// with every device in qvsim, talked to over TCP as the imaging client. An argument that int or a
// finite double cannot hold is unreadable; a motor target outside its travel is refused before
// the wire; and whatever the client sends, the stage controller never receives a value no sound
// controller would send (qvsim counts those as violations and notes them in its transcript).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/controller_process.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"

namespace {

namespace fs = std::filesystem;
using rktest::ControllerClient;
using Strings = std::vector<std::string>;

using rktest::kReplySeconds;
using rktest::kStartSeconds;

class HostileArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : environment()) setenv(name, value.c_str(), 1);
    fs::copy(fs::path(RK_SOURCE_DIR) / "demo", root_, fs::copy_options::recursive);
    fs::create_directories(root_ / "log");
    fs::create_directories(root_ / "data");
    port_ = rktest::freeTcpPort();
    std::string ini = rktest::readFile(iniPath());
    ini = std::regex_replace(ini, std::regex("Network Port = [0-9]+"), "Network Port = " + std::to_string(port_));
    rktest::writeFile(iniPath(), ini);
    sim_ = std::make_unique<rktest::QvsimProcess>(
        root_ / "sim", Strings{"tm32", "qvio", "sfio", "lcle", "oly", "pwx2", "xkeys", "joystick"});
    std::ifstream requests(fs::path(RK_SOURCE_DIR) / "demo/qvsim.requests");
    for (std::string line; std::getline(requests, line);)
      if (!line.empty() && line[0] != '#') sim_->ask(line);
    setenv("RK200_USB_SIM_DIR", sim_->folder().c_str(), 1);
    ASSERT_TRUE(controller_.start(root_, {"-nopw", "-nq"}));
    controller_.closeStdin();
    ASSERT_TRUE(client_.connect(port_, kStartSeconds, [&] { return controller_.running(); })) << controller_.out();
    ASSERT_EQ(client_.request("INIT,XYZ;", kStartSeconds), "\\") << controller_.err();
    version_ = client_.request("VERSION;", kReplySeconds);
    ASSERT_FALSE(version_.empty());
    sim_->newCommands("tm32");  // what start-up sent
  }
  void TearDown() override {
    if (controller_.running()) {
      client_.request("QUIT;", kReplySeconds);
      if (controller_.waitForExit(kReplySeconds) < 0) controller_.kill();
    }
    for (const auto& [name, value] : environment()) unsetenv(name);
    unsetenv("RK200_USB_SIM_DIR");
  }

  static std::vector<std::pair<const char*, std::string>> environment() {
    return {
        {"RK200_PVCAM_LIB", std::string(RK_BIN_DIR) + "/libpvcamsim.so"},
        {"PVCAMSIM_CONFIG", std::string(RK_SOURCE_DIR) + "/demo/pvcamsim-demo.conf"},
        {"RK200_CLSER_LIB", std::string(RK_BIN_DIR) + "/libpcosim_clser.so"},
        {"RK200_FGLIB_LIB", std::string(RK_BIN_DIR) + "/libpcosim_fg.so"},
        {"PCOSIM_CONFIG", std::string(RK_SOURCE_DIR) + "/demo/pcosim.conf"},
        {"RK200_DIO_LIB", std::string(RK_BIN_DIR) + "/libdiosim.so"},
    };
  }
  fs::path iniPath() const { return root_ / "config/rk200_qv.ini"; }
  // Start-up included: its limit searches are stopped by the switches they aim at.
  long violations() { return std::stol(sim_->ask("tm32.violations").at(0)); }
  std::string violationLines() {
    std::string lines;
    for (const std::string& l : sim_->transcript("tm32"))
      if (l.rfind("#violation", 0) == 0) lines += l + "\n";
    return lines;
  }
  // The motion and power commands the stage controller received since the last look.
  Strings movesSent() {
    Strings moves;
    for (const std::string& c : sim_->newCommands("tm32"))
      if (c.rfind("MA,", 0) == 0 || c.rfind("MR,", 0) == 0 || c.rfind("PWR,", 0) == 0 || c.rfind("WP,", 0) == 0 ||
          c.rfind("HOME,", 0) == 0)
        moves.push_back(c);
    return moves;
  }
  // Everything the controller sends until an answer to "VERSION;" (which drains a stream, a
  // late reply or an abort's end); false when none comes. The request is repeated: one that
  // arrives while a command still runs is taken as a byte of that command, not as a command.
  bool resynchronise(double seconds = kReplySeconds) {
    std::string seen;
    auto t0 = std::chrono::steady_clock::now();
    while (rktest::secondsSince(t0) < seconds) {
      if (!client_.send("VERSION;")) return false;
      auto asked = std::chrono::steady_clock::now();
      while (rktest::secondsSince(asked) < 3) {
        seen += client_.readToBackslash(0.5);
        if (seen.find(version_) != std::string::npos) return true;
        if (!controller_.running()) return false;
      }
    }
    return false;
  }

  rktest::TempDir dir_{"rk-hostile-"};
  fs::path root_ = dir_.path() / "rk200_qv";
  std::unique_ptr<rktest::QvsimProcess> sim_;
  rktest::ControllerProcess controller_;
  ControllerClient client_;
  int port_ = 0;
  std::string version_;
};

struct Refusal {
  std::string command;
  std::string reply;  // exact, or "!" for any error reply
};

// Each command answers its error; nothing moves, no power output switches and the INI file
// stays as it was.
void expectRefusedWithNothingSent(ControllerClient& client, const std::vector<Refusal>& rows,
                                  const std::function<Strings()>& moves, const std::string& ini,
                                  const std::function<std::string()>& readIni) {
  for (const Refusal& row : rows) {
    const std::string reply = client.request(row.command, kReplySeconds);
    if (row.reply == "!")
      EXPECT_TRUE(reply.rfind("!", 0) == 0 && reply.back() == '\\') << row.command << ": " << reply;
    else
      EXPECT_EQ(reply, row.reply) << row.command;
    EXPECT_EQ(moves(), Strings{}) << row.command;
    EXPECT_EQ(readIni(), ini) << row.command;
  }
}

// Integers beyond int and numbers that are not finite are unreadable arguments: no wrapped
// stop, no wrapped turret position, nothing written.
TEST_F(HostileArguments, ArgumentsBeyondIntAnswerAnErrorAndMoveNothing) {
  const std::string ini = rktest::readFile(iniPath());
  const std::vector<Refusal> rows = {
      {"EX,4294967298;", "!SYNTAX ERROR: use \"FILT,1,2,3,\"\n\\"},
      {"EM,-4294967295;", "!SYNTAX ERROR: use \"FILT,1,2,3,\"\n\\"},
      {"MT_SET_POS,4294967299;", "!SYNTAX ERROR: use \"MT_SET_POS,position\"\n\\"},
      {"LENS,4294967297;", "!SYNTAX ERROR: use LENS,NUMBER\\"},
      {"SET_FILTER,EX,4294967296,X,1,2,3;",
       "!SYNTAX_ERROR: use \"SET_FILTER,Turret,pos,name,val1,val2,val3,[stop]\"\n\\"},
      {"AX,nan;", "!SYNTAX ERROR: use \"AX,dx[,use_lmc]\"\n\\"},
      {"RZ,inf;", "!Invalid distance.\\"},
  };
  expectRefusedWithNothingSent(
      client_, rows, [&] { return movesSent(); }, ini, [&] { return rktest::readFile(iniPath()); });
  EXPECT_EQ(violations(), 0) << violationLines();
  EXPECT_TRUE(controller_.running());
}

// Z trains, focus-board Z moves and illuminator limits that would leave a motor's travel are
// refused before anything moves, with the argument's own text.
TEST_F(HostileArguments, ScanAndFocusTargetsBeyondTheTravelAreRefusedBeforeAnythingMoves) {
  const std::string ini = rktest::readFile(iniPath());
  // One wave: filters 0, exposure 0.1 s, camera 1, no shutter.
  const std::string wave = "1,0,0,0,0.1,1,0";
  const std::vector<Refusal> rows = {
      {"CAM_SCANOAI,0,0,0,10,nan,0,0," + wave + ";", "!CAM_SCANOAI ERROR: invalid Z step.\n\\"},
      {"CAM_SCANOAI,0,0,0,10,inf,0,0," + wave + ";", "!CAM_SCANOAI ERROR: invalid Z step.\n\\"},
      {"CAM_SCANOAI,0,0,0,10,2147483647,0,0," + wave + ";",
       "!CAM_SCANOAI ERROR: the Z scan does not fit within the Z travel.\n\\"},
      {"CAM_SCANOAI,0,0,0,2147483647,1,1,0," + wave + ";",
       "!CAM_SCANOAI ERROR: the Z scan does not fit within the Z travel.\n\\"},
      {"CAM_SCANOAI,0,0,0,10,1,1,1e300," + wave + ";", "!CAM_SCANOAI ERROR: the Z scan does not fit within the Z travel.\n\\"},
      {"CAM_SCANOAI,0,0,0,10,1,1,-nan," + wave + ";", "!CAM_SCANOAI ERROR: invalid Z backlash.\n\\"},
      {"CAM_SCANOAI2,nan,0,0," + wave + ";", "!CAM_SCANOAI ERROR: invalid Z depth.\n\\"},
      {"CAM_SCANOAI2,1e300,1,0," + wave + ";", "!CAM_SCANOAI ERROR: the Z scan does not fit within the Z travel.\n\\"},
      {"CAM_SCANZWT,0,1,1,10,nan,0,0," + wave + ";", "!CAM_SCANZWT ERROR: invalid Z step.\n\\"},
      {"CAM_SCANZWT,0,1,1,10,2147483647,0,0," + wave + ";",
       "!CAM_SCANZWT ERROR: the Z scan does not fit within the Z travel.\n\\"},
      {"CAM_SCANZWT,0,1,1,10,1,0,1e300," + wave + ";",
       "!CAM_SCANZWT ERROR: the Z scan does not fit within the Z travel.\n\\"},
      {"SFIO_SET,1,2147483647;", "!SFIO_Set: Z +/- dz lies outside the Z travel.\n\\"},
      {"SFIO_ZSWEEP,0,1e9,1,hostile;", "!SFIO_ZSWEEP ERROR: the sweep leaves the Z travel.\n\\"},
      {"SFIO_SET_WINDOW_OFFSET,2147483647;", "!ERROR: the search range 2147483647 leaves the Z travel.\n\\"},
      {"FI_SET_MOTOR_INFO,1,max,2147483647;", "!FI_SET_MOTOR_INFO: maximum position 2147483647.000000 is out of range.\n\\"},
      {"FI_SET_MOTOR_INFO,1,min,1000;", "!FI_SET_MOTOR_INFO: minimum position 909.000000 is out of range.\n\\"},
  };
  expectRefusedWithNothingSent(
      client_, rows, [&] { return movesSent(); }, ini, [&] { return rktest::readFile(iniPath()); });
  EXPECT_EQ(violations(), 0) << violationLines();
  EXPECT_TRUE(controller_.running());
}

// A changed illuminator limit saved to the INI reads back the same.
TEST_F(HostileArguments, SavedIlluminatorLimitsReadBackTheSame) {
  const std::string changed = client_.request("FI_SET_MOTOR_INFO,1,min,3;", kReplySeconds);
  ASSERT_EQ(changed.rfind("!", 0), std::string::npos) << changed;
  const std::string limits = changed.substr(changed.find(','));
  ASSERT_EQ(client_.request("FI_SET_MOTOR_INFO,1,save;", kReplySeconds).rfind("!", 0), std::string::npos);
  const std::string reloaded = client_.request("FI_SET_MOTOR_INFO,1,reload;", kReplySeconds);
  ASSERT_EQ(reloaded.rfind("!", 0), std::string::npos) << reloaded;
  EXPECT_EQ(reloaded.substr(reloaded.find(',')), limits);
  EXPECT_NE(rktest::readFile(iniPath()).find("Minimum Position = -88"), std::string::npos);
  EXPECT_EQ(violations(), 0) << violationLines();
}

// Every command word with hostile tokens in one of its first four argument positions (the
// others 1): afterwards the stage controller has received no value that is not finite, has
// more than 12 digits or lies outside its channel's travel, and the controller still serves.
// One position and one token a test, so that they run side by side and each ends well within
// a test's time-out on a loaded machine: the demo's start-up alone takes most of a minute, and
// a word that runs on until "X" (a scan, the shutter test) waits for its reply.
const Strings kHostileTokens = {"0",    "-1",     "2147483647", "-2147483648", "4294967296",
                                "1e300", "-1e300", "nan",        "inf",         "-inf"};

struct Sweep {
  int position;  // of the hostile token, from 0
  size_t token;  // in kHostileTokens
};

std::vector<Sweep> sweeps() {
  std::vector<Sweep> all;
  for (int position = 0; position < 4; ++position)
    for (size_t token = 0; token < kHostileTokens.size(); ++token) all.push_back({position, token});
  return all;
}

class WireSweep : public HostileArguments, public ::testing::WithParamInterface<Sweep> {};

TEST_P(WireSweep, EveryCommandWordLeavesTheWireClean) {
  const int position = GetParam().position;
  // Words that end the session, hand the client's own text to the stage controller (TAVIMOR's
  // raw command is the client's, not a computed target), run until the operator ends them, or
  // run long timed operations.
  const std::set<std::string> skipped = {
      "QUIT", "DISC", "TAVIMOR", "SYSTEST", "STG_LIFETEST", "TESTSPEED", "FILTSPDTST", "SHUTTER_SWITCH_TEST",
      "CAM_TESTLOOP", "CAM_STABILITY", "JOYCAL", "JOYMON", "PSMON", "SSIDEMO", "TAVI_COMM_TEST", "SLT", "SFIO_WATCH",
      "SFIO_WATCHADC", "SFIO_FINDFOCUS", "QVIO_DBG", "REHOME", "LOCAL", "RST", "INIT", "SET_VELOCITY",
      "SET_ACCELERATION", "SET_BASEVEL", "ADJUST_MOTOR_SPEED", "GETBACKUP", "GETINI", "TESTTL", "TTL", "TTLOUT", "SSI",
      "CAM_MEASUREDC", "CAM_MEASURE_BLEACH", "CAM_SCANSAMR", "CAM_SCANDSSI", "OAI_TEST_SCAN", "SFIO_SAMPLE",
      "SFIO_CAL_WHEEL", "GET_Z_STEP_TIME", "AUTOFOCUS", "CAM_FINDBIAS", "CAM_TEST_RESPONSE", "PCIDIO_TEST", "PSTEST",
      "LAMP_REINIT", "LAMP_NEWBULB", "FI_CAL_TIRF_Z", "FI_TEST_LBC", "QT", "LDBG"};
  const std::string& token = kHostileTokens.at(GetParam().token);
  const std::string table = rktest::readFile(fs::path(RK_SOURCE_DIR) / "controller/com_dispatch.cpp");
  const std::regex entry("\n    \\{\"([^\"]+)\"");
  Strings words;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it)
    if (!skipped.count((*it)[1])) words.push_back((*it)[1]);
  ASSERT_GT(words.size(), 150u);
  for (const std::string& word : words) {
    std::string command = word;
    for (int i = 0; i < 4; ++i) command += "," + (i == position ? token : std::string("1"));
    command += ";";
    // One command a block: the next goes only once this one has answered; one still running
    // after a while is asked to end, as the client would. What it sent is drained every
    // time: a binary reply (CAM_READ's image) holds backslashes of its own, and the next
    // word read from the middle of it would be sent while this one still runs.
    client_.send(command);
    const std::string reply = client_.readToBackslash(rktest::scaled(0.5));
    const bool running = reply.empty() || reply.back() != '\\';
    if (running) client_.send("X");
    ASSERT_TRUE(resynchronise()) << command << (running ? " did not end on \"X\"\n" : " did not end\n")
                                 << controller_.err();
    ASSERT_TRUE(controller_.running()) << command << "\n" << controller_.err();
    ASSERT_EQ(violations(), 0) << "after " << command << ":\n" << violationLines();
  }
  ASSERT_TRUE(resynchronise());
  EXPECT_EQ(violations(), 0) << violationLines();
}

INSTANTIATE_TEST_SUITE_P(Positions, WireSweep, ::testing::ValuesIn(sweeps()), [](const auto& info) {
  return "argument" + std::to_string(info.param.position + 1) + "_token" + std::to_string(info.param.token + 1);
});

}  // namespace
