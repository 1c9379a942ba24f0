#pragma once
// The focus-tracking board: one command per OUT transfer, ended by CR, answered as the
// shared board model does (common/sfio_model.h): "~" to the start and stop commands, "~"
// and the stored speed to "GBV", "~3.141" and a NUL to "SYSINF", the ADC counter to
// "GET_ADC1", "~{250}" and a transfer of 250 little-endian words to "SEND_TRACE" (25
// copies of each window value at the board's Z), "!" to anything else.
//
// Kind "sfio" (interface {1A29A4C1-43F4-43E8-AAF1-5C5C4C89C6AB}, index 0, reader 512).
// Options, besides the USB ones:
//   z=Z             the Z the board sees (0)
//   follow=NAME:CH  the Z is the counted position of channel CH of the tm32 device NAME,
//                   times zgain (the fixed Z while that device is missing)
//   zgain=G         1
//   sweep=FILE      the table of window values against Z (rows of 11 numbers); else the
//                   built-in table
//   gbrv=N          answer "GBRV" with "~N" (a board that reports its measured speed)
// Requests besides the USB ones (sim_usb_device.h):
//   z Z             the fixed Z
//   gbrv N|off      the measured speed, or "!" again
#include <string>

#include "common/sfio_model.h"
#include "sim/sim_usb_device.h"

class SimSfio : public SimUsbDevice {
 public:
  explicit SimSfio(std::string name);

  bool configure(const std::string& key, const std::string& value, std::string& error) override;
  bool control(const std::string& verb, const std::string& args, SimReply& reply) override;
  std::string state() const override;

  // The Z the board sees now.
  double z() const;

 protected:
  void onCommand(const std::string& command) override;

 private:
  SfioBoardModel model_;
  SfioBoardModel::Memory memory_;
  double z_ = 0;
  std::string follow_;  // tm32 device name; empty: the fixed Z
  int followChannel_ = 0;
  double zGain_ = 1;
  bool reportsSpeed_ = false;
  int measuredSpeed_ = 0;
};
