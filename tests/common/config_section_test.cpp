/*
 * Tests ConfigSection, which ties a file path to one section name and reads and writes that
 * section's keys. Getters return a given default on any failure, the read functions leave their
 * output untouched, and setters and removeField return false when the file was written. The tests
 * also check existence rules and that a write is seen by the next read through the same object.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/cfg.h"
#include "common/config_section.h"
#include "tests/common/cfg_fixture.h"

namespace {

using cfgtest::errors;
using ConfigSectionTest = cfgtest::IniFile;

// 400 full gives its leading 400 silently, full alone falls back to 7 with a warning, Name is
// trimmed of blanks and the tab, and an empty value counts as absent.
TEST_F(ConfigSectionTest, GettersFallBackToTheDefault) {
  put("[FI Motor]\nSteps per Revolution = 400 full\nMode = full\nGain = 2.5\nName =  Field Stop \t\nEmpty =\n");
  ConfigSection s(path.c_str(), "FI Motor");
  EXPECT_EQ(s.getInt("Steps per Revolution", 7), 400);
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(s.getInt("Mode", 7), 7);
  ASSERT_FALSE(errors().empty());
  EXPECT_EQ(errors()[0], "Configuration Warning. Unable to read configuration field:\n");
  EXPECT_EQ(s.getInt("Missing", -3), -3);
  EXPECT_DOUBLE_EQ(s.getDouble("Gain", 0), 2.5);
  EXPECT_DOUBLE_EQ(s.getDouble("Empty", 1.5), 1.5);
  EXPECT_EQ(s.getString("Name", "x"), "Field Stop");
  EXPECT_EQ(s.getString("Missing", "x"), "x");
  std::string kept = "kept";
  // A missing key gives true and keeps the output.
  EXPECT_TRUE(s.readTrimmedString("Missing", &kept));
  EXPECT_EQ(kept, "kept");
  int n = 9;
  EXPECT_TRUE(s.readInt("Missing", &n));
  EXPECT_EQ(n, 9);
  EXPECT_TRUE(s.has("Gain"));
  EXPECT_FALSE(s.has("Empty"));
}

// Only a missing section gives false; a missing file still reports true.
TEST_F(ConfigSectionTest, ExistsOnlyFailsForAMissingSection) {
  put("[Turret]\nPositions = 6\n");
  EXPECT_TRUE(ConfigSection(path.c_str(), "Turret").exists());
  EXPECT_FALSE(ConfigSection(path.c_str(), "Lens Changer").exists());
  EXPECT_TRUE(ConfigSection((dir.path() / "none.ini").c_str(), "Turret").exists());
}

TEST_F(ConfigSectionTest, SetThenGetSeesTheNewValue) {
  put("[Turret]\nPositions = 6\n[Other]\n");
  ConfigSection s(path.c_str(), "Turret");
  EXPECT_EQ(s.getInt("Positions", 0), 6);
  // Setters return false on success. Removing Part Number later leaves a blank line before Other,
  // which the final text shows, and the new section is appended after another blank line.
  EXPECT_FALSE(s.setInt("Positions", 8));
  EXPECT_EQ(s.getInt("Positions", 0), 8);
  EXPECT_FALSE(s.setString("Part Number", "U-MF2 1234"));
  EXPECT_EQ(s.getString("Part Number", ""), "U-MF2 1234");
  EXPECT_FALSE(s.removeField("Part Number"));
  EXPECT_TRUE(s.removeField("Part Number"));
  EXPECT_FALSE(s.has("Part Number"));
  ConfigSection added(path.c_str(), "Beam Concentrator");
  EXPECT_FALSE(added.setText("Offset", "-12"));
  EXPECT_EQ(added.getInt("Offset", 0), -12);
  EXPECT_EQ(text(), "[Turret]\nPositions = 8\n\n[Other]\n\n[Beam Concentrator]\nOffset = -12\n");
}

// A file that cannot be rewritten (its lock is a folder, which even root cannot open for
// writing): every setter says so and the file keeps what it held; setFields writes all of
// its keys or none.
TEST_F(ConfigSectionTest, SettersSayWhenTheFileWasNotWritten) {
  put("[Lamp 1]\nBulb Age = 7200\nIgnition Count = 3\n");
  ConfigSection s(path.c_str(), "Lamp 1");
  // Two keys are replaced and a third is added in the same call.
  EXPECT_FALSE(s.setFields({{"Bulb Age", "0"}, {"Ignition Count", "1"}, {"Bulb Changed", "2026-12-14"}}));
  EXPECT_EQ(text(), "[Lamp 1]\nBulb Age = 0\nIgnition Count = 1\nBulb Changed = 2026-12-14\n");

  const std::string before = text();
  std::filesystem::remove(path + ".lock");
  // The old lock file is removed first so that the folder can take its name.
  std::filesystem::create_directory(path + ".lock");
  EXPECT_TRUE(s.setInt("Bulb Age", 5));
  EXPECT_TRUE(s.setText("Bulb Changed", "2027-01-01"));
  EXPECT_TRUE(s.setString("Name", "Xe"));
  EXPECT_TRUE(s.setFields({{"Bulb Age", "9"}, {"Ignition Count", "9"}}));
  EXPECT_TRUE(s.removeField("Bulb Age"));
  EXPECT_EQ(text(), before);
  // 0 is the value from the earlier successful setFields; the refused writes did not reach what
  // later reads return.
  EXPECT_EQ(s.getInt("Bulb Age", -1), 0);
}

}  // namespace
