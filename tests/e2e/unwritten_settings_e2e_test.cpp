// Settings the INI file did not take, end to end on the demo instrument: the command answers
// its error and the controller goes on with what the file holds; once the file is writable
// the same command is taken, stored, and a restart has it.
//
// The INI file is made unwritable the one way that holds for root too: its lock file is
// replaced by a folder, which no writer can open.
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "tests/support/demo_instrument.h"

namespace {

namespace fs = std::filesystem;

class UnwrittenSettings : public rktest::DemoInstrumentTest {
 protected:
  // What a restart reads of the filter sets is the file's alone: the motors are emulated
  // (-e), so that it does not search the stage's travel and the wheels' home flags again.
  void restart() {
    EXPECT_EQ(client_.request("QUIT;", kReplySeconds), "\\");
    EXPECT_EQ(client_.readToBackslash(kReplySeconds), "Q\\");
    EXPECT_EQ(controller_.waitForExit(kStartSeconds), 0);
    client_.disconnect();
    connect(client_, "", true, {"-e"});
    ASSERT_EQ(client_.request("INIT,XYZ;", kStartSeconds), "\\") << controller_.err();
  }
};

// One activation: the command, its error while the file cannot be written, the getters whose
// replies must not change then, and its reply once the file takes it.
struct SettingRow {
  const char* item;
  const char* command;
  const char* refused;
  const char* taken;
  const char* getters[2];
  const char* stored;  // what the INI file holds once the command was taken
};

const SettingRow kSettingRows[] = {
    {"excitation set", "SET_ACTV_FILT_SET,1,-1,-1;", "!ERROR: unable to activate the requested filter set(s) (1,-1)\n\\",
     "1,0,0\\", {"GET_ACTV_FILT_SET;", "GET_EX;"}, "Active EX Filter Set ID = 1"},
    {"emission set", "SET_ACTV_FILT_SET,-1,2,-1;", "!ERROR: unable to activate the requested filter set(s) (-1,2)\n\\",
     "1,2,0\\", {"GET_ACTV_FILT_SET;", "GET_EM;"}, "Active EM Filter Set ID = 2"},
};

TEST_F(UnwrittenSettings, ASettingTheFileDidNotTakeIsNotInUseAndIsTakenOnceItCan) {
  std::string inUse[std::size(kSettingRows)][2];
  for (size_t r = 0; r < std::size(kSettingRows); ++r) {
    const SettingRow& row = kSettingRows[r];
    SCOPED_TRACE(row.item);
    std::string held[2];
    for (int g = 0; g < 2; ++g) held[g] = client_.request(row.getters[g], kReplySeconds);
    const std::string file = rktest::readFile(iniPath());
    iniUnwritable();
    EXPECT_EQ(client_.request(row.command, kReplySeconds), row.refused);
    EXPECT_EQ(rktest::readFile(iniPath()), file);
    for (int g = 0; g < 2; ++g) EXPECT_EQ(client_.request(row.getters[g], kReplySeconds), held[g]) << row.getters[g];

    iniWritable();
    EXPECT_EQ(client_.request(row.command, kReplySeconds), row.taken);
    EXPECT_NE(rktest::readFile(iniPath()).find(row.stored), std::string::npos);
    for (int g = 0; g < 2; ++g) inUse[r][g] = client_.request(row.getters[g], kReplySeconds);
    EXPECT_NE(inUse[r][1], held[1]) << "the new set's table is in use";
  }
  // The restart reads what the file holds: the sets taken last.
  restart();
  const size_t last = std::size(kSettingRows) - 1;
  EXPECT_EQ(client_.request("GET_ACTV_FILT_SET;", kReplySeconds), inUse[last][0]);
  for (size_t r = 0; r < std::size(kSettingRows); ++r)
    EXPECT_EQ(client_.request(kSettingRows[r].getters[1], kReplySeconds), inUse[r][1]) << kSettingRows[r].item;
}

// A start-up on a file that cannot be written: the active filter sets are the ones the file
// holds, so nothing is owed to it, and no write of theirs fails and is retried.
TEST_F(UnwrittenSettings, AStartUpOnAFileThatCannotBeWrittenOwesItNothing) {
  const std::string sets = client_.request("GET_ACTV_FILT_SET;", kReplySeconds);
  EXPECT_EQ(client_.request("QUIT;", kReplySeconds), "\\");
  EXPECT_EQ(client_.readToBackslash(kReplySeconds), "Q\\");
  EXPECT_EQ(controller_.waitForExit(kStartSeconds), 0);
  client_.disconnect();
  const fs::path log = root_ / "log/rk200_qv.log";
  const size_t before = rktest::readFile(log).size();
  iniUnwritable();
  connect(client_, "", true, {"-e"});
  ASSERT_EQ(client_.request("INIT,XYZ;", kStartSeconds), "\\") << controller_.err();
  EXPECT_EQ(client_.request("GET_ACTV_FILT_SET;", kReplySeconds), sets);
  const std::string run = rktest::readFile(log).substr(before);
  for (const char* line : {"Error opening temporary configuration file.", "Unable to store new active"})
    EXPECT_EQ(run.find(line), std::string::npos) << line << " in\n" << run;
}

// The lens positions read again from a file whose stop table does not read: the error, not
// "done", and the lens keeps the table it had; once the table reads, the same reload is done.
struct LensTableRow {
  const char* item;
  const char* text;         // what the [Lens Motor] section holds...
  const char* replacement;  // ...in its place
};

const LensTableRow kLensTableRows[] = {
    {"5000 stops", "Number of Resting Positions = 3", "Number of Resting Positions = 5000"},
    {"section renamed", "[Lens Motor]", "[Lens Motor Old]"},
    {"no locations", "Resting Position Locations = 0 10 20", "Old Locations = 0 10 20"},
};

TEST_F(UnwrittenSettings, ALensTableThatDoesNotReadAgainAnswersTheReloadsError) {
  const std::string good = rktest::readFile(iniPath());
  const size_t lens = good.find("[Lens Motor]");
  ASSERT_NE(lens, std::string::npos);
  const std::string table = client_.request("GET_LENS;", kReplySeconds);
  ASSERT_EQ(table, "3,10x,10.000000,0.645000,0.000000,20x,20.000000,0.322500,0.000000,40x,40.000000,0.161250,"
                   "0.000000;\\");
  for (const LensTableRow& row : kLensTableRows) {
    SCOPED_TRACE(row.item);
    const size_t at = good.find(row.text, lens);
    ASSERT_NE(at, std::string::npos);
    std::string bad = good;
    bad.replace(at, strlen(row.text), row.replacement);
    rktest::writeFile(iniPath(), bad);
    EXPECT_EQ(client_.request("REHOME,16,1;", kReplySeconds), "!Unable to reload the lens positions.\n\\");
    EXPECT_EQ(client_.request("GET_LENS;", kReplySeconds), table);
    EXPECT_EQ(client_.request("LENS,2;", kReplySeconds), "\\");
    EXPECT_EQ(client_.request("LENS,0;", kReplySeconds), "\\");
  }
  rktest::writeFile(iniPath(), good);
  EXPECT_EQ(client_.request("REHOME,16,1;", kReplySeconds), "\\");
  EXPECT_EQ(client_.request("GET_LENS;", kReplySeconds), table);
}

// A lens table without what start-up does without: the reload takes it as start-up does, and a
// restart on the same file reads the same table.
const LensTableRow kStartUpLensTableRows[] = {
    {"no names", "Resting Position Names = 10x 20x 40x\n", ""},
    {"no values", "Resting Position Value 1 = 10 20 40\nResting Position Value 2 = 0.645 0.3225 0.16125\n", ""},
};

TEST_F(UnwrittenSettings, ALensTableStartUpReadsIsReloadedAsStartUpReadsIt) {
  const std::string good = rktest::readFile(iniPath());
  const size_t lens = good.find("[Lens Motor]");
  ASSERT_NE(lens, std::string::npos);
  const char* reloaded[] = {
      "3,NoDetent,10.000000,0.645000,0.000000,NoDetent,20.000000,0.322500,0.000000,NoDetent,40.000000,0.161250,"
      "0.000000;\\",
      "3,10x,0.000000,0.000000,0.000000,20x,0.000000,0.000000,0.000000,40x,0.000000,0.000000,0.000000;\\"};
  for (size_t r = 0; r < std::size(kStartUpLensTableRows); ++r) {
    const LensTableRow& row = kStartUpLensTableRows[r];
    SCOPED_TRACE(row.item);
    const size_t at = good.find(row.text, lens);
    ASSERT_NE(at, std::string::npos);
    std::string edited = good;
    edited.replace(at, strlen(row.text), row.replacement);
    rktest::writeFile(iniPath(), edited);
    EXPECT_EQ(client_.request("REHOME,16,1;", kReplySeconds), "\\");
    EXPECT_EQ(client_.request("GET_LENS;", kReplySeconds), reloaded[r]);
    restart();
    EXPECT_EQ(client_.request("GET_LENS;", kReplySeconds), reloaded[r]) << "start-up reads the same table";
    rktest::writeFile(iniPath(), good);
    EXPECT_EQ(client_.request("REHOME,16,1;", kReplySeconds), "\\");
  }
}

// An eyepiece wheel is exchanged by hand: a fact, not a request the file could refuse. The
// demo with a manual eyepiece wheel on the IO board's sensor, wheel 1 in place at start-up.
class UnwrittenEyepieceSets : public UnwrittenSettings {
 protected:
  void prepare() override {
    std::string ini = rktest::readFile(iniPath());
    const std::pair<std::string, std::string> edits[] = {
        {"Number of EP Filter Wheels = 0", "Number of EP Filter Wheels = 1"},
        {"Number of Extra EP Filter Sets = 2", "Number of Extra EP Filter Sets = 1"},
        {"Motor Type = 14000\nMotion Source = manual\nPosition Known = false\n",
         "Motor Type = 14003\nMotion Source = manual\nPosition Known = true\nMIC ID = 1\nNumber of Filters = 2\n"
         "Filter Names = DAPI FITC\nFilter Pos = 0 1\n"},
    };
    for (const auto& [from, to] : edits) {
      const size_t at = ini.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      ini.replace(at, from.size(), to);
    }
    ini += "\n[Extra Eyepiece Filter Set 1]\nFilter Set Name = Live\nMIC ID = 2\nNumber of Filters = 3\n"
           "Filter Names = CFP YFP mCherry\nFilter Pos = 0 1 2\nHome Position Offset = 0\n";
    rktest::writeFile(iniPath(), ini);
    // Register 3: the wheel's identifier in bits 3..5, its position code (position + 1) below.
    sim_->ask("qvio.reg 3 9");
  }
};

// Wheel 2 put in while the file cannot be written: its sets (and the EX and EM sets of the same
// name) are in use at once, the file keeps the old ids until it can be written, and then takes
// the new ones without a command.
TEST_F(UnwrittenEyepieceSets, AWheelExchangedWhileTheFileCannotBeWrittenIsInUseAndStoredOnceItCan) {
  ASSERT_EQ(client_.request("GET_ACTV_FILT_SET;", kReplySeconds), "0,0,0\\");
  ASSERT_EQ(client_.request("GET_EP;", kReplySeconds), "2,DAPI,0,0,0,FITC,0,0,0;\\");
  const std::string file = rktest::readFile(iniPath());
  iniUnwritable();
  sim_->ask("qvio.reg 3 17");
  std::string sets;
  EXPECT_TRUE(rktest::eventually(
      [&] { return (sets = client_.request("GET_ACTV_FILT_SET;", kStartSeconds)) == "1,1,1\\"; }, kStartSeconds))
      << sets;
  EXPECT_EQ(client_.request("GET_EP;", kReplySeconds), "3,CFP,0,0,0,YFP,0,0,0,mCherry,0,0,0;\\");
  EXPECT_EQ(client_.request("GET_EX;", kReplySeconds).rfind("3,CFP,", 0), 0u);
  EXPECT_EQ(rktest::readFile(iniPath()), file);

  iniWritable();
  const char* stored[] = {"Active EX Filter Set ID = 1", "Active EM Filter Set ID = 1", "Active EP Filter Set ID = 1"};
  std::string now;
  EXPECT_TRUE(rktest::eventually(
      [&] {
        now = rktest::readFile(iniPath());
        for (const char* key : stored)
          if (now.find(key) == std::string::npos) return false;
        return true;
      },
      kReplySeconds))
      << now;
  EXPECT_EQ(client_.request("GET_ACTV_FILT_SET;", kReplySeconds), "1,1,1\\");
}

}  // namespace
