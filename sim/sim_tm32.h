#pragma once
// The stage motor controller: 15 stepper channels behind one USB bulk pipe pair. Commands
// are ASCII ended by CR; each gets one reply: "~" (accepted), "~<channel>,<value>" (a
// query) or "!" (refused). Channels 11 to 15 also drive the power outputs.
//
// Each channel moves at its ramp-1 velocity (status bit 0x1 while it does) between
// mechanical travel ends. Running into an end stops it with 0x2 (minimum) or 0x4 (maximum)
// and 0x200 (move length: the move ended short) when its limit switches are on, with
// 0x400 + 0x200 (encoder error, latched until "RSTENC") when only its encoder is on; with
// neither it stalls there while its position counts on to the target. A new move clears
// 0x200 unless the encoder error holds it.
//
// A move command while the channel moves replaces the move in progress: "MA" with its
// target, "MR" with the target of the move in progress plus its distance (so moves sent
// without waiting for each other add up).
//
// An index wheel (request "index"): with limit type 4 (the index switch) on, a move that
// passes the index position stops there with 0x80 + 0x200; while the index switch is its only
// switch and its encoder is off, it turns on past its travel ends (they are switches of a
// wheel, not walls).
//
// A filter wheel (request "wheel"): no travel ends at all, it turns on through any number of
// turns; its home flag, one per turn, is the switch its limit types 1 and 2 read. With the
// minimum switch on (type 1) a move downwards that reaches a flag stops on it with 0x2 +
// 0x200, with the maximum switch on (type 2) a move upwards with 0x4 + 0x200; a move that
// starts on a flag leaves it.
//
// Kind "tm32" (interface {34CEF5BF-3F51-4E40-B6E6-A17D3524FF79}, reader 128). Options,
// besides the USB ones:
//   ver=TEXT        the answer to "ver" (escaped, see sim_text.h); one that begins "!S"
//                   refuses everything but "ver" and "8,CKS,OFF" after each open
//   firmware=X      the version in the system information (2.37)
//   eprom=X         every channel's EPROM version (5.02)
//   travel=MIN:MAX  every channel's mechanical travel (-100000:100000)
//   rtlog=N         samples in the real-time log (10)
// Requests besides the USB ones (sim_usb_device.h); WORD is a command word ("MA", "RS",
// "RVER"... or * for all), CH a channel (* or omitted for all):
//   ver TEXT                 the answer to "ver" (its checksum mode from the next open on)
//   refuse WORD [CH [PASS]]  refuse the command (after the next PASS of them went through)
//   mute WORD [CH [PASS]]    leave the command unanswered (likewise)
//   echo WORD CH OTHER       its answers on CH name channel OTHER
//   nocomma WORD [CH]        its answers lose their comma
//   value WORD CH TEXT       its answers on CH carry TEXT (escaped) as their value, e.g. a
//                            status that is not hexadecimal
//   setbits CH MASK          set status bits (any of 0xFFE: 0x2, 0x4, 0x400, 0x800...)
//   clearbits CH MASK        clear them
//   busy CH on|off           the channel stays busy
//   absent CH on|off         the channel refuses every command (not fitted)
//   dio CH WORD              the channel's digital input word
//   travel CH MIN MAX        one channel's mechanical travel
//   index CH POS|off         the channel is an index wheel with its index pulse at the
//                            mechanical position POS (or is none again)
//   wheel CH TURN [FLAG]|off the channel is a filter wheel of TURN units a turn with its home
//                            flag at mechanical position FLAG (0) and every turn from it (or
//                            is none again)
//   counts CH N              the encoder counts per step that a measurement finds (20)
//   rtlog N [SENT]           samples of the real-time log; with SENT only the first SENT of
//                            them are sent and the log's end never comes (a log cut short)
//   channel CH               one line: the channel's state
//   turret CH on [D]|off|stuck
//                            power output CH (11..15) turns a mirror turret: a ring of six
//                            detents (starting at detent D, 3 unless given), see below;
//                            "stuck" holds it between two detents until the next "on"
//   clear                    forgets these faults too (and frees a stuck ring)
//   violations               one line: how many violations came (see below)
// A violation is a number in a command that no controller should be sent: one that is not
// finite or has more than 12 digits before its point, or a move target ("MA", or the end of
// "MR") outside the channel's travel. A target beyond an end is no violation, however far
// beyond it lies, when the switch of that end is on (limit type 1 for the minimum, 2 for the
// maximum), or when a switch or the encoder would stop the motor there and the channel's
// boundaries ("WAL", "WAR") reach the target: a limit search, for which the controller widens
// them. Nor is one less than one travel length beyond that a switch or the encoder would stop,
// nor one on an index wheel that turns past its ends, nor on a filter wheel, which has no ends.
// Each is counted and noted in the transcript after its command as "#violation <reason>:
// <command>".
// The turret ring turns one detent per 0.2 s forwards while its output's power is +1,
// backwards at -1, and stops where it is at any other power. Within 0.05 of a detent the
// channel's status shows the left- and right-limit bits (0x2, 0x4), at detent 0 also the
// middle-limit bit (0x20). With limit type 3 ("WLIME,CH,3") the turning ring stops on the
// next detent, with type 8 on detent 0, until the power is written again; "HOME,CH" turns it
// forwards to detent 0, busy (0x1) meanwhile.
// The real-time log "rtlog,CH,COL" answers "~N", then N replies of one value each
// (COL * 1000 + sample number) and then "~", each a transfer of its own.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/sim_usb_device.h"

class SimTm32 : public SimUsbDevice {
 public:
  static constexpr int kChannels = 15;
  static constexpr int kFirstPowerChannel = 11;
  // Seconds on a steady clock: the motors move on it. A harness that scripts the controller's
  // clock moves the mechanics on the same one.
  using Clock = std::function<double()>;

  explicit SimTm32(std::string name);
  void setClock(Clock clock) { clock_ = std::move(clock); }

  bool configure(const std::string& key, const std::string& value, std::string& error) override;
  bool control(const std::string& verb, const std::string& args, SimReply& reply) override;
  std::string state() const override;

  // The replies to one command (the bytes of one OUT transfer) at time now (seconds of
  // any steady clock), each one IN transfer.
  std::vector<std::string> answer(const std::string& command, double now);
  // A new host: the checksum mode of a "!S" answer is on again.
  void reset();
  // The counted position of channel 1..15 now (0 for another channel), for devices that
  // follow the stage.
  double countedPosition(int channel);

 protected:
  void onCommand(const std::string& command) override;
  void onConnect() override { reset(); }

 private:
  struct Channel {
    double eprom = 5.02;
    double travelMin = -100000, travelMax = 100000;
    // Motion: the counted position is the mechanical one plus offset.
    double position = 0;
    double offset = 0;
    bool moving = false;
    double moveFrom = 0, moveDistance = 0, moveStart = 0, moveSpeed = 0;
    int clampBit = 0;  // 0x10 or 0x40 when a software limit cut the move
    uint32_t flags = 0;  // latched status bits
    std::array<double, 4> accel{{100000, 100000, 100000, 100000}};
    std::array<double, 4> vel{{20000, 20000, 20000, 20000}};
    double baseVel = 1000;
    double steppingCurrent = 1.0, holdingCurrent = 0.5;
    int microsteps = 50, motorSteps = 200, encoderCounts = 20, measuredCounts = 20;
    bool encoder = false, backporch = false, extBackporch = false;
    int extBackporchDistance = 0, lmc = 0, lock = 0, limitType = 0, dio = 0;
    double gain = 1, resolution = 1, absLeft = 0, absRight = 0, power = 0;
    std::string units = "MI";
    double measuredAt = 0;  // when the running encoder-count measurement ends
    bool stayBusy = false, absent = false;
    // An index wheel: the mechanical position of its index pulse.
    bool hasIndex = false;
    double indexPosition = 0;
    // A filter wheel: its turn and the mechanical position of one of its home flags.
    bool wheel = false;
    double turn = 0, flag = 0;

    // The mirror turret this power output turns, if any.
    struct Ring {
      bool fitted = false;
      bool stuck = false;
      bool homing = false;
      int dir = 0;     // +1, -1, 0
      double at = 3;   // detents, 0 <= at < 6, at time since
      double since = 0;

      // Brings the ring up to time now under the channel's limit type.
      void advance(double now, int limitType);
      // Its limit bits where it stands.
      uint32_t bits() const;
    } ring;

    // Whether a move to the counted position target is one a controller may send.
    bool targetSound(double target) const;
    // Brings the motion up to time now: arrival or a stop at a travel end.
    void settle(double now);
    double positionAt(double now);
    void startMove(double target, double now);
    void stop(double now);
    uint32_t status(double now);

   private:
    double progress(double now) const;
    // An index wheel turns on past its travel ends while only its index switch is on; a
    // filter wheel has none.
    bool turnsPastEnds() const;
    // How far from mechanical position from, in direction dir, the next home flag lies that
    // a switch on stops the wheel at (HUGE_VAL for none).
    double toFlag(double from, double dir) const;
    void finish(double done);
  };
  struct Rule {
    std::string what;  // refuse, mute, echo, nocomma, value
    std::string word;
    int channel;  // 0: every channel
    int other;
    std::string text;
    int pass = 0;  // refuse and mute: matching commands still let through
  };
  struct Parsed;
  static Parsed parse(const std::string& body);

  std::vector<std::string> execute(const Parsed& p, double now);
  // Counts and notes the violations of one command (see above).
  void checkViolations(const Parsed& p, const std::string& body, double now);
  void violation(const std::string& reason, const std::string& body);
  std::string valueReply(const Parsed& p, const std::string& text) const;
  const Rule* rule(const std::string& what, const Parsed& p) const;
  // A refuse or mute rule that applies to this command: one that still lets commands through
  // counts this one instead.
  bool takes(const std::string& what, const Parsed& p);
  std::string channelLine(int ch, double now);

  std::array<Channel, kChannels> channels_;
  Clock clock_;
  std::string ver_ = "~TM32 USB controller 2.37";
  double firmware_ = 2.37;
  int rtlogSamples_ = 10;
  int rtlogSent_ = -1;  // samples sent of the log; -1 all of them and its end
  bool checksum_ = false;
  std::vector<Rule> rules_;
  long violations_ = 0;
};
