#pragma once
// The light engine: a serial device that takes byte frames and never answers. Frames are
// cut by their first byte and length, however the bytes arrive: 57 (4 bytes), 4F (3) and 53
// (7), each ending in 50. Every frame is one transcript line; a byte that starts no frame,
// or a frame that does not end in 50, is a line of its own and counts as garbage.
//
//   57 02 FF 50, 57 03 AB 50   remote control on; 57 02 55 50, 57 03 55 50 off again
//   4F m 50                    channel byte m: channel c (0..6) is on while bit c is clear
//   53 g 03 s hi lo 50         value b = (hi & 0F) << 4 | lo >> 4 (0 full brightness) for
//                              group 18 select 08, 04, 02, 01 (channels 0..3) or 0F (all
//                              four), group 1A select 01, 02, 04 (channels 4..6) or 03 (all)
//
// Kind "lcle" (option port=COMn, COM1 by default). "state" adds remote=0|1, mask=XX (the last
// channel byte), on= (the channels switched on, comma-separated), level= (b of channels 0..6
// in hexadecimal) and garbage=N, after the line settings.
#include <array>
#include <string>
#include <string_view>

#include "sim/sim_serial_device.h"

class SimLcle : public SimSerialDevice {
 public:
  static constexpr int kChannels = 7;

  explicit SimLcle(std::string name);
  std::string state() const override;

 protected:
  void onBytes(std::string_view bytes) override;
  void onCommand(const std::string& frame) override;

 private:
  void setLevel(unsigned group, unsigned select, unsigned value);

  std::string pending_;
  bool remote_ = false;
  int remoteStep_ = 0;  // byte of the last 57 02 frame, waiting for its 57 03 partner
  unsigned mask_ = 0x7F;
  std::array<unsigned, kChannels> level_{};
  long garbage_ = 0;
};
