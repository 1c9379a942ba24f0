// Cameras: number and types, camera sections, PVCAM.INI, buffer size, camera control
// model, and the per-camera default acquisition settings.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_prompt.h"

namespace {

struct CameraType {
  int type;
  const char* menuFormat;  // nullptr: accepted but not listed
  const char* menuName;
  const char* pvcamName;   // nullptr: not driven by the PVCAM library
  int sections;            // EMCCD cameras take one section per readout port
  double temperature;
  int readoutFirst;
  int readoutSecond;
  int skip;                // "Skip Columns" and "Skip Rows"
};

constexpr const char* kQuoted = " %4d. \"%s\"\n";

const CameraType kCameraTypes[] = {
    {0, " %4d. None\n", "", nullptr, 1, -10.0, 2, 2, 0},
    {1, nullptr, "", nullptr, 1, -40.0, 2, 2, 2},
    {2, nullptr, "", nullptr, 1, -10.0, 2, 2, 0},
    {3, nullptr, "", "PXL", 1, -25.0, 2, 2, 2},
    {4, kQuoted, "Quantix", "Quantix", 1, -30.0, 2, 2, 2},
    {5, nullptr, "", nullptr, 1, -25.0, 2, 2, 2},
    {7, nullptr, "", nullptr, 1, -40.0, 2, 2, 2},
    {8, kQuoted, "CH350", "CH350", 1, -40.0, 2, 2, 2},
    {9, nullptr, "", "Micromax_Interline", 1, -10.0, 2, 2, 0},
    {10, kQuoted, "CoolSNAP_FX", "CoolSNAP_FX", 1, -30.0, 2, 2, 0},
    {11, kQuoted, "CoolSNAP_HQ", "CoolSNAP_HQ", 1, -30.0, 2, 2, 0},
    {12, " %4d. \"%s_VXA\" (HQ for VXA, May 2004)\n", "CoolSNAP_HQ", "CoolSNAP_HQ", 1, -25.0, 2, 2, 0},
    {13, kQuoted, "CoolSNAP_EZ2", "CoolSNAP_EZ2", 1, 0.0, 2, 2, 0},
    {14, kQuoted, "CoolSNAP_ES2", "CoolSNAP_ES2", 1, 0.0, 2, 2, 0},
    {15, " %4d. \"%s\" (2007)\n", "CoolSNAP_HQ2", "CoolSNAP_HQ2", 1, -25.0, 2, 2, 0},
    {16, " %4d. \"%s_VXA\" (Not Available)\n", "CoolSNAP_HQ2", "CoolSNAP_HQ2", 1, -25.0, 2, 2, 0},
    {17, kQuoted, "CoolSNAP_CF2", "CoolSNAP_CF2", 1, 0.0, 2, 2, 0},
    // The controller's emulated cameras: the emulator always brings two, one section each.
    {99, " %4d. Emulated camera pair (no hardware)\n", "", nullptr, 2, 25.0, 2, 2, 0},
    {100, kQuoted, "Cascade_512", "Cascade_512", 2, -30.0, 0, 2, 0},
    {105, kQuoted, "Cascade2_512", "Cascade2_512", 2, -70.0, 0, 2, 0},
    {106, kQuoted, "Cascade2_1K", "Cascade2_1K", 2, -55.0, 0, 2, 0},
    {107, kQuoted, "QuantEM", "QuantEM", 2, -30.0, 0, 0, 0},
    {108, kQuoted, "Evolve_512", "Evolve_512", 2, -85.0, 5, 6, 0},
    {109, kQuoted, "Evolve_512_DELTA", "Evolve_512_DELTA", 2, -80.0, 5, 6, 0},
    {200, kQuoted, "EDGE_sCMOS", nullptr, 1, 5.0, 2, 2, 0},
};

// The keys of a camera section that did not exist before, in this order.
const char* const kNewSectionKeys[] = {"Camera Type", "Binning Method", "Bias Level", "Offset", "Temperature",
                                       "Readout Transform", "Skip Columns", "Skip Rows", "Buffer Size Mb"};
const char* const kNewSectionValues[] = {"0", "0", "0. 0. 0. 0. 0. 0. 0. 0.", "50.", "-15.", "2", "0", "0", "32"};
static_assert(std::size(kNewSectionKeys) == std::size(kNewSectionValues));

const CameraType* findType(int type) {
  for (const CameraType& c : kCameraTypes)
    if (c.type == type) return &c;
  return nullptr;
}

bool isEmccdType(int type) { return type >= 105 && type <= 109; }

// Camera sections are numbered from 1: [Camera], [Camera 2], [Camera 3], ...
std::string cameraSection(int n) { return n == 1 ? std::string("Camera") : CT_sFormat("Camera %d", n); }

// The number of cameras the file describes: consecutive sections of one type are one camera.
int presentCameras(const CT_Tool& t) {
  int count = 0, previous = 0;
  for (int n = 1; CT_bFileNames(t.ini(), cameraSection(n).c_str()); ++n) {
    int type = CT_iReadInt(t.ini(), cameraSection(n).c_str(), "Camera Type", 0);
    if (type != previous) ++count;
    previous = type;
  }
  return count;
}

// number: the controller's number of the camera (its first section).
int askCameraType(CT_Tool& t, int camera, int number, int cameras, int present) {
  return CT_iAskMenu(
      t.con,
      [&] {
        t.con.print("\nCamera %d Type:\n", number);
        for (const CameraType& c : kCameraTypes)
          if (c.menuFormat) t.con.print(c.menuFormat, c.type, c.menuName);
      },
      present, [&](int answer, int&) {
        if (camera == 1 && cameras > 1 && isEmccdType(answer)) {
          t.con.print("An EMCCD camera can not be the first camera in a dual camera system. Try again.\n");
          return false;
        }
        if (!findType(answer)) {
          t.con.print("Invalid answer. Try again.\n");
          return false;
        }
        return true;
      });
}

void addCameraSection(CT_Tool& t, int camera, const std::string& section) {
  if (CT_bFileNames(t.ini(), section.c_str())) return;
  if (CT_iAppendSection(t.con, section.c_str(), t.ini()) != 0) {
    t.con.printError("Error adding section for camera %d.\n", camera);
    return;
  }
  // Its keys as every other section holds them, one line each, in one rewrite.
  if (CT_iNoteWrite(CFG_iWriteFields(t.ini(), section.c_str(), kNewSectionKeys, kNewSectionValues,
                                     static_cast<int>(std::size(kNewSectionKeys)), 0)) != 0)
    t.con.printError("Error adding field to %s.\n", section.c_str());
}

const char* askDriver(CT_Tool& t, int type) {
  if (type == 108 || type == 109) return "pm1394wdf.sys";
  int card = CT_iAskMenu(
      t.con,
      [&] {
        CT_vPrintMenu(t.con, "\nCamera controller card interface type:\n", {{"    %d. PCI.\n", 1}, {"    %d. PCIe.\n", 2}});
      },
      1,
      [&](int answer, int& next) {
        if (answer == 1 || answer == 2) return true;
        t.con.print("Unrecognized answer. Try again.\n");
        next = 1;
        return false;
      },
      1, 0);
  return card == 1 ? "pmwdm2k.sys" : "pmpcie.sys";
}

// previousPort: the port of the PVCAM camera before this one, -1 for the first.
int askPort(CT_Tool& t, const std::string& section, int previousPort) {
  int shown = CT_iReadInt(t.pvcamPath.c_str(), section.c_str(), "Port", 0);
  return CT_iAskMenu(
      t.con, [&] { t.con.print("\nWhich port is this camera on? [%d]: ", shown); }, shown,
      [&](int answer, int& next) {
        if (answer < 0 || answer > 1) {
          t.con.print("Invalid camera port entry, value must be either 0 or 1!\n");
          next = shown = 0;
          return false;
        }
        if (answer == previousPort) {
          t.con.print("Invalid camera port entry, port %d has already been configured!\n", answer);
          next = shown = 1 - answer;
          return false;
        }
        return true;
      },
      0);
}

// PVCAM.INI belongs to the camera library, not to the configuration the run's exit code
// speaks of: a key it does not take is said on the error output by the INI module and the
// dialog goes on, and it is no change of the INI file left unsaved.
void writePvcamKey(const char* pv, const std::string& section, const char* key, const std::string& value) {
  // The status is not counted: the INI module has reported the failure.
  (void)CFG_iWriteField(pv, section.c_str(), key, value.c_str(), 1, 1, 0, 0);
}

// Writes the camera's PVCAM.INI section; returns the port it was given.
int configurePvcamCamera(CT_Tool& t, int camera, int pvcamNumber, const CameraType& type, int previousPort) {
  const char* pv = t.pvcamPath.c_str();
  std::string section = CT_sFormat("Camera_%d", pvcamNumber);
  if (!CT_bFileNames(pv, section.c_str())) {
    t.con.printError("Adding [%s] section for %s.\n", section.c_str(), type.pvcamName);
    if (CT_iAppendHeader(pv, section.c_str()) != 0)
      t.con.printError("Error adding PVCam section for camera %d.\n", camera);
  }
  writePvcamKey(pv, section, "Name", type.pvcamName);
  writePvcamKey(pv, section, "Type", type.type == 9 ? "1" : "0");
  writePvcamKey(pv, section, "Driver", askDriver(t, type.type));
  int port = askPort(t, section, previousPort);
  writePvcamKey(pv, section, "Port", std::to_string(port));
  return port;
}

void writeBufferSize(CT_Tool& t, int sections) {
  int status = 0;
  int size = CT_iReadInt(t.ini(), "Camera", "Buffer Size Mb", 0, &status);
  // Without the key the controller takes its own size: nothing to correct.
  if (status != 0) return;
  if (size < 8 || size > 1024) {
    t.con.print("Invalid camera buffer size %d (max allowed=%d). Using boundary condition.\n", size, 1024);
    return;
  }
  // One buffer size for every camera: the first camera's.
  for (int n = 1; n <= sections; ++n) CT_iWriteDecidedInt(t.ini(), cameraSection(n).c_str(), "Buffer Size Mb", size);
}

void writeControlModel(CT_Tool& t) {
  constexpr const char* kMicroscope = "Microscope Configuration";
  if (t.st.micModel == 4) {
    int present = CT_iReadInt(t.ini(), kMicroscope, "Camera Control Model", 0);
    t.st.cameraControlModel =
        CT_iAskMenuLines(t.con, "\nCamera Control Model Types:\n", {{"    %d. Conventional\n", 0}, {"    %d. Fast\n", 1}},
                         present, "Unrecognized answer. Try again.\n");
    CT_iWriteDecidedInt(t.ini(), kMicroscope, "Camera Control Model", t.st.cameraControlModel);
    CT_iWriteDecided(t.ini(), "MIC", "Camera Trigger Control", t.st.cameraControlModel ? "2 2 -2 -2" : "2 2 2 2");
  } else if (t.st.micModel >= 1) {
    t.st.cameraControlModel = 0;
    CT_iWriteDecided(t.ini(), kMicroscope, "Camera Control Model", "0");
    CT_iWriteDecided(t.ini(), "MIC", "Camera Trigger Control", "2 2 2 -1");
  }
}

}  // namespace

int CT_iConfigureCameras(CT_Tool& t) {
  int present = presentCameras(t);
  int cameras = CT_iAskRange(
      t.con, [&] { t.con.print("\nNumber of cameras physically attached to the controller [%d]? ", present); },
      present, 1, 4, "Invalid answer. Try again.\n", 0);

  t.st.cameraTypes.clear();
  t.st.storedSectionTypes.clear();
  int nextSection = 1, pvcamCameras = 0, previousPort = -1;
  for (int camera = 1; camera <= cameras; ++camera) {
    int first = nextSection;
    int stored = CT_iReadInt(t.ini(), cameraSection(first).c_str(), "Camera Type", 0);
    const CameraType& type = *findType(askCameraType(t, camera, first, cameras, stored));
    t.st.cameraTypes.push_back(type.type);
    nextSection += type.sections;
    for (int n = first; n < nextSection; ++n) {
      const std::string section = cameraSection(n);
      bool present = CT_bFileNames(t.ini(), section.c_str());
      t.st.storedSectionTypes.push_back(present ? CT_iReadInt(t.ini(), section.c_str(), "Camera Type", 0) : -1);
      addCameraSection(t, first, section);
    }
    if (type.pvcamName) previousPort = configurePvcamCamera(t, first, ++pvcamCameras, type, previousPort);
  }

  // Sections of cameras no longer attached.
  for (int n = nextSection; CT_iRemoveSection(t.ini(), cameraSection(n).c_str()) == 0; ++n) {
  }

  if (pvcamCameras == 0) {
    // A file that is not there lists no camera either; one that stays as it was still does.
    std::ofstream emptied(t.pvcamPath, std::ios::trunc);
    std::error_code ec;
    if (!emptied && std::filesystem::exists(t.pvcamPath, ec))
      t.con.printError("Unable to empty %s: it still lists the cameras it held.\n", t.pvcamPath.c_str());
  } else if (pvcamCameras == 1) {
    // Not counted either (see writePvcamKey); a section that is not there is nothing to remove.
    (void)CFG_iRemoveSectionKeepingNextComment(t.pvcamPath.c_str(), "Camera_2");
  }

  writeBufferSize(t, nextSection - 1);
  writeControlModel(t);
  return 0;
}

int CT_iWriteCameraDefaults(CT_Tool& t) {
  int n = 1;
  for (int typeNumber : t.st.cameraTypes) {
    const CameraType* type = findType(typeNumber);
    if (!type) {
      ++n;
      continue;
    }
    for (int s = 0; s < type->sections; ++s, ++n) {
      std::string section = cameraSection(n);
      const char* sec = section.c_str();
      // A camera kept as it was keeps its settings (offset, binning, cooling, the calibrated
      // bias): only what its section lacks gets the type's default.
      const size_t index = static_cast<size_t>(n - 1);
      const bool kept = index < t.st.storedSectionTypes.size() && t.st.storedSectionTypes[index] == type->type;
      const std::string number = std::to_string(type->type);
      const std::string temperature = CT_sFormat("%.2f", type->temperature);
      const std::string readout = std::to_string(s == 0 ? type->readoutFirst : type->readoutSecond);
      const std::string skip = std::to_string(type->skip);
      CT_vWriteKeys(t.ini(), sec,
                    {{"Camera Type", number.c_str(), CT_kDecided},
                     {"Offset", "50"},
                     {"Binning Method", "HW"},
                     {"Temperature", temperature.c_str()},
                     {"Readout Transform", readout.c_str()},
                     {"Skip Columns", skip.c_str()},
                     {"Skip Rows", skip.c_str()},
                     // Its own key: the calibrated "Bias Level <gain> <speed>" lines stay as they are.
                     {"Bias Level", "0. 0. 0. 0. 0. 0. 0. 0."}},
                    kept);
    }
  }
  return 0;
}
