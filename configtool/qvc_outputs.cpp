// The outputs of the IO board and the stage motor controller that the file's devices use, and
// the choice of a free one for the device a dialog writes.
#include "configtool/qvc_outputs.h"

#include <strings.h>

#include <string>
#include <vector>

#include "configtool/qvc_prompt.h"

namespace {

constexpr const char* kStage = "Stage Configuration";
constexpr const char* kWheels = "Filter Wheel Configuration";
constexpr const char* kIlluminator = "Fluorescence Illuminator";

// The USB IO board switches two shutters. The parallel MIC's shutter outputs are the four the
// tool's fixed choices name.
constexpr CT_OutputKind kUsbBoardShutters = {"shutter channel", " of the IO board", 1, 2, false};
constexpr CT_OutputKind kParallelMicShutters = {"shutter channel", " of the MIC", 1, 4, false};
constexpr CT_OutputKind kNoBoard = {"shutter channel", "", 0, 0, false};

// A device on the stage motor controller: its section, the key of its channel, and whether
// the file has it.
struct MotorDevice {
  std::string section;
  const char* key;
  bool present;
};

void addInUse(const char* ini, const MotorDevice& d, int preset, CT_OutputsInUse& inUse) {
  if (!d.present) return;
  int channel = CT_iReadInt(ini, d.section.c_str(), d.key, preset);
  if (channel > 0) inUse.emplace(channel, d.section);
}

}  // namespace

const CT_OutputKind CT_kMotorChannels = {"channel", " of the stage motor controller", 1, 15, true};
// The stage motor controller's power outputs (lamps, the mirror turret's drive).
const CT_OutputKind CT_kPowerOutputs = {"power output", " of the stage motor controller", 11, 15, true};

CT_OutputKind CT_tShutterChannels(int controllerType) {
  if (controllerType == 4) return kUsbBoardShutters;
  if (controllerType == 1) return kParallelMicShutters;
  return kNoBoard;
}

CT_OutputsInUse CT_mShutterChannelsInUse(const char* ini, int controllerType, int shutters) {
  CT_OutputsInUse inUse;
  for (int n = 1; n <= shutters; ++n) {
    std::string section = CT_sFormat("%s %d", "Illumination Shutter", n);
    const char* sec = section.c_str();
    if (CT_iReadInt(ini, sec, "Controller Type", 0) != controllerType) continue;
    // The USB board lights its LED through an output of its own.
    if (controllerType == 4 && CT_iReadInt(ini, sec, "Light Source Type", 0) == 102) continue;
    int channel = CT_iReadInt(ini, sec, "Channel", 0);
    if (channel > 0) inUse.emplace(channel, section);
  }
  return inUse;
}

CT_OutputsInUse CT_mMotorChannelsInUse(const char* ini, const std::function<bool(const std::string&)>& skip) {
  auto count = [&](const char* section, const char* key) { return CT_iReadInt(ini, section, key, 0); };
  const int fi = count(kIlluminator, "Type");
  const bool tirf = fi == 1 || fi >= 3;
  const bool halfWaves = fi == 1 || fi == 4;
  std::vector<MotorDevice> devices = {
      {"X Axis Motor", "Motor Number", count(kStage, "Number of X Motors") > 0},
      {"Y Axis Motor", "Motor Number", count(kStage, "Number of Y Motors") > 0},
      {"Z Axis Motor", "Motor Number", count(kStage, "Number of Z Motors") > 0},
      {"Excitation Filter Wheel", "Motor Number", count(kWheels, "Number of EX Filter Wheels") > 0},
      {"Neutral Density Filter Wheel", "Motor Number", count(kWheels, "Number of ND Filter Wheels") > 0},
      {"Emission Filter Wheel", "Motor Number", count(kWheels, "Number of EM Filter Wheels") > 0},
      {"Field Stop Motor", "Motor Number", fi > 0},
      {"Kohler Critical Motor", "Motor Number", fi > 0},
      {"Broadband CVF Motor", "Motor Number", fi > 0},
      {"Tirf Motor", "Motor Number", tirf},
      {"Tirf Z Motor", "Motor Number", tirf},
      {"Tirf Half Wave 1 Motor", "Motor Number", halfWaves},
      {"Tirf Half Wave 2 Motor", "Motor Number", halfWaves},
      {"Beam Concentrator", "Motor Number", tirf},
      {"Lens Motor", "Motor Number", true},
      {"Mirror Turret Motor", "Motor Number", true},
  };
  CT_OutputsInUse inUse;
  for (const MotorDevice& d : devices)
    if (!skip(d.section)) addInUse(ini, d, 0, inUse);
  // The lamps the controller switches: those it reads, on the stage motor controller, where a
  // missing channel means 13.
  const int lamps = count("Microscope Configuration", "Number of Lamps");
  for (int n = 1; n <= lamps; ++n) {
    MotorDevice lamp{CT_sFormat("%s %d", "Lamp", n), "Tavimor Channel", false};
    lamp.present = strcasecmp(CT_sReadText(ini, lamp.section.c_str(), "Interface").c_str(), "Tavimor") == 0;
    if (!skip(lamp.section)) addInUse(ini, lamp, 13, inUse);
  }
  return inUse;
}

int CT_iTakeOutput(CT_Tool& t, const std::string& device, const CT_OutputKind& kind, int wanted,
                   CT_OutputsInUse& inUse) {
  // The emulator has no outputs to share.
  if (t.st.emulatedMotors && kind.motorController) return wanted;
  auto isFree = [&](int channel) { return channel >= kind.first && channel <= kind.last && !inUse.count(channel); };
  int taken = 0;
  if (isFree(wanted)) {
    taken = wanted;
  } else {
    for (int channel = wanted + 1; channel <= kind.last && !taken; ++channel)
      if (isFree(channel)) taken = channel;
    for (int channel = kind.first; channel < wanted && channel <= kind.last && !taken; ++channel)
      if (isFree(channel)) taken = channel;
    auto holder = inUse.find(wanted);
    std::string why = holder != inUse.end() ? CT_sFormat("[%s] uses it", holder->second.c_str())
                                            : std::string("the board has no such output");
    std::string output = CT_sFormat("%s %d%s", kind.name, wanted, kind.board);
    if (taken)
      t.con.print("\n[%s] cannot have %s (%s): it takes %d instead.\n", device.c_str(), output.c_str(), why.c_str(),
                  taken);
    else
      t.con.print("\n[%s] cannot have %s (%s) and no other is free: it is left out.\n", device.c_str(),
                  output.c_str(), why.c_str());
  }
  if (taken) inUse[taken] = device;
  return taken;
}
