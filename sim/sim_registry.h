#pragma once
// The device models qvsim can simulate. Adding one: its source file in sim/ and one line
// in the table of sim_registry.cpp.
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_device.h"

struct SimDeviceKind {
  const char* kind;
  const char* description;
  // Simulated when qvsim is started without any -d option.
  bool inDefaultSet;
  std::unique_ptr<SimDevice> (*create)(const std::string& name);
};

const std::vector<SimDeviceKind>& SIM_DeviceKinds();
const SimDeviceKind* SIM_FindDeviceKind(const std::string& kind);
