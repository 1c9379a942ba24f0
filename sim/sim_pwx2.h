#pragma once
// The USB laser module ("X4"): up to four laser channels behind one USB bulk pipe pair. Each
// OUT transfer is one command ended by CR and gets one reply: "~" (with a number where the
// command reads one) or "!" for unknown text, malformed numbers, and channels outside
// 1..channels or masks beyond them.
//
// Per channel c: wlps,c,0|1 switches its supply (status bit 0); wlee,c,1 asks for emission,
// which shows as status bit 1 once the emission delay has passed and only while the supply
// is on (wlee,c,0 and a supply switched off clear it); wlep,c,P sets its power in mW;
// rls,c answers "~status". Masks, bit c-1 for channel c: wss,m opens shutters (0 closes
// all), wse,m enables them, rse answers "~m" of the enabled ones; wte,m the camera trigger
// inputs (below 16); wt,240 or wt,0 the input triggers. ris answers "~status" of the
// interlock: bit 3 ready, bit 1 a latched event, which cis clears. sysinf,1 answers "~" and
// the firmware text.
//
// Kind "pwx2" (interface {CEE4B1E6-D6B6-4BBC-ADE9-A18A04058178}, index 0, reader 64).
// Options, besides the USB ones:
//   channels=N        1..4 (4)
//   delay=S           emission delay in seconds (0.3)
//   maxpower=P        the highest power in mW any channel takes; wlep above it is refused
//                     (no limit unless given)
//   firmware=TEXT     what "sysinf,1" answers after its "~" (escaped, at most 63 bytes)
// Requests besides the USB ones (sim_usb_device.h):
//   interlock ready|open    sets or clears bit 3
//   latch                   a latched interlock event (bit 1)
//   delay S                 the emission delay from now on
//   emission C never|normal channel C's emission never comes on, or does again
//   channel C               one line: supply=0|1 emission=0|1 power=P
//   clear                   also makes the interlock ready, forgets a latched event and
//                           lets every channel's emission come on again
// "state" adds shutters=, enabled=, triggers= (wte), inputs= (wt), interlock= (the ris
// status) and supply=, emission=, power= with one comma-separated value per channel.
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "sim/sim_usb_device.h"

class SimPwx2 : public SimUsbDevice {
 public:
  static constexpr int kMaxChannels = 4;
  static constexpr size_t kMaxFirmware = 63;
  // Seconds on a steady clock; tests script it.
  using Clock = std::function<double()>;

  explicit SimPwx2(std::string name);

  bool configure(const std::string& key, const std::string& value, std::string& error) override;
  bool control(const std::string& verb, const std::string& args, SimReply& reply) override;
  std::string state() const override;

  // The reply to one command (the bytes of one OUT transfer).
  std::string answer(const std::string& command);
  void setClock(Clock clock) { clock_ = std::move(clock); }
  // Status bits of channel c (1-based): bit 0 supply, bit 1 emission.
  int status(int c) const;

 protected:
  void onCommand(const std::string& command) override { sendText(answer(command)); }

 private:
  struct Channel {
    bool supply = false;
    bool emissionAsked = false;
    double askedAt = 0;
    bool never = false;
    double power = 0;
  };

  std::string run(const std::string& word, const std::vector<std::string>& args);
  Channel* channel(const std::string& text);
  int interlockStatus() const { return (ready_ ? 8 : 0) | (latched_ ? 2 : 0); }
  std::string perChannel(const std::function<std::string(const Channel&)>& value) const;

  int channels_ = kMaxChannels;
  double delay_ = 0.3;
  double maxPower_ = HUGE_VAL;
  std::string firmware_ = "PWX X4 laser module 2.0";
  std::array<Channel, kMaxChannels> lasers_{};
  int shutters_ = 0;
  int enabled_ = 0;
  int triggers_ = 0;
  int inputs_ = 0;
  bool ready_ = true;
  bool latched_ = false;
  Clock clock_;
};
