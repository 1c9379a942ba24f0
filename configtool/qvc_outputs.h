#pragma once
// The outputs of the instrument's boards that the tool hands out: the shutter channels of the
// IO board and the channels (motors and power outputs) of the stage motor controller. Two
// devices on one output drive each other: every output the tool writes is one no other
// device of the file uses.
#include <functional>
#include <map>
#include <string>

#include "configtool/qvc_tool.h"

// Outputs in use: channel -> the section of the device that uses it.
using CT_OutputsInUse = std::map<int, std::string>;

// One kind of output: how the messages name it and the channels it has.
struct CT_OutputKind {
  const char* name;   // "shutter channel", "power output", ...
  const char* board;  // " of the IO board", ...
  int first;
  int last;
  // An output of the stage motor controller, which the emulator only names.
  bool motorController;
};

// The IO board's shutter channels by controller type (1 the parallel MIC, 4 the USB board);
// a kind without channels (first 0) for the controllers that drive their own shutter.
CT_OutputKind CT_tShutterChannels(int controllerType);
extern const CT_OutputKind CT_kMotorChannels;
extern const CT_OutputKind CT_kPowerOutputs;

// The shutter channels of controller type controllerType that illumination shutters 1 to
// shutters use (the transmitted-light LED of the USB board has an output of its own).
CT_OutputsInUse CT_mShutterChannelsInUse(const char* ini, int controllerType, int shutters);

// The channels of the stage motor controller that the file's devices use (stage axes, filter
// wheels, illuminator motors, beam concentrator, lens, mirror turret, lamps), each only where
// the file says the device is there; sections for which skip(section) is true are left out.
CT_OutputsInUse CT_mMotorChannelsInUse(const char* ini, const std::function<bool(const std::string&)>& skip);

// The output for a device: wanted when that is one of the kind's and free; otherwise the next
// free one above it (then from the first), with a message naming the device that holds the
// wanted one; 0 with a message when every output is in use. The output taken is added to
// inUse under the device's section.
int CT_iTakeOutput(CT_Tool& t, const std::string& device, const CT_OutputKind& kind, int wanted,
                   CT_OutputsInUse& inUse);
