/*
 * Holds the table of device kinds the simulator can build and looks kinds up by name. Each row
 * pairs a kind name and description with two things: whether the kind is simulated by default, and
 * a factory that builds the model under a given name. The table is a function-local static, so it
 * is built once on first use. References and pointers into it then stay valid for the rest of the
 * run, which is what SIM_FindDeviceKind hands out.
 */
#include "sim/sim_registry.h"

#include "sim/sim_joystick.h"
#include "sim/sim_lcle.h"
#include "sim/sim_oly.h"
#include "sim/sim_pwx2.h"
#include "sim/sim_qvio.h"
#include "sim/sim_scripted.h"
#include "sim/sim_sfio.h"
#include "sim/sim_tm32.h"
#include "sim/sim_xkeys.h"

namespace {

// Instantiated once per model class so that every table row can hold a plain function pointer of
// one signature, whatever the concrete type.
template <class Device>
std::unique_ptr<SimDevice> make(const std::string& name) {
  return std::make_unique<Device>(name);
}

}  // namespace

// Rows are kept in listing order. The first six rows are in the default set; the last four are
// built only when asked for by name.
const std::vector<SimDeviceKind>& SIM_DeviceKinds() {
  static const std::vector<SimDeviceKind> kinds = {
      {"tm32", "stage motor controller: 15 stepper channels and power outputs 11-15 (USB)", true, make<SimTm32>},
      {"qvio", "USB IO board: 64 registers, TTL, SSI, shutter and LED lines, photodiode (USB)", true, make<SimQvio>},
      {"sfio", "focus-tracking board: traces of 10 windows that follow Z (USB)", true, make<SimSfio>},
      {"lcle", "light engine: seven LED channels switched and dimmed by byte frames (serial, COM1)", true,
       make<SimLcle>},
      {"oly", "Olympus control unit: the mirror unit at positions 1-6 (serial, COM2)", true, make<SimOly>},
      {"pwx2", "laser module X4: four laser channels, shutters, triggers and the interlock (USB)", true,
       make<SimPwx2>},
      {"xkeys", "X-keys keypad with its stick: Pro SE (0251) or XK-12 (0429) reports and lights (hid/05F3-...)", false,
       make<SimXkeys>},
      {"joystick", "USB joystick: 3 axes and 4 buttons as js_event records in a pipe (input/jsN)", false,
       make<SimJoystick>},
      {"scripted", "USB device whose commands say what to answer (transport tests)", false, make<SimScriptedUsb>},
      {"scripted-serial", "serial device whose commands say what to answer (transport tests)", false,
       make<SimScriptedSerial>},
  };
  return kinds;
}

// Linear search with an exact, case-sensitive match on the kind name; an unknown name, including
// an empty one, gives nullptr.
const SimDeviceKind* SIM_FindDeviceKind(const std::string& kind) {
  for (const SimDeviceKind& k : SIM_DeviceKinds())
    if (kind == k.kind) return &k;
  return nullptr;
}
