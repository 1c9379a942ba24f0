// Filter wheel dialogs: emission, excitation and neutral-density wheels, recognised from
// their stored motor values and written from a motor table per wheel type.
#include "configtool/qvc_wheels.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_prompt.h"

namespace {

constexpr const char* kWheels = "Filter Wheel Configuration";
constexpr const char* kEmission = "Emission Filter Wheel";

// One wheel type's motor values; nullptr keys are not written.
struct WheelTable {
  const char* baseVelocity;
  const char* velocityTable;
  const char* accelerationTable;
  const char* distance;
  const char* motorType;
  const char* encoderCounts;
  const char* steppingCurrent;
  const char* holdingCurrent;
  const char* minLimitSwitch;
  const char* maxLimitSwitch;
  const char* backporch;
  const char* travel;  // also the maximum position
  const char* initDirection;
  // When true, an existing Motor Gain key is removed. When false, the key is left out of the write
  // and any stored gain stays.
  bool removeGain;
};

// Emission wheel types 1..5.
const WheelTable kEmissionTables[] = {
    {".5", "15 25 0 0", "32 56 0 0", "-10.0", "10001", nullptr, "0.5", "0.5", nullptr, nullptr, "10", "10", nullptr,
     true},
    {"0.1", "50 0 0 0", "20 0 0 0", "+1.6", "10002", "1600", ".9", "0.4", nullptr, nullptr, "0", "8", nullptr, true},
    {"0.1", "50 0 0 0", "20 0 0 0", "+1.4", "10003", "1600", "0.9", "0.4", "1", "0", "0", "6", nullptr, true},
    {"0.1", "800 0 0 0", "200 0 0 0", "+4.6153845", "10003", "1600", "0.9", "0.5", "1", "0", "0", "6", nullptr, true},
    {".5", "2000 0 0 0", "700 0 0 0", "10.0", "10004", "1600", "0.9", "0.5", nullptr, nullptr, "0", "10", nullptr,
     false},
};

// Excitation and neutral-density wheel types 1..3.
const WheelTable kIlluminationTables[] = {
    {".5", "10 20 0 0", "28 40 0 0", "-10.0", "10001", "1600", "0.5", "0.5", nullptr, nullptr, "10", "10", "+1", true},
    {"0.1", "800 0 0 0", "200 0 0 0", "+4.6153845", "10003", "1600", "0.9", "0.5", "1", "0", "0", "6", "-1", true},
    {"0.4", "15 0 0 0", "350 0 0 0", "+2.777777778", "10003", "1600", "0.9", "0.5", "1", "0", "0", "10", "-1", true},
};

// kept: the wheel type stays, and so do its stored motor values (currents, speeds); only the
// channel, which the motor system decides, the travel by which the type is known, and missing
// keys are written.
void writeWheel(CT_Tool& t, const char* section, int channel, const WheelTable& w, bool kept) {
  // The string is kept in a local so that the pointer passed in the key list lives through the
  // CT_vWriteKeys call.
  const std::string number = std::to_string(channel);
  // Only Motor Number and Full Travel are decided and always written. Every other key is a
  // setting, and a nullptr field is skipped, e.g. emission type 1 writes no Encoder Counts or
  // limit switches.
  CT_vWriteKeys(t.ini(), section,
                {{"Motor Number", number.c_str(), CT_kDecided},
                 {"Base Velocity", w.baseVelocity},
                 {"Velocity Table", w.velocityTable},
                 {"Acceleration Table", w.accelerationTable},
                 {"Distance Per Revolution", w.distance},
                 {"Motor Type", w.motorType},
                 {"Steps per Revolution", "200"},
                 {"Encoder Counts per Revolution", w.encoderCounts},
                 {"Stepping Current", w.steppingCurrent},
                 {"Holding Current", w.holdingCurrent},
                 {"LMC Value", "0"},
                 {"Min Limit Switch", w.minLimitSwitch},
                 {"Max Limit Switch", w.maxLimitSwitch},
                 {"Extended Backporch Distance", w.backporch},
                 {"Full Travel", w.travel, CT_kDecided},
                 {"Maximum Position", w.travel},
                 {"Minimum Position", "0"},
                 {"Initialization Direction", w.initDirection},
                 {"Motor Gain", w.removeGain ? CT_kRemove : nullptr}},
                kept);
}

int storedEmissionType(CT_Tool& t) {
  // The travel is the wheel's main mark. -1 when the key is missing or unreadable, which matches
  // no case below and gives 0 (unknown).
  int travel = CT_iReadInt(t.ini(), kEmission, "Full Travel", -1);
  int motorType = CT_iReadInt(t.ini(), kEmission, "Motor Type", 0);
  int status = 0;
  // A missing or unconvertible distance falls back to the older Motor Gain key times 500; for
  // example, gain 0.003 gives 1.5, which decides type 3 below. When neither converts, distance
  // keeps the 0.02 preset.
  double distance = CT_dReadDouble(t.ini(), kEmission, "Distance Per Revolution", 0.02, &status);
  if (status != 0) {
    double gain = CT_dReadDouble(t.ini(), kEmission, "Motor Gain", 0.0, &status);
    if (status == 0) distance = gain * 500;
  }
  // Types 1 and 5 share travel 10 and differ by motor type 10004. Types 3 and 4 share travel 6 and
  // differ by distance: +1.4 against +4.6153845 in the tables, split at 1.5.
  switch (travel) {
    case 10: return motorType == 10004 ? 5 : 1;
    case 8: return 2;
    case 6: return distance <= 1.5 ? 3 : 4;
    default: return 0;
  }
}

// The excitation and neutral-density wheels differ in their names and messages only.
struct IlluminationWheel {
  const char* section;
  const char* countKey;
  const char* heading;
  const char* qvCoreLine;
  const char* invalidMessage;
};

// Only the names, the option 3 line and the invalid-answer text differ between the two wheels.
constexpr IlluminationWheel kExcitation = {"Excitation Filter Wheel", "Number of EX Filter Wheels",
                                           "\nExcitation Filter Wheel Types:\n", "    %d. 10 Position (QV Core).\n",
                                           "Unrecognized answer. Try again.\n"};
constexpr IlluminationWheel kNeutralDensity = {"Neutral Density Filter Wheel", "Number of ND Filter Wheels",
                                               "\nNeutral Density Filter Wheel Types:\n",
                                               "    %d. 10 Position (QV core).\n", "Invalid answer. Try again.\n"};

int storedIlluminationType(CT_Tool& t, const char* section) {
  int travel = CT_iReadInt(t.ini(), section, "Full Travel", -1);
  double distance = CT_dReadDouble(t.ini(), section, "Distance Per Revolution", 0.0);
  if (travel == 6) return 2;
  // Types 1 and 3 share travel 10. A distance within 0.02 of 2.777777778, the type 3 table value,
  // picks type 3, so small rounding in the stored text still matches.
  if (travel == 10) return distance > 2.757777778 && distance < 2.797777778 ? 3 : 1;
  return 0;
}

// Returns the wheel's number of positions (0 no wheel).
int configureIlluminationWheel(CT_Tool& t, int channel, const IlluminationWheel& w) {
  const char* ini = t.ini();
  // With the solid-state source the wheel is written as fixed decided values without a question.
  // The channel argument is not used on this path, and the motor number is 0.
  if (t.st.illuminationSource == 101) {
    // The light engine selects the wavelengths: the wheel is a fixed ten-position one.
    CT_iWriteDecided(ini, kWheels, w.countKey, "1");
    CT_vWriteKeys(ini, w.section,
                  {{"Motor Number", "0", CT_kDecided},
                   {"Full Travel", "10", CT_kDecided},
                   {"Minimum Position", "0", CT_kDecided},
                   {"Maximum Position", "10", CT_kDecided},
                   {"Home Position Offset", "0.00", CT_kDecided}},
                  false);
    return 10;
  }
  const int stored = storedIlluminationType(t, w.section);
  int type = CT_iAskMenuLines(t.con, w.heading,
                              {{"    %d. None.\n", 0},
                               {"    %d. 10 Position.\n", 1},
                               {"    %d. 6 Position (IX71 Series 5).\n", 2},
                               {w.qvCoreLine, 3}},
                              stored, w.invalidMessage);
  // The count is written before the early return, so choosing None sets it to 0 but leaves any
  // existing wheel section in the file.
  CT_iWriteDecided(ini, kWheels, w.countKey, type == 0 ? "0" : "1");
  if (type == 0) return 0;
  // Menu answers 1..3 index table entries 0..2; 0 has already returned.
  const WheelTable& table = kIlluminationTables[type - 1];
  // Stored settings are kept only when the operator picks the type recognised from the file. A
  // stored 0 matches no table type, so every key is then written.
  writeWheel(t, w.section, channel, table, type == stored);
  // The travel text doubles as the position count: 10 for types 1 and 3, 6 for type 2.
  return atoi(table.travel);
}

}  // namespace

int CT_iConfigureEmissionWheel(CT_Tool& t, int channel) {
  const int stored = storedEmissionType(t);
  t.st.emissionWheelType = CT_iAskMenuLines(
      t.con, "\nEmission Filter Wheel Types:\n",
      {{"    %d. 10 Position - separate from camera (very old).\n", 1},
       {"    %d. 8 Position - 200 step - integral with camera (QV2-QV4)\n", 2},
       {"    %d. 6 Position IX71 Series 4 - straight sided\n", 3},
       {"    %d. 6 Position IX71 Series 5 - peanut shaped\n", 4},
       {"    %d. 10 Position IX71\n", 5}},
      stored, "Unrecognized answer. Try again.\n");
  // The emission menu has no None entry, so the count is always 1 and a wheel section is always
  // written.
  CT_iWriteDecided(t.ini(), kWheels, "Number of EM Filter Wheels", "1");
  // The menu offers only 1..5, so the index stays within the five emission tables.
  writeWheel(t, kEmission, channel, kEmissionTables[t.st.emissionWheelType - 1], t.st.emissionWheelType == stored);
  return 0;
}

int CT_iConfigureExcitationWheel(CT_Tool& t, int channel) {
  configureIlluminationWheel(t, channel, kExcitation);
  return 0;
}

int CT_iConfigureNdWheel(CT_Tool& t, int channel) {
  // A six-position wheel holds six filters, the ten-position wheels seven.
  int positions = configureIlluminationWheel(t, channel, kNeutralDensity);
  // 6 positions give 6 filters, 10 give 7. With no wheel the count keeps its earlier value, 7
  // unless changed before.
  if (positions != 0) t.st.ndFilterCount = positions == 6 ? 6 : 7;
  return 0;
}

int CT_iConfigureFilterWheels(CT_Tool& t) {
  // The channels come from state that the motor system dialog set earlier in the sequence. The
  // wheels are configured in fixed order and their return values are ignored.
  CT_iConfigureEmissionWheel(t, t.st.emissionWheelChannel);
  CT_iConfigureExcitationWheel(t, t.st.excitationWheelChannel);
  CT_iConfigureNdWheel(t, t.st.ndWheelChannel);
  return 0;
}
