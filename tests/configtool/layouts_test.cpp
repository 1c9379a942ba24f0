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
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/configtool/demo_layouts.h"
#include "tests/configtool/qvc_test_util.h"
#include "tests/support/controller_process.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using qvctest::demoIni;
using qvctest::edited;
using qvctest::ToolRun;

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

using qvctest::Layout;

class Layouts : public ::testing::TestWithParam<Layout> {};

TEST_P(Layouts, NoSharedOutputWholeTablesKeptSettings) {
  const Layout& c = GetParam();
  const std::string before = edited(demoIni(), c.edits);
  ToolRun r(before, c.answers);
  ASSERT_EQ(r.run(), 0) << r.outTail() << r.err.str();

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

INSTANTIATE_TEST_SUITE_P(Demo, Layouts, ::testing::ValuesIn(qvctest::demoLayouts()),
                         [](const auto& info) { return std::string(info.param.name); });

// Enter through every question keeps every whole instrument's file of the tests as it is (the
// other INI files of the tests hold a few sections only, where Enter cannot answer every
// question).
class EnterThrough : public ::testing::TestWithParam<const char*> {};

TEST_P(EnterThrough, LeavesTheFileByteForByte) {
  const std::string ini = rktest::readFile(fs::path(RK_SOURCE_DIR) / GetParam());
  ToolRun r(ini, {});
  ASSERT_EQ(r.run(), 0) << r.err.str();
  EXPECT_EQ(rktest::readFile(r.ini()), ini);
  EXPECT_EQ(r.out.str().find("Correcting Camera 1 section heading"), std::string::npos);
  EXPECT_EQ(r.out.str().find("Invalid camera buffer size"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Instruments, EnterThrough,
                         ::testing::Values("demo/config/rk200_qv.ini", "tests/configtool/golden/run_out.ini"));

}  // namespace
