// Results nobody read, end to end on the demo instrument: an argument that is no number is
// refused before any light comes on, and a setting the INI file did not take is answered as
// the error it is, with the file and the value in use both as they were.
//
// The INI file is made unwritable the one way that holds for root too: its lock file is
// replaced by a folder, which no writer can open.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/demo_instrument.h"
#include "tests/support/scan_stream.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

bool isError(const std::string& reply) { return reply.empty() || reply[0] == '!'; }

class UnreadResults : public rktest::DemoLaserInstrument {
 protected:
  // No shutter of either list open.
  bool shuttersClosed() {
    for (const char* word : {"GET_ILL_SHUTTERS;", "GET_CAM_SHUTTERS;"}) {
      const std::string flags = rktest::openFlags(client_.request(word, kReplySeconds));
      if (flags.find("=1") != std::string::npos) return false;
    }
    return true;
  }
  // No laser-module shutter told to open since the last look.
  bool noLaserShutterOpened() {
    for (const std::string& c : sim_->newCommands("pwx2"))
      if (c.rfind("wss,", 0) == 0 && c != "wss,0") return false;
    return true;
  }
};

// A pulse of "nan" seconds (or an infinity) with the lasers ready: the measurement's refusal
// at once, no laser shutter opened, every shutter closed, and the controller serving on.
TEST_F(UnreadResults, HostileBleachPulsesAreRefusedWithNoLight) {
  laserReady(1);
  for (const char* pulse : {"nan", "inf", "-inf"}) {
    SCOPED_TRACE(pulse);
    sim_->newCommands("pwx2");
    const std::string command = std::string("CAM_MEASURE_BLEACH,3,0.02,0,0,0,0,1,1,0,") + pulse + ";";
    EXPECT_EQ(client_.request(command, kReplySeconds),
              "!PK_MEASURE_BLEACH ERROR: invalid filter, camera number, or exposure time.\n\\");
    EXPECT_TRUE(noLaserShutterOpened());
    EXPECT_TRUE(shuttersClosed());
    EXPECT_FALSE(lampShutterOpen());
  }
  // The same measurement with a pulse that is a number still runs.
  const std::string figure = client_.request("CAM_MEASURE_BLEACH,1,0.01,0,0,0,0,1,1,0,0.01;", 3 * kReplySeconds);
  EXPECT_FALSE(isError(figure)) << figure;
}

// One setting save with the INI file unwritable: the command, its error, and the getter whose
// reply must not change (the value in use stays what the file holds; no command reads the
// focus board's window offset back, so the imaging tests check that one in process).
struct SaveRow {
  const char* item;
  Strings before;  // commands that set the scene while the file is writable
  const char* command;
  const char* reply;
  const char* getter;  // nullptr: none
};

const SaveRow kSaveRows[] = {
    {"illuminator limits", {}, "FI_SET_MOTOR_INFO,1,save;",
     "!FI_SET_MOTOR_INFO: unable to save the limits of Field Stop Motor.\n\\", "FI_MOTOR_INFO,1;"},
    {"focus window offset", {}, "SFIO_SET_WINDOW_OFFSET,3;", "!ERROR: Error writing the window offset.\n\\",
     nullptr},
    // A bulb age the file holds (the switch saves it), so that a new bulb would change it.
    {"lamp record", {"LAMP_SETAGE,1,7200;", "LAMP,1,0;"}, "LAMP_NEWBULB,1;",
     "!ERROR: Error writing the bulb record of lamp 1.\n\\", "LAMP_GETAGE,1;"},
};

TEST_F(UnreadResults, SettingSavesTheFileDidNotTakeAnswerTheirErrorAndChangeNothing) {
  for (const SaveRow& row : kSaveRows) {
    SCOPED_TRACE(row.item);
    iniWritable();
    for (const std::string& c : row.before) {
      const std::string reply = client_.request(c, kReplySeconds);
      ASSERT_FALSE(isError(reply)) << c << ": " << reply;
    }
    const std::string held = row.getter ? client_.request(row.getter, kReplySeconds) : "";
    if (row.getter) {
      ASSERT_FALSE(isError(held)) << held;
    }
    const std::string file = rktest::readFile(iniPath());
    iniUnwritable();
    EXPECT_EQ(client_.request(row.command, kReplySeconds), row.reply);
    EXPECT_EQ(rktest::readFile(iniPath()), file);
    if (row.getter) {
      EXPECT_EQ(client_.request(row.getter, kReplySeconds), held);
    }
  }
  iniWritable();
  // Writable again, the same saves are taken.
  EXPECT_EQ(client_.request("LAMP_NEWBULB,1;", kReplySeconds), "\\");
  EXPECT_EQ(client_.request("LAMP_GETAGE,1;", kReplySeconds), "0.0\\");
  EXPECT_NE(rktest::readFile(iniPath()).find("Prior Bulb Aged = 7200"), std::string::npos);
}

}  // namespace
