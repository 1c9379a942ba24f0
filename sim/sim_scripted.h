#pragma once
// Two small scripted devices for transport tests: the command itself says what to answer.
#include "sim/sim_serial_device.h"
#include "sim/sim_usb_device.h"

// USB, kind "scripted" (GUID {5C1D7E57-0000-4000-8000-000000000001} unless guid= says
// otherwise; reader 512):
//   text,<escaped>       one transfer of the unescaped text (see sim_text.h)
//   words,N[,w1,w2...]   "~{N}" and N words: the ones given, then 0x0101, 0x0202, ...
//   none                 no answer
//   anything else        "~" and the command
// Request "push <escaped>" sends a transfer that answers no command.
class SimScriptedUsb : public SimUsbDevice {
 public:
  static constexpr UsbGuid kGuid{0x5C1D7E57, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
  explicit SimScriptedUsb(std::string name);
  bool control(const std::string& verb, const std::string& args, SimReply& reply) override;

 protected:
  void onCommand(const std::string& command) override;
};

// Serial, kind "scripted-serial": commands end in CR LF.
//   text,<escaped>CR LF  the unescaped bytes, nothing added
//   none CR LF           no answer
//   anything else        the command without its CR LF, " +" and CR LF
class SimScriptedSerial : public SimSerialDevice {
 public:
  explicit SimScriptedSerial(std::string name);

 protected:
  void onCommand(const std::string& command) override;
};
