#pragma once
// A Linux joystick device: the named pipe input/js<index> carrying 8-byte js_event records
// (32-bit time in ms, signed 16-bit value, type 1 button or 2 axis with 0x80 added for the
// initial state, number; little-endian). The simulator holds the pipe open itself, so the
// host may open and close it at will, and never blocks on it: when the host does not read,
// older events are dropped and the newest state is written whole. The initial state of 3 axes
// and 4 buttons is written at start and on "restore"; "lose" closes and removes the pipe.
//
// Kind "joystick"; option index=N. Requests besides the shared ones:
//   axis N VALUE   axis 0..2 to -32767..32767
//   button N 0|1   button 0..3 up or down
// "state" adds endpoint=, axes=x,y,z, buttons= (bit n for button n) and events= (written).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/sim_device.h"

class SimJoystick : public SimDevice {
 public:
  static constexpr int kAxes = 3;
  static constexpr int kButtons = 4;

  explicit SimJoystick(std::string name);
  ~SimJoystick() override;

  bool configure(const std::string& key, const std::string& value, std::string& error) override;
  std::string endpoint() const override;
  bool control(const std::string& verb, const std::string& args, SimReply& reply) override;
  std::string state() const override;

 protected:
  bool openEndpoint(std::string& error) override;
  void closeEndpoint() override;
  // The host never writes to a joystick.
  void onCommand(const std::string&) override {}
  void sendReply(std::string_view) override {}

 private:
  // One event; false when the pipe is full.
  bool write(int type, int number, int value);
  // Every axis and button, as the initial state (initial) or as plain events.
  void writeAll(bool initial);
  void send(int type, int number, int value);

  int index_ = 0;
  int fd_ = -1;
  std::array<int, kAxes> axes_{};
  std::array<int, kButtons> buttons_{};
  long events_ = 0;
};
