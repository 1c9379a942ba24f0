// Stage dialog and the stage motor tables.
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_prompt.h"
#include "configtool/qvc_stage.h"

namespace {

constexpr const char* kStage = "Stage Configuration";
// Indexed 0 to 2 as X, Y, Z, the same order as StageTable::axis and StageWrite's channel and gain
// arrays.
constexpr const char* kAxisSections[3] = {"X Axis Motor", "Y Axis Motor", "Z Axis Motor"};

// One axis of a stage type; home nullptr means the Z offset, initDir nullptr "not written".
struct AxisTable {
  const char* base;
  const char* velocity;
  // Velocity and acceleration each hold four space-separated numbers, written as the text stands.
  const char* acceleration;
  const char* steps;
  const char* encoder;
  const char* steppingCurrent;
  const char* lmc;
  // In every table here travel equals maximum minus minimum, e.g. 25000 = 12500 - (-12500); a
  // changed limit needs the travel changed with it.
  const char* travel;
  const char* minimum;
  const char* maximum;
  // Only the Z axes of the tables have nullptr here.
  const char* home;
  // Type 4's X and Y have nullptr, so their stored key is neither written nor removed.
  const char* initDir;
};

struct StageTable {
  AxisTable axis[3];
};

// Type 6's axes; type 7 reuses the X and Z entries, type 8 none of them.
constexpr AxisTable kX6 = {"3", "2000 0 0 0", "70000 0 0 0", "400", "1600", "0.6", "50", "25000", "-12500",
                            "12500", "1250", "-1"};
constexpr AxisTable kY6 = {"3", "2000 0 0 0", "70000 0 0 0", "400", "1600", "0.6", "50", "25000", "-12500",
                           "12500", "1250", "+1"};
constexpr AxisTable kZ6 = {"200", "1000 0 0 0", "30000 0 0 0", "400", "1600", "0.6", "5", "1000", "-500", "500",
                           nullptr, "-1"};

constexpr StageTable kType4 = {{
    {"3", "2000 0 0 0", "70000 0 0 0", "400", "1600", "0.6", "50", "25000", "-12500", "12500", "1250", nullptr},
    {"3", "2000 0 0 0", "70000 0 0 0", "400", "1600", "0.6", "50", "25000", "-12500", "12500", "1250", nullptr},
    {"200", "700 0 0 0", "8000 0 0 0", "400", "1600", "0.6", "15", "4000", "-2000", "2000", nullptr, "-1"},
}};
constexpr StageTable kType6 = {{kX6, kY6, kZ6}};
constexpr StageTable kType7 = {{
    kX6,
    {"3", "2000 0 0 0", "70000 0 0 0", "200", "800", "0.6", "50", "50000", "-25000", "25000", "1250", "+1"},
    kZ6,
}};
constexpr StageTable kType8 = {{
    {"150", "3000 0 0 0", "70000 0 0 0", "200", "800", "0.9", "50", "106000", "-53000", "53000", "1250", "+1"},
    {"150", "3000 0 0 0", "70000 0 0 0", "200", "800", "0.9", "50", "71000", "-35500", "35500", "500", "-1"},
    {"200", "1000 0 0 0", "30000 0 0 0", "400", "1600", "0.6", "5", "1566", "-783", "783", nullptr, "-1"},
}};

// keyName indexes its name array by these values, so a key added here needs its name at the same
// place there.
enum Key {
  kMotorNumber,
  kBase,
  kVelocity,
  kAcceleration,
  kDistance,
  // Names the "Motor Gain" key, which writeKeys always removes; the asked gain goes under
  // "Distance Per Revolution".
  kRemoveGain,
  kMotorType,
  kSteps,
  kEncoder,
  kSteppingCurrent,
  kHoldingCurrent,
  kLmc,
  kTravel,
  kMinimum,
  kMaximum,
  kHome,
  kInitDir,
};

const char* keyName(Key key) {
  static const char* const kNames[] = {"Motor Number", "Base Velocity", "Velocity Table", "Acceleration Table",
                                       "Distance Per Revolution", "Motor Gain", "Motor Type", "Steps per Revolution",
                                       "Encoder Counts per Revolution", "Stepping Current", "Holding Current",
                                       "LMC Value", "Full Travel", "Minimum Position", "Maximum Position",
                                       "Home Position Offset", "Initialization Direction"};
  return kNames[key];
}

// What a writer writes: the file, the axis channels, gains and the Z offset.
struct StageWrite {
  const char* ini;
  // Channel texts written as "Motor Number"; they must outlive the write.
  const char* channel[3];
  // Written with two decimals, so -500 becomes "-500.00".
  double gain[3];
  double zOffset;
  // The stage type was kept: a stored table value stays, only missing keys are added.
  bool keepStored;
};

// The keys the dialog asks for (or the motor system decides): written whatever is stored.
bool asked(Key key, int axis) {
  // These keys skip the keepStored test and are always rewritten; Z has no table home, so its
  // asked offset always lands.
  return key == kMotorNumber || key == kDistance || key == kRemoveGain || (key == kHome && axis == 2);
}

// force: the operator asked for the table's values.
void writeKeys(const StageWrite& w, const StageTable& table, int axis, std::initializer_list<Key> keys,
               bool force = false) {
  const char* sec = kAxisSections[axis];
  const AxisTable& a = table.axis[axis];
  // Read once before any write, so keys this call adds do not count as stored for its later keys.
  const std::vector<std::string> stored = w.keepStored ? CT_vSectionKeys(w.ini, sec) : std::vector<std::string>();
  for (Key key : keys) {
    // The axis's settings: what the stage type's table gives, kept where the type is.
    const bool decided = force || asked(key, axis);
    // Example: with keepStored, a stored X "Velocity Table" stays as it is and a missing one is
    // written from the table, while "Motor Number" is rewritten either way.
    if (w.keepStored && !decided && std::find(stored.begin(), stored.end(), keyName(key)) != stored.end()) continue;
    auto write = [&](const std::string& value) {
      if (decided) CT_iWriteDecided(w.ini, sec, keyName(key), value);
      else CT_iWrite(w.ini, sec, keyName(key), value);
    };
    switch (key) {
      case kMotorNumber: write(w.channel[axis]); break;
      case kBase: write(a.base); break;
      case kVelocity: write(a.velocity); break;
      case kAcceleration: write(a.acceleration); break;
      case kDistance: write(CT_sFormat("%.2f", w.gain[axis])); break;
      case kRemoveGain: CT_iRemoveKey(w.ini, sec, keyName(key)); break;
      // Motor type 18001 and holding current 0.6 come from no table: every axis of every type gets
      // them.
      case kMotorType: write("18001"); break;
      case kSteps: write(a.steps); break;
      case kEncoder: write(a.encoder); break;
      case kSteppingCurrent: write(a.steppingCurrent); break;
      case kHoldingCurrent: write("0.6"); break;
      case kLmc: write(a.lmc); break;
      case kTravel: write(a.travel); break;
      case kMinimum: write(a.minimum); break;
      case kMaximum: write(a.maximum); break;
      // Only Z axes take the offset branch; the factory 750 is written as "750.00".
      case kHome: write(a.home ? std::string(a.home) : CT_sFormat("%.2f", w.zOffset)); break;
      case kInitDir:
        if (a.initDir) write(a.initDir);
        break;
    }
  }
}

void writeStageCounts(const StageWrite& w, int type) {
  // The type and three motor counts have no keepStored test, so they are rewritten even when the
  // type is kept.
  CT_iWriteDecidedInt(w.ini, kStage, "Stage Type", type);
  CT_iWriteDecided(w.ini, kStage, "Number of X Motors", "1");
  CT_iWriteDecided(w.ini, kStage, "Number of Y Motors", "1");
  CT_iWriteDecided(w.ini, kStage, "Number of Z Motors", "1");
}

// Types 4, 6 and 7: every axis in the same order.
int writeStandardStage(const StageWrite& w, int type, const StageTable& table) {
  writeStageCounts(w, type);
  for (int axis = 0; axis < 3; ++axis)
    writeKeys(w, table, axis,
              {kMotorNumber, kBase, kVelocity, kAcceleration, kDistance, kRemoveGain, kMotorType, kSteps, kEncoder,
               kSteppingCurrent, kHoldingCurrent, kLmc, kTravel, kMinimum, kMaximum, kHome, kInitDir});
  return 0;
}

StageWrite makeWrite(const CT_Tool& t, const char* x, const char* y, const char* z, double xGain, double yGain,
                     double zGain, double zOffset) {
  // keepStored comes from t.st.stageKept, which CT_iConfigureStage sets before calling any writer.
  return StageWrite{t.ini(), {x, y, z}, {xGain, yGain, zGain}, zOffset, t.st.stageKept};
}

// The stage type the file describes; -1 when it cannot be told.
int currentStageType(CT_Tool& t) {
  int type = CT_iReadInt(t.ini(), kStage, "Stage Type", 0);
  // A stored 1 to 8 is returned as it is and anything above 8 as 6, so a stored 9 gives 6; 0 or
  // less falls through to inference.
  if (type >= 1 && type <= 8) return type;
  if (type > 8) return 6;

  int model = CT_iReadInt(t.ini(), "Microscope Configuration", "Quorvane Model", 0);
  // Only the model's last digit is compared: model 24 gives 4, and a missing model gives -1.
  int modelDigit = model > 0 ? model % 10 : -1;
  double zGain = std::fabs(CT_dReadDouble(t.ini(), "Z Axis Motor", "Motor Gain", 0.0));
  int xMotors = CT_iReadInt(t.ini(), kStage, "Number of X Motors", 0);
  CT_iReadInt(t.ini(), kStage, "Number of Y Motors", 0);
  int zMotors = CT_iReadInt(t.ini(), kStage, "Number of Z Motors", 0);
  int inferred = -1;
  // Inference needs a Z motor, and types 3 to 5 an X motor as well. The gain windows do not
  // overlap, so at most one test matches; no match leaves -1.
  if (zMotors >= 1) {
    if (std::fabs(zGain - 0.8) < 0.001 || std::fabs(zGain - 0.4) < 0.001) inferred = 1;
    if (xMotors >= 1) {
      if (std::fabs(zGain - 0.333333) < 0.001) inferred = 3;
      if (std::fabs(zGain - 0.26795) < 0.000001) inferred = 4;
      if (std::fabs(zGain - 0.26794) < 0.000001) inferred = 5;
    }
  }
  // Only a message: the inferred type is still returned. Model 24 with one X and one Z motor and a
  // Z gain of 0.26795 infers 4 with no message; a Z gain of 0.4 infers 1 and prints it.
  if (modelDigit != inferred) t.con.printError("Inconsistent stage types within INI file.\n");
  return inferred;
}

// One stage number question: its range and its factory value.
struct GainQuestion {
  double minimum;
  double maximum;
  double factory;
  // The default offered: what the file holds, where that is inside the range; a stored value
  // outside it (another stage type's) would only be refused, so the factory value is offered
  // in its place. A missing key offers the preset, which may have to be typed over.
  double offered(const char* ini, const char* section, const char* key, double preset) const {
    int status = 0;
    double present = CT_dReadDouble(ini, section, key, preset, &status);
    if (status != 0) return preset;
    // For the Z gain of types 6 to 8 (240 to 290, factory 265), a stored 270 is offered, while a
    // stored 134, a type 4 value, offers 265.
    return present >= minimum && present <= maximum ? present : factory;
  }
};

double askGain(CT_Console& con, const std::string& question, const GainQuestion& q, double present) {
  std::string answer;
  double value = present;
  do {
    con.print("%s", question.c_str());
  } while (!CT_iGetDouble(con, answer, q.minimum, q.maximum, present, &value));
  return value;
}

}  // namespace

int CT_iWriteStageType4(CT_Tool& t, const char* x, const char* y, const char* z, double xGain, double yGain,
                        double zGain, double zOffset) {
  return writeStandardStage(makeWrite(t, x, y, z, xGain, yGain, zGain, zOffset), 4, kType4);
}

int CT_iWriteStageType6(CT_Tool& t, const char* x, const char* y, const char* z, double xGain, double yGain,
                        double zGain, double zOffset) {
  return writeStandardStage(makeWrite(t, x, y, z, xGain, yGain, zGain, zOffset), 6, kType6);
}

int CT_iWriteStageType7(CT_Tool& t, const char* x, const char* y, const char* z, double xGain, double yGain,
                        double zGain, double zOffset) {
  return writeStandardStage(makeWrite(t, x, y, z, xGain, yGain, zGain, zOffset), 7, kType7);
}

int CT_iWriteStageType8(CT_Tool& t, const char* x, const char* y, const char* z, double xGain, double yGain,
                        double zGain, double zOffset) {
  StageWrite w = makeWrite(t, x, y, z, xGain, yGain, zGain, zOffset);
  const StageTable& table = kType8;
  writeStageCounts(w, 8);
  // X is written in full before the question and Y is split around it. The X and Y minimum and
  // maximum are in neither list, so they are written only on a yes answer, and then forced over
  // stored values even for a kept type.
  writeKeys(w, table, 0,
            {kMotorNumber, kBase, kVelocity, kTravel, kSteps, kEncoder, kSteppingCurrent, kHoldingCurrent, kInitDir,
             kAcceleration, kDistance, kRemoveGain, kMotorType, kLmc, kHome});
  writeKeys(w, table, 1,
            {kMotorNumber, kBase, kVelocity, kTravel, kSteps, kEncoder, kSteppingCurrent, kHoldingCurrent, kHome,
             kInitDir});
  t.con.print("\nWarning: The X/Y coordinate system of a microtiter stage may already\n");
  t.con.print(" have been aligned to plate coordinates, you may not want to reset the\n");
  t.con.print(" X/Y motor configuration.\n");
  t.con.print("\nUse factory X/Y motor configuration (y/n)? [n]: ");
  // Only an answer starting with a lower-case "y" writes the factory limits; Enter, the offered
  // [n], leaves them as the file has them.
  if (CT_bAskYes(t.con)) {
    writeKeys(w, table, 0, {kMinimum, kMaximum}, true);
    writeKeys(w, table, 1, {kMinimum, kMaximum}, true);
  }
  writeKeys(w, table, 1, {kAcceleration, kDistance, kRemoveGain, kMotorType, kLmc});
  writeKeys(w, table, 2,
            {kMotorNumber, kBase, kVelocity, kAcceleration, kDistance, kRemoveGain, kTravel, kMinimum, kMaximum,
             kMotorType, kSteps, kEncoder, kSteppingCurrent, kHoldingCurrent, kLmc, kHome, kInitDir});
  return 0;
}

int CT_iConfigureStage(CT_Tool& t) {
  // A type that cannot be told (-1) shows "Selection? " without a default; one the menu does
  // not offer is refused like a typed one. Either way the operator chooses.
  int present = currentStageType(t);
  // The raw stored value, not currentStageType's result: a stored 9 offers 6, yet choosing 6 does
  // not count as keeping the type.
  const int storedType = CT_iReadInt(t.ini(), kStage, "Stage Type", 0);
  int type = CT_iAskMenuLines(t.con, "\nStage Types:\n",
                              {{"    %d. None\n", 0},
                               {"    %d. XYZ Stage, Stage3\n", 4},
                               {"    %d. XYZ Stage, Tilt\n", 6},
                               {"    %d. XYZ Stage, Tilt, Ext. Travel\n", 7},
                               {"    %d. Microtiter Stage\n", 8}},
                              present, "Invalid answer. Try again.\n");
  t.st.stageType = type;
  t.st.stageKept = type == storedType;
  // Choosing 0 returns before any write, so the stage sections and counts stay as the file holds
  // them.
  if (type == 0) return 0;

  bool stage3 = type == 4;
  // The printed factory texts and the GainQuestion factory values are separate literals for the
  // same numbers; changing one needs the other.
  const char* zGainFactory = stage3 ? "134.0" : "265.0";
  const char* zOffsetFactory = stage3 ? "3120.0" : "750.0";
  const GainQuestion zGainQ{stage3 ? 105.0 : 240.0, stage3 ? 160.0 : 290.0, stage3 ? 134.0 : 265.0};
  const GainQuestion zOffsetQ{stage3 ? 2500.0 : 100.0, stage3 ? 4000.0 : 1800.0, stage3 ? 3120.0 : 750.0};
  const GainQuestion xGainQ{485, 515, 500};
  const GainQuestion yGainQ{-515, -485, -500};
  // The presets for a missing key are the values of types 6 to 8, for type 4 as well: there 265
  // lies outside 105 to 160, Enter is refused and a number must be typed.
  double zGain = zGainQ.offered(t.ini(), "Z Axis Motor", "Distance Per Revolution", 265.0);
  double zOffset = zOffsetQ.offered(t.ini(), "Z Axis Motor", "Home Position Offset", 750.0);
  double yGain = yGainQ.offered(t.ini(), "Y Axis Motor", "Distance Per Revolution", -500.0);
  double xGain = xGainQ.offered(t.ini(), "X Axis Motor", "Distance Per Revolution", -500.0);

  // Prints e.g. "Stage Z Gain (factory: 265.0) [265.00]: ".
  zGain = askGain(t.con, CT_sFormat("\nStage Z Gain (factory: %s) [%.2f]: ", zGainFactory, zGain), zGainQ, zGain);
  zOffset = askGain(t.con, CT_sFormat("\nStage Z Offset (factory: %s) [%.2f]: ", zOffsetFactory, zOffset), zOffsetQ,
                    zOffset);
  xGain = askGain(t.con, CT_sFormat("\nStage X Gain [%.2f]: ", xGain), xGainQ, xGain);
  yGain = askGain(t.con, CT_sFormat("\nStage Y Gain [%.2f]: ", yGain), yGainQ, yGain);

  const char* x = t.st.stageXChannel.c_str();
  const char* y = t.st.stageYChannel.c_str();
  const char* z = t.st.stageZChannel.c_str();
  switch (type) {
    case 4: return CT_iWriteStageType4(t, x, y, z, xGain, yGain, zGain, zOffset);
    case 6: return CT_iWriteStageType6(t, x, y, z, xGain, yGain, zGain, zOffset);
    case 7: return CT_iWriteStageType7(t, x, y, z, xGain, yGain, zGain, zOffset);
    // Only 4, 6, 7 and 8 reach this switch, since the menu takes just its lines' numbers and 0 has
    // returned, so the default case is type 8.
    default: return CT_iWriteStageType8(t, x, y, z, xGain, yGain, zGain, zOffset);
  }
}
