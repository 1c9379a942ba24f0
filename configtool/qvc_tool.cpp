// The tool's run: command line, file paths, confirmation, archive copy, migrations of old
// section names and settings, and the fixed dialog sequence.
#include "configtool/qvc_tool.h"

#include <climits>
#include <filesystem>
#include <optional>
#include <set>

#include "common/build_info.h"
#include "common/cfg.h"
#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_startup.h"
#include "configtool/qvc_prompt.h"

namespace {

constexpr const char* kSoftwareFolder = "rk200_qv";
constexpr const char* kDefaultFolder = "/opt/";
constexpr const char* kMicroscope = "Microscope Configuration";

enum ExitCode { kExitDone = 0, kExitRefused = 1, kExitEndOfInput = 2, kExitNotWritten = 3 };

void printHelp(CT_Console& con) {
  con.print("\nQuorvane RK %4.2f (build %s) Configuration Options:\n\n", RK_VERSION, BUILD_sGetNumber());
  con.print("  -d X    Configure the software in directory X (default=%s)\n", kDefaultFolder);
}

bool confirmed(CT_Console& con, const std::string& ini) {
  con.print("   Configuration changes will be applied to\n   %s\n\n", ini.c_str());
  con.print("\nNote: The default answer will be provided in square brackets [] and\n");
  con.print("        when applicable also indicate the current configuration.\n");
  con.print("\nAre you sure that you want to continue (y/n) [n]? ");
  return CT_bAskYes(con);
}

// The dialog sequence, always complete and in this order.
int (*const kDialogSequence[])(CT_Tool&) = {
    CT_iConfigureMotorSystem,
    CT_iConfigureInactivityTimeout,
    CT_iConfigureMic,
    CT_iConfigureIllumination,
    CT_iConfigureMicroscope,
    CT_iConfigureCameras,
    CT_iConfigureStage,
    CT_iWriteQuorvaneModel,
    CT_iConfigureLasers,
    CT_iConfigureIlluminator,
    CT_iConfigureIlluminationShutters,
    CT_iConfigureEmissionShutter,
    CT_iWriteCameraDefaults,
    CT_iConfigureLamps,
    CT_iConfigureFilterWheels,
    CT_iConfigureFilterSets,
    CT_iConfigureMirrorTurret,
    CT_iConfigurePhotosensor,
    CT_iConfigureKeypad,
};

// The names of the files in the folder of path.
std::set<std::string> filesBeside(const std::string& path) {
  namespace fs = std::filesystem;
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(path).parent_path(), ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().string());
  return names;
}

// The archive the backup just made: the file beside path that was not there before (the
// backup names it after the date, the time and a counter). The folder when none is found.
std::string newFileBeside(const std::string& path, const std::set<std::string>& before) {
  for (const std::string& name : filesBeside(path))
    if (!before.count(name) && name.find("_qvcfg") != std::string::npos) return name;
  return std::filesystem::path(path).parent_path().string();
}

int runDialogs(CT_Tool& t, const std::string& archive) {
  for (auto* step : kDialogSequence) step(t);
  // The operator must not take a file that kept old settings for the one just configured.
  if (CT_iUnwrittenCount() > 0) {
    t.con.printError("\nThe configuration file could not be written: %d change(s) were not saved; the file as it "
                     "was is archived as %s.\n",
                     CT_iUnwrittenCount(), archive.c_str());
    return kExitNotWritten;
  }
  t.con.print("\nFinished.  Restart the Quorvane Instrument Controller to affect changes.\n");
  CT_iWaitForKey(t.con, 1);
  return kExitDone;
}

}  // namespace

int CT_iWriteQuorvaneModel(CT_Tool& t) {
  int camera = t.st.cameraTypes.empty() ? 0 : t.st.cameraTypes.front();
  return CT_iWriteDecided(t.ini(), kMicroscope, "Quorvane Model",
                          CT_sFormat("%d%d%d", t.st.microscopeType, camera, t.st.stageType));
}

int CT_iMakePaths(const std::string* folder, const char* env, CT_Paths* out) {
  namespace fs = std::filesystem;
  fs::path software;
  if (folder) software = fs::path(folder->empty() ? kDefaultFolder : *folder) / kSoftwareFolder;
  else if (env) software = fs::path(env);
  else software = fs::path(kDefaultFolder) / kSoftwareFolder;
  out->ini = (software / "config" / "rk200_qv.ini").string();
  out->pvcam = (software / "bin" / "PVCAM.INI").string();
  return (out->ini.size() >= PATH_MAX || out->pvcam.size() >= PATH_MAX) ? 1 : 0;
}

void CT_vApplyMigrations(CT_Tool& t) {
  const char* ini = t.ini();
  int shutters = 0, lasers = 0;
  // A file that cannot be read has no heading to correct.
  if (CFG_iFindStrings(ini, "Shutter Configuration Information", &shutters, "Laser Configuration Information",
                       &lasers) != 0)
    shutters = lasers = 0;
  if (shutters) {
    t.con.print("\nCorrecting Shutter Configuration Information section heading...\n");
    CT_iRenameSection(ini, "Shutter Configuration Information", "Shutter Configuration");
  }
  if (lasers) {
    t.con.print("\nCorrecting Laser Configuration Information section heading...\n");
    CT_iRenameSection(ini, "Laser Configuration Information", "Laser Configuration");
  }
  // Only a section so named needs the correction, not a comment that mentions camera 1.
  bool cameraOne = false;
  CT_vSectionKeys(ini, "Camera 1", &cameraOne);
  if (cameraOne) {
    t.con.print("\nCorrecting Camera 1 section heading...\n");
    CT_iRenameSection(ini, "Camera 1", "Camera");
  }

  int status = 0;
  int port = CT_iReadInt(ini, kMicroscope, "MIC Port Address", 0, &status);
  // The migration removes "MIC Port Address" itself, so the next run does not migrate the
  // file again over the answers of this one.
  if (status == 0) CT_iNoteRewrite(CFG_iApplyMicShutterUpdates(ini, port));

  int system = CT_iReadInt(ini, kMicroscope, "Tavimor System", 103);
  if (system == 101) {
    t.con.print("\nUpgrading configuration from Tavimor type %d to type %d.\n\n", 101, 102);
    system = 102;
  }
  t.st.motorSystemDefault = system;
}

int CT_iMain(const std::vector<std::string>& args, CT_Console& con) {
  std::optional<std::string> folder;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-d") {
      // "-d" without a folder after it configures the default folder.
      folder = i + 1 < args.size() ? args[++i] : std::string();
    } else if (args[i] == "-h") {
      printHelp(con);
      return kExitDone;
    }
  }

  con.print("\nQuorvane Controller Configuration. Version %s (%s/%s)", kSoftwareFolder, BUILD_sGetNumber(), "00060");
  con.print("\n===================================================================\n\n");

  CT_Paths paths;
  if (CT_iMakePaths(folder ? &*folder : nullptr, CFG_sGetEnv("rk200_qv"), &paths) != 0) {
    con.printError("The folder name is too long for a path: %s\n", folder ? folder->c_str() : CFG_sGetEnv("rk200_qv"));
    return kExitRefused;
  }

  CT_vResetUnwritten();
  CT_Tool t(con);
  t.iniPath = paths.ini;
  t.pvcamPath = paths.pvcam;
  bool started = false;
  std::string archive;
  try {
    if (!confirmed(con, t.iniPath)) return kExitRefused;
    started = true;
    con.print("\nCreating archive of current configuration file...\n");
    // The archive is the only way back from this run's changes: no archive, no changes.
    const std::set<std::string> before = filesBeside(t.iniPath);
    if (CFG_iBackupConfigFile(t.ini(), "qvcfg") != 0) {
      con.printError("\nNo archive of %s could be made; the configuration was not changed.\n", t.ini());
      return kExitRefused;
    }
    archive = newFileBeside(t.iniPath, before);
    CT_vApplyMigrations(t);
    return runDialogs(t, archive);
  } catch (const CT_EndOfInput&) {
    // A run cut short leaves the file half configured: the operator needs the way back.
    if (started)
      con.printError("\nEnd of input: the configuration is incomplete; the file as it was is archived as %s.\n",
                     archive.c_str());
    else
      con.printError("\nEnd of input: nothing was changed.\n");
    return kExitEndOfInput;
  }
}
