// Runs of the real qvconfig with an answers file on standard input, a software folder in a
// temporary folder named by "-d" and $rk200_qv, compared with golden INI and PVCAM.INI.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "tests/configtool/qvc_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_scale.h"

namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(RK_SOURCE_DIR) / "tests/configtool/golden";
// Generous: a run takes well under a second, but the tests run under the sanitizers on a
// shared machine. One that hangs is killed and fails rather than stalling the suite.
constexpr double kRunLimitSeconds = rktest::scaled(12);

struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Starts qvconfig with the arguments, the answers file on standard input and rk200_qv set
// to root (unset when empty); waits for it to end.
Result runTool(const rktest::TempDir& dir, const std::vector<std::string>& args, const fs::path& answers,
               const std::string& root) {
  rktest::ChildIo io;
  io.in = answers;
  io.out = dir.path() / "stdout.txt";
  io.err = dir.path() / "stderr.txt";
  rktest::ChildProcess tool;
  Result r;
  if (!tool.start(std::string(RK_BIN_DIR) + "/qvconfig", args, io,
                  rktest::environmentWith("rk200_qv", root.empty() ? std::nullopt : std::optional(root))))
    return r;
  r.exitCode = tool.finish(kRunLimitSeconds);
  r.out = tool.out();
  r.err = tool.err();
  return r;
}

// A software folder <tmp>/rk200_qv with the INI file and PVCAM.INI of a fixture.
struct Install {
  Install(const std::string& ini, const std::string& pvcam) {
    iniPath = dir.write("rk200_qv/config/rk200_qv.ini", ini);
    pvcamPath = dir.write("rk200_qv/bin/PVCAM.INI", pvcam);
  }
  std::string software() const { return (dir.path() / "rk200_qv").string(); }
  std::vector<fs::path> archives(const std::string& tag) const {
    return qvctest::archives(dir.path() / "rk200_qv/config", tag);
  }
  std::string value(const char* section, const char* key) const {
    CFG_vDropCache();  // the tool changed the file behind the reader's back
    return qvctest::readKey(iniPath, section, key);
  }
  rktest::TempDir dir;
  std::string iniPath;
  std::string pvcamPath;
};

std::string golden(const char* name) { return rktest::readFile(kGolden / name); }

TEST(QvconfigBinary, HelpExitsZero) {
  rktest::TempDir dir;
  std::string empty = dir.write("empty.txt", "");
  Result r = runTool(dir, {"-h"}, empty, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Quorvane RK 5.40 (build "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") Configuration Options:\n\n  -d X    Configure the software in directory X (default=/opt/)\n"),
            std::string::npos)
      << r.out;
}

TEST(QvconfigBinary, UpperCaseYLeavesEverythingAsItWas) {
  Install in(golden("run_in.ini"), golden("run_in_pvcam.ini"));
  std::string answers = in.dir.write("answers.txt", "Y\n");
  Result r = runTool(in.dir, {"-d", in.dir.str()}, answers, in.software());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(rktest::readFile(in.iniPath), golden("run_in.ini"));
  EXPECT_TRUE(in.archives("qvcfg").empty());
}

TEST(QvconfigBinary, ScriptedRunMatchesTheGoldenFiles) {
  Install in(golden("run_in.ini"), golden("run_in_pvcam.ini"));
  Result r = runTool(in.dir, {"-d", in.dir.str() + "/"}, kGolden / "run.answers", in.software());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto archives = in.archives("qvcfg");
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(rktest::readFile(archives[0]), golden("run_in.ini"));
  EXPECT_EQ(rktest::readFile(in.iniPath), golden("run_out.ini"));
  EXPECT_EQ(rktest::readFile(in.pvcamPath), golden("run_out_pvcam.ini"));
  EXPECT_EQ(in.value("Microscope Configuration", "Quorvane Model"), "5156");
  EXPECT_EQ(in.value("Microscope Configuration", "Inactivity Timeout"), "14400.0");
  // One run configures the whole microscope: every section the dialogs write is there.
  std::string ini = rktest::readFile(in.iniPath);
  for (const char* section :
       {"Microscope Configuration", "MIC", "Solid State Illumination", "Eyepiece Filter Wheel", "Camera", "Camera 2",
        "Camera 3", "Stage Configuration", "X Axis Motor", "Y Axis Motor", "Z Axis Motor", "Laser Configuration",
        "Laser 1", "Laser 2", "Sharpwell Auto Focus", "Fluorescence Illuminator", "Field Stop Motor",
        "Kohler Critical Motor", "Broadband CVF Motor", "Tirf Motor", "Tirf Z Motor", "Tirf Half Wave 1 Motor",
        "Tirf Half Wave 2 Motor", "Beam Concentrator", "Illumination Shutter 1", "Illumination Shutter 2",
        "Illumination Shutter 3", "Illumination Shutter 4", "Illumination Shutter 5", "Shutter Configuration",
        "Lamp 1", "Filter Wheel Configuration", "Emission Filter Wheel",
        "Excitation Filter Wheel", "Neutral Density Filter Wheel", "Extra Excitation Filter Set 3",
        "Extra Emission Filter Set 3", "Extra Eyepiece Filter Set 3", "Mirror Turret Motor", "Joystick Configuration"})
    EXPECT_NE(ini.find(std::string("\n[") + section + "]"), std::string::npos) << section;
  EXPECT_EQ(in.value("Illumination Shutter 5", "Shutter Name"), "PK");
  // The IO board's two shutter channels go to the lamp's and the PK shutter; the lamp's power
  // output 13 to the beam concentrator: no output drives two devices.
  EXPECT_EQ(in.value("Illumination Shutter 5", "Channel"), "2");
  EXPECT_EQ(in.value("Shutter Configuration", "Number of Emission Shutters"), "0");
  EXPECT_NE(r.out.find("\n[Emission Shutter 1] cannot have shutter channel 3 of the IO board (the board has no such "
                       "output) and no other is free: it is left out.\n"),
            std::string::npos);
  EXPECT_EQ(in.value("Lamp 1", "Tavimor Channel"), "14");
  EXPECT_EQ(in.value("Mirror Turret Motor", "Motor Number"), "<missing>");
  EXPECT_EQ(in.value("Mirror Turret Motor", "Mirror3"),
            "2   Name        U-MNUA2   ReflectionBands         TransmissionBands");
  EXPECT_NE(r.out.find("\nFinished.  Restart the Quorvane Instrument Controller to affect changes.\n"
                       "\nPress any key to continue."),
            std::string::npos);
}

TEST(QvconfigBinary, MigrationRunFromTheEnvironmentMatchesTheGoldenFiles) {
  Install in(golden("migrate_in.ini"), "[Camera_1]\r\nName = Quantix\r\n");
  in.dir.write("rk200_qv/bin/tm32_rs232.dll", "serial stage library");
  in.dir.write("rk200_qv/bin/tm32.dll", "usb stage library");
  Result r = runTool(in.dir, {}, kGolden / "migrate.answers", in.software());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Selection [102]? "), std::string::npos);
  EXPECT_EQ(in.archives("qvcfg").size(), 1u);
  EXPECT_EQ(in.archives("micmod").size(), 1u);
  EXPECT_EQ(rktest::readFile(in.iniPath), golden("migrate_out.ini"));
  EXPECT_EQ(rktest::readFile(in.pvcamPath), "");
  EXPECT_EQ(in.dir.read("rk200_qv/bin/tm32.dll"), "serial stage library");
}

TEST(QvconfigBinary, EndOfInputInADialogLeavesAWholeFile) {
  Install in(golden("run_in.ini"), golden("run_in_pvcam.ini"));
  // The answers up to the first camera's port, then the file ends.
  std::string answers = in.dir.write("answers.txt", "y\n\n\n\n\n\n\n\n\n\n\n\n");
  Result r = runTool(in.dir, {"-d", in.dir.str()}, answers, in.software());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("End of input"), std::string::npos) << r.err;
  EXPECT_EQ(in.value("Microscope Configuration", "Inactivity Timeout"), "14400.0");
  EXPECT_EQ(in.value("Eyepiece Filter Wheel", "Velocity Table"), "1.0 8.0 0.0 0.0");
  EXPECT_EQ(in.value("Microscope Configuration", "Quorvane Model"), "5156");
  EXPECT_EQ(in.value("Stage Configuration", "Stage Type"), "6");
  // Nothing but the file, its archive and the lock beside it in the config folder.
  for (const auto& e : fs::directory_iterator(in.dir.path() / "rk200_qv/config")) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "rk200_qv.ini" || name.ends_with("_qvcfg.ini") || name.ends_with(".lock")) << name;
  }
}

// An old file whose migration stops after the illumination shutters (no emission count) is
// converted once: the operator's later answers survive the next run.
TEST(QvconfigBinary, PartlyMigratedFileIsNotMigratedAgain) {
  Install in("[Microscope Configuration]\nMIC Port Address = 888\n"
             "[Shutter Configuration]\nNumber of Illumination Shutters = 1\n"
             "[Illumination Shutter 1]\nShutter Name = Xenon\nMIC Channel Number = 3\n",
             "");
  // Confirm, then the input ends at the first dialog's question.
  std::string answers = in.dir.write("answers.txt", "y\n");
  Result first = runTool(in.dir, {"-d", in.dir.str()}, answers, in.software());
  EXPECT_EQ(first.exitCode, 2) << first.err;
  EXPECT_NE(first.out.find(" - Applying MIC/Shutter configuration file updates.\n"), std::string::npos) << first.out;
  EXPECT_EQ(in.value("Illumination Shutter 1", "Channel"), "3");
  EXPECT_EQ(in.value("Illumination Shutter 1", "Controller Type"), "1");
  EXPECT_EQ(in.value("Microscope Configuration", "MIC Port Address"), "<missing>");

  // The operator rewires the shutter between the runs.
  ASSERT_EQ(CFG_iWriteField(in.iniPath.c_str(), "Illumination Shutter 1", "Channel", "1", 1, 1, 0, 0), 0);
  ASSERT_EQ(CFG_iWriteField(in.iniPath.c_str(), "Illumination Shutter 1", "Controller Type", "4", 1, 1, 0, 0), 0);

  Result second = runTool(in.dir, {"-d", in.dir.str()}, answers, in.software());
  EXPECT_EQ(second.exitCode, 2) << second.err;
  EXPECT_EQ(second.out.find("Applying MIC/Shutter"), std::string::npos) << second.out;
  EXPECT_EQ(second.err.find("Unable to modify"), std::string::npos) << second.err;
  EXPECT_EQ(in.value("Illumination Shutter 1", "Channel"), "1");
  EXPECT_EQ(in.value("Illumination Shutter 1", "Controller Type"), "4");
  EXPECT_EQ(in.archives("micmod").size(), 1u);
}

// The demo's run folder as tools/demo makes it: a copy of demo/, with the INI file but no
// bin/PVCAM.INI, configured with "y" and Enter through every question. The camera library's
// file is not the configuration: a write it does not take is said and the run ends as one
// that wrote the INI file whole (Enter through the demo's file changes nothing).
struct PvcamCase {
  const char* name;
  // Prepares the run folder's bin/ (the copy of demo/ has none).
  void (*prepare)(const fs::path& root);
};

class PvcamIniNotWritten : public ::testing::TestWithParam<PvcamCase> {};

TEST_P(PvcamIniNotWritten, IsSaidAndTheRunEndsAsDone) {
  rktest::TempDir dir;
  const fs::path root = dir.path() / "demo-run";
  fs::copy(fs::path(RK_SOURCE_DIR) / "demo", root, fs::copy_options::recursive);
  GetParam().prepare(root);
  const std::string ini = rktest::readFile(root / "config/rk200_qv.ini");
  const std::string answers = dir.write("answers.txt", "y\n" + std::string(1000, '\n'));
  Result r = runTool(dir, {}, answers, root.string());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(rktest::readFile(root / "config/rk200_qv.ini"), ini);
  EXPECT_NE(r.err.find("Error adding PVCam section for camera 3.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not saved"), std::string::npos) << r.err;
  // The dialog went on past the file: the camera's port was asked, and the run finished.
  EXPECT_NE(r.out.find("\nWhich port is this camera on? [0]: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nFinished.  Restart the Quorvane Instrument Controller to affect changes.\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    DemoRunFolder, PvcamIniNotWritten,
    ::testing::Values(PvcamCase{"no_bin_folder", [](const fs::path&) {}},
                      // The file is there, but its lock is a folder that no writer can open.
                      PvcamCase{"file_not_rewritable",
                                [](const fs::path& root) {
                                  rktest::writeFile(root / "bin/PVCAM.INI", "");
                                  fs::create_directory(root / "bin/PVCAM.INI.lock");
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
