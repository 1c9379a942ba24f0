/*
 * Checks how CFG_iReadField finds one key in one INI section and what it reports: the text or
 * number it stores, its status, the warnings gathered by errors() and its cache. A table of
 * ReadCase rows drives one parameterized test that writes each row's INI text into the fixture's
 * folder and reads one key as text. The other tests cover numeric types, a missing file, the cache
 * and a long section.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/cfg.h"
#include "tests/common/cfg_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using CfgRead = cfgtest::IniFile;
using cfgtest::errors;

// One table row: name becomes the test's name suffix and ini is the whole file. The rows expect
// status 13 for a section not found, 14 for a key not found in it and 16 for an empty value.
struct ReadCase {
  const char* name;
  const char* ini;
  const char* section;
  const char* key;
  int status;
  const char* text;
};

class CfgReadTable : public CfgRead, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(CfgReadTable, ReadsTextAndStatus) {
  const ReadCase& c = GetParam();
  std::string path = dir.write("rk200_qv.ini", c.ini);
  // Prefilled, so the rows expecting an empty string prove that a failed read clears the buffer
  // rather than leaving it alone.
  char text[CFG_TEXT_LEN] = "junk";
  EXPECT_EQ(CFG_iReadField(path.c_str(), c.section, c.key, text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr,
                           nullptr, 0),
            c.status);
  EXPECT_STREQ(text, c.text);
}

// Notable rows: a whole key wins over one that only contains it (Camera Type holds Type), and the
// containing key is used when no whole one exists. The value loses its leading blank but keeps the
// trailing one, and section names match case.
INSTANTIATE_TEST_SUITE_P(
    Cases, CfgReadTable,
    ::testing::Values(
        ReadCase{"plain", "[Stage]\nType = 1\n", "Stage", "Type", 0, "1"},
        ReadCase{"whole_key_before_substring", "[Stage]\nCamera Type = 3\nType = 1\n", "Stage", "Type", 0, "1"},
        ReadCase{"substring_fallback", "[Stage]\nCamera Type = 3\n", "Stage", "Type", 0, "3"},
        ReadCase{"comment_after_header", "[Stage] # comment\nType = 2\n", "Stage", "Type", 0, "2"},
        ReadCase{"blanks_before_bracket", "[Stage  ]\nType = 2\n", "Stage", "Type", 0, "2"},
        ReadCase{"crlf", "[Stage]\r\nType = 7\r\nNext = 8\r\n", "Stage", "Type", 0, "7"},
        ReadCase{"no_final_line_feed", "[Stage]\nType = 9", "Stage", "Type", 0, "9"},
        ReadCase{"header_after_header", "[MIC]\n[MIC]\nModel = 4\n", "MIC", "Model", 0, "4"},
        ReadCase{"next_section_ends_body", "[A]\nx = 1\n[B]\ny = 2\n", "A", "y", 14, ""},
        ReadCase{"comment_lines_skipped", "[A]\n# y = 5\ny = 6\n", "A", "y", 0, "6"},
        ReadCase{"trailing_blank_kept", "[A]\nv =  5 \n", "A", "v", 0, "5 "},
        ReadCase{"empty_value", "[A]\nv = \n", "A", "v", 16, ""},
        ReadCase{"line_without_equals", "[A]\nv\nw = 3\n", "A", "v", 14, ""},
        ReadCase{"section_case_matters", "[Stage]\nType = 1\n", "STAGE", "Type", 13, ""},
        ReadCase{"missing_section", "[A]\nv = 1\n", "B", "v", 13, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// abc fails with status 1 and a warning and leaves n at 42, while 12abc yields its leading 12 with
// status 0; type 9 returns 15.
TEST_F(CfgRead, NumericReadKeepsDefaultOnFailure) {
  std::string path = dir.write("a.ini", "[A]\nn = abc\nm = 12abc\nd = 2.5\n");
  int n = 42;
  EXPECT_EQ(CFG_iReadField(path.c_str(), "A", "n", nullptr, CFG_TYPE_INT, &n, nullptr, nullptr, nullptr, 0), 1);
  EXPECT_EQ(n, 42);
  ASSERT_FALSE(errors().empty());
  EXPECT_EQ(errors()[0], "Configuration Warning. Unable to read configuration field:\n");
  EXPECT_EQ(CFG_iReadField(path.c_str(), "A", "m", nullptr, CFG_TYPE_INT, &n, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(n, 12);
  double d = 0;
  EXPECT_EQ(CFG_iReadField(path.c_str(), "A", "d", nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, &d, 0), 0);
  EXPECT_DOUBLE_EQ(d, 2.5);
  EXPECT_EQ(CFG_iReadField(path.c_str(), "A", "d", nullptr, 9, nullptr, nullptr, nullptr, &d, 0), 15);
}

// A missing file returns 11 either way; only the last argument decides whether the warning, two
// error lines, is recorded.
TEST_F(CfgRead, MissingFileIs11AndWarnsOnlyWhenAsked) {
  std::string path = (dir.path() / "none.ini").string();
  char text[CFG_TEXT_LEN];
  EXPECT_EQ(CFG_iReadField(path.c_str(), "A", "v", text, 0, nullptr, nullptr, nullptr, nullptr, 0), 11);
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(CFG_iReadField(path.c_str(), "A", "v", text, 0, nullptr, nullptr, nullptr, nullptr, 1), 11);
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_EQ(errors()[0], "Configuration Warning. Unable to find file:\n");
}

// Both files use section S, so b.ini giving 2 after a.ini gave 1 shows the cache tells files
// apart.
TEST_F(CfgRead, CacheIsKeyedByFileAndSection) {
  std::string a = dir.write("a.ini", "[S]\nv = 1\n");
  std::string b = dir.write("b.ini", "[S]\nv = 2\n");
  int v = 0;
  EXPECT_EQ(CFG_iReadField(a.c_str(), "S", "v", nullptr, 1, &v, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(CFG_iReadField(b.c_str(), "S", "v", nullptr, 1, &v, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(v, 2);
  // Served from the cache: a change on disk is not seen until the cache is dropped.
  rktest::writeFile(a, "[S]\nv = 3\n");
  EXPECT_EQ(CFG_iReadField(b.c_str(), "S", "v", nullptr, 1, &v, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(v, 2);
  // An empty path with no section returns 1, after which the next read of a.ini sees the 3 written
  // to disk.
  EXPECT_EQ(CFG_iReadField("", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0), 1);
  EXPECT_EQ(CFG_iReadField(a.c_str(), "S", "v", nullptr, 1, &v, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(v, 3);
}

// The key wanted is the last of 400 lines, so 399 * 3 = 1197 comes back only if the whole section
// was read.
TEST_F(CfgRead, LongSectionIsReadWhole) {
  std::string ini = "[Big]\n";
  for (int i = 0; i < 400; ++i) ini += "Key " + std::to_string(i) + " = " + std::to_string(i * 3) + "\n";
  std::string path = dir.write("big.ini", ini);
  int v = 0;
  EXPECT_EQ(CFG_iReadField(path.c_str(), "Big", "Key 399", nullptr, 1, &v, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(v, 1197);
}

}  // namespace
