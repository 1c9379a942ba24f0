// Fluorescence illuminator dialog: traditional or automated illuminator, the focus board,
// the laser light path, the beam concentrator and the motor tables of the light path.
#include "configtool/qvc_illuminator.h"

#include <strings.h>

#include <deque>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_outputs.h"
#include "configtool/qvc_prompt.h"

namespace {

constexpr const char* kIlluminator = "Fluorescence Illuminator";
constexpr const char* kSharpwell = "Sharpwell Auto Focus";
constexpr const char* kFieldStop = "Field Stop Motor";
constexpr const char* kCvf = "Broadband CVF Motor";
constexpr const char* kTirf = "Tirf Motor";
constexpr const char* kTirfZ = "Tirf Z Motor";
constexpr const char* kHalfWave1 = "Tirf Half Wave 1 Motor";
constexpr const char* kHalfWave2 = "Tirf Half Wave 2 Motor";
constexpr const char* kBeamConcentrator = "Beam Concentrator";
constexpr const char* kConversion = "Coordinate Conversion";
constexpr const char* kInvalid = "Invalid answer. Try again.\n";

// The sections of the light path's motors, which this dialog writes.
bool lightPathSection(const std::string& section) {
  for (const char* s : {kFieldStop, "Kohler Critical Motor", kCvf, kTirf, kTirfZ, kHalfWave1, kHalfWave2,
                        kBeamConcentrator})
    if (section == s) return true;
  return false;
}

// The light path's motor channels, each the fixed one where no other device of the file uses
// it. A motor left without a channel gets channel 0: the controller drives nothing for it.
struct LightPathChannels {
  CT_Tool& t;
  CT_OutputsInUse inUse;
  std::deque<std::string> numbers;  // the texts written, kept for the writes

  explicit LightPathChannels(CT_Tool& tool)
      : t(tool), inUse(CT_mMotorChannelsInUse(tool.ini(), lightPathSection)) {}
  const char* take(const char* section, int fixed) {
    numbers.push_back(std::to_string(CT_iTakeOutput(t, section, CT_kMotorChannels, fixed, inUse)));
    return numbers.back().c_str();
  }
};

// The keys every light-path motor starts with (all have 200 steps per revolution), then
// the motor's own. Its channel is decided; the rest are settings (its travel, homing and
// calibrated positions).
std::vector<CT_KeyValue> motorKeys(const char* number, const char* distance, const char* encoder,
                                   const std::vector<CT_KeyValue>& rest) {
  std::vector<CT_KeyValue> keys = {{"Motor Number", number, CT_kDecided},
                                   {"Distance Per Revolution", distance},
                                   {"Steps per Revolution", "200"},
                                   {"Encoder Counts per Revolution", encoder}};
  keys.insert(keys.end(), rest.begin(), rest.end());
  return keys;
}

// Aligned TIRF motors may not want the factory positions back.
bool askFactoryTirf(CT_Tool& t) {
  t.con.print("\nWarning: TIRF has been configured for this system.  If the TIRF motors\n");
  t.con.print("  have already been aligned you may not want to use factory offsets.\n");
  t.con.print("\nUse factory TIRF motor configuration (y/n)? [n]: ");
  std::string answer;
  int value = 0;
  int read = CT_iGetSelection(t.con, answer, 0, 0, 0, &value);
  return CT_bIsYes(answer) || (read && value != 0);
}

void askLaserPath(CT_Tool& t, int* lightPath, int* beamChannel) {
  // The automated illuminator takes the PWX chassis' beam without its expander.
  if (t.st.laserChassisType == 2)
    CT_iWriteDecided(t.ini(), "Laser Configuration", "Number of Expander Positions", "1");
  *lightPath = CT_iAskMenuLines(t.con, "\nLaser Source Path Type: \n",
                                {{"    %d. PK Only\n", 2}, {"    %d. Tirf Only\n", 3}, {"    %d. Tirf with PK\n", 4}},
                                CT_iGetLightPathType(t), kInvalid);
  int present = CT_iReadInt(t.ini(), kBeamConcentrator, "Motor Number", -1);
  *beamChannel =
      CT_iAskMenuLines(t.con, CT_sFormat("\nBeam Concentrator channel [%d]: \n", present).c_str(),
                       {{"    %d. Not Installed\n", -1}, {"    %d. Emulator\n", 0}, {"    %d. Factory Default\n", 13}},
                       present, kInvalid);
}

// Whether a coordinate conversion section holds a conversion (a calibration the gauge scan
// stored, or one set up by hand): any key but the focus board's own entry, "Transform Type"
// 0 with "Tilt Range", counts.
bool holdsConversion(const char* ini, const char* section) {
  for (const std::string& key : CT_vSectionKeys(ini, section)) {
    if (strcasecmp(key.c_str(), "Tilt Range") == 0) continue;
    if (strcasecmp(key.c_str(), "Transform Type") == 0 && CT_iReadInt(ini, section, key.c_str(), -1) == 0) continue;
    return true;
  }
  return false;
}

}  // namespace

int CT_iGetLightPathType(CT_Tool& t) {
  if (t.st.laserChassisType == 0) return 2;
  if (CT_iReadInt(t.ini(), kHalfWave1, "Motor Number", 0) > 0) return 4;
  if (CT_iReadInt(t.ini(), kTirf, "Motor Number", 0) > 0) return 3;
  return 2;
}

int CT_iWriteLightPathMotors(CT_Tool& t, int lightPathType, int beamChannel) {
  const char* ini = t.ini();
  bool tirf = lightPathType == 3 || lightPathType == 4;
  bool factory = tirf && askFactoryTirf(t);
  // The motors of an illuminator that was automated before keep their settings; a light path
  // that adds motors gives them their factory values.
  const bool kept = CT_iReadInt(ini, kIlluminator, "Type", 0) > 0;
  CT_iWriteDecidedInt(ini, kIlluminator, "Type", lightPathType);
  LightPathChannels channels(t);

  // A calibrated field-stop limit stays, whatever the illuminator was.
  int status = 0;
  CT_dReadDouble(ini, kFieldStop, "Minimum Position", 0.0, &status);
  CT_vWriteKeys(ini, kFieldStop,
                motorKeys(channels.take(kFieldStop, 7), "200", "800",
                          {{"Minimum Position", status == 0 ? nullptr : "-91"},
                           {"Maximum Position", "0"},
                           {"Homing Move", "150"},
                           {"Homing Position", "5"},
                           {"LMC Value", "0"}}),
                kept);
  CT_vWriteKeys(ini, "Kohler Critical Motor",
                motorKeys(channels.take("Kohler Critical Motor", 8), "200", "800",
                          {{"Minimum Position", "-50"},
                           {"Maximum Position", "0"},
                           {"Homing Move", "120"},
                           {"Homing Position", "3"},
                           {"LMC Value", "0"}}),
                kept);
  CT_vWriteKeys(ini, kCvf,
                motorKeys(channels.take(kCvf, 9), "100", "800",
                          {{"Minimum Position", "0"},
                           {"Maximum Position", "25"},
                           {"Homing Move", "-150"},
                           {"Homing Position", "0"},
                           {"LMC Value", "0"}}),
                kept);

  if (tirf) {
    // The factory positions, when the operator asks for them, replace the aligned ones.
    CT_vWriteKeys(ini, kTirf,
                  motorKeys(channels.take(kTirf, 10), "-500", "800",
                            {{"Minimum Position", "0"},
                             {"Homing Position", "5500"},
                             {"Homing Move", "10000"},
                             {"LMC Value", "0"},
                             {"Maximum Position", factory ? "5500" : nullptr, CT_kDecided},
                             {"Minimum TIRF Position", factory ? "1000" : nullptr, CT_kDecided},
                             {"Maximum TIRF Position", factory ? "2000" : nullptr, CT_kDecided}}),
                  kept);
    CT_vWriteKeys(ini, kTirfZ,
                  motorKeys(channels.take(kTirfZ, 15), "200", "0",
                            {{"Minimum Position", "-1750"},
                             {"Maximum Position", "2280"},
                             {"Homing Move", "-5000"},
                             {"Homing Position", "-1764"},
                             {"LMC Value", "100"}}),
                  kept);
  }
  if (lightPathType == 4) {
    for (const auto& [section, number] : {std::pair{kHalfWave1, 11}, std::pair{kHalfWave2, 12}})
      CT_vWriteKeys(ini, section,
                    motorKeys(channels.take(section, number), "200", "0",
                              {{"Minimum Position", "-3200"},
                               {"Maximum Position", "0"},
                               {"Homing Move", "13500"},
                               {"LMC Value", "30"},
                               {"Homing Position", factory ? "320" : nullptr, CT_kDecided}}),
                    kept);
  }
  // Motors the light path does not have are switched off where they are configured.
  if (lightPathType == 2) {
    for (const char* section : {kTirfZ, kTirf, kHalfWave1, kHalfWave2})
      CT_iWriteIfPresent(ini, section, "Motor Number", "0");
  } else if (lightPathType == 3) {
    for (const char* section : {kHalfWave1, kHalfWave2}) CT_iWriteIfPresent(ini, section, "Motor Number", "0");
  }

  // The concentrator's factory channel 13 (the controller takes 13 or 14); 0 is the emulator.
  if (beamChannel > 0) {
    const CT_OutputKind concentrator = {"channel", " of the stage motor controller", 13, 14, true};
    beamChannel = CT_iTakeOutput(t, kBeamConcentrator, concentrator, beamChannel, channels.inUse);
    if (beamChannel == 0) beamChannel = -1;
  }
  CT_iWriteDecidedInt(ini, kBeamConcentrator, "Motor Number", beamChannel);
  CT_iWriteSetting(ini, kBeamConcentrator, "Delay", "3000", kept);
  return 0;
}

int CT_iWriteAutofocus(CT_Tool& t, int installed) {
  const char* ini = t.ini();
  std::string conversion = CT_sFormat("%s 1", kConversion);
  const char* sec = conversion.c_str();
  const std::string tilt = CT_sFormat("%f", -22.11);
  if (installed) {
    // A board that was installed keeps its settings.
    const bool kept = CT_iReadInt(ini, kSharpwell, "Type", 0) == 1;
    CT_vWriteKeys(ini, kSharpwell,
                  {{"Type", "1", CT_kDecided},
                   {"Max Sample Wait", "500"},
                   {"Window Fraction", "0.28"},
                   {"Z LMC", "2.0"},
                   {"Velocity", "30"}},
                  kept);
    if (t.st.stageType == 8) {
      // The microtiter plate's tilt lives in conversion 1. A calibration stored there keeps
      // its transform type: only the tilt is the board's own key.
      if (!holdsConversion(ini, sec)) CT_iWriteDecided(ini, sec, "Transform Type", "0");
      CT_iWriteDecided(ini, sec, "Tilt Range", tilt);
      return 0;
    }
  } else {
    CT_iWriteIfPresent(ini, kSharpwell, "Type", "0");
  }
  // Conversion 1 goes only when it is the board's entry alone and no later slot stands behind
  // it: the controller stops loading at the first missing slot, so removing it would hide
  // the calibrations in slots 2 to 8 as well.
  std::string next = CT_sFormat("%s 2", kConversion);
  bool laterSlot = false;
  CT_vSectionKeys(ini, next.c_str(), &laterSlot);
  if (!holdsConversion(ini, sec) && !laterSlot) CT_iRemoveSection(ini, sec);
  return 0;
}

int CT_iConfigureIlluminator(CT_Tool& t) {
  const char* ini = t.ini();
  CT_iRenameSection(ini, "Fluorescense Illuminator", kIlluminator);

  int stored = CT_iReadInt(ini, kIlluminator, "Type", 0);
  int automated =
      CT_iAskMenuLines(t.con, "\nFluorescence Illuminator type: \n",
                       {{"    %d. Olympus (traditional)\n", 0}, {"    %d. Automated (formerly VXAFI)\n", 1}},
                       stored > 0 ? 1 : 0, kInvalid);
  if (automated == 0) {
    t.st.lightPathType = 0;
    CT_iWriteDecided(ini, kIlluminator, "Type", "0");
    return CT_iWriteAutofocus(t, 0);
  }

  int focusBoard = CT_iReadInt(ini, kSharpwell, "Type", 0);
  focusBoard =
      CT_iAskMenuLines(t.con, CT_sFormat("\nAutofocus type: %d\n", focusBoard).c_str(),
                       {{"    %d. None\n", 0}, {"    %d. \"SharpwellFocus (tm)\"\n", 1}}, focusBoard, kInvalid);
  CT_iWriteAutofocus(t, focusBoard == 1);

  int lightPath = 2, beamChannel = -1;
  if (t.st.laserChassisType != 0) askLaserPath(t, &lightPath, &beamChannel);
  t.st.lightPathType = lightPath;
  CT_iWriteLightPathMotors(t, lightPath, beamChannel);

  t.con.print("\nShould Broadband CVF Motor be disabled? (y/n) [n]: ");
  if (CT_bAskYes(t.con)) CT_iWriteDecided(ini, kCvf, "Motor Number", "0");
  return 0;
}
