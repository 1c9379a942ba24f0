#pragma once
// The Olympus microscope stand's control unit in remote mode, as far as the mirror unit
// goes. Commands and replies are ASCII lines ended by CR LF:
//   "1LOG IN", "1LOG OUT"   "1LOG +" (logged in or out)
//   "1MU n" (n 1..6)        "1MU +", and the mirror unit is at n
//   "1MU?"                  "1MU n"
//   anything else           its first word and "!,E0001" ("1MU !,E0001")
//
// Kind "oly", serial, on COM2 unless port= says otherwise (the unit takes any line
// settings; its state shows what the host set).
// Requests besides the shared ones (sim_device.h):
//   position N   the mirror unit's position 1..6 (1 at start)
//   next TEXT    the next reply is TEXT exactly (escaped, see sim_text.h; nothing is
//                added), e.g. "1MU\r\n", "1MU -\r\n" or "1MU 3\r\r\n"; the command still acts
// A command refused by "fail" gets the error reply ("1LOG !,E0001"); "clear" also forgets a
// pending next reply.
#include <optional>
#include <string>

#include "sim/sim_serial_device.h"

class SimOly : public SimSerialDevice {
 public:
  explicit SimOly(std::string name);

  bool control(const std::string& verb, const std::string& args, SimReply& reply) override;
  std::string state() const override;

  // The reply to one command (with or without its CR LF), as the unit sends it.
  std::string answer(const std::string& command);

 protected:
  void onCommand(const std::string& command) override;
  std::string refusal(const std::string& command) const override;

 private:
  int position_ = 1;
  bool loggedIn_ = false;
  std::optional<std::string> next_;
};
