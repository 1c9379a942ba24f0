// Shutter dialogs: the illumination shutters (arc lamp, light engine, transmitted light,
// multiplex, laser and PK), numbered in a fixed order, and the emission shutter.
#include "configtool/qvc_shutters.h"

#include <strings.h>

#include <string>
#include <vector>

#include "common/cfg.h"
#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_outputs.h"
#include "configtool/qvc_prompt.h"

namespace {

constexpr const char* kShutters = "Shutter Configuration";
constexpr const char* kMic = "MIC";
constexpr const char* kEmissionShutter = "Emission Shutter";

std::string illuminationShutter(int number) { return CT_sFormat("%s %d", "Illumination Shutter", number); }

// How the MIC drives its shutters: controller type 1 the parallel MIC, 4 the USB MIC, 0
// none. Shutters on the parallel MIC carry a holding current; on any other, that key goes.
struct Drive {
  int controllerType;
  std::string controller;
  bool holdingCurrent;
  // The holding current value, or the removal of the key.
  const char* holding(const char* value) const { return holdingCurrent ? value : CT_kRemove; }
};

Drive shutterDrive(const CT_State& st) {
  int type = st.micModel == 4 ? 4 : st.micModel >= 1 ? 1 : 0;
  return Drive{type, std::to_string(type), type == 1};
}

// Whether the section holds the shutter a dialog is about to write there: the same name, light
// source and controller. Such a shutter keeps its settings (timings, voltages, currents).
bool holdsShutter(const char* ini, const std::string& section, const char* name, const char* lightSource,
                  const std::string& controller) {
  const char* sec = section.c_str();
  return strcasecmp(CT_sReadText(ini, sec, "Shutter Name").c_str(), name) == 0 &&
         CT_sReadText(ini, sec, "Light Source Type") == lightSource &&
         CT_sReadText(ini, sec, "Controller Type") == controller;
}

// The arc-lamp shutter type the file holds: a fast shutter is held open at a voltage, a
// standard one is not. Fast when the file tells neither.
int storedArcShutterType(CT_Tool& t) {
  const std::string section = illuminationShutter(1);
  const char* sec = section.c_str();
  if (CT_iReadInt(t.ini(), sec, "Light Source Type", 0) != 100) return 2;
  int status = 0;
  const double hold = CT_dReadDouble(t.ini(), sec, "Hold Voltage", 0.0, &status);
  return status == 0 && hold <= 0 ? 1 : 2;
}

int askArcShutterType(CT_Tool& t, int present) {
  return CT_iAskMenu(
      t.con,
      [&] {
        CT_vPrintMenu(t.con, "\nArc Lamp Shutter Type: \n", {{"    %d. Standard\n", 1}, {"    %d. Fast\n", 2}});
      },
      present,
      [&](int answer, int& next) {
        if (answer == 1 || answer == 2) return true;
        t.con.print("Invalid shutter type. Try again.\n");
        next = answer;
        return false;
      });
}

// An arc-lamp shutter: the lamp's own ("EX") or the multiplex second one ("EX2", fast). kept:
// the same shutter of the same type was there.
void writeArcShutter(CT_Tool& t, const Drive& d, int number, const char* name, const char* channel, bool fast,
                     bool kept) {
  CT_vWriteKeys(t.ini(), illuminationShutter(number).c_str(),
                {{"Shutter Name", name, CT_kDecided},
                 {"Channel", channel, CT_kDecided},
                 {"Controller Type", d.controller.c_str(), CT_kDecided},
                 {"Light Source Type", "100", CT_kDecided},
                 {"Shutter Control Type", "2"},
                 {"Open Time", fast ? "5" : "25"},
                 {"Close Time", fast ? "0" : "25"},
                 {"Holding Current", d.holding(fast ? "10" : "0.00")},
                 {"Full Voltage Time", fast ? "10" : "25"},
                 {"Hold Voltage", fast ? "10" : "0.00"},
                 {"Opening Current", CT_kRemove}},
                kept);
}

void writeLightEngineShutter(CT_Tool& t, int number) {
  const std::string section = illuminationShutter(number);
  CT_vWriteKeys(t.ini(), section.c_str(),
                {{"Shutter Name", "EX", CT_kDecided},
                 {"Channel", "1", CT_kDecided},
                 {"Controller Type", "2", CT_kDecided},
                 {"Light Source Type", "101", CT_kDecided},
                 {"Shutter Control Type", "2"},
                 {"Open Time", "5"},
                 {"Close Time", "0"},
                 {"Opening Current", CT_kRemove}},
                holdsShutter(t.ini(), section, "EX", "101", "2"));
}

// The channel of a shutter the MIC drives: its fixed one where no shutter written before it
// (numbers 1 to number - 1) has it, else a free one; 0 when none is free (the shutter is left
// out). Shutters of the light engine and the laser module have their own controller.
int takeShutterChannel(CT_Tool& t, const Drive& d, int number, int fixed) {
  CT_OutputKind kind = CT_tShutterChannels(d.controllerType);
  if (kind.first == 0) return fixed;
  CT_OutputsInUse inUse = CT_mShutterChannelsInUse(t.ini(), d.controllerType, number - 1);
  return CT_iTakeOutput(t, illuminationShutter(number), kind, fixed, inUse);
}

// Returns false when the shutter was left out for want of a channel.
bool writeTransShutter(CT_Tool& t, const Drive& d, int number) {
  const char* ini = t.ini();
  std::string section = illuminationShutter(number);
  const char* sec = section.c_str();
  double maximum = CT_dReadDouble(ini, kMic, "Maximum Intensity", 0.0);
  int type = CT_iAskMenu(
      t.con,
      [&] {
        CT_vPrintMenu(t.con, "\nTrans Illumination Type? \n",
                      {{"    %d. LED illumination\n", 102}, {"    %d. Oly bulb illumination\n", 103}});
      },
      maximum < 0.1 ? 103 : 102, [](int answer, int&) { return answer == 102 || answer == 103; });
  // The same light as before keeps its settings, and the LED its intensity range.
  const bool kept = holdsShutter(ini, section, "TRANS", type == 102 ? "102" : "103", d.controller);
  // The USB board's LED has an output of its own: its "Channel" names no shutter channel.
  int channel = d.controllerType == 4 && type == 102 ? 2 : takeShutterChannel(t, d, number, 2);
  if (channel == 0) return false;
  if (type == 102) {
    bool parallel = d.controllerType == 1;
    CT_vWriteKeys(ini, kMic,
                  {{"Minimum Intensity", parallel ? "133" : "30"}, {"Maximum Intensity", parallel ? "196" : "1530"}},
                  kept);
    CT_iRemoveKey(ini, kMic, "ND Intensity Levels");
    CT_vWriteKeys(ini, sec, {{"Open Time", "0"}, {"Light Source Type", "102", CT_kDecided}}, kept);
  } else {
    // A bulb has no intensity range on the MIC.
    CT_iWriteIfPresent(ini, kMic, "Minimum Intensity", "0");
    CT_iWriteIfPresent(ini, kMic, "Maximum Intensity", "0");
    CT_iRemoveKey(ini, kMic, "ND Intensity Levels");
    CT_vWriteKeys(ini, sec,
                  {{"Open Time", "25"},
                   {"Full Voltage Time", "25"},
                   {"Hold Voltage", "0.00"},
                   {"Light Source Type", "103", CT_kDecided},
                   {"Holding Current", d.holding("0.00")}},
                  kept);
  }
  const std::string channelText = std::to_string(channel);
  CT_vWriteKeys(ini, sec,
                {{"Opening Current", CT_kRemove},
                 {"Shutter Name", "TRANS", CT_kDecided},
                 {"Channel", channelText.c_str(), CT_kDecided},
                 {"Controller Type", d.controller.c_str(), CT_kDecided},
                 {"Shutter Control Type", "2"},
                 {"Close Time", "0"}},
                kept);
  return true;
}

// The laser-path shutters ("LASER" and "PK"): their sections are made first, and written
// only when there.
void writeLaserPathShutter(CT_Tool& t, int number, const char* name, const char* controller, const char* channel,
                           const char* holdVoltage, const char* holdingCurrent) {
  std::string section = illuminationShutter(number);
  const bool kept = holdsShutter(t.ini(), section, name, "104", controller);
  int status = 0;
  CT_iAddSectionIfMissing(t.con, section.c_str(), t.ini(), &status);
  if (status == 0) return;
  CT_vWriteKeys(t.ini(), section.c_str(),
                {{"Shutter Name", name, CT_kDecided},
                 {"Controller Type", controller, CT_kDecided},
                 {"Channel", channel, CT_kDecided},
                 {"Light Source Type", "104", CT_kDecided},
                 {"Shutter Control Type", "2"},
                 {"Open Time", "25"},
                 {"Close Time", "25"},
                 {"Full Voltage Time", "10"},
                 {"Hold Voltage", holdVoltage},
                 {"Holding Current", holdingCurrent},
                 {"Opening Current", CT_kRemove}},
                kept);
}

// Each returns false when the shutter was left out for want of a channel.
bool writeLaserShutter(CT_Tool& t, const Drive& d, int number) {
  // The USB chassis drives its own shutter; the PWX chassis' shutter is on the MIC.
  if (t.st.laserChassisType == 3) {
    writeLaserPathShutter(t, number, "LASER", "3", "1", "4.31", d.holding("4.31"));
    return true;
  }
  int channel = takeShutterChannel(t, d, number, t.st.micModel < 4 ? 4 : 2);
  if (channel == 0) return false;
  writeLaserPathShutter(t, number, "LASER", d.controller.c_str(), std::to_string(channel).c_str(), "4.31",
                        d.holding("4.31"));
  return true;
}

bool writePkShutter(CT_Tool& t, const Drive& d, int number) {
  int channel = takeShutterChannel(t, d, number, d.controllerType == 1 ? 3 : 1);
  if (channel == 0) return false;
  writeLaserPathShutter(t, number, "PK", d.controller.c_str(), std::to_string(channel).c_str(), "10",
                        d.holding("10"));
  return true;
}

// kept: the shutter is the one the file held at its number, of the same type.
bool writeMicArcShutter(CT_Tool& t, const Drive& d, int number, const char* name, int fixed, bool fast, bool kept) {
  kept = kept && holdsShutter(t.ini(), illuminationShutter(number), name, "100", d.controller);
  int channel = takeShutterChannel(t, d, number, fixed);
  if (channel == 0) return false;
  writeArcShutter(t, d, number, name, std::to_string(channel).c_str(), fast, kept);
  return true;
}

int askZeroOrOne(CT_Tool& t, const char* heading, const char* no, const char* yes, int present) {
  return CT_iAskMenuLines(t.con, heading, {{no, 0}, {yes, 1}}, present, "Please enter 0 or 1. Try again.\n");
}

// The emission shutter's channel, 0 when the board has none free (it is left out). On the USB
// IO board the stored channel stays where the board has it and no illumination shutter uses
// it; the parallel MIC's is channel 3. Either way a channel an illumination shutter drives is
// never taken: the two would open and close together.
int emissionChannel(CT_Tool& t, const Drive& d, const char* section) {
  CT_OutputKind kind = CT_tShutterChannels(d.controllerType);
  if (kind.first == 0) return 3;
  const char* ini = t.ini();
  int wanted = 3;
  int status = 0;
  int stored = CT_iReadInt(ini, section, "Channel", 0, &status);
  if (d.controllerType == 4 && status == 0 && stored >= kind.first && stored <= kind.last) wanted = stored;
  CT_OutputsInUse inUse =
      CT_mShutterChannelsInUse(ini, d.controllerType, CT_iReadInt(ini, kShutters, "Number of Illumination Shutters", 0));
  return CT_iTakeOutput(t, section, kind, wanted, inUse);
}

}  // namespace

int CT_iConfigureMultiplex(CT_Tool& t) {
  const char* ini = t.ini();
  std::string third = illuminationShutter(3);
  bool ex2 = strcasecmp(CT_sReadText(ini, third.c_str(), "Shutter Name").c_str(), "EX2") == 0;
  t.st.multiplex = askZeroOrOne(t, "\nMultiplex hardware installed? \n", "    %d. No Multiplex hardware present\n",
                                "    %d. Multiplex hardware installed\n", ex2 ? 1 : 0);
  if (t.st.multiplex == 0 && ex2) {
    t.con.print("Removing EX2 section...\n");
    CT_iRemoveSection(ini, third.c_str());
    CT_iRenameSection(ini, illuminationShutter(4).c_str(), third.c_str());
  } else if (t.st.multiplex == 1) {
    CT_iWriteDecided(ini, kShutters, "Number of Emission Shutters", "0");
  }
  return 0;
}

int CT_iConfigureIlluminationShutters(CT_Tool& t) {
  const CT_State& st = t.st;
  Drive d = shutterDrive(st);
  bool arcLamp = st.illuminationSource == 100 || st.illuminationSource == 200;
  bool lightEngine = st.illuminationSource == 101 || st.illuminationSource == 200;

  if (arcLamp) {
    const int stored = storedArcShutterType(t);
    const int type = askArcShutterType(t, stored);
    bool fast = type == 2;
    if (fast && st.illuminationSource != 200 && st.lightPathType != 4) CT_iConfigureMultiplex(t);
    // The first shutter: its channel is always free.
    writeMicArcShutter(t, d, 1, "EX", 1, fast, type == stored);
  }
  // The number of the last source shutter: the light engine's, or the arc lamp's alone.
  int source = st.illuminationSource == 200 ? 2 : 1;
  if (lightEngine) writeLightEngineShutter(t, source);
  // A shutter left out for want of a channel takes no number.
  int last = source;
  if (writeTransShutter(t, d, last + 1)) ++last;
  if (st.multiplex && writeMicArcShutter(t, d, last + 1, "EX2", 3, true, true)) ++last;
  if (st.laserChassisType != 0) {
    if (writeLaserShutter(t, d, last + 1)) ++last;
    if (st.lightPathType == 4 && writePkShutter(t, d, last + 1)) ++last;
  }
  CT_iWriteDecidedInt(t.ini(), kShutters, "Number of Illumination Shutters", last);
  return 0;
}

int CT_iConfigureEmissionShutter(CT_Tool& t) {
  const char* ini = t.ini();
  std::string section = CT_sFormat("%s 1", kEmissionShutter);
  const char* sec = section.c_str();
  int installed = askZeroOrOne(t, "\nEmission shutter installed? \n", "    %d. No shutter installed\n",
                               "    %d. Emission shutter installed\n", CT_bFileNames(ini, sec) ? 1 : 0);
  Drive d = shutterDrive(t.st);
  // Not installed, or no channel left for it.
  const int channel = installed ? emissionChannel(t, d, sec) : 0;
  if (channel == 0) {
    CT_iWriteDecided(ini, kShutters, "Number of Emission Shutters", "0");
    CT_iRemoveSection(ini, sec);
    return 0;
  }
  const bool kept = holdsShutter(ini, section, "EM", "110", d.controller);
  int status = 0;
  CT_iAddSectionIfMissing(t.con, sec, ini, &status);
  CT_iWriteDecided(ini, kShutters, "Number of Emission Shutters", "1");
  const std::string channelText = std::to_string(channel);
  CT_vWriteKeys(ini, sec,
                {{"Shutter Name", "EM", CT_kDecided},
                 {"Channel", channelText.c_str(), CT_kDecided},
                 {"Controller Type", d.controller.c_str(), CT_kDecided},
                 {"Light Source Type", "110", CT_kDecided},
                 {"Shutter Control Type", "2"},
                 {"Open Time", "25"},
                 {"Close Time", "25"},
                 {"Full Voltage Time", "25"},
                 {"Hold Voltage", "0.00"},
                 {"Holding Current", d.holding("0.00")}},
                kept);
  return 0;
}
