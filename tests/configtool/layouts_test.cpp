// The whole tool on instrument layouts: the demo INI with one device changed, answered as an
// engineer would (Enter everywhere but at the questions a row names). Whatever the layout, the
// file written gives no output of a board to two devices, its filter tables are whole, the
// settings no question asks about stay where the device stays, and the controller starts on it
// and turns every wheel to every stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <streambuf>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "common/cfg.h"
#include "configtool/qvc_tool.h"
#include "tests/configtool/qvc_test_util.h"
#include "tests/support/controller_process.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Answers by question: each line the tool reads is the answer of the first question whose text
// the output since the last answer holds, else Enter. The input ends after `limit` lines, so a
// question asked again and again ends the run instead of hanging it.
class Answers : public std::streambuf {
 public:
  Answers(const std::ostringstream& out, std::vector<std::pair<std::string, std::string>> byQuestion)
      : out_(out), byQuestion_(std::move(byQuestion)) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (++lines_ > kLimit) return traits_type::eof();
    const std::string text = out_.str();
    const std::string asked = text.substr(std::min(seen_, text.size()));
    seen_ = text.size();
    line_ = "\n";
    for (const auto& [question, answer] : byQuestion_)
      if (asked.find(question) != std::string::npos) {
        line_ = answer + "\n";
        break;
      }
    setg(line_.data(), line_.data(), line_.data() + line_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr int kLimit = 1000;
  const std::ostringstream& out_;
  std::vector<std::pair<std::string, std::string>> byQuestion_;
  std::string line_;
  size_t seen_ = 0;
  int lines_ = 0;
};

void dropErrorPrint(const char*) {}

// One run of the tool on a software folder below a temporary folder.
struct ToolRun {
  ToolRun(const std::string& ini, std::vector<std::pair<std::string, std::string>> byQuestion)
      : answers(out, std::move(byQuestion)), in(&answers), con(in, out, err) {
    CFG_vSetErrorPrint(dropErrorPrint);
    CFG_vDropCache();
    dir.write("rk200_qv/config/rk200_qv.ini", ini);
    dir.write("rk200_qv/bin/PVCAM.INI", "");
  }
  ~ToolRun() {
    CFG_vDropCache();
    CFG_vSetErrorPrint(nullptr);
  }
  int run() { return CT_iMain({"-d", dir.str()}, con); }
  fs::path software() const { return dir.path() / "rk200_qv"; }
  std::string ini() const { return (software() / "config/rk200_qv.ini").string(); }
  std::string value(const char* section, const char* key) const { return qvctest::readKey(ini(), section, key); }
  int number(const char* section, const char* key, int preset = 0) const {
    std::string v = value(section, key);
    return v == "<missing>" ? preset : atoi(v.c_str());
  }

  rktest::TempDir dir;
  rktest::RootFolder root{dir.path() / "rk200_qv"};
  std::ostringstream out, err;
  Answers answers;
  std::istream in;
  CT_Console con;
};

std::string demoIni() { return rktest::readFile(fs::path(RK_SOURCE_DIR) / "demo/config/rk200_qv.ini"); }

std::string edited(std::string ini, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [from, to] : edits) {
    size_t at = ini.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) ini.replace(at, from.size(), to);
  }
  return ini;
}

// ---- the properties of a written file, as the controller reads it ----

// Every output of a board that two devices of the file use, and every shutter on a channel its
// board does not have, as "what: owner, owner".
Strings sharedOutputs(const ToolRun& r) {
  std::map<std::string, Strings> owners;
  Strings faults;
  auto shutter = [&](const std::string& section) {
    int type = r.number(section.c_str(), "Controller Type");
    if (type != 1 && type != 4) return;
    if (type == 4 && r.number(section.c_str(), "Light Source Type") == 102) return;  // the board's LED output
    int channel = r.number(section.c_str(), "Channel");
    if (channel < 1 || channel > (type == 4 ? 2 : 4)) faults.push_back(section + " on missing channel " + std::to_string(channel));
    owners["shutter channel " + std::to_string(type) + "/" + std::to_string(channel)].push_back(section);
  };
  for (int n = 1; n <= r.number("Shutter Configuration", "Number of Illumination Shutters"); ++n)
    shutter("Illumination Shutter " + std::to_string(n));
  for (int n = 1; n <= r.number("Shutter Configuration", "Number of Emission Shutters"); ++n)
    shutter("Emission Shutter " + std::to_string(n));

  // The emulated stage motor controller (system 0) has no outputs to share.
  const bool motorController = r.number("Microscope Configuration", "Tavimor System") != 0;
  auto motor = [&](const char* section, bool present, const char* key = "Motor Number", int preset = 0) {
    int channel = r.number(section, key, preset);
    if (motorController && present && channel > 0) owners["motor channel " + std::to_string(channel)].push_back(section);
  };
  const int fi = r.number("Fluorescence Illuminator", "Type");
  for (const char* axis : {"X", "Y", "Z"})
    motor((std::string(axis) + " Axis Motor").c_str(),
          r.number("Stage Configuration", (std::string("Number of ") + axis + " Motors").c_str()) > 0);
  for (const auto& [section, count] : {std::pair{"Excitation Filter Wheel", "Number of EX Filter Wheels"},
                                       {"Neutral Density Filter Wheel", "Number of ND Filter Wheels"},
                                       {"Emission Filter Wheel", "Number of EM Filter Wheels"}})
    motor(section, r.number("Filter Wheel Configuration", count) > 0);
  for (const char* section : {"Field Stop Motor", "Kohler Critical Motor", "Broadband CVF Motor"}) motor(section, fi > 0);
  for (const char* section : {"Tirf Motor", "Tirf Z Motor", "Beam Concentrator"}) motor(section, fi == 1 || fi >= 3);
  for (const char* section : {"Tirf Half Wave 1 Motor", "Tirf Half Wave 2 Motor"}) motor(section, fi == 1 || fi == 4);
  motor("Lens Motor", true);
  motor("Mirror Turret Motor", true);
  for (int n = 1; n <= r.number("Microscope Configuration", "Number of Lamps"); ++n)
    motor(("Lamp " + std::to_string(n)).c_str(), r.value(("Lamp " + std::to_string(n)).c_str(), "Interface") == "Tavimor",
          "Tavimor Channel", 13);

  for (const auto& [output, devices] : owners) {
    if (devices.size() < 2) continue;
    std::string line = output + ":";
    for (const std::string& d : devices) line += " " + d;
    faults.push_back(line);
  }
  return faults;
}

size_t entries(const std::string& list) {
  std::istringstream in(list);
  size_t n = 0;
  for (std::string word; in >> word;) ++n;
  return n;
}

// Every filter table the controller reads whose lists differ in length or hold fewer entries
// than "Number of Filters".
Strings brokenTables(const ToolRun& r) {
  Strings sections;
  for (const auto& [wheel, count, extra, kind] :
       {std::tuple{"Neutral Density Filter Wheel", "Number of ND Filter Wheels", "", ""},
        {"Excitation Filter Wheel", "Number of EX Filter Wheels", "Number of Extra EX Filter Sets", "Excitation"},
        {"Emission Filter Wheel", "Number of EM Filter Wheels", "Number of Extra EM Filter Sets", "Emission"}}) {
    if (r.number("Filter Wheel Configuration", count) < 1) continue;
    sections.push_back(wheel);
    for (int n = 1; *extra && n <= r.number("Filter Wheel Configuration", extra); ++n)
      sections.push_back(std::string("Extra ") + kind + " Filter Set " + std::to_string(n));
  }
  Strings broken;
  for (const std::string& section : sections) {
    const char* sec = section.c_str();
    const size_t filters = static_cast<size_t>(r.number(sec, "Number of Filters"));
    size_t length = 0;
    for (const char* key : {"Filter Names", "Filter Values 1", "Filter Values 2", "Filter Values 3", "Filter Pos"}) {
      std::string list = r.value(sec, key);
      if (list == "<missing>") continue;
      if (length == 0) length = entries(list);
      if (entries(list) != length || entries(list) < filters)
        broken.push_back(section + " / " + key + ": " + std::to_string(entries(list)) + " entries, " +
                         std::to_string(filters) + " filters");
    }
  }
  return broken;
}

// ---- the controller on the written file ----


// The demo's simulated camera libraries and simulator folder, set for the controller's run.
class DemoEnvironment {
 public:
  explicit DemoEnvironment(const fs::path& simFolder) {
    set("RK200_PVCAM_LIB", std::string(RK_BIN_DIR) + "/libpvcamsim.so");
    set("PVCAMSIM_CONFIG", std::string(RK_SOURCE_DIR) + "/demo/pvcamsim-demo.conf");
    set("RK200_CLSER_LIB", std::string(RK_BIN_DIR) + "/libpcosim_clser.so");
    set("RK200_FGLIB_LIB", std::string(RK_BIN_DIR) + "/libpcosim_fg.so");
    set("PCOSIM_CONFIG", std::string(RK_SOURCE_DIR) + "/demo/pcosim.conf");
    set("RK200_USB_SIM_DIR", simFolder.string());
  }
  ~DemoEnvironment() {
    for (const std::string& name : names_) unsetenv(name.c_str());
  }
  DemoEnvironment(const DemoEnvironment&) = delete;
  DemoEnvironment& operator=(const DemoEnvironment&) = delete;

 private:
  void set(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
    names_.emplace_back(name);
  }
  Strings names_;
};

using rktest::kReplySeconds;
using rktest::kStartSeconds;

// Starts qvsim and the controller on the run's folder and turns the EX, ND and EM wheels to
// each of their stops; the controller's log must not say that it could not read a table.
void drivesEveryWheel(const ToolRun& r) {
  const fs::path root = r.software();
  const int port = rktest::freeTcpPort();
  std::string ini = rktest::readFile(r.ini());
  rktest::writeFile(r.ini(), std::regex_replace(ini, std::regex("Network Port = [0-9]+"),
                                                "Network Port = " + std::to_string(port)));
  fs::copy(fs::path(RK_SOURCE_DIR) / "demo/config/joycal_usb_quill.dat", root / "config/joycal_usb_quill.dat",
           fs::copy_options::overwrite_existing);
  for (const char* folder : {"log", "data", "temp"}) fs::create_directories(root / folder);
  rktest::QvsimProcess sim(root / "sim", rktest::demoDevices(r.dir.path()));
  std::ifstream requests(fs::path(RK_SOURCE_DIR) / "demo/qvsim.requests");
  for (std::string line; std::getline(requests, line);)
    if (!line.empty() && line[0] != '#') sim.ask(line);
  DemoEnvironment env(sim.folder());
  rktest::ControllerProcess controller;
  ASSERT_TRUE(controller.start(root, {"-nopw", "-nq"}));
  controller.closeStdin();
  rktest::ControllerClient client;
  ASSERT_TRUE(client.connect(port, kStartSeconds, [&] { return controller.running(); })) << controller.out();
  ASSERT_EQ(client.request("INIT,XYZ;", kStartSeconds), "\\") << controller.out();
  for (const auto& [word, section, field] : {std::tuple{"EX", "Excitation Filter Wheel", 1},
                                             {"ND", "Neutral Density Filter Wheel", 0},
                                             {"EM", "Emission Filter Wheel", 2}}) {
    const int stops = r.number(section, "Number of Filters");
    EXPECT_GT(stops, 0) << section;
    for (int stop = 0; stop < stops; ++stop) {
      const std::string move = std::string(word) + "," + std::to_string(stop) + ";";
      ASSERT_EQ(client.request(move, kReplySeconds), "\\") << move << "\n" << controller.out();
      std::string where = client.request("F;", kReplySeconds);
      std::istringstream fields(where);
      std::string value;
      for (int i = 0; i <= field; ++i) std::getline(fields, value, ',');
      EXPECT_EQ(atoi(value.c_str()), stop) << move << " answered F; with " << where;
    }
  }
  EXPECT_EQ(client.request("QUIT;", kReplySeconds), "\\");
  EXPECT_EQ(client.readToBackslash(kReplySeconds), "Q\\");
  EXPECT_EQ(controller.waitForExit(kReplySeconds), 0);
  const std::string log = rktest::readFile(root / "log/rk200_qv.log");
  EXPECT_EQ(log.find("Error reading"), std::string::npos) << log;
}

// ---- the table ----

struct Layout {
  const char* name;
  std::vector<std::pair<std::string, std::string>> edits;    // of the demo INI
  std::vector<std::pair<std::string, std::string>> answers;  // question -> answer; else Enter
  std::vector<qvctest::Key> expected;                        // keys of the written file
  std::vector<std::pair<const char*, const char*>> kept;     // keys that stay as they were
  std::vector<const char*> output;                           // texts the run prints
  bool startController;
};

class Layouts : public ::testing::TestWithParam<Layout> {};

constexpr const char* kYes = "y";

TEST_P(Layouts, NoSharedOutputWholeTablesKeptSettings) {
  const Layout& c = GetParam();
  const std::string before = edited(demoIni(), c.edits);
  std::vector<std::pair<std::string, std::string>> answers = {{"Are you sure that you want to continue", kYes}};
  answers.insert(answers.end(), c.answers.begin(), c.answers.end());
  ToolRun r(before, answers);
  ASSERT_EQ(r.run(), 0) << r.out.str().substr(r.out.str().size() > 3000 ? r.out.str().size() - 3000 : 0) << r.err.str();

  EXPECT_EQ(sharedOutputs(r), Strings{});
  EXPECT_EQ(brokenTables(r), Strings{});
  for (const qvctest::Key& k : c.expected)
    EXPECT_EQ(r.value(k.section, k.key), k.value ? k.value : "<missing>") << "[" << k.section << "] " << k.key;
  const std::string beforePath = r.dir.write("before.ini", before);
  for (const auto& [section, key] : c.kept)
    EXPECT_EQ(r.value(section, key), qvctest::readKey(beforePath, section, key)) << "[" << section << "] " << key;
  for (const char* text : c.output) EXPECT_NE(r.out.str().find(text), std::string::npos) << text;
  if (c.startController) drivesEveryWheel(r);
}

constexpr const char* kOverwrite = "Overwrite the current filter information tables?";

INSTANTIATE_TEST_SUITE_P(
    Demo, Layouts,
    ::testing::Values(
        // The PWX chassis' shutter takes the IO board's channel 2, the emission shutter's: with
        // the lamp's shutter on channel 1 no channel is left for the emission shutter.
        Layout{"laser_chassis_2_with_two_lasers",
               {{"Chassis Type = 3\nNumber Of Lasers = 2", "Chassis Type = 2\nNumber Of Lasers = 2"},
                {"[Laser 1]\nType = 7", "[Laser 1]\nType = 2"},
                {"[Laser 2]\nType = 9", "[Laser 2]\nType = 4"}},
               {},
               {{"Illumination Shutter 4", "Shutter Name", "LASER"},
                {"Illumination Shutter 4", "Channel", "2"},
                {"Shutter Configuration", "Number of Emission Shutters", "0"},
                {"Emission Shutter 1", "Channel", nullptr}},
               {},
               {"[Emission Shutter 1] cannot have shutter channel 2 of the IO board ([Illumination Shutter 4] uses "
                "it) and no other is free: it is left out.\n"},
               false},
        Layout{"laser_chassis_3_with_one_laser",
               {{"Number Of Lasers = 2", "Number Of Lasers = 1"}},
               {},
               {{"Laser Configuration", "Number Of Lasers", "1"}, {"Emission Shutter 1", "Channel", "2"}},
               {{"Laser 1", "Type"}, {"Emission Shutter 1", "Open Time"}},
               {},
               false},
        // A stored channel the board lacks: the board's free one, not the lamp shutter's.
        Layout{"emission_shutter_stored_on_channel_3",
               {{"Shutter Name = EM\nChannel = 2", "Shutter Name = EM\nChannel = 3"}},
               {},
               {{"Emission Shutter 1", "Channel", "2"}},
               {},
               {},
               false},
        // Lamp 2's power output 14 drives the mirror turret: lamp 2 takes a free one.
        Layout{"two_lamps_beside_the_mirror_turret",
               {{"Number of Lamps = 1", "Number of Lamps = 2"}},
               {},
               {{"Microscope Configuration", "Number of Lamps", "2"},
                {"Lamp 1", "Tavimor Channel", "13"},
                {"Lamp 2", "Tavimor Channel", "15"},
                {"Mirror Turret Motor", "Motor Number", "14"}},
               {},
               {"[Lamp 2] cannot have power output 14 of the stage motor controller ([Mirror Turret Motor] uses "
                "it): it takes 15 instead.\n"},
               true},
        Layout{"one_lamp_and_no_mirror_turret_motor",
               {{"Motor Number = 14\nSteps per Revolution = 6", "Motor Number = 0\nSteps per Revolution = 6"}},
               {{"Mirror Turret Type", "0"}},
               {{"Lamp 1", "Tavimor Channel", "13"}, {"Mirror Turret Motor", "Motor Number", "0"}},
               {{"Mirror Turret Motor", "Mirror2"}},
               {},
               false},
        // The TIRF path's motors around the lens changer (10), the lamp (13) and the turret (14).
        Layout{"light_path_tirf_with_pk",
               {},
               {{"Laser Source Path Type", "4"}},
               {{"Fluorescence Illuminator", "Type", "4"},
                {"Tirf Motor", "Motor Number", "11"},
                {"Tirf Z Motor", "Motor Number", "15"},
                {"Tirf Half Wave 1 Motor", "Motor Number", "12"},
                {"Tirf Half Wave 2 Motor", "Motor Number", "0"},
                {"Lens Motor", "Motor Number", "10"},
                {"Illumination Shutter 5", "Shutter Name", "PK"},
                {"Illumination Shutter 5", "Channel", "2"}},
               {},
               {},
               false},
        Layout{"light_path_tirf_only",
               {},
               {{"Laser Source Path Type", "3"}},
               {{"Fluorescence Illuminator", "Type", "3"},
                {"Tirf Motor", "Motor Number", "11"},
                {"Tirf Z Motor", "Motor Number", "15"},
                {"Emission Shutter 1", "Channel", "2"}},
               {},
               {},
               false},
        // The parallel MIC: no source question (an arc lamp), the shutters on the MIC, and the
        // stored extra filter sets kept by Enter although fewer built-in sets are fitted.
        Layout{"mic_model_2",
               {{"Chassis Model = 4", "Chassis Model = 2"}},
               {},
               {{"Illumination Shutter 1", "Controller Type", "1"},
                {"Illumination Shutter 2", "Shutter Name", "TRANS"},
                {"Illumination Shutter 2", "Channel", "2"},
                {"Emission Shutter 1", "Channel", "3"},
                {"Emission Shutter 1", "Controller Type", "1"},
                {"Filter Wheel Configuration", "Number of Extra EX Filter Sets", "2"},
                {"Filter Wheel Configuration", "Number of Extra EM Filter Sets", "2"}},
               {{"Extra Excitation Filter Set 2", "Filter Names"}},
               {},
               false},
        Layout{"mic_model_3_with_laser_chassis_2",
               {{"Chassis Model = 4", "Chassis Model = 3"},
                {"Chassis Type = 3\nNumber Of Lasers = 2", "Chassis Type = 2\nNumber Of Lasers = 1"},
                {"[Laser 1]\nType = 7", "[Laser 1]\nType = 2"}},
               {},
               {{"Illumination Shutter 4", "Shutter Name", "LASER"},
                {"Illumination Shutter 4", "Channel", "4"},
                {"Emission Shutter 1", "Channel", "3"}},
               {},
               {},
               false},
        Layout{"mic_model_1",
               {{"Chassis Model = 4", "Chassis Model = 1"}},
               {},
               {{"MIC", "Chassis Model", "1"}, {"Emission Shutter 1", "Controller Type", "1"}},
               {},
               {},
               false},
        // The emulator's channels are names only: the stage on 7, 8 and 1 beside the illuminator's
        // 7 and 8, as the motor system gives them.
        Layout{"emulated_motor_system",
               {{"Tavimor System = 103", "Tavimor System = 0"}},
               {},
               {{"X Axis Motor", "Motor Number", "7"},
                {"Field Stop Motor", "Motor Number", "7"},
                {"Kohler Critical Motor", "Motor Number", "8"},
                {"Lamp 1", "Tavimor Channel", "13"}},
               {},
               {},
               false},
        // The overwritten tables replace the old ones whole: no third values of the old table.
        Layout{"overwritten_filter_tables",
               {},
               {{kOverwrite, kYes}},
               {{"Neutral Density Filter Wheel", "Filter Values 3", nullptr},
                {"Neutral Density Filter Wheel", "Number of Filters", "6"},
                {"Excitation Filter Wheel", "Filter Values 3", nullptr},
                {"Emission Filter Wheel", "Filter Values 3", nullptr},
                {"Extra Emission Filter Set 2", "Filter Values 3", nullptr},
                {"Excitation Filter Wheel", "Filter Set Name", "DAPI-FITC-TRITC-Cy5"}},
               {{"Excitation Filter Wheel", "Stepping Current"}, {"Emission Filter Wheel", "Velocity Table"}},
               {},
               true},
        // Settings no question asks about stay while the camera, the stage and the wheels do.
        Layout{"unasked_settings_kept",
               {{"Camera Type = 15\nOffset = 50\nBinning Method = HW\nTemperature = -25.00",
                 "Camera Type = 15\nOffset = 100\nBinning Method = SW\nTemperature = -15.00"},
                {"Minimum Position = -12500\nMaximum Position = 12500\nHome Position Offset = 1250\n"
                 "Initialization Direction = -1",
                 "Minimum Position = -11000\nMaximum Position = 11000\nHome Position Offset = 1312.5\n"
                 "Initialization Direction = -1"},
                {"Velocity Table = 2000 0 0 0", "Velocity Table = 1800 0 0 0"},
                {"Stepping Current = 0.9\nHolding Current = 0.5\nLMC Value = 0\nMin Limit Switch = 1\nMax Limit "
                 "Switch = 0\nExtended Backporch Distance = 0\nFull Travel = 6\nMaximum Position = 6\nMinimum "
                 "Position = 0\nInitialization Direction = -1\nNumber of Filters = 3",
                 "Stepping Current = 0.7\nHolding Current = 0.5\nLMC Value = 0\nMin Limit Switch = 1\nMax Limit "
                 "Switch = 0\nExtended Backporch Distance = 0\nFull Travel = 6\nMaximum Position = 6\nMinimum "
                 "Position = 0\nInitialization Direction = -1\nNumber of Filters = 3"}},
               {},
               {},
               {{"Camera 3", "Offset"},
                {"Camera 3", "Binning Method"},
                {"Camera 3", "Temperature"},
                {"X Axis Motor", "Home Position Offset"},
                {"X Axis Motor", "Minimum Position"},
                {"X Axis Motor", "Maximum Position"},
                {"X Axis Motor", "Velocity Table"},
                {"Neutral Density Filter Wheel", "Stepping Current"}},
               {},
               false},
        // A new camera type and a new stage type bring their defaults.
        Layout{"changed_types_get_their_defaults",
               {{"Camera Type = 15\nOffset = 50", "Camera Type = 15\nOffset = 100"},
                {"Home Position Offset = 1250\nInitialization Direction = -1",
                 "Home Position Offset = 1312.5\nInitialization Direction = -1"}},
               {{"Camera 3 Type", "11"}, {"Stage Types", "7"}},
               {{"Camera 3", "Camera Type", "11"},
                {"Camera 3", "Offset", "50"},
                {"Camera 3", "Temperature", "-30.00"},
                {"Stage Configuration", "Stage Type", "7"},
                {"X Axis Motor", "Home Position Offset", "1250"},
                {"Y Axis Motor", "Full Travel", "50000"}},
               {},
               {},
               false}),
    [](const auto& info) { return std::string(info.param.name); });

// Enter through every question keeps every whole instrument's file of the tests as it is (the
// other INI files of the tests hold a few sections only, where Enter cannot answer every
// question).
class EnterThrough : public ::testing::TestWithParam<const char*> {};

TEST_P(EnterThrough, LeavesTheFileByteForByte) {
  const std::string ini = rktest::readFile(fs::path(RK_SOURCE_DIR) / GetParam());
  ToolRun r(ini, {{"Are you sure that you want to continue", "y"}});
  ASSERT_EQ(r.run(), 0) << r.err.str();
  EXPECT_EQ(rktest::readFile(r.ini()), ini);
  EXPECT_EQ(r.out.str().find("Correcting Camera 1 section heading"), std::string::npos);
  EXPECT_EQ(r.out.str().find("Invalid camera buffer size"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Instruments, EnterThrough,
                         ::testing::Values("demo/config/rk200_qv.ini", "tests/configtool/golden/run_out.ini"));

}  // namespace
