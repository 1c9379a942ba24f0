#pragma once
// The X-keys keypad with its stick (vendor 0x05F3): a USB-like device at
// hid/05F3-<product>-<index>, a SOCK_SEQPACKET socket. To the host it sends one 20-byte input
// report per datagram on every change of its keys or stick; byte 0 is 0. The Pro SE (product
// 0251) has its stick x, y, z at bytes 1-3 (centre 0x80) and 9 key-state bytes at 4-12; the
// XK-12 (0429) has 4 key-state bytes at 3-6 and its stick at 7-9 (centre 0). From the host it
// takes 80-byte output reports, one transcript line each: the Pro SE's light byte is byte 8
// (0x20 backlight, 0x40 LED 1, 0x80 LED 2); the XK-12 takes command 0xB3 (byte 2 the LED, 6
// or 7; byte 3 its state: 0 off, 1 on, 2 flashing) and 0xB8 (backlight toggled).
//
// Kind "xkeys"; options product=0251|0429 (default 0251) and index=N. Requests besides the
// shared ones:
//   press BYTE BIT     key-state byte BYTE (0-based) gets bit BIT
//   release [BYTE BIT] that bit cleared, or every key without arguments
//   stick X Y Z        the stick bytes (0..255)
//   report HEX         40 hex digits sent as they are
// "state" adds keys= (the key-state bytes in hex), stick=, and light=XX for the Pro SE or
// led1=, led2= and backlight= for the XK-12, and reports= (input reports sent).
#include <array>
#include <string>

#include "sim/sim_usb_device.h"

class SimXkeys : public SimUsbDevice {
 public:
  explicit SimXkeys(std::string name);

  bool configure(const std::string& key, const std::string& value, std::string& error) override;
  std::string endpoint() const override;
  bool control(const std::string& verb, const std::string& args, SimReply& reply) override;
  std::string state() const override;

 protected:
  void onCommand(const std::string& report) override;
  // A refused output report gets no answer: the host reads only input reports.
  std::string refusal(const std::string&) const override { return ""; }

 private:
  bool proSe() const { return product_ == 0x0251; }
  int keyBytes() const { return proSe() ? 9 : 4; }
  void sendReport();

  int product_ = 0x0251;
  std::array<unsigned char, 9> keys_{};
  std::array<unsigned char, 3> stick_{0x80, 0x80, 0x80};
  unsigned light_ = 0x60;
  int led_[2] = {0, 0};
  bool backlight_ = true;
  long reports_ = 0;
};
