// Lamps powered by the stage motor controller, photosensor, keypad and joystick dialogs.
#include <string>

#include "common/cfg.h"
#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_outputs.h"
#include "configtool/qvc_prompt.h"

namespace {

constexpr const char* kMicroscope = "Microscope Configuration";
constexpr const char* kJoystick = "Joystick Configuration";
constexpr const char* kInvalid = "Invalid answer. Try again.\n";

void writeLamp(CT_Tool& t, int lamp, int channel) {
  std::string section = CT_sFormat("%s %d", "Lamp", lamp);
  const char* sec = section.c_str();
  // A lamp the file had keeps its name.
  bool kept = false;
  CT_vSectionKeys(t.ini(), sec, &kept);
  if (!CT_bFileNames(t.ini(), sec)) {
    t.con.printError("Adding [%s] section..\n", sec);
    int status = 0;
    if (CT_iAddSectionIfMissing(t.con, sec, t.ini(), &status) != 0)
      t.con.printError("Error adding Lamp %d section.\n", lamp);
  }
  CT_iWriteSetting(t.ini(), sec, "Name", CT_sFormat("Xe Lamp %d", lamp), kept);
  CT_iWriteDecided(t.ini(), sec, "Interface", "Tavimor");
  CT_iWriteDecidedInt(t.ini(), sec, "Tavimor Channel", channel);
}

}  // namespace

int CT_iConfigureLamps(CT_Tool& t) {
  const char* ini = t.ini();
  int source = t.st.illuminationSource;
  if (source == 101) {
    CT_iWriteDecided(ini, kMicroscope, "Number of Lamps", "0");
    return 0;
  }
  if (source != 100 && source != 200) return 0;

  CT_iRenameSection(ini, "Lamp", "Lamp 1");
  int present = CT_iReadInt(ini, kMicroscope, "Number of Lamps", 0);
  int lamps = CT_iAskRange(
      t.con, [&] { t.con.print("\nNumber Tavimor Controlled Lamps [%d]:\n", present); }, present, 0, 2,
      "RK200 currently only supports up to two tavimor controlled lamps. Try again.\n");
  CT_iWriteDecidedInt(ini, kMicroscope, "Number of Lamps", lamps);
  // The lamps' power outputs of the stage motor controller are 13 and 14, where no other
  // device uses them.
  CT_OutputsInUse inUse = CT_mMotorChannelsInUse(ini, [](const std::string& s) { return s.starts_with("Lamp "); });
  for (int lamp = 1; lamp <= lamps; ++lamp) {
    std::string section = CT_sFormat("%s %d", "Lamp", lamp);
    int channel = CT_iTakeOutput(t, section, CT_kPowerOutputs, 12 + lamp, inUse);
    if (channel == 0) {
      // The lamps are numbered without gaps: this one and the ones after it are left out.
      CT_iWriteDecidedInt(ini, kMicroscope, "Number of Lamps", lamp - 1);
      break;
    }
    writeLamp(t, lamp, channel);
  }
  return 0;
}

int CT_iConfigurePhotosensor(CT_Tool& t) {
  int type = CT_iReadInt(t.ini(), kMicroscope, "Photosensor Type", 0);
  if (t.st.micModel >= 1 && t.st.micModel <= 3) {
    type = 4;
    t.con.print("\nUpdating Photosensor type to parallel MIC type %d.\n", type);
  } else if (t.st.micModel == 4) {
    type = 5;
    t.con.print("\nUpdating Photosensor type to USB MIC type %d.\n", type);
  } else {
    type = CT_iAskMenuLines(t.con, "\nPhotosensor Types: \n",
                            {{"    %d. None\n", 0}, {"    %d. VXA MIC (QV4)\n", 4}, {"    %d. VXA USB MIC\n", 5}}, type,
                            "Invalid photosensor type. Try again.\n");
  }
  CT_iWriteDecidedInt(t.ini(), kMicroscope, "Photosensor Type", type);
  return 0;
}

int CT_iConfigureKeypad(CT_Tool& t) {
  const char* ini = t.ini();
  int status = 0;
  int keypad = CT_iReadInt(ini, kMicroscope, "Keypad Type", 4, &status);
  // No keypad is stored as a joystick type without "Keypad Type": Enter keeps it that way.
  int joystickStatus = 0;
  CT_iReadInt(ini, kJoystick, "Type", 0, &joystickStatus);
  if (status != 0 && joystickStatus == 0) keypad = 0;
  keypad = CT_iAskMenuLines(
      t.con, "\nKeypad Types: \n",
      {{"    %d. None\n", 0}, {"    %d. VXL USB Keypad (resident)\n", 3}, {"    %d. VXL USB Keypad (QUILL)\n", 4}},
      keypad, kInvalid);
  if (keypad == 4) {
    CT_iWriteDecided(ini, kMicroscope, "Keypad Type", "4");
    CT_iWriteDecided(ini, kJoystick, "Type", "4");
    return 0;
  }
  if (keypad == 3) {
    CT_iWriteDecided(ini, kMicroscope, "Keypad Type", "0");
    CT_iWriteDecided(ini, kJoystick, "Type", "3");
    return 0;
  }
  // The joystick's default is the type configured before this answer: a resident keypad is
  // stored as no keypad with joystick 3, and the next run must not offer to switch it off.
  int joystick = CT_iReadInt(ini, kJoystick, "Type", 0);
  CT_iWriteIfPresent(ini, kMicroscope, "Keypad Type", "0");
  CT_iWriteDecided(ini, kJoystick, "Type", "0");
  joystick = CT_iAskMenuLines(
      t.con, "\nJoystick Types: \n",
      {{"    %d. None\n", 0}, {"    %d. VXA USB Joystick (resident)\n", 3}, {"    %d. VXA USB Joystick (QUILL)\n", 4}},
      joystick, kInvalid);
  CT_iWriteDecidedInt(ini, kJoystick, "Type", joystick);
  return 0;
}
