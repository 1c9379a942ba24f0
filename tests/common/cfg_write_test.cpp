/*
 * Checks the INI writers (single and multi-field writes, insertion after a header, removal of
 * sections and fields, renaming) plus the case-blind search and two string helpers. A table of
 * EditCase rows pairs an input file with a Call wrapper that fixes one writer's arguments. The
 * parameterized test then compares status, out value and the whole resulting text, and requires
 * that no stray file is left. Separate tests cover cache updates after writes, warnings and key
 * waits, backups, refused names, symbolic links and access rights.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "tests/common/cfg_fixture.h"

namespace {

using cfgtest::errors;

// One writer call on the test file; out receives the call's result/changed output (-1 when
// it has none).
using Call = int (*)(const char* path, int* out);

// An expected of nullptr makes the test compare against in, so the row asserts the file was left
// byte for byte as it was.
struct EditCase {
  const char* name;
  const char* in;
  Call call;
  int status;
  int out;
  const char* expected;  // nullptr: the file is unchanged
};

// In these wrappers the fifth argument 0 keeps warnings off, the sixth 1 lets a missing key or
// section be created (writeTypeNoCreate passes 0), and the seventh 1 deletes (deleteType).
int writeHome(const char* p, int*) {
  return CFG_iWriteField(p, "X Axis Motor", "Home Position Offset", "12.5", 0, 1, 0, 0);
}
int writeType(const char* p, int*) { return CFG_iWriteField(p, "Stage", "Type", "2", 0, 1, 0, 0); }
int writeTypeNoCreate(const char* p, int*) { return CFG_iWriteField(p, "Stage", "Type", "2", 0, 0, 0, 0); }
// The value is null and the delete flag set; the delete_never_adds row shows that the create flag
// still adds nothing here.
int deleteType(const char* p, int*) { return CFG_iWriteField(p, "Stage", "Type", nullptr, 0, 1, 1, 0); }
// Three keys of a conversion section in one rewrite.
int writeConversion(const char* p, int*) {
  const char* keys[] = {"Transform Type", "Size Scale X", "Offset X"};
  // The leading blank of " 0.95" comes back as "Size Scale X =  0.95", so written values are
  // stored as given.
  const char* values[] = {"2", " 0.95", "+0.000000"};
  return CFG_iWriteFields(p, "Coordinate Conversion 1", keys, values, 3, 0);
}
// Per the rows, out becomes 1 when the line lands right after an unclosed header such as "[camera
// 2". It becomes 2 when the line is appended at the end after a blank line, as happens even for a
// complete "[Camera 2]". With appending off (insertNoAppend) out is 0 and the file is unchanged.
int insertCamera(const char* p, int* r) {
  return CFG_iInsertAfterSectionHeader(p, "Camera 2", "Camera Type = 0", r, 1);
}
int insertBinning(const char* p, int* r) {
  return CFG_iInsertAfterSectionHeader(p, "Camera 2", "Binning Method = 0", r, 1);
}
int insertNoAppend(const char* p, int* r) { return CFG_iInsertAfterSectionHeader(p, "Camera 2", "x = 1", r, 0); }
int removeA(const char* p, int*) { return CFG_iRemoveEntireSection(p, "A", 1, 0); }
int removeShutter1(const char* p, int*) { return CFG_iRemoveEntireSection(p, "Shutter 1", 1, 0); }
int removeOpenDelay(const char* p, int*) { return CFG_iRemoveField(p, "Shutter 1", "Open Delay"); }
// changed is 1 when at least one header was renamed and 0 when none matched.
int renameIlluminator(const char* p, int* changed) {
  return CFG_iRenameSection(p, "Fluorescense Illuminator", changed, "Fluorescence Illuminator");
}

class CfgEdit : public cfgtest::IniFile, public ::testing::WithParamInterface<EditCase> {};

TEST_P(CfgEdit, RewritesTheFile) {
  const EditCase& c = GetParam();
  put(c.in);
  // Starts at -1 so that wrappers which ignore their int* are expected to leave -1.
  int out = -1;
  EXPECT_EQ(c.call(path.c_str(), &out), c.status);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(text(), c.expected ? c.expected : c.in);
  // Neither a temporary nor a backup file may remain after any of these calls.
  EXPECT_TRUE(strayFiles().empty());
}

// The rows show that new keys go after the section's last key line, before blank lines. A blank
// line is put before the next header, and a missing section is appended after one. CRLF is kept,
// and a missing final line feed is added. Only the first of duplicate sections is edited, and
// writing matches section case as reading does. Section removal, field removal and renaming ignore
// case and act on every matching header, yet need the exact name (Shutter 10 is not Shutter 1).
// Removal keeps neighbouring sections apart with a blank line.
INSTANTIATE_TEST_SUITE_P(
    Cases, CfgEdit,
    ::testing::Values(
        EditCase{"append_to_last_section", "[Stage]\nType = 1\n[X Axis Motor]\nSpeed = 3\n", writeHome, 0, -1,
                 "[Stage]\nType = 1\n[X Axis Motor]\nSpeed = 3\nHome Position Offset = 12.5\n"},
        EditCase{"add_before_next_header", "[X Axis Motor]\nSpeed = 3\n[Y Axis Motor]\nSpeed = 4\n", writeHome, 0, -1,
                 "[X Axis Motor]\nSpeed = 3\nHome Position Offset = 12.5\n\n[Y Axis Motor]\nSpeed = 4\n"},
        EditCase{"add_after_last_key_not_after_blank", "[X Axis Motor]\nSpeed = 3\n\n\n[Y Axis Motor]\n", writeHome, 0,
                 -1, "[X Axis Motor]\nSpeed = 3\nHome Position Offset = 12.5\n\n\n[Y Axis Motor]\n"},
        EditCase{"add_to_empty_section", "[X Axis Motor]\n\n[Y Axis Motor]\n", writeHome, 0, -1,
                 "[X Axis Motor]\nHome Position Offset = 12.5\n\n[Y Axis Motor]\n"},
        EditCase{"append_missing_section", "[Stage]\nType = 1\n", writeHome, 0, -1,
                 "[Stage]\nType = 1\n\n[X Axis Motor]\nHome Position Offset = 12.5\n"},
        EditCase{"replace_in_place", "[X Axis Motor]\nHome Position Offset = 1\nSpeed = 3\n", writeHome, 0, -1,
                 "[X Axis Motor]\nHome Position Offset = 12.5\nSpeed = 3\n"},
        EditCase{"crlf_header_with_blank", "[Stage ]\r\nCamera Type = 3\r\nType = 1\r\n[Next]\r\n", writeType, 0, -1,
                 "[Stage ]\r\nCamera Type = 3\r\nType = 2\r\n[Next]\r\n"},
        EditCase{"crlf_added_line", "[Stage]\r\nA = 1\r\n", writeType, 0, -1, "[Stage]\r\nA = 1\r\nType = 2\r\n"},
        EditCase{"header_with_comment", "[Stage] # x\nType = 1\n", writeType, 0, -1, "[Stage] # x\nType = 2\n"},
        EditCase{"no_final_line_feed", "[Stage]\nA = 1", writeType, 0, -1, "[Stage]\nA = 1\nType = 2\n"},
        EditCase{"comment_line_untouched", "[Stage]\n# Type = 0\nType = 1\n", writeType, 0, -1,
                 "[Stage]\n# Type = 0\nType = 2\n"},
        EditCase{"whole_key_only", "[Stage]\nCamera Type = 3\n", writeType, 0, -1, "[Stage]\nCamera Type = 3\nType = 2\n"},
        EditCase{"first_of_duplicate_sections", "[Stage]\nA = 1\n[Stage]\nType = 1\n", writeType, 0, -1,
                 "[Stage]\nA = 1\nType = 2\n\n[Stage]\nType = 1\n"},
        EditCase{"section_case_as_reader", "[stage]\nType = 1\n", writeType, 0, -1,
                 "[stage]\nType = 1\n\n[Stage]\nType = 2\n"},
        EditCase{"missing_key_without_create", "[Stage]\nA = 1\n", writeTypeNoCreate, 0, -1, nullptr},
        EditCase{"missing_section_without_create", "[A]\n", writeTypeNoCreate, 13, -1, nullptr},
        EditCase{"delete_key", "[Stage]\nType = 1\nA = 2\n", deleteType, 0, -1, "[Stage]\nA = 2\n"},
        EditCase{"delete_keeps_sections_apart", "[Stage]\nType = 1\n[Next]\nType = 3\n", deleteType, 0, -1,
                 "[Stage]\n\n[Next]\nType = 3\n"},
        EditCase{"delete_never_adds", "[Stage]\nA = 2\n", deleteType, 0, -1, nullptr},
        EditCase{"fields_replace_and_add_in_one_section",
                 "[Coordinate Conversion 1]\nTransform Type = 1\nSize Scale X = 1\n\n[Coordinate Conversion 2]\n"
                 "Transform Type = 1\n",
                 writeConversion, 0, -1,
                 "[Coordinate Conversion 1]\nTransform Type = 2\nSize Scale X =  0.95\nOffset X = +0.000000\n\n"
                 "[Coordinate Conversion 2]\nTransform Type = 1\n"},
        EditCase{"fields_append_missing_section_whole", "[Stage]\nType = 1\n", writeConversion, 0, -1,
                 "[Stage]\nType = 1\n\n[Coordinate Conversion 1]\nTransform Type = 2\nSize Scale X =  0.95\n"
                 "Offset X = +0.000000\n"},
        EditCase{"insert_complete_header_appends", "[Camera 2]\nA = 1\n", insertCamera, 0, 2,
                 "[Camera 2]\nA = 1\n\nCamera Type = 0\n"},
        EditCase{"insert_keeps_order_of_lines", "[Camera 2]\nCamera Type = 0\n", insertBinning, 0, 2,
                 "[Camera 2]\nCamera Type = 0\n\nBinning Method = 0\n"},
        EditCase{"insert_after_open_header", "[A]\n[camera 2", insertCamera, 0, 1, "[A]\n[camera 2\nCamera Type = 0\n"},
        EditCase{"insert_after_last_line", "[A]\n[Camera 2]", insertCamera, 0, 2,
                 "[A]\n[Camera 2]\n\nCamera Type = 0\n"},
        EditCase{"insert_appends", "[Camera 20]\nA = 1\n", insertCamera, 0, 2,
                 "[Camera 20]\nA = 1\n\nCamera Type = 0\n"},
        EditCase{"insert_nowhere", "[A]\n", insertNoAppend, 0, 0, nullptr},
        EditCase{"remove_every_occurrence", "[A]\na = 1\n[B]\nb = 2\n[a] # again\n# c\nc = 3\n\n[C]\n", removeA, 0, -1,
                 "[B]\nb = 2\n[C]\n"},
        EditCase{"remove_section_keeps_neighbours_apart", "[B]\n[a]\nx = 1\n[C]\ny = 2\n", removeA, 0, -1,
                 "[B]\n\n[C]\ny = 2\n"},
        EditCase{"remove_section_exact_name", "[Shutter 10]\nx = 1\n", removeShutter1, 1, -1, nullptr},
        EditCase{"remove_field_exact_section",
                 "[Shutter 1]\nOpen Delay = 5\nOpen Delay Max = 6\n# Open Delay = 7\n[Shutter 10]\nOpen Delay = 8\n",
                 removeOpenDelay, 0, -1, "[Shutter 1]\nOpen Delay Max = 6\n# Open Delay = 7\n[Shutter 10]\nOpen Delay = 8\n"},
        EditCase{"remove_field_every_occurrence", "[SHUTTER 1]\nopen delay = 1\n[T]\n[shutter 1]\r\nOpen Delay=2\r\n",
                 removeOpenDelay, 0, -1, "[SHUTTER 1]\n\n[T]\n[shutter 1]\r\n"},
        EditCase{"remove_field_keeps_sections_apart", "[Shutter 1]\nOpen Delay = 1\n[Shutter 2]\nOpen Delay = 2\n",
                 removeOpenDelay, 0, -1, "[Shutter 1]\n\n[Shutter 2]\nOpen Delay = 2\n"},
        EditCase{"remove_field_none", "[Shutter 1]\nClose Delay = 1\n", removeOpenDelay, 1, -1, nullptr},
        EditCase{"rename_every_header",
                 "[Fluorescense Illuminator]\nA = 1\n[Fluorescense Illuminator 2]\n[fluorescense illuminator ] # old\n",
                 renameIlluminator, 0, 1,
                 "[Fluorescence Illuminator]\nA = 1\n[Fluorescense Illuminator 2]\n[Fluorescence Illuminator]\n"},
        EditCase{"rename_none", "[Fluorescence Illuminator]\n", renameIlluminator, 0, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

using CfgWrite = cfgtest::IniFile;

// The fixture's read shows a failing status in angle brackets, here 14 for a missing key; both the
// write and the removal must reach the cached section.
TEST_F(CfgWrite, ReadAfterWriteSeesTheNewValue) {
  put("[X Axis Motor]\nSpeed = 3\n[Y Axis Motor]\nSpeed = 4\n");
  EXPECT_EQ(read("X Axis Motor", "Home Position Offset"), "<14>");  // the section is now cached
  ASSERT_EQ(CFG_iWriteField(path.c_str(), "X Axis Motor", "Home Position Offset", "12.5", 1, 1, 0, 0), 0);
  EXPECT_EQ(read("X Axis Motor", "Home Position Offset"), "12.5");
  ASSERT_EQ(CFG_iRemoveField(path.c_str(), "X Axis Motor", "Home Position Offset"), 0);
  EXPECT_EQ(read("X Axis Motor", "Home Position Offset"), "<14>");
  EXPECT_TRUE(errors().empty());
}

// The header carries a blank before its bracket, yet the key must be replaced inside it rather
// than under a second Stage header. The case-blind search then proves no old "type = 1" line is
// left.
TEST_F(CfgWrite, CrlfFileKeepsOneSectionAndTheOtherKey) {
  put("[Main]\r\nA = 1\r\n[Stage ]\r\nCamera Type = 3\r\nType = 1\r\n");
  ASSERT_EQ(CFG_iWriteField(path.c_str(), "Stage", "Type", "5", 1, 1, 0, 0), 0);
  EXPECT_EQ(read("Stage", "Type"), "5");
  EXPECT_EQ(read("Stage", "Camera Type"), "3");
  int found = 0, unused = 0;
  std::string t = text();
  EXPECT_EQ(t.find("[Stage"), t.rfind("[Stage"));
  EXPECT_EQ(CFG_iFindStrings(path.c_str(), "type = 1", &found, nullptr, &unused), 0);
  EXPECT_EQ(found, 0);
}

TEST_F(CfgWrite, WarningsAndKeyWaitsFollowTheFlagsAndLogLevel) {
  // Static because a lambda without captures can still reach it, which the hook needs in order to
  // count its calls.
  static int waits = 0;
  waits = 0;
  UTL_vSetKeyWaitHook([] { return ++waits; });
  put("[A]\n");
  // The fifth argument 0 silences the missing-section warning that the call with 1 records as two
  // lines: a heading, then file, section and field.
  EXPECT_EQ(CFG_iWriteField(path.c_str(), "B", "k", "1", 0, 0, 0, 0), 13);
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(CFG_iWriteField(path.c_str(), "B", "k", "1", 1, 0, 0, 0), 13);
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_EQ(errors()[0], "Configuration Warning. Unable to find section:\n");
  EXPECT_EQ(errors()[1], "   - file=" + path + "\n   - section=B\n   - field=k\n");
  EXPECT_EQ(waits, 0);
  std::string missing = (dir.path() / "none.ini").string();
  errors().clear();
  // With log level 1 the missing-file warning also waits once for a key; the create flag does not
  // make a missing file, and no lock file is left beside it.
  g_LogLevel = 1;
  EXPECT_EQ(CFG_iWriteField(missing.c_str(), "B", "k", "1", 0, 1, 0, 0), 11);
  g_LogLevel = 0;
  UTL_vSetKeyWaitHook(nullptr);
  ASSERT_FALSE(errors().empty());
  EXPECT_EQ(errors()[0], "Configuration Warning. Unable to find file:\n");
  EXPECT_EQ(waits, 1);
  EXPECT_FALSE(std::filesystem::exists(missing + ".lock"));
}

// Two keys change in one rewrite, so the last argument 1 yields exactly one _rplc backup holding
// the text from before the call.
TEST_F(CfgWrite, FieldsAreOneRewriteWithOneBackup) {
  put("[A]\nx = 1\n");
  const char* keys[] = {"x", "y"};
  const char* values[] = {"2", "3"};
  ASSERT_EQ(CFG_iWriteFields(path.c_str(), "A", keys, values, 2, 1), 0);
  EXPECT_EQ(text(), "[A]\nx = 2\ny = 3\n");
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "config"))
    if (e.path().filename().string().find("_rplc") != std::string::npos) {
      ++backups;
      EXPECT_EQ(rktest::readFile(e.path()), "[A]\nx = 1\n");
    }
  EXPECT_EQ(backups, 1);
  const char* noName[] = {"x", ""};
  // An empty key name refuses the whole call with 1, and a missing file gives 11; the text check
  // shows neither touched the file.
  EXPECT_EQ(CFG_iWriteFields(path.c_str(), "A", noName, values, 2, 0), 1);
  std::string missing = (dir.path() / "none.ini").string();
  EXPECT_EQ(CFG_iWriteFields(missing.c_str(), "A", keys, values, 2, 0), 11);
  EXPECT_EQ(text(), "[A]\nx = 2\ny = 3\n");
}

TEST_F(CfgWrite, MissingFileAndNamesAreRefused) {
  std::string missing = (dir.path() / "none.ini").string();
  int r = 7;
  // r is set to 0 even though the call fails. A missing file gives 11 for insertion and field
  // removal, but 1 for section removal and renaming.
  EXPECT_EQ(CFG_iInsertAfterSectionHeader(missing.c_str(), "A", "x", &r, 1), 11);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(CFG_iRemoveField(missing.c_str(), "A", "x"), 11);
  EXPECT_EQ(CFG_iRemoveEntireSection(missing.c_str(), "A", 1, 0), 1);
  EXPECT_EQ(CFG_iRenameSection(missing.c_str(), "A", &r, "B"), 1);
  put("[A]\nx = 1\n");
  EXPECT_EQ(CFG_iInsertAfterSectionHeader(path.c_str(), "", "x", &r, 1), 1);
  EXPECT_EQ(CFG_iRemoveEntireSection(path.c_str(), "", 1, 0), 1);
  EXPECT_EQ(CFG_iRenameSection(path.c_str(), nullptr, &r, "B"), 1);
  EXPECT_EQ(CFG_iRemoveField(path.c_str(), nullptr, "x"), 1);
  EXPECT_EQ(text(), "[A]\nx = 1\n");
}

// The path is a symbolic link to real.ini, which has mode 0640. The rewrite must leave the link in
// place, put the new text into real.ini and keep that mode.
TEST_F(CfgWrite, RewriteKeepsAccessRightsAndSymbolicLinks) {
  std::string real = dir.write("store/real.ini", "[A]\nx = 1\n");
  std::filesystem::create_symlink(real, path);
  std::filesystem::permissions(real, std::filesystem::perms(0640));
  ASSERT_EQ(CFG_iWriteField(path.c_str(), "A", "x", "2", 1, 1, 0, 0), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(rktest::readFile(real), "[A]\nx = 2\n");
  EXPECT_EQ(std::filesystem::status(real).permissions(), std::filesystem::perms(0640));
}

// Matching ignores case, and an empty string counts as found. A missing file returns 1, sets the
// first flag to 0 and records one error line naming the path.
TEST_F(CfgWrite, FindStringsIgnoresCase) {
  put("[Camera 2]\r\nType = 1\n");
  int f1 = -1, f2 = -1;
  EXPECT_EQ(CFG_iFindStrings(path.c_str(), "camera 2", &f1, "Camera 3", &f2), 0);
  EXPECT_EQ(f1, 1);
  EXPECT_EQ(f2, 0);
  EXPECT_EQ(CFG_iFindStrings(path.c_str(), "", &f1, "TYPE = 1", &f2), 0);
  EXPECT_EQ(f1, 1);
  EXPECT_EQ(f2, 1);
  std::string missing = (dir.path() / "none.ini").string();
  EXPECT_EQ(CFG_iFindStrings(missing.c_str(), "a", &f1, "b", &f2), 1);
  EXPECT_EQ(f1, 0);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], "Unable to find " + missing + "\n");
}

// Tokens split on blanks, tabs and line feeds; 4x still gives 4 and 3e2 gives 300. oops stops the
// scan, so 6 is never read, giving 5 values. The count argument caps the result, so two of "1 2 3"
// gives 2.
TEST(CfgHelpers, ParseDoubleListStopsAtTheFirstNonNumber) {
  char text[] = "1.5 -2\t3e2\n4x 5 oops 6";
  double v[8] = {};
  EXPECT_EQ(CFG_iParseDoubleList(text, 8, v), 5);
  EXPECT_DOUBLE_EQ(v[0], 1.5);
  EXPECT_DOUBLE_EQ(v[2], 300);
  EXPECT_DOUBLE_EQ(v[3], 4);
  EXPECT_DOUBLE_EQ(v[4], 5);
  char two[] = "1 2 3";
  EXPECT_EQ(CFG_iParseDoubleList(two, 2, v), 2);
}

// Only A to Z are lowered; the punctuation next to the letters in ASCII and the byte above 127 are
// copied unchanged, and 0 is returned.
TEST(CfgHelpers, LowerCaseCopyLowersLettersOnly) {
  char out[32];
  EXPECT_EQ(CFG_vLowerCaseCopy("AbZ[@] 1_\xC9", out), 0);
  EXPECT_STREQ(out, "abz[@] 1_\xC9");
}

}  // namespace
