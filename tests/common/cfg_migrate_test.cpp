/*
 * Checks CFG_iApplyMicShutterUpdates on INI files written through the IniFile fixture: shutter
 * names become Light Source Type codes, each MIC Channel Number becomes Channel, the old shutter
 * keys and MIC Port Address go, and one [MIC] section is created or completed. In expectValues,
 * "<14>" marks a key gone from a section that remains and "<13>" a key whose section is gone or
 * was never written. The failing cases check the return code, the message and what the file holds
 * afterwards, so that a half-done run is not converted again.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "common/cfg.h"
#include "tests/common/cfg_fixture.h"

namespace {

using CfgMigrate = cfgtest::IniFile;

// Builds one shutter section with fixed Tavimor keys and delays; a NULL name leaves out Shutter
// Name, and channel becomes its MIC Channel Number.
std::string shutter(const char* section, const char* name, int channel) {
  std::string s = std::string("[") + section + "]\n";
  if (name) s += std::string("Shutter Name = ") + name + "\n";
  s += "Tavimor Channel Number = 3\nTavimor Shutter Number = 1\nOpen Delay = 20\nClose Delay = 30\n";
  s += "MIC Channel Number = " + std::to_string(channel) + "\n";
  return s;
}

int headers(const std::string& text, const std::string& name) {
  int n = 0;
  // Moves one past each hit, so every occurrence of "[name]" counts once; "[MIC]" does not match a
  // longer header such as "[MIC X]".
  for (size_t pos = 0; (pos = text.find("[" + name + "]", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

TEST_F(CfgMigrate, ConvertsShuttersAndAddsMicSection) {
  put("[Microscope Configuration]\nModel = 3\nMIC Port Address = 888\n"
      "[Shutter Configuration]\nNumber of Illumination Shutters = 2\nNumber of Emission Shutters = 1\n" +
      shutter("Illumination Shutter 1", "Trans", 4) + "Minimum Intensity = 10.4\nMaximum Intensity = 250\n" +
      shutter("Illumination Shutter 2", "Xenon", 5) + shutter("Emission Shutter 1", nullptr, 6) +
      "[Filter Wheel Configuration]\nNumber of Extra EX Filter Sets = 2\n[Excitation Filter Wheel]\nSlots = 6\n");
  ASSERT_EQ(CFG_iApplyMicShutterUpdates(path.c_str(), 888), 0);
  // The codes follow the names: Trans 102, Xenon 100 and an unnamed emission shutter 110; Minimum
  // Intensity 10.4 comes out as 10 in [MIC].
  expectValues({{"Illumination Shutter 1", "Light Source Type", "102"},
                {"Illumination Shutter 2", "Light Source Type", "100"},
                {"Emission Shutter 1", "Light Source Type", "110"},
                {"Illumination Shutter 2", "Channel", "5"},
                {"Emission Shutter 1", "Channel", "6"},
                {"Emission Shutter 1", "Controller Type", "1"},
                {"Illumination Shutter 1", "Tavimor Channel Number", "<14>"},
                {"Illumination Shutter 1", "Tavimor Shutter Number", "<14>"},
                {"Illumination Shutter 1", "Open Delay", "<14>"},
                {"Illumination Shutter 1", "Close Delay", "<14>"},
                {"Illumination Shutter 1", "Minimum Intensity", "<14>"},
                {"MIC", "Chassis Model", "2"},
                {"MIC", "Port Address", "888"},
                {"MIC", "Camera Trigger Control", "2 2 2 -1"},
                {"MIC", "Minimum Intensity", "10"},
                {"MIC", "Maximum Intensity", "250"},
                {"Microscope Configuration", "Port Address", "<14>"},
                {"Microscope Configuration", "Model", "3"},
                {"Excitation Filter Wheel", "Light Source Type", "100"},
                {"Extra Excitation Filter Set 2", "Light Source Type", "100"}});
  EXPECT_EQ(headers(text(), "MIC"), 1);
  // strayFiles leaves out the lock file, so the one stray name must be the backup.
  auto stray = strayFiles();
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_NE(stray[0].find("_micmod.ini"), std::string::npos);
}

TEST_F(CfgMigrate, RemovedLaserShutterClosesTheGap) {
  // With Chassis Type 0 the LASER shutter is dropped: shutter 3 "trans" moves into slot 2 with its
  // name and channel, and the count falls from 3 to 2.
  put("[Laser Configuration]\nChassis Type = 0\n"
      "[Shutter Configuration]\nNumber of Illumination Shutters = 3\nNumber of Emission Shutters = 0\n" +
      shutter("Illumination Shutter 1", "Xenon", 1) + shutter("Illumination Shutter 2", "LASER", 2) +
      shutter("Illumination Shutter 3", "trans", 3) + "Minimum Intensity = 1\nMaximum Intensity = 99\n");
  ASSERT_EQ(CFG_iApplyMicShutterUpdates(path.c_str(), 0), 0);
  expectValues({{"Shutter Configuration", "Number of Illumination Shutters", "2"},
                {"Illumination Shutter 1", "Light Source Type", "100"},
                {"Illumination Shutter 2", "Shutter Name", "trans"},
                {"Illumination Shutter 2", "Light Source Type", "102"},
                {"Illumination Shutter 2", "Channel", "3"},
                {"Illumination Shutter 3", "Shutter Name", "<13>"},
                {"MIC", "Maximum Intensity", "99"}});
}

TEST_F(CfgMigrate, LaserShutterWithChassisIsKept) {
  put("[Laser Configuration]\nChassis Type = 2\n"
      "[Shutter Configuration]\nNumber of Illumination Shutters = 1\nNumber of Emission Shutters = 0\n" +
      shutter("Illumination Shutter 1", "Laser", 7) + "[MIC]\nChassis Model = 1\nExtra = 5\n[Other]\n");
  ASSERT_EQ(CFG_iApplyMicShutterUpdates(path.c_str(), 888), 0);
  // An existing [MIC] is completed, not repeated.
  EXPECT_EQ(headers(text(), "MIC"), 1);
  // Chassis Type 2 keeps the laser shutter, which gets code 104; the existing Chassis Model 1
  // becomes 2, Extra stays and Minimum Intensity is added as 0.
  expectValues({{"Illumination Shutter 1", "Light Source Type", "104"},
                {"MIC", "Chassis Model", "2"},
                {"MIC", "Extra", "5"},
                {"MIC", "Minimum Intensity", "0"}});
}

TEST_F(CfgMigrate, MissingEmissionCountStopsBeforeMic) {
  // Number of Emission Shutters is missing, so the call returns 14 and no [MIC] section appears.
  put("[Shutter Configuration]\nNumber of Illumination Shutters = 0\n");
  EXPECT_EQ(CFG_iApplyMicShutterUpdates(path.c_str(), 888), 14);
  EXPECT_EQ(read("MIC", "Chassis Model"), "<13>");
}

TEST_F(CfgMigrate, UnnamedShutterAbortsWithMessage) {
  put("[Shutter Configuration]\nNumber of Illumination Shutters = 1\nNumber of Emission Shutters = 0\n" +
      shutter("Illumination Shutter 1", nullptr, 1));
  // An illumination shutter needs a name, unlike the unnamed emission shutter of the first test.
  EXPECT_EQ(CFG_iApplyMicShutterUpdates(path.c_str(), 888), 14);
  ASSERT_FALSE(cfgtest::errors().empty());
  EXPECT_EQ(cfgtest::errors().back(),
            " - Unable to modify the Illumination Shutter 1 shutter configuration, aborting.  Backup may need to be "
            "restored.\n");
  EXPECT_EQ(read("MIC", "Chassis Model"), "<13>");
}

// The tool runs the migration while "MIC Port Address" is in the file: once anything was
// converted the key must go, or the next run converts the shutters over the operator's answers.
TEST_F(CfgMigrate, PartialMigrationIsNotRunAgain) {
  put("[Microscope Configuration]\nMIC Port Address = 888\nModel = 3\n"
      "[Shutter Configuration]\nNumber of Illumination Shutters = 1\n" +
      shutter("Illumination Shutter 1", "Xenon", 3));
  // Shutter 1 is converted before the missing emission count stops the run; the port address key
  // is gone all the same, and [MIC] is still absent.
  EXPECT_EQ(CFG_iApplyMicShutterUpdates(path.c_str(), 888), 14);
  expectValues({{"Illumination Shutter 1", "Channel", "3"},
                {"Illumination Shutter 1", "Controller Type", "1"},
                {"Microscope Configuration", "MIC Port Address", "<14>"},
                {"Microscope Configuration", "Model", "3"},
                {"MIC", "Chassis Model", "<13>"}});
}

TEST_F(CfgMigrate, MigrationThatChangedNothingKeepsThePortAddress) {
  const std::string before = "[Microscope Configuration]\nMIC Port Address = 888\n"
                             "[Shutter Configuration]\nNumber of Illumination Shutters = 1\n" +
                             shutter("Illumination Shutter 1", "Xenon", 3);
  put(before);
  // Every backup name of this minute and the next is taken beside the file: the backup, the
  // first step, cannot be made.
  time_t now = time(nullptr);
  // Two minutes are filled in case the clock turns over between here and the migration's own
  // choice of backup name.
  for (time_t t : {now, now + 60}) {
    struct tm local;
    localtime_r(&t, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "rk200_qv_%Y-%m-%d-%H%M_micmod", &local);
    rktest::writeFile(dir.path() / "config" / (std::string(stamp) + ".ini"), "old");
    // Numbered names _2 to _999 are taken beside the unnumbered one.
    for (int n = 2; n < 1000; ++n)
      rktest::writeFile(dir.path() / "config" / (std::string(stamp) + "_" + std::to_string(n) + ".ini"), "old");
  }
  EXPECT_NE(CFG_iApplyMicShutterUpdates(path.c_str(), 888), 0);
  // The file is unchanged byte for byte, so MIC Port Address stays and a later run can still
  // migrate.
  EXPECT_EQ(text(), before);
}

}  // namespace
