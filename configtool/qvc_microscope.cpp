// Stage motor system, inactivity time-out and microscope type with the eyepiece wheel.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/cfg.h"
#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_prompt.h"

namespace {

constexpr const char* kMicroscope = "Microscope Configuration";
constexpr const char* kEyepiece = "Eyepiece Filter Wheel";
constexpr const char* kWheels = "Filter Wheel Configuration";
constexpr const char* kInvalid = "Invalid answer. Try again.\n";

// Puts the serial stage-controller library in the place of the USB one: a copy under a
// temporary name, then a rename, so that the library file is never half written.
void copySerialStageLibrary(CT_Console& con) {
  namespace fs = std::filesystem;
  fs::path bin = fs::path(CFG_sGetRootFolder()) / "bin";
  fs::path from = bin / "tm32_rs232.dll";
  fs::path to = bin / "tm32.dll";
  fs::path tmp = bin / "tm32.dll.qvconfig.tmp";
  std::error_code ec;
  if (fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec)) fs::rename(tmp, to, ec);
  if (ec) {
    fs::remove(tmp, ec);
    con.printError("Unable to copy %s to %s.\n", from.c_str(), to.c_str());
  }
}

// kept: the serial system was configured before; its line settings stay.
void askSerialPort(CT_Tool& t, bool kept) {
  int status = 0;
  int present = CT_iReadInt(t.ini(), kMicroscope, "Tavimor Comm Port", 0, &status);
  // A stored port the menu does not offer would only be refused: the factory port is offered.
  if (status == 0 && (present < 1 || present > 6)) present = 1;
  int port = CT_iAskRange(
      t.con,
      [&] {
        CT_vPrintMenu(t.con, "\nSerial Tavimor Communication Port:\n", CT_kComPortLines);
        t.con.print("Selection (factory: 1) [%d]: ", present);
      },
      present, 1, 6, kInvalid, 0);
  CT_iWriteDecidedInt(t.ini(), kMicroscope, "Tavimor Comm Port", port);
  CT_iWriteSetting(t.ini(), kMicroscope, "Tavimor Comm Baud", "57600", kept);
  CT_iWriteSetting(t.ini(), kMicroscope, "Tavimor Comm Predelay", "20000", kept);
}

// A wheel chosen from the menu has its count written before its keys as well as after them.
// kept: the wheel is the one the file held, and keeps its settings (motion source, speeds).
void writeEyepieceWheel(CT_Tool& t, int motorType, bool chosen, bool kept) {
  bool fitted = motorType != 14000;
  const char* count = fitted ? "1" : "0";
  if (chosen) CT_iWriteDecided(t.ini(), kWheels, "Number of EP Filter Wheels", count);
  const std::string type = std::to_string(motorType);
  CT_vWriteKeys(t.ini(), kEyepiece,
                {{"Motor Number", fitted ? t.st.eyepieceChannel.c_str() : "0", CT_kDecided},
                 {"Motor Type", type.c_str(), CT_kDecided},
                 {"Motion Source", "manual"},
                 {"Position Known", fitted ? "true" : "false", CT_kDecided}},
                kept);
  CT_iWriteDecided(t.ini(), kWheels, "Number of EP Filter Wheels", count);
  CT_vWriteKeys(t.ini(), kEyepiece, {{"Velocity Table", "1.0 8.0 0.0 0.0"}, {"Acceleration Table", "4.0 8.0 0.0 0.0"}},
                kept);
}

int storedEyepieceType(CT_Tool& t) { return CT_iReadInt(t.ini(), kEyepiece, "Motor Type", 14000); }

int askEyepieceWheel(CT_Tool& t, int present) {
  return CT_iAskRange(
      t.con,
      [&] {
        CT_vPrintMenu(t.con, "\nEyepiece Filter Wheel Types: \n",
                      {{"    %5d. No position sensor\n", 14000},
                       {"    %5d. Olympus IMT2 style position sensor (old)\n", 14001},
                       {"    %5d. Zeiss Axiovert style position sensor (old)\n", 14002}});
        if (t.st.micModel > 0)
          CT_vPrintMenu(t.con, "", {{"    %5d. 6 position MIC sensor\n", 14003}, {"    %5d. 7 position MIC sensor\n", 14004}});
        else
          t.con.print("NOTE: the MIC position sensor is not available because a MIC model was not configured.\n");
      },
      present, 14000, 14004, nullptr);
}

}  // namespace

int CT_iConfigureMotorSystem(CT_Tool& t) {
  int system = CT_iAskMenuLines(
      t.con, "\nTavimor Type:\n",
      {{"    %3d.   Emulator\n", 0}, {"    %3d.   Serial\n", 102}, {"    %3d.   USB\n", 103}},
      t.st.motorSystemDefault, kInvalid);
  bool emulator = system == 0;
  t.st.emulatedMotors = emulator;
  t.st.eyepieceChannel = "6";
  t.st.stageXChannel = emulator ? "7" : "6";
  t.st.stageYChannel = emulator ? "8" : "5";
  t.st.stageZChannel = emulator ? "1" : "4";
  t.st.emissionWheelChannel = emulator ? 2 : 3;
  t.st.excitationWheelChannel = emulator ? 4 : 1;
  t.st.ndWheelChannel = emulator ? 3 : 2;
  CT_iWriteDecidedInt(t.ini(), kMicroscope, "Tavimor System", system);
  if (system == 102) {
    copySerialStageLibrary(t.con);
    askSerialPort(t, t.st.motorSystemDefault == 102);
  }
  return 0;
}

int CT_iConfigureInactivityTimeout(CT_Tool& t) {
  double timeout = CT_dReadDouble(t.ini(), kMicroscope, "Inactivity Timeout", 14400.0);
  if (timeout < 10) timeout = 14400.0;
  CT_iWrite(t.ini(), kMicroscope, "Inactivity Timeout", CT_sFormat("%.1f", timeout));
  return 0;
}

int CT_iConfigureMicroscope(CT_Tool& t) {
  // The microscope type is the first digit of the model number.
  std::string model = CT_sReadText(t.ini(), kMicroscope, "Quorvane Model");
  int modelValue = 0;
  sscanf(model.c_str(), "%d", &modelValue);
  int present = 2;
  if (modelValue >= 1 && model[0] >= '0' && model[0] <= '9') present = model[0] - '0';

  t.st.microscopeType = CT_iAskMenuLines(t.con, "\nMicroscope Types: \n",
                                         {{"    %d. Olympus IMT2\n", 1},
                                          {"    %d. Olympus IX70\n", 2},
                                          {"    %d. Zeiss Axiovert 100\n", 3},
                                          {"    %d. Nikon TE 200/300\n", 4},
                                          {"    %d. Olympus IX71\n", 5}},
                                         present, kInvalid);

  const int stored = storedEyepieceType(t);
  int motorType;
  bool fixedWheel = t.st.microscopeType == 1 || t.st.microscopeType == 3;
  if (fixedWheel) {
    bool imt2 = t.st.microscopeType == 1;
    t.con.print(imt2 ? "Updating eyepiece filter wheel information for an IMT2...\n"
                     : "Updating eyepiece filter wheel information for an Axiovert 100...\n");
    motorType = imt2 ? 14001 : 14002;
  } else {
    motorType = askEyepieceWheel(t, stored);
  }
  writeEyepieceWheel(t, motorType, !fixedWheel, motorType == stored);
  t.st.eyepieceMotorType = motorType;
  return 0;
}
