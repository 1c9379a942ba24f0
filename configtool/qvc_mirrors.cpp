// Mirror turret dialog: not motorised, Olympus control unit, stage-controller motor or
// none, and the list of mirror units by part number.
#include "configtool/qvc_mirrors.h"

#include <strings.h>

#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_outputs.h"
#include "configtool/qvc_prompt.h"

namespace {

constexpr const char* kOlympus = "Olympus Control Unit";
constexpr const char* kTurret = "Mirror Turret Motor";
constexpr const char* kInvalid = "Invalid answer. Try again.\n";

// The unit of a part number the catalogue does not hold, when the operator takes it.
CT_MirrorUnit defaultUnit(const std::string& partNumber) {
  // The returned unit points into partNumber's buffer, so it is valid only while that string
  // lives. askMirror formats it immediately.
  return {"Name", partNumber.c_str(), "ReflectionBands", "TransmissionBands"};
}

// Loops until the part number is found or the operator accepts the defaults. The line's index
// starts at 0, so the value for "Mirror1" begins with 0.
std::string askMirror(CT_Tool& t, int mirror, const std::vector<CT_MirrorUnit>& catalogue) {
  t.con.print("\nMirror Number %d: \n", mirror);
  std::string part;
  for (;;) {
    CT_iGetString(t.con, "Enter part#: ", part);
    if (const CT_MirrorUnit* unit = CT_pFindMirrorUnit(catalogue, part)) return CT_sMirrorLine(mirror - 1, *unit);
    t.con.print("Unrecognized part number, do you want to use it with defaults? [n] ");
    // Any answer other than yes asks for the part number again.
    if (CT_bAskYes(t.con)) return CT_sMirrorLine(mirror - 1, defaultUnit(part));
  }
}

void askMirrors(CT_Tool& t, const std::vector<CT_MirrorUnit>& catalogue) {
  int present = CT_iReadInt(t.ini(), kTurret, "Number of Filters", 0);
  // The default is the stored count. Answers outside 1 to 6 are refused with the message below.
  int mirrors = CT_iAskRange(
      t.con, [&] { t.con.print("\nNumber of mirrors (%d-6) [%d]? ", 1, present); }, present, 1, 6,
      "Invalid number of mirrors. Try again.\n", 0);
  CT_iWriteDecidedInt(t.ini(), kTurret, "Number of Filters", mirrors);
  // Writes keys "Mirror1" to "MirrorN". Keys above N left from an earlier list are not removed
  // here.
  for (int mirror = 1; mirror <= mirrors; ++mirror)
    CT_iWriteDecided(t.ini(), kTurret, CT_sFormat("Mirror%d", mirror).c_str(), askMirror(t, mirror, catalogue));
}

}  // namespace

// Returns the first unit that matches. An empty catalogue always gives nullptr, so every part then
// goes to the prompt for defaults.
const CT_MirrorUnit* CT_pFindMirrorUnit(const std::vector<CT_MirrorUnit>& catalogue, const std::string& partNumber) {
  for (const CT_MirrorUnit& unit : catalogue)
    if (strcasecmp(unit.partNumber, partNumber.c_str()) == 0) return &unit;
  return nullptr;
}

std::string CT_sMirrorLine(int index, const CT_MirrorUnit& unit) {
  // The name is left-aligned in 11 columns and the reflection bands in 23, so the lines line up
  // when the name and bands fit.
  return CT_sFormat("%d   %-11s %s   %-23s %s", index, unit.name, unit.partNumber, unit.reflectionBands,
                    unit.transmissionBands);
}

// The checks run in order, so a file with both an Olympus unit and a turret motor counts as 1.
// Type 3 is reached only when no Olympus unit, no motor and no filter count is set.
int CT_iGetMirrorTurretType(CT_Tool& t) {
  int status = 0;
  int unit = CT_iReadInt(t.ini(), kOlympus, "Motorized Mirror Unit", 0, &status);
  if (status == 0 && unit > 0) return 1;
  if (CT_iReadInt(t.ini(), kTurret, "Motor Number", 0) > 0) return 2;
  if (CT_iReadInt(t.ini(), kTurret, "Number of Filters", 0) != 0) return 0;
  return 3;
}

int CT_iConfigureMirrorTurret(CT_Tool& t, const std::vector<CT_MirrorUnit>& catalogue) {
  const char* ini = t.ini();
  const int stored = CT_iGetMirrorTurretType(t);
  int type = CT_iAskMenuLines(t.con, "\nMirror Turret Type: \n",
                              {{"     %d. Non-Motorized\n", 0},
                               {"     %d. Olympus Controller\n", 1},
                               {"     %d. Tavimor Control\n", 2},
                               {"     %d. Remove mirror info\n", 3}},
                              stored, kInvalid);
  // Only one back end drives the turret: the other one is switched off where configured.
  if (type == 1) {
    CT_iWriteDecided(ini, kOlympus, "Motorized Mirror Unit", "1");
    // When the key is missing, port 5 is offered.
    int port = CT_iReadInt(ini, kOlympus, "Olympus Control Channel", 5);
    port = CT_iAskMenuLines(t.con, "\nOlympus Mirror Turret Communication Port:\n", CT_kComPortLines, port, kInvalid);
    CT_iWriteDecidedInt(ini, kOlympus, "Olympus Control Channel", port);
  } else {
    // Writes 0 only where the key already exists, so files without an Olympus section gain no key.
    CT_iWriteIfPresent(ini, kOlympus, "Motorized Mirror Unit", "0");
  }
  // The turret's drive is power output 14 where no other device uses it.
  int motor = 0;
  if (type == 2) {
    // The turret's own section is skipped, so the channel it holds now does not count as taken.
    CT_OutputsInUse inUse = CT_mMotorChannelsInUse(ini, [](const std::string& s) { return s == kTurret; });
    // Returns 14 when it is free. Otherwise it searches upward to 15, then from 11 below 14, and
    // returns 0 when nothing is free. With emulated motors it returns 14.
    motor = CT_iTakeOutput(t, kTurret, CT_kPowerOutputs, 14, inUse);
  }
  // Motor is 0 for every type except 2, and also when type 2 found no free output.
  if (motor != 0) {
    // A turret kept on its motor keeps its axis settings.
    const std::string channel = std::to_string(motor);
    // The axis name and steps are kept only when the turret was already motor driven. The channel
    // is always written.
    CT_vWriteKeys(ini, kTurret,
                  {{"Motor Number", channel.c_str(), CT_kDecided},
                   {"Axis Name", "MIRROR"},
                   {"Steps per Revolution", "6"}},
                  stored == 2);
  } else {
    CT_iWriteIfPresent(ini, kTurret, "Motor Number", "0");
  }
  // With the motor and Olympus keys zeroed, a filter count of 0 makes CT_iGetMirrorTurretType
  // report 3 next time.
  if (type == 3) {
    CT_iWriteDecided(ini, kTurret, "Number of Filters", "0");
    return 0;
  }

  t.con.print("\nSelect mirrors by part number and overwrite current configuration? (y/n) [n]: ");
  // Unless the answer is yes, the stored mirror list is left as it is.
  if (CT_bAskYes(t.con)) askMirrors(t, catalogue);
  return 0;
}

// The sequence's step uses the built-in catalogue.
int CT_iConfigureMirrorTurret(CT_Tool& t) { return CT_iConfigureMirrorTurret(t, CT_kMirrorCatalogue); }
