// The tool's run in-process: command line, paths, confirmation, archive and migrations.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/build_info.h"
#include "common/cfg.h"
#include "configtool/qvc_startup.h"
#include "configtool/qvc_tool.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

namespace fs = std::filesystem;

// One row of the path table: the folder given after -d, the $rk200_qv value, and the two paths
// expected back.
struct PathCase {
  const char* name;
  const char* folder;  // nullptr: no "-d"
  const char* env;     // nullptr: unset
  const char* ini;
  const char* pvcam;
};

class Paths : public ::testing::TestWithParam<PathCase> {};

// The -d folder names the parent of rk200_qv, while the environment value names the rk200_qv
// folder itself: "/srv/rk" gives "/srv/rk/config/rk200_qv.ini". A non-empty folder wins over the
// environment, and a trailing separator is not doubled. An empty folder, as in d_without_folder,
// falls back to /opt/rk200_qv even though the environment is set.
TEST_P(Paths, FollowTheFolderOrTheEnvironment) {
  const PathCase& c = GetParam();
  std::string folder = c.folder ? c.folder : "";
  CT_Paths p;
  // A null folder pointer, not an empty string, stands for "no -d"; 0 is the accepted result.
  EXPECT_EQ(CT_iMakePaths(c.folder ? &folder : nullptr, c.env, &p), 0);
  EXPECT_EQ(p.ini, c.ini);
  EXPECT_EQ(p.pvcam, c.pvcam);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Paths,
    ::testing::Values(
        PathCase{"folder", "/mnt/d", nullptr, "/mnt/d/rk200_qv/config/rk200_qv.ini", "/mnt/d/rk200_qv/bin/PVCAM.INI"},
        PathCase{"folder_with_separator", "/mnt/d/", "/elsewhere", "/mnt/d/rk200_qv/config/rk200_qv.ini",
                 "/mnt/d/rk200_qv/bin/PVCAM.INI"},
        PathCase{"folder_with_blank", "/mnt/my disk", nullptr, "/mnt/my disk/rk200_qv/config/rk200_qv.ini",
                 "/mnt/my disk/rk200_qv/bin/PVCAM.INI"},
        PathCase{"environment", nullptr, "/srv/rk", "/srv/rk/config/rk200_qv.ini", "/srv/rk/bin/PVCAM.INI"},
        PathCase{"neither", nullptr, nullptr, "/opt/rk200_qv/config/rk200_qv.ini", "/opt/rk200_qv/bin/PVCAM.INI"},
        PathCase{"d_without_folder", "", "/srv/rk", "/opt/rk200_qv/config/rk200_qv.ini",
                 "/opt/rk200_qv/bin/PVCAM.INI"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit counts the full INI path. The folder may be PATH_MAX minus the 29-character suffix
// minus 1 long, so the path stays at PATH_MAX - 1 characters. With a PATH_MAX of 4096, 4066
// characters pass and 4067 return 1.
TEST(PathsLimit, AFolderTooLongForAPathIsRefused) {
  std::string longest(PATH_MAX - std::string("/rk200_qv/config/rk200_qv.ini").size() - 1, 'x');
  CT_Paths p;
  EXPECT_EQ(CT_iMakePaths(&longest, nullptr, &p), 0);
  std::string tooLong = longest + "x";
  EXPECT_EQ(CT_iMakePaths(&tooLong, nullptr, &p), 1);
}

// The whole run in-process, on a software folder that "-d" and $rk200_qv both name.
struct MainRun : qvctest::Run {
  // run() hands the arguments to CT_iMain with the fixture's console, so its output lands in out
  // and err.
  MainRun(const std::string& ini, const std::string& answers) : Run(ini, answers) {}
  int run(const std::vector<std::string>& args) { return CT_iMain(args, con); }
  // Lists the archive copies with the given tag in the fixture folder's config directory; a tag of
  // "qvcfg" matches names such as rk200_qv_YYYY-MM-DD-HHMM_qvcfg.ini.
  std::vector<fs::path> archives(const std::string& tag) const {
    return qvctest::archives(dir.path() / "rk200_qv/config", tag);
  }
};

// -h ends the run with 0 even after an unknown -x and a -d, and the output must be exactly the
// help text.
TEST(Main, HelpNamesTheVersionAndTheFolderOption) {
  MainRun m("", "");
  EXPECT_EQ(m.run({"-x", "-d", "/tmp", "-h"}), 0);
  EXPECT_EQ(m.out.str(), std::string("\nQuorvane RK 5.40 (build ") + BUILD_sGetNumber() +
                             ") Configuration Options:\n\n  -d X    Configure the software in directory X "
                             "(default=/opt/)\n");
}

// CRLF line ends make the byte-for-byte checks below catch any rewrite, even one that only changes
// line endings.
constexpr const char* kSmallIni = "[Microscope Configuration]\r\nTavimor System = 103\r\nInactivity Timeout = 5\r\n";

// "Y", an empty line, "n" and "No" all end the run with 1 before any dialog. The file stays
// unchanged and no archive is made. The target path is still printed before the question.
TEST(Main, OnlyALowerCaseYesGoesOn) {
  for (const char* answer : {"Y\n", "\n", "n\n", "No\n"}) {
    MainRun m(kSmallIni, answer);
    EXPECT_EQ(m.run({"-d", m.dir.str()}), 1) << answer;
    EXPECT_EQ(rktest::readFile(m.tool.iniPath), kSmallIni) << answer;
    EXPECT_TRUE(m.archives("qvcfg").empty()) << answer;
    EXPECT_NE(m.out.str().find("   Configuration changes will be applied to\n   " + m.tool.iniPath + "\n\n"),
              std::string::npos);
    EXPECT_NE(m.out.str().find("\nAre you sure that you want to continue (y/n) [n]? "), std::string::npos);
  }
}

// "yes" passes the confirmation, unlike "Y" above. The run then ends with 2 at the MIC question.
// Answers already given stay in the file, and the archive made before the first change holds the
// original bytes.
TEST(Main, EndOfInputInADialogKeepsTheAnswersSoFar) {
  MainRun m(kSmallIni, "yes\n\n");  // confirmation, motor system; the MIC question finds no answer
  EXPECT_EQ(m.run({}), 2);
  EXPECT_NE(m.err.str().find("End of input"), std::string::npos);
  EXPECT_EQ(m.value("Microscope Configuration", "Tavimor System"), "103");
  EXPECT_EQ(m.value("Microscope Configuration", "Inactivity Timeout"), "14400.0");
  ASSERT_EQ(m.archives("qvcfg").size(), 1u);
  EXPECT_EQ(rktest::readFile(m.archives("qvcfg")[0]), kSmallIni);
  // One line, naming the way back.
  EXPECT_NE(m.err.str().find("\nEnd of input: the configuration is incomplete; the file as it was is archived as " +
                             m.archives("qvcfg")[0].string() + ".\n"),
            std::string::npos)
      << m.err.str();
}

// A folder of PATH_MAX characters is refused with 1 before the confirmation is ever shown.
TEST(Main, AFolderTooLongForAPathEndsTheRun) {
  MainRun m(kSmallIni, "y\n");
  std::string folder(PATH_MAX, 'd');
  EXPECT_EQ(m.run({"-d", folder}), 1);
  EXPECT_NE(m.err.str().find("The folder name is too long for a path: ddd"), std::string::npos);
  EXPECT_EQ(m.out.str().find("Are you sure"), std::string::npos);
}

// Input ending at the confirmation returns 2 with exactly this message, and the file is untouched.
TEST(Main, EndOfInputAtTheConfirmationChangesNothing) {
  MainRun m(kSmallIni, "");
  EXPECT_EQ(m.run({}), 2);
  EXPECT_EQ(m.err.str(), "\nEnd of input: nothing was changed.\n");
  EXPECT_EQ(rktest::readFile(m.tool.iniPath), kSmallIni);
}

// The filler names are written for the current minute and the next, so a minute rolling over
// during the run cannot free a name. Each minute gets the bare name plus _2 to _999, which is 999
// names. The run must then end with 1 without touching the file.
TEST(Main, NoArchiveMeansNoChange) {
  // Every archive name of this minute and the next is taken in the file's config folder.
  MainRun m(kSmallIni, "y\n0\n");
  const fs::path config = m.dir.path() / "rk200_qv/config";
  time_t now = time(nullptr);
  for (time_t t : {now, now + 60}) {
    struct tm local;
    localtime_r(&t, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "rk200_qv_%Y-%m-%d-%H%M_qvcfg", &local);
    rktest::writeFile(config / (std::string(stamp) + ".ini"), "old");
    for (int n = 2; n < 1000; ++n)
      rktest::writeFile(config / (std::string(stamp) + "_" + std::to_string(n) + ".ini"), "old");
  }
  EXPECT_EQ(m.run({"-d", m.dir.str()}), 1);
  EXPECT_NE(m.err.str().find("No archive of " + m.tool.iniPath + " could be made"), std::string::npos);
  EXPECT_EQ(rktest::readFile(m.tool.iniPath), kSmallIni);
}

// -d wins over $rk200_qv. The archive and the changes go to the -d folder's config directory only,
// so the fixture's own folder gets neither.
TEST(Main, ArchiveGoesToTheConfigFolderOfTheConfiguredFolder) {
  // $rk200_qv names the fixture's folder; "-d" another one, with no archive in the first.
  rktest::TempDir other;
  std::string ini = other.write("rk200_qv/config/rk200_qv.ini", kSmallIni);
  MainRun m(kSmallIni, "y\n\n");
  m.run({"-d", other.str()});
  const auto archived = qvctest::archives(other.path() / "rk200_qv/config", "qvcfg");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(rktest::readFile(archived[0]), kSmallIni);
  EXPECT_TRUE(m.archives("qvcfg").empty());
  EXPECT_EQ(rktest::readFile(m.tool.iniPath), kSmallIni);  // the root folder's own file is left alone
  EXPECT_NE(rktest::readFile(ini), kSmallIni);         // the "-d" file was configured
}

// Old-style input for the migrations: headings ending in "Configuration Information" and "Camera
// 1", per-shutter MIC channel and intensity keys, the MIC port under Microscope Configuration, and
// Tavimor type 101.
constexpr const char* kOldIni =
    "[Microscope Configuration]\n"
    "Tavimor System = 101\n"
    "MIC Port Address = 632\n"
    "[Shutter Configuration Information]\n"
    "Number of Illumination Shutters = 2\n"
    "Number of Emission Shutters = 1\n"
    "[Illumination Shutter 1]\n"
    "Shutter Name = EX\n"
    "MIC Channel Number = 1\n"
    "Tavimor Channel Number = 13\n"
    "Open Delay = 20\n"
    "[Illumination Shutter 2]\n"
    "Shutter Name = Trans\n"
    "MIC Channel Number = 2\n"
    "Minimum Intensity = 10\n"
    "Maximum Intensity = 200\n"
    "[Emission Shutter 1]\n"
    "Shutter Name = EM\n"
    "MIC Channel Number = 3\n"
    "[Laser Configuration Information]\n"
    "Chassis Type = 0\n"
    "[Camera 1]\n"
    "Camera Type = 15\n";

// Worked results of the migration. "MIC Channel Number 1" becomes "Channel 1", and "Open Delay" is
// dropped. The shutters gain Light Source Types 100, 102 and 110. The second shutter's intensities
// 10 and 200 move to [MIC], and the MIC port 632 moves to [MIC] "Port Address". [MIC] also gains
// Chassis Model 2, and Tavimor 101 is upgraded to 102, which also becomes the motor system
// default.
TEST(Migrations, RenameHeadingsMoveShuttersToTheMicAndUpgradeTheMotorSystem) {
  qvctest::Run r(kOldIni, "");
  CT_vApplyMigrations(r.tool);
  EXPECT_NE(r.out.str().find("\nCorrecting Shutter Configuration Information section heading...\n"),
            std::string::npos);
  EXPECT_NE(r.out.str().find("\nCorrecting Laser Configuration Information section heading...\n"), std::string::npos);
  EXPECT_NE(r.out.str().find("\nCorrecting Camera 1 section heading...\n"), std::string::npos);
  EXPECT_NE(r.out.str().find("\nUpgrading configuration from Tavimor type 101 to type 102.\n\n"), std::string::npos);
  EXPECT_EQ(r.tool.st.motorSystemDefault, 102);
  const std::vector<qvctest::Key> keys = {
      {"Shutter Configuration", "Number of Illumination Shutters", "2"},
      {"Laser Configuration", "Chassis Type", "0"},
      {"Camera", "Camera Type", "15"},
      {"Illumination Shutter 1", "Light Source Type", "100"},
      {"Illumination Shutter 1", "Channel", "1"},
      {"Illumination Shutter 1", "Open Delay", nullptr},
      {"Illumination Shutter 2", "Light Source Type", "102"},
      {"Emission Shutter 1", "Light Source Type", "110"},
      {"MIC", "Chassis Model", "2"},
      {"MIC", "Port Address", "632"},
      {"MIC", "Minimum Intensity", "10"},
      {"MIC", "Maximum Intensity", "200"},
      {"Microscope Configuration", "MIC Port Address", nullptr},
  };
  qvctest::expectKeys(r, keys);
}

// A second pass must not redo the shutter migration: values a later dialog wrote (Controller Type
// 4, Chassis Model 4) survive, and the motor default stays 102.
TEST(Migrations, TheShutterMigrationRunsOnce) {
  qvctest::Run r(kOldIni, "");
  CT_vApplyMigrations(r.tool);
  // What a later dialog of the first run chose must survive the next run.
  CT_iWrite(r.tool.ini(), "Illumination Shutter 1", "Controller Type", "4");
  CT_iWrite(r.tool.ini(), "MIC", "Chassis Model", "4");
  CT_vApplyMigrations(r.tool);
  EXPECT_EQ(r.value("Illumination Shutter 1", "Controller Type"), "4");
  EXPECT_EQ(r.value("MIC", "Chassis Model"), "4");
  EXPECT_EQ(r.tool.st.motorSystemDefault, 102);
}

// No old headings and Tavimor 0 mean no output and no edit; even an empty "[Camera 2]" section is
// kept as is.
TEST(Migrations, NothingToMigrateLeavesTheFileAlone) {
  const char* ini = "[Microscope Configuration]\nTavimor System = 0\n[Camera]\nCamera Type = 15\n[Camera 2]\n";
  qvctest::Run r(ini, "");
  CT_vApplyMigrations(r.tool);
  EXPECT_EQ(r.iniText(), ini);
  EXPECT_EQ(r.out.str(), "");
  EXPECT_EQ(r.tool.st.motorSystemDefault, 0);
}

}  // namespace
